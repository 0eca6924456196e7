// OpenCode reading: GetAgentChatSessions over every project directory of a
// generated database (1,000 sessions and 300,000 message rows by default;
// VELLUMARK_BENCH_OPENCODE_SESSIONS / _ROWS for a quicker run) in MB/s of
// the data column and sessions/s, beside the floor: a bare loop stepping
// `SELECT * FROM session_message WHERE session_id=? ORDER BY seq` over the
// same sessions; the same sessions read the way `sync` reads them (session
// jobs, one at a time, no raw data). Also the summary query over every
// session, and the live
// path: commit-to-delivery latency of the watcher (300 ms debounce, 2 s cap)
// and the cost of a check over 200 unchanged sessions. Every figure gives
// wall and thread CPU time (the machine may be loaded). Target: >= 150 MB/s.
//
//   build/bench/vellumark_bench --benchmark_filter=OpenCode
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "benchutil.h"
#include "corpus/opencode_corpus.h"
#include "pkg/log/log.h"
#include "pkg/providers/opencode/provider.h"
#include "pkg/providers/opencode/store.h"
#include "pkg/providers/opencode/watcher.h"

namespace {

namespace fs = std::filesystem;
namespace oc = vellumark::providers::opencode;
using vellumark::bench::kMB;
using vellumark::bench::OpenCodeCorpus;
using vellumark::bench::SecondsSince;

// Counts CPU time of the calling thread only, in seconds. Take both readings of a difference on
// the same thread; work done on other threads shows in wall time but not here.
double ThreadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Prepares the database on the first call and keeps it for the life of the process. Call it before
// using the provider, since it also sets the environment variable that leads the provider to this
// database.
const OpenCodeCorpus& Corpus() {
  static const OpenCodeCorpus* corpus = [] {
    vellumark::bench::OpenCodeCorpusOptions o;
    o.sessions = static_cast<int>(vellumark::bench::EnvU64("VELLUMARK_BENCH_OPENCODE_SESSIONS", 1000));
    o.rows = vellumark::bench::EnvU64("VELLUMARK_BENCH_OPENCODE_ROWS", 300000);
    o.seed = vellumark::bench::EnvU64("VELLUMARK_BENCH_SEED", 42);
    // The path carries everything that shapes the data, so runs with other settings use another
    // database. The defaults give vellumark-bench-opencode-1000-300000-42/opencode.db in the
    // temporary directory.
    o.path = (fs::temp_directory_path() / ("vellumark-bench-opencode-" + std::to_string(o.sessions) + "-" +
                                           std::to_string(o.rows) + "-" + std::to_string(o.seed)) /
              "opencode.db")
                 .string();
    auto t0 = std::chrono::steady_clock::now();
    auto* c = new OpenCodeCorpus(vellumark::bench::WriteOpenCodeCorpus(o));
    std::fprintf(stderr,
                 "opencode corpus: %s: %d top-level sessions, %llu rows, %.1f MB of data, file %.1f MB (ready in "
                 "%.1f s)\n",
                 c->path.c_str(), c->sessions, static_cast<unsigned long long>(c->rows), c->data_bytes / kMB,
                 fs::file_size(c->path) / kMB, SecondsSince(t0));
    // Runs on the first call only. BM_OpenCodeLive later points the variable at its own store and
    // a further Corpus() call does not set it back, so benchmarks over this corpus have to be
    // registered before that one.
    setenv("OPENCODE_DB", c->path.c_str(), 1);
    return c;
  }();
  return *corpus;
}

// The floor: every top-level session's rows stepped, the data bytes touched.
void BareScan(uint64_t& rows, uint64_t& bytes, int& sessions) {
  // Adds to rows and bytes but overwrites sessions, so a caller that reuses the counters must
  // clear the first two. The ids are collected first, then one prepared statement is bound again
  // for each of them, which keeps SQL compilation out of the per-session cost.
  sqlite3* db = nullptr;
  sqlite3_open_v2(Corpus().path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::vector<std::string> ids;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM session_v2 WHERE parent_id IS NULL", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  sqlite3_prepare_v2(db, "SELECT * FROM session_message WHERE session_id=? ORDER BY seq", -1, &s, nullptr);
  // Zero-based position of data in SELECT *, which follows the column order of the table: id,
  // session_id, type, seq, time_created, time_updated, data. A change to the schema order must be
  // matched here.
  const int data_col = 6;
  for (const std::string& id : ids) {
    sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) {
      // The text is fetched before its length because sqlite3_column_bytes reports the size of the
      // form the value was last converted to. The pointer is valid only until the next step.
      const unsigned char* d = sqlite3_column_text(s, data_col);
      benchmark::DoNotOptimize(d);
      bytes += sqlite3_column_bytes(s, data_col);
      ++rows;
    }
    // A statement that has been stepped must be reset before it can be bound again; without this
    // the bind for the next session is refused.
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  sessions = static_cast<int>(ids.size());
}

// The bare scan, once to warm the page cache and once timed.
struct Floor {
  // Totals of the timed pass alone; the benchmarks use bytes as the amount of data the provider
  // reads too.
  uint64_t rows = 0, bytes = 0;
  int sessions = 0;
  // Seconds taken by the timed pass.
  double wall = 0, cpu = 0;
};
Floor MeasureFloor() {
  Floor f;
  BareScan(f.rows, f.bytes, f.sessions);
  // BareScan adds to these, so without clearing them the warming pass would be counted as well and
  // the floor would look twice as fast.
  f.rows = f.bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = ThreadCPU();
  BareScan(f.rows, f.bytes, f.sessions);
  f.wall = SecondsSince(t0);
  f.cpu = ThreadCPU() - c0;
  return f;
}

// Reads every project directory through the provider and sets the time against the floor's byte
// count. MB/s here therefore means bytes of the data column, the same unit for both, whatever else
// the provider reads.
void BM_OpenCodeGetAgentChatSessions(benchmark::State& state) {
  const OpenCodeCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);
  oc::Provider provider;
  // The floor and the provider measured in the same run.
  const Floor fl = MeasureFloor();

  // Comes after the floor so that, where the reset works, the peak covers the provider's reading
  // and not the scan. Where it does not, the printed label says that the peak is that of the whole
  // process.
  const bool reset = vellumark::bench::ResetPeakRSS();
  size_t sessions = 0;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ThreadCPU();
    for (const std::string& dir : corpus.directories) {
      auto got = provider.GetAgentChatSessions(dir, false, nullptr);
      if (!got.ok()) {
        // An error ends the benchmark before any figure is printed, so a partial read is not
        // reported as a rate.
        state.SkipWithError(got.error().Text().c_str());
        return;
      }
      sessions += got->size();
      benchmark::DoNotOptimize(got->data());
    }
    wall += SecondsSince(t0);
    cpu += ThreadCPU() - c0;
  }
  const double mb = fl.bytes / kMB;
  state.counters["MB/s_cpu"] = mb / cpu;
  std::fprintf(stderr,
               "bare scan (floor): %llu rows, %.1f MB of data of %d sessions: wall %.2f s = %.0f MB/s, %.0f rows/s; "
               "cpu %.2f s = %.0f MB/s, %.0f rows/s\n",
               static_cast<unsigned long long>(fl.rows), mb, fl.sessions, fl.wall, mb / fl.wall, fl.rows / fl.wall,
               fl.cpu, mb / fl.cpu, fl.rows / fl.cpu);
  std::fprintf(stderr,
               "GetAgentChatSessions (every directory): %zu sessions, %.1f MB of data: wall %.2f s = %.0f MB/s, %.0f "
               "sessions/s; cpu %.2f s = %.0f MB/s, %.0f sessions/s (target >= 150 MB/s); peak RSS %.1f MB (%s)\n",
               sessions, mb, wall, mb / wall, sessions / wall, cpu, mb / cpu, sessions / cpu,
               vellumark::bench::PeakRSSBytes() / kMB, reset ? "reset before reading" : "process peak");
}
// One iteration is part of the arithmetic: times and sessions add up over iterations while the
// byte count is that of a single pass.
BENCHMARK(BM_OpenCodeGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The road `sync` takes: each directory's sessions listed as jobs and built
// one at a time without raw data (nothing uploads it), each dropped once
// built; beside the same floor.
void BM_OpenCodeSessionJobs(benchmark::State& state) {
  const OpenCodeCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);
  oc::Provider provider;
  const Floor fl = MeasureFloor();
  // As above, the reset follows the floor, so the two peaks can be compared: all sessions of a
  // directory held at once there, one at a time here.
  const bool reset = vellumark::bench::ResetPeakRSS();
  size_t sessions = 0;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ThreadCPU();
    for (const std::string& dir : corpus.directories) {
      auto jobs = vellumark::spi::ListSessionJobs(provider, dir, {.DebugRaw = false, .RawData = false}, nullptr);
      if (!jobs.ok()) {
        state.SkipWithError(jobs.error().Text().c_str());
        return;
      }
      for (auto& job : *jobs) {
        auto s = job.Build();
        // Dropping the function frees whatever it captured at once, not when the whole job list
        // goes away. The built session itself ends with the loop body, so memory does not grow
        // with the number of sessions already built.
        job.Build = nullptr;
        // A job may yield no session; such a job costs time but is not counted.
        if (s) ++sessions;
        benchmark::DoNotOptimize(s);
      }
    }
    wall += SecondsSince(t0);
    cpu += ThreadCPU() - c0;
  }
  const double mb = fl.bytes / kMB;
  state.counters["MB/s_cpu"] = mb / cpu;
  std::fprintf(stderr,
               "bare scan (floor): %.1f MB of data: wall %.2f s = %.0f MB/s; cpu %.2f s = %.0f MB/s\n"
               "session jobs (every directory, no raw data): %zu sessions: wall %.2f s = %.0f MB/s, %.0f sessions/s; "
               "cpu %.2f s = %.0f MB/s (target >= 150 MB/s); peak RSS %.1f MB (%s)\n",
               mb, fl.wall, mb / fl.wall, fl.cpu, mb / fl.cpu, sessions, wall, mb / wall, sessions / wall,
               cpu, mb / cpu, vellumark::bench::PeakRSSBytes() / kMB, reset ? "reset before reading" : "process peak");
}
BENCHMARK(BM_OpenCodeSessionJobs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCodeSummaryQuery(benchmark::State& state) {
  // Called for its effects: it prepares the database and points OPENCODE_DB at it before
  // WithDatabase opens the store.
  Corpus();
  vellumark::log::SetDefault(nullptr);
  size_t n = 0;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ThreadCPU();
    // The callback reports failure through its return value, and an empty Error means success. The
    // time measured includes opening the database, not just the query.
    auto err = oc::WithDatabase([&](oc::Database& db, const std::string&) {
      auto l = oc::ListSessionSummaries(db, "");
      if (!l) return l.error();
      n = l->Summaries.size();
      return vellumark::core::Error();
    });
    wall += SecondsSince(t0);
    cpu += ThreadCPU() - c0;
    if (err) state.SkipWithError(err.Text().c_str());
  }
  std::fprintf(stderr, "summary query over every session: %zu summaries: wall %.3f s, cpu %.3f s per run\n", n,
               wall / state.iterations(), cpu / state.iterations());
}
BENCHMARK(BM_OpenCodeSummaryQuery)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The live path on a store of 200 sessions in one project.
void BM_OpenCodeLive(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  const fs::path dir = fs::temp_directory_path() / "vellumark-bench-opencode-live";
  // Starts from an empty directory. The ids live0 to live4 inserted below would otherwise already
  // be in a store left by an earlier run.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "opencode.db").string();
  vellumark::bench::OpenCodeCorpusOptions o;
  o.path = path;
  o.sessions = 222;  // 200 top-level, 22 sub-agent sessions
  o.rows = 2200;
  o.directories = 1;
  auto live = vellumark::bench::WriteOpenCodeCorpus(o);
  // Replaces the path set by Corpus() and must come before WithDatabase and the watcher, which
  // both work on this store.
  setenv("OPENCODE_DB", path.c_str(), 1);
  const std::string project = live.directories[0];

  // A check with nothing changed: one open, the schema check and the
  // summary query of the project, every signature equal.
  const int checks = 20;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = ThreadCPU();
  size_t listed = 0;
  for (int i = 0; i < checks; ++i) {
    oc::WithDatabase([&](oc::Database& db, const std::string&) {
      auto l = oc::ListSessionSummaries(db, project);
      if (l) listed = l->Summaries.size();
      return vellumark::core::Error();
    });
  }
  // Averages over the 20 checks; the watcher is not running yet, so it does not disturb them.
  const double check_wall = SecondsSince(t0) / checks, check_cpu = (ThreadCPU() - c0) / checks;

  // Guards delivered, which the watcher's callback raises and the loop below reads while waiting
  // on cv.
  std::mutex mu;
  std::condition_variable cv;
  int delivered = 0;
  auto w = oc::SessionWatcher::Start(project, false, [&](const vellumark::spi::AgentChatSession&) {
    std::lock_guard<std::mutex> l(mu);
    ++delivered;
    cv.notify_all();
  });
  if (!w.ok()) {
    state.SkipWithError(w.error().Text().c_str());
    return;
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // Makes the writer wait up to five seconds for a lock held by a reader instead of failing at
  // once with a busy error.
  sqlite3_busy_timeout(db, 5000);
  std::vector<double> latencies;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      // Longer than the 2 s cap, so the delivery for one commit is over before the next is made
      // and each sample starts with the watcher at rest.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      const std::string sql = "INSERT INTO session_message (id, session_id, type, seq, time_created, time_updated, "
                              "data) VALUES ('live" + std::to_string(i) + "', 'ses_100000', 'user', " +
                              std::to_string(100000 + i) + ", " + std::to_string(now) + ", " + std::to_string(now) +
                              ", '{\"text\":\"live prompt\"}')";
      // Read before the commit. A delivery that arrives between the commit and the wait then
      // already satisfies the condition and is not missed.
      int before;
      {
        std::lock_guard<std::mutex> l(mu);
        before = delivered;
      }
      auto c = std::chrono::steady_clock::now();
      // Without an open transaction the single INSERT commits by itself before the call returns.
      // The clock starts just before it, so the commit's own time is in the latency.
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      std::unique_lock<std::mutex> l(mu);
      // The wait releases the lock so the callback can get in. A commit with no delivery within 20
      // seconds adds no sample, which is why the number of commits printed can be below five and
      // the empty case is handled.
      if (cv.wait_for(l, std::chrono::seconds(20), [&] { return delivered > before; })) {
        latencies.push_back(SecondsSince(c) * 1000);
      }
    }
  }
  sqlite3_close(db);
  (*w)->Stop();
  std::sort(latencies.begin(), latencies.end());
  // The median is the element at size / 2, so for five samples it is index 2, the true middle.
  std::fprintf(stderr,
               "live: check over %zu unchanged sessions: wall %.1f ms, cpu %.1f ms; commit-to-delivery latency over "
               "%zu commits: min %.0f ms, median %.0f ms, max %.0f ms (300 ms debounce, 2 s cap by design)\n",
               listed, check_wall * 1000, check_cpu * 1000, latencies.size(), latencies.empty() ? 0 : latencies.front(),
               latencies.empty() ? 0 : latencies[latencies.size() / 2], latencies.empty() ? 0 : latencies.back());
}
// A second iteration would insert the same ids again, so the count stays at one.
BENCHMARK(BM_OpenCodeLive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
