#include "pkg/providers/antigravitycli/check.h"

#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::antigravitycli {

namespace {

kit::AgentCheck Agent() {
  kit::AgentCheck a;
  a.ProviderID = kRegistryID;
  a.AgentName = kAgentName;
  a.AgentInSentence = "the Antigravity CLI";
  a.DefaultProgram = "agy";
  a.NameResolvedProgram = true;
  a.UsualLogs = true;
  return a;
}

}  // namespace

spi::CheckResult CheckAntigravity(const std::string& custom_command, const kit::ProbeOptions& probe) {
  return kit::CheckAgentInstall(Agent(), custom_command, probe);
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckAntigravity(custom_command); }

}  // namespace vellumark::providers::antigravitycli
