// The live watcher: while Claude Code runs (or while `watch` follows it),
// the transcripts of the project's Claude folder are watched one file at a
// time; each change rebuilds only the session named in the changed file and
// hands it to the registered callback from the watcher's own task. A change
// that only appended records reads just those (livesession.h). A
// listing of the folder every few seconds adds watches for recently changed
// transcripts and drops old ones. While Claude Code's directories do not
// exist yet, the same task waits for them first. The task is a backend of
// the kit's store watcher.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/providers/claudecode/livesession.h"
#include "pkg/providers/claudecode/records.h"
#include "pkg/providers/claudecode/shellgate.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::claudecode {

struct WatcherOptions {
  // How often the folder is listed (new transcripts, expired holds).
  core::Duration ListInterval = std::chrono::seconds(2);
  // Transcripts changed longer ago than this hold no watch.
  int WatchWindowDays = 7;
  // Longest hold of a session with an open shell call.
  core::Duration ShellGateMaxWait = ShellGate::kDefaultMaxWait;
  // Pause after Claude Code's directory appears, before it is looked into.
  core::Duration SetupSettle = std::chrono::seconds(1);
  // How long closing a file watcher may take before it is abandoned.
  core::Duration CloseTimeout = std::chrono::seconds(5);
  core::Clock* Clock = nullptr;  // the real clock when null
};

// Paths to start and to stop watching, given the transcripts now in the
// folder (path to modification time) and those watched: a transcript holds
// a watch while it was modified at or after the cutoff.
struct WatchChanges {
  std::vector<std::string> add;
  std::vector<std::string> remove;
};
WatchChanges ReconcileFileWatches(const std::map<std::string, core::SysTime>& current,
                                  const std::set<std::string>& watched, core::SysTime cutoff);

// The same clock time `days` calendar days before now, in local time.
core::SysTime WatchCutoff(core::SysTime now, int days);

// One threaded session to a delivered session, or none.
std::optional<spi::AgentChatSession> ConvertToAgentChatSession(const std::string& session_uuid,
                                                               std::span<JSONLRecord> records,
                                                               const std::string& workspace_root, bool debug_raw);

// One Claude Code watcher; at most one launch or watch uses it at a time.
class Watcher {
 public:
  explicit Watcher(WatcherOptions opts = {});
  // Ends and waits for the tasks (without flushing held sessions).
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void SetCallback(spi::SessionCallback callback);
  void ClearCallback();
  void SetDebugRaw(bool debug_raw);
  // The project path that paths in rebuilt sessions are written relative
  // to, as sync writes them; empty: the first record's working directory.
  void SetWorkspaceRoot(std::string root);

  // Creates the watcher's context (ending every task it starts) anew.
  void NewContext();
  // Creates the context, finds the project's transcript folder and starts
  // the project watcher on it, or the setup watcher when Claude Code's
  // projects directory does not exist yet.
  core::Error WatchForProjectDir(const std::string& project_path);
  // Starts the project watcher task on a transcript folder (which need not
  // exist yet). The context must have been created.
  core::Error StartProjectWatcher(const std::string& claude_project_dir);
  // Starts the task that waits for Claude Code's configuration and projects
  // directories and then starts the project watcher.
  core::Error WatchForClaudeSetup(const std::string& project_path);
  // Ends the tasks, waits for them, then delivers every held-back session.
  void Stop();

  // Rebuilds the session named in a changed transcript and delivers it,
  // unless the shell gate holds it back (bypass_shell_gate delivers anyway).
  void ScanJSONLFiles(const std::string& claude_project_dir, const std::string& changed_file,
                      bool bypass_shell_gate = false);

  ShellGate& Gate() { return gate_; }
  const WatcherOptions& Options() const { return opts_; }
  // Number of watcher tasks running now.
  size_t RunningTasks() const;

 private:
  class Store;
  struct Task;
  // On failure, *setup_ran (when given) says whether the store's set-up
  // ran: the store is gone by then.
  core::Error StartTask(std::unique_ptr<Store> store, bool* setup_ran = nullptr);
  void EndTasks();

  core::Context Context() const;

  WatcherOptions opts_;
  core::Clock* clock_;
  ShellGate gate_;
  // What the last scans of each session read: a change that appended
  // records to a transcript reads only those.
  LiveSessions live_;
  mutable std::mutex tasks_mu_;  // the tasks started since the last Stop
  std::vector<std::unique_ptr<Task>> tasks_;

  // What deliveries read; its project is the workspace root.
  kit::SharedSink sink_{true};
  mutable std::mutex mu_;  // the context
  std::optional<core::Context> ctx_;
};

}  // namespace vellumark::providers::claudecode
