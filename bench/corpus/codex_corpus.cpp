/*
 * Builds a tree of synthetic Codex rollouts, line-based JSON logs, and reports where they lie and
 * how large they are. WriteCodexCorpus draws a seed, size, project, start time and ID for each
 * rollout from one random stream; GenerateCodexRollout turns them into text with a second stream
 * started from that seed. The paths depend on the order of those draws, so a run over a finished
 * store repeats them and mostly just measures the files. Adding or moving a draw in the loop
 * changes the paths after it.
 */
#include "corpus/codex_corpus.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "pkg/encoding/json.h"

namespace vellumark::bench {

namespace fs = std::filesystem;

namespace {

const char* kWords[] = {"the",    "parser",  "reads",  "a",       "line",   "and",     "returns", "records",
                        "config", "value",   "test",   "failing", "fix",    "module",  "build",   "cache",
                        "index",  "session", "output", "error",   "handle", "request", "file",    "update"};

std::string Words(std::mt19937_64& rng, size_t n) {
  std::string s;
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  for (size_t i = 0; i < n; ++i) {
    if (i) s.push_back(' ');
    s += kWords[pick(rng)];
  }
  return s;
}

// Text of about n bytes, in lines, as tool output looks.
std::string Block(std::mt19937_64& rng, size_t n) {
  std::string s;
  s.reserve(n + 80);
  // Whole lines of 6 to 15 words are added, so the text ends in a newline and overshoots n by less
  // than one line; n = 0 gives an empty string.
  while (s.size() < n) {
    s += Words(rng, 6 + rng() % 10);
    s.push_back('\n');
  }
  return s;
}

std::string Q(std::string_view v) {
  std::string s;
  encoding::AppendQuoted(s, v);
  return s;
}

std::string Stamp(std::time_t t, int ms) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::string UUID(std::mt19937_64& rng) {
  char buf[40];
  uint64_t a = rng(), b = rng();
  // The third group starts with the version digit 7, but the leading bits are random, not a time.
  // The top 14 bits of b under 0x8000 make the fourth group run from 8000 to bfff, the standard
  // variant.
  std::snprintf(buf, sizeof buf, "%08x-%04x-7%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | (b >> 50)), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// ts and type go in unescaped, and payload must be complete JSON on a single line, because the
// newline added here is what separates records.
std::string Record(const std::string& ts, const char* type, const std::string& payload) {
  return "{\"timestamp\":\"" + ts + "\",\"type\":\"" + type + "\",\"payload\":" + payload + "}\n";
}

uint64_t DrawSize(std::mt19937_64& rng) {
  // Log-normal: median 150 KB, 99th percentile ~20 MB; capped at 64 MB.
  std::lognormal_distribution<double> d(std::log(150.0 * 1024), 2.1);
  // The spread of 2.1 gives the 99th percentile: exp(2.1 * 2.326) is about 132, and 132 times 150
  // KB is roughly 20 MB.
  double v = d(rng);
  return static_cast<uint64_t>(std::clamp(v, 8.0 * 1024, 64.0 * 1024 * 1024));
}

}  // namespace

// The size is checked between turns and between tool calls, so the result can overshoot
// target_bytes by the last records written. broken_lines must point to a counter; it is added to
// and not reset, so one counter serves a whole corpus.
std::string GenerateCodexRollout(uint64_t seed, uint64_t target_bytes, const std::string& cwd,
                                 const std::string& session_id, const std::string& start_time, bool truncate_last,
                                 uint64_t* broken_lines) {
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(target_bytes + (64 << 10));
  std::tm tm{};
  strptime(start_time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::time_t t = timegm(&tm);
  int ms = 0;
  // Each call moves the clock on by 137 to 1036 ms. From ms = 900, a step of 500 gives 1400, which
  // becomes one more second and ms = 400.
  auto ts = [&] {
    ms += 137 + static_cast<int>(rng() % 900);
    t += ms / 1000;
    ms %= 1000;
    return Stamp(t, ms);
  };
  // The header carries the agent's instructions (~22 KB).
  out += Record(ts(), "session_meta",
                "{\"id\":" + Q(session_id) + ",\"timestamp\":" + Q(Stamp(t, ms)) + ",\"cwd\":" + Q(cwd) +
                    ",\"originator\":\"codex-tui\",\"cli_version\":\"0.125.0\",\"source\":\"cli\","
                    "\"model_provider\":\"openai\",\"base_instructions\":{\"text\":" + Q(Block(rng, 22000)) + "}}");
  out += Record(ts(), "turn_context", "{\"cwd\":" + Q(cwd) + ",\"model\":\"gpt-5.5\",\"approval_policy\":\"never\"}");
  int call = 0;
  // At least one turn, however small the target: the header alone is ~22 KB.
  for (bool first = true; first || out.size() < target_bytes; first = false) {
    std::string prompt = Words(rng, 8 + rng() % 30);
    // The prompt is written twice with the same text, as a conversation item and as an event.
    // Reasoning and replies are doubled too, so a reader that takes both kinds sees each text
    // twice.
    out += Record(ts(), "response_item",
                  "{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":" + Q(prompt) +
                      "}]}");
    out += Record(ts(), "event_msg", "{\"type\":\"user_message\",\"message\":" + Q(prompt) + ",\"images\":[]}");
    int tools = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < tools && out.size() < target_bytes; ++k) {
      std::string think = Words(rng, 20 + rng() % 40);
      out += Record(ts(), "response_item",
                    "{\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":" + Q(think) +
                        "}],\"encrypted_content\":" + Q(Block(rng, 600)) + "}");
      out += Record(ts(), "event_msg", "{\"type\":\"agent_reasoning\",\"text\":" + Q(think) + "}");
      // The counter runs through the whole rollout, so an ID is unique within its file and joins a
      // call to its output; the next rollout starts again at call_1.
      std::string id = "call_" + std::to_string(++call);
      if (rng() % 6 == 0) {
        std::string patch = "*** Begin Patch\n*** Update File: src/" + Words(rng, 1) + ".go\n@@\n-" + Words(rng, 6) +
                            "\n+" + Words(rng, 6) + "\n*** End Patch\n";
        out += Record(ts(), "response_item",
                      "{\"type\":\"custom_tool_call\",\"status\":\"completed\",\"call_id\":" + Q(id) +
                          ",\"name\":\"apply_patch\",\"input\":" + Q(patch) + "}");
        out += Record(ts(), "response_item",
                      "{\"type\":\"custom_tool_call_output\",\"call_id\":" + Q(id) +
                          ",\"output\":\"{\\\"output\\\":\\\"Success.\\\",\\\"metadata\\\":{\\\"exit_code\\\":0}}\"}");
      } else {
        std::string args = "{\"cmd\":" + Q("rg -n " + Words(rng, 2) + " src") + ",\"workdir\":" + Q(cwd) +
                           ",\"yield_time_ms\":10000}";
        out += Record(ts(), "response_item",
                      "{\"type\":\"function_call\",\"name\":\"exec_command\",\"arguments\":" + Q(args) +
                          ",\"call_id\":" + Q(id) + "}");
        // Tool outputs dominate real rollouts.
        size_t size = 500 + static_cast<size_t>(rng() % 2) * (rng() % 60000);
        if (rng() % 40 == 0) size = 400000 + rng() % 1500000;
        out += Record(ts(), "response_item",
                      "{\"type\":\"function_call_output\",\"call_id\":" + Q(id) + ",\"output\":" +
                          Q("Chunk ID: a21e41\nWall time: 0.1 seconds\nProcess exited with code 0\nOutput:\n" +
                            Block(rng, size)) + "}");
      }
    }
    // About one turn in 97 gets a line that stops inside a string but still ends in a newline, so
    // the damage does not reach the next record.
    if (rng() % 97 == 0) {
      out += "{\"timestamp\":\"" + Stamp(t, ms) + "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_mess\n";
      ++*broken_lines;
    }
    std::string reply = Words(rng, 30 + rng() % 120);
    out += Record(ts(), "event_msg", "{\"type\":\"agent_message\",\"message\":" + Q(reply) + "}");
    out += Record(ts(), "response_item",
                  "{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":" +
                      Q(reply) + "}]}");
    out += Record(ts(), "event_msg",
                  "{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":" +
                      std::to_string(rng() % 900000) + "},\"last_token_usage\":{\"input_tokens\":" +
                      std::to_string(rng() % 90000) + ",\"cached_input_tokens\":" + std::to_string(rng() % 80000) +
                      ",\"output_tokens\":" + std::to_string(rng() % 4000) + ",\"reasoning_output_tokens\":" +
                      std::to_string(rng() % 2000) + "}},\"rate_limits\":null}");
  }
  if (truncate_last) {
    // Codex still writing: the last line stops half-way.
    out += Record(ts(), "event_msg", "{\"type\":\"agent_message\",\"message\":" + Q(Words(rng, 20)) + "}");
    // The 30 bytes removed are the closing quote, two braces and the newline, plus 26 bytes of
    // message. Twenty words with their spaces take at least 39 bytes, so the cut always falls
    // inside the message text.
    out.resize(out.size() - 30);
    ++*broken_lines;
  }
  return out;
}

CodexCorpus WriteCodexCorpus(const CodexCorpusOptions& o) {
  CodexCorpus c;
  c.codex_home = o.root + "/codex";
  std::mt19937_64 rng(o.seed);
  // There must be at least one project, as the count is the modulus that assigns rollouts below.
  for (int p = 0; p < o.projects; ++p) {
    CodexCorpusProject proj;
    proj.path = o.root + "/work/project-" + std::to_string(p);
    fs::create_directories(proj.path);
    c.projects.push_back(proj);
  }
  const std::string stamp_file = o.root + "/.complete";
  // The marker is written after the last rollout, so a run that was interrupted leaves none, and
  // the next run generates the files again.
  const bool reuse = fs::exists(stamp_file);
  const std::time_t end = 1782777600;  // 2026-06-30T00:00:00Z
  uint64_t n = 0;
  while (o.small_files ? n < o.small_files : c.bytes < o.total_bytes) {
    uint64_t seed = rng();
    // Small rollouts get a target of 2000 to 7999 bytes, below the 22 KB header, so each holds a
    // single turn without tool calls.
    uint64_t size = o.small_files ? 2000 + seed % 6000 : DrawSize(rng);
    if (o.max_file_bytes && size > o.max_file_bytes) size = o.max_file_bytes;
    int pi = static_cast<int>(rng() % static_cast<uint64_t>(o.projects));
    std::time_t when = end - static_cast<std::time_t>(rng() % (30 * 86400));
    std::tm tm{};
    gmtime_r(&when, &tm);
    char day[16], name[40];
    std::snprintf(day, sizeof day, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    std::snprintf(name, sizeof name, "%04d-%02d-%02dT%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string id = UUID(rng);
    bool truncate = rng() % 25 == 0;
    std::string dir = c.codex_home + "/sessions/" + day;
    std::string path = dir + "/rollout-" + name + "-" + id + ".jsonl";
    uint64_t bytes = 0;
    if (reuse) {
      struct stat st;
      bytes = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      // Broken-line counts are not needed again; the lines stay in the files.
    }
    // A rollout missing from a finished store is written again from the same seed, size and ID,
    // which the repeated draws have just supplied.
    if (!reuse || bytes == 0) {
      std::string content = GenerateCodexRollout(seed, size, c.projects[static_cast<size_t>(pi)].path, id,
                                                 Stamp(when, 0).substr(0, 19), truncate, &c.broken_lines);
      fs::create_directories(dir);
      std::ofstream(path, std::ios::binary) << content;
      bytes = content.size();
    }
    c.files.push_back(path);
    // Sizes measured on disk match the generated ones, so a repeated run stops after the same
    // rollout.
    c.bytes += bytes;
    c.largest_file = std::max(c.largest_file, bytes);
    c.projects[static_cast<size_t>(pi)].bytes += bytes;
    c.projects[static_cast<size_t>(pi)].sessions++;
    ++n;
  }
  if (!reuse) std::ofstream(stamp_file) << "ok\n";
  return c;
}

}  // namespace vellumark::bench
