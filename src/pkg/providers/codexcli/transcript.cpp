#include "pkg/providers/codexcli/transcript.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/providers/codexcli/builder.h"
#include "pkg/providers/codexcli/store.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/fastjson.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/jsonrecord.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::codexcli {

namespace {

// Numbers by value: integers that fit int64 as integers, others (larger
// integers too) as doubles; a repeated key keeps its first place and its
// last value.
Value Convert(const kit::JSONNode& e) {
  switch (e.type()) {
    case encoding::Type::Object: {
      Value out = Value::NewObject();
      e.EachMember([&](std::string_view key, const kit::JSONNode& v) {
        out.Set(std::string(key), Convert(v));
        return true;
      });
      return out;
    }
    case encoding::Type::Array: {
      encoding::Array items;
      e.EachItem([&](const kit::JSONNode& item) {
        items.push_back(Convert(item));
        return true;
      });
      return Value(std::move(items));
    }
    case encoding::Type::String:
      return Value(std::string(e.AsString()));
    case encoding::Type::Number: {
      int64_t i = 0;
      if (e.ReadInt(i)) return Value(i);
      return Value(e.AsDouble());
    }
    case encoding::Type::Bool:
      return Value(e.AsBool());
    default:
      break;
  }
  return Value();
}

std::string_view StringOf(const kit::JSONNode& e) { return e.IsString() ? e.AsString() : std::string_view(); }

// The payload members the session build reads for a record kind and payload
// type; everything else (instructions, encrypted reasoning, repeated message
// items, command-end events) is validated by the parse but never copied.
bool WantedPayloadKey(std::string_view kind, std::string_view ptype, std::string_view key) {
  if (key == "type") return true;
  if (kind == "session_meta") return key == "id" || key == "timestamp" || key == "cwd";
  if (kind == "turn_context") return key == "model";
  if (kind == "response_item") {
    if (ptype == "function_call") return key == "name" || key == "arguments" || key == "call_id";
    if (ptype == "custom_tool_call") return key == "name" || key == "input" || key == "call_id";
    if (ptype == "function_call_output" || ptype == "custom_tool_call_output") return key == "call_id" || key == "output";
    return false;
  }
  if (kind == "event_msg") {
    if (ptype == "user_message" || ptype == "agent_message") return key == "message";
    if (ptype == "agent_reasoning") return key == "text";
    if (ptype == "token_count") return key == "info";
    if (ptype == "item_completed") return key == "item";
  }
  return false;
}

}  // namespace

// Decodes one line with the thread's document parser (the whole line is
// validated) and keeps only what the readers use.
class RecordDecoder {
 public:
  // padded: the line is followed by at least kit::kJSONPadding readable
  // bytes, so it is parsed where it lies instead of being copied.
  core::Result<Value> Decode(std::string_view line, bool padded = false) {
    if (!padded) {
      kit::AssignPadded(copy_, line);
      line = copy_;
    }
    kit::JSONNode doc;
    bool invalid_utf8 = false, out_of_range = false;
    if (auto err = kit::ParseJSONDocument(line.data(), line.size(), doc, false, &invalid_utf8, &out_of_range)) {
      // The encoding layer reads invalid UTF-8 as U+FFFD instead of failing,
      // and numbers beyond 64 bits.
      if (invalid_utf8 || out_of_range) return encoding::Parse(line);
      return err;
    }
    if (!doc.IsObject()) return Convert(doc);
    Value rec = Value::NewObject();
    kit::JSONNode payload;
    std::string_view kind;
    doc.EachMember([&](std::string_view key, const kit::JSONNode& v) {
      if (key == "payload") {
        payload = v;
      } else if (key == "type" || key == "timestamp") {
        if (key == "type") kind = StringOf(v);
        rec.Set(std::string(key), Convert(v));
      }
      return true;
    });
    if (payload.Exists()) {
      if (!payload.IsObject()) {
        rec.Set("payload", Convert(payload));
      } else {
        std::string_view ptype;
        payload.EachMember([&](std::string_view key, const kit::JSONNode& v) {
          if (key == "type") ptype = StringOf(v);
          return true;
        });
        Value p = Value::NewObject();
        payload.EachMember([&](std::string_view key, const kit::JSONNode& v) {
          if (WantedPayloadKey(kind, ptype, key)) p.Set(std::string(key), Convert(v));
          return true;
        });
        rec.Set("payload", std::move(p));
      }
    }
    // A parser that grew for a huge line gives its memory back.
    if (kit::ThreadJSONParserCapacity().document > (4u << 20)) kit::ReleaseJSONParsers(false, true);
    if (copy_.capacity() > (4u << 20)) std::string().swap(copy_);
    return rec;
  }

 private:
  std::string copy_;  // a line that came without padding
};

