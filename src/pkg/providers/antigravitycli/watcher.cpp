#include "pkg/providers/antigravitycli/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "pkg/log/log.h"
#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/providers/antigravitycli/store.h"
#include "pkg/kit/storewatcher.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::antigravitycli {

namespace {

bool StatMod(const std::string& p, int64_t& mod) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Emit(const std::string& id, const std::string& transcript, int64_t mod, const std::string& project_path,
          const WorkspaceIndexes& idx, bool debug_raw, const spi::SessionCallback& callback,
          KnownConversations& known) {
  if (auto it = known.find(transcript); it != known.end() && it->second >= mod) return;
  auto a = ConvertConversation(id, transcript, project_path, idx, debug_raw);
  if (!a) return;
  known[transcript] = mod;
  spi::DeliverSession("antigravity", callback, &*a);
}

}  // namespace

std::string ConversationIDFromTranscriptPath(const std::string& path) {
  return kit::BaseName(kit::DirName(kit::DirName(kit::DirName(path))));
}

void SeedProcessedConversations(KnownConversations& known) {
  auto convs = ListConversationFiles();
  if (!convs) {
    log::Debug("antigravity: could not seed existing conversations", {{"error", convs.error()}});
    return;
  }
  for (const auto& c : *convs) known[c.path] = c.mod_time;
  log::Debug("antigravity: seeded existing conversations as known", {{"count", static_cast<int64_t>(convs->size())}});
}

core::Error ScanAndProcessConversations(const std::string& project_path, bool debug_raw,
                                        const spi::SessionCallback& callback, KnownConversations& known) {
  auto convs = ListConversationFiles();
  if (!convs) return convs.error();
  WorkspaceIndexes idx = LoadWorkspaceIndexes();
  for (const auto& c : *convs) Emit(c.conversation_id, c.path, c.mod_time, project_path, idx, debug_raw, callback, known);
  return {};
}

namespace {

// `brain`, each conversation directory and its `.system_generated`, `logs`
// and `tasks`, or while `brain` is missing its nearest existing ancestor.
class Brain : public kit::StoreBackend {
 public:
  Brain(std::string brain, const std::string& project_path, bool debug_raw, const spi::SessionCallback& callback)
      : brain_(std::move(brain)), project_path_(project_path), debug_raw_(debug_raw), callback_(callback) {}

  core::Error Setup(kit::StoreWatcher& w) override {
    SeedProcessedConversations(known_);
    return PlaceWatches(w);
  }

  // Watches `brain` and its conversations, or the deepest existing level on
  // the way to it, going on down when a deeper level appeared meanwhile.
  core::Error PlaceWatches(kit::StoreWatcher& w) {
    const bool first = !w.Watching(brain_);
    auto placed = [&](const std::string& dir) {
      if (dir != brain_) {
        log::Debug("antigravity: brain dir missing, watching ancestor", {{"path", dir}});
        return;
      }
      AddConversationWatches(w);
      if (first) log::Debug("antigravity: watching brain dir", {{"path", brain_}});
    };
    auto watched = w.WatchDeepest(brain_, placed);
    return watched ? core::Error() : watched.error();
  }

  // Watches every existing conversation's directory and its levels.
  void AddConversationWatches(kit::StoreWatcher& w) {
    DIR* d = ::opendir(brain_.c_str());
    if (!d) {
      log::Debug("antigravity: cannot list brain dir for watches",
                 {{"path", brain_}, {"error", core::Error::New(std::strerror(errno))}});
      return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    for (const auto& n : names) {
      const std::string conv = kit::JoinPath(brain_, n);
      if (!IsDir(conv)) continue;
      const std::string sys = kit::JoinPath(conv, ".system_generated");
      for (const std::string& dir : {conv, sys, kit::JoinPath(sys, "logs"), kit::JoinPath(sys, "tasks")}) {
        if (w.Watching(dir) || !IsDir(dir)) continue;
        if (auto err = w.Watch(dir)) {
          log::Debug("antigravity: cannot watch transcript dir", {{"path", dir}, {"error", err}});
        }
      }
    }
  }

  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& ev) override {
    log::Debug("antigravity: received fs event", {{"op", ev.OpString()}, {"path", ev.Name}});
    if (ev.Has(kit::kOpRemove) || ev.Has(kit::kOpRename)) w.Forget(ev.Name);
    if (ev.Has(kit::kOpCreate) && IsDir(ev.Name)) {
      const size_t watched_before = w.WatchCount();
      if (auto err = PlaceWatches(w)) log::Debug("antigravity: re-setup watches failed", {{"error", err}});
      // Directories made in one go (brain, a conversation and its logs) may
      // already hold a transcript by the time their watches exist, and its
      // own events were never seen: scan whenever new directories are
      // watched.
      if (ev.Name == brain_ || w.WatchCount() > watched_before) {
        if (auto err = ScanAndProcessConversations(project_path_, debug_raw_, callback_, known_)) {
          log::Debug("antigravity: scan after brain create failed", {{"error", err}});
        }
      }
      return;
    }
    if (!ev.Has(kit::kOpCreate) && !ev.Has(kit::kOpWrite)) return;
    const std::string name = kit::BaseName(ev.Name);
    const bool transcript = name == "transcript_full.jsonl" || name == "transcript.jsonl";
    const bool task = kit::BaseName(kit::DirName(ev.Name)) == "tasks" && IsTaskLogName(name);
    if (!transcript && !task) return;
    const std::string id = ConversationIDFromTranscriptPath(ev.Name);
    if (id.empty()) return;
    auto t = ResolveTranscriptPath(id);
    if (!t) {
      log::Debug("antigravity: unable to resolve preferred transcript", {{"conversationId", id}, {"error", t.error()}});
      return;
    }
    if (t->empty()) return;
    int64_t mod = 0;
    if (!StatMod(*t, mod)) {
      log::Debug("antigravity: cannot stat transcript", {{"path", *t}, {"error", core::Error::New(std::strerror(errno))}});
      return;
    }
    if (task) {
      int64_t task_mod = 0;
      if (StatMod(ev.Name, task_mod) && task_mod > mod) mod = task_mod;
    }
    WorkspaceIndexes idx = LoadWorkspaceIndexes();
    Emit(id, *t, mod, project_path_, idx, debug_raw_, callback_, known_);
  }

  void OnError(kit::StoreWatcher&, const core::Error& err) override {
    log::Debug("antigravity: watcher error", {{"error", err}});
  }

 private:
  std::string brain_;
  const std::string& project_path_;
  bool debug_raw_;
  const spi::SessionCallback& callback_;
  KnownConversations known_;
};

}  // namespace

core::Error WatchSessions(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                          const spi::SessionCallback& callback) {
  if (!callback) return core::Error::New("session callback is required");
  auto brain = ResolveBrainDir();
  if (!brain) return brain.error();
  kit::StoreWatcherOptions opts;
  opts.AgentName = kAgentName;
  opts.SetupFailedLog = "antigravity: setup watches failed";
  opts.CreateFailedContext = "antigravity: failed to create watcher";
  Brain store(*brain, project_path, debug_raw, callback);
  return kit::StoreWatcher(store, opts).Run(ctx);
}

}  // namespace vellumark::providers::antigravitycli
