/*
 * Reads a session file into entries by two routes and finds the active branch among them.
 * ReadEntries loads the file whole and keeps the accepted lines' bytes beside the decoded entries;
 * ReadScanEntries goes line by line through ReadRecordLines and keeps just what a listing needs.
 * Both hand their lines to DecodeEntry, which drops undecodable ones with a warning and supplies
 * missing IDs, so they must pass it the same running count and previous ID to agree on those IDs.
 * The first line that is not blank is taken as the header on both routes, but only ReadEntries
 * checks it. LeafPath then follows parent IDs back from the last entry.
 */
#include "pkg/providers/piagent/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::piagent {

namespace {

using encoding::Value;

constexpr size_t kReadBuffer = kit::BufferedReader::kDefaultBufferSize;

// Consulted only for the warning in DiagnoseEntry: adding a kind here silences that warning and
// does not change which entries are kept.
bool KnownKind(std::string_view k) {
  static constexpr std::string_view kinds[] = {"message",      "compaction",     "session_info",
                                               "label",        "custom",         "model_change",
                                               "branch_summary", "custom_message", "thinking_level_change"};
  for (auto x : kinds) {
    if (k == x) return true;
  }
  return false;
}

// Roles and entry kinds are separate vocabularies with different spelling: "branchSummary" is a
// role, "branch_summary" a kind. The comparison is exact, so the two tables cannot be swapped or
// merged.
bool KnownRole(std::string_view r) {
  static constexpr std::string_view roles[] = {"user",   "assistant",     "toolResult",       "bashExecution",
                                               "custom", "branchSummary", "compactionSummary"};
  for (auto x : roles) {
    if (r == x) return true;
  }
  return false;
}

// The envelope's role; an error text when the envelope is not an object
// with a string role.
std::string EnvelopeRole(const Entry& e, std::string* err) {
  // An absent key is an error, while an explicit null below yields an empty role, which the caller
  // then reports as unknown rather than corrupted.
  if (!e.hasMessage) {
    *err = "unexpected end of JSON input";
    return {};
  }
  if (e.message.IsNull()) return {};
  if (!e.message.IsObject()) {
    *err = fmt::format("json: cannot unmarshal {} into a message envelope", encoding::TypeName(e.message.type()));
    return {};
  }
  const Value* role = e.message.Find("role");
  if (role && !role->IsNull() && !role->IsString()) {
    *err = fmt::format("json: cannot unmarshal {} into field role of type string", encoding::TypeName(role->type()));
    return {};
  }
  return role && role->IsString() ? role->AsString() : std::string();
}

// Only logs. An entry with an unknown kind, an unknown role or a broken envelope is still
// accepted, so it keeps its place in the parent chain and later entries that refer to it stay
// connected.
void DiagnoseEntry(const Entry& e) {
  if (!KnownKind(e.type)) {
    log::Warn("pi: unknown entry kind", {{"file", e.file}, {"lineNumber", e.line}, {"kind", e.type}});
    return;
  }
  if (e.type != "message") return;
  std::string err;
  std::string role = EnvelopeRole(e, &err);
  if (!err.empty()) {
    log::Warn("pi: corrupted message envelope", {{"file", e.file}, {"lineNumber", e.line}, {"error", err}});
  } else if (!KnownRole(role)) {
    log::Warn("pi: unknown message role", {{"file", e.file}, {"lineNumber", e.line}, {"role", role}});
  }
}

// Works on full and scan entries alike, as it needs only id and parentId. For a, b (parent a), c
// (parent a), d (parent c) it returns a, c, d and leaves the abandoned b out. The result points
// into the given vector, which must outlive it and not be changed meanwhile.
template <typename E>
std::vector<const E*> LeafPath(const std::vector<E>& entries) {
  std::vector<const E*> path;
  if (entries.empty()) return path;
  // The keys are views of the entries' own id strings, so building the index copies no text.
  std::unordered_map<std::string_view, const E*> by_id;
  by_id.reserve(entries.size());
  for (const E& e : entries) by_id[e.id] = &e;  // the later duplicate wins
  std::unordered_set<std::string_view> visited;
  const E* cur = &entries.back();
  for (;;) {
    path.push_back(cur);
    visited.insert(cur->id);
    if (!cur->parentId) break;
    auto it = by_id.find(*cur->parentId);
    // An unknown parent ends the walk, and the entry naming it becomes the root of the path. The
    // visited check ends a cycle: with x and y naming each other and x last, the result is y, x.
    if (it == by_id.end() || visited.count(it->second->id)) break;
    cur = it->second;
  }
  // The walk ran from leaf to root, so it is reversed to put the root first.
  return {path.rbegin(), path.rend()};
}

// The callback holds the path by reference and must not outlive it; both users pass it straight
// into a call that ends before their path does.
kit::OversizedLine WarnOversized(const std::string& path) {
  return [&path](int64_t number) {
    log::Warn("pi: skipping oversized JSONL line",
              {{"lineNumber", number}, {"limit", static_cast<int64_t>(kMaxLineBytes)}, {"file", path}});
  };
}

}  // namespace

