/*
 * Watches the session store and delivers each changed log of the current project to a callback as
 * a converted session. Start takes snapshots of the nearby day folders, then runs a watcher whose
 * events, directory adoptions and periodic refreshes lead to ProcessSessionChange. Stop ends the
 * watcher first and then sweeps the days around the run for changes that the events missed. File
 * stamps kept by the watcher link these paths: a log is parsed again only if it differs from its
 * last successful parse.
 */
#include "pkg/providers/musecode/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "pkg/encoding/calendar.h"
#include "pkg/log/log.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/musecode/store.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/kit/storewatcher.h"

namespace vellumark::providers::musecode {

namespace {

// The local calendar day `days` after t (negative: before), at noon so that
// a daylight-saving change cannot move it to another day.
core::SysTime AddDays(core::SysTime t, int days) {
  const encoding::CivilTime c = encoding::CivilOf(t, encoding::Zone::kLocal);
  // The day may leave the month's range: the 3rd with -7 gives -4, passed on as it is. If no
  // instant comes back, plain 24-hour steps are used.
  const auto noon = encoding::LocalInstant(c.year, c.month, static_cast<int64_t>(c.day) + days, 12, 0, 0);
  return noon ? core::SysTime(*noon) : t + std::chrono::hours(24) * days;
}

// Levels below the root: with root /s, /s/2025 is 1, /s/2025/03/09 is 3 and a session folder in it
// is 4. The root itself and paths outside it give 0; the slash test keeps /s2/x from passing as a
// child of /s.
int StoreDepth(const std::string& root, const std::string& dir) {
  if (dir == root) return 0;
  if (dir.size() <= root.size() || dir.compare(0, root.size(), root) != 0 || dir[root.size()] != '/') return 0;
  return static_cast<int>(std::count(dir.begin() + static_cast<long>(root.size()), dir.end(), '/'));
}

// The sweep over the days around a run: changes since the start in the days
// from the day after the start back 7 days, then every session file of the
// days from two days after the start to the day after the stop.
std::function<std::vector<std::string>(core::SysTime)> SessionChangesInWindow(const std::string& root, core::SysTime start) {
  std::vector<std::function<std::vector<std::string>()>> snaps;
  for (int i = 1; i >= -7; --i) {
    // The snapshots are taken now, while the returned function runs at stop. From 1 down to -7
    // makes nine day folders.
    snaps.push_back(kit::SessionFileChanges(kit::DayFolderPath(root, AddDays(start, i)), "*/session.jsonl"));
  }
  // Captures by value, because the function outlives this call.
  return [snaps, root, start](core::SysTime stop) {
    std::vector<std::string> out;
    for (const auto& s : snaps) {
      for (auto& p : s()) out.push_back(std::move(p));
    }
    const std::string last = kit::DayFolderPath(root, AddDays(stop, 1));
    // Starts at 2 because the snapshots cover the day after the start. With a start on the 10th
    // and a stop on the 12th, last is the 13th, so the 12th and 13th are listed. The bound of 400
    // ends the loop for a very long run.
    for (int i = 2; i < 400; ++i) {
      const std::string day = kit::DayFolderPath(root, AddDays(start, i));
      if (auto names = kit::ListDirNames(day)) {
        std::vector<std::string> found;
        for (const std::string& n : *names) {
          std::string f = kit::JoinPath({day, n, "session.jsonl"});
          struct stat st;
          if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(f);
        }
        // By path, not by name: "a-b/" sorts before "a/".
        std::sort(found.begin(), found.end());
        for (auto& f : found) out.push_back(std::move(f));
      }
      // Tested after the listing, so at least one day is listed even when the run stops on the day
      // it started. Comparing text works because the date folders are zero-padded.
      if (day >= last) break;
    }
    return out;
  };
}


}  // namespace

// The store root and the directories of the last 8 days, adopted as they
// appear; while the root is missing it is looked for every few seconds.
class MuseWatcher::Store : public kit::StoreBackend {
 public:
  Store(MuseWatcher& owner, std::string root) : owner_(owner), root_(std::move(root)) {}

  core::Error Setup(kit::StoreWatcher& w) override {
    // Watches are in place before the agent starts writing.
    Refresh(w);
    return {};
  }

  void OnStart(kit::StoreWatcher&) override {
    log::Info("Muse watcher: watching session store", {{"sessionsRoot", root_}});
  }

  // Repeated because the window moves with the clock and the root may appear or vanish during a
  // run.
  void OnReconcile(kit::StoreWatcher& w) override { Refresh(w); }

  void OnError(kit::StoreWatcher&, const core::Error& err) override {
    log::Error("Muse watcher error", {{"error", err}});
  }

