/*
 * Turns file changes under one project's group directory into delivered sessions. Events and
 * periodic reconciliations reach Store, which compares the stamps of the session directories with
 * the last ones seen and collects changed paths in pending_. After a quiet period Flush hands each
 * path to ProcessSessionChange, which parses, converts and delivers it. Start builds the store,
 * then the StoreWatcher that calls it back, and publishes both in active_ once setup has
 * succeeded. mu_ guards active_ and last_error_ and stays held while a stop runs its final
 * deliveries, so the delivery path must not take it.
 */
#include "pkg/providers/grokbuild/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/kit/fileio.h"
#include "pkg/providers/grokbuild/transcript.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/kit/storewatcher.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::grokbuild {

namespace {

struct SessionSig {
  // Indexed like kSigFiles. A missing file stays nullopt, so its creation or removal changes the
  // signature just as a write does.
  std::optional<kit::FileStamp> files[4];
  // "name:size:mtime\n" of each subagent meta.json, in name order.
  std::string subagents;
  bool operator==(const SessionSig&) const = default;
};

constexpr const char* kSigFiles[4] = {"chat_history.jsonl", "updates.jsonl", "events.jsonl", "summary.json"};

// lstat, not stat: a symbolic link to a directory does not count as one.
bool IsDirNoFollow(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

SessionSig SignatureFor(const std::string& dir) {
  SessionSig sig;
  for (int i = 0; i < 4; ++i) {
    struct stat st;
    if (::stat(kit::JoinPath(dir, kSigFiles[i]).c_str(), &st) == 0) {
      sig.files[i] = kit::StampOf(st);
    }
  }
  // SessionDirFor maps no path this deep to a session, so an event on a meta.json marks nothing;
  // the difference in this text is what makes the parent session pending.
  const std::string subs = kit::JoinPath(dir, "subagents");
  for (const auto& n : kit::SortedDirNames(subs)) {
    const std::string d = kit::JoinPath(subs, n);
    struct stat st;
    if (!IsDirNoFollow(d) || ::stat(kit::JoinPath(d, "meta.json").c_str(), &st) != 0) continue;
    sig.subagents += fmt::format("{}:{}:{}\n", n, static_cast<int64_t>(st.st_size), kit::ModNanos(st));
  }
  return sig;
}

// The one key of the quiet period: every pending session is delivered
// together once the writes of all of them have settled.
constexpr const char* kPending = "pending";

}  // namespace

// The sessions directory's nearest existing ancestor, the group directory
// and its most recent session directories, refreshed as they change.
class GrokWatcher::Store : public kit::StoreBackend {
 public:
  Store(GrokWatcher& owner, std::string project, std::string sessions, WatcherOptions opts)
      : owner_(owner), project_(std::move(project)), sessions_(std::move(sessions)), opts_(opts) {}

  // The first pass records signatures and places the watches. The second compares again with the
  // watches in place, so a write that fell between the two is found and not lost.
  core::Error Setup(kit::StoreWatcher& w) override {
    for (bool baseline : {true, false}) {
      if (auto err = Refresh(w, baseline)) return err;
    }
    return {};
  }

  // What the second baseline pass found is delivered after the first quiet
  // period.
  void OnStart(kit::StoreWatcher& w) override { w.Settle(kPending); }

  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& ev) override {
    const std::string dir = SessionDirFor(ev.Name);
    if (!dir.empty() && IsTranscriptChange(ev)) pending_.insert(dir);
    // These events can change which directories must be watched, so the watches are refreshed at
    // once. A plain write only waits for the quiet period.
    if (ev.Has(kit::kOpCreate) || ev.Has(kit::kOpRemove) || ev.Has(kit::kOpRename)) {
      if (auto err = Refresh(w, false)) return w.Fail(err);
    }
    if (!pending_.empty()) w.Settle(kPending);
  }

  void OnSettled(kit::StoreWatcher& w, const std::string&) override { Reconcile(w); }
  void OnReconcile(kit::StoreWatcher& w) override { Reconcile(w); }

  // An event may have been lost, so the signatures of the sessions are compared instead of relying
  // on events.
  void OnError(kit::StoreWatcher& w, const core::Error& err) override {
    log::Warn("Grok filesystem event error; reconciling", {{"error", err}});
    Reconcile(w);
  }

  void OnClosed(kit::StoreWatcher& w, bool events) override {
    w.Fail(core::Error::New(events ? "grok filesystem event stream closed" : "grok filesystem error stream closed"));
  }

  void OnStop(kit::StoreWatcher& w) override {
    // However the loop ended, the last writes are delivered.
    w.Fail(Refresh(w, false));
    // Runs even when the refresh above failed, so paths already pending still get their delivery.
    Flush();
    if (w.Failure()) log::Error("Grok watcher stopped after an error", {{"project", project_}, {"error", w.Failure()}});
  }