core::Error ReadRecordLines(const std::string& path,
                            const std::function<core::Error(std::string_view line, int64_t number)>& visit,
                            ReadStats* stats) {
  auto fd = kit::OpenRegularFile(path, "open");
  if (!fd) return fd.error().Wrap("pi: opening session " + path);
  kit::BufferedReader reader(*fd, true, kReadBuffer);
  ReadStats read;
  // Holds the visitor's own error apart from a read error. The read error is returned first, with
  // the line number added; the visitor's comes back unchanged.
  core::Error failed;
  core::Error err = kit::ForEachRecordLine(
      reader, kMaxLineBytes, read,
      WarnOversized(path),
      [&](int64_t number, std::string_view line) {
        // Trimming serves only the blank test; the visitor gets the line as read and has to trim
        // it itself before decoding.
        if (core::TrimJSONSpace(line).empty()) return kit::LineUse::kPassed;
        failed = visit(line, number);
        return failed ? kit::LineUse::kStop : kit::LineUse::kKept;
      });
  if (stats) {
    // Added rather than assigned, so one ReadStats can total several files. The counts are passed
    // on even when the read failed.
    stats->lines += read.lines;
    stats->skipped += read.skipped;
  }
  if (err) return err.Wrap(fmt::format("pi: reading line {} of {}", read.lines + 1, path));
  return failed;
}

std::optional<Entry> DecodeEntry(std::string_view trimmed, const std::string& file, const std::string& prev_id,
                                 size_t accepted, int64_t line_number) {
  auto parsed = encoding::Parse(trimmed);
  std::string err;
  Entry e;
  if (!parsed) {
    err = parsed.error().Text();
  } else if (!parsed->IsObject()) {
    err = fmt::format("json: cannot unmarshal {} into an entry", encoding::TypeName(parsed->type()));
  } else {
    // Recorded separately because a null message and an absent one both leave e.message null, and
    // EnvelopeRole treats them differently.
    e.hasMessage = parsed->Find("message") != nullptr;
    encoding::Decoder d(*parsed, false, true);
    d.Str("type", e.type);
    d.Str("id", e.id);
    d.OptStr("parentId", e.parentId);
    d.Str("timestamp", e.timestamp);
    d.Str("summary", e.summary);
    d.Str("name", e.name);
    d.Any("message", e.message);
    // One field of the wrong type rejects the whole line, even when the others decoded.
    if (!d.ok()) err = d.error();
  }
  if (!err.empty()) {
    log::Warn("pi: skipping corrupted JSONL line", {{"file", file}, {"lineNumber", line_number}, {"error", err}});
    return std::nullopt;
  }
  if (e.type.empty()) {
    log::Warn("pi: skipping entry with empty type", {{"file", file}, {"lineNumber", line_number}});
    return std::nullopt;
  }
  // File and line must be set before DiagnoseEntry, whose warnings quote them.
  e.file = file;
  e.line = line_number;
  DiagnoseEntry(e);
  if (e.id.empty()) {
    // Numbers count accepted entries, not lines, so skipped lines leave no gap. With accepted 0
    // and no previous ID, the entry becomes "legacy-1" without a new parent; the next such entry
    // becomes "legacy-2" with parent "legacy-1", replacing any parent it named.
    e.id = fmt::format("legacy-{}", accepted + 1);
    if (!prev_id.empty()) e.parentId = prev_id;
  }
  return e;
}

