/*
 * Reads Grok sessions from disk into records. ParseSessionDir checks the directory, takes identity
 * from its name and details from summary.json, then decodes chat_history.jsonl line by line; a
 * full read also loads the side index and the subagent metadata. Lines pass through VisitJSONNodes
 * to DecodeNode, which rejects a record if any checked field has the wrong type, and a bad line is
 * skipped without ending the read. FindSessions runs this over a group directory, drops subagent
 * and empty sessions and puts the latest first. The thread's JSON parser is shared by the line
 * reader and the decoders, so a node should be used within its own callback.
 */
#include "pkg/providers/grokbuild/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/jsonrecord.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/store.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::grokbuild {

using encoding::Value;

namespace {

using kit::JSONNode;
using kit::RecordFields;

// Reads a small side file whole, refusing anything over the cap.
core::Result<std::string> ReadCapped(const std::string& path) {
  auto fd = kit::OpenRegularFile(path, "open");
  if (!fd) return fd.error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is simply repeated.
      if (errno == EINTR) continue;
      // The errno is saved first because close may overwrite it.
      int code = errno;
      ::close(*fd);
      return kit::NewOSError("read", path, code);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after the append, so the buffer can pass the cap by at most one 64 KiB read. A file
    // of exactly the cap is accepted.
    if (static_cast<int64_t>(out.size()) > kMaxSideFileBytes) {
      ::close(*fd);
      // ReadSummary searches for the words "larger than" to tell this case from a read failure, so
      // the two must change together.
      return core::Error::Format("{} is larger than {} bytes", path, kMaxSideFileBytes);
    }
  }
  ::close(*fd);
  return out;
}

}  // namespace

Value GrokToolCall::Args() const {
  // Blank arguments give a null value, not an empty object.
  if (core::TrimSpace(arguments).empty()) return Value();
  auto v = encoding::Parse(arguments);
  if (v && v->IsObject()) return std::move(*v);
  log::Warn("GrokToolCall.Args: preserving invalid arguments",
            {{"tool", name}, {"error", v ? std::string("not a JSON object") : v.error().Text()}});
  // Text that is malformed or not an object is kept under one key so that it can still be shown:
  // [1] becomes an object whose "arguments" member is the string "[1]".
  Value out = Value::NewObject();
  out.Set("arguments", arguments);
  return out;
}

std::string GrokRecord::TextContent() const {
  if (content.IsNull()) return {};
  if (content.IsString()) return content.AsString();
  // Structured tool output is returned as indented JSON, with sorted keys so that the same content
  // gives the same text. This must come before the array case, which would keep only "text"
  // members.
  if (type == "tool_result") {
    encoding::EncodeOptions o;
    o.sort_keys = true;
    o.indent = 2;
    return encoding::Encode(content, o);
  }
  if (content.IsArray()) {
    std::string out;
    bool first = true;
    for (const Value& e : content.AsArray()) {
      // One element that is not an object makes the whole text empty, even if earlier elements had
      // text.
      if (!e.IsObject()) return {};
      const Value* t = e.Find("text");
      // Parts without text are skipped before the separator is added, so they leave no blank
      // lines.
      if (!t || !t->IsString() || t->AsString().empty()) continue;
      if (!first) out.push_back('\n');
      out += t->AsString();
      first = false;
    }
    return out;
  }
  return {};
}

std::optional<std::string> GrokRecord::UserQuery() const {
  if (type != "user" || synthetic) return std::nullopt;
  const std::string text = TextContent();
  // What a regular expression's \s matches: no vertical tab.
  std::string_view t = core::TrimBytes(text, " \t\n\f\r");
  static constexpr std::string_view kOpen = "<user_query>", kClose = "</user_query>";
  // The length test must come first. The tags take 12 and 13 characters, so a shorter text cannot
  // hold both, and the subtraction for the closing tag could wrap below zero.
  if (t.size() < kOpen.size() + kClose.size() || t.substr(0, kOpen.size()) != kOpen ||
      t.substr(t.size() - kClose.size()) != kClose) {
    return std::nullopt;
  }
  std::string q = core::TrimSpace(t.substr(kOpen.size(), t.size() - kOpen.size() - kClose.size()));
  // A pair of tags around only white space is no query.
  if (q.empty()) return std::nullopt;
  return q;
}

