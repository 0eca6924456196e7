// Session index figures over a generated Claude Code store:
//   - a full `vellumark reindex` (the real binary, all cores): sessions/s,
//     store MB/s and the process's peak RSS. Targets: >= 150 MB/s, peak RSS
//     under 500 MB;
//   - an incremental `vellumark reindex` over the same unchanged store.
//     Target: under 1 s;
//   - 200 mixed full-text queries (prefix, phrase, several words) against
//     the built index, each followed by the snippets of its first 20 rows as
//     the browser asks for them: median and p99 latency. Targets: median
//     under 10 ms, p99 under 50 ms.
//
// The default store holds 10,000 sessions, 24 per project, about 1.1 GB
// with their sub-agent files (sizes drawn log-normally: median 42 KB, none
// above 8 MB); VELLUMARK_BENCH_REINDEX_SESSIONS sets the count for a quick
// run; VELLUMARK_BENCH_REINDEX_PER_PROJECT sets how many share a project
// (a count at or above the session count puts them all in one folder).
// VELLUMARK_BENCH_REINDEX_MB=<n> uses instead the Claude Code benchmark's
// store of realistic shape (n MB, with files near 100 MB).
//
//   build/bench/vellumark_bench --benchmark_filter=Reindex
//
// Stores are cached in $TMPDIR/vellumark-bench-*; the index goes to a
// private HOME beside the store.
//
// Floors printed beside the figures: the bare FTS5 insert of the same
// bodies into a fresh table in transactions of 200 rows (one writer, as the
// index has); a bare stat of every transcript file; the bare MATCH of each
// query, stepping its rowids.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "corpus/claude_corpus.h"
#include "ftsfloor.h"
#include "pkg/log/log.h"
#include "pkg/sessionindex/match.h"
#include "pkg/sessionindex/store.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::ClaudeCorpus;
using vellumark::bench::ClaudeCorpusOptions;

constexpr double kMB = 1024.0 * 1024.0;

