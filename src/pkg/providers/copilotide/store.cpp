/*
 * Locates each supported editor's workspace storage on disk and finds the workspace directories in
 * it that belong to a project. WorkspaceStorageRoot picks a candidate root from an override, the
 * Windows side under WSL, or the home directory; GetWorkspaceStoragePath passes it on when it
 * exists, and the project lookups search below it. The overrides sit in one process-wide map
 * behind a mutex, so they have to be set before the lookups that should see them. The remaining
 * functions build paths inside a workspace directory, list its chat files or prepare the debug
 * directory.
 */
#include "pkg/providers/copilotide/store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "pkg/core/home.h"
#include "pkg/log/log.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::copilotide {

const Variant& VariantVSCode() {
  static const Variant v{"copilotide", "VS Code", "Code", "code", "Visual Studio Code"};
  return v;
}
const Variant& VariantInsiders() {
  static const Variant v{"copilotide-insiders", "VS Code Insiders", "Code - Insiders", "code-insiders",
                         "Visual Studio Code - Insiders"};
  return v;
}
const Variant& VariantVSCodium() {
  static const Variant v{"copilotide-vscodium", "VSCodium", "VSCodium", "codium", "VSCodium"};
  return v;
}
const Variant& VariantVSCodiumInsiders() {
  static const Variant v{"copilotide-vscodium-insiders", "VSCodium Insiders", "VSCodium - Insiders", "codium-insiders",
                         "VSCodium - Insiders"};
  return v;
}
// The vector holds copies, so an element's address differs from that of VariantVSCode() and its
// siblings; tell variants apart by ID, not by pointer.
const std::vector<Variant>& AllVariants() {
  static const std::vector<Variant> all{VariantVSCode(), VariantInsiders(), VariantVSCodium(),
                                        VariantVSCodiumInsiders()};
  return all;
}
// The pointer refers to an element of the static vector in AllVariants, so it stays valid for the
// rest of the program and the caller doesn't own it. An unknown ID gives nullptr.
const Variant* FindVariant(const std::string& id) {
  for (const auto& v : AllVariants()) {
    if (v.ID == id) return &v;
  }
  return nullptr;
}

namespace {

// Guards the override map. Overrides() doesn't lock by itself, so its callers take this mutex
// first.
std::mutex g_mu;
std::map<std::string, std::string>& Overrides() {
  static std::map<std::string, std::string> m;
  return m;
}
// Returns a copy, so the result can be used after the lock is released. An override set to ""
// looks the same as none at all.
std::string OverrideFor(const std::string& id) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = Overrides().find(id);
  return it == Overrides().end() ? std::string() : it->second;
}

// True for a file as well as a directory. Any stat failure, such as a parent that can't be
// entered, counts as absent.
bool PathExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

void SetUserDataDirOverride(const std::string& variant_id, const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mu);
  Overrides()[variant_id] = dir;
}

void ClearUserDataDirOverridesForTest() {
  std::lock_guard<std::mutex> lock(g_mu);
  Overrides().clear();
}

// The sources are tried in order: the override, the Windows side under WSL, then the native path.
// With home /home/u and the data directory Code, the last one gives
// /home/u/.config/Code/User/workspaceStorage. That path is returned without a check that it
// exists, which is why callers test it themselves.
std::string WorkspaceStorageRoot(const Variant& v) {
  const std::string ov = OverrideFor(v.ID);
  if (!ov.empty()) {
    auto [cand, use] = kit::ResolveUserDataDirOverride(ov, v.ID, {"User", "workspaceStorage"});
    // An override that the kit does not mark as usable is passed over and the default lookup goes
    // on, so the root can differ from the configured one.
    if (use) return cand;
  }
  const std::string h = core::HomeDir(core::HomeLookup::kEnvOnly);
  if (h.empty()) return {};
  if (kit::IsWSL()) {
    log::Debug("Detected WSL environment, checking Windows filesystem");
    std::string p = kit::FindWindowsAppDataPathFromWSL({v.DataDirName, "User", "workspaceStorage"});
    if (!p.empty()) return p;
    log::Debug("No workspace storage found on Windows side, trying native Linux path");
  }
  return kit::JoinPath({h, ".config", v.DataDirName, "User", "workspaceStorage"});
}

