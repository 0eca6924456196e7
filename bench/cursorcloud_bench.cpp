// Cursor Cloud Agent readers over a seeded mirror of realistic shape:
// $VM_CLOUD_AGENTS agents (200) of 5 runs each, events files full of text
// and thinking deltas and tool calls ($VM_CLOUD_EVENTS events a run, 300 by
// default), and one run of $VM_CLOUD_BIG_EVENTS events (50,000, about
// 30 MB). Offline (no key). Prints GetAgentChatSessions (MB/s of events
// files, sessions/s), readSSE over an in-memory stream and readEventsFile
// (MB/s), one follower flush of the big run (the whole file rewritten), and
// beside them the floor: simdjson's bare parse of the same events files.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/core.h>

#include "benchutil.h"
#include "corpus/cursorcloud_corpus.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursorcloud/events.h"
#include "pkg/providers/cursorcloud/mirror.h"
#include "pkg/providers/cursorcloud/provider.h"
#include "pkg/providers/cursorcloud/records.h"

namespace vellumark::bench {
namespace {

namespace fs = std::filesystem;
namespace cc = providers::cursorcloud;

const CursorCloudCorpus& Corpus() {
  static CursorCloudCorpus c = [] {
    CursorCloudCorpusOptions o;
    o.agents = EnvU64("VM_CLOUD_AGENTS", 200);
    o.events = EnvU64("VM_CLOUD_EVENTS", 300);
    o.big_events = EnvU64("VM_CLOUD_BIG_EVENTS", 50000);
    o.seed = EnvU64("VELLUMARK_BENCH_SEED", 42);
    o.root = (fs::temp_directory_path() / fmt::format("vellumark-bench-cursorcloud-v2-{}-{}-{}-{}", o.agents, o.events,
                                                     o.big_events, o.seed))
                 .string();
    return WriteCursorCloudCorpus(o);
  }();
  return c;
}

void BM_CursorCloud_GetAgentChatSessions(benchmark::State& state) {
  const auto& c = Corpus();
  unsetenv("CURSOR_API_KEY");
  cc::Provider p;
  size_t sessions = 0;
  for (auto _ : state) {
    auto r = p.GetAgentChatSessions(c.project, false, nullptr);
    sessions = r.ok() ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["MB/s"] = benchmark::Counter(c.eventsBytes / kMB, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sessions/s"] = benchmark::Counter(static_cast<double>(sessions), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(fmt::format("{} agents, {:.0f} MB of events files", c.agents, c.eventsBytes / kMB));
}

// The big run as a server-sent-event stream, read from memory.
void BM_CursorCloud_ReadSSE(benchmark::State& state) {
  const auto& c = Corpus();
  auto events = cc::ReadEventsFile(c.bigFile).value();
  std::string stream;
  for (const auto& e : events) {
    stream += "id: " + e.ID + "\nevent: " + e.Event + "\ndata: " + (e.Data.empty() ? "null" : e.Data) + "\n\n";
  }
  size_t count = 0;
  for (auto _ : state) {
    size_t pos = 0;
    count = 0;
    (void)cc::ReadSSE(
        [&](char* buf, size_t n) -> core::Result<size_t> {
          size_t take = std::min(n, stream.size() - pos);
          std::memcpy(buf, stream.data() + pos, take);
          pos += take;
          return take;
        },
        "bench", [&](const std::string&, const std::string&, const std::string&) {
          ++count;
          return true;
        });
  }
  state.counters["MB/s"] = benchmark::Counter(stream.size() / kMB, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(fmt::format("{} events, {:.1f} MB", count, stream.size() / kMB));
}

void BM_CursorCloud_ReadEventsFile(benchmark::State& state) {
  const auto& c = Corpus();
  for (auto _ : state) benchmark::DoNotOptimize(cc::ReadEventsFile(c.bigFile));
  state.counters["MB/s"] = benchmark::Counter(c.bigBytes / kMB, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(fmt::format("{:.1f} MB", c.bigBytes / kMB));
}

// One flush of a follower: the big run's whole list rewritten after a burst.
void BM_CursorCloud_FollowerFlush(benchmark::State& state) {
  const auto& c = Corpus();
  auto events = cc::ReadEventsFile(c.bigFile).value();
  events.pop_back();  // no "done" yet
  fs::path dir = fs::temp_directory_path() / "vellumark-bench-cursorcloud-flush";
  cc::Mirror m(dir.string());
  int i = 0;
  for (auto _ : state) {
    events.push_back({fmt::format("{}-0", 1800000000000LL + i++), "assistant", "{\"text\":\"more\"}"});
    if (auto e = m.WriteEvents("bc-1", "run-1", events)) state.SkipWithError(e.Text().c_str());
  }
  state.counters["MB/s"] = benchmark::Counter(c.bigBytes / kMB, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(fmt::format("{} events", events.size()));
  fs::remove_all(dir);
}

void BM_CursorCloud_Floor_SimdjsonParse(benchmark::State& state) {
  const auto& c = Corpus();
  std::vector<simdjson::padded_string> files;
  for (const auto& f : c.eventsFiles) files.push_back(simdjson::padded_string::load(f).value());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& f : files) {
      for (auto doc : parser.parse_many(f)) benchmark::DoNotOptimize(doc);
    }
  }
  state.counters["MB/s"] = benchmark::Counter(c.eventsBytes / kMB, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("floor: bare simdjson parse of every events file");
}

void Quiet(const benchmark::State&) { log::SetDefault(nullptr); }

BENCHMARK(BM_CursorCloud_GetAgentChatSessions)->Setup(Quiet)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CursorCloud_Floor_SimdjsonParse)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CursorCloud_ReadSSE)->Setup(Quiet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CursorCloud_ReadEventsFile)->Setup(Quiet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CursorCloud_FollowerFlush)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace vellumark::bench
