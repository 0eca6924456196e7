/*
 * Reads Pi session files, which hold a header line followed by one JSON entry per line, and finds
 * the active branch among the entries. There are two ways in: ReadEntries keeps the raw bytes and
 * full entries, while ReadScanEntries streams the file and keeps only IDs, parents, types, the
 * session name and user text. Both send entry lines through DecodeEntry, passing the previous
 * accepted ID and the accepted count, so entries without an ID get the same generated one either
 * way. A damaged entry line is logged and skipped, but a failed read ends the whole read with an
 * error. The branch is then found by walking parent links back from the last entry.
 */
#include "pkg/providers/piagent/entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/spi/fileio.h"
#include "pkg/spi/oserror.h"
#include "pkg/spi/slug.h"
#include "pkg/spi/store.h"
#include "pkg/spi/toolmd.h"

namespace vellumark::providers::piagent {

namespace {

using encoding::Value;

constexpr size_t kReadBuffer = spi::BufferedReader::kDefaultBufferSize;

// Used for diagnosis only: an entry of a kind outside this list is logged but still accepted, so
// its ID and parent link stay available to the branch walk.
bool KnownKind(std::string_view k) {
  static constexpr std::string_view kinds[] = {"message",      "compaction",     "session_info",
                                               "label",        "custom",         "model_change",
                                               "branch_summary", "custom_message", "thinking_level_change"};
  for (auto x : kinds) {
    if (k == x) return true;
  }
  return false;
}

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
  // A missing message is an error here, while an explicit null below gives an empty role without
  // one. DiagnoseEntry therefore logs the first as a corrupted envelope and the second as an
  // unknown role.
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

// Only logs and never rejects. DecodeEntry calls it before generating a missing ID, and keeps the
// entry whatever is found here.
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

// Walks from the last entry to the root by parent links, then reverses the result. With a, b
// (parent a), c (parent a) and d (parent c), the walk visits d, c, a and returns a, c, d, leaving
// b out. The pointers refer into the given vector, so it must outlive the result and must not be
// changed meanwhile.
template <typename E>
std::vector<const E*> LeafPath(const std::vector<E>& entries) {
  std::vector<const E*> path;
  if (entries.empty()) return path;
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
    // A parent ID that matches no entry ends the walk, and the path then starts at the current
    // entry. The visited check stops on a cycle, such as an entry naming itself as parent, which
    // would otherwise loop forever.
    if (it == by_id.end() || visited.count(it->second->id)) break;
    cur = it->second;
  }
  return {path.rbegin(), path.rend()};
}

}  // namespace

// Streams the file and hands each non-blank line within the size limit to the visitor, with its
// 1-based number. Blank and oversized lines still advance the number, so it matches the line in
// the file. An error from the visitor stops the read and is returned unchanged.
core::Error ReadRecordLines(const std::string& path,
                            const std::function<core::Error(std::string_view line, int64_t number)>& visit,
                            ReadStats* stats) {
  auto fd = spi::OpenRegularFile(path, "open");
  if (!fd) return fd.error().Wrap("pi: opening session " + path);
  spi::BufferedReader reader(*fd, true, kReadBuffer);
  int64_t number = 0;
  for (;;) {
    spi::RecordLine rl = spi::ReadRecordLine(reader, kMaxLineBytes);
    // The failing line has not been counted yet, hence the plus one in the message.
    if (rl.err) return rl.err.Wrap(fmt::format("pi: reading line {} of {}", number + 1, path));
    // Nothing left at the end of the file is not a line, so a final newline adds no extra count. A
    // last line without a newline passes this test, is visited, and the loop ends at the check
    // below.
    if (rl.eof && rl.line.empty() && !rl.too_long) break;
    ++number;
    if (stats) stats->lines++;
    if (rl.too_long) {
      if (stats) stats->skipped++;
      log::Warn("pi: skipping oversized JSONL line",
                {{"lineNumber", number}, {"limit", static_cast<int64_t>(kMaxLineBytes)}, {"file", path}});
    } else if (!spi::TrimJSONSpace(rl.line).empty()) {
      if (auto err = visit(rl.line, number)) return err;
    }
    if (rl.eof) break;
  }
  return {};
}

// Turns one trimmed line into an entry, or logs the reason and returns nothing for bad JSON, a
// non-object, a wrongly typed field or an empty type. The caller supplies the previous accepted
// entry's ID and the number accepted so far, which are needed only when the line has no ID of its
// own.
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
    // Presence is recorded apart from the value, because EnvelopeRole treats a missing message
    // differently from a null one.
    e.hasMessage = parsed->Find("message") != nullptr;
    encoding::Decoder d(*parsed, false, true);
    d.Str("type", e.type);
    d.Str("id", e.id);
    d.OptStr("parentId", e.parentId);
    d.Str("timestamp", e.timestamp);
    d.Str("summary", e.summary);
    d.Str("name", e.name);
    d.Any("message", e.message);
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
  e.file = file;
  e.line = line_number;
  DiagnoseEntry(e);
  // Entries without IDs are chained in file order. The first accepted entry becomes "legacy-1"
  // with no generated parent, and a second one becomes "legacy-2" with parent "legacy-1". The
  // number counts accepted entries, not lines, so a skipped line leaves no gap.
  if (e.id.empty()) {
    e.id = fmt::format("legacy-{}", accepted + 1);
    if (!prev_id.empty()) e.parentId = prev_id;
  }
  return e;
}

