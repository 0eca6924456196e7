// Provenance engine: a store pre-filled with matched rows
// (VELLUMARK_BENCH_PROV_ROWS, 1,000,000 by default), then file and agent
// events pushed in pairs (VELLUMARK_BENCH_PROV_EVENTS of each, 100,000 by
// default): pushes/s and matches/s, and the time of the unmatched-range
// query early and late in the run (flat thanks to the partial index). Also
// ProcessSessionEvents for one re-delivered session of 2,000 tool calls.
//
//   build/bench/vellumark_bench --benchmark_filter=Provenance
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "benchutil.h"
#include "pkg/log/log.h"
#include "pkg/provenance/agentevents.h"
#include "pkg/provenance/watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace vellumark::provenance;
using vellumark::bench::SecondsSince;

// Fixed origin for the pushed events, so their times don't depend on the clock. Read as
// nanoseconds, Prefill's timestamps start 100,000,000 s before it and advance 1 ms a row, so a
// million of them span 1,000 s and stay clear of the queried window.
const vellumark::core::SysTime kT0 = vellumark::core::SysTime{} + std::chrono::seconds(1'700'000'000);

// Matched rows written straight through SQL: the engine's history.
void Prefill(const std::string& path, uint64_t rows) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE this opens only an existing database, so Engine::New must have made
  // the file and its events table first.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  // One transaction around all the inserts; otherwise SQLite would commit each row by itself, and
  // the prefill would take far longer.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events (id, type, file_path, timestamp, matched_with, payload) VALUES (?,?,?,?,?,?)",
                     -1, &st, nullptr);
  for (uint64_t i = 0; i < rows; ++i) {
    // i ^ 1 flips the lowest bit, so neighbours name each other: old0 and old1, old2 and old3.
    // With an odd row count the last row names a partner that is not written.
    std::string id = "old" + std::to_string(i), partner = "old" + std::to_string(i ^ 1);
    std::string p = "/old/f" + std::to_string(i % 5000) + ".go";
    // The binding outlives this pass's local string, so SQLite is told to take its own copy; the
    // literals bound as SQLITE_STATIC last for the whole program and need none.
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, i % 2 ? "agent_event" : "file_event", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, p.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, 1'600'000'000'000'000'000LL + static_cast<int64_t>(i) * 1'000'000);
    sqlite3_bind_text(st, 5, partner.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, "{}", -1, SQLITE_STATIC);
    sqlite3_step(st);
    // Makes the statement ready to run again. Reset keeps the old bindings, but the next pass
    // replaces all six.
    sqlite3_reset(st);
  }
  // Must come before sqlite3_close, which refuses to close a connection that still has a live
  // statement.
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_ProvenanceEngine(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  const uint64_t rows = vellumark::bench::EnvU64("VELLUMARK_BENCH_PROV_ROWS", 1'000'000);
  const uint64_t events = vellumark::bench::EnvU64("VELLUMARK_BENCH_PROV_EVENTS", 100'000);
  fs::path dir = fs::temp_directory_path() / "vellumark-bench-provenance";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db = (dir / "provenance.db").string();
  EngineOptions opts;
  opts.DBPath = db;
  for (auto _ : state) {
    // Opened before Prefill, which writes to the same database through a connection of its own.
    auto engine = Engine::New(opts);
    if (!engine) {
      state.SkipWithError(engine.error().Text().c_str());
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    Prefill(db, rows);
    const double prefill = SecondsSince(t0);
    // Times one query over the first 10 s after kT0 and returns milliseconds. Pairs are 10 ms
    // apart, so that window covers only about the first 1,000 of them, however long the run is.
    auto query_ms = [&] {
      auto q0 = std::chrono::steady_clock::now();
      auto r = (*engine)->store().QueryUnmatchedFileEvents(kT0, kT0 + std::chrono::seconds(10));
      benchmark::DoNotOptimize(r);
      return SecondsSince(q0) * 1000;
    };
    const double early = query_ms();
    uint64_t matched = 0;
    t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < events; ++i) {
      // A path returns every 2,000 pairs, which is 20 s of event time, while the two events of a
      // pair are 3 ms apart. Pair 2,000 reuses f0.go at kT0 + 20 s.
      const auto t = kT0 + std::chrono::milliseconds(i * 10);
      const std::string path = "/p/src/f" + std::to_string(i % 2000) + ".go";
      FileEvent f{"f" + std::to_string(i), path, "modify", t};
      (void)(*engine)->PushFileEvent(f);
      AgentEvent a;
      a.ID = "a" + std::to_string(i);
      // Relative, where the file event carries the absolute path: src/f7.go against /p/src/f7.go.
      // The engine has to pair the two forms.
      a.FilePath = "src/f" + std::to_string(i % 2000) + ".go";
      a.ChangeType = "write";
      a.Timestamp = t + std::chrono::milliseconds(3);
      a.SessionID = "s";
      a.ExchangeID = "s:0";
      a.AgentType = "claude-code";
      auto r = (*engine)->PushAgentEvent(a);
      // Counted on the agent side only: the file event goes in first, so its partner does not
      // exist yet when it is pushed.
      if (r.ok() && *r) ++matched;
    }
    const double secs = SecondsSince(t0);
    const double late = query_ms();
    std::fprintf(stderr,
                 "provenance engine: %llu matched rows written in %.1f s; %llu pushes in %.2f s = %.0f pushes/s, %.0f "
                 "matches/s (%llu matched); unmatched-range query %.3f ms before and %.3f ms after\n",
                 static_cast<unsigned long long>(rows), prefill, static_cast<unsigned long long>(2 * events), secs,
                 2 * events / secs, matched / secs, static_cast<unsigned long long>(matched), early, late);
  }
  // Runs after the loop, when the engine declared inside it has already been destroyed.
  fs::remove_all(dir);
}
// One iteration, because the directory is emptied outside the loop: a second pass would push the
// same ids into the store left by the first.
BENCHMARK(BM_ProvenanceEngine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One session of 2,000 writing tool calls delivered again (as on every
// save): what re-pushing its events costs once they are all stored.
void BM_ProvenanceProcessSessionEvents(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  fs::path dir = fs::temp_directory_path() / "vellumark-bench-provenance-session";
  fs::remove_all(dir);
  EngineOptions opts;
  opts.DBPath = (dir / "provenance.db").string();
  auto engine = Engine::New(opts);
  if (!engine) {
    state.SkipWithError(engine.error().Text().c_str());
    return;
  }
  vellumark::spi::schema::SessionData d;
  d.SessionID = "s";
  d.Provider.ID = "claude-code";
  vellumark::spi::schema::Exchange ex;
  ex.ExchangeID = "s:0";
  // Messages needs a vector in place before the loop below can append through it.
  ex.Messages = std::vector<vellumark::spi::schema::Message>{};
  for (int i = 0; i < 2000; ++i) {
    vellumark::spi::schema::Message m;
    m.ID = "m" + std::to_string(i);
    m.Timestamp = "2025-01-01T00:00:00Z";
    vellumark::spi::schema::ToolInfo t;
    t.Type = "write";
    t.Output = vellumark::encoding::Value::NewObject();
    m.Tool = t;
    m.PathHints = {"src/f" + std::to_string(i) + ".go"};
    ex.Messages->push_back(std::move(m));
  }
  // The braced list copies ex, so this has to follow the loop that fills it.
  d.Exchanges = std::vector<vellumark::spi::schema::Exchange>{ex};
  ProcessSessionEvents(vellumark::core::Context::Background(), engine->get(), &d);  // first delivery
  double ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ProcessSessionEvents(vellumark::core::Context::Background(), engine->get(), &d);
    ms = SecondsSince(t0) * 1000;
  }
  std::fprintf(stderr, "ProcessSessionEvents, 2,000 tool calls delivered again: %.1f ms\n", ms);
  fs::remove_all(dir);
}
BENCHMARK(BM_ProvenanceProcessSessionEvents)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The project file watcher over a generated tree of 5,000 directories and
// 50,000 files: the walk at start, then 20 writes a second, each followed
// by its tool call's event as a saved session would push it; p50/p99 of the
// time from the write to the file event's pairing.
void BM_ProvenanceLive(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  fs::path dir = fs::temp_directory_path() / "vellumark-bench-provenance-live";
  fs::path tree = dir / "project";
  // Directories are created in ascending order, so d4999 shows that an earlier run got as far as
  // the last one. The tree is left in place at the end to spare later runs writing 50,000 files.
  if (!fs::exists(tree / "d4999")) {
    fs::remove_all(dir);
    for (int d = 0; d < 5000; ++d) {
      fs::path p = tree / ("d" + std::to_string(d));
      fs::create_directories(p);
      for (int f = 0; f < 10; ++f) std::ofstream(p / ("f" + std::to_string(f) + ".go")) << "package x\n";
    }
  }
  // The ids live0, live1 and so on repeat in each run; pairings kept from an earlier one would end
  // the wait below at once.
  fs::remove(dir / "provenance.db");
  EngineOptions opts;
  opts.DBPath = (dir / "provenance.db").string();
  auto engine = Engine::New(opts);
  if (!engine) {
    state.SkipWithError(engine.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto watcher = ProjectWatcher::New(*engine, tree.string());
    const double walk = SecondsSince(t0);
    if (!watcher) {
      state.SkipWithError(watcher.error().Text().c_str());
      return;
    }
    (*watcher)->Start(vellumark::core::Context::Background());
    std::vector<double> latencies;
    for (int i = 0; i < 100; ++i) {
      // Steps of 37 reach a different directory for each write: i = 99 gives d3663, so the modulo
      // never wraps within 100 writes.
      const fs::path file = tree / ("d" + std::to_string(i * 37 % 5000)) / "f1.go";
      auto w0 = std::chrono::steady_clock::now();
      // The temporary stream closes at the end of this statement, so the content is written out
      // before the agent event is pushed.
      std::ofstream(file) << "package x // " << i << "\n";
      AgentEvent a;
      a.ID = "live" + std::to_string(i);
      a.FilePath = fs::relative(file, tree).string();
      a.ChangeType = "write";
      a.Timestamp = std::chrono::system_clock::now();
      a.SessionID = "s";
      a.ExchangeID = "s:0";
      a.AgentType = "claude-code";
      // Pushes the same event until it is paired, for 400 tries with 5 ms sleeps, so at least 2 s.
      // If no pairing shows by then, the elapsed time is still recorded as this write's latency.
      for (int tries = 0; tries < 400; ++tries) {
        auto r = (*engine)->PushAgentEvent(a);
        auto mark = (*engine)->store().MatchedWith(a.ID);
        // Pairing can show in two ways: this push reports a match, or the store already names a
        // partner for the id, as when the watcher's file event was the one to complete the pair.
        if ((r.ok() && *r) || (mark.ok() && *mark && !(*mark)->empty())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      latencies.push_back(SecondsSince(w0) * 1000);
      // Measured from the start of the write, so the time spent waiting counts towards the 50 ms.
      // A write that took longer is followed by the next one immediately.
      std::this_thread::sleep_until(w0 + std::chrono::milliseconds(50));
    }
    (*watcher)->Stop();
    // The percentiles are read by index from the sorted list: with 100 samples p50 is element 50
    // and p99 is element 99, the largest.
    std::sort(latencies.begin(), latencies.end());
    std::fprintf(stderr,
                 "project watcher: walk of 5,000 directories / 50,000 files %.2f s; write to pairing over 100 writes "
                 "at 20/s: p50 %.1f ms, p99 %.1f ms\n",
                 walk, latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);
  }
}
BENCHMARK(BM_ProvenanceLive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
