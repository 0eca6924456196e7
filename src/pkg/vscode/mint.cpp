/*
 * Prepares storage for a folder the editor has not opened, starts the editor on a project, and
 * looks for a running process by name. MintWorkspace derives the entry's ID and directory, has
 * CreateEmptyStateDB supply the database, and writes workspace.json last. CreateEmptyStateDB
 * either places a ready-made image or adds the table to a database already there. OpenApp leaves
 * the launched process to a detached thread, which logs a failure.
 */
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/vscode/workspace.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

extern char** environ;

namespace vellumark::vscode {

const core::Error& ErrShellCommandNotInstalled() {
  static const core::Error err = core::Error::New("the IDE's shell command is not installed");
  return err;
}

namespace {

// Run on new and existing databases alike, hence IF NOT EXISTS. ON CONFLICT REPLACE makes a plain
// INSERT of an existing key overwrite its row.
constexpr const char* kCreateItemTable =
    "CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)";

// The bytes of a database holding only an empty ItemTable, built in memory.
core::Result<std::string> EmptyStateDBImage() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
    // SQLite hands back a handle even when opening fails, except when it could not allocate one.
    // The message belongs to the handle, so it is copied before the close, which accepts null.
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return core::Error::New("failed to create workspace database: " + msg);
  }
  core::Result<std::string> out = std::string();
  char* err = nullptr;
  if (sqlite3_exec(db, kCreateItemTable, nullptr, nullptr, &err) != SQLITE_OK) {
    out = core::Error::New(std::string("failed to create ItemTable: ") + (err ? err : sqlite3_errmsg(db)));
  } else {
    sqlite3_int64 size = 0;
    // With flags 0 the image is a separate allocation that must go back through sqlite3_free. It
    // holds zero bytes, so the string is built from the explicit size.
    unsigned char* image = sqlite3_serialize(db, "main", &size, 0);
    if (image) {
      out = std::string(reinterpret_cast<const char*>(image), static_cast<size_t>(size));
    } else {
      out = core::Error::New(std::string("failed to create workspace database: ") + sqlite3_errmsg(db));
    }
    sqlite3_free(image);
  }
  sqlite3_free(err);
  sqlite3_close_v2(db);
  return out;
}

