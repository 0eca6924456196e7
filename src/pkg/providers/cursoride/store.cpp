/*
 * Resolves where the Cursor editor keeps its global database and workspace storage, and decides
 * which composers belong to a project. Path lookups try the user-data override first, then the
 * Windows side under WSL, then the folder under $HOME. Project matching joins two sources: the
 * composer IDs listed in each matching workspace's own database, and the global composer records
 * whose workspace identifier points at the project. Lookups from the functions below go through
 * the replaceable function objects, so a substitute there changes their results too. The override
 * and the cached composer records are shared state, each behind its own mutex.
 */
#include "pkg/providers/cursoride/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <fmt/core.h>

#include "pkg/core/home.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/providers/cursoride/transcript.h"

namespace vellumark::providers::cursoride {

namespace {

// Guards g_override. An empty string means that no override is set.
std::mutex g_override_mu;
std::string g_override;

std::string OverrideDir() {
  std::lock_guard<std::mutex> lock(g_override_mu);
  return g_override;
}

// $HOME alone: this store root has always been placed without the
// password-database fallback.
core::Result<std::string> HomeDir() {
  return kit::KnownHomeDir("failed to get user home directory: $HOME is not defined", core::HomeLookup::kEnvOnly);
}

// Any stat failure counts as absent, a permission error included, so callers that must tell the
// cases apart pass err. It is written only on failure, and symlinks are followed to their target.
bool Exists(const std::string& p, int* err = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (err) *err = errno;
  return false;
}

core::Result<std::string> DefaultGlobalDatabasePath() {
  const std::string ov = OverrideDir();
  if (!ov.empty()) {
    // An override the resolver does not accept is not an error: the lookup goes on to the default
    // places.
    auto [cand, use] = kit::ResolveUserDataDirOverride(ov, "cursoride", {"User", "globalStorage", "state.vscdb"});
    if (use) return cand;
  }
  auto home = HomeDir();
  if (!home) return home.error();
  // The Windows side goes first under WSL; a miss there falls through to the Linux path.
  if (kit::IsWSL()) {
    log::Debug("Detected WSL environment, checking Windows filesystem for Cursor global database");
    std::string p = kit::FindWindowsAppDataPathFromWSL({"Cursor", "User", "globalStorage", "state.vscdb"});
    if (!p.empty()) return p;
    log::Debug("No global database found on Windows side, trying native Linux path");
  }
  std::string def = kit::JoinPath({*home, ".config", "Cursor", "User", "globalStorage", "state.vscdb"});
  int e = 0;
  if (Exists(def, &e)) {
    log::Debug("Found Cursor IDE global database", {{"path", def}});
    return def;
  }
  if (!ov.empty()) {
    log::Warn("Cursor global database missing at both override and OS-default paths; provider will be idle until restart",
              {{"override", ov}, {"osDefault", def}});
  }
  // The cause stays an OS error, so that a missing database is classified
  // as not found.
  return kit::NewOSError("stat", def, e)
      .Wrap(fmt::format("cannot access global database at {} (if Cursor uses a custom user-data-dir, pass "
                        "--user-data-dir cursoride:<path>)",
                        def));
}

// Same search order as for the global database, but a failure ends in a plain error with the cause
// as text, not in a wrapped OS error.
core::Result<std::string> DefaultWorkspaceStoragePath() {
  const std::string ov = OverrideDir();
  if (!ov.empty()) {
    auto [cand, use] = kit::ResolveUserDataDirOverride(ov, "cursoride", {"User", "workspaceStorage"});
    if (use) return cand;
  }
  auto home = HomeDir();
  if (!home) return home.error();
  if (kit::IsWSL()) {
    log::Debug("Detected WSL environment, checking Windows filesystem for Cursor workspace storage");
    std::string p = kit::FindWindowsAppDataPathFromWSL({"Cursor", "User", "workspaceStorage"});
    if (!p.empty()) return p;
    log::Debug("No workspace storage found on Windows side, trying native Linux path");
  }
  std::string def = kit::JoinPath({*home, ".config", "Cursor", "User", "workspaceStorage"});
  log::Debug("Checking if workspace storage directory exists", {{"path", def}});
  int e = 0;
  if (Exists(def, &e)) {
    log::Debug("Found Cursor IDE workspace storage", {{"path", def}});
    return def;
  }
  // ENOENT and ENOTDIR both mean that the folder is not there, which gets the hint about a custom
  // user-data-dir. Other causes, such as EACCES, are reported below with the system's own text.
  if (e == ENOENT || e == ENOTDIR) {
    if (!ov.empty()) {
      log::Warn(
          "Cursor workspace storage missing at both override and OS-default paths; provider will be idle until restart",
          {{"override", ov}, {"osDefault", def}});
    } else {
      log::Debug("Workspace storage directory does not exist", {{"path", def}});
    }
    return core::Error::New(fmt::format(
        "workspace storage directory not found at {} (has Cursor IDE been used? if it uses a custom user-data-dir, "
        "pass --user-data-dir cursoride:<path>)",
        def));
  }
  log::Debug("Failed to access workspace storage directory", {{"path", def}, {"error", std::strerror(e)}});
  return core::Error::New(fmt::format("failed to access workspace storage directory: stat {}: {}", def, std::strerror(e)));
}

core::Result<vscode::WorkspaceEntry> DefaultFindWorkspaceForProject(const std::string& project_path) {
  auto all = FindAllWorkspacesForProject(project_path);
  if (!all) return all.error();
  // The dereference relies on FindAllWorkspacesForProject turning an empty match list into an
  // error, so the list has at least one entry here.
  return *vscode::SelectPrimary(*all, project_path);
}

}  // namespace

// These start out as the defaults above. Replacing GetWorkspaceStoragePath also redirects the
// default FindWorkspaceForProject, which reaches it through FindAllWorkspacesForProject.
std::function<core::Result<std::string>()> GetGlobalDatabasePath = DefaultGlobalDatabasePath;
std::function<core::Result<std::string>()> GetWorkspaceStoragePath = DefaultWorkspaceStoragePath;
std::function<core::Result<vscode::WorkspaceEntry>(const std::string&)> FindWorkspaceForProject =
    DefaultFindWorkspaceForProject;

// Takes effect at the next path lookup, since the default lookups read the override afresh each
// time. An empty dir clears it.
void SetUserDataDirOverride(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_override_mu);
  g_override = dir;
}

