/*
 * Feeds arbitrary bytes to the transcript reader, the JSON layer, the Markdown renderer and the
 * full-text query builder. Input that a reader rejects ends the run normally; a broken invariant
 * goes to Broken, which aborts. The log setup, the store folder and the in-memory database are
 * created on first use and kept for later inputs in the same process.
 */
#include "pkg/fuzzing/targets.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/encoding/json.h"
#include "pkg/log/log.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/redact/redact.h"
#include "pkg/session/markdown.h"
#include "pkg/session/statistics.h"
#include "pkg/sessionindex/match.h"
#include "pkg/spi/schema/schema.h"
#include "pkg/kit/slug.h"

namespace vellumark::fuzzing {
namespace {

// Aborting makes the process die on the offending input. As this never returns, callers may use a
// result right after the check that guards it.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// Diagnostics of the readers would flood the fuzzer's output.
void Quiet() {
  // The initializer of a static local runs once, so later inputs skip the log setup.
  static bool done = [] {
    log::SetDefault(nullptr);  // the discarding logger
    log::SetSilent(true);
    return true;
  }();
  (void)done;
}

// One store folder per process, rewritten for every input.
const std::filesystem::path& Folder() {
  static const std::filesystem::path dir = [] {
    // TMPDIR is read on the first call only, so it must be set before any transcript input runs.
    // The process id keeps parallel runs out of each other's folder.
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path d = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                              ("vellumark-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

void TranscriptLines(std::string_view data) {
  Quiet();
  const auto file = Folder() / "4f6c1c2e-0000-4000-8000-000000000001.jsonl";
  {
    // The file name is fixed, so truncation keeps the end of a longer earlier input from
    // surviving. The enclosing block closes the stream, and so flushes it, before the folder is
    // read.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  auto sessions = providers::claudecode::GetFolderSessions(Folder().string(), "/w", false, nullptr);
  if (!sessions.ok()) return;
  for (const auto& s : *sessions) {
    if (!s.SessionData) continue;
    for (bool utc : {true, false}) {
      auto md = session::GenerateMarkdownFromAgentSession(s.SessionData.get(), utc);
      if (!md.ok()) continue;
      std::string redacted = redact::RedactContent(*md).text;
      (void)session::ComputeSessionStatistics(s.SessionData.get(), redacted, "claude");
    }
    (void)s.SessionDataJSON();
    (void)kit::ReadableTitleFromSessionData(s.SessionData.get());
  }
}

void Decoder(std::string_view data) {
  auto v = encoding::Parse(data);
  (void)encoding::Indent(data);
  (void)encoding::Compact(data);
  // Indent and Compact have already seen the raw bytes, so malformed input exercises them too; the
  // rest needs a parsed value.
  if (!v.ok()) return;
  // Two forms are tried: insertion order with indent 0, and sorted keys with indent 2.
  for (bool sorted : {false, true}) {
    encoding::EncodeOptions o;
    o.sort_keys = sorted;
    o.indent = sorted ? 2 : 0;
    std::string text = encoding::Encode(*v, o);
    auto back = encoding::Parse(text);
    if (!back.ok()) Broken("encoded value does not parse");
    // Numbers beyond float64 become null once; after that encoding is stable.
    if (encoding::Encode(*back, o) != text) Broken("encoding is not stable");
  }
  // The results are ignored: the decoder only has to survive members of whatever type the input
  // gives these names.
  if (v->IsObject()) {
    encoding::Decoder d(*v);
    std::string s;
    int64_t i = 0;
    double f = 0;
    encoding::Value any;
    d.Str("type", s);
    d.Int("n", i);
    d.Dbl("x", f);
    d.Any("message", any);
  }
}

void Markdown(std::string_view data) {
  Quiet();
  auto sd = spi::schema::DecodeSessionData(data);
  if (!sd.ok()) return;
  for (bool utc : {true, false}) {
    auto md = session::GenerateMarkdownFromAgentSession(&*sd, utc);
    if (md.ok()) (void)redact::RedactContent(*md);
  }
  (void)kit::ReadableTitleFromSessionData(&*sd);
}

void FtsQuery(std::string_view data) {
  // One table with one row serves every input; the queries only read it, so no input affects the
  // next.
  static sqlite3* db = [] {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(":memory:", &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      Broken("cannot open an in-memory database");
    }
    const char* ddl =
        "CREATE VIRTUAL TABLE t USING fts5(name, body, tokenize = 'unicode61 remove_diacritics 2');"
        "INSERT INTO t VALUES ('fix the login page', 'foo bar baz');";
    if (sqlite3_exec(h, ddl, nullptr, nullptr, nullptr) != SQLITE_OK) Broken("cannot create the FTS5 table");
    return h;
  }();
  (void)sessionindex::QueryReady(data);
  std::string q = sessionindex::FtsQuery(data);
  if (q.empty()) return;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ?", -1, &st, nullptr) != SQLITE_OK) {
    Broken("cannot prepare the match");
  }
  // Binding keeps the expression out of the SQL text, and the explicit length carries embedded
  // zero bytes along.
  sqlite3_bind_text(st, 1, q.data(), static_cast<int>(q.size()), SQLITE_TRANSIENT);
  int rc;
  // FTS5 parses the bound expression when the statement runs, not when it is prepared, so a syntax
  // error shows up here. Matching rows are irrelevant; only the final code counts.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "query %s\n", q.c_str());
    Broken("the built FTS5 expression is not accepted");
  }
}

}  // namespace vellumark::fuzzing
