/*
 * Turns a Qwen chat file, one JSON object a line, into a session. Each line is decoded into a
 * record, and Accumulate folds it into the session's values, so a broken line costs only itself. A
 * listing read streams the lines and keeps no records; a full read keeps the bytes in Raw, and
 * each record finds its line there by offset and length. The directory scan builds on this: it
 * lists the chat files, reads them one by one, drops those that fail or hold no real user text,
 * and sorts the rest.
 */
#include "pkg/providers/qwencode/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::qwencode {

namespace {

using encoding::Type;
using encoding::Value;

constexpr size_t kReadBuffer = kit::BufferedReader::kDefaultBufferSize;
// A full read holds the whole file: past this it is refused rather than
// allowed to exhaust memory and stop the whole run.
constexpr size_t kMaxFullReadBytes = size_t{1} << 30;

// Typed access to JSON members with one sticky error: the first failure is kept and later ones are
// ignored, so a caller can read all fields and check ok() once at the end. An empty string means
// no error, so *err must be empty when decoding starts.
struct Strict {
  std::string* err;
  bool ok() const { return err->empty(); }
  void Fail(std::string_view key, const Value& v, const char* want) {
    if (err->empty()) {
      *err = fmt::format("json: cannot unmarshal {} into field {} of type {}", encoding::TypeName(v.type()), key, want);
    }
  }
  // A string member; absent or null leaves it empty.
  void Str(const Value& obj, std::string_view key, std::string& out) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return;
    if (!v->IsString()) return Fail(key, *v, "string");
    out = v->AsString();
  }
  void Int(const Value& obj, std::string_view key, int64_t& out) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return;
    // A number that is not integral is a type error and is not rounded; `out` then keeps its
    // former value.
    if (!v->IsNumber() || !v->IsIntegral()) return Fail(key, *v, "int64");
    out = v->AsInt();
  }
  void Bool(const Value& obj, std::string_view key, bool& out) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return;
    if (!v->IsBool()) return Fail(key, *v, "bool");
    out = v->AsBool();
  }
  // An object member: nullptr when absent or null.
  Value* Obj(Value& obj, std::string_view key) {
    Value* v = obj.Find(key);
    if (!v || v->IsNull()) return nullptr;
    if (!v->IsObject()) {
      Fail(key, *v, "object");
      return nullptr;
    }
    return v;
  }
};

// Decodes one element of a message's parts. A null element gives an empty part, while nullopt
// means that the error in `s` is set and the whole record will be refused. The value is not const
// because call arguments and responses are moved out of it.
std::optional<QwenPart> DecodePart(Value& p, Strict& s) {
  QwenPart part;
  if (p.IsNull()) return part;
  if (!p.IsObject()) {
    s.Fail("parts", p, "QwenPart");
    return std::nullopt;
  }
  if (Value* in = s.Obj(p, "inlineData")) {
    std::string mime;
    s.Str(*in, "mimeType", mime);
    part.inlineMime = mime;
  }
  if (Value* fd = s.Obj(p, "fileData")) {
    std::string mime, uri;
    s.Str(*fd, "mimeType", mime);
    s.Str(*fd, "fileUri", uri);
    // The URI goes first, the order in which DisplayText prints the pair.
    part.fileData = std::make_pair(uri, mime);
  }
  s.Str(p, "text", part.text);
  s.Bool(p, "thought", part.thought);
  if (Value* fc = s.Obj(p, "functionCall")) {
    QwenFunctionCall call;
    s.Str(*fc, "id", call.id);
    s.Str(*fc, "name", call.name);
    if (Value* a = s.Obj(*fc, "args")) call.args = std::move(*a);
    part.functionCall = std::move(call);
  }
  if (Value* fr = s.Obj(p, "functionResponse")) {
    QwenFunctionResponse resp;
    s.Str(*fr, "id", resp.id);
    s.Str(*fr, "name", resp.name);
    if (Value* r = s.Obj(*fr, "response")) resp.response = std::move(*r);
    part.functionResponse = std::move(resp);
  }
  if (!s.ok()) return std::nullopt;
  return part;
}

