#include "pkg/sessionindex/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <tuple>

#include "pkg/core/home.h"
#include "pkg/log/log.h"
#include "pkg/sessionindex/build.h"
#include "pkg/sessionindex/db.h"
#include "pkg/sessionindex/ftsparts.h"
#include "pkg/sessionindex/recovery.h"
#include "pkg/spi/provider.h"

namespace vellumark::sessionindex {

namespace fs = std::filesystem;
using core::Error;
using core::Result;
using detail::Conn;
using detail::Query;
using detail::Stmt;

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  project_id    TEXT NOT NULL,
  project_name  TEXT,
  agent         TEXT NOT NULL,
  session_id    TEXT NOT NULL,
  created_at    TEXT,
  updated_at    TEXT,
  user_turns    INTEGER,
  total_turns   INTEGER,
  slug          TEXT,
  name          TEXT,
  native_path   TEXT,
  origin_cwd    TEXT,
  size          INTEGER,
  mtime         INTEGER,
  index_version INTEGER,
  indexed_at    TEXT,
  fts_rowid     INTEGER,
  PRIMARY KEY (agent, session_id)
);
CREATE INDEX IF NOT EXISTS idx_sessions_project_recent ON sessions(project_id, updated_at, created_at);
CREATE TABLE IF NOT EXISTS sync_cache (
  agent       TEXT NOT NULL,
  folder      TEXT NOT NULL,
  fingerprint BLOB NOT NULL,
  results     BLOB NOT NULL,
  PRIMARY KEY (agent, folder)
);
CREATE VIRTUAL TABLE IF NOT EXISTS sessions_fts USING fts5(
  session_id UNINDEXED,
  agent UNINDEXED,
  name,
  body
);
)sql";

constexpr const char* kMigrations[] = {
    "ALTER TABLE sessions ADD COLUMN index_version INTEGER DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN fts_rowid INTEGER",
    "ALTER TABLE sessions ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0",
    "DROP INDEX IF EXISTS idx_sessions_project",
    // Search walks the live rows newest first and stops at its limit; the
    // index holds all that walk reads.
    "CREATE INDEX IF NOT EXISTS idx_sessions_live_recent ON sessions(updated_at, fts_rowid, deleted) WHERE deleted = 0",
};

const std::string kSessionUpsert =
    "INSERT OR REPLACE INTO sessions (project_id, project_name, agent, session_id, created_at, "
    "updated_at, user_turns, total_turns, slug, name, native_path, origin_cwd, size, mtime, "
    "index_version, indexed_at, fts_rowid) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const std::string kExistingLookup =
    "SELECT fts_rowid, deleted, project_id FROM sessions WHERE agent = ? AND session_id = ?";
const std::string kFtsHasBody =
    "SELECT 1 FROM sessions_fts WHERE rowid = ? AND agent = ? AND session_id = ? AND body <> ''";
const std::string kFingerprintRefresh =
    "UPDATE sessions SET size = ?, mtime = ?, index_version = ?, indexed_at = ? WHERE agent = ? AND session_id = ?";
// The key columns are checked too, so that a stale rowid can never remove
// another session's text.
const std::string kFtsDeleteByRowid =
    "DELETE FROM sessions_fts WHERE rowid = ? AND agent = ? AND session_id = ?";
const std::string kFtsDeleteByKey = "DELETE FROM sessions_fts WHERE agent = ? AND session_id = ?";
const std::string kFtsInsert = "INSERT INTO sessions_fts (session_id, agent, name, body) VALUES (?,?,?,?)";
const std::string kFtsSameText =
    "SELECT 1 FROM sessions_fts WHERE rowid = ? AND agent = ? AND session_id = ? AND name IS ? AND body IS ?";

// While threads build a new index's full-text table (detail::FtsParts), its
// writer keeps the text in the table's content directly and hands the
// terms to them: these statements read and clear that content as the ones
// above read and clear the table.
const std::string kContentHasBody =
    "SELECT 1 FROM sessions_fts_content WHERE id = ? AND c1 = ? AND c0 = ? AND c3 <> ''";
const std::string kContentSameText =
    "SELECT 1 FROM sessions_fts_content WHERE id = ? AND c1 = ? AND c0 = ? AND c2 IS ? AND c3 IS ?";
const std::string kContentByRowid = "SELECT id, c2, c3 FROM sessions_fts_content WHERE id = ? AND c1 = ? AND c0 = ?";
const std::string kContentByKey = "SELECT id, c2, c3 FROM sessions_fts_content WHERE c1 = ? AND c0 = ?";
const std::string kContentDelete = "DELETE FROM sessions_fts_content WHERE id = ?";
const std::string kContentInsert = "INSERT INTO sessions_fts_content (c0, c1, c2, c3) VALUES (?,?,?,?)";

// FTS5 merges a level's segments once it holds this many (its default is
// 4). Merging less eagerly makes every write cheaper: a full reindex, whose
// single writer sets its pace, runs about 10 % faster and peaks about 40 MB
// lower, while searches over the few more segments stay as fast.
constexpr int kFtsAutomerge = 16;

// The setting lives in the index's own table: a writer's store writes it
// when the index does not have it yet (a reader never waits for the write
// lock for it).
void EnsureFtsAutomerge(Conn& c) {
  {
    auto st = Query(c, "SELECT v FROM sessions_fts_config WHERE k = 'automerge'", false);
    if (!st.ok()) return;
    auto row = st->Step();
    if (row.ok() && *row && !st->IsNull(0) && st->Int(0) == kFtsAutomerge) return;
  }
  const std::string set =
      fmt::format("INSERT INTO sessions_fts(sessions_fts, rank) VALUES('automerge', {})", kFtsAutomerge);
  if (auto e = c.Exec(set.c_str())) {
    log::Debug("sessionindex: merge setting left as it was", {{"error", e}});
  }
}

