/*
 * Builds a home directory in Cursor's layout: one global SQLite database of composer and bubble
 * rows, and for each workspace a small database that lists its composers. The generating loops run
 * in full on each call and draw from one seeded generator; when the global database already
 * exists, only the inserts into it are skipped. That is how a reused store gets its sizes and ids,
 * so they match the file only for the options that wrote it. The workspace files are written again
 * on each call.
 */
#include "corpus/cursoride_corpus.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace vellumark::bench {
namespace {

namespace fs = std::filesystem;

std::string Text(std::mt19937_64& rng, size_t n) {
  static const char* words[] = {"parser", "token", "the", "reads", "cache", "build", "test", "value", "index", "merge"};
  std::string s;
  // Whole words are added until n is reached, so the result is n to n + 6 bytes long and, for n
  // above 0, ends in a space. The words hold nothing JSON must escape, which lets the plain corpus
  // insert them raw.
  while (s.size() < n) {
    s += words[rng() % 10];
    s += ' ';
  }
  return s;
}

// The JSON text of a string; invalid UTF-8 is kept as it is.
std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The members a varied bubble adds after its text, by its place.
std::string VariedMembers(std::mt19937_64& rng, size_t b) {
  // Places 0 to 2 of each seven add nothing, so bubbles 3 to 6, 10 to 13 and so on carry the
  // extras. Cases 3 and 5 draw from rng, so a change there shifts what is generated afterwards.
  switch (b % 7) {
    case 3:
      return ",\"capabilityType\":15,\"toolFormerData\":{\"tool\":1,\"name\":\"run_terminal_cmd\",\"rawArgs\":"
             "\"{\\\"command\\\":\\\"make test " + std::to_string(rng() % 100) + "\\\"}\",\"status\":\"completed\","
             "\"result\":\"{\\\"output\\\":\\\"ok \\\\u003c\\\\u003e & done\\\"}\"}";
    case 4:
      return ",\"capabilityType\":15,\"toolFormerData\":{\"tool\":5,\"name\":\"read_file\",\"params\":"
             "\"{\\\"relativeWorkspacePath\\\":\\\"src/a.go\\\"}\",\"additionalData\":{\"z\":[1,{\"n\":null}],\"a\":true}}";
    case 5:
      return ",\"thinking\":{\"text\":\"weighing the " + Text(rng, 40) + "\",\"signature\":\"sig\"}";
    case 6:
      return ",\"images\":[{\"path\":\"/tmp/shot.png\",\"dimension\":{\"width\":640,\"height\":480}}]";
    default:
      return "";
  }
}

}  // namespace

