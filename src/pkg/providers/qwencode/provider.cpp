/*
 * Decides which Qwen Code chats belong to a project and turns them into sessions for delivery. A
 * project path is first made into a workspace, then into its Qwen directory, then into chat files.
 * ListProject names the files and ReadItem reads one of them, with the listing carrying the
 * resolved project between the two; the reads by ID and by path go their own way. All three reads
 * end in ConvertToAgentChatSession, which refuses empty chats and unsafe IDs. An empty pointer
 * from the reads by ID and path means no session, while an error means the lookup or read failed.
 */
#include "pkg/providers/qwencode/provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/spi/delivery.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::qwencode {

namespace {

void PrintDetectionHelp(const core::Error& err) {
  if (auto* pe = err.As<QwenPathError>()) {
    if (pe->Kind == "project_missing") {
      log::UserWarn("No Qwen Code data found for this project (expected {}).", pe->Path);
      if (pe->KnownDirs.empty()) {
        log::UserMessage("No Qwen projects detected yet under ~/.qwen/projects.\n");
      } else {
        std::string list;
        for (const auto& n : pe->KnownDirs) list += (list.empty() ? "" : ", ") + n;
        log::UserMessage("Known Qwen project directories: {}\n", list);
      }
      log::UserMessage("Start a Qwen Code session from your repo so the provider can pick it up.\n");
      return;
    }
    // Every path error of a kind other than `project_missing` ends up here, so a new kind would
    // need its own branch above to get a fitting text.
    log::UserWarn("Qwen projects directory missing ({}).", pe->Path);
    log::UserMessage("Run Qwen Code once (e.g., `qwen`) so ~/.qwen/projects is created, then rerun this command.\n");
    return;
  }
  log::UserWarn("Qwen Code detection failed: {}", err.Text());
}

core::Error WriteDebugRawFiles(const QwenSession& s) {
  // The ID names the debug directory, so it is checked before a path is made from it.
  if (!SafeSessionID(s.ID)) return core::Error::Format("invalid Qwen session id {}", encoding::Quote(s.ID));
  auto dir = kit::GetDebugDir(s.ID);
  if (!dir) return dir.error();
  std::vector<std::string_view> raw;
  raw.reserve(s.Records.size());
  for (const auto& r : s.Records) raw.push_back(s.RawRecord(r));
  return kit::WriteDebugRecords(*dir, raw);
}

// lstat: 1 regular file, 0 absent or not a regular file, error otherwise.
core::Result<bool> IsRegularNoFollow(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
    // Other failures, such as a denied search permission, stay errors.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return kit::NewOSError("lstat", path, errno);
  }
  return S_ISREG(st.st_mode);
}

}  // namespace

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

// Both tests must pass: the ID has to be a valid file name, and ValidateSessionID has to return no
// error, hence the negation.
bool SafeSessionID(const std::string& id) { return ValidSessionFilename(id) && !kit::ValidateSessionID(id); }

// Takes the session by value because its raw text is moved into the result; callers here move
// theirs in. Each refusal is logged and gives no session instead of an error, so one bad chat does
// not stop a caller's loop.
std::optional<spi::AgentChatSession> ConvertToAgentChatSession(QwenSession s, const std::string& workspace_root,
                                                               bool debug_raw) {
  if (s.FirstRealUserText().empty()) {
    log::Debug("convertToAgentChatSession: Skipping empty session", {{"sessionId", s.ID}});
    return std::nullopt;
  }
  // The ID comes from the file's contents and names history files, index
  // rows and the agent's resume argument: one read as an option or a path
  // never gets there.
  if (!SafeSessionID(s.ID)) {
    log::Warn("convertToAgentChatSession: Invalid session id", {{"path", s.FilePath}});
    return std::nullopt;
  }
  std::string root = workspace_root;
  // The workspace is the caller's path, else the directory recorded in the chat, else the default
  // project path. The last can fail, and then there is no session.
  if (root.empty()) root = s.Cwd;
  if (root.empty()) {
    auto cwd = DefaultProjectPath("");
    if (!cwd) {
      log::Error("convertToAgentChatSession: No workspace", {{"error", cwd.error()}});
      return std::nullopt;
    }
    root = *cwd;
  }
  auto data = GenerateAgentSession(s, root);
  if (!data) {
    log::Error("convertToAgentChatSession: failed to generate session data", {{"sessionId", s.ID}, {"error", data.error()}});
    return std::nullopt;
  }
  data->Slug = QwenSlug(s);
  // Has to run before the raw text is moved away below, as the debug records are taken from the
  // session. A failed write is only logged; the session is still delivered.
  if (debug_raw) {
    if (auto err = WriteDebugRawFiles(s)) {
      auto dir = kit::GetDebugDir(s.ID);
      log::Warn("convertToAgentChatSession: failed to write debug files",
                {{"sessionId", s.ID}, {"path", dir ? *dir : std::string()}, {"error", err}});
    }
  }
  spi::AgentChatSession out;
  out.SessionID = s.ID;
  out.CreatedAt = s.StartTime;
  out.Slug = data->Slug;
  // Text ending in `}` becomes `}` plus a newline, while empty text and text already ending in a
  // newline stay as they are.
  if (!s.Raw.empty() && s.Raw.back() != '\n') s.Raw.push_back('\n');
  out.RawData = std::move(s.Raw);
  out.SessionData = std::make_shared<spi::schema::SessionData>(std::move(*data));
  return out;
}