Error EnsureSchema(Conn& c) {
  if (auto e = c.Exec(kSchema)) return e.Wrap("executing schema");
  for (const char* m : kMigrations) {
    if (auto e = c.Exec(m)) {
      log::Debug("sessionindex: migration step skipped", {{"stmt", m}, {"error", e}});
    }
  }
  return {};
}

// A write transaction that takes the write lock at once. A deferred one
// would read a snapshot first and then fail with SQLITE_BUSY_SNAPSHOT (which
// the busy time-out does not wait out) whenever another process committed in
// between; worse, the existence check of an upsert would be made on a
// snapshot another writer may already have changed.
class WriteTx {
 public:
  explicit WriteTx(Conn& c) : c_(c) {}
  ~WriteTx() {
    if (open_) Rollback();
  }
  Error Begin() {
    auto s = Query(c_, "BEGIN IMMEDIATE");
    if (!s.ok()) return s.error();
    if (auto e = s->Run()) return e;
    open_ = true;
    return {};
  }
  Error Commit() {
    auto s = Query(c_, "COMMIT");
    if (!s.ok()) return s.error();
    if (auto e = s->Run()) return e;
    open_ = false;
    return {};
  }
  void Rollback() {
    open_ = false;
    // SQLite may already have rolled back on its own after some errors.
    if (sqlite3_get_autocommit(c_.db())) return;
    c_.Exec("ROLLBACK");
  }

 private:
  Conn& c_;
  bool open_ = false;
};

struct ExistingRow {
  std::optional<int64_t> fts_rowid;
  bool deleted = false;
  bool found = false;
  std::string project_id;
};

Result<ExistingRow> LookupExisting(Conn& c, const Session& s) {
  auto st = Query(c, kExistingLookup);
  if (!st.ok()) return st.error();
  st->Bind(s.Agent).Bind(s.SessionID);
  auto r = st->Step();
  if (!r.ok()) return r.error();
  ExistingRow row;
  if (!*r) return row;
  row.found = true;
  if (!st->IsNull(0)) row.fts_rowid = st->Int(0);
  row.deleted = st->Int(1) != 0;
  row.project_id = st->Text(2);
  return row;
}

// Whether a stored row is worth more than a metadata-only one: it was filed
// under a project and holds conversation text.
Result<bool> HasProjectAndBody(Conn& c, const Session& s, const ExistingRow& existing, detail::FtsParts* parts) {
  if (!existing.fts_rowid || existing.project_id.empty() || existing.project_id == kUnknownProject) return false;
  auto st = Query(c, parts ? kContentHasBody : kFtsHasBody);
  if (!st.ok()) return st.error();
  st->Bind(*existing.fts_rowid).Bind(s.Agent).Bind(s.SessionID);
  auto hit = st->Step();
  if (!hit.ok()) return hit.error();
  return *hit;
}

// Removes a session's full-text row: the one at `rowid` when the row knows
// it, else every one of its key.
Error ClearFtsRow(Conn& c, detail::FtsParts* parts, std::optional<int64_t> rowid, std::string_view agent,
                  std::string_view session_id) {
  if (!parts) {
    auto st = Query(c, rowid ? kFtsDeleteByRowid : kFtsDeleteByKey);
    if (!st.ok()) return st.error();
    if (rowid) st->Bind(*rowid);
    return st->Bind(agent).Bind(session_id).Run();
  }
  std::vector<std::tuple<int64_t, std::string, std::string>> found;
  {
    auto st = Query(c, rowid ? kContentByRowid : kContentByKey);
    if (!st.ok()) return st.error();
    if (rowid) st->Bind(*rowid);
    st->Bind(agent).Bind(session_id);
    for (;;) {
      auto r = st->Step();
      if (!r.ok()) return r.error();
      if (!*r) break;
      found.emplace_back(st->Int(0), st->Text(1), st->Text(2));
    }
  }
  for (const auto& [id, name, body] : found) {
    if (!parts->Owns(id)) {
      // Indexed by the writer itself before the threads started.
      auto st = Query(c, kFtsDeleteByRowid);
      if (!st.ok()) return st.error();
      if (Error e = st->Bind(id).Bind(agent).Bind(session_id).Run()) return e;
      continue;
    }
    auto st = Query(c, kContentDelete);
    if (!st.ok()) return st.error();
    if (Error e = st->Bind(id).Run()) return e;
    if (Error e = parts->Remove(id, name, body)) return e;
  }
  return {};
}

