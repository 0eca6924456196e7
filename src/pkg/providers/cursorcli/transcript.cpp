#include "pkg/providers/cursorcli/transcript.h"

#include "pkg/core/strings.h"
#include "pkg/providers/cursorcli/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/fastjson.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/store.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::cursorcli {

constexpr char kHex[] = "0123456789abcdef";

std::string HexOf(const unsigned char* p, size_t n) {
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

namespace {

std::string ShortID(const std::string& id) { return id.size() > 16 ? id.substr(0, 16) + "..." : id; }

core::Error SqliteError(sqlite3* db) { return core::Error::New(db ? sqlite3_errmsg(db) : "out of memory"); }

// A read-only connection; closed on scope exit.
struct DB {
  sqlite3* h = nullptr;
  ~DB() {
    if (h && sqlite3_close_v2(h) != SQLITE_OK) log::Debug("Failed to close database");
  }
};
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

core::Error OpenReadOnly(const std::string& path, DB& db) {
  // A plain absolute path with URI handling off: '?', '#' or '%' in a
  // directory name can neither open another file nor set options.
  auto abs = kit::AbsPath(path);
  if (!abs) return abs.error();
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) return kit::NewOSError("stat", *abs, errno);
  if (!S_ISREG(st.st_mode)) return core::Error::New(fmt::format("{} is not a regular file", *abs));
  auto opened = kit::OpenReadOnlyDatabase(*abs, {.one_thread = true});
  if (!opened) return opened.error();
  db.h = *opened;
  return {};
}

core::Result<bool> CountIsPositive(sqlite3* db, const char* sql, const std::string& bound) {
  Stmt st;
  if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK) return SqliteError(db);
  sqlite3_bind_text(st.s, 1, bound.data(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st.s);
  if (rc != SQLITE_ROW) return SqliteError(db);
  return sqlite3_column_int64(st.s, 0) > 0;
}

core::Error ValidateCursorDatabase(sqlite3* db) {
  {
    // Every store read checks its schema: one statement settles a sound
    // one; the checks below word what is missing.
    Stmt st;
    if (sqlite3_prepare_v2(db,
                           "SELECT (SELECT COUNT(*) FROM pragma_table_info('blobs') WHERE name IN ('id','data')),"
                           " (SELECT COUNT(*) FROM pragma_table_info('meta') WHERE name IN ('key','value'))",
                           -1, &st.s, nullptr) == SQLITE_OK &&
        sqlite3_step(st.s) == SQLITE_ROW && sqlite3_column_int64(st.s, 0) == 2 &&
        sqlite3_column_int64(st.s, 1) == 2) {
      log::Debug("Database schema validation passed");
      return {};
    }
  }
  struct Req {
    const char* table;
    const char* cols[2];
  };
  static const Req reqs[] = {{"blobs", {"id", "data"}}, {"meta", {"key", "value"}}};
  for (const Req& r : reqs) {
    auto has = CountIsPositive(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", r.table);
    if (!has) return has.error().Wrap(fmt::format("failed to check for table {}", r.table));
    if (!*has) return core::Error::New(fmt::format("invalid Cursor database: missing required table '{}'", r.table));
    // The table name is one of two constants, never outside input.
    const std::string sql = fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name=?", r.table);
    for (const char* c : r.cols) {
      auto col = CountIsPositive(db, sql.c_str(), c);
      if (!col) return col.error().Wrap(fmt::format("failed to check column {}.{}", r.table, c));
      if (!*col) {
        return core::Error::New(
            fmt::format("invalid Cursor database: table '{}' missing required column '{}'", r.table, c));
      }
    }
  }
  log::Debug("Database schema validation passed");
  return {};
}

struct MetaInfo {
  int64_t created_ms = 0;
  std::string root_id;
};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

core::Result<MetaInfo> ReadMeta(sqlite3* db) {
  Stmt st;
  if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key='0'", -1, &st.s, nullptr) != SQLITE_OK ||
      sqlite3_step(st.s) != SQLITE_ROW) {
    core::Error e = core::Error::New(sqlite3_errcode(db) == SQLITE_DONE || sqlite3_errcode(db) == SQLITE_OK
                                         ? "sql: no rows in result set"
                                         : sqlite3_errmsg(db));
    log::Debug("Failed to get metadata from meta table", {{"error", e}});
    return e.Wrap("failed to get metadata");
  }
  const char* v = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
  std::string_view hex = v ? std::string_view(v, sqlite3_column_bytes(st.s, 0)) : std::string_view();
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size() + 1; i += 2) {
    int hi = i < hex.size() ? HexVal(hex[i]) : -1;
    int lo = i + 1 < hex.size() ? HexVal(hex[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      core::Error e = core::Error::New("encoding/hex: invalid byte");
      log::Debug("Failed to decode hex metadata", {{"error", e}});
      return e.Wrap("failed to decode hex");
    }
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  auto parsed = encoding::Parse(bytes);
  if (!parsed || !parsed->IsObject()) {
    core::Error e = parsed ? core::Error::New("metadata is not a JSON object") : parsed.error();
    log::Debug("Failed to parse metadata JSON", {{"error", e}});
    return e.Wrap("failed to parse metadata");
  }
  MetaInfo m;
  if (const encoding::Value* c = parsed->Find("createdAt"); c && c->IsNumber() && c->IsIntegral()) {
    m.created_ms = c->AsInt();
  }
  m.root_id = parsed->GetString("latestRootBlobId");
  log::Debug("Found createdAt in metadata", {{"createdAt", m.created_ms}});
  return m;
}

// When the store gives no usable creation time: the birth time of store.db
// (stable across reads, unlike the clock), else its change of status time
// truncated to the epoch.
encoding::SysTime StableFallbackTime(const std::string& store_path) {
  // A birth time in 1970's first second counts as none, and whole seconds
  // are kept.
  const auto born = kit::BirthTime(store_path);
  if (born && *born >= encoding::SysTime(std::chrono::seconds(1))) return std::chrono::floor<std::chrono::seconds>(*born);
  return encoding::SysTime(std::chrono::seconds(0));
}

// Field-1 references of a tree blob, in order (the conversation order of a
// root blob written for resume).
std::vector<std::string> FieldOneReferences(std::string_view b) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < b.size()) {
    const unsigned char tag = static_cast<unsigned char>(b[i++]);
    if ((tag & 7) != 2) return out;
    uint64_t len = 0;
    int shift = 0;
    while (true) {
      if (i >= b.size() || shift > 56) return out;
      const unsigned char c = static_cast<unsigned char>(b[i++]);
      len |= static_cast<uint64_t>(c & 0x7f) << shift;
      shift += 7;
      if (!(c & 0x80)) break;
    }
    if (len > b.size() - i) return out;
    if (tag >> 3 == 1 && len == 32) {
      out.push_back(HexOf(reinterpret_cast<const unsigned char*>(b.data() + i), 32));
    }
    i += len;
  }
  return out;
}

