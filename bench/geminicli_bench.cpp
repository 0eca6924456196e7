// Gemini CLI reading throughput: GetAgentChatSessions over every project of
// a generated ~/.gemini/tmp (300 MB, 40 projects by default; set
// VELLUMARK_BENCH_GEMINI_MB for another size), on one core, with the peak
// resident set during the reads; ListAllAgentChatSessions over the whole
// tree; and simdjson's bare parse of the same files for comparison.
// Targets: >= 150 MB/s, peak RSS under three times the largest chat file.
//
//   build/bench/vellumark_bench --benchmark_filter=Gemini
//
// The corpus is cached in $TMPDIR/vellumark-bench-gemini-<MB>mb-<seed>.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "benchutil.h"
#include "corpus/gemini_corpus.h"
#include "pkg/log/log.h"
#include "pkg/providers/geminicli/builder.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/parser.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::GeminiCorpus;
using vellumark::bench::GeminiCorpusOptions;
using vellumark::bench::kMB;
using vellumark::bench::SecondsSince;

// CPU seconds of this process: the machine may be shared, and the reading
// runs on one core.
double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The corpus is built on the first call and shared by the benchmarks in this file. Each one calls
// this before it starts a timer, so the setup is not part of a measured figure. The object is
// never deleted and the references handed out stay valid until the process ends.
const GeminiCorpus& Corpus() {
  static const GeminiCorpus* corpus = [] {
    GeminiCorpusOptions o;
    uint64_t mb = vellumark::bench::EnvU64("VELLUMARK_BENCH_GEMINI_MB", 300);
    // Shifting by 20 turns MiB into bytes: the default 300 becomes 314,572,800.
    o.total_bytes = mb << 20;
    o.seed = vellumark::bench::EnvU64("VELLUMARK_BENCH_SEED", 42);
    // Size and seed are both in the directory name, so a run with another size or seed works in a
    // tree of its own instead of mixing with an older one.
    o.root = (fs::temp_directory_path() /
              ("vellumark-bench-gemini-" + std::to_string(mb) + "mb-" + std::to_string(o.seed)))
                 .string();
    auto t0 = std::chrono::steady_clock::now();
    // Written in a child so that the generator's memory never counts here.
    pid_t pid = fork();
    // The child leaves through _exit, which skips the exit handlers and the stdio buffers it
    // copied from the parent. With a plain exit, buffered output could be written twice.
    if (pid == 0) {
      vellumark::bench::WriteGeminiCorpus(o);
      _exit(0);
    }
    // The child must have finished before the parent goes on to the same directory. If fork
    // failed, pid is -1, the wait is skipped and the call below does the writing in this process.
    if (pid > 0) waitpid(pid, nullptr, 0);
    // The child's result dies with its memory, so the parent calls the writer again with the same
    // options to get the project list, file list and sizes.
    auto* c = new GeminiCorpus(vellumark::bench::WriteGeminiCorpus(o));
    std::fprintf(stderr,
                 "gemini corpus: %s: %.1f MB in %zu chat files, %d sessions, %zu projects, largest file %.1f MB "
                 "(ready in %.1f s)\n",
                 o.root.c_str(), c->bytes / kMB, c->chat_files.size(), c->sessions, c->projects.size(),
                 c->largest_file / kMB, SecondsSince(t0));
    // This changes the environment of the whole process. It has to happen before a provider is
    // used: ListAllAgentChatSessions, for one, receives no path that could point it at the
    // generated tree.
    setenv("HOME", c->home.c_str(), 1);
    return c;
  }();
  return *corpus;
}

