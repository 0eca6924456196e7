#include "pkg/sessionindex/reindex.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include "pkg/core/exceptiontext.h"
#include "pkg/core/memory.h"
#include "pkg/core/processors.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/sessionindex/body.h"
#include "pkg/sessionindex/progress.h"
#include "pkg/registry/registry.h"
#include "pkg/spi/readpass.h"
#include "pkg/spi/scan.h"
#include "pkg/utils/identity.h"

namespace vellumark::sessionindex {

namespace {

constexpr const char* kCursorID = "cursor";

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

int ReindexWorkerCount() { return std::max(1, std::min(core::UsableProcessors(), 12)); }
int WarmWorkerCount() { return std::max(1, std::min(core::UsableProcessors(), 4)); }

std::string IndexedAtNow() { return encoding::FormatRFC3339(std::chrono::system_clock::now(), true); }

// ---- Project identities ----

ProjectIDCache::Answer ProjectIDCache::ResolveRef(const spi::GlobalSessionRef& ref) {
  if (!IsBlank(ref.OriginCwd) || IsBlank(ref.OriginRepoURL)) return Resolve(ref.OriginCwd);
  std::string key = "repo:" + ref.OriginRepoURL;
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  Answer a{kUnknownProject, ""};
  auto r = utils::ComputeProjectIDFromRemote(ref.OriginRepoURL);
  if (r.ok() && !r->ID.empty()) a = Answer{r->ID, r->Name};
  cache_.emplace(std::move(key), a);
  return a;
}

ProjectIDCache::Answer ProjectIDCache::Resolve(const std::string& cwd) {
  if (IsBlank(cwd)) return Answer{kUnknownProject, ""};
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = cache_.find(cwd); it != cache_.end()) return it->second;
  Answer a{kUnknownProject, ""};
  auto r = utils::ComputeProjectID(cwd);
  if (r.ok() && !r->ID.empty()) a = Answer{r->ID, r->Name};
  cache_.emplace(cwd, a);
  return a;
}

// ---- Enumeration ----

std::vector<spi::GlobalSessionRef> EnumerateOne(const std::string& id, spi::Provider& prov,
                                                spi::ScanReporter* reporter) {
  try {
    core::Result<std::vector<spi::GlobalSessionRef>> r = core::Error::New("not listed");
    if (auto* pe = dynamic_cast<spi::ProgressEnumerator*>(&prov)) {
      r = pe->ListAllAgentChatSessionsProgress(reporter);
    } else {
      r = prov.ListAllAgentChatSessions();
    }
    if (!r.ok()) {
      log::Warn("reindex: enumeration failed", {{"provider", id}, {"error", r.error()}});
      return {};
    }
    return std::move(r).value();
  } catch (...) {
    log::Error("reindex: provider enumeration panicked", {{"provider", id}, {"panic", core::CurrentExceptionText()}});
    return {};
  }
}

Enumeration EnumerateAll(registry::Registry& reg, const DisplayOptions* display) {
  Enumeration e;
  e.ids = reg.ListIDs();
  e.providers.resize(e.ids.size());
  e.lists.resize(e.ids.size());
  std::unique_ptr<ScanProgress> scan;
  if (display) {
    scan = std::make_unique<ScanProgress>(e.ids, *display);
    scan->Begin();
  }
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < e.ids.size(); ++i) {
    auto p = reg.Get(e.ids[i]);
    if (!p.ok() || !*p) continue;
    e.providers[i] = *p;
    spi::ScanReporter* r = scan ? scan->ReporterFor(e.ids[i]) : nullptr;
    tasks.emplace_back([&e, i, r] {
      e.lists[i] = EnumerateOne(e.ids[i], *e.providers[i], r);
      // The provider may have counted differently while it scanned.
      if (r) r->count.store(static_cast<int64_t>(e.lists[i].size()));
    });
  }
  for (auto& t : tasks) t.join();
  if (scan) scan->End();
  return e;
}

// ---- Cursor CLI working directories ----