// End of the JSON value starting at an opening brace (one past it), or npos
// when the braces never balance. Iterative: depth is a counter.
size_t ObjectEnd(std::string_view s) {
  size_t depth = 0;
  bool in_str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_str) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_str = true; break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        if (depth == 0) return std::string_view::npos;
        if (--depth == 0) return i + 1;
        break;
      default: break;
    }
  }
  return std::string_view::npos;
}

}  // namespace

namespace {

// A tree parser keeps the memory of the largest document it met, about 14
// bytes a byte. Once a large store's blobs are checked, the memory of the
// deep documents' parser is given back before the session is built: the
// session is then what the process holds at its peak, and the parser's
// memory serves it instead of adding to it. Smaller stores keep the parser
// and spare its regrowth. The strict parser is kept: the builder reads the
// blobs with it again.
constexpr size_t kKeptParserCapacity = 256u << 10;

void ShrinkDocumentParser(size_t store_json_bytes) {
  const size_t capacity = kit::ThreadJSONParserCapacity().document;
  kit::ReleaseJSONParsers(false, capacity > kKeptParserCapacity && store_json_bytes >= 8 * capacity);
}

}  // namespace

// ---- Blob scanning ----

std::vector<std::string> ParseReferences(std::string_view b) {
  std::vector<std::string> out;
  const size_t n = b.size();
  if (n < 34) return out;  // n - 33 would wrap
  std::unordered_set<std::string> seen;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data());
  // Candidates start with one of two tag bytes: memchr finds the next of
  // each, so the bytes between (mostly JSON text) are skipped at once.
  const size_t limit = n - 33;
  auto next_of = [&](unsigned char c, size_t from) -> size_t {
    if (from >= limit) return limit;
    const void* hit = std::memchr(p + from, c, limit - from);
    return hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - p) : limit;
  };
  size_t next_a = next_of(0x0A, 0), next_b = next_of(0x12, 0);
  size_t i = 0;
  while (i < limit) {
    if (next_a < i) next_a = next_of(0x0A, i);
    if (next_b < i) next_b = next_of(0x12, i);
    i = std::min(next_a, next_b);
    if (i >= limit) break;
    if ((p[i] == 0x0A || p[i] == 0x12) && p[i + 1] == 0x20 && i + 34 <= n) {
      int odd = 0;
      for (size_t k = i + 2; k < i + 34; ++k) {
        if (p[k] < 32 || p[k] > 126) ++odd;
      }
      if (odd >= 8) {
        std::string id = HexOf(p + i + 2, 32);
        if (seen.insert(id).second) {
          out.push_back(std::move(id));
          i += 34;
          continue;
        }
      }
    }
    ++i;
  }
  return out;
}

