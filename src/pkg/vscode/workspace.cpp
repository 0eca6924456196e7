/*
 * Translates between folder paths, URIs and storage IDs, and uses that to find which storage
 * entries belong to a project. FindWorkspaces normalises the project path, reads the
 * workspace.json of each subdirectory, turns its URI into a path and tries several ways of
 * matching. SelectPrimary then narrows the matches to one by path and database age. Comparisons
 * are byte for byte, so they depend on both sides having gone through NormalizePathForComparison.
 */
#include "pkg/vscode/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::vscode {

namespace {

constexpr std::string_view kCodeWorkspaceSuffix = ".code-workspace";

// Small metadata files only: a regular file is required so a FIFO planted
// in the storage cannot block the read.
core::Result<std::string> ReadFile(const std::string& path) {
  // Zeroed so the mode test below has a defined value if the open fails before filling it. A
  // directory is reported as EISDIR, other special files as EINVAL.
  struct stat st {};
  auto fd = kit::OpenRegularFile(path, {}, &st);
  if (!fd) {
    // Worded as reading a directory or a device reads.
    if (kit::IsNotRegularFile(fd.error())) return kit::NewOSError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return fd.error();
  }
  return kit::ReadToEndAndClose(*fd, path);
}

}  // namespace

std::string WorkspaceEntry::StateDBPath() const { return kit::JoinPath(Dir, "state.vscdb"); }
std::string WorkspaceEntry::MetadataPath() const { return kit::JoinPath(Dir, "workspace.json"); }

