#include "pkg/providers/qwencode/check.h"

#include <fmt/core.h>

#include "pkg/providers/qwencode/launch.h"
#include "pkg/providers/qwencode/provider.h"
#include "pkg/kit/agentcheck.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::qwencode {

namespace {

kit::AgentCheck Agent() {
  static const kit::AgentCheckHelp help{
      kAgentName,
      "qwen",
      "Some package managers install",
      {fmt::format("Install Qwen Code with `npm install -g @qwen-code/qwen-code` or see {}", kQwenRepository),
       "Ensure `qwen` is on your PATH or pass a custom command via `vellumark check qwen -c \"path/to/qwen\"`."},
      "dependencies",
      /*ProbeAsShown=*/true};
  kit::AgentCheck a = kit::CheckFor(QwenAgent(), kRegistryID);
  a.CustomWhenNonEmpty = true;
  a.NameResolvedProgram = true;
  a.ResolvedOnlyForFailedRun = true;
  a.Help = &help;
  a.AnalyticsGetsEmptyVersion = true;
  a.StartLog = "Check: Starting Qwen Code check";
  a.StartLogCustomCommand = true;
  a.SucceededLog = "Check: Qwen Code check succeeded";
  a.SucceededLogVersionFirst = true;
  a.FailedLog = "Check: Qwen Code unavailable";
  a.FailedLogKey = "error";
  return a;
}

}  // namespace

spi::CheckResult CheckQwen(const std::string& custom_command, const kit::ProbeOptions& probe) {
  return kit::CheckAgentInstall(Agent(), custom_command, probe);
}

spi::CheckResult Provider::Check(const std::string& custom_command) { return CheckQwen(custom_command); }

}  // namespace vellumark::providers::qwencode