std::vector<std::string> CursorCwdCandidates(const Enumeration& e, Store& store) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& d) {
    if (d.empty() || !seen.insert(d).second) return;
    out.push_back(d);
  };
  auto known = store.KnownCwds();
  if (!known.ok()) {
    log::Debug("reindex: could not load known cwds for cursor recovery", {{"error", known.error()}});
  } else {
    for (const auto& d : *known) add(d);
  }
  for (size_t i = 0; i < e.ids.size(); ++i) {
    if (e.ids[i] == kCursorID) continue;
    for (const auto& ref : e.lists[i]) add(ref.OriginCwd);
  }
  return out;
}

namespace {
std::mutex g_recoverer_mu;
CwdRecoverer g_recoverer;
std::map<std::string, CwdRecoverer> g_other_recoverers;
}  // namespace

void SetCursorCwdRecoverer(CwdRecoverer recoverer) {
  std::lock_guard<std::mutex> lk(g_recoverer_mu);
  g_recoverer = std::move(recoverer);
}

CwdRecoverer DefaultCursorCwdRecoverer() {
  std::lock_guard<std::mutex> lk(g_recoverer_mu);
  return g_recoverer;
}

void SetOriginCwdRecoverer(const std::string& id, CwdRecoverer recoverer) {
  std::lock_guard<std::mutex> lk(g_recoverer_mu);
  if (recoverer) {
    g_other_recoverers[id] = std::move(recoverer);
  } else {
    g_other_recoverers.erase(id);
  }
}

void RecoverOriginCwds(Enumeration& e, Store& store, const CwdRecoverer& cursor_recoverer) {
  std::vector<std::pair<size_t, CwdRecoverer>> todo;
  {
    std::lock_guard<std::mutex> lk(g_recoverer_mu);
    for (size_t i = 0; i < e.ids.size(); ++i) {
      if (e.ids[i] == kCursorID) {
        if (cursor_recoverer) todo.emplace_back(i, cursor_recoverer);
      } else if (auto it = g_other_recoverers.find(e.ids[i]); it != g_other_recoverers.end() && e.providers[i]) {
        todo.emplace_back(i, it->second);
      }
    }
  }
  if (todo.empty()) return;
  // Gathered once, before any recovery, so that no provider's guesses
  // become another's candidates.
  auto candidates = CursorCwdCandidates(e, store);
  for (auto& [i, recoverer] : todo) recoverer(e.lists[i], candidates);
}

// ---- Fingerprints ----

std::pair<int64_t, int64_t> StatNative(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return {0, 0};
  auto ms = [](const struct stat& s) {
    return static_cast<int64_t>(s.st_mtim.tv_sec) * 1000 + static_cast<int64_t>(s.st_mtim.tv_nsec) / 1000000;
  };
  int64_t size = static_cast<int64_t>(st.st_size);
  int64_t mtime = ms(st);
  struct stat wal;
  if (stat((path + "-wal").c_str(), &wal) == 0) {
    size += static_cast<int64_t>(wal.st_size);
    mtime = std::max(mtime, ms(wal));
  }
  return {size, mtime};
}

std::pair<int64_t, int64_t> RefFingerprint(const spi::GlobalSessionRef& ref) {
  if (ref.Fingerprint) return {ref.Fingerprint->Size, ref.Fingerprint->Mtime};
  return StatNative(ref.NativePath);
}

// ---- De-duplication and selection ----

Deduped DedupRefs(const Enumeration& e) {
  Deduped d;
  for (size_t i = 0; i < e.ids.size(); ++i) {
    if (!e.providers[i]) continue;
    const std::string& agent = e.ids[i];
    for (const auto& ref : e.lists[i]) {
      if (IsBlank(ref.SessionID)) {
        log::Debug("reindex: skipping session with no id", {{"agent", agent}, {"path", ref.NativePath}});
        continue;
      }
      auto [size, mtime] = RefFingerprint(ref);
      ReindexItem item{agent, e.providers[i], ref, size, mtime, false};
      std::string key = FingerprintKey(agent, ref.SessionID);
      auto it = d.items.find(key);
      if (it == d.items.end()) {
        d.order.push_back(key);
        d.items.emplace(std::move(key), std::move(item));
      } else if (it->second.mtime < item.mtime) {
        // The newer listing wins; on equal times the first one stays.
        it->second = std::move(item);
      }
    }
  }
  for (const auto& key : d.order) ++d.found[d.items.at(key).agent];
  return d;
}

