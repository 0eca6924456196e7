// The project file watcher: every directory of the project tree that the
// filters let through is watched on its own (no recursive notifier), and
// each relevant change of a file becomes a file event for the engine. Left
// out: version control, dependency, build, cache and tool directories,
// hidden entries, binary and temporary file types, and whatever the root's
// .intentignore and each directory's .gitignore exclude. Repeated events of
// one file within 100 ms count once (the first).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/provenance/engine.h"
#include "pkg/provenance/gitignore.h"
#include "pkg/kit/fswatch.h"

namespace vellumark::provenance {

class ProjectWatcher {
 public:
  static core::Result<std::shared_ptr<ProjectWatcher>> New(std::shared_ptr<Engine> engine, const std::string& root);
  ~ProjectWatcher();
  ProjectWatcher(const ProjectWatcher&) = delete;
  ProjectWatcher& operator=(const ProjectWatcher&) = delete;

  void Start(const core::Context& ctx);
  void Stop();

  const std::string& root() const { return root_; }
  // Whether a path below the root is watched (directories) or reported
  // (files). The root itself always is.
  bool ShouldWatch(const std::string& path, bool is_dir) const;

 private:
  ProjectWatcher() = default;
  void LoadIgnoreFile(const std::string& dir, const char* name);
  // Adds the directory and, walking it, every directory below it that the
  // filters let through; with report_files, files found are reported as
  // created (a new directory may already hold them).
  void AddTree(const std::string& dir, bool report_files);
  bool AddWatch(const std::string& dir);
  void HandleEvent(const kit::FSEvent& ev);
  bool ShouldDebounce(const std::string& path);
  void Push(const std::string& path, const std::string& change, bool stat_ok, const struct ::stat& st);

  std::shared_ptr<Engine> engine_;
  std::string root_;
  std::unique_ptr<kit::FSWatcher> watcher_;
  std::vector<std::pair<std::string, IgnoreRules>> ignore_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_seen_;
  core::Context ctx_ = core::Context::Background();
  std::thread loop_;
  bool started_ = false;
  bool stopped_ = false;
  bool warned_limit_ = false;
};

}  // namespace vellumark::provenance