// Places a new database file whole: SQLite creating it in place leaves an
// empty file, and a journal beside it, when the process dies before its
// first commit, and then every later reader finds no ItemTable. False
// with no error when a file is at the path already.
core::Result<bool> PlaceNewStateDB(const std::string& path) {
  auto image = EmptyStateDBImage();
  if (!image) return image.error();
  auto staged = kit::StagedFile::Write(path, *image, 0644);
  if (!staged) return staged.error().Wrap("failed to create workspace database");
  if (auto err = staged->PlaceNew(path)) {
    // Another process may create the file after the caller's presence check. That is no failure:
    // false sends CreateEmptyStateDB on to the existing database.
    if (kit::ErrnoOf(err) == EEXIST) return false;
    return err.Wrap("failed to create workspace database");
  }
  // The new name on disk too: a crash must not take the database away
  // from a workspace.json written after it.
  int dfd = ::open(kit::DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

core::Error CreateEmptyStateDB(const std::string& path) {
  if (!kit::Present(path)) {
    auto placed = PlaceNewStateDB(path);
    if (!placed) return placed.error();
    if (*placed) return {};
  }
  // An existing database keeps its rows; only a missing table is added.
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE, a file that vanished since the check gives an error here, not a
  // new empty database.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return core::Error::New("failed to create workspace database: " + msg);
  }
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  core::Error out;
  if (sqlite3_exec(db, kCreateItemTable, nullptr, nullptr, &err) != SQLITE_OK) {
    out = core::Error::New(std::string("failed to create ItemTable: ") + (err ? err : sqlite3_errmsg(db)));
  }
  sqlite3_free(err);
  if (sqlite3_close_v2(db) != SQLITE_OK) log::Warn("Failed to close new workspace database", {{"error", "close"}});
  return out;
}

core::Result<WorkspaceEntry> MintWorkspace(const std::string& storage_dir, const std::string& folder_path) {
  auto id = WorkspaceID(folder_path);
  if (!id) {
    return id.error().WrapAs(
        fmt::format("cannot determine workspace ID for {}: {}", encoding::Quote(folder_path), id.error().Text()));
  }
  // In field order: ID, Dir, URI, ResolvedPath. With storage /s and ID ab12, Dir is /s/ab12.
  WorkspaceEntry e{*id, kit::JoinPath(storage_dir, *id), PathToFileURI(folder_path), folder_path};
  if (auto err = kit::MkdirAll(e.Dir, 0755)) return err.Wrap("failed to create workspace storage directory");
  // What a minting killed before its renames left behind.
  kit::RemoveStaleTempFiles(e.Dir, {".json", ".vscdb"});
  std::string json = "{\n  \"folder\": ";
  encoding::AppendQuoted(json, e.URI);
  json += "\n}";
  // The database first: workspace.json is what makes the entry found, so an
  // entry is never found without its database. A run killed before
  // workspace.json leaves an entry that the next minting completes.
  if (auto err = CreateEmptyStateDB(e.StateDBPath())) return err;
  // Through a temporary file and a rename: the editor may read it any time.
  if (auto err = kit::WriteFileAtomic(e.MetadataPath(), json, 0644)) return err.Wrap("failed to write workspace.json");
  log::Info("Minted workspace entry for project",
            {{"workspaceID", e.ID}, {"folderPath", folder_path}, {"storageRoot", storage_dir}});
  return e;
}

core::Error OpenApp(const std::string& app_name, const std::string& default_launcher,
                    const std::string& configured_command, const std::string& project_path) {
  // The first word of a configured command replaces the default launcher and the rest go before
  // the project path: "code --wait" on /p runs code with --wait and /p. If splitting yields no
  // words, the default stays.
  std::string program = default_launcher;
  std::vector<std::string> args;
  if (!configured_command.empty()) {
    auto words = kit::SplitCommandLine(configured_command);
    if (!words.empty()) {
      program = words[0];
      args.assign(words.begin() + 1, words.end());
    }
  }
  auto resolved = kit::LookPath(program);
  if (!resolved) {
    if (configured_command.empty()) return ErrShellCommandNotInstalled();
    return resolved.error().WrapAs(fmt::format("configured {} launcher {} not found on PATH: {}", app_name,
                                               encoding::Quote(program), resolved.error().Text()));
  }
  auto canonical = kit::GetCanonicalPath(project_path);
  args.push_back(canonical ? *canonical : project_path);

  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of other programs this process starts. The copies made
  // by dup2 on descriptors 1 and 2 lack the flag, so the launcher keeps those.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    return core::Error::New(
        fmt::format("{} launcher {} failed to start: {}", app_name, encoding::Quote(program), std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argv_s, so argv_s must be complete before this loop and
  // outlive the spawn. argv[0] is the name as given; the file run is the resolved path.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, resolved->c_str(), &fa, nullptr, argv.data(), environ);
  // The parent's write end has to be closed as well, or the reading thread would never see end of
  // file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    ::close(pipefd[0]);
    return core::Error::New(
        fmt::format("{} launcher {} failed to start: {}", app_name, encoding::Quote(program), std::strerror(rc)));
  }
  int rfd = pipefd[0];
  // Captures copies because OpenApp returns while the thread runs; the thread now owns rfd.
  // Reading to the end first keeps the launcher from blocking on a full pipe, and waitpid then
  // reaps it so no zombie stays behind.
  std::thread([pid, rfd, app_name, program] {
    std::string output;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
    ::close(rfd);
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    std::string err;
    // An exit status of 0 leaves err empty, and then nothing is logged, not even the output.
    if (w < 0) {
      err = std::strerror(errno);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      err = fmt::format("exit status {}", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      err = fmt::format("signal: {}", strsignal(WTERMSIG(status)));
    }
    if (!err.empty()) {
      log::Warn("IDE launcher exited with error", {{"app", app_name},
                                                   {"launcher", program},
                                                   {"error", err},
                                                   {"output", core::TrimSpace(output)}});
    }
  }).detach();
  return {};
}

bool IsAppRunning(const std::string& process_name, const std::string& proc_dir) {
  DIR* d = ::opendir(proc_dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* ent = ::readdir(d)) {
    const char* name = ent->d_name;
    // Process directories have names made of digits alone: "1234" passes, "self" does not.
    if (!*name || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    int fd = ::open((proc_dir + "/" + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // Kernel threads have an empty command line, and a process may end between listing and
    // reading; both are skipped.
    if (n <= 0) continue;
    buf[n] = 0;
    // Arguments in cmdline are separated by zero bytes, so buf read as a C string stops after
    // argv[0]: "/usr/bin/code", zero, "--wait" compares as "code". The byte kept free in the
    // buffer ends a name that has no zero.
    if (kit::BaseName(buf) == process_name) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace vellumark::vscode
