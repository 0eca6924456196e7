/*
 * Works out where a command's files go and prepares the directories it needs. User-given
 * directories pass through ValidateDirectory once, when NewOutputPathConfig builds the
 * configuration; the getters then only join names onto the stored paths and touch no files. With
 * no base directory set, paths are derived from the current directory at the time of each call, so
 * changing directory changes the answers. Creating directories is left to ValidateDirectory,
 * PrepareLogPath and EnsureHistoryDirectoryExists.
 */
#include "pkg/kit/terminalagent.h"
#include "pkg/utils/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::utils {

namespace {

// The error_code overload keeps a deleted or unreadable current directory from throwing; a
// relative path is returned instead.
std::string BasePath(const OutputPathConfig& c) {
  if (!c.BaseDir.empty()) return c.BaseDir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return ".vellumark";
  return kit::JoinPath(cwd.string(), ".vellumark");
}

// Never fails: when no canonical form can be found, the text comes back unchanged and the reason
// goes to the debug log.
std::string CanonicalizeLocalPath(std::string_view path) {
  auto c = kit::GetCanonicalPath(path);
  if (c.ok()) return *c;
  log::Debug("Failed to canonicalize project path, using as-is", {{"path", path}, {"error", c.error()}});
  return std::string(path);
}

}  // namespace

std::string OutputPathConfig::GetVellumarkDir() const { return BasePath(*this); }

// A base of /n gives /n here but /n/debug for the debug directory, so history files lie directly
// in a directory the user chose.
std::string OutputPathConfig::GetHistoryDir() const {
  if (!BaseDir.empty()) return BaseDir;
  return kit::JoinPath(BasePath(*this), "history");
}

std::string OutputPathConfig::GetDebugDir() const {
  if (!DebugBaseDir.empty()) return DebugBaseDir;
  return kit::JoinPath(BasePath(*this), "debug");
}

std::string OutputPathConfig::GetLogPath() const { return kit::JoinPath(GetDebugDir(), "debug.log"); }

std::string OutputPathConfig::PrepareLogPath() const {
  // The logger creates a directory given by the user as before, and reports
  // any failure itself.
  if (DebugBaseDir.empty()) (void)kit::MkdirAllGitIgnored(GetDebugDir());
  return GetLogPath();
}

std::string OutputPathConfig::GetStatisticsPath() const {
  return kit::JoinPath(BasePath(*this), "statistics.json");
}

// With any_name set, "~notes" becomes <home>/notes and is not looked up as another user's home.
std::string ExpandTilde(std::string_view path) { return kit::ExpandTilde(path, kit::HomeDir(), {.any_name = true}); }

// The tilde must be expanded before the path is made absolute, or "~/x" would become a directory
// named "~" below the current one. A path that is missing is created with its parents.
core::Result<std::string> ValidateDirectory(std::string_view path, std::string_view label) {
  std::string lbl(label);
  auto abs = kit::AbsPath(ExpandTilde(path));
  if (!abs.ok()) return core::NewValidationError("invalid " + lbl + " path: " + abs.error().Text());
  const std::string& p = *abs;
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (stat(p.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return core::NewValidationError(lbl + " exists but is not a directory: " + p);
    // Creating a real file tests what later writes will meet, including a read-only file system,
    // which the mode bits would not reveal. mkstemp overwrites the X's in place, hence the
    // writable, null-terminated copy.
    std::string templ = kit::JoinPath(p, ".vellumark_write_test_XXXXXX");
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return core::NewValidationError(lbl + " is not writable: " + p);
    close(fd);
    unlink(name.data());
    log::Debug("Using existing directory", {{"label", lbl}, {"path", p}});
    return p;
  }
  // Saved at once, because later calls may change errno. Only ENOENT leads on to creation;
  // "afile/sub" below a regular file gives ENOTDIR and is reported as a failed check.
  int err = errno;
  if (err != ENOENT) return core::NewValidationError("error checking " + lbl + ": " + kit::NewOSError("stat", p, err).Text());
  log::Debug("Creating directory", {{"label", lbl}, {"path", p}});
  if (core::Error e = kit::MkdirAll(p, 0755)) return core::NewValidationError("failed to create " + lbl + ": " + e.Text());
  log::Debug("Created directory", {{"label", lbl}, {"path", p}});
  return p;
}

core::Result<std::shared_ptr<OutputPathConfig>> NewOutputPathConfig(std::string_view output_dir,
                                                                    std::string_view debug_dir) {
  auto cfg = std::make_shared<OutputPathConfig>();
  if (!output_dir.empty()) {
    auto v = ValidateDirectory(output_dir, "output directory");
    if (!v.ok()) return v.error();
    cfg->BaseDir = std::move(*v);
  }
  // Checked second, so an output directory that was just created stays in place when this one
  // fails.
  if (!debug_dir.empty()) {
    auto v = ValidateDirectory(debug_dir, "debug directory");
    if (!v.ok()) return v.error();
    cfg->DebugBaseDir = std::move(*v);
  }
  return cfg;
}

core::Result<std::shared_ptr<OutputPathConfig>> SetupOutputConfig(std::string_view output_dir,
                                                                  std::string_view debug_dir) {
  return NewOutputPathConfig(output_dir, debug_dir);
}

// Uses lstat so that a dangling symbolic link is found too; unlink then removes the link and not
// its target. Failing to create the directory is the only error reported.
core::Error EnsureHistoryDirectoryExists(const OutputConfig& config) {
  std::string dir = config.GetHistoryDir();
  if (core::Error e = kit::MkdirAll(dir, 0755)) return core::Error::New("error creating history directory: " + e.Text());
  std::string legacy = kit::JoinPath(dir, ".history.json");
  struct stat st;
  if (lstat(legacy.c_str(), &st) == 0) unlink(legacy.c_str());  // failure ignored
  return {};
}

// An override that cannot be made absolute is logged and then treated as if none had been given.
// No tilde is expanded here.
std::string ResolveProjectPath(std::string_view override_path, std::string_view fallback) {
  if (!override_path.empty()) {
    auto abs = kit::AbsPath(override_path);
    if (abs.ok()) return CanonicalizeLocalPath(*abs);
    log::Warn("ResolveProjectPath: Failed to resolve override path, using cwd",
              {{"path", override_path}, {"error", abs.error()}});
  }
  return CanonicalizeLocalPath(fallback);
}

// Lies below the home directory whatever output directory is configured. An empty home is an
// error, since the joined path would otherwise not point into a home at all.
core::Result<std::string> GetAuthPath() {
  std::string home = kit::HomeDir();
  if (home.empty()) return core::Error::New("failed to get home directory: $HOME is not defined");
  return kit::JoinPath({home, ".vellumark", "cli", "auth.json"});
}

}  // namespace vellumark::utils
