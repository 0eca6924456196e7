// Copilot CLI reading and watching. Reading: GetAgentChatSessions over
// every project of a generated store (300 MB by default; set
// VELLUMARK_BENCH_COPILOT_MB for another size) on one core, with the peak
// resident set, beside simdjson's bare parse of the same lines. Targets:
// >= 200 MB/s, peak RSS under three times the largest log. Watching: one
// periodic check over 2,000 unchanged sessions (target < 20 ms), and the
// number of debounced checks that 5 s of writes every 100 ms cause (about
// three, not fifty).
//
//   build/bench/vellumark_bench --benchmark_filter=Copilot
//
// The corpus is cached in $TMPDIR/vellumark-bench-copilot-<MB>mb-<seed>.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "benchutil.h"
#include "corpus/copilot_corpus.h"
#include "pkg/core/clock.h"
#include "pkg/log/log.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/providers/copilotcli/watcher.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::CopilotCorpus;
using vellumark::bench::CopilotCorpusOptions;
using vellumark::bench::kMB;
using vellumark::bench::SecondsSince;

// Generates the store on the first call and points COPILOT_HOME at it. Later calls only return the
// reference and do not set the variable again. The object is never freed, so the reference holds
// until the process exits.
const CopilotCorpus& Corpus() {
  static const CopilotCorpus* corpus = [] {
    CopilotCorpusOptions o;
    uint64_t mb = vellumark::bench::EnvU64("VELLUMARK_BENCH_COPILOT_MB", 300);
    o.total_bytes = mb << 20;
    o.seed = vellumark::bench::EnvU64("VELLUMARK_BENCH_SEED", 42);
    // Size and seed are both in the name, so another setting gets another directory: 300 and 42
    // give vellumark-bench-copilot-300mb-42.
    o.root = (fs::temp_directory_path() /
              ("vellumark-bench-copilot-" + std::to_string(mb) + "mb-" + std::to_string(o.seed)))
                 .string();
    auto t0 = std::chrono::steady_clock::now();
    // Written in a child so that the generator's memory never counts here.
    if (pid_t pid = fork(); pid == 0) {
      vellumark::bench::WriteCopilotCorpus(o);
      // Skips the exit handlers and the stdio buffers copied from the parent, which would
      // otherwise run or be written twice.
      _exit(0);
    } else if (pid > 0) {
      waitpid(pid, nullptr, 0);
    }
    // Runs in the parent because the child's result cannot cross the process boundary; if fork
    // failed, this call does the writing as well.
    auto* c = new CopilotCorpus(vellumark::bench::WriteCopilotCorpus(o));
    std::fprintf(stderr, "copilot corpus: %s: %.1f MB in %zu logs, %zu projects, largest log %.1f MB (%.1f s)\n",
                 o.root.c_str(), c->bytes / kMB, c->logs.size(), c->projects.size(), c->largest_log / kMB,
                 SecondsSince(t0));
    setenv("COPILOT_HOME", c->copilot_home.c_str(), 1);
    return c;
  }();
  return *corpus;
}

