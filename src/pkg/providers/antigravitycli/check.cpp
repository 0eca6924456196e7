// The Antigravity CLI installation check: `agy --version` through the
// shared probe, whose time limit keeps a hung agent from hanging `check`.
#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::antigravitycli {

kit::AgentCheck Provider::InstallCheck(const std::string&) const {
  kit::AgentCheck a;
  a.ProviderID = kRegistryID;
  a.AgentName = kAgentName;
  a.AgentInSentence = "the Antigravity CLI";
  a.DefaultProgram = "agy";
  a.NameResolvedProgram = true;
  a.UsualLogs = true;
  return a;
}

}  // namespace vellumark::providers::antigravitycli
