#include "pkg/providers/droidcli/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/droidcli/patterns.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"
#include "pkg/kit/terminalagent.h"
#include "pkg/kit/turns.h"

namespace vellumark::providers::droidcli {

namespace fs = std::filesystem;
using encoding::Decoder;
using encoding::Type;
using encoding::Value;

namespace {


// The cast matters because isxdigit is undefined for negative char values. An empty string passes,
// so the caller checks the length itself.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The creation time a time-ordered UUID carries (version 7: milliseconds;
// version 1: 100 ns steps since 1582), so a session named by such an ID
// keeps one creation time however often it is read.
std::optional<encoding::SysTime> UUIDTime(std::string_view id) {
  if (id.size() != 36 || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-') return std::nullopt;
  std::string hex;
  for (char c : id) {
    if (c != '-') hex.push_back(c);
  }
  // Counting the digits again rejects IDs with extra dashes, and the hex check keeps stoull below
  // from throwing.
  if (hex.size() != 32 || !IsHex(hex)) return std::nullopt;
  // With the dashes gone, the version digit is the first of the third group: 8 + 4 digits come
  // before it, hence index 12.
  const char version = hex[12];
  if (version == '7') {
    // The first 12 hex digits are the 48-bit millisecond count. For example, 018f00000000 is 399 *
    // 2^32 = 1713691951104 ms.
    uint64_t ms = std::stoull(hex.substr(0, 12), nullptr, 16);
    return encoding::SysTime{} + std::chrono::milliseconds(ms);
  }
  if (version == '1') {
    // Version 1 stores the lowest bits first, so the three pieces are put back in reverse order.
    // The high piece starts at 13 to leave out the version digit, giving 12 + 16 + 32 = 60 bits.
    uint64_t low = std::stoull(hex.substr(0, 8), nullptr, 16);
    uint64_t mid = std::stoull(hex.substr(8, 4), nullptr, 16);
    uint64_t high = std::stoull(hex.substr(13, 3), nullptr, 16);
    uint64_t ticks = (high << 48) | (mid << 32) | low;
    constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;  // 1582-10-15 to 1970-01-01
    // The subtraction is unsigned, so a time before 1970 would wrap round to a huge value.
    if (ticks < kGregorianOffset) return std::nullopt;
    return encoding::SysTime{} + std::chrono::microseconds((ticks - kGregorianOffset) / 10);
  }
  return std::nullopt;
}

// A creation time for a file that records none: never the clock, which
// would rename the history file on every read.
std::string CreatedAtFromFile(const std::string& path) {
  // The name comes first because it survives copying the file, while a copy gets a new birth time.
  if (auto t = UUIDTime(Stem(path))) return kit::RFC3339Millis(*t);
  // A birth time in 1970's first second counts as none.
  const auto born = kit::BirthTime(path);
  if (born && *born >= encoding::SysTime(std::chrono::seconds(1))) return kit::RFC3339Millis(*born);
  return {};
}

// Decodes a line into an object; nullopt when it is not JSON or not an object.
std::optional<Value> ParseObject(std::string_view line) {
  auto v = encoding::Parse(line);
  if (!v.ok() || v->type() != Type::Object) return std::nullopt;
  return std::move(*v);
}

// err is written only on failure, so callers pass in an empty string and test it afterwards.
std::string EnvelopeType(const Value& obj, std::string& err) {
  std::string type;
  Decoder d(obj, true);
  d.Str("type", type);
  if (!d.ok()) err = d.error();
  return type;
}

// The n_ fields come from the nested "session" object. They are kept apart from the top-level ones
// so that the users of this struct decide which of the two wins.
struct StartFields {
  std::string id, title, session_title, created_at, timestamp, cwd, workspace_root;
  std::string n_id, n_title, n_created_at, n_cwd, n_workspace_root;
};

bool DecodeSessionStart(const Value& obj, StartFields& f, std::string& err) {
  Decoder d(obj, true);
  d.Str("id", f.id);
  d.Str("title", f.title);
  d.Str("sessionTitle", f.session_title);
  d.Str("created_at", f.created_at);
  d.Str("timestamp", f.timestamp);
  d.Str("cwd", f.cwd);
  d.Str("workspace_root", f.workspace_root);
  if (const Value* s = d.Nested("session", Type::Object)) {
    Decoder n(*s, true);
    n.Str("id", f.n_id);
    n.Str("title", f.n_title);
    n.Str("created_at", f.n_created_at);
    n.Str("cwd", f.n_cwd);
    n.Str("workspace_root", f.n_workspace_root);
    // Passing the nested error to the outer decoder lets the one check at the end cover both
    // levels.
    if (!n.ok()) d.Fail(n.error());
  }
  if (!d.ok()) err = d.error();
  return d.ok();
}

// The order is the same as for WorkspaceRoot in ParseFactorySession. Change both together, or a
// session could be filed under one root and report another.
std::string StartWorkspaceRoot(const StartFields& f) {
  return FirstNonEmpty({f.cwd, f.workspace_root, f.n_cwd, f.n_workspace_root});
}

// One struct serves every kind of part, and type tells which fields matter. A tool_use carries id,
// and the matching tool_result repeats that value in tool_use_id.
struct ContentPart {
  std::string type, text, thinking, id, name, tool_use_id, risk_level, risk_reason;
  std::optional<Value> input;
  std::optional<Value> content;
  bool is_error = false;
};

struct MessageFields {
  std::string id, timestamp, role, model;
  std::vector<ContentPart> parts;
};

// Takes obj as non-const because tool inputs and results are moved out of it. After the call those
// values are spent, so the record must not be encoded or decoded again.
bool DecodeMessage(Value& obj, MessageFields& m, std::string& err) {
  Decoder d(obj, true);
  d.Str("id", m.id);
  d.Str("timestamp", m.timestamp);
  if (const Value* payload = d.Nested("message", Type::Object)) {
    Decoder p(*payload, true);
    p.Str("role", m.role);
    p.Str("model", m.model);
    if (const Value* content = p.Nested("content", Type::Array)) {
      // The parsed line is dropped after this record: inputs and results
      // (the bulk of a session) are moved out of it, not copied.
      for (Value& item : const_cast<Value*>(content)->AsArray()) {
        ContentPart part;
        // A null element becomes a part with an empty type, which no branch of the caller handles,
        // so it does no harm to the rest of the message.
        if (item.type() == Type::Null) {
          m.parts.push_back(std::move(part));
          continue;
        }
        // One element of the wrong kind rejects the whole message: the error climbs from p to d,
        // and the caller then drops the parts already collected too.
        if (item.type() != Type::Object) {
          p.Fail(std::string("json: cannot unmarshal ") + encoding::TypeName(item.type()) +
                 " into content part of type object");
          break;
        }
        Decoder c(item, true);
        c.Str("type", part.type);
        c.Str("text", part.text);
        c.Str("thinking", part.thinking);
        c.Str("id", part.id);
        c.Str("name", part.name);
        c.Str("tool_use_id", part.tool_use_id);
        c.Bool("is_error", part.is_error);
        c.Str("riskLevel", part.risk_level);
        c.Str("riskLevelReason", part.risk_reason);
        if (const Value* in = item.FindFold("input")) part.input = std::move(*const_cast<Value*>(in));
        if (const Value* out = item.FindFold("content")) part.content = std::move(*const_cast<Value*>(out));
        if (!c.ok()) {
          p.Fail(c.error());
          break;
        }
        m.parts.push_back(std::move(part));
      }
    }
    if (!p.ok()) d.Fail(p.error());
  }
  if (!d.ok()) err = d.error();
  return d.ok();
}

// The text of a tool result as Droid stored it.
std::string DecodeContent(std::optional<Value>& content) {
  // A missing result and a JSON null both read as empty text.
  if (!content || content->type() == Type::Null) return {};
  Value& v = *content;
  switch (v.type()) {
    case Type::String:
      return std::string(std::move(const_cast<std::string&>(v.AsString())));
    case Type::Array: {
      // An array made only of objects is joined from its text fields. An array with any other
      // element is kept as JSON, since picking out texts would lose the rest.
      bool all_objects = !v.AsArray().empty();
      for (const Value& item : v.AsArray()) all_objects = all_objects && item.type() == Type::Object;
      if (all_objects || v.AsArray().empty()) {
        std::string out;
        bool first = true;
        for (const Value& item : v.AsArray()) {
          const Value* text = item.FindFold("text");
          // Objects without usable text are left out and add no line break: texts "a", " " and "b"
          // give "a\nb".
          if (!text || text->type() != Type::String || core::TrimSpace(text->AsString()).empty()) continue;
          if (!first) out.push_back('\n');
          out += text->AsString();
          first = false;
        }
        return out;
      }
      break;
    }
    case Type::Object: {
      if (const Value* text = v.FindFold("text"); text && text->type() == Type::String) return text->AsString();
      encoding::EncodeOptions opts;
      // Sorted keys give the same text for the same object whatever order its keys had.
      opts.sort_keys = true;
      return encoding::Encode(v, opts);
    }
    default:
      break;
  }
  // Reached by numbers, booleans and mixed arrays. HTML escaping is off so that characters such as
  // < stay readable.
  encoding::EncodeOptions raw;
  raw.escape_html = false;
  return encoding::Encode(v, raw);
}

// A block of the message: who said it, in which message, when, by which model.
Block& AppendBlock(Session& s, BlockKind kind, const std::string& role, const std::string& id, const std::string& ts,
                   const std::string& model) {
  // Callers complete the block through the returned reference before they append anything else.
  Block& b = s.Blocks.emplace_back();
  b.Kind = kind;
  b.Role = role;
  b.MessageID = id;
  b.Timestamp = ts;
  b.Model = model;
  return b;
}

void AppendTextBlock(Session& s, const std::string& role, const std::string& id, const std::string& ts,
                     const std::string& model, std::string_view text, bool reasoning) {
  // Blank text adds no block, so an empty thinking part leaves no trace in the session.
  std::string trimmed = core::TrimSpace(text);
  if (trimmed.empty()) return;
  Block& b = AppendBlock(s, BlockKind::Text, role, id, ts, model);
  b.Text = std::move(trimmed);
  b.IsReasoning = reasoning;
}

// Cleaning can empty a part that held nothing but a system reminder. The search then goes on to
// the next text part instead of giving up.
std::string FirstUserContent(const MessageFields& m) {
  for (const ContentPart& p : m.parts) {
    if (p.type != "text") continue;
    std::string cleaned = CleanUserText(core::TrimSpace(p.text));
    if (!cleaned.empty()) return cleaned;
  }
  return {};
}

// The first usable value stays, so a later start record can fill gaps but not replace what is
// known. When all candidates are blank the field ends up empty.
void SetIfBlank(std::string& field, std::initializer_list<std::string_view> candidates) {
  if (!core::TrimSpace(field).empty()) return;
  field = FirstNonEmpty(candidates);
}

}  // namespace

// Only the alternative is trimmed; a value that is not blank comes back with its spaces intact.
std::string Fallback(std::string_view value, std::string_view alt) {
  if (!core::TrimSpace(value).empty()) return std::string(value);
  return core::TrimSpace(alt);
}

// The order of the list is the order of preference, and the winner is returned trimmed.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = core::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}
core::Error ScanLines(const std::string& path,
                      const std::function<core::Result<bool>(int64_t line_no, std::string_view line)>& handle,
                      size_t buffer_size) {
  auto reader = kit::BufferedReader::Open(path, buffer_size);
  if (!reader) return reader.error();
  const std::string base = kit::BaseName(path);
  kit::ReadStats stats;
  // The line callback can only say keep, pass or stop, so an error from handle is parked here and
  // returned once the loop has ended. A read error takes precedence over it.
  core::Error failed;
  core::Error err = kit::ForEachRecordLine(
      **reader, kMaxLineBytes, stats,
      [&](int64_t number) {
        log::Warn("Skipping oversized JSONL line",
                  {{"file", base}, {"line", number}, {"limit", static_cast<int64_t>(kMaxLineBytes)}});
      },
      [&](int64_t number, std::string_view line) {
        // The newline has to go first, because the carriage return of a CRLF ending sits in front
        // of it: "x\r\n" becomes "x\r", then "x".
        line = core::TrimRightBytes(core::TrimRightBytes(line, "\n"), "\r");
        if (line.empty()) return kit::LineUse::kPassed;
        auto more = handle(number, line);
        if (!more) failed = more.error();
        // A handler that returns false ends the scan early without an error.
        return more && *more ? kit::LineUse::kKept : kit::LineUse::kStop;
      });
  return err ? err : failed;
}

std::string CleanUserText(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, SystemReminderPattern(), "");
  // Trimming comes last, since removing a reminder can leave its surrounding blank lines behind.
  return core::TrimSpace(out);
}

// Damaged lines are logged and skipped, so the parse fails only when the file cannot be opened or
// read.
core::Result<Session> ParseFactorySession(const std::string& path) {
  Session s;
  // Points to the latest call for each ID. The pointers are shared with the blocks, which is how a
  // result reaches a call from an earlier message.
  std::map<std::string, std::shared_ptr<ToolCall>> calls;
  std::string first_event_ts, first_user_text;
  const std::string base = kit::BaseName(path);

  // Keeps the first timestamp in file order, not the smallest. A blank one leaves the slot open
  // for the next event.
  auto set_first_ts = [&](const std::string& ts) {
    if (first_event_ts.empty()) first_event_ts = core::TrimSpace(ts);
  };

  struct stat st;
  // The size only saves regrowing the string; when stat fails, the parse goes on without it.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) s.RawData.reserve(static_cast<size_t>(st.st_size));
  auto err = ScanLines(path, [&](int64_t line_no, std::string_view line) -> core::Result<bool> {
    std::string trimmed = core::TrimSpace(line);
    if (trimmed.empty()) return true;
    std::optional<Value> obj = ParseObject(trimmed);
    std::string decode_err;
    std::string type;
    if (obj) type = EnvelopeType(*obj, decode_err);
    // A line that is not an object or has an unreadable type is dropped before RawData is touched.
    if (!obj || !decode_err.empty()) {
      log::Warn("Skipping corrupted JSONL line",
                {{"file", base}, {"line", line_no}, {"error", obj ? decode_err : std::string("invalid JSON")}});
      return true;
    }
    // The untrimmed line is kept, ahead of the detailed decoding, so unknown types and events
    // later found malformed still appear in RawData.
    s.RawData.append(line);
    s.RawData.push_back('\n');

    if (type == "session_start") {
      StartFields f;
      if (!DecodeSessionStart(*obj, f, decode_err)) {
        log::Debug("droidcli: skipping malformed session_start event", {{"error", decode_err}, {"file", path}});
        return true;
      }
      SetIfBlank(s.ID, {f.id, f.n_id});
      SetIfBlank(s.Title, {f.title, f.n_title, f.session_title});
      SetIfBlank(s.CreatedAt, {f.created_at, f.n_created_at, f.timestamp});
      SetIfBlank(s.WorkspaceRoot, {f.cwd, f.workspace_root, f.n_cwd, f.n_workspace_root});
    } else if (type == "message") {
      MessageFields m;
      if (!DecodeMessage(*obj, m, decode_err)) {
        log::Debug("droidcli: skipping malformed message event", {{"error", decode_err}, {"file", path}});
        return true;
      }
      set_first_ts(m.timestamp);
      std::string role = core::ASCIILower(core::TrimSpace(m.role));
      // A message without a role is credited to the agent.
      if (role.empty()) role = "agent";
      const std::string model = core::TrimSpace(m.model);
      const std::string msg_id = core::TrimSpace(m.id);
      for (ContentPart& p : m.parts) {
        if (p.type == "text") {
          AppendTextBlock(s, role, msg_id, m.timestamp, model, p.text, false);
        } else if (p.type == "thinking" || p.type == "thought" || p.type == "reasoning") {
          // The reasoning may sit in either field, and text is used only when thinking is empty.
          AppendTextBlock(s, role, msg_id, m.timestamp, model, p.thinking.empty() ? p.text : p.thinking, true);
        } else if (p.type == "tool_use") {
          auto call = std::make_shared<ToolCall>();
          call->ID = p.id;
          call->Name = p.name;
          if (p.input) call->Input = std::move(*p.input);
          call->RiskLevel = p.risk_level;
          call->RiskReason = p.risk_reason;
          call->InvokedAt = m.timestamp;
          AppendBlock(s, BlockKind::Tool, role, msg_id, m.timestamp, model).Tool = call;
          // A call without an ID is shown but cannot be matched to a result. A repeated ID
          // redirects later results to the newer call, and the older one keeps what it had.
          if (!call->ID.empty()) calls[call->ID] = call;
        } else if (p.type == "tool_result") {
          ToolResult result{DecodeContent(p.content), p.is_error};
          if (auto it = calls.find(p.tool_use_id); it != calls.end()) {
            // The result joins the existing block and adds none of its own. A second result for
            // the same ID replaces the first.
            it->second->Result = std::move(result);
          } else {
            auto call = std::make_shared<ToolCall>();
            call->ID = p.tool_use_id;
            call->Name = "tool_result";
            call->Result = std::move(result);
            call->InvokedAt = m.timestamp;
            AppendBlock(s, BlockKind::Tool, role, msg_id, m.timestamp, model).Tool = std::move(call);
          }
        }
      }
      // AppendTextBlock copies the text it is given, so the parts can still be read here. A
      // message that cleans down to nothing leaves the search open for the next one.
      if (first_user_text.empty() && core::ASCIILower(m.role) == "user") first_user_text = FirstUserContent(m);
    } else if (type == "todo_state") {
      std::string ts;
      std::vector<TodoItem> items;
      Decoder d(*obj, true);
      d.Str("timestamp", ts);
      if (const Value* todos = d.Nested("todos", Type::Array)) {
        for (const Value& item : todos->AsArray()) {
          TodoItem t;
          if (item.type() == Type::Object) {
            Decoder td(item, true);
            td.Str("description", t.Description);
            td.Str("status", t.Status);
            if (!td.ok()) d.Fail(td.error());
          } else if (item.type() != Type::Null) {
            // The loop carries on after a failure, but the check below then discards the whole
            // snapshot, good items included.
            d.Fail(std::string("json: cannot unmarshal ") + encoding::TypeName(item.type()) + " into todo item");
          }
          items.push_back(std::move(t));
        }
      }
      if (!d.ok()) {
        log::Debug("droidcli: skipping malformed todo_state event", {{"error", d.error()}, {"file", path}});
        return true;
      }
      set_first_ts(ts);
      // An empty list adds no block, though its timestamp has already been offered as the
      // session's first.
      if (!items.empty()) {
        Block b;
        b.Kind = BlockKind::Todo;
        b.Role = "agent";
        b.Timestamp = ts;
        b.Todo = std::move(items);
        s.Blocks.push_back(std::move(b));
      }
    } else if (type == "compaction_state") {
      std::string ts;
      Summary sum;
      Decoder d(*obj, true);
      d.Str("timestamp", ts);
      if (const Value* summary = d.Nested("summary", Type::Object)) {
        Decoder sd(*summary, true);
        sd.Str("title", sum.Title);
        sd.Str("body", sum.Body);
        if (!sd.ok()) d.Fail(sd.error());
      }
      if (!d.ok()) {
        log::Debug("droidcli: skipping malformed compaction_state event", {{"error", d.error()}, {"file", path}});
        return true;
      }
      set_first_ts(ts);
      // The body decides: a summary with only a title adds no block.
      if (!core::TrimSpace(sum.Body).empty()) {
        Block b;
        b.Kind = BlockKind::Summary;
        b.Role = "agent";
        b.Timestamp = ts;
        b.Summary = std::move(sum);
        s.Blocks.push_back(std::move(b));
      }
    }
    // The handler returns true on every path, so an error after the scan comes from opening or
    // reading the file, not from its content.
    return true;
  });
  if (err) {
    // Separates a file that could not be opened from one that failed partway, so the message names
    // the right stage.
    if (kit::IsNotExist(err) || kit::IsPermission(err) || err.Text().find("open") != std::string::npos) {
      return err.Wrap(fmt::format("droidcli: unable to open session {}", path));
    }
    return err.Wrap(fmt::format("droidcli: failed scanning {}", path));
  }

  if (s.ID.empty()) s.ID = Stem(path);
  // Runs before the slug is chosen, because the slug may fall back to this time. The file itself
  // is asked only when no event carried a timestamp.
  if (s.CreatedAt.empty()) s.CreatedAt = core::TrimSpace(first_event_ts).empty() ? CreatedAtFromFile(path) : first_event_ts;
  // The slug comes from the first of these that gives one: user text, title, creation time, fixed
  // name.
  s.Slug = kit::GenerateFilenameFromUserMessage(first_user_text);
  if (s.Slug.empty()) s.Slug = kit::GenerateFilenameFromUserMessage(s.Title);
  if (s.Slug.empty() && !s.CreatedAt.empty()) {
    s.Slug = core::ASCIILower(s.CreatedAt);
    // Colons are not allowed in file names on every system: t10:20:30z becomes t10-20-30z.
    std::replace(s.Slug.begin(), s.Slug.end(), ':', '-');
  }
  if (s.Slug.empty()) s.Slug = "factory-session";
  // Usage stays unset when the settings file is missing or unreadable; that does not fail the
  // session.
  s.Usage = ReadSessionSettings(path);
  return s;
}

// The two empty outcomes differ: nullopt means this line is no usable start record and the search
// should go on, while "" means one was found that names no root, which ends the search.
std::optional<std::string> StartLineWorkspaceRoot(std::string_view line) {
  std::optional<Value> obj = ParseObject(line);
  if (!obj) return std::nullopt;
  std::string decode_err;
  if (EnvelopeType(*obj, decode_err) != "session_start" || !decode_err.empty()) return std::nullopt;
  StartFields f;
  if (!DecodeSessionStart(*obj, f, decode_err)) return std::nullopt;
  return StartWorkspaceRoot(f);
}

}  // namespace vellumark::providers::droidcli
