// The read side of the index: counts, single rows, listings, project
// summaries, stored text, full-text search and snippets.
#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "pkg/sessionindex/db.h"
#include "pkg/sessionindex/snippet.h"
#include "pkg/sessionindex/store.h"

namespace vellumark::sessionindex {

using core::Error;
using core::Result;
using detail::Conn;
using detail::Query;
using detail::Stmt;

namespace {

constexpr const char* kRowColumns =
    "project_id, project_name, agent, session_id, created_at, updated_at, user_turns, total_turns, "
    "slug, name, native_path, origin_cwd, size, mtime, index_version, indexed_at";

Session ReadRow(const Stmt& st) {
  Session s;
  s.ProjectID = st.Text(0);
  s.ProjectName = st.Text(1);
  s.Agent = st.Text(2);
  s.SessionID = st.Text(3);
  s.CreatedAt = st.Text(4);
  s.UpdatedAt = st.Text(5);
  s.UserTurns = st.Int(6);
  s.TotalTurns = st.Int(7);
  s.Slug = st.Text(8);
  s.Name = st.Text(9);
  s.NativePath = st.Text(10);
  s.OriginCwd = st.Text(11);
  s.Size = st.Int(12);
  s.Mtime = st.Int(13);
  s.IndexVersion = st.Int(14);
  s.IndexedAt = st.Text(15);
  return s;
}

Result<std::vector<Session>> ScanSessions(Stmt& st) {
  std::vector<Session> out;
  for (;;) {
    auto r = st.Step();
    if (!r.ok()) return r.error();
    if (!*r) return out;
    out.push_back(ReadRow(st));
  }
}

Result<int64_t> CountQuery(detail::Pool& pool, const std::string& sql, std::initializer_list<std::string_view> args) {
  auto lease = pool.Acquire();
  if (!lease.ok()) return lease.error();
  auto st = Query(**lease, sql);
  if (!st.ok()) return st.error();
  for (auto a : args) st->Bind(a);
  auto r = st->Step();
  if (!r.ok()) return r.error();
  return *r ? st->Int(0) : 0;
}

Result<std::optional<Session>> FirstRow(detail::Pool& pool, const std::string& sql,
                                        std::initializer_list<std::string_view> args) {
  auto lease = pool.Acquire();
  if (!lease.ok()) return lease.error();
  auto st = Query(**lease, sql);
  if (!st.ok()) return st.error();
  for (auto a : args) st->Bind(a);
  auto r = st->Step();
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<Session>();
  return std::optional<Session>(ReadRow(*st));
}

// Snippet queries name each session in their text, so their SQL varies with
// the number of sessions; statements for up to this many sessions stay
// cached (a screenful), larger ones are prepared for the call alone.
constexpr size_t kCachedSnippetArity = 128;
// Sessions per snippet statement, well inside SQLite's parameter limit.
constexpr size_t kSnippetChunk = 400;

}  // namespace

Result<int64_t> Store::Count() { return CountQuery(*pool_, "SELECT COUNT(*) FROM sessions WHERE deleted = 0", {}); }

Result<int64_t> Store::ProjectCount(std::string_view project_id) {
  return CountQuery(*pool_, "SELECT COUNT(DISTINCT project_id) FROM sessions WHERE project_id != ? AND deleted = 0",
                    {project_id});
}

Result<int64_t> Store::UnattributedCount(std::string_view project_id) {
  return CountQuery(*pool_, "SELECT COUNT(*) FROM sessions WHERE project_id = ? AND deleted = 0", {project_id});
}

Result<std::vector<std::string>> Store::KnownCwds() {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  auto st = Query(**lease, "SELECT DISTINCT origin_cwd FROM sessions WHERE origin_cwd != '' AND deleted = 0");
  if (!st.ok()) return st.error();
  std::vector<std::string> out;
  for (;;) {
    auto r = st->Step();
    if (!r.ok()) return r.error();
    if (!*r) return out;
    out.push_back(st->Text(0));
  }
}

Result<std::optional<Session>> Store::GetSession(std::string_view agent, std::string_view session_id) {
  static const std::string sql =
      std::string("SELECT ") + kRowColumns + " FROM sessions WHERE agent = ? AND session_id = ? AND deleted = 0";
  return FirstRow(*pool_, sql, {agent, session_id});
}

Result<std::optional<Session>> Store::GetSessionByID(std::string_view session_id) {
  static const std::string sql = std::string("SELECT ") + kRowColumns +
                                 " FROM sessions WHERE session_id = ? AND deleted = 0"
                                 " ORDER BY updated_at DESC, created_at DESC LIMIT 1";
  auto exact = FirstRow(*pool_, sql, {session_id});
  if (!exact.ok() || exact->has_value()) return exact;
  // Session links and the command line carry IDs in lower case, while some
  // agents record upper-case UUIDs: the row as recorded, however cased.
  static const std::string folded = std::string("SELECT ") + kRowColumns +
                                    " FROM sessions WHERE session_id = ? COLLATE NOCASE AND deleted = 0"
                                    " ORDER BY updated_at DESC, created_at DESC LIMIT 1";
  return FirstRow(*pool_, folded, {session_id});
}

Result<std::vector<Session>> Store::ListByProject(std::string_view project_id) {
  static const std::string sql = std::string("SELECT ") + kRowColumns +
                                 " FROM sessions WHERE project_id = ? AND deleted = 0"
                                 " ORDER BY updated_at DESC, created_at DESC";
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  auto st = Query(**lease, sql);
  if (!st.ok()) return st.error();
  st->Bind(project_id);
  return ScanSessions(*st);
}

Result<std::vector<ProjectSummary>> Store::ListProjects() {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  auto st = Query(**lease,
                  "SELECT project_id, project_name, agent, COUNT(*), MAX(updated_at) "
                  "FROM sessions WHERE deleted = 0 GROUP BY project_id, agent");
  if (!st.ok()) return st.error();
  std::vector<ProjectSummary> out;
  std::unordered_map<std::string, size_t> at;
  for (;;) {
    auto r = st->Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    std::string pid = st->Text(0);
    auto [it, fresh] = at.emplace(pid, out.size());
    if (fresh) {
      ProjectSummary p;
      p.ProjectID = pid;
      p.ProjectName = st->Text(1);
      out.push_back(std::move(p));
    }
    ProjectSummary& p = out[it->second];
    int64_t n = st->Int(3);
    p.Sessions += n;
    p.AgentCounts[st->Text(2)] += n;
    if (p.ProjectName.empty()) p.ProjectName = st->Text(1);
    std::string last = st->Text(4);
    if (last > p.LastActivity) p.LastActivity = std::move(last);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ProjectSummary& a, const ProjectSummary& b) { return a.LastActivity > b.LastActivity; });
  return out;
}