Selection SelectWork(const Deduped& d, const FingerprintMap& stored, const std::string& project_filter, bool force,
                     ProjectIDCache& cache) {
  Selection s;
  for (const auto& key : d.order) {
    const ReindexItem& item = d.items.at(key);
    if (!project_filter.empty() && cache.ResolveRef(item.ref).id != project_filter) continue;
    auto fp = stored.find(key);
    if (fp != stored.end()) {
      const Fingerprint& f = fp->second;
      // A tombstoned session is never indexed again.
      if (f.Deleted || (f.Size == item.size && f.Mtime == item.mtime && f.Version == kIndexVersion)) {
        ++s.unchanged;
        continue;
      }
    }
    ReindexItem chosen = item;
    chosen.isNew = fp == stored.end() && !force;
    ++s.selected[chosen.agent];
    s.work.push_back(std::move(chosen));
  }
  return s;
}

// ---- Rows ----

core::Result<spi::SessionPtr> ParseFullSession(spi::Provider& prov, const spi::GlobalSessionRef& ref) {
  try {
    auto* pr = dynamic_cast<spi::PathSessionReader*>(&prov);
    if (pr && !ref.NativePath.empty()) return pr->GetAgentChatSessionByPath(ref.NativePath, ref.OriginCwd, false);
    return prov.GetAgentChatSession(ref.OriginCwd, ref.SessionID, false);
  } catch (...) {
    return core::Error::New("provider failed reading session: " + core::CurrentExceptionText());
  }
}

Session BuildSession(ProjectIDCache& cache, const std::string& indexed_at, const ReindexItem& item) {
  const spi::GlobalSessionRef& ref = item.ref;
  auto project = cache.ResolveRef(ref);
  Session s;
  s.ProjectID = std::move(project.id);
  s.ProjectName = std::move(project.name);
  s.IndexVersion = kIndexVersion;
  s.Agent = item.agent;
  s.SessionID = ref.SessionID;
  s.CreatedAt = ref.CreatedAt;
  s.Slug = ref.Slug;
  s.Name = ref.Name;
  s.NativePath = ref.NativePath;
  s.OriginCwd = ref.OriginCwd;
  s.UpdatedAt = ref.CreatedAt;
  s.Size = item.size;
  s.Mtime = item.mtime;
  s.IndexedAt = indexed_at;
  s.IsNew = item.isNew;
  s.MetadataOnly = true;

  bool by_repo = dynamic_cast<spi::PathSessionReader*>(item.prov.get()) != nullptr && !ref.NativePath.empty() &&
                 !ref.OriginRepoURL.empty();
  if (ref.OriginCwd.empty() && !by_repo) return s;
  if (!item.prov) return s;
  auto parsed = ParseFullSession(*item.prov, ref);
  if (parsed.ok() && *parsed && (*parsed)->SessionData) {
    const auto& data = *(*parsed)->SessionData;
    s.MetadataOnly = false;
    s.Body = FlattenBody(data);
    auto turns = CountTurns(data);
    s.UserTurns = turns.User;
    s.TotalTurns = turns.Total;
    std::string last = LastTimestamp(data);
    if (!last.empty()) s.UpdatedAt = std::move(last);
    return s;
  }
  log::Debug("reindex: full parse unavailable, indexing metadata only",
             {{"agent", item.agent},
              {"session", ref.SessionID},
              {"error", parsed.ok() ? core::Error() : parsed.error()}});
  return s;
}

// ---- Worker pool and writer ----

