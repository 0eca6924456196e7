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
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <sstream>
#include <unordered_map>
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
#include "pkg/providers/claudecode/store.h"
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

// ---- The real `watch` process over a growing session ----
//
// One session of about 42 MB (VELLUMARK_BENCH_WATCH_MB) built from the real
// transcripts of the shared fixtures, copied round after round with fresh
// UUIDs, one session ID, one project path and rising timestamps; then short
// real text lines (user or assistant, no tool call, fresh IDs) are appended
// at 10 a second (VELLUMARK_BENCH_WATCH_RATE) for VELLUMARK_BENCH_WATCH_SECONDS
// (20) while `watch claude --json` runs. Printed per binary: the CPU share
// of the watch process per second while appending, beside its share while
// idle (the floor); the delay from an append to the saved file (the first
// `--json` line after the append that shows a changed Markdown size), beside
// the delay of the same line read by a stand-in that only waits for the
// append's inotify event (the floor). At the end, the saved history file is
// compared with what `sync` of the same binary writes. This build's binary
// runs first, then those of VELLUMARK_BENCH_WATCH_BINARIES (colon-separated),
// rounds interleaved (VELLUMARK_BENCH_WATCH_ROUNDS, 2).
//
//   build-bench/bench/vellumark_bench --benchmark_filter=ClaudeCodeWatchProcess

namespace watchproc {

using Clock = std::chrono::steady_clock;
const char* const kWatchSession = "5e55e55e-0000-4000-8000-00000000f1e1";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUUIDAt(std::string_view s, size_t i) {
  if (i + 36 > s.size()) return false;
  for (size_t k = 0; k < 36; ++k) {
    char c = s[i + k];
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      if (c != '-') return false;
    } else if (!IsHex(c)) {
      return false;
    }
  }
  return true;
}

// Rewrites one real line: every UUID mapped to a fresh one of this round
// (the session IDs to the one session), the timestamp and working directory
// replaced.
class LineRewriter {
 public:
  explicit LineRewriter(std::string cwd) : cwd_(std::move(cwd)) {}
  void NewRound() { map_.clear(); }
  std::string Rewrite(std::string_view line, const std::string& ts) {
    std::string out;
    out.reserve(line.size() + 64);
    for (size_t i = 0; i < line.size();) {
      if (StartsAt(line, i, "\"sessionId\":\"") && IsUUIDAt(line, i + 13)) {
        out += "\"sessionId\":\"";
        out += kWatchSession;
        i += 13 + 36;
        continue;
      }
      if (ReplaceString(line, i, "\"timestamp\":\"", ts, out) || ReplaceString(line, i, "\"cwd\":\"", cwd_, out)) {
        continue;
      }
      if ((i == 0 || !IsHex(line[i - 1])) && IsUUIDAt(line, i) && (i + 36 == line.size() || !IsHex(line[i + 36]))) {
        std::string key(line.substr(i, 36));
        auto [it, fresh] = map_.emplace(key, std::string());
        if (fresh) {
          char buf[40];
          ++n_;
          std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(n_ * 2654435761u),
                        static_cast<unsigned>(n_ & 0xffff), static_cast<unsigned>((n_ >> 16) & 0xfff),
                        static_cast<unsigned>((n_ >> 28) & 0xfff), static_cast<unsigned long long>(n_));
          it->second = buf;
        }
        out += it->second;
        i += 36;
        continue;
      }
      out += line[i++];
    }
    return out;
  }

 private:
  static bool StartsAt(std::string_view s, size_t i, std::string_view p) { return s.compare(i, p.size(), p) == 0; }
  // At a `"key":"` that starts at i: its string value written as `value`,
  // i moved to the value's closing quote.
  static bool ReplaceString(std::string_view line, size_t& i, std::string_view key, const std::string& value,
                            std::string& out) {
    if (!StartsAt(line, i, key)) return false;
    size_t end = line.find('"', i + key.size());
    if (end == std::string_view::npos) return false;
    out.append(key);
    out += value;
    i = end;
    return true;
  }
  std::string cwd_;
  std::unordered_map<std::string, std::string> map_;
  uint64_t n_ = 0;
};