Result<std::map<std::string, std::vector<ProjectSessionKey>>> Store::ListAllSessionKeysByProject() {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  auto st = Query(**lease, "SELECT project_id, agent, session_id FROM sessions WHERE deleted = 0");
  if (!st.ok()) return st.error();
  std::map<std::string, std::vector<ProjectSessionKey>> out;
  for (;;) {
    auto r = st->Step();
    if (!r.ok()) return r.error();
    if (!*r) return out;
    out[st->Text(0)].push_back({st->Text(1), st->Text(2)});
  }
}

Result<std::string> Store::SessionBody(std::string_view agent, std::string_view session_id) {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  {
    auto st = Query(**lease,
                    "SELECT f.body FROM sessions s JOIN sessions_fts f ON f.rowid = s.fts_rowid "
                    "WHERE s.agent = ? AND s.session_id = ?");
    if (!st.ok()) return st.error();
    st->Bind(agent).Bind(session_id);
    auto r = st->Step();
    if (!r.ok()) return r.error();
    if (*r) return st->Text(0);
  }
  // Rows written before the rowid was kept are found by key.
  auto st = Query(**lease, "SELECT body FROM sessions_fts WHERE agent = ? AND session_id = ?");
  if (!st.ok()) return st.error();
  st->Bind(agent).Bind(session_id);
  auto r = st->Step();
  if (!r.ok()) return r.error();
  return *r ? st->Text(0) : std::string();
}

Result<std::vector<Session>> Store::Search(std::string_view match, std::string_view project_id) {
  return SearchContext(core::Context::Background(), match, project_id);
}

namespace {

// A read transaction, so that the steps of one search see one snapshot.
class ReadTx {
 public:
  explicit ReadTx(Conn& c) : c_(c) {}
  ~ReadTx() {
    if (open_ && !sqlite3_get_autocommit(c_.db())) c_.Exec("ROLLBACK");
  }
  Error Begin() {
    if (auto e = c_.Exec("BEGIN")) return e;
    open_ = true;
    return {};
  }
  Error Commit() {
    open_ = false;
    return c_.Exec("COMMIT");
  }

 private:
  Conn& c_;
  bool open_ = false;
};

constexpr size_t kSearchLimit = 500;

}  // namespace

