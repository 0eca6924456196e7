// The Muse Code installation check: `muse --version` answers with any
// version text ("unknown" when it prints none); the probe has a time limit.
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

}  // namespace

kit::AgentCheck Provider::InstallCheck(const std::string&) const {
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

}  // namespace vellumark::providers::musecode