  void OnStop(kit::StoreWatcher& w) override {
    if (w.context().Done()) log::Info("Muse watcher: context cancelled, stopping");
  }

  void OnEvent(kit::StoreWatcher& w, const kit::FSEvent& ev) override {
    if (!ev.Has(kit::kOpCreate) && !ev.Has(kit::kOpWrite)) return;
    if (kit::BaseName(ev.Name) == "session.jsonl") {
      // Events queued while the file was parsed find it unchanged.
      if (!IsSubagentTranscript(ev.Name) && ChangedSinceParse(w, ev.Name)) owner_.ProcessSessionChange(ev.Name, w);
      return;
    }
    if (!ev.Has(kit::kOpCreate) || !kit::IsDirectory(ev.Name) || kit::BaseName(ev.Name) == "subagent") return;
    auto cutoff = kit::WatchWindowCutoff({w.clock()->Now(), kit::TimeZone::Local});
    // A new directory that fails the window check is neither watched nor adopted.
    if (!kit::DateDirWithinWatchWindow(ev.Name, root_, 4, cutoff)) return;
    // The watch comes before the listing: a log created between the two would be missed the other
    // way round. One noticed by both is held back by the stamp check.
    AddWatch(w, ev.Name);
    Adopt(w, ev.Name);
  }

  // Whether the file has changed since its last successful parse.
  static bool ChangedSinceParse(kit::StoreWatcher& w, const std::string& path) {
    auto stamp = kit::StatFile(path);
    // A file that cannot be stat'ed counts as changed, so the parse is attempted and its error
    // logged.
    return !stamp || w.Changed(path, *stamp);
  }

 private:
  std::set<std::string> DesiredWatchDirs(core::SysTime now) {
    std::set<std::string> out = {root_};
    for (int i = 0; i <= 7; ++i) {
      const std::string day = kit::DayFolderPath(root_, AddDays(now, -i));
      // Year, month and day. A window that spans a month's end thus includes both month folders,
      // and missing folders are left out.
      for (const std::string& d : {kit::DirName(kit::DirName(day)), kit::DirName(day), day}) {
        if (kit::IsDirectory(d)) out.insert(d);
      }
      if (auto sessions = kit::ListDirNames(day, kit::DirNames::kFolders)) {
        for (const std::string& n : *sessions) {
          // The session folders are watched too, since writes to a log are reported for the
          // directory that holds it.
          if (n != "subagent") out.insert(kit::JoinPath(day, n));
        }
      }
    }
    return out;
  }

  static void AddWatch(kit::StoreWatcher& w, const std::string& dir) {
    if (w.Watching(dir)) return;
    // A failed watch is not fatal; Refresh tries again for as long as the directory is wanted.
    if (auto err = w.Watch(dir)) log::Debug("Muse watcher: failed to add watch", {{"directory", dir}, {"error", err}});
  }

  // Handles what already existed in a directory before its watch was in place, going down through
  // new subdirectories.
  void Adopt(kit::StoreWatcher& w, const std::string& dir) {
    auto names = kit::ListDirNames(dir);
    if (!names) {
      log::Debug("Muse watcher: could not adopt new directory", {{"directory", dir}});
      return;
    }
    for (const auto& n : *names) {
      const std::string p = kit::JoinPath(dir, n);
      if (n == "session.jsonl" && !IsSubagentTranscript(p)) {
        if (ChangedSinceParse(w, p)) owner_.ProcessSessionChange(p, w);
      } else if (kit::IsDirectory(p)) {
        int depth = StoreDepth(root_, p);
        // Depth 4 is the session folder; nothing below it is watched, which also bounds the
        // recursion.
        if (depth >= 1 && depth <= 4) {
          AddWatch(w, p);
          Adopt(w, p);
        }
      }
    }
  }

  void Refresh(kit::StoreWatcher& w) {
    if (!kit::IsDirectory(root_)) {
      root_missing_ = true;
      w.StoreAbsent(true);
      log::Debug("Muse watcher: sessions root not present yet", {{"sessionsRoot", root_}});
      return;
    }
    const bool was_missing = root_missing_;
    root_missing_ = false;
    w.StoreAbsent(false);
    auto desired = DesiredWatchDirs(w.clock()->Now());
    for (const auto& d : desired) AddWatch(w, d);
    w.UnwatchExcept(desired, [](const std::string& d, const core::Error& err) {
      log::Debug("Muse watcher: failed to remove watch", {{"directory", d}, {"error", err}});
    });
    // A root that exists at the first refresh leaves was_missing false, so old sessions are not
    // replayed. If it was absent, whatever it holds now may have appeared unseen; adopting the day
    // folders (depth 3) reaches their session folders as well.
    if (was_missing) {
      for (const auto& d : desired) {
        if (StoreDepth(root_, d) == 3) Adopt(w, d);
      }
    }
  }