core::Result<std::vector<vscode::WorkspaceEntry>> FindAllWorkspacesForProject(const std::string& project_path) {
  auto storage = GetWorkspaceStoragePath();
  if (!storage) return storage.error().Wrap("failed to get workspace storage path");
  auto found = vscode::FindWorkspaces(*storage, project_path, "state.vscdb");
  if (!found) return found.error();
  // No match is an error, not an empty list; DefaultFindWorkspaceForProject depends on that.
  if (found->empty()) return core::Error::New("no workspace found for project path: " + project_path);
  log::Debug("Found all matching workspaces", {{"projectPath", project_path}, {"matchCount", found->size()}});
  return found;
}

core::Result<vscode::WorkspaceEntry> EnsureWorkspaceForProject(const std::string& project_path) {
  auto found = FindWorkspaceForProject(project_path);
  if (found) return found;
  // Reached on any lookup failure, not just on no match. If the storage path itself was the cause,
  // asking for it again returns that error and nothing is minted.
  auto storage = GetWorkspaceStoragePath();
  if (!storage) return storage.error();
  // The editor records a folder under its canonical path when it opens it,
  // so the entry is minted for that path; the path as passed (a symlink, a
  // trailing slash) would name an entry the editor never reads.
  auto canonical = kit::GetCanonicalPath(project_path);
  return vscode::MintWorkspace(*storage, canonical ? *canonical : project_path);
}

