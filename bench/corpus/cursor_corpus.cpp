/*
 * Generates SQLite chat stores whose blobs are keyed by the SHA-256 of their content.
 * WriteCursorCorpus picks projects, sizes and seeds, WriteCursorChat fills one store with calls to
 * Turn, and Turn hands its messages to a Writer, which chains them by putting the previous id in
 * front of the next message. A Writer holds one transaction open from its constructor to Finish,
 * which stores the root blob and the meta record, commits and closes, so nothing is kept unless
 * Finish runs, and the Writer is unusable afterwards.
 */
#include "corpus/cursor_corpus.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "pkg/encoding/json.h"

namespace vellumark::bench {

namespace {

namespace fs = std::filesystem;

const char* const kWords[] = {"the", "chat", "store", "reads", "blob", "tool", "result", "parser", "commit",
                              "returns", "error", "value", "index", "build", "test", "file", "löschen", "数据"};
const char* const kCode[] = {
    "fn parse_line(line: &str) -> Result<Event, Error> {\n",
    "for (const auto& record : records) { if (record.id.empty()) continue; }\n",
    "\x1b[32m✓\x1b[0m reads every blob of the chat (4 ms)\n",
    "src/main.rs:42:9: warning: unused variable `chat` <see> & fix\n",
    "drwxr-xr-x  5 user user  4096 Jan 12 10:14 src\n",
    "    return Ok(()); // the caller decides what a missing file means\n"};

// Returns the raw digest bytes or lowercase hex, two characters a byte: SHA-256 gives 32 bytes or
// 64 characters, MD5 16 or 32.
std::string Digest(const std::string& data, const EVP_MD* md, bool hex) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  if (!hex) return std::string(reinterpret_cast<char*>(d), n);
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(h[d[i] >> 4]);
    out.push_back(h[d[i] & 15]);
  }
  return out;
}

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // A bound of 0 gives 0 without a draw, which also avoids a modulo by zero.
  size_t Below(size_t n) { return n ? static_cast<size_t>(rng_() % n) : 0; }
  std::string Words(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      if (i) s.push_back(' ');
      s += kWords[Below(std::size(kWords))];
    }
    return s;
  }
  std::string Code(size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += kCode[Below(std::size(kCode))];
    return s;
  }
  // The distribution is built anew on each call, so no spare value is carried over and the result
  // depends on the engine state alone.
  double Normal() { return std::normal_distribution<double>(0, 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

using encoding::Value;

Value Part(const char* type, const std::string& text) {
  Value p = Value::NewObject();
  p.Set("type", type);
  p.Set("text", text);
  return p;
}

std::string Msg(const char* role, Value parts) {
  Value m = Value::NewObject();
  m.Set("role", role);
  m.Set("content", std::move(parts));
  return encoding::Encode(m, {false});
}

struct Writer {
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  std::string last;  // raw id of the previous message blob
  uint64_t bytes = 0;
  // The tables are created only if missing, so the same constructor serves a new store and one
  // that gets another turn. last starts empty in both cases.
  explicit Writer(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS blobs (id TEXT PRIMARY KEY, data BLOB);"
                 "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO blobs (id, data) VALUES (?, ?)", -1, &ins, nullptr);
  }
  // Stores data under its own hash and returns the hex id. Equal data is stored once, because the
  // insert ignores an id already present, yet bytes grows each time.
  std::string Put(const std::string& data) {
    const std::string id = Digest(data, EVP_sha256(), true);
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    sqlite3_reset(ins);
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_STATIC makes no copy, so data has to stay alive until the step below is done.
    sqlite3_bind_blob(ins, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    bytes += data.size();
    return id;
  }
  // A message linked to the previous one, as the agent stores it.
  void Message(const std::string& json) {
    std::string data;
    // 0x20 is 32, the length of the raw id that follows. The first message has no predecessor and
    // is stored as plain JSON.
    if (!last.empty()) data = std::string("\x0a\x20", 2) + last;
    data += json;
    Put(data);
    // The hash covers the prefix too, so an id depends on the whole chain before it, and the same
    // text later in a chat normally gets a new blob. The link uses raw bytes, the table key hex.
    last = Digest(data, EVP_sha256(), false);
  }
  // Needs at least one Message before it, as last supplies the 32 bytes in the root blob. The
  // explicit lengths matter: built from a plain C string, the part after the id would end at its
  // zero byte.
  void Finish(int64_t created_ms) {
    // A tree blob referencing the newest message, and the meta record.
    std::string root = std::string("\x0a\x20", 2) + last + std::string("\x12\x00", 2);
    const std::string root_id = Put(root);
    Value meta = Value::NewObject();
    meta.Set("agentId", "bench");
    meta.Set("createdAt", created_ms);
    meta.Set("latestRootBlobId", root_id);
    meta.Set("mode", "default");
    meta.Set("name", "bench chat");
    const std::string json = encoding::Encode(meta, {false});
    std::string hex;
    static const char* h = "0123456789abcdef";
    // The meta value is the JSON as hex text, so its opening brace, 0x7b, is stored as 7b.
    for (unsigned char c : json) {
      hex.push_back(h[c >> 4]);
      hex.push_back(h[c & 15]);
    }
    sqlite3_stmt* st = nullptr;
    // Replacing row 0 is what moves latestRootBlobId to the new root when a turn is added to an
    // existing store.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('0', ?)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, hex.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
    // Both statements have to be finalized before sqlite3_close, which refuses to close a
    // connection that still has some.
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

void Turn(Gen& g, Writer& w, int i, uint64_t big) {
  Value up = Value::NewArray();
  up.Push(Part("text", "<user_query>\n" + g.Words(8 + g.Below(30)) + "\n</user_query>"));
  w.Message(Msg("user", std::move(up)));
  Value parts = Value::NewArray();
  parts.Push(Part("reasoning", g.Words(20 + g.Below(60))));
  parts.Push(Part("text", g.Words(10 + g.Below(80))));
  const char* tools[] = {"Shell", "Read", "StrReplace", "Grep"};
  // Zero to two calls. Their ids are kept so that the results, one message each, can name the same
  // toolCallId after the call itself has been moved away.
  const int calls = static_cast<int>(g.Below(3));
  std::vector<std::pair<std::string, std::string>> ids;
  for (int c = 0; c < calls; ++c) {
    const std::string name = tools[g.Below(4)];
    Value call = Value::NewObject();
    call.Set("type", "tool-call");
    const std::string id = "call_" + std::to_string(i) + "_" + std::to_string(c);
    call.Set("toolCallId", id);
    call.Set("toolName", name);
    Value args = Value::NewObject();
    args.Set("command", "cargo test " + g.Words(2));
    args.Set("path", "/work/src/" + g.Words(1) + ".rs");
    if (name == "StrReplace") {
      args.Set("old_string", g.Code(200));
      args.Set("new_string", g.Code(220));
    }
    call.Set("args", std::move(args));
    parts.Push(std::move(call));
    ids.emplace_back(id, name);
  }
  w.Message(Msg("assistant", std::move(parts)));
  for (const auto& [id, name] : ids) {
    Value r = Value::NewObject();
    r.Set("type", "tool-result");
    r.Set("toolCallId", id);
    r.Set("toolName", name);
    // A nonzero big sets the size of all results in this turn; otherwise each draws 300 to 4299
    // bytes. Code adds whole lines, so it may run over.
    r.Set("result", g.Code(big ? big : 300 + g.Below(4000)));
    Value arr = Value::NewArray();
    arr.Push(std::move(r));
    w.Message(Msg("tool", std::move(arr)));
  }
}

uint64_t FileSize(const std::string& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

void WriteCursorChat(uint64_t seed, uint64_t target_bytes, const std::string& path) {
  Gen g(seed);
  fs::create_directories(fs::path(path).parent_path());
  // Without this, the new messages would be added to the blobs of an older store at the same path.
  fs::remove(path);
  Writer w(path);
  int i = 0;
  while (w.bytes < target_bytes) {
    // Large tool results in big chats.
    const uint64_t big = target_bytes > (1u << 20) && g.Below(4) == 0 ? 64 * 1024 + g.Below(512 * 1024) : 0;
    Turn(g, w, i++, big);
    if (g.Below(10) == 0) {
      // A stale branch: a reply the conversation moved past.
      const std::string keep = w.last;
      Value p = Value::NewArray();
      p.Push(Part("text", "stale " + g.Words(20)));
      w.Message(Msg("assistant", std::move(p)));
      w.last = keep;
    }
  }
  w.Finish(1700000000000LL + static_cast<int64_t>(seed));
}

// Use a new seed for each call: a repeated one yields the same blobs, which the insert ignores, so
// the store gains no turn.
void AppendCursorTurn(const std::string& path, uint64_t seed) {
  Gen g(seed);
  Writer w(path);
  // The newest message: the one no other message references is unknown
  // here; linking to nothing keeps the commit cheap and the store valid.
  Turn(g, w, static_cast<int>(seed), 0);
  w.Finish(1700000000000LL);
}

CursorCorpus WriteCursorCorpus(const CursorCorpusOptions& o) {
  CursorCorpus c;
  c.home = o.root + "/home";
  const std::string stamp = o.root + "/.complete-" + std::to_string(o.seed) + "-" + std::to_string(o.total_bytes);
  const bool reuse = fs::exists(stamp);
  Gen g(o.seed);
  uint64_t total = 0;
  int n = 0;
  // Runs on reuse as well, to rebuild the lists. total adds up file sizes from disk, so the stores
  // must still be as they were written for the loop to stop at the same count.
  while (total < o.total_bytes) {
    const int project = n / o.chats_per_project;
    const std::string pdir = o.root + "/work/p" + std::to_string(project);
    if (n % o.chats_per_project == 0) {
      fs::create_directories(pdir);
      // fs::canonical needs an existing path, so the directory is made first. The chat directory
      // is named by the MD5 of this canonical form.
      c.projects.push_back(fs::canonical(pdir).string());
    }
    const std::string hash = Digest(c.projects.back(), EVP_md5(), true);
    // Log-normal: median 60 KB, sigma 1.8 (90th percentile ~600 KB).
    double size = 60.0 * 1024 * std::exp(1.8 * g.Normal());
    // The draw above is made even for this store, so the sizes of later ones do not depend on the
    // override.
    if (n == 3) size = 8.0 * 1024 * 1024;  // one store at the 99th-percentile size
    size = std::min(std::max(size, 2048.0), 12.0 * 1024 * 1024);
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    const std::string path = c.home + "/.cursor/chats/" + hash + "/" + id + "/store.db";
    // Neighbouring stores get consecutive seeds: with seed 42, 42000126 and then 42000127. The
    // seed also sets createdAt, which therefore rises by one millisecond a store.
    if (!reuse) WriteCursorChat(o.seed * 1000003 + n, static_cast<uint64_t>(size), path);
    const uint64_t bytes = FileSize(path);
    c.stores.push_back(path);
    c.bytes += bytes;
    c.largest_store = std::max(c.largest_store, bytes);
    total += bytes;
    ++n;
  }
  if (!reuse) std::ofstream(stamp) << "ok\n";
  return c;
}

}  // namespace vellumark::bench
