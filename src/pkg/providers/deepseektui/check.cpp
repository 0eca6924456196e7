#include "pkg/providers/deepseektui/check.h"

#include "pkg/providers/deepseektui/provider.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::deepseektui {

namespace {

kit::AgentCheck Agent() {
  kit::AgentCheck a;
  a.ProviderID = kRegistryID;
  a.AgentName = kAgentName;
  a.AgentInSentence = kAgentName;
  a.DefaultProgram = "deepseek";
  a.ProbeName = "deepseek";
  a.UsualLogs = true;
  return a;
}

}  // namespace

spi::CheckResult CheckDeepSeek(const std::string& custom_command, const kit::ProbeOptions& probe) {
  return kit::CheckAgentInstall(Agent(), custom_command, probe);
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckDeepSeek(custom_command); }

}  // namespace vellumark::providers::deepseektui
