/*
 * Writes reproducible stores of JSONL session transcripts and reads or resets the process's memory
 * figures. WriteClaudeCorpus first plans files, sizes and projects from one seeded generator, then
 * returns the totals of a matching manifest or writes the store anew. Synthetic sessions come from
 * SessionWriter, which cuts text from a shared TextPool and appends records to a Sink; with
 * real_from set, WriteRealCopies multiplies existing transcripts under fresh IDs and times
 * instead. The manifest is saved last. Random draws happen in a fixed order, so adding or moving
 * one changes everything generated after it.
 */
#include "corpus/claude_corpus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "pkg/encoding/json.h"

namespace vellumark::bench {

namespace {

namespace fs = std::filesystem;

// ---- Text material ----

// A pool of prose, code and command output from which record texts are cut,
// built once per seed so that generation runs near disk speed.
struct TextPool {
  // Prose and code hold at least 2 MiB each and output at least 1 MiB. The fill loops add whole
  // items, so each pool ends slightly past its limit.
  std::string prose, code, output;

  explicit TextPool(uint64_t seed) {
    std::mt19937_64 rng(seed ^ 0x5eedf00dull);
    static const char* kWords[] = {
        "the", "session", "file", "function", "return", "error", "value", "user", "agent", "compile", "test",
        "parser", "record", "thread", "update", "module", "config", "build", "fix", "check", "path", "index",
        "cache", "request", "response", "handler", "token", "stream", "buffer", "line", "change", "commit",
        "branch", "merge", "deploy", "server", "client", "query", "schema", "field", "type", "naïve", "résumé",
        "日本語", "😀", "→", "I'll", "let's", "we", "need", "to", "and", "of", "in", "a", "is", "it", "that",
    };
    constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
    // Appends random words until the text reaches the wanted size. With sentences on, the 14th,
    // 28th and so on end a sentence, and about one sentence in five also ends a paragraph.
    auto words = [&](std::string& out, size_t bytes, bool sentences) {
      size_t n = 0;
      while (out.size() < bytes) {
        out += kWords[rng() % kWordCount];
        ++n;
        if (sentences && n % 14 == 0) {
          out += (rng() % 5 == 0) ? ".\n\n" : ". ";
        } else {
          out.push_back(' ');
        }
      }
    };
    // Prose, code and output are filled from one generator in this order, so a changed word list
    // alters the later pools too.
    words(prose, 2u << 20, true);
    // Source lines of typical length; escapes (line feeds, quotes, tabs)
    // about as dense as in real transcripts (about 2% of the bytes).
    static const char* kCode[] = {
        "    if (request.headers.get(\"content-type\") == nullptr && options.strict_mode) {\n",
        "        return std::make_unique<ResponseHandler>(std::move(connection), config.timeout_ms);\n",
        "    }\n",
        "func (s *Server) HandleSessionUpload(w http.ResponseWriter, r *http.Request) error {\n",
        "\tdefer resp.Body.Close() // the body is always drained before the connection is reused\n",
        "const summary = `${session.title} - ${session.messages.length} messages in ${duration}`;\n",
        "import { useEffect, useMemo, useState } from 'react'; // hooks used by the session list view\n",
        "    # TODO: handle the case where the transcript was truncated in the middle of a record\n",
        "      <div className=\"session-row\" onClick={() => select(session.id)}>{session.slug}</div>\n",
        "SELECT id, created_at, slug FROM sessions WHERE project_id = ? AND deleted_at IS NULL;\n",
        "    for index, record in enumerate(records):  # records are already in timestamp order\n",
        "        logger.debug(f\"processed {index} records from {path!r} in {elapsed:.2f}s\")\n",
        "}\n\n",
        "// 注释: the parser keeps one copy of each record, keyed by its uuid (ünïcödé kept as is)\n",
        "    let threads = records.iter().filter(|r| r.parent.is_none()).collect::<Vec<_>>();\n",
        "        if (a < b && c > d) { swap(a, c); }\n",
    };
    constexpr size_t kCodeCount = sizeof(kCode) / sizeof(kCode[0]);
    while (code.size() < (2u << 20)) code += kCode[rng() % kCodeCount];
    static const char* kOut[] = {
        "ok  \tgithub.com/acme/vellum/pkg/providers/claudecode\t0.412s\tcoverage: 81.2% of statements\n",
        "PASS\n",
        "--- FAIL: TestThreadRecords/duplicate_with_equal_timestamps (0.00s)\n",
        "\x1b[32m✓\x1b[0m builds the session index from every transcript in the project folder (12 ms)\n",
        "npm WARN deprecated request@2.88.2: request has been deprecated, see https://github.com/request/request/issues/3142\n",
        "src/pkg/providers/claudecode/parser.cpp:142:7: error: expected ';' after expression\n",
        "drwxr-xr-x  5 user user  4096 Jan 12 10:14 src\n-rw-r--r--  1 user user 18234 Jan 12 10:14 README.md\n",
    };
    constexpr size_t kOutCount = sizeof(kOut) / sizeof(kOut[0]);
    while (output.size() < (1u << 20)) output += kOut[rng() % kOutCount];
  }

  // A slice of about n bytes that starts and ends on character boundaries.
  static std::string_view Cut(const std::string& src, std::mt19937_64& rng, size_t n) {
    // Keeping n at least 8 below the source size leaves a non-zero divisor on the next line and
    // puts start + n inside the text. The source must be longer than 8 bytes.
    n = std::min(n, src.size() - 8);
    size_t start = rng() % (src.size() - n);
    // UTF-8 continuation bytes have the form 10xxxxxx. A position on one moves forward to the next
    // character, so a cut on the second byte of "é" moves by one.
    auto boundary = [&](size_t p) {
      while (p < src.size() && (static_cast<unsigned char>(src[p]) & 0xC0) == 0x80) ++p;
      return p;
    };
    size_t a = boundary(start), b = boundary(start + n);
    // The view points into src and copies nothing. The pool is a static that is not changed after
    // construction, so such views stay valid while sessions are generated.
    return std::string_view(src).substr(a, b - a);
  }
};

// One pool for every corpus: the seeds vary where texts are cut from it.
const TextPool& Pool() {
  // Built on first use, and shared by parent and sub-agent writers alike.
  static const TextPool pool(0x5eedull);
  return pool;
}

// ---- Output sinks ----

// Appends to a string, or to a file in large writes.
class Sink {
 public:
  // In this mode buf() is the caller's own string, so records land there directly and Flush has
  // nothing to do.
  explicit Sink(std::string* out) : str_(out) {}
  explicit Sink(FILE* f) : file_(f) {}
  // The destructor may still write, so the FILE must be open until the sink is gone. The sink does
  // not close it.
  ~Sink() { Flush(); }
  std::string& buf() { return str_ ? *str_ : buf_; }
  // Called between records, so a flush does not split one and the buffer begins at the start of a
  // line. BreakLastLine relies on that.
  void MaybeFlush() {
    if (file_ && buf_.size() > (4u << 20)) Flush();
  }
  void Flush() {
    if (file_ && !buf_.empty()) {
      std::fwrite(buf_.data(), 1, buf_.size(), file_);
      written_ += buf_.size();
      buf_.clear();
    }
  }
  // Counts bytes still waiting in the buffer as well as those written, so size checks are exact
  // between flushes.
  uint64_t size() const { return str_ ? str_->size() : written_ + buf_.size(); }

