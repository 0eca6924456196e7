/*
 * Writes an OpenCode SQLite database of sessions and typed messages whose data column holds JSON
 * text. The row budget is shared out over the sessions by random weights, and each session is
 * inserted together with its messages in one big transaction. A marker file beside the database is
 * created last; when it is there, the summary is queried from the database instead. Both paths
 * must count the same way: data in bytes, and only sessions without a parent.
 */
#include "corpus/opencode_corpus.h"

#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "pkg/encoding/json.h"
#include "pkg/providers/opencode/fake/schema.h"

namespace vellumark::bench {

namespace {

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
}

// Returns the text as a JSON string with its quotes, so callers add none. Words puts newlines into
// its text, which must be escaped here.
std::string Quoted(const std::string& s) {
  std::string out;
  encoding::AppendQuoted(out, s, false);
  return out;
}

const char* kWords[] = {"parser", "token", "stream", "buffer", "index", "module", "error", "value", "return",
                        "config", "session", "handler", "request", "context", "result", "update", "render", "cache"};

// The separator goes before each word but the first, so the text does not end in one. The standard
// leaves the distribution's algorithm open, so a seed gives the same text only with the same
// standard library.
std::string Words(std::mt19937_64& rng, size_t bytes) {
  std::string s;
  std::uniform_int_distribution<size_t> w(0, std::size(kWords) - 1);
  while (s.size() < bytes) {
    if (!s.empty()) s += (rng() % 9 == 0) ? '\n' : ' ';
    s += kWords[w(rng)];
  }
  return s;
}

}  // namespace

