#include "pkg/providers/codexcli/provider.h"

#include <sys/stat.h>

#include <cstdio>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/codexcli/builder.h"
#include "pkg/providers/codexcli/transcript.h"
#include "pkg/providers/codexcli/watcher.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/jobs.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::codexcli {

namespace schema = spi::schema;

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

namespace {

core::Error WriteDebugRawFiles(const std::string& session_id, const std::string& raw) {
  auto dir = kit::GetDebugDir(session_id);
  if (!dir) return dir.error();
  return kit::WriteDebugJSONL(*dir, raw);
}

// A rollout whose ID could name a path or an option is passed over by
// `sync` and `list` alike, with one log line, so that a session is never
// listed that cannot be saved.
bool SkipUnsafeSession(const CodexSessionInfo& info) {
  if (info.SessionID.empty()) return false;
  core::Error bad = kit::ValidateSessionID(info.SessionID);
  if (!bad) return false;
  log::Warn("Skipping Codex session with an unsafe session ID", {{"path", info.SessionPath}, {"error", bad}});
  return true;
}

// Without `raw` the session's RawData stays empty (it only feeds the
// uploader) and the file is streamed instead of held whole.
core::Result<std::optional<spi::AgentChatSession>> BuildAgentChat(const CodexSessionInfo& info,
                                                                  const std::string& project_path, bool debug_raw,
                                                                  bool raw) {
  // The ID names history, debug and index entries downstream.
  if (!info.SessionID.empty()) {
    if (auto bad = kit::ValidateSessionID(info.SessionID)) return bad.Wrap("unsafe session ID in " + info.SessionPath);
  }
  auto read = raw || debug_raw ? ReadSessionRawData(info.SessionPath) : ReadSessionRecords(info.SessionPath);
  if (!read) return read.error().Wrap("failed to read session data");
  if (read->records.empty()) return std::optional<spi::AgentChatSession>();
  std::string slug = kit::GenerateFilenameFromUserMessage(FindFirstUserMessage(read->records));
  if (slug.empty()) {
    log::Debug("processSessionToAgentChat: No user message for slug yet", {{"sessionID", info.SessionID}});
  } else {
    log::Debug("processSessionToAgentChat: Generated slug from user message",
               {{"sessionID", info.SessionID}, {"slug", slug}});
  }
  auto sd = GenerateAgentSessionConsuming(read->records, project_path);
  if (!sd) {
    log::Error("Failed to generate SessionData", {{"sessionId", info.SessionID}, {"error", sd.error()}});
    return sd.error().Wrap("failed to generate SessionData");
  }
  // The records are no longer needed; free them before the session is kept.
  Records().swap(read->records);
  sd->Slug = slug;
  if (debug_raw) {
    if (auto err = WriteDebugRawFiles(info.SessionID, read->raw)) {
      auto dir = kit::GetDebugDir(info.SessionID);
      log::Warn("processSessionToAgentChat: Failed to write debug files",
                {{"sessionID", info.SessionID}, {"path", dir ? *dir : std::string()}, {"error", err}});
    }
  }
  spi::AgentChatSession out;
  out.SessionID = info.SessionID;
  out.CreatedAt = info.Meta ? info.Meta->Timestamp : std::string();
  out.Slug = std::move(slug);
  out.SessionData = std::make_shared<const schema::SessionData>(std::move(sd).value());
  if (raw) out.RawData = std::move(read->raw);
  return std::optional<spi::AgentChatSession>(std::move(out));
}

}  // namespace

core::Result<std::optional<spi::AgentChatSession>> ProcessSessionToAgentChat(const CodexSessionInfo& info,
                                                                             const std::string& project_path,
                                                                             bool debug_raw) {
  return BuildAgentChat(info, project_path, debug_raw, true);
}

bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  WalkFailure failure = WalkFailure::kNone;
  auto found = FindCodexSessions(project_path, "", true, &failure);
  if (found && !found->empty()) {
    log::Debug("DetectAgent: Codex CLI activity detected",
               {{"sessionID", found->front().SessionID}, {"sessionPath", found->front().SessionPath}});
    return true;
  }
  std::string root;
  if (auto home = Hooks().UserHomeDir(); home.ok()) root = CodexSessionsRoot(*home);
  if (!found && failure == WalkFailure::kHomeDir) {
    log::Debug("DetectAgent: Failed to resolve user home directory", {{"error", found.error()}});
  } else if (!found) {
    log::Debug("DetectAgent: Codex sessions directory not accessible", {{"error", found.error()}});
  }
  if (!verbose) return false;
  std::fputs("\n", stdout);
  std::fflush(stdout);
  if (!found && failure == WalkFailure::kHomeDir) {
    log::UserWarn("Could not scan Codex CLI sessions for this directory.\n");
    log::UserMessage("Reason: failed to determine your home directory.\n");
  } else if (!found) {
    log::UserWarn("No Codex CLI sessions were found for this directory.\n");
    log::UserMessage(
        "Codex CLI stores activity under ~/.codex/sessions/YYYY/MM/DD/. We couldn't find that directory.\n\n");
    log::UserMessage("To fix this:\n");
    log::UserMessage("  1. Run `vellumark run codex` to launch Codex CLI in this project\n");
    log::UserMessage("  2. Or start Codex CLI manually, then run `vellumark sync codex` afterward\n\n");
    log::UserMessage("Expected sessions directory: {}\n", root);
  } else {
    log::UserWarn("No Codex CLI sessions were found for this directory.\n");
    log::UserMessage("Codex CLI hasn't saved a session with this working directory yet.\n");
    log::UserMessage("Codex stores sessions in ~/.codex/sessions/YYYY/MM/DD/ as JSONL files.\n\n");
    log::UserMessage("To fix this:\n");
    log::UserMessage("  1. Run `vellumark run codex` to launch Codex CLI here\n");
    log::UserMessage("  2. Or open Codex CLI manually in this project, then try syncing again\n\n");
    log::UserMessage("Checked sessions directory: {}\n", root);
  }
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return false;
}

core::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(const std::string& project_path,
                                                                                 bool debug_raw,
                                                                                 spi::ProgressCallback progress) {
  std::vector<spi::AgentChatSession> out;
  auto found = FindCodexSessions(project_path, "", false);
  if (!found) return out;  // a machine without Codex is no failure
  const int total = static_cast<int>(found->size());
  for (int i = 0; i < total; ++i) {
    const CodexSessionInfo& info = (*found)[static_cast<size_t>(i)];
    if (!SkipUnsafeSession(info)) {
      auto s = ProcessSessionToAgentChat(info, project_path, debug_raw);
      if (!s) {
        log::Debug("GetAgentChatSessions: Failed to process session",
                   {{"sessionID", info.SessionID}, {"error", s.error()}});
      } else if (!s->has_value()) {
        log::Debug("GetAgentChatSessions: Skipping empty session", {{"sessionID", info.SessionID}});
      } else {
        out.push_back(std::move(**s));
      }
    }
    if (progress) progress(i + 1, total);
  }
  return out;
}