 private:
  std::string* str_ = nullptr;
  FILE* file_ = nullptr;
  std::string buf_;
  uint64_t written_ = 0;
};

// ---- Session generator ----

class SessionWriter {
 public:
  // A session edits a bounded set of files; the snapshots of real stores
  // stay a few percent of a transcript.
  static constexpr size_t kMaxTrackedFiles = 40;

  SessionWriter(uint64_t seed, const std::string& cwd, const std::string& session_id, Sink& sink,
                std::vector<std::pair<std::string, std::string>>* subagents, bool sidechain = false,
                std::string agent_id = "", bool count_subagents = true)
      : count_subagents_(count_subagents),
        rng_(seed),
        pool_(Pool()),
        cwd_(cwd),
        session_(session_id),
        sink_(sink),
        subagents_(subagents),
        sidechain_(sidechain),
        agent_id_(std::move(agent_id)) {
    // Sessions start at a random moment in the 300 days after 2025-01-01T00:00:00Z, in Unix
    // milliseconds.
    time_ms_ = 1735689600000ull + (rng_() % (300ull * 86400 * 1000));
  }

  uint64_t broken_lines() const { return broken_; }
  // Has to be set before Write, which produces all records in one go.
  void set_progress_records(bool on) { progress_ = on; }

  // Writes whole turns until the target is reached. The size is tested between turns and between
  // their steps, so the result ends somewhat past the target.
  void Write(uint64_t target) {
    if (!sidechain_ && Chance(0.3)) Summary();
    // Sub-agent bytes count towards the target when count_subagents_ is set, which makes the
    // session's own file smaller by that amount.
    while (sink_.size() + subagent_bytes_ < target) {
      Turn(target);
      if (!sidechain_ && Chance(0.02)) Summary();
    }
    // About one session in twenty ends in the middle of a record.
    if (Chance(0.05)) TruncatedLastLine();
  }

 private:
  // Draws from rng_ whatever the outcome, so adding or removing a call shifts every later choice
  // in the session.
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // Both ends are included, and lo must not exceed hi. Range(1, 9) is 1 plus a remainder from 0 to
  // 8.
  uint64_t Range(uint64_t lo, uint64_t hi) { return lo + rng_() % (hi - lo + 1); }
  // Log-normal sizes: most small, a long tail.
  size_t LogSize(double median, double sigma, size_t cap) {
    double z = std::normal_distribution<double>(0, 1)(rng_);
    // The added 1 keeps the size above zero. Median 160 and sigma 1.2 give 161 at z = 0 and 532 at
    // z = 1, where exp(1.2) is about 3.32.
    return std::min(cap, static_cast<size_t>(median * std::exp(sigma * z)) + 1);
  }

  std::string NewUUID() {
    uint64_t a = rng_(), b = rng_();
    char buf[37];
    // The fixed 4 is the UUID version. Setting the top bit over 14 random bits makes the fourth
    // group begin with 8, 9, a or b, as the standard variant requires. The buffer holds 36
    // characters and the terminator.
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return buf;
  }

  std::string Timestamp() {
    // Each call moves the session's clock on by 0.2 to 40 seconds, so times rise strictly in the
    // order they are written, even within one record.
    time_ms_ += Range(200, 40000);
    std::time_t secs = static_cast<std::time_t>(time_ms_ / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(time_ms_ % 1000));
    return buf;
  }

  std::string& out() { return sink_.buf(); }
  void Str(std::string_view s) { encoding::AppendQuoted(out(), s, false); }
  // Starts with a comma, so it cannot write an object's first member. The key is copied unescaped
  // and must need no escaping.
  void KeyStr(std::string_view k, std::string_view v) {
    out() += ",\"";
    out() += k;
    out() += "\":";
    Str(v);
  }

  // The shared head of a conversation record, up to and including "type".
  void Head(std::string_view type, const std::string& uuid) {
    // Opens the record and leaves it open for the caller's fields; Tail must close it. parent_ is
    // empty until the first Tail, so the first record of the chain has a null parent.
    out() += "{\"parentUuid\":";
    if (parent_.empty()) {
      out() += "null";
    } else {
      Str(parent_);
    }
    out() += sidechain_ ? ",\"isSidechain\":true" : ",\"isSidechain\":false";
    out() += ",\"userType\":\"external\"";
    KeyStr("cwd", cwd_);
    KeyStr("sessionId", session_);
    KeyStr("version", "2.1.39");
    KeyStr("gitBranch", "main");
    if (sidechain_) KeyStr("agentId", agent_id_);
    KeyStr("type", type);
    (void)uuid;
  }
  void Tail(const std::string& uuid) {
    KeyStr("uuid", uuid);
    KeyStr("timestamp", Timestamp());
    out() += "}\n";
    // The record just closed becomes the parent of the next one. Summaries and snapshots do not go
    // through here, so they stay outside the chain.
    parent_ = uuid;
    EndLine();
  }
  void EndLine(bool may_break = false) {
    ++lines_;
    // A rare line cut short, as a crash during a write leaves it. Only lines
    // outside the parent chain: a broken chain record would cut the rest of
    // its session off, as the threading rules say, and leave it unread.
    if (may_break && Chance(1.0 / 60)) BreakLastLine();
    sink_.MaybeFlush();
  }
  // Cuts the end off the newest line but keeps its newline, so the line after it still parses. It
  // must run before MaybeFlush, while the line is in the buffer.
  void BreakLastLine() {
    std::string& o = out();
    if (o.size() < 2) return;
    size_t end = o.size() - 1;  // the newline
    // Searches from before the final newline for the end of the previous line. If there is none,
    // the line starts the buffer.
    size_t start = o.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    // Short lines stay whole, which also keeps the divisor below at 10 or more.
    if (end - start < 20) return;
    // For a line of 100 bytes at offset 0 the cut falls between 10 and 99, so at least 10 bytes
    // stay and at least one goes.
    size_t cut = start + 10 + rng_() % (end - start - 10);
    o.erase(cut, end - cut);
    ++broken_;
  }
  void TruncatedLastLine() {
    std::string& o = out();
    // Right after a flush the buffer is empty, and then the session keeps its last line intact.
    if (o.size() < 40) return;
    o.pop_back();  // no newline, and cut in the middle
    // Removes 1 to 200 bytes, but at most a quarter of the buffer. With 40 bytes buffered, 39
    // remain after the newline goes, and at most 9 more are dropped.
    o.resize(o.size() - std::min<size_t>(o.size() / 4, 1 + rng_() % 200));
    ++broken_;
  }