OpenCodeCorpus WriteOpenCodeCorpus(const OpenCodeCorpusOptions& o) {
  OpenCodeCorpus c;
  c.path = o.path;
  for (int d = 0; d < o.directories; ++d) c.directories.push_back(o.directory_prefix + std::to_string(d));
  const std::string marker = o.path + ".done";
  sqlite3* db = nullptr;
  if (std::filesystem::exists(marker)) {
    sqlite3_open_v2(o.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    // The cast to BLOB makes length count bytes, where for TEXT it counts characters; this matches
    // the data.size() sums of the writing path.
    sqlite3_prepare_v2(db,
                       "SELECT (SELECT COUNT(*) FROM session_message), (SELECT SUM(length(CAST(data AS BLOB))) FROM"
                       " session_message), (SELECT COUNT(*) FROM session_v2 WHERE parent_id IS NULL)",
                       -1, &s, nullptr);
    sqlite3_step(s);
    c.rows = sqlite3_column_int64(s, 0);
    c.data_bytes = sqlite3_column_int64(s, 1);
    c.sessions = sqlite3_column_int(s, 2);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return c;
  }
  std::filesystem::create_directories(std::filesystem::path(o.path).parent_path());
  // Without a marker an existing database may be half written, so it is dropped.
  std::filesystem::remove(o.path);
  if (sqlite3_open(o.path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open corpus");
  // Set before BEGIN, since SQLite cannot switch to WAL inside a transaction.
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, providers::opencode::fake::kSchema);
  Exec(db, "BEGIN");
  sqlite3_stmt* ins_s = nullptr;
  sqlite3_stmt* ins_m = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO session_v2 (id, parent_id, directory, title, version, time_created, time_updated)"
                     " VALUES (?, ?, ?, ?, '2.0.14', ?, ?)",
                     -1, &ins_s, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO session_message (id, session_id, type, seq, time_created, time_updated, data)"
                     " VALUES (?, ?, ?, ?, ?, ?, ?)",
                     -1, &ins_m, nullptr);
  std::mt19937_64 rng(o.seed);
  // Long-tailed session lengths that add up to the row budget.
  std::vector<double> weights(o.sessions);
  std::exponential_distribution<double> tail(1.0);
  double total = 0;
  // The product of two exponential draws gives a few very long sessions, and 0.2 keeps the rest
  // from vanishing.
  for (double& w : weights) total += (w = 0.2 + tail(rng) * tail(rng));
  int64_t t = 1714554187000;
  for (int i = 0; i < o.sessions; ++i) {
    const std::string sid = "ses_" + std::to_string(100000 + i);
    // Sessions 9, 19, 29 and so on are children of the one just before them, so a parent is itself
    // a root session.
    const bool child = i % 10 == 9;
    const std::string dir = c.directories[rng() % c.directories.size()];
    // A weight of 1.2 out of 1200 with 100000 rows gives about 100 messages. Rounding down and the
    // minimum of 2 make the sum close to o.rows, not equal; c.rows holds the real count.
    const uint64_t n = std::max<uint64_t>(2, static_cast<uint64_t>(weights[i] / total * o.rows));
    t += 60000;
    sqlite3_bind_text(ins_s, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
    if (child) {
      const std::string parent = "ses_" + std::to_string(100000 + i - 1);
      // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because parent is gone before
      // the step.
      sqlite3_bind_text(ins_s, 2, parent.c_str(), -1, SQLITE_TRANSIENT);
    } else {
      // sqlite3_reset keeps old bindings, so without this a root session after a child would
      // inherit its parent.
      sqlite3_bind_null(ins_s, 2);
      ++c.sessions;
    }
    sqlite3_bind_text(ins_s, 3, dir.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins_s, 4, ("Session " + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins_s, 5, t);
    sqlite3_bind_int64(ins_s, 6, t + static_cast<int64_t>(n) * 1000);
    sqlite3_step(ins_s);
    sqlite3_reset(ins_s);
    for (uint64_t k = 0; k < n; ++k) {
      const int64_t at = t + static_cast<int64_t>(k) * 1000;
      const std::string time = "{\"created\":" + std::to_string(at) + "}";
      std::string type, data;
      // Past the first message, which is always a user's, about 8% are user, 4% shell, 1% idle and
      // 87% assistant. The draw is made for the first message too, where it still decides on
      // files.
      const unsigned r = static_cast<unsigned>(rng() % 100);
      if (k == 0 || r < 8) {
        type = "user";
        data = "{\"time\":" + time + ",\"text\":" + Quoted(Words(rng, 80 + rng() % 400)) +
               (r < 2 ? ",\"files\":[{\"name\":\"src/main.go\",\"mime\":\"text/x-go\"}]" : "") + "}";
      } else if (r < 12) {
        type = "shell";
        data = "{\"time\":" + time + ",\"command\":\"go test ./...\",\"output\":{\"output\":" +
               Quoted(Words(rng, 200 + rng() % 1500)) + ",\"truncated\":false},\"exit\":0,\"status\":\"completed\"}";
      } else if (r < 13) {
        type = "idle";
        data = "{\"time\":" + time + "}";
      } else {
        type = "assistant";
        std::string parts = "{\"type\":\"reasoning\",\"text\":" + Quoted(Words(rng, 60 + rng() % 200)) + "}";
        parts += ",{\"type\":\"text\",\"text\":" + Quoted(Words(rng, 100 + rng() % 600)) + "}";
        if (rng() % 3 != 0) {
          static const char* tools[] = {"shell", "read", "edit", "grep"};
          const char* tool = tools[rng() % 4];
          std::string input = std::string(tool) == "shell" ? "{\"command\":\"make build\",\"workdir\":\"" + dir + "\"}"
                                                           : "{\"path\":\"" + dir + "/pkg/file.go\",\"pattern\":\"x\"}";
          // The call id is unique only within its session, as k starts at 0 in each.
          parts += ",{\"type\":\"tool\",\"id\":\"call_" + std::to_string(k) + "\",\"name\":\"" + tool +
                   "\",\"state\":{\"status\":\"completed\",\"input\":" + input +
                   ",\"content\":[{\"type\":\"text\",\"text\":" + Quoted(Words(rng, 300 + rng() % 2000)) +
                   "}],\"metadata\":{\"exit\":0}}}";
        }
        data = "{\"time\":" + time + ",\"model\":{\"id\":\"model-x\",\"providerID\":\"p\"},\"content\":[" + parts +
               "],\"tokens\":{\"input\":1200,\"output\":300,\"reasoning\":20,\"cache\":{\"read\":800,\"write\":0}},"
               "\"finish\":\"stop\"}";
      }
      const std::string mid = sid + "_" + std::to_string(k);
      sqlite3_bind_text(ins_m, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins_m, 2, sid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins_m, 3, type.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins_m, 4, static_cast<int64_t>(k));
      sqlite3_bind_int64(ins_m, 5, at);
      sqlite3_bind_int64(ins_m, 6, at);
      sqlite3_bind_text(ins_m, 7, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
      sqlite3_step(ins_m);
      sqlite3_reset(ins_m);
      ++c.rows;
      c.data_bytes += data.size();
    }
  }
  sqlite3_finalize(ins_s);
  sqlite3_finalize(ins_m);
  Exec(db, "COMMIT");
  // Moves the log's pages into the main file and empties the log, so the database file is complete
  // by itself before the marker appears.
  Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  // An empty file is enough, since only its existence is tested.
  FILE* f = std::fopen(marker.c_str(), "w");
  if (f) std::fclose(f);
  return c;
}

}  // namespace vellumark::bench