std::string Stamp(uint64_t ms) {
  // Rising from 2025-06-01, one tick per record.
  uint64_t s = ms / 1000;
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-06-%02uT%02u:%02u:%02u.%03uZ", static_cast<unsigned>(1 + s / 86400),
                static_cast<unsigned>((s / 3600) % 24), static_cast<unsigned>((s / 60) % 60),
                static_cast<unsigned>(s % 60), static_cast<unsigned>(ms % 1000));
  return buf;
}

// The fixtures' object lines that carry a uuid, file by file in name order.
std::vector<std::string> FixtureLines() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(std::string(VM_SOURCE_DIR) + "/../shared/fixtures/claude-code", ec)) {
    if (e.path().extension() == ".jsonl") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.front() == '{' && line.find("\"uuid\":\"") != std::string::npos) lines.push_back(line);
    }
  }
  return lines;
}

// The record's own uuid (the last "uuid" member of the line's top level
// in Claude Code's member order is the record's).
std::string UuidOf(const std::string& line) {
  size_t at = line.rfind("\"uuid\":\"");
  return at == std::string::npos ? std::string() : line.substr(at + 8, 36);
}

bool ShortText(const std::string& l) {
  return l.size() < 3000 && (l.find("\"type\":\"user\"") != std::string::npos ||
                             l.find("\"type\":\"assistant\"") != std::string::npos) &&
         l.find("tool_use") == std::string::npos && l.find("tool_result") == std::string::npos &&
         l.find("\"isSidechain\":true") == std::string::npos && l.find("\"isMeta\":true") == std::string::npos;
}

struct Layout {
  fs::path root, home, config, project, folder, transcript;
};

Layout MakeLayout(const std::string& tag) {
  Layout l;
  l.root = fs::temp_directory_path() / ("vellumark-bench-watchproc-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(l.root);
  l.home = l.root / "home";
  l.config = l.root / "claude";
  l.project = l.root / "project";
  fs::create_directories(l.home);
  fs::create_directories(l.project);
  l.folder = l.config / "projects" / providers::claudecode::EncodeProjectDirName(l.project.string());
  fs::create_directories(l.folder);
  l.transcript = l.folder / (std::string(kWatchSession) + ".jsonl");
  return l;
}

// CPU seconds (user + system) of a process so far.
double ProcCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Spawn(const std::vector<std::string>& argv, const Layout& l, bool pipe_out) {
  int fds[2] = {-1, -1};
  if (pipe_out && ::pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    if (::chdir(l.project.c_str()) != 0) _exit(127);
    setenv("HOME", l.home.c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", l.config.c_str(), 1);
    setenv("VELLUMARK_CLOUD_URL", "http://127.0.0.1:9", 1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(pipe_out ? fds[1] : null, 1);
    ::dup2(null, 2);
    if (pipe_out) ::close(fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  if (pipe_out) ::close(fds[1]);
  return {pid, pipe_out ? fds[0] : -1};
}

// The `--json` lines of a watch process as they arrive, with their times.
class JSONLines {
 public:
  explicit JSONLines(int fd) : fd_(fd), th_([this] { Run(); }) {}
  ~JSONLines() {
    th_.join();
    ::close(fd_);
  }
  // Markdown size of the last line and how many lines came so far.
  std::pair<int64_t, size_t> Last() {
    std::lock_guard<std::mutex> lk(mu_);
    return {size_, lines_.size()};
  }
  // The time of the first line after `from` lines whose size differs from
  // `size`; false at the deadline.
  bool WaitChange(size_t from, int64_t size, Clock::time_point deadline, Clock::time_point* at) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].first != size) {
          *at = lines_[i].second;
          return true;
        }
      }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return false;
    }
  }

 private:
  void Run() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return;
      auto now = Clock::now();
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        size_t at = line.find("\"markdown_size\":");
        if (at == std::string::npos) continue;
        int64_t size = std::strtoll(line.c_str() + at + 16, nullptr, 10);
        std::lock_guard<std::mutex> lk(mu_);
        size_ = size;
        lines_.emplace_back(size, now);
        cv_.notify_all();
      }
    }
  }
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t size_ = -1;
  std::vector<std::pair<int64_t, Clock::time_point>> lines_;
  std::thread th_;
};

