// The help texts of Gemini CLI's check. Its command lines, probe and run
// are rows of the terminal-agent kit's table (src/main/kit_launch_test.cpp).
#include <gtest/gtest.h>

#include "pkg/providers/geminicli/check.h"

namespace vellumark::providers::geminicli {
namespace {

TEST(GeminiCheckTest, HelpTexts) {
  // Without a custom command, both install hints of the help record appear, each as its own
  // bullet.
  EXPECT_EQ(BuildGeminiCheckErrorMessage("not_found", "gemini", false, ""),
            std::string("Gemini CLI could not be found.\n\n• Install Gemini CLI from ") + kGetStartedURL +
                "\n• Ensure `gemini` is on your PATH or pass a custom command via `vellumark check gemini -c "
                "\"path/to/gemini\"`.\n");
  // With a custom command the install hints give way to advice on the path, and the command is
  // repeated as given.
  EXPECT_EQ(BuildGeminiCheckErrorMessage("not_found", "/x/gemini", true, ""),
            "Gemini CLI could not be found.\n\n• Verify the path you supplied actually points to the `gemini` "
            "executable.\n• Provided command: /x/gemini\n");
  // The chmod line has to name the command that was passed in, so the user can paste it.
  EXPECT_EQ(BuildGeminiCheckErrorMessage("permission_denied", "/x/gemini", true, ""),
            "Gemini CLI exists but isn't executable.\n\n• Fix permissions: `chmod +x /x/gemini`\n• Some package "
            "managers install the binary as root; run Vellumark with a path you can execute.\n");
  // The program's output gets a section of its own between the headline and the hints.
  EXPECT_EQ(BuildGeminiCheckErrorMessage("unknown", "gemini", false, "boom"),
            "`gemini --version` failed.\n\nError output:\nboom\n\n• Try running `gemini --version` directly in your "
            "terminal.\n• If you upgraded recently, reinstall the CLI to refresh dependencies.\n");
  // With no output, the "Error output:" heading must go too, leaving just one blank line before
  // the hints.
  EXPECT_EQ(BuildGeminiCheckErrorMessage("unknown", "gemini", false, ""),
            "`gemini --version` failed.\n\n• Try running `gemini --version` directly in your terminal.\n• If you "
            "upgraded recently, reinstall the CLI to refresh dependencies.\n");
}

}  // namespace
}  // namespace vellumark::providers::geminicli
