// The command line of `droid`, its foreground launch and the installation
// check.
#include <re2/re2.h>

#include <fmt/core.h>

#include <cstdlib>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/droidcli/patterns.h"
#include "pkg/providers/droidcli/provider.h"
#include "pkg/spi/paths.h"

namespace vellumark::providers::droidcli {

namespace {

std::string ExpandTilde(const std::string& word) {
  if (word.rfind("~/", 0) != 0) return word;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return word;
  return spi::CleanPath(spi::JoinPath(home, std::string_view(word).substr(2)));
}

}  // namespace

DroidCommand ParseDroidCommand(const std::string& custom_command) {
  DroidCommand out{"droid", {}};
  if (core::TrimSpace(custom_command).empty()) return out;
  std::vector<std::string> words = spi::SplitCommandLine(custom_command);
  if (words.empty()) return out;
  out.program = ExpandTilde(words[0]);
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

core::Error ExecuteDroid(const std::string& project_path, const std::string& custom_command,
                         const std::string& resume_session_id) {
  DroidCommand command = ParseDroidCommand(custom_command);
  command.args = spi::EnsureResumeFlagArgs(command.args, resume_session_id, {"--resume", "-r"});
  if (!resume_session_id.empty()) log::Info("ExecuteDroid: resuming session", {{"sessionId", resume_session_id}});
  spi::Command cmd(command.program, command.args);
  spi::RunInProject(cmd, project_path, {});
  cmd.Stdin = cmd.Stdout = cmd.Stderr = spi::Stdio::Inherit;
  core::Error err = cmd.Run();
  if (!err) return {};
  if (const auto* exit = err.As<spi::ExitError>()) return spi::NewAgentExitError(kAgentName, exit->Code);
  return err;
}

std::string ExtractDroidVersion(const std::string& output) {
  std::string cleaned;
  for (char c : output) {
    if (c != '\r') cleaned.push_back(c);
  }
  RE2::GlobalReplace(&cleaned, AnsiEscapePattern(), "");
  std::string last;
  size_t start = 0;
  while (start <= cleaned.size()) {
    size_t nl = cleaned.find('\n', start);
    std::string line = core::TrimSpace(std::string_view(cleaned).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!line.empty()) last = std::move(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return last.empty() ? core::TrimSpace(cleaned) : last;
}

std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command_path,
                                   bool custom_command, const std::string& stderr_text) {
  std::string m;
  if (error_type == spi::kCheckNotFound) {
    m = "Factory Droid CLI was not found.\n\n";
    if (custom_command) {
      m += "• Verify the custom path you provided is executable.\n";
      m += fmt::format("• Provided command: {}\n", command_path);
    } else {
      m += "• Install the Factory CLI and ensure `droid` is on your PATH.\n";
      m += "• Re-run `vellumark check droid` after installation.\n";
    }
    return m;
  }
  if (error_type == spi::kCheckPermissionDenied) {
    return fmt::format("Vellumark cannot execute the Factory CLI due to permissions.\n\nTry: chmod +x {}\n",
                       command_path);
  }
  m = "`droid --version` failed.\n\n";
  if (!stderr_text.empty()) m += "Error output:\n" + stderr_text + "\n\n";
  m += "Run `droid --version` manually to diagnose, then retry.";
  return m;
}

spi::CheckResult Provider::Check(const std::string& custom_command) {
  const DroidCommand command = ParseDroidCommand(custom_command);
  const bool custom = !core::TrimSpace(custom_command).empty();
  spi::InstallCheck check;
  check.ProviderID = kRegistryID;
  check.CommandPath = command.program;
  check.CustomCommand = custom;
  check.VersionFlag = "--version";
  check.Probe = probe;
  check.ParseVersion = ExtractDroidVersion;
  check.HelpText = [&](const std::string& type, const std::string& details) {
    return BuildCheckErrorMessage(type, command.program, custom, details);
  };
  return spi::RunInstallCheck(check);
}

}  // namespace vellumark::providers::droidcli
