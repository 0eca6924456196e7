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
#include "pkg/log/log.h"
#include "pkg/providers/cursorcloud/mirror.h"
#include "pkg/providers/cursorcloud/provider.h"
#include "pkg/providers/cursorcloud/records.h"

namespace vellumark::bench {
namespace {

namespace fs = std::filesystem;
namespace cc = providers::cursorcloud;

struct CloudCorpus {
  std::string project;
  std::string mirror;
  std::vector<std::string> eventsFiles;
  std::string bigFile;
  uint64_t eventsBytes = 0;
  uint64_t bigBytes = 0;
  size_t agents = 0;
};

std::string Words(std::mt19937_64& rng, size_t n) {
  static const char* words[] = {"parser", "token", "the", "reads", "cache", "build", "test", "value", "index",
                                "merge",  "a",     "of",  "<tag>", "&",     "file",  "line"};
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 16];
    s += ' ';
  }
  return s;
}

std::string Quoted(const std::string& s) {
  std::string out;
  encoding::AppendQuoted(out, s, false);
  return out;
}

// One run's events file: a prompt, then deltas and tool calls, result, done.
std::string RunEvents(std::mt19937_64& rng, size_t n, int64_t t0) {
  std::string out;
  int64_t t = t0;
  auto line = [&](const std::string& ev, const std::string& data) {
    out += fmt::format("{{\"id\":\"{}-0\",\"event\":\"{}\",\"data\":{}}}\n", t++, ev, data);
  };
  line("interaction_update", "{\"type\":\"user-message-appended\",\"userMessage\":{\"text\":" +
                                 Quoted("please " + Words(rng, 80)) + "}}");
  size_t call = 0;
  for (size_t i = 1; i + 2 < n; ++i) {
    switch (rng() % 10) {
      case 0:
      case 1:
        line("thinking", "{\"text\":" + Quoted(Words(rng, 40)) + "}");
        break;
      case 2: {
        std::string id = fmt::format("call_{}", call++);
        line("tool_call", "{\"callId\":\"" + id +
                              "\",\"name\":\"run_terminal_cmd\",\"status\":\"running\",\"args\":{\"command\":" +
                              Quoted("make " + Words(rng, 20)) + ",\"workingDirectory\":\"/workspace\"}}");
        line("tool_call", "{\"callId\":\"" + id + "\",\"status\":\"completed\",\"result\":{\"success\":{\"stdout\":" +
                              Quoted(Words(rng, 2400)) + "}}}");
        ++i;
        break;
      }
      case 3: {
        std::string id = fmt::format("call_{}", call++);
        line("tool_call", "{\"callId\":\"" + id +
                              "\",\"name\":\"edit_file\",\"status\":\"completed\",\"args\":{\"path\":\"/workspace/src/"
                              "x.go\"},\"result\":{\"success\":{\"diffString\":" +
                              Quoted("+" + Words(rng, 1500)) + "}}}");
        break;
      }
      case 4:
        line("heartbeat", "null");
        break;
      default:
        line("assistant", "{\"text\":" + Quoted(Words(rng, 120)) + "}");
    }
  }
  line("result", "{}");
  line("done", "null");
  return out;
}

const CloudCorpus& Corpus() {
  static CloudCorpus c = [] {
    CloudCorpus c;
    const size_t agents = EnvU64("VM_CLOUD_AGENTS", 200);
    const size_t events = EnvU64("VM_CLOUD_EVENTS", 300);
    const size_t big = EnvU64("VM_CLOUD_BIG_EVENTS", 50000);
    const uint64_t seed = EnvU64("VELLUMARK_BENCH_SEED", 42);
    fs::path root = fs::temp_directory_path() /
                    fmt::format("vellumark-bench-cursorcloud-v2-{}-{}-{}-{}", agents, events, big, seed);
    c.project = (root / "project").string();
    c.mirror = (root / "project/.vellumark/cursorcloud").string();
    c.agents = agents;
    bool cached = fs::exists(root / "done");
    std::mt19937_64 rng(seed);
    if (!cached) {
      fs::remove_all(root);
      fs::create_directories(root / "project/.git");
      std::ofstream(root / "project/.git/HEAD") << "ref: refs/heads/main\n";
      std::ofstream(root / "project/.git/config") << "[remote \"origin\"]\n\turl = git@github.com:acme/widgets.git\n";
    }
    cc::mirror m(c.mirror);
    for (size_t a = 0; a < agents; ++a) {
      std::string id = fmt::format("bc-{:08x}-0000-4000-8000-{:012x}", a, a);
      if (!cached) {
        std::string agent = fmt::format(
            R"({{"id":"{}","name":"Agent {}","status":"FINISHED","repos":[{{"url":"https://github.com/acme/widgets"}}],"url":"https://cursor.com/agents/{}","createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-01T01:00:00.000Z"}})",
            id, a, id);
        (void)cc::WriteFileIfChanged(m.AgentFile(id), agent);
      }
      for (int r = 0; r < 5; ++r) {
        std::string run = fmt::format("run-{:08x}-{:04x}", a, r);
        std::string path = m.EventsFile(id, run);
        bool is_big = a == 0 && r == 0;
        if (!cached) {
          (void)cc::WriteFileIfChanged(
              m.RunFile(id, run),
              fmt::format(R"({{"id":"{}","agentId":"{}","status":"FINISHED","createdAt":"2026-01-01T00:0{}:00.000Z","updatedAt":"2026-01-01T00:5{}:00.000Z","durationMs":60000}})",
                          run, id, r, r));
          std::ofstream(path) << RunEvents(rng, is_big ? big : events, 1767225600000LL + r * 1000000);
        }
        c.eventsFiles.push_back(path);
        uint64_t size = fs::file_size(path);
        c.eventsBytes += size;
        if (is_big) c.bigFile = path, c.bigBytes = size;
      }
    }
    if (!cached) std::ofstream(root / "done") << "ok\n";
    return c;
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
  cc::mirror m(dir.string());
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
