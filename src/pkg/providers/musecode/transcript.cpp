/*
 * Turns a JSONL session log into a MuseSession. The line reader hands over one record at a time;
 * it is decoded into an Envelope that owns its strings and then passed to the Parser. Records that
 * arrive before the session ID is known wait in a queue, because the ID decides which stream's
 * records count. Once it is known they are routed in file order: matching records add events,
 * metadata and times, the others are counted as foreign. An unreadable line or payload is logged
 * and passed over, while a failed read fails the parse.
 */
#include "pkg/providers/musecode/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/musecode/store.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/jsonrecord.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::musecode {

using encoding::Value;

namespace {

using kit::JSONNode;
using kit::RecordFields;

// A record's payload is decoded as the line is read (the parser's nodes
// last only until the next line); what it means is applied when the
// record is routed, which may be after the session's ID is known.
struct Envelope {
  std::string id, stream_id, payload_type;
  // Microseconds since the epoch; zero or less means the record has no time.
  int64_t recorded_at = 0;
  // runtime.session: the run payload, or why it cannot be read.
  std::string payload_err, run_kind, run_id, event_err;
  std::optional<MuseEvent> event;
  // runtime.session.metadata
  std::string ws, provider, model, semver;
};

// Run events of other kinds are decoded but dropped in Accumulate, though their times still count
// towards the session's start and last update.
bool Retained(const std::string& kind) {
  return kind == "started" || kind == "terminal" || kind == "model_completed" || kind == "reasoning_committed" ||
         kind == "assistant_message_committed" || kind == "tool_result_batch_committed" ||
         kind == "assistant_tool_calls_committed";
}

// Field errors gather in s and are checked once at the end, so a single bad field rejects the
// whole event and no half-filled one is returned.
std::optional<MuseEvent> DecodeEvent(const JSONNode& v, std::string* err) {
  if (!v.IsObject()) {
    *err = "event is not an object";
    return std::nullopt;
  }
  RecordFields s;
  MuseEvent e;
  s.Str(v, "kind", e.kind);
  s.Str(v, "prompt", e.prompt);
  s.Str(v, "message_id", e.message_id);
  s.Str(v, "text", e.text);
  s.Str(v, "batch_id", e.batch_id);
  s.Str(v, "finish_reason", e.finish_reason);
  s.Str(v, "model", e.model);
  s.Str(v, "terminal", e.terminal);
  s.Int(v, "duration_ms", e.duration_ms, "int64");
  s.Int(v, "turn_duration_ms", e.turn_duration_ms, "int64");
  s.Int(v, "time_to_first_token_ms", e.time_to_first_token_ms, "int64");
  bool stop = false;
  s.Arr(v, "tool_calls").ForEachItem([&](const JSONNode& c) {
    // stop turns the remaining callbacks into no-ops after the first bad item. A null item adds no
    // entry, so [null, A] leaves A at index 0.
    if (stop || c.IsNull()) return;
    if (!c.IsObject()) {
      s.Fail("tool_calls", c, "MuseToolCall");
      stop = true;
      return;
    }
    MuseToolCall& tc = e.tool_calls.emplace_back();
    s.Str(c, "id", tc.id);
    s.Str(c, "call_id", tc.call_id);
    s.Str(c, "name", tc.name);
    s.Str(c, "args", tc.args);
  });
  stop = false;
  s.Arr(v, "results").ForEachItem([&](const JSONNode& r) {
    if (stop || r.IsNull()) return;
    if (!r.IsObject()) {
      s.Fail("results", r, "MuseToolResult");
      stop = true;
      return;
    }
    MuseToolResult& tr = e.results.emplace_back();
    s.Int(r, "tool_call_index", tr.tool_call_index, "int64");
    s.Str(r, "tool_call_id", tr.tool_call_id);
    s.Str(r, "text", tr.text);
  });
  // Without a usage object e.usage stays empty, which keeps "not reported" apart from counts of
  // zero.
  if (JSONNode u = s.Obj(v, "usage"); u.Exists()) {
    MuseUsage mu;
    s.Int(u, "input_tokens", mu.input_tokens, "int64");
    s.Int(u, "output_tokens", mu.output_tokens, "int64");
    s.Int(u, "cached_tokens", mu.cached_tokens, "int64");
    s.Int(u, "cache_write_tokens", mu.cache_write_tokens, "int64");
    s.Int(u, "cache_read_tokens", mu.cache_read_tokens, "int64");
    s.Int(u, "reasoning_tokens", mu.reasoning_tokens, "int64");
    e.usage = mu;
  }
  if (!s.ok()) {
    *err = s.err;
    return std::nullopt;
  }
  return e;
}

// Problems are stored in the envelope instead of being returned: the record itself stays valid,
// its time still counts, and Accumulate logs the reason once the record is known to belong to this
// session.
void DecodePayload(const JSONNode& payload, Envelope& e) {
  if (e.payload_type == "runtime.session") {
    RecordFields st;
    if (!payload.IsObject()) {
      st.Fail("payload", payload, "museRunPayload");
    } else {
      st.Str(payload, "kind", e.run_kind);
      st.Str(payload, "run_id", e.run_id);
    }
    if (!st.ok()) {
      e.payload_err = std::move(st.err);
      return;
    }
    // Leaves both event and event_err empty. Accumulate makes the same test before it looks at the
    // event, so this is not logged as an unreadable one.
    if (e.run_kind != "run") return;
    e.event = DecodeEvent(payload.Find("event"), &e.event_err);
  } else if (e.payload_type == "runtime.session.metadata") {
    RecordFields st;
    // Decoded through st like the other fields but not kept.
    std::string kind, sha, tsv;
    if (!payload.IsObject()) {
      st.Fail("payload", payload, "museMetadataPayload");
    } else {
      st.Str(payload, "kind", kind);
      if (JSONNode r = st.Obj(payload, "record"); r.Exists()) {
        st.Str(r, "workspace_root", e.ws);
        st.Str(r, "provider_id", e.provider);
        st.Str(r, "model_id", e.model);
        st.Str(r, "tool_surface_version", tsv);
        if (JSONNode b = st.Obj(r, "build"); b.Exists()) {
          st.Str(b, "sha", sha);
          st.Str(b, "semver", e.semver);
        }
      }
    }
    if (!st.ok()) e.payload_err = std::move(st.err);
  }
}

// False means the line is skipped as corrupted. A bad payload does not cause that; it is noted in
// the envelope and the result is still true.
bool DecodeEnvelope(const JSONNode& v, Envelope& e, std::string* err) {
  if (!v.IsObject()) {
    *err = "json: cannot unmarshal " + std::string(encoding::TypeName(v.type())) + " into a Muse record";
    return false;
  }
  RecordFields s;
  int64_t n = 0;
  std::string ignored;
  s.Int(v, "schema_version", n, "int64");
  s.Str(v, "id", e.id);
  if (JSONNode st = s.Obj(v, "stream"); st.Exists()) {
    s.Str(st, "kind", ignored);
    s.Str(st, "id", e.stream_id);
  }
  s.Int(v, "sequence", n, "int64");
  s.Int(v, "recorded_at", e.recorded_at, "int64");
  s.Str(v, "record_type", ignored);
  s.Str(v, "payload_type", e.payload_type);
  if (!s.ok()) {
    *err = s.err;
    return false;
  }
  // Must follow the read of payload_type, which selects how the payload is decoded.
  DecodePayload(v.Find("payload"), e);
  return true;
}

class Parser {
 public:
  MuseSession s;
  // Records read before the session ID is known, in file order.
  std::vector<Envelope> pending;