uint64_t EnvU64(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

struct Setup {
  std::string config_dir;  // CLAUDE_CONFIG_DIR of the store
  uint64_t bytes = 0;      // transcript bytes
  uint64_t files = 0;
  fs::path home;
  std::string db;
};

std::string FolderName(const std::string& path) {
  std::string s = path;
  for (auto& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  }
  return s;
}

// `sessions` sessions written with the Claude Code generator, sizes drawn
// log-normally; reused while the manifest matches.
void WriteSessionsStore(const fs::path& root, int sessions, int per_project, uint64_t seed, Setup& out) {
  out.config_dir = (root / "claude").string();
  const std::string key = "v2 sessions=" + std::to_string(sessions) + " seed=" + std::to_string(seed) +
                          (per_project == 24 ? "" : " per-project=" + std::to_string(per_project));
  fs::path manifest = root / "store.txt";
  {
    std::ifstream m(manifest);
    std::string line;
    if (m && std::getline(m, line) && line == key && (m >> out.bytes >> out.files)) return;
  }
  fs::remove_all(root);
  std::atomic<int> next{0};
  std::atomic<uint64_t> bytes{0}, files{0};
  auto work = [&] {
    for (int i = next++; i < sessions; i = next++) {
      std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>(i));
      double z = std::normal_distribution<double>(0, 1)(rng);
      uint64_t size = static_cast<uint64_t>(std::clamp(42.0 * 1024 * std::exp(1.0 * z), 2048.0, 8.0 * kMB));
      std::string project = (root / "work" / ("project-" + std::to_string(i / per_project))).string();
      char id[40];
      std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(rng()),
                    static_cast<unsigned>(rng() & 0xffff), static_cast<unsigned>(rng() & 0xfff),
                    static_cast<unsigned>(rng() & 0xfff), static_cast<unsigned long long>(rng() & 0xffffffffffffull));
      std::vector<std::pair<std::string, std::string>> subagents;
      std::string text = vellumark::bench::GenerateClaudeSession(rng(), size, project, id, &subagents);
      fs::path folder = root / "claude" / "projects" / FolderName(project);
      fs::create_directories(project);
      fs::create_directories(folder);
      std::ofstream(folder / (std::string(id) + ".jsonl"), std::ios::binary) << text;
      bytes += text.size();
      ++files;
      for (const auto& [name, content] : subagents) {
        fs::path sub = folder / id / "subagents" / name;
        fs::create_directories(sub.parent_path());
        std::ofstream(sub, std::ios::binary) << content;
        bytes += content.size();
        ++files;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  out.bytes = bytes;
  out.files = files;
  std::ofstream(manifest) << key << "\n" << out.bytes << " " << out.files << "\n";
}

const Setup& TheSetup() {
  static const Setup* setup = [] {
    auto* s = new Setup;
    uint64_t seed = EnvU64("VELLUMARK_BENCH_SEED", 42);
    uint64_t mb = EnvU64("VELLUMARK_BENCH_REINDEX_MB", 0);
    auto t0 = std::chrono::steady_clock::now();
    fs::path root;
    if (mb > 0) {
      ClaudeCorpusOptions o;
      o.total_bytes = mb << 20;
      o.seed = seed;
      if (mb < 250 && mb >= 100) o.giant_files = 1, o.giant_bytes = (mb / 4) << 20;
      root = fs::temp_directory_path() /
             ("vellumark-bench-claude-" + std::to_string(mb) + "mb-" + std::to_string(o.seed));
      o.root = root.string();
      ClaudeCorpus c = vellumark::bench::WriteClaudeCorpus(o);
      s->config_dir = c.config_dir;
      s->bytes = c.bytes;
      s->files = c.files;
    } else {
      int sessions = static_cast<int>(EnvU64("VELLUMARK_BENCH_REINDEX_SESSIONS", 10000));
      int per_project = static_cast<int>(std::max<uint64_t>(1, EnvU64("VELLUMARK_BENCH_REINDEX_PER_PROJECT", 24)));
      root = fs::temp_directory_path() /
             ("vellumark-bench-reindex-" + std::to_string(sessions) + "-" + std::to_string(seed) +
              (per_project == 24 ? "" : "-pp" + std::to_string(per_project)));
      WriteSessionsStore(root, sessions, per_project, seed, *s);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "claude store: %s: %.1f MB in %llu files (ready in %.1f s)\n", root.c_str(), s->bytes / kMB,
                 static_cast<unsigned long long>(s->files), secs);
    s->home = root / "index-home";
    s->db = (s->home / ".vellumark" / "sessions.db").string();
    return s;
  }();
  return *setup;
}

struct ProcessRun {
  int status = -1;
  double seconds = 0;
  long max_rss_kb = 0;
};

// Runs `vellumark reindex` with the corpus as its Claude Code store and a
// private HOME; its output goes to a log file beside the index.
ProcessRun RunReindex(const Setup& s, bool force) {
  fs::create_directories(s.home);
  std::string bin = std::string(VM_BINARY_DIR) + "/vellumark";
  std::string log = (s.home / "reindex.log").string();
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    // Only the corpus is indexed: other benchmarks of this process point
    // agents' variables (OPENCODE_DB, CODEX_HOME, ...) at their own stores.
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    clearenv();
    setenv("PATH", path.c_str(), 1);
    setenv("HOME", s.home.c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", s.config_dir.c_str(), 1);
    if (chdir(s.home.c_str()) != 0) _exit(127);
    vellumark::bench::TraceMe();
    if (force) {
      execl(bin.c_str(), bin.c_str(), "--no-version-check", "--no-usage-analytics", "reindex", "--force", nullptr);
    } else {
      execl(bin.c_str(), bin.c_str(), "--no-version-check", "--no-usage-analytics", "reindex", nullptr);
    }
    _exit(127);
  }
  ProcessRun r;
  const vellumark::bench::TracedExit e = vellumark::bench::WaitTraced(pid);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.status = e.status;
  r.max_rss_kb = e.peak_kb;
  return r;
}

int64_t IndexedSessions(const Setup& s) {
  auto store = vellumark::sessionindex::Store::OpenReader(s.db);
  if (!store.ok()) return -1;
  auto n = (*store)->Count();
  return n.ok() ? *n : -1;
}

// Seconds to stat every transcript file of the store.
double StatFloor(const Setup& s, size_t* files) {
  auto t0 = std::chrono::steady_clock::now();
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(fs::path(s.config_dir) / "projects", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".jsonl") continue;
    struct stat st;
    if (::stat(it->path().c_str(), &st) == 0) ++n;
  }
  if (files) *files = n;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ReindexFull(benchmark::State& state) {
  const Setup& s = TheSetup();
  vellumark::log::SetDefault(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(s.db + suffix);
    state.ResumeTiming();
    ProcessRun r = RunReindex(s, false);
    if (r.status != 0) {
      state.SkipWithError("vellumark reindex failed; see index-home/reindex.log");
      return;
    }
    int64_t sessions = IndexedSessions(s);
    double mbps = s.bytes / kMB / r.seconds;
    state.counters["MB/s"] = mbps;
    state.counters["sessions/s"] = sessions / r.seconds;
    state.counters["peak_RSS_MB"] = r.max_rss_kb / 1024.0;
    double body_mb = 0;
    double floor = vellumark::bench::FtsInsertFloor(s.db, (s.home / "floor.db").string(), 200, &body_mb);
    body_mb /= kMB;
    state.counters["floor_MB/s"] = floor > 0 ? s.bytes / kMB / floor : 0;
    std::fprintf(stderr,
                 "reindex full: %lld sessions, %.1f MB of store in %.2f s = %.0f sessions/s, %.1f MB/s; peak RSS "
                 "%.1f MB (targets: >= 150 MB/s, < 500 MB)\n"
                 "  floor: bare FTS5 insert of the same %.1f MB of bodies, one writer: %.2f s = %.1f MB/s of store\n",
                 static_cast<long long>(sessions), s.bytes / kMB, r.seconds, sessions / r.seconds, mbps,
                 r.max_rss_kb / 1024.0, body_mb, floor, floor > 0 ? s.bytes / kMB / floor : 0.0);
  }
}
BENCHMARK(BM_ReindexFull)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReindexIncremental(benchmark::State& state) {
  const Setup& s = TheSetup();
  if (IndexedSessions(s) <= 0 && RunReindex(s, false).status != 0) {
    state.SkipWithError("could not build the index");
    return;
  }
  for (auto _ : state) {
    ProcessRun r = RunReindex(s, false);
    if (r.status != 0) {
      state.SkipWithError("vellumark reindex failed; see index-home/reindex.log");
      return;
    }
    state.counters["seconds"] = r.seconds;
    size_t files = 0;
    double floor = StatFloor(s, &files);
    std::fprintf(stderr,
                 "reindex incremental (nothing changed): %lld sessions in %.3f s; peak RSS %.1f MB (target: < 1 s)\n"
                 "  floor: bare stat of the %zu transcript files, one thread: %.3f s\n",
                 static_cast<long long>(IndexedSessions(s)), r.seconds, r.max_rss_kb / 1024.0, files, floor);
  }
}
BENCHMARK(BM_ReindexIncremental)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What people type: single words (prefix match on the last token), quoted
// phrases and several words, over the corpus's vocabulary and code.
std::vector<std::string> MixedQueries() {
  static const char* kWords[] = {"session", "parser", "handler", "deploy", "schema", "compile", "buffer", "token",
                                 "merge", "branch", "résumé", "naïve", "日本語", "coverage", "deprecated",
                                 "ResponseHandler", "transcript", "swap", "enumerate", "timestamp"};
  static const char* kPrefixes[] = {"sess", "pars", "hand", "depl", "sche", "comp", "buf", "tok", "mer", "bra",
                                    "Resp", "trans", "depre", "cover", "enum", "time"};
  static const char* kPhrases[] = {"\"the session\"", "\"return error\"", "\"need to fix\"",
                                   "\"content-type\"", "\"request has been deprecated\"",
                                   "\"records are already in timestamp order\"", "\"let's build\"",
                                   "\"expected ';' after expression\""};
  std::mt19937_64 rng(7);
  auto pick = [&](auto& arr) { return std::string(arr[rng() % (sizeof(arr) / sizeof(arr[0]))]); };
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) {
    switch (i % 4) {
      case 0: out.push_back(pick(kPrefixes)); break;
      case 1: out.push_back(pick(kPhrases)); break;
      case 2: out.push_back(pick(kWords) + " " + pick(kWords)); break;
      default: out.push_back(pick(kWords) + " " + pick(kWords) + " " + pick(kPrefixes)); break;
    }
  }
  return out;
}

// The index's page size (0 when it cannot be read).
int64_t PageSize(const std::string& db_path) {
  sqlite3* db = nullptr;
  int64_t n = 0;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// Argument 0: over the index a first reindex builds aside (the bulk road,
// as a first sync or reindex makes it); 1: over one written row by row
// into an index that already held something.
void BM_ReindexSearch(benchmark::State& state) {
  const Setup& s = TheSetup();
  vellumark::log::SetDefault(nullptr);
  const bool bulk = state.range(0) == 0;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(s.db + suffix);
  if (!bulk) {
    auto held = vellumark::sessionindex::Store::Open(s.db);
    if (!held.ok() || (*held)->PutSyncCache("bench", "/", {"", ""}) || (*held)->Close()) {
      state.SkipWithError("could not make the existing index");
      return;
    }
  }
  if (RunReindex(s, false).status != 0) {
    state.SkipWithError("could not build the index");
    return;
  }
  std::fprintf(stderr, "index built %s (page size %lld)\n", bulk ? "aside in one go" : "row by row",
               static_cast<long long>(PageSize(s.db)));
  auto store = vellumark::sessionindex::Store::OpenReader(s.db);
  if (!store.ok()) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  auto queries = MixedQueries();
  auto stats = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
  };
  // The floor: each query's bare MATCH, stepping its rowids.
  std::vector<double> floor_ms;
  {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(s.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT rowid FROM sessions_fts WHERE sessions_fts MATCH ?", -1, &st, nullptr) ==
          SQLITE_OK) {
        for (const auto& q : queries) {
          std::string expr = vellumark::sessionindex::FtsQuery(q);
          auto t0 = std::chrono::steady_clock::now();
          sqlite3_bind_text(st, 1, expr.c_str(), -1, SQLITE_TRANSIENT);
          while (sqlite3_step(st) == SQLITE_ROW) {
          }
          sqlite3_reset(st);
          floor_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  for (auto _ : state) {
    std::vector<double> search_ms, total_ms;
    size_t rows = 0;
    for (const auto& q : queries) {
      std::string expr = vellumark::sessionindex::FtsQuery(q);
      auto t0 = std::chrono::steady_clock::now();
      auto hits = (*store)->Search(expr, "");
      if (!hits.ok()) {
        state.SkipWithError(hits.error().Text().c_str());
        return;
      }
      auto t1 = std::chrono::steady_clock::now();
      std::vector<vellumark::sessionindex::Session> shown(hits->begin(),
                                                          hits->begin() + std::min<size_t>(hits->size(), 20));
      auto snippets = (*store)->Snippets(expr, shown);
      if (!snippets.ok()) {
        state.SkipWithError(snippets.error().Text().c_str());
        return;
      }
      auto t2 = std::chrono::steady_clock::now();
      search_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      total_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
      rows += hits->size();
    }
    auto search = stats(search_ms), total = stats(total_ms);
    state.counters["median_ms"] = total[0];
    state.counters["p99_ms"] = total[1];
    state.counters["search_median_ms"] = search[0];
    state.counters["search_p99_ms"] = search[1];
    std::fprintf(stderr,
                 "search: %zu mixed queries over %lld sessions (%.0f rows per result on average)\n"
                 "  search alone:                  median %.2f ms, p99 %.2f ms, max %.2f ms\n"
                 "  with snippets of first 20 rows: median %.2f ms, p99 %.2f ms, max %.2f ms"
                 " (targets: median < 10 ms, p99 < 50 ms)\n",
                 total_ms.size(), static_cast<long long>(IndexedSessions(s)),
                 static_cast<double>(rows) / total_ms.size(), search[0], search[1], search[2], total[0], total[1],
                 total[2]);
    if (!floor_ms.empty()) {
      auto floor = stats(floor_ms);
      std::fprintf(stderr, "  floor: bare MATCH of each query:  median %.2f ms, p99 %.2f ms, max %.2f ms\n", floor[0],
                   floor[1], floor[2]);
    }
  }
}
BENCHMARK(BM_ReindexSearch)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
