// Small file-system helpers with explicit modes and typed errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace vellumark::kit {

// A looked-up file's modification time, in nanoseconds since the epoch.
int64_t ModNanos(const struct stat& st);
// ... as a point in time.
core::SysTime ModTime(const struct stat& st);
// When the file at path was made, where its file system keeps that; none
// where it does not, where the path cannot be looked at, or where the clock
// type cannot hold the time.
std::optional<core::SysTime> BirthTime(const std::string& path);
// A time of a looked-up file (st_mtim, st_ctim), in nanoseconds since the
// epoch.
int64_t Nanos(const struct timespec& t);
// Whether path exists, or cannot be looked at for another reason than its
// absence.
bool Present(const std::string& path);
// Appends the line a source fingerprint (`sync`'s no-change cache) keeps of
// a file: its path, size, modification time and inode, any of which a
// change moves. The text is kept in the index: its form must not change.
void AppendFingerprintLine(std::string& value, const std::string& path, const struct stat& st);

// What tells one state of a file from another: its size and modification
// time (ns), and whether it is a directory.
struct FileStamp {
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  bool IsDir = false;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const struct stat& st);
// The stamp of path, following symbolic links; the OSError of stat(2)
// ("stat").
core::Result<FileStamp> StatFile(const std::string& path);

// Creates the directory and its missing parents with the given mode (less
// the umask); existing directories keep theirs. Errors are OSError values
// ("mkdir <path>: <reason>").
core::Error MkdirAll(const std::string& path, mode_t mode = 0755);
// MkdirAll for a directory whose content stays out of version control: when
// this call creates the directory itself, it writes a ".gitignore" holding
// "*" into it. A directory that exists already is left as it is.
core::Error MkdirAllGitIgnored(const std::string& path, mode_t mode = 0755);

// Writes data to path through a temporary file in the same directory and a
// rename, so that readers never see a partial file and a symbolic link at
// path is replaced rather than followed. The file gets the mode (less the
// umask). The temp file is flushed to disk before the rename and locked
// (flock) while it is written. With Durability::kBatch the flush is left to
// one FlushWrittenFiles call after a batch of writes (or to a
// WrittenFilesFlusher as the files are placed): a killed process still
// leaves each file complete or absent (the rename is atomic), and one flush
// of many files costs about what one file's flush costs. Each such file's
// writeback starts at once, so that the flush has little left to wait for.
enum class Durability { kEach, kBatch };
core::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                            Durability durability = Durability::kEach);
// WriteFileAtomic in two steps, for a caller that writes a file before it
// knows its final name: the bytes go into a file with no name in `path`'s
// directory at once (O_TMPFILE), and Place names it in the same directory
// later. A staged file dropped unplaced, or held by a process that is
// killed, is gone with it. Where the file system has no such files, a
// locked temporary file beside `path` is used instead, which
// RemoveStaleTempFiles removes when a killed process left it behind.
class StagedFile {
 public:
  static core::Result<StagedFile> Write(const std::string& path, std::string_view data, mode_t mode = 0644,
                                        Durability durability = Durability::kEach);
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Names the file path (in the directory it was written in), replacing
  // what is there; it is removed when that fails. Only once.
  core::Error Place(const std::string& path);
  // Place, but never over anything that exists at path: that fails with
  // EEXIST and leaves it as it is.
  core::Error PlaceNew(const std::string& path);

 private:
  friend core::Error WriteFileAtomic(const std::string&, std::string_view, mode_t, Durability);
  StagedFile() = default;
  // Write, with a temporary name from the start unless `unnamed`.
  static core::Result<StagedFile> Stage(const std::string& path, std::string_view data, mode_t mode,
                                        Durability durability, bool unnamed);
  core::Error LinkAs(const std::string& path);
  core::Error Close(const std::string& path);
  void Drop();
  // Empty while the file has no name.
  std::string tmp_;
  int fd_ = -1;
};
// Stages every file under a temporary name, as where the file system has
// no unnamed files.
void SetUnnamedStagingOffForTest(bool off);
// Moves from to path unless something already exists there (EEXIST); on a
// file system without the no-replace rename, a hard link and an unlink.
core::Error RenameNoReplace(const std::string& from, const std::string& path);

// Puts the files written into dir with Durability::kBatch on disk: the file
// system's data first, then the directory's entries.
core::Error FlushWrittenFiles(const std::string& dir);

// FlushWrittenFiles for files named one by one as they are placed: each
// file's data goes to the disk on a few threads of its own while the writer
// goes on, and the directory's entries once at the end. Only these files
// are waited for, not whatever else the file system holds unwritten.
class WrittenFilesFlusher {
 public:
  explicit WrittenFilesFlusher(std::string dir);
  ~WrittenFilesFlusher();
  WrittenFilesFlusher(const WrittenFilesFlusher&) = delete;
  WrittenFilesFlusher& operator=(const WrittenFilesFlusher&) = delete;

