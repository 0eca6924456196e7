#include "pkg/providers/cursorcloud/records.h"

#include <cstring>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fastjson.h"
#include "pkg/kit/jsonrecord.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::cursorcloud {

namespace {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;

bool DecodeRepos(Decoder& d, std::vector<ApiRepo>& out) {
  const Value* list = d.Nested("repos", Type::Array);
  if (!d.ok() || !list) return d.ok();
  for (const auto& item : list->AsArray()) {
    ApiRepo r;
    if (item.IsNull()) {
      out.push_back(r);
      continue;
    }
    if (!item.IsObject()) {
      d.Fail(fmt::format("json: cannot unmarshal {} into Go struct field apiAgent.repos of type apiRepo",
                         encoding::TypeName(item.type())));
      return false;
    }
    Decoder rd(item);
    rd.Str("url", r.URL);
    if (!rd.ok()) {
      d.Fail(rd.error());
      return false;
    }
    out.push_back(std::move(r));
  }
  return true;
}

core::Error DecodeAgentValue(const Value& v, ApiAgent& a) {
  if (!v.IsObject()) {
    return core::Error::Format("json: cannot unmarshal {} into Go value of type apiAgent", encoding::TypeName(v.type()));
  }
  Decoder d(v);
  d.Str("id", a.ID);
  d.Str("name", a.Name);
  d.Str("status", a.Status);
  DecodeRepos(d, a.Repos);
  d.Str("url", a.URL);
  d.Str("createdAt", a.CreatedAt);
  d.Str("updatedAt", a.UpdatedAt);
  d.Str("latestRunId", a.LatestRunID);
  if (!d.ok()) return core::Error::New(d.error());
  return {};
}

core::Error DecodeRunValue(const Value& v, ApiRun& r) {
  if (!v.IsObject()) {
    return core::Error::Format("json: cannot unmarshal {} into Go value of type apiRun", encoding::TypeName(v.type()));
  }
  Decoder d(v);
  d.Str("id", r.ID);
  d.Str("agentId", r.AgentID);
  d.Str("status", r.Status);
  d.Str("createdAt", r.CreatedAt);
  d.Str("updatedAt", r.UpdatedAt);
  d.Int("durationMs", r.DurationMs);
  if (const Value* git = d.Nested("git", Type::Object); d.ok() && git) {
    Decoder gd(*git);
    if (const Value* list = gd.Nested("branches", Type::Array); gd.ok() && list) {
      for (const auto& item : list->AsArray()) {
        ApiBranch b;
        if (!item.IsNull()) {
          if (!item.IsObject()) {
            gd.Fail("json: cannot unmarshal " + std::string(encoding::TypeName(item.type())) +
                    " into Go struct field .git.branches of type apiBranch");
            break;
          }
          Decoder bd(item);
          bd.Str("repoUrl", b.RepoURL);
          bd.Str("branch", b.Branch);
          bd.Str("prUrl", b.PrURL);
          if (!bd.ok()) {
            gd.Fail(bd.error());
            break;
          }
        }
        r.Branches.push_back(std::move(b));
      }
    }
    if (!gd.ok()) d.Fail(gd.error());
  }
  if (!d.ok()) return core::Error::New(d.error());
  return {};
}

bool IsIDChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

bool Blank(std::string_view s) {
  for (unsigned char c : s) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  }
  return true;
}

}  // namespace

namespace {

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the string starting at s[i] == '"' (after its closing quote).
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value starting at s[i], for text already known valid.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view json) {
  size_t i = SkipSpace(json, 0);
  if (i >= json.size() || json[i] != '{') return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> out;
  i = SkipSpace(json, i + 1);
  if (i < json.size() && json[i] == '}') return out;
  while (i < json.size()) {
    size_t kend = SkipString(json, i);
    std::string_view ktok = json.substr(i, kend - i);
    std::string key;
    if (ktok.find('\\') == std::string_view::npos) {
      key.assign(ktok.substr(1, ktok.size() - 2));
    } else if (auto k = encoding::Parse(ktok)) {
      key = k->AsString();
    }
    i = SkipSpace(json, kend);
    i = SkipSpace(json, i + 1);  // the colon
    size_t vend = SkipValue(json, i);
    out.emplace_back(std::move(key), json.substr(i, vend - i));
    i = SkipSpace(json, vend);
    if (i >= json.size() || json[i] == '}') break;
    i = SkipSpace(json, i + 1);  // the comma
  }
  return out;
}

std::vector<std::string_view> RawItems(std::string_view array) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(array, 0);
  if (i >= array.size() || array[i] != '[') return out;
  i = SkipSpace(array, i + 1);
  if (i < array.size() && array[i] == ']') return out;
  while (i < array.size()) {
    size_t end = SkipValue(array, i);
    out.push_back(array.substr(i, end - i));
    i = SkipSpace(array, end);
    if (i >= array.size() || array[i] == ']') break;
    i = SkipSpace(array, i + 1);
  }
  return out;
}

bool IsTerminal(std::string_view status) { return status != "CREATING" && status != "RUNNING"; }