  // The latest time seen, kept as a number while its text sorts as the
  // number does (four-digit years) and formatted once at the end.
  static constexpr int64_t kYear10000 = 253402300800000000;
  int64_t latest = 0;
  // Whether an event holds the first prompt (FirstUserPrompt is not blank).
  bool prompted = false;

  // Takes the strings and the event out of e, so an envelope can be accumulated once.
  void Accumulate(Envelope& e) {
    const bool timed = e.recorded_at > 0;
    const bool retained = e.payload_type == "runtime.session" && e.payload_err.empty() && e.run_kind == "run" &&
                          e.event && Retained(e.event->kind);
    std::string t;
    // Formatting is skipped when the text has no use: it is needed as a kept event's timestamp, as
    // the start time, or for the text comparison from the year 10000 on.
    if (timed && (retained || s.StartTime.empty() || e.recorded_at >= kYear10000)) t = MuseTimeToISO(e.recorded_at);
    if (timed) {
      // The start time is that of the first timed record in file order, not the smallest time in
      // the log.
      if (s.StartTime.empty()) s.StartTime = t;
      if (e.recorded_at < kYear10000) {
        latest = std::max(latest, e.recorded_at);
      } else if (t > s.LastUpdated) {
        s.LastUpdated = t;
      }
    }
    if (e.payload_type == "runtime.session") {
      if (!e.payload_err.empty()) {
        log::Warn("accumulateRunEvent: Skipping unreadable run payload",
                  {{"file", kit::BaseName(s.FilePath)}, {"error", e.payload_err}});
        return;
      }
      if (e.run_kind != "run") return;
      if (!e.event) {
        log::Warn("accumulateRunEvent: Skipping unreadable run event",
                  {{"file", kit::BaseName(s.FilePath)}, {"runId", e.run_id}, {"error", e.event_err}});
        return;
      }
      if (!Retained(e.event->kind)) return;
      // The event is moved away here, so the checks below read it from its new place in Events.
      s.Events.push_back(MuseConversationEvent{std::move(e.id), std::move(e.run_id), t, std::move(*e.event)});
      const MuseEvent& added = s.Events.back().Event;
      if (added.kind == "started" && added.prompt.find_first_not_of(" \t\n\v\f\r") != std::string::npos) {
        prompted = true;
      }
    } else if (e.payload_type == "runtime.session.metadata") {
      if (!e.payload_err.empty()) {
        log::Warn("accumulateMetadata: Skipping unreadable metadata payload",
                  {{"file", kit::BaseName(s.FilePath)}, {"error", e.payload_err}});
        return;
      }
      // The first non-empty value wins for each field on its own, so the four may come from
      // different metadata records.
      if (s.WorkspaceRoot.empty()) s.WorkspaceRoot = e.ws;
      if (s.ProviderID.empty()) s.ProviderID = e.provider;
      if (s.ModelID.empty()) s.ModelID = e.model;
      if (s.Version.empty()) s.Version = e.semver;
    }
  }