// Reads project by project and measures speed and peak memory. Corpus() has to come before the
// reset, so that preparing the store stays out of the peak.
void BM_CopilotGetAgentChatSessions(benchmark::State& state) {
  const CopilotCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);
  vellumark::providers::copilotcli::Provider provider;
  // If the reset fails, the peak also covers whatever ran earlier in this process, and the summary
  // line names it "process peak".
  bool reset = vellumark::bench::ResetPeakRSS();
  uint64_t base_rss = vellumark::bench::CurrentRSSBytes();
  size_t sessions = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : corpus.projects) {
      // All sessions of one project are held together in got and freed before the next project is
      // read, so the peak follows the largest project, not the whole store.
      auto got = provider.GetAgentChatSessions(p, false, nullptr);
      // Marks the run as failed and leaves without counters, so a partial read never shows up as a
      // speed.
      if (!got.ok()) {
        state.SkipWithError(got.error().Text().c_str());
        return;
      }
      sessions += got->size();
      benchmark::DoNotOptimize(got->data());
    }
    secs += SecondsSince(t0);
  }
  uint64_t peak = vellumark::bench::PeakRSSBytes();
  // The loop reads the full corpus on each pass, hence the factor for the iterations: 300 MB once
  // in 1.5 s is 200 MB/s.
  double mbps = corpus.bytes / kMB * state.iterations() / secs;
  state.counters["MB/s"] = mbps;
  state.counters["peak_RSS_MB"] = peak / kMB;
  std::fprintf(stderr,
               "Copilot GetAgentChatSessions: %.1f MB, %zu sessions in %.2f s = %.0f MB/s; peak RSS %.1f MB (%s, "
               "base %.1f MB) = %.2fx the largest log (%.1f MB)\n",
               corpus.bytes / kMB, sessions / state.iterations(), secs, mbps, peak / kMB,
               reset ? "reset before reading" : "process peak", base_rss / kMB,
               static_cast<double>(peak) / corpus.largest_log, corpus.largest_log / kMB);
}
BENCHMARK(BM_CopilotGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same logs read one session at a time (the road of `resume`, the
// watcher and the index), each dropped once built: the peak then follows
// the largest log rather than the largest project.
void BM_CopilotOneSessionAtATime(benchmark::State& state) {
  const CopilotCorpus& corpus = Corpus();
  vellumark::log::SetDefault(nullptr);
  vellumark::providers::copilotcli::Provider provider;
  // Reset again, or the peak of the project-wise benchmark before it would hide the lower one
  // measured here.
  bool reset = vellumark::bench::ResetPeakRSS();
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& log : corpus.logs) {
      // The result goes out of scope at the end of each turn, so at most one session is alive at a
      // time.
      auto got = provider.GetAgentChatSessionByPath(log, "", false);
      if (!got.ok()) {
        state.SkipWithError(got.error().Text().c_str());
        return;
      }
      benchmark::DoNotOptimize(got->get());
    }
    secs += SecondsSince(t0);
  }
  uint64_t peak = vellumark::bench::PeakRSSBytes();
  double mbps = corpus.bytes / kMB * state.iterations() / secs;
  state.counters["MB/s"] = mbps;
  state.counters["peak_RSS_MB"] = peak / kMB;
  std::fprintf(stderr, "Copilot one session at a time: %.0f MB/s; peak RSS %.1f MB (%s) = %.2fx the largest log\n",
               mbps, peak / kMB, reset ? "reset before reading" : "process peak",
               static_cast<double>(peak) / corpus.largest_log);
}
BENCHMARK(BM_CopilotOneSessionAtATime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The lower bound for the reading time: the same logs loaded whole and parsed line by line, with
// nothing built from the result. A line that fails to parse still counts as a line.
void BM_CopilotSimdjsonBareParse(benchmark::State& state) {
  const CopilotCorpus& corpus = Corpus();
  simdjson::dom::parser parser;
  std::string buf;
  uint64_t bytes = 0, lines = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : corpus.logs) {
      std::ifstream in(f, std::ios::binary | std::ios::ate);
      size_t size = static_cast<size_t>(in.tellg());
      in.seekg(0);
      // The extra bytes are the room simdjson may read beyond the text. The second resize takes
      // them off the length but not off the capacity, which is why the parse below can be told not
      // to copy.
      buf.resize(size + simdjson::SIMDJSON_PADDING);
      in.read(buf.data(), static_cast<std::streamsize>(size));
      buf.resize(size);
      bytes += size;
      size_t pos = 0;
      while (pos < buf.size()) {
        const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', buf.size() - pos));
        // Without a newline ahead, the rest of the buffer is the line. Setting pos to end + 1 then
        // steps past the size and ends the loop.
        size_t end = nl ? static_cast<size_t>(nl - buf.data()) : buf.size();
        if (end > pos) {
          auto doc = parser.parse(buf.data() + pos, end - pos, false);
          ++lines;
          benchmark::DoNotOptimize(doc);
        }
        pos = end + 1;
      }
    }
    secs += SecondsSince(t0);
  }
  // The bytes are summed inside the loop and so already cover every pass.
  double mbps = bytes / kMB / secs;
  state.counters["MB/s"] = mbps;
  std::fprintf(stderr, "Copilot simdjson bare parse: %.1f MB, %llu lines in %.2f s = %.0f MB/s\n", bytes / kMB,
               static_cast<unsigned long long>(lines), secs, mbps);
}
BENCHMARK(BM_CopilotSimdjsonBareParse)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store of 2,000 small sessions (half of the project, half foreign), all
// older than the watcher.
std::string SmallStore(const std::string& project) {
  // Unlike the large corpus this store is not reused: it is wiped and written anew, about 8 MB in
  // 2,000 logs of some 4 KB each.
  const std::string root = (fs::temp_directory_path() / "vellumark-bench-copilot-watch").string();
  fs::remove_all(root);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 2000; ++i) {
    char id[40];
    // Pads the index to twelve digits, so 7 ends in 000000000007. The ID is always 36 characters,
    // which fits the 40-byte buffer with its terminator.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    fs::create_directories(root + "/session-state/" + id);
    const std::string path = root + "/session-state/" + id + "/events.jsonl";
    // Odd numbers go to the project and even ones elsewhere, 1,000 each. The stream is a temporary
    // that closes at the end of this statement; were it still open, a late flush would undo the
    // file time set next.
    std::ofstream(path) << vellumark::bench::GenerateCopilotSession(i, 4096, i % 2 ? project : "/elsewhere", id);
    fs::last_write_time(path, old);
  }
  return root;
}

