// Rebuilding the index from the agents' stores. Every provider lists the
// sessions it can find anywhere on the machine; a cheap fingerprint of each
// session's native file (size and modification time) decides which ones
// changed since they were last indexed, and only those are parsed. Parsing
// runs on a pool of row builders; exactly one writer takes their rows and
// writes them in transactions of 200, so the index sees one writer per pass.
//
// The building blocks are shared by `reindex` (RunReindex) and by the
// background warm pass of the session browser (warm.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/sessionindex/store.h"
#include "pkg/spi/provider.h"

namespace vellumark::registry {
class Registry;
}

namespace vellumark::sessionindex {

// Row-builder count of `reindex` (the smaller of the processors and 12) and
// of the warm pass (at most 4); never below 1.
int ReindexWorkerCount();
int WarmWorkerCount();

// Rows per write transaction and capacity of the queue between the row
// builders and the writer.
inline constexpr size_t kBatchRows = 200;
inline constexpr size_t kRowQueueCapacity = 256;
// Body bytes waiting for the writer, in the queue and in the batch being
// written: the writer sets the pace, and unbounded, the rows of a large
// project's biggest sessions (built first) would all wait in memory. A row
// alone always goes.
// While the largest sessions are written, the writer's own copies of their
// bodies come on top of the queue: 16 MB still keeps the writer fed.
inline constexpr int64_t kRowQueueBytes = 16ll << 20;
// Body bytes from which the writer writes its batch as soon as no more rows
// wait; a smaller batch waits for more rows (or for the end).
inline constexpr int64_t kEagerBatchBytes = 1ll << 20;
// Native bytes of the sessions being parsed at once; the next session waits
// while this is full (a session alone always goes). The budget is half the
// largest session's size, within these bounds: a session heavier than that
// is parsed alone (but for light ones, kBesideBytes), while the rows of the
// ones before it are written, and peak memory follows the largest session,
// as a one-thread pass holds it.
inline constexpr int64_t kParseBudgetBytes = 64ll << 20;
// Large texts the writer hands to a new index's full-text threads to be
// indexed at once. Each is one document that one thread tokenizes: one at
// a time, they set the pace of the pass's start (the largest sessions,
// each parsed alone) while the other threads idled. Two cut that stretch
// by a tenth to a sixth, and peak memory measured no higher: the next
// large row is being indexed rather than waiting for the writer.
inline constexpr size_t kHandedLargeTexts = 2;
// Page cache of a writer that appends the rows of many sessions (reindex,
// sync): a larger one buys no speed (FTS5 flushes and merges ran slower
// with 64 MB than with 8 MB, and 8 MB was no faster than 2 MB) and adds to
// peak memory (with 8 MB a reindex peaked 6 to 11 MiB higher, a full sync
// over an existing index 4 to 12 MiB).
inline constexpr int kWriterPageCacheKiB = 2 << 10;
inline constexpr int64_t kParseBudgetFloorBytes = 16ll << 20;
// Native bytes of the lightest sessions built beside those that fill the
// parse budget, whatever the project's size.
inline constexpr int64_t kBesideBytes = 4ll << 20;

// One session selected from an enumeration.
struct ReindexItem {
  std::string agent;                    // registry ID
  std::shared_ptr<spi::Provider> prov;  // the provider that listed it
  spi::GlobalSessionRef ref;
  int64_t size = 0;   // native store size (or the provider's own value)
  int64_t mtime = 0;  // Unix milliseconds (or the provider's own value)
  bool isNew = false;  // the index is known to hold no row for it
};

// Project identities computed once per directory or repository URL for one
// pass, shared by all its workers. Computations run under the cache's lock,
// so two workers never compute the same identity.
class ProjectIDCache {
 public:
  struct Answer {
    std::string id;
    std::string name;
  };
  // The reference's working directory, or (without one) its repository URL.
  Answer ResolveRef(const spi::GlobalSessionRef& ref);
  // A blank directory is "unknown" (not cached).
  Answer Resolve(const std::string& cwd);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Answer> cache_;
};

// What every provider listed, in registry order (ListIDs). A registered ID
// without a provider keeps a null provider and an empty list.
struct Enumeration {
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<spi::Provider>> providers;
  std::vector<std::vector<spi::GlobalSessionRef>> lists;
};

// Display settings of the progress displays (progress.h).
struct DisplayOptions;

// One task per provider. With `display` the scan display runs on `display`'s
// stream while the providers enumerate.
Enumeration EnumerateAll(registry::Registry& reg, const DisplayOptions* display);
// One provider's list; failures are logged and give what could be listed
// (nothing when the provider throws).
std::vector<spi::GlobalSessionRef> EnumerateOne(const std::string& id, spi::Provider& prov,
                                                spi::ScanReporter* reporter);

// Fills in, in place, missing working directories of a provider's
// references from the candidate directories (the Cursor CLI provider's
// project-hash matching, for one).
using CwdRecoverer =
    std::function<void(std::vector<spi::GlobalSessionRef>& refs, const std::vector<std::string>& candidates)>;
// The candidates: the known origin directories of the index's live rows,
// then every other provider's non-empty OriginCwd, each once (the "cursor"
// provider's own references give none).
std::vector<std::string> CursorCwdCandidates(const Enumeration& e, Store& store);
// Runs `cursor_recoverer` over the references of the provider registered as
// "cursor", and each recoverer set with SetOriginCwdRecoverer over its
// provider's references, all with one list of candidates. A session that
// `sync` filed under a project must not lose it on the next pass because
// the agent's store does not name the directory.
void RecoverOriginCwds(Enumeration& e, Store& store, const CwdRecoverer& cursor_recoverer);
// The Cursor CLI provider's recovery, set once at start-up by the program
// that registers that provider; used by every pass that is given none.
void SetCursorCwdRecoverer(CwdRecoverer recoverer);
CwdRecoverer DefaultCursorCwdRecoverer();
// Another provider's recovery, by registry ID, set once at start-up.
void SetOriginCwdRecoverer(const std::string& id, CwdRecoverer recoverer);

// The newest listing of each FingerprintKey.
struct Deduped {
  std::unordered_map<std::string, ReindexItem> items;
  std::vector<std::string> order;         // keys in first-seen order
  std::map<std::string, int64_t> found;   // per agent, after de-duplication
};
Deduped DedupRefs(const Enumeration& e);

struct Selection {
  std::vector<ReindexItem> work;          // in key order
  std::map<std::string, int64_t> selected;  // per agent
  int64_t unchanged = 0;
};
// `force` also means "the stored fingerprints are not known" (no item is
// marked new). With a non-empty project filter only that project's items
// are counted or selected.
Selection SelectWork(const Deduped& d, const FingerprintMap& stored, const std::string& project_filter, bool force,
                     ProjectIDCache& cache);

// Receives the pool's progress; called from the worker tasks concurrently.
class ReindexReporter {
 public:
  virtual ~ReindexReporter() = default;
  // One more session of the agent was handed to the writer.
  virtual void Inc(const std::string& agent) = 0;
  // A row of the project was built.
  virtual void Observe(const std::string& project_id) = 0;
};
class NopReporter : public ReindexReporter {
 public:
  void Inc(const std::string&) override {}
  void Observe(const std::string&) override {}
};

// Builds and writes the rows of `work`, largest sessions first. Cancelling
// `ctx` stops handing out items; items already taken are finished and
// written. A failed batch write ends the pool and is returned. Rows wait
// for the writer up to `queue_bytes` of bodies.
core::Error ProcessWork(const core::Context& ctx, Store& store, std::vector<ReindexItem> work,
                        ProjectIDCache& cache, const std::string& indexed_at, int workers,
                        ReindexReporter& reporter, int64_t queue_bytes = kRowQueueBytes);

// One row: the reference's metadata, and the conversation text, turn counts
// and last activity when the session can be parsed.
Session BuildSession(ProjectIDCache& cache, const std::string& indexed_at, const ReindexItem& item);
// The session read by path when the provider can, else by project and ID.
core::Result<spi::SessionPtr> ParseFullSession(spi::Provider& prov, const spi::GlobalSessionRef& ref);

// The provider's fingerprint, else StatNative of the native path.
std::pair<int64_t, int64_t> RefFingerprint(const spi::GlobalSessionRef& ref);
// (size, mtime in Unix ms) of a file plus its "-wal" companion; (0, 0) when
// the file cannot be examined.
std::pair<int64_t, int64_t> StatNative(const std::string& path);

// Current UTC time as RFC 3339 with whole seconds ("2025-01-31T09:15:00Z").
std::string IndexedAtNow();

// ---- The reindex command's pass ----

struct ReindexOptions {
  bool force = false;
  registry::Registry* registry = nullptr;  // null: the built-in registry
  std::FILE* out = nullptr;                    // null: standard error
  CwdRecoverer cursor_recoverer;               // null: DefaultCursorCwdRecoverer()
};

// One full or incremental pass with displays, summary and analytics event.
// Interrupt and terminate stop the pass (not the process) while it runs.
core::Error RunReindex(const ReindexOptions& opts);

}  // namespace vellumark::sessionindex