// Merges the lists in the order of the entries, keeping the first occurrence of an ID. A workspace
// whose database can't be read is logged and left out, so one bad database does not lose the
// others.
std::vector<std::string> LoadComposerIDsFromAllWorkspaces(const std::vector<vscode::WorkspaceEntry>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& e : entries) {
    auto ids = LoadWorkspaceComposerIDs(e.StateDBPath());
    if (!ids) {
      log::Warn("Failed to load composer IDs from workspace", {{"workspaceID", e.ID}, {"error", ids.error()}});
      continue;
    }
    for (auto& id : *ids) {
      // The insert copies id into seen before the move empties it, so the two steps can't be
      // swapped.
      if (seen.insert(id).second) out.push_back(std::move(id));
    }
  }
  return out;
}

// An ID match is enough by itself; the path is compared only when the ID is not among
// workspace_ids. With workspace_ids {"ws1"}, a composer with ID "zz" still belongs if its FsPath
// normalizes to the project's path. The caller must pass normalized_project already normalized, as
// only the composer's side is normalized here.
bool ComposerBelongsToProject(const ComposerData& c, const std::vector<std::string>& workspace_ids,
                              const std::string& normalized_project) {
  if (!c.WorkspaceIdentifier) return false;
  if (std::find(workspace_ids.begin(), workspace_ids.end(), c.WorkspaceIdentifier->ID) != workspace_ids.end()) {
    return true;
  }
  if (c.WorkspaceIdentifier->FsPath && !c.WorkspaceIdentifier->FsPath->empty()) {
    auto n = vscode::NormalizePathForComparison(*c.WorkspaceIdentifier->FsPath);
    // A path that can't be normalized is compared as recorded.
    return (n ? *n : *c.WorkspaceIdentifier->FsPath) == normalized_project;
  }
  return false;
}

namespace {

// The records read for project matching, kept while the database and its
// write-ahead log are unchanged: reindex asks for one composer at a time, and
// reloading every composer per request would make it quadratic.
struct CachedComposers {
  std::string path;
  std::vector<int64_t> stamp;
  // Shared, so a caller can go on reading its map after another call has replaced the cache entry.
  std::shared_ptr<const ComposerMap> composers;
};
std::mutex g_cache_mu;
CachedComposers g_cache;

// Four numbers per file, the database first and then its write-ahead log. A file that can't be
// stat'ed gives four times -1, so a log that appears or vanishes changes the stamp too. A
// 4096-byte database without a log gives {4096, seconds, nanoseconds, inode, -1, -1, -1, -1}. The
// inode tells a replaced file from the old one even at equal size and time.
std::vector<int64_t> StampOf(const std::string& db) {
  std::vector<int64_t> out;
  for (const std::string& p : {db, db + "-wal"}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      out.insert(out.end(), {-1, -1, -1, -1});
      continue;
    }
    out.insert(out.end(), {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                           static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ino)});
  }
  return out;
}

core::Result<std::shared_ptr<const ComposerMap>> ComposersForMatching(const std::string& global_db) {
  // Taken before the load: if a write lands while the records are read, the cache holds the older
  // stamp and the next call reloads. A stamp taken afterwards could mark old records as current.
  const auto stamp = StampOf(global_db);
  {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    if (g_cache.composers && g_cache.path == global_db && g_cache.stamp == stamp) return g_cache.composers;
  }
  // The lock is not held during the load, so two threads may both load and the later one to finish
  // fills the cache. A failed load returns before the cache is touched.
  auto all = LoadAllComposerData(global_db, false);
  if (!all) return all.error();
  auto shared = std::make_shared<const ComposerMap>(std::move(*all));
  std::lock_guard<std::mutex> lock(g_cache_mu);
  g_cache = {global_db, stamp, shared};
  return shared;
}

}  // namespace