 private:
  void Reconcile(kit::StoreWatcher& w) {
    if (auto err = Refresh(w, false)) return w.Fail(err);
    Flush();
  }

  // Picks the newest session directories, at most MaxWatchedSessions. With 25 sessions and a limit
  // of 20, five get no watch of their own; their changes are still found when Refresh compares
  // signatures.
  std::set<std::string> DesiredWatchDirs() {
    struct Candidate {
      std::string path;
      int64_t mtime;
    };
    std::vector<Candidate> cands;
    for (const auto& n : kit::SortedDirNames(group_)) {
      if (!kit::IsCanonicalUUID(n)) continue;
      const std::string p = kit::JoinPath(group_, n);
      if (!IsDirNoFollow(p)) continue;
      auto sum = ReadSummary(kit::JoinPath(p, "summary.json"));
      // A summary that is missing or unreadable does not exclude the session; only a decoded
      // subagent kind does.
      if (sum && *sum && (*sum)->session_kind == "subagent") continue;
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) continue;
      int64_t t = kit::ModNanos(st);
      // The transcript's time wins over the directory's, because appending to a file does not
      // touch the modification time of its directory.
      if (::stat(kit::JoinPath(p, "chat_history.jsonl").c_str(), &st) == 0) t = kit::ModNanos(st);
      cands.push_back({p, t});
    }
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
    std::set<std::string> out;
    for (size_t i = 0; i < cands.size() && static_cast<int>(i) < opts_.MaxWatchedSessions; ++i) out.insert(cands[i].path);
    return out;
  }

  // Brings group_, signatures_ and the watches in line with the disk. Unless baseline is set, new
  // and changed sessions are added to pending_; delivering them is left to Flush.
  core::Error Refresh(kit::StoreWatcher& w, bool baseline) {
    auto g = ResolveGrokProjectDir(project_);
    if (!g) {
      // A GrokPathError is taken as the project having no group directory for now: only the
      // ancestor below is watched until a later refresh resolves one. Other errors are returned.
      if (!g.error().As<GrokPathError>()) return g.error();
      group_.clear();
    } else {
      group_ = kit::CleanPath(*g);
    }
    std::set<std::string> desired;
    if (!group_.empty()) {
      desired = DesiredWatchDirs();
      desired.insert(group_);
      bool failed_list = false;
      auto names = kit::SortedDirNames(group_, &failed_list);
      if (failed_list) return kit::NewOSError("open", group_, errno).Wrap("read Grok group directory");
      std::map<std::string, SessionSig> next;
      for (const auto& n : names) {
        if (!kit::IsCanonicalUUID(n)) continue;
        const std::string p = kit::JoinPath(group_, n);
        if (!IsDirNoFollow(p)) continue;
        SessionSig sig = SignatureFor(p);
        if (!baseline) {
          auto it = signatures_.find(p);
          // A directory without an earlier signature appeared after the baseline and counts as
          // changed.
          if (it == signatures_.end() || !(it->second == sig)) pending_.insert(p);
        }
        next[p] = std::move(sig);
      }
      // Replaced whole, so vanished directories are forgotten and one that comes back counts as
      // new. The stamps are taken before the session is parsed, so a write during parsing shows up
      // as a difference next time.
      signatures_ = std::move(next);
    }
    // The sessions directory's nearest existing ancestor; anything there
    // but a directory is an error of its own.
    const kit::ExistingLevel anc = kit::NearestExistingLevel(sessions_, false);
    if (anc.Errno) return kit::NewOSError("stat", anc.Path, anc.Errno);
    if (!anc.Found) return core::Error::Format("no existing ancestor for {}", encoding::Quote(sessions_));
    if (!S_ISDIR(anc.St.st_mode)) {
      return core::Error::Format("grok watch path {} is not a directory", encoding::Quote(anc.Path));
    }
    // If /a/b/sessions is wanted and only /a exists, /a is watched. Once /a/b is created, the next
    // refresh moves the watch down to it.
    desired.insert(anc.Path);
    w.UnwatchExcept(desired);
    for (const auto& d : desired) {
      if (w.Watching(d)) continue;
      if (auto err = w.Watch(d)) return err.Wrap(fmt::format("watch Grok directory {}", encoding::Quote(d)));
    }
    return {};
  }

  // Works on the path text alone, so it also answers for files already removed. With group /g,
  // /g/<uuid>/updates.jsonl gives /g/<uuid>, and anything deeper gives an empty string.
  std::string SessionDirFor(const std::string& path) const {
    if (group_.empty()) return {};
    const std::string parent = kit::DirName(path);
    if (parent == group_ && kit::IsCanonicalUUID(kit::BaseName(path))) return path;
    if (kit::DirName(parent) == group_ && kit::IsCanonicalUUID(kit::BaseName(parent))) return parent;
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

  void Flush() {
    // Iterates over a copy because the loop erases from pending_. A path is erased whether or not
    // it was delivered; a later change to its files adds it again.
    std::vector<std::string> dirs(pending_.begin(), pending_.end());
    for (const auto& d : dirs) {
      owner_.ProcessSessionChange(d);
      pending_.erase(d);
    }
  }

  GrokWatcher& owner_;
  std::string project_, sessions_, group_;
  WatcherOptions opts_;
  // Session path to the signature seen by the last refresh that listed the group.
  std::map<std::string, SessionSig> signatures_;
  std::set<std::string> pending_;
};