// Tells whether a record yields a message of its own. Other types, tool_result among them, do not.
// The probe mode of ParseSessionDir stops at the first record for which this is true.
bool GrokRecord::MakesMessage() const {
  if (type == "user") return UserQuery().has_value();
  if (type == "assistant") return !tool_calls.empty() || !core::TrimSpace(TextContent()).empty();
  if (type == "reasoning") return !core::TrimSpace(ThoughtContent()).empty();
  if (type == "backend_tool_call") return kind.has_value();
  return false;
}

std::string GrokRecord::ThoughtContent() const {
  std::string out;
  bool first = true;
  for (const auto& t : summary_texts) {
    // Blank parts are dropped whole, but the kept ones are not trimmed; a blank line separates
    // them.
    if (core::TrimSpace(t).empty()) continue;
    if (!first) out += "\n\n";
    out += t;
    first = false;
  }
  return out;
}

std::string GrokSession::FirstUserQuery() const {
  for (const auto& r : Records) {
    if (auto q = r.UserQuery()) return *q;
  }
  return {};
}

namespace {

// `json` is the parser the record came from, for a content member that must
// be read from the record's text; null for a record given as a tree.
std::optional<GrokRecord> DecodeNode(const JSONNode& v, std::string* err, const kit::JSONRecordParser* json) {
  if (!v.IsObject()) {
    *err = fmt::format("json: cannot unmarshal {} into a Grok record", encoding::TypeName(v.type()));
    return std::nullopt;
  }
  // Type errors gather in s and are tested once at the end, so one bad field anywhere rejects the
  // whole record.
  RecordFields s;
  GrokRecord r;
  s.Str(v, "type", r.type);
  // When the node cannot convert its content directly, the parser's full tree is built and the
  // content moved out of it. A record given as a tree has no parser to fall back on and fails
  // here.
  if (JSONNode c = v.Find("content"); c.Exists() && !c.ToValue(r.content)) {
    auto tree = json ? json->Tree() : core::Result<Value>(core::Error::New("record content is unreadable"));
    if (!tree) {
      *err = tree.error().Text();
      return std::nullopt;
    }
    if (Value* content = tree->Find("content")) r.content = std::move(*content);
  }
  if (JSONNode sr = v.Find("synthetic_reason"); !sr.IsNull()) {
    if (!sr.IsString()) s.Fail("synthetic_reason", sr, "string");
    // Any value other than null marks the record synthetic, even an empty string, and UserQuery
    // then ignores it.
    r.synthetic = true;
  }
  // The optional stays unset when the member is null, so that a missing index differs from index
  // 0.
  if (!v.Find("prompt_index").IsNull()) {
    int64_t n = 0;
    s.Int(v, "prompt_index", n);
    r.prompt_index = n;
  }
  s.Str(v, "model_id", r.model_id);
  s.Str(v, "tool_call_id", r.tool_call_id);
  s.Str(v, "id", r.id);
  // These fields are not stored, but a wrong type in one still rejects the record.
  for (const char* k : {"model_fingerprint", "reasoning_effort", "encrypted_content", "status"}) s.CheckStr(v, k);
  // The item callback returns nothing and cannot end the loop, so after the first bad item this
  // flag turns the remaining calls into no-ops. It is reset before each following array.
  bool stop = false;
  s.Arr(v, "tool_calls").ForEachItem([&](const JSONNode& c) {
    if (stop || c.IsNull()) return;
    if (!c.IsObject()) {
      s.Fail("tool_calls", c, "GrokToolCall");
      stop = true;
      return;
    }
    GrokToolCall& tc = r.tool_calls.emplace_back();
    s.Str(c, "id", tc.id);
    s.Str(c, "name", tc.name);
    s.Str(c, "arguments", tc.arguments);
  });
  stop = false;
  s.Arr(v, "summary").ForEachItem([&](const JSONNode& p) {
    if (stop || p.IsNull()) return;
    if (!p.IsObject()) {
      s.Fail("summary", p, "GrokSummaryPart");
      stop = true;
      return;
    }
    s.CheckStr(p, "type");
    // A part without text still adds an empty string, which ThoughtContent leaves out.
    s.Str(p, "text", r.summary_texts.emplace_back());
  });
  // An object here, even an empty one, sets r.kind, and that is what makes a backend_tool_call
  // count as a message.
  if (JSONNode k = s.Obj(v, "kind"); k.Exists()) {
    GrokBackendKind bk;
    s.Str(k, "tool_type", bk.tool_type);
    s.Str(k, "name", bk.name);
    s.Str(k, "input", bk.input);
    s.Str(k, "call_id", bk.call_id);
    s.Str(k, "id", bk.id);
    s.Str(k, "status", bk.status);
    if (JSONNode a = s.Obj(k, "action"); a.Exists()) {
      GrokBackendAct act;
      s.Str(a, "type", act.type);
      s.Str(a, "query", act.query);
      s.Str(a, "url", act.url);
      s.Str(a, "pattern", act.pattern);
      stop = false;
      s.Arr(a, "sources").ForEachItem([&](const JSONNode& src) {
        if (stop || src.IsNull()) return;
        if (!src.IsObject()) {
          s.Fail("sources", src, "GrokBackendSource");
          stop = true;
          return;
        }
        GrokBackendSource& bs = act.sources.emplace_back();
        s.Str(src, "type", bs.type);
        s.Str(src, "url", bs.url);
      });
      bk.action = std::move(act);
    }
    r.kind = std::move(bk);
  }
  if (!s.ok()) {
    *err = std::move(s.err);
    return std::nullopt;
  }
  return r;
}

}  // namespace

