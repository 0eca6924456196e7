#include "pkg/providers/musecode/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/musecode/store.h"
#include "pkg/spi/launch.h"
#include "pkg/spi/oserror.h"
#include "pkg/spi/paths.h"
#include "pkg/spi/store.h"

namespace vellumark::providers::musecode {

using encoding::Value;

namespace {

// Decodes members by the record rules: a known key of the wrong type makes
// the whole value undecodable; null leaves it empty.
struct Strict {
  std::string err;
  bool ok() const { return err.empty(); }
  void Fail(std::string_view key, const Value& v, const char* want) {
    if (err.empty()) err = fmt::format("json: cannot unmarshal {} into field {} of type {}", encoding::TypeName(v.type()), key, want);
  }
  void Str(const Value& o, std::string_view key, std::string& out) {
    const Value* v = o.Find(key);
    if (!v || v->IsNull()) return;
    if (!v->IsString()) return Fail(key, *v, "string");
    out = v->AsString();
  }
  // Moves the text out of a tree that is read once.
  void Take(Value& o, std::string_view key, std::string& out) {
    Value* v = o.Find(key);
    if (!v || v->IsNull()) return;
    if (!v->IsString()) return Fail(key, *v, "string");
    out = std::move(v->MutableString());
  }
  void Int(const Value& o, std::string_view key, int64_t& out) {
    const Value* v = o.Find(key);
    if (!v || v->IsNull()) return;
    if (!v->IsNumber() || !v->IsIntegral()) return Fail(key, *v, "int64");
    out = v->AsInt();
  }
  const Value* Obj(const Value& o, std::string_view key) {
    const Value* v = o.Find(key);
    if (!v || v->IsNull()) return nullptr;
    if (!v->IsObject()) {
      Fail(key, *v, "object");
      return nullptr;
    }
    return v;
  }
  Value* Arr(Value& o, std::string_view key) { return const_cast<Value*>(Arr(static_cast<const Value&>(o), key)); }
  const Value* Arr(const Value& o, std::string_view key) {
    const Value* v = o.Find(key);
    if (!v || v->IsNull()) return nullptr;
    if (!v->IsArray()) {
      Fail(key, *v, "array");
      return nullptr;
    }
    return v;
  }
};

struct Envelope {
  std::string id, stream_id, payload_type;
  int64_t recorded_at = 0;
  Value payload;
};

bool DecodeEnvelope(Value& v, Envelope& e, std::string* err) {
  if (!v.IsObject()) {
    *err = "json: cannot unmarshal " + std::string(encoding::TypeName(v.type())) + " into a Muse record";
    return false;
  }
  Strict s;
  int64_t n = 0;
  std::string ignored;
  s.Int(v, "schema_version", n);
  s.Str(v, "id", e.id);
  if (const Value* st = s.Obj(v, "stream")) {
    s.Str(*st, "kind", ignored);
    s.Str(*st, "id", e.stream_id);
  }
  s.Int(v, "sequence", n);
  s.Int(v, "recorded_at", e.recorded_at);
  s.Str(v, "record_type", ignored);
  s.Str(v, "payload_type", e.payload_type);
  if (Value* p = v.Find("payload")) e.payload = std::move(*p);
  if (!s.ok()) {
    *err = s.err;
    return false;
  }
  return true;
}

bool Retained(const std::string& kind) {
  return kind == "started" || kind == "terminal" || kind == "model_completed" || kind == "reasoning_committed" ||
         kind == "assistant_message_committed" || kind == "tool_result_batch_committed" ||
         kind == "assistant_tool_calls_committed";
}

std::optional<MuseEvent> DecodeEvent(Value& v, std::string* err) {
  if (!v.IsObject()) {
    *err = "event is not an object";
    return std::nullopt;
  }
  Strict s;
  MuseEvent e;
  s.Str(v, "kind", e.kind);
  s.Take(v, "prompt", e.prompt);
  s.Str(v, "message_id", e.message_id);
  s.Take(v, "text", e.text);
  s.Str(v, "batch_id", e.batch_id);
  s.Str(v, "finish_reason", e.finish_reason);
  s.Str(v, "model", e.model);
  s.Str(v, "terminal", e.terminal);
  s.Int(v, "duration_ms", e.duration_ms);
  s.Int(v, "turn_duration_ms", e.turn_duration_ms);
  s.Int(v, "time_to_first_token_ms", e.time_to_first_token_ms);
  if (Value* calls = s.Arr(v, "tool_calls")) {
    for (Value& c : calls->AsArray()) {
      if (c.IsNull()) continue;
      if (!c.IsObject()) {
        s.Fail("tool_calls", c, "MuseToolCall");
        break;
      }
      MuseToolCall tc;
      s.Str(c, "id", tc.id);
      s.Str(c, "call_id", tc.call_id);
      s.Str(c, "name", tc.name);
      s.Take(c, "args", tc.args);
      e.tool_calls.push_back(std::move(tc));
    }
  }
  if (Value* results = s.Arr(v, "results")) {
    for (Value& r : results->AsArray()) {
      if (r.IsNull()) continue;
      if (!r.IsObject()) {
        s.Fail("results", r, "MuseToolResult");
        break;
      }
      MuseToolResult tr;
      s.Int(r, "tool_call_index", tr.tool_call_index);
      s.Str(r, "tool_call_id", tr.tool_call_id);
      s.Take(r, "text", tr.text);
      e.results.push_back(std::move(tr));
    }
  }
  if (const Value* u = s.Obj(v, "usage")) {
    MuseUsage mu;
    s.Int(*u, "input_tokens", mu.input_tokens);
    s.Int(*u, "output_tokens", mu.output_tokens);
    s.Int(*u, "cached_tokens", mu.cached_tokens);
    s.Int(*u, "cache_write_tokens", mu.cache_write_tokens);
    s.Int(*u, "cache_read_tokens", mu.cache_read_tokens);
    s.Int(*u, "reasoning_tokens", mu.reasoning_tokens);
    e.usage = mu;
  }
  if (!s.ok()) {
    *err = s.err;
    return std::nullopt;
  }
  return e;
}

class Parser {
 public:
  MuseSession s;
  std::vector<Envelope> pending;

