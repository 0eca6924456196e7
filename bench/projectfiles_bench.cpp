// Reading and live saving of stores with one JSONL file per session in a
// folder per project (Pi, Qwen Code):
// - GetAgentChatSessions over every project of a generated store of
//   realistic shape (500 MB each by default; VELLUMARK_BENCH_PROJECTFILES_MB for
//   a quick run), on one core, with the peak resident set, beside
//   simdjson's bare line-by-line parse of the same bytes in the same run.
// - Pi: append-to-delivery latency of the live watcher (debounce 100 ms).
// - Qwen Code: a chat of $VELLUMARK_BENCH_QWEN_LIVE_MB MB (50 by default)
//   written 10 times a second; the watcher reads the whole chat on each
//   write, so the figure is chat parses per second against writes.
//
//   build/bench/vellumark_bench --benchmark_filter='Pi|Qwen'
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "benchutil.h"
#include "readall.h"
#include "jsonlfloor.h"
#include "corpus/projectfiles_corpus.h"
#include "pkg/log/log.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/providers/piagent/watcher.h"
#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/providers/qwencode/watcher.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::AgentCorpus;
using vellumark::bench::AgentCorpusOptions;
using vellumark::bench::kMB;
using vellumark::bench::SecondsSince;

// Describes a corpus for one provider. Size and seed are part of the directory name, so runs with
// different settings keep separate stores.
AgentCorpusOptions Options(const char* name) {
  AgentCorpusOptions o;
  uint64_t mb = vellumark::bench::EnvU64("VELLUMARK_BENCH_PROJECTFILES_MB", 500);
  o.total_bytes = mb << 20;
  o.seed = vellumark::bench::EnvU64("VELLUMARK_BENCH_SEED", 42);
  // Below 250 MB the large-file settings are replaced by one file of a quarter of the total, at
  // least 1 MB: 100 gives 25 MB, and 2 gives 2 / 4 = 0, raised to 1 MB. From 250 up the defaults
  // of the options stand.
  if (mb < 250) o.giant_files = 1, o.giant_bytes = std::max<uint64_t>(mb / 4, 1) << 20;
  o.root = (fs::temp_directory_path() /
            ("vellumark-bench-" + std::string(name) + "-" + std::to_string(mb) + "mb-" + std::to_string(o.seed)))
               .string();
  return o;
}

// Written in a child so the generator's memory never counts here.
AgentCorpus Load(const char* name, bool pi) {
  AgentCorpusOptions o = Options(name);
  auto t0 = std::chrono::steady_clock::now();
  // If fork fails, pid is -1: both branches are passed over and the call further down does the
  // work in this process.
  pid_t pid = fork();
  if (pid == 0) {
    pi ? vellumark::bench::WritePiCorpus(o) : vellumark::bench::WriteQwenCorpus(o);
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent, which
    // could otherwise print the same output twice.
    _exit(0);
  }
  // The child must be finished before the second call, or both processes would work on the same
  // directory at once.
  if (pid > 0) waitpid(pid, nullptr, 0);
  AgentCorpus c = pi ? vellumark::bench::WritePiCorpus(o) : vellumark::bench::WriteQwenCorpus(o);
  std::fprintf(stderr, "%s corpus: %s: %.1f MB in %zu files, %zu projects, largest file %.1f MB (ready in %.1f s)\n",
               name, o.root.c_str(), c.bytes / kMB, c.files.size(), c.projects.size(), c.largest_file / kMB,
               SecondsSince(t0));
  return c;
}

// Loaded on first use and kept for the whole process. The environment is set only then;
// BM_PiLiveLatency later points PI_CODING_AGENT_DIR at its own store, so reading benchmarks have
// to run before it.
const AgentCorpus& PiCorpus() {
  static const AgentCorpus* c = [] {
    auto* corpus = new AgentCorpus(Load("pi", true));
    setenv("PI_CODING_AGENT_DIR", corpus->store.c_str(), 1);
    // Removes a value inherited from the user's shell, so the run depends only on the directory
    // set above.
    unsetenv("PI_CODING_AGENT_SESSION_DIR");
    return corpus;
  }();
  return *c;
}