struct Figures {
  std::vector<double> cpu, idle_cpu, delay_ms, floor_ms;
  // CPU of the watch from the first append until it saved the last one,
  // per appended line: what a save costs, also on a machine too busy to
  // give the watch the core it asks for.
  std::vector<double> cpu_ms_per_line;
  std::vector<double> cpu_ms_per_save;  // the same per save (saves cover several lines when they lag)
  double peak_rss_mb = 0;  // the watch's high-water mark at the end
  bool same_as_sync = false;
  std::string note;
};

std::string SlurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The one history file of a history folder.
fs::path OnlyMarkdown(const fs::path& dir) {
  fs::path found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".md") found = e.path();
  }
  return found;
}

Figures RunOne(const std::string& binary, const std::string& base_session, const std::vector<std::string>& appends,
               int rate, int seconds, const std::string& tag) {
  Figures f;
  Layout l = MakeLayout(tag);
  {
    std::ofstream out(l.transcript, std::ios::binary);
    out << base_session;
  }
  // The floor of the delay: an inotify watch on the transcript, read by a
  // thread that does nothing else.
  int ino = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(ino, l.transcript.c_str(), IN_MODIFY);
  std::atomic<int64_t> seen_ns{0};
  std::atomic<bool> stop{false};
  std::thread floor_reader([&] {
    char ev[4096];
    pollfd p{ino, POLLIN, 0};
    while (!stop) {
      if (::poll(&p, 1, 100) > 0 && ::read(ino, ev, sizeof ev) > 0) seen_ns = Clock::now().time_since_epoch().count();
    }
  });

  Child w = Spawn({binary, "--no-version-check", "--no-usage-analytics", "watch", "claude", "--json",
                   "--no-cloud-sync"},
                  l, true);
  JSONLines lines(w.out);
  // The first listing puts the watch on the transcript.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int fd = ::open(l.transcript.c_str(), O_WRONLY | O_APPEND);
  size_t next = 0;
  auto append = [&](Clock::time_point* t0) {
    const std::string& line = appends[next++ % appends.size()];
    *t0 = Clock::now();
    return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  // Warm-up: the first change reads the whole session.
  Clock::time_point t0, at;
  auto [size0, count0] = lines.Last();
  append(&t0);
  if (!lines.WaitChange(count0, size0, Clock::now() + std::chrono::seconds(120), &at)) f.note = "no first save";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The idle floor.
  for (int i = 0; i < 3; ++i) {
    double c0 = ProcCPU(w.pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    f.idle_cpu.push_back(ProcCPU(w.pid) - c0);
  }
  const auto period = std::chrono::microseconds(1000000 / rate);
  auto start = Clock::now();
  double cpu_mark = ProcCPU(w.pid);
  const double cpu_start = cpu_mark;
  const size_t saves_before = lines.Last().second;
  auto cpu_at = start;
  struct Pending {
    Clock::time_point t0;
    size_t count;
    int64_t size;
  };
  std::vector<Pending> pending;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> floors;
  for (int i = 0; i < rate * seconds; ++i) {
    std::this_thread::sleep_until(start + period * i);
    auto [size, count] = lines.Last();
    int64_t before = seen_ns.load();
    Clock::time_point t;
    if (!append(&t)) break;
    pending.push_back({t, count, size});
    // The floor reader sees this append within a few milliseconds.
    for (int k = 0; k < 200 && seen_ns.load() == before; ++k) std::this_thread::sleep_for(std::chrono::microseconds(100));
    floors.emplace_back(t, Clock::time_point(Clock::duration(seen_ns.load())));
    if (Clock::now() - cpu_at >= std::chrono::seconds(1)) {
      double c = ProcCPU(w.pid);
      auto now = Clock::now();
      f.cpu.push_back((c - cpu_mark) / std::chrono::duration<double>(now - cpu_at).count());
      cpu_mark = c;
      cpu_at = now;
    }
  }
  // Saves that lag behind have a minute in all to catch up.
  const auto catch_up = Clock::now() + std::chrono::seconds(60);
  for (const auto& p : pending) {
    Clock::time_point saved;
    if (lines.WaitChange(p.count, p.size, catch_up, &saved)) {
      f.delay_ms.push_back(std::chrono::duration<double, std::milli>(saved - p.t0).count());
    }
  }
  if (!pending.empty()) {
    const double used_ms = (ProcCPU(w.pid) - cpu_start) * 1000;
    f.cpu_ms_per_line.push_back(used_ms / static_cast<double>(pending.size()));
    const size_t saves = lines.Last().second - saves_before;
    if (saves > 0) f.cpu_ms_per_save.push_back(used_ms / static_cast<double>(saves));
  }
  for (const auto& [t, seen] : floors) f.floor_ms.push_back(std::chrono::duration<double, std::milli>(seen - t).count());
  // Let the last save finish, then stop.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  {
    std::ifstream status("/proc/" + std::to_string(w.pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) f.peak_rss_mb = std::strtod(line.c_str() + 6, nullptr) / 1024;
    }
  }
  ::close(fd);
  ::kill(w.pid, SIGINT);
  ::waitpid(w.pid, nullptr, 0);
  stop = true;
  floor_reader.join();
  ::close(ino);

  // What sync writes for the same transcript.
  fs::path synced = l.root / "synced";
  Child s = Spawn({binary, "--no-version-check", "--no-usage-analytics", "sync", "claude", "--no-cloud-sync",
                   "--output-dir", synced.string()},
                  l, false);
  ::waitpid(s.pid, nullptr, 0);
  fs::path live = OnlyMarkdown(l.project / ".vellumark" / "history");
  fs::path full = OnlyMarkdown(synced);
  f.same_as_sync = !live.empty() && !full.empty() && SlurpFile(live) == SlurpFile(full);
  fs::remove_all(l.root);
  return f;
}

struct Summary {
  double min = 0, p50 = 0, p95 = 0, max = 0;
};
Summary Summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  s.p50 = v[v.size() / 2];
  s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  return s;
}

}  // namespace watchproc

