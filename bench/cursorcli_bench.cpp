// Cursor CLI reading and watching. Reading: GetAgentChatSessions over every
// project of a generated store (300 MB by default; set
// VELLUMARK_BENCH_CURSOR_MB for another size) on one core, beside two
// floors over the same files: SQLite alone ("SELECT rowid, id, data FROM
// blobs") and simdjson's parse of the JSON the blobs hold; and the same
// chats read the way `sync` reads them (session jobs, one chat at a time,
// no raw data) with the peak resident set. Targets:
// >= 150 MB/s, peak RSS under three times the largest store. Watching: the
// idle cost of 200 tracked chats (target < 2% of one core) and the
// commit-to-delivery latency (target p50 < 300 ms). Wall and CPU time are
// both printed: on a loaded machine the CPU figure is the honest one.
//
//   build/bench/vellumark_bench --benchmark_filter=Cursor
//
// The corpus is cached in $TMPDIR/vellumark-bench-cursor-<MB>mb-<seed>.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "benchutil.h"
#include "corpus/cursor_corpus.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursorcli/provider.h"
#include "pkg/providers/cursorcli/store.h"
#include "pkg/providers/cursorcli/watcher.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::CursorCorpus;
using vellumark::bench::CursorCorpusOptions;
using vellumark::bench::kMB;
using vellumark::bench::SecondsSince;

double CPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

const CursorCorpus& Corpus() {
  static const CursorCorpus* corpus = [] {
    CursorCorpusOptions o;
    uint64_t mb = vellumark::bench::EnvU64("VELLUMARK_BENCH_CURSOR_MB", 300);
    o.total_bytes = mb << 20;
    o.seed = vellumark::bench::EnvU64("VELLUMARK_BENCH_SEED", 42);
    o.root = (fs::temp_directory_path() / ("vellumark-bench-cursor-" + std::to_string(mb) + "mb-" +
                                           std::to_string(o.seed)))
                 .string();
    auto t0 = std::chrono::steady_clock::now();
    // Written in a child so that the generator's memory never counts here.
    if (pid_t pid = fork(); pid == 0) {
      vellumark::bench::WriteCursorCorpus(o);
      _exit(0);
    } else if (pid > 0) {
      waitpid(pid, nullptr, 0);
    }
    auto* c = new CursorCorpus(vellumark::bench::WriteCursorCorpus(o));
    std::fprintf(stderr, "cursor corpus: %s: %.1f MB in %zu stores, %zu projects, largest store %.1f MB (%.1f s)\n",
                 o.root.c_str(), c->bytes / kMB, c->stores.size(), c->projects.size(), c->largest_store / kMB,
                 SecondsSince(t0));
    setenv("HOME", c->home.c_str(), 1);
    return c;
  }();
  return *corpus;
}

void Report(benchmark::State& state, const char* what, double bytes, double wall, double cpu) {
  state.counters["MB/s"] = bytes / kMB / wall;
  state.counters["MB/s_cpu"] = bytes / kMB / cpu;
  std::fprintf(stderr, "Cursor %s: %.1f MB in %.2f s wall (%.0f MB/s), %.2f s CPU (%.0f MB/s)\n", what, bytes / kMB,
               wall, bytes / kMB / wall, cpu, bytes / kMB / cpu);
}

