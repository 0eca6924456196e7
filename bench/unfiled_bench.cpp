// Reading stores that keep every project's sessions in one folder (the
// project is named inside each session): DeepSeek TUI and Antigravity.
// DeepSeek: GetAgentChatSessions for the project holding 300 of 2,000
// session files (MB/s) and the project scan over all files (files/s). Antigravity: GetAgentChatSessions over
// every conversation (MB/s), the index load that every call and every
// watched change pays (ms), and one watcher event (index load, parse,
// convert; ms). Beside each, simdjson's bare parse of the same bytes.
// Sync's way of reading (jobs built one at a time, no raw data) is measured
// beside GetAgentChatSessions, with the peak resident set of each.
// Sizes scale with VELLUMARK_BENCH_DS_FILES and VELLUMARK_BENCH_AG_CONVS.
//
//   build/bench/vellumark_bench --benchmark_filter='DeepSeek|Antigravity'
//
// The corpora are cached in $TMPDIR/vellumark-bench-{deepseek,antigravity}-*.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "benchutil.h"
#include "corpus/unfiled_corpus.h"
#include "pkg/log/log.h"
#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/providers/antigravitycli/store.h"
#include "pkg/providers/deepseektui/provider.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::kMB;
using vellumark::bench::SecondsSince;

// The clock counts CPU time of all threads of the process, so a call that spreads its work over
// threads shows more CPU seconds than wall seconds: 200 MB in 1 s of wall time on four busy
// threads reads as 200 MB/s wall and 50 MB/s of CPU time.
double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Corpus generation runs in a forked process so that the memory it takes never enters this
// process's resident set or its peak, which the benchmarks report.
template <class Fn>
void InChild(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    // _exit skips the exit handlers and the stdio flush, so output buffered by the parent before
    // the fork is not written a second time.
    _exit(0);
  }
  // The wait makes sure the child has finished writing before the caller goes on to use the files.
  // A failed fork returns -1 and skips it; the callers then run the same writer in this process
  // anyway.
  if (pid > 0) waitpid(pid, nullptr, 0);
}

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// simdjson's bare parse of whole files (DOM, one reused parser): MB/s.
double SimdjsonFiles(const std::vector<std::string>& files, bool lines) {
  simdjson::dom::parser parser;
  uint64_t bytes = 0;
  double secs = 0;
  for (const auto& f : files) {
    // Loading happens outside the timed span, so disk speed does not enter the floor. value()
    // throws if a file cannot be read.
    simdjson::padded_string text = simdjson::padded_string::load(f).value();
    // The parser grows to the file untimed: the floor is the parse alone.
    simdjson::dom::element warm;
    // Only the growth of the parser's buffers matters here; the result is dropped, even when it is
    // an error because the text holds several documents, one per line.
    benchmark::DoNotOptimize(parser.parse(text).get(warm));
    auto t0 = std::chrono::steady_clock::now();
    if (lines) {
      simdjson::dom::document_stream docs;
      if (parser.parse_many(text).get(docs) == simdjson::SUCCESS) {
        // A document stream parses as it is iterated, so this loop is what does the work being
        // timed; asking for each document's error is enough to drive it.
        for (auto doc : docs) benchmark::DoNotOptimize(doc.error());
      }
    } else {
      simdjson::dom::element e;
      benchmark::DoNotOptimize(parser.parse(text).get(e));
    }
    secs += SecondsSince(t0);
    bytes += text.size();
  }
  // The rate is total bytes over total time, not a mean of the files' rates, so big files weigh
  // more: 10 MB in 0.010 s and 1 MB in 0.005 s give 11 / 0.015 = 733 MB/s, where the mean of the
  // two rates would be 600.
  return bytes / kMB / secs;
}