void BM_GeminiGetAgentChatSessions(benchmark::State& state) {
  // Fetching the corpus first keeps its setup ahead of the peak reset and the base reading below.
  const GeminiCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);
  vellumark::log::SetSilent(true);
  vellumark::providers::geminicli::Provider provider;
  // The reset may not succeed. The result is kept only to label the printed figure: "process peak"
  // then means that memory used before this benchmark is included.
  bool reset = vellumark::bench::ResetPeakRSS();
  uint64_t base_rss = vellumark::bench::CurrentRSSBytes();
  size_t sessions = 0;
  // Pass 0 runs in a fresh process (every buffer faults its pages in, as in
  // one `sync`); pass 1 repeats it on the warm heap.
  double secs[2] = {0, 0}, cpu[2] = {0, 0};
  uint64_t peak = 0;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = CPUSeconds();
      // The result of each call is destroyed at the end of the loop body, so at most one project's
      // sessions are held here at a time.
      for (const auto& p : corpus.projects) {
        auto got = provider.GetAgentChatSessions(p.path, false, nullptr);
        if (!got.ok()) {
          state.SkipWithError(got.error().Text().c_str());
          return;
        }
        // Only pass 0 counts sessions, since pass 1 reads the same projects again and would double
        // the total.
        if (pass == 0) sessions += got->size();
        benchmark::DoNotOptimize(got->data());
      }
      secs[pass] += SecondsSince(t0);
      cpu[pass] += CPUSeconds() - c0;
      // The peak is taken right after the cold pass, so the warm pass that follows cannot raise
      // the reported value.
      if (pass == 0) peak = vellumark::bench::PeakRSSBytes();
    }
  }
  // One call returns a whole project at once, so the largest project, not just the largest file,
  // helps explain the peak.
  uint64_t largest_project = 0;
  for (const auto& p : corpus.projects) largest_project = std::max(largest_project, p.bytes);
  // Each pass reads the corpus once per iteration, so this one total is divided by either pass's
  // seconds: 300 MB in 2 s gives 150 MB/s.
  const double mb = corpus.bytes / kMB * state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(corpus.bytes * state.iterations()));
  state.counters["MB/s"] = mb / secs[0];
  state.counters["warm_MB/s"] = mb / secs[1];
  state.counters["peak_RSS_MB"] = peak / kMB;
  state.counters["largest_file_MB"] = corpus.largest_file / kMB;
  std::fprintf(stderr,
               "GetAgentChatSessions: %.1f MB, %zu sessions; fresh process %.2f s = %.0f MB/s wall, %.0f MB/s of CPU "
               "time; warm heap %.0f MB/s wall, %.0f MB/s of CPU time (target >= 150); peak RSS %.1f MB (%s, base "
               "%.1f MB) = %.2fx the largest file (%.1f MB; target < 3x); the largest project holds %.1f MB, all of "
               "whose sessions one call returns at once\n",
               mb, sessions / state.iterations(), secs[0], mb / secs[0], mb / cpu[0], mb / secs[1], mb / cpu[1],
               peak / kMB, reset ? "reset before reading" : "process peak", base_rss / kMB,
               static_cast<double>(peak) / corpus.largest_file, corpus.largest_file / kMB, largest_project / kMB);
}
// A single iteration is fixed because only the first pass over the data can be the cold one. The
// library's own time covers both passes, so the rates come from the counters instead.
BENCHMARK(BM_GeminiGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same reading when each session is handed on and dropped as soon as it
// is built: the peak no longer holds a whole project's sessions at once.
void BM_GeminiVisitProjectSessions(benchmark::State& state) {
  const GeminiCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);
  bool reset = vellumark::bench::ResetPeakRSS();
  uint64_t base_rss = vellumark::bench::CurrentRSSBytes();
  size_t sessions = 0;
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CPUSeconds();
    for (const auto& p : corpus.projects) {
      // Each project gets its own provider, destroyed before the next one starts, whereas the
      // benchmark above keeps a single provider throughout.
      vellumark::providers::geminicli::Provider provider;
      // Sessions arrive one by one as rvalues and the callback stores none of them. It only counts
      // them and touches RawData so that the compiler cannot drop the work.
      auto err = provider.VisitProjectSessions(
          p.path, false, nullptr, [&](const vellumark::kit::StoreItem&, vellumark::spi::AgentChatSession&& s) {
            ++sessions;
            benchmark::DoNotOptimize(s.RawData.data());
          });
      if (err) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
    }
    secs += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
  }
  // The peak is a high-water mark, so reading it once after the loop covers the whole run.
  uint64_t peak = vellumark::bench::PeakRSSBytes();
  double mbps = corpus.bytes / kMB * state.iterations() / secs;
  state.counters["MB/s"] = mbps;
  state.counters["peak_RSS_MB"] = peak / kMB;
  std::fprintf(stderr,
               "VisitProjectSessions: %zu sessions, %.0f MB/s wall, %.0f MB/s of CPU time; peak RSS %.1f MB (%s, "
               "base %.1f MB) = %.2fx the largest file, %.2fx above the base\n",
               sessions / state.iterations(), mbps, corpus.bytes / kMB * state.iterations() / cpu, peak / kMB,
               reset ? "reset before reading" : "process peak", base_rss / kMB,
               static_cast<double>(peak) / corpus.largest_file,
               static_cast<double>(peak - base_rss) / corpus.largest_file);
}
BENCHMARK(BM_GeminiVisitProjectSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The largest chat file read and converted alone in a fresh process (a child,
// so no earlier read's heap counts): the memory one call holds for it.
void BM_GeminiLargestChatFile(benchmark::State& state) {
  const GeminiCorpus& corpus = Corpus();
  std::string largest;
  uint64_t size = 0;
  for (const auto& f : corpus.chat_files) {
    uint64_t n = fs::file_size(f);
    // The strict comparison keeps the first of several files of equal size. The size found here is
    // also the divisor of the ratios below.
    if (n > size) size = n, largest = f;
  }
  for (auto _ : state) {
    // The child cannot return values through memory, so it sends one line of text with three
    // numbers through this pipe.
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      vellumark::log::SetDefault(nullptr);
      // The base includes the pages inherited from the parent at the fork. Subtracting it from the
      // peak leaves what reading and converting added.
      uint64_t base = vellumark::bench::CurrentRSSBytes();
      vellumark::bench::ResetPeakRSS();
      auto session = vellumark::providers::geminicli::ParseSessionFile(largest);
      size_t bytes = 0;
      if (session.ok()) {
        // The parsed session is moved into the conversion, so this code does not keep a second
        // copy that would raise the peak.
        auto converted = vellumark::providers::geminicli::ConvertToAgentChatSession(std::move(*session), "/w", false);
        bytes = converted ? converted->RawData.size() : 0;
      }
      uint64_t peak = vellumark::bench::PeakRSSBytes();
      // Three 64-bit numbers of up to 20 digits, two spaces and the terminator need 63 bytes, so
      // 160 leaves ample room.
      char line[160];
      int n = std::snprintf(line, sizeof line, "%llu %llu %zu", static_cast<unsigned long long>(base),
                            static_cast<unsigned long long>(peak), bytes);
      if (write(fds[1], line, static_cast<size_t>(n)) < 0) _exit(1);
      _exit(0);
    }
    // The parent must close its own write end before reading. Otherwise a child that died without
    // writing would leave the read waiting forever, because the pipe would never reach end of
    // file.
    close(fds[1]);
    char buf[160] = {0};
    // Reading one byte less than the zeroed buffer holds keeps a terminator in place for sscanf.
    ssize_t got = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    unsigned long long base = 0, peak = 0;
    size_t raw = 0;
    // A read of 0 means the child ended without writing. It is tested first, so sscanf runs only
    // on received text.
    if (got <= 0 || std::sscanf(buf, "%llu %llu %zu", &base, &peak, &raw) != 3) {
      state.SkipWithError("child failed");
      return;
    }
    state.counters["peak_over_file"] = static_cast<double>(peak - base) / size;
    std::fprintf(stderr,
                 "Largest chat file (%.1f MB) read and converted in a fresh process: peak RSS %.1f MB over a base of "
                 "%.1f MB = %.2fx the file (target < 3x)\n",
                 size / kMB, (peak - base) / kMB, base / kMB, static_cast<double>(peak - base) / size);
  }
}
BENCHMARK(BM_GeminiLargestChatFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GeminiListAllAgentChatSessions(benchmark::State& state) {
  const GeminiCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);
  vellumark::providers::geminicli::Provider provider;
  size_t refs = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = provider.ListAllAgentChatSessions();
    // The clock stops before the error check, so only the listing itself is timed.
    secs += SecondsSince(t0);
    if (!got.ok()) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    // This is assigned, not summed, so it stays the count of one listing and is multiplied by the
    // iterations where a rate needs it.
    refs = got->size();
  }
  // The rate divides the full corpus size by the listing time, however many of those bytes the
  // listing reads.
  double mbps = corpus.bytes / kMB * state.iterations() / secs;
  state.counters["MB/s"] = mbps;
  state.counters["sessions"] = static_cast<double>(refs);
  std::fprintf(stderr, "ListAllAgentChatSessions: %zu sessions of %.1f MB in %.2f s = %.0f MB/s, %.0f sessions/s\n",
               refs, corpus.bytes / kMB, secs / state.iterations(), mbps, refs * state.iterations() / secs);
}
BENCHMARK(BM_GeminiListAllAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// simdjson alone: every chat file read and parsed whole with one reused DOM
// parser, nothing built. The floor of the provider's reading.
void BM_GeminiSimdjsonBareParse(benchmark::State& state) {
  const GeminiCorpus& corpus = Corpus();
  simdjson::dom::parser parser;
  std::string buf;
  uint64_t bytes = 0, errors = 0;
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CPUSeconds();
    for (const auto& f : corpus.chat_files) {
      // Opening at the end makes tellg return the file size; the seek back to 0 is then needed
      // before reading.
      std::ifstream in(f, std::ios::binary | std::ios::ate);
      size_t size = static_cast<size_t>(in.tellg());
      in.seekg(0);
      // simdjson may read past the end of the document, so the buffer carries its padding. The
      // false passed to parse says that the padding is there and no padded copy is needed. Reusing
      // the buffer also avoids an allocation for files that fit its capacity.
      buf.resize(size + simdjson::SIMDJSON_PADDING);
      in.read(buf.data(), static_cast<std::streamsize>(size));
      bytes += size;
      auto doc = parser.parse(buf.data(), size, false);
      // A broken file is counted and the run goes on; its bytes stay in the total, since it was
      // read as well.
      if (doc.error()) ++errors;
      benchmark::DoNotOptimize(doc);
    }
    secs += SecondsSince(t0);
    cpu += CPUSeconds() - c0;
  }
  // The byte total already grows with each iteration, so unlike the benchmarks above it is not
  // multiplied by the iteration count.
  double mbps = bytes / kMB / secs;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = mbps;
  std::fprintf(stderr,
               "simdjson bare parse: %.1f MB in %zu files (%llu broken) in %.2f s = %.0f MB/s wall, %.0f MB/s of CPU "
               "time\n",
               bytes / kMB, corpus.chat_files.size(), static_cast<unsigned long long>(errors), secs, mbps,
               bytes / kMB / cpu);
}
BENCHMARK(BM_GeminiSimdjsonBareParse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