  void Summary() {
    out() += "{\"type\":\"summary\",\"summary\":";
    Str(TextPool::Cut(pool_.prose, rng_, Range(30, 80)));
    // A fresh UUID, so it names no record of this session.
    KeyStr("leafUuid", NewUUID());
    out() += "}\n";
    EndLine(true);
  }

  // Lists every file tracked so far, so snapshots grow as the session goes on, up to
  // kMaxTrackedFiles entries.
  void Snapshot(const std::string& message_id) {
    out() += "{\"type\":\"file-history-snapshot\"";
    KeyStr("messageId", message_id);
    out() += ",\"snapshot\":{";
    out() += "\"messageId\":";
    Str(message_id);
    out() += ",\"trackedFileBackups\":{";
    for (size_t i = 0; i < tracked_files_.size(); ++i) {
      if (i) out() += ",";
      Str(tracked_files_[i]);
      out() += ":{\"backupFileName\":";
      // The version in the backup name and in the field below come from the same formula and
      // agree. The file at index 7 gets version 3 in both.
      Str(NewUUID().substr(0, 16) + "@v" + std::to_string(1 + i % 5));
      out() += ",\"version\":" + std::to_string(1 + i % 5);
      KeyStr("backupTime", Timestamp());
      out() += "}";
    }
    out() += "}";
    KeyStr("timestamp", Timestamp());
    out() += "},\"isSnapshotUpdate\":";
    out() += tracked_files_.empty() ? "false" : "true";
    out() += "}\n";
    EndLine(true);
  }

  void Progress(std::string_view kind, const std::string& tool_use_id) {
    // Returns before any random draw, so a session without progress records differs from its
    // counterpart in more than the missing lines.
    if (!progress_) return;
    std::string uuid = NewUUID();
    Head("progress", uuid);
    out() += ",\"data\":{\"type\":";
    Str(kind);
    if (kind == "hook_progress") {
      out() += ",\"hookEvent\":\"PostToolUse\",\"hookName\":\"PostToolUse:Bash\",\"command\":";
      Str("~/.claude/hooks/notify.sh");
    } else {
      out() += ",\"output\":";
      Str(TextPool::Cut(pool_.output, rng_, LogSize(300, 1.0, 8000)));
      out() += ",\"elapsedTimeSeconds\":" + std::to_string(Range(1, 60));
    }
    out() += "}";
    KeyStr("toolUseID", tool_use_id);
    KeyStr("parentToolUseID", tool_use_id);
    // Progress records go through Tail and join the parent chain, so the records after them
    // descend from them.
    Tail(uuid);
  }

  void UserPrompt() {
    std::string uuid = NewUUID();
    // The snapshot comes before the prompt it belongs to and refers to it by the UUID chosen
    // above.
    if (!sidechain_ && Chance(0.6)) Snapshot(uuid);
    Head("user", uuid);
    out() += ",\"message\":{\"role\":\"user\",\"content\":";
    if (Chance(0.03)) {
      // A pasted screenshot.
      out() += "[{\"type\":\"text\",\"text\":";
      Str(TextPool::Cut(pool_.prose, rng_, LogSize(120, 1.0, 4000)));
      out() += "},{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\",\"data\":\"";
      // The length is a median of 150,000 characters, capped at 2 MiB. The data is random base64
      // letters, not a real image, and is pushed without Str because none of them needs escaping.
      size_t n = LogSize(150000, 0.8, 2u << 20);
      static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      for (size_t i = 0; i < n; ++i) out().push_back(kB64[rng_() & 63]);
      out() += "\"}}]";
    } else if (Chance(0.05)) {
      Str("<command-name>/compact</command-name>\n<command-message>compact</command-message>");
    } else {
      Str(TextPool::Cut(pool_.prose, rng_, LogSize(160, 1.2, 20000)));
    }
    out() += "},\"thinkingMetadata\":{\"maxThinkingTokens\":31999},\"todos\":[],\"permissionMode\":\"default\"";
    Tail(uuid);
  }

  struct ToolCall {
    // input_json and tool_use_result_json hold finished JSON and are inserted as they are. The
    // other strings are plain text and get quoted when the record is written.
    std::string id, name, input_json, result, tool_use_result_json;
    bool is_error = false;
  };