// The corpus is prepared on the first call and shared by the DeepSeek benchmarks; it is held by a
// pointer that is never deleted, so the returned reference stays valid until the process ends.
const vellumark::bench::DeepSeekCorpus& DSCorpus() {
  static const auto* c = [] {
    vellumark::bench::DeepSeekCorpusOptions o;
    o.files = static_cast<int>(vellumark::bench::EnvU64("VELLUMARK_BENCH_DS_FILES", 2000));
    // A reduced corpus still keeps at least half of its files outside the measured project, so the
    // scan has files to reject: 2000 files give min(300, 1000) = 300 sessions, 100 files give 50.
    o.big_project_sessions = std::min(300, o.files / 2);
    o.seed = vellumark::bench::EnvU64("VELLUMARK_BENCH_SEED", 42);
    // File count and seed are part of the directory name, so corpora of different sizes do not
    // mix; the defaults give vellumark-bench-deepseek-2000-42.
    o.root = (fs::temp_directory_path() / ("vellumark-bench-deepseek-" + std::to_string(o.files) + "-" +
                                           std::to_string(o.seed)))
                 .string();
    auto t0 = std::chrono::steady_clock::now();
    InChild([&] { vellumark::bench::WriteDeepSeekCorpus(o); });
    // What the child's call returned was lost with the child, so the writer is called again here
    // for the description of the corpus, with the files already in place.
    auto* corpus = new vellumark::bench::DeepSeekCorpus(vellumark::bench::WriteDeepSeekCorpus(o));
    std::fprintf(stderr, "deepseek corpus: %s: %zu files, %.1f MB, project of %zu files holds %.1f MB, largest %.1f MB (%.1f s)\n",
                 o.root.c_str(), corpus->files.size(), corpus->bytes / kMB, corpus->big_project_files.size(),
                 corpus->big_project_bytes / kMB, corpus->largest_file / kMB, SecondsSince(t0));
    return corpus;
  }();
  // This stands outside the one-time initialiser because the Antigravity corpus sets HOME as well.
  // Setting it on each call lets the benchmarks run in any order within one process and still read
  // their own store.
  setenv("HOME", c->home.c_str(), 1);
  return *c;
}

