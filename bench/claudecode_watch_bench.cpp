// Claude Code live latency: the time from an append to a watched transcript
// of about 20 MB (VELLUMARK_BENCH_LIVE_MB to change) to the watcher's
// callback with the rebuilt session, over 100 appends (median and 90th
// percentile). Every append re-reads and rebuilds the whole session, so the
// figure is the delay a user sees between Claude Code writing a record and
// its history file being updated.
//
//   build/bench/vellumark_bench --benchmark_filter=ClaudeCodeLive
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "pkg/encoding/json.h"
#include "pkg/log/log.h"
#include "pkg/providers/claudecode/watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace vellumark;

using vellumark::bench::kMB;
const char* const kSession = "5e55e55e-0000-4000-8000-00000000be0c";

std::string Record(size_t n, const std::string& text) {
  const bool user = n % 2 == 0;
  std::string uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n);
  std::string parent = n == 0 ? "null" : "\"00000000-0000-4000-8000-" + std::to_string(100000000000 + n - 1) + "\"";
  char ts[64];
  std::snprintf(ts, sizeof ts, "2025-06-01T%02zu:%02zu:%02zu.000Z", (n / 3600) % 24, (n / 60) % 60, n % 60);
  std::string line = "{\"parentUuid\":" + parent +
                     ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/work/bench\",\"sessionId\":\"" +
                     kSession + "\",\"version\":\"2.1.38\",\"type\":\"" + (user ? "user" : "assistant") +
                     "\",\"uuid\":\"" + uuid + "\",\"timestamp\":\"" + ts + "\",\"message\":";
  std::string quoted;
  encoding::AppendQuoted(quoted, text);
  if (user) {
    line += "{\"role\":\"user\",\"content\":" + quoted + "}";
  } else {
    line += "{\"role\":\"assistant\",\"model\":\"claude-bench\",\"content\":[{\"type\":\"text\",\"text\":" + quoted +
            "}],\"usage\":{\"input_tokens\":12,\"output_tokens\":345}}";
  }
  return line + "}\n";
}

std::string Text(size_t n, size_t bytes) {
  static const char* const kWords[] = {"the", "watcher", "reads", "record", "session", "func", "return",
                                       "error", "über", "テスト", "path/to/file.go", "`code`"};
  std::string s;
  s.reserve(bytes + 16);
  for (size_t i = n; s.size() < bytes; i = i * 6364136223846793005ull + 1442695040888963407ull) {
    s += kWords[(i >> 33) % (sizeof kWords / sizeof *kWords)];
    s += (i >> 20) % 11 == 0 ? '\n' : ' ';
  }
  return s;
}

void BM_ClaudeCodeLiveLatency(benchmark::State& state) {
  log::SetDefault(nullptr);
  const char* env_mb = std::getenv("VELLUMARK_BENCH_LIVE_MB");
  const uint64_t target = (env_mb && *env_mb ? std::strtoull(env_mb, nullptr, 10) : 20) << 20;
  constexpr int kAppends = 100;

  fs::path root = fs::temp_directory_path() / ("vellumark-bench-live-" + std::to_string(::getpid()));
  fs::path folder = root / "claude" / "projects" / "-work-bench";
  fs::create_directories(folder);
  fs::path file = folder / (std::string(kSession) + ".jsonl");
  size_t n = 0;
  {
    std::ofstream out(file, std::ios::binary);
    uint64_t written = 0;
    while (written < target) {
      std::string line = Record(n, Text(n, 4000));
      out << line;
      written += line.size();
      ++n;
    }
  }
  const double mb = static_cast<double>(fs::file_size(file)) / kMB;

  std::mutex mu;
  std::condition_variable cv;
  size_t delivered = 0;
  providers::claudecode::Watcher watcher;
  watcher.SetCallback([&](const spi::AgentChatSession&) {
    std::lock_guard<std::mutex> lk(mu);
    ++delivered;
    cv.notify_all();
  });
  watcher.NewContext();
  if (auto err = watcher.StartProjectWatcher(folder.string())) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  // The first listing (at once) puts the watch on the transcript.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<double> ms;
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    for (int i = 0; i < kAppends; ++i) {
      std::string line = Record(n, Text(n, 600));
      ++n;
      size_t before;
      {
        std::lock_guard<std::mutex> lk(mu);
        before = delivered;
      }
      auto t0 = std::chrono::steady_clock::now();
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      std::unique_lock<std::mutex> lk(mu);
      if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return delivered > before; })) break;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    ::close(fd);
  }
  watcher.Stop();
  fs::remove_all(root);
  if (ms.size() < static_cast<size_t>(kAppends)) {
    state.SkipWithError("a change was not delivered");
    return;
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p90 = ms[ms.size() * 9 / 10];
  state.counters["session_MB"] = mb;
  state.counters["median_ms"] = median;
  state.counters["p90_ms"] = p90;
  std::printf("Claude Code live latency over a %.1f MB session: median %.1f ms, p90 %.1f ms (%d appends)\n", mb,
              median, p90, kAppends);
}
BENCHMARK(BM_ClaudeCodeLiveLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