namespace {

// Reads the session header (the first line that is not blank) into snap.
core::Error ReadHeader(std::string_view trimmed, const std::string& path, int64_t number, SessionSnapshot& snap) {
  auto parsed = encoding::Parse(trimmed);
  std::string derr;
  SessionHeader h;
  if (!parsed) {
    derr = parsed.error().Text();
  } else if (!parsed->IsObject()) {
    derr = fmt::format("json: cannot unmarshal {} into a session header", encoding::TypeName(parsed->type()));
  } else {
    encoding::Decoder d(*parsed);
    d.Str("type", h.type);
    d.Int("version", h.version);
    d.Str("id", h.id);
    d.Str("timestamp", h.timestamp);
    d.Str("cwd", h.cwd);
    if (!d.ok()) derr = d.error();
  }
  if (!derr.empty()) {
    return core::Error::New(derr).Wrap(fmt::format("pi: parsing session header of {} at line {}", path, number));
  }
  // Stricter than the header probe used for listings, which reports such a line as "no header":
  // here it is an error and ends the full read.
  if (h.type != "session" || h.id.empty()) {
    return core::Error::Format("pi: invalid session header in {} at line {} (type {}, id {})", path, number,
                               encoding::Quote(h.type), encoding::Quote(h.id));
  }
  // Stored only after every check, so a header present in the snapshot has the type "session" and
  // an ID.
  snap.header = std::move(h);
  return {};
}

}  // namespace

core::Result<SessionSnapshot> ReadEntries(const std::string& path) {
  // A full read keeps every accepted line as raw data, so the file is read
  // whole into the buffer that becomes the raw data: accepted lines are
  // moved together in place, skipped ones dropped, and nothing is copied
  // twice.
  auto fd = kit::OpenRegularFile(path, "open");
  if (!fd) return fd.error().Wrap("pi: opening session " + path);
  SessionSnapshot snap;
  // Another name for snap.raw: whatever is compacted in buf is already the snapshot's raw data.
  std::string& buf = snap.raw;
  int64_t failed_line = 0;
  if (core::Error err = kit::ReadLinesWhole(*fd, path, buf, &failed_line)) {
    return err.Wrap(fmt::format("pi: reading line {} of {}", failed_line, path));
  }
  bool first = true;
  core::Error failed;
  kit::KeepRecordLines(
      buf, kMaxLineBytes, snap.stats,
      WarnOversized(path),
      [&](int64_t number, std::string_view line, size_t kept_at) {
        std::string_view trimmed = core::TrimJSONSpace(line);
        if (trimmed.empty()) return kit::LineUse::kPassed;  // blank lines are skipped silently
        if (first) {
          // Cleared before the header is parsed, so exactly one line is ever tried as the header.
          first = false;
          failed = ReadHeader(trimmed, path, number, snap);
          if (failed) return kit::LineUse::kStop;
        } else if (auto e = DecodeEntry(trimmed, path, snap.entries.empty() ? std::string() : snap.entries.back().id,
                                        snap.entries.size(), number)) {
          snap.entries.push_back(std::move(*e));
        } else {
          // The line's bytes are dropped and it gets no span, which keeps spans and entries in
          // step.
          return kit::LineUse::kSkipped;
        }
        // The offset is a position in the compacted buffer, not in the file, and the length covers
        // the untrimmed line. The header takes span 0, so entries[i] belongs to rawSpans[i + 1]:
        // the first entry's bytes are RawRecord(1).
        snap.rawSpans.emplace_back(kept_at, line.size());
        return kit::LineUse::kKept;
      });
  // A file with only blank lines passes this check and succeeds without header or entries, so
  // callers must test snap.header before using it.
  if (failed) return failed;
  return snap;
}

