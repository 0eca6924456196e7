/*
 * Chooses, prepares and fills the debug directory of a session. The record writers all end in one
 * routine that clears the numbered files of the last dump, then encodes and writes one record at a
 * time; the JSONL entry only splits its text into lines first. Session data takes a path of its
 * own that creates the directory and writes a single file. The directory override is shared by the
 * process behind a mutex, and it is read both when a path is built and when a directory is
 * created, so it should be set before either.
 */
#include "pkg/kit/debugdump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"

namespace vellumark::kit {

namespace {

std::mutex base_mu;
// Callers hold base_mu for as long as they use the reference. The string is created on first use,
// so it does not depend on the order in which static objects are initialised.
std::string& BaseDirRef() {
  static std::string dir;
  return dir;
}

encoding::EncodeOptions Indented(bool sort_keys) {
  encoding::EncodeOptions o;
  o.indent = 2;
  o.sort_keys = sort_keys;
  return o;
}

}  // namespace

void SetDebugBaseDir(const std::string& dir) {
  if (dir.empty()) return;
  std::lock_guard lk(base_mu);
  BaseDirRef() = dir;
}

// Returns a copy made under the lock, so a later change of the override does not affect it.
std::string DebugBaseDir() {
  std::lock_guard lk(base_mu);
  return BaseDirRef();
}

void ResetDebugBaseDirForTest() {
  std::lock_guard lk(base_mu);
  BaseDirRef().clear();
}

core::Result<std::string> GetDebugDir(std::string_view session_id) {
  // Joined to the base, "." would name the directory shared by all sessions instead of one of its
  // own.
  if (session_id == ".") return core::NewValidationError("invalid session ID \".\" for a debug directory");
  if (core::Error e = ValidateSessionID(session_id)) return e;
  std::string base = DebugBaseDir();
  if (base.empty()) return JoinPath({".vellumark", "debug", session_id});
  return JoinPath(base, session_id);
}

bool IsNumberedDebugFile(std::string_view name) {
  // The shortest name that fits is 1.json, six characters; this also makes sure that there is a
  // first digit to look at.
  if (name.size() < 6 || name.substr(name.size() - 5) != ".json") return false;
  std::string_view digits = name.substr(0, name.size() - 5);
  if (digits[0] < '1' || digits[0] > '9') return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

core::Error MkdirDebugDir(const std::string& dir) {
  if (DebugBaseDir().empty()) {
    const std::string root = JoinPath(".vellumark", "debug");
    // Asking for the slash keeps a sibling such as .vellumark/debug-old from being taken for a
    // folder inside the root.
    if (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 && dir[root.size()] == '/') {
      // Has to run before the MkdirAll below, which would otherwise create this root itself,
      // without the .gitignore.
      if (core::Error e = MkdirAllGitIgnored(root, 0755)) return e;
    }
  }
  return MkdirAll(dir, 0755);
}

core::Error PrepareDebugDir(const std::string& dir, const std::function<bool(std::string_view)>& selector) {
  if (core::Error e = MkdirDebugDir(dir)) return e.Wrap("create debug directory " + dir);
  auto entries = ReadDirEntries(dir, DirOrder::kListed);
  if (!entries) return entries.error().Wrap("read debug directory " + dir);
  std::vector<std::string> doomed;
  for (const auto& e : *entries) {
    // An empty selector picks nothing, so the directory is then only created.
    if (!selector || !selector(e.name)) continue;
    std::string full = JoinPath(dir, e.name);
    struct stat st;
    // lstat looks at the link and not at its target, so a link to a directory does not count as a
    // directory and can be removed.
    if (lstat(full.c_str(), &st) != 0) continue;  // vanished meanwhile
    if (S_ISDIR(st.st_mode)) continue;
    doomed.push_back(std::move(full));
  }
  for (const auto& path : doomed) {
    // A file that is already gone is the wanted result, not an error. Any other failure stops
    // here, with the earlier files already deleted.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return NewOSError("remove", path, errno).Wrap("remove debug file " + path);
    }
  }
  return {};
}

core::Error WriteDebugRecordsWith(const std::string& dir, size_t count,
                                  const std::function<core::Result<std::string>(size_t)>& encode) {
  // Without this, a dump of three records after one of five would leave the old 4.json and 5.json
  // beside the new files.
  if (core::Error e = PrepareDebugDir(dir, IsNumberedDebugFile)) return e;
  for (size_t i = 0; i < count; ++i) {
    std::string path = JoinPath(dir, std::to_string(i + 1) + ".json");
    auto json = encode(i);
    // Stops at the first record that cannot be encoded: the files before it stay, and those of the
    // previous dump are already gone.
    if (!json.ok()) return json.error().Wrap("format debug file " + path);
    if (core::Error e = WriteFileAtomic(path, *json, 0644)) return e.Wrap("write debug file " + path);
  }
  return {};
}

core::Error WriteDebugRecords(const std::string& dir, const std::vector<std::string_view>& raw_json) {
  return WriteDebugRecordsWith(dir, raw_json.size(),
                               [&](size_t i) { return encoding::Indent(raw_json[i], 2); });
}

core::Error WriteDebugRecords(const std::string& dir, const std::vector<std::string>& raw_json) {
  return WriteDebugRecordsWith(dir, raw_json.size(),
                               [&](size_t i) { return encoding::Indent(raw_json[i], 2); });
}

core::Error WriteDebugRecords(const std::string& dir, const std::vector<encoding::Value>& values) {
  return WriteDebugRecordsWith(dir, values.size(), [&](size_t i) -> core::Result<std::string> {
    // Sorted keys make two dumps of equal values easy to compare.
    return encoding::Encode(values[i], Indented(true));
  });
}

core::Error WriteDebugRecords(const std::string& dir, const std::vector<DebugTableRow>& rows) {
  return WriteDebugRecordsWith(dir, rows.size(), [&](size_t i) -> core::Result<std::string> {
    std::string out;
    encoding::Writer w(out, Indented(true));
    w.BeginObject().Key("table").String(rows[i].table).Key("row").Val(rows[i].row).EndObject();
    return out;
  });
}

core::Error WriteDebugJSONL(const std::string& dir, std::string_view jsonl) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Text ending in a newline yields one last empty piece, which the blank test drops.
  for (;;) {
    size_t nl = jsonl.find('\n', start);
    std::string_view line = jsonl.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Trimming only decides whether the line counts; the line itself is kept as it is. Files are
    // numbered by record and not by source line: "a", a blank line and "b" would be records 1 and
    // 2.
    if (!core::TrimUnicodeSpace(line).empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return WriteDebugRecords(dir, lines);
}

core::Error WriteDebugSessionData(std::string_view session_id, const spi::schema::SessionData* data) {
  // Refused before anything is created on disk.
  if (!data) return core::Error::New("sessionData is nil");
  auto dir = GetDebugDir(session_id);
  if (!dir.ok()) return dir.error().Wrap("failed to create debug directory");
  // Only creates the directory and does not clear it, so the numbered records of the same session
  // survive.
  if (core::Error e = MkdirDebugDir(*dir)) return e.Wrap("failed to create debug directory");
  auto json = encoding::Indent(spi::schema::EncodeSessionData(*data), 2);
  if (!json.ok()) return json.error().Wrap("failed to marshal SessionData");
  std::string path = JoinPath(*dir, "session-data.json");
  if (core::Error e = WriteFileAtomic(path, *json, 0644)) return e.Wrap("failed to write session-data.json");
  auto abs = AbsPath(path);
  // The absolute path is wanted only for the log, so failing to get one falls back to the relative
  // path and is not an error.
  log::Debug("Wrote debug session data", {{"sessionId", session_id}, {"path", abs.ok() ? *abs : path}});
  return {};
}

}  // namespace vellumark::kit
