#include "pkg/providers/antigravitycli/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "pkg/log/log.h"
#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/providers/antigravitycli/store.h"
#include "pkg/spi/eventloop.h"
#include "pkg/spi/fswatch.h"
#include "pkg/spi/paths.h"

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

core::Error BrainWatch::Add(const std::string& dir) {
  if (watched.count(dir)) return {};
  if (auto err = w.Add(dir)) return err;
  watched.insert(dir);
  return {};
}

void BrainWatch::AddConversationWatches() {
  DIR* d = ::opendir(brain.c_str());
  if (!d) {
    log::Debug("antigravity: cannot list brain dir for watches",
               {{"path", brain}, {"error", core::Error::New(std::strerror(errno))}});
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& n : names) {
    const std::string conv = spi::JoinPath(brain, n);
    if (!IsDir(conv)) continue;
    const std::string sys = spi::JoinPath(conv, ".system_generated");
    for (const std::string& dir : {conv, sys, spi::JoinPath(sys, "logs"), spi::JoinPath(sys, "tasks")}) {
      if (watched.count(dir) || !IsDir(dir)) continue;
      if (auto err = Add(dir)) log::Debug("antigravity: cannot watch transcript dir", {{"path", dir}, {"error", err}});
    }
  }
}

core::Error BrainWatch::Setup() {
  for (;;) {
    if (IsDir(brain)) {
      const bool first = !watched.count(brain);
      if (auto err = Add(brain)) return err;
      AddConversationWatches();
      if (first) log::Debug("antigravity: watching brain dir", {{"path", brain}});
      return {};
    }
    std::string dir = spi::DirName(brain);
    while (!dir.empty() && dir != "." && !IsDir(dir)) {
      std::string up = spi::DirName(dir);
      if (up == dir) return {};
      dir = up;
    }
    if (dir.empty() || dir == ".") return {};
    if (auto err = Add(dir)) return err;
    log::Debug("antigravity: brain dir missing, watching ancestor", {{"path", dir}});
    // A level created between looking and watching sends the ancestor's
    // watch no event: look again, or the store would never be followed.
    const std::string below = brain.substr(0, brain.find('/', dir.size() + 1));
    if (!IsDir(below)) return {};
  }
}

std::string ConversationIDFromTranscriptPath(const std::string& path) {
  return spi::BaseName(spi::DirName(spi::DirName(spi::DirName(path))));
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

core::Error WatchSessions(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                          const spi::SessionCallback& callback) {
  if (!callback) return core::Error::New("session callback is required");
  auto brain = ResolveBrainDir();
  if (!brain) return brain.error();
  auto fw = spi::NewFSWatcher();
  if (!fw) return fw.error().Wrap("antigravity: failed to create watcher");
  spi::FSWatcher& watcher = **fw;
  struct Closer {
    spi::FSWatcher& w;
    ~Closer() { w.Close(); }
  } closer{watcher};

  KnownConversations known;
  SeedProcessedConversations(known);
  BrainWatch watch{watcher, *brain, {}};
  if (auto err = watch.Setup()) {
    // Nothing would be saved, yet the watch goes on as if it were: say so.
    log::Debug("antigravity: setup watches failed", {{"error", err}});
    log::UserWarn("{} sessions are not saved live: {}", kAgentName, err.Text());
  }

  spi::EventLoop loop(ctx);
  loop.Watch(watcher);
  spi::EventLoop::Handlers h;
  h.OnEvent = [&](const spi::FSEvent& ev) {
    log::Debug("antigravity: received fs event", {{"op", ev.OpString()}, {"path", ev.Name}});
    if (ev.Has(spi::kOpRemove) || ev.Has(spi::kOpRename)) watch.watched.erase(ev.Name);
    if (ev.Has(spi::kOpCreate) && IsDir(ev.Name)) {
      const size_t watched_before = watch.watched.size();
      if (auto err = watch.Setup()) log::Debug("antigravity: re-setup watches failed", {{"error", err}});
      // Directories made in one go (brain, a conversation and its logs) may
      // already hold a transcript by the time their watches exist, and its
      // own events were never seen: scan whenever new directories are
      // watched.
      if (ev.Name == *brain || watch.watched.size() > watched_before) {
        if (auto err = ScanAndProcessConversations(project_path, debug_raw, callback, known)) {
          log::Debug("antigravity: scan after brain create failed", {{"error", err}});
        }
      }
      return;
    }
    if (!ev.Has(spi::kOpCreate) && !ev.Has(spi::kOpWrite)) return;
    const std::string name = spi::BaseName(ev.Name);
    const bool transcript = name == "transcript_full.jsonl" || name == "transcript.jsonl";
    const bool task = spi::BaseName(spi::DirName(ev.Name)) == "tasks" && IsTaskLogName(name);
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
    Emit(id, *t, mod, project_path, idx, debug_raw, callback, known);
  };
  h.OnError = [](const core::Error& err) { log::Debug("antigravity: watcher error", {{"error", err}}); };
  return loop.Run(h);
}

}  // namespace vellumark::providers::antigravitycli