Result<std::vector<Session>> Store::SearchContext(const core::Context& ctx, std::string_view match,
                                                  std::string_view project_id) {
  // The full-text rowids that match are read on their own, the bare cost of
  // the expression; the live rows are then walked newest first through an
  // index and the walk stops at the limit. A join would have SQLite sort
  // every matching row with all its columns only to keep 500. Rows written
  // before the rowid was kept are matched by key where the walk meets them.
  if (ctx.Done()) return ctx.Err();
  // An empty expression (a query without letters or digits) matches nothing.
  if (match.empty()) return std::vector<Session>();
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  Conn& c = **lease;
  detail::CancelGuard guard(ctx, c);
  ReadTx tx(c);
  if (auto e = tx.Begin()) return detail::CancelAware(ctx, e);

  std::vector<int64_t> matched;
  {
    auto st = Query(c, "SELECT rowid FROM sessions_fts WHERE sessions_fts MATCH ?");
    if (!st.ok()) return st.error();
    st->Bind(match);
    for (;;) {
      auto r = st->Step();
      if (!r.ok()) return detail::CancelAware(ctx, r.error());
      if (!*r) break;
      matched.push_back(st->Int(0));
    }
  }
  std::sort(matched.begin(), matched.end());

  std::vector<int64_t> picked;
  {
    auto st = [&]() -> Result<Stmt> {
      if (!project_id.empty()) {
        return Query(c,
                     "SELECT rowid, fts_rowid FROM sessions WHERE project_id = ? AND deleted = 0"
                     " ORDER BY updated_at DESC");
      }
      auto indexed = Query(c,
                           "SELECT rowid, fts_rowid FROM sessions INDEXED BY idx_sessions_live_recent"
                           " WHERE deleted = 0 ORDER BY updated_at DESC");
      if (indexed.ok()) return indexed;
      // An index the migration could not create: the same walk, sorted.
      return Query(c, "SELECT rowid, fts_rowid FROM sessions WHERE deleted = 0 ORDER BY updated_at DESC");
    }();
    if (!st.ok()) return st.error();
    if (!project_id.empty()) st->Bind(project_id);
    while (picked.size() < kSearchLimit) {
      auto r = st->Step();
      if (!r.ok()) return detail::CancelAware(ctx, r.error());
      if (!*r) break;
      if (!st->IsNull(1)) {
        if (std::binary_search(matched.begin(), matched.end(), st->Int(1))) picked.push_back(st->Int(0));
        continue;
      }
      if (ctx.Done()) return ctx.Err();
      auto legacy = Query(c,
                          "SELECT 1 FROM sessions s WHERE s.rowid = ?2 AND EXISTS (SELECT 1 FROM sessions_fts"
                          " WHERE sessions_fts MATCH ?1 AND sessions_fts.agent = s.agent"
                          " AND sessions_fts.session_id = s.session_id)");
      if (!legacy.ok()) return legacy.error();
      legacy->Bind(match).Bind(st->Int(0));
      auto hit = legacy->Step();
      if (!hit.ok()) return detail::CancelAware(ctx, hit.error());
      if (*hit) picked.push_back(st->Int(0));
    }
  }

  static const std::string by_rowid = std::string("SELECT ") + kRowColumns + " FROM sessions WHERE rowid = ?";
  std::vector<Session> out;
  out.reserve(picked.size());
  for (int64_t rowid : picked) {
    auto st = Query(c, by_rowid);
    if (!st.ok()) return st.error();
    st->Bind(rowid);
    auto r = st->Step();
    if (!r.ok()) return detail::CancelAware(ctx, r.error());
    if (*r) out.push_back(ReadRow(*st));
  }
  if (auto e = tx.Commit()) return detail::CancelAware(ctx, e);
  return out;
}

Result<SnippetMap> Store::Snippets(std::string_view match, const std::vector<Session>& sessions) {
  return SnippetsContext(core::Context::Background(), match, sessions);
}

namespace {

std::string Placeholders(size_t n, const char* one, const char* sep) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += one;
  }
  return out;
}

// Runs a snippet statement and files its rows.
Error CollectSnippets(const core::Context& ctx, Stmt& st, SnippetMap& out) {
  for (;;) {
    auto r = st.Step();
    if (!r.ok()) return detail::CancelAware(ctx, r.error());
    if (!*r) return {};
    out[FingerprintKey(st.Text(0), st.Text(1))] = st.Text(2);
  }
}

const SnippetArgs kSnippetArgs{"\x02", "\x03", "…", 12};

