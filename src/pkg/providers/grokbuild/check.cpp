// The Grok Build installation check: `grok --version` answers with any
// version text; a failure comes back with a help text for the user. The
// probe has a time limit, so an agent that hangs cannot hang `check`.
#include <fmt/core.h>

#include "pkg/providers/grokbuild/launch.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/kit/agentcheck.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::grokbuild {

namespace {

constexpr const char* kGrokInstallScript = "https://x.ai/cli/install.sh";
constexpr const char* kGrokCLIPage = "https://x.ai/cli";

}  // namespace

kit::AgentCheck Provider::InstallCheck(const std::string&) const {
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

}  // namespace vellumark::providers::grokbuild
