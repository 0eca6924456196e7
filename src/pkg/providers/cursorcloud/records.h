// Cursor's cloud agents and runs as the web API sends them, the run event
// streams (server-sent events) and the JSON Lines files that hold a run's
// events in the mirror.
// The event stream reader (ReadSSE) is not the kit's record loop: a blank
// line ends an event block, whose lines make one event together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::cursorcloud {

struct ApiRepo {
  std::string URL;
};

struct ApiAgent {
  std::string ID;
  std::string Name;
  std::string Status;
  std::vector<ApiRepo> Repos;
  std::string URL;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string LatestRunID;
};

struct ApiBranch {
  std::string RepoURL;
  std::string Branch;
  std::string PrURL;
};

struct ApiRun {
  std::string ID;
  std::string AgentID;
  std::string Status;
  std::string CreatedAt;
  std::string UpdatedAt;
  int64_t DurationMs = 0;
  std::vector<ApiBranch> Branches;  // git.branches
};

// A run is going while it is being created or running; any other status,
// the empty one included, is final.
bool IsTerminal(std::string_view status);

// The decoded record with the exact bytes it came from (never re-encoded).
struct AgentRecord {
  std::string raw;
  ApiAgent agent;
};
struct RunRecord {
  std::string raw;
  ApiRun run;
};

core::Result<AgentRecord> DecodeAgent(std::string_view json);
core::Result<RunRecord> DecodeRun(std::string_view json);
// Decodes the agent object only (no id check), for answers that nest it.
core::Result<ApiAgent> DecodeAPIAgent(std::string_view json);

bool ValidPrefixedID(std::string_view id, std::string_view prefix);
inline bool ValidAgentID(std::string_view id) { return ValidPrefixedID(id, "bc-"); }
inline bool ValidRunID(std::string_view id) { return ValidPrefixedID(id, "run-"); }

struct SseEvent {
  std::string ID;
  std::string Event;
  std::string Data;  // one raw JSON value; empty when the event had no data
};

// A byte source: fills buf, returns the count (0 at the end) or an error.
using ByteSource = std::function<core::Result<size_t>(char* buf, size_t n)>;
// Handler of readSSE: answers whether reading goes on.
using SSEHandler = std::function<bool(const std::string& id, const std::string& event, const std::string& data)>;

// Limit of one line and of one event's data.
inline constexpr size_t kMaxSSEBytes = 64u << 20;

// Parses a server-sent-event stream; only read errors other than the end
// of the stream are returned. `max_bytes` lowers the line/data limit (tests).
core::Error ReadSSE(const ByteSource& src, std::string_view source, const SSEHandler& handler,
                    size_t max_bytes = kMaxSSEBytes);
// The collected data text as a raw JSON value: itself when it is one JSON
// value, else a JSON string of it.
std::string SseData(std::string_view text);
// Whether text is exactly one well-formed JSON value (blanks around allowed).
bool ValidJSON(std::string_view text);
// The members of a JSON object (known valid) with each value's exact text;
// none when the text is not an object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view json);
// The elements of a JSON array (known valid), each as its exact text.
std::vector<std::string_view> RawItems(std::string_view array);

// The events file: one compact JSON object per line (id, event, data).
core::Result<std::string> EncodeEvents(const std::vector<SseEvent>& events);
void AppendEventLine(std::string& out, const SseEvent& e);
// A missing file is an empty list; damaged lines are skipped with a warning.
core::Result<std::vector<SseEvent>> ReadEventsFile(const std::string& path);

// The instant carried by an event id: milliseconds before its first hyphen.
std::optional<std::chrono::system_clock::time_point> EventInstant(std::string_view id);
std::string EventTime(std::string_view id);
bool EventsAreWhole(const std::vector<SseEvent>& events);

// The v0 conversation document: the plain text of every turn.
struct V0Message {
  std::string ID;
  std::string Type;
  std::string Text;
};
struct V0Conversation {
  std::string ID;
  std::vector<V0Message> Messages;
};
core::Result<V0Conversation> DecodeV0Conversation(std::string_view json);

}  // namespace vellumark::providers::cursorcloud