  MuseWatcher& owner_;
  std::string root_;
  bool root_missing_ = false;
};

struct MuseWatcher::Running {
  // Declared before watcher, which refers to it: members are destroyed in reverse order, so the
  // store outlives the watcher.
  std::unique_ptr<Store> store;
  std::unique_ptr<kit::StoreWatcher> watcher;
  core::Clock* clock = nullptr;
  std::function<std::vector<std::string>(core::SysTime)> sweep;
};

MuseWatcher::MuseWatcher() = default;
// Runs the full stop, including the final sweep, so the callback may still be called during
// destruction.
MuseWatcher::~MuseWatcher() { Stop(); }

void MuseWatcher::SetDebugRaw(bool debug_raw) { sink_.SetDebugRaw(debug_raw); }

void MuseWatcher::ProcessSessionChange(const std::string& path, kit::StoreWatcher& stamps) {
  log::Debug("processSessionChange: Detected Muse session file change", {{"file", path}});
  // Taken before the parse: if the log grows meanwhile, the recorded stamp is out of date and the
  // next event or sweep parses it again.
  auto stamp = kit::StatFile(path);
  parses_.fetch_add(1);
  auto s = ParseSessionFile(path);
  if (!s) {
    log::Error("processSessionChange: Failed to parse session file", {{"file", path}, {"error", s.error()}});
    return;
  }
  // Recorded only after a successful parse, so a failed one is retried. Logs without events or of
  // another project are recorded too and are not parsed again until they change.
  if (stamp) stamps.Record(path, *stamp);
  if (s->Events.empty()) {
    log::Debug("processSessionChange: Session file has no conversation events yet", {{"file", path}});
    return;
  }
  const kit::SessionSink sink = sink_.Get();
  if (!WorkspaceMatchesProject(s->WorkspaceRoot, sink.Project)) {
    log::Debug("processSessionChange: Session belongs to another project, skipping",
               {{"file", path}, {"sessionRoot", s->WorkspaceRoot}, {"watchedRoot", sink.Project}});
    return;
  }
  auto a = ConvertToAgentChatSession(std::move(*s), sink.Project, sink.DebugRaw, nullptr);
  if (a) kit::DeliverNamed("muse: session callback panicked", sink.Callback, *a);
}

void MuseWatcher::Stop() {
  std::unique_ptr<Running> run;
  {
    std::lock_guard lk(mu_);
    // Moving the run out under the lock makes a second Stop find nothing. The lock is released
    // before the sweep, which may call the callback.
    run = std::move(active_);
  }
  if (!run) return;
  log::Info("StopWatcher: Signaling Muse watcher to stop");
  run->watcher->Stop();
  // The task has ended: its stamps are this thread's now.
  for (const auto& path : run->sweep(run->clock->Now())) {
    if (Store::ChangedSinceParse(*run->watcher, path)) ProcessSessionChange(path, *run->watcher);
  }
  log::Info("StopWatcher: Muse watcher stopped");
}

core::Error MuseWatcher::Start(const std::string& project_path, spi::SessionCallback callback, WatcherOptions opts) {
  auto project = kit::ProjectOrWorkingDir(project_path);
  if (!project) return project.error();
  // Ends the previous run before the sink changes, so its final sweep still delivers to the old
  // callback and project.
  Stop();
  sink_.SetCallback(std::move(callback));
  sink_.SetProject(*project);
  auto root = GetMuseSessionsDir();
  if (!root) return root.error().Wrap("failed to get muse sessions dir");
  auto run = std::make_unique<Running>();
  run->clock = opts.Clock ? opts.Clock : core::RealClock();
  run->store = std::make_unique<Store>(*this, kit::CleanPath(*root));
  kit::StoreWatcherOptions wo;
  wo.CreateFailedContext = "failed to create file watcher";
  wo.CloseFailedLog = "Muse watcher: error closing watcher";
  wo.Reconcile = opts.Refresh;
  wo.ReconcileWhileAbsent = opts.RootMissingRefresh;
  wo.Clock = run->clock;
  run->watcher = std::make_unique<kit::StoreWatcher>(*run->store, wo);
  // Taken before the watcher starts, so a change made between the two is still found by the sweep
  // at stop.
  run->sweep = SessionChangesInWindow(kit::CleanPath(*root), run->clock->Now());
  // On failure the new run is destroyed here and active_ stays empty, so a later Stop has nothing
  // to do.
  if (auto err = run->watcher->StartAfterSetup(core::Context::Background())) return err;
  std::lock_guard lk(mu_);
  active_ = std::move(run);
  return {};
}

}  // namespace vellumark::providers::musecode