std::optional<GrokRecord> DecodeRecord(std::string_view line, std::string* err) {
  // This is the same parser that backs the nodes handed out by VisitJSONNodes. Calling this from
  // such a callback parses again on it, so the node in hand should not be used afterwards.
  kit::JSONRecordParser& json = kit::JSONRecordParser::ForThread();
  if (core::Error perr = json.Parse(line)) {
    *err = perr.Text();
    return std::nullopt;
  }
  return DecodeNode(json.Root(), err, &json);
}

std::optional<GrokRecord> DecodeRecord(Value& v, std::string* err) { return DecodeNode(JSONNode(&v), err, nullptr); }

core::Error VisitJSONNodes(const std::string& path, size_t cap, ReadStats* stats, int64_t* bytes,
                           const std::function<bool(std::string_view line, const kit::JSONNode&)>& visit) {
  auto fd = kit::OpenRegularFile(path, "open");
  if (!fd) {
    // A missing file counts as an empty one: no error, no visits and unchanged counters.
    if (kit::IsNotExist(fd.error())) return {};
    return fd.error().Wrap(fmt::format("open {}", path));
  }
  kit::JSONLinesReader lines;
  lines.cap = cap;
  lines.label = path;
  lines.oversized = [&](int64_t number) {
    log::Warn("Skipping oversized Grok record", {{"path", path}, {"line", number}, {"limit", static_cast<int64_t>(cap)}});
  };
  lines.malformed = [&](int64_t number, const core::Error&) {
    log::Warn("Skipping malformed Grok record", {{"path", path}, {"line", number}});
  };
  lines.visit = [&](int64_t, std::string_view line, const JSONNode& record) {
    // A visitor that returns false ends the read early, and that is not an error.
    return visit(line, record) ? kit::LineUse::kKept : kit::LineUse::kStop;
  };
  core::Error err = lines.Read(*fd);
  // Bytes and stats are added to the caller's totals, so one counter can span several files. They
  // are updated even when the read failed partway.
  if (bytes) *bytes += lines.bytes;
  if (stats) {
    stats->lines += lines.stats.lines;
    stats->skipped += lines.stats.skipped;
  }
  return err;
}