void BM_ClaudeCodeWatchProcess(benchmark::State& state) {
  using namespace watchproc;
  log::SetDefault(nullptr);
  const uint64_t target = bench::EnvU64("VELLUMARK_BENCH_WATCH_MB", 42) << 20;
  const int rate = static_cast<int>(bench::EnvU64("VELLUMARK_BENCH_WATCH_RATE", 10));
  const int seconds = static_cast<int>(bench::EnvU64("VELLUMARK_BENCH_WATCH_SECONDS", 20));
  const int rounds = static_cast<int>(bench::EnvU64("VELLUMARK_BENCH_WATCH_ROUNDS", 2));
  std::vector<std::string> binaries = {std::string(VM_BINARY_DIR) + "/vellumark"};
  if (const char* more = std::getenv("VELLUMARK_BENCH_WATCH_BINARIES")) {
    std::string list = more;
    for (size_t at = 0; at < list.size();) {
      size_t end = std::min(list.find(':', at), list.size());
      if (end > at) binaries.push_back(list.substr(at, end - at));
      at = end + 1;
    }
  }
  const std::vector<std::string> real = FixtureLines();
  if (real.empty()) return state.SkipWithError("no Claude Code fixtures");
  // The project path is the same for every run: the layout's, made again.
  const std::string cwd = MakeLayout("probe").project.string();
  fs::remove_all(MakeLayout("probe").root);
  std::string session;
  std::vector<std::string> appends;
  {
    LineRewriter rw(cwd);
    uint64_t tick = 0;
    while (session.size() < target) {
      rw.NewRound();
      for (const auto& line : real) {
        session += rw.Rewrite(line, Stamp(tick++ * 100));
        session += '\n';
        if (session.size() >= target) break;
      }
    }
    // The appended lines continue the conversation: each one's parent is
    // the record before it.
    std::string parent;
    for (size_t end = session.size() - 1; parent.empty() && end > 0;) {
      size_t start = session.rfind('\n', end - 1);
      start = start == std::string::npos ? 0 : start + 1;
      std::string line = session.substr(start, end - start);
      if (line.find("\"sessionId\"") != std::string::npos) parent = UuidOf(line);
      end = start == 0 ? 0 : start - 1;
    }
    const size_t wanted = static_cast<size_t>(rate * seconds + 1);
    while (appends.size() < wanted) {
      rw.NewRound();
      for (const auto& line : real) {
        if (!ShortText(line)) continue;
        std::string l = rw.Rewrite(line, Stamp(tick++ * 100));
        size_t at = l.find("\"parentUuid\":");
        if (at != std::string::npos) {
          size_t end = l[at + 13] == '"' ? l.find('"', at + 14) + 1 : at + 17;
          l.replace(at + 13, end - (at + 13), "\"" + parent + "\"");
        }
        parent = UuidOf(l);
        appends.push_back(l + "\n");
      }
    }
  }
  if (appends.empty()) return state.SkipWithError("no short text lines in the fixtures");
  std::fprintf(stderr, "session %.1f MB, %zu real lines to append at %d/s for %d s\n", session.size() / kMB,
               appends.size(), rate, seconds);
  std::vector<std::vector<Figures>> runs(binaries.size());
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (size_t b = 0; b < binaries.size(); ++b) {
        runs[b].push_back(RunOne(binaries[b], session, appends, rate, seconds, std::to_string(b)));
      }
    }
  }
  for (size_t b = 0; b < binaries.size(); ++b) {
    Figures all;
    bool same = true;
    std::vector<double> peaks;
    for (auto& f : runs[b]) {
      all.cpu.insert(all.cpu.end(), f.cpu.begin(), f.cpu.end());
      all.idle_cpu.insert(all.idle_cpu.end(), f.idle_cpu.begin(), f.idle_cpu.end());
      all.delay_ms.insert(all.delay_ms.end(), f.delay_ms.begin(), f.delay_ms.end());
      all.floor_ms.insert(all.floor_ms.end(), f.floor_ms.begin(), f.floor_ms.end());
      all.cpu_ms_per_line.insert(all.cpu_ms_per_line.end(), f.cpu_ms_per_line.begin(), f.cpu_ms_per_line.end());
      all.cpu_ms_per_save.insert(all.cpu_ms_per_save.end(), f.cpu_ms_per_save.begin(), f.cpu_ms_per_save.end());
      same = same && f.same_as_sync;
      peaks.push_back(f.peak_rss_mb);
      if (!f.note.empty()) std::fprintf(stderr, "  note: %s\n", f.note.c_str());
    }
    Summary cpu = Summarize(all.cpu), idle = Summarize(all.idle_cpu), d = Summarize(all.delay_ms),
            fl = Summarize(all.floor_ms), per_line = Summarize(all.cpu_ms_per_line),
            per_save = Summarize(all.cpu_ms_per_save);
    std::fprintf(stderr,
                 "[%s]\n  CPU of watch per second while appending: min %.1f / median %.1f / p95 %.1f / max %.1f %% of "
                 "a core (target < 5); idle floor median %.1f %%\n"
                 "  append to saved: min %.1f / median %.1f / p95 %.1f / max %.1f ms over %zu of %zu appends (target "
                 "p95 < 50); floor (inotify seen) median %.2f / p95 %.2f ms\n"
                 "  CPU per appended line, until saved: min %.1f / median %.1f / max %.1f ms over %zu runs (5 %% of a "
                 "core at 10 lines/s is 5 ms); per save min %.1f / median %.1f / max %.1f ms\n"
                 "  saved file %s what sync writes; peak RSS of watch max %.0f MB\n",
                 binaries[b].c_str(), cpu.min * 100, cpu.p50 * 100, cpu.p95 * 100, cpu.max * 100, idle.p50 * 100,
                 d.min, d.p50, d.p95, d.max, all.delay_ms.size(), static_cast<size_t>(rate * seconds * rounds), fl.p50,
                 fl.p95, per_line.min, per_line.p50, per_line.max, all.cpu_ms_per_line.size(), per_save.min,
                 per_save.p50, per_save.max,
                 same ? "is byte-identical to" : "DIFFERS from", *std::max_element(peaks.begin(), peaks.end()));
  }
}
BENCHMARK(BM_ClaudeCodeWatchProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
