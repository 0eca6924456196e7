// `vellumark sync` end to end: the real binary as a child process over one
// project of a generated Claude Code store (500 MB by default; set
// VELLUMARK_BENCH_SYNC_MB for a quick run), first into an empty history
// directory, then again with nothing changed. Prints wall time, MB/s of
// transcript and the child's peak resident set for both runs, and how much
// faster the no-change run is (target: at least 5x).
//
//   build/bench/vellumark_bench --benchmark_filter=Sync
//
// The corpus is cached in $TMPDIR/vellumark-bench-sync-<MB>mb-<seed>.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "benchutil.h"
#include "corpus/claude_corpus.h"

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
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (chdir(project.c_str()) != 0) _exit(127);
    setenv("HOME", home.c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", config_dir.c_str(), 1);
    execl(bin.c_str(), "vellumark", "--no-version-check", "--no-usage-analytics", "sync", "claude", "--no-cloud-sync",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ChildRun r;
  int st = 0;
  struct rusage ru {};
  if (pid > 0 && wait4(pid, &st, 0, &ru) == pid) {
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.peak_rss_mb = ru.ru_maxrss / 1024.0;  // kilobytes on Linux
  }
  r.secs = vellumark::bench::SecondsSince(t0);
  return r;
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
  for (auto _ : state) {
    fs::remove_all(home);
    fs::create_directories(home);
    fs::remove_all(fs::path(project.path) / ".vellumark");
    first = RunSync(bin, project.path, home.string(), corpus.config_dir);
    second = RunSync(bin, project.path, home.string(), corpus.config_dir);
  }
  if (first.status != 0 || second.status != 0) {
    state.SkipWithError("vellumark sync failed");
    return;
  }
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
  std::fprintf(stderr,
               "sync: %.1f MB of transcripts, %d session files -> %zu history files; largest file %.1f MB\n"
               "  first run:     %.2f s = %.0f MB/s, peak RSS %.1f MB\n"
               "  no-change run: %.2f s = %.0f MB/s, peak RSS %.1f MB (%.1fx faster)\n",
               mbytes, project.sessions, written, corpus.largest_file / kMB, first.secs, mbytes / first.secs,
               first.peak_rss_mb, second.secs, mbytes / second.secs, second.peak_rss_mb, first.secs / second.secs);
}
BENCHMARK(BM_SyncProject)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
