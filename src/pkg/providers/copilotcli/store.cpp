/*
 * Finds Copilot CLI event logs on disk and reads from each the little that a session listing
 * needs. The home directory leads to the store root, the root's subdirectories to candidate logs,
 * and a stat of each candidate to a file entry. A summary is read separately from a log's path and
 * stops at the first prompt; its metadata is then derived without touching the disk. Missing
 * things are mostly reported as empty results, so callers must tell an empty optional or list from
 * an error.
 */
#include "pkg/providers/copilotcli/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::copilotcli {

using encoding::Value;

core::Result<std::string> CopilotHome() {
  const char* env = std::getenv("COPILOT_HOME");
  // A value of blanks alone trims to nothing and counts as unset, so the default under the home
  // directory applies.
  std::string_view value = env ? core::TrimUnicodeSpace(env) : std::string_view();
  if (!value.empty()) {
    auto abs = kit::AbsPath(value);
    if (!abs) return abs.error().WrapAs(fmt::format("failed to resolve {}: {}", "COPILOT_HOME", abs.error().Text()));
    return *abs;
  }
  auto home = kit::KnownHomeDir("failed to resolve home directory: $HOME is not defined");
  if (!home) return home.error();
  return kit::JoinPath(*home, ".copilot");
}

core::Result<std::string> SessionsRoot() {
  auto home = CopilotHome();
  if (!home) return home.error();
  return kit::JoinPath(*home, "session-state");
}

// An accepted id is a single path component, so joined to the root it names a direct child. A NUL
// is refused because c_str() paths end there. Three dots pass, being an ordinary name.
bool IsValidSessionID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

core::Result<std::optional<SessionFile>> StatSessionFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // errno is copied at once, since later library calls may overwrite it.
    int err = errno;
    // A session directory that is really a file makes the log's parent a
    // file: that is a missing log, not a failure.
    if (err == ENOENT || err == ENOTDIR) return std::optional<SessionFile>();
    return kit::NewOSError("stat", path, err)
        .Wrap(fmt::format("failed to stat Copilot CLI session {}", path));
  }
  if (S_ISDIR(st.st_mode)) return std::optional<SessionFile>();
  SessionFile f;
  // The id comes from the path, not from the log's contents: <root>/abc/events.jsonl gives abc.
  f.SessionID = kit::BaseName(kit::DirName(path));
  f.Path = path;
  f.Size = static_cast<int64_t>(st.st_size);
  f.ModTime = kit::ModTime(st);
  return std::optional<SessionFile>(std::move(f));
}

core::Result<std::vector<SessionFile>> ListSessionFiles() {
  auto root = SessionsRoot();
  if (!root) return root.error();
  std::vector<SessionFile> out;
  auto fail = [&](const core::Error& cause) {
    return cause.WrapAs(fmt::format("failed to list Copilot CLI sessions in {}: {}", *root, cause.Text()));
  };
  struct stat st;
  if (::stat(root->c_str(), &st) != 0) {
    // Only a missing root counts as an empty store; other stat failures are reported.
    if (errno == ENOENT) return out;
    return fail(kit::NewOSError("stat", *root, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(core::Error::New(*root + " is not a directory"));
  auto entries = kit::ReadDirEntries(*root, kit::DirOrder::kListed);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  for (kit::DirEntry& e : *entries) {
    if (e.is_dir) names.push_back(std::move(e.name));
  }

  out.reserve(names.size());
  for (const std::string& name : names) {
    std::string path = *root + "/" + name + "/" + kEventsFile;
    auto f = StatSessionFile(path);
    // One unreadable session is logged and passed over, so it cannot hide the rest of the listing.
    if (!f) {
      log::Debug("Skipping unreadable Copilot CLI session", {{"path", name}, {"error", f.error()}});
      continue;
    }
    // The result holds an optional: an empty one means this directory has no log, which is not
    // worth a log entry.
    if (*f) out.push_back(std::move(**f));
  }
  // Newest first; the stable sort leaves logs with equal times in the order the directory gave
  // them.
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionFile& a, const SessionFile& b) { return a.ModTime > b.ModTime; });
  return out;
}
// The visitor returns false to end the read, so a long log is read no further than its first
// prompt.
core::Result<SessionSummary> ReadSessionSummary(const std::string& path) {
  std::optional<SessionSummary> summary;
  core::Error header_err;
  auto err = ReadEvents(
      path, false,
      [&](std::string_view kind, std::string_view id, std::string_view ts, Value& data, std::string_view) {
        // The first record delivered must decode as the header. A failure is kept in header_err,
        // because the visitor can return nothing but a bool.
        if (!summary) {
          auto h = DecodeHeader(kind, id, ts, data);
          if (!h) {
            header_err = h.error();
            return false;
          }
          summary.emplace();
          summary->Header = std::move(*h);
          return true;
        }
        if (kind != "user.message") return true;
        auto m = DecodeUserMessage(data);
        if (!m) return true;
        auto cls = ClassifyUserMessage(m->Content, m->Source, m->TransformedContent);
        if (cls == UserMessageClass::prompt || cls == UserMessageClass::crossSession) {
          summary->Name = std::move(m->Content);
          return false;
        }
        return true;
      },
      16u << 10, [](std::string_view kind) { return kind == "session.start" || kind == "user.message"; });
  // A read error comes first, then a refused header. With neither, a missing summary means that no
  // record reached the visitor, as in an empty log.
  if (err) return err;
  if (header_err) return header_err;
  if (!summary) return ErrNotCopilotTranscript();
  return std::move(*summary);
}

// Without a prompt there is no metadata, which keeps the session out of listings.
std::optional<spi::SessionMetadata> SessionSummary::Metadata(const std::string& session_id) const {
  if (Name.empty()) return std::nullopt;
  spi::SessionMetadata m;
  m.SessionID = session_id;
  // Without startTime the record's own time keeps the listing in step with
  // the converted session (which never falls back to a moving file time).
  m.CreatedAt = Header.StartTime.empty() ? Header.Timestamp : Header.StartTime;
  m.Slug = kit::GenerateFilenameFromUserMessage(Name);
  if (m.Slug.empty()) m.Slug = "copilot-session";
  m.Name = kit::GenerateReadableName(Name);
  return m;
}

}  // namespace vellumark::providers::copilotcli
