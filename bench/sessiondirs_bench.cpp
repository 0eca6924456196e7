// Reading and live saving of stores with a folder per session (Grok Build,
// Muse Code):
// - GetAgentChatSessions over every project of a generated store of
//   realistic shape (500 MB each by default; VELLUMARK_BENCH_SESSIONDIRS_MB for
//   a quick run), on one core: MB/s of every byte read (Grok: transcript,
//   summary, updates, events), wall and CPU time, the peak resident set,
//   beside simdjson's bare line-by-line parse of the same bytes. The same
//   through the sync jobs (one session at a time, no raw data).
// - Muse `list` (ListAgentChatSessions) over 10,000 sessions spread over a
//   year: sessions per second.
// - Grok: append-to-delivery latency of the live watcher (settle 300 ms).
// - Muse: a log of $VELLUMARK_BENCH_MUSE_LIVE_MB MB (50 by default) written
//   10 times a second; the watcher parses on every write (events queued for
//   an unchanged file are coalesced), so the figure is parses per second.
//
//   build/bench/vellumark_bench --benchmark_filter='Grok|Muse'
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "benchutil.h"
#include "jsonlfloor.h"
#include "corpus/sessiondirs_corpus.h"
#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/providers/grokbuild/watcher.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/musecode/watcher.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::SessionDirCorpus;
using vellumark::bench::SessionDirCorpusOptions;
using vellumark::bench::kMB;
using vellumark::bench::SecondsSince;

// Measures store reading, listing and live watching on generated session folders, putting wall
// time beside process CPU time. Reading and Jobs are shared bodies that take a provider type and a
// corpus; the corpus is fetched first, because building it sets the environment variable naming
// the store before a provider is constructed. The live benchmarks instead write a store of their
// own, start a watcher on it, append from the benchmark thread and count what comes back, with a
// mutex around the counter the callback shares. Results go to benchmark counters and, in more
// detail, to stderr.
double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The directory name carries the benchmark's name, the size and the seed, so a run with other
// settings gets a store of its own instead of mixing with an earlier one. At 250 MB and above the
// struct's own defaults for the giant files stand.
SessionDirCorpusOptions Options(const char* name) {
  SessionDirCorpusOptions o;
  uint64_t mb = vellumark::bench::EnvU64("VELLUMARK_BENCH_SESSIONDIRS_MB", 500);
  o.total_bytes = mb << 20;
  o.seed = vellumark::bench::EnvU64("VELLUMARK_BENCH_SEED", 42);
  // A small store gets a single giant file of a quarter of the total, so it still fits: 100 MB
  // gives one of 25 MB. Integer division makes 2 / 4 zero, and the max then lifts that to 1 MB.
  if (mb < 250) o.giant_files = 1, o.giant_bytes = std::max<uint64_t>(mb / 4, 1) << 20;
  o.root = (fs::temp_directory_path() /
            ("vellumark-bench-" + std::string(name) + "-" + std::to_string(mb) + "mb-" + std::to_string(o.seed)))
               .string();
  return o;
}

// Written in a child so the generator's memory never counts here.
template <typename F>
SessionDirCorpus Load(const char* name, F write) {
  // The clock starts before the fork, so the time printed as ready covers both the child's run and
  // the parent's own call of write.
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    write();
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise be run or flushed a second time.
    _exit(0);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
  // The child's result dies with its process, so the parent calls write itself to get the
  // description of the corpus. This call also does the whole job if fork failed.
  SessionDirCorpus c = write();
  std::fprintf(stderr, "%s corpus: %s: %.1f MB in %zu files, %zu projects, largest session %.1f MB (ready in %.1f s)\n",
               name, c.store.c_str(), c.bytes / kMB, c.files.size(), c.projects.size(), c.largest_session / kMB,
               SecondsSince(t0));
  return c;
}

const SessionDirCorpus& GrokCorpus() {
  // A function-local static runs its initialiser on the first call, so a filtered run that selects
  // no Grok reading never generates this store. The object is left on the heap for the life of the
  // process, and the returned reference stays valid throughout.
  static const SessionDirCorpus* c = [] {
    auto o = Options("grok");
    auto* corpus = new SessionDirCorpus(Load("Grok", [o] { return vellumark::bench::WriteGrokCorpus(o); }));
    setenv("GROK_HOME", corpus->store.c_str(), 1);
    return corpus;
  }();
  return *c;
}

