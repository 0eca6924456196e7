/*
 * Reads chat composers out of the editor's SQLite stores and rebuilds their conversations.
 * Workspace databases supply composer ids; the global key-value table supplies composer records,
 * bubble rows and pages of headers. The full loaders gather rows into a Tables value, then merge
 * header pages, then assemble conversations, and that order matters because assembly follows the
 * merged headers. Outlines and the load of all composers stop earlier to avoid reading bubble
 * values. A row that does not decode is logged and skipped, whereas a failed open or global query
 * ends the load with an error.
 */
#include "pkg/providers/cursoride/transcript.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/store.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::cursoride {

// ---- SQLite access ----

std::chrono::milliseconds databaseBusyTimeout{5000};

namespace {

// A read-only handle on one of the editor's databases. The file is never
// created, and the editor's write lock is waited for up to 5 s.
class ReadOnlyDB {
 public:
  // The handle is still null when Open failed or was not called.
  ~ReadOnlyDB() {
    if (db_) sqlite3_close_v2(db_);
  }
  // Meant for one call per object: the handle is stored in db_ and closed only by the destructor.
  core::Error Open(const std::string& path) {
    // SQLite opens without O_NONBLOCK: a named pipe here, or as its journal,
    // would block for ever.
    auto opened = kit::OpenReadOnlyDatabase(path, {.busy_timeout = databaseBusyTimeout, .one_thread = true});
    if (!opened) {
      // These two kinds are passed on wrapped. Other failures are rebuilt from their message, so
      // only the text of the original error survives.
      if (kit::IsNotRegularFile(opened.error()) || kit::IsHotJournal(opened.error()))
        return opened.error().Wrap("failed to open database");
      return core::Error::New(fmt::format("failed to open database: {}", opened.error().Text()));
    }
    db_ = *opened;
    log::Debug("Successfully opened database", {{"path", path}});
    return {};
  }
  sqlite3* get() const { return db_; }
  std::string ErrMsg() const { return sqlite3_errmsg(db_); }

  // Runs `sql` with text parameters; each row's key and value (as text) go
  // to `fn`. Errors: "query failed: ..." and "error iterating rows: ...".
  template <typename F>
  core::Error ScanKV(const std::string& sql, const std::vector<std::string>& params, F&& fn) {
    // Runs a statement once. Scan builds its error text before the statement is finalized here.
    sqlite3_stmt* st = Prepare(sql);
    if (!st) return core::Error::New("query failed: " + ErrMsg());
    core::Error err = Scan(st, params, fn);
    sqlite3_finalize(st);
    return err;
  }
  // Returns null on failure, with the reason left in ErrMsg. On success the caller owns the
  // statement and must finalize it before the connection goes.
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) return nullptr;
    return st;
  }
  // ScanKV over a prepared statement, which is reset afterwards for reuse.
  template <typename F>
  core::Error Scan(sqlite3_stmt* st, const std::vector<std::string>& params, F&& fn) {
    // SQLite numbers parameters from 1. SQLITE_STATIC means the bytes are not copied, so `params`
    // must stay unchanged until the bindings are cleared below.
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                        SQLITE_STATIC);
    }
    int rc;
    bool first = true;
    core::Error err;
    // The views handed to `fn` point into SQLite's row buffer, so a callback that keeps a key or
    // value has to copy it.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // Set before the null checks, so a skipped row still counts as a row when the error prefix
      // is chosen.
      first = false;
      const unsigned char* k = sqlite3_column_text(st, 0);
      // A TEXT UNIQUE column still admits NULL keys in SQLite, so a null can arrive here. The row
      // is dropped and the scan goes on.
      if (!k) {
        log::Warn("Failed to scan row", {{"error", "key is NULL"}});
        continue;
      }
      // Column pointers stay valid until the next step: no copies.
      std::string_view key(reinterpret_cast<const char*>(k), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      const unsigned char* v = sqlite3_column_text(st, 1);
      if (!v) {
        log::Warn("Failed to scan row", {{"error", "value is NULL"}});
        continue;
      }
      std::string_view val(reinterpret_cast<const char*>(v), static_cast<size_t>(sqlite3_column_bytes(st, 1)));
      fn(key, val);
    }
    if (rc != SQLITE_DONE) {
      // A failure on the first step is reported as the query failing, and one after a row has been
      // returned as an iteration error.
      err = core::Error::New((first ? "query failed: " : "error iterating rows: ") + ErrMsg());
    }
    // Reset makes the statement runnable again for ComposerLoader. Clearing the bindings drops the
    // pointers into `params`, which may be gone by the next run.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return err;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Collects decoded rows until they can be joined, since rows may arrive in any order. `bubbles`