  void Accumulate(Envelope& e) {
    const std::string t = MuseTimeToISO(e.recorded_at);
    if (!t.empty()) {
      if (s.StartTime.empty()) s.StartTime = t;
      if (t > s.LastUpdated) s.LastUpdated = t;
    }
    const std::string file = spi::BaseName(s.FilePath);
    if (e.payload_type == "runtime.session") {
      Strict st;
      std::string kind, run_id;
      if (!e.payload.IsObject()) st.Fail("payload", e.payload, "museRunPayload");
      else {
        st.Str(e.payload, "kind", kind);
        st.Str(e.payload, "run_id", run_id);
      }
      if (!st.ok()) {
        log::Warn("accumulateRunEvent: Skipping unreadable run payload", {{"file", file}, {"error", st.err}});
        return;
      }
      if (kind != "run") return;
      std::string err;
      Value none;
      Value* ev = e.payload.Find("event");
      auto event = DecodeEvent(ev ? *ev : none, &err);
      if (!event) {
        log::Warn("accumulateRunEvent: Skipping unreadable run event", {{"file", file}, {"runId", run_id}, {"error", err}});
        return;
      }
      if (!Retained(event->kind)) return;
      s.Events.push_back(MuseConversationEvent{e.id, run_id, t, std::move(*event)});
    } else if (e.payload_type == "runtime.session.metadata") {
      Strict st;
      std::string kind, ws, provider, model, semver, sha, tsv;
      if (!e.payload.IsObject()) st.Fail("payload", e.payload, "museMetadataPayload");
      else {
        st.Str(e.payload, "kind", kind);
        if (const Value* r = st.Obj(e.payload, "record")) {
          st.Str(*r, "workspace_root", ws);
          st.Str(*r, "provider_id", provider);
          st.Str(*r, "model_id", model);
          st.Str(*r, "tool_surface_version", tsv);
          if (const Value* b = st.Obj(*r, "build")) {
            st.Str(*b, "sha", sha);
            st.Str(*b, "semver", semver);
          }
        }
      }
      if (!st.ok()) {
        log::Warn("accumulateMetadata: Skipping unreadable metadata payload", {{"file", file}, {"error", st.err}});
        return;
      }
      if (s.WorkspaceRoot.empty()) s.WorkspaceRoot = ws;
      if (s.ProviderID.empty()) s.ProviderID = provider;
      if (s.ModelID.empty()) s.ModelID = model;
      if (s.Version.empty()) s.Version = semver;
    }
  }