// Measures the periodic check with a fake clock, so the benchmark decides when each tick comes and
// does not wait out real seconds between them.
void BM_CopilotWatcherReconcile(benchmark::State& state) {
  Corpus();  // keeps COPILOT_HOME handling in one place
  vellumark::log::SetDefault(nullptr);
  const std::string project = (fs::temp_directory_path() / "vellumark-bench-copilot-project").string();
  fs::create_directories(project);
  const std::string home = SmallStore(project);
  const char* saved = std::getenv("COPILOT_HOME");
  // Copied because the setenv below may invalidate the pointer from getenv. After that, saved
  // serves only to tell whether the variable was set.
  const std::string saved_home = saved ? saved : "";
  // Set before the watcher starts, so that it finds the small store and not the large corpus.
  setenv("COPILOT_HOME", home.c_str(), 1);
  vellumark::core::FakeClock clock(std::chrono::system_clock::now());
  vellumark::providers::copilotcli::WatcherOptions opts;
  opts.Clock = &clock;
  auto w = vellumark::providers::copilotcli::StartWatcher(project, "", false,
                                                          [](const vellumark::spi::AgentChatSession&) {}, opts);
  if (!w.ok()) {
    state.SkipWithError(w.error().Text().c_str());
    return;
  }
  while (clock.Waiters() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      // Read before the clock moves; read afterwards, it could already include the new check, and
      // the wait would then never end.
      const int before = (*w)->Checks("reconcile");
      auto t0 = std::chrono::steady_clock::now();
      // The step must be long enough to make the next periodic check due, or the loop below would
      // spin for ever.
      clock.Advance(std::chrono::seconds(3));
      while ((*w)->Checks("reconcile") == before) std::this_thread::yield();
      // The count moves when the check starts; the check is over when the
      // loop is idle again, which a second tick proves cheaply enough: use
      // the time of the whole check as seen from here.
      ms.push_back(SecondsSince(t0) * 1000);
    }
  }
  (*w)->Stop();
  std::sort(ms.begin(), ms.end());
  // With 20 samples per pass this is element 10 of the sorted list, the upper of the two middle
  // values.
  state.counters["median_ms"] = ms[ms.size() / 2];
  std::fprintf(stderr, "Copilot watcher reconcile over 2,000 unchanged sessions: median %.2f ms, max %.2f ms\n",
               ms[ms.size() / 2], ms.back());
  // Puts the large store back, since Corpus() sets the variable only on its first call.
  if (saved) setenv("COPILOT_HOME", saved_home.c_str(), 1);
}
BENCHMARK(BM_CopilotWatcherReconcile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts how many checks a steady stream of writes sets off. It passes no clock of its own, and
// the writes are spaced by real sleeps, so it takes over 5 s.
void BM_CopilotWatcherDebounce(benchmark::State& state) {
  Corpus();
  vellumark::log::SetDefault(nullptr);
  const std::string project = (fs::temp_directory_path() / "vellumark-bench-copilot-project").string();
  const std::string home = (fs::temp_directory_path() / "vellumark-bench-copilot-debounce").string();
  fs::remove_all(home);
  const std::string id = "00000000-0000-4000-8000-00000000dead";
  const std::string path = home + "/session-state/" + id + "/events.jsonl";
  fs::create_directories(fs::path(path).parent_path());
  // The session exists before the watcher starts, so the loop below only appends to a known log
  // and never creates one.
  std::ofstream(path) << vellumark::bench::GenerateCopilotSession(1, 100000, project, id);
  setenv("COPILOT_HOME", home.c_str(), 1);
  // Atomic because the callback can run on another thread while this one goes on writing. It is
  // declared before the watcher, and so outlives it, as the callback holds a reference to it.
  std::atomic<int> delivered{0};
  auto w = vellumark::providers::copilotcli::StartWatcher(
      project, "", false, [&](const vellumark::spi::AgentChatSession&) { delivered++; });
  if (!w.ok()) {
    state.SkipWithError(w.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    // 50 writes 100 ms apart make up the 5 s.
    for (int i = 0; i < 50; ++i) {
      // The stream is opened and closed for every line, so each write reaches the file as one
      // whole record and is not held back in a buffer. The IDs x0 to x49 keep the messages
      // distinct.
      std::ofstream(path, std::ios::app) << "{\"type\":\"assistant.message\",\"data\":{\"content\":\"step " << i
                                         << "\"},\"id\":\"x" << i << "\",\"timestamp\":\"2026-04-02T00:00:00Z\"}\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Time for the check that follows the last write; without this pause the count could be taken
    // while that one is still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  const int checks = (*w)->Checks("file-change");
  (*w)->Stop();
  // The figure to watch: near 50 would mean a check per write, so that the debounce no longer
  // gathers them. The deliveries printed below count every callback, whatever kind of check led to
  // it, so the two need not match.
  state.counters["file_change_checks"] = checks;
  std::fprintf(stderr, "Copilot watcher: 50 writes over 5 s caused %d debounced checks (%d deliveries in all)\n",
               checks, delivered.load());
}
BENCHMARK(BM_CopilotWatcherDebounce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