// maps composer id to bubble id to bubble; `pages` maps composer id to (suffix, headers) pairs,
// unsorted until MergeHeaderPages.
struct Tables {
  ComposerMap composers;
  std::unordered_map<std::string, std::unordered_map<std::string, ComposerConversation>> bubbles;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::vector<ComposerConversationHeader>>>> pages;
};

void AddComposerRow(Tables& t, std::string_view key, std::string_view value) {
  // The id comes from the key, not from the JSON: "composerData:" is 13 characters, so
  // "composerData:c1" gives "c1".
  std::string id(key.starts_with("composerData:") ? key.substr(13) : key);
  auto c = DecodeComposerData(value);
  if (!c) {
    log::Warn("Failed to parse composer data", {{"composerID", id}, {"error", c.error()}});
    return;
  }
  // Has to come before the insert, which moves both the id and the composer away.
  if (log::Enabled(log::Level::Debug)) log::Debug("Loaded composer", {{"composerID", id}, {"name", c->Name}});
  t.composers.insert_or_assign(std::move(id), std::move(*c));
}

// "bubbleId:<composer>:<bubble>", the bubble id taking any further colons.
bool ParseBubbleKey(std::string_view key, std::string_view& composer, std::string_view& bubble) {
  // For "bubbleId:c1:b:2" the colons found are at 8 and 11, giving composer "c1" and bubble "b:2".
  // The results are views into `key` and live no longer than it does. The prefix itself is not
  // checked; callers pass only keys that carry it.
  auto c1 = key.find(':');
  auto c2 = c1 == std::string_view::npos ? c1 : key.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  composer = key.substr(c1 + 1, c2 - c1 - 1);
  bubble = key.substr(c2 + 1);
  return true;
}

void AddBubbleRow(Tables& t, std::string_view key, std::string_view value) {
  std::string_view c, bb;
  if (!ParseBubbleKey(key, c, bb)) {
    log::Warn("Invalid bubble key format", {{"key", key}});
    return;
  }
  // Owned copies are needed because the views point at the current row, while the map keys outlive
  // it.
  std::string composer(c), bubble(bb);
  auto b = DecodeConversation(value);
  if (!b) {
    log::Warn("Failed to parse bubble data", {{"composerID", composer}, {"bubbleID", bubble}, {"error", b.error()}});
    return;
  }
  // One line per bubble: its attributes are built only when it is written.
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("Loaded bubble",
               {{"composerID", composer}, {"bubbleID", bubble}, {"type", static_cast<long long>(b->Type)}});
  }
  t.bubbles[composer].insert_or_assign(std::move(bubble), std::move(*b));
}

// Splits "composerConvHeaders:c1:0" into "c1" and "0" after the 20-character prefix. Unlike a
// bubble key, an empty composer or an empty suffix is refused.
bool ParseConvHeadersKey(std::string_view key, std::string& composer, std::string& suffix) {
  if (!key.starts_with("composerConvHeaders:")) return false;
  std::string_view rest = key.substr(20);
  auto cut = rest.find(':');
  if (cut == std::string_view::npos || cut == 0 || cut + 1 == rest.size()) return false;
  composer = rest.substr(0, cut);
  suffix = rest.substr(cut + 1);
  return true;
}

