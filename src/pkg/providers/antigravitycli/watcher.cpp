/*
 * Watches the conversation store and delivers sessions as their files change. An event on a
 * transcript or task log is reduced to a conversation ID, the ID to its preferred transcript, and
 * Emit converts and delivers that. Sweeps go through the same Emit for every listed conversation,
 * to catch files written before their directory was watched. Both paths share one table of known
 * modification times, keyed by transcript path, which keeps a conversation from being delivered
 * twice for the same change.
 */
#include "pkg/providers/antigravitycli/watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pkg/log/log.h"
#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/providers/antigravitycli/store.h"
#include "pkg/providers/antigravitycli/transcript.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::antigravitycli {

namespace {

// Only the listing is the kit's: a conversation is read by its ID and the
// workspace indexes, not by its transcript's path alone.
const kit::SessionFileStore& Conversations() {
  // Built once on first use and never destroyed before exit, so the returned reference can be
  // held.
  static const kit::SessionFileStore store = [] {
    kit::SessionFileStore s;
    s.Label = "antigravity";
    s.Kind = "conversations";
    s.List = []() -> core::Result<std::vector<kit::ListedFile>> {
      auto convs = ListConversationFiles();
      if (!convs) return convs.error();
      std::vector<kit::ListedFile> out;
      out.reserve(convs->size());
      // Path and time are the same pair that Emit looks up, so seeded entries match later sweeps.
      for (const auto& c : *convs) out.push_back({c.path, {.MtimeNs = c.mod_time}});
      return out;
    };
    return s;
  }();
  return store;
}

// On failure `mod` is left alone and errno still holds the reason from stat, which the caller
// logs.
bool StatMod(const std::string& p, int64_t& mod) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  mod = kit::ModNanos(st);
  return true;
}

void Emit(const std::string& id, const std::string& transcript, int64_t mod, const std::string& project_path,
          const WorkspaceIndexes& idx, bool debug_raw, const spi::SessionCallback& callback,
          KnownConversations& known) {
  // Checked before converting, so an unchanged conversation costs no transcript read.
  if (known.Known(transcript, {.MtimeNs = mod}, false)) return;
  auto a = ConvertConversation(id, transcript, project_path, idx, debug_raw);
  if (!a) return;
  // Remembered only once the conversion has given a session; one that gave none is tried again at
  // the next event or sweep.
  known.Remember(transcript, {.MtimeNs = mod});
  spi::DeliverSession("antigravity", callback, &*a);
}

}  // namespace

// Goes up three levels: brain/abc/.system_generated/logs/transcript.jsonl gives "abc", and a file
// under tasks lies at the same depth. The names of the levels are not checked, so the caller must
// pass a path of this shape.
std::string ConversationIDFromTranscriptPath(const std::string& path) {
  return kit::BaseName(kit::DirName(kit::DirName(kit::DirName(path))));
}

void SeedProcessedConversations(KnownConversations& known) { kit::SeedKnownFiles(Conversations(), known); }

core::Error ScanAndProcessConversations(const std::string& project_path, bool debug_raw,
                                        const spi::SessionCallback& callback, KnownConversations& known) {
  auto convs = ListConversationFiles();
  // Only a failed listing is an error. A conversation that does not convert is passed over in Emit
  // and the rest still run.
  if (!convs) return convs.error();
  WorkspaceIndexes idx = LoadWorkspaceIndexes();
  for (const auto& c : *convs) Emit(c.conversation_id, c.path, c.mod_time, project_path, idx, debug_raw, callback, known);
  return {};
}

namespace {

// `brain`, each conversation directory and its `.system_generated`, `logs`
// and `tasks`, or while `brain` is missing its nearest existing ancestor.
class Brain : public kit::SessionFolderWatch {
 public:
  // Texts() is called before the base is constructed, so it must stay static and use no members.
  Brain(std::string brain, const std::string& project_path, bool debug_raw, const spi::SessionCallback& callback)
      : kit::SessionFolderWatch(Conversations(), std::move(brain), ".jsonl", Texts(),
                                {project_path, debug_raw, callback}) {}

  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& ev) override {
    // Forgotten before the base handles the event: AddConversationWatches skips whatever still
    // counts as watched, so a directory made again under the same name would otherwise stay
    // without a watch.
    if (ev.Has(kit::kOpRemove) || ev.Has(kit::kOpRename)) w.Forget(ev.Name);
    kit::SessionFolderWatch::OnEvent(w, ev);
  }

 protected:
  bool LevelThere(const std::string& path) const override { return kit::IsDirectory(path); }

  // `brain` and its conversations.
  core::Error WatchFolder(kit::StoreWatcher& w) override {
    // Read before Watch, which would make it false; it limits the debug line to the first time.
    const bool first = !w.Watching(folder_);
    // Failing to watch the folder itself is returned, while failures on single conversations are
    // only logged.
    if (auto err = w.Watch(folder_)) return err;
    AddConversationWatches(w);
    if (first) log::Debug("antigravity: watching brain dir", {{"path", folder_}});
    return {};
  }

