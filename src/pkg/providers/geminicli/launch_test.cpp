// Choosing and checking the `gemini` command: custom command lines, resume
// flags, the help texts, and a version probe that must not hang a check.
#include <gtest/gtest.h>

#include "pkg/providers/geminicli/check.h"
#include "pkg/providers/geminicli/launch.h"
#include "testing/testenv.h"

namespace vellumark::providers::geminicli {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// Each row goes through ParseGeminiCommand and then EnsureResumeArgs, so args is the result of
// both. A blank custom command falls back to gemini, and a quoted path with a space stays one
// program name. With "gemini -r old --yolo" and new-id, the flag already there keeps its place and
// spelling and only its value changes, giving -r new-id --yolo with no second resume flag.
TEST(GeminiCommandTest, CustomCommandsAndResumeFlags) {
  struct Case {
    std::string custom;
    std::string id;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"", "", "gemini", {}},
      {"   ", "abc", "gemini", {"--resume", "abc"}},
      {"/opt/gemini --yolo", "abc", "/opt/gemini", {"--yolo", "--resume", "abc"}},
      {"gemini -r old --yolo", "new-id", "gemini", {"-r", "new-id", "--yolo"}},
      {"'/my tools/gemini' --resume", "x1", "/my tools/gemini", {"--resume", "x1"}},
      {"gemini --yolo", "", "gemini", {"--yolo"}},
  };
  for (const auto& c : cases) {
    GeminiCommand cmd = ParseGeminiCommand(c.custom);
    EXPECT_EQ(cmd.program, c.program) << c.custom;
    EXPECT_EQ(EnsureResumeArgs(cmd.args, c.id), c.args) << c.custom;
  }
}

// The texts are compared whole, so a changed word, bullet or line break in a message has to be
// changed here as well.
TEST(GeminiCheckTest, HelpTexts) {
  EXPECT_EQ(BuildGeminiCheckErrorMessage("not_found", "gemini", false, ""),
            std::string("Gemini CLI could not be found.\n\n• Install Gemini CLI from ") + kGetStartedURL +
                "\n• Ensure `gemini` is on your PATH or pass a custom command via `vellumark check gemini -c "
                "\"path/to/gemini\"`.\n");
  EXPECT_EQ(BuildGeminiCheckErrorMessage("not_found", "/x/gemini", true, ""),
            "Gemini CLI could not be found.\n\n• Verify the path you supplied actually points to the `gemini` "
            "executable.\n• Provided command: /x/gemini\n");
  EXPECT_EQ(BuildGeminiCheckErrorMessage("permission_denied", "/x/gemini", true, ""),
            "Gemini CLI exists but isn't executable.\n\n• Fix permissions: `chmod +x /x/gemini`\n• Some package "
            "managers install the binary as root; run Vellumark with a path you can execute.\n");
  EXPECT_EQ(BuildGeminiCheckErrorMessage("unknown", "gemini", false, "boom"),
            "`gemini --version` failed.\n\nError output:\nboom\n\n• Try running `gemini --version` directly in your "
            "terminal.\n• If you upgraded recently, reinstall the CLI to refresh dependencies.\n");
  // Without error output the whole "Error output:" block is left out, not just its text.
  EXPECT_EQ(BuildGeminiCheckErrorMessage("unknown", "gemini", false, ""),
            "`gemini --version` failed.\n\n• Try running `gemini --version` directly in your terminal.\n• If you "
            "upgraded recently, reinstall the CLI to refresh dependencies.\n");
}

TEST(GeminiCheckTest, ProbeStates) {
  TestEnv env;
  const fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  // The test's directory comes first so that its script is the one found; the system directories
  // stay on the path because the hanging script needs sleep. The missing row relies on neither of
  // them holding a gemini.
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  struct Case {
    const char* name;
    std::string script;  // "" = none; "noexec" = not executable
    bool success;
    std::string type;
    std::string help_start;
  } cases[] = {
      {"installed", "echo ' 0.21.0 '", true, "", ""},
      {"missing", "", false, "not_found", "Gemini CLI could not be found."},
      {"not executable", "noexec", false, "permission_denied",
       "Gemini CLI exists but isn't executable.\n\n• Fix permissions: `chmod +x gemini`"},
      {"fails", "echo bad >&2; exit 2", false, "unknown", "`gemini --version` failed.\n\nError output:\nbad\n"},
      // A probe that never answers is ended by the time-out.
      {"hangs", "exec sleep 60", false, "unknown", "`gemini --version` failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the missing row would still find the script of the row before it. On the first
    // row there is nothing to remove, which is not an error.
    fs::remove(bin / "gemini");
    if (c.script == "noexec") {
      testing::WriteFile(bin / "gemini", "#!/bin/sh\n");
      // Leaving out the execute bit gives a file that is found but cannot be run, the case that
      // separates permission_denied from not_found.
      fs::permissions(bin / "gemini", fs::perms::owner_read | fs::perms::owner_write);
    } else if (!c.script.empty()) {
      testing::WriteScript(bin / "gemini", "#!/bin/sh\n" + c.script + "\n");
    }
    // The empty command selects the default gemini from PATH. The 500 ms limit is what ends the
    // row that sleeps for 60 seconds.
    spi::CheckResult r = CheckGemini("", kit::ProbeOptions{std::chrono::milliseconds(500)});
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.ErrorType, c.type);
    // Only the beginning is compared; an empty help_start therefore checks nothing about the
    // message.
    EXPECT_EQ(r.ErrorMessage.substr(0, c.help_start.size()), c.help_start);
    if (c.success) {
      // The script prints the version with a space on either side, so this also checks that it is
      // trimmed.
      EXPECT_EQ(r.Version, "0.21.0");
      EXPECT_EQ(r.Location, (bin / "gemini").string());
    }
  }
}

}  // namespace
}  // namespace vellumark::providers::geminicli