void AddHeaderPage(Tables& t, std::string_view key, std::string_view value) {
  std::string composer, suffix;
  if (!ParseConvHeadersKey(key, composer, suffix)) {
    log::Warn("Invalid conversation headers key format", {{"key", key}});
    return;
  }
  auto page = DecodeHeaderPage(value);
  if (!page) {
    log::Warn("Failed to parse conversation headers page",
              {{"composerID", composer}, {"suffix", suffix}, {"error", page.error()}});
    return;
  }
  // Pages are kept in arrival order here; sorting waits until all of them are in.
  t.pages[composer].emplace_back(std::move(suffix), std::move(*page));
}

// Routes a row by its key prefix. Keys with another prefix are ignored, so a query may safely
// return more than is needed.
void DispatchRow(Tables& t, std::string_view key, std::string_view value) {
  if (key.starts_with("composerData:")) {
    AddComposerRow(t, key, value);
  } else if (key.starts_with("bubbleId:")) {
    AddBubbleRow(t, key, value);
  } else if (key.starts_with("composerConvHeaders:")) {
    AddHeaderPage(t, key, value);
  }
}

void MergeHeaderPages(Tables& t) {
  for (auto& [id, pages] : t.pages) {
    auto it = t.composers.find(id);
    // Pages whose composer was not loaded are ignored, and a composer that already has a header
    // list keeps it: pages only fill a gap.
    if (it == t.composers.end() || it->second.HasHeaders()) continue;
    // Suffixes compare as text: "10" sorts before "2", as the editor wrote them.
    std::stable_sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ComposerConversationHeader> all;
    for (auto& p : pages) all.insert(all.end(), std::make_move_iterator(p.second.begin()),
                                     std::make_move_iterator(p.second.end()));
    log::Debug("Rebuilt conversation headers from paged rows",
               {{"composerID", id}, {"pages", pages.size()}, {"headers", all.size()}});
    // Stored where AssembleComposerConversations looks for headers, which is why merging has to
    // run first.
    it->second.FullConversationHeadersOnly = std::move(all);
  }
}

// Joins bubble rows to their composers. With headers, the header order defines the conversation;
// without them, rows only update bubbles already inline. The header path moves rows out of the
// tables, so this runs once per Tables.
void AssembleComposerConversations(Tables& t) {
  for (auto& [id, c] : t.composers) {
    auto bit = t.bubbles.find(id);
    // Without bubble rows the conversation stays exactly as the composer record stored it.
    if (bit == t.bubbles.end() || bit->second.empty()) continue;
    auto& rows = bit->second;
    if (c.HasHeaders()) {
      // Each row moves into the conversation at its first header; a header
      // naming it again copies that entry.
      std::vector<ComposerConversation> conv;
      conv.reserve(c.FullConversationHeadersOnly->size());
      // Maps a bubble id to its position in `conv`. The keys borrow from the keys in `rows`, which
      // stay put because nothing is inserted or erased there during the loop.
      std::unordered_map<std::string_view, size_t> placed;
      for (const auto& h : *c.FullConversationHeadersOnly) {
        // The row was moved out at its first use, so a repeat must copy from `conv`. Headers A, B,
        // A put A at 0 and B at 1, then copy entry 0 to position 2.
        if (auto p = placed.find(h.BubbleID); p != placed.end()) {
          conv.push_back(conv[p->second]);
          continue;
        }
        auto r = rows.find(h.BubbleID);
        // A header without a row is left out, so positions in `conv` can fall behind those in the
        // header list. That is why `placed` records conv.size() and not the header's index.
        if (r == rows.end()) continue;
        placed.emplace(r->first, conv.size());
        conv.push_back(std::move(r->second));
      }
      // Replaces the inline conversation, so rows that no header names do not appear.
      c.Conversation = std::move(conv);
    } else {
      for (auto& b : c.Conversation) {
        auto r = rows.find(b.BubbleID);
        if (r == rows.end()) continue;
        // A field is overwritten only when the row has it, so a sparse row cannot erase inline
        // data. Rows matching no inline bubble are not added.
        if (r->second.Thinking) b.Thinking = r->second.Thinking;
        if (!r->second.Text.empty()) b.Text = r->second.Text;
        if (r->second.Timing) b.Timing = r->second.Timing;
        if (r->second.ModelInfo) b.ModelInfo = r->second.ModelInfo;
        if (r->second.ToolFormerData) b.ToolFormerData = r->second.ToolFormerData;
      }
    }
  }
}

