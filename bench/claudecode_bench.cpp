// Claude Code reading throughput: GetAgentChatSessions over every project of
// a generated store of realistic shape (500 MB by default; set
// VELLUMARK_BENCH_CLAUDE_MB for a quick run), on one core, with the peak
// resident set during the reads; and simdjson's bare line-by-line parse of
// the same bytes for comparison. Targets: >= 250 MB/s, peak RSS under three
// times the largest session file.
//
//   build/bench/vellumark_bench --benchmark_filter=ClaudeCode
//
// The corpus is cached in $TMPDIR/vellumark-bench-claude-<MB>mb-<seed> and
// reused while the generator's options stay the same.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "benchutil.h"
#include "readall.h"
#include "corpus/claude_corpus.h"
#include "pkg/log/log.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/stream.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::ClaudeCorpus;
using vellumark::bench::ClaudeCorpusOptions;

using vellumark::bench::kMB;
using vellumark::bench::SecondsSince;

const ClaudeCorpus& Corpus() {
  static const ClaudeCorpus* corpus = [] {
    ClaudeCorpusOptions o = vellumark::bench::CachedCorpusOptions("claude", "VELLUMARK_BENCH_CLAUDE_MB");
    auto t0 = std::chrono::steady_clock::now();
    vellumark::bench::WriteClaudeCorpusInChild(o);
    auto* c = new ClaudeCorpus(vellumark::bench::WriteClaudeCorpus(o));
    double secs = SecondsSince(t0);
    std::fprintf(stderr,
                 "claude corpus: %s: %.1f MB in %llu files, %zu projects, largest file %.1f MB, %llu broken lines "
                 "(ready in %.1f s)\n",
                 o.root.c_str(), c->bytes / kMB, static_cast<unsigned long long>(c->files), c->projects.size(),
                 c->largest_file / kMB, static_cast<unsigned long long>(c->broken_lines), secs);
    setenv("CLAUDE_CONFIG_DIR", c->config_dir.c_str(), 1);
    return c;
  }();
  return *corpus;
}