namespace {

// Whether a document the strict parse refused is still read by the tree:
// nesting past the strict limit, or a lone escaped surrogate (text cut
// inside a pair, read as U+FFFD). Invalid UTF-8 stays refused. data is
// followed by at least kit::kJSONPadding readable bytes.
bool ParsesAsTree(const char* data, size_t n) {
  kit::JSONNode root;
  bool invalid_utf8 = false;
  if (!kit::ParseJSONDocument(data, n, root, false, &invalid_utf8)) return true;
  return !invalid_utf8 && !kit::ParseJSONDocument(data, n, root, true);
}

// The JSON object embedded in a blob: the blob's tail from the first "{\""
// is copied once into `padded` (where the parser checks it in place) and,
// when valid, the object is its first `len` bytes.
bool ExtractJSON(std::string_view data, std::string& padded, size_t& len, size_t& start, bool& strict) {
  // "{\"" is a prefix of every marker, so its first occurrence is the start.
  const void* hit = ::memmem(data.data(), data.size(), "{\"", 2);
  if (!hit) return false;
  start = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
  std::string_view rest = data.substr(start);
  kit::AssignPadded(padded, rest);
  // The strict parser settles a document unless it nests deeply; then the
  // usual limit decides, and the document is read through the tree. The
  // bytes after a prefix serve as its padding.
  auto valid = [&](size_t n) {
    kit::JSONNode root;
    strict = kit::ParseStrictJSON(padded.data(), n, padded.capacity(), root) != kit::JSONCheck::kUnsure;
    return strict || ParsesAsTree(padded.data(), n);
  };
  // Most message blobs end with their JSON: one validating parse of the rest
  // settles them without the byte-wise scan for the closing brace.
  if (!rest.empty() && rest.back() == '}' && valid(rest.size())) {
    len = rest.size();
    return true;
  }
  const size_t end = ObjectEnd(rest);
  if (end != std::string_view::npos && valid(end)) {
    len = end;
    return true;
  }
  log::Debug("Failed to decode JSON from binary data",
             {{"error", "unexpected end of JSON input or invalid value"},
              {"dataOffset", static_cast<int64_t>(start)},
              {"dataPreview", std::string(rest.substr(0, 50))}});
  return false;
}

}  // namespace

bool ExtractJSONFromBinary(std::string_view data, std::string_view& json, bool* strict) {
  thread_local std::string padded;
  size_t len = 0, start = 0;
  bool is_strict = false;
  const bool ok = ExtractJSON(data, padded, len, start, is_strict);
  if (padded.capacity() > (64u << 20)) std::string().swap(padded);
  if (!ok) return false;
  json = data.substr(start, len);
  if (strict) *strict = is_strict;
  return true;
}