// Collects composer ids from the saved chat panel layouts. Problems are logged, not returned, and
// whatever was read so far is kept. Ids may repeat; the caller removes duplicates.
std::vector<std::string> LoadPanelComposerIDs(ReadOnlyDB& db) {
  std::vector<std::string> ids;
  sqlite3_stmt* st = nullptr;
  // Matches the plain pane key and its dotted variants, leaving out those that end in ".hidden".
  const char* sql =
      "SELECT value FROM ItemTable WHERE key = 'workbench.panel.composerChatViewPane' OR "
      "(key LIKE 'workbench.panel.composerChatViewPane.%' AND key NOT LIKE '%.hidden')";
  if (sqlite3_prepare_v2(db.get(), sql, -1, &st, nullptr) != SQLITE_OK) {
    log::Warn("Failed to query workspace panel entries", {{"error", db.ErrMsg()}});
    return ids;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* v = sqlite3_column_text(st, 0);
    if (!v) {
      log::Warn("Failed to scan panel row", {{"error", "value is NULL"}});
      continue;
    }
    auto obj = encoding::Parse(
        std::string_view(reinterpret_cast<const char*>(v), static_cast<size_t>(sqlite3_column_bytes(st, 0))));
    if (!obj || !obj->IsObject()) {
      log::Warn("Failed to parse panel JSON", {{"error", obj ? std::string("not an object") : obj.error().Text()}});
      continue;
    }
    constexpr std::string_view kView = "workbench.panel.aichat.view.";
    // Only member names matter: "workbench.panel.aichat.view.c1" yields "c1", whatever its value
    // is.
    for (const auto& [name, _] : obj->AsObject()) {
      if (name.starts_with(kView)) ids.push_back(name.substr(kView.size()));
    }
  }
  if (rc != SQLITE_DONE) log::Warn("Error iterating panel rows", {{"error", db.ErrMsg()}});
  sqlite3_finalize(st);
  return ids;
}

}  // namespace

// Checks that a database can be opened and queried. `opened` becomes true as soon as the open
// succeeds, even if the query then fails, which lets a caller tell the two failures apart. It is
// not set to false here, so the caller must initialise it.
core::Error ProbeDatabase(const std::string& path, bool* opened) {
  ReadOnlyDB db;
  if (auto err = db.Open(path)) return err;
  if (opened) *opened = true;
  sqlite3_stmt* st = nullptr;
  // Opening a SQLite file does not read its contents, so a file that is not a database may show
  // itself only when the schema is queried.
  if (sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM sqlite_master", -1, &st, nullptr) != SQLITE_OK) {
    return core::Error::New(db.ErrMsg());
  }
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  // A count always yields one row, so any other result is an error.
  if (rc != SQLITE_ROW) return core::Error::New(db.ErrMsg());
  return {};
}