  ToolCall MakeTool() {
    ToolCall t;
    t.id = "toolu_" + NewUUID().substr(0, 24);
    // At most four bytes of prose and a number below 50 form the name, so files can recur within a
    // session, as a reader of edit histories would expect.
    std::string file = cwd_ + "/src/" + std::string(TextPool::Cut(pool_.prose, rng_, 6)).substr(0, 4) +
                       std::to_string(rng_() % 50) + ".cpp";
    // substr may have cut a multi-byte character in half, and replacing bytes from 0x80 up removes
    // the remains. The loop runs over the cwd part as well, so spaces there become underscores
    // too.
    for (char& c : file) {
      if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
    auto quoted = [&](std::string_view s) {
      std::string q;
      encoding::AppendQuoted(q, s, false);
      return q;
    };
    uint64_t pick = rng_() % 100;
    if (pick < 35) {
      t.name = "Read";
      t.input_json = "{\"file_path\":" + quoted(file) + "}";
      std::string body(TextPool::Cut(pool_.code, rng_, LogSize(6000, 1.3, 3u << 20)));
      // The tool result carries the text with line numbers, while toolUseResult carries the bare
      // body. Both come from the same cut.
      std::string numbered;
      numbered.reserve(body.size() + body.size() / 8);
      // n is the number of the next line, so n - 1 is the count after the loop. The body "a\nb"
      // gives two numbered lines, n = 3 and numLines 2.
      int n = 1;
      size_t pos = 0;
      while (pos < body.size()) {
        size_t nl = body.find('\n', pos);
        if (nl == std::string::npos) nl = body.size();
        char num[16];
        std::snprintf(num, sizeof num, "%6d\t", n++);
        numbered += num;
        numbered.append(body, pos, nl - pos);
        numbered += '\n';
        pos = nl + 1;
      }
      t.result = numbered;
      t.tool_use_result_json = "{\"type\":\"text\",\"file\":{\"filePath\":" + quoted(file) +
                               ",\"content\":" + quoted(body) + ",\"numLines\":" + std::to_string(n - 1) +
                               ",\"startLine\":1,\"totalLines\":" + std::to_string(n - 1) + "}}";
      // A file that was only read is tracked with a chance of 0.3, an edited one at once. The
      // search keeps the list free of duplicates.
      if (tracked_files_.size() < kMaxTrackedFiles &&
          std::find(tracked_files_.begin(), tracked_files_.end(), file) == tracked_files_.end() && Chance(0.3)) {
        tracked_files_.push_back(file);
      }
    } else if (pick < 65) {
      t.name = "Bash";
      std::string cmd = Chance(0.5) ? "go test ./... 2>&1 | tail -50" : "ls -la " + file + " && make -j8";
      t.input_json = "{\"command\":" + quoted(cmd) + ",\"description\":" +
                     quoted(TextPool::Cut(pool_.prose, rng_, 30)) + "}";
      // This local string hides the out() method for the rest of the branch.
      std::string out(TextPool::Cut(pool_.output, rng_, LogSize(1500, 1.5, 1u << 20)));
      t.is_error = Chance(0.08);
      t.result = out;
      t.tool_use_result_json = "{\"stdout\":" + quoted(out) + ",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}";
    } else if (pick < 82) {
      t.name = "Edit";
      std::string old_s(TextPool::Cut(pool_.code, rng_, LogSize(300, 1.0, 20000)));
      std::string new_s(TextPool::Cut(pool_.code, rng_, LogSize(350, 1.0, 20000)));
      t.input_json = "{\"file_path\":" + quoted(file) + ",\"old_string\":" + quoted(old_s) +
                     ",\"new_string\":" + quoted(new_s) + "}";
      t.result = "The file " + file + " has been updated. Here's the result of running `cat -n` on a snippet:\n" +
                 std::string(TextPool::Cut(pool_.code, rng_, 800));
      // The original file is a cut of its own, independent of old_s, so the old string need not
      // occur in it.
      std::string original(TextPool::Cut(pool_.code, rng_, LogSize(8000, 1.2, 2u << 20)));
      t.tool_use_result_json = "{\"filePath\":" + quoted(file) + ",\"oldString\":" + quoted(old_s) +
                               ",\"newString\":" + quoted(new_s) + ",\"originalFile\":" + quoted(original) +
                               ",\"structuredPatch\":[{\"oldStart\":10,\"oldLines\":3,\"newStart\":10,\"newLines\":4,"
                               "\"lines\":[" + quoted("-" + old_s.substr(0, 60)) + "," +
                               quoted("+" + new_s.substr(0, 60)) + "]}],\"userModified\":false,\"replaceAll\":false}";
      if (tracked_files_.size() < kMaxTrackedFiles &&
          std::find(tracked_files_.begin(), tracked_files_.end(), file) == tracked_files_.end()) {
        tracked_files_.push_back(file);
      }
    } else if (pick < 90) {
      t.name = Chance(0.5) ? "Grep" : "Glob";
      t.input_json = "{\"pattern\":\"func .*Handle\",\"path\":" + quoted(cwd_) + "}";
      std::string list;
      for (int i = 0, n = static_cast<int>(Range(1, 40)); i < n; ++i) list += cwd_ + "/pkg/f" + std::to_string(i) + ".go\n";
      t.result = list;
      t.tool_use_result_json = "{\"mode\":\"files_with_matches\",\"filenames\":[],\"numFiles\":" +
                               std::to_string(Range(1, 40)) + "}";
    } else if (pick < 95) {
      t.name = "TodoWrite";
      t.input_json = "{\"todos\":[{\"content\":\"Fix the parser\",\"status\":\"completed\",\"activeForm\":\"Fixing\"},"
                     "{\"content\":\"Add tests\",\"status\":\"in_progress\",\"activeForm\":\"Adding\"}]}";
      t.result =
          "Todos have been modified successfully. Ensure that you continue to use the todo list to track your progress. "
          "Please proceed with the current tasks if applicable";
      t.tool_use_result_json = "{\"oldTodos\":[],\"newTodos\":[]}";
    } else {
      t.name = "Task";
      t.input_json = "{\"description\":\"Research the code\",\"prompt\":" +
                     quoted(TextPool::Cut(pool_.prose, rng_, 400)) + ",\"subagent_type\":\"general-purpose\"}";
      t.result = std::string(TextPool::Cut(pool_.prose, rng_, LogSize(2000, 1.0, 30000)));
      t.tool_use_result_json = "{\"status\":\"completed\",\"totalDurationMs\":" + std::to_string(Range(1000, 90000)) + "}";
      // Sub-agents are created with a null list and sidechain set, so they do not start
      // transcripts of their own. Their Task calls still write a result.
      if (subagents_ && !sidechain_) {
        // The sub-agent's own transcript.
        std::string agent = NewUUID().substr(0, 8) + NewUUID().substr(0, 9);
        agent.erase(std::remove(agent.begin(), agent.end(), '-'), agent.end());
        std::string content;
        Sink s(&content);
        // The sub-agent writes to a string with its own seed, clock and parent chain, but shares
        // cwd and session ID with its parent.
        SessionWriter w(rng_(), cwd_, session_, s, nullptr, true, agent);
        w.set_progress_records(progress_);
        w.Write(LogSize(40000, 1.0, 4u << 20));
        broken_ += w.broken_lines();
        // The size has to be read before the move on the next line takes the content away.
        if (count_subagents_) subagent_bytes_ += content.size();
        subagents_->emplace_back("agent-a" + agent + ".jsonl", std::move(content));
      }
    }
    return t;
  }

  // One API message: thinking, text and tool calls, one block per record,
  // each record repeating the message's model, id and usage.
  void AssistantMessage(std::vector<ToolCall>& calls) {
    std::string msg_id = "msg_" + NewUUID().substr(0, 24);
    std::string request = "req_" + NewUUID().substr(0, 24);
    std::string usage = "{\"input_tokens\":" + std::to_string(Range(1, 9)) +
                        ",\"cache_creation_input_tokens\":" + std::to_string(Range(0, 20000)) +
                        ",\"cache_read_input_tokens\":" + std::to_string(Range(1000, 150000)) +
                        ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":0,\"ephemeral_1h_input_tokens\":" +
                        std::to_string(Range(0, 20000)) + "},\"output_tokens\":" + std::to_string(Range(1, 4000)) +
                        ",\"service_tier\":\"standard\"}";
    // Each block becomes a record with its own UUID but the same message ID, request ID and usage.
    // Thinking, text and two tool calls make four records for one message, so a reader must count
    // the usage once per message ID.
    auto block = [&](const std::string& content_json) {
      std::string uuid = NewUUID();
      Head("assistant", uuid);
      out() += ",\"message\":{\"model\":\"claude-opus-4-6\",\"id\":";
      Str(msg_id);
      out() += ",\"type\":\"message\",\"role\":\"assistant\",\"content\":[";
      out() += content_json;
      out() += "],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":";
      out() += usage;
      out() += "}";
      KeyStr("requestId", request);
      Tail(uuid);
    };
    auto quoted = [&](std::string_view s) {
      std::string q;
      encoding::AppendQuoted(q, s, false);
      return q;
    };
    if (Chance(0.5)) {
      block("{\"type\":\"thinking\",\"thinking\":" + quoted(TextPool::Cut(pool_.prose, rng_, LogSize(600, 1.0, 20000))) +
            ",\"signature\":\"" + NewUUID() + NewUUID() + "\"}");
    }
    // Thinking and text are drawn separately. A message without tool calls therefore writes no
    // record at all in about one case in ten (0.5 × 0.2).
    if (Chance(0.8)) block("{\"type\":\"text\",\"text\":" + quoted(TextPool::Cut(pool_.prose, rng_, LogSize(400, 1.2, 30000))) + "}");
    size_t n = calls.size();
    for (size_t i = 0; i < n; ++i) {
      block("{\"type\":\"tool_use\",\"id\":" + quoted(calls[i].id) + ",\"name\":" + quoted(calls[i].name) +
            ",\"input\":" + calls[i].input_json + "}");
    }
  }

  void ToolResult(const ToolCall& t) {
    // Hooks before and after every call, and the running output of shell
    // commands: progress records are the most frequent kind of line.
    Progress("hook_progress", t.id);
    if (t.name == "Bash") {
      for (int i = 0, k = static_cast<int>(Range(1, 8)); i < k; ++i) Progress("bash_progress", t.id);
    }
    // The result's parent is this progress record when progress is on, not the tool call. The
    // tool_use_id is what ties a result to its call.
    Progress("hook_progress", t.id);
    std::string uuid = NewUUID();
    Head("user", uuid);
    out() += ",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":";
    Str(t.id);
    out() += ",\"type\":\"tool_result\",\"content\":";
    Str(t.result);
    if (t.is_error) out() += ",\"is_error\":true";
    out() += "}]},\"toolUseResult\":";
    out() += t.tool_use_result_json;
    Tail(uuid);
  }

  void Turn(uint64_t target) {
    UserPrompt();
    // LogSize returns at least 1, so a turn has one or more steps, up to 60.
    int steps = static_cast<int>(LogSize(4, 0.9, 60));
    // The target is tested before each step, so a turn can stop early, without its closing
    // message.
    for (int s = 0; s < steps && sink_.size() + subagent_bytes_ < target; ++s) {
      std::vector<ToolCall> calls;
      // The last step makes no tool calls, so a turn that runs to its end finishes with the
      // assistant's own words.
      bool last = s + 1 == steps;
      if (!last) {
        int k = Chance(0.15) ? 2 : 1;
        // Calls are built before the message is written, because its tool_use records need their
        // IDs and inputs. The results follow in the same order.
        for (int i = 0; i < k; ++i) calls.push_back(MakeTool());
      }
      AssistantMessage(calls);
      for (const auto& c : calls) ToolResult(c);
    }
    if (!sidechain_ && Chance(0.05)) {
      std::string uuid = NewUUID();
      Head("system", uuid);
      out() += ",\"subtype\":\"compact_boundary\",\"content\":\"Conversation compacted\",\"level\":\"info\"";
      Tail(uuid);
    }
  }

  bool count_subagents_;
  bool progress_ = true;
  std::mt19937_64 rng_;
  const TextPool& pool_;
  std::string cwd_, session_;
  Sink& sink_;
  // Receives file name and content of each sub-agent transcript. Null means none are generated.
  std::vector<std::pair<std::string, std::string>>* subagents_;
  bool sidechain_;
  std::string agent_id_;
  // UUID of the last record in the chain, empty at the start of a session.
  std::string parent_;
  std::vector<std::string> tracked_files_;
  uint64_t time_ms_ = 0;
  uint64_t lines_ = 0, broken_ = 0;
  // Stays 0 when sub-agents do not count towards the target.
  uint64_t subagent_bytes_ = 0;
};

// The same UUID layout as NewUUID, drawn from a generator the caller passes in. UUIDAt accepts the
// result.
std::string SessionID(std::mt19937_64& rng) {
  uint64_t a = rng(), b = rng();
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffull));
  return buf;
}

std::string EncodeFolderName(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    // Works byte by byte: /tmp/a_b becomes -tmp-a-b, and a two-byte character becomes two dashes.
    // Different paths can therefore give the same name.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '-';
  }
  return out;
}

