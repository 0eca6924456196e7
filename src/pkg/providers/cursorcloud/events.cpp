/*
 * Turns a server-sent event stream into calls with an ID, a type and JSON data, and moves such
 * events to and from text with one JSON object per line. ReadSSE gathers lines into a block and
 * hands it over at a blank line, passing the data through SseData first. EncodeEvents validates
 * data before AppendEventLine writes it, and ReadEventsFile reads the lines back, skipping those
 * it cannot use. The ID helpers take a time from the number that leads an event ID. The functions
 * share no state between calls.
 */
#include "pkg/providers/cursorcloud/events.h"

#include <cstdint>
#include <cstring>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursorcloud/records.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::cursorcloud {

// Valid JSON passes through unchanged and other text becomes a JSON string: 42 stays 42, while
// hello becomes "hello" with its quotes.
std::string SseData(std::string_view text) {
  if (ValidJSON(text)) return std::string(text);
  std::string out;
  encoding::AppendQuoted(out, text, false);
  return out;
}

// Returns no error when the source ends or the handler declines, and the source's own error
// otherwise. max_bytes bounds a single line as well as the joined data of a block; going over it
// drops that block and reading continues.
core::Error ReadSSE(const ByteSource& src, std::string_view source, const SSEHandler& handler, size_t max_bytes) {
  struct Block {
    std::string id, event, data;
    bool has_data = false, oversized = false;
  } b;
  int64_t line_no = 0;
  // Dispatches the block; false when the handler declined.
  auto dispatch = [&]() -> bool {
    bool go_on = true;
    if (b.oversized) {
      log::Warn("Skipping oversized SSE block", {{"source", source}, {"line", static_cast<long long>(line_no)}});
    } else if (!b.event.empty() || b.has_data) {
      std::string type = b.event.empty() ? "message" : b.event;
      std::string data = b.has_data ? SseData(b.data) : std::string();
      go_on = handler(b.id, type, data);
    }
    // Reset on every path, so an ID or an oversized mark never carries over to the next block.
    b = Block{};
    return go_on;
  };
  auto handle_line = [&](std::string_view line) {
    line = core::TrimRightBytes(line, "\r\n");
    if (line.empty() || line[0] == ':') return;
    std::string_view field = line, value;
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      // Only one space after the colon is removed; a second one belongs to the value.
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      // The extra 1 leaves room for a joining newline. With a limit of 10 and 5 bytes held, a
      // value of 4 fits and one of 5 marks the block oversized.
      if (b.data.size() + value.size() + 1 > max_bytes) {
        b.oversized = true;
        return;
      }
      // Tests has_data, not the length, so an empty first data line still counts: an empty line
      // followed by x gives a newline and then x.
      if (b.has_data) b.data.push_back('\n');
      b.data.append(value);
      b.has_data = true;
    } else if (field == "event") {
      b.event.assign(value);
    } else if (field == "id") {
      // A repeated id or event replaces the earlier one, unlike data, which accumulates. Other
      // fields are ignored.
      b.id.assign(value);
    }
  };

  char buf[4096];
  // The unread bytes of buf lie between pos and end. The line string keeps a partial line across
  // reads, so it may be split anywhere.
  size_t pos = 0, end = 0;
  std::string line;
  bool too_long = false;
  for (;;) {
    if (pos == end) {
      auto n = src(buf, sizeof buf);
      if (!n) return n.error();  // the pending block is lost
      if (*n == 0) {
        // A last line without a newline still counts, and the open block is dispatched without a
        // blank line. too_long is tested as well because the text of such a line has already been
        // cleared.
        if (!line.empty() || too_long) {
          ++line_no;
          if (too_long) {
            b.oversized = true;
          } else {
            handle_line(line);
          }
        }
        dispatch();
        return {};
      }
      pos = 0;
      end = *n;
    }
    const char* nl = static_cast<const char*>(std::memchr(buf + pos, '\n', end - pos));
    size_t take = nl ? static_cast<size_t>(nl - (buf + pos)) + 1 : end - pos;
    if (!too_long) {
      // Checked before appending, so the stored line never exceeds the limit. The rest of a long
      // line is discarded up to its newline.
      if (line.size() + take > max_bytes) {
        too_long = true;
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(buf + pos, take);
      }
    }
    pos += take;
    if (!nl) continue;
    ++line_no;
    if (too_long) {
      // The line is dropped and its block with it.
      b.oversized = true;
      too_long = false;
      continue;
    }
    // Trimming both characters makes a line ending in CR LF blank as well.
    std::string_view l = core::TrimRightBytes(line, "\r\n");
    if (l.empty()) {
      line.clear();
      if (!dispatch()) return {};
      continue;
    }
    handle_line(line);
    line.clear();
  }
}

// Data must already be valid JSON or empty, since text without whitespace is copied unchecked.
// Empty data is written as null. Compacting removes raw newlines, which would otherwise split the
// record over two lines.
void AppendEventLine(std::string& out, const SseEvent& e) {
  out += '{';
  if (!e.ID.empty()) {
    out += "\"id\":";
    encoding::AppendQuoted(out, e.ID, false);
    out += ',';
  }
  out += "\"event\":";
  encoding::AppendQuoted(out, e.Event, false);
  out += ",\"data\":";
  if (e.Data.empty()) {
    out += "null";
  } else if (e.Data.find_first_of(" \t\r\n") == std::string::npos) {
    out += e.Data;  // already compact
  } else if (auto c = encoding::Compact(e.Data)) {
    out += *c;
  } else {
    out += "null";
  }
  out += "}\n";
}