// Gathers ids from three places, keeping the first occurrence of each: allComposers, then
// selectedComposerIds, then the panel layouts. Lists a,b then b,c then a,d give a,b,c,d. Only a
// failed open is returned as an error; later problems are logged and leave that source out.
core::Result<std::vector<std::string>> LoadWorkspaceComposerIDs(const std::string& workspace_db) {
  ReadOnlyDB db;
  if (auto err = db.Open(workspace_db)) return err.Wrap("failed to open workspace database");
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string id) {
    if (seen.insert(id).second) ids.push_back(std::move(id));
  };
  std::string value;
  bool found = false;
  auto err = db.ScanKV("SELECT key, value FROM ItemTable WHERE key = ?", {"composer.composerData"},
                       [&](std::string_view, std::string_view v) {
                         // Copied because the view is valid only during the callback, while
                         // parsing happens after the scan.
                         value.assign(v);
                         found = true;
                       });
  if (err) {
    log::Warn("Failed to query workspace composer data", {{"error", err}});
  } else if (found) {
    auto v = encoding::Parse(value);
    std::string perr;
    if (!v) {
      perr = v.error().Text();
    } else if (!v->IsObject()) {
      perr = "json: cannot unmarshal " + std::string(encoding::TypeName(v->type())) + " into WorkspaceComposerRefs";
    } else {
      encoding::Decoder d(*v);
      std::vector<std::string> selected;
      d.Strs("selectedComposerIds", selected);
      std::vector<std::string> all;
      if (const encoding::Value* arr = d.Nested("allComposers", encoding::Type::Array)) {
        for (const auto& item : arr->AsArray()) {
          // A null element counts as a composer with an empty id and does not fail the list.
          if (item.IsNull()) {
            all.emplace_back();
            continue;
          }
          if (!item.IsObject()) {
            // One element of the wrong type fails the whole record, so the ids gathered from it so
            // far are not used.
            d.Fail("json: cannot unmarshal " + std::string(encoding::TypeName(item.type())) + " into ComposerRef");
            break;
          }
          std::string id;
          encoding::Decoder rd(item);
          rd.Str("composerId", id);
          if (!rd.ok()) {
            d.Fail(rd.error());
            break;
          }
          all.push_back(std::move(id));
        }
      }
      if (!d.ok()) {
        perr = d.error();
      } else {
        // Ids are added only once the whole record has decoded, so a bad record contributes
        // nothing from either list.
        for (auto& id : all) add(std::move(id));
        for (auto& id : selected) add(std::move(id));
      }
    }
    if (!perr.empty()) log::Warn("Failed to parse workspace composer refs", {{"error", perr}});
  }
  // Runs even when the composer record was missing or unreadable, so the panels can still supply
  // ids.
  for (auto& id : LoadPanelComposerIDs(db)) add(std::move(id));
  log::Debug("Loaded composer IDs from workspace", {{"count", ids.size()}});
  return ids;
}

namespace {

// One chunk's statement: the composer records, then the key ranges of each
// prefix. Key ranges instead of LIKE: exact, case-sensitive, no wildcard in
// an id can widen them, and they use the key index on large databases.
std::string ChunkQuery(const std::string& columns, const std::vector<std::string>& ids, size_t start, size_t n,
                       bool records, std::initializer_list<const char*> prefixes, std::vector<std::string>& params,
                       bool non_null = true) {
  // For the id c1 with records and the prefix "bubbleId:", the condition becomes value IS NOT NULL
  // AND (key IN (?) OR (key >= ? AND key < ?)). Its parameters are composerData:c1, bubbleId:c1:
  // and bubbleId:c1; in that order. The caller must ask for at least one id and for records or a
  // prefix, or the parentheses would be empty.
  std::string sql = "SELECT " + columns + " FROM cursorDiskKV WHERE " + (non_null ? "value IS NOT NULL AND (" : "(");
  params.clear();
  // Five per id covers the largest use: one record key plus two bounds for each of two prefixes.
  params.reserve(5 * n);
  if (records) {
    sql += "key IN (";
    for (size_t i = 0; i < n; ++i) {
      sql += i ? ",?" : "?";
      params.push_back("composerData:" + ids[start + i]);
    }
    sql += ")";
  }
  for (const char* prefix : prefixes) {
    for (size_t i = 0; i < n; ++i) {
      // An empty `params` means no condition has been written yet, so only then is the leading OR
      // left out.
      sql += params.empty() ? "(key >= ? AND key < ?)" : " OR (key >= ? AND key < ?)";
      params.push_back(prefix + ids[start + i] + ":");
      // ';' directly follows ':' in ASCII, so the half-open range holds exactly the keys that
      // start with the prefix, the id and a colon. Keys of c10 stay outside the range of c1,
      // because '0' sorts before ':'.
      params.push_back(prefix + ids[start + i] + ";");
    }
  }
  return sql + ")";
}

}  // namespace

