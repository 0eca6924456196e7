/*
 * Writes a project with a hand-made git checkout and, inside it, a mirror of agents with five runs
 * each. WriteCursorCloudCorpus takes the file paths from cc::Mirror, so the layout is decided
 * there, and fills the events files with RunEvents. When the done marker exists, nothing is
 * generated and the same loop only collects paths and sizes from disk.
 */
#include "corpus/cursorcloud_corpus.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/core.h>

#include "pkg/encoding/json.h"
#include "pkg/providers/cursorcloud/mirror.h"

namespace vellumark::bench {
namespace {

namespace fs = std::filesystem;
namespace cc = providers::cursorcloud;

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
  // Adds one JSON line; data must already be valid JSON. The id comes from t, which goes up by one
  // a line, so ids are unique and in order within a run.
  auto line = [&](const std::string& ev, const std::string& data) {
    out += fmt::format("{{\"id\":\"{}-0\",\"event\":\"{}\",\"data\":{}}}\n", t++, ev, data);
  };
  line("interaction_update", "{\"type\":\"user-message-appended\",\"userMessage\":{\"text\":" +
                                 Quoted("please " + Words(rng, 80)) + "}}");
  size_t call = 0;
  // The prompt and the two closing lines are the other three, so n of 300 gives 297 steps. Written
  // as i + 2 < n, the test cannot wrap around for a small n.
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
        // The completed record has no name or args, so a reader has to join it to the running one
        // by callId. An edit_file call, by contrast, comes as a single record.
        line("tool_call", "{\"callId\":\"" + id + "\",\"status\":\"completed\",\"result\":{\"success\":{\"stdout\":" +
                              Quoted(Words(rng, 2400)) + "}}}");
        // This case wrote two lines. When it falls on the last step, the file has one line more
        // than n.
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

}  // namespace

CursorCloudCorpus WriteCursorCloudCorpus(const CursorCloudCorpusOptions& o) {
  CursorCloudCorpus c;
  const size_t agents = o.agents, events = o.events, big = o.big_events;
  const fs::path root = o.root;
  c.project = (root / "project").string();
  c.mirror = (root / "project/.vellumark/cursorcloud").string();
  c.agents = agents;
  bool cached = fs::exists(root / "done");
  std::mt19937_64 rng(o.seed);
  if (!cached) {
    // Deletes the whole root, so it must be a directory used for nothing else.
    fs::remove_all(root);
    fs::create_directories(root / "project/.git");
    std::ofstream(root / "project/.git/HEAD") << "ref: refs/heads/main\n";
    // The remote names acme/widgets, the same repository as in the agents' repos entry below.
    std::ofstream(root / "project/.git/config") << "[remote \"origin\"]\n\turl = git@github.com:acme/widgets.git\n";
  }
  cc::Mirror m(c.mirror);
  for (size_t a = 0; a < agents; ++a) {
    std::string id = fmt::format("bc-{:08x}-0000-4000-8000-{:012x}", a, a);
    if (!cached) {
      std::string agent = fmt::format(
          R"({{"id":"{}","name":"Agent {}","status":"FINISHED","repos":[{{"url":"https://github.com/acme/widgets"}}],"url":"https://cursor.com/agents/{}","createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-01T01:00:00.000Z"}})",
          id, a, id);
      (void)cc::WriteFileIfChanged(m.AgentFile(id), agent);
    }
    // r is a single digit in the timestamps of the run file, 00:00 to 00:04 and 00:50 to 00:54, so
    // they hold for at most ten runs.
    for (int r = 0; r < 5; ++r) {
      std::string run = fmt::format("run-{:08x}-{:04x}", a, r);
      std::string path = m.EventsFile(id, run);
      bool is_big = a == 0 && r == 0;
      if (!cached) {
        (void)cc::WriteFileIfChanged(
            m.RunFile(id, run),
            fmt::format(R"({{"id":"{}","agentId":"{}","status":"FINISHED","createdAt":"2026-01-01T00:0{}:00.000Z","updatedAt":"2026-01-01T00:5{}:00.000Z","durationMs":60000}})",
                        run, id, r, r));
        // Runs start 1000000 apart, so the ids of one agent's runs do not overlap below a million
        // lines. An ofstream creates no directories; the one for path must exist by now.
        std::ofstream(path) << RunEvents(rng, is_big ? big : events, 1767225600000LL + r * 1000000);
      }
      c.eventsFiles.push_back(path);
      // Throws if the file is missing, so a finished root has to be opened with no more agents
      // than it was written with.
      uint64_t size = fs::file_size(path);
      c.eventsBytes += size;
      if (is_big) c.bigFile = path, c.bigBytes = size;
    }
  }
  // Comes last, so an unfinished corpus is removed and rebuilt on the next call.
  if (!cached) std::ofstream(root / "done") << "ok\n";
  return c;
}

}  // namespace vellumark::bench