SortResult TopologicalSort(std::vector<CursorBlob> blobs, const std::vector<std::string>& root_order) {
  SortResult out;
  if (blobs.empty()) return out;
  std::unordered_map<std::string, size_t> by_id;
  by_id.reserve(blobs.size());
  for (size_t i = 0; i < blobs.size(); ++i) by_id[blobs[i].Record.ID] = i;
  std::vector<char> visited(blobs.size(), 0);

  bool any_refs = false;
  for (const CursorBlob& b : blobs) any_refs = any_refs || !b.References.empty();
  bool ordered_by_root = false;
  if (!any_refs && !root_order.empty()) {
    // Message blobs that are pure JSON hold no references; the root tree
    // blob then carries the conversation order. Identical messages are one
    // blob referenced once per turn, so a blob comes as often as the root
    // names it.
    std::vector<size_t> order;
    std::vector<uint32_t> uses(blobs.size(), 0);
    for (const std::string& id : root_order) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      order.push_back(it->second);
      ++uses[it->second];
      visited[it->second] = 1;
    }
    out.Ordered.reserve(order.size());
    for (size_t idx : order) {
      if (--uses[idx] == 0) {
        out.Ordered.push_back(std::move(blobs[idx].Record));
      } else {
        out.Ordered.push_back(blobs[idx].Record);
      }
    }
    ordered_by_root = !order.empty();
  }
  if (!ordered_by_root) {
    size_t end = 0;
    for (size_t i = 1; i < blobs.size(); ++i) {
      const CursorBlob& a = blobs[i];
      const CursorBlob& e = blobs[end];
      if (any_refs) {
        if (a.References.size() > e.References.size() ||
            (a.References.size() == e.References.size() && a.Record.RowID > e.Record.RowID)) {
          end = i;
        }
      } else if (a.Record.RowID > e.Record.RowID) {
        end = i;
      }
    }
    log::Debug("Starting backward traversal from end blob",
               {{"id", ShortID(blobs[end].Record.ID)},
                {"rowid", blobs[end].Record.RowID},
                {"numRefs", static_cast<int64_t>(blobs[end].References.size())}});
    // Iterative post-order: (blob, next reference) frames.
    std::vector<std::pair<size_t, size_t>> stack;
    visited[end] = 1;
    stack.emplace_back(end, 0);
    while (!stack.empty()) {
      auto& [idx, next] = stack.back();
      const auto& refs = blobs[idx].References;
      if (next < refs.size()) {
        auto it = by_id.find(refs[next++]);
        if (it != by_id.end() && !visited[it->second]) {
          visited[it->second] = 1;
          stack.emplace_back(it->second, 0);
        }
        continue;
      }
      out.Ordered.push_back(std::move(blobs[idx].Record));
      stack.pop_back();
    }
  }
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (!visited[i]) out.Orphans.push_back(std::move(blobs[i].Record));
  }
  if (!out.Orphans.empty()) {
    log::Debug("Backward traversal complete, found orphaned blobs",
               {{"connected", static_cast<int64_t>(out.Ordered.size())},
                {"orphaned", static_cast<int64_t>(out.Orphans.size())}});
  }
  log::Debug("Topological sort complete",
             {{"totalBlobs", static_cast<int64_t>(out.Ordered.size() + out.Orphans.size())},
              {"sortedBlobs", static_cast<int64_t>(out.Ordered.size())}});
  return out;
}

// ---- Reading ----