const SessionDirCorpus& MuseCorpus() {
  // Built on first use and kept until the process ends, in the same way as GrokCorpus.
  static const SessionDirCorpus* c = [] {
    auto o = Options("muse");
    auto* corpus = new SessionDirCorpus(Load("Muse", [o] { return vellumark::bench::WriteMuseCorpus(o); }));
    setenv("XDG_DATA_HOME", corpus->store.c_str(), 1);
    return corpus;
  }();
  return *c;
}

template <typename P>
void Reading(benchmark::State& state, const char* name, const SessionDirCorpus& corpus) {
  vellumark::log::SetDefault(nullptr);
  P provider;
  // When the reset does not work, the peak read later is that of the whole process so far, earlier
  // benchmarks included. The printed line says which of the two it is.
  bool reset = vellumark::bench::ResetPeakRSS();
  size_t sessions = 0;
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CPUSeconds();
    for (const auto& p : corpus.projects) {
      // The result lives for one turn of this loop, so the sessions of one project are released
      // before the next project is read. The peak therefore follows the largest project, not the
      // whole store.
      auto got = provider.GetAgentChatSessions(p, false, nullptr);
      if (!got.ok()) {
        state.SkipWithError(got.error().Text().c_str());
        return;
      }
      sessions += got->size();
      benchmark::DoNotOptimize(got->data());
    }
    secs += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
  }
  // Taken before the bare parse below, so that simdjson's buffers do not count towards the
  // provider's peak.
  uint64_t peak = vellumark::bench::PeakRSSBytes();
  // Bytes are counted once per iteration, to match secs and cpu, which add up over all iterations.
  const double mb = corpus.bytes / kMB * state.iterations();
  double c1 = CPUSeconds();
  auto t1 = std::chrono::steady_clock::now();
  double bare = vellumark::bench::BareJSONLParseMBps(corpus.files);
  double bare_cpu = corpus.bytes / kMB / (CPUSeconds() - c1);
  (void)t1;
  state.counters["MB/s"] = mb / secs;
  state.counters["MB/s_cpu"] = mb / cpu;
  state.counters["simdjson_MB/s"] = bare;
  state.counters["peak_RSS_MB"] = peak / kMB;
  std::fprintf(stderr,
               "%s GetAgentChatSessions: %.1f MB, %zu sessions in %.2f s wall / %.2f s CPU = %.0f MB/s wall, %.0f MB/s "
               "per CPU second (simdjson bare parse of the same bytes: %.0f MB/s wall, %.0f MB/s per CPU second); "
               "peak RSS %.1f MB (%s), largest session %.1f MB\n",
               name, corpus.bytes / kMB, sessions / state.iterations(), secs, cpu, mb / secs, mb / cpu, bare, bare_cpu,
               peak / kMB, reset ? "reset before reading" : "process peak", corpus.largest_session / kMB);
}

// What sync does: the jobs of each project without raw data (nothing
// uploads it), each session built and released in turn, so the peak
// resident set follows the largest session rather than a whole project.
template <typename P>
void Jobs(benchmark::State& state, const char* name, const SessionDirCorpus& corpus) {
  vellumark::log::SetDefault(nullptr);
  P provider;
  bool reset = vellumark::bench::ResetPeakRSS();
  size_t sessions = 0;
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CPUSeconds();
    // Listing the jobs is inside the timed span along with building them, so the rate covers the
    // whole path from project to session.
    for (const auto& p : corpus.projects) {
      auto jobs = provider.ListAgentChatSessionJobs(p, {.DebugRaw = false, .RawData = false}, nullptr);
      if (!jobs.ok()) {
        state.SkipWithError(jobs.error().Text().c_str());
        return;
      }
      for (auto& job : *jobs) {
        auto built = job.Build();
        // Clearing the function destroys whatever it captured. Without this the finished jobs
        // would hold their captures until the whole vector goes, and the peak would grow with the
        // number of jobs.
        job.Build = nullptr;
        // A job may build nothing; such a job is timed but not counted as a session.
        if (built) ++sessions;
        benchmark::DoNotOptimize(built);
      }
    }
    secs += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
  }
  // As in Reading, the peak is read before the bare parse can raise it.
  uint64_t peak = vellumark::bench::PeakRSSBytes();
  const double mb = corpus.bytes / kMB * state.iterations();
  double c1 = CPUSeconds();
  double bare = vellumark::bench::BareJSONLParseMBps(corpus.files);
  double bare_cpu = corpus.bytes / kMB / (CPUSeconds() - c1);
  state.counters["MB/s"] = mb / secs;
  state.counters["MB/s_cpu"] = mb / cpu;
  state.counters["simdjson_MB/s"] = bare;
  state.counters["peak_RSS_MB"] = peak / kMB;
  std::fprintf(stderr,
               "%s session jobs (one at a time, no raw data): %.1f MB, %zu sessions in %.2f s wall / %.2f s CPU = %.0f "
               "MB/s wall, %.0f MB/s per CPU second (simdjson bare parse of the same bytes: %.0f MB/s wall, %.0f MB/s "
               "per CPU second); peak RSS %.1f MB (%s), largest session %.1f MB\n",
               name, corpus.bytes / kMB, sessions / state.iterations(), secs, cpu, mb / secs, mb / cpu, bare, bare_cpu,
               peak / kMB, reset ? "reset before reading" : "process peak", corpus.largest_session / kMB);
}

