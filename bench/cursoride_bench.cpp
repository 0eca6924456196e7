// Cursor IDE readers over a seeded global database of the editor's shape:
// $VM_CURSOR_COMPOSERS composers (2,000 by default) of $VM_CURSOR_BUBBLES
// bubbles each on average (100), some composers over 5 MB, 20 workspaces,
// one of them holding 300 composers. Prints GetAgentChatSessions for that
// project (MB/s, composers/s), the same as `sync` reads it (session jobs
// without raw data), one watcher check (ms), the machine-wide
// enumeration plus a per-session load as reindex does it, and beside them the
// floor: a bare SELECT key, value scan of cursorDiskKV plus simdjson parse.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "benchutil.h"
#include "corpus/cursoride_corpus.h"
#include "pkg/providers/cursoride/provider.h"
#include "pkg/providers/cursoride/store.h"
#include "pkg/providers/cursoride/transcript.h"
#include "pkg/vscode/workspace.h"

namespace vellumark::bench {
namespace {

namespace fs = std::filesystem;
namespace ci = providers::cursoride;

const CursorIDECorpus& Corpus() {
  static CursorIDECorpus c = [] {
    CursorIDECorpusOptions o;
    o.composers = EnvU64("VM_CURSOR_COMPOSERS", 2000);
    o.bubbles = EnvU64("VM_CURSOR_BUBBLES", 100);
    o.home = (fs::temp_directory_path() /
              ("vellumark-bench-cursoride-" + std::to_string(o.composers) + "-" + std::to_string(o.bubbles)))
                 .string();
    CursorIDECorpus c = WriteCursorIDECorpus(o);
    std::fprintf(stderr, "cursoride corpus: %zu composers, %.0f MB of values, project: 300 composers, %.0f MB\n",
                 c.composers, c.bytes / kMB, c.project_bytes / kMB);
    return c;
  }();
  setenv("HOME", c.home.c_str(), 1);
  return c;
}

// Peak resident set while reading, beside the largest composer (the least a
// reader that builds one session at a time must hold).
void ReportRSS(benchmark::State& state, bool reset, uint64_t base) {
  state.counters["peak_RSS_MB"] = static_cast<double>(PeakRSSBytes()) / kMB;
  state.counters["base_RSS_MB"] = static_cast<double>(base) / kMB;
  state.counters["largest_MB"] = static_cast<double>(Corpus().largest) / kMB;
  if (!reset) state.SetLabel("peak of the process");
}

void BM_CursorIDE_ProjectSessions(benchmark::State& state) {
  const auto& c = Corpus();
  ci::Provider p;
  size_t sessions = 0;
  const bool reset = ResetPeakRSS();
  const uint64_t base = CurrentRSSBytes();
  for (auto _ : state) {
    auto r = p.GetAgentChatSessions(c.project, false, nullptr);
    sessions = r.ok() ? r->size() : 0;
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(c.project_bytes) / kMB, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["composers/s"] = benchmark::Counter(static_cast<double>(sessions), benchmark::Counter::kIsIterationInvariantRate);
  ReportRSS(state, reset, base);
}

// What `sync` reads when nothing uploads: the project's session jobs (no
// raw data), each built in turn on this thread.
void BM_CursorIDE_ProjectSessionJobs(benchmark::State& state) {
  const auto& c = Corpus();
  ci::Provider p;
  size_t sessions = 0;
  const bool reset = ResetPeakRSS();
  const uint64_t base = CurrentRSSBytes();
  for (auto _ : state) {
    auto jobs = p.ListAgentChatSessionJobs(c.project, {.DebugRaw = false, .RawData = false}, nullptr);
    sessions = 0;
    if (!jobs.ok()) continue;
    for (auto& j : *jobs) {
      auto s = j.Build();
      sessions += s ? 1 : 0;
      j.Build = nullptr;
    }
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(c.project_bytes) / kMB, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["composers/s"] = benchmark::Counter(static_cast<double>(sessions), benchmark::Counter::kIsIterationInvariantRate);
  ReportRSS(state, reset, base);
}

// The floor: the same project's rows by key range, each value parsed.
void BM_CursorIDE_Floor_ScanAndParse(benchmark::State& state) {
  const auto& c = Corpus();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(c.global.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, value FROM cursorDiskKV WHERE key >= ? AND key < ?", -1, &st, nullptr);
    size_t n = 0;
    for (const auto& id : c.project_ids) {
      for (const std::string& prefix : {std::string("bubbleId:"), std::string("composerData:")}) {
        std::string lo = prefix + id + (prefix == "composerData:" ? "" : ":"), hi = prefix + id + (prefix == "composerData:" ? "\x01" : ";");
        sqlite3_bind_text(st, 1, lo.data(), static_cast<int>(lo.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 2, hi.data(), static_cast<int>(hi.size()), SQLITE_STATIC);
        while (sqlite3_step(st) == SQLITE_ROW) {
          auto v = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
          auto doc = parser.parse(v, static_cast<size_t>(sqlite3_column_bytes(st, 1)));
          n += doc.error() ? 0 : 1;
        }
        sqlite3_reset(st);
      }
    }
    benchmark::DoNotOptimize(n);
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(c.project_bytes) / kMB, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["composers/s"] = benchmark::Counter(300, benchmark::Counter::kIsIterationInvariantRate);
}

// What one watcher check reads: the project's ids, then its composers.
void BM_CursorIDE_WatcherCheck(benchmark::State& state) {
  const auto& c = Corpus();
  auto ws = ci::FindAllWorkspacesForProject(c.project);
  for (auto _ : state) {
    auto ids = ci::FindProjectComposerIDs(c.global, c.project, *ws);
    auto loaded = ci::LoadComposerDataBatch(c.global, *ids);
    benchmark::DoNotOptimize(loaded);
  }
}

// Reindex over the first N composers of the machine: the enumeration, then
// each session loaded alone as the index builder does.
void BM_CursorIDE_Reindex(benchmark::State& state) {
  const auto& c = Corpus();
  const size_t limit = static_cast<size_t>(state.range(0));
  ci::Provider p;
  for (auto _ : state) {
    auto all = p.ListAllAgentChatSessions();
    size_t done = 0;
    for (const auto& ref : *all) {
      if (done++ >= limit) break;
      auto s = p.GetAgentChatSession(ref.OriginCwd, ref.SessionID, false);
      benchmark::DoNotOptimize(s);
    }
  }
  state.counters["sessions/s"] = benchmark::Counter(static_cast<double>(std::min(limit, c.composers)),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_CursorIDE_ProjectSessions)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CursorIDE_ProjectSessionJobs)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CursorIDE_Floor_ScanAndParse)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CursorIDE_WatcherCheck)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CursorIDE_Reindex)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vellumark::bench