// Workspace-listed IDs come first, then the global records that match by workspace ID or path,
// without duplicates. If ws1 lists "listed" twice and a global record "by-id" names ws1, the
// result is "listed", "by-id".
core::Result<std::vector<std::string>> FindProjectComposerIDs(const std::string& global_db,
                                                              const std::string& project_path,
                                                              const std::vector<vscode::WorkspaceEntry>& entries) {
  auto all = ComposersForMatching(global_db);
  // Not fatal: the IDs listed by the workspaces are still returned.
  if (!all) {
    log::Warn("Failed to load global composer data for workspaceIdentifier matching", {{"error", all.error()}});
  }
  std::vector<std::string> ids = LoadComposerIDsFromAllWorkspaces(entries);
  std::unordered_set<std::string> seen(ids.begin(), ids.end());
  auto n = vscode::NormalizePathForComparison(project_path);
  const std::string P = n ? *n : project_path;
  std::vector<std::string> ws_ids;
  for (const auto& e : entries) ws_ids.push_back(e.ID);
  if (all) {
    for (const auto& [id, c] : **all) {
      if (!seen.count(id) && ComposerBelongsToProject(c, ws_ids, P)) {
        seen.insert(id);
        ids.push_back(id);
      }
    }
  }
  log::Debug("Resolved project composer IDs", {{"count", ids.size()}, {"projectPath", project_path}});
  return ids;
}

// Maps workspace folder names and composer IDs to project paths. Only a storage folder that can't
// be listed fails the scan; a bad workspace inside it is skipped.
core::Result<WorkspacePathIndex> ScanWorkspaceDir(const std::string& storage) {
  WorkspacePathIndex idx;
  auto names = kit::ListDirNames(storage, kit::DirNames::kFolders);
  if (!names) {
    return core::Error::New(fmt::format("failed to read workspace storage: open {}: {}", storage,
                                        std::strerror(kit::ErrnoOf(names.error()))));
  }
  for (const auto& name : *names) {
    const std::string dir = kit::JoinPath(storage, name);
    auto wj = vscode::ReadWorkspaceJSON(kit::JoinPath(dir, "workspace.json"));
    if (!wj) {
      log::Debug("Skipping workspace (no valid workspace.json)", {{"workspace", name}, {"error", wj.error()}});
      continue;
    }
    const std::string uri = wj->PrimaryURI();
    if (uri.empty()) continue;
    auto path = vscode::URIToPath(uri);
    if (!path) {
      log::Debug("Skipping workspace (unresolvable URI)", {{"workspace", name}, {"uri", uri}, {"error", path.error()}});
      continue;
    }
    std::string p = *path;
    // When workspace.json names a workspace file, the path so far is that file's, so its first
    // folder takes its place. If no folder is found, the file's own path stays. Remote URIs that
    // need basename matching keep their path as it is.
    if (!wj->Workspace.empty() && !kit::IsRemoteURIRequiringBasenameMatch(uri)) {
      std::string first = vscode::FirstWorkspaceFolder(p);
      if (!first.empty()) p = first;
    }
    // Recorded before the database is looked at, so a workspace with a missing or unreadable
    // database still maps to its path.
    idx.ByWorkspaceID[name] = p;
    const std::string db = kit::JoinPath(dir, "state.vscdb");
    if (!Exists(db)) continue;
    auto ids = LoadWorkspaceComposerIDs(db);
    if (!ids) {
      log::Warn("Failed to load composer IDs from workspace", {{"workspace", name}, {"error", ids.error()}});
      continue;
    }
    // emplace keeps an existing entry, so a composer listed by several workspaces stays with the
    // first one scanned.
    for (const auto& id : *ids) idx.ByComposer.emplace(id, p);
  }
  log::Debug("Scanned all workspaces for project paths",
             {{"workspaceCount", idx.ByWorkspaceID.size()}, {"composerCount", idx.ByComposer.size()}});
  return idx;
}

core::Result<WorkspacePathIndex> ScanAllWorkspacePaths() {
  auto storage = GetWorkspaceStoragePath();
  if (!storage) {
    log::Debug("Workspace storage not found, no Cursor IDE sessions");
    // Storage that can't be located yields an empty index and success, while storage that is
    // located but can't be listed is an error from ScanWorkspaceDir.
    return WorkspacePathIndex{};
  }
  return ScanWorkspaceDir(*storage);
}

}  // namespace vellumark::providers::cursoride
