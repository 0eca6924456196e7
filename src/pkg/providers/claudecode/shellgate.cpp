/*
 * Finds the shell calls in a transcript that have no result yet, and keeps the sessions held back
 * because of them. The two halves are independent: the scan keeps no state, and the gate only logs
 * the IDs it is given. A hold ends either through Clear, without a rescan, or through a flush,
 * which hands it to the rescan callback. The flushes copy the keys first, then take out one entry
 * at a time under the lock and call back with the lock released.
 */
#include "pkg/providers/claudecode/shellgate.h"

#include <algorithm>
#include <unordered_set>

#include "pkg/log/log.h"

namespace vellumark::providers::claudecode {

namespace {

// "[a b c]", the way a list of IDs reads in a log line.
std::string JoinIDs(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(' ');
    out += ids[i];
  }
  out.push_back(']');
  return out;
}

bool TypeIs(const Value& obj, std::string_view type) {
  const std::string* t = StrField(obj, "type");
  return t && *t == type;
}

}  // namespace

bool IsShellToolName(std::string_view name) {
  std::string lower(name);
  // Folds ASCII letters only, so the result does not depend on the locale. The whole name is
  // compared, so "BashOutput" does not count as a shell.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "bash" || lower == "powershell";
}

std::vector<std::string> OpenShellToolUses(std::span<const JSONLRecord> records) {
  std::unordered_set<std::string> open;
  // A result removes its ID from the set alone; this list keeps it and is filtered at the end.
  // With a and b opened and a answered, the set holds b, the list a and b, and the outcome is b.
  std::vector<std::string> order;
  for (const JSONLRecord& r : records) {
    const Value& d = r.Data;
    if (!d.IsObject()) continue;
    const std::string* type = StrField(d, "type");
    if (!type) continue;
    const Value* msg = ObjField(d, "message");
    const Value* content = msg ? ArrField(*msg, "content") : nullptr;
    if (*type == "user") {
      // Stays false when the content is plain text instead of a list, which makes the record a
      // prompt.
      bool saw_result = false;
      if (content) {
        for (const Value& item : content->AsArray()) {
          if (!item.IsObject() || !TypeIs(item, "tool_result")) continue;
          // Set before the ID is looked at: a result with a missing or empty ID closes no call,
          // but must not pass for a new prompt either.
          saw_result = true;
          const std::string* id = StrField(item, "tool_use_id");
          if (id && !id->empty()) open.erase(*id);
        }
      }
      // A new prompt from the user means any earlier shell call is over
      // (interrupted or finished); a sub-agent's prompt says nothing about it.
      if (!saw_result && !IsTrue(d, "isSidechain")) {
        open.clear();
        order.clear();
      }
    } else if (*type == "assistant" && content) {
      for (const Value& item : content->AsArray()) {
        if (!item.IsObject() || !TypeIs(item, "tool_use")) continue;
        std::string_view name = StrOr(item, "name");
        std::string id(StrOr(item, "id"));
        // A call without an ID could never be matched with its result and would look open until
        // the next prompt. An ID that is still open is not listed a second time.
        if (id.empty() || !IsShellToolName(name) || open.count(id)) continue;
        open.insert(id);
        order.push_back(std::move(id));
      }
    }
  }
  std::vector<std::string> out;
  for (auto& id : order) {
    if (open.count(id)) out.push_back(std::move(id));
  }
  return out;
}

ShellGate::ShellGate(core::Clock* clock, core::Duration max_wait)
    : clock_(clock ? clock : core::RealClock()), max_wait_(max_wait) {}

void ShellGate::Defer(const std::string& claude_project_dir, const std::string& session_id, const std::string& file,
                      const std::vector<std::string>& open_tool_uses) {
  DeferredSession key{claude_project_dir, session_id};
  std::lock_guard<std::mutex> lk(mu_);
  auto it = deferred_.find(key);
  // The early return keeps the first deadline, since moving it with every change could hold a busy
  // session without end. It also limits the log line to one per hold.
  if (it != deferred_.end()) {
    it->second.file = file;
    return;
  }
  log::Info("shellGate: deferring session save while shell tool calls are open",
            {{"file", file}, {"sessionId", session_id}, {"openToolUses", JoinIDs(open_tool_uses)}});
  deferred_.emplace(std::move(key), DeferredScan{file, clock_->Now() + max_wait_});
}

void ShellGate::Clear(const std::string& claude_project_dir, const std::string& session_id) {
  std::lock_guard<std::mutex> lk(mu_);
  deferred_.erase(DeferredSession{claude_project_dir, session_id});
}

// Returns copies, so the flushes can go through them without the lock while a rescan changes the
// map.
std::vector<DeferredSession> ShellGate::Keys() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<DeferredSession> keys;
  keys.reserve(deferred_.size());
  for (const auto& [k, v] : deferred_) keys.push_back(k);
  return keys;
}

// Lookup, deadline check and removal happen under one lock. A null due_by takes the entry whatever
// its deadline is.
std::optional<std::pair<DeferredSession, DeferredScan>> ShellGate::Take(const DeferredSession& key,
                                                                        const core::SysTime* due_by) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = deferred_.find(key);
  if (it == deferred_.end()) return std::nullopt;
  // A deadline equal to due_by counts as due.
  if (due_by && it->second.deadline > *due_by) return std::nullopt;
  std::pair<DeferredSession, DeferredScan> out{it->first, it->second};
  deferred_.erase(it);
  return out;
}

void ShellGate::FlushExpired(core::SysTime now, const Rescan& rescan) {
  // A rescan may clear other entries, so each key is looked up afresh.
  for (const DeferredSession& key : Keys()) {
    auto taken = Take(key, &now);
    if (!taken) continue;
    log::Warn("shellGate: deferral deadline expired; saving even if shell calls remain open",
              {{"file", taken->second.file}, {"sessionId", key.sessionID}, {"maxWait", max_wait_}});
    // The mutex is not held here, and it is not recursive, so a rescan may call back into the gate
    // without a deadlock. With an empty callback the hold is still dropped.
    if (rescan) rescan(taken->first, taken->second);
  }
}

void ShellGate::FlushAll(const Rescan& rescan) {
  for (const DeferredSession& key : Keys()) {
    auto taken = Take(key, nullptr);
    // Gone when the rescan of an earlier key has cleared this session.
    if (!taken) continue;
    log::Info("shellGate: flushing deferred session save on shutdown",
              {{"file", taken->second.file}, {"sessionId", key.sessionID}});
    if (rescan) rescan(taken->first, taken->second);
  }
}

std::optional<DeferredScan> ShellGate::Find(const std::string& claude_project_dir,
                                            const std::string& session_id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = deferred_.find(DeferredSession{claude_project_dir, session_id});
  if (it == deferred_.end()) return std::nullopt;
  // A copy, which stays valid after the lock is released and the entry is erased.
  return it->second;
}

size_t ShellGate::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return deferred_.size();
}

}  // namespace vellumark::providers::claudecode
