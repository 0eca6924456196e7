// The read side of the index: counts, single rows, listings, project
// summaries, stored text, full-text search and snippets.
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

// The column list with every name prefixed by `alias` and a point.
std::string prefixed(std::string_view alias) {
  std::string out;
  std::string_view cols = kRowColumns;
  while (!cols.empty()) {
    size_t comma = cols.find(',');
    std::string_view name = cols.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!out.empty()) out += ", ";
    out.append(alias).append(".").append(name);
    if (comma == std::string_view::npos) break;
    cols.remove_prefix(comma + 1);
  }
  return out;
}

Session readRow(const Stmt& st) {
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

Result<std::vector<Session>> scanSessions(Stmt& st) {
  std::vector<Session> out;
  for (;;) {
    auto r = st.Step();
    if (!r.ok()) return r.error();
    if (!*r) return out;
    out.push_back(readRow(st));
  }
}

Result<int64_t> countQuery(detail::Pool& pool, const std::string& sql, std::initializer_list<std::string_view> args) {
  auto lease = pool.Acquire();
  if (!lease.ok()) return lease.error();
  auto st = Query(**lease, sql);
  if (!st.ok()) return st.error();
  for (auto a : args) st->Bind(a);
  auto r = st->Step();
  if (!r.ok()) return r.error();
  return *r ? st->Int(0) : 0;
}

Result<std::optional<Session>> firstRow(detail::Pool& pool, const std::string& sql,
                                        std::initializer_list<std::string_view> args) {
  auto lease = pool.Acquire();
  if (!lease.ok()) return lease.error();
  auto st = Query(**lease, sql);
  if (!st.ok()) return st.error();
  for (auto a : args) st->Bind(a);
  auto r = st->Step();
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<Session>();
  return std::optional<Session>(readRow(*st));
}

// Snippet queries name each session in their text, so their SQL varies with
// the number of sessions; statements for up to this many sessions stay
// cached (a screenful), larger ones are prepared for the call alone.
constexpr size_t kCachedSnippetArity = 128;
// Sessions per snippet statement, well inside SQLite's parameter limit.
constexpr size_t kSnippetChunk = 400;

}  // namespace

Result<int64_t> Store::Count() { return countQuery(*pool_, "SELECT COUNT(*) FROM sessions WHERE deleted = 0", {}); }

Result<int64_t> Store::ProjectCount(std::string_view project_id) {
  return countQuery(*pool_, "SELECT COUNT(DISTINCT project_id) FROM sessions WHERE project_id != ? AND deleted = 0",
                    {project_id});
}

Result<int64_t> Store::UnattributedCount(std::string_view project_id) {
  return countQuery(*pool_, "SELECT COUNT(*) FROM sessions WHERE project_id = ? AND deleted = 0", {project_id});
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
  return firstRow(*pool_, sql, {agent, session_id});
}

Result<std::optional<Session>> Store::GetSessionByID(std::string_view session_id) {
  static const std::string sql = std::string("SELECT ") + kRowColumns +
                                 " FROM sessions WHERE session_id = ? AND deleted = 0"
                                 " ORDER BY updated_at DESC, created_at DESC LIMIT 1";
  auto exact = firstRow(*pool_, sql, {session_id});
  if (!exact.ok() || exact->has_value()) return exact;
  // Session links and the command line carry IDs in lower case, while some
  // agents record upper-case UUIDs: the row as recorded, however cased.
  static const std::string folded = std::string("SELECT ") + kRowColumns +
                                    " FROM sessions WHERE session_id = ? COLLATE NOCASE AND deleted = 0"
                                    " ORDER BY updated_at DESC, created_at DESC LIMIT 1";
  return firstRow(*pool_, folded, {session_id});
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
  return scanSessions(*st);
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

Result<std::vector<Session>> Store::SearchContext(const core::Context& ctx, std::string_view match,
                                                  std::string_view project_id) {
  // Rows are selected by the full-text rowids that match, so the full-text
  // bodies are never loaded; only rows written before the rowid was kept
  // fall back to matching by key.
  static const std::string base = "SELECT " + prefixed("s") +
                                  " FROM sessions s"
                                  " WHERE s.deleted = 0 AND ("
                                  "s.fts_rowid IN (SELECT rowid FROM sessions_fts WHERE sessions_fts MATCH ?1)"
                                  " OR (s.fts_rowid IS NULL AND EXISTS (SELECT 1 FROM sessions_fts WHERE sessions_fts MATCH ?1"
                                  " AND sessions_fts.agent = s.agent AND sessions_fts.session_id = s.session_id)))";
  static const std::string all = base + " ORDER BY s.updated_at DESC LIMIT 500";
  static const std::string scoped = base + " AND s.project_id = ?2 ORDER BY s.updated_at DESC LIMIT 500";
  if (ctx.Done()) return ctx.Err();
  // An empty expression (a query without letters or digits) matches nothing.
  if (match.empty()) return std::vector<Session>();
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  detail::CancelGuard guard(ctx, **lease);
  auto st = Query(**lease, project_id.empty() ? all : scoped);
  if (!st.ok()) return st.error();
  st->Bind(match);
  if (!project_id.empty()) st->Bind(project_id);
  auto rows = scanSessions(*st);
  if (!rows.ok()) return detail::CancelAware(ctx, rows.error());
  return rows;
}

Result<SnippetMap> Store::Snippets(std::string_view match, const std::vector<Session>& sessions) {
  return SnippetsContext(core::Context::Background(), match, sessions);
}

namespace {

std::string placeholders(size_t n, const char* one, const char* sep) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += one;
  }
  return out;
}

// Runs a snippet statement and files its rows.
Error collectSnippets(const core::Context& ctx, Stmt& st, SnippetMap& out) {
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
                          placeholders(n, "(agent = ? AND session_id = ?)", " OR ") + ")",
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
                          placeholders(rowids.size(), "?", ",") + ")",
                      rowids.size() <= kCachedSnippetArity);
      if (!st.ok()) return st.error();
      st->Bind(match);
      for (int64_t id : rowids) st->Bind(id);
      if (auto e = collectSnippets(ctx, *st, out)) return e;
    }
    if (!legacy.empty()) {
      auto st = Query(**lease,
                      std::string(kSnippetSelect) + "(" +
                          placeholders(legacy.size(), "(agent = ? AND session_id = ?)", " OR ") + ")",
                      false);
      if (!st.ok()) return st.error();
      st->Bind(match);
      for (const Session* s : legacy) st->Bind(s->Agent).Bind(s->SessionID);
      if (auto e = collectSnippets(ctx, *st, out)) return e;
    }
  }
  return out;
}

}  // namespace vellumark::sessionindex