std::string GetWorkspaceStoragePath(const Variant& v) {
  std::string root = WorkspaceStorageRoot(v);
  if (!root.empty() && PathExists(root)) {
    log::Debug("Found workspace storage", {{"provider", v.ID}, {"path", root}});
    return root;
  }
  // Read again only to choose the log message: a configured override with no storage behind it
  // deserves a warning, while a missing default is only a debug note. An override together with an
  // empty root logs nothing here.
  const std::string ov = OverrideFor(v.ID);
  if (!root.empty() && !ov.empty()) {
    log::Warn("Workspace storage missing at both override and OS-default paths; provider will be idle until restart",
              {{"provider", v.ID}, {"override", ov}, {"osDefault", root}});
  } else if (ov.empty()) {
    log::Debug("Workspace storage directory does not exist", {{"path", root}});
  }
  return {};
}

// Stops at the first workspace folder with a chatSessions entry and does not look inside it, so an
// empty chatSessions directory counts too. A root that can't be listed gives false.
bool HasAnyChatSessions(const Variant& v) {
  std::string root = GetWorkspaceStoragePath(v);
  if (root.empty()) return false;
  auto names = kit::ListDirNames(root, kit::DirNames::kFolders);
  if (!names) return false;
  for (const std::string& name : *names) {
    struct stat cs {};
    // lstat checks the entry itself, so a symlink named chatSessions counts even when its target
    // is gone.
    if (::lstat(GetChatSessionsPath(kit::JoinPath(root, name)).c_str(), &cs) == 0) return true;
  }
  return false;
}

