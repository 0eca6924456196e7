/*
 * Builds a store of synthetic Copilot session logs and returns their paths and sizes.
 * WriteCopilotCorpus picks a project, a size and an ID per session, and GenerateCopilotSession
 * fills the log from a seed of its own, with Gen supplying the random text and Log wrapping each
 * piece of data as one JSON line linked to the line before. When a stamp for the same options
 * exists, the same draws are repeated to find the files, and only their sizes are read.
 */
#include "corpus/copilot_corpus.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "pkg/encoding/json.h"

namespace vellumark::bench {

namespace {

namespace fs = std::filesystem;

const char* const kWords[] = {"the", "session", "watcher", "reads", "record", "tool", "result", "parser",
                              "store", "returns", "error", "value", "index", "build", "test", "file",
                              "function", "update", "config", "path", "löschen", "数据", "cache", "line"};
// The snippets hold escape bytes, quotes, backslashes, tabs and multi-byte characters, so text
// built from them needs JSON escaping and can be longer in the log than the size asked for.
const char* const kCode[] = {
    "fn parse_line(line: &str) -> Result<Event, Error> {\n",
    "    let event: Event = serde_json::from_str(line)?;\n",
    "for (const auto& record : records) { if (record.id.empty()) continue; }\n",
    "\x1b[32m✓\x1b[0m reads every event of the session (4 ms)\n",
    "src/main.rs:42:9: warning: unused variable `session` <see> & fix\n",
    "drwxr-xr-x  5 user user  4096 Jan 12 10:14 src\n",
    "\t\"path\": \"C:\\\\Users\\\\dev\\\\project\",\n",
    "    return Ok(()); // the caller decides what a missing file means\n"};

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  uint64_t Next() { return rng_(); }
  // Returns 0 to n - 1; for n = 0 it returns 0 without using up a random number.
  size_t Below(size_t n) { return n ? static_cast<size_t>(rng_() % n) : 0; }
  std::string Words(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      if (i) s.push_back(' ');
      s += kWords[Below(std::size(kWords))];
    }
    return s;
  }
  // Appends whole snippets, so a multi-byte character or colour sequence is never cut; the result
  // exceeds the asked size by less than one snippet.
  std::string Code(size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += kCode[Below(std::size(kCode))];
    return s;
  }
  std::string UUID() {
    char buf[40];
    uint64_t a = rng_(), b = rng_();
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>(a >> 16) & 0xffff, static_cast<unsigned>(a) & 0xfff,
                  static_cast<unsigned>(b >> 52) & 0xfff, static_cast<unsigned long long>(b & 0xffffffffffffull));
    return buf;
  }

 private:
  std::mt19937_64 rng_;
};

std::string Q(std::string_view s) {
  std::string out;
  encoding::AppendQuoted(out, s, false);
  return out;
}

// Writes events as a chain: each line names the ID of the one before as its parent, and the first
// has null. It keeps references to the output and the generator, so both must outlive it.
class Log {
 public:
  Log(std::string& out, Gen& g) : out_(out), g_(g) {}
  void Event(std::string_view type, const std::string& data) {
    char ts[40];
    // n_ counts seconds from the start of 1 April 2026: 90061 gives 2026-04-02T01:01:01. The day
    // returns to 1 after 28 days, which keeps the date valid.
    std::snprintf(ts, sizeof ts, "2026-04-%02dT%02d:%02d:%02d.%03dZ", 1 + n_ / 86400 % 28, n_ / 3600 % 24,
                  n_ / 60 % 60, n_ % 60, static_cast<int>(g_.Below(1000)));
    const std::string ts_s(ts);
    std::string id = g_.UUID();
    out_ += "{\"type\":" + Q(type) + ",\"data\":" + data + ",\"id\":\"" + id + "\",\"timestamp\":\"" + ts_s +
            "\",\"parentId\":" + (parent_.empty() ? "null" : "\"" + parent_ + "\"") + "}\n";
    parent_ = id;
    n_ += 1 + static_cast<int>(g_.Below(20));
  }

 private:
  std::string& out_;
  Gen& g_;
  std::string parent_;
  int n_ = 0;
};

}  // namespace