CursorIDECorpus WriteCursorIDECorpus(const CursorIDECorpusOptions& o) {
  CursorIDECorpus c;
  c.home = o.home;
  fs::path user = fs::path(o.home) / ".config/Cursor/User";
  c.global = (user / "globalStorage/state.vscdb").string();
  fs::create_directories(user / "globalStorage");
  std::vector<std::string> projects;
  for (int w = 0; w < o.workspaces; ++w) {
    fs::path p = fs::path(o.home) / ("proj" + std::to_string(w));
    fs::create_directories(p);
    // canonical needs the folder to exist, hence the create call before it.
    projects.push_back(fs::canonical(p).string());
  }
  c.project = projects[0];
  // Must be read before the open below, which creates the file.
  const bool fresh = !fs::exists(c.global);
  sqlite3* db = nullptr;
  sqlite3_open_v2(c.global.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::mt19937_64 rng(o.seed);
  std::vector<std::vector<std::string>> listed(o.workspaces);
  // The BEGIN puts the inserts into one transaction, closed by the COMMIT after the loop; without
  // it each insert would be committed on its own.
  if (fresh) {
    sqlite3_exec(db, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
                     "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB); BEGIN",
                 nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO cursorDiskKV VALUES (?, ?)", -1, &ins, nullptr);
  auto put = [&](const std::string& k, const std::string& v) {
    // SQLITE_STATIC makes no copy: k and v outlive the step, and both are bound anew before the
    // next one.
    sqlite3_bind_text(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  };
  // At least 1, so that the modulo below is defined with a single workspace. With 20 workspaces it
  // is 19, and composer 300 goes to workspace 1 + 300 % 19 = 16.
  const size_t others = static_cast<size_t>(std::max(1, o.workspaces - 1));
  for (size_t i = 0; i < o.composers; ++i) {
    // The first workspace's composers first, the rest spread over the others.
    const size_t w = i < o.project_composers || o.workspaces == 1 ? 0 : 1 + (i % others);
    char id[40];
    std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", i, i);
    listed[w].push_back(id);
    const bool large = i % o.large_every == 0;
    // With the default of 100 an ordinary composer gets 50 to 149 bubbles. Both o.bubbles and
    // o.large_every are divisors and must not be 0.
    const size_t bubbles = large ? 600 : o.bubbles / 2 + rng() % o.bubbles;
    const size_t text_len = large ? 10000 : 2000;
    uint64_t size = 0;
    std::string heads;
    for (size_t b = 0; b < bubbles; ++b) {
      std::string bid = "b" + std::to_string(b);
      heads += (b ? "," : "") + std::string("{\"bubbleId\":\"") + bid + "\",\"type\":" + (b % 2 ? "2" : "1") + "}";
      std::string text = Text(rng, text_len);
      if (o.varied && b % 11 == 2) text += "odd \xff\xfe bytes \\u00e9 \xe2\x80\xa8 <tag> & \x01";
      std::string v = "{\"bubbleId\":\"" + bid + "\",\"type\":" + (b % 2 ? "2" : "1") + ",\"text\":\"" +
                      (o.varied ? Escaped(text) : text) + "\",\"timingInfo\":{\"clientStartTime\":" +
                      std::to_string(1700000000000 + b * 1000) + "}" + (o.varied ? VariedMembers(rng, b) : "") + "}";
      if (o.varied && b == 9) v.resize(v.size() / 2);  // a row cut short
      // Counted outside the fresh test so that a reused store reports the same totals. Keys are
      // not included.
      size += v.size();
      if (fresh) put("bubbleId:" + std::string(id) + ":" + bid, v);
    }
    std::string v = "{\"composerId\":\"" + std::string(id) + "\",\"_v\":3,\"createdAt\":1700000000000,"
                    "\"fullConversationHeadersOnly\":[" + heads + "]}";
    size += v.size();
    if (fresh) put("composerData:" + std::string(id), v);
    c.bytes += size;
    c.largest = std::max(c.largest, size);
    if (w == 0) {
      c.project_bytes += size;
      c.project_ids.push_back(id);
    }
  }
  sqlite3_finalize(ins);
  if (fresh) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
  c.composers = o.composers;
  for (int w = 0; w < o.workspaces; ++w) {
    fs::path dir = user / "workspaceStorage" / ("ws" + std::to_string(w));
    fs::create_directories(dir);
    std::ofstream(dir / "workspace.json") << "{\"folder\":\"file://" << projects[w] << "\"}";
    sqlite3* wdb = nullptr;
    sqlite3_open_v2((dir / "state.vscdb").c_str(), &wdb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(wdb, "CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)", nullptr,
                 nullptr, nullptr);
    std::string all;
    for (const auto& id : listed[w]) all += (all.empty() ? "" : ",") + std::string("{\"composerId\":\"") + id + "\"}";
    std::string v = "{\"allComposers\":[" + all + "]}";
    sqlite3_stmt* st = nullptr;
    // The key column replaces on conflict, so a repeated run overwrites this row instead of
    // failing.
    sqlite3_prepare_v2(wdb, "INSERT INTO ItemTable VALUES ('composer.composerData', ?)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_close_v2(wdb);
  }
  return c;
}

}  // namespace vellumark::bench