// File sizes of real stores: log-normal around 100 KB up to the 90th
// percentile (650 KB), a heavier tail above it (99th percentile ~5 MB).
uint64_t DrawFileSize(std::mt19937_64& rng) {
  double z = std::normal_distribution<double>(0, 1)(rng);
  // The two branches meet near z = 1.2816, where 100 × exp(1.46 × 1.2816) is about 650. At z =
  // 2.3263, the 99th percentile, the upper one gives about 5,000 KB.
  double kb = z <= 1.2816 ? 100.0 * std::exp(1.46 * z) : 650.0 * std::exp(1.953 * (z - 1.2816));
  // Sizes are held between 2 and 40,000 KB before the conversion to bytes.
  return static_cast<uint64_t>(std::clamp(kb, 2.0, 40000.0) * 1024);
}

std::string OptionsKey(const ClaudeCorpusOptions& o) {
  std::ostringstream s;
  // The key decides whether a store on disk is reused. An option that affects the files has to
  // appear in it, and a change to the generating code needs a new version word here, or old files
  // are taken for current ones.
  s << "v6 seed=" << o.seed << " total=" << o.total_bytes << " giants=" << o.giant_files
    << " giant_bytes=" << o.giant_bytes << " per_project=" << o.sessions_per_project;
  // Keys of the default options stay as they were: their cached corpora
  // are still good.
  if (!o.progress_records) s << " progress=off";
  if (!o.real_from.empty()) s << " real_from=" << o.real_from;
  return s.str();
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when s[at..at+36) is a UUID's text.
bool UUIDAt(std::string_view s, size_t at) {
  // Lets callers probe near the end of a text without reading past it.
  if (at + 36 > s.size()) return false;
  for (size_t k = 0; k < 36; ++k) {
    const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? s[at + k] != '-' : !IsHex(s[at + k])) return false;
  }
  return true;
}