// The start, model change and shutdown events are written even when target_bytes is 0. The size is
// checked before each prompt and each step, so the last step can overshoot it, by megabytes when
// it has a huge result.
std::string GenerateCopilotSession(uint64_t seed, uint64_t target_bytes, const std::string& cwd,
                                   const std::string& session_id) {
  Gen g(seed);
  std::string out;
  out.reserve(target_bytes + (1u << 16));
  Log log(out, g);
  log.Event("session.start", "{\"sessionId\":" + Q(session_id) +
                                 ",\"version\":1,\"producer\":\"copilot-agent\",\"copilotVersion\":\"1.0.34\","
                                 "\"startTime\":\"2026-04-01T00:00:00.000Z\",\"context\":{\"cwd\":" + Q(cwd) +
                                 ",\"gitRoot\":" + Q(cwd) + ",\"branch\":\"main\"},\"alreadyInUse\":false}");
  log.Event("session.model_change", "{\"newModel\":\"claude-sonnet-4.6\"}");
  int turn = 0;
  while (out.size() < target_bytes) {
    const std::string prompt = g.Words(5 + g.Below(60));
    log.Event("user.message", "{\"content\":" + Q(prompt) + ",\"transformedContent\":" +
                                  Q("<current_datetime>2026-04-01</current_datetime>\n\n" + prompt) +
                                  ",\"attachments\":[]}");
    if (turn % 5 == 0) log.Event("system.message", "{\"content\":" + Q(g.Words(200)) + ",\"role\":\"system\"}");
    const int steps = 1 + static_cast<int>(g.Below(6));
    for (int s = 0; s < steps && out.size() < target_bytes; ++s) {
      log.Event("assistant.turn_start", "{\"turnId\":\"" + std::to_string(turn) + "\"}");
      // The same ID goes into the usage record and the assistant message below, which ties the
      // token figures to that message.
      const std::string api = g.UUID();
      log.Event("session.usage_record",
                "{\"usage\":{\"apiCallId\":\"" + api + "\",\"inputTokens\":" + std::to_string(g.Below(90000)) +
                    ",\"outputTokens\":" + std::to_string(g.Below(4000)) + ",\"cacheReadTokens\":" +
                    std::to_string(g.Below(80000)) + ",\"cacheWriteTokens\":" + std::to_string(g.Below(5000)) +
                    ",\"reasoningTokens\":" + std::to_string(g.Below(800)) + "},\"model\":\"claude-sonnet-4.6\"}");
      const int tools = static_cast<int>(g.Below(4));
      // The calls are kept because the log lists all requests in one message, then every start,
      // then every completion, in the same order.
      std::vector<std::pair<std::string, std::string>> calls;  // id, name
      std::string requests = "[";
      for (int t = 0; t < tools; ++t) {
        static const char* const kTools[] = {"bash", "view", "edit", "glob", "grep", "create", "web_fetch"};
        const std::string name = kTools[g.Below(std::size(kTools))];
        const std::string id = "toolu_" + g.UUID();
        std::string args;
        if (name == "bash") {
          args = "{\"command\":" + Q("cd " + cwd + " && cargo test " + g.Words(2) + " > out.txt") +
                 ",\"description\":" + Q(g.Words(6)) + "}";
        } else if (name == "edit") {
          args = "{\"path\":" + Q(cwd + "/src/lib.rs") + ",\"old_str\":" + Q(g.Code(200 + g.Below(800))) +
                 ",\"new_str\":" + Q(g.Code(200 + g.Below(800))) + "}";
        } else if (name == "create") {
          args = "{\"path\":" + Q(cwd + "/src/new.rs") + ",\"file_text\":" + Q(g.Code(500 + g.Below(4000))) + "}";
        } else {
          args = "{\"path\":" + Q(cwd + "/src") + ",\"pattern\":" + Q(g.Words(1)) + "}";
        }
        if (t) requests += ",";
        requests += "{\"toolCallId\":\"" + id + "\",\"name\":\"" + name + "\",\"arguments\":" + args +
                    ",\"type\":\"function\",\"intentionSummary\":" + Q(g.Words(5)) + "}";
        calls.emplace_back(id, name);
      }
      requests += "]";
      std::string reasoning = g.Below(2) ? g.Words(20 + g.Below(300)) : "";
      // A message without tool calls always has text; one with calls has it about one time in
      // three. With no tools the second test is skipped and draws no random number.
      std::string content = tools == 0 || g.Below(3) == 0 ? g.Words(30 + g.Below(400)) : "";
      log.Event("assistant.message",
                "{\"messageId\":\"" + g.UUID() + "\",\"content\":" + Q(content) + ",\"toolRequests\":" + requests +
                    ",\"reasoningOpaque\":" + Q(std::string(200 + g.Below(2000), 'Z')) + ",\"reasoningText\":" +
                    Q(reasoning) + ",\"outputTokens\":" + std::to_string(g.Below(3000)) + ",\"apiCallId\":\"" + api +
                    "\",\"interactionId\":\"" + g.UUID() + "\"}");
      for (const auto& [id, name] : calls) {
        log.Event("tool.execution_start",
                  "{\"toolCallId\":\"" + id + "\",\"toolName\":\"" + name + "\",\"arguments\":{}}");
      }
      for (const auto& [id, name] : calls) {
        // Results: mostly small, some large (a whole file, a long build log).
        size_t size = 200 + g.Below(3000);
        // The later draw wins: 200 to 3199 bytes at first, 20000 to 219999 for one in 20, then
        // 1000000 to 3999999 for one in 400.
        if (g.Below(20) == 0) size = 20000 + g.Below(200000);
        if (g.Below(400) == 0) size = 1000000 + g.Below(3000000);
        const bool ok = g.Below(10) != 0;
        std::string data = "{\"toolCallId\":\"" + id + "\",\"model\":\"claude-sonnet-4.6\",\"success\":" +
                           (ok ? "true" : "false");
        if (ok) {
          data += ",\"result\":{\"content\":" + Q(g.Code(size)) + ",\"detailedContent\":" + Q(g.Code(size / 4)) + "}";
        } else {
          data += ",\"error\":{\"message\":" + Q(g.Words(12)) + "}";
        }
        if (name == "bash") data += ",\"shellExecution\":{\"exitCode\":" + std::to_string(g.Below(3)) + "}";
        log.Event("tool.execution_complete", data + ",\"toolTelemetry\":{}}");
      }
      log.Event("assistant.turn_end", "{\"turnId\":\"" + std::to_string(turn) + "\"}");
    }
    // The number grows per prompt, not per step, so all steps answering one prompt share a turnId.
    ++turn;
  }
  log.Event("session.shutdown", "{}");
  return out;
}

