// Copilot IDE readers over a seeded workspace storage of the editors'
// shape: $VM_COPILOTIDE_CHATS chats (2,000 by default) in 50 workspaces,
// median $VM_COPILOTIDE_KB KB (200), the largest $VM_COPILOTIDE_MAX_MB MB
// (20), every other one a .jsonl log of many updates; one project holds 300
// (or half the chats when fewer). Prints GetAgentChatSessions for that
// project (MB/s, sessions/s), the log replay (MB/s), the machine-wide
// enumeration (sessions/s) and HasAnyChatSessions over 1,000 workspaces
// (ms), and beside them the floor: simdjson's bare parse of the same files.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "benchutil.h"
#include "corpus/copilotide_corpus.h"
#include "pkg/log/log.h"
#include "pkg/providers/copilotide/provider.h"
#include "pkg/providers/copilotide/transcript.h"

namespace vellumark::bench {
namespace {

namespace fs = std::filesystem;
namespace ci = providers::copilotide;

struct Corpus {
  fs::path home;
  std::string project;
  CopilotIDECorpusStats stats;
  size_t chats = 0;
};

// The function-local static builds the corpus once per process. Each benchmark calls this before
// its timed loop, so the cost of building or finding the files stays out of the measurements.
const Corpus& Get() {
  static Corpus c = [] {
    Corpus c;
    CopilotIDECorpusOptions o;
    o.chats = EnvU64("VM_COPILOTIDE_CHATS", 2000);
    // With the default 2,000 chats the project gets 300, since half would be 1,000. With 400 chats
    // it gets 200.
    o.project_chats = std::min<size_t>(300, o.chats / 2);
    o.median_bytes = EnvU64("VM_COPILOTIDE_KB", 200) * 1024;
    o.largest_bytes = EnvU64("VM_COPILOTIDE_MAX_MB", 20) << 20;
    // The sizes are part of the name, so runs with different settings use separate directories.
    // The defaults give vellumark-bench-copilotide-2000-200-20.
    c.home = fs::temp_directory_path() / ("vellumark-bench-copilotide-" + std::to_string(o.chats) + "-" +
                                          std::to_string(o.median_bytes >> 10) + "-" + std::to_string(o.largest_bytes >> 20));
    setenv("HOME", c.home.c_str(), 1);
    o.storage = (c.home / ".config/Code/User/workspaceStorage").string();
    for (int w = 0; w < 50; ++w) {
      fs::path p = c.home / ("proj" + std::to_string(w));
      fs::create_directories(p);
      // canonical() fails on a path that does not exist, so the directory is created first. It
      // also resolves symbolic links in the temporary path.
      o.folders.push_back(fs::canonical(p).string());
    }
    c.project = o.folders[0];
    c.stats = WriteCopilotIDECorpus(o);
    c.chats = o.chats;
    // 1,000 workspaces of another editor, only the last with chats.
    fs::path other = c.home / ".config/VSCodium/User/workspaceStorage";
    // ws999 is the last directory the loop makes, so its presence stands for the whole set and
    // later runs skip the thousand creations.
    if (!fs::exists(other / "ws999")) {
      for (int w = 0; w < 1000; ++w) fs::create_directories(other / ("ws" + std::to_string(w)));
      fs::create_directories(other / "ws999" / "chatSessions");
    }
    std::fprintf(stderr,
                 "copilotide corpus: %zu chats, %.0f MB, %zu logs (%.0f MB, %zu updates); project: %zu files, %.0f MB\n",
                 o.chats, c.stats.bytes / kMB, c.stats.jsonl_files, c.stats.jsonl_bytes / kMB, c.stats.updates,
                 c.stats.project_files.size(), c.stats.project_bytes / kMB);
    log::SetDefault(nullptr);
    return c;
  }();
  // Repeated on every call, because the lambda above runs only the first time.
  setenv("HOME", c.home.c_str(), 1);
  return c;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void BM_CopilotIDE_ProjectSessions(benchmark::State& state) {
  const auto& c = Get();
  ci::Provider p(ci::VariantVSCode());
  size_t n = 0;
  for (auto _ : state) {
    auto r = p.GetAgentChatSessions(c.project, false, nullptr);
    // A failed call counts as zero sessions, so an error shows up as a rate of 0 sessions/s.
    n = r.ok() ? r->size() : 0;
  }
  // The value is the work of one iteration; the flag multiplies it by the iteration count before
  // dividing by time. 60 MB read twice in 3 seconds gives 40 MB/s.
  state.counters["MB/s"] = benchmark::Counter(c.stats.project_bytes / kMB, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sessions/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// The floor for the project: each file read and parsed by simdjson (a log
// line by line), nothing built.
void BM_CopilotIDE_Floor_ProjectParse(benchmark::State& state) {
  const auto& c = Get();
  // One parser serves all files, so its buffers grow to the largest document and are then reused.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    size_t ok = 0;
    for (const auto& f : c.stats.project_files) {
      std::string text = Slurp(f);
      if (f.ends_with(".jsonl")) {
        size_t pos = 0;
        while (pos < text.size()) {
          size_t nl = text.find('\n', pos);
          // A last line without a newline ends at the end of the text. pos then becomes size + 1,
          // which ends the loop.
          if (nl == std::string::npos) nl = text.size();
          ok += parser.parse(text.data() + pos, nl - pos).error() ? 0 : 1;
          pos = nl + 1;
        }
      } else {
        ok += parser.parse(text).error() ? 0 : 1;
      }
    }
    // Keeps the count, and with it the parsing, from being optimised away.
    benchmark::DoNotOptimize(ok);
  }
  state.counters["MB/s"] = benchmark::Counter(c.stats.project_bytes / kMB, benchmark::Counter::kIsIterationInvariantRate);
}

// Covers the logs of the whole corpus, not just the project's. The replay floor below reads the
// same jsonl_paths, so the two MB/s figures compare directly.
void BM_CopilotIDE_Replay(benchmark::State& state) {
  const auto& c = Get();
  for (auto _ : state) {
    for (const auto& f : c.stats.jsonl_paths) {
      auto s = ci::LoadSessionFile(f);
      benchmark::DoNotOptimize(s);
    }
  }
  state.counters["MB/s"] = benchmark::Counter(c.stats.jsonl_bytes / kMB, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CopilotIDE_Floor_ReplayParse(benchmark::State& state) {
  const auto& c = Get();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    size_t ok = 0;
    for (const auto& f : c.stats.jsonl_paths) {
      std::string text = Slurp(f);
      size_t pos = 0;
      while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        ok += parser.parse(text.data() + pos, nl - pos).error() ? 0 : 1;
        pos = nl + 1;
      }
    }
    benchmark::DoNotOptimize(ok);
  }
  state.counters["MB/s"] = benchmark::Counter(c.stats.jsonl_bytes / kMB, benchmark::Counter::kIsIterationInvariantRate);
}

// The byte rate uses the size of the whole corpus, since the enumeration is not limited to one
// project.
void BM_CopilotIDE_ListAll(benchmark::State& state) {
  const auto& c = Get();
  ci::Provider p(ci::VariantVSCode());
  size_t n = 0;
  for (auto _ : state) {
    auto r = p.ListAllAgentChatSessions();
    n = r.ok() ? r->size() : 0;
  }
  state.counters["sessions/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = benchmark::Counter(c.stats.bytes / kMB, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CopilotIDE_HasAnyChatSessions1000(benchmark::State& state) {
  // Called for its side effects: the VSCodium storage exists and HOME points at the corpus.
  Get();
  bool any = false;
  for (auto _ : state) any = ci::HasAnyChatSessions(ci::VariantVSCodium());
  // A scan that finds nothing is reported as an error, so its time is not mistaken for a valid
  // result.
  if (!any) state.SkipWithError("no chats found");
}

// Fixed iteration counts stop the library from repeating these long runs to calibrate itself. Real
// time makes the rates count waiting on disk, which CPU time would leave out.
BENCHMARK(BM_CopilotIDE_ProjectSessions)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CopilotIDE_Floor_ProjectParse)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CopilotIDE_Replay)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CopilotIDE_Floor_ReplayParse)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CopilotIDE_ListAll)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CopilotIDE_HasAnyChatSessions1000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace vellumark::bench
