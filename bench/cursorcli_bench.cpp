// Cursor CLI reading and watching. Reading: GetAgentChatSessions over every
// project of a generated store (300 MB by default; set
// VELLUMARK_BENCH_CURSOR_MB for another size) on one core, and the same
// chats read the way `sync` reads them (session jobs, one chat at a time,
// no raw data). Each road runs in a process of its own: the first pass
// meets a new heap, as a `sync` run does; later passes (3 in all, or
// VELLUMARK_BENCH_CURSOR_PASSES) give the warm figure. Beside them, two
// floors over the same files: SQLite alone ("SELECT rowid, id, data FROM
// blobs") and simdjson's parse of the JSON the blobs hold. Memory: the
// resident set before reading, the peak and the increase, against the
// largest store. Targets: >= 150 MB/s, an increase under three times the
// largest store. Watching: the idle cost of 200 tracked chats (target < 2%
// of one core) and the commit-to-delivery latency (target p50 < 300 ms).
// Wall and CPU time are both printed: on a loaded machine the CPU figure
// is the honest one.
//
//   build/bench/vellumark_bench --benchmark_filter=Cursor
//
// The corpus is cached in $TMPDIR/vellumark-bench-cursor-<MB>mb-<seed>.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sqlite3.h>
#include <sys/resource.h>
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
#include <functional>
#include <map>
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

// ---- Floors ----

struct Floor {
  double mb_s_cpu = 0;
  double mb = 0;
};

// SELECT rowid, id, data over every store (the bytes SQLite hands over).
Floor SQLiteScan() {
  const CursorCorpus& corpus = Corpus();
  const double c0 = CPUSeconds();
  uint64_t rows = 0;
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
  benchmark::DoNotOptimize(rows);
  return {corpus.bytes / kMB / (CPUSeconds() - c0), corpus.bytes / kMB};
}

// simdjson's DOM parse of the JSON every blob holds, loaded first: only the
// parse is timed.
Floor SimdjsonParse() {
  const CursorCorpus& corpus = Corpus();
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
      if (vellumark::providers::cursorcli::ExtractJSONFromBinary(d, json)) {
        docs.emplace_back(json);
        json_bytes += json.size();
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  simdjson::dom::parser parser;
  const double c0 = CPUSeconds();
  for (const auto& d : docs) {
    auto doc = parser.parse(d.data(), d.size(), true);
    benchmark::DoNotOptimize(doc);
  }
  return {json_bytes / kMB / (CPUSeconds() - c0), json_bytes / kMB};
}

// Runs fn in a child process and returns what it gives (a plain struct):
// nothing it allocates stays in this process to flatter or burden the next
// measurement. A default value when the child fails.
template <typename T>
T InChild(const std::function<T()>& fn) {
  T out{};
  int fds[2];
  if (::pipe(fds) != 0) return out;
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    vellumark::log::SetDefault(nullptr);
    const T r = fn();
    const ssize_t n = ::write(fds[1], &r, sizeof r);
    _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  ::close(fds[1]);
  T got{};
  const ssize_t n = pid > 0 ? ::read(fds[0], &got, sizeof got) : -1;
  ::close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (n == static_cast<ssize_t>(sizeof got)) out = got;
  return out;
}

// A floor: the best of three runs, measured once per process.
const Floor& Best(Floor (*run)()) {
  static std::map<Floor (*)(), Floor> done;
  auto it = done.find(run);
  if (it == done.end()) {
    Corpus();
    const Floor f = InChild<Floor>([run] {
      Floor best;
      for (int i = 0; i < 3; ++i) {
        const Floor f = run();
        if (f.mb_s_cpu > best.mb_s_cpu) best = f;
      }
      return best;
    });
    it = done.emplace(run, f).first;
  }
  return it->second;
}

// ---- Reading roads ----

// What one road measured in its own process.
struct RoadFigures {
  double first_wall = 0, first_cpu = 0;  // the first pass, in a new process
  uint64_t first_faults = 0, warm_faults = 0;  // page faults (memory first touched)
  double warm_wall = 0, warm_cpu = 0;    // the best later pass
  uint64_t base_rss = 0, peak_rss = 0;
  uint64_t sessions = 0;
  // GetAgentChatSessions: what the largest project's returned sessions hold.
  uint64_t held_raw = 0, held_results = 0, held_markdown = 0;
  char error[240] = {};
};

uint64_t MinorFaults() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_minflt);
}