void BM_CursorGetAgentChatSessions(benchmark::State& state) {
  const CursorCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);
  vellumark::providers::cursorcli::Provider provider;
  const bool reset = vellumark::bench::ResetPeakRSS();
  size_t sessions = 0;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = CPUSeconds();
    for (const auto& p : corpus.projects) {
      auto got = provider.GetAgentChatSessions(p, false, nullptr);
      if (!got.ok()) {
        state.SkipWithError(got.error().Text().c_str());
        return;
      }
      sessions += got->size();
      benchmark::DoNotOptimize(got->data());
    }
    wall += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
  }
  const uint64_t peak = vellumark::bench::PeakRSSBytes();
  Report(state, "GetAgentChatSessions", static_cast<double>(corpus.bytes) * state.iterations(), wall, cpu);
  state.counters["peak_RSS_MB"] = peak / kMB;
  std::fprintf(stderr,
               "Cursor GetAgentChatSessions: %zu sessions; target >= 150 MB/s; peak RSS %.1f MB (%s) = %.2fx the "
               "largest store (%.1f MB; target < 3x)\n",
               sessions / state.iterations(), peak / kMB, reset ? "reset before reading" : "process peak",
               static_cast<double>(peak) / corpus.largest_store, corpus.largest_store / kMB);
}
BENCHMARK(BM_CursorGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The road `sync` takes: the project's chats listed as jobs and built one
// at a time without raw data (nothing uploads it), each dropped once built.
void BM_CursorSessionJobs(benchmark::State& state) {
  const CursorCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);
  vellumark::providers::cursorcli::Provider provider;
  const bool reset = vellumark::bench::ResetPeakRSS();
  const uint64_t base = vellumark::bench::CurrentRSSBytes();
  size_t sessions = 0;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = CPUSeconds();
    for (const auto& p : corpus.projects) {
      auto jobs = vellumark::spi::ListSessionJobs(provider, p, {.DebugRaw = false, .RawData = false}, nullptr);
      if (!jobs.ok()) {
        state.SkipWithError(jobs.error().Text().c_str());
        return;
      }
      for (auto& job : *jobs) {
        auto s = job.Build();
        job.Build = nullptr;
        if (s) ++sessions;
        benchmark::DoNotOptimize(s);
      }
    }
    wall += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
  }
  const uint64_t peak = vellumark::bench::PeakRSSBytes();
  Report(state, "session jobs (no raw data)", static_cast<double>(corpus.bytes) * state.iterations(), wall, cpu);
  state.counters["peak_RSS_MB"] = peak / kMB;
  std::fprintf(stderr,
               "Cursor session jobs: %zu sessions; target >= 150 MB/s; peak RSS %.1f MB (%s; %.1f MB before "
               "reading) = %.2fx the largest store (%.1f MB; target < 3x)\n",
               sessions / state.iterations(), peak / kMB, reset ? "reset before reading" : "process peak", base / kMB,
               static_cast<double>(peak) / corpus.largest_store, corpus.largest_store / kMB);
}
BENCHMARK(BM_CursorSessionJobs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CursorSQLiteFloor(benchmark::State& state) {
  const CursorCorpus& corpus = Corpus();
  double wall = 0, cpu = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = CPUSeconds();
    for (const auto& path : corpus.stores) {
      sqlite3* db = nullptr;
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT rowid, id, data FROM blobs", -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_blob(st, 2));
        benchmark::DoNotOptimize(sqlite3_column_bytes(st, 2));
        ++rows;
      }
      sqlite3_finalize(st);
      sqlite3_close(db);
    }
    wall += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
  }
  Report(state, "SQLite floor (SELECT rowid, id, data)", static_cast<double>(corpus.bytes) * state.iterations(), wall,
         cpu);
}
BENCHMARK(BM_CursorSQLiteFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CursorSimdjsonFloor(benchmark::State& state) {
  const CursorCorpus& corpus = Corpus();
  // The JSON of every blob, loaded first: only the parse is timed.
  std::vector<std::string> docs;
  uint64_t json_bytes = 0;
  for (const auto& path : corpus.stores) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM blobs", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string_view d(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
      std::string_view json;
      if (vellumark::providers::cursorcli::extractJSONFromBinary(d, json)) {
        docs.emplace_back(json);
        json_bytes += json.size();
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  simdjson::dom::parser parser;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = CPUSeconds();
    for (const auto& d : docs) {
      auto doc = parser.parse(d.data(), d.size(), true);
      benchmark::DoNotOptimize(doc);
    }
    wall += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
  }
  Report(state, "simdjson floor (the blobs' JSON)", static_cast<double>(json_bytes) * state.iterations(), wall, cpu);
}
BENCHMARK(BM_CursorSimdjsonFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 recent chats of one project, tracked by a running watcher.
struct WatchSetup {
  std::string project;
  std::vector<std::string> stores;
};

WatchSetup SmallProject() {
  Corpus();  // HOME points into the corpus
  WatchSetup s;
  const fs::path project = fs::temp_directory_path() / "vellumark-bench-cursor-watch-project";
  fs::create_directories(project);
  s.project = fs::canonical(project).string();
  auto hash_dir = vellumark::providers::cursorcli::GetProjectHashDir(s.project);
  fs::remove_all(*hash_dir);
  for (int i = 0; i < 200; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "11111111-0000-4000-8000-%012d", i);
    const std::string path = *hash_dir + "/" + id + "/store.db";
    vellumark::bench::WriteCursorChat(i, 8192, path);
    s.stores.push_back(path);
  }
  return s;
}

void BM_CursorWatcherIdleAndLatency(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  const WatchSetup setup = SmallProject();
  std::mutex mu;
  std::condition_variable cv;
  int delivered = 0;
  auto w = vellumark::providers::cursorcli::WatchCursorProject(
      setup.project, false, [&](const vellumark::spi::AgentChatSession&) {
        std::lock_guard<std::mutex> lk(mu);
        ++delivered;
        cv.notify_all();
      });
  if (!w.ok()) {
    state.SkipWithError(w.error().Text().c_str());
    return;
  }
  const size_t tracked = (*w)->Tracked();
  double idle_pct = 0, p50 = 0, p90 = 0;
  for (auto _ : state) {
    // Idle: no commits for a while; the process's CPU time is the cost.
    const double idle_secs = static_cast<double>(vellumark::bench::EnvU64("VELLUMARK_BENCH_CURSOR_IDLE_S", 10));
    const double c0 = CPUSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_secs));
    idle_pct = 100.0 * (CPUSeconds() - c0) / SecondsSince(t0);
    // Latency: a commit to one chat at a time, until its delivery.
    std::vector<double> lat;
    for (int i = 0; i < 20; ++i) {
      int before;
      {
        std::lock_guard<std::mutex> lk(mu);
        before = delivered;
      }
      auto c = std::chrono::steady_clock::now();
      vellumark::bench::AppendCursorTurn(setup.stores[(i * 7) % setup.stores.size()], 1000 + i);
      std::unique_lock<std::mutex> lk(mu);
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return delivered > before; });
      lat.push_back(SecondsSince(c) * 1000);
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::sort(lat.begin(), lat.end());
    p50 = lat[lat.size() / 2];
    p90 = lat[lat.size() * 9 / 10];
  }
  (*w)->Stop();
  state.counters["idle_pct_core"] = idle_pct;
  state.counters["p50_ms"] = p50;
  std::fprintf(stderr,
               "Cursor watcher: %zu tracked chats idle at %.2f%% of one core (target < 2%%); commit-to-delivery "
               "p50 %.0f ms, p90 %.0f ms (target p50 < 300 ms; poll 250 ms, debounce 50 ms)\n",
               tracked, idle_pct, p50, p90);
}
BENCHMARK(BM_CursorWatcherIdleAndLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
