// Session browser figures over the reindex benchmark's 10,000-session index
// (run `vellumark_bench --benchmark_filter=BM_ReindexFull` first; the same
// VELLUMARK_BENCH_REINDEX_SESSIONS and VELLUMARK_BENCH_SEED apply), and over
// a copy of it where 500 sessions belong to the home project:
//   - start (the user's Enter) to first frame of `resume` and `search` on a
//     pseudo-terminal: min, median and max. Target: under 150 ms, also at
//     5,000 sessions (VELLUMARK_BENCH_REINDEX_SESSIONS=5000 for both
//     benchmarks). The agent installation checks, timed apart, run after
//     the first frame; one fake agent takes a second to answer. Peak RSS
//     target: under 150 MB;
//   - Update + View per frame (list, projects, global results, preview
//     scroll) at 80x24 and 240x70. Target: p99 under 2 ms;
//   - keystroke to results frame, debounce included: median under 80 ms,
//     p99 under 150 ms; snippets after a move: median under 30 ms; beside
//     them the index's own search and snippet latencies;
//   - preview open at the median, p90 and p99 session sizes: median under
//     50 ms, p99 under 1 s;
//   - pseudo-terminal input to frame over 500 keys: p50 under 16 ms, p99
//     under 50 ms.
//
//   build/bench/vellumark_bench --benchmark_filter=Browser
//
// VELLUMARK_BENCH_BROWSER_BINARIES (paths separated by ':') times the start
// of other builds beside this one, run after run in turn, so that a slower
// moment of the machine falls on all of them; VELLUMARK_BENCH_BROWSER_RUNS
// (5) sets the runs per build and command. The floor printed first is the
// same binary started for `help`, to its exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pkg/cmd/browser.h"
#include "pkg/log/log.h"
#include "pkg/sessionindex/match.h"
#include "pkg/sessionindex/store.h"
#include "pkg/registry/registry.h"
#include "testing/ptyterm.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vellumark::cmd::SessionTUI;
using vellumark::cmd::SessionTUIOptions;
using vellumark::sessionindex::Session;
using vellumark::sessionindex::Store;
using Clock = std::chrono::steady_clock;

uint64_t EnvU64(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

struct Stats {
  double p50, p90, p99, max;
};
Stats Of(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.9), at(0.99), v.back()};
}

// One index to browse: its HOME, the store it was built from and the
// project directory the browser starts in.
struct Variant {
  std::string name;
  fs::path home;
  fs::path configDir;
  fs::path projectDir;
  std::string projectID;
  std::string db;
};

fs::path ReindexRoot() {
  uint64_t sessions = EnvU64("VELLUMARK_BENCH_REINDEX_SESSIONS", 10000);
  uint64_t seed = EnvU64("VELLUMARK_BENCH_SEED", 42);
  return fs::temp_directory_path() /
         ("vellumark-bench-reindex-" + std::to_string(sessions) + "-" + std::to_string(seed));
}

std::string Scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  return out;
}