struct PassResult {
  double wall = 0, cpu = 0;
  uint64_t sessions = 0;
};

// Runs the passes of a road in a child process: the first pass meets a heap
// as new as a `vellumark sync` run does, whichever road ran before; later
// passes show the warm figure. The child's resident set before reading and
// its peak are the road's memory.
RoadFigures RunRoad(const std::function<bool(PassResult&, RoadFigures&)>& pass) {
  Corpus();
  RoadFigures f = InChild<RoadFigures>([&pass] {
    RoadFigures r;
    vellumark::bench::ResetPeakRSS();
    r.base_rss = vellumark::bench::CurrentRSSBytes();
    const uint64_t passes = std::max<uint64_t>(1, vellumark::bench::EnvU64("VELLUMARK_BENCH_CURSOR_PASSES", 3));
    for (uint64_t i = 0; i < passes && !r.error[0]; ++i) {
      PassResult p;
      const uint64_t faults = MinorFaults();
      if (!pass(p, r)) break;
      const uint64_t pass_faults = MinorFaults() - faults;
      if (i == 0) {
        r.first_wall = p.wall, r.first_cpu = p.cpu, r.sessions = p.sessions, r.first_faults = pass_faults;
      } else if (r.warm_cpu == 0 || p.cpu < r.warm_cpu) {
        r.warm_wall = p.wall, r.warm_cpu = p.cpu, r.warm_faults = pass_faults;
      }
    }
    r.peak_rss = vellumark::bench::PeakRSSBytes();
    return r;
  });
  if (f.first_cpu == 0 && !f.error[0]) std::snprintf(f.error, sizeof f.error, "the measuring process failed");
  return f;
}

void Report(benchmark::State& state, const char* what, const RoadFigures& f) {
  const CursorCorpus& corpus = Corpus();
  const double mb = corpus.bytes / kMB;
  const Floor& sql = Best(SQLiteScan);
  const Floor& json = Best(SimdjsonParse);
  state.counters["MB/s"] = mb / f.first_wall;
  state.counters["MB/s_cpu"] = mb / f.first_cpu;
  if (f.warm_cpu > 0) state.counters["MB/s_cpu_warm"] = mb / f.warm_cpu;
  state.counters["peak_RSS_MB"] = f.peak_rss / kMB;
  state.counters["RSS_increase_MB"] = (f.peak_rss - f.base_rss) / kMB;
  std::fprintf(stderr,
               "Cursor %s: %.1f MB, %llu sessions; first pass (new process) %.2f s CPU = %.0f MB/s (wall %.0f MB/s, "
               "%llu page faults)",
               what, mb, static_cast<unsigned long long>(f.sessions), f.first_cpu, mb / f.first_cpu,
               mb / f.first_wall, static_cast<unsigned long long>(f.first_faults));
  if (f.warm_cpu > 0) {
    std::fprintf(stderr, ", best later pass %.2f s CPU = %.0f MB/s (wall %.0f MB/s, %llu page faults)", f.warm_cpu,
                 mb / f.warm_cpu, mb / f.warm_wall, static_cast<unsigned long long>(f.warm_faults));
  }
  std::fprintf(stderr,
               "; target >= 150 MB/s CPU; floors on one core: SQLite scan %.0f MB/s, simdjson parse %.0f MB/s (of "
               "%.1f MB JSON)\n",
               sql.mb_s_cpu, json.mb_s_cpu, json.mb);
  const double largest = static_cast<double>(corpus.largest_store);
  std::fprintf(stderr,
               "Cursor %s memory: RSS %.1f MB before reading, peak %.1f MB (%.2fx the largest store), increase "
               "%.1f MB = %.2fx the largest store (%.1f MB; target < 3x)\n",
               what, f.base_rss / kMB, f.peak_rss / kMB, f.peak_rss / largest, (f.peak_rss - f.base_rss) / kMB,
               (f.peak_rss - f.base_rss) / largest, largest / kMB);
  if (f.held_raw) {
    const uint64_t held = f.held_raw + f.held_results + f.held_markdown;
    std::fprintf(stderr,
                 "Cursor %s returns a whole project: the largest project's sessions hold %.1f MB = %.2fx the "
                 "largest store (raw data %.1f MB, tool results %.1f MB, their Markdown %.1f MB)\n",
                 what, held / kMB, held / largest, f.held_raw / kMB, f.held_results / kMB, f.held_markdown / kMB);
  }
}

