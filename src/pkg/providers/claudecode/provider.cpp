#include "pkg/providers/claudecode/provider.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/spi/delivery.h"
#include "pkg/providers/claudecode/builder.h"
#include "pkg/core/memory.h"
#include "pkg/providers/claudecode/parser.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/claudecode/stream.h"
#include "pkg/providers/claudecode/watcher.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/scan.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/turns.h"
#include "pkg/spi/readpass.h"

namespace vellumark::providers::claudecode {

namespace schema = spi::schema;

namespace {

enum class FolderState { kDirectory, kMissing, kOther };

// A session whose raw data reaches the program's large-session size hands
// the memory its records held back to the system while it is built.
constexpr auto kLargeSessionBytes = static_cast<size_t>(core::kLargeSessionBytes);

FolderState StatFolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? FolderState::kMissing : FolderState::kOther;
  return S_ISDIR(st.st_mode) ? FolderState::kDirectory : FolderState::kOther;
}

}  // namespace

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

// ---- Delivering sessions ----

std::span<JSONLRecord> FilterWarmupMessages(std::span<JSONLRecord> records) {
  size_t i = 0;
  while (i < records.size() && IsTrue(records[i].Data, "isSidechain")) ++i;
  return records.subspan(i);
}

std::string BuildRawData(std::span<const JSONLRecord> records) {
  std::string out;
  size_t reserve = 0;
  for (const auto& r : records) reserve += r.RawJSON.size() + 1;
  out.reserve(reserve);
  encoding::EncodeOptions opts;
  opts.escape_html = true;
  opts.sort_keys = true;
  for (const auto& r : records) {
    if (!r.RawJSON.empty()) {
      out.append(r.RawJSON.view());
    } else {
      encoding::EncodeTo(out, r.Data, opts);
    }
    out.push_back('\n');
  }
  return out;
}

namespace {
// BuildRawData that frees each record's kept encoding once it is copied.
// Records without one are encoded first, so the result is allocated once at
// its exact size.
std::string TakeRawData(std::span<JSONLRecord> records) {
  encoding::EncodeOptions opts;
  opts.escape_html = true;
  opts.sort_keys = true;
  size_t size = 0;
  for (auto& r : records) {
    if (r.RawJSON.empty()) encoding::EncodeTo(r.RawJSON.Mutable(), r.Data, opts);
    size += r.RawJSON.size() + 1;
  }
  std::string out;
  out.reserve(size);
  // For a large session the freed encodings go back to the system as the
  // raw data grows, so the two are not both resident.
  const bool large = size >= kLargeSessionBytes;
  size_t since_release = 0;
  for (auto& r : records) {
    out.append(r.RawJSON.view());
    out.push_back('\n');
    since_release += r.RawJSON.size();
    r.RawJSON.Clear();
    if (large && since_release >= kLargeSessionBytes) {
      core::ReleaseFreedMemory();
      since_release = 0;
    }
  }
  return out;
}
}  // namespace

std::string FileSlugFromRootRecord(const std::string& session_uuid, std::span<const JSONLRecord> records) {
  std::string first = FindFirstUserMessage(records);
  log::Debug("FileSlugFromRootRecord: First user message", {{"sessionId", session_uuid}, {"message", first}});
  std::string slug = kit::GenerateFilenameFromUserMessage(first);
  log::Debug("FileSlugFromRootRecord: Generated slug", {{"sessionId", session_uuid}, {"slug", slug}});
  return slug;
}