// Members are destroyed in reverse order, so the watcher goes before the store it calls. Keep this
// order.
struct GrokWatcher::Running {
  std::unique_ptr<Store> store;
  std::unique_ptr<kit::StoreWatcher> watcher;
};

GrokWatcher::GrokWatcher() = default;
GrokWatcher::~GrokWatcher() { Stop(); }

void GrokWatcher::SetDebugRaw(bool debug_raw) { sink_.SetDebugRaw(debug_raw); }

void GrokWatcher::ProcessSessionChange(const std::string& dir) {
  // Counted before the read, so a directory that fails to parse counts too.
  parses_.fetch_add(1);
  // The side files' lines are kept only for debug files.
  auto s = ParseSessionDir(dir, false, ReadOptions{.record_raw = true, .side_raw = sink_.DebugRaw()});
  if (!s) {
    log::Debug("Grok watcher: failed to parse session", {{"dir", dir}, {"error", s.error()}});
    return;
  }
  if (s->Records.empty()) return;
  if (s->Cwd.empty()) {
    // Nothing is retried here. summary.json is part of the signature, so writing it makes the
    // session pending again.
    log::Debug("Grok watcher: waiting for session metadata", {{"dir", dir}});
    return;
  }
  if (s->IsSubagent()) return;
  const kit::SessionSink sink = sink_.Get();
  auto a = ConvertToAgentChatSession(*s, sink.Project, sink.DebugRaw);
  spi::DeliverSession(kRegistryID, sink.Callback, a ? &*a : nullptr);
}

// The caller holds mu_. An error from the stop is kept in last_error_; a stop without one leaves
// the earlier value alone.
void GrokWatcher::StopLocked() {
  if (!active_) return;
  if (auto err = active_->watcher->Stop()) last_error_ = err;
  active_.reset();
}

core::Error GrokWatcher::Start(const std::string& project_path, spi::SessionCallback callback, WatcherOptions opts) {
  std::lock_guard lk(mu_);
  StopLocked();
  last_error_ = core::Error();
  auto project = kit::ProjectOrWorkingDir(project_path);
  if (!project) return project.error();
  auto sessions = GetGrokSessionsDir();
  if (!sessions) return sessions.error();
  auto run = std::make_shared<Running>();
  run->store = std::make_unique<Store>(*this, *project, kit::CleanPath(*sessions), opts);
  kit::StoreWatcherOptions wo;
  wo.CreateFailedContext = "create Grok watcher";
  wo.Settle = opts.Settle;
  wo.Reconcile = opts.Reconcile;
  wo.Clock = opts.Clock;
  run->watcher = std::make_unique<kit::StoreWatcher>(*run->store, wo);
  // The sink must be filled before the watcher starts, since deliveries read the callback and
  // project from it.
  sink_.SetCallback(std::move(callback));
  sink_.SetProject(*project);
  if (auto err = run->watcher->StartAfterSetup(core::Context::Background())) return err;
  active_ = std::move(run);
  log::Info("WatchGrokProject: Grok watcher started", {{"projectPath", *project}, {"sessionsDir", *sessions}});
  return {};
}

void GrokWatcher::Stop() {
  std::lock_guard lk(mu_);
  StopLocked();
}

core::Error GrokWatcher::TakeError() {
  std::lock_guard lk(mu_);
  core::Error e = last_error_;
  last_error_ = core::Error();
  return e;
}

core::Error GrokWatcher::Wait(const core::Context& ctx) {
  std::shared_ptr<Running> run;
  {
    std::lock_guard lk(mu_);
    if (!active_) return last_error_;
    // The shared pointer keeps the watcher alive while it is waited on, even if Stop resets
    // active_ meanwhile.
    run = active_;
  }
  // Waited on without the lock: Stop may come meanwhile.
  run->watcher->Wait(ctx);
  // The caller's context ended, not the watch, which goes on running.
  if (ctx.Done()) return {};
  std::lock_guard lk(mu_);
  // Another Start may have replaced the watch during the wait; the new one must not be stopped.
  if (active_ == run) StopLocked();
  core::Error e = last_error_;
  last_error_ = core::Error();
  return e;
}

}  // namespace vellumark::providers::grokbuild
