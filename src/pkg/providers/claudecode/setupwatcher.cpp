// The setup watcher: on a machine where Claude Code has never run, its
// configuration directory and the projects directory inside it appear only
// after the agent starts. This task waits for them by file-system events and
// then starts the project watcher.
#include <sys/stat.h>

#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/claudecode/watcher.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/fswatch.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::claudecode {

namespace {

std::string BaseName(const std::string& path) {
  std::string clean = kit::CleanPath(path);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// A path without a slash has the parent ".", and an entry directly under the root has "/", where
// cutting at the slash would leave an empty string.
std::string DirName(const std::string& path) {
  std::string clean = kit::CleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// Only the letters A to Z are folded; other bytes, including those of UTF-8 sequences, must match
// exactly. Folding keeps the length, so unequal sizes settle the answer at once.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// Whether a path is missing (as opposed to present or not examinable).
bool Missing(const std::string& path) {
  struct stat st;
  // errno means something only after stat has failed, hence the order of the two tests. stat
  // follows symbolic links, so a link whose target is gone counts as missing.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// State of one wait, which has up to two stages: first the configuration directory, then projects
// inside it. watch_dir and watching_for describe the current stage and must change together, since
// AlreadyThere joins them. The task is filled by position in WatchForClaudeSetup, so the order of
// the fields matters. w is a reference, so the Watcher must outlive the task.
struct Watcher::SetupTask {
  Watcher& w;
  std::string project_path;
  std::string claude_dir;
  std::string projects_dir;
  std::string watch_dir;
  std::string watching_for;
  std::shared_ptr<kit::FSWatcher> fsw;
  core::Context ctx;

  void Run();
  // The awaited directory appeared; false ends the task.
  bool Created(const std::string& path);
  // True when the awaited directory appeared before its watch was in place.
  bool AlreadyThere() const { return !Missing(kit::JoinPath(watch_dir, watching_for)); }
  // Drops the watch and starts the project watcher; the last step of the task.
  void Finish();
};

// Returns as soon as the first watch is in place; the waiting happens in a spawned task. The
// returned error therefore covers only the preparation, and later failures are only logged.
core::Error Watcher::WatchForClaudeSetup(const std::string& project_path) {
  log::Info("WatchForClaudeSetup: Starting Claude directory setup watcher");
  auto cfg = ClaudeConfigDir();
  if (!cfg) return cfg.error();
  const std::string claude_dir = *cfg;
  const std::string parent_dir = DirName(claude_dir);
  const std::string projects_dir = kit::JoinPath(claude_dir, "projects");
  log::Info("WatchForClaudeSetup: Directories",
            {{"parentDir", parent_dir}, {"claudeDir", claude_dir}, {"projectsDir", projects_dir}});

  std::string watch_dir, watching_for;
  // A directory that does not exist cannot be watched, so its parent is. With "/home/u/.claude"
  // missing, "/home/u" is watched for ".claude"; otherwise "/home/u/.claude" is watched for
  // "projects".
  if (Missing(claude_dir)) {
    watch_dir = parent_dir;
    watching_for = BaseName(claude_dir);
    log::Warn("WatchForClaudeSetup: Claude config directory does not exist", {{"claudeDir", claude_dir}});
    log::Info("Claude directory not found, watching for its creation", {{"claudeDir", claude_dir}});
  } else {
    watch_dir = claude_dir;
    watching_for = "projects";
    log::Warn("WatchForClaudeSetup: Claude config directory exists, checking for projects", {{"claudeDir", claude_dir}});
    log::Info("Claude directory found, watching for creation of projects directory", {{"projectsDir", projects_dir}});
  }
  log::Info("WatchForClaudeSetup: Will watch directory", {{"watchDir", watch_dir}, {"watchingFor", watching_for}});

  kit::FSWatcherOptions fo;
  fo.CloseTimeout = opts_.CloseTimeout;
  fo.Clock = clock_;
  auto fsw = kit::NewFSWatcher(fo);
  if (!fsw) {
    log::UserWarn("Failed to create file watcher: {}", fsw.error().Text());
    log::Error("WatchForClaudeSetup: Failed to create file watcher", {{"error", fsw.error()}});
    return core::Error::New("failed to create file watcher: " + fsw.error().Text());
  }
  log::Info("WatchForClaudeSetup: Adding directory to watcher", {{"directory", watch_dir}});
  // The watch is added before the task is spawned, so a failure here can still be returned to the
  // caller.
  if (auto err = (*fsw)->Add(watch_dir)) {
    (*fsw)->Close();
    return core::Error::Format("failed to watch directory {}: {}", watch_dir, err.Text());
  }
  log::Info("WatchForClaudeSetup: Successfully started watching", {{"directory", watch_dir}});
  std::shared_ptr<kit::FSWatcher> shared(std::move(*fsw));
  core::Context ctx = Context();
  // Paths, watcher and context are captured by value because this function's locals are gone while
  // the task still waits.
  tasks_.Spawn([this, project_path, claude_dir, projects_dir, watch_dir, watching_for, shared, ctx] {
    SetupTask task{*this, project_path, claude_dir, projects_dir, watch_dir, watching_for, shared, ctx};
    task.Run();
  });
  return {};
}

void Watcher::SetupTask::Run() {
  {
    // The loop refers to the file watcher, so this inner block ends the loop's life before the
    // watcher is closed below.
    kit::EventLoop loop(ctx, w.clock_);
    loop.Watch(*fsw);
    // A directory created between the look-up and the watch sends no event.
    bool running = AlreadyThere() ? Created(kit::JoinPath(watch_dir, watching_for)) : true;
    while (running) {
      kit::LoopItem item = loop.Next();
      switch (item.kind) {
        case kit::LoopItem::Kind::Cancelled:
        case kit::LoopItem::Kind::EventsClosed:
        case kit::LoopItem::Kind::ErrorsClosed:
          // Cancellation or the end of either stream stops the wait without starting the project
          // watcher. A single watcher error, handled next, is only logged and the wait goes on.
          running = false;
          break;
        case kit::LoopItem::Kind::Error:
          log::UserWarn("Watcher error: {}", item.error.Text());
          log::Error("WatchForClaudeSetup: Watcher error", {{"error", item.error}});
          break;
        case kit::LoopItem::Kind::Event: {
          const kit::FSEvent& ev = item.event;
          log::Info("WatchForClaudeSetup: Received event", {{"operation", ev.OpString()}, {"path", ev.Name}});
          // The watch reports changes to any entry of the directory, so other names and other
          // operations are passed over. The name is compared without regard to ASCII case. The
          // break leaves only the switch, and the loop keeps waiting.
          if (!ev.Has(kit::kOpCreate) || !EqualFoldASCII(BaseName(ev.Name), watching_for)) break;
          running = Created(ev.Name);
          break;
        }
        default:
          break;
      }
    }
  }
  fsw->Close();
}

// Reached from an event or from the first look-up in Run. In the first stage it either finds
// projects already present and finishes, or moves the watch into the configuration directory and
// returns true to keep waiting. In the second stage it finishes at once.
bool Watcher::SetupTask::Created(const std::string& path) {
  log::Info("Detected creation", {{"path", path}});
  log::Info("WatchForClaudeSetup: Target directory created", {{"path", path}});
  log::Info("WatchForClaudeSetup: Waiting 1 second for things to settle");
  // The pause comes before the look for projects, so a projects directory made shortly after its
  // parent is found directly and needs no second watch. It blocks this task, and no loop item is
  // handled meanwhile.
  w.clock_->Sleep(w.opts_.SetupSettle);
  // The awaited name tells the stage: it is the configuration directory's own name in the first
  // and "projects" in the second.
  if (watching_for == BaseName(claude_dir)) {
    log::Info("WatchForClaudeSetup: Claude config directory was created, checking if projects exists",
              {{"claudeDir", claude_dir}});
    if (!Missing(projects_dir)) {
      log::Info("WatchForClaudeSetup: projects directory already exists!");
      Finish();
      return false;
    }
    log::Info("WatchForClaudeSetup: projects directory does not exist, switching watcher");
    // The old directory must be removed before watch_dir is overwritten, since that field holds
    // the only name by which this task knows the watch.
    fsw->Remove(watch_dir);
    watch_dir = claude_dir;
    watching_for = "projects";
    log::Info("WatchForClaudeSetup: Switching to watch", {{"watchDir", watch_dir}, {"watchingFor", watching_for}});
    if (auto err = fsw->Add(watch_dir)) {
      log::UserWarn("Error switching to watch Claude directory {}: {}", claude_dir, err.Text());
      log::Error("WatchForClaudeSetup: Failed to switch watcher", {{"error", err}});
      return false;
    }
    log::Info("Now watching for creation of projects directory", {{"projectsDir", projects_dir}});
    // Projects may have been created after the check above but before the new watch was added. No
    // event would come for it, and the task would wait without end.
    if (AlreadyThere()) {
      Finish();
      return false;
    }
    return true;
  }
  Finish();
  return false;
}

// Every caller returns false right after this, so the task ends whether or not the project watcher
// started. Failures are logged and not tried again.
void Watcher::SetupTask::Finish() {
  log::Info("WatchForClaudeSetup: Projects directory should now exist, cleaning up watcher");
  // Uses the current watch_dir, which is the parent directory if projects was found before the
  // switch and the configuration directory otherwise.
  fsw->Remove(watch_dir);
  log::Info("Claude projects directory now exists, starting normal file watcher\n");
  log::Info("WatchForClaudeSetup: Getting project directory name");
  auto folder = GetClaudeCodeProjectDir(project_path);
  if (!folder) {
    log::UserWarn("Error getting project directory after Claude setup: {}", folder.error().Text());
    log::Error("WatchForClaudeSetup: Failed to get project directory", {{"error", folder.error()}});
    return;
  }
  log::Info("WatchForClaudeSetup: Project directory will be", {{"directory", *folder}});
  if (auto err = w.StartProjectWatcher(*folder)) {
    log::UserWarn("Error starting project watcher: {}", err.Text());
    log::Error("WatchForClaudeSetup: Failed to start project watcher", {{"error", err}});
    return;
  }
  log::Info("WatchForClaudeSetup: Successfully started project watcher");
}

}  // namespace vellumark::providers::claudecode