// Folds a record into the session, in file order. For most values the first non-empty one wins, so
// later records cannot change the ID or the working directory. LastUpdated instead takes the
// greatest timestamp, compared as text: this follows time only while the timestamps share one
// format, as with "T10:00" after "T09:59".
void Accumulate(QwenSession& s, bool metadata_only, QwenRecord&& r) {
  // A turn whose text trims to nothing leaves the field empty, so the next real user turn is
  // tried.
  if (s.FirstUserText.empty() && r.IsRealUserTurn()) {
    s.FirstUserText = std::string(core::TrimUnicodeSpace(r.TextContent()));
  }
  if (s.ID.empty() && !r.sessionId.empty()) s.ID = r.sessionId;
  if (s.StartTime.empty() && !r.timestamp.empty()) s.StartTime = r.timestamp;
  if (s.Cwd.empty() && !r.cwd.empty()) s.Cwd = r.cwd;
  if (s.Version.empty() && !r.version.empty()) s.Version = r.version;
  if (r.timestamp > s.LastUpdated) s.LastUpdated = r.timestamp;
  // The move comes last because the steps above still read `r`.
  if (!metadata_only) s.Records.push_back(std::move(r));
}

}  // namespace

std::string QwenPart::DisplayText() const {
  if (!text.empty()) return text;
  // The test is for presence, not content: an attachment without a MIME type still shows as
  // "[Attachment: ]" and counts as text.
  if (inlineMime) return fmt::format("[Attachment: {}]", *inlineMime);
  if (fileData) return fmt::format("[Attachment: {} ({})]", fileData->first, fileData->second);
  return {};
}

std::string QwenRecord::TextContent() const {
  if (!message) return {};
  std::string out;
  bool first = true;
  for (const auto& p : message->parts) {
    if (p.thought) continue;
    std::string t = p.DisplayText();
    if (t.empty()) continue;
    // The separator goes before each text but the first, so skipped parts leave no blank lines:
    // "a", a thought, then "b" gives "a", a line feed and "b".
    if (!first) out.push_back('\n');
    out += t;
    first = false;
  }
  return out;
}

// Prefers the text gathered while reading, which is all that a metadata read has, since its
// Records stay empty. The loop searches the kept records when that text is empty.
std::string QwenSession::FirstRealUserText() const {
  if (!FirstUserText.empty()) return FirstUserText;
  for (const auto& r : Records) {
    if (!r.IsRealUserTurn()) continue;
    std::string t = r.TextContent();
    if (!t.empty()) return t;
  }
  return {};
}