core::Error VisitJSONLines(const std::string& path, size_t cap, ReadStats* stats, int64_t* bytes,
                           const std::function<bool(std::string_view, Value&)>& visit) {
  return VisitJSONNodes(path, cap, stats, bytes, [&](std::string_view line, const JSONNode&) {
    // Builds the tree from the thread's parser, which still holds the line being visited. If that
    // fails, the line is passed over and reading goes on.
    auto tree = kit::JSONRecordParser::ForThread().Tree();
    return !tree || visit(line, *tree);
  });
}

// Has four outcomes: no value when the file is missing, an error when reading fails, an info
// without fields when the file is too large or does not decode, and a full info with decoded set.
// Only a failed read stops the session from loading.
core::Result<std::optional<GrokSummaryInfo>> ReadSummary(const std::string& path) {
  auto data = ReadCapped(path);
  GrokSummaryInfo out;
  if (!data) {
    if (kit::IsNotExist(data.error())) return std::optional<GrokSummaryInfo>();
    if (data.error().Text().find("larger than") == std::string::npos) {
      return data.error().Wrap("failed to read summary.json");
    }
    log::Warn("readSummary: failed to parse summary.json", {{"path", path}, {"error", data.error()}});
    return std::optional<GrokSummaryInfo>(std::move(out));
  }
  out.Raw = std::move(*data);
  std::string err;
  auto v = encoding::Parse(out.Raw);
  if (!v) {
    err = v.error().Text();
  } else if (!v->IsObject()) {
    err = "summary.json is not a JSON object";
  } else {
    RecordFields s;
    const JSONNode root(&*v);
    // Fields go into a separate object, so a summary that fails halfway returns only its raw text
    // and no partly filled fields.
    GrokSummaryInfo d;
    if (JSONNode info = s.Obj(root, "info"); info.Exists()) {
      s.Str(info, "id", d.id);
      s.Str(info, "cwd", d.cwd);
    }
    s.Str(root, "generated_title", d.generated_title);
    s.Str(root, "session_summary", d.session_summary);
    s.Str(root, "created_at", d.created_at);
    s.Str(root, "updated_at", d.updated_at);
    s.Str(root, "session_kind", d.session_kind);
    int64_t n = 0;
    for (const char* k : {"current_model_id", "agent_name", "head_branch"}) s.CheckStr(root, k);
    // The numbers are only checked for type; n is overwritten and never used.
    for (const char* k : {"num_messages", "num_chat_messages", "chat_format_version"}) s.Int(root, k, n);
    err = s.err;
    if (s.ok()) {
      d.decoded = true;
      d.Raw = std::move(out.Raw);
      return std::optional<GrokSummaryInfo>(std::move(d));
    }
  }
  log::Warn("readSummary: failed to parse summary.json", {{"path", path}, {"error", err}});
  return std::optional<GrokSummaryInfo>(std::move(out));
}

std::map<std::string, GrokSubagentMeta> ReadSubagentMeta(const std::string& subagents_dir) {
  std::map<std::string, GrokSubagentMeta> out;
  for (const auto& n : kit::SortedDirNames(subagents_dir)) {
    const std::string dir = kit::JoinPath(subagents_dir, n);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto data = ReadCapped(kit::JoinPath(dir, "meta.json"));
    // Metadata that is missing, too large or malformed is skipped without a log line, and the
    // other subagents are still read.
    if (!data) continue;
    auto v = encoding::Parse(*data);
    if (!v || !v->IsObject()) continue;
    RecordFields s;
    const JSONNode root(&*v);
    GrokSubagentMeta m;
    s.Str(root, "subagent_id", m.subagent_id);
    s.Str(root, "child_session_id", m.child_session_id);
    s.Str(root, "subagent_type", m.subagent_type);
    s.Str(root, "description", m.description);
    s.Str(root, "prompt", m.prompt);
    s.Str(root, "status", m.status);
    s.Int(root, "duration_ms", m.duration_ms);
    s.Int(root, "tool_calls", m.tool_calls);
    s.Int(root, "turns", m.turns);
    if (!s.ok()) continue;
    m.Raw = std::move(*data);
    // The directory name stands in for a missing id. If two directories give the same id, the
    // later one in name order replaces the earlier.
    std::string key = m.subagent_id.empty() ? n : m.subagent_id;
    out[key] = std::move(m);
  }
  return out;
}

