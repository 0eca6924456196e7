// Codex CLI reading: GetAgentChatSessions over every project of a generated
// sessions tree (500 MB over 30 days by default; VELLUMARK_BENCH_CODEX_MB for
// a quick run) on one core, with the peak resident set, beside simdjson's
// bare parse of the same lines. Targets: >= 200 MB/s, peak RSS under three
// times the largest rollout. Then, over $VELLUMARK_BENCH_CODEX_FILES (10,000)
// small rollouts with ~22 KB headers: the project walk (first lines only,
// target < 1 s warm) and the machine-wide header scan on 4 cores (< 2 s warm).
//
//   build/bench/vellumark_bench --benchmark_filter=Codex
#include <benchmark/benchmark.h>
#include <sched.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "benchutil.h"
#include "readall.h"
#include "corpus/codex_corpus.h"
#include "pkg/log/log.h"
#include "pkg/providers/codexcli/provider.h"
#include "pkg/providers/codexcli/store.h"

namespace {

using vellumark::bench::CodexCorpus;
using vellumark::bench::CodexCorpusOptions;
using vellumark::bench::kMB;
using vellumark::bench::SecondsSince;

// Builds or reopens one corpus under the temp directory. The root's name carries what decides the
// contents, so trees of different shape never share a directory: ("tree", 500, 0) with seed 42
// gives vellumark-bench-codex-tree-500-42, and ("headers", 0, 10000) gives
// vellumark-bench-codex-headers-10000-42. A new option that changes the bytes written belongs in
// that name too.
CodexCorpus Load(const char* name, uint64_t mb, uint64_t small_files) {
  CodexCorpusOptions o;
  // Binary megabytes: 500 becomes 524,288,000 bytes.
  o.total_bytes = mb << 20;
  o.small_files = small_files;
  o.seed = vellumark::bench::EnvU64("VELLUMARK_BENCH_SEED", 42);
  o.root = (std::filesystem::temp_directory_path() /
            ("vellumark-bench-codex-" + std::string(name) + "-" + std::to_string(small_files ? small_files : mb) +
             "-" + std::to_string(o.seed)))
               .string();
  auto t0 = std::chrono::steady_clock::now();
  // Written in a child so that the generator's memory is not this process's.
  pid_t pid = fork();
  // The child leaves through _exit, so it neither runs the exit handlers nor flushes the stdio
  // buffers it inherited from the benchmark process.
  if (pid == 0) {
    vellumark::bench::WriteCodexCorpus(o);
    _exit(0);
  }
  // When fork fails, pid is -1 and there is nothing to wait for; the call below then does the
  // writing in this process.
  if (pid > 0) waitpid(pid, nullptr, 0);
  // The child's CodexCorpus value is lost with its address space, so the parent makes the same
  // call with the same options to get the paths and sizes the benchmarks need.
  CodexCorpus c = vellumark::bench::WriteCodexCorpus(o);
  std::fprintf(stderr, "codex corpus %s: %.1f MB in %zu rollouts, %zu projects, largest %.1f MB (ready in %.1f s)\n",
               o.root.c_str(), c.bytes / kMB, c.files.size(), c.projects.size(), c.largest_file / kMB,
               SecondsSince(t0));
  return c;
}

// CPU seconds of the calling thread: the machine may be shared, so the
// figures are given per CPU second beside the wall-clock ones.
double ThreadCPU() {
  // Only work done on the calling thread counts; a reader's helper threads would not show up here.
  // 2 s and 500,000,000 ns give 2.5.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Built on first use, so a filter that picks only the header benchmarks never pays for the large
// tree. The object is never freed, which keeps the reference valid up to process exit.
const CodexCorpus& Big() {
  static const CodexCorpus* c =
      new CodexCorpus(Load("tree", vellumark::bench::EnvU64("VELLUMARK_BENCH_CODEX_MB", 500), 0));
  return *c;
}

// The many-rollouts tree, shared by the project walk and the header scan. Its size is given as a
// file count, with a byte total of 0.
const CodexCorpus& Small() {
  static const CodexCorpus* c =
      new CodexCorpus(Load("headers", 0, vellumark::bench::EnvU64("VELLUMARK_BENCH_CODEX_FILES", 10000)));
  return *c;
}

// Times full reads of the large tree. The order of the set-up matters: the corpus is loaded first,
// then the peak is reset, then the base is taken, so that loading the corpus does not count as
// reading memory.
void BM_CodexGetAgentChatSessions(benchmark::State& state) {
  const CodexCorpus& corpus = Big();
  // Set in each provider benchmark, because the large and the small tree are both used in one
  // process and the variable still names whichever ran before.
  setenv("CODEX_HOME", corpus.codex_home.c_str(), 1);
  vellumark::log::SetDefault(nullptr);
  vellumark::providers::codexcli::Provider provider;
  // False means that the peak could not be reset and covers the whole life of the process; the
  // summary line then says "process peak".
  bool reset = vellumark::bench::ResetPeakRSS();
  uint64_t base = vellumark::bench::CurrentRSSBytes();
  size_t sessions = 0;
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ThreadCPU();
    // On failure the benchmark ends here, before any counter is set or the summary line is
    // printed.
    if (!vellumark::bench::ReadEveryProject(state, provider, corpus.projects, sessions)) return;
    secs += SecondsSince(t0);
    cpu += ThreadCPU() - c0;
  }
  uint64_t peak = vellumark::bench::PeakRSSBytes();
  uint64_t largest_project = 0;
  for (const auto& p : corpus.projects) largest_project = std::max(largest_project, p.bytes);
  // One pass covers the whole corpus, so the bytes are multiplied by the passes: 500 MB once in 2
  // s is 250 MB/s.
  double mbps = corpus.bytes / kMB * state.iterations() / secs;
  state.counters["MB/s"] = mbps;
  state.counters["peak_RSS_MB"] = peak / kMB;
  // The casts to double keep the ratios from being cut to whole numbers: a 600 MB peak over a 250
  // MB rollout is 2.40x, where integer division would give 2.
  std::fprintf(stderr,
               "codex GetAgentChatSessions: %.1f MB, %zu sessions in %.2f s = %.0f MB/s wall, %.0f MB/s per CPU "
               "second (target >= 200); peak RSS %.1f MB (%s, base %.1f MB) = %.2fx the largest rollout of %.1f MB "
               "(target < 3x); %.2fx above the base; the largest project holds %.1f MB, all of whose sessions one "
               "call returns at once\n",
               corpus.bytes / kMB, sessions / state.iterations(), secs, mbps,
               corpus.bytes / kMB * state.iterations() / cpu, peak / kMB,
               reset ? "reset before reading" : "process peak", base / kMB,
               static_cast<double>(peak) / corpus.largest_file, corpus.largest_file / kMB,
               static_cast<double>(peak - base) / corpus.largest_file, largest_project / kMB);
}
// A single pass, as one pass already reads the whole corpus; without a fixed count the library
// would repeat it until its minimum time is reached.
BENCHMARK(BM_CodexGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for the figure above: the same files, read whole and parsed line by line into a DOM
// that is thrown away. File reading is inside the timed part. Parser and buffer are reused, so
// their memory settles at the largest file and line met.
void BM_CodexSimdjsonBareParse(benchmark::State& state) {
  const CodexCorpus& corpus = Big();
  simdjson::dom::parser parser;
  std::string buf;
  uint64_t bytes = 0, lines = 0, errors = 0;
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ThreadCPU();
    for (const auto& f : corpus.files) {
      std::ifstream in(f, std::ios::binary | std::ios::ate);
      size_t size = static_cast<size_t>(in.tellg());
      in.seekg(0);
      // Grown by the padding and cut back after the read: shrinking a string keeps its capacity,
      // so the bytes simdjson may read past the end stay allocated.
      buf.resize(size + simdjson::SIMDJSON_PADDING);
      in.read(buf.data(), static_cast<std::streamsize>(size));
      buf.resize(size);
      bytes += size;
      size_t pos = 0;
      while (pos < buf.size()) {
        const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', buf.size() - pos));
        // A last line without a newline runs to the end of the buffer. In "a\n\nb" the lines are
        // [0,1), an empty [2,2) that is skipped, and [3,4).
        size_t end = nl ? static_cast<size_t>(nl - buf.data()) : buf.size();
        if (end > pos) {
          // The false tells simdjson not to copy the input for padding, which holds only because
          // of the resize above. The document lives in the parser and is valid until the next
          // parse.
          auto doc = parser.parse(buf.data() + pos, end - pos, false);
          ++lines;
          if (doc.error()) ++errors;
          benchmark::DoNotOptimize(doc);
        }
        pos = end + 1;
      }
    }
    secs += SecondsSince(t0);
    cpu += ThreadCPU() - c0;
  }
  // Here bytes already grows with every pass, so there is no factor for the iterations.
  double mbps = bytes / kMB / secs;
  state.counters["MB/s"] = mbps;
  std::fprintf(stderr,
               "codex simdjson bare parse (floor): %.1f MB, %llu lines (%llu broken) in %.2f s = %.0f MB/s wall, "
               "%.0f MB/s per CPU second\n",
               bytes / kMB, static_cast<unsigned long long>(lines), static_cast<unsigned long long>(errors), secs,
               mbps, bytes / kMB / cpu);
}
BENCHMARK(BM_CodexSimdjsonBareParse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The project walk: every rollout's first line read and decoded, no whole
// read (DetectAgent's and the listing's first step), warm cache.
void BM_CodexProjectWalk(benchmark::State& state) {
  const CodexCorpus& corpus = Small();
  setenv("CODEX_HOME", corpus.codex_home.c_str(), 1);
  vellumark::log::SetDefault(nullptr);
  (void)vellumark::providers::codexcli::FindCodexSessions("/nowhere", "", false);  // warm the cache
  size_t found = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : corpus.projects) {
      auto got = vellumark::providers::codexcli::FindCodexSessions(p.path, "", false);
      // A failed walk adds 0 and the loop goes on, so an error shows only as a lower "found" in
      // the summary.
      found += got.ok() ? got->size() : 0;
    }
    secs += SecondsSince(t0);
  }
  // Averaged per project: 10 projects in 4 s give 0.4. The printed figure below divides by the
  // projects alone, which agrees as long as the registration asks for one iteration.
  state.counters["s_per_walk"] = secs / state.iterations() / corpus.projects.size();
  std::fprintf(stderr,
               "codex project walk: %zu rollouts, %zu found over %zu projects; %.3f s per project walk (target < 1 "
               "s)\n",
               corpus.files.size(), found, corpus.projects.size(), secs / corpus.projects.size());
}
BENCHMARK(BM_CodexProjectWalk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine-wide header scan behind the session index, on 4 cores.
void BM_CodexHeaderScan(benchmark::State& state) {
  const CodexCorpus& corpus = Small();
  setenv("CODEX_HOME", corpus.codex_home.c_str(), 1);
  vellumark::log::SetDefault(nullptr);
  cpu_set_t saved;
  // Pid 0 means the calling thread. The old mask is kept so that benchmarks run later get all
  // their cores back.
  sched_getaffinity(0, sizeof saved, &saved);
  cpu_set_t four;
  CPU_ZERO(&four);
  // Takes the first four CPUs this thread may use, not CPUs 0 to 3: from an allowed set of 2, 3,
  // 6, 7, 9 it picks 2, 3, 6, 7. With fewer than four allowed it takes them all.
  for (int i = 0, n = 0; i < CPU_SETSIZE && n < 4; ++i) {
    if (CPU_ISSET(i, &saved)) CPU_SET(i, &four), ++n;
  }
  // Done before the provider exists, since a new thread inherits the mask of its creator while
  // threads already running keep their own.
  sched_setaffinity(0, sizeof four, &four);
  vellumark::providers::codexcli::Provider provider;
  (void)provider.ListAllAgentChatSessions();  // warm
  size_t refs = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = provider.ListAllAgentChatSessions();
    secs += SecondsSince(t0);
    // Overwritten, not summed, so this is the count of the last pass; 0 also stands for a failed
    // scan.
    refs = got.ok() ? got->size() : 0;
  }
  sched_setaffinity(0, sizeof saved, &saved);
  state.counters["s"] = secs / state.iterations();
  std::fprintf(stderr, "codex header scan: %zu rollouts, %zu sessions indexed in %.3f s on 4 cores (target < 2 s)\n",
               corpus.files.size(), refs, secs / state.iterations());
}
BENCHMARK(BM_CodexHeaderScan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
