// The session index: one SQLite database per user (~/.vellumark/sessions.db)
// listing every agent session of every project, one row per agent and
// session ID, with an FTS5 full-text index of each session's name and
// conversation text. It can always be rebuilt from the agents' stores; only
// its tombstones (soft deletes) are its own state.
//
// The file holds the unredacted text of every conversation, so its
// directory is owner-only and the database and its -wal/-shm files are
// owner read-write.
#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace vellumark::sessionindex {

namespace detail {
class Pool;
class SideBuild;
}

// Version of the indexing rules; rows of any other version are re-indexed.
inline constexpr int kIndexVersion = 8;

// The project ID of a row whose project could not be determined.
inline constexpr const char* kUnknownProject = "unknown";

// Who owns a cloud session or project; never stored in the index.
struct Owner {
  std::string OwnerID;
  std::string OwnerName;
  std::string OwnerEmail;
  bool operator==(const Owner&) const = default;
};

// One index row, and the in-memory row the browser shows for cloud
// sessions. Columns a writer does not know are stored as '' or 0.
struct Session {
  std::string ProjectID;
  std::string ProjectName;
  std::string Agent;
  std::string SessionID;
  std::string CreatedAt;  // RFC 3339
  std::string UpdatedAt;  // RFC 3339; listings sort on it as text
  int64_t UserTurns = 0;
  int64_t TotalTurns = 0;
  std::string Slug;
  std::string Name;
  std::string NativePath;
  std::string OriginCwd;
  int64_t Size = 0;
  int64_t Mtime = 0;
  int64_t IndexVersion = 0;
  std::string IndexedAt;  // RFC 3339, UTC
  // Searchable conversation text; stored only in the full-text table and
  // left empty by every read.
  std::string Body;
  // The writer believes no row exists yet. Only a hint: the upsert still
  // checks inside its transaction, because another writer (another process)
  // may have written or tombstoned the row since the writer looked.
  bool IsNew = false;
  // Built without reading the conversation (no body, no turns). Such a row
  // never replaces a stored one that has a project and a body: it only
  // refreshes that row's fingerprint. Never stored.
  bool MetadataOnly = false;
  // Cloud rows only (never stored).
  bool IsCloud = false;
  std::string DeviceID;
  std::string MachineName;
  sessionindex::Owner Owner;
  bool operator==(const Session&) const = default;
};

// What a writer needs to decide whether a stored row is current.
struct Fingerprint {
  int64_t Size = 0;
  int64_t Mtime = 0;
  int64_t Version = 0;
  bool Deleted = false;
  bool operator==(const Fingerprint&) const = default;
};

struct ProjectSessionKey {
  std::string Agent;
  std::string SessionID;
  bool operator==(const ProjectSessionKey&) const = default;
};

// One project as the browser's project list shows it.
struct ProjectSummary {
  std::string ProjectID;
  std::string ProjectName;
  int64_t Sessions = 0;
  std::string LastActivity;
  std::map<std::string, int64_t> AgentCounts;
  bool IsCloud = false;
  sessionindex::Owner Owner;
  int64_t ContributorCount = 0;
  bool operator==(const ProjectSummary&) const = default;
};

// The key under which fingerprints and snippets file a session: the agent
// ID, one NUL byte, the session ID.
std::string FingerprintKey(std::string_view agent, std::string_view session_id);

using FingerprintMap = std::unordered_map<std::string, Fingerprint>;
using SnippetMap = std::unordered_map<std::string, std::string>;

// ~/.vellumark/sessions.db. Fails with "failed to resolve home directory: %w".
core::Result<std::string> DefaultPath();
// Whether a file is at DefaultPath (a new index being built aside is not).
bool IndexFileExists();

// The threads that read sessions for a writer whose new index has
// `full_text_threads` threads of its own tokenizing its text (see
// Store::FullTextThreads): of the `threads` the run may use, they leave
// those threads their cores but one, and keep `threads` when there are none.
int ReadersBesideFullText(int threads, int full_text_threads);

// What `sync` derived from a folder of sessions, kept so that a run over an
// unchanged folder need not read it again: the folder's fingerprint and the
// per-session results (both opaque to the index).
struct SyncCacheEntry {
  std::string Fingerprint;
  std::string Results;
};

// How Store::Open treats an index that does not exist yet.
enum class OpenMode {
  // Create it and write it row by row, as an existing one.
  kIncremental,
  // Build it in a side file without a journal, put in place once the last
  // store of this process on it closes: other processes see no index until
  // then, and a kill leaves none. For passes that write every row at once
  // (a first sync, reindex). An existing index is written incrementally,
  // unless it holds nothing yet and nobody has it open: it is then built
  // aside anew.
  kBuildIfMissing,
};

