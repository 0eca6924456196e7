// The Cursor CLI installation check: find `cursor-agent` (or the custom
// command), ask it for its version under the shared probe time-out, and
// explain a failure to the user.
#include <fmt/core.h>

#include "pkg/kit/terminalagent.h"
#include "pkg/providers/cursorcli/launch.h"
#include "pkg/providers/cursorcli/provider.h"

namespace vellumark::providers::cursorcli {

namespace {
constexpr const char* kCLIPage = "https://cursor.com/cli";

// Collects the message as separate lines and joins them at the end. The error type selects the
// branch: custom matters just for a command that was not found, and error_output is shown just by
// the final branch, which takes every type not named before it.
std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom,
                                   const std::string& error_output) {
  std::vector<std::string> l;
  // This string must stay equal to the EmptyOutputError set in InstallCheck; otherwise a silent
  // command would get the general error text instead.
  if (error_type == "no_output") {
    l = {"  ⚠️  No version information from cursor-agent",
         "",
         "  🤔 The command ran but produced no output",
         "  ❓ Expected: Version information from cursor-agent",
         "",
         "  💡 This might not be the correct cursor-agent. Please check:",
         "     • Is this the Cursor CLI agent?",
         "     • Try running 'cursor-agent --version' manually",
         fmt::format("     • Visit {} for installation help", kCLIPage)};
  } else if (error_type == kit::kCheckNotFound) {
    l = {fmt::format("  🔍 Could not find Cursor CLI at: {}", command), "", "  💡 Here's how to fix this:", ""};
    // A command chosen by the user calls for checking that path, while the default one calls for
    // installing the CLI or fixing PATH.
    if (custom) {
      l.push_back("     The specified path doesn't exist. Please check:");
      l.push_back(fmt::format("     • Is cursor-agent installed at {}?", command));
      l.push_back("     • Did you type the path correctly?");
    } else {
      l.push_back("     1. Make sure the Cursor CLI is installed:");
      l.push_back(fmt::format("        • Visit {} to download and install the Cursor CLI", kCLIPage));
      l.push_back("");
      l.push_back("     2. If it's already installed, try:");
      l.push_back("        • Check if 'cursor-agent' is in your PATH");
      l.push_back("        • Use -c flag to specify the full command to execute");
      l.push_back("        • Example: vellumark check cursor -c \"~/.cursor/bin/cursor-agent\"");
    }
  } else if (error_type == kit::kCheckPermissionDenied) {
    l = {fmt::format("  🔒 Permission denied when trying to run: {}", command), "", "  💡 Here's how to fix this:",
         fmt::format("     • Check file permissions: chmod +x {}", command),
         "     • Try running with elevated permissions if needed"};
  } else {
    l = {"  ⚠️  Error running 'cursor-agent --version'"};
    // The details line is left out when there is no output, so no empty label appears.
    if (!error_output.empty()) l.push_back(fmt::format("  📋 Error details: {}", error_output));
    l.push_back("");
    l.push_back("  💡 Troubleshooting tips:");
    l.push_back("     • Make sure the Cursor CLI is properly installed");
    l.push_back("     • Try running 'cursor-agent --version' directly in your terminal");
    l.push_back(fmt::format("     • Check {} for installation help", kCLIPage));
  }
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) {
    // The newline goes before each line but the first, so the message ends without one and the
    // caller decides what follows.
    if (i) out += "\n";
    out += l[i];
  }
  return out;
}

}  // namespace

// The custom command parameter is unnamed because nothing here depends on it; the kit hands the
// command that was tried to the message callback as shown.
kit::AgentCheck Provider::InstallCheck(const std::string&) const {
  kit::AgentCheck a = kit::CheckFor(CursorAgent(), kRegistryID);
  a.CustomWhenNonEmpty = true;
  a.EmptyOutputError = "no_output";
  // The callback captures nothing, so it stays valid after this method returns the description
  // holding it.
  a.Message = [](const std::string& type, const std::string& shown, bool custom, const std::string& details) {
    return BuildCheckErrorMessage(type, shown, custom, type == "no_output" ? "" : details);
  };
  a.LogCheckSuccessful = true;
  return a;
}

}  // namespace vellumark::providers::cursorcli