  void NewDirectory(kit::StoreWatcher& w, const std::string& dir) override {
    // Taken before Rewatch, so that growth in the count reveals newly watched directories.
    const size_t watched_before = w.WatchCount();
    Rewatch(w);
    // Directories made in one go (brain, a conversation and its logs) may
    // already hold a transcript by the time their watches exist, and its
    // own events were never seen: sweep whenever new directories are
    // watched.
    if (dir == folder_ || w.WatchCount() > watched_before) Sweep();
  }

  bool IsSessionFile(const std::string& path) const override {
    const std::string name = kit::BaseName(path);
    // Either transcript counts, since the preferred one is chosen later. Task logs count because
    // their text is part of the session.
    return name == "transcript_full.jsonl" || name == "transcript.jsonl" || IsTask(path);
  }

  // A path that cannot be looked at still counts by its name.
  bool KeepUnexamined(const std::string&) override { return true; }

  // The event only tells which conversation changed. The transcript that is read is the preferred
  // one, which may be another file than the one in the event.
  void SessionFileChanged(kit::StoreWatcher&, const kit::FSEvent& ev) override {
    const std::string id = ConversationIDFromTranscriptPath(ev.Name);
    if (id.empty()) return;
    auto t = ResolveTranscriptPath(id);
    if (!t) {
      log::Debug("antigravity: unable to resolve preferred transcript", {{"conversationId", id}, {"error", t.error()}});
      return;
    }
    // There is no transcript to deliver yet, as when a task log is written first.
    if (t->empty()) return;
    int64_t mod = 0;
    if (!StatMod(*t, mod)) {
      log::Debug("antigravity: cannot stat transcript", {{"path", *t}, {"error", core::Error::New(std::strerror(errno))}});
      return;
    }
    if (IsTask(ev.Name)) {
      int64_t task_mod = 0;
      // The known table holds one time per transcript, so a newer task log has to raise it: with
      // the transcript at 100 and the log at 150, passing 100 would look unchanged and the new
      // output would not be delivered. If the log cannot be examined, the transcript's time
      // stands.
      if (StatMod(ev.Name, task_mod) && task_mod > mod) mod = task_mod;
    }
    // Loaded afresh for each event, so workspaces recorded since the last one are taken into
    // account.
    WorkspaceIndexes idx = LoadWorkspaceIndexes();
    Emit(id, *t, mod, sink_.Project, idx, sink_.DebugRaw, sink_.Callback, known_);
  }

  void Sweep() override {
    // A failed sweep is only logged, and the watch goes on.
    if (auto err = ScanAndProcessConversations(sink_.Project, sink_.DebugRaw, sink_.Callback, known_)) {
      log::Debug(texts_.SweepFailed, {{"error", err}});
    }
  }

 private:
  static bool IsTask(const std::string& path) {
    // Both parts must match: tasks/task-7.log counts, logs/task-7.log does not.
    return kit::BaseName(kit::DirName(path)) == "tasks" && IsTaskLogName(kit::BaseName(path));
  }

  static kit::SessionFolderTexts Texts() {
    kit::SessionFolderTexts t;
    t.WatchingParent = t.WatchingHigher = "antigravity: brain dir missing, watching ancestor";
    t.RewatchFailed = "antigravity: re-setup watches failed";
    t.SweepFailed = "antigravity: scan after brain create failed";
    return t;
  }

  // Watches every existing conversation's directory and its levels.
  void AddConversationWatches(kit::StoreWatcher& w) {
    auto names = kit::ListDirNames(folder_);
    if (!names) {
      // This message has always carried the system's text alone.
      log::Debug("antigravity: cannot list brain dir for watches",
                 {{"path", folder_}, {"error", core::Error::New(std::strerror(kit::ErrnoOf(names.error())))}});
      return;
    }
    for (const auto& n : *names) {
      const std::string conv = kit::JoinPath(folder_, n);
      if (!kit::IsDirectory(conv)) continue;
      const std::string sys = kit::JoinPath(conv, ".system_generated");
      // Outer levels come first: a level that is missing when checked then has its parent already
      // watched, so its later creation raises an event there. In the reverse order, a directory
      // made between the two steps could go unnoticed.
      for (const std::string& dir : {conv, sys, kit::JoinPath(sys, "logs"), kit::JoinPath(sys, "tasks")}) {
        // Skipping what is already watched lets this run again whenever a directory appears.
        if (w.Watching(dir) || !kit::IsDirectory(dir)) continue;
        if (auto err = w.Watch(dir)) {
          log::Debug("antigravity: cannot watch transcript dir", {{"path", dir}, {"error", err}});
        }
      }
    }
  }
};

}  // namespace

core::Error WatchSessions(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                          const spi::SessionCallback& callback) {
  // An empty callback is refused before any directory is resolved or watched.
  if (!callback) return core::Error::New("session callback is required");
  auto brain = ResolveBrainDir();
  if (!brain) return brain.error();
  // Lives on this call's stack and is passed by reference, so nothing may use it after the return.
  Brain store(*brain, project_path, debug_raw, callback);
  return kit::RunSessionWatch(ctx, store, "antigravity", kAgentName);
}

}  // namespace vellumark::providers::antigravitycli
