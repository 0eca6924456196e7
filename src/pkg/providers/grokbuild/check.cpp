#include "pkg/providers/grokbuild/check.h"

#include <fmt/core.h>

#include "pkg/providers/grokbuild/launch.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/kit/agentcheck.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::grokbuild {

namespace {

kit::AgentCheck Agent() {
  static const kit::AgentCheckHelp help{
      kAgentName,
      "grok",
      "Some installers place",
      {fmt::format("Install Grok Build with `curl -fsSL {} | bash` or see {}", kGrokInstallScript, kGrokCLIPage),
       "Ensure `grok` is on your PATH or pass a custom command via `vellumark check grok -c \"path/to/grok\"`."},
      "its dependencies"};
  kit::AgentCheck a = kit::CheckFor(GrokAgent(), kRegistryID);
  a.CustomWhenNonEmpty = true;
  a.NameResolvedProgram = true;
  a.ResolvedOnlyForFailedRun = true;
  a.Help = &help;
  a.EmptyVersion = "";
  a.UsualLogs = true;
  a.FailedLog = "Check: Grok Build unavailable";
  a.FailedLogKey = "error";
  return a;
}

}  // namespace

spi::CheckResult CheckGrok(const std::string& custom_command, const kit::ProbeOptions& probe) {
  return kit::CheckAgentInstall(Agent(), custom_command, probe);
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckGrok(custom_command); }

}  // namespace vellumark::providers::grokbuild
