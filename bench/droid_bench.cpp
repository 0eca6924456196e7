// Factory Droid reading: GetAgentChatSessions over every project of a
// generated store (300 MB by default; VELLUMARK_BENCH_DROID_MB for a quick
// run) on one core with the peak resident set, beside simdjson's bare parse
// of the same lines; the bytes one project's sync reads beside the
// project's own bytes (membership is decided per file before any parse);
// and ListAllAgentChatSessions over the whole store. Targets: >= 200 MB/s,
// peak RSS under three times the largest session.
//
//   build/bench/vellumark_bench --benchmark_filter=Droid
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "benchutil.h"
#include "corpus/droid_corpus.h"
#include "pkg/log/log.h"
#include "pkg/providers/droidcli/provider.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::DroidCorpus;
using vellumark::bench::kMB;
using vellumark::bench::SecondsSince;

// Times the Droid provider over a generated session store and prints the rates beside a plain
// parse of the same files. Corpus() writes the store on first use, keeps it for the life of the
// process and points HOME at it, so each benchmark calls it before it builds a provider or starts
// its clock. The benchmarks time themselves with steady_clock, add up seconds over the loop and
// print the summary to stderr once the loop ends. The first one also reads the biggest project
// again on its own, to compare bytes read with bytes owned.
const DroidCorpus& Corpus() {
  static const DroidCorpus* corpus = [] {
    vellumark::bench::DroidCorpusOptions o;
    uint64_t mb = vellumark::bench::EnvU64("VELLUMARK_BENCH_DROID_MB", 300);
    // A shift by 20 turns the setting into binary megabytes: 300 becomes 314,572,800 bytes.
    o.total_bytes = mb << 20;
    o.seed = vellumark::bench::EnvU64("VELLUMARK_BENCH_SEED", 42);
    // Size and seed are part of the directory name, so runs with different settings never share a
    // store.
    o.root = (fs::temp_directory_path() / ("vellumark-bench-droid-" + std::to_string(mb) + "mb-" +
                                           std::to_string(o.seed)))
                 .string();
    auto t0 = std::chrono::steady_clock::now();
    auto* c = new DroidCorpus(vellumark::bench::WriteDroidCorpus(o));
    std::fprintf(stderr, "droid corpus: %s: %.1f MB in %llu files, %zu projects, largest %.1f MB (ready in %.1f s)\n",
                 o.root.c_str(), c->bytes / kMB, static_cast<unsigned long long>(c->files), c->projects.size(),
                 c->largest_file / kMB, SecondsSince(t0));
    setenv("HOME", c->home.c_str(), 1);
    return c;
  }();
  return *corpus;
}

// Bytes this process has read through read(2) so far.
uint64_t BytesRead() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  // The kernel file is a list of "name: number" pairs, so each pass takes one word and one
  // integer. The colon stays on the key, which is why the comparison below includes it. An
  // unopened file or an absent key ends in 0.
  while (in >> key >> v) {
    if (key == "rchar:") return v;
  }
  return 0;
}

