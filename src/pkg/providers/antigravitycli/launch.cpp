/*
 * Describes to the kit how `agy` is started, resumed and watched. The description is built once,
 * on first use, and the provider hands out a reference to that one static object.
 */
#include "pkg/providers/antigravitycli/launch.h"

#include <memory>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/providers/antigravitycli/watcher.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::antigravitycli {

const kit::TerminalAgent& AntigravityAgent() {
  static const kit::TerminalAgent agent = [] {
    kit::TerminalAgent a;
    a.AgentName = kAgentName;
    a.DefaultProgram = "agy";
    a.ResumeFlags = {"--conversation"};
    a.InvalidIDContext = "antigravity: invalid conversation id";
    a.ResumeLog = "ExecuteAntigravity: resuming conversation";
    a.ResumeLogKey = "conversationId";
    a.RunFailureContext = "antigravity execution failed";
    // Seeds the known conversations right away and returns a scan that uses the same set. The scan
    // outlives this call, so it copies dir and callback, and the shared pointer keeps the set
    // alive.
    a.SeedFinalScan = [](const std::string& dir, bool debug_raw, const spi::SessionCallback& callback) {
      auto known = std::make_shared<KnownConversations>();
      SeedProcessedConversations(*known);
      return std::function<core::Error()>(
          [=] { return ScanAndProcessConversations(dir, debug_raw, callback, *known); });
    };
    a.Watch = WatchSessions;
    return a;
  }();
  return agent;
}

const kit::TerminalAgent& Provider::Terminal() const { return AntigravityAgent(); }

}  // namespace vellumark::providers::antigravitycli