constexpr const char* kSnippetSelect =
    "SELECT agent, session_id, linear_snippet(sessions_fts, 3, char(2), char(3), '…', 12) FROM sessions_fts "
    "WHERE sessions_fts MATCH ? AND ";

}  // namespace

Result<SnippetMap> Store::SnippetsContext(const core::Context& ctx, std::string_view match,
                                          const std::vector<Session>& sessions) {
  SnippetMap out;
  if (match.empty() || sessions.empty()) return out;
  std::vector<const Session*> keys;
  std::set<std::string> seen;
  for (const auto& s : sessions) {
    if (seen.insert(FingerprintKey(s.Agent, s.SessionID)).second) keys.push_back(&s);
  }
  if (ctx.Done()) return ctx.Err();
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  detail::CancelGuard guard(ctx, **lease);
  std::unique_ptr<DirectSnippets> direct = DirectSnippets::Prepare((*lease)->db(), match);
  // Testing the key columns of every row the expression matches means
  // reading each one's stored columns, which for a common word is most of
  // the table. So the full-text rowids of the asked-for sessions are looked
  // up first (primary-key probes) and the snippet query tests rowids only;
  // rows written before the rowid was kept are matched by key.
  for (size_t from = 0; from < keys.size(); from += kSnippetChunk) {
    size_t n = std::min(kSnippetChunk, keys.size() - from);
    bool cache = n <= kCachedSnippetArity;
    std::vector<int64_t> rowids;
    std::vector<const Session*> legacy;
    {
      auto st = Query(**lease,
                      "SELECT agent, session_id, fts_rowid FROM sessions WHERE deleted = 0 AND (" +
                          Placeholders(n, "(agent = ? AND session_id = ?)", " OR ") + ")",
                      cache);
      if (!st.ok()) return st.error();
      for (size_t i = 0; i < n; ++i) st->Bind(keys[from + i]->Agent).Bind(keys[from + i]->SessionID);
      std::set<std::string> legacy_keys;
      for (;;) {
        auto r = st->Step();
        if (!r.ok()) return detail::CancelAware(ctx, r.error());
        if (!*r) break;
        if (st->IsNull(2)) {
          legacy_keys.insert(FingerprintKey(st->Text(0), st->Text(1)));
        } else {
          rowids.push_back(st->Int(2));
        }
      }
      for (size_t i = 0; i < n; ++i) {
        if (legacy_keys.count(FingerprintKey(keys[from + i]->Agent, keys[from + i]->SessionID))) {
          legacy.push_back(keys[from + i]);
        }
      }
    }
    if (!rowids.empty() && direct) {
      // Each row's stored text, tokenized here (see DirectSnippets).
      for (int64_t id : rowids) {
        if (ctx.Done()) return ctx.Err();
        auto st = Query(**lease, "SELECT agent, session_id, name, body FROM sessions_fts WHERE rowid = ?");
        if (!st.ok()) return st.error();
        st->Bind(id);
        auto r = st->Step();
        if (!r.ok()) return detail::CancelAware(ctx, r.error());
        if (*r) {
          auto snip = direct->Snippet(st->TextView(2), st->TextView(3), kSnippetArgs);
          if (!snip.ok()) return snip.error();
          if (*snip) out[FingerprintKey(st->TextView(0), st->TextView(1))] = std::move(**snip);
        }
      }
    } else if (!rowids.empty()) {
      // A prefix term costs a merge over the whole table for every rowid
      // the engine is asked about; hidden behind "+", the rowids are tested
      // on the rows of one pass instead.
      const bool one_pass = match.find('*') != std::string_view::npos;
      auto st = Query(**lease,
                      std::string(kSnippetSelect) + (one_pass ? "+rowid IN (" : "rowid IN (") +
                          Placeholders(rowids.size(), "?", ",") + ")",
                      rowids.size() <= kCachedSnippetArity);
      if (!st.ok()) return st.error();
      st->Bind(match);
      for (int64_t id : rowids) st->Bind(id);
      if (auto e = CollectSnippets(ctx, *st, out)) return e;
    }
    if (!legacy.empty()) {
      auto st = Query(**lease,
                      std::string(kSnippetSelect) + "(" +
                          Placeholders(legacy.size(), "(agent = ? AND session_id = ?)", " OR ") + ")",
                      false);
      if (!st.ok()) return st.error();
      st->Bind(match);
      for (const Session* s : legacy) st->Bind(s->Agent).Bind(s->SessionID);
      if (auto e = CollectSnippets(ctx, *st, out)) return e;
    }
  }
  return out;
}

}  // namespace vellumark::sessionindex