CopilotCorpus WriteCopilotCorpus(const CopilotCorpusOptions& o) {
  CopilotCorpus c;
  c.copilot_home = o.root + "/copilot";
  const std::string store = c.copilot_home + "/session-state";
  // The options are part of the name, so a store made with other values is not reused. A change to
  // the generator alone leaves the name as it is, and an existing store stays in use until the
  // suffix changes.
  const std::string stamp = o.root + "/.corpus-" + std::to_string(o.seed) + "-" + std::to_string(o.total_bytes) +
                            "-" + std::to_string(o.sessions_per_project) + "-v1";
  const bool reuse = fs::exists(stamp);
  if (!reuse) {
    // This deletes everything under root, so root must be a directory given over to the corpus.
    fs::remove_all(o.root);
    fs::create_directories(store);
  }
  Gen g(o.seed);
  // Log-normal sizes: median 200 KB, 99th percentile 15 MB, capped at 40 MB.
  std::lognormal_distribution<double> size_dist(std::log(200.0 * 1024), std::log(75.0) / 2.326);
  std::mt19937_64 size_rng(o.seed * 7919 + 1);
  uint64_t total = 0;
  int n = 0;
  while (total < o.total_bytes) {
    // n = 0 opens the first project, so projects.back() is valid from the first session on;
    // sessions_per_project must not be 0.
    if (n % o.sessions_per_project == 0) {
      c.projects.push_back(o.root + "/work/project-" + std::to_string(c.projects.size()));
      fs::create_directories(c.projects.back());
    }
    uint64_t size = static_cast<uint64_t>(std::min(size_dist(size_rng), 40.0 * 1024 * 1024));
    size = std::max<uint64_t>(size, 4096);
    const std::string id = g.UUID();
    const std::string path = store + "/" + id + "/events.jsonl";
    uint64_t bytes = 0;
    if (reuse) {
      // file_size throws when the file is missing, so a reused store must still hold every log.
      bytes = fs::file_size(path);
    } else {
      std::string log = GenerateCopilotSession(o.seed + n, size, c.projects.back(), id);
      fs::create_directories(store + "/" + id);
      std::ofstream(path, std::ios::binary) << log;
      bytes = log.size();
    }
    c.logs.push_back(path);
    c.largest_log = std::max(c.largest_log, bytes);
    total += bytes;
    ++n;
  }
  c.bytes = total;
  // Written last, so a run cut short leaves no stamp and the next one starts from an empty root.
  if (!reuse) std::ofstream(stamp) << "ok\n";
  return c;
}

}  // namespace vellumark::bench
