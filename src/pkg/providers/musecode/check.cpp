#include "pkg/providers/musecode/check.h"

#include "pkg/providers/musecode/launch.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/kit/agentcheck.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::musecode {

namespace {

const kit::AgentCheckHelp kHelp{kAgentName,
                                "muse",
                                "Some package managers install",
                                {"Install Muse Code and ensure `muse` is on your PATH.",
                                 "Or pass a custom command via `vellumark check muse -c \"path/to/muse\"`."},
                                "dependencies"};

kit::AgentCheck Agent() {
  kit::AgentCheck a = kit::CheckFor(MuseAgent(), kRegistryID);
  a.CustomWhenNonEmpty = true;
  a.NameResolvedProgram = true;
  a.ResolvedOnlyForFailedRun = true;
  a.Help = &kHelp;
  a.AnalyticsGetsEmptyVersion = true;
  a.StartLog = "Check: verifying Muse Code installation";
  a.SucceededLog = "Check: succeeded";
  return a;
}

}  // namespace

spi::CheckResult CheckMuse(const std::string& custom_command, const kit::ProbeOptions& probe) {
  return kit::CheckAgentInstall(Agent(), custom_command, probe);
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckMuse(custom_command); }

}  // namespace vellumark::providers::musecode