// Works like PiCorpus, with the same rule on order: BM_QwenLiveLargeChat changes QWEN_HOME and
// this function does not set it again.
const AgentCorpus& QwenCorpus() {
  static const AgentCorpus* c = [] {
    auto* corpus = new AgentCorpus(Load("qwen", false));
    setenv("QWEN_HOME", corpus->store.c_str(), 1);
    unsetenv("QWEN_RUNTIME_DIR");
    return corpus;
  }();
  return *c;
}

// P is the provider type under test and must be default-constructible. The corpus arrives ready
// made as an argument, so its generation falls outside the clock and before the reset of the peak.
template <typename P>
void Reading(benchmark::State& state, const char* name, const AgentCorpus& corpus) {
  vellumark::log::SetDefault(nullptr);
  P provider;
  bool reset = vellumark::bench::ResetPeakRSS();
  size_t sessions = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // On failure nothing is printed and no counter is set.
    if (!vellumark::bench::ReadEveryProject(state, provider, corpus.projects, sessions)) return;
    secs += SecondsSince(t0);
  }
  // Taken before the bare parse below, whose buffers grow to the size of the largest file and
  // would otherwise raise the peak.
  uint64_t peak = vellumark::bench::PeakRSSBytes();
  // The corpus is read once per iteration, so its size is multiplied by the count before dividing
  // by the summed time.
  double mbps = corpus.bytes / kMB * state.iterations() / secs;
  double bare = vellumark::bench::BareJSONLParseMBps(corpus.files);
  state.counters["MB/s"] = mbps;
  state.counters["simdjson_MB/s"] = bare;
  state.counters["peak_RSS_MB"] = peak / kMB;
  std::fprintf(stderr,
               "%s GetAgentChatSessions: %.1f MB, %zu sessions in %.2f s = %.0f MB/s (simdjson bare parse of the "
               "same bytes: %.0f MB/s); peak RSS %.1f MB (%s) = %.2fx the largest file (%.1f MB)\n",
               name, corpus.bytes / kMB, sessions / state.iterations(), secs, mbps, bare, peak / kMB,
               reset ? "reset before reading" : "process peak", static_cast<double>(peak) / corpus.largest_file,
               corpus.largest_file / kMB);
}