core::Result<GrokSession> ParseSessionDir(const std::string& dir_in, bool first_query_only, ReadOptions options) {
  const std::string dir = kit::CleanPath(dir_in);
  // Checks the group directory as well as the session directory. lstat does not follow links, so a
  // symbolic link in either place is refused.
  for (const std::string& p : {kit::DirName(dir), dir}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      return kit::NewOSError("lstat", p, errno).Wrap("failed to inspect Grok directory");
    }
    if (!S_ISDIR(st.st_mode)) return core::Error::Format("grok path {} is not a directory", encoding::Quote(p));
  }
  const std::string transcript = kit::JoinPath(dir, "chat_history.jsonl");
  {
    struct stat st;
    // The transcript too must be a regular file itself, not a link to one.
    if (::lstat(transcript.c_str(), &st) != 0) {
      return kit::NewOSError("lstat", transcript, errno).Wrap("failed to inspect Grok transcript");
    }
    if (!S_ISREG(st.st_mode)) {
      return core::Error::Format("grok transcript {} is not a regular file", encoding::Quote(transcript));
    }
  }
  GrokSession s;
  s.ID = kit::BaseName(dir);
  s.Dir = dir;
  auto summary = ReadSummary(kit::JoinPath(dir, "summary.json"));
  if (!summary) return summary.error();
  if (*summary) {
    const GrokSummaryInfo& sm = **summary;
    s.RawSummary = sm.Raw;
    s.bytesRead += static_cast<int64_t>(sm.Raw.size());
    // The directory name stays the identity; a different id in the summary is only logged.
    if (!sm.id.empty() && sm.id != s.ID) {
      log::Warn("Grok summary ID disagrees with directory identity; using directory identity", {{"dir", dir}});
    }
    s.Cwd = sm.cwd;
    // A time that does not parse becomes empty here and is filled from the transcript's
    // modification time further down.
    s.CreatedAt = NormalizeTime(sm.created_at);
    s.UpdatedAt = NormalizeTime(sm.updated_at);
    s.Kind = sm.session_kind;
    s.Title = sm.generated_title.empty() ? sm.session_summary : sm.generated_title;
  }
  if (!kit::IsCanonicalUUID(s.ID)) {
    return core::Error::Format("grok session directory {} has no valid UUID identity", encoding::Quote(dir));
  }
  if (first_query_only) {
    // The kind comes from summary.json, so a subagent session can return before its transcript is
    // opened. It has no records, and its times are not filled in.
    if (s.IsSubagent()) return s;
    auto err = VisitJSONNodes(transcript, kMaxLineBytes, nullptr, &s.bytesRead, [&](std::string_view, const JSONNode& v) {
      std::string e;
      auto r = DecodeNode(v, &e, &kit::JSONRecordParser::ForThread());
      // Keeps only the first record with a user query and stops there, so long transcripts are not
      // read to the end.
      if (!r || !r->UserQuery()) return true;
      s.Records.push_back(std::move(*r));
      return false;
    });
    if (err) return err;
  } else {
    auto err = VisitJSONNodes(transcript, kMaxLineBytes, &s.stats, &s.bytesRead, [&](std::string_view line, const JSONNode& v) {
      std::string e;
      auto r = DecodeNode(v, &e, &kit::JSONRecordParser::ForThread());
      if (!r) {
        // Counts lines that are valid JSON but not valid records, on top of those the line reader
        // itself skipped.
        s.stats.skipped++;
        log::Warn("readChatHistory: skipping invalid record", {{"path", transcript}, {"error", e}});
        return true;
      }
      // A probe passes over records that make no message, keeps the first that does and then
      // stops. This shows cheaply whether the session has anything to display.
      if (options.probe && !r->MakesMessage()) return true;
      // The raw text must be copied before the record is moved into the list on the next line.
      if (options.record_raw) r->Raw.assign(line.data(), line.size());
      s.Records.push_back(std::move(*r));
      return !options.probe;
    });
    if (err) return err;
    if (!options.probe) {
      // The side files are read only for a full parse, and their bytes count toward the same
      // total.
      s.Index = BuildSessionIndex(dir, &s.bytesRead, options.side_raw);
      s.Subagents = ReadSubagentMeta(kit::JoinPath(dir, "subagents"));
    }
  }
  // Each missing time is filled on its own, so a valid created time is kept when only the updated
  // one is absent. If stat fails, the gap stays empty.
  if (s.CreatedAt.empty() || s.UpdatedAt.empty()) {
    struct stat st;
    if (::stat(transcript.c_str(), &st) == 0) {
      std::string t = encoding::FormatEpochParts(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, {.millis = true});
      if (s.CreatedAt.empty()) s.CreatedAt = t;
      if (s.UpdatedAt.empty()) s.UpdatedAt = t;
    }
  }
  log::Debug("ParseSessionDir: parsed Grok session",
             {{"sessionID", s.ID},
              {"records", static_cast<int64_t>(s.Records.size())},
              {"subagentMeta", static_cast<int64_t>(s.Subagents.size())}});
  return s;
}