core::Result<SessionRead> ReadSessionData(const std::string& chat_dir) {
  const std::string path = kit::JoinPath(chat_dir, kStoreFile);
  log::Debug("Opening Cursor CLI SQLite database", {{"path", path}});
  DB db;
  if (core::Error e = OpenReadOnly(path, db)) return e.Wrap("failed to open database");
  log::Debug("Successfully opened database", {{"path", path}});
  // The read is one pass over the blobs: a small page cache serves it as
  // well as the default 2 MB, which a large store would otherwise fill.
  sqlite3_exec(db.h, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
  if (core::Error e = ValidateCursorDatabase(db.h)) return e;

  SessionRead out;
  std::string root_id;
  encoding::SysTime created;
  auto meta = ReadMeta(db.h);
  // A time the clock cannot hold (past 2262) counts as missing.
  const auto meta_time =
      meta && meta->created_ms > 0 ? encoding::SysTimeSinceEpoch(std::chrono::milliseconds(meta->created_ms))
                                   : std::nullopt;
  if (meta_time) {
    created = *meta_time;
    root_id = meta->root_id;
    log::Debug("Converted timestamp", {{"timestamp", meta->created_ms}});
  } else {
    if (meta) root_id = meta->root_id;
    log::Debug("Failed to get session timestamp, using a stable fallback",
               {{"error", meta ? core::Error::New("createdAt missing or not positive") : meta.error()}});
    created = StableFallbackTime(path);
  }
  out.CreatedAt = encoding::FormatRFC3339(created, false);

  log::Debug("Starting to process blobs from database");
  Stmt st;
  if (sqlite3_prepare_v2(db.h, "SELECT rowid, id, data FROM blobs", -1, &st.s, nullptr) != SQLITE_OK) {
    return SqliteError(db.h).Wrap("failed to query blobs");
  }
  std::vector<CursorBlob> blobs;
  std::vector<std::string> root_order;
  int64_t total = 0;
  size_t json_bytes = 0;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    ++total;
    const int64_t rowid = sqlite3_column_int64(st.s, 0);
    const char* idp = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 1));
    if (!idp) {
      log::Debug("Failed to scan row", {{"rowid", rowid}});
      continue;
    }
    std::string id(idp, sqlite3_column_bytes(st.s, 1));
    const void* dp = sqlite3_column_blob(st.s, 2);
    std::string_view data(static_cast<const char*>(dp), dp ? sqlite3_column_bytes(st.s, 2) : 0);
    if (!root_id.empty() && id == root_id) root_order = FieldOneReferences(data);
    std::vector<std::string> refs = ParseReferences(data);
    CursorBlob b;
    size_t json_len = 0, json_start = 0;
    bool strict = false;
    if (!ExtractJSON(data, b.Record.Data, json_len, json_start, strict)) {
      log::Debug("Skipping blob (no JSON content found)",
                 {{"blob_id", ShortID(id)},
                  {"rowid", rowid},
                  {"has_references", !refs.empty()},
                  {"reference_count", static_cast<int64_t>(refs.size())}});
      continue;
    }
    b.Record.RowID = rowid;
    b.Record.ID = std::move(id);
    // A prefix keeps the padding the parser needs (the capacity stays),
    // zeroed like the rest of it.
    std::fill(b.Record.Data.begin() + static_cast<std::ptrdiff_t>(json_len), b.Record.Data.end(), '\0');
    b.Record.Data.resize(json_len);
    json_bytes += json_len;
    b.Record.Strict = strict;
    b.References = std::move(refs);
    blobs.push_back(std::move(b));
  }
  ShrinkDocumentParser(json_bytes);
  if (rc != SQLITE_DONE) return SqliteError(db.h).Wrap("error iterating rows");
  log::Debug("Blob processing summary", {{"totalBlobs", total},
                                         {"jsonBlobs", static_cast<int64_t>(blobs.size())},
                                         {"skippedBlobs", total - static_cast<int64_t>(blobs.size())}});
  SortResult sorted = TopologicalSort(std::move(blobs), root_order);
  out.Ordered = std::move(sorted.Ordered);
  out.Orphans = std::move(sorted.Orphans);
  out.Slug = ExtractSlugFromBlobs(out.Ordered);
  return out;
}

// ---- User text ----

std::string StripUserQueryTags(std::string_view s) {
  static constexpr std::string_view kOpen = "<user_query>", kClose = "</user_query>";
  std::string_view t = core::TrimUnicodeSpace(s);
  if (t.size() < kOpen.size() + kClose.size() || t.substr(0, kOpen.size()) != kOpen ||
      t.substr(t.size() - kClose.size()) != kClose) {
    return std::string(s);
  }
  t.remove_prefix(kOpen.size());
  if (!t.empty() && t.front() == '\n') t.remove_prefix(1);
  t.remove_suffix(kClose.size());
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return std::string(t);
}

std::string ExtractFirstUserMessage(const std::vector<BlobRecord>& records) {
  for (const BlobRecord& r : records) {
    auto v = encoding::Parse(r.Data);
    if (!v || !v->IsObject()) continue;
    const encoding::Value* role = v->Find("role");
    const encoding::Value* content = v->Find("content");
    if (!role || !role->IsString() || role->AsString() != "user" || !content || !content->IsArray() ||
        content->AsArray().empty()) {
      continue;
    }
    const encoding::Value& first = content->AsArray().front();
    if (!first.IsObject() || first.GetString("type") != "text") continue;
    const encoding::Value* text = first.Find("text");
    if (!text || !text->IsString()) continue;
    std::string s = StripUserQueryTags(text->AsString());
    if (s.starts_with("<user_info>") || core::TrimUnicodeSpace(s).empty()) continue;
    return s;
  }
  return "";
}

std::string ExtractSlugFromBlobs(const std::vector<BlobRecord>& records) {
  std::string first = ExtractFirstUserMessage(records);
  if (first.empty()) {
    log::Debug("No suitable user message found for slug extraction");
    return "";
  }
  std::string slug = kit::GenerateFilenameFromUserMessage(first);
  log::Debug("Extracted slug from user message", {{"slug", slug}});
  return slug;
}

// ---- Raw data and debug dumps ----

namespace {
void WriteRecord(encoding::Writer& w, const BlobRecord& r) {
  w.BeginObject().Key("rowid").Int(r.RowID).Key("id").String(r.ID).Key("data").Raw(r.Data).EndObject();
}
}  // namespace