  void Route(Envelope& e) {
    // A record without a stream ID is taken as part of this session.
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
        // Earlier records go first to keep file order. With an event of stream A, an event of
        // stream B and then metadata of stream A, the ID becomes A, the first event is added, the
        // second is counted as foreign, and the metadata is applied last.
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

// ValidateSessionID returns an error, which is truthy when the ID is refused; hence the negation.
bool MuseSession::SafeID() const { return !ID.empty() && !kit::ValidateSessionID(ID); }

// The views point into bytes and hold until it is changed or destroyed. With ends {3, 8} they
// cover bytes 0 to 2 and 3 to 7.
std::vector<std::string_view> RawLines::Views() const {
  std::vector<std::string_view> out;
  out.reserve(ends.size());
  size_t start = 0;
  for (size_t end : ends) {
    out.emplace_back(bytes.data() + start, end - start);
    start = end;
  }
  return out;
}

core::Result<MuseSession> ParseSessionFile(const std::string& path, bool keep_raw, ReadUntil until) {
  log::Debug("ParseSessionFile: Reading Muse session file", {{"path", path}});
  struct stat st;
  auto opened = kit::OpenRegularFile(path, "open", &st);
  if (!opened) return opened.error().Wrap("failed to open file");
  const int fd = *opened;
  Parser p;
  // The decoded lines are nearly the whole file: one allocation holds them.
  if (keep_raw && st.st_size > 0) p.s.RawRecords.bytes.reserve(static_cast<size_t>(st.st_size));
  p.s.FilePath = path;
  // When the directory is a UUID the ID is known before the first line, so nothing is queued and
  // records of other streams are foreign from the start.
  p.s.ID = SessionIDFromStoreLayout(path);
  const std::string file = kit::BaseName(path);
  kit::JSONLinesReader lines;
  lines.cap = kMaxLineBytes;
  lines.label = "transcript " + path;
  lines.oversized = [&](int64_t number) {
    log::Warn("ParseSessionFile: Skipping oversized JSONL line", {{"file", path}, {"line", number}});
  };
  auto corrupted = [&](int64_t number, const std::string& err) {
    log::Warn("ParseSessionFile: Skipping corrupted JSONL line", {{"file", file}, {"line", number}, {"error", err}});
  };
  lines.malformed = [&](int64_t number, const core::Error& err) { corrupted(number, err.Text()); };
  lines.visit = [&](int64_t number, std::string_view line, const kit::JSONNode& record) {
    Envelope e;
    std::string err;
    if (!DecodeEnvelope(record, e, &err)) {
      corrupted(number, err);
      // Nothing read changed: whether to read on is as before this line.
      return kit::LineUse::kSkipped;
    }
    // Follows the envelope check, so undecodable lines stay out of the raw data, while lines of
    // foreign streams are kept in it.
    if (keep_raw) p.s.RawRecords.Add(line);
    p.Handle(std::move(e));
    bool more = true;
    switch (until) {
      case ReadUntil::kEnd:
        break;
      case ReadUntil::kFirstEvent:
        // While the ID is unknown events sit in the queue and Events is empty, so reading goes on.
        more = p.s.ID.empty() || p.s.Events.empty();
        break;
      case ReadUntil::kFirstPrompt:
        // Events only ever join at the end: the first prompt is final.
        more = p.s.ID.empty() || p.s.WorkspaceRoot.empty() || !p.prompted;
        break;
    }
    return more ? kit::LineUse::kKept : kit::LineUse::kStop;
  };
  core::Error err = lines.Read(fd);
  p.s.BytesRead += lines.bytes;
  p.s.SkippedLines = lines.stats.skipped;
  if (err) return err;
  // No metadata record supplied an ID. The first queued record that names a stream decides;
  // failing that, the directory or file name does.
  if (p.s.ID.empty()) {
    for (const auto& e : p.pending) {
      if (!e.stream_id.empty()) {
        p.s.ID = e.stream_id;
        break;
      }
    }
    if (p.s.ID.empty()) p.s.ID = SessionIDFromDirOrFilename(path);
  }
  // Has to come after the ID is settled, since Route compares against it. If the ID was known
  // earlier, the queue is already empty.
  p.Flush();
  if (p.latest > 0) {
    std::string t = MuseTimeToISO(p.latest);
    // LastUpdated holds text at this point only if a record lay in the year 10000 or later;
    // otherwise it is empty and the formatted maximum replaces it.
    if (t > p.s.LastUpdated) p.s.LastUpdated = std::move(t);
  }
  log::Debug("ParseSessionFile: Parsed Muse session", {{"path", path},
                                                       {"sessionId", p.s.ID},
                                                       {"eventCount", static_cast<int64_t>(p.s.Events.size())},
                                                       {"foreignStreamRecords", p.s.ForeignStreamRecords}});
  return std::move(p.s);
}

}  // namespace vellumark::providers::musecode
