// `vellumark sync` end to end: the real binary as a child process over one
// project of a generated Claude Code store (500 MB by default; set
// VELLUMARK_BENCH_SYNC_MB for a quick run), first into an empty history
// directory, then again with nothing changed. Prints wall time, MB/s of
// transcript and the child's peak resident set for both runs, and how much
// faster the no-change run is (target: at least 10x); beside them the floor,
// a usage-only peer pass over the same store.
//
//   build/bench/vellumark_bench --benchmark_filter=Sync
//
// The corpus is cached in $TMPDIR/vellumark-bench-sync-<MB>mb-<seed>.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>
#include <cstdlib>
#include <filesystem>

#include "benchutil.h"
#include "corpus/claude_corpus.h"
#include "ftsfloor.h"
#include "testing/quietfork.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::ClaudeCorpus;
using vellumark::bench::ClaudeCorpusOptions;

using vellumark::bench::kMB;

// The binary beside this benchmark's build directory (build/vellumark).
std::string VellumarkBinary() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "vellumark").string();
}

struct ChildRun {
  double secs = 0;
  double peak_rss_mb = 0;
  int status = -1;
};

// One `vellumark sync` with its own HOME, in the project directory.
ChildRun RunSync(const std::string& bin, const std::string& project, const std::string& home,
                 const std::string& config_dir) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = vellumark::testing::ForkQuiet();
  if (pid == 0) {
    if (chdir(project.c_str()) != 0) _exit(127);
    setenv("HOME", home.c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", config_dir.c_str(), 1);
    vellumark::bench::TraceMe();
    execl(bin.c_str(), "vellumark", "--no-version-check", "--no-usage-analytics", "sync", "claude", "--no-cloud-sync",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ChildRun r;
  const vellumark::bench::TracedExit e = vellumark::bench::WaitTraced(pid);
  r.status = e.status;
  r.peak_rss_mb = e.peak_kb / 1024.0;
  r.secs = vellumark::bench::SecondsSince(t0);
  return r;
}

// The usage-only peer floor: one pass over the project's transcripts that
// only sums the token counts of the usage objects, on all cores (one file
// per task), as a usage reporter reading the same store would.
double UsageOnlyPass(const std::string& folder, double* tokens_out) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path().string());
  }
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};
  std::atomic<int64_t> tokens{0};
  auto worker = [&] {
    simdjson::ondemand::parser parser;
    std::string text;
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      std::ifstream in(files[i], std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
      int64_t sum = 0;
      for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        if (line.find("\"usage\"") == std::string_view::npos) continue;
        simdjson::padded_string padded(line);
        simdjson::ondemand::document doc;
        if (parser.iterate(padded).get(doc)) continue;
        simdjson::ondemand::object usage;
        if (doc["message"]["usage"].get_object().get(usage)) continue;
        for (auto field : usage) {
          int64_t v = 0;
          if (!field.value().get_int64().get(v)) sum += v;
        }
      }
      tokens.fetch_add(sum);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  if (tokens_out) *tokens_out = static_cast<double>(tokens.load());
  return vellumark::bench::SecondsSince(t0);
}

void BM_SyncProject(benchmark::State& state) {
  ClaudeCorpusOptions o = vellumark::bench::CachedCorpusOptions("sync", "VELLUMARK_BENCH_SYNC_MB");
  // Every session in one project: sync works on the current directory.
  o.sessions_per_project = 1 << 30;
  const fs::path root = o.root;
  vellumark::bench::WriteClaudeCorpusInChild(o);
  ClaudeCorpus corpus = vellumark::bench::WriteClaudeCorpus(o);
  if (corpus.projects.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  const auto& project = corpus.projects[0];
  const std::string bin = VellumarkBinary();
  fs::path home = root / "home";

  ChildRun first, second;
  double peer = 0, tokens = 0;
  for (auto _ : state) {
    fs::remove_all(home);
    fs::create_directories(home);
    fs::remove_all(fs::path(project.path) / ".vellumark");
    peer = UsageOnlyPass(project.folder, &tokens);
    first = RunSync(bin, project.path, home.string(), corpus.config_dir);
    second = RunSync(bin, project.path, home.string(), corpus.config_dir);
  }
  if (first.status != 0 || second.status != 0) {
    state.SkipWithError("vellumark sync failed");
    return;
  }
  // The index the first run wrote holds the project's bodies: inserting
  // them alone, one writer, is the least any first run must spend.
  double body_bytes = 0;
  const double fts_floor = vellumark::bench::FtsInsertFloor((home / ".vellumark" / "sessions.db").string(),
                                                            (root / "fts-floor.db").string(), 256, &body_bytes);
  size_t written = 0;
  for (const auto& e : fs::directory_iterator(fs::path(project.path) / ".vellumark/history")) {
    (void)e;
    written++;
  }
  const double mbytes = project.bytes / kMB;
  state.counters["sessions"] = static_cast<double>(written);
  state.counters["first_s"] = first.secs;
  state.counters["first_MB/s"] = mbytes / first.secs;
  state.counters["first_peak_RSS_MB"] = first.peak_rss_mb;
  state.counters["nochange_s"] = second.secs;
  state.counters["nochange_MB/s"] = mbytes / second.secs;
  state.counters["nochange_peak_RSS_MB"] = second.peak_rss_mb;
  state.counters["speedup"] = first.secs / second.secs;
  state.counters["usage_peer_s"] = peer;
  state.counters["fts_floor_s"] = fts_floor;
  const double rss_target = 3 * corpus.largest_file / kMB + 100;
  std::fprintf(stderr,
               "sync: %.1f MB of transcripts, %d session files -> %zu history files; largest file %.1f MB; %u cores\n"
               "  first run:     %.2f s = %.0f MB/s, peak RSS %.1f MB (target < %.0f MB)\n"
               "  no-change run: %.2f s = %.0f MB/s, peak RSS %.1f MB (%.1fx faster; target >= 10x)\n"
               "  floor: usage-only peer pass %.2f s = %.0f MB/s (%.3g tokens); first run / peer = %.1fx\n"
               "  floor: bare FTS5 insert of the same %.1f MB of bodies, one writer, alone: %.2f s\n",
               mbytes, project.sessions, written, corpus.largest_file / kMB, std::thread::hardware_concurrency(),
               first.secs, mbytes / first.secs, first.peak_rss_mb, rss_target, second.secs, mbytes / second.secs,
               second.peak_rss_mb, first.secs / second.secs, peer, mbytes / peer, tokens, first.secs / peer,
               body_bytes / kMB, fts_floor);
}
BENCHMARK(BM_SyncProject)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
