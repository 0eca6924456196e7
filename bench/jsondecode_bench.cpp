// Record decoding alone, with the documents already in memory: Gemini CLI
// chat files (ParseSessionJSON) and OpenCode message documents
// (DecodeRecord on the strict road the store reader takes). Each round
// decodes the whole set once; min/median/max of the rounds (by the thread's
// CPU time) are printed, so two builds can be compared on a shared machine.
//
//   build/bench/vellumark_bench --benchmark_filter=Decode
//
// VELLUMARK_BENCH_DECODE_ROUNDS sets the rounds (15).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchutil.h"
#include "corpus/gemini_corpus.h"
#include "corpus/opencode_corpus.h"
#include "pkg/kit/fastjson.h"
#include "pkg/log/log.h"
#include "pkg/providers/geminicli/jsondecode.h"
#include "pkg/providers/opencode/jsondecode.h"

namespace {

namespace fs = std::filesystem;
using vellumark::bench::kMB;

int Rounds() { return static_cast<int>(vellumark::bench::EnvU64("VELLUMARK_BENCH_DECODE_ROUNDS", 15)); }

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs round() once to warm up, then the configured number of times, and
// reports MB/s of bytes by the thread's CPU time (the machine is shared).
template <typename F>
void Report(benchmark::State& state, const char* what, uint64_t bytes, F&& round) {
  std::vector<double> mbps;
  for (auto _ : state) {
    round();
    for (int i = 0; i < Rounds(); ++i) {
      const double t0 = ThreadCPUSeconds();
      round();
      mbps.push_back(bytes / kMB / (ThreadCPUSeconds() - t0));
    }
  }
  std::sort(mbps.begin(), mbps.end());
  state.counters["MB/s median"] = mbps[mbps.size() / 2];
  std::fprintf(stderr, "%s: %.1f MB, %zu rounds: MB/s min %.0f median %.0f max %.0f\n", what, bytes / kMB,
               mbps.size(), mbps.front(), mbps[mbps.size() / 2], mbps.back());
}

void BM_GeminiDecodeChats(benchmark::State& state) {
  vellumark::log::SetDefault(nullptr);
  std::vector<std::string> chats;
  uint64_t bytes = 0;
  for (int i = 0; i < 48; ++i) {
    // Sizes from a few KB to about 2 MB, as the store holds them.
    chats.push_back(vellumark::bench::GenerateGeminiChat(42 + i, (4u << 10) << (i % 10),
                                                         "session-" + std::to_string(i), "2025-06-01T10:00:00.000Z"));
    bytes += chats.back().size();
  }
  size_t messages = 0;
  Report(state, "Gemini chat files decoded", bytes, [&] {
    for (const auto& c : chats) {
      auto s = vellumark::providers::geminicli::ParseSessionJSON(c);
      if (s.ok() && s->Messages) messages += s->Messages->size();
    }
  });
  benchmark::DoNotOptimize(messages);
}
BENCHMARK(BM_GeminiDecodeChats)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCodeDecodeRecords(benchmark::State& state) {
  namespace oc = vellumark::providers::opencode;
  vellumark::bench::OpenCodeCorpusOptions o;
  o.sessions = 100;
  o.rows = 30000;
  o.path = (fs::temp_directory_path() / "vellumark-bench-opencode-decode-30000.db").string();
  auto corpus = vellumark::bench::WriteOpenCodeCorpus(o);
  std::vector<oc::MessageRecord> records;
  uint64_t bytes = 0;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(corpus.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT data FROM session_message ORDER BY rowid", -1, &st, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot read the corpus");
    sqlite3_close(db);
    return;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    oc::MessageRecord& r = records.emplace_back();
    const char* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
    vellumark::kit::AssignPadded(r.Data, std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 0))));
    r.DataIsJSON = r.DataStrict = true;
    r.DataColumn = 0;
    bytes += r.Data.size();
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  size_t parts = 0;
  Report(state, "OpenCode message documents decoded", bytes, [&] {
    for (const auto& r : records) {
      oc::NativeMessage m;
      if (!oc::DecodeRecord(r, m)) parts += m.Content.size();
    }
  });
  benchmark::DoNotOptimize(parts);
}
BENCHMARK(BM_OpenCodeDecodeRecords)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