bool ValidPrefixedID(std::string_view id, std::string_view prefix) {
  if (id.size() <= prefix.size() || id.substr(0, prefix.size()) != prefix) return false;
  std::string_view tail = id.substr(prefix.size());
  if (tail.size() > 64) return false;
  for (unsigned char c : tail) {
    if (!IsIDChar(c)) return false;
  }
  return true;
}

core::Result<ApiAgent> DecodeAPIAgent(std::string_view json) {
  auto v = encoding::Parse(json);
  if (!v) return v.error();
  ApiAgent a;
  if (auto e = DecodeAgentValue(*v, a)) return e;
  return a;
}

core::Result<AgentRecord> DecodeAgent(std::string_view json) {
  auto a = DecodeAPIAgent(json);
  if (!a) return a.error().Wrap("decode agent");
  if (!ValidAgentID(a->ID)) return core::Error::Format("decode agent: unexpected id {}", encoding::Quote(a->ID));
  return AgentRecord{std::string(json), std::move(*a)};
}

core::Result<RunRecord> DecodeRun(std::string_view json) {
  auto v = encoding::Parse(json);
  if (!v) return v.error().Wrap("decode run");
  ApiRun r;
  if (auto e = DecodeRunValue(*v, r)) return e.Wrap("decode run");
  if (!ValidRunID(r.ID)) return core::Error::Format("decode run: unexpected id {}", encoding::Quote(r.ID));
  return RunRecord{std::string(json), std::move(r)};
}

// Strictly valid JSON (UTF-8 too), nested up to the document parser's 1,024
// levels.
bool ValidJSON(std::string_view text) {
  if (Blank(text)) return false;
  thread_local std::string buf;
  kit::AssignPadded(buf, text);
  kit::JSONNode root;
  const bool ok = !kit::ParseJSONDocument(buf.data(), buf.size(), root, false);
  if (buf.capacity() > (4u << 20)) std::string().swap(buf);
  return ok;
}

std::string SseData(std::string_view text) {
  if (ValidJSON(text)) return std::string(text);
  std::string out;
  encoding::AppendQuoted(out, text, false);
  return out;
}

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
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      if (b.data.size() + value.size() + 1 > max_bytes) {
        b.oversized = true;
        return;
      }
      if (b.has_data) b.data.push_back('\n');
      b.data.append(value);
      b.has_data = true;
    } else if (field == "event") {
      b.event.assign(value);
    } else if (field == "id") {
      b.id.assign(value);
    }
  };

  char buf[4096];
  size_t pos = 0, end = 0;
  std::string line;
  bool too_long = false;
  for (;;) {
    if (pos == end) {
      auto n = src(buf, sizeof buf);
      if (!n) return n.error();  // the pending block is lost
      if (*n == 0) {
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
      if (raw == "null") {
        out.clear();
        return {};
      }
      if (raw.empty() || raw[0] != '"') {
        return core::Error::Format("json: cannot unmarshal non-string into Go struct field sseEvent.{} of type string",
                                   key);
      }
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
      ev.Data.assign(raw);
    }
  }
  return {};
}

}  // namespace

core::Result<std::vector<SseEvent>> ReadEventsFile(const std::string& path) {
  auto r = kit::BufferedReader::Open(path, 4096);
  if (!r) {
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
        if (Blank(line)) return kit::LineUse::kPassed;
        SseEvent ev;
        core::Error derr = DecodeEventLine(line, ev);
        if (derr || ev.Event.empty()) {
          log::Warn("Skipping corrupted JSONL line",
                    {{"file", path}, {"line", static_cast<long long>(number)}, {"error", derr ? derr.Text() : ""}});
          return kit::LineUse::kSkipped;
        }
        out.push_back(std::move(ev));
        return kit::LineUse::kKept;
      });
  if (err) return err;
  return out;
}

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

core::Result<V0Conversation> DecodeV0Conversation(std::string_view json) {
  auto v = encoding::Parse(json);
  if (!v) return v.error();
  if (!v->IsObject()) {
    return core::Error::Format("json: cannot unmarshal {} into Go value of type v0Conversation",
                               encoding::TypeName(v->type()));
  }
  V0Conversation c;
  Decoder d(*v);
  d.Str("id", c.ID);
  if (const Value* list = d.Nested("messages", Type::Array); d.ok() && list) {
    for (const auto& item : list->AsArray()) {
      V0Message m;
      if (!item.IsNull()) {
        if (!item.IsObject()) {
          d.Fail(fmt::format("json: cannot unmarshal {} into Go struct field v0Conversation.messages of type v0Message",
                             encoding::TypeName(item.type())));
          break;
        }
        Decoder md(item);
        md.Str("id", m.ID);
        md.Str("type", m.Type);
        md.Str("text", m.Text);
        if (!md.ok()) {
          d.Fail(md.error());
          break;
        }
      }
      c.Messages.push_back(std::move(m));
    }
  }
  if (!d.ok()) return core::Error::New(d.error());
  return c;
}

bool EventsAreWhole(const std::vector<SseEvent>& events) { return !events.empty() && events.back().Event == "done"; }

}  // namespace vellumark::providers::cursorcloud