  // A file placed into the directory. One no longer there by its turn is
  // left out; anything but a regular file there fails the flush.
  void Add(std::string path);
  // Waits for every file added, then flushes the directory; the first
  // failure. Later calls return the same.
  core::Error Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A path that names something other than a regular file (a FIFO, a device,
// a socket, a directory, or a symbolic link to one of them). Reading such a
// thing can block forever or never end, so readers refuse it.
struct NotRegularFileError : core::ErrorDetail {
  std::string Path;
  std::string Kind;  // "named pipe", "character device", "directory", ...
  // When set, the text is "<Verb> <path>: not a regular file", the wording
  // some readers' messages have always had.
  std::string Verb;
  NotRegularFileError(std::string path, std::string kind, std::string verb = {})
      : Path(std::move(path)), Kind(std::move(kind)), Verb(std::move(verb)) {}
  std::string Text() const override {
    if (!Verb.empty()) return Verb + " " + Path + ": not a regular file";
    return Path + " is not a regular file (" + Kind + ")";
  }
};

// A file refused for its size before it is read.
struct FileTooLargeError : core::ErrorDetail {
  std::string Path;
  size_t Size;
  FileTooLargeError(std::string path, size_t size) : Path(std::move(path)), Size(size) {}
  std::string Text() const override { return "read " + Path + ": file too large (" + std::to_string(Size) + " bytes)"; }
};
bool IsNotRegularFile(const core::Error& err);

// The kind of file a stat mode names, as NotRegularFileError spells it.
std::string FileKindName(mode_t mode);

// Opens path for reading without ever blocking in open(2): O_NONBLOCK for the
// open, then the opened descriptor is checked with fstat and anything but a
// regular file is refused with NotRegularFileError (worded with
// refusal_verb when one is given). The returned descriptor is blocking again
// and close-on-exec; the caller closes it. When st is given it receives the
// descriptor's fstat, also when the file is refused.
core::Result<int> OpenRegularFile(const std::string& path, std::string_view refusal_verb = {},
                                  struct stat* st = nullptr);
// OpenRegularFile for a read from start to end: the kernel reads ahead.
core::Result<int> OpenSequentialFile(const std::string& path, std::string_view refusal_verb = {});

struct ReadFileOptions {
  std::string_view refusal_verb = {};  // as for OpenRegularFile
  // A file larger than this when opened is refused (FileTooLargeError);
  // 0 takes any size.
  size_t max_bytes = 0;
};

// Reads a regular file whole (opened as OpenRegularFile does); read errors
// are OSError values ("read <path>: <reason>").
core::Result<std::string> ReadRegularFile(const std::string& path, const ReadFileOptions& options = {});

// Reads an open descriptor to its end and closes it; path names it in errors.
core::Result<std::string> ReadToEndAndClose(int fd, const std::string& path);

// Whether path (following symbolic links) is a regular file: an empty error,
// NotRegularFileError, or the OSError of stat(2).
core::Error CheckRegularFile(const std::string& path);

// NotRegularFileError when path exists and is not a regular file, else no
// error: for a caller whose own open (SQLite's, say, which cannot be given
// O_NONBLOCK) reports a missing file in its own words.
core::Error RefuseNonRegularFile(const std::string& path);

// RefuseNonRegularFile for a SQLite database and for the journals SQLite
// opens beside it, as blocking as the database itself: "-journal" (looked
// for on every read, in case a writer crashed) and "-wal".
core::Error RefuseNonRegularDatabase(const std::string& path);

// Removes the partial temporary files that WriteFileAtomic leaves behind when
// the process is killed between creating and renaming one: entries of dir
// named "." + <base> + ".tmp" + digits whose <base> ends in one of the given
// suffixes (for example ".md"). A writer holds an flock on its temp file
// until the rename, so a concurrent writer's file is never taken; only
// regular files at least min_age_seconds old are removed. Returns how many
// were removed; errors are ignored.
int RemoveStaleTempFiles(const std::string& dir, const std::vector<std::string>& suffixes, int min_age_seconds = 0);

// Which entries ListDirNames keeps: all, folders, or anything but folders;
// a link counts as what it points to.
enum class DirNames { kAll, kFolders, kNonFolders };
// The names in dir but "." and ".." of that kind (and ending in `suffix`),
// sorted by bytes; the OSError of opendir ("open"). A read that fails part
// way ends the list.
core::Result<std::vector<std::string>> ListDirNames(const std::string& dir, DirNames which = DirNames::kAll,
                                                    std::string_view suffix = {});
// ListDirNames of every entry; none when dir cannot be opened (then
// *failed, when given, is set).
std::vector<std::string> SortedDirNames(const std::string& dir, bool* failed = nullptr);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // by the entry's own type: a link to a directory is not one
};
// kListed keeps the order the directory gives (a caller that sorts stably
// afterwards may depend on it).
enum class DirOrder { kListed, kByName, kByNameDesc };
struct DirReadOptions {
  DirOrder order = DirOrder::kListed;
  // A read that fails part way ends the list with what was read instead of
  // failing it.
  bool keep_read_on_failure = false;
  // An entry whose type the listing does not give counts as a folder when
  // it links to one (by default only its own type counts).
  bool follow_untyped_links = false;
};
// The entries of dir but "." and ".."; the OSError of opendir ("open") or
// readdir ("readdirent") when they fail.
core::Result<std::vector<DirEntry>> ReadDirEntries(const std::string& dir, DirReadOptions opts);
inline core::Result<std::vector<DirEntry>> ReadDirEntries(const std::string& dir, DirOrder order) {
  return ReadDirEntries(dir, DirReadOptions{.order = order});
}

}  // namespace vellumark::kit