// The root is returned along with the error so that the caller can still name the path. It is
// empty only when no root could be resolved.
std::pair<std::string, core::Error> CheckWorkspaceStorage(const Variant& v) {
  std::string root = WorkspaceStorageRoot(v);
  if (root.empty()) {
    return {"", core::Error::New(fmt::format("cannot resolve workspace storage directory for {}", v.AppName))};
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return {root, kit::NewOSError("stat", root, errno)};
  if (!S_ISDIR(st.st_mode)) {
    return {root, core::Error::New(fmt::format("workspace storage path is not a directory: {}", root))};
  }
  // One entry read tells whether the folder can be listed; a whole listing would not say more.
  DIR* d = ::opendir(root.c_str());
  if (!d) return {root, kit::NewOSError("open", root, errno)};
  // readdir returns null both at the end of the directory and on failure, and only errno tells
  // them apart, so it is cleared first. An empty directory therefore passes.
  errno = 0;
  ::readdir(d);
  // Saved before closedir, which may overwrite errno.
  int rerr = errno;
  if (::closedir(d) != 0) {
    log::Warn("Failed to close workspace storage during check", {{"path", root}, {"error", std::strerror(errno)}});
  }
  if (rerr != 0) return {root, kit::NewOSError("readdirent", root, rerr)};
  return {root, {}};
}

std::string GetChatSessionsPath(const std::string& workspace_dir) { return kit::JoinPath(workspace_dir, "chatSessions"); }
std::string GetChatEditingSessionsPath(const std::string& workspace_dir) {
  return kit::JoinPath(workspace_dir, "chatEditingSessions");
}
std::string GetStateFilePath(const std::string& workspace_dir, const std::string& session_id) {
  return kit::JoinPath({workspace_dir, "chatEditingSessions", session_id, "state.json"});
}
std::string GetWorkspaceMetadataPath(const std::string& workspace_dir) {
  return kit::JoinPath(workspace_dir, "workspace.json");
}

core::Result<std::string> EnsureDebugDirectory(const std::string& session_id) {
  auto dir = kit::GetDebugDir(session_id);
  if (!dir) return dir.error().Wrap("failed to create debug directory");
  if (auto err = kit::MkdirDebugDir(*dir)) return err.Wrap("failed to create debug directory");
  return *dir;
}

// A successful result holds at least one workspace, because an empty match is turned into an error
// below. FindWorkspaceForProject relies on this when it dereferences the primary entry.
core::Result<std::vector<vscode::WorkspaceEntry>> FindAllWorkspacesForProject(const Variant& v,
                                                                            const std::string& project_path,
                                                                            bool require_chat_sessions) {
  std::string storage = GetWorkspaceStoragePath(v);
  if (storage.empty()) return core::Error::New("workspace storage directory not found");
  auto found = vscode::FindWorkspaces(storage, project_path, require_chat_sessions ? "chatSessions" : "");
  if (!found) return found.error();
  if (found->empty()) {
    return core::Error::New(fmt::format(
        "no workspace found for project path {} (searched VS Code workspace storage in {}; open the folder in VS "
        "Code once to create one)",
        project_path, storage));
  }
  return found;
}

core::Result<vscode::WorkspaceEntry> FindWorkspaceForProject(const Variant& v, const std::string& project_path,
                                                             bool require_chat_sessions) {
  auto all = FindAllWorkspacesForProject(v, project_path, require_chat_sessions);
  if (!all) return all.error();
  auto primary = vscode::SelectPrimary(*all, project_path);
  log::Debug("Found matching workspace",
             {{"workspaceID", primary->ID}, {"projectPath", project_path}, {"workspaceURI", primary->URI}});
  return *primary;
}

// Returns the project's existing workspace, with or without chats, and mints one only when that
// lookup fails for whatever reason. The storage root itself is never created here: if it is
// missing, the editor is taken as unused on this machine and an error comes back.
core::Result<vscode::WorkspaceEntry> EnsureWorkspaceForReconstruction(const Variant& v,
                                                                      const std::string& project_path) {
  auto found = FindWorkspaceForProject(v, project_path, false);
  if (found) return found;
  auto abs = kit::AbsPath(project_path);
  if (!abs) return abs.error().Wrap("failed to get absolute path");
  auto canonical = kit::GetCanonicalPath(*abs);
  // The canonical path is preferred; if it can't be worked out, the absolute path is used instead
  // of failing.
  std::string folder = canonical ? *canonical : *abs;
  std::string root = WorkspaceStorageRoot(v);
  if (root.empty()) return core::Error::New(fmt::format("cannot locate {} workspace storage on this machine", v.AppName));
  if (!PathExists(root)) {
    return core::Error::New(
        fmt::format("{} does not appear to have been used on this machine (no workspace storage at {})", v.AppName, root));
  }
  return vscode::MintWorkspace(root, folder);
}

core::Result<std::vector<std::string>> LoadAllSessionFiles(const std::string& workspace_dir) {
  const std::string dir = GetChatSessionsPath(workspace_dir);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    log::Debug("No chatSessions directory (no chats yet)", {{"path", dir}});
    return std::vector<std::string>{};
  }
  // Its own loop, not the kit's listing: a read error part-way through fails
  // the whole listing here ("readdir"), where the kit's would end it quietly.
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return kit::NewOSError("open", dir, ec.value()).Wrap("failed to read chat sessions directory");
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps a failed type check on one entry from ending the listing through
    // ec. Such an entry is treated as a non-directory and still judged by its name.
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    std::string name = it->path().filename().string();
    if (name.ends_with(".json") || name.ends_with(".jsonl")) names.push_back(std::move(name));
  }
  // A failed increment leaves the iterator equal to end, so the loop may finish without reaching
  // its own check; this one catches the error.
  if (ec) return kit::NewOSError("readdir", dir, ec.value()).Wrap("failed to read chat sessions directory");
  // Directory order is unspecified, so sorting makes the result repeatable. A session stored in
  // both forms appears twice, a.json before a.jsonl.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(kit::JoinPath(dir, n));
  log::Debug("Found session files", {{"count", out.size()}, {"workspace", workspace_dir}});
  return out;
}

}  // namespace vellumark::providers::copilotide
