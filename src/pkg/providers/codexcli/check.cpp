/*
 * Sets up the install check for the Codex CLI and words the help shown when it fails. InstallCheck
 * starts from the kit's check for this agent, adds the settings special to Codex and stores
 * BuildCheckErrorMessage in it as the message function. That function works from its arguments
 * alone and picks the text by error type.
 */
#include "pkg/providers/codexcli/check.h"

#include <fmt/core.h>

#include "pkg/kit/terminalagent.h"
#include "pkg/providers/codexcli/launch.h"
#include "pkg/providers/codexcli/provider.h"

namespace vellumark::providers::codexcli {

namespace {
constexpr const char* kQuickstartURL = "https://developers.openai.com/codex/quickstart";
}  // namespace

// Three error types return their own text, and whatever else comes in falls through to the general
// one, so a new type still gets a message. custom_command matters only when the binary was not
// found, and stderr_text is used only in the general text.
std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom_command,
                                   const std::string& stderr_text) {
  std::string m;
  if (error_type == "no_output") {
    m += "  ⚠️  No version information from codex\n\n";
    m += "  🤔 The command ran but produced no output\n";
    m += "  ❓ Expected: Version information from codex\n\n";
    m += "  💡 Please verify you're pointing at the Codex CLI binary:\n";
    m += fmt::format("     • Try running '{} --version' directly\n", command);
    m += "     • If you're using a wrapper script, pass the real codex binary with -c\n";
    return m;
  }
  if (error_type == kit::kCheckNotFound) {
    m += fmt::format("  🔍 Could not find Codex CLI at: {}\n\n", command);
    m += "  💡 Here's how to fix this:\n\n";
    // A user who named a path gets advice about that path; otherwise the usual install places and
    // PATH are suggested.
    if (custom_command) {
      m += "     • Double-check the custom command/path you provided\n";
      m += "     • Ensure the file exists and is executable\n";
      m += "     • If the binary lives elsewhere, point to it with an absolute path\n";
    } else {
      m += "     1. Check common installation locations:\n";
      m += "        • Homebrew: /opt/homebrew/bin/codex (installed via `brew install codex`)\n";
      m += "        • npm: $(npm bin -g)/codex (installed via `npm install -g codex`)\n";
      m += "\n";
      m += "     2. If it's already installed, try:\n";
      m += "        • Check if 'codex' is in your PATH\n";
      m += "        • Use -c flag to specify the full path\n";
      m += "        • Example: vellumark check codex -c \"/opt/local/bin/codex\"";
    }
    return m;
  }
  if (error_type == kit::kCheckPermissionDenied) {
    m += fmt::format("  🔒 Permission denied when trying to run: {}\n\n", command);
    m += "  💡 Try the following:\n";
    m += fmt::format("     • Ensure the binary is executable: chmod +x {}\n", command);
    m += "     • Run the command manually to confirm it works outside Vellumark\n";
    return m;
  }
  m += fmt::format("  ⚠️  Error running '{} --version'\n", command);
  // The details line is left out when the probe wrote nothing to stderr, so no empty label
  // appears.
  if (!stderr_text.empty()) m += fmt::format("  📋 Error details: {}\n", stderr_text);
  m += "\n";
  m += "  💡 Troubleshooting tips:\n";
  m += "     • Make sure the Codex CLI is correctly installed\n";
  m += "     • Try running 'codex --version' directly in your terminal\n";
  m += fmt::format("     • Check {} for installation help\n", kQuickstartURL);
  return m;
}

// The argument is ignored: the same check is built for each call.
kit::AgentCheck Provider::InstallCheck(const std::string&) const {
  kit::AgentCheck a = kit::CheckFor(CodexAgent(), kRegistryID);
  a.CustomWhenNonEmpty = true;
  // Releases that do not know "--version" answer "-V".
  a.RetryVersionFlags = {"-V"};
  a.NoOutputError = "codex CLI version command produced no output";
  // The function is stored, not called, so its parameters must stay in step with what the kit's
  // Message field accepts.
  a.Message = BuildCheckErrorMessage;
  a.LogCheckSuccessfulFlag = true;
  return a;
}

}  // namespace vellumark::providers::codexcli