// Loads full conversations for the given ids. An id without a readable record is simply absent
// from the result, while a failed chunk discards everything loaded so far.
core::Result<ComposerMap> LoadComposerDataBatch(const std::string& global_db, const std::vector<std::string>& ids) {
  if (ids.empty()) return ComposerMap{};
  ReadOnlyDB db;
  if (auto err = db.Open(global_db)) return err.Wrap("failed to open global database");
  Tables t;
  std::vector<std::string> params;
  // Chunks bound the statement's size, as each id adds five parameters. All chunks fill the same
  // Tables.
  for (size_t start = 0; start < ids.size(); start += kComposerChunk) {
    size_t n = std::min(kComposerChunk, ids.size() - start);
    std::string sql = ChunkQuery("key, value", ids, start, n, true, {"bubbleId:", "composerConvHeaders:"}, params);
    log::Debug("Executing composer chunk query", {{"composerCount", n}});
    auto err = db.ScanKV(sql, params, [&](std::string_view k, std::string_view v) { DispatchRow(t, k, v); });
    if (err) return err.Wrap("failed to load composer chunk");
  }
  MergeHeaderPages(t);
  AssembleComposerConversations(t);
  log::Debug("Loaded composers from global database", {{"composerCount", t.composers.size()}});
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(t.composers);
}

// Answers whether a composer has a conversation, and how large its record is, without decoding any
// bubble. Its choice between headers and inline bubbles must stay in step with
// AssembleComposerConversations, or a listing would disagree with the loaded session.
core::Result<ComposerOutlines> LoadComposerOutlines(const std::string& global_db, const std::vector<std::string>& ids) {
  ComposerOutlines out;
  if (ids.empty()) return out;
  ReadOnlyDB db;
  if (auto err = db.Open(global_db)) return err.Wrap("failed to open global database");
  Tables t;
  std::unordered_map<std::string, std::unordered_set<std::string>> stored;
  std::unordered_map<std::string, int64_t> record_bytes;
  std::vector<std::string> params;
  for (size_t start = 0; start < ids.size(); start += kComposerChunk) {
    size_t n = std::min(kComposerChunk, ids.size() - start);
    std::string sql = ChunkQuery("key, value", ids, start, n, true, {"composerConvHeaders:"}, params);
    auto err = db.ScanKV(sql, params, [&](std::string_view k, std::string_view v) {
      // Counts the bytes of the stored JSON before decoding. It covers the composer record alone,
      // not its bubbles or header pages.
      if (k.starts_with("composerData:")) record_bytes[std::string(k.substr(13))] = static_cast<int64_t>(v.size());
      DispatchRow(t, k, v);
    });
    // Bubble rows by key alone, from the key index: their values are read
    // when the session is. (A row whose value is NULL counts here, and only
    // there is it left out.)
    if (!err) {
      // Testing the value for NULL would mean visiting each table row, so that filter is switched
      // off. The constant second column stands in for the value, because Scan skips rows where it
      // is NULL.
      sql = ChunkQuery("key, ''", ids, start, n, false, {"bubbleId:"}, params, false);
      err = db.ScanKV(sql, params, [&](std::string_view k, std::string_view) {
        std::string_view composer, bubble;
        if (ParseBubbleKey(k, composer, bubble)) stored[std::string(composer)].emplace(bubble);
      });
    }
    if (err) return err.Wrap("failed to load composer chunk");
  }
  MergeHeaderPages(t);
  for (auto& [id, c] : t.composers) {
    ComposerOutline o;
    auto rows = stored.find(id);
    o.BubbleRows = rows == stored.end() ? 0 : rows->second.size();
    // As the conversation will be assembled: from the headers when bubble
    // rows exist and headers name them, else as stored inline.
    if (o.BubbleRows > 0 && c.HasHeaders()) {
      o.HasConversation = std::any_of(c.FullConversationHeadersOnly->begin(), c.FullConversationHeadersOnly->end(),
                                      [&](const auto& h) { return rows->second.count(h.BubbleID) > 0; });
    } else {
      o.HasConversation = !c.Conversation.empty();
    }
    // The entry exists for each composer here, since its size was recorded in the same callback
    // that decoded it.
    o.RecordBytes = record_bytes[id];
    out.emplace(id, std::move(o));
  }
  return out;
}