// Hashes the path text followed by the decimal inode: /home/a/p with inode 123 hashes
// "/home/a/p123". A different spelling of the same folder, such as a trailing slash, therefore
// gives another ID, and so does a folder recreated under a new inode. The folder must exist, since
// stat supplies the number.
core::Result<std::string> WorkspaceID(const std::string& folder_path) {
  struct stat st {};
  if (::stat(folder_path.c_str(), &st) != 0) return kit::NewOSError("stat", folder_path, errno);
  std::string data = folder_path;
  if (st.st_ino != 0) data += std::to_string(static_cast<unsigned long long>(st.st_ino));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first, then low: byte 0x3f becomes "3f". The 16 bytes of MD5 give 32 lower-case
    // digits.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

core::Result<std::string> URIToPath(const std::string& uri) {
  if (uri.starts_with("vscode-remote://")) return kit::ParseVSCodeRemoteURI(uri);
  return kit::FileURIToPath(uri);
}

// Needs a letter, a colon and a slash of either kind: "C:/x" passes, "C:" and "C:x" do not.
bool IsWindowsDrivePath(const std::string& p) {
  if (p.size() < 3 || p[1] != ':' || (p[2] != '\\' && p[2] != '/')) return false;
  char c = p[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

FileURIParts FileURIPartsOf(const std::string& local_path) {
  FileURIParts parts;
  if (IsWindowsDrivePath(local_path)) {
    char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(local_path[0])));
    std::string rest = local_path.substr(1);
    std::string fs = rest, up = rest;
    std::replace(fs.begin(), fs.end(), '/', '\\');
    std::replace(up.begin(), up.end(), '\\', '/');
    parts.FsPath = std::string(1, drive) + fs;
    parts.Path = "/" + std::string(1, drive) + up;
  } else {
    parts.FsPath = local_path;
    parts.Path = local_path;
  }
  std::string ext = "file://";
  static const char* hex = "0123456789ABCDEF";
  // Works on bytes, so a multi-byte UTF-8 character becomes several escapes: é turns into %C3%A9.
  // The unsigned type keeps c >> 4 within the 16 hex digits.
  for (unsigned char c : parts.Path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    // strchr also finds the terminating zero of its list, so a zero byte has to be excluded here
    // to be written as %00.
    if (keep && c != 0) {
      ext += static_cast<char>(c);
    } else {
      ext += '%';
      ext += hex[c >> 4];
      ext += hex[c & 15];
    }
  }
  if (ext.size() > 9 && ext[9] == ':') ext.replace(9, 1, "%3A");
  parts.External = std::move(ext);
  return parts;
}

std::string PathToFileURI(const std::string& local_path) { return FileURIPartsOf(local_path).External; }

encoding::Value WorkspaceURIMap(const std::string& local_path) {
  FileURIParts p = FileURIPartsOf(local_path);
  encoding::Value m = encoding::Value::NewObject();
  m.Set("$mid", encoding::Value(1));
  m.Set("fsPath", encoding::Value(p.FsPath));
  m.Set("external", encoding::Value(p.External));
  m.Set("path", encoding::Value(p.Path));
  m.Set("scheme", encoding::Value("file"));
  if (IsWindowsDrivePath(local_path)) m.Set("_sep", encoding::Value(1));
  return m;
}

// Fails only when no absolute path can be formed. If the canonical lookup fails, the absolute path
// is returned with a warning, so a caller cannot tell from the result that symlinks were left
// unresolved.
core::Result<std::string> NormalizePathForComparison(const std::string& path) {
  auto abs = kit::AbsPath(path);
  if (!abs) return abs.error().Wrap("failed to get absolute path");
  auto canonical = kit::GetCanonicalPath(*abs);
  if (!canonical) {
    log::Warn("Failed to get canonical path, using absolute path", {{"path", path}, {"error", canonical.error()}});
    return *abs;
  }
  return *canonical;
}

core::Result<WorkspaceJSON> ReadWorkspaceJSON(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return data.error().Wrap("failed to read workspace.json");
  auto v = encoding::Parse(*data);
  if (!v) return v.error().Wrap("failed to parse workspace.json");
  if (!v->IsObject()) {
    return core::Error::New(fmt::format("failed to parse workspace.json: json: cannot unmarshal {} into a workspace record",
                                        encoding::TypeName(v->type())));
  }
  WorkspaceJSON out;
  encoding::Decoder d(*v);
  d.Str("workspace", out.Workspace);
  d.Str("folder", out.Folder);
  // One check after both reads is enough, because the decoder is asked for its error at the end.
  if (!d.ok()) return core::Error::New("failed to parse workspace.json: " + d.error());
  return out;
}

// Results keep the order and number of the "folders" entries, with "" holding the place of one
// that has no local path. Callers that search the list must therefore not look for an empty
// string.
std::vector<std::string> CollectWorkspaceFileFolders(const std::string& workspace_file) {
  std::vector<std::string> out;
  auto data = ReadFile(workspace_file);
  if (!data) {
    log::Debug("collectWorkspaceFileFolders: failed to read workspace file",
               {{"path", workspace_file}, {"error", data.error()}});
    return out;
  }
  // The editors accept comments and trailing commas in these files; ours is
  // a strict parser, so such a file contributes no folders.
  auto v = encoding::Parse(*data);
  if (!v || !v->IsObject()) {
    log::Debug("collectWorkspaceFileFolders: failed to parse workspace file",
               {{"path", workspace_file}, {"error", v ? std::string("not an object") : v.error().Text()}});
    return out;
  }
  const encoding::Value* folders = v->Find("folders");
  if (!folders || !folders->IsArray()) return out;
  const std::string base = kit::DirName(workspace_file);
  for (const encoding::Value& f : folders->AsArray()) {
    std::string candidate;
    std::string path = f.GetString("path"), uri = f.GetString("uri");
    if (!path.empty()) {
      // A relative path counts from the directory of the workspace file: "lib" in
      // /w/x.code-workspace becomes /w/lib. When an entry has both members, path wins over uri.
      candidate = path[0] == '/' ? path : kit::JoinPath(base, path);
    } else if (!uri.empty() && !kit::IsRemoteURIRequiringBasenameMatch(uri)) {
      auto p = URIToPath(uri);
      if (p) {
        candidate = *p;
      } else {
        log::Debug("collectWorkspaceFileFolders: unresolvable folder URI",
                   {{"path", workspace_file}, {"uri", uri}, {"error", p.error()}});
      }
    }
    if (candidate.empty()) {
      out.emplace_back();
      continue;
    }
    auto n = NormalizePathForComparison(candidate);
    out.push_back(n ? *n : kit::CleanPath(candidate));
  }
  return out;
}

std::string FirstWorkspaceFolder(const std::string& workspace_file) {
  // Normalised first so that relative folders are resolved from the real location of the file and
  // not from that of a symlink to it. The result is "" both when there are no folders and when the
  // first one has no local path.
  auto n = NormalizePathForComparison(workspace_file);
  auto folders = CollectWorkspaceFileFolders(n ? *n : workspace_file);
  return folders.empty() ? std::string() : folders.front();
}

bool WorkspaceFileContainsFolder(const std::string& workspace_file, const std::string& target_folder, bool remote) {
  // A remote workspace file is not read here; the directory that holds it stands in for its
  // folders. /work/app/x.code-workspace thus matches the target /work/app.
  if (remote) return kit::DirName(workspace_file) == target_folder;
  auto folders = CollectWorkspaceFileFolders(workspace_file);
  return std::find(folders.begin(), folders.end(), target_folder) != folders.end();
}

core::Result<std::vector<WorkspaceEntry>> FindWorkspaces(const std::string& storage_dir,
                                                         const std::string& project_path,
                                                         const std::string& require) {
  auto normalized = NormalizePathForComparison(project_path);
  if (!normalized) return normalized.error().Wrap("failed to normalize project path");
  const std::string& P = *normalized;
  const std::string basename = kit::BaseName(P);
  // Filled only when the project is itself a .code-workspace file; otherwise it stays empty and
  // the last matching test below cannot succeed.
  std::vector<std::string> listed;
  if (P.ends_with(kCodeWorkspaceSuffix)) {
    listed = CollectWorkspaceFileFolders(P);
  }
  auto names = kit::ListDirNames(storage_dir, kit::DirNames::kFolders);
  if (!names) {
    return core::Error::New(fmt::format("failed to read workspace storage directory: open {}: {}", storage_dir,
                                        std::strerror(kit::ErrnoOf(names.error()))));
  }
  std::vector<WorkspaceEntry> out;
  for (const std::string& id : *names) {
    const std::string dir = kit::JoinPath(storage_dir, id);
    auto wj = ReadWorkspaceJSON(kit::JoinPath(dir, "workspace.json"));
    if (!wj) {
      log::Debug("Skipping workspace directory (no valid workspace.json)", {{"workspaceID", id}, {"error", wj.error()}});
      continue;
    }
    const std::string U = wj->PrimaryURI();
    if (U.empty()) {
      log::Debug("Skipping workspace directory (no workspace or folder URI)", {{"workspaceID", id}});
      continue;
    }
    auto R = URIToPath(U);
    if (!R) {
      log::Debug("Skipping workspace directory (invalid URI)", {{"workspaceID", id}, {"uri", U}, {"error", R.error()}});
      continue;
    }
    // C is the form used for comparing and falls back to the raw path if normalising fails, so the
    // entry is still tested.
    std::string C = *R;
    if (auto n = NormalizePathForComparison(*R)) {
      C = *n;
    } else {
      log::Debug("Failed to normalize workspace path", {{"workspaceID", id}, {"path", *R}, {"error", n.error()}});
    }
    const bool remote = kit::IsRemoteURIRequiringBasenameMatch(U);
    bool match = C == P;
    // A remote path need not exist on this machine, so its last component is enough: remote
    // /work/app matches local /home/a/app.
    if (!match && remote && kit::BaseName(C) == basename) {
      match = true;
      log::Info("Matched remote workspace by folder basename",
                {{"workspaceID", id}, {"workspaceURI", U}, {"localPath", P}, {"remotePath", C}});
    }
    // Covers a project folder that was opened as part of a multi-root workspace. The equality test
    // runs first, so the workspace file is read only for entries still unmatched.
    if (!match && !wj->Workspace.empty() && WorkspaceFileContainsFolder(C, P, remote)) {
      match = true;
      log::Debug("Matched workspace by multi-root folder reference",
                 {{"workspaceID", id}, {"workspaceFile", C}, {"targetFolder", P}});
    }
    // The reverse case: the project is a workspace file and the entry is one of its folders. The
    // test for an empty C keeps the "" places in listed from matching.
    if (!match && std::find(listed.begin(), listed.end(), C) != listed.end() && !C.empty()) {
      match = true;
      log::Debug("Matched workspace entry by folder listed in .code-workspace",
                 {{"workspaceID", id}, {"folder", C}, {"workspaceFile", P}});
    }
    if (!match) continue;
    if (!require.empty()) {
      struct stat st {};
      // Tests mere existence, so a directory satisfies it as well as a file.
      if (::stat(kit::JoinPath(dir, require).c_str(), &st) != 0) {
        log::Debug("Workspace match skipped (required artifact missing)", {{"workspaceID", id}, {"require", require}});
        continue;
      }
    }
    // Stores the path from the URI, not the normalised C. SelectPrimary relies on this to tell an
    // exact spelling from one that matched only after normalising.
    out.push_back(WorkspaceEntry{id, dir, U, *R});
  }
  return out;
}

std::optional<WorkspaceEntry> SelectPrimary(const std::vector<WorkspaceEntry>& entries,
                                            const std::string& project_path) {
  if (entries.empty()) return std::nullopt;
  std::vector<const WorkspaceEntry*> candidates;
  if (auto P = NormalizePathForComparison(project_path)) {
    for (const auto& e : entries) {
      if (e.ResolvedPath == *P) candidates.push_back(&e);
    }
    // Narrowing makes sense only when some entries are exact and others are not. If none or all
    // are, the list is cleared here and refilled with all entries below.
    if (!candidates.empty() && candidates.size() != entries.size()) {
      log::Debug("Preferring case-exact workspace entries",
                 {{"projectPath", project_path},
                  {"exactCount", static_cast<int64_t>(candidates.size())},
                  {"totalCount", static_cast<int64_t>(entries.size())}});
    } else {
      candidates.clear();
    }
  }
  if (candidates.empty()) {
    for (const auto& e : entries) candidates.push_back(&e);
  }
  // Returns false and leaves out untouched when the entry has no readable database, so such an
  // entry cannot replace the current best.
  auto mtime = [](const WorkspaceEntry& e, int64_t& out) {
    struct stat st {};
    if (::stat(e.StateDBPath().c_str(), &st) != 0) return false;
    out = kit::ModNanos(st);
    return true;
  };
  const WorkspaceEntry* best = candidates.front();
  int64_t best_time = 0;
  // If the first candidate has no database, best_time stays 0 and a later one with a positive time
  // wins. With times 0, 50 and 50 the second is chosen, because a tie keeps the earlier entry. If
  // none has a database, the first is returned.
  mtime(*best, best_time);
  for (size_t i = 1; i < candidates.size(); ++i) {
    int64_t t = 0;
    if (mtime(*candidates[i], t) && t > best_time) {
      best = candidates[i];
      best_time = t;
    }
  }
  // Returns a copy, as best points into the caller's vector.
  return *best;
}

}  // namespace vellumark::vscode