core::Result<std::vector<std::string>> ListSessionDirs(const std::string& group_dir) {
  auto listed = kit::ListDirNames(group_dir);
  if (!listed) {
    // A group directory that does not exist simply has no sessions; other failures are reported.
    if (kit::ErrnoOf(listed.error()) == ENOENT) return std::vector<std::string>{};
    return listed.error().Wrap("failed to read Grok project directory");
  }
  std::vector<std::string> names;
  for (const std::string& n : *listed) {
    // Entries whose names are not canonical UUIDs are ignored, as ParseSessionDir would refuse
    // them anyway.
    if (kit::IsCanonicalUUID(n)) names.push_back(kit::JoinPath(group_dir, n));
  }
  return names;
}

std::optional<GrokSession> ReadListedSession(const std::string& dir, bool first_query_only, ReadOptions options) {
  struct stat st;
  // A listed entry that has vanished since, or is a link or a plain file, is dropped without a
  // warning.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  auto s = ParseSessionDir(dir, first_query_only, options);
  if (!s) {
    log::Warn("FindSessions: failed to parse session, skipping", {{"dir", dir}, {"error", s.error()}});
    return std::nullopt;
  }
  if (s->IsSubagent()) {
    log::Debug("FindSessions: skipping subagent session", {{"sessionID", s->ID}});
    return std::nullopt;
  }
  // What counts as empty depends on the mode: with first_query_only it means no user query was
  // found, with a probe no record that makes a message.
  if (s->Records.empty()) return std::nullopt;
  return std::move(*s);
}

core::Result<std::vector<GrokSession>> FindSessions(const std::string& group_dir, bool first_query_only) {
  auto dirs = ListSessionDirs(group_dir);
  if (!dirs) return dirs.error();
  std::vector<GrokSession> out;
  for (const auto& dir : *dirs) {
    // One unreadable session does not fail the search; ReadListedSession logs it and returns
    // nothing.
    if (auto s = ReadListedSession(dir, first_query_only, {})) out.push_back(std::move(*s));
  }
  // The times are UTC text of one fixed layout, so comparing strings compares instants, and the
  // greater one, the newest, comes first. Sessions with equal times keep their listing order.
  std::stable_sort(out.begin(), out.end(),
                   [](const GrokSession& a, const GrokSession& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

}  // namespace vellumark::providers::grokbuild
