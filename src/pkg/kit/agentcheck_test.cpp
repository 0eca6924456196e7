/*
 * Compares complete install-check messages with their expected text, so a change in wording,
 * bullets or blank lines fails the test.
 */
#include "pkg/kit/agentcheck.h"

#include <gtest/gtest.h>

namespace vellumark::kit {
namespace {

TEST(AgentCheckMessage, EveryFailureClass) {
  // Fields are set by position, so their order in the struct matters; ProbeAsShown is left at its
  // default of false.
  const AgentCheckHelp help{"Grok Build", "grok", "Some installers place",
                            {"Install it from https://example.test", "Ensure `grok` is on your PATH."},
                            "its dependencies"};
  // The classes are written as plain strings, which also pins the values of the two named
  // constants. "unknown" matches neither and reaches the failed-run layout, once with error output
  // and once without, where the whole "Error output" block must vanish.
  struct Case {
    std::string type, command;
    bool custom;
    std::string output, want;
  } cases[] = {
      {"permission_denied", "/opt/grok", true, "",
       "Grok Build exists but isn't executable.\n\n• Fix permissions: `chmod +x /opt/grok`\n"
       "• Some installers place the binary as root; run Vellumark with a path you can execute.\n"},
      {"not_found", "grok", false, "",
       "Grok Build could not be found.\n\n• Install it from https://example.test\n"
       "• Ensure `grok` is on your PATH.\n"},
      {"not_found", "/x/grok", true, "",
       "Grok Build could not be found.\n\n• Verify the path you supplied actually points to the `grok` executable.\n"
       "• Provided command: /x/grok\n"},
      {"unknown", "/usr/bin/grok", false, "boom",
       "`grok --version` failed.\n\nError output:\nboom\n\n• Try running `grok --version` directly in your "
       "terminal.\n• If you upgraded recently, reinstall the CLI to refresh its dependencies.\n"},
      {"unknown", "grok", false, "",
       "`grok --version` failed.\n\n• Try running `grok --version` directly in your terminal.\n"
       "• If you upgraded recently, reinstall the CLI to refresh its dependencies.\n"},
  };
  for (const auto& c : cases) {
    // Type and command are printed together because a type alone does not identify the row.
    EXPECT_EQ(BuildAgentCheckMessage(help, c.type, c.command, c.custom, c.output), c.want) << c.type << " " << c.command;
  }
}

}  // namespace
}  // namespace vellumark::kit
