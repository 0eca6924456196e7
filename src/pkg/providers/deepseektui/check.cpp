// The DeepSeek TUI installation check: `deepseek --version` through the
// shared probe, whose time limit keeps a hung agent from hanging `check`.
#include "pkg/providers/deepseektui/provider.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::deepseektui {

kit::AgentCheck Provider::InstallCheck(const std::string&) const {
  kit::AgentCheck a;
  a.ProviderID = kRegistryID;
  a.AgentName = kAgentName;
  a.AgentInSentence = kAgentName;
  a.DefaultProgram = "deepseek";
  a.ProbeName = "deepseek";
  a.UsualLogs = true;
  return a;
}

}  // namespace vellumark::providers::deepseektui
