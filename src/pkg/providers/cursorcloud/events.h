// A run's events: the event stream (server-sent events) the web API sends
// while a run goes on, and the JSON Lines file that holds them in the
// mirror.
// The stream reader (ReadSSE) is not the kit's record loop: a blank line
// ends an event block, whose lines make one event together.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::cursorcloud {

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

// The events file: one compact JSON object per line (id, event, data).
core::Result<std::string> EncodeEvents(const std::vector<SseEvent>& events);
void AppendEventLine(std::string& out, const SseEvent& e);
// A missing file is an empty list; damaged lines are skipped with a warning.
core::Result<std::vector<SseEvent>> ReadEventsFile(const std::string& path);

// The instant carried by an event id: milliseconds before its first hyphen.
std::optional<std::chrono::system_clock::time_point> EventInstant(std::string_view id);
std::string EventTime(std::string_view id);
bool EventsAreWhole(const std::vector<SseEvent>& events);

}  // namespace vellumark::providers::cursorcloud
