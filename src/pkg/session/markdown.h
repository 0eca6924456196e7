// The Markdown history file: one file per agent session, rendered from the
// normalised session model. The text is a file format: every byte below is
// fixed, and session data is copied in verbatim (nothing is escaped).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::session {

// The whole history file text of a session. The only failure is absent
// session data ("sessionData is nil"). use_utc chooses UTC or the machine's
// local zone for every time shown.
core::Result<std::string> GenerateMarkdownFromAgentSession(const spi::schema::SessionData* data, bool use_utc);

// Shared by the renderer and the history file name: a parsed instant with
// whole seconds.
using Seconds = std::chrono::sys_seconds;
// The instant of an RFC 3339 text with any fraction dropped; false when the
// text does not parse.
bool ParseTimeSeconds(std::string_view text, Seconds& out);

namespace internal {

// "2025-06-01 14:03:22Z" in UTC, "2025-06-01 16:03:22+0200" in local time;
// a text that is not RFC 3339 comes back unchanged.
std::string FormatTimestamp(std::string_view text, bool use_utc);

// Appends the instant as date, `between`, and the time with `time_sep`
// between its fields, then "Z" (UTC) or the local zone's offset ("+0200").
void AppendInstant(std::string& out, Seconds t, bool use_utc, char between, char time_sep);

}  // namespace internal

}  // namespace vellumark::session