void BM_PiGetAgentChatSessions(benchmark::State& state) {
  Reading<vellumark::providers::piagent::Provider>(state, "Pi", PiCorpus());
}
BENCHMARK(BM_PiGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QwenGetAgentChatSessions(benchmark::State& state) {
  Reading<vellumark::providers::qwencode::Provider>(state, "Qwen Code", QwenCorpus());
}
BENCHMARK(BM_QwenGetAgentChatSessions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The temporary stream is closed at the end of the statement, so the text has left the process's
// buffer when the function returns. Callers can take that moment as the time of the write.
void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Appends one exchange to a 1 MB Pi session every 400 ms and measures the
// time until the watcher hands the session on.
void BM_PiLiveLatency(benchmark::State& state) {
  namespace pi = vellumark::providers::piagent;
  vellumark::log::SetDefault(nullptr);
  fs::path root = fs::temp_directory_path() / "vellumark-bench-pi-live";
  fs::remove_all(root);
  fs::create_directories(root / "work");
  // Set before the session directory is worked out and the watcher started, so that both refer to
  // this store.
  setenv("PI_CODING_AGENT_DIR", (root / "store").c_str(), 1);
  std::string project = (root / "work").string();
  auto dir = pi::ProjectSessionDir(project);
  fs::create_directories(*dir);
  std::string file = *dir + "/live.jsonl";
  // The file is complete and closed before the watcher starts; the appends below then change an
  // existing session.
  std::ofstream(file) << vellumark::bench::GeneratePiSession(7, 1 << 20, project, "live-session");
  std::mutex mu;
  std::condition_variable cv;
  int delivered = 0;
  auto w = pi::StartProjectWatcher(project, [&](const vellumark::spi::AgentChatSession&) {
    std::lock_guard<std::mutex> lk(mu);
    ++delivered;
    cv.notify_all();
  }, false);
  if (!w.ok()) {
    state.SkipWithError(w.error().Text().c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      int before;
      {
        std::lock_guard<std::mutex> lk(mu);
        // Taken before the append, so a delivery that comes ahead of the wait still counts as
        // newer.
        before = delivered;
      }
      auto t0 = std::chrono::steady_clock::now();
      Append(file, vellumark::bench::PiExchangeLines(100 + i, "", ""));
      std::unique_lock<std::mutex> lk(mu);
      // The result is not checked: an append without a delivery in five seconds enters as a sample
      // of about 5000 ms. One iteration therefore always leaves 20 samples, and the indexing below
      // has elements to work on.
      cv.wait_for(lk, std::chrono::seconds(5), [&] { return delivered > before; });
      ms.push_back(SecondsSince(t0) * 1000);
      // The callback needs this mutex; holding it through the sleep would block the watcher for
      // 400 ms.
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  }
  (*w)->Stop();
  std::sort(ms.begin(), ms.end());
  // With 20 samples this is index 10, the upper of the two middle values.
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  std::fprintf(stderr, "Pi live: append-to-delivery median %.0f ms, min %.0f ms, max %.0f ms over %zu appends\n",
               ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
  fs::remove_all(root);
}
BENCHMARK(BM_PiLiveLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten writes a second to a large Qwen Code chat for five seconds: parses
// per second (each a read of the whole chat) and the time from the last
// write to its delivery.
void BM_QwenLiveLargeChat(benchmark::State& state) {
  namespace qw = vellumark::providers::qwencode;
  vellumark::log::SetDefault(nullptr);
  fs::path root = fs::temp_directory_path() / "vellumark-bench-qwen-live";
  fs::remove_all(root);
  fs::create_directories(root / "work");
  setenv("QWEN_HOME", (root / "store").c_str(), 1);
  unsetenv("QWEN_RUNTIME_DIR");
  std::string project = (root / "work").string();
  auto chats = qw::ChatsDirFor(project);
  fs::create_directories(*chats);
  uint64_t mb = vellumark::bench::EnvU64("VELLUMARK_BENCH_QWEN_LIVE_MB", 50);
  std::string id = "11111111-2222-4333-8444-555555555555";
  std::string file = *chats + "/" + id + ".jsonl";
  std::ofstream(file) << vellumark::bench::GenerateQwenSession(9, mb << 20, project, id);
  // Atomic because the callback may write them on the watcher's thread while this one is busy
  // appending.
  std::atomic<int> delivered{0};
  std::atomic<int64_t> last_delivery_ns{0};
  qw::Watcher watcher;
  if (auto err = watcher.Watch(project, [&](const vellumark::spi::AgentChatSession&) {
        delivered++;
        // The same clock as last_write_ns below, without which their difference would mean
        // nothing.
        last_delivery_ns = std::chrono::steady_clock::now().time_since_epoch().count();
      }, false)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const int writes = 50;
  double secs = 0;
  int64_t last_write_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < writes; ++i) {
      Append(file, vellumark::bench::QwenExchangeLines(200 + i, project, id, 2000));
      last_write_ns = std::chrono::steady_clock::now().time_since_epoch().count();
      // Sleeps until a fixed point counted from t0, not for a fixed time. Write i is followed by a
      // wait until 100 * (i + 1) ms, so the time an append takes does not add up and 50 writes end
      // at about 5 s.
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100 * (i + 1)));
    }
    // Ends with the last write slot; the two seconds of settling below are not part of it.
    secs = SecondsSince(t0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the last writes settle
  // Read after the pause, so parses set off by the last writes are included.
  int64_t parses = watcher.Parses();
  watcher.Stop();
  // Nanoseconds to milliseconds. The value is negative if no delivery followed the last write.
  double lag_ms = (last_delivery_ns.load() - last_write_ns) / 1e6;
  state.counters["parses/s"] = parses / secs;
  state.counters["writes/s"] = writes / secs;
  std::fprintf(stderr,
               "Qwen Code live: %d writes in %.1f s to a %.0f MB chat: %lld parses (%.1f/s, %.0f MB/s read), %d "
               "deliveries; last write delivered after %.0f ms\n",
               writes, secs, fs::file_size(file) / kMB, static_cast<long long>(parses), parses / secs,
               parses * (fs::file_size(file) / kMB) / secs, delivered.load(), lag_ms);
  fs::remove_all(root);
}
BENCHMARK(BM_QwenLiveLargeChat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