// Two calls: the first on a fresh heap (every page of the results is new to
// the process), the second after the first one's results are freed.
void BM_DeepSeekGetAgentChatSessions(benchmark::State& state) {
  const auto& c = DSCorpus();
  vellumark::log::SetDefault(nullptr);
  vellumark::log::SetSilent(true);
  vellumark::providers::deepseektui::Provider p;
  // The floor comes first, so its file buffers are freed before the heap is trimmed and the base
  // is taken.
  const double floor = SimdjsonFiles(c.big_project_files, false);
  // Freed heap pages go back to the kernel here. Otherwise the first pass would reuse pages the
  // floor had already touched, and it would not be the fresh-heap figure it is printed as.
  malloc_trim(0);
  // When the peak cannot be reset, it covers the whole life of the process, corpus setup and floor
  // included; the flag selects the label printed beside the number.
  bool reset = vellumark::bench::ResetPeakRSS();
  uint64_t base_rss = vellumark::bench::CurrentRSSBytes();
  double secs[2] = {0, 0}, cpu[2] = {0, 0};
  size_t sessions = 0;
  for (auto _ : state) {
    // Pass 0 fills slot 0 (fresh heap) and pass 1 slot 1 (warm heap). The result goes out of scope
    // at the end of each pass, which is what leaves freed memory for the second.
    for (int pass = 0; pass < 2; ++pass) {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = CPUSeconds();
      auto got = p.GetAgentChatSessions(c.projects[0], false, nullptr);
      // The clocks are read while the result is still alive, so freeing the sessions is not part
      // of either time.
      secs[pass] += SecondsSince(t0);
      cpu[pass] += CPUSeconds() - c0;
      if (!got.ok()) return state.SkipWithError(got.error().Text().c_str());
      sessions = got->size();
    }
  }
  uint64_t peak = vellumark::bench::PeakRSSBytes();
  // The times add up over the iterations, so the bytes are multiplied by the iteration count to
  // match.
  const double mb = c.big_project_bytes / kMB * state.iterations();
  state.counters["MB/s"] = mb / secs[0];
  state.counters["warm_MB/s"] = mb / secs[1];
  std::fprintf(stderr,
               "DeepSeek GetAgentChatSessions: %zu sessions, %.1f MB (the scan of all %zu files included): fresh heap "
               "%.0f MB/s wall, %.0f MB/s of CPU time; warm heap %.0f MB/s wall, %.0f MB/s of CPU time; simdjson bare "
               "parse of the same files %.0f MB/s (floor; fresh heap at %.1f%% of it); peak RSS %.1f MB (%s, base "
               "%.1f MB) holding all the project's sessions with raw data; Claude Code reader for scale 195-258 "
               "MB/s at a 1.2-1.4 GB/s floor\n",
               sessions, c.big_project_bytes / kMB, c.files.size(), mb / secs[0], mb / cpu[0], mb / secs[1],
               mb / cpu[1], floor, 100 * (mb / secs[0]) / floor, peak / kMB,
               reset ? "reset before reading" : "process peak", base_rss / kMB);
}
// One iteration is needed for the fresh-heap figure: in a second one, pass 0 would run on memory
// freed by the first and still be added to the same slot. Real time is used because the main
// thread's CPU time would miss work done on other threads.
BENCHMARK(BM_DeepSeekGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The way `sync` reads without uploads: the project's sessions listed as
// jobs, each built without raw data on one thread and dropped at once.
void BM_DeepSeekSyncJobs(benchmark::State& state) {
  const auto& c = DSCorpus();
  vellumark::log::SetDefault(nullptr);
  vellumark::log::SetSilent(true);
  vellumark::providers::deepseektui::Provider p;
  const double floor = SimdjsonFiles(c.big_project_files, false);
  malloc_trim(0);
  bool reset = vellumark::bench::ResetPeakRSS();
  uint64_t base_rss = vellumark::bench::CurrentRSSBytes();
  double secs = 0, cpu = 0;
  size_t sessions = 0;
  // One worker keeps the run comparable with the floor, which is also parsed on a single thread.
  // It is set before the jobs are listed, so the listing pass runs under it too.
  setenv("VELLUMARK_WORKERS", "1", 1);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CPUSeconds();
    vellumark::spi::SessionJobOptions o;
    o.RawData = false;
    auto jobs = p.ListAgentChatSessionJobs(c.projects[0], o, nullptr);
    if (!jobs.ok()) return state.SkipWithError(jobs.error().Text().c_str());
    for (auto& j : *jobs) {
      auto s = j.Build();
      // Clearing the callable releases whatever it captured. Together with the session, which dies
      // at the end of each turn, this keeps finished jobs from adding to the peak.
      j.Build = nullptr;
      // A job may yield no session; only those that do are counted. The count runs on over the
      // iterations, so it is divided by their number when printed.
      if (s) ++sessions;
    }
    // Here the time includes freeing every session, since each one is dropped inside the loop,
    // unlike in the GetAgentChatSessions benchmark.
    secs += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
  }
  // Benchmarks that run later in this process get the usual worker setting back.
  unsetenv("VELLUMARK_WORKERS");
  uint64_t peak = vellumark::bench::PeakRSSBytes();
  const double mb = c.big_project_bytes / kMB * state.iterations();
  state.counters["MB/s"] = mb / secs;
  std::fprintf(stderr,
               "DeepSeek sync jobs (no raw data, one thread, listing pass included): %zu sessions, %.1f MB: %.0f MB/s "
               "wall, %.0f MB/s of CPU time; simdjson bare parse %.0f MB/s (floor; %.1f%% of it); peak RSS %.1f MB "
               "(%s, base %.1f MB), largest file %.1f MB\n",
               sessions / state.iterations(), c.big_project_bytes / kMB, mb / secs, mb / cpu, floor,
               100 * (mb / secs) / floor, peak / kMB, reset ? "reset before reading" : "process peak", base_rss / kMB,
               c.largest_file / kMB);
}
BENCHMARK(BM_DeepSeekSyncJobs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Measures only the step that finds a project's files in the shared folder, without building any
// session.
void BM_DeepSeekProjectScan(benchmark::State& state) {
  const auto& c = DSCorpus();
  vellumark::log::SetDefault(nullptr);
  double secs = 0, cpu = 0;
  size_t matched = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CPUSeconds();
    auto got = vellumark::providers::deepseektui::ProjectSessionFiles(c.projects[0]);
    secs += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
    if (!got.ok()) return state.SkipWithError(got.error().Text().c_str());
    matched = got->size();
  }
  // The rate counts all files of the store, not just the matches, because the project is named
  // inside each session: 2,000 files over 3 iterations are 6,000 files divided by the summed time.
  const double files = static_cast<double>(c.files.size()) * state.iterations();
  state.counters["files/s"] = files / secs;
  std::fprintf(stderr, "DeepSeek project scan: %zu files, %zu matched: %.0f files/s wall, %.0f files/s of CPU time\n",
               c.files.size(), matched, files / secs, files / cpu);
}
BENCHMARK(BM_DeepSeekProjectScan)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

const vellumark::bench::AntigravityCorpus& AGCorpus() {
  static const auto* c = [] {
    vellumark::bench::AntigravityCorpusOptions o;
    o.conversations = static_cast<int>(vellumark::bench::EnvU64("VELLUMARK_BENCH_AG_CONVS", 1000));
    // The setting is in megabytes and the option in bytes, hence the shift by 20; the directory
    // name shifts back, so the defaults end in 1000-50-42.
    o.log_bytes = vellumark::bench::EnvU64("VELLUMARK_BENCH_AG_LOG_MB", 50) << 20;
    o.seed = vellumark::bench::EnvU64("VELLUMARK_BENCH_SEED", 42);
    o.root = (fs::temp_directory_path() / ("vellumark-bench-antigravity-" + std::to_string(o.conversations) + "-" +
                                           std::to_string(o.log_bytes >> 20) + "-" + std::to_string(o.seed)))
                 .string();
    auto t0 = std::chrono::steady_clock::now();
    InChild([&] { vellumark::bench::WriteAntigravityCorpus(o); });
    auto* corpus = new vellumark::bench::AntigravityCorpus(vellumark::bench::WriteAntigravityCorpus(o));
    std::fprintf(stderr,
                 "antigravity corpus: %s: %zu conversations, %.1f MB of transcripts, %.1f MB of logs, %.1f MB of "
                 "history (%.1f s)\n",
                 o.root.c_str(), corpus->conversation_ids.size(), corpus->transcript_bytes / kMB,
                 corpus->log_bytes / kMB, corpus->history_bytes / kMB, SecondsSince(t0));
    return corpus;
  }();
  // Set on each call for the same reason as in DSCorpus: the DeepSeek benchmarks may have pointed
  // HOME at their own store in between.
  setenv("HOME", c->home.c_str(), 1);
  return *c;
}