// A connection with its prepared statement, kept together for reuse. The destructor body runs
// before `db` is destroyed, so the statement is finalized before the connection closes.
struct ComposerLoader::Conn {
  ReadOnlyDB db;
  sqlite3_stmt* st = nullptr;
  ~Conn() {
    if (st) sqlite3_finalize(st);
  }
};

// Opens nothing; a bad path shows up at the first Load.
ComposerLoader::ComposerLoader(std::string global_db) : path_(std::move(global_db)) {}
// Defined here because Conn is a complete type only from this file, and destroying the idle
// connections needs that.
ComposerLoader::~ComposerLoader() = default;

// Loads one composer at a time, reusing an idle connection where there is one. An id without a
// record gives an empty map, not an error.
core::Result<ComposerMap> ComposerLoader::Load(const std::string& id) {
  std::unique_ptr<Conn> c = idle_.Take();
  if (!c) {
    c = std::make_unique<Conn>();
    if (auto err = c->db.Open(path_)) return err.Wrap("failed to open global database");
  }
  std::vector<std::string> params;
  // With a single id the SQL text is the same on each call and only the five parameters differ, so
  // a statement prepared by an earlier Load still fits.
  const std::string sql = ChunkQuery("key, value", {id}, 0, 1, true, {"bubbleId:", "composerConvHeaders:"}, params);
  if (!c->st && !(c->st = c->db.Prepare(sql))) {
    return core::Error::New("query failed: " + c->db.ErrMsg()).Wrap("failed to load composer chunk");
  }
  Tables t;
  auto err = c->db.Scan(c->st, params, [&](std::string_view k, std::string_view v) { DispatchRow(t, k, v); });
  // Returning here destroys the connection instead of putting it back, so one that failed is not
  // reused.
  if (err) return err.Wrap("failed to load composer chunk");
  MergeHeaderPages(t);
  AssembleComposerConversations(t);
  // Scan has already reset the statement, so the connection goes back without an open read.
  idle_.Put(std::move(c));
  return std::move(t.composers);
}

// Loads every readable composer record but no bubble rows, so a conversation holds just what the
// record has inline. With `with_header_pages`, paged header lists are filled in too.
core::Result<ComposerMap> LoadAllComposerData(const std::string& global_db, bool with_header_pages) {
  ReadOnlyDB db;
  if (auto err = db.Open(global_db)) return err.Wrap("failed to open global database");
  Tables t;
  // The upper bound swaps ':' for ';' as in ChunkQuery, which selects the whole prefix without
  // naming ids.
  auto err = db.ScanKV(
      "SELECT key, value FROM cursorDiskKV WHERE key >= 'composerData:' AND key < 'composerData;' AND value IS NOT NULL",
      {}, [&](std::string_view k, std::string_view v) { AddComposerRow(t, k, v); });
  if (err) return err.Wrap("failed to load composer data");
  if (with_header_pages) {
    err = db.ScanKV(
        "SELECT key, value FROM cursorDiskKV WHERE key >= 'composerConvHeaders:' AND key < 'composerConvHeaders;' "
        "AND value IS NOT NULL",
        {}, [&](std::string_view k, std::string_view v) { AddHeaderPage(t, k, v); });
    if (err) return err.Wrap("failed to load conversation header pages");
    MergeHeaderPages(t);
  }
  log::Debug("Loaded global composer data", {{"count", t.composers.size()}, {"withHeaderPages", with_header_pages}});
  return std::move(t.composers);
}

}  // namespace vellumark::providers::cursoride