// With `take_body` (the row's own body), the full-text threads take the
// body instead of a copy; with `handed_texts`, a large one too, up to that
// many of them being indexed at once.
Error UpsertOne(Conn& c, const Session& s, detail::FtsParts* parts, std::string* take_body, size_t handed_texts) {
  // The lookup runs even for rows the writer marked new: its knowledge was
  // gathered outside this transaction, and skipping the check would let a
  // concurrent writer's full-text row linger as a duplicate or would replace
  // a tombstone written meanwhile. It is one primary-key probe.
  auto existing = LookupExisting(c, s);
  if (!existing.ok()) return existing.error().Wrap("look up existing session");
  std::optional<int64_t> kept_rowid;
  if (existing->found) {
    if (existing->deleted) return {};
    if (s.MetadataOnly) {
      auto keep = HasProjectAndBody(c, s, *existing, parts);
      if (!keep.ok()) return keep.error().Wrap("read stored body");
      if (*keep) {
        // The next pass then sees the session as unchanged instead of
        // failing to read it again.
        auto st = Query(c, kFingerprintRefresh);
        if (!st.ok()) return st.error().Wrap("refresh fingerprint");
        st->Bind(s.Size).Bind(s.Mtime).Bind(s.IndexVersion).Bind(s.IndexedAt).Bind(s.Agent).Bind(s.SessionID);
        if (auto e = st->Run()) return e.Wrap("refresh fingerprint");
        return {};
      }
    }
    if (existing->fts_rowid) {
      // An unchanged title and body keep their full-text row: re-indexing
      // them would only tokenize the same text twice (out and back in).
      auto same = Query(c, parts ? kContentSameText : kFtsSameText);
      if (!same.ok()) return same.error().Wrap("compare fts row");
      same->Bind(*existing->fts_rowid).Bind(s.Agent).Bind(s.SessionID).Bind(s.Name).Bind(s.Body);
      auto hit = same->Step();
      if (!hit.ok()) return hit.error().Wrap("compare fts row");
      if (*hit) kept_rowid = existing->fts_rowid;
    }
    if (!kept_rowid) {
      if (auto e = ClearFtsRow(c, parts, existing->fts_rowid, s.Agent, s.SessionID)) {
        return e.Wrap(existing->fts_rowid ? "clear fts row by rowid" : "clear legacy fts row");
      }
    }
  }
  int64_t rowid = 0;
  if (kept_rowid) {
    rowid = *kept_rowid;
  } else {
    const bool hand_over = parts && take_body && handed_texts > 0;
    if (hand_over && s.Name.size() + s.Body.size() > detail::kFtsLargeTextBytes) {
      // Large texts handed over before may still be being indexed: this
      // one's copies are written beside fewer than `handed_texts` of them.
      if (auto e = parts->WaitHandedBelow(handed_texts)) return e.Wrap("insert fts row");
    }
    // The content table numbers rows as the full-text table would.
    auto st = Query(c, parts ? kContentInsert : kFtsInsert);
    if (!st.ok()) return st.error().Wrap("insert fts row");
    st->Bind(s.SessionID).Bind(s.Agent).Bind(s.Name).Bind(s.Body);
    if (auto e = st->Run()) return e.Wrap("insert fts row");
    rowid = sqlite3_last_insert_rowid(c.db());
    if (rowid == 0) return Error::New("read fts rowid: no row inserted");
    if (parts) {
      auto e = hand_over   ? parts->HandOver(rowid, s.Name, std::move(*take_body))
               : take_body ? parts->AddOwned(rowid, s.Name, std::move(*take_body))
                           : parts->Add(rowid, s.Name, s.Body);
      if (e) return e.Wrap("insert fts row");
    }
  }
  auto st = Query(c, kSessionUpsert);
  if (!st.ok()) return st.error().Wrap("upsert session row");
  st->Bind(s.ProjectID)
      .Bind(s.ProjectName)
      .Bind(s.Agent)
      .Bind(s.SessionID)
      .Bind(s.CreatedAt)
      .Bind(s.UpdatedAt)
      .Bind(s.UserTurns)
      .Bind(s.TotalTurns)
      .Bind(s.Slug)
      .Bind(s.Name)
      .Bind(s.NativePath)
      .Bind(s.OriginCwd)
      .Bind(s.Size)
      .Bind(s.Mtime)
      .Bind(s.IndexVersion)
      .Bind(s.IndexedAt)
      .Bind(rowid);
  if (auto e = st->Run()) return e.Wrap("upsert session row");
  return {};
}

// The absolute path with its directory resolved through symbolic links, so
// that every store of this process names one file the same way.
std::string ResolvePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) abs = fs::path(path);
  fs::path dir = fs::weakly_canonical(abs.parent_path(), ec);
  if (ec) dir = abs.parent_path();
  return (dir / abs.filename()).string();
}

// The default index directory holds the index of every conversation; it is
// made owner-only even when something else created it with wider rights.
void TightenDefaultDir(const std::string& path) {
  auto def = DefaultPath();
  if (!def.ok()) return;
  std::string dir = fs::path(path).parent_path().string();
  if (dir != fs::path(ResolvePath(*def)).parent_path().string()) return;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) == 0) return;
  chmod(dir.c_str(), st.st_mode & 0700);
}

}  // namespace

std::string FingerprintKey(std::string_view agent, std::string_view session_id) {
  std::string k;
  k.reserve(agent.size() + 1 + session_id.size());
  k.append(agent);
  k.push_back('\0');
  k.append(session_id);
  return k;
}

Result<std::string> DefaultPath() {
  std::string home = core::HomeDir();
  if (home.empty()) {
    return Error::New("home directory is not set").Wrap("failed to resolve home directory");
  }
  return (fs::path(home) / ".vellumark" / "sessions.db").string();
}