std::optional<spi::SessionMetadata> ExtractQwenSessionMetadata(const QwenSession& s) {
  // The same two refusals as in the conversion, so a chat is not listed when the conversion would
  // turn it down for lack of a prompt or for its ID.
  if (s.FirstRealUserText().empty()) return std::nullopt;
  if (!SafeSessionID(s.ID)) {
    log::Warn("Qwen Code: skipping a session with an unsafe id", {{"path", s.FilePath}});
    return std::nullopt;
  }
  return spi::SessionMetadata{s.ID, s.StartTime, QwenSlug(s), QwenDisplayName(s)};
}

bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  auto project = DefaultProjectPath(project_path);
  if (!project) {
    log::Debug("DetectAgent: No workspace", {{"error", project.error()}});
    return false;
  }
  auto dir = ResolveQwenProjectDir(*project);
  if (!dir) {
    if (verbose) PrintDetectionHelp(dir.error());
    return false;
  }
  const std::string chats = kit::JoinPath(*dir, "chats");
  std::string list_error;
  // An unreadable or absent chats directory does not raise an error: its text goes to the debug
  // log and the answer is false.
  if (auto names = kit::ListDirNames(chats)) {
    for (const auto& n : *names) {
      if (!IsSessionFile(n)) continue;
      std::string path = kit::JoinPath(chats, n);
      auto reg = IsRegularNoFollow(path);
      // A file that cannot be examined or parsed is passed over, so one bad chat does not hide a
      // good one after it. The first chat with a real prompt and a matching directory settles the
      // answer.
      if (!reg || !*reg) continue;
      auto s = ParseSessionFile(path, true);
      if (s && !s->FirstRealUserText().empty() && SessionBelongsToProject(s->Cwd, *project)) return true;
    }
  } else {
    list_error = names.error().Text();
  }
  log::Debug("DetectAgent: No Qwen transcripts for this project", {{"path", chats}, {"error", list_error}});
  if (verbose) {
    log::UserMessage("Qwen Code data found at {} but no chats/*.jsonl files exist yet.\n", *dir);
    log::UserMessage("Start a Qwen Code session in this project so {} is created.\n", chats);
  }
  return false;
}

core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse) {
  auto project = DefaultProjectPath(project_path);
  if (!project) return project.error();
  auto dir = ResolveQwenProjectDir(*project);
  if (!dir) return dir.error();
  auto files = ChatFiles(*dir);
  if (!files) return files.error();
  kit::StoreListing listing{.project = *project};
  // Paths only: whether a chat belongs to the project is known once ReadItem has read its recorded
  // directory.
  for (auto& f : *files) listing.items.push_back({.path = std::move(f)});
  return listing;
}

kit::ItemRead Provider::ReadItem(const kit::StoreListing& listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  bool failed = false;
  auto s = ReadChat(item.path, false, &failed);
  // The flag lets the kit tell a failed read from a chat that merely gave no session.
  if (!s) return {.failed = failed};
  if (!SessionBelongsToProject(s->Cwd, listing.project)) {
    log::Debug("GetAgentChatSessions: Skipping another project", {{"sessionId", s->ID}, {"cwd", s->Cwd}});
    return {};
  }
  auto a = ConvertToAgentChatSession(std::move(*s), listing.project, options.debug_raw);
  // The update time must be copied out before the session is moved into the return value.
  if (a) item.updated = a->SessionData->UpdatedAt;
  return {std::move(a)};
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto project = DefaultProjectPath(project_path);
  if (!project) return project.error();
  auto dir = ResolveQwenProjectDir(*project);
  if (!dir) {
    // A missing Qwen directory means that the session does not exist, so it is no error; other
    // resolution failures are passed on.
    if (dir.error().As<QwenPathError>()) return spi::SessionPtr();
    return dir.error();
  }
  if (!SafeSessionID(session_id)) return spi::SessionPtr();
  const std::string path = kit::JoinPath({*dir, "chats", session_id + ".jsonl"});
  auto reg = IsRegularNoFollow(path);
  if (!reg) return reg.error();
  if (!*reg) return spi::SessionPtr();
  auto s = ParseSessionFile(path);
  if (!s) return s.error();
  // The file name alone is not trusted to identify the chat: a copy named `b.jsonl` that records
  // ID `a` is not returned for `b`.
  if (s->ID != session_id || !SessionBelongsToProject(s->Cwd, *project)) return spi::SessionPtr();
  return spi::ShareSession(ConvertToAgentChatSession(std::move(*s), *project, debug_raw));
}

// Unlike the read by ID, this one compares neither the ID nor the recorded directory with the
// request. The project path serves only as the workspace root, and an empty one falls back to the
// recorded directory.
core::Result<spi::SessionPtr> Provider::GetAgentChatSessionByPath(const std::string& native_path,
                                                                  const std::string& project_path, bool debug_raw) {
  auto reg = IsRegularNoFollow(native_path);
  if (!reg) return reg.error();
  if (!*reg) return spi::SessionPtr();
  auto s = ParseSessionFile(native_path);
  if (!s) {
    if (kit::IsNotExist(s.error())) return spi::SessionPtr();
    return s.error();
  }
  if (s->Records.empty()) return spi::SessionPtr();
  return spi::ShareSession(ConvertToAgentChatSession(std::move(*s), project_path, debug_raw));
}

}  // namespace vellumark::providers::qwencode