namespace {

// The hand-over points of one pass: the next item of the work list (each
// worker takes its own, in order, within the parse budget), the bounded row
// queue (workers to the writer), and the one-time signals that end them.
struct PoolState {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable rows_cv;
  size_t next = 0;         // the heaviest item not yet taken
  size_t end = 0;          // one past the lightest item not yet taken
  int budget_waiters = 0;  // workers waiting for the parse budget
  std::deque<Session> rows;
  bool rows_closed = false;
  bool writer_done = false;
  bool cancelled = false;
  int64_t parsing = 0;  // native bytes of the items being built from the front
  int64_t beside = 0;   // native bytes of the light items being built beside them
  uint64_t tickets = 0;  // rows built, in the order they asked for the queue
  uint64_t serving = 0;  // the ticket whose row enters the queue next
  int64_t queued = 0;   // body bytes in rows and in the writer's batch
  int blocked = 0;      // builders waiting for room in the queue
};

// What an item weighs against the parse budget: its native size when that
// is a byte count (a provider's own fingerprint may use other units).
int64_t ParseCost(const ReindexItem& item) {
  return item.ref.Fingerprint ? 0 : std::max<int64_t>(item.size, 0);
}

core::Error DrainToStore(Store& store, PoolState& st, int64_t queue_bytes) {
  std::vector<Session> batch;
  batch.reserve(kBatchRows);
  int64_t batch_bytes = 0;
  // The batch's bodies stay counted until written, so that the queue and
  // the batch together keep to queue_bytes.
  auto write = [&] {
    core::Error e = store.UpsertBatchNoTextWait(std::move(batch), kHandedLargeTexts);
    batch.clear();
    {
      std::lock_guard<std::mutex> lk(st.mu);
      st.queued -= batch_bytes;
    }
    batch_bytes = 0;
    st.rows_cv.notify_all();
    return e;
  };
  for (;;) {
    bool flush = false;
    {
      std::unique_lock<std::mutex> lk(st.mu);
      // With nothing queued, a batch worth a transaction is written now
      // rather than held while the writer would idle (the rows of a large
      // session would otherwise wait for the next one to be parsed).
      const bool idle = st.rows.empty() && batch_bytes >= kEagerBatchBytes;
      if (!idle) {
        st.rows_cv.wait(lk, [&] { return !st.rows.empty() || st.rows_closed || (st.blocked > 0 && !batch.empty()); });
      }
      if (st.rows.empty()) {
        if (st.rows_closed) break;
        // A builder waits for the bytes this batch holds, or the writer
        // would idle.
        flush = true;
      }
      while (!st.rows.empty() && batch.size() < kBatchRows && batch_bytes < queue_bytes) {
        batch_bytes += static_cast<int64_t>(st.rows.front().Body.size());
        batch.push_back(std::move(st.rows.front()));
        st.rows.pop_front();
      }
    }
    st.rows_cv.notify_all();
    if (flush || batch.size() == kBatchRows || batch_bytes >= queue_bytes) {
      if (core::Error e = write()) return e;
    }
  }
  if (core::Error e = write()) return e;
  // The pass ends once every text it wrote is indexed, as with a writer
  // that waits for each.
  return store.WaitTextsIndexed();
}

}  // namespace