// A copy's fresh IDs: the first eight hex digits of every UUID XORed with
// the copy's own mask. Within a copy equal IDs stay equal and distinct ones
// distinct, so that sessions, messages and parents still match up.
void FreshIDs(std::string& s, uint32_t mask) {
  for (size_t i = 0; i + 36 <= s.size(); ++i) {
    // A preceding hex digit means the position lies inside a longer run, which is not taken for a
    // UUID.
    if ((i > 0 && IsHex(s[i - 1])) || !UUIDAt(s, i)) continue;
    // XOR with a fixed mask maps different values to different values: 0000000a with mask 000000ff
    // becomes 000000f5. The length stays at eight digits, so no offsets move.
    const uint32_t v = static_cast<uint32_t>(std::strtoul(s.substr(i, 8).c_str(), nullptr, 16)) ^ mask;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", v);
    s.replace(i, 8, hex, 8);
    // Together with the loop's own step this skips all 36 characters of the UUID.
    i += 35;
  }
}

// The API's own IDs (messages, requests, tool calls: "msg_01Ab..."), fresh
// for a copy too: the last four letters or digits of each turned by the
// copy's digits in base 62, so that equal IDs stay equal within a copy.
// A usage reader counts a message ID once, and a store of copies sharing
// them would be mostly duplicates to it.
void FreshKeyedIDs(std::string& s, uint64_t copy) {
  static constexpr std::string_view kAlnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  auto index = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    return -1;
  };
  for (std::string_view prefix : {"\"msg_", "\"req_", "\"toolu_"}) {
    for (size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at + 1)) {
      size_t end = at + prefix.size();
      while (end < s.size() && index(s[end]) >= 0) ++end;
      // Leaves short words with the same prefix alone, such as the key "msg_id".
      if (end - (at + prefix.size()) < 8) continue;
      // Starting from 1 gives even the first copy IDs that differ from the source.
      uint64_t d = copy + 1;
      // Adds the base-62 digits of d from the right, without carrying. Copy 0 turns a final 9 into
      // A and a final z into 0; copy 61 has d = 62 and changes the second letter from the end
      // instead.
      for (size_t k = end - 1; d > 0 && k >= end - 4; --k, d /= 62) {
        s[k] = kAlnum[(index(s[k]) + d % 62) % 62];
      }
    }
  }
}

// Every time of the form 2025-01-02T03:04:05 moved by `secs`: copies of a
// session must not start in the same second, or their history files would
// share a name, as sessions of a real project do not.
void ShiftTimes(std::string& s, int64_t secs) {
  auto digits = [&](size_t at, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      if (s[at + k] < '0' || s[at + k] > '9') return false;
    }
    return true;
  };
  for (size_t at = s.find('T'); at != std::string::npos; at = s.find('T', at + 1)) {
    // The bounds come first, so the separator and digit tests stay inside the string. They require
    // ten characters before the T and eight after it.
    if (at < 10 || at + 9 > s.size() || s[at - 3] != '-' || s[at - 6] != '-' || s[at + 3] != ':' ||
        s[at + 6] != ':' || !digits(at - 10, 4) || !digits(at - 5, 2) || !digits(at - 2, 2) || !digits(at + 1, 2) ||
        !digits(at + 4, 2) || !digits(at + 7, 2)) {
      continue;
    }
    std::tm tm{};
    tm.tm_year = std::atoi(s.substr(at - 10, 4).c_str()) - 1900;
    tm.tm_mon = std::atoi(s.substr(at - 5, 2).c_str()) - 1;
    tm.tm_mday = std::atoi(s.substr(at - 2, 2).c_str());
    tm.tm_hour = std::atoi(s.substr(at + 1, 2).c_str());
    tm.tm_min = std::atoi(s.substr(at + 4, 2).c_str());
    tm.tm_sec = std::atoi(s.substr(at + 7, 2).c_str());
    // timegm reads the fields as UTC whatever the local zone. The shift carries over into days and
    // months: 2025-01-31T23:30:00 plus 3,607 seconds is 2025-02-01T00:30:07.
    const std::time_t t = timegm(&tm) + secs;
    std::tm out{};
    gmtime_r(&t, &out);
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", out.tm_year + 1900, out.tm_mon + 1, out.tm_mday,
                  out.tm_hour, out.tm_min, out.tm_sec);
    // Only a result of the same length is put back, so positions in the text stay valid. Fractions
    // of a second and the zone letter after it are untouched.
    if (std::strlen(buf) == 19) s.replace(at - 10, 19, buf);
  }
}

// Every "cwd" value becomes `path`.
void OneWorkingDir(std::string& s, const std::string& path) {
  std::string quoted;
  encoding::AppendQuoted(quoted, path, false);
  static constexpr std::string_view kKey = "\"cwd\":";
  for (size_t at = s.find(kKey); at != std::string::npos; at = s.find(kKey, at + 1)) {
    size_t v = at + kKey.size();
    // A value that is not a string, such as null, stays as it is.
    if (v >= s.size() || s[v] != '"') continue;
    size_t end = v + 1;
    while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
    // The value has no closing quote, as in a record cut short, so there is nothing complete to
    // replace.
    if (end >= s.size()) break;
    s.replace(v, end + 1 - v, quoted);
  }
}

