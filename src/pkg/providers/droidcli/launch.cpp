/*
 * Builds the single description of how Droid is started, resumed and watched, which both the
 * provider and its installation check use.
 */
#include "pkg/providers/droidcli/launch.h"

#include <memory>

#include "pkg/providers/droidcli/provider.h"
#include "pkg/providers/droidcli/watcher.h"

namespace vellumark::providers::droidcli {

const kit::TerminalAgent& DroidAgent() {
  static const kit::TerminalAgent agent = [] {
    kit::TerminalAgent a;
    a.AgentName = kAgentName;
    a.DefaultProgram = "droid";
    a.ResumeFlags = {"--resume", "-r"};
    a.InvalidIDContext = "droid: invalid resume session id";
    a.ResumeLog = "ExecuteDroid: resuming session";
    a.ResumeLogAfterCommand = true;
    a.RunFailureContext = "factory droid CLI execution failed";
    a.LogThreadRun = false;
    a.WatchStoppedLog = "droidcli: watcher stopped with error";
    // The table is seeded when this is called, and the returned function scans against it later.
    // The captures are copies, so they outlive the call, and the shared pointer keeps one table
    // behind every copy of the function.
    a.SeedFinalScan = [](const std::string& dir, bool debug_raw, const spi::SessionCallback& callback) {
      auto table = std::make_shared<ProcessedTable>(SeedProcessedSessions());
      return std::function<core::Error()>([=] { return ScanAndProcessSessions(dir, debug_raw, callback, *table); });
    };
    a.Watch = WatchSessions;
    return a;
  }();
  return agent;
}

const kit::TerminalAgent& Provider::Terminal() const { return DroidAgent(); }

}  // namespace vellumark::providers::droidcli