core::Error ProcessWork(const core::Context& ctx, Store& store, std::vector<ReindexItem> work,
                        ProjectIDCache& cache, const std::string& indexed_at, int workers,
                        ReindexReporter& reporter, int64_t queue_bytes) {
  if (work.empty()) return {};
  std::stable_sort(work.begin(), work.end(),
                   [](const ReindexItem& a, const ReindexItem& b) { return a.size > b.size; });
  int64_t largest = 0, total = 0;
  for (const auto& item : work) {
    largest = std::max(largest, ParseCost(item));
    total += ParseCost(item);
  }
  // The rows of the lightest sessions, built beside the heaviest, reach the
  // writer first: a new index's full-text threads must not wait for them
  // to add up before they start.
  store.ExpectText(static_cast<uint64_t>(total));
  const int64_t budget = std::clamp(largest / 2, kParseBudgetFloorBytes, kParseBudgetBytes);
  auto st = std::make_shared<PoolState>();
  st->end = work.size();

  core::Error write_err;
  std::thread writer([&] {
    core::Error e;
    try {
      e = DrainToStore(store, *st, queue_bytes);
    } catch (...) {
      e = core::Error::New("index writer failed: " + core::CurrentExceptionText());
    }
    {
      std::lock_guard<std::mutex> lk(st->mu);
      write_err = e;
      st->writer_done = true;
    }
    st->work_cv.notify_all();
    st->rows_cv.notify_all();
  });

  // Folders are listed once for the whole pass, not once per session.
  spi::ReadPass pass;
  auto worker = [&] {
    spi::ReadPassScope in_pass(&pass);
    for (;;) {
      const ReindexItem* item = nullptr;
      int64_t cost = 0;
      bool from_end = false;
      {
        // Each worker takes the next item itself: a thread that handed
        // items out one by one set the pace of a store of many small
        // sessions. Parsing takes a few times a session's size in memory,
        // and the largest sessions come first: the next one waits while
        // the sessions being parsed already fill the budget (a session
        // alone always goes), and the lightest are taken from the other
        // end meanwhile, up to an allowance of their own.
        std::unique_lock<std::mutex> lk(st->mu);
        // Done() turns true before the callbacks run: a Cancel made on
        // another thread may still be on its way to setting `cancelled`.
        auto stop = [&] { return st->cancelled || ctx.Done() || st->writer_done || st->next >= st->end; };
        auto fits = [&] { return st->parsing == 0 || st->parsing + ParseCost(work[st->next]) <= budget; };
        // A heavy session built alone kept most cores idle (its listing and
        // rendering run on one thread): the lightest are built beside it.
        // The rows' order is free; memory grows by a fixed allowance.
        auto fits_beside = [&] { return st->beside + ParseCost(work[st->end - 1]) <= kBesideBytes; };
        auto ready = [&] { return stop() || fits() || fits_beside(); };
        if (!ready()) {
          ++st->budget_waiters;
          st->work_cv.wait(lk, ready);
          --st->budget_waiters;
        }
        if (stop()) return;
        from_end = !fits();
        item = from_end ? &work[--st->end] : &work[st->next++];
        cost = ParseCost(*item);
        (from_end ? st->beside : st->parsing) += cost;
      }
      std::optional<core::HugeHeapScope> huge_heap;
      if (cost >= core::kLargeSessionBytes) huge_heap.emplace();
      Session row = BuildSession(cache, indexed_at, *item);
      huge_heap.reset();
      bool waiters = false;
      {
        std::lock_guard<std::mutex> lk(st->mu);
        (from_end ? st->beside : st->parsing) -= cost;
        waiters = st->budget_waiters > 0;
      }
      if (waiters) st->work_cv.notify_all();
      // What a heavy session's parse freed would otherwise stay mapped for
      // the rest of the pass beside what the next ones take.
      if (cost >= core::kLargeSessionBytes) core::ReleaseFreedMemory();
      reporter.Observe(row.ProjectID);
      {
        const int64_t bytes = static_cast<int64_t>(row.Body.size());
        std::unique_lock<std::mutex> lk(st->mu);
        // Rows enter in the order they were built: a heavy row waits for an
        // empty queue, and light ones built beside it must not keep it full.
        const uint64_t ticket = st->tickets++;
        auto room = [&] {
          return (ticket == st->serving && st->rows.size() < kRowQueueCapacity &&
                  (st->queued == 0 || st->queued + bytes <= queue_bytes)) ||
                 st->writer_done;
        };
        if (!room()) {
          ++st->blocked;
          st->rows_cv.notify_all();
          st->rows_cv.wait(lk, room);
          --st->blocked;
        }
        if (st->writer_done) return;
        ++st->serving;
        st->queued += bytes;
        st->rows.push_back(std::move(row));
      }
      st->rows_cv.notify_all();
      reporter.Inc(item->agent);
    }
  };
  // Registered before the workers start, so that a pass cancelled already
  // hands out nothing.
  uint64_t cb = ctx.OnCancel([st] {
    {
      std::lock_guard<std::mutex> lk(st->mu);
      st->cancelled = true;
    }
    st->work_cv.notify_all();
  });
  std::vector<std::thread> pool;
  int n = std::max(1, workers);
  pool.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pool.emplace_back(worker);

  for (auto& t : pool) t.join();
  ctx.RemoveCallback(cb);
  {
    std::lock_guard<std::mutex> lk(st->mu);
    st->rows_closed = true;
  }
  st->rows_cv.notify_all();
  writer.join();
  return write_err;
}

}  // namespace vellumark::sessionindex