// Reads each project in turn with one provider. Results are dropped before the next project is
// read, so the peak covers one project's sessions at a time rather than the whole store.
void BM_DroidGetAgentChatSessions(benchmark::State& state) {
  const DroidCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);
  vellumark::providers::droidcli::Provider provider;
  // The reset comes after Corpus(), so that memory used to generate the store does not count
  // towards the peak. When the reset fails, the printed line says the figure is the peak of the
  // whole process.
  bool reset = vellumark::bench::ResetPeakRSS();
  size_t sessions = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : corpus.projects) {
      if (p.files == 0) continue;
      auto got = provider.GetAgentChatSessions(p.path, false, nullptr);
      if (!got.ok()) {
        state.SkipWithError(got.error().Text().c_str());
        return;
      }
      sessions += got->size();
      benchmark::DoNotOptimize(got->data());
    }
    secs += SecondsSince(t0);
  }
  // Taken before the single-project read further down, which would otherwise be able to raise it.
  uint64_t peak = vellumark::bench::PeakRSSBytes();
  // secs covers all iterations, so the corpus size is multiplied by their number: 300 MB read once
  // in 2 s gives 150 MB/s.
  double mbps = corpus.bytes / kMB * state.iterations() / secs;
  state.counters["MB/s"] = mbps;
  state.counters["peak_RSS_MB"] = peak / kMB;
  std::fprintf(stderr,
               "GetAgentChatSessions (every project in turn): %.1f MB in %.2f s = %.0f MB/s; %zu sessions; peak RSS "
               "%.1f MB (%s) = %.2fx the largest session (%.1f MB)\n",
               corpus.bytes / kMB, secs, mbps, sessions, peak / kMB, reset ? "reset before reading" : "process peak",
               static_cast<double>(peak) / corpus.largest_file, corpus.largest_file / kMB);

  // One project's sync: what it reads beside what the project holds.
  const auto& biggest = *std::max_element(corpus.projects.begin(), corpus.projects.end(),
                                          [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
  // The counter only grows, so the difference between two readings is what the call read. It
  // includes pages served from cache, and also the few bytes of the first reading itself.
  uint64_t before = BytesRead();
  auto t0 = std::chrono::steady_clock::now();
  auto got = provider.GetAgentChatSessions(biggest.path, false, nullptr);
  double one = SecondsSince(t0);
  uint64_t read = BytesRead() - before;
  std::fprintf(stderr,
               "one project (%s): read %.1f MB for its own %.1f MB in %llu files (%.2fx; the rest is the "
               "first record of every other session and the full text of sessions that name no directory) in "
               "%.2f s\n",
               biggest.path.c_str(), read / kMB, biggest.bytes / kMB, static_cast<unsigned long long>(biggest.files),
               static_cast<double>(read) / biggest.bytes, one);
  benchmark::DoNotOptimize(got);
}
BENCHMARK(BM_DroidGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times the listing alone. A failed listing leaves refs at 0, and the rate divides one corpus by
// the total seconds, which fits the single iteration registered below.
void BM_DroidListAllAgentChatSessions(benchmark::State& state) {
  const DroidCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);
  vellumark::providers::droidcli::Provider provider;
  double secs = 0;
  size_t refs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = provider.ListAllAgentChatSessions();
    secs += SecondsSince(t0);
    if (got.ok()) refs = got->size();
  }
  std::fprintf(stderr, "ListAllAgentChatSessions: %zu sessions of %.1f MB in %.2f s = %.0f MB/s\n", refs,
               corpus.bytes / kMB, secs, corpus.bytes / kMB / secs);
}
BENCHMARK(BM_DroidListAllAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: every line of every session parsed by simdjson, nothing built.
void BM_DroidSimdjsonBareParse(benchmark::State& state) {
  const DroidCorpus& corpus = Corpus();
  // Paths are gathered before the loop, so walking the directory is not timed, while opening and
  // reading each file is.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(corpus.home) / ".factory/sessions")) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path().string());
  }
  simdjson::dom::parser parser;
  std::string buf;
  uint64_t bytes = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary | std::ios::ate);
      size_t size = static_cast<size_t>(in.tellg());
      in.seekg(0);
      // simdjson may read some bytes past the end of its input. Growing the buffer by the padding
      // and then shrinking it keeps that memory allocated, which lets parse() be called with false
      // and work in place instead of copying each line.
      buf.resize(size + simdjson::SIMDJSON_PADDING);
      in.read(buf.data(), static_cast<std::streamsize>(size));
      buf.resize(size);
      bytes += size;
      size_t pos = 0;
      while (pos < buf.size()) {
        const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', buf.size() - pos));
        // A last line without a newline ends at the buffer's end. For "{}\n\n{}" the ends are 2, 3
        // and 6: the empty line at 3 is skipped, and pos becomes 7, which stops the loop.
        size_t end = nl ? static_cast<size_t>(nl - buf.data()) : buf.size();
        if (end > pos) benchmark::DoNotOptimize(parser.parse(buf.data() + pos, end - pos, false));
        pos = end + 1;
      }
    }
    secs += SecondsSince(t0);
  }
  std::fprintf(stderr, "simdjson bare parse: %.1f MB in %.2f s = %.0f MB/s\n", bytes / kMB, secs, bytes / kMB / secs);
}
BENCHMARK(BM_DroidSimdjsonBareParse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