std::string QwenSession::RawTranscript() const {
  // Records lie one after the other in Raw, each ending in a line feed but
  // perhaps the last.
  std::string out = Raw;
  // Ends the copy in a line feed when the last line lacked one; an empty transcript stays empty,
  // and Raw is not changed.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

std::string ResultDisplayString(const Value& v) {
  if (v.IsString()) return v.AsString();
  if (v.IsObject()) {
    // The order is the precedence: a non-empty "fileDiff" hides "output", and an empty or
    // non-string one falls through to it.
    for (const char* key : {"fileDiff", "output"}) {
      const Value* m = v.Find(key);
      if (m && m->IsString() && !m->AsString().empty()) return m->AsString();
    }
  }
  return {};
}

// Decodes a line in one pass over the fields it knows; unknown members are ignored. *err must be
// empty on entry, because a text already there would read as a failure at the final check.
std::optional<QwenRecord> DecodeRecord(std::string_view line, std::string* err) {
  auto parsed = encoding::Parse(line);
  if (!parsed) {
    *err = parsed.error().Text();
    return std::nullopt;
  }
  if (!parsed->IsObject()) {
    *err = fmt::format("json: cannot unmarshal {} into Go value of type QwenRecord", encoding::TypeName(parsed->type()));
    return std::nullopt;
  }
  Value& v = *parsed;
  Strict s{err};
  QwenRecord r;
  s.Str(v, "uuid", r.uuid);
  s.Str(v, "parentUuid", r.parentUuid);
  s.Str(v, "sessionId", r.sessionId);
  s.Str(v, "timestamp", r.timestamp);
  s.Str(v, "type", r.type);
  s.Str(v, "subtype", r.subtype);
  s.Str(v, "provenance", r.provenance);
  s.Str(v, "cwd", r.cwd);
  s.Str(v, "version", r.version);
  s.Str(v, "gitBranch", r.gitBranch);
  s.Str(v, "model", r.model);
  if (Value* m = s.Obj(v, "message")) {
    QwenMessage msg;
    s.Str(*m, "role", msg.role);
    // Obj accepts only objects, so this array is looked up and type-checked by hand. A message
    // without parts is still stored, with an empty list.
    if (Value* parts = m->Find("parts"); parts && !parts->IsNull()) {
      if (!parts->IsArray()) {
        s.Fail("parts", *parts, "[]QwenPart");
      } else {
        for (Value& p : parts->AsArray()) {
          auto part = DecodePart(p, s);
          // DecodePart has set the error by now, so the half-filled message is thrown away with
          // the record at the final check.
          if (!part) break;
          msg.parts.push_back(std::move(*part));
        }
      }
    }
    r.message = std::move(msg);
  }
  if (Value* u = s.Obj(v, "usageMetadata")) {
    QwenUsageMetadata um;
    s.Int(*u, "promptTokenCount", um.promptTokenCount);
    s.Int(*u, "candidatesTokenCount", um.candidatesTokenCount);
    s.Int(*u, "thoughtsTokenCount", um.thoughtsTokenCount);
    s.Int(*u, "cachedContentTokenCount", um.cachedContentTokenCount);
    s.Int(*u, "totalTokenCount", um.totalTokenCount);
    r.usageMetadata = um;
  }
  if (Value* t = s.Obj(v, "toolCallResult")) {
    QwenToolCallResult tr;
    s.Str(*t, "callId", tr.callId);
    s.Str(*t, "status", tr.status);
    if (Value* d = t->Find("resultDisplay"); d && !d->IsNull()) {
      // Any JSON type is accepted here, and ResultDisplayString sorts it out later. The flag tells
      // a present value from an absent or null one.
      tr.resultDisplay = std::move(*d);
      tr.hasResultDisplay = true;
    }
    s.Str(*t, "errorType", tr.errorType);
    s.Str(*t, "executionStatus", tr.executionStatus);
    r.toolCallResult = std::move(tr);
  }
  // One wrong type anywhere above refuses the whole record; no partly decoded record gets out.
  if (!s.ok()) return std::nullopt;
  return r;
}

namespace {

// Handles one line (untrimmed, never over the limit) of a chat file.
kit::LineUse ReadLine(QwenSession& s, bool metadata_only, std::string_view line, int64_t number, size_t offset) {
  std::string_view t = core::TrimJSONSpace(line);
  if (t.empty()) return kit::LineUse::kPassed;
  std::string err;
  auto rec = DecodeRecord(t, &err);
  if (!rec) {
    log::Warn("ParseSessionFile: Skipping corrupted JSONL line", {{"path", s.FilePath}, {"line", number}, {"error", err}});
    return kit::LineUse::kSkipped;
  }
  rec->rawOffset = offset;
  // The length is that of the untrimmed line, so RawRecord gives back the line as read, not the
  // trimmed text that was parsed. Metadata reads leave Raw empty and so record zero.
  rec->rawLength = metadata_only ? 0 : line.size();
  Accumulate(s, metadata_only, std::move(*rec));
  return kit::LineUse::kKept;
}

}  // namespace

// Fails only when the file cannot be opened or read. A file without one usable line is still a
// success, with no session values but the ID taken from its name; ReadChat filters such files out.
core::Result<QwenSession> ParseSessionFile(const std::string& path, bool metadata_only) {
  log::Debug("ParseSessionFile: Reading Qwen session file", {{"path", path}});
  auto fd = kit::OpenRegularFile(path, "open");
  if (!fd) return fd.error().Wrap("failed to open file");
  QwenSession s;
  s.FilePath = path;
  auto oversized = [&](int64_t number) {
    log::Warn("ParseSessionFile: Skipping oversized JSONL line",
              {{"path", path}, {"line", number}, {"limit", static_cast<int64_t>(kMaxLineBytes)}});
  };
  if (metadata_only) {
    // A listing read keeps nothing: the lines stream through a buffer.
    kit::BufferedReader reader(*fd, true, kReadBuffer);
    core::Error err = kit::ForEachRecordLine(reader, kMaxLineBytes, s.stats, oversized,
                                             [&](int64_t number, std::string_view line) {
                                               return ReadLine(s, true, line, number, 0);
                                             });
    if (err) return err.Wrap(fmt::format("error reading line {}", s.stats.lines + 1));
  } else {
    // A full read keeps every record's line: the file is read whole into
    // the buffer that becomes the raw bytes, records' lines moved together
    // in place and skipped lines dropped.
    int64_t failed_line = 0;
    if (core::Error err = kit::ReadLinesWhole(*fd, path, s.Raw, &failed_line, kMaxFullReadBytes)) {
      if (failed_line == 0) return err;  // too large
      return err.Wrap(fmt::format("error reading line {}", failed_line));
    }
    kit::KeepRecordLines(s.Raw, kMaxLineBytes, s.stats, oversized,
                         [&](int64_t number, std::string_view line, size_t kept_at) {
                           // The offset is the line's place in the compacted buffer, not in the
                           // file; the two differ once an earlier line has been dropped.
                           return ReadLine(s, false, line, number, kept_at);
                         });
  }
  // No record carried a session ID, so the file name stands in: "abc.jsonl" gives "abc". The size
  // test keeps the subtraction from wrapping on names shorter than the suffix.
  if (s.ID.empty()) {
    std::string base = kit::BaseName(path);
    if (base.size() >= 6 && base.substr(base.size() - 6) == ".jsonl") base.resize(base.size() - 6);
    s.ID = base;
  }
  log::Debug("ParseSessionFile: Parsed Qwen session",
             {{"path", path}, {"sessionId", s.ID}, {"recordCount", static_cast<int64_t>(s.Records.size())}});
  return s;
}

core::Result<std::vector<std::string>> ChatFiles(const std::string& project_dir) {
  const std::string chats = kit::JoinPath(project_dir, "chats");
  log::Debug("FindSessions: Scanning Qwen chats directory", {{"chatsDir", chats}});
  auto listed = kit::ListDirNames(chats);
  if (!listed) {
    // A project without chats is an ordinary state and gives an empty list; other listing errors
    // go to the caller.
    if (kit::ErrnoOf(listed.error()) == ENOENT) {
      log::Debug("FindSessions: Chats directory does not exist", {{"chatsDir", chats}});
      return std::vector<std::string>{};
    }
    return listed.error().Wrap("failed to read chats directory");
  }
  std::vector<std::string> names;
  for (const std::string& name : *listed) {
    if (!IsSessionFile(name)) continue;
    std::string path = kit::JoinPath(chats, name);
    struct stat st;
    // lstat does not follow symbolic links, so a link named like a chat is left out, as is a
    // directory. A file that vanished after the listing is dropped silently.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(std::move(path));
  }
  return names;
}

// `failed` separates the two reasons for no result: it is set for an unreadable file but not for
// one without user text. It is never cleared here, so the caller must start it at false.
std::optional<QwenSession> ReadChat(const std::string& path, bool metadata_only, bool* failed) {
  auto s = ParseSessionFile(path, metadata_only);
  if (!s) {
    *failed = true;
    log::Warn("FindSessions: Failed to parse session file, skipping", {{"file", path}, {"error", s.error()}});
    return std::nullopt;
  }
  if (s->FirstRealUserText().empty()) {
    log::Debug("FindSessions: Skipping empty session file", {{"file", path}});
    return std::nullopt;
  }
  return std::move(*s);
}

core::Result<std::vector<QwenSession>> FindSessions(const std::string& project_dir, bool metadata_only,
                                                    const spi::ProgressCallback& progress) {
  auto files = ChatFiles(project_dir);
  if (!files) return files.error();
  std::vector<QwenSession> out;
  int failures = 0;
  const int total = static_cast<int>(files->size());
  for (int i = 0; i < total; ++i) {
    bool failed = false;
    auto s = ReadChat((*files)[i], metadata_only, &failed);
    // Reported after each file whether it was kept or not, so three files give 1/3, 2/3 and 3/3;
    // an empty directory gives no call.
    if (progress) progress(i + 1, total);
    failures += failed ? 1 : 0;
    if (s) out.push_back(std::move(*s));
  }
  // Equal times fall back to the ID, which makes the order repeatable. A session without
  // timestamps has an empty LastUpdated and sorts last.
  std::stable_sort(out.begin(), out.end(), [](const QwenSession& a, const QwenSession& b) {
    if (a.LastUpdated != b.LastUpdated) return a.LastUpdated > b.LastUpdated;
    return a.ID < b.ID;
  });
  log::Info("FindSessions: Completed Qwen chats scan",
            {{"chatsDir", kit::JoinPath(project_dir, "chats")},
             {"sessionsFound", static_cast<int64_t>(out.size())},
             {"parseFailures", failures}});
  return out;
}

}  // namespace vellumark::providers::qwencode
