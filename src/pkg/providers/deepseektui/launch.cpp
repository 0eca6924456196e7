/*
 * Gives the kit one description of how to run, resume and watch `deepseek`, built on first use and
 * shared by each Provider.
 */
#include "pkg/providers/deepseektui/launch.h"

#include <memory>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/deepseektui/provider.h"
#include "pkg/providers/deepseektui/watcher.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::deepseektui {

const kit::TerminalAgent& DeepSeekAgent() {
  static const kit::TerminalAgent agent = [] {
    kit::TerminalAgent a;
    a.AgentName = kAgentName;
    a.DefaultProgram = "deepseek";
    a.ResumeFlags = {"--resume", "-r"};
    a.InvalidIDContext = "deepseek: invalid resume session id";
    a.ResumeLog = "ExecuteDeepSeek: resuming session";
    a.ResumeLogKey = "sessionId";
    a.RunFailureContext = "deepseek execution failed";
    a.SeedFinalScan = [](const std::string& dir, bool debug_raw, const spi::SessionCallback& callback) {
      // The set of known sessions is filled now, while the scan that uses it runs when the
      // returned function is called. The closure therefore captures by value and shares the set;
      // references to these parameters would dangle by then.
      auto known = std::make_shared<KnownSessions>();
      SeedProcessedSessions(*known);
      return std::function<core::Error()>(
          [=] { return ScanAndProcessSessions(dir, debug_raw, callback, *known); });
    };
    a.Watch = WatchSessions;
    return a;
  }();
  return agent;
}

const kit::TerminalAgent& Provider::Terminal() const { return DeepSeekAgent(); }

}  // namespace vellumark::providers::deepseektui
