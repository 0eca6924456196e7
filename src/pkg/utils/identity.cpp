/*
 * Derives the IDs and the name under which a project is known, and keeps them in its identity
 * file. ResolveIdentity detects them from a directory: it hashes the absolute path and, when there
 * is an origin remote, the normalised URL. ComputeProjectID and ComputeProjectIDFromRemote answer
 * without writing, while EnsureProjectIdentity merges detected values and overrides into the
 * stored record and writes it when something changed. ReadIdentityFile serves both routes and
 * keeps a missing file distinguishable from an unreadable one, which decides whether a new
 * identity may be created.
 */
#include "pkg/utils/identity.h"

// The digest functions without the library context: SHA256() first loads
// OpenSSL's configuration and providers, a few milliseconds of every sync.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include "pkg/analytics/analytics.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/git.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/utils/output.h"

namespace vellumark::utils {

namespace {

// Wider than JSON's own white space, which has no form feed or vertical tab. These characters stay
// in the text that goes to the parser.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Every comma followed only by white space and then "}" or "]" is removed.
std::string RemoveTrailingCommas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      // Looks ahead without moving i, so the white space after a dropped comma is still copied:
      // `[1, ]` becomes `[1 ]`. A comma at the very end of the text is kept, since no bracket
      // follows it.
      size_t j = i + 1;
      while (j < text.size() && IsJSONSpace(text[j])) ++j;
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
    }
    out += text[i];
  }
  return out;
}

// stat follows symbolic links, so a link to a directory counts. Any failure, a missing path
// included, gives false.
bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Without a clock the system time is used. The fraction is cut off, not rounded: 12:00:00.9 is
// stamped as 12:00:00.
std::string NowText(core::Clock* clock) {
  auto now = clock ? clock->Now() : std::chrono::system_clock::now();
  return encoding::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now), true);
}

core::Result<ProjectIdentity> ReadIdentityFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    core::Error e = kit::NewOSError("open", path, err);
    // Left unwrapped so that EnsureProjectIdentity can recognise a missing file and start a new
    // identity; other failures get context.
    if (err == ENOENT) return e;
    return e.Wrap("failed to read project identity");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal can interrupt read before any byte arrives, so the call is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      close(fd);
      return kit::NewOSError("read", path, err).Wrap("failed to read project identity");
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto id = DecodeProjectIdentity(text);
  if (!id.ok()) return id.error().Wrap("failed to unmarshal project identity");
  return id;
}

}  // namespace

std::string EncodeProjectIdentity(const ProjectIdentity& id) {
  std::string out;
  encoding::EncodeOptions o;
  o.indent = 2;
  encoding::Writer w(out, o);
  // The order of these calls is the order of the keys in the file.
  w.BeginObject();
  w.Key("workspace_id").String(id.WorkspaceID);
  w.Key("workspace_id_at").String(id.WorkspaceIDAt);
  if (!id.GitID.empty()) w.Key("git_id").String(id.GitID);
  if (!id.GitIDAt.empty()) w.Key("git_id_at").String(id.GitIDAt);
  if (!id.ProjectName.empty()) w.Key("project_name").String(id.ProjectName);
  w.EndObject();
  return out;
}

core::Result<ProjectIdentity> DecodeProjectIdentity(std::string_view text) {
  auto v = encoding::Parse(RemoveTrailingCommas(text));
  if (!v.ok()) return v.error();
  ProjectIdentity id;
  // A text of plain `null` decodes to an empty identity instead of an error; EnsureProjectIdentity
  // then finds no workspace ID and fills it in.
  if (v->IsNull()) return id;
  if (!v->IsObject()) return core::Error::New("json: cannot unmarshal non-object into project identity");
  encoding::Decoder d(*v);
  d.Str("workspace_id", id.WorkspaceID);
  d.Str("workspace_id_at", id.WorkspaceIDAt);
  d.Str("git_id", id.GitID);
  d.Str("git_id_at", id.GitIDAt);
  d.Str("project_name", id.ProjectName);
  // Errors are asked for once, after all five fields, so id must not be used before this check.
  if (!d.ok()) return core::Error::New(d.error());
  return id;
}

