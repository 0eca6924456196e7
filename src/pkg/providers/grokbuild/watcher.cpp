#include "pkg/providers/grokbuild/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/kit/fileio.h"
#include "pkg/providers/grokbuild/transcript.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/fswatch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::grokbuild {

namespace {

struct FileSig {
  int64_t size = 0, mtime = 0;
  bool exists = false;
  bool operator==(const FileSig&) const = default;
};

struct SessionSig {
  FileSig files[4];
  // "name:size:mtime\n" of each subagent meta.json, in name order.
  std::string subagents;
  bool operator==(const SessionSig& o) const {
    for (int i = 0; i < 4; ++i) {
      if (!(files[i] == o.files[i])) return false;
    }
    return subagents == o.subagents;
  }
};

constexpr const char* kSigFiles[4] = {"chat_history.jsonl", "updates.jsonl", "events.jsonl", "summary.json"};

int64_t Nanos(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

bool IsDirNoFollow(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

SessionSig SignatureFor(const std::string& dir) {
  SessionSig sig;
  for (int i = 0; i < 4; ++i) {
    struct stat st;
    if (::stat(kit::JoinPath(dir, kSigFiles[i]).c_str(), &st) == 0) {
      sig.files[i] = {static_cast<int64_t>(st.st_size), Nanos(st.st_mtim), true};
    }
  }
  const std::string subs = kit::JoinPath(dir, "subagents");
  for (const auto& n : kit::SortedDirNames(subs)) {
    const std::string d = kit::JoinPath(subs, n);
    struct stat st;
    if (!IsDirNoFollow(d) || ::stat(kit::JoinPath(d, "meta.json").c_str(), &st) != 0) continue;
    sig.subagents += fmt::format("{}:{}:{}\n", n, static_cast<int64_t>(st.st_size), Nanos(st.st_mtim));
  }
  return sig;
}

std::atomic<int64_t> g_parses{0};

std::shared_mutex g_settings_mu;
spi::SessionCallback g_callback;
bool g_debug_raw = false;
std::string g_workspace_root;

class GrokWatcher {
 public:
  WatcherOptions opts;
  core::Clock* clock = nullptr;
  std::unique_ptr<kit::FSWatcher> fs;
  core::Context ctx = core::Context::Background();
  // Cancelled when the task ends with an error.
  core::Context failed = core::Context::Background();
  std::string project, sessions, group;
  std::set<std::string> watched;
  std::map<std::string, SessionSig> signatures;
  std::set<std::string> pending;
  std::thread task;
  core::Error final_error;

  std::set<std::string> DesiredWatchDirs() {
    struct Candidate {
      std::string path;
      int64_t mtime;
    };
    std::vector<Candidate> cands;
    for (const auto& n : kit::SortedDirNames(group)) {
      if (!IsSessionUUID(n)) continue;
      const std::string p = kit::JoinPath(group, n);
      if (!IsDirNoFollow(p)) continue;
      auto sum = ReadSummary(kit::JoinPath(p, "summary.json"));
      if (sum && *sum && (*sum)->session_kind == "subagent") continue;
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) continue;
      int64_t t = Nanos(st.st_mtim);
      if (::stat(kit::JoinPath(p, "chat_history.jsonl").c_str(), &st) == 0) t = Nanos(st.st_mtim);
      cands.push_back({p, t});
    }
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
    std::set<std::string> out;
    for (size_t i = 0; i < cands.size() && static_cast<int>(i) < opts.MaxWatchedSessions; ++i) out.insert(cands[i].path);
    return out;
  }

  core::Error Refresh(bool baseline) {
    auto g = ResolveGrokProjectDir(project);
    if (!g) {
      if (!g.error().As<GrokPathError>()) return g.error();
      group.clear();
    } else {
      group = kit::CleanPath(*g);
    }
    std::set<std::string> desired;
    if (!group.empty()) {
      desired = DesiredWatchDirs();
      desired.insert(group);
      bool failed_list = false;
      auto names = kit::SortedDirNames(group, &failed_list);
      if (failed_list) return kit::NewOSError("open", group, errno).Wrap("read Grok group directory");
      std::map<std::string, SessionSig> next;
      for (const auto& n : names) {
        if (!IsSessionUUID(n)) continue;
        const std::string p = kit::JoinPath(group, n);
        if (!IsDirNoFollow(p)) continue;
        SessionSig sig = SignatureFor(p);
        if (!baseline) {
          auto it = signatures.find(p);
          if (it == signatures.end() || !(it->second == sig)) pending.insert(p);
        }
        next[p] = std::move(sig);
      }
      signatures = std::move(next);
    }
    std::string anc = sessions;
    for (;;) {
      struct stat st;
      if (::stat(anc.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          return core::Error::Format("grok watch path {} is not a directory", encoding::Quote(anc));
        }
        break;
      }
      if (errno != ENOENT && errno != ENOTDIR) return kit::NewOSError("stat", anc, errno);
      std::string parent = kit::DirName(anc);
      if (parent == anc) return core::Error::Format("no existing ancestor for {}", encoding::Quote(sessions));
      anc = parent;
    }
    desired.insert(anc);
    for (auto it = watched.begin(); it != watched.end();) {
      if (desired.count(*it)) {
        ++it;
        continue;
      }
      (void)fs->Remove(*it);
      it = watched.erase(it);
    }
    for (const auto& d : desired) {
      if (watched.count(d)) continue;
      if (auto err = fs->Add(d)) return err.Wrap(fmt::format("watch Grok directory {}", encoding::Quote(d)));
      watched.insert(d);
    }
    return {};
  }

  std::string SessionDirFor(const std::string& path) const {
    if (group.empty()) return {};
    const std::string parent = kit::DirName(path);
    if (parent == group && IsSessionUUID(kit::BaseName(path))) return path;
    if (kit::DirName(parent) == group && IsSessionUUID(kit::BaseName(parent))) return parent;
    return {};
  }

  static bool IsTranscriptChange(const kit::FSEvent& ev) {
    if (!ev.Has(kit::kOpWrite) && !ev.Has(kit::kOpCreate) && !ev.Has(kit::kOpRename)) return false;
    const std::string base = kit::BaseName(ev.Name);
    for (const char* f : kSigFiles) {
      if (base == f) return true;
    }
    return false;
  }

  void ProcessSessionChange(const std::string& dir) {
    g_parses.fetch_add(1);
    bool side_raw = false;
    {
      std::shared_lock<std::shared_mutex> lk(g_settings_mu);
      side_raw = g_debug_raw;
    }
    // The side files' lines are kept only for debug files.
    auto s = ParseSessionDir(dir, false, ReadOptions{.record_raw = true, .side_raw = side_raw});
    if (!s) {
      log::Debug("Grok watcher: failed to parse session", {{"dir", dir}, {"error", s.error()}});
      return;
    }
    if (s->Records.empty()) return;
    if (s->Cwd.empty()) {
      log::Debug("Grok watcher: waiting for session metadata", {{"dir", dir}});
      return;
    }
    if (s->IsSubagent()) return;
    spi::SessionCallback cb;
    std::string root;
    bool debug_raw = false;
    {
      std::shared_lock<std::shared_mutex> lk(g_settings_mu);
      cb = g_callback;
      root = g_workspace_root;
      debug_raw = g_debug_raw;
    }
    auto a = ConvertToAgentChatSession(*s, root, debug_raw);
    spi::DeliverSession(kRegistryID, cb, a ? &*a : nullptr);
  }

  void Flush() {
    std::vector<std::string> dirs(pending.begin(), pending.end());
    for (const auto& d : dirs) {
      ProcessSessionChange(d);
      pending.erase(d);
    }
  }

  core::Error Loop() {
    kit::EventLoop loop(ctx, clock);
    loop.Watch(*fs);
    const uint64_t ticker = loop.AddTicker(opts.Reconcile);
    const uint64_t timer = loop.AddTimer(opts.Settle);
    core::Error err;
    for (bool running = true; running;) {
      kit::LoopItem item = loop.Next();
      switch (item.kind) {
        case kit::LoopItem::Kind::Cancelled:
          running = false;
          break;
        case kit::LoopItem::Kind::Tick:
        case kit::LoopItem::Kind::Timer:
          if ((err = Refresh(false))) running = false;
          else Flush();
          break;
        case kit::LoopItem::Kind::Event: {
          const std::string dir = SessionDirFor(item.event.Name);
          if (!dir.empty() && IsTranscriptChange(item.event)) pending.insert(dir);
          if (item.event.Has(kit::kOpCreate) || item.event.Has(kit::kOpRemove) || item.event.Has(kit::kOpRename)) {
            if ((err = Refresh(false))) {
              running = false;
              break;
            }
          }
          if (!pending.empty()) loop.ResetTimer(timer, opts.Settle);
          break;
        }
        case kit::LoopItem::Kind::EventsClosed:
          err = core::Error::New("grok filesystem event stream closed");
          running = false;
          break;
        case kit::LoopItem::Kind::Error:
          log::Warn("Grok filesystem event error; reconciling", {{"error", item.error}});
          if ((err = Refresh(false))) running = false;
          else Flush();
          break;
        case kit::LoopItem::Kind::ErrorsClosed:
          err = core::Error::New("grok filesystem error stream closed");
          running = false;
          break;
        default:
          break;
      }
    }
    loop.StopTicker(ticker);
    loop.StopTimer(timer);
    // However the loop ended, the last writes are delivered.
    core::Error last = Refresh(false);
    Flush();
    if (err && last) return core::Error::New(err.Text() + "\n" + last.Text());
    return err ? err : last;
  }

  void Run() {
    core::Error err;
    try {
      err = Loop();
    } catch (const std::exception& e) {
      err = core::Error::New(e.what());
    }
    if (err) {
      log::Error("Grok watcher stopped after an error", {{"project", project}, {"error", err}});
      final_error = err;
      failed.Cancel();
    }
    (void)fs->Close();
  }
};

std::mutex g_mu;
std::unique_ptr<GrokWatcher> g_active;
core::Error g_last_error;

void StopLocked() {
  if (!g_active) return;
  g_active->ctx.Cancel();
  if (g_active->task.joinable()) g_active->task.join();
  if (g_active->final_error) g_last_error = g_active->final_error;
  g_active.reset();
}

}  // namespace

void SetWatcherDebugRaw(bool debug_raw) {
  std::unique_lock<std::shared_mutex> lk(g_settings_mu);
  g_debug_raw = debug_raw;
}

int64_t WatcherParses() { return g_parses.load(); }

core::Error WatchGrokProject(const std::string& project_path, spi::SessionCallback callback, WatcherOptions opts) {
  std::lock_guard<std::mutex> lk(g_mu);
  StopLocked();
  g_last_error = core::Error();
  auto project = DefaultProjectPath(project_path);
  if (!project) return project.error();
  auto sessions = GetGrokSessionsDir();
  if (!sessions) return sessions.error();
  kit::FSWatcherOptions fopts;
  fopts.Clock = opts.Clock;
  auto fsw = kit::NewFSWatcher(fopts);
  if (!fsw) return fsw.error().Wrap("create Grok watcher");
  auto w = std::make_unique<GrokWatcher>();
  w->opts = opts;
  w->clock = opts.Clock ? opts.Clock : core::RealClock();
  w->fs = std::move(*fsw);
  w->project = *project;
  w->sessions = kit::CleanPath(*sessions);
  for (bool baseline : {true, false}) {
    if (auto err = w->Refresh(baseline)) {
      (void)w->fs->Close();
      return err;
    }
  }
  {
    std::unique_lock<std::shared_mutex> sl(g_settings_mu);
    g_callback = std::move(callback);
    g_workspace_root = *project;
  }
  w->ctx = core::Context::Background().WithCancel();
  w->failed = core::Context::Background().WithCancel();
  GrokWatcher* raw = w.get();
  w->task = std::thread([raw] { raw->Run(); });
  g_active = std::move(w);
  log::Info("WatchGrokProject: Grok watcher started", {{"projectPath", *project}, {"sessionsDir", *sessions}});
  return {};
}

void StopWatcher() {
  std::lock_guard<std::mutex> lk(g_mu);
  StopLocked();
}

core::Error TakeWatcherError() {
  std::lock_guard<std::mutex> lk(g_mu);
  core::Error e = g_last_error;
  g_last_error = core::Error();
  return e;
}

core::Error WaitWatcher(const core::Context& ctx) {
  core::Context failed = core::Context::Background();
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_active) return g_last_error;
    failed = g_active->failed;
  }
  core::Context waiter = core::Context::Background().WithCancel();
  uint64_t a = ctx.OnCancel([waiter] { waiter.Cancel(); });
  uint64_t b = failed.OnCancel([waiter] { waiter.Cancel(); });
  waiter.Wait();
  ctx.RemoveCallback(a);
  failed.RemoveCallback(b);
  if (ctx.Done()) return {};
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_active && g_active->task.joinable()) {
    g_active->task.join();
    g_last_error = g_active->final_error;
    g_active.reset();
  }
  core::Error e = g_last_error;
  g_last_error = core::Error();
  return e;
}

}  // namespace vellumark::providers::grokbuild