void BM_ClaudeCodeGetAgentChatSessions(benchmark::State& state) {
  const ClaudeCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);  // no diagnostics while timing
  vellumark::providers::claudecode::Provider provider;
  bool reset = vellumark::bench::ResetPeakRSS();
  uint64_t base_rss = vellumark::bench::CurrentRSSBytes();
  size_t sessions = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!vellumark::bench::ReadEveryProject(state, provider, corpus.projects, sessions)) return;
    secs += SecondsSince(t0);
  }
  uint64_t peak = vellumark::bench::PeakRSSBytes();
  uint64_t largest_project = 0;
  for (const auto& p : corpus.projects) largest_project = std::max(largest_project, p.bytes);
  double mbps = corpus.bytes / kMB * state.iterations() / secs;
  state.SetBytesProcessed(static_cast<int64_t>(corpus.bytes * state.iterations()));
  state.counters["MB/s"] = mbps;
  state.counters["peak_RSS_MB"] = peak / kMB;
  state.counters["largest_file_MB"] = corpus.largest_file / kMB;
  state.counters["sessions"] = static_cast<double>(sessions / state.iterations());
  std::fprintf(stderr,
               "GetAgentChatSessions: %.1f MB in %.2f s = %.0f MB/s; peak RSS %.1f MB (%s, base %.1f MB) = %.2fx "
               "the largest file (%.1f MB); the largest project holds %.1f MB, all of whose sessions one call "
               "returns at once\n",
               corpus.bytes / kMB * state.iterations(), secs, mbps, peak / kMB,
               reset ? "reset before reading" : "process peak", base_rss / kMB,
               static_cast<double>(peak) / corpus.largest_file, corpus.largest_file / kMB, largest_project / kMB);
}
BENCHMARK(BM_ClaudeCodeGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same reading when each session is handed on and dropped as soon as it
// is built (VisitFolderSessions, the road a caller takes that processes
// sessions one at a time): the peak no longer holds a whole project's
// sessions at once.
void BM_ClaudeCodeVisitFolderSessions(benchmark::State& state) {
  const ClaudeCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);
  bool reset = vellumark::bench::ResetPeakRSS();
  size_t sessions = 0;
  double secs = 0;
  vellumark::kit::ReadStats stats;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : corpus.projects) {
      auto err = vellumark::providers::claudecode::VisitFolderSessions(
          p.folder, p.path, false, nullptr,
          [&](vellumark::spi::AgentChatSession&& s) {
            ++sessions;
            benchmark::DoNotOptimize(s.RawData.data());
          },
          &stats);
      if (err) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
    }
    secs += SecondsSince(t0);
  }
  uint64_t peak = vellumark::bench::PeakRSSBytes();
  double mbps = corpus.bytes / kMB * state.iterations() / secs;
  state.SetBytesProcessed(static_cast<int64_t>(corpus.bytes * state.iterations()));
  state.counters["MB/s"] = mbps;
  state.counters["peak_RSS_MB"] = peak / kMB;
  std::fprintf(stderr,
               "VisitFolderSessions: %.0f MB/s; peak RSS %.1f MB (%s) = %.2fx the largest file; %lld sessions, %lld "
               "lines skipped as broken (the corpus wrote %llu)\n",
               mbps, peak / kMB, reset ? "reset before reading" : "process peak",
               static_cast<double>(peak) / corpus.largest_file, static_cast<long long>(sessions),
               static_cast<long long>(stats.Undecodable() / state.iterations()),
               static_cast<unsigned long long>(corpus.broken_lines));
}
BENCHMARK(BM_ClaudeCodeVisitFolderSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The road of `sync`: the light first pass over each project's folder, then
// every session job built in turn, on one thread and without raw data.
// Reported per second of the thread's CPU time as well, which a loaded
// machine disturbs less than the wall clock.
// VELLUMARK_BENCH_CLAUDE_FOLDER reads that one folder instead of the corpus.
void BM_ClaudeCodeSessionJobs(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> folders;  // folder, project
  uint64_t bytes = 0;
  if (const char* folder = std::getenv("VELLUMARK_BENCH_CLAUDE_FOLDER")) {
    folders.emplace_back(folder, "/");
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) bytes += e.file_size();
    }
  } else {
    const ClaudeCorpus& corpus = Corpus();
    for (const auto& p : corpus.projects) folders.emplace_back(p.folder, p.path);
    bytes = corpus.bytes;
  }
  vellumark::log::SetDefault(nullptr);
  setenv("VELLUMARK_WORKERS", "1", 1);  // large sessions are not split across threads
  size_t sessions = 0;
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = vellumark::bench::ThreadCPUSeconds();
    for (const auto& [folder, project] : folders) {
      auto jobs = vellumark::providers::claudecode::ListFolderSessionJobs(
          folder, project, {.DebugRaw = false, .RawData = false}, nullptr, 1);
      if (!jobs.ok()) {
        state.SkipWithError(jobs.error().Text().c_str());
        return;
      }
      for (auto& job : *jobs) {
        auto s = job.Build();
        sessions += s.has_value();
        benchmark::DoNotOptimize(s);
      }
    }
    cpu += vellumark::bench::ThreadCPUSeconds() - c0;
    secs += SecondsSince(t0);
  }
  unsetenv("VELLUMARK_WORKERS");
  const double mb = bytes / kMB * state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["MB/s"] = mb / secs;
  state.counters["MB/CPU_s"] = mb / cpu;
  std::fprintf(stderr, "session jobs: %.1f MB, %zu sessions in %.2f s (%.2f s CPU) = %.0f MB/s, %.0f MB per CPU s\n",
               mb, sessions, secs, cpu, mb / secs, mb / cpu);
}
BENCHMARK(BM_ClaudeCodeSessionJobs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first pass alone, as `sync` runs it: every transcript of each
// project's folder read for its threading keys on `read_workers` threads,
// the folder threaded, the jobs listed and none built. Reported beside the
// process CPU it took, since the pass runs on several threads.
// VELLUMARK_BENCH_CLAUDE_FOLDER reads that one folder instead of the corpus.
void BM_ClaudeCodeFirstPass(benchmark::State& state) {
  std::vector<std::string> folders;
  uint64_t bytes = 0;
  if (const char* folder = std::getenv("VELLUMARK_BENCH_CLAUDE_FOLDER")) {
    folders.push_back(folder);
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) bytes += e.file_size();
    }
  } else {
    const ClaudeCorpus& corpus = Corpus();
    for (const auto& p : corpus.projects) folders.push_back(p.folder);
    bytes = corpus.bytes;
  }
  vellumark::log::SetDefault(nullptr);
  const int workers = static_cast<int>(state.range(0));
  size_t jobs_listed = 0;
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = vellumark::bench::ProcessCPUSeconds();
    for (const auto& folder : folders) {
      auto jobs = vellumark::providers::claudecode::ListFolderSessionJobs(
          folder, "/", {.DebugRaw = false, .RawData = false}, nullptr, workers);
      if (!jobs.ok()) {
        state.SkipWithError(jobs.error().Text().c_str());
        return;
      }
      jobs_listed += jobs->size();
    }
    cpu += vellumark::bench::ProcessCPUSeconds() - c0;
    secs += SecondsSince(t0);
  }
  const double mb = bytes / kMB * state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["MB/s"] = mb / secs;
  state.counters["MB/CPU_s"] = mb / cpu;
  std::fprintf(stderr, "first pass, %d readers: %.1f MB, %zu jobs in %.3f s (%.3f s CPU) = %.0f MB/s, %.0f MB per CPU s\n",
               workers, mb, jobs_listed, secs, cpu, mb / secs, mb / cpu);
}
BENCHMARK(BM_ClaudeCodeFirstPass)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// simdjson alone: every line of every transcript parsed with one reused DOM
// parser, nothing built. The ceiling the provider's reading can approach.
void BM_ClaudeCodeSimdjsonBareParse(benchmark::State& state) {
  const ClaudeCorpus& corpus = Corpus();
  std::vector<std::string> files;
  for (const auto& p : corpus.projects) {
    for (const auto& e : fs::recursive_directory_iterator(p.folder)) {
      if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path().string());
    }
  }
  simdjson::dom::parser parser;
  std::string buf;
  uint64_t bytes = 0, lines = 0, errors = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary | std::ios::ate);
      size_t size = static_cast<size_t>(in.tellg());
      in.seekg(0);
      buf.resize(size + simdjson::SIMDJSON_PADDING);
      in.read(buf.data(), static_cast<std::streamsize>(size));
      buf.resize(size);
      bytes += buf.size();
      size_t pos = 0;
      while (pos < buf.size()) {
        const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', buf.size() - pos));
        size_t end = nl ? static_cast<size_t>(nl - buf.data()) : buf.size();
        if (end > pos) {
          auto doc = parser.parse(buf.data() + pos, end - pos, false);
          ++lines;
          if (doc.error()) ++errors;
          benchmark::DoNotOptimize(doc);
        }
        pos = end + 1;
      }
    }
    secs += SecondsSince(t0);
  }
  double mbps = bytes / kMB / secs;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = mbps;
  std::fprintf(stderr, "simdjson bare parse: %.1f MB, %llu lines (%llu broken) in %.2f s = %.0f MB/s\n", bytes / kMB,
               static_cast<unsigned long long>(lines), static_cast<unsigned long long>(errors), secs, mbps);
}
BENCHMARK(BM_ClaudeCodeSimdjsonBareParse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
