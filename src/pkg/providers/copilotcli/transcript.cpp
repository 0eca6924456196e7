/*
 * Turns a Copilot CLI event log, which holds one JSON record per line, into typed values.
 * ReadEvents is the shared pass: it takes lines from the kit's reader, has an EnvelopeReader split
 * each into kind, id, timestamp and payload, and hands these to a visitor that can end the read.
 * ReadSessionHeader runs that pass for a single record and decodes it with DecodeHeader.
 * DecodeUserMessage and ClassifyUserMessage then work on payloads already read and settle how a
 * user message is to be shown. A line that cannot be read is logged and passed over, so one bad
 * record does not fail the whole log.
 */
#include "pkg/providers/copilotcli/transcript.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/fastjson.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"
#include "pkg/kit/terminalagent.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::copilotcli {

using encoding::Value;

// Built once on first use, so DecodeHeader and ReadSessionHeader return the same error and a
// caller has one value to compare with.
const core::Error& ErrNotCopilotTranscript() {
  static const core::Error e = core::Error::New("not a Copilot CLI session transcript");
  return e;
}
namespace {

// The payload members each kind's reader looks at ("result" of a tool
// completion only for its content). The rest (opaque reasoning, detailed
// tool output, telemetry) is never copied; decoding ignores it anyway.
const std::vector<std::string_view>* PayloadKeys(std::string_view kind) {
  // The tables are static because the function returns pointers to them, which must stay valid
  // after the call.
  static const std::vector<std::string_view> start = {"sessionId", "copilotVersion", "startTime", "context"};
  static const std::vector<std::string_view> user = {"content", "source", "transformedContent"};
  static const std::vector<std::string_view> assistant = {"model",           "content",          "reasoningText",
                                                          "toolRequests",    "outputTokens",     "parentToolCallId",
                                                          "apiCallId"};
  static const std::vector<std::string_view> user_tool = {"toolCallId", "toolName", "arguments"};
  static const std::vector<std::string_view> complete = {"toolCallId", "success", "result", "error",
                                                         "shellExecution"};
  static const std::vector<std::string_view> usage = {"usage"};
  if (kind == "session.start") return &start;
  if (kind == "user.message") return &user;
  if (kind == "assistant.message") return &assistant;
  if (kind == "tool.user_requested") return &user_tool;
  if (kind == "tool.execution_complete") return &complete;
  if (kind == "session.usage_record") return &usage;
  // A kind without a table, such as system.message, gives null, and PayloadValue then keeps the
  // whole payload.
  return nullptr;
}

bool EqualFoldASCII(std::string_view a, std::string_view b);

// The scan folds case, so a key logged as "SessionID" still passes for "sessionId" and is not lost
// before the decoder sees it.
bool Listed(const std::vector<std::string_view>& keys, std::string_view key) {
  for (std::string_view k : keys) {
    if (EqualFoldASCII(k, key)) return true;
  }
  return false;
}

// The payload with only the listed members (all when keys is null);
// numbers by their value.
Value PayloadValue(const kit::JSONNode& e, std::string_view kind) {
  const std::vector<std::string_view>* keys = PayloadKeys(kind);
  // A payload that is not an object has no members to pick from; it goes on unchanged and the
  // decoder judges it.
  if (!keys || !e.IsObject()) return e.ToNumericValue();
  static const std::vector<std::string_view> result_keys = {"content"};
  encoding::Object o;
  e.EachMember([&](std::string_view key, const kit::JSONNode& v) {
    if (!Listed(*keys, key)) return true;
    // The result is cut one level deeper: {"content":"ok","extra":1} becomes {"content":"ok"}. A
    // result that is not an object, such as null or a string, skips this branch and is kept whole.
    if (kind == "tool.execution_complete" && v.IsObject() && EqualFoldASCII(key, "result")) {
      encoding::Object r;
      v.EachMember([&](std::string_view k, const kit::JSONNode& x) {
        if (Listed(result_keys, k)) r.emplace_back(std::string(k), x.ToNumericValue());
        return true;
      });
      o.emplace_back(std::string(key), Value(std::move(r)));
      return true;
    }
    // Keys keep the spelling and order of the log, and a repeated key is appended again, so the
    // choice between duplicates is left to the code that decodes the object.
    o.emplace_back(std::string(key), v.ToNumericValue());
    return true;
  });
  return Value(std::move(o));
}

// Keys compare as the encoding layer compares them (Unicode simple case
// folding), with a fast path for the ASCII keys every log uses.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Both strings are searched for non-ASCII bytes before their sizes are compared, because folding
  // can equate strings of different length: the Kelvin sign takes three bytes and folds to the
  // one-byte "k".
  for (unsigned char c : a) {
    if (c >= 0x80) return kit::EqualFold(a, b);
  }
  for (unsigned char c : b) {
    if (c >= 0x80) return kit::EqualFold(a, b);
  }
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One envelope read from a line: keys match without regard to case (an
// exact match wins, else the later match), type, id and timestamp must be
// text, and the payload is built only when wanted.
struct Envelope {
  // ReadEvents reuses one Envelope for all lines of a log. A successful Read sets every member;
  // after a failed one they may still hold parts of an earlier line and must not be used.
  std::string kind, id, timestamp;
  Value data;
};

// Reads lines with the kit's document parser; a line it refuses only for
// invalid UTF-8 or for numbers beyond 64 bits goes through the encoding
// layer, which replaces the bad bytes and reads such numbers.
class EnvelopeReader {
 public:
  // "" on success, else why the line is not an envelope.
  std::string Read(std::string_view line, const KindFilter& wants, Envelope& out) {
    // One padded buffer for every line of a read: no allocation (and no
    // fresh pages) per line.
    kit::AssignPadded(padded_, line);
    kit::JSONNode root;
    bool invalid_utf8 = false, out_of_range = false;
    core::Error err =
        kit::ParseJSONDocument(padded_.data(), padded_.size(), root, false, &invalid_utf8, &out_of_range);
    if (invalid_utf8 || out_of_range) return ReadSlow(line, wants, out);
    // A lone escaped surrogate (text cut inside a pair) reads as U+FFFD, as
    // the generic parser reads it; any other refusal keeps its wording.
    if (err && kit::ParseJSONDocument(padded_.data(), padded_.size(), root, true)) return err.Text();
    // Valid JSON is not yet a record: a line holding just 5 or [1] parses, and is refused here
    // with the name of its type.
    if (!root.IsObject()) {
      return std::string("json: cannot unmarshal ") + encoding::TypeName(root.type()) + " into record";
    }
    static constexpr std::string_view kKeys[] = {"type", "id", "timestamp", "data"};
    kit::JSONNode found[4];
    bool have[4] = {false, false, false, false};
    // Tells an exact match from a folded one. For {"TYPE":"a","type":"b","Type":"c"} the first key
    // is taken for want of a better one, the second replaces it and sets exact, and the third is
    // ignored, which leaves "b". Without the middle key the result would be "c".
    bool exact[4] = {false, false, false, false};
    root.EachMember([&](std::string_view key, const kit::JSONNode& value) {
      for (int k = 0; k < 4; ++k) {
        if (key == kKeys[k]) {
          found[k] = value;
          have[k] = exact[k] = true;
        } else if (!exact[k] && EqualFoldASCII(key, kKeys[k])) {
          found[k] = value;
          have[k] = true;
        }
      }
      return true;
    });
    // The order must follow the first three entries of kKeys, since one index serves both arrays.
    std::string* texts[3] = {&out.kind, &out.id, &out.timestamp};
    for (int k = 0; k < 3; ++k) {
      texts[k]->clear();
      // A missing or null member leaves the text empty and is no error, so a record without a type
      // reaches the visitor with an empty kind.
      if (!have[k] || found[k].IsNull()) continue;
      if (!found[k].IsString()) {
        return std::string("json: cannot unmarshal ") + encoding::TypeName(found[k].type()) + " into field " +
               std::string(kKeys[k]) + " of type string";
      }
      texts[k]->assign(found[k].AsString());
    }
    out.data = Value();
    // The filter is asked about out.kind, so this has to come after the loop that fills the texts.
    // An empty filter means that every payload is built.
    if (have[3] && (!wants || wants(out.kind))) out.data = PayloadValue(found[3], out.kind);
    return {};
  }

  // Gives back the parser's memory after a very large line.
  void Trim(size_t line_size) {
    if (line_size > (8u << 20)) {
      kit::ReleaseJSONParsers(false, true);
      padded_ = std::string();
    }
  }
  // The thread keeps the parser between logs only while it is small, as a
  // reader of its own would have freed it.
  ~EnvelopeReader() {
    if (kit::ThreadJSONParserCapacity().document > kKeptParserCapacity) kit::ReleaseJSONParsers(false, true);
  }

 private:
  // Parses the whole line into a generic value, payload included, and drops the payload afterwards
  // if it is not wanted. A payload kept on this path is not cut down to the PayloadKeys lists, so
  // visitors must accept members outside them.
  std::string ReadSlow(std::string_view line, const KindFilter& wants, Envelope& out) {
    auto parsed = encoding::Parse(line);
    if (!parsed) return parsed.error().Text();
    if (!parsed->IsObject()) {
      return std::string("json: cannot unmarshal ") + encoding::TypeName(parsed->type()) + " into record";
    }
    // The envelope still holds the previous line's texts; clearing them keeps those out of a
    // record that lacks the key.
    out.kind.clear();
    out.id.clear();
    out.timestamp.clear();
    Value data;
    encoding::Decoder d(*parsed, true, true);
    d.Str("type", out.kind);
    d.Str("id", out.id);
    d.Str("timestamp", out.timestamp);
    d.Any("data", data);
    // One test covers the four reads above, as the decoder holds on to a failure from any of them.
    if (!d.ok()) return d.error();
    out.data = (!wants || wants(out.kind)) ? std::move(data) : Value();
    return {};
  }

  // 1 MiB. This limit is lower than the 8 MiB in Trim, so a parser that grew to, say, 3 MiB serves
  // the rest of its log and is released when the reader is destroyed.
  static constexpr size_t kKeptParserCapacity = 1u << 20;
  std::string padded_;
};

}  // namespace

// A failure to open is returned as it stands, while one during the read is wrapped with the path.
// A visitor that ends the read causes no error, so a caller that needs to know must note it in the
// visitor, as ReadSessionHeader does.
core::Error ReadEvents(const std::string& path, bool tolerate_partial, const EventVisitor& visit,
                       size_t buffer_size, const KindFilter& wants) {
  auto reader = kit::BufferedReader::Open(path, buffer_size);
  if (!reader) return reader.error();
  EnvelopeReader envelopes;
  Envelope ev;
  kit::ReadStats stats;
  core::Error err = kit::ForEachRecordLine(
      **reader, kMaxLineBytes, stats,
      [&](int64_t number) { log::Warn("Skipping oversized Copilot CLI record", {{"path", path}, {"line", number}}); },
      [&](int64_t number, std::string_view line) {
        // Blank lines are passed without a log entry and are reported to the kit apart from the
        // corrupted ones.
        if (core::TrimUnicodeSpace(line).empty()) return kit::LineUse::kPassed;
        std::string error = envelopes.Read(line, wants, ev);
        envelopes.Trim(line.size());
        if (!error.empty()) {
          // Only the last line can lack its line end: one the agent is writing.
          const bool in_flight = tolerate_partial && !line.ends_with("\n");
          // With tolerate_partial set, a final {"type":"user.mess without a newline is a debug
          // note, while the same text followed by a newline is a warning. This relies on the kit
          // leaving the line end on the line.
          log::Log(in_flight ? log::Level::Debug : log::Level::Warn, "Skipping corrupted JSONL line",
                   {{"path", path}, {"line", number}, {"inFlight", in_flight}, {"error", error}});
          return kit::LineUse::kSkipped;
        }
        return visit(ev.kind, ev.id, ev.timestamp, ev.data, line) ? kit::LineUse::kKept : kit::LineUse::kStop;
      });
  if (err) return err.WrapAs(fmt::format("failed to read {}: {}", path, err.Text()));
  return {};
}

// Exact names are tried first, then prefixes. A kind such as hook.start is known by its prefix,
// while an unlisted assistant kind is known only if it begins with "assistant.turn_". Unlike
// payload keys, kinds are compared with regard to case.
bool IsKnownKind(std::string_view kind) {
  static const std::unordered_set<std::string_view> handled = {
      "session.start", "user.message", "assistant.message", "tool.user_requested", "tool.execution_complete"};
  static const std::unordered_set<std::string_view> exact_a = {"system.message", "session.usage_checkpoint",
                                                               "session.usage_record"};
  static const std::vector<std::string_view> prefixes_a = {"hook.", "permission.", "model."};
  static const std::unordered_set<std::string_view> exact_b = {"tool.execution_start", "human_response.recorded",
                                                               "system.notification", "abort"};
  static const std::vector<std::string_view> prefixes_b = {"session.", "subagent.", "skill.", "external_tool.",
                                                           "assistant.turn_"};
  if (handled.count(kind) || exact_a.count(kind) || exact_b.count(kind)) return true;
  for (auto p : prefixes_a) {
    if (kind.starts_with(p)) return true;
  }
  for (auto p : prefixes_b) {
    if (kind.starts_with(p)) return true;
  }
  return false;
}

// Another kind of record gives the shared "not a transcript" error, while a session.start with bad
// fields gives a new "malformed" one, so callers can tell a foreign file from a damaged log.
core::Result<SessionHeader> DecodeHeader(std::string_view kind, std::string_view, std::string_view timestamp,
                                         const Value& data) {
  if (kind != "session.start") return ErrNotCopilotTranscript();
  SessionHeader h;
  h.Timestamp = std::string(timestamp);
  encoding::Decoder d(data, true);
  d.Str("sessionId", h.SessionID);
  d.Str("copilotVersion", h.CopilotVersion);
  d.Str("startTime", h.StartTime);
  // Without a context Cwd stays empty, and BelongsToProject then assigns the session to no
  // project.
  if (const Value* ctx = d.Nested("context", encoding::Type::Object)) {
    encoding::Decoder c(*ctx, true);
    c.Str("cwd", h.Cwd);
    // Hands the inner decoder's error to the outer one, so that the single test below covers both
    // levels.
    if (!c.ok()) d.Fail(c.error());
  }
  if (!d.ok()) return core::Error::New("malformed session.start record: " + d.error());
  return h;
}

core::Result<SessionHeader> ReadSessionHeader(const std::string& path, bool tolerate_partial) {
  // The optional separates "no record was read" from "a record was read but did not decode", which
  // are answered differently below.
  std::optional<core::Result<SessionHeader>> header;
  auto err = ReadEvents(
      path, tolerate_partial,
      [&](std::string_view kind, std::string_view id, std::string_view ts, Value& data, std::string_view) {
        // The first readable record decides and the read stops there: a log that opens with
        // another kind is refused even if a session.start follows later.
        header.emplace(DecodeHeader(kind, id, ts, data));
        return false;
      },
      4u << 10, [](std::string_view kind) { return kind == "session.start"; });
  if (err) return err;
  // Reached for an empty log or one with nothing but blank or unreadable lines, as the visitor
  // never ran.
  if (!header) return ErrNotCopilotTranscript();
  return std::move(*header);
}

bool BelongsToProject(const SessionHeader& header, std::string_view project_path) {
  // The test for an empty Cwd matters when project_path is empty too: the two would otherwise
  // compare equal.
  return !header.Cwd.empty() && header.Cwd == project_path;
}

core::Result<UserMessageData> DecodeUserMessage(const Value& data) {
  UserMessageData m;
  encoding::Decoder d(data, true);
  d.Str("content", m.Content);
  d.Str("source", m.Source);
  d.Str("transformedContent", m.TransformedContent);
  if (!d.ok()) return core::Error::New(d.error());
  return m;
}

UserMessageClass ClassifyUserMessage(std::string_view content, std::string_view source,
                                     std::string_view transformed) {
  std::string_view trimmed = core::TrimUnicodeSpace(content);
  // Comes before the look at the source, so blank text from an agent is skipped and not classed as
  // sidechain.
  if (trimmed.empty() ||
      (trimmed.starts_with("<system_notification>") && trimmed.ends_with("</system_notification>"))) {
    return UserMessageClass::skip;
  }
  if (source.starts_with("agent-")) return UserMessageClass::sidechain;
  if (source.empty() || source == "user") {
    // The user's own text is taken out of the transformed text before the tag is searched for, so
    // a prompt that merely quotes the tag stays a prompt. With content "ok" and transformed
    // "<cross_session_message>\nok", removing "ok" leaves the tag and the class is crossSession.
    // If both texts are the tag itself, nothing remains and the class is prompt.
    std::string rest(transformed);
    if (size_t at = rest.find(content); at != std::string::npos) rest.erase(at, content.size());
    return rest.find("<cross_session_message>") != std::string::npos ? UserMessageClass::crossSession
                                                                      : UserMessageClass::prompt;
  }
  // What gets here has a source that is neither the user nor an agent, so it is noted and not
  // shown.
  LogMachinerySource(source);
  return UserMessageClass::skip;
}

void LogMachinerySource(std::string_view source) {
  static const std::set<std::string_view> machinery = {"autopilot", "system", "instruction-discovery"};
  if (machinery.count(source) || source.starts_with("skill-")) {
    log::Debug("Not rendering Copilot CLI input from a non-user source", {{"source", source}});
    return;
  }
  // Shared by all threads of the process, hence the mutex.
  static std::mutex mu;
  static std::set<std::string, std::less<>> reported;
  {
    // The lock covers just the set; it is released before the warning is logged.
    std::lock_guard<std::mutex> lock(mu);
    // The insertion fails for a name already present, which makes the test and the marking one
    // step.
    if (!reported.emplace(source).second) return;
  }
  log::Warn("Not rendering Copilot CLI input from an unfamiliar source", {{"source", source}});
}

std::string SessionMessageText(std::string_view content, std::string_view, std::string_view transformed) {
  std::string_view block;
  // The search for the sender starts at the tag, so a from_session_id line ahead of it does not
  // count. Without the tag the block stays empty, the loop does not run and the general sender
  // name is used.
  if (size_t at = transformed.find("<cross_session_message>"); at != std::string_view::npos) {
    block = transformed.substr(at);
  }
  std::string sender = "another Copilot session";
  constexpr std::string_view kKey = "from_session_id:";
  while (!block.empty()) {
    size_t nl = block.find('\n');
    // The line includes its newline, so even an empty line removes one byte from the block and the
    // loop is sure to end.
    std::string_view line = block.substr(0, nl == std::string_view::npos ? block.size() : nl + 1);
    block.remove_prefix(line.size());
    line = core::TrimUnicodeSpace(line);
    if (!line.starts_with(kKey)) continue;
    std::string_view rest = core::TrimUnicodeSpace(line.substr(kKey.size()));
    // A key with nothing after it does not end the search; a later line may still name the
    // session.
    if (rest.empty()) continue;
    sender = "Copilot session " + kit::InlineCode(rest);
    break;
  }
  return fmt::format("_Message from {}:_\n\n{}", sender, core::TrimUnicodeSpace(content));
}
}  // namespace vellumark::providers::copilotcli