bool IndexFileExists() {
  auto path = DefaultPath();
  struct stat st;
  return path.ok() && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Store::Store(std::string path, std::unique_ptr<detail::Pool> pool)
    : path_(std::move(path)), pool_(std::move(pool)) {}

Store::~Store() { Close(); }

Error Store::Close() {
  if (!pool_) return {};
  Error e = pool_->Close();
  bool was_in_place = false;
  if (registered_) {
    detail::OpenRegistry::Remove(path_);
    registered_ = false;
    was_in_place = true;
  }
  if (build_) {
    if (Error be = LeaveBuild(std::move(build_)); be && !e) e = be;
    build_.reset();
  }
  // No command leaves a file it found damaged for the next one to meet:
  // the last store of this process on it sets it aside (with every
  // connection closed, as the move's locks require).
  if (was_in_place && pool_->AllClosed() && detail::NotedDamaged(path_)) {
    if (Error se = SetAsideDamaged(path_)) log::Debug("sessions.db: damaged index left in place", {{"error", se}});
  }
  return e;
}

bool Store::Damaged() const { return detail::NotedDamaged(path_); }

namespace {

void SayMovedAside(const std::string& moved_to) {
  const std::string line =
      fmt::format("⚠️  The session index was damaged; moved it to {}. It is rebuilt from the agents' sessions.\n",
                  moved_to);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Error Store::SetAsideDamaged(const std::string& raw_path) {
  const std::string path = ResolvePath(raw_path);
  if (!detail::NotedDamaged(path)) return {};  // never damaged, or set aside already
  detail::RecoveryOutcome moved;
  if (!detail::OpenRegistry::RunIfUnused(path, [&] { moved = detail::MoveAside(path); })) {
    return Error::New("sessions.db is damaged and still open in this process");
  }
  if (moved.action != detail::RecoveryAction::kMovedAside) {
    return moved.err ? moved.err : Error::New("sessions.db is damaged and open in another process");
  }
  detail::ForgetDamaged(path);
  log::Warn("sessions.db is damaged; moved it aside and starting a fresh index", {{"moved_to", moved.moved_to}});
  SayMovedAside(moved.moved_to);
  // Only the tombstones are the index's own: deleted sessions stay deleted.
  // An index left with none is built anew by the next full pass.
  auto fresh = OpenWith(path, 1);
  if (!fresh.ok()) return fresh.error();
  if (Error e = (*fresh)->SalvageTombstones(moved.moved_to)) {
    log::Warn("sessions.db: could not carry deleted sessions over from the corrupt index",
              {{"path", moved.moved_to}, {"error", e}});
  }
  return (*fresh)->Close();
}

Error Store::Wrote(Error e) {
  if (e && build_) build_->Poison(e);
  return e;
}

namespace {

// Builds under way in this process, by index path, with their open stores.
struct BuildEntry {
  std::shared_ptr<detail::SideBuild> build;
  int stores = 0;
};
std::mutex& BuildsMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, BuildEntry>& Builds() {
  static std::map<std::string, BuildEntry> m;
  return m;
}

// Tokenizing is most of what the single writer of a new index does: spread
// over threads, it keeps up with the sessions' readers. Half the threads the
// run may use, at most four: the readers need the rest. A run held to one
// thread (VELLUMARK_WORKERS=1) keeps the writer alone. They start once the
// index has grown enough for them to pay.
void PlanFtsParts(detail::SideBuild& build) {
  if (!detail::FtsPartsSupported()) return;
  const int workers = spi::SessionWorkerCount();
  if (workers <= 1) return;
  const int count = std::clamp(workers / 2, 1, 4);
  auto start = [side = build.side(), count]() -> std::unique_ptr<detail::FtsParts> {
    auto parts =
        detail::FtsParts::Start(side, count, detail::FtsParts::BuildSettings(detail::kBuildFtsPageSize));
    if (!parts.ok()) {
      log::Debug("sessionindex: full-text index built by the writer alone", {{"error", parts.error()}});
      return nullptr;
    }
    return std::move(*parts);
  };
  build.SetPartsStarter(std::move(start), count);
}

const std::string kMergeSelect =
    "SELECT s.project_id, s.project_name, s.agent, s.session_id, s.created_at, s.updated_at, s.user_turns, "
    "s.total_turns, s.slug, s.name, s.native_path, s.origin_cwd, s.size, s.mtime, s.index_version, s.indexed_at, "
    "f.body FROM sessions s LEFT JOIN sessions_fts f ON f.rowid = s.fts_rowid AND f.agent = s.agent AND "
    "f.session_id = s.session_id WHERE s.deleted = 0 ORDER BY s.rowid";
// Rows and body bytes per transaction while merging a build.
constexpr size_t kMergeRows = 200;
constexpr size_t kMergeBytes = 32u << 20;

}  // namespace

int ReadersBesideFullText(int threads, int full_text_threads) {
  // Readers on every core beside those threads held each other up (allocator
  // and page-fault contention) for no gain: a first sync of a 256 MiB project
  // on 8 cores took 0.78 s with 8 readers and 0.73 s with 5, and peaked lower.
  if (full_text_threads <= 0) return threads;
  return std::max(std::min(threads, 2), threads - full_text_threads + 1);
}

Result<std::unique_ptr<Store>> Store::OpenSide(const std::string& path, std::shared_ptr<detail::SideBuild> build,
                                               int connections, bool fresh) {
  auto conn = Conn::Open(build->side(), detail::BuildPragmas());
  if (!conn.ok()) return conn.error().Wrap("opening sessions.db");
  if (fresh) {
    if (auto e = EnsureSchema(**conn)) return e.Wrap("ensuring schema");
    const std::string pgsz =
        fmt::format("INSERT INTO sessions_fts(sessions_fts, rank) VALUES('pgsz', {})", detail::kBuildFtsPageSize);
    if (auto e = (*conn)->Exec(pgsz.c_str())) return e.Wrap("ensuring schema");
    PlanFtsParts(*build);
  }
  auto pool = std::make_unique<detail::Pool>(build->side(), connections, &detail::BuildPragmas());
  pool->Adopt(std::move(*conn));
  std::unique_ptr<Store> store(new Store(path, std::move(pool)));
  store->build_ = std::move(build);
  return store;
}

Error Store::LeaveBuild(std::shared_ptr<detail::SideBuild> build) {
  {
    std::lock_guard<std::mutex> lk(BuildsMu());
    auto it = Builds().find(build->path());
    if (it == Builds().end() || it->second.build != build) return {};
    if (--it->second.stores > 0) return {};
    Builds().erase(it);
  }
  // A store of this process opened from here on finds no build: it opens
  // the index, or starts a build that the rename below then refuses.
  return FinishBuild(*build);
}

Error Store::FinishBuild(detail::SideBuild& build) {
  if (Error e = build.Poisoned()) return e.Wrap("building sessions.db");
  {
    // Without a journal or syncs, as the build itself: Place syncs the file
    // once before its rename, and a side file left unfinished by a kill is
    // never put in place.
    auto c = Conn::Open(build.side(), detail::BuildPragmas());
    if (!c.ok()) return c.error().Wrap("finishing sessions.db");
    // Every store of the build is closed: no connection holds a copy of
    // the table's layout that the combined one would make stale.
    if (detail::FtsParts* parts = build.parts()) {
      // The copy is synced as it goes, on a thread of its own (one sync at
      // a time): the run's own writes are done by now, and the disk took
      // about as long to sync what the last sync left as to have it written
      // out (the sync before the rename took some 40 ms at the end of a
      // first sync of 1 GiB, the pages written out beforehand or not).
      build.SyncAsItGrows();
      if (Error e = parts->CombineInto(**c, "sessions_fts", [&build] { build.StartWriteback(); })) {
        return e.Wrap("finishing sessions.db");
      }
    }
    // The large leaves served the build; later writers keep the default,
    // and the table's settings read as those of an index written row by row.
    if (Error e = (*c)->Exec("DELETE FROM sessions_fts_config WHERE k = 'pgsz'")) {
      return e.Wrap("finishing sessions.db");
    }
    // Every reader and writer of the index expects its write-ahead log.
    if (Error e = (*c)->Exec("PRAGMA journal_mode=WAL")) return e.Wrap("finishing sessions.db");
    if (Error e = (*c)->Close()) return e.Wrap("finishing sessions.db");
  }
  // The parts' files (their pages still in the page cache) are removed
  // while the new index is synced: removing them after took some 2-3 ms of
  // the end.
  std::future<void> parts_removed = build.RemoveParts();
  build.AwaitHolds();
  auto placed = build.Place();
  if (!placed.ok()) return placed.error().Wrap("putting sessions.db in place");
  if (*placed) return {};
  log::Debug("sessionindex: an index appeared during the build; merging into it", {{"path", build.path()}});
  return MergeBuild(build).Wrap("merging the new index into sessions.db");
}

Error Store::MergeBuild(detail::SideBuild& build) {
  auto target = Open(build.path());
  if (!target.ok()) return target.error();
  auto src = Conn::OpenPlain(build.side());
  if (!src.ok()) return src.error();
  Error err;
  {
    auto sel = Query(**src, kMergeSelect, false);
    if (!sel.ok()) return sel.error();
    std::vector<Session> batch;
    size_t bytes = 0;
    for (;;) {
      auto r = sel->Step();
      if (!r.ok()) return r.error();
      if (*r) {
        Session s;
        s.ProjectID = sel->Text(0);
        s.ProjectName = sel->Text(1);
        s.Agent = sel->Text(2);
        s.SessionID = sel->Text(3);
        s.CreatedAt = sel->Text(4);
        s.UpdatedAt = sel->Text(5);
        s.UserTurns = sel->Int(6);
        s.TotalTurns = sel->Int(7);
        s.Slug = sel->Text(8);
        s.Name = sel->Text(9);
        s.NativePath = sel->Text(10);
        s.OriginCwd = sel->Text(11);
        s.Size = sel->Int(12);
        s.Mtime = sel->Int(13);
        s.IndexVersion = sel->Int(14);
        s.IndexedAt = sel->Text(15);
        s.Body = sel->Text(16);
        s.MetadataOnly = build.MetadataOnly(FingerprintKey(s.Agent, s.SessionID));
        bytes += s.Body.size();
        batch.push_back(std::move(s));
      }
      if (!batch.empty() && (!*r || batch.size() >= kMergeRows || bytes >= kMergeBytes)) {
        if (Error e = (*target)->UpsertBatch(batch)) return e;
        batch.clear();
        bytes = 0;
      }
      if (!*r) break;
    }
  }
  auto caches = Query(**src, "SELECT agent, folder, fingerprint, results FROM sync_cache", false);
  if (!caches.ok()) return caches.error();
  for (;;) {
    auto r = caches->Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    if (Error e = (*target)->PutSyncCache(caches->TextView(0), caches->TextView(1),
                                          {caches->Text(2), caches->Text(3)})) {
      return e;
    }
  }
  return (*target)->Close();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, OpenMode mode) {
  auto r = OpenWith(path, 1, mode);
  if (r.ok()) {
    auto lease = (*r)->pool_->Acquire();
    if (lease.ok()) EnsureFtsAutomerge(**lease);
  }
  return r;
}

void Store::PublishAfter(std::function<void()> wait) {
  if (build_) {
    build_->HoldPlacement(std::move(wait));
  } else {
    wait();
  }
}

Error Store::LimitWriterMemory(int cache_kib) {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  if (Error e = (*lease)->Exec("PRAGMA mmap_size=0")) return e;
  return (*lease)->Exec(fmt::format("PRAGMA cache_size=-{}", cache_kib).c_str());
}

Result<std::unique_ptr<Store>> Store::OpenReader(const std::string& path) { return OpenWith(path, 4); }

Result<std::unique_ptr<Store>> Store::OpenStore(const std::string& path, int connections) {
  auto conn = Conn::Open(path);
  if (!conn.ok()) return conn.error().Wrap("opening sessions.db");
  if (auto e = EnsureSchema(**conn)) {
    (*conn)->Close();
    return e.Wrap("ensuring schema");
  }
  auto pool = std::make_unique<detail::Pool>(path, connections);
  pool->Adopt(std::move(*conn));
  return std::unique_ptr<Store>(new Store(path, std::move(pool)));
}

Result<std::unique_ptr<Store>> Store::OpenWith(const std::string& raw_path, int connections, OpenMode mode) {
  std::string dir = fs::path(raw_path).parent_path().string();
  if (!dir.empty()) {
    std::error_code ec;
    fs::path absdir = fs::absolute(fs::path(dir), ec);
    if (auto e = detail::EnsurePrivateDir(ec ? dir : absdir.lexically_normal().string())) {
      return e.Wrap("creating database directory");
    }
  }
  const std::string path = ResolvePath(raw_path);
  TightenDefaultDir(path);

  {
    std::lock_guard<std::mutex> lk(BuildsMu());
    auto it = Builds().find(path);
    const bool fresh = it == Builds().end();
    std::shared_ptr<detail::SideBuild> build;
    if (!fresh) {
      build = it->second.build;
    } else if (mode == OpenMode::kBuildIfMissing) {
      build = detail::SideBuild::Begin(path);
      if (!build && detail::RemoveEmptyIndex(path)) build = detail::SideBuild::Begin(path);
    }
    if (build) {
      auto r = OpenSide(path, build, connections, fresh);
      if (r.ok() || !fresh) {
        if (r.ok()) {
          auto& entry = Builds()[path];
          entry.build = build;
          ++entry.stores;
        }
        return r;
      }
      // The new file could not be set up (it goes with `build`): the index
      // is made in place instead.
      log::Debug("sessionindex: side build failed, creating the index in place", {{"error", r.error()}});
    }
  }

  // Counted from before the first connection, so that recovery elsewhere in
  // this process sees this store as a user of the file.
  detail::OpenRegistry::Add(path);
  auto finish = [&](Result<std::unique_ptr<Store>> r) -> Result<std::unique_ptr<Store>> {
    if (r.ok()) {
      (*r)->registered_ = true;
    } else {
      detail::OpenRegistry::Remove(path);
    }
    return r;
  };

  detail::SecureDatabaseFiles(path);
  auto r = OpenStore(path, connections);
  if (r.ok()) return finish(std::move(r));
  Error first = r.error();
  bool io = detail::IsDiskIOError(first);
  if (!io && !detail::IsCorruptionError(first)) return finish(std::move(r));

  // Recovery touches the files only when this store is their sole user in
  // this process (checked and acted on under the registry's lock, so no
  // other store of this process can open them meanwhile) and the exclusive
  // locks show no other process inside.
  detail::RecoveryOutcome cleared;
  if (!detail::OpenRegistry::RunIfSoleUser(path, [&] { cleared = detail::ClearSharedMemory(path); })) {
    log::Warn("sessions.db open failed; the index is open elsewhere in this process, leaving its files alone",
              {{"error", first}});
    return finish(std::move(r));
  }
  if (cleared.action != detail::RecoveryAction::kClearedSharedMemory) {
    log::Warn("sessions.db open failed; another connection holds the index, leaving its files alone",
              {{"error", first}, {"recovery_error", cleared.err}});
    return finish(std::move(r));
  }
  log::Warn(io ? "sessions.db open failed with disk I/O error; cleared the shared-memory file and retrying"
               : "sessions.db open failed; cleared the shared-memory file and retrying",
            {{"error", first}});
  detail::SecureDatabaseFiles(path);
  r = OpenStore(path, connections);
  // Sound again without the shared memory: what the first try noted is
  // not the file's damage.
  if (r.ok()) detail::ForgetDamaged(path);
  if (r.ok() || !detail::IsCorruptionError(r.error())) return finish(std::move(r));

  // Still corrupt: the index is derived data, so start a fresh one, but keep
  // the old file and its -wal beside it rather than deleting anything.
  detail::RecoveryOutcome moved;
  if (!detail::OpenRegistry::RunIfSoleUser(path, [&] { moved = detail::MoveAside(path); }) ||
      moved.action != detail::RecoveryAction::kMovedAside) {
    log::Warn("sessions.db is corrupt and could not be moved aside",
              {{"error", r.error()}, {"recovery_error", moved.err}});
    return finish(std::move(r));
  }
  log::Warn("sessions.db is corrupt; moved it aside and starting a fresh index",
            {{"error", r.error()}, {"moved_to", moved.moved_to}});
  detail::ForgetDamaged(path);
  SayMovedAside(moved.moved_to);
  detail::SecureDatabaseFiles(path);
  r = OpenStore(path, connections);
  if (r.ok()) {
    if (auto e = (*r)->SalvageTombstones(moved.moved_to)) {
      log::Warn("sessions.db: could not carry deleted sessions over from the corrupt index",
                {{"path", moved.moved_to}, {"error", e}});
    }
  }
  return finish(std::move(r));
}

Error Store::SalvageTombstones(const std::string& old_path) {
  auto old = Conn::OpenPlain(old_path);
  if (!old.ok()) return old.error();
  // Reads past a damaged schema entry, which is a common way for the file
  // to be unusable while its sessions table is still readable.
  (*old)->Exec("PRAGMA writable_schema=ON");
  auto sel = Query(**old,
                   "SELECT project_id, project_name, agent, session_id, created_at, updated_at, "
                   "native_path, origin_cwd, size, mtime, index_version, indexed_at "
                   "FROM sessions WHERE deleted != 0");
  if (!sel.ok()) return sel.error();
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  WriteTx tx(**lease);
  if (auto e = tx.Begin()) return e;
  Error read_err;
  for (;;) {
    auto r = sel->Step();
    if (!r.ok()) {
      // Keep what could be read from a damaged file.
      read_err = r.error();
      break;
    }
    if (!*r) break;
    std::string cols[12];
    for (int i = 0; i < 12; ++i) cols[i] = sel->Text(i);
    auto ins = Query(**lease,
                     "INSERT OR IGNORE INTO sessions (project_id, project_name, agent, session_id, "
                     "created_at, updated_at, user_turns, total_turns, slug, name, native_path, origin_cwd, "
                     "size, mtime, index_version, indexed_at, fts_rowid, deleted) "
                     "VALUES (?,?,?,?,?,?,0,0,'','',?,?,?,?,?,?,NULL,1)");
    if (!ins.ok()) return ins.error();
    ins->Bind(cols[0]).Bind(cols[1]).Bind(cols[2]).Bind(cols[3]).Bind(cols[4]).Bind(cols[5]);
    ins->Bind(cols[6]).Bind(cols[7]).Bind(sel->Int(8)).Bind(sel->Int(9)).Bind(sel->Int(10)).Bind(cols[11]);
    if (auto e = ins->Run()) return e;
  }
  if (auto e = tx.Commit()) return e;
  return read_err;
}

Result<FingerprintMap> Store::Fingerprints() {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  auto st = Query(**lease, "SELECT agent, session_id, size, mtime, index_version, deleted FROM sessions");
  if (!st.ok()) return st.error();
  FingerprintMap out;
  for (;;) {
    auto r = st->Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    Fingerprint fp;
    fp.Size = st->Int(2);
    fp.Mtime = st->Int(3);
    fp.Version = st->Int(4);
    fp.Deleted = st->Int(5) != 0;
    out[FingerprintKey(st->Text(0), st->Text(1))] = fp;
  }
  return out;
}

Result<bool> Store::Exists(std::string_view agent, std::string_view session_id) {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  auto st = Query(**lease, "SELECT 1 FROM sessions WHERE agent = ? AND session_id = ?");
  if (!st.ok()) return st.error();
  st->Bind(agent).Bind(session_id);
  auto r = st->Step();
  if (!r.ok()) return r.error();
  return *r;
}

Result<bool> Store::ExistAll(std::string_view agent, const std::vector<std::string_view>& session_ids) {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  Conn& c = **lease;
  if (auto e = c.Exec("BEGIN")) return e;
  // The read ends however the checks end.
  struct End {
    Conn& c;
    ~End() {
      if (!sqlite3_get_autocommit(c.db())) c.Exec("COMMIT");
    }
  } end{c};
  for (std::string_view id : session_ids) {
    auto st = Query(c, "SELECT 1 FROM sessions WHERE agent = ? AND session_id = ?");
    if (!st.ok()) return st.error();
    st->Bind(agent).Bind(id);
    auto r = st->Step();
    if (!r.ok()) return r.error();
    if (!*r) return false;
  }
  return true;
}

Result<std::optional<SyncCacheEntry>> Store::GetSyncCache(std::string_view agent, std::string_view folder) {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  auto st = Query(**lease, "SELECT fingerprint, results FROM sync_cache WHERE agent = ? AND folder = ?");
  if (!st.ok()) return st.error();
  st->Bind(agent).Bind(folder);
  auto r = st->Step();
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<SyncCacheEntry>();
  return std::optional<SyncCacheEntry>(SyncCacheEntry{st->Text(0), st->Text(1)});
}

Error Store::PutSyncCache(std::string_view agent, std::string_view folder, const SyncCacheEntry& entry) {
  auto put = [&]() -> Error {
    auto lease = pool_->Acquire();
    if (!lease.ok()) return lease.error();
    auto st = Query(**lease, "INSERT OR REPLACE INTO sync_cache (agent, folder, fingerprint, results) VALUES (?,?,?,?)");
    if (!st.ok()) return st.error();
    st->Bind(agent).Bind(folder).Bind(entry.Fingerprint).Bind(entry.Results);
    return st->Run();
  };
  return Wrote(put());
}

Error Store::DeleteSyncCache(std::string_view agent, std::string_view folder) {
  auto del = [&]() -> Error {
    auto lease = pool_->Acquire();
    if (!lease.ok()) return lease.error();
    auto st = Query(**lease, "DELETE FROM sync_cache WHERE agent = ? AND folder = ?");
    if (!st.ok()) return st.error();
    st->Bind(agent).Bind(folder);
    return st->Run();
  };
  return Wrote(del());
}

Error Store::Upsert(const Session& s) { return WriteRows(std::span<const Session>(&s, 1), false); }

Error Store::UpsertBatch(const std::vector<Session>& sessions) { return WriteRows(sessions, false); }

Error Store::UpsertBatch(std::vector<Session>&& sessions) { return WriteRows(sessions, true); }

Error Store::UpsertBatchNoTextWait(std::vector<Session>&& sessions, size_t large_texts) {
  return WriteRows(sessions, true, std::max<size_t>(large_texts, 1));
}

void Store::ExpectText(uint64_t bytes) {
  if (build_) build_->ExpectText(bytes);
}

void Store::EndOfRows() {
  detail::FtsParts* parts = build_ ? build_->parts() : nullptr;
  if (parts) parts->Seal();
}

void Store::SyncWhileBuilding() {
  if (build_) build_->SyncAsItGrows();
}

int Store::FullTextThreads() const { return build_ ? build_->PlannedPartThreads() : 0; }

Error Store::WaitTextsIndexed() {
  detail::FtsParts* parts = build_ ? build_->parts() : nullptr;
  return parts ? Wrote(parts->WaitIndexed()) : Error();
}

Error Store::WriteRows(std::span<const Session> sessions, bool take_bodies, size_t handed_texts) {
  if (Error e = UpsertRows(sessions, take_bodies, handed_texts)) return Wrote(e);
  if (build_) {
    build_->StartWriteback();
    for (const auto& s : sessions) build_->NoteRow(FingerprintKey(s.Agent, s.SessionID), s.MetadataOnly);
  }
  return {};
}

Error Store::UpsertRows(std::span<const Session> sessions, bool take_bodies, size_t handed_texts) {
  if (sessions.empty()) return {};
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  Conn& c = **lease;
  uint64_t body_bytes = 0, largest = 0;
  for (const auto& s : sessions) {
    body_bytes += s.Body.size();
    largest = std::max<uint64_t>(largest, s.Body.size());
  }
  bool started = false;
  detail::FtsParts* parts = build_ ? build_->PartsFor(body_bytes, largest, started) : nullptr;
  if (started) {
    // What the writer indexed itself becomes one segment beside the
    // threads' (one each), so that searches look into few.
    if (auto e = c.Exec("INSERT INTO sessions_fts(sessions_fts) VALUES('optimize')")) return e.Wrap("merge fts");
  }
  WriteTx tx(c);
  if (auto e = tx.Begin()) return e.Wrap("begin upsert");
  // The statements are prepared once per connection and reused by
  // every batch after the first.
  const std::pair<const char*, const std::string*> stmts[] = {
      {"session upsert", &kSessionUpsert},
      {"existing row lookup", &kExistingLookup},
      {"fts delete by rowid", &kFtsDeleteByRowid},
      {"fts delete by key", &kFtsDeleteByKey},
      {"fts insert", &kFtsInsert},
      {"fts same text", &kFtsSameText},
      {"fts body check", &kFtsHasBody},
      {"fingerprint refresh", &kFingerprintRefresh},
  };
  for (const auto& [label, sql] : stmts) {
    auto p = c.Prepare(*sql);
    if (!p.ok()) return p.error().WrapAs(fmt::format("prepare {}: {}", label, p.error().Text()));
  }
  for (const auto& s : sessions) {
    // The caller handed the rows over (UpsertBatch of an rvalue), so their
    // bodies are ours to move.
    std::string* take = take_bodies ? &const_cast<Session&>(s).Body : nullptr;
    if (auto e = UpsertOne(c, s, parts, take, handed_texts)) return e;
  }
  if (auto e = tx.Commit()) return e.Wrap("commit upsert");
  return {};
}

namespace {

struct DeleteKey {
  std::string agent, session_id;
  std::optional<int64_t> fts_rowid;
};

// Tombstones the live rows matching `filter` (a fixed SQL text whose
// placeholders take `args`).
Result<int64_t> SoftDelete(detail::Pool& pool, detail::FtsParts* parts, const std::string& filter,
                           const std::vector<std::string>& args) {
  auto lease = pool.Acquire();
  if (!lease.ok()) return lease.error();
  Conn& c = **lease;
  WriteTx tx(c);
  if (auto e = tx.Begin()) return e.Wrap("begin soft delete");
  std::vector<DeleteKey> keys;
  {
    auto st = Query(c, "SELECT agent, session_id, fts_rowid FROM sessions WHERE (" + filter + ") AND deleted = 0");
    if (!st.ok()) return st.error().Wrap("select rows to delete");
    for (const auto& a : args) st->Bind(a);
    for (;;) {
      auto r = st->Step();
      if (!r.ok()) return r.error().Wrap("iterate rows to delete");
      if (!*r) break;
      DeleteKey k{st->Text(0), st->Text(1), std::nullopt};
      if (!st->IsNull(2)) k.fts_rowid = st->Int(2);
      keys.push_back(std::move(k));
    }
  }
  for (const auto& k : keys) {
    // By rowid when the row knows it (a keyed lookup); by key only for rows
    // written before the rowid was kept, which needs a scan.
    if (auto e = ClearFtsRow(c, parts, k.fts_rowid, k.agent, k.session_id)) return e.Wrap("clear fts row");
  }
  {
    auto st = Query(c, "UPDATE sessions SET deleted = 1, fts_rowid = NULL WHERE (" + filter + ") AND deleted = 0");
    if (!st.ok()) return st.error().Wrap("tombstone sessions");
    for (const auto& a : args) st->Bind(a);
    if (auto e = st->Run()) return e.Wrap("tombstone sessions");
  }
  if (auto e = tx.Commit()) return e.Wrap("commit soft delete");
  return static_cast<int64_t>(keys.size());
}

}  // namespace

Result<int64_t> Store::SoftDeleteSession(std::string_view agent, std::string_view session_id) {
  auto r = SoftDelete(*pool_, build_ ? build_->parts() : nullptr, "agent = ? AND session_id = ?",
                      {std::string(agent), std::string(session_id)});
  if (!r.ok()) Wrote(r.error());
  return r;
}

Result<int64_t> Store::SoftDeleteProject(std::string_view project_id) {
  auto r = SoftDelete(*pool_, build_ ? build_->parts() : nullptr, "project_id = ?", {std::string(project_id)});
  if (!r.ok()) Wrote(r.error());
  return r;
}

}  // namespace vellumark::sessionindex