std::optional<spi::AgentChatSession> ProcessSession(const std::string& session_uuid, std::span<JSONLRecord> records,
                                                    const std::string& workspace_root, bool debug_raw,
                                                    bool raw_data) {
  // The ID came from a transcript; it names history, debug and index
  // entries downstream, so an unsafe one is refused here.
  if (auto bad = kit::ValidateSessionID(session_uuid)) {
    log::Warn("Skipping session with an unsafe session ID", {{"sessionId", session_uuid}, {"error", bad}});
    return std::nullopt;
  }
  if (debug_raw) {
    if (auto err = WriteDebugRawFiles(session_uuid, records)) {
      auto dir = kit::GetDebugDir(session_uuid);
      log::Warn("Failed to write debug raw files",
                {{"sessionId", session_uuid}, {"path", dir ? *dir : std::string()}, {"error", err}});
    }
  }
  std::span<JSONLRecord> kept = FilterWarmupMessages(records);
  if (kept.empty()) {
    log::Debug("Skipping warmup-only session", {{"sessionId", session_uuid}});
    return std::nullopt;
  }
  const std::string* created = StrField(kept.front().Data, "timestamp");
  if (!created) return std::nullopt;
  std::string slug = FileSlugFromRootRecord(session_uuid, kept);
  // The raw data carries the "_cwd" that building writes into tool inputs:
  // those are set first, so the raw data can be made (freeing each record's
  // kept encoding) before the build, which then releases the records one by
  // one. A large session never holds its records, raw data and session data
  // in full at the same time. Without raw data the build sets each one
  // itself, to the same root: a pass of its own over every record would
  // only find them set.
  if (raw_data) SetToolInputCwd(kept, SessionWorkspaceRoot(kept, workspace_root));
  std::string created_at = *created;
  std::string raw = raw_data ? TakeRawData(records) : std::string();
  const bool large = raw.size() >= kLargeSessionBytes;
  if (large) core::ReleaseFreedMemory();
  auto sd = BuildAgentSession(session_uuid, kept, workspace_root, {.release_records = true});
  if (!sd) {
    log::Error("Failed to generate SessionData", {{"sessionId", session_uuid}, {"error", sd.error()}});
    return std::nullopt;
  }
  sd->Slug = slug;
  spi::AgentChatSession out;
  out.SessionID = session_uuid;
  out.CreatedAt = std::move(created_at);
  out.Slug = std::move(slug);
  out.SessionData = std::make_shared<const schema::SessionData>(std::move(sd).value());
  out.RawData = std::move(raw);
  return out;
}

core::Error VisitFolderSessions(const std::string& folder, const std::string& workspace_root, bool debug_raw,
                                const spi::ProgressCallback& progress,
                                const std::function<void(spi::AgentChatSession&&)>& visit, kit::ReadStats* stats) {
  JSONLParser parser;
  if (auto err = parser.ParseProjectSessionsWithProgress(folder, progress)) return err;
  if (stats) *stats += parser.Stats();
  for (Session& s : parser.Sessions()) {
    if (s.Records.empty()) continue;
    auto delivered = ProcessSession(s.SessionUuid, s.Records, workspace_root, debug_raw);
    // The records are not needed once the session is built.
    std::vector<JSONLRecord>().swap(s.Records);
    bool large = delivered && delivered->RawData.size() >= kLargeSessionBytes;
    if (delivered) visit(std::move(*delivered));
    if (large) core::ReleaseFreedMemory();
  }
  return {};
}

