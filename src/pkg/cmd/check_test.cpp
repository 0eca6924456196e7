// The text of a failed provider check in its single and batch forms.
#include "pkg/cmd/check.h"

#include <gtest/gtest.h>

namespace vellumark::cmd {
namespace {

TEST(CheckFailureTextTest, Forms) {
  const std::string help = "claude command not found on PATH  \nInstall it with:\n  npm i -g x";
  struct Case {
    std::string type, custom, message;
    bool batch;
    std::string want;
  } cases[] = {
      {"not_found", "", help, true,
       "\nℹ️  Claude Code not found.\n   Optional — skipping. Run `vellumark check claude` for setup.\n"},
      {"not_found", "  ", help, false, "\nℹ️  Claude Code not found.\n\n" + help + "\n"},
      {"not_found", "", "", false, "\nℹ️  Claude Code not found.\n"},
      // A custom command that is not found is a failed check, not an optional agent.
      {"not_found", "/nope/claude", help, false, "\n❌ Claude Code check failed!\n\n" + help + "\n"},
      {"permission_denied", "", "", true, "\n❌ Claude Code check failed!\n"},
      {"unknown", "", help, false, "\n❌ Claude Code check failed!\n\n" + help + "\n"},
      {"unexpected_output", "", help, true,
       "\n❌ Claude Code check failed!\n\n  Error: claude command not found on PATH\n"},
  };
  for (auto& c : cases) {
    spi::CheckResult r;
    r.ErrorType = c.type;
    r.ErrorMessage = c.message;
    EXPECT_EQ(FormatCheckFailure("claude", "Claude Code", c.custom, c.batch, r), c.want) << c.type << c.batch;
  }
}

}  // namespace
}  // namespace vellumark::cmd