// Mixes seed and copy number so that neighbouring copies get unrelated masks, and the same pair
// gives the same mask on every run.
uint32_t CopyMask(uint64_t seed, uint64_t copy) {
  uint64_t z = seed * 0x9e3779b97f4a7c15ull + copy + 1;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return static_cast<uint32_t>(z ^ (z >> 31));
}

// The real transcripts of options.real_from, copied into one project until
// the store holds options.total_bytes.
ClaudeCorpus WriteRealCopies(const ClaudeCorpusOptions& options, ClaudeCorpus corpus) {
  struct Source {
    std::string parent;  // the session file's name (its stem), or its parent's for a sub-agent file
    std::string name;    // a sub-agent file's own name; empty for a session file
    std::string data;
  };
  std::vector<Source> sources;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(options.real_from)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  // Directory order is not specified, so sorting keeps the copies the same from run to run.
  std::sort(names.begin(), names.end());
  uint64_t per_copy = 0;
  for (const auto& n : names) {
    std::vector<std::string> parts;
    // Splits the flat file name at each double underscore. "p__abc__subagents__agent-1.jsonl"
    // gives four parts, from which the code below takes abc as the parent and agent-1.jsonl as the
    // name.
    for (size_t p = 0;;) {
      const size_t q = n.find("__", p);
      parts.push_back(n.substr(p, q == std::string::npos ? std::string::npos : q - p));
      if (q == std::string::npos) break;
      p = q + 2;
    }
    Source src;
    // The last part is left out of the search because it is the file's own name. split always
    // yields at least one part, so end() - 1 is valid.
    auto sub = std::find(parts.begin(), parts.end() - 1, "subagents");
    if (sub != parts.end() - 1 && sub != parts.begin()) {
      src.parent = *(sub - 1);
      src.name = parts.back();
    } else if (n.size() > 6 && n.compare(n.size() - 6, 6, ".jsonl") == 0 && parts.back().rfind("agent-", 0) != 0) {
      src.parent = parts.back().substr(0, parts.back().size() - 6);
    } else {
      continue;  // an old-style agent file of its own: its name ties it to one session
    }
    std::ifstream in(fs::path(options.real_from) / n, std::ios::binary);
    src.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    per_copy += src.data.size();
    sources.push_back(std::move(src));
  }
  // With nothing to copy, the loop below could not reach total_bytes. This also returns before the
  // old store is deleted.
  if (per_copy == 0) return corpus;
  ClaudeCorpusProject& pr = corpus.projects[0];
  // Removes everything under the root, so the root must hold nothing but the corpus. The sources
  // are in memory by now.
  fs::remove_all(options.root);
  fs::create_directories(pr.path);
  fs::create_directories(pr.folder);
  // The size is tested between copies, so the last copy is written in full and may pass the total.
  for (uint64_t copy = 0; corpus.bytes < options.total_bytes; ++copy) {
    const uint32_t mask = CopyMask(options.seed, copy);
    std::mt19937_64 rng(mask);
    std::map<std::string, std::string> stems;  // a source's stem to its name in this copy
    // Remembers the new name for each stem, so a session file and its sub-agent folder still
    // match. A UUID stem gets the same mask as the IDs inside the data, which keeps the file name
    // equal to the session ID there.
    auto stem = [&](const std::string& s) -> const std::string& {
      auto [it, fresh] = stems.try_emplace(s, s);
      if (fresh) {
        if (s.size() == 36 && UUIDAt(s, 0)) {
          FreshIDs(it->second, mask);
        } else {
          it->second = SessionID(rng);
        }
      }
      return it->second;
    };
    for (const auto& src : sources) {
      std::string data = src.data;
      FreshIDs(data, mask);
      FreshKeyedIDs(data, copy);
      // Each copy starts an hour and seven seconds after the one before. Copy 0 keeps its times
      // and copy 2 moves by 2:00:14.
      ShiftTimes(data, static_cast<int64_t>(copy) * 3607);
      OneWorkingDir(data, pr.path);
      fs::path file = fs::path(pr.folder) / (stem(src.parent) + ".jsonl");
      if (!src.name.empty()) {
        file = fs::path(pr.folder) / stem(src.parent) / "subagents" / src.name;
        fs::create_directories(file.parent_path());
      } else {
        ++pr.sessions;
      }
      std::ofstream(file, std::ios::binary) << data;
      // Sub-agent files ending in .json are written but left out of the byte and file counts.
      if (src.name.size() > 5 && src.name.compare(src.name.size() - 5, 5, ".json") == 0) continue;
      corpus.bytes += data.size();
      pr.bytes += data.size();
      ++corpus.files;
      corpus.largest_file = std::max<uint64_t>(corpus.largest_file, data.size());
    }
  }
  return corpus;
}

}  // namespace

std::string GenerateClaudeSession(uint64_t seed, uint64_t target_bytes, const std::string& cwd,
                                  const std::string& session_id,
                                  std::vector<std::pair<std::string, std::string>>* subagents) {
  std::string out;
  {
    Sink sink(&out);
    SessionWriter w(seed, cwd, session_id, sink, subagents);
    // Sub-agent bytes count towards target_bytes here, so the returned text is shorter when Task
    // calls produced transcripts. With a null list the text alone fills the target.
    w.Write(target_bytes);
  }
  return out;
}

