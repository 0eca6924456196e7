// The help texts of Claude Code's installation check, against fake `claude`
// programs on a temporary PATH. The states every agent's check shares are a
// row of the terminal-agent kit's table (src/main/kit_launch_test.cpp).
#include <gtest/gtest.h>

#include "pkg/providers/claudecode/provider.h"
#include "testing/testenv.h"

namespace vellumark::providers::claudecode {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;
using testing::WriteScript;

// Runs the provider's check against small shell scripts and one unexecutable file, then compares
// the whole result, including the exact help text. Each row of the table pairs a custom command
// with the expected outcome, so any change of wording, spacing or emoji in the help texts must be
// repeated here. This constant is the text for an empty custom command, where the path shown is
// the bare name claude.
const std::string kNotFoundDefault =
    "  🔍 Could not find Claude Code at: claude\n"
    "\n"
    "  💡 Here's how to fix this:\n"
    "\n"
    "     1. Make sure Claude Code is installed:\n"
    "        • Visit https://docs.anthropic.com/en/docs/claude-code/quickstart\n"
    "\n"
    "     2. If it's already installed, try:\n"
    "        • Check if 'claude' is in your PATH\n"
    "        • Use -c flag to specify the full path\n"
    "        • Example: vellumark check claude -c \"~/.claude/local/claude\"";

TEST(ClaudeCodeCheck, Outcomes) {
  TestEnv env;
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  // The temporary folder comes first so that bare names like "broken" resolve to the scripts
  // below. It holds no claude, so the two rows that fall back to the default command also need
  // /usr/bin and /bin to have none.
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  // Exits with 0 but lacks "(Claude Code)", which makes it unexpected output rather than a run
  // error. The expected message shows 2.1.38 alone, so the note on stderr must stay out of it.
  WriteScript(bin / "bare", "#!/bin/sh\necho '2.1.38'\necho note >&2\n");
  // The blanks around boom check that the error details arrive trimmed, since the general help
  // text inserts them as they are.
  WriteScript(bin / "broken", "#!/bin/sh\necho '  boom  ' >&2\nexit 1\n");
  // Fails without printing anything, to cover the message that leaves out the details line.
  WriteScript(bin / "silent", "#!/bin/sh\nexit 2\n");
  testing::WriteFile(env.home() / "bin" / "locked", "#!/bin/sh\n");
  // Read permission alone leaves the file present but not executable, which separates
  // permission_denied from not_found.
  fs::permissions(env.home() / "bin" / "locked", fs::perms::owner_read);
  const std::string locked = (env.home() / "bin" / "locked").string();

  // In these rows location is filled only when the program could be started; not_found and
  // permission_denied leave it empty. Version stays empty throughout, even for the script that
  // prints 2.1.38.
  struct Case {
    std::string custom;
    bool success;
    std::string version, location, type, message;
  } cases[] = {
      {"bare", false, "", (bin / "bare").string(), "unexpected_output",
       "  ⚠️  Unexpected output from 'claude -v': 2.1.38\n"
       "\n"
       "  💡 This might not be Claude Code. Expected output containing '(Claude Code)'.\n"
       "     • Make sure you have Claude Code installed, not a different 'claude' command\n"
       "     • Visit https://docs.claude.com/en/docs/claude-code/quickstart for installation"},
      {"broken", false, "", (bin / "broken").string(), "unknown",
       "  ⚠️  Error running 'claude -v'\n"
       "  📋 Error details: boom\n"
       "\n"
       "  💡 Troubleshooting tips:\n"
       "     • Make sure Claude Code is properly installed\n"
       "     • Try running 'claude -v' directly in your terminal\n"
       "     • Check https://docs.anthropic.com/en/docs/claude-code/quickstart for installation help"},
      {"silent", false, "", (bin / "silent").string(), "unknown",
       "  ⚠️  Error running 'claude -v'\n"
       "\n"
       "  💡 Troubleshooting tips:\n"
       "     • Make sure Claude Code is properly installed\n"
       "     • Try running 'claude -v' directly in your terminal\n"
       "     • Check https://docs.anthropic.com/en/docs/claude-code/quickstart for installation help"},
      {"/opt/none/claude -p", false, "", "", "not_found",
       "  🔍 Could not find Claude Code at: /opt/none/claude\n"
       "\n"
       "  💡 Here's how to fix this:\n"
       "\n"
       "     The specified path doesn't exist. Please check:\n"
       "     • Is Claude Code installed at /opt/none/claude?\n"
       "     • Did you type the path correctly?"},
      // The chmod hint names the command as chosen (tilde expanded).
      {"~/bin/locked", false, "", "", "permission_denied",
       "  🔒 Permission denied when trying to run: " + locked + "\n"
       "\n"
       "  💡 Here's how to fix this:\n"
       "     • Check file permissions: chmod +x " + locked + "\n"
       "     • Try running with elevated permissions if needed"},
      // Nothing installed: the default command, with the installation help.
      {"", false, "", "", "not_found", kNotFoundDefault},
      {"   ", false, "", "", "not_found",
       "  🔍 Could not find Claude Code at: claude\n"
       "\n"
       "  💡 Here's how to fix this:\n"
       "\n"
       "     The specified path doesn't exist. Please check:\n"
       "     • Is Claude Code installed at claude?\n"
       "     • Did you type the path correctly?"},
  };
  Provider provider;
  for (const auto& c : cases) {
    spi::CheckResult r = provider.Check(c.custom);
    // The custom command is printed with a mismatch to tell the rows apart, and the loop goes on
    // to the remaining rows after a failure.
    EXPECT_EQ(r.Success, c.success) << c.custom;
    EXPECT_EQ(r.Version, c.version) << c.custom;
    EXPECT_EQ(r.Location, c.location) << c.custom;
    EXPECT_EQ(r.ErrorType, c.type) << c.custom;
    EXPECT_EQ(r.ErrorMessage, c.message) << c.custom;
  }
}

}  // namespace
}  // namespace vellumark::providers::claudecode