void BM_CursorGetAgentChatSessions(benchmark::State& state) {
  const CursorCorpus& corpus = Corpus();
  RoadFigures f;
  for (auto _ : state) {
    f = RunRoad([&](PassResult& p, RoadFigures& r) {
      vellumark::providers::cursorcli::Provider provider;
      for (const auto& project : corpus.projects) {
        auto t0 = std::chrono::steady_clock::now();
        const double c0 = CPUSeconds();
        auto got = provider.GetAgentChatSessions(project, false, nullptr);
        p.wall += SecondsSince(t0);
        p.cpu += CPUSeconds() - c0;
        if (!got.ok()) {
          std::snprintf(r.error, sizeof r.error, "%s", got.error().Text().c_str());
          return false;
        }
        p.sessions += got->size();
        // What the project's sessions hold, outside the timing.
        uint64_t raw = 0, results = 0, markdown = 0;
        for (const auto& s : *got) {
          raw += s.RawData.size();
          if (!s.SessionData || !s.SessionData->Exchanges) continue;
          for (const auto& ex : *s.SessionData->Exchanges) {
            if (!ex.Messages) continue;
            for (const auto& m : *ex.Messages) {
              if (!m.Tool) continue;
              if (m.Tool->FormattedMarkdown) markdown += m.Tool->FormattedMarkdown->size();
              if (m.Tool->Output.IsObject()) results += m.Tool->Output.GetString("content").size();
            }
          }
        }
        if (raw + results + markdown > r.held_raw + r.held_results + r.held_markdown) {
          r.held_raw = raw, r.held_results = results, r.held_markdown = markdown;
        }
        // Released inside the timing, as a caller would.
        t0 = std::chrono::steady_clock::now();
        const double c1 = CPUSeconds();
        { auto drop = std::move(*got); }
        p.wall += SecondsSince(t0);
        p.cpu += CPUSeconds() - c1;
      }
      return true;
    });
  }
  if (f.error[0]) {
    state.SkipWithError(f.error);
    return;
  }
  Report(state, "GetAgentChatSessions", f);
}
BENCHMARK(BM_CursorGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The road `sync` takes: the project's chats listed as jobs and built one
// at a time without raw data (nothing uploads it), each dropped once built.
void BM_CursorSessionJobs(benchmark::State& state) {
  const CursorCorpus& corpus = Corpus();
  RoadFigures f;
  for (auto _ : state) {
    f = RunRoad([&](PassResult& p, RoadFigures& r) {
      vellumark::providers::cursorcli::Provider provider;
      auto t0 = std::chrono::steady_clock::now();
      const double c0 = CPUSeconds();
      for (const auto& project : corpus.projects) {
        auto jobs = vellumark::spi::ListSessionJobs(provider, project, {.DebugRaw = false, .RawData = false}, nullptr);
        if (!jobs.ok()) {
          std::snprintf(r.error, sizeof r.error, "%s", jobs.error().Text().c_str());
          return false;
        }
        for (auto& job : *jobs) {
          auto s = job.Build();
          job.Build = nullptr;
          if (s) ++p.sessions;
          benchmark::DoNotOptimize(s);
        }
      }
      p.wall = SecondsSince(t0);
      p.cpu = CPUSeconds() - c0;
      return true;
    });
  }
  if (f.error[0]) {
    state.SkipWithError(f.error);
    return;
  }
  Report(state, "session jobs (no raw data)", f);
}
BENCHMARK(BM_CursorSessionJobs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CursorSQLiteFloor(benchmark::State& state) {
  Floor f;
  for (auto _ : state) f = SQLiteScan();
  state.counters["MB/s_cpu"] = f.mb_s_cpu;
  std::fprintf(stderr, "Cursor SQLite floor (SELECT rowid, id, data): %.1f MB at %.0f MB/s CPU\n", f.mb, f.mb_s_cpu);
}
BENCHMARK(BM_CursorSQLiteFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CursorSimdjsonFloor(benchmark::State& state) {
  Floor f;
  for (auto _ : state) f = SimdjsonParse();
  state.counters["MB/s_cpu"] = f.mb_s_cpu;
  std::fprintf(stderr, "Cursor simdjson floor (the blobs' JSON): %.1f MB at %.0f MB/s CPU\n", f.mb, f.mb_s_cpu);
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
