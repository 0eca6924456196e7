#include "pkg/providers/codexcli/provider.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/codexcli/builder.h"
#include "pkg/providers/codexcli/transcript.h"
#include "pkg/providers/codexcli/watcher.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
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

// A rollout read into a delivered session: slug, session data, and the
// raw data with `raw`.
core::Result<std::optional<spi::AgentChatSession>> BuildFromRead(const CodexSessionInfo& info, RolloutRead read,
                                                                 const std::string& project_path, bool debug_raw,
                                                                 bool raw) {
  if (read.records.empty()) return std::optional<spi::AgentChatSession>();
  std::string slug = kit::GenerateFilenameFromUserMessage(FindFirstUserMessage(read.records));
  if (slug.empty()) {
    log::Debug("processSessionToAgentChat: No user message for slug yet", {{"sessionID", info.SessionID}});
  } else {
    log::Debug("processSessionToAgentChat: Generated slug from user message",
               {{"sessionID", info.SessionID}, {"slug", slug}});
  }
  auto sd = GenerateAgentSessionConsuming(read.records, project_path);
  if (!sd) {
    log::Error("Failed to generate SessionData", {{"sessionId", info.SessionID}, {"error", sd.error()}});
    return sd.error().Wrap("failed to generate SessionData");
  }
  // The records are no longer needed; free them before the session is kept.
  Records().swap(read.records);
  sd->Slug = slug;
  if (debug_raw) {
    if (auto err = WriteDebugRawFiles(info.SessionID, read.raw)) {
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
  if (raw) out.RawData = std::move(read.raw);
  return std::optional<spi::AgentChatSession>(std::move(out));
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
  return BuildFromRead(info, std::move(read).value(), project_path, debug_raw, raw);
}

}  // namespace

core::Result<std::optional<spi::AgentChatSession>> ProcessSessionToAgentChat(const CodexSessionInfo& info,
                                                                             const std::string& project_path,
                                                                             bool debug_raw) {
  return BuildAgentChat(info, project_path, debug_raw, true);
}

core::Result<std::optional<spi::AgentChatSession>> ProcessReadSessionToAgentChat(const CodexSessionInfo& info,
                                                                                 RolloutRead read,
                                                                                 const std::string& project_path,
                                                                                 bool debug_raw) {
  if (!info.SessionID.empty()) {
    if (auto bad = kit::ValidateSessionID(info.SessionID)) return bad.Wrap("unsafe session ID in " + info.SessionPath);
  }
  return BuildFromRead(info, std::move(read), project_path, debug_raw, true);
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

core::Result<std::optional<spi::SourceFingerprint>> Provider::SessionSourceFingerprint(
    const std::string& project_path) {
  auto home = Hooks().UserHomeDir();
  auto found = FindCodexSessions(project_path, "", false);
  // A store that cannot be walked lists nothing: there is nothing to keep.
  if (!home || !found || found->empty()) return std::optional<spi::SourceFingerprint>();
  spi::SourceFingerprint fp;
  // One entry for each project: every project's rollouts share the root.
  fp.Key = CodexSessionsRoot(*home) + "\n" + project_path;
  // The listing's progress counts the rollouts it found.
  fp.ProgressTotal = static_cast<int>(found->size());
  // Stat'd after their headers were read: a header is the first line of a
  // rollout that is only ever appended to, and whatever is appended from
  // here on is newer than this fingerprint (the next run reads it).
  for (const CodexSessionInfo& info : *found) {
    struct stat st;
    if (::stat(info.SessionPath.c_str(), &st) != 0) return kit::NewOSError("stat", info.SessionPath, errno);
    kit::AppendFingerprintLine(fp.Value, info.SessionPath, st);
  }
  return std::optional<spi::SourceFingerprint>(std::move(fp));
}

core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse) {
  kit::StoreListing listing{.project = project_path};
  auto found = FindCodexSessions(project_path, "", false);
  if (!found) return listing;  // a machine without Codex is no failure
  for (CodexSessionInfo& info : *found) {
    kit::StoreItem item{.path = info.SessionPath, .id = info.SessionID};
    item.data = std::make_shared<const CodexSessionInfo>(std::move(info));
    listing.items.push_back(std::move(item));
  }
  return listing;
}

kit::ItemRead Provider::ReadItem(const kit::StoreListing& listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  const auto& info = item.Data<CodexSessionInfo>();
  if (SkipUnsafeSession(info)) return {};
  auto s = BuildAgentChat(info, listing.project, options.debug_raw, options.raw_data);
  if (!s) {
    log::Debug("GetAgentChatSessions: Failed to process session", {{"sessionID", info.SessionID}, {"error", s.error()}});
    return {.failed = true};
  }
  if (!s->has_value()) {
    log::Debug("GetAgentChatSessions: Skipping empty session", {{"sessionID", info.SessionID}});
    return {};
  }
  return {std::move(*s)};
}

kit::ItemProbe Provider::ProbeItem(const kit::StoreListing&, kit::StoreItem& item) {
  // The listing has read each header: a rollout it gives is a session unless
  // its ID is unsafe or missing, which its build would refuse. Whatever else
  // fails to build (the file changed since) is left out as a vanished one.
  const auto& info = item.Data<CodexSessionInfo>();
  if (SkipUnsafeSession(info)) return kit::ItemProbe::kNone;
  return info.Meta && !info.Meta->Payload.ID.empty() ? kit::ItemProbe::kSession : kit::ItemProbe::kNone;
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto found = FindCodexSessions(project_path, session_id, false);
  if (!found || found->empty()) return spi::SessionPtr();
  auto s = ProcessSessionToAgentChat(found->front(), project_path, debug_raw);
  return kit::ShareRead(std::move(s));
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSessionByPath(const std::string& native_path,
                                                                  const std::string& project_path, bool debug_raw) {
  auto meta = LoadCodexSessionMeta(native_path);
  if (!meta) return meta.error().Wrap("failed to load codex session meta");
  CodexSessionInfo info{std::string(core::TrimUnicodeSpace(meta->Payload.ID)), native_path,
                        std::make_shared<const CodexSessionMeta>(std::move(meta).value())};
  if (!info.SessionID.empty()) {
    if (auto bad = kit::ValidateSessionID(info.SessionID)) return bad.Wrap("unsafe session ID in " + native_path);
  }
  if (debug_raw) {
    auto s = ProcessSessionToAgentChat(info, project_path, true);
    return kit::ShareRead(std::move(s));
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

std::optional<spi::SessionMetadata> Provider::ItemMetadata(const kit::StoreListing&, kit::StoreItem& item) {
  const auto& info = item.Data<CodexSessionInfo>();
  if (SkipUnsafeSession(info)) return std::nullopt;
  auto row = ExtractCodexSessionMetadata(info);
  if (!row) {
    log::Warn("Failed to extract session metadata",
              {{"sessionID", info.SessionID}, {"path", info.SessionPath}, {"error", row.error()}});
    return std::nullopt;
  }
  if (!row->has_value()) log::Debug("Skipping empty session", {{"sessionID", info.SessionID}});
  return std::move(*row);
}

}  // namespace vellumark::providers::codexcli