ClaudeCorpus WriteClaudeCorpus(const ClaudeCorpusOptions& options) {
  ClaudeCorpus corpus;
  fs::path root = options.root;
  corpus.config_dir = (root / "claude").string();
  fs::path manifest = root / "corpus.txt";
  const std::string key = OptionsKey(options);

  std::mt19937_64 rng(options.seed);
  // A negative giant_files means one giant per 250 MiB of the total, so 1 GiB gets four.
  int giants = options.giant_files >= 0 ? options.giant_files
                                        : static_cast<int>(options.total_bytes / (250ull << 20));
  // Plan every file first (sizes, projects), so a cached corpus can be
  // described without writing it again.
  struct Plan {
    int project;
    std::string session;
    uint64_t bytes;
    uint64_t seed;
    bool giant = false;
  };
  std::vector<Plan> plan;
  uint64_t planned = 0;
  int project = 0, in_project = 0;
  // Draws 1 to twice sessions_per_project, which must be above zero. A setting of 10 gives 1 to 20
  // sessions.
  int project_size = 1 + static_cast<int>(rng() % (2 * options.sessions_per_project));
  std::vector<uint64_t> giant_at;
  // Giants are placed at random offsets in the planned bytes. A total under 100 bytes makes the
  // product zero, and max keeps the divisor at 1.
  for (int g = 0; g < giants; ++g) giant_at.push_back(rng() % std::max<uint64_t>(1, options.total_bytes / 100 * 85));
  std::sort(giant_at.begin(), giant_at.end());
  size_t next_giant = 0;
  // Files end a turn past their planned size and giants' sub-agent files
  // come on top: planning 85% of the total writes about the total.
  const uint64_t budget = options.total_bytes / 100 * 85;
  while (planned < budget) {
    uint64_t size;
    bool giant = false;
    // The offsets are sorted, so only the next one needs checking. Two offsets passed by one file
    // give two giants in a row.
    if (next_giant < giant_at.size() && planned >= giant_at[next_giant]) {
      // A giant is up to 5% smaller than giant_bytes.
      size = options.giant_bytes - (rng() % (options.giant_bytes / 20 + 1));
      giant = true;
      ++next_giant;
    } else {
      size = DrawFileSize(rng);
    }
    // Braced initialisers are evaluated from left to right, so the session ID is drawn before the
    // file's seed. Each file has its own seed, so its content does not depend on what other files
    // draw.
    plan.push_back({project, SessionID(rng), size, rng(), giant});
    planned += size;
    if (++in_project >= project_size) {
      ++project;
      in_project = 0;
      project_size = 1 + static_cast<int>(rng() % (2 * options.sessions_per_project));
    }
  }
  // Real copies all go to one project.
  const int projects = options.real_from.empty() ? project + (in_project > 0 ? 1 : 0) : 1;
  for (int p = 0; p < projects; ++p) {
    ClaudeCorpusProject pr;
    pr.path = (root / "work" / ("project-" + std::to_string(p))).string();
    pr.folder = (root / "claude" / "projects" / EncodeFolderName(pr.path)).string();
    corpus.projects.push_back(pr);
  }

  bool cached = false;
  {
    std::ifstream m(manifest);
    std::string line;
    // The store is reused only if the first line equals the key. The totals follow, then one line
    // per project in the order save_manifest writes them; the plan above has already rebuilt the
    // project list.
    if (m && std::getline(m, line) && line == key) {
      cached = true;
      std::getline(m, line);
      std::istringstream s(line);
      s >> corpus.bytes >> corpus.files >> corpus.largest_file >> corpus.broken_lines;
      for (auto& pr : corpus.projects) {
        std::getline(m, line);
        std::istringstream ps(line);
        ps >> pr.bytes >> pr.sessions;
      }
    }
  }
  if (cached) return corpus;

  // Runs after the files are written. Since the old manifest is deleted along with the old store,
  // an interrupted run leaves none behind and the next one starts afresh.
  auto save_manifest = [&] {
    std::ofstream m(manifest);
    m << key << "\n" << corpus.bytes << " " << corpus.files << " " << corpus.largest_file << " "
      << corpus.broken_lines << "\n";
    for (const auto& pr : corpus.projects) m << pr.bytes << " " << pr.sessions << "\n";
  };
  if (!options.real_from.empty()) {
    corpus = WriteRealCopies(options, std::move(corpus));
    save_manifest();
    return corpus;
  }
  fs::remove_all(root);
  for (auto& pr : corpus.projects) {
    fs::create_directories(pr.path);
    fs::create_directories(pr.folder);
  }
  for (const auto& f : plan) {
    ClaudeCorpusProject& pr = corpus.projects[f.project];
    fs::path file = fs::path(pr.folder) / (f.session + ".jsonl");
    std::vector<std::pair<std::string, std::string>> subagents;
    FILE* out = std::fopen(file.c_str(), "wb");
    // A file that cannot be opened is left out of every count.
    if (!out) continue;
    uint64_t written = 0, broken = 0;
    {
      // The inner scope destroys the sink, whose destructor can still write, before fclose runs.
      Sink sink(out);
      // A giant's own file is near its size; its sub-agents come on top.
      SessionWriter w(f.seed, pr.path, f.session, sink, &subagents, false, "", !f.giant);
      w.set_progress_records(options.progress_records);
      w.Write(f.bytes);
      sink.Flush();
      written = sink.size();
      broken = w.broken_lines();
    }
    std::fclose(out);
    auto count = [&](uint64_t n) {
      corpus.bytes += n;
      pr.bytes += n;
      ++corpus.files;
      corpus.largest_file = std::max(corpus.largest_file, n);
    };
    // The session's own file and each sub-agent file go through the same counter, while
    // pr.sessions rises once per planned session.
    count(written);
    corpus.broken_lines += broken;
    ++pr.sessions;
    for (const auto& [name, content] : subagents) {
      fs::path sub = fs::path(pr.folder) / f.session / "subagents" / name;
      fs::create_directories(sub.parent_path());
      std::ofstream(sub, std::ios::binary) << content;
      count(content.size());
    }
  }
  save_manifest();
  return corpus;
}

int64_t ProcStatusKiB(const std::string& who, const char* field) {
  std::ifstream f("/proc/" + who + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    // The colon test makes the field match as a whole name and not as the beginning of a longer
    // one.
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      // strtoll skips the blanks after the colon and stops at the unit, so "VmRSS:   1234 kB"
      // gives 1234.
      return std::strtoll(line.c_str() + n + 1, nullptr, 10);
    }
  }
  // Also the result when the status file cannot be read, so zero means unknown here.
  return 0;
}

uint64_t PeakRSSBytes() { return static_cast<uint64_t>(ProcStatusKiB("self", "VmHWM")) * 1024; }
uint64_t CurrentRSSBytes() { return static_cast<uint64_t>(ProcStatusKiB("self", "VmRSS")) * 1024; }

// On Linux, writing 5 to clear_refs sets the peak back to the current resident size. PeakRSSBytes
// then covers only what follows. Returns false when the kernel refuses the open or the write, and
// the old peak stands.
bool ResetPeakRSS() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

}  // namespace vellumark::bench
