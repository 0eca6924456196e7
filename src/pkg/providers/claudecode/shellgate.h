// The shell gate: while a Bash or PowerShell tool call of a session has no
// result yet, the live watcher holds the session back instead of saving a
// half-finished command; a held session is saved at the latest after a
// maximum wait, and always when watching stops.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/providers/claudecode/records.h"

namespace vellumark::providers::claudecode {

// Whether a tool name names a shell tool ("bash" or "powershell" in any case).
bool IsShellToolName(std::string_view name);

// IDs of the shell tool uses still without a result at the end of the
// records, in the order they were opened.
std::vector<std::string> OpenShellToolUses(std::span<const JSONLRecord> records);

// Key of a held-back session.
struct DeferredSession {
  std::string claudeProjectDir;
  std::string sessionID;
  auto operator<=>(const DeferredSession&) const = default;
};

// The latest changed transcript of a held-back session and when the hold
// ends at the latest.
struct DeferredScan {
  std::string file;
  core::SysTime deadline;
};

class ShellGate {
 public:
  static constexpr std::chrono::seconds kDefaultMaxWait{300};

  // clock: the real clock when null.
  explicit ShellGate(core::Clock* clock = nullptr, core::Duration max_wait = kDefaultMaxWait);

  // Records or updates the hold of a session; a later deferral only replaces
  // the file, never the deadline.
  void Defer(const std::string& claude_project_dir, const std::string& session_id, const std::string& file,
             const std::vector<std::string>& open_tool_uses);
  // Drops the hold of one session, if any.
  void Clear(const std::string& claude_project_dir, const std::string& session_id);

  // Rescans a released session (the gate bypassed).
  using Rescan = std::function<void(const DeferredSession&, const DeferredScan&)>;
  // Releases every hold whose deadline is not later than now, one at a
  // time: the entry is removed before its rescan runs.
  void FlushExpired(core::SysTime now, const Rescan& rescan);
  // Releases every hold (watching stops).
  void FlushAll(const Rescan& rescan);

  std::optional<DeferredScan> Find(const std::string& claude_project_dir, const std::string& session_id) const;
  size_t Size() const;
  core::Duration MaxWait() const { return max_wait_; }

 private:
  std::optional<std::pair<DeferredSession, DeferredScan>> Take(const DeferredSession& key,
                                                               const core::SysTime* due_by);
  std::vector<DeferredSession> Keys() const;

  core::Clock* clock_;
  core::Duration max_wait_;
  // Used by the watcher task, then by the stopping task after every
  // watcher task has ended; the lock only makes inspection from tests safe.
  mutable std::mutex mu_;
  std::map<DeferredSession, DeferredScan> deferred_;
};

}  // namespace vellumark::providers::claudecode