void BM_AntigravityGetAgentChatSessions(benchmark::State& state) {
  const auto& c = AGCorpus();
  vellumark::log::SetDefault(nullptr);
  vellumark::log::SetSilent(true);
  vellumark::providers::antigravitycli::Provider p;
  double secs = 0, cpu = 0;
  size_t sessions = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CPUSeconds();
    // The empty project path asks for the conversations of all projects, which is why the rate
    // below uses the bytes of all transcripts.
    auto got = p.GetAgentChatSessions("", false, nullptr);
    secs += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
    if (!got.ok()) return state.SkipWithError(got.error().Text().c_str());
    sessions = got->size();
  }
  const double mb = c.transcript_bytes / kMB * state.iterations();
  state.counters["MB/s"] = mb / secs;
  // The floor is computed as an argument of this call, after the timed loop, so it costs the
  // measurement nothing. It parses in line mode, since a transcript holds one document per line.
  std::fprintf(stderr,
               "Antigravity GetAgentChatSessions: %zu sessions, %.1f MB: %.0f MB/s wall, %.0f MB/s of CPU time "
               "(index load included); simdjson bare parse of the same lines %.0f MB/s (floor)\n",
               sessions, c.transcript_bytes / kMB, mb / secs, mb / cpu, SimdjsonFiles(c.transcripts, true));
}
BENCHMARK(BM_AntigravityGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AntigravityIndexLoad(benchmark::State& state) {
  const auto& c = AGCorpus();
  vellumark::log::SetDefault(nullptr);
  double secs = 0, cpu = 0;
  size_t known = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CPUSeconds();
    auto idx = vellumark::providers::antigravitycli::LoadWorkspaceIndexes();
    auto sums = vellumark::providers::antigravitycli::LoadSummaries();
    secs += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
    // The workspace map can be absent, in which case no conversation counts as placed.
    known = idx.workspaces ? idx.workspaces->size() : 0;
    benchmark::DoNotOptimize(sums);
  }
  const double n = state.iterations();
  // The mean cost of one load in milliseconds: 0.15 s summed over 3 iterations gives 50 ms.
  state.counters["ms"] = secs / n * 1000;
  std::fprintf(stderr,
               "Antigravity index load (history %.1f MB, logs %.1f MB, projects, summaries): %.1f ms wall, %.1f ms "
               "CPU per load; %zu conversations placed by the logs\n",
               c.history_bytes / kMB, c.log_bytes / kMB, secs / n * 1000, cpu / n * 1000, known);
}
BENCHMARK(BM_AntigravityIndexLoad)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one watched change costs: indexes loaded afresh, then the changed
// conversation (of median size) parsed, matched and converted.
void BM_AntigravityWatchEvent(benchmark::State& state) {
  const auto& c = AGCorpus();
  vellumark::log::SetDefault(nullptr);
  namespace ag = vellumark::providers::antigravitycli;
  // Resolved once, ahead of the timing, so the event's cost does not include finding the
  // transcript. AGCorpus has to come first, as it points HOME at the store.
  auto path = ag::ResolveTranscriptPath(c.median_conversation);
  if (!path.ok()) return state.SkipWithError("no transcript");
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CPUSeconds();
    // Loading the indexes inside the loop is deliberate: keeping them between iterations would
    // leave out a cost that each watched change pays.
    auto idx = ag::LoadWorkspaceIndexes();
    auto s = ag::ConvertConversation(c.median_conversation, *path, "", idx, false);
    secs += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
    benchmark::DoNotOptimize(s);
  }
  const double n = state.iterations();
  state.counters["ms"] = secs / n * 1000;
  std::fprintf(stderr,
               "Antigravity watch event (median conversation %.0f KB): %.1f ms wall, %.1f ms CPU; simdjson bare parse "
               "of that transcript %.0f MB/s\n",
               fs::file_size(*path) / 1024.0, secs / n * 1000, cpu / n * 1000, SimdjsonFiles({*path}, true));
}
BENCHMARK(BM_AntigravityWatchEvent)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