namespace {

struct LineSink {
  RolloutRead& out;
  const std::string& file;
  RecordDecoder& decoder;
  // One trimmed line (without its newline): blank ones are passed, records
  // kept, the rest skipped with a warning.
  kit::LineUse Take(std::string_view line, int64_t line_no, bool padded) {
    if (line.empty()) return kit::LineUse::kPassed;
    if (line.size() > kLargeLineBytes) {
      log::Debug("processing large JSONL line", {{"lineNumber", line_no},
                                                {"sizeMB", static_cast<int64_t>(line.size() / (1u << 20))},
                                                {"file", file}});
    }
    auto v = decoder.Decode(line, padded);
    if (!v || !v->IsObject()) {
      core::Error err = v ? core::Error::Format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                                encoding::TypeName(v->type()))
                          : v.error();
      log::Warn("Skipping corrupted JSONL line", {{"file", file}, {"line", line_no}, {"error", err}});
      return kit::LineUse::kSkipped;
    }
    out.records.push_back(std::move(v).value());
    return kit::LineUse::kKept;
  }
  void Oversized(int64_t line_no) {
    log::Warn("Skipping oversized JSONL line",
              {{"file", file}, {"line", line_no}, {"limit", static_cast<int64_t>(kMaxLineBytes)}});
  }
};

thread_local RecordDecoder t_decoder;

// The whole file in one buffer with the parser's padding behind it: lines
// are parsed where they lie and the kept ones, trimmed, moved down over the
// dropped ones, so the buffer becomes the raw data.
core::Error ReadWhole(int fd, size_t size, LineSink& sink, bool keep_raw) {
  std::string buf;
  buf.resize(size + kit::kJSONPadding);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf.data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int64_t line_no = 1 + std::count(buf.data(), buf.data() + got, '\n');
      return kit::NewOSError("read", sink.file, errno).Wrap(fmt::format("error reading line {}", line_no));
    }
    if (n == 0) break;  // the file shrank
    got += static_cast<size_t>(n);
  }
  buf.resize(got);  // the padding stays in the capacity
  kit::KeepRecordLines(
      buf, kMaxLineBytes, sink.out.counts, [&](int64_t line_no) { sink.Oversized(line_no); },
      [&](int64_t line_no, std::string_view line, size_t) { return sink.Take(line, line_no, true); },
      kit::KeptForm::kTrimmed);
  if (!keep_raw) return {};
  if (buf.capacity() > 2 * buf.size() + (1u << 20)) buf.shrink_to_fit();
  sink.out.raw = std::move(buf);
  return {};
}

}  // namespace

void ContinueCodexJSONL(const std::string& path, std::string added, RolloutRead& read) {
  const std::string file = kit::BaseName(path);
  LineSink sink{read, file, t_decoder};
  // Parsed where they lie, as a whole read parses them.
  const size_t size = added.size();
  added.resize(size + kit::kJSONPadding);
  added.resize(size);
  kit::KeepRecordLines(
      added, kMaxLineBytes, read.counts, [&](int64_t line_no) { sink.Oversized(line_no); },
      [&](int64_t line_no, std::string_view line, size_t) { return sink.Take(line, line_no, true); },
      kit::KeptForm::kTrimmed);
  read.raw += added;
}

core::Result<RolloutRead> ReadCodexJSONL(const std::string& path, bool collect_raw, size_t whole_read_max) {
  auto fd = kit::OpenSequentialFile(path, "open");
  if (!fd) return fd.error().Wrap("failed to open session file");
  const std::string file = kit::BaseName(path);
  RolloutRead out;
  LineSink sink{out, file, t_decoder};
  struct stat st;
  const size_t whole_max = collect_raw ? whole_read_max : std::min(whole_read_max, kWholeReadRecordsMax);
  if (::fstat(*fd, &st) == 0 && st.st_size >= 0 && static_cast<size_t>(st.st_size) <= whole_max) {
    core::Error err = ReadWhole(*fd, static_cast<size_t>(st.st_size), sink, collect_raw);
    ::close(*fd);
    if (err) return err;
    return out;
  }
  // Streaming: one line at a time, a huge line skipped without being held.
  kit::BufferedReader reader(*fd, true);
  core::Error err = kit::ForEachRecordLine(
      reader, kMaxLineBytes, out.counts, [&](int64_t line_no) { sink.Oversized(line_no); },
      [&](int64_t line_no, std::string_view line) {
        line = kit::TrimmedRecordLine(line);
        const kit::LineUse use = sink.Take(line, line_no, false);
        if (use == kit::LineUse::kKept && collect_raw) {
          out.raw.append(line);
          out.raw.push_back('\n');
        }
        return use;
      });
  if (err) return err.Wrap(fmt::format("error reading line {}", out.counts.lines + 1));
  return out;
}

std::string RecordUserMessage(const Value& record) {
  const Value* type = record.Find("type");
  if (!type || !type->IsString() || type->AsString() != "event_msg") return "";
  const Value* payload = record.Find("payload");
  if (!payload || !payload->IsObject()) return "";
  const Value* ptype = payload->Find("type");
  if (!ptype || !ptype->IsString()) return "";
  if (ptype->AsString() == "user_message") {
    const Value* m = payload->Find("message");
    return m && m->IsString() ? m->AsString() : std::string();
  }
  if (ptype->AsString() == "item_completed") {
    LegacyEvent ev = CodexItemAsLegacyEvent(*payload);
    if (ev.kind == "user_message") return ev.payload.GetString("message");
  }
  return "";
}

std::string FindFirstUserMessage(const Records& records) {
  for (const Value& r : records) {
    std::string m = RecordUserMessage(r);
    if (!m.empty()) {
      log::Debug("findFirstUserMessage: Found first user message", {{"message", m.substr(0, 100)}});
      return m;
    }
  }
  log::Debug("findFirstUserMessage: No user message found in session");
  return "";
}

}  // namespace vellumark::providers::codexcli