// An unusable header fails the whole read, while an unusable entry only raises the skipped count.
// A file with nothing but blank lines returns successfully with the header unset.
core::Result<SessionSnapshot> ReadEntries(const std::string& path) {
  // A full read keeps every accepted line as raw data, so the file is read
  // whole into the buffer that becomes the raw data: accepted lines are
  // moved together in place, skipped ones dropped, and nothing is copied
  // twice.
  auto fd = spi::OpenRegularFile(path, "open");
  if (!fd) return fd.error().Wrap("pi: opening session " + path);
  SessionSnapshot snap;
  std::string& buf = snap.raw;
  {
    struct stat st;
    size_t want = ::fstat(*fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    // The reported size is only a starting guess. The spare byte leaves room for the read that
    // detects the end: a 100-byte file fills 100 of 101 bytes, and the next read returns 0 without
    // growing the buffer.
    buf.resize(want + 1);
    size_t got = 0;
    for (;;) {
      // The buffer must have room before each read, since a read of zero bytes returns 0 and would
      // look like the end of the file. This also covers a file that grows while it is being read.
      if (got == buf.size()) buf.resize(buf.size() * 2 + 4096);
      ssize_t n = ::read(*fd, buf.data() + got, buf.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may overwrite errno.
        int code = errno;
        ::close(*fd);
        // The line being read when the failure came.
        int64_t line = 1 + std::count(buf.data(), buf.data() + got, '\n');
        return spi::NewOSError("read", path, code).Wrap(fmt::format("pi: reading line {} of {}", line, path));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(*fd);
    buf.resize(got);
  }
  bool first = true;
  int64_t number = 0;
  size_t pos = 0, write = 0;
  while (pos < buf.size()) {
    const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', buf.size() - pos));
    // The end lies past the newline, so kept lines carry their own terminator and the joined raw
    // data stays valid line by line.
    const size_t end = nl ? static_cast<size_t>(nl - buf.data()) + 1 : buf.size();
    const std::string_view line(buf.data() + pos, end - pos);
    ++number;
    snap.stats.lines++;
    bool keep = false;
    if (line.size() > kMaxLineBytes) {
      snap.stats.skipped++;
      log::Warn("pi: skipping oversized JSONL line",
                {{"lineNumber", number}, {"limit", static_cast<int64_t>(kMaxLineBytes)}, {"file", path}});
    } else if (std::string_view trimmed = spi::TrimJSONSpace(line); trimmed.empty()) {
      // blank lines are skipped silently
    } else if (first) {
      // Cleared by the first line that is neither blank nor oversized. Such lines before the
      // header are passed over, and the next usable line is taken as the header.
      first = false;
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
      if (h.type != "session" || h.id.empty()) {
        return core::Error::Format("pi: invalid session header in {} at line {} (type {}, id {})", path, number,
                                   encoding::Quote(h.type), encoding::Quote(h.id));
      }
      snap.header = std::move(h);
      keep = true;
    } else if (auto e = DecodeEntry(trimmed, path, snap.entries.empty() ? std::string() : snap.entries.back().id,
                                    snap.entries.size(), number)) {
      snap.entries.push_back(std::move(*e));
      keep = true;
    } else {
      snap.stats.skipped++;
    }
    if (keep) {
      // The write position never passes the read position, but the ranges can overlap, so memmove
      // is required. With lines of 10, 20 and 30 bytes and the second skipped, the third moves
      // from offset 30 to 10, giving spans (0, 10) and (10, 30).
      if (write != pos) std::memmove(buf.data() + write, buf.data() + pos, line.size());
      // The header takes the first span and each accepted entry adds one, so the span of
      // entries[i] is rawSpans[i + 1].
      snap.rawSpans.emplace_back(write, line.size());
      write += line.size();
    }
    pos = end;
  }
  buf.resize(write);
  return snap;
}

core::Result<ScanResult> ReadScanEntries(const std::string& path) {
  ScanResult out;
  bool first = true;
  std::string prev;
  size_t accepted = 0;
  auto err = ReadRecordLines(path, [&](std::string_view line, int64_t number) -> core::Error {
    // The first visited line is taken to be the header and dropped unread. Callers that need a
    // valid header must check it separately, as ScanPiSession does with ReadHeader.
    if (first) {
      first = false;
      return {};
    }
    auto e = DecodeEntry(spi::TrimJSONSpace(line), path, prev, accepted, number);
    if (!e) return {};
    ++accepted;
    prev = e->id;
    // The last session_info entry in the file decides the name, whichever branch it is on. One
    // with a blank name clears an earlier name.
    if (e->type == "session_info") out.name = std::string(spi::TrimUnicodeSpace(e->name));
    ScanEntry s;
    s.id = e->id;
    s.parentId = e->parentId;
    s.type = e->type;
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
  return "User ran a shell command:\n\n" + spi::CodeFence("bash", command);
}

// Returns a string content trimmed, or the first text block that is not blank after trimming. The
// first loop rejects the whole array if one element is not an object, even when a valid text block
// comes before it.
std::string UserContentString(const Value& content) {
  if (content.IsString()) return std::string(spi::TrimUnicodeSpace(content.AsString()));
  if (!content.IsArray()) return {};
  for (const Value& block : content.AsArray()) {
    if (!block.IsObject()) return {};  // not an array of content blocks
  }
  for (const Value& block : content.AsArray()) {
    const Value* type = block.Find("type");
    const Value* text = block.Find("text");
    if (!type || !type->IsString() || type->AsString() != "text" || !text || !text->IsString()) continue;
    std::string_view t = spi::TrimUnicodeSpace(text->AsString());
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// Gives the text that counts as user input for one message, or an empty string. A shell run by the
// user counts too, worded by BashExecutionCommandText. Its command may be missing or null, which
// yields an empty code block, but a command of another type yields no text.
std::string FirstUserText(const Entry& e) {
  if (!e.message.IsObject()) return {};
  const Value* role = e.message.Find("role");
  if (!role || !role->IsString()) return {};
  if (role->AsString() == "bashExecution") {
    const Value* cmd = e.message.Find("command");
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