core::Result<std::vector<spi::SessionJob>> Provider::ListAgentChatSessionJobs(const std::string& project_path,
                                                                               const spi::SessionJobOptions& options,
                                                                               spi::ProgressCallback progress) {
  if (options.DebugRaw) return kit::DebugRawJobs(*this, project_path, std::move(progress));
  auto found = FindCodexSessions(project_path, "", false);
  if (!found) return std::vector<spi::SessionJob>();  // a machine without Codex is no failure
  // The listing has read each header: a rollout it gives is a session unless
  // its ID is unsafe or missing, which its build would refuse. Whatever else
  // fails to build (the file changed since) is left out as a vanished one.
  // Unsafe IDs are passed over here, in listing order, so that their log
  // lines read as they do for `list`; they still count in the progress.
  std::vector<char> unsafe(found->size());
  for (size_t i = 0; i < found->size(); ++i) unsafe[i] = SkipUnsafeSession((*found)[i]);
  auto gives_session = [&](size_t i) {
    const CodexSessionInfo& info = (*found)[i];
    return !unsafe[i] && info.Meta && !info.Meta->Payload.ID.empty();
  };
  auto make = [&](size_t i) {
    CodexSessionInfo& info = (*found)[i];
    spi::SessionJob job;
    job.SessionID = info.SessionID;
    struct stat st;
    job.Weight = ::stat(info.SessionPath.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    job.Build = [info = std::move(info), project_path, raw = options.RawData]() -> std::optional<spi::AgentChatSession> {
      auto s = BuildAgentChat(info, project_path, false, raw);
      if (!s) {
        log::Debug("GetAgentChatSessions: Failed to process session",
                   {{"sessionID", info.SessionID}, {"error", s.error()}});
        return std::optional<spi::AgentChatSession>();
      }
      return std::move(s).value();
    };
    return job;
  };
  return kit::JobsOfCheckedItems(found->size(), gives_session, make, progress);
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto found = FindCodexSessions(project_path, session_id, false);
  if (!found || found->empty()) return spi::SessionPtr();
  auto s = ProcessSessionToAgentChat(found->front(), project_path, debug_raw);
  if (!s) return s.error();
  if (!s->has_value()) return spi::SessionPtr();
  return spi::SessionPtr(std::make_shared<const spi::AgentChatSession>(std::move(**s)));
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSessionByPath(const std::string& native_path,
                                                                  const std::string& project_path, bool debug_raw) {
  auto meta = LoadCodexSessionMeta(native_path);
  if (!meta) return meta.error().Wrap("failed to load codex session meta");
  CodexSessionInfo info{std::string(kit::TrimUnicodeSpace(meta->Payload.ID)), native_path,
                        std::make_shared<const CodexSessionMeta>(std::move(meta).value())};
  if (!info.SessionID.empty()) {
    if (auto bad = kit::ValidateSessionID(info.SessionID)) return bad.Wrap("unsafe session ID in " + native_path);
  }
  if (debug_raw) {
    auto s = ProcessSessionToAgentChat(info, project_path, true);
    if (!s) return s.error();
    if (!s->has_value()) return spi::SessionPtr();
    return spi::SessionPtr(std::make_shared<const spi::AgentChatSession>(std::move(**s)));
  }
  // The lean read of the index rebuild and resume: no raw copy, no slug.
  auto read = ReadSessionRecords(native_path);
  if (!read) return read.error().Wrap("failed to read session data");
  if (read->records.empty()) return spi::SessionPtr();
  auto sd = GenerateAgentSessionConsuming(read->records, project_path);
  if (!sd) return sd.error().Wrap("failed to generate SessionData");
  auto out = std::make_shared<spi::AgentChatSession>();
  out->SessionID = info.SessionID;
  out->CreatedAt = info.Meta->Timestamp;
  out->SessionData = std::make_shared<const schema::SessionData>(std::move(sd).value());
  return spi::SessionPtr(std::move(out));
}

core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  std::vector<spi::SessionMetadata> rows;
  auto found = FindCodexSessions(project_path, "", false);
  if (!found) return rows;
  for (const CodexSessionInfo& info : *found) {
    if (SkipUnsafeSession(info)) continue;
    auto row = ExtractCodexSessionMetadata(info);
    if (!row) {
      log::Warn("Failed to extract session metadata",
                {{"sessionID", info.SessionID}, {"path", info.SessionPath}, {"error", row.error()}});
    } else if (!row->has_value()) {
      log::Debug("Skipping empty session", {{"sessionID", info.SessionID}});
    } else {
      rows.push_back(std::move(**row));
    }
  }
  return rows;
}

}  // namespace vellumark::providers::codexcli
