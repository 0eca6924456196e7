// Reading one Copilot CLI event log record by record: the session.start
// header, the user.message payload and its classes, and the Markdown of a
// message another session sent.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

namespace vellumark::providers::copilotcli {

// Lines longer than this (newline included) are skipped, never held.
inline constexpr size_t kMaxLineBytes = 64u << 20;

// What the rest of the provider keeps of session.start, as stored.
struct SessionHeader {
  std::string SessionID;
  std::string Cwd;
  std::string StartTime;
  std::string CopilotVersion;
  // The record's own timestamp: a stable creation time when startTime is
  // missing.
  std::string Timestamp;
};

// The payload of a user.message record.
struct UserMessageData {
  std::string Content;
  std::string Source;
  std::string TransformedContent;
};

enum class UserMessageClass { skip, prompt, crossSession, sidechain };

// "not a Copilot CLI session transcript"; compare with Error::Is.
const core::Error& ErrNotCopilotTranscript();

// The visitor of readEvents: kind, record ID, timestamp, payload (null when
// absent; the visitor may move out of it) and the line as read. Returns
// whether to go on.
using EventVisitor = std::function<bool(std::string_view kind, std::string_view id, std::string_view timestamp,
                                        encoding::Value& data, std::string_view line)>;
// Which kinds' payloads a reader decodes; absent: every kind's. The others
// reach the visitor with a null payload.
using KindFilter = std::function<bool(std::string_view kind)>;
// Reads one event log record by record. Oversized, blank and corrupted
// lines are skipped with a diagnostic; an unfinished last line is only a
// debug note when `tolerate_partial` is set. buffer_size: the read buffer
// (small for header and summary reads that stop early).
core::Error ReadEvents(const std::string& path, bool tolerate_partial, const EventVisitor& visit,
                       size_t buffer_size = 1u << 20, const KindFilter& wants = nullptr);

bool IsKnownKind(std::string_view kind);
core::Result<SessionHeader> DecodeHeader(std::string_view kind, std::string_view id, std::string_view timestamp,
                                         const encoding::Value& data);
// The header of the first decodable record.
core::Result<SessionHeader> ReadSessionHeader(const std::string& path, bool tolerate_partial);
// The recorded cwd equals the project's canonical path byte for byte.
bool BelongsToProject(const SessionHeader& header, std::string_view project_path);

// Decodes a user.message payload (keys matched without regard to case).
core::Result<UserMessageData> DecodeUserMessage(const encoding::Value& data);
UserMessageClass ClassifyUserMessage(std::string_view content, std::string_view source,
                                     std::string_view transformed);
// The diagnostic for input not shown because of its source; an unfamiliar
// source is warned about once per process.
void LogMachinerySource(std::string_view source);
// The Markdown of a message another Copilot session sent into this one.
std::string SessionMessageText(std::string_view content, std::string_view source, std::string_view transformed);
}  // namespace vellumark::providers::copilotcli