// All or nothing: the first event with invalid data returns an error and the text built so far is
// discarded.
core::Result<std::string> EncodeEvents(const std::vector<SseEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!e.Data.empty() && !ValidJSON(e.Data)) {
      return core::Error::Format("json: error calling MarshalJSON for type json.RawMessage: invalid data in event {}",
                                 encoding::Quote(e.Event));
    }
    AppendEventLine(out, e);
  }
  return out;
}

namespace {

// One events-file line into an event; the error text names the problem.
core::Error DecodeEventLine(std::string_view line, SseEvent& ev) {
  if (!ValidJSON(line)) return core::Error::New("invalid JSON");
  auto members = RawMembers(line);
  if (!members) return core::Error::New("json: cannot unmarshal non-object into Go value of type sseEvent");
  for (const auto& member : *members) {
    // Named, not structured, bindings: clang 14 cannot capture the latter.
    const auto& key = member.first;
    const auto& raw = member.second;
    auto set_string = [&](std::string& out) -> core::Error {
      // A null is accepted and leaves the field empty.
      if (raw == "null") {
        out.clear();
        return {};
      }
      if (raw.empty() || raw[0] != '"') {
        return core::Error::Format("json: cannot unmarshal non-string into Go struct field sseEvent.{} of type string",
                                   key);
      }
      // Without a backslash the value is just the text between the quotes, so the parser is needed
      // only for escapes.
      if (raw.find('\\') == std::string_view::npos) {
        out.assign(raw.substr(1, raw.size() - 2));
        return {};
      }
      auto v = encoding::Parse(raw);
      if (!v) return v.error();
      out = v->AsString();
      return {};
    };
    if (key == "id") {
      if (auto e = set_string(ev.ID)) return e;
    } else if (key == "event") {
      if (auto e = set_string(ev.Event)) return e;
    } else if (key == "data") {
      // Kept as raw JSON text, so data written as null comes back as the word null, not as an
      // empty string.
      ev.Data.assign(raw);
    }
  }
  return {};
}

}  // namespace

core::Result<std::vector<SseEvent>> ReadEventsFile(const std::string& path) {
  auto r = kit::BufferedReader::Open(path, 4096);
  if (!r) {
    // A file that does not exist gives an empty list; other failures to open are returned.
    if (kit::IsNotExist(r.error())) return std::vector<SseEvent>{};
    return r.error();
  }
  std::vector<SseEvent> out;
  kit::ReadStats stats;
  core::Error err = kit::ForEachRecordLine(
      **r, kit::kMaxRecordLineBytes, stats,
      [&](int64_t number) {
        log::Warn("Skipping oversized JSONL line", {{"file", path}, {"line", static_cast<long long>(number)}});
      },
      [&](int64_t number, std::string_view line) {
        if (core::TrimASCIISpace(line).empty()) return kit::LineUse::kPassed;
        SseEvent ev;
        core::Error derr = DecodeEventLine(line, ev);
        // An event name is required. A line that decodes without one is skipped too, with an empty
        // error text in the log.
        if (derr || ev.Event.empty()) {
          log::Warn("Skipping corrupted JSONL line",
                    {{"file", path}, {"line", static_cast<long long>(number)}, {"error", derr ? derr.Text() : ""}});
          return kit::LineUse::kSkipped;
        }
        out.push_back(std::move(ev));
        return kit::LineUse::kKept;
      });
  // A read error discards the events collected so far.
  if (err) return err;
  return out;
}

// Reads the digits before the first dash as milliseconds since the Unix epoch: "1700000000000-0"
// gives 22:13:20 UTC on 14 November 2023. Empty, non-numeric, zero or overflowing numbers give no
// time.
std::optional<std::chrono::system_clock::time_point> EventInstant(std::string_view id) {
  std::string_view head = id.substr(0, id.find('-'));
  if (head.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (head[0] == '+' || head[0] == '-') {
    neg = head[0] == '-';
    i = 1;
  }
  if (i >= head.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < head.size(); ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    // Tested before multiplying, because signed overflow is undefined behaviour in C++.
    if (v > (INT64_MAX - (head[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (head[i] - '0');
  }
  if (neg || v <= 0) return std::nullopt;
  // Past 2262 the clock cannot hold it: no time, as for any other bad ID.
  return encoding::SysTimeSinceEpoch(std::chrono::milliseconds(v));
}

std::string EventTime(std::string_view id) {
  auto t = EventInstant(id);
  return t ? encoding::FormatRFC3339Milli(*t) : std::string();
}

// Only the last event counts: an empty list, or a "done" followed by another event, is not whole.
bool EventsAreWhole(const std::vector<SseEvent>& events) { return !events.empty() && events.back().Event == "done"; }

}  // namespace vellumark::providers::cursorcloud