core::Result<std::vector<spi::AgentChatSession>> GetFolderSessions(const std::string& folder,
                                                                   const std::string& workspace_root,
                                                                   bool debug_raw,
                                                                   const spi::ProgressCallback& progress) {
  std::vector<spi::AgentChatSession> out;
  if (StatFolder(folder) == FolderState::kMissing) return out;
  if (debug_raw) {
    // Debug files are written for every threaded session, delivered or
    // not: the whole folder is threaded at once.
    auto err = VisitFolderSessions(folder, workspace_root, debug_raw, progress,
                                   [&](spi::AgentChatSession&& s) { out.push_back(std::move(s)); });
    if (err) return err;
    return out;
  }
  auto jobs = ListFolderSessionJobs(folder, workspace_root, {}, progress);
  if (!jobs) return jobs.error();
  for (auto& job : *jobs) {
    auto s = job.Build();
    job.Build = nullptr;
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

core::Result<spi::SessionPtr> GetFolderSession(const std::string& folder, const std::string& session_id,
                                               const std::string& workspace_root, bool debug_raw) {
  if (StatFolder(folder) == FolderState::kMissing) return spi::SessionPtr();
  // A read pass (reindex) reads session data only.
  if (spi::CurrentReadPass() && !debug_raw) return ReadFolderSession(folder, session_id, workspace_root);
  JSONLParser parser;
  if (auto err = parser.ParseSingleSession(folder, session_id)) {
    if (err.As<NoSessionError>()) return spi::SessionPtr();
    return err;
  }
  Session* s = parser.FindSession(session_id);
  if (!s || s->Records.empty()) return spi::SessionPtr();
  return spi::ShareSession(
      ProcessSession(s->SessionUuid, s->Records, workspace_root, debug_raw, spi::CurrentReadPass() == nullptr));
}

// ---- Provider operations ----

bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  auto folder = GetClaudeCodeProjectDir(project_path);
  if (!folder) {
    log::Debug("DetectAgent: Failed to get Claude Code project directory", {{"error", folder.error()}});
    return false;
  }
  if (StatFolder(*folder) == FolderState::kDirectory) {
    log::Debug("DetectAgent: Claude Code project found", {{"path", *folder}});
    return true;
  }
  log::Debug("DetectAgent: No Claude Code project found", {{"expected_path", *folder}});
  if (verbose) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    log::UserWarn("No Claude Code project found for this directory.\n");
    log::UserMessage("Claude Code hasn't created a project folder for your current directory yet.\n");
    log::UserMessage("This happens when Claude Code hasn't been run in this directory.\n\n");
    log::UserMessage("To fix this:\n");
    log::UserMessage("  1. Run 'vellumark run' to start Claude Code in this directory\n");
    log::UserMessage("  2. Or run Claude Code directly with `claude`, then try syncing again\n\n");
    log::UserMessage("Expected project folder: {}\n", *folder);
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  return false;
}

core::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(const std::string& project_path,
                                                                                 bool debug_raw,
                                                                                 spi::ProgressCallback progress) {
  auto folder = GetClaudeCodeProjectDir(project_path);
  if (!folder) return folder.error();
  return GetFolderSessions(*folder, project_path, debug_raw, progress);
}

core::Result<std::vector<spi::SessionJob>> Provider::ListAgentChatSessionJobs(const std::string& project_path,
                                                                               const spi::SessionJobOptions& options,
                                                                               spi::ProgressCallback progress) {
  auto folder = GetClaudeCodeProjectDir(project_path);
  if (!folder) return folder.error();
  if (StatFolder(*folder) == FolderState::kMissing) return std::vector<spi::SessionJob>();
  if (options.DebugRaw) {
    // Debug files are written for every threaded session: the sessions are
    // built up front, as GetAgentChatSessions does.
    auto sessions = GetFolderSessions(*folder, project_path, true, progress);
    if (!sessions) return sessions.error();
    return spi::SessionsAsJobs(std::move(sessions).value());
  }
  // The files a fingerprint just walked are read as they were listed then:
  // walking the folder again took some 5 ms of a first sync of 788 files.
  if (options.Files && options.Files->Key == *folder) {
    return ListWalkedSessionJobs(*options.Files, project_path, options, progress, spi::SessionWorkerCount());
  }
  return ListFolderSessionJobs(*folder, project_path, options, progress, spi::SessionWorkerCount());
}

core::Result<std::optional<spi::SourceFingerprint>> Provider::SessionSourceFingerprint(
    const std::string& project_path) {
  auto folder = GetClaudeCodeProjectDir(project_path);
  if (!folder) return folder.error();
  if (StatFolder(*folder) != FolderState::kDirectory) return std::optional<spi::SourceFingerprint>();
  // Each file is stat'd as the walk meets it, from its folder: a separate
  // pass over the whole paths, even on several threads, took some 4 ms of
  // a sync of 788 transcripts that had nothing to do.
  auto listed = ListStatedTranscriptFiles(*folder);
  if (!listed) return listed.error();
  auto& [files, stats] = *listed;
  spi::SourceFingerprint fp;
  fp.Key = *folder;
  fp.ProgressTotal = static_cast<int>(files.size());
  auto walked = std::make_shared<spi::SourceFiles>();
  walked->Key = *folder;
  walked->Sizes.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    const struct stat& st = stats[i].st;
    if (stats[i].err != 0) return core::Error::Format("stat {}: {}", f, std::strerror(stats[i].err));
    kit::AppendFingerprintLine(fp.Value, f, st);
    walked->Sizes.push_back(S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0);
  }
  walked->Paths = std::move(files);
  fp.Files = std::move(walked);
  return std::optional<spi::SourceFingerprint>(std::move(fp));
}