core::Result<ScanResult> ReadScanEntries(const std::string& path) {
  ScanResult out;
  bool first = true;
  std::string prev;
  size_t accepted = 0;
  auto err = ReadRecordLines(path, [&](std::string_view line, int64_t number) -> core::Error {
    // The header line is passed over unchecked, so a file with a broken header can still be listed
    // here although ReadEntries refuses it.
    if (first) {
      first = false;
      return {};
    }
    auto e = DecodeEntry(core::TrimJSONSpace(line), path, prev, accepted, number);
    if (!e) return {};
    // Count and previous ID advance only for accepted entries, as in ReadEntries; otherwise the
    // legacy IDs of the two reads would differ.
    ++accepted;
    prev = e->id;
    // Each such entry overwrites the name, so the last one wins, and a blank one clears an earlier
    // name.
    if (e->type == "session_info") out.name = std::string(core::TrimUnicodeSpace(e->name));
    ScanEntry s;
    s.id = e->id;
    s.parentId = e->parentId;
    s.type = e->type;
    // The text is extracted now because the decoded message is discarded when this visit ends.
    if (e->type == "message") s.firstUserText = FirstUserText(*e);
    out.entries.push_back(std::move(s));
    return {};
  });
  if (err) return err;
  return out;
}

std::vector<const Entry*> LeafPathEntries(const std::vector<Entry>& entries) { return LeafPath(entries); }
std::vector<const ScanEntry*> LeafPathScanEntries(const std::vector<ScanEntry>& entries) { return LeafPath(entries); }

std::string BashExecutionCommandText(std::string_view command) {
  return "User ran a shell command:\n\n" + kit::CodeFence("bash", command);
}

std::string UserContentString(const Value& content) {
  if (content.IsString()) return std::string(core::TrimUnicodeSpace(content.AsString()));
  if (!content.IsArray()) return {};
  for (const Value& block : content.AsArray()) {
    // Checked for the whole array before any text is taken: a single element that is not an object
    // makes the result empty, even if a usable text block comes earlier.
    if (!block.IsObject()) return {};  // not an array of content blocks
  }
  // Blocks of other types, without string text or with blank text are passed over: an image, "  "
  // and " hi " in this order give "hi".
  for (const Value& block : content.AsArray()) {
    const Value* type = block.Find("type");
    const Value* text = block.Find("text");
    if (!type || !type->IsString() || type->AsString() != "text" || !text || !text->IsString()) continue;
    std::string_view t = core::TrimUnicodeSpace(text->AsString());
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string FirstUserText(const Entry& e) {
  if (!e.message.IsObject()) return {};
  const Value* role = e.message.Find("role");
  if (!role || !role->IsString()) return {};
  if (role->AsString() == "bashExecution") {
    const Value* cmd = e.message.Find("command");
    // An absent or null command counts as an empty one and still yields the introductory text; a
    // value of another type yields nothing.
    if (cmd && !cmd->IsNull() && !cmd->IsString()) return {};
    return BashExecutionCommandText(cmd && cmd->IsString() ? std::string_view(cmd->AsString()) : "");
  }
  if (role->AsString() == "user") {
    const Value* content = e.message.Find("content");
    return content ? UserContentString(*content) : std::string();
  }
  return {};
}

}  // namespace vellumark::providers::piagent