void BM_GrokSessionJobs(benchmark::State& state) {
  Jobs<vellumark::providers::grokbuild::Provider>(state, "Grok Build", GrokCorpus());
}
// One iteration is fixed because a single pass over the corpus is already long, and real time is
// reported as the main figure. The job benchmarks are registered ahead of the whole-project ones,
// so heap that those leave resident does not show in this peak.
BENCHMARK(BM_GrokSessionJobs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MuseSessionJobs(benchmark::State& state) {
  Jobs<vellumark::providers::musecode::Provider>(state, "Muse Code", MuseCorpus());
}
BENCHMARK(BM_MuseSessionJobs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrokGetAgentChatSessions(benchmark::State& state) {
  Reading<vellumark::providers::grokbuild::Provider>(state, "Grok Build", GrokCorpus());
}
BENCHMARK(BM_GrokGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MuseGetAgentChatSessions(benchmark::State& state) {
  Reading<vellumark::providers::musecode::Provider>(state, "Muse Code", MuseCorpus());
}
BENCHMARK(BM_MuseGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MuseList(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  const int count = static_cast<int>(vellumark::bench::EnvU64("VELLUMARK_BENCH_MUSE_LIST", 10000));
  // The count is part of the directory name, so lists of different lengths do not share a store.
  const std::string root = (fs::temp_directory_path() / ("vellumark-bench-muse-list-" + std::to_string(count))).string();
  SessionDirCorpus c = Load("Muse list", [&] { return vellumark::bench::WriteMuseListCorpus(root, count, 42); });
  setenv("XDG_DATA_HOME", c.store.c_str(), 1);
  vellumark::providers::musecode::Provider provider;
  size_t listed = 0;
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CPUSeconds();
    auto got = provider.ListAgentChatSessions(c.projects[0]);
    // Both clocks are read before the result is checked, so error handling and the size lookup
    // stay out of the figure.
    secs += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
    if (!got.ok()) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    // Overwritten on each pass, not summed, which is why the rate multiplies by the iterations:
    // 10,000 sessions listed once in 0.05 s give 200,000 per second.
    listed = got->size();
  }
  state.counters["sessions/s"] = listed * state.iterations() / secs;
  std::fprintf(stderr, "Muse list: %zu sessions (%.1f MB) in %.2f s wall / %.2f s CPU = %.0f sessions/s wall, %.0f per CPU second\n",
               listed, c.bytes / kMB, secs, cpu, listed * state.iterations() / secs, listed * state.iterations() / cpu);
  MuseCorpus();  // restore the reading corpus's store for later benchmarks
}
BENCHMARK(BM_MuseList)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Appends one exchange to a 1 MB Grok session every 600 ms and measures the
// time until the watcher hands the session on (the 300 ms settle included).
void BM_GrokLiveLatency(benchmark::State& state) {
  namespace gb = vellumark::providers::grokbuild;
  vellumark::log::SetDefault(nullptr);
  fs::path root = fs::temp_directory_path() / "vellumark-bench-grok-live";
  // The directory has a fixed name, so what an earlier run appended must go first or the session
  // would no longer start at 1 MB.
  fs::remove_all(root);
  fs::create_directories(root / "work");
  setenv("GROK_HOME", (root / "store").c_str(), 1);
  const std::string project = (root / "work").string();
  const std::string id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  const fs::path dir = root / "store/sessions" / gb::EncodeCwdDirname(project) / id;
  fs::create_directories(dir);
  auto f = vellumark::bench::GenerateGrokSession(7, 1 << 20, project, id);
  // Each stream is a temporary that closes at the end of its statement, so the three files are
  // complete on disk before the watcher starts.
  std::ofstream(dir / "chat_history.jsonl") << f.chat;
  std::ofstream(dir / "updates.jsonl") << f.updates;
  std::ofstream(dir / "summary.json") << f.summary;
  // The mutex, condition variable and counter are declared before the watcher and so are destroyed
  // after it. The callback holds references to them, and this order keeps those valid on the early
  // return too.
  std::mutex mu;
  std::condition_variable cv;
  int delivered = 0;
  gb::GrokWatcher watcher;
  if (auto err = watcher.Start(project, [&](const vellumark::spi::AgentChatSession&) {
        std::lock_guard<std::mutex> lk(mu);
        ++delivered;
        cv.notify_all();
      })) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      int before;
      {
        std::lock_guard<std::mutex> lk(mu);
        // Sampled before the append, so a delivery that arrives before the wait begins still
        // satisfies the predicate and is not lost.
        before = delivered;
      }
      auto t0 = std::chrono::steady_clock::now();
      std::ofstream(dir / "chat_history.jsonl", std::ios::app)
          << R"({"type":"user","content":"<user_query>more )" << i << R"(</user_query>"})" << "\n";
      std::unique_lock<std::mutex> lk(mu);
      // An append not delivered within 5 s adds no sample. It shows as a lower count in the
      // printed line, not as a slow latency.
      if (cv.wait_for(lk, std::chrono::seconds(5), [&] { return delivered > before; })) ms.push_back(SecondsSince(t0) * 1000);
      // Released before the sleep, since the callback needs the same mutex and would be blocked
      // for those 300 ms.
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  watcher.Stop();
  std::sort(ms.begin(), ms.end());
  // With an even count this takes the upper of the two middle values: ten samples give index 5,
  // the sixth smallest.
  double median = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["median_ms"] = median;
  std::fprintf(stderr, "Grok live: %zu of 10 appends delivered, median %.0f ms append-to-delivery (settle 300 ms), max %.0f ms\n",
               ms.size(), median, ms.empty() ? 0 : ms.back());
}
BENCHMARK(BM_GrokLiveLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A Muse log of 50 MB written 10 times a second for 5 s.
void BM_MuseLiveParses(benchmark::State& state) {
  namespace mc = vellumark::providers::musecode;
  vellumark::log::SetDefault(nullptr);
  const uint64_t mb = vellumark::bench::EnvU64("VELLUMARK_BENCH_MUSE_LIVE_MB", 50);
  fs::path root = fs::temp_directory_path() / "vellumark-bench-muse-live";
  fs::remove_all(root);
  fs::create_directories(root / "work");
  setenv("XDG_DATA_HOME", (root / "store").c_str(), 1);
  const std::string project = (root / "work").string();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char day[16];
  // The log goes under a folder for today's local date, such as 2026/01/02. That is ten characters
  // and a terminator, which fits the 16-byte buffer.
  std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
  const std::string id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  const fs::path file = root / "store/muse/sessions" / day / id / "session.jsonl";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << vellumark::bench::GenerateMuseSession(9, mb << 20, project, id);
  int delivered = 0;
  std::mutex mu;
  mc::MuseWatcher watcher;
  if (auto err = watcher.Start(project, [&](const vellumark::spi::AgentChatSession&) {
        std::lock_guard<std::mutex> lk(mu);
        ++delivered;
      })) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  // A baseline taken after Start, so parses already finished by then are not credited to the
  // writes.
  const int64_t p0 = watcher.Parses();
  double secs = 0, cpu = 0;
  int writes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The CPU clock covers all threads of the process, so the watcher's parsing is included, and
    // so is generating the appended lines.
    double c0 = CPUSeconds();
    for (int i = 0; i < 50; ++i) {
      // Runs are numbered 100 to 149 and their times step by 1,000,000, so no two appended runs
      // are alike. The temporary stream closes here, which flushes the lines before the sleep.
      std::ofstream(file, std::ios::app) << vellumark::bench::MuseRunLines(100 + i, id, 1800000000000000LL + i * 1000000);
      ++writes;
      // Deadlines count from the start, not from the previous write, so delays do not add up: the
      // first is at 100 ms, the fiftieth at 5,000 ms. After a write that overruns its slot the
      // sleep returns at once and the loop catches up.
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100 * (i + 1)));
    }
    secs += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
  }
  // Read before Stop, so work done while the watcher shuts down is left out of the rate.
  const int64_t parses = watcher.Parses() - p0;
  watcher.Stop();
  state.counters["parses/s"] = parses / secs;
  std::fprintf(stderr,
               "Muse live: %d writes in %.1f s to a %llu MB log: %lld parses = %.1f parses/s (writes %.1f/s), %d "
               "deliveries; %.2f CPU s over %.1f s wall\n",
               writes, secs, static_cast<unsigned long long>(mb), static_cast<long long>(parses), parses / secs, writes / secs,
               delivered, cpu, secs);
}
BENCHMARK(BM_MuseLiveParses)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