// The two variants, or an empty list when the reindex benchmark's index is
// missing. The 500-session variant is a copy with rows moved into the home
// project.
const std::vector<Variant>& Variants() {
  static std::vector<Variant>* vs = [] {
    auto* out = new std::vector<Variant>;
    fs::path root = ReindexRoot();
    fs::path db = root / "index-home/.vellumark/sessions.db";
    if (!fs::exists(db)) return out;
    Variant base;
    const std::string size = std::to_string(EnvU64("VELLUMARK_BENCH_REINDEX_SESSIONS", 10000)) + "-session index";
    base.name = size + ", its own home project";
    base.home = root / "index-home";
    base.configDir = root / "claude";
    base.projectDir = root / "work/project-0";
    base.db = db.string();
    sqlite3* h = nullptr;
    sqlite3_open_v2(base.db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    base.projectID = Scalar(h, "SELECT project_id FROM sessions WHERE origin_cwd = '" + base.projectDir.string() + "' LIMIT 1");
    sqlite3_close(h);
    out->push_back(base);

    Variant big = base;
    big.name = size + ", 500 in the home project";
    big.home = root / "browser-home-500";
    big.db = (big.home / ".vellumark/sessions.db").string();
    fs::remove_all(big.home);
    fs::create_directories(big.home / ".vellumark");
    fs::copy_file(base.db, big.db);
    for (const char* sfx : {"-wal", "-shm"})
      if (fs::exists(base.db + sfx)) fs::copy_file(base.db + sfx, big.db + sfx);
    sqlite3_open_v2(big.db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
    std::string sql = "UPDATE sessions SET project_id = '" + base.projectID +
                      "' WHERE rowid IN (SELECT rowid FROM sessions WHERE project_id != '" + base.projectID +
                      "' ORDER BY rowid LIMIT 476)";
    sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(h);
    out->push_back(big);
    return out;
  }();
  return *vs;
}

void UseVariant(const Variant& v) {
  setenv("HOME", v.home.c_str(), 1);
  setenv("CLAUDE_CONFIG_DIR", v.configDir.c_str(), 1);
}

// A fake `claude` so that the installation check succeeds without the
// real agent, and a fake `codex` as slow to answer as an agent on a cold
// interpreter: the first frame must not wait for either.
fs::path FakeAgentBin() {
  fs::path bin = ReindexRoot() / "browser-bin";
  fs::create_directories(bin);
  for (auto [name, body] : {std::pair<const char*, const char*>{"claude", "echo '2.0.31 (Claude Code)'"},
                            {"codex", "sleep 1; echo 'codex-cli 0.46.0'"}}) {
    std::FILE* f = std::fopen((bin / name).c_str(), "w");
    std::fprintf(f, "#!/bin/sh\n%s\n", body);
    std::fclose(f);
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  return bin;
}

const std::string kBuiltBinary = std::string(VM_BINARY_DIR) + "/vellumark";

std::unique_ptr<vellumark::testing::PtyTerm> StartPty(const Variant& v, std::vector<std::string> args, int w, int h,
                                                      const std::string& binary = kBuiltBinary) {
  std::vector<std::string> argv = {binary, "--no-version-check", "--no-usage-analytics"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<vellumark::testing::PtyTerm>(argv, v.projectDir, w, h);
}

// This build's binary, then those of VELLUMARK_BENCH_BROWSER_BINARIES.
std::vector<std::string> StartupBinaries() {
  std::vector<std::string> out = {kBuiltBinary};
  const char* more = std::getenv("VELLUMARK_BENCH_BROWSER_BINARIES");
  std::string list = more ? more : "";
  for (size_t at = 0; at < list.size();) {
    size_t end = std::min(list.find(':', at), list.size());
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

void BM_BrowserStartup(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  if (Variants().empty()) return state.SkipWithError("no index: run --benchmark_filter=BM_ReindexFull first");
  std::string path = std::string(FakeAgentBin()) + ":/usr/bin:/bin";
  setenv("PATH", path.c_str(), 1);
  setenv("VELLUMARK_CLOUD_URL", "http://127.0.0.1:9", 1);
  const std::vector<std::string> binaries = StartupBinaries();
  const int runs = static_cast<int>(EnvU64("VELLUMARK_BENCH_BROWSER_RUNS", 5));
  auto report = [&](const std::string& what, size_t b, const std::vector<double>& ms, const std::string& rest) {
    auto s = Of(ms);
    std::fprintf(stderr, "%s%s: min %.0f / median %.0f / max %.0f ms%s\n", what.c_str(),
                 b == 0 ? "" : (" [" + binaries[b] + "]").c_str(), *std::min_element(ms.begin(), ms.end()), s.p50,
                 s.max, rest.c_str());
  };
  for (auto _ : state) {
    // The floor: the same binary started on the same terminal for `help`,
    // to its exit. On a busy machine the first frame cannot beat it.
    std::vector<std::vector<double>> bare(binaries.size());
    for (int i = 0; i < runs; ++i) {
      for (size_t b = 0; b < binaries.size(); ++b) {
        auto t0 = Clock::now();
        auto t = StartPty(Variants().front(), {"help"}, 120, 40, binaries[b]);
        t->WaitExit(30s);
        bare[b].push_back(Ms(t0, Clock::now()));
      }
    }
    for (size_t b = 0; b < binaries.size(); ++b) report("floor: start to exit of `help`", b, bare[b], "");
    for (const Variant& v : Variants()) {
      UseVariant(v);
      // The agent checks alone, all at once, as the browser runs them after
      // its first frame.
      auto c0 = Clock::now();
      std::map<std::string, vellumark::cmd::AgentMeta> agents;
      std::vector<vellumark::cmd::AgentChoice> candidates;
      vellumark::cmd::BuildAgentTables(vellumark::registry::GetRegistry(), agents, candidates);
      vellumark::cmd::CheckInstalledAgents(candidates, vellumark::core::Context::Background());
      double checks = Ms(c0, Clock::now());
      for (const char* cmd : {"resume", "search"}) {
        std::vector<std::vector<double>> ms(binaries.size());
        std::vector<long> rss(binaries.size(), 0);
        for (int i = 0; i < runs; ++i) {
          for (size_t b = 0; b < binaries.size(); ++b) {
            auto t0 = Clock::now();
            auto t = StartPty(v, {cmd}, 120, 40, binaries[b]);
            bool ok = t->WaitFor(std::string(cmd) == "resume" ? "q quit" : "Type to search", 30s);
            ms[b].push_back(Ms(t0, Clock::now()));
            t->Key(std::string(cmd) == "resume" ? "q" : "esc");
            t->WaitExit(30s);
            rss[b] = std::max(rss[b], t->PeakRSSKB());
            if (!ok) return state.SkipWithError("the browser did not draw its first frame");
          }
        }
        for (size_t b = 0; b < binaries.size(); ++b) {
          char rest[160];
          std::snprintf(rest, sizeof rest,
                        " (target < 150 ms); agent checks after it %.0f ms; peak RSS %.1f MB (target < 150 MB)", checks,
                        rss[b] / 1024.0);
          report(v.name + ", " + cmd + ": start to first frame", b, ms[b], rest);
        }
      }
    }
  }
}
BENCHMARK(BM_BrowserStartup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::unique_ptr<SessionTUI> InProcessModel(const Variant& v, std::shared_ptr<Store> store, int w, int h) {
  SessionTUIOptions o;
  o.store = store;
  o.registry = &vellumark::registry::GetRegistry();
  o.homeProjectID = v.projectID;
  o.homeProjectName = "project-0";
  auto rows = store->ListByProject(v.projectID);
  if (rows.ok()) o.homeSessions = *rows;
  std::vector<vellumark::cmd::AgentChoice> candidates;
  vellumark::cmd::BuildAgentTables(*o.registry, o.agents, candidates);
  o.installed = vellumark::cmd::CheckInstalledAgents(candidates, vellumark::core::Context::Background());
  o.title = "Vellumark Resume";
  o.viewMode = "dense";
  auto m = std::make_unique<SessionTUI>(std::move(o));
  m->Update(vellumark::tui::Msg(vellumark::tui::WindowSizeMsg{w, h}));
  return m;
}

vellumark::tui::Msg K(const char* name) { return vellumark::tui::Msg(vellumark::tui::KeyMsg{name, std::strlen(name) == 1 ? name : ""}); }

// Runs a command's work at once (no ticks), feeding the messages back.
void Drain(SessionTUI& m, vellumark::tui::Cmd c) {
  for (auto& b : c.batch) Drain(m, std::move(b));
  if (c.run) {
    auto msg = c.run();
    if (msg.has_value()) Drain(m, m.Update(msg));
  }
}

void BM_BrowserFrames(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  if (Variants().empty()) return state.SkipWithError("no index: run --benchmark_filter=BM_ReindexFull first");
  for (auto _ : state) {
    for (const Variant& v : Variants()) {
      UseVariant(v);
      auto store = std::shared_ptr<Store>(Store::OpenReader(v.db)->release());
      for (auto [w, h] : std::vector<std::pair<int, int>>{{80, 24}, {240, 70}}) {
        auto m = InProcessModel(v, store, w, h);
        auto frame = [&](const char* key, std::vector<double>& out) {
          auto t0 = Clock::now();
          auto cmd = m->Update(K(key));
          std::string view = m->View();
          out.push_back(Ms(t0, Clock::now()));
          benchmark::DoNotOptimize(view);
          return cmd;
        };
        std::vector<double> list, projects, global, preview;
        for (int i = 0; i < 200; ++i) frame(i % 50 < 25 ? "down" : "up", list);
        m->Update(K("tab"));
        for (int i = 0; i < 200; ++i) frame(i % 50 < 25 ? "down" : "up", projects);
        m->Update(K("/"));
        for (const char* k : {"s", "e", "s", "s", "i", "o", "n"}) Drain(*m, m->Update(K(k)));
        m->Update(K("enter"));
        Drain(*m, m->Update(vellumark::tui::Msg(vellumark::cmd::SearchDebounceMsg{m->searchSeq, vellumark::cmd::modeBrowser})));
        for (int i = 0; i < 200; ++i) frame(i % 50 < 25 ? "down" : "up", global);
        m->Update(K("space"));
        for (int i = 0; i < 200; ++i) frame(i % 20 < 10 ? "pgdown" : "pgup", preview);
        auto pl = Of(list), pp = Of(projects), pg = Of(global), pv = Of(preview);
        std::fprintf(stderr,
                     "%s, %dx%d: Update+View per frame p50/p99 ms: list %.3f/%.3f, projects %.3f/%.3f, "
                     "global results (%zu rows) %.3f/%.3f, preview scroll %.3f/%.3f (target p99 < 2 ms)\n",
                     v.name.c_str(), w, h, pl.p50, pl.p99, pp.p50, pp.p99, m->globalResults.size(), pg.p50, pg.p99,
                     pv.p50, pv.p99);
      }
      store->Close();
    }
  }
}
BENCHMARK(BM_BrowserFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const char* kQueries[] = {"session", "parser", "handler", "deploy", "schema", "compile", "buffer", "token",
                          "merge",   "branch", "coverage", "transcript", "timestamp", "enumerate", "swap", "naïve"};

void BM_BrowserSearch(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  if (Variants().empty()) return state.SkipWithError("no index: run --benchmark_filter=BM_ReindexFull first");
  std::string path = std::string(FakeAgentBin()) + ":/usr/bin:/bin";
  setenv("PATH", path.c_str(), 1);
  setenv("VELLUMARK_CLOUD_URL", "http://127.0.0.1:9", 1);
  for (auto _ : state) {
    const Variant& v = Variants().front();
    UseVariant(v);
    // The index's own latencies, for comparison.
    {
      auto store = Store::OpenReader(v.db);
      std::vector<double> search, withSnippets;
      for (int i = 0; i < 200; ++i) {
        std::string expr = vellumark::sessionindex::FtsQuery(kQueries[i % 16]);
        auto t0 = Clock::now();
        auto hits = (*store)->Search(expr, "");
        auto t1 = Clock::now();
        std::vector<Session> shown(hits->begin(), hits->begin() + std::min<size_t>(hits->size(), 20));
        auto sn = (*store)->Snippets(expr, shown);
        search.push_back(Ms(t0, t1));
        withSnippets.push_back(Ms(t0, Clock::now()));
      }
      auto s = Of(search), w = Of(withSnippets);
      std::fprintf(stderr, "index alone: search median %.1f / p99 %.1f ms; with snippets of 20 rows median %.1f / p99 %.1f ms\n",
                   s.p50, s.p99, w.p50, w.p99);
    }
    // Keystroke to results frame on the real binary: the last letter of a
    // query is typed and the new count is awaited.
    {
      auto t = StartPty(v, {"search"}, 120, 40);
      t->WaitFor("Type to search", 30s);
      std::vector<double> ms;
      for (int i = 0; i < 40; ++i) {
        // The first letter alone is not searched ("No matches."); the rest
        // of the word arrives as one burst of typing, and the frame that
        // shows its results ends the measurement.
        std::string q = kQueries[i % 16];
        t->Key("ctrl+u");
        t->WaitFor("Type to search", 5s);
        t->Send(q.substr(0, 1));
        t->WaitFor("No matches.", 5s);
        auto t0 = Clock::now();
        t->Send(q.substr(1));
        bool ok = t->WaitUntil(
            [&](const std::string& s) {
              std::string row0 = s.substr(0, s.find('\n'));
              return s.find("No matches.") == std::string::npos && row0.find(" matches") != std::string::npos &&
                     row0.find(" 0 matches") == std::string::npos;
            },
            5s);
        if (ok) ms.push_back(Ms(t0, Clock::now()));
      }
      auto s = Of(ms);
      std::fprintf(stderr,
                   "keystroke to results frame (50 ms debounce included), %zu queries: median %.0f ms, p99 %.0f ms "
                   "(targets: median < 80 ms, p99 < 150 ms)\n",
                   ms.size(), s.p50, s.p99);
      t->Key("esc");
      t->WaitExit(10s);
    }
    // Snippets after a move: the command a cursor move starts, run as the
    // program runs it.
    {
      auto store = std::shared_ptr<Store>(Store::OpenReader(v.db)->release());
      auto m = InProcessModel(v, store, 120, 40);
      m->Update(K("tab"));
      m->Update(K("/"));
      for (const char* k : {"b", "u", "f", "f", "e", "r"}) m->Update(K(k));
      Drain(*m, m->Update(vellumark::tui::Msg(vellumark::cmd::SearchDebounceMsg{m->searchSeq, vellumark::cmd::modeBrowser})));
      m->Update(K("enter"));
      std::vector<double> ms;
      for (int i = 0; i < 100; ++i) {
        auto cmd = m->Update(K(i % 60 < 30 ? "pgdown" : "pgup"));
        auto t0 = Clock::now();
        Drain(*m, std::move(cmd));
        ms.push_back(Ms(t0, Clock::now()));
      }
      auto s = Of(ms);
      std::fprintf(stderr, "snippets after a move (%zu rows): median %.1f ms, p99 %.1f ms (target: median < 30 ms)\n",
                   m->globalResults.size(), s.p50, s.p99);
      store->Close();
    }
  }
}
BENCHMARK(BM_BrowserSearch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BrowserPreview(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  if (Variants().empty()) return state.SkipWithError("no index: run --benchmark_filter=BM_ReindexFull first");
  for (auto _ : state) {
    const Variant& v = Variants().front();
    UseVariant(v);
    auto store = std::shared_ptr<Store>(Store::OpenReader(v.db)->release());
    auto m = InProcessModel(v, store, 120, 40);
    // Every project's rows, sorted by the size of their transcripts.
    std::vector<Session> rows;
    auto projects = store->ListProjects();
    for (auto& p : *projects) {
      auto r = store->ListByProject(p.ProjectID);
      rows.insert(rows.end(), r->begin(), r->end());
    }
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.Size < b.Size; });
    for (double q : {0.5, 0.9, 0.99}) {
      std::vector<double> ms;
      for (int k = -2; k <= 2; ++k) {
        size_t i = std::min(rows.size() - 1, static_cast<size_t>(q * rows.size()) + static_cast<size_t>(k + 2));
        auto t0 = Clock::now();
        m->OpenPreview(rows[i]);
        std::string view = m->View();
        ms.push_back(Ms(t0, Clock::now()));
        m->Update(K("esc"));
      }
      size_t i = std::min(rows.size() - 1, static_cast<size_t>(q * rows.size()));
      bool fromStore = m->SessionMarkdown(rows[i]).starts_with("<!-- Generated");
      std::fprintf(stderr,
                   "preview open at p%.0f session size (%.0f KB, read from the %s): median %.0f ms (targets: median "
                   "size < 50 ms, p99 size < 1 s)\n",
                   q * 100, rows[i].Size / 1024.0, fromStore ? "agent's store" : "index", Of(ms).p50);
    }
    store->Close();
  }
}
BENCHMARK(BM_BrowserPreview)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BrowserPtyKeys(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  if (Variants().empty()) return state.SkipWithError("no index: run --benchmark_filter=BM_ReindexFull first");
  std::string path = std::string(FakeAgentBin()) + ":/usr/bin:/bin";
  setenv("PATH", path.c_str(), 1);
  setenv("VELLUMARK_CLOUD_URL", "http://127.0.0.1:9", 1);
  for (auto _ : state) {
    const Variant& v = Variants().back();  // 500 rows to move through
    UseVariant(v);
    auto t = StartPty(v, {"resume"}, 120, 40);
    t->WaitFor("q quit", 30s);
    // Each key moves the cursor one row; the frame that shows the marker on
    // the new row ends the measurement.
    std::vector<double> ms;
    int row = 2;
    for (int i = 0; i < 500; ++i) {
      bool down = (i / 30) % 2 == 0;
      int next = std::clamp(row + (down ? 1 : -1), 2, 36);
      auto t0 = Clock::now();
      t->Key(down ? "down" : "up");
      bool ok = t->WaitUntil(
          [&](const std::string& s) {
            size_t pos = 0;
            for (int r = 0; r < next; ++r) pos = s.find('\n', pos) + 1;
            return s.compare(pos, 3, "▸") == 0;
          },
          5s);
      if (ok) ms.push_back(Ms(t0, Clock::now()));
      row = next;
    }
    auto s = Of(ms);
    std::fprintf(stderr,
                 "pseudo-terminal key to frame over %zu keys: p50 %.1f ms, p99 %.1f ms (targets: p50 < 16 ms, p99 < 50 ms)\n",
                 ms.size(), s.p50, s.p99);
    t->Key("q");
    t->WaitExit(10s);
  }
}
BENCHMARK(BM_BrowserPtyKeys)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