std::string EncodeBlobRecords(const std::vector<BlobRecord>& records) {
  std::string out;
  size_t n = 2;
  for (const BlobRecord& r : records) n += r.Data.size() + r.ID.size() + 40;
  out.reserve(n);
  encoding::Writer w(out);
  w.BeginArray();
  for (const BlobRecord& r : records) WriteRecord(w, r);
  w.EndArray();
  return out;
}

namespace {

// The first member of that name, as a lookup of the raw data always took.
kit::JSONNode FirstMember(const kit::JSONNode& obj, std::string_view key) {
  kit::JSONNode found;
  obj.EachMember([&](std::string_view k, const kit::JSONNode& v) {
    if (k != key) return true;
    found = v;
    return false;
  });
  return found;
}

}  // namespace

core::Result<std::vector<BlobRecord>> DecodeBlobRecords(std::string_view raw) {
  std::string padded;
  kit::AssignPadded(padded, raw);
  kit::JSONNode doc;
  bool invalid_utf8 = false;
  core::Error err = kit::ParseJSONDocument(padded.data(), padded.size(), doc, false, &invalid_utf8);
  // A blob with a lone escaped surrogate reads it as U+FFFD here too.
  if (err && !invalid_utf8 && !kit::ParseJSONDocument(padded.data(), padded.size(), doc, true)) err = {};
  std::vector<BlobRecord> out;
  if (!err && !doc.IsArray()) err = core::Error::New("raw data is not an array");
  if (!err) {
    doc.EachItem([&](const kit::JSONNode& e) {
      BlobRecord& r = out.emplace_back();
      const kit::JSONNode rowid = FirstMember(e, "rowid"), id = FirstMember(e, "id"), data = FirstMember(e, "data");
      if (!rowid.IsNumber() || !rowid.ReadInt(r.RowID) || !id.IsString() || !data.Exists()) {
        err = core::Error::New("raw data record lacks rowid, id or data");
        return false;
      }
      r.ID.assign(id.AsString());
      r.Data = data.Minified();
      return true;
    });
  }
  kit::ReleaseJSONBuffers();
  if (err) return err;
  return out;
}

std::string BlobDebugName(int index, int64_t rowid) {
  if (index <= 0) return fmt::format("orphan-{}.json", rowid);
  return fmt::format("{}-{}.json", index, rowid);
}

bool IsBlobDebugName(std::string_view name) {
  if (name.size() < 5 || name.substr(name.size() - 5) != ".json") return false;
  std::string_view stem = name.substr(0, name.size() - 5);
  const size_t dash = stem.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view prefix = stem.substr(0, dash), suffix = stem.substr(dash + 1);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(suffix)) return false;
  int index = 0;
  if (prefix != "orphan") {
    if (!digits(prefix) || prefix.size() > 9) return false;
    index = std::atoi(std::string(prefix).c_str());
    if (index < 1) return false;
  }
  return BlobDebugName(index, std::atoll(std::string(suffix).c_str())) == name;
}

core::Error WriteDebugOutput(const std::string& session_id, const std::string& raw_data,
                             const std::vector<BlobRecord>& orphans) {
  auto records = DecodeBlobRecords(raw_data);
  if (!records) return records.error().Wrap("failed to parse raw data");
  auto dir = kit::GetDebugDir(session_id);
  if (!dir) return dir.error();
  if (core::Error e = kit::PrepareDebugDir(*dir, IsBlobDebugName)) return e;
  auto write = [&](const BlobRecord& r, const std::string& name, const char* what) -> core::Error {
    const std::string path = kit::JoinPath(*dir, name);
    std::string compact;
    encoding::Writer w(compact);
    WriteRecord(w, r);
    auto indented = encoding::Indent(compact, 2);
    if (!indented) return indented.error().Wrap(fmt::format("format {}debug file {}", what, path));
    if (core::Error e = kit::WriteFileAtomic(path, *indented, 0644)) {
      return e.Wrap(fmt::format("write {}debug file {}", what, path));
    }
    log::Debug(*what ? "Wrote orphan debug file" : "Wrote debug file", {{"path", path}, {"rowid", r.RowID}});
    return {};
  };
  for (size_t i = 0; i < records->size(); ++i) {
    const BlobRecord& r = (*records)[i];
    if (core::Error e = write(r, BlobDebugName(static_cast<int>(i + 1), r.RowID), "")) return e;
  }
  for (const BlobRecord& r : orphans) {
    if (core::Error e = write(r, BlobDebugName(0, r.RowID), "orphan ")) return e;
  }
  return {};
}

}  // namespace vellumark::providers::cursorcli