std::string ComputeID(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, text.data(), text.size());
  SHA256_Final(digest, &ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Eight digest bytes make 16 hex digits, and the dashes before bytes 2, 4 and 6 bring the length
  // to 19. Stored IDs depend on this exact form, so changing it would no longer match existing
  // identity files.
  out.reserve(19);
  for (int i = 0; i < 8; ++i) {
    if (i > 0 && i % 2 == 0) out += '-';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string RepoNameFromRemoteURL(std::string_view url) {
  std::string_view u = url;
  if (u.size() >= 4 && u.substr(u.size() - 4) == ".git") u.remove_suffix(4);
  auto last_of = [](std::string_view s) {
    size_t slash = s.rfind('/');
    return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
  };
  // For "git@host:team/tool.git" the suffix is already gone, the part after the colon is
  // "team/tool", and the result is "tool". A second colon ends the path.
  if (u.starts_with("git@")) {
    size_t c1 = u.find(':');
    if (c1 == std::string_view::npos) return {};
    std::string_view second = u.substr(c1 + 1);
    size_t c2 = second.find(':');
    if (c2 != std::string_view::npos) second = second.substr(0, c2);
    return last_of(second);
  }
  for (std::string_view scheme : {"http://", "https://", "git://", "git+ssh://"}) {
    if (u.substr(0, scheme.size()) == scheme) return last_of(u);
  }
  size_t i = 0;
  while (i < u.size() && (std::isalnum(static_cast<unsigned char>(u[i])) || u[i] == '.' || u[i] == '-')) ++i;
  if (i > 0 && i + 1 < u.size() && u[i] == '/') return last_of(u.substr(i + 1));
  return {};
}

// The workspace ID comes from the repository root, so every subdirectory of one repository gets
// the same ID. If no absolute path can be had, the path is hashed as given, and the ID then
// depends on how the directory was spelled.
DetectedIdentity ResolveIdentity(std::string_view dir) {
  DetectedIdentity d;
  auto root = kit::FindGitRoot(dir);
  d.Dir = root ? *root : std::string(dir);
  auto abs = kit::AbsPath(d.Dir);
  std::string abs_path;
  if (abs.ok()) {
    abs_path = *abs;
  } else {
    log::Warn("Failed to get absolute path, using relative path", {{"error", abs.error()}});
    abs_path = d.Dir;
  }
  d.WorkspaceID = ComputeID(abs_path);
  std::string origin = kit::GitOriginURL(d.Dir);
  if (!origin.empty()) {
    // The ID uses the normalised URL, so spellings that normalise alike share one ID; the name is
    // read from the URL as configured.
    d.GitID = ComputeID(kit::NormalizeGitRemoteURL(origin));
    d.ProjectName = RepoNameFromRemoteURL(origin);
  }
  // Covers both a missing origin and a URL from which no name could be read.
  if (d.ProjectName.empty()) d.ProjectName = kit::BaseName(d.Dir);
  return d;
}

// The current origin wins over anything stored, and the stored git ID is not consulted. The name
// comes from detection in every case, even when the ID comes from the file.
core::Result<ComputedProjectID> ComputeProjectID(std::string_view dir) {
  if (core::TrimASCIISpace(dir).empty()) return core::Error::New("cannot resolve project id: empty working directory");
  DetectedIdentity d = ResolveIdentity(dir);
  if (!d.GitID.empty()) return ComputedProjectID{d.GitID, d.ProjectName};
  auto stored = ReadIdentityFile(kit::JoinPath({dir, ".vellumark", kProjectIdentityFile}));
  // A missing or unreadable file is no error here; it just leads to the computed ID. A stored
  // workspace ID is preferred because it stays the same after the directory has moved.
  if (stored.ok() && !stored->WorkspaceID.empty()) return ComputedProjectID{stored->WorkspaceID, d.ProjectName};
  return ComputedProjectID{d.WorkspaceID, d.ProjectName};
}

// Needs no local repository. The same normalisation and hash as in ResolveIdentity make the ID
// equal to the one detected in a clone with that origin.
core::Result<ComputedProjectID> ComputeProjectIDFromRemote(std::string_view remote_url) {
  std::string_view u = core::TrimASCIISpace(remote_url);
  if (u.empty()) return core::Error::New("cannot resolve project id: empty remote URL");
  return ComputedProjectID{ComputeID(kit::NormalizeGitRemoteURL(u)), RepoNameFromRemoteURL(u)};
}

// ---- Manager ----

ProjectIdentityManager::ProjectIdentityManager(std::string project_root, std::string vellumark_dir)
    : project_root_(std::move(project_root)), vellumark_dir_(std::move(vellumark_dir)) {
  // Uses the member, since the parameter project_root has already been moved from.
  if (vellumark_dir_.empty()) vellumark_dir_ = kit::JoinPath(project_root_, ".vellumark");
}

ProjectIdentityManager::ProjectIdentityManager(std::string project_root, std::string vellumark_dir,
                                               std::string_view project_path_override,
                                               std::string git_origin_override)
    : ProjectIdentityManager(std::move(project_root), std::move(vellumark_dir)) {
  // With an empty override detection_root_ stays empty, which EnsureProjectIdentity takes to mean
  // that no other project path was given.
  if (!project_path_override.empty()) {
    detection_root_ = ResolveProjectPath(project_path_override, project_root_);
    override_project_name_ = kit::BaseName(detection_root_);
  }
  override_git_origin_ = std::move(git_origin_override);
}

ProjectIdentityManager NewProjectIdentityManager(std::string project_root, std::string vellumark_dir) {
  return ProjectIdentityManager(std::move(project_root), std::move(vellumark_dir));
}

ProjectIdentityManager NewProjectIdentityManagerWithOverrides(std::string project_root, std::string vellumark_dir,
                                                              std::string_view project_path_override,
                                                              std::string git_origin_override) {
  return ProjectIdentityManager(std::move(project_root), std::move(vellumark_dir), project_path_override,
                                std::move(git_origin_override));
}

std::string ProjectIdentityManager::IdentityPath() const {
  return kit::JoinPath(vellumark_dir_, kProjectIdentityFile);
}

core::Result<ProjectIdentity> ProjectIdentityManager::ReadProjectIdentity() const {
  return ReadIdentityFile(IdentityPath());
}

// A failed read is passed on unchanged, so a caller can still tell a missing file from other
// errors.
core::Result<std::string> ProjectIdentityManager::GetProjectID() const {
  auto id = ReadProjectIdentity();
  if (!id.ok()) return id.error();
  if (!id->GitID.empty()) return id->GitID;
  if (!id->WorkspaceID.empty()) return id->WorkspaceID;
  return core::Error::New("no project ID available");
}

// Runs in a fixed order: read the stored record, detect, settle the workspace ID, then the git ID,
// then the name, and write last. Each *_at time is renewed only together with its ID, so with
// unchanged inputs a second call finds nothing to do and returns false.
core::Result<bool> ProjectIdentityManager::EnsureProjectIdentity() {
  log::Debug("Ensuring project identity", {{"projectRoot", project_root_}, {"vellumarkDir", vellumark_dir_}});
  if (core::Error e = kit::MkdirAll(vellumark_dir_, 0755)) return e.Wrap("failed to create .vellumark directory");

  auto existing = ReadProjectIdentity();
  bool exists = existing.ok();
  // Only a missing file counts as a fresh start. Any other failure stops here, so a file that
  // cannot be read or decoded is not replaced by a new identity.
  if (!exists && !kit::IsNotExist(existing.error())) {
    return existing.error().Wrap("failed to read existing project identity");
  }

  // Detect.
  const std::string& detect_dir = detection_root_.empty() ? project_root_ : detection_root_;
  DetectedIdentity detected;
  if (IsDir(detect_dir)) {
    detected = ResolveIdentity(detect_dir);
  } else {
    // The target of --project-path need not exist on this machine. Its path is then hashed as it
    // stands, and no git ID is detected.
    detected.WorkspaceID = ComputeID(detect_dir);
    detected.ProjectName = kit::BaseName(detect_dir);
    detected.Dir = detect_dir;
  }

  const bool path_override = !detection_root_.empty();
  ProjectIdentity id;
  bool changed = false;
  if (exists) {
    id = *existing;
    if (id.WorkspaceID.empty()) {
      log::Warn("Project identity file exists but has no workspace_id");
      id.WorkspaceID = detected.WorkspaceID;
      id.WorkspaceIDAt = NowText(clock_);
      changed = true;
    } else if (path_override && id.WorkspaceID != detected.WorkspaceID) {
      // Only an explicit project path replaces a stored workspace ID. Without one a differing ID
      // is kept, so a project moved from /a/x to /b/x keeps its identity.
      log::Debug("Retargeting stored identity to the --project-path target",
                 {{"oldWorkspaceID", id.WorkspaceID}, {"newWorkspaceID", detected.WorkspaceID}});
      id.WorkspaceID = detected.WorkspaceID;
      id.WorkspaceIDAt = NowText(clock_);
      // The git ID belonged to the previous target. It must be cleared before the git step below,
      // which fills in a detected ID only when the field is empty.
      id.GitID.clear();
      id.GitIDAt.clear();
      changed = true;
    }
  } else {
    log::Debug("No existing project identity found, creating new identity");
    id.WorkspaceID = detected.WorkspaceID;
    id.WorkspaceIDAt = NowText(clock_);
    changed = true;
  }

  // The override replaces a stored git ID, whereas a detected one only fills a gap. A repository
  // whose origin changes later therefore keeps its stored git ID here, unlike in ComputeProjectID.
  if (!override_git_origin_.empty()) {
    std::string git_id = ComputeID(kit::NormalizeGitRemoteURL(override_git_origin_));
    if (id.GitID != git_id) {
      id.GitID = git_id;
      id.GitIDAt = NowText(clock_);
      log::Debug("Set git_id from --git-origin override", {{"git_id", git_id}});
      changed = true;
    }
  } else if (id.GitID.empty() && !detected.GitID.empty()) {
    id.GitID = detected.GitID;
    id.GitIDAt = NowText(clock_);
    log::Debug("Added git_id to project identity", {{"git_id", id.GitID}});
    changed = true;
  }

  if (path_override) {
    // The override's name likewise replaces the stored one, while a detected name is used only
    // when none is stored.
    if (id.ProjectName != override_project_name_) {
      id.ProjectName = override_project_name_;
      log::Debug("Set project_name from --project-path override", {{"project_name", id.ProjectName}});
      changed = true;
    }
  } else if (id.ProjectName.empty() && !detected.ProjectName.empty()) {
    id.ProjectName = detected.ProjectName;
    log::Debug("Added project_name to project identity", {{"project_name", id.ProjectName}});
    changed = true;
  }

  if (!changed) {
    log::Debug("Project identity is up-to-date, no changes written");
    return false;
  }

  std::string text = EncodeProjectIdentity(id);
  std::string path = IdentityPath();
  if (core::Error e = kit::WriteFileAtomic(path, text, 0644)) return e.Wrap("failed to write project identity");
  // Puts the identity into the log in compact form; if compacting fails, the indented text is
  // logged instead.
  auto compact = encoding::Compact(text);
  log::Info("Project identity saved", {{"path", path}, {"identity", compact.ok() ? *compact : text}});

  // An updated file also returns true but sends no event; this one marks first creation. Its
  // id_type follows the preference of GetProjectID: "git" when a git ID is present, else
  // "workspace".
  if (!exists) {
    analytics::TrackEvent("ext_project_identity_created",
                          {{"has_git_id", encoding::Value(!id.GitID.empty())},
                           {"has_workspace_id", encoding::Value(!id.WorkspaceID.empty())},
                           {"project_name", encoding::Value(id.ProjectName)},
                           {"id_type", encoding::Value(id.GitID.empty() ? "workspace" : "git")}});
  }
  return true;
}

}  // namespace vellumark::utils