  void Route(Envelope& e) {
    if (!e.stream_id.empty() && e.stream_id != s.ID) {
      s.ForeignStreamRecords++;
      return;
    }
    Accumulate(e);
  }

  void Flush() {
    for (auto& e : pending) Route(e);
    pending.clear();
  }

  void Handle(Envelope&& e) {
    if (s.ID.empty()) {
      if (e.payload_type == "runtime.session.metadata" && !e.stream_id.empty()) {
        s.ID = e.stream_id;
        Flush();
        Route(e);
      } else {
        pending.push_back(std::move(e));
      }
      return;
    }
    Route(e);
  }
};

}  // namespace

std::string MuseSession::FirstUserPrompt() const {
  for (const auto& e : Events) {
    if (e.Kind() != "started") continue;
    std::string p = core::TrimSpace(e.Event.prompt);
    if (!p.empty()) return p;
  }
  return {};
}

bool MuseSession::SafeID() const { return !ID.empty() && !spi::ValidateSessionID(ID); }

core::Result<MuseSession> ParseSessionFile(const std::string& path) {
  log::Debug("ParseSessionFile: Reading Muse session file", {{"path", path}});
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return spi::NewOSError("open", path, errno).Wrap("failed to open file");
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Error::Format("open {}: not a regular file", path).Wrap("failed to open file");
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  spi::BufferedReader reader(fd, true, spi::BufferedReader::kDefaultBufferSize);
  Parser p;
  p.s.FilePath = path;
  p.s.ID = SessionIDFromStoreLayout(path);
  int64_t number = 0;
  for (;;) {
    spi::RecordLine rl = spi::ReadRecordLine(reader, kMaxLineBytes);
    if (rl.err) return rl.err.Wrap(fmt::format("read transcript {} line {}", path, number + 1));
    if (rl.eof && rl.line.empty() && !rl.too_long) break;
    ++number;
    p.s.BytesRead += static_cast<int64_t>(rl.line.size());
    if (rl.too_long) {
      p.s.SkippedLines++;
      log::Warn("ParseSessionFile: Skipping oversized JSONL line", {{"file", path}, {"line", number}});
    } else if (!core::TrimSpace(rl.line).empty()) {
      auto v = encoding::Parse(rl.line);
      Envelope e;
      std::string err;
      if (!v) err = v.error().Text();
      if (!v || !DecodeEnvelope(*v, e, &err)) {
        p.s.SkippedLines++;
        log::Warn("ParseSessionFile: Skipping corrupted JSONL line",
                  {{"file", spi::BaseName(path)}, {"line", number}, {"error", err}});
      } else {
        p.s.RawRecords.emplace_back(rl.line);
        p.Handle(std::move(e));
      }
    }
    if (rl.eof) break;
  }
  if (p.s.ID.empty()) {
    for (const auto& e : p.pending) {
      if (!e.stream_id.empty()) {
        p.s.ID = e.stream_id;
        break;
      }
    }
    if (p.s.ID.empty()) p.s.ID = SessionIDFromDirOrFilename(path);
  }
  p.Flush();
  log::Debug("ParseSessionFile: Parsed Muse session", {{"path", path},
                                                       {"sessionId", p.s.ID},
                                                       {"eventCount", static_cast<int64_t>(p.s.Events.size())},
                                                       {"foreignStreamRecords", p.s.ForeignStreamRecords}});
  return std::move(p.s);
}

}  // namespace vellumark::providers::musecode
