// The Claude Code installation check: `claude -v` must answer with a line
// naming Claude Code; failures come back with a help text for the user.
#include <fmt/core.h>

#include "pkg/providers/claudecode/launch.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/core/strings.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::claudecode {

namespace {

// Sets up how the installation check runs for Claude Code and words its failures. InstallCheck
// takes the kit's generic check for this agent and fills in the version flag, the required output
// and a message callback. BuildCheckErrorMessage is that callback: it picks one help text by error
// type, and any type it does not recognise gets the general troubleshooting text. The texts end
// without a newline, and the tests compare them character for character.
constexpr const char* kQuickstartURL = "https://docs.anthropic.com/en/docs/claude-code/quickstart";
constexpr const char* kQuickstartURLAlt = "https://docs.claude.com/en/docs/claude-code/quickstart";

// The help text for a failed check.
std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command_path,
                                   bool custom_command_given, const std::string& details) {
  std::string m;
  if (error_type == kit::kCheckNotFound) {
    m += fmt::format("  🔍 Could not find Claude Code at: {}\n", command_path);
    m += "\n";
    m += "  💡 Here's how to fix this:\n";
    m += "\n";
    // A user who named a path is asked to verify it; otherwise the text explains installation,
    // PATH and the -c flag.
    if (custom_command_given) {
      m += "     The specified path doesn't exist. Please check:\n";
      m += fmt::format("     • Is Claude Code installed at {}?\n", command_path);
      m += "     • Did you type the path correctly?";
    } else {
      m += "     1. Make sure Claude Code is installed:\n";
      m += fmt::format("        • Visit {}\n", kQuickstartURL);
      m += "\n";
      m += "     2. If it's already installed, try:\n";
      m += "        • Check if 'claude' is in your PATH\n";
      m += "        • Use -c flag to specify the full path\n";
      m += "        • Example: vellumark check claude -c \"~/.claude/local/claude\"";
    }
    return m;
  }
  if (error_type == kit::kCheckPermissionDenied) {
    m += fmt::format("  🔒 Permission denied when trying to run: {}\n", command_path);
    m += "\n";
    m += "  💡 Here's how to fix this:\n";
    m += fmt::format("     • Check file permissions: chmod +x {}\n", command_path);
    m += "     • Try running with elevated permissions if needed";
    return m;
  }
  if (error_type == "unexpected_output") {
    // Trimmed so that a line break after the program's output, as in "2.1.38\n", does not break up
    // the message.
    m += fmt::format("  ⚠️  Unexpected output from 'claude -v': {}\n", core::TrimSpace(details));
    m += "\n";
    m += "  💡 This might not be Claude Code. Expected output containing '(Claude Code)'.\n";
    m += "     • Make sure you have Claude Code installed, not a different 'claude' command\n";
    m += fmt::format("     • Visit {} for installation", kQuickstartURLAlt);
    return m;
  }
  // Reached by every remaining error type, such as "unknown" when the command exits with a failure
  // code.
  m += "  ⚠️  Error running 'claude -v'\n";
  // Details are inserted untrimmed here, and a command that failed silently gets no details line
  // at all.
  if (!details.empty()) m += fmt::format("  📋 Error details: {}\n", details);
  m += "\n";
  m += "  💡 Troubleshooting tips:\n";
  m += "     • Make sure Claude Code is properly installed\n";
  m += "     • Try running 'claude -v' directly in your terminal\n";
  m += fmt::format("     • Check {} for installation help", kQuickstartURL);
  return m;
}

}  // namespace

kit::AgentCheck Provider::InstallCheck(const std::string&) const {
  kit::AgentCheck a = kit::CheckFor(ProcessAgent(), kRegistryID);
  // A command of blanks only, "   ", therefore gets the custom-path help although the command
  // looked up is the default claude.
  a.CustomWhenNonEmpty = true;
  a.VersionFlag = "-v";
  // Another program named `claude` must not pass for Claude Code.
  a.ExpectedInOutput = "(Claude Code)";
  // The kit calls this with error type, command path, custom flag and details; three of them are
  // strings, so a swapped order would still compile.
  a.Message = BuildCheckErrorMessage;
  return a;
}

}  // namespace vellumark::providers::claudecode
