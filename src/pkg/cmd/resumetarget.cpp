#include "pkg/cmd/resumetarget.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/analytics/analytics.h"
#include "pkg/cloud/cloud.h"
#include "pkg/cmd/state.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/pending.h"
#include "pkg/spi/registrar.h"
#include "pkg/kit/staletemps.h"

namespace vellumark::cmd {
namespace {

constexpr auto kVisiblePoll = std::chrono::milliseconds(50);

void TrackReconstruction(const ResumePlan& plan, const char* outcome, const char* source) {
  analytics::TrackEvent("ext_resume_reconstructed", {{"from_agent", plan.fromID},
                                                     {"to_agent", plan.toID},
                                                     {"outcome", outcome},
                                                     {"source", source}});
}

void Write(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();
}

// Creates dir and its missing parents with mode 0755.
core::Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return kit::NewOSError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = MkdirAll(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return kit::NewOSError("mkdir", dir, errno);
  return {};
}

// The name a provider gives its reconstructed file must be a plain file
// name, or a session directory and a file name in it ("<id>/<file>") for
// agents that keep one directory per session: it is joined onto the agent's
// store directory, so neither part may step out of it.
core::Error CheckPlainFileName(const std::string& name) {
  auto plain = [](std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
           part.find('\\') == std::string_view::npos && part.find('\0') == std::string_view::npos;
  };
  const size_t slash = name.find('/');
  bool ok = false;
  if (slash == std::string::npos) {
    ok = plain(name);
  } else {
    std::string_view dir = std::string_view(name).substr(0, slash);
    ok = plain(dir) && !kit::ValidateSessionID(dir) && plain(std::string_view(name).substr(slash + 1));
  }
  if (!ok) return core::Error::New("invalid session file name " + encoding::Quote(name));
  return {};
}

// A reconstructed file name: plain, or "<session id>/<plain name>" for a
// store with one directory per session (the ID was validated before).
core::Error CheckReconstructedFileName(const spi::ReconstructedSession& rec) {
  const size_t slash = rec.Filename.find('/');
  if (slash == std::string::npos) return CheckPlainFileName(rec.Filename);
  if (rec.Filename.compare(0, slash, rec.SessionID) != 0 || slash != rec.SessionID.size()) {
    return core::Error::New("invalid session file name " + encoding::Quote(rec.Filename));
  }
  return CheckPlainFileName(rec.Filename.substr(slash + 1));
}

int ParseVersionPart(std::string part) {
  size_t b = part.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return 0;
  part = part.substr(b, part.find_last_not_of(" \t\r\n\v\f") - b + 1);
  size_t i = 0;
  bool neg = false;
  if (part[0] == '+' || part[0] == '-') {
    neg = part[0] == '-';
    i = 1;
  }
  if (i >= part.size()) return 0;
  long long v = 0;
  for (; i < part.size(); i++) {
    if (part[i] < '0' || part[i] > '9') return 0;
    v = v * 10 + (part[i] - '0');
    if (v > 2147483647LL) return 0;
  }
  return static_cast<int>(neg ? -v : v);
}

std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

int CompareSchemaVersion(const std::string& a, const std::string& b) {
  std::vector<std::string> pa = SplitDots(a), pb = SplitDots(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; i++) {
    int x = i < pa.size() ? ParseVersionPart(pa[i]) : 0;
    int y = i < pb.size() ? ParseVersionPart(pb[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

bool SchemaVersionNewer(const std::string& version) {
  return CompareSchemaVersion(version, kSupportedSchemaVersion) == 1;
}

std::pair<bool, core::Error> SessionFileReadable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {false, kit::NewOSError("open", path, errno)};
  char byte;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n == 1) return {true, {}};
  if (n < 0) return {false, kit::NewOSError("read", path, err)};
  return {false, core::Error::New("session file is empty")};
}

core::Error WaitForSessionFileVisible(const std::string& path, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  core::Error reason;
  while (true) {
    auto [ok, why] = SessionFileReadable(path);
    if (ok) return {};
    reason = why;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(kVisiblePoll);
  }
  return reason.WrapAs(fmt::format(
      "session file {} did not become readable within {} (the target filesystem may lack close-to-open coherence): {}",
      encoding::Quote(path), encoding::FormatDuration(limit), reason.Text()));
}

namespace {

bool IsResumeTempName(std::string_view name) {
  return name.size() > 12 && name.starts_with(".resume-") && name.ends_with(".tmp");
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary files that killed runs left in dir; a writer holds
// a lock on its own for as long as it lives.
int RemoveStaleTemps(const std::string& dir) { return kit::RemoveStaleTempFiles(dir, IsResumeTempName); }

// For a store with one directory per session, killed runs may have left
// their temporary files in other session directories than this run's:
// those are removed too, and a directory that held nothing else with them.
void RemoveStaleSessionDirTemps(const std::string& store_dir) {
  for (const std::string& name : kit::SortedDirNames(store_dir)) {
    const std::string sub = store_dir + "/" + name;
    if (RemoveStaleTemps(sub) > 0) ::rmdir(sub.c_str());  // fails unless empty
  }
}

// A session directory this run creates: recorded before it is made, so
// that the next run removes it when this one dies before its file is in
// place (an empty session directory would stay for good).
constexpr std::string_view kFolderRecordPrefix = "resume-folder-";

std::string FolderRecord(const std::string& folder) {
  std::string out;
  encoding::Writer w(out);
  w.BeginObject().Key("folder").String(folder).EndObject();
  return out;
}

// Settles the record of a run that died while it made its session
// directory: its temporary files go, and the directory with them unless
// something else is in it (the session's file, once placed). True: nothing
// is left to do.
bool SettleFolderRecord(const std::string& content) {
  auto v = encoding::Parse(content);
  // Written whole before the directory: a partial record made nothing.
  if (!v || !v->IsObject()) return true;
  const std::string folder = v->GetString("folder");
  if (folder.empty() || folder.front() != '/' || kit::CleanPath(folder) != folder ||
      kit::ValidateSessionID(kit::BaseName(folder))) {
    return true;
  }
  RemoveStaleTemps(folder);
  if (::rmdir(folder.c_str()) == 0) log::Info("resume: removed a session directory a killed run left empty", {{"path", folder}});
  return true;
}

// WriteReconstructedSession for a store with one directory per session,
// whose directory this run may have to create.
core::Error WriteIntoSessionFolder(const std::string& path, const std::string& content) {
  const std::string folder = kit::DirName(path);
  kit::PendingRecord record;
  bool made = false;
  if (!kit::Present(folder)) {
    if (auto e = MkdirAll(kit::DirName(folder))) return e.Wrap("failed to create target session directory");
    if (const std::string dir = kit::PendingRecordsDir(); !dir.empty()) {
      auto created = kit::PendingRecord::Create(dir, std::string(kFolderRecordPrefix) + kit::BaseName(folder) + ".json",
                                                FolderRecord(folder));
      if (!created) return created.error().Wrap("failed to record the session directory being created");
      record = std::move(*created);
    }
    if (::mkdir(folder.c_str(), 0755) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      core::Error e = kit::NewOSError("mkdir", folder, errno).Wrap("failed to create target session directory");
      record.Done();
      return e;
    }
  }
  core::Error err = WriteReconstructedSession(path, content);
  if (err && made) {
    RemoveStaleTemps(folder);
    ::rmdir(folder.c_str());
  }
  record.Done();
  return err;
}

}  // namespace

core::Error WriteReconstructedSession(const std::string& path, const std::string& content) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto e = MkdirAll(dir)) return e.Wrap("failed to create target session directory");
  RemoveStaleTemps(dir);

  std::string tmp;
  int fd = -1;
  // The lock marks the file as in use for other runs' clean-up. One that
  // removed it before the lock was taken leaves a name that is no longer
  // ours: then a new one is made.
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    tmp = dir + "/.resume-XXXXXXXXXX.tmp";
    fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
    if (fd < 0) {
      return kit::NewOSError("open", dir + "/.resume-*.tmp", errno).Wrap("failed to create temp session file");
    }
    struct stat held, named;
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0 || ::lstat(tmp.c_str(), &named) != 0 ||
        !SameFile(held, named)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return core::Error::New("temp session file removed while in use").Wrap("failed to create temp session file");
  // The temporary name never outlives this call; after the rename it is
  // gone. The lock is held through the rename, on a copy of the descriptor
  // that outlives the file's own close.
  struct RemoveTemp {
    std::string name;
    int lock_fd;
    ~RemoveTemp() {
      ::unlink(name.c_str());
      if (lock_fd >= 0) ::close(lock_fd);
    }
  } remove_temp{tmp, ::fcntl(fd, F_DUPFD_CLOEXEC, 0)};

  auto fail = [&](const char* op, const char* what) {
    core::Error e = kit::NewOSError(op, tmp, errno).Wrap(what);
    ::close(fd);
    return e;
  };
  if (::fchmod(fd, 0644) != 0) return fail("chmod", "failed to set session file mode");
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", "failed to write temp session file");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", "failed to flush temp session file");
  if (::close(fd) != 0) return kit::NewOSError("close", tmp, errno).Wrap("failed to close temp session file");
  // A reconstructed session never replaces a file of the user's.
  if (auto e = kit::RenameNoReplace(tmp, path)) return e.Wrap("failed to move session file into place");

  // Make the rename itself durable; a failure here changes nothing for the
  // agent about to read the file.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

core::Error CheckTargetSessionPath(const std::string& path, const spi::ReconstructedSession& rec) {
  auto refuse = [&](const char* why) {
    return core::Error::New("target session path " + encoding::Quote(path) + " " + why);
  };
  // No "." or ".." element and no doubled slash: the path means what it
  // says, so the checks below see the directory it really names.
  if (path.empty() || path.front() != '/' || kit::CleanPath(path) != path) return refuse("is not a clean absolute path");
  // A name that already holds its session directory must be the path's end.
  if (rec.Filename.find('/') != std::string::npos) {
    const std::string suffix = "/" + rec.Filename;
    if (path.size() <= suffix.size() || !path.ends_with(suffix)) {
      return refuse("does not end in the session's file name");
    }
    return {};
  }
  const std::string base = kit::BaseName(path);
  if (base == rec.Filename) return {};
  // A placeholder named after the session with a plain prefix (the editor
  // providers keep the session in their databases and only mark it here).
  if (!rec.Filename.empty() && rec.Content.empty() && base.size() > rec.Filename.size() &&
      base.ends_with(rec.Filename) &&
      !CheckPlainFileName(base)) {
    return {};
  }
  // A store with one directory per session: "<session id>/<file>".
  if (CheckPlainFileName(base)) return refuse("does not end in a plain file name");
  if (kit::BaseName(kit::DirName(path)) != rec.SessionID) {
    return refuse("does not end in the session's file name or in its own session directory");
  }
  return {};
}

core::Result<spi::ReconstructedSession> MaterializeReconstructed(const ResumePlan& plan,
                                                                 const std::string& workspace_root,
                                                                 const spi::schema::SessionData& data,
                                                                 const std::string& migration_note) {
  auto rec = plan.to->ReconstructSession(data, spi::ReconstructOptions{workspace_root, migration_note});
  if (!rec.ok()) return rec.error();
  // The new ID goes onto the agent's command line and the file name into
  // its store: neither may be read as an option or step out of the store.
  if (auto e = kit::ValidateSessionID(rec->SessionID)) return e;
  if (auto e = CheckReconstructedFileName(*rec)) return e;
  auto path = plan.to->NativeSessionPath(workspace_root, rec->Filename);
  if (!path.ok()) return path.error().Wrap("failed to resolve target session path");
  if (auto e = CheckTargetSessionPath(*path, *rec)) return e.Wrap("failed to resolve target session path");
  kit::SettlePendingRecords(kit::PendingRecordsDir(), kFolderRecordPrefix,
                            [](const std::string&, const std::string& content) { return SettleFolderRecord(content); });
  if (rec->Filename.find('/') != std::string::npos) {
    RemoveStaleSessionDirTemps(kit::DirName(kit::DirName(*path)));
    if (auto e = WriteIntoSessionFolder(*path, rec->Content)) return e;
  } else if (auto e = WriteReconstructedSession(*path, rec->Content)) {
    return e;
  }
  if (!rec->Content.empty()) {
    if (auto e = WaitForSessionFileVisible(*path, kSessionFileVisibleLimit)) {
      return e.Wrap(fmt::format("reconstructed {} session is not ready to resume", plan.to->Name()));
    }
  }
  if (auto* registrar = dynamic_cast<spi::ReconstructedSessionRegistrar*>(plan.to.get())) {
    if (auto e = registrar->RegisterReconstructedSession(*rec)) return e;
  }
  log::Info("resume: wrote reconstructed session", {{"path", *path}, {"newID", rec->SessionID}});
  return std::move(*rec);
}

core::Result<spi::SessionPtr> LoadResumeSource(const ResumePlan& plan, const std::string& project_path) {
  if (plan.fromCwd.empty() && !plan.fromNativePath.empty()) {
    if (auto* reader = dynamic_cast<spi::PathSessionReader*>(plan.from.get())) {
      return reader->GetAgentChatSessionByPath(plan.fromNativePath, "", false);
    }
  }
  return plan.from->GetAgentChatSession(plan.fromCwd.empty() ? project_path : plan.fromCwd, plan.sessionID, false);
}

void PrintIDERestartNote(const ResumePlan& plan, std::ostream& out) {
  if (plan.toID == "cursoride") {
    Write(out, "\nNote: only Cursor 3 is supported. Restart Cursor to see the imported session in the Agent sidebar.\n");
    return;
  }
  if (plan.toID.starts_with("copilotide")) {
    std::string editor = plan.to->Name();
    const std::string suffix = " Copilot IDE";
    if (editor.ends_with(suffix)) {
      editor.resize(editor.size() - suffix.size());
    }
    Write(out, fmt::format("\nNote: if {} was running during the import, fully quit and reopen it to see the session.\n",
                           editor));
  }
}

core::Result<std::string> PrepareCloudResumeTarget(const ResumePlan& plan, const std::string& project_path,
                                                   std::ostream& out) {
  const std::string from_name = plan.from->Name();
  const std::string to_name = plan.to->Name();
  Write(out, fmt::format("\nFetching {} session {} from Vellumark Cloud...\n", from_name, ShortID(plan.sessionID)));

  auto body = cloud::FetchSessionData(plan.projectID, plan.sessionID);
  if (!body.ok()) {
    TrackReconstruction(plan, "error", "cloud");
    return body.error().Wrap("failed to fetch session from cloud");
  }
  auto data = spi::schema::DecodeSessionData(*body);
  if (!data.ok()) {
    TrackReconstruction(plan, "error", "cloud");
    return data.error().Wrap("failed to parse cloud session data");
  }
  if (SchemaVersionNewer(data->SchemaVersion)) {
    TrackReconstruction(plan, "schema_too_new", "cloud");
    return core::NewValidationError("Resuming this session requires an updated Vellumark CLI.");
  }

  auto rec = MaterializeReconstructed(plan, project_path, *data,
                                      fmt::format("Resumed from a {} session on another machine via Vellumark.", from_name));
  if (rec.ok()) {
    TrackReconstruction(plan, "success", "cloud");
    Write(out, fmt::format("Reconstructed cloud {} session into {} as {}.\n", from_name, to_name,
                           ShortID(rec->SessionID)));
    PrintIDERestartNote(plan, out);
    return rec->SessionID;
  }
  if (rec.error().Is(spi::ErrReconstructionNotSupported())) {
    TrackReconstruction(plan, "unsupported", "cloud");
    return core::NewValidationError(fmt::format(
        "{} can't be a resume target for cloud sessions — resuming from the cloud requires reconstructing a local "
        "native session, which it doesn't support. Choose a different target agent",
        to_name));
  }
  log::Warn("resume: cloud reconstruction failed", {{"from", plan.fromID}, {"to", plan.toID}, {"error", rec.error()}});
  TrackReconstruction(plan, "error", "cloud");
  return rec.error().Wrap(fmt::format("failed to reconstruct cloud session for {}", to_name));
}

core::Result<std::string> PrepareResumeTarget(const ResumePlan& plan, const std::string& project_path,
                                              std::ostream& out) {
  if (!plan.from || !plan.to) return core::Error::New("resume plan names no source or target agent");
  // The ID came from the index, a URI or the cloud; it is about to become
  // part of a request path or the agent's command line.
  if (auto e = kit::ValidateSessionID(plan.sessionID)) return e;
  if (plan.fromCloud) return PrepareCloudResumeTarget(plan, project_path, out);

  const std::string from_name = plan.from->Name();
  if (plan.fromID == plan.toID) {
    Write(out, fmt::format("\nResuming {} session {} in place...\n", from_name, ShortID(plan.sessionID)));
    return plan.sessionID;
  }

  const std::string to_name = plan.to->Name();
  log::Info("resume: reconstructing cross-agent session",
            {{"from", plan.fromID}, {"to", plan.toID}, {"sessionID", plan.sessionID}});
  auto source = LoadResumeSource(plan, project_path);
  if (!source.ok()) return source.error().Wrap("failed to load source session");
  if (!*source || !(*source)->SessionData) {
    return core::Error::New(fmt::format("source session {} has no data to reconstruct", plan.sessionID));
  }
  auto rec = MaterializeReconstructed(plan, project_path, *(*source)->SessionData,
                                      fmt::format("Resumed from a {} session via Vellumark.", from_name));
  if (rec.ok()) {
    TrackReconstruction(plan, "success", "local");
    Write(out, fmt::format("\nReconstructed {} session into {} as {}.\n", from_name, to_name, ShortID(rec->SessionID)));
    PrintIDERestartNote(plan, out);
    return rec->SessionID;
  }
  if (rec.error().Is(spi::ErrReconstructionNotSupported())) {
    TrackReconstruction(plan, "unsupported", "local");
    return core::NewValidationError(
        fmt::format("{} can't be a cross-agent resume target — it has no native session serializer. Choose a "
                    "different target agent, or resume the session in {} itself",
                    to_name, from_name));
  }
  log::Warn("resume: reconstruction failed", {{"from", plan.fromID}, {"to", plan.toID}, {"error", rec.error()}});
  TrackReconstruction(plan, "error", "local");
  return rec.error().Wrap(fmt::format("failed to reconstruct session for {}", to_name));
}

}  // namespace vellumark::cmd