std::optional<std::string> Provider::SessionSourceKey(const std::string& project_path) {
  auto folder = GetClaudeCodeProjectDir(project_path);
  if (!folder) return std::nullopt;
  return *folder;
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto folder = GetClaudeCodeProjectDir(project_path);
  if (!folder) return folder.error();
  return GetFolderSession(*folder, session_id, project_path, debug_raw);
}

core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  auto folder = GetClaudeCodeProjectDir(project_path);
  if (!folder) return folder.error();
  std::vector<spi::SessionMetadata> rows;
  if (StatFolder(*folder) == FolderState::kMissing) return rows;
  auto files = WalkJSONLFiles(*folder);
  if (!files) return files.error().Wrap("failed to scan project directory");
  for (const auto& f : *files) {
    auto row = ExtractSessionMetadata(f);
    if (!row) {
      log::Warn("Failed to extract session metadata", {{"file", f}, {"error", row.error()}});
    } else if (!row->has_value()) {
      log::Debug("Skipping warmup-only session", {{"file", f}});
    } else {
      rows.push_back(std::move(**row));
    }
  }
  return rows;
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  return ListAllAgentChatSessionsProgress(nullptr);
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessionsProgress(
    spi::ScanReporter* reporter) {
  auto projects = GetClaudeCodeProjectsDir();
  if (!projects) return std::vector<spi::GlobalSessionRef>();
  return kit::ScanSessionsInParallel(
      *projects, kRegistryID, reporter,
      [](const std::string& path) -> core::Result<std::optional<spi::GlobalSessionRef>> {
        auto scan = ScanClaudeSession(path);
        if (!scan) return scan.error();
        if (!scan->foundRealMessage) return std::optional<spi::GlobalSessionRef>();
        if (!scan->sessionID.empty() && kit::ValidateSessionID(scan->sessionID)) {
          return core::Error::Format("unsafe session ID in {}", path);
        }
        spi::GlobalSessionRef ref;
        ref.SessionID = scan->sessionID;
        ref.CreatedAt = scan->timestamp;
        ref.Slug = kit::GenerateFilenameFromUserMessage(scan->firstUserMessage);
        ref.Name = kit::GenerateReadableName(scan->firstUserMessage);
        ref.NativePath = path;
        ref.OriginCwd = scan->cwd;
        return std::optional<spi::GlobalSessionRef>(std::move(ref));
      });
}

core::Result<std::string> Provider::NativeSessionPath(const std::string& project_path, const std::string& file_name) {
  // The file name comes from the caller; only a plain base name may be
  // joined onto the folder.
  if (auto bad = kit::CheckPlainFileName(file_name)) return bad;
  auto folder = ResolveClaudeProjectDir(project_path);
  if (!folder) return folder.error();
  return *folder + "/" + file_name;
}

// ---- Debug output ----

core::Error WriteDebugRawFiles(const std::string& session_uuid, std::span<const JSONLRecord> records) {
  auto dir = kit::GetDebugDir(session_uuid);
  if (!dir) return dir.error();
  return kit::WriteDebugRecordsWith(*dir, records.size(),
                                    [&](size_t i) -> core::Result<std::string> { return IndentedRecord(records[i]); });
}

}  // namespace vellumark::providers::claudecode
