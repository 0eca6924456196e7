// The Qwen Code installation check: `qwen --version` answers with any
// version text; a failure comes back with a help text for the user. The
// probe has a time limit, so an agent that hangs cannot hang `check`.
#include <fmt/core.h>

#include "pkg/providers/qwencode/launch.h"
#include "pkg/providers/qwencode/provider.h"
#include "pkg/kit/agentcheck.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::qwencode {

namespace {

constexpr const char* kQwenRepository = "https://github.com/QwenLM/qwen-code";

}  // namespace

kit::AgentCheck Provider::InstallCheck(const std::string&) const {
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

}  // namespace vellumark::providers::qwencode