class Store {
 public:
  // One connection: reindex, warm pass, live indexer, soft delete. While a
  // build of `path` is under way in this process, every store opened on it
  // joins the build.
  static core::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                   OpenMode mode = OpenMode::kIncremental);
  // Up to four connections, for the browser's concurrent reads.
  static core::Result<std::unique_ptr<Store>> OpenReader(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes every connection (a connection in use closes when its operation
  // ends). Later operations fail. Idempotent. The last store of a build
  // puts the new index in place (or merges its rows into an index another
  // process made meanwhile) and returns what failed doing so.
  core::Error Close();

  // The absolute path of the database file.
  const std::string& Path() const { return path_; }

  // Whether a statement of this process on the file found it damaged
  // ("database disk image is malformed"). SQLite sees damage inside the
  // file only when a statement reads the damaged page, so a command learns
  // of it from any operation's failure; the file is then set aside
  // (SetAsideDamaged) and rebuilt. Once the last store of this process on
  // a damaged file closes, the file is set aside in any case.
  bool Damaged() const;
  // Moves a damaged index and its -wal aside to
  // "<path>.corrupt-<UTC time>", once no store of this process and no
  // other process has it open, carries its tombstones over into a new
  // index, and says so on standard error in one line. Fails, touching
  // nothing, while the file is open elsewhere.
  static core::Error SetAsideDamaged(const std::string& path);

  // Bounds what the connection of a store opened by Open holds: its page
  // cache to `cache_kib`, and no pages mapped from the file. A writer that
  // compares the stored text of every row it rewrites (a sync over an
  // existing index) otherwise kept every page it read mapped: up to the
  // 256 MiB allowed, 400 MiB peak for a 1 GiB project against 184 without.
  core::Error LimitWriterMemory(int cache_kib);

  // Runs `wait` before what is written from here on can be seen by other
  // connections: now for an index in place (its commits are seen at once),
  // just before a new index built aside is put in place otherwise. A
  // caller whose rows speak for files written elsewhere waits there for
  // those files to reach the disk, while the build finishes meanwhile.
  void PublishAfter(std::function<void()> wait);

  // ---- Write side ----

  // Every row, tombstones included, keyed by FingerprintKey.
  core::Result<FingerprintMap> Fingerprints();
  // Whether a row exists for the key, tombstones included.
  core::Result<bool> Exists(std::string_view agent, std::string_view session_id);
  // Whether a row exists for every one of the agent's session IDs, read in
  // one transaction: a statement's own took most of the time of a check of
  // hundreds.
  core::Result<bool> ExistAll(std::string_view agent, const std::vector<std::string_view>& session_ids);
  // UpsertBatch of one row.
  core::Error Upsert(const Session& s);
  // All rows in one write transaction, or none. A row whose stored
  // counterpart is a tombstone is skipped: an upsert never revives a
  // deleted session. A MetadataOnly row whose stored counterpart has a
  // project and a body only updates that row's size, mtime, index version
  // and indexing time.
  core::Error UpsertBatch(const std::vector<Session>& sessions);
  // The same for rows handed over: their bodies may be taken (left empty)
  // instead of copied.
  core::Error UpsertBatch(std::vector<Session>&& sessions);
  // As above, but a large body (8 MB and more) taken by a new index's
  // full-text threads may still be being indexed when this returns: the
  // caller goes on with the next rows meanwhile. The next large body waits
  // until fewer than `large_texts` handed over before it are still being
  // indexed, so that at most that many are held at once.
  core::Error UpsertBatchNoTextWait(std::vector<Session>&& sessions, size_t large_texts = 1);
  // Returns once the text of every row written so far is indexed (at once
  // when the writer indexes its text itself), with a failure to index one.
  core::Error WaitTextsIndexed();
  // The threads that tokenize the text of the new index this store builds,
  // started or still to start once it has grown; 0 when its writer does
  // (an existing index, or a run held to one thread).
  int FullTextThreads() const;
  // Tells a new index built aside that rows of about `bytes` of text are
  // coming (an estimate, such as their sessions' native size): when that is
  // much, its full-text threads start with the first rows.
  // Nothing for an index in place.
  void ExpectText(uint64_t bytes);
  // The last row of a new index built aside is written: its full-text
  // threads merge what they indexed while the run finishes the rest (they
  // did so only once the last store of the build closed). A row written to
  // the build after this fails. Nothing for an index in place.
  void EndOfRows();
  // Syncs a new index built aside as it grows, on a thread of its own, so
  // that little is left for the sync before it is put in place; for a pass
  // that writes no other files meanwhile. Nothing for an index in place.
  void SyncWhileBuilding();
  // The sync cache of a provider's folder; none when there is no entry.
  core::Result<std::optional<SyncCacheEntry>> GetSyncCache(std::string_view agent, std::string_view folder);
  core::Error PutSyncCache(std::string_view agent, std::string_view folder, const SyncCacheEntry& entry);
  core::Error DeleteSyncCache(std::string_view agent, std::string_view folder);
  // Tombstones the live row; returns how many rows were tombstoned (0 or 1).
  core::Result<int64_t> SoftDeleteSession(std::string_view agent, std::string_view session_id);
  // Tombstones every live row of the project; returns how many.
  core::Result<int64_t> SoftDeleteProject(std::string_view project_id);

  // ---- Read side ----

  // Live rows of all projects.
  core::Result<int64_t> Count();
  // Number of projects other than `project_id` with live rows.
  core::Result<int64_t> ProjectCount(std::string_view project_id);
  // Live rows of `project_id` (callers pass "unknown" for unattributed rows).
  core::Result<int64_t> UnattributedCount(std::string_view project_id);
  // Distinct non-empty origin directories of live rows.
  core::Result<std::vector<std::string>> KnownCwds();
  // The live row for the key, or nullopt.
  core::Result<std::optional<Session>> GetSession(std::string_view agent, std::string_view session_id);
  // The live row with this session ID under any agent, updated (then
  // created) last; or nullopt.
  core::Result<std::optional<Session>> GetSessionByID(std::string_view session_id);
  // Live rows of the project, updated (then created) last first.
  core::Result<std::vector<Session>> ListByProject(std::string_view project_id);
  // One summary per project with live rows, most recent activity first.
  core::Result<std::vector<ProjectSummary>> ListProjects();
  // Keys of every live row, filed by project.
  core::Result<std::map<std::string, std::vector<ProjectSessionKey>>> ListAllSessionKeysByProject();
  // The indexed conversation text of a row ('' when it has none).
  core::Result<std::string> SessionBody(std::string_view agent, std::string_view session_id);

  // Full-text search: at most 500 live rows matching the FTS5 expression
  // (build it with FtsQuery), most recently updated first; an empty
  // project ID searches all projects. Cancelling the context interrupts the
  // query, which then fails with the context's error.
  core::Result<std::vector<Session>> Search(std::string_view match, std::string_view project_id);
  core::Result<std::vector<Session>> SearchContext(const core::Context& ctx, std::string_view match,
                                                   std::string_view project_id);
  // Highlighted body fragments for the given rows that the expression
  // matches, keyed by FingerprintKey; matches are enclosed in the bytes 2
  // and 3, cuts marked with "…".
  core::Result<SnippetMap> Snippets(std::string_view match, const std::vector<Session>& sessions);
  core::Result<SnippetMap> SnippetsContext(const core::Context& ctx, std::string_view match,
                                           const std::vector<Session>& sessions);

 private:
  Store(std::string path, std::unique_ptr<detail::Pool> pool);
  static core::Result<std::unique_ptr<Store>> OpenWith(const std::string& path, int connections,
                                                       OpenMode mode = OpenMode::kIncremental);
  static core::Result<std::unique_ptr<Store>> OpenSide(const std::string& path,
                                                       std::shared_ptr<detail::SideBuild> build, int connections,
                                                       bool fresh);
  // Ends this store's part in its build; the last one finishes it.
  static core::Error LeaveBuild(std::shared_ptr<detail::SideBuild> build);
  static core::Error FinishBuild(detail::SideBuild& build);
  static core::Error MergeBuild(detail::SideBuild& build);
  // Notes a write's failure against the build the store writes.
  core::Error Wrote(core::Error e);
  static core::Result<std::unique_ptr<Store>> OpenStore(const std::string& path, int connections);
  // Copies the tombstones of a database that was moved aside into this one,
  // so that deleted sessions stay deleted after the index is rebuilt.
  core::Error SalvageTombstones(const std::string& old_path);
  // `handed_texts`: 0 when the writer waits for each large text to be
  // indexed, else how many handed over may be indexed at once.
  core::Error UpsertRows(std::span<const Session> sessions, bool take_bodies, size_t handed_texts);
  core::Error WriteRows(std::span<const Session> sessions, bool take_bodies, size_t handed_texts = 0);

  std::string path_;
  std::unique_ptr<detail::Pool> pool_;
  bool registered_ = false;
  std::shared_ptr<detail::SideBuild> build_;
};

}  // namespace vellumark::sessionindex
