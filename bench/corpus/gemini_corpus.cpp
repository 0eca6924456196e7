/*
 * Generates Gemini chat files of a wanted size and lays them out by project under a root
 * directory. Chat texts are cut from two shared pools, assembled as JSON values and encoded in one
 * go. The store writer draws a size, project, id and chat seed for each session from one
 * generator. On reuse it repeats those same draws to find the file names again and reads only the
 * sizes from disk, so the draws must stay the same on both paths.
 */
#include "corpus/gemini_corpus.h"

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
using encoding::Value;

// Texts cut from pools built once per seed, so generation runs near disk
// speed.
struct Pool {
  std::string prose, code;
  // Fills both pools to at least 1 MiB from one generator, prose first. The word list mixes in
  // multi-byte characters, quotes, a tag and an ampersand, so the texts exercise UTF-8 handling
  // and JSON escaping.
  explicit Pool(uint64_t seed) {
    std::mt19937_64 rng(seed ^ 0x6e6d1e11ull);
    static const char* kWords[] = {"the", "session", "file", "function", "return", "error", "value", "user",
                                   "agent", "compile", "test", "parser", "record", "update", "config", "build",
                                   "fix", "path", "cache", "request", "naïve", "日本語", "→", "I'll", "we", "need",
                                   "to", "and", "of", "in", "a", "is", "<tag>", "&", "\"quoted\""};
    constexpr size_t n = sizeof(kWords) / sizeof(kWords[0]);
    size_t count = 0;
    // Each 15th word ends a sentence, and about one sentence in four also ends a paragraph.
    while (prose.size() < (1u << 20)) {
      prose += kWords[rng() % n];
      prose += (++count % 15 == 0) ? (rng() % 4 == 0 ? ".\n\n" : ". ") : " ";
    }
    static const char* kCode[] = {
        "    if (request.headers.get(\"content-type\") == nullptr && options.strict) {\n",
        "        return std::make_unique<Handler>(std::move(conn), config.timeout_ms);\n",
        "\tfor i := range items {\n", "    }\n", "// Reads the record and checks its fields.\n",
        "export function parse(input: string): Result<Node, Error> {\n", "  const value = map.get(key) ?? 0;\n",
        "def load(path):\n    with open(path) as f:\n        return json.load(f)\n",
    };
    constexpr size_t m = sizeof(kCode) / sizeof(kCode[0]);
    while (code.size() < (1u << 20)) code += kCode[rng() % m];
  }
  // Returns a random stretch of the pool that is valid UTF-8. Both ends are widened rather than
  // narrowed, so the result has at least the requested bytes and, as the pool's longest characters
  // take three bytes, at most two more.
  std::string Cut(const std::string& from, std::mt19937_64& rng, size_t bytes) const {
    // Keeps the modulus below at 1 or more; a request larger than the pool gets a shorter text,
    // which is why Big exists.
    bytes = std::min(bytes, from.size() - 1);
    size_t at = rng() % (from.size() - bytes);
    // Start and end on a UTF-8 boundary.
    while (at > 0 && (static_cast<unsigned char>(from[at]) & 0xC0) == 0x80) --at;
    // Taken from the moved start. If at stood on the second byte of a three-byte character it went
    // back by one, and the end is counted from there before it moves forward.
    size_t end = at + bytes;
    while (end < from.size() && (static_cast<unsigned char>(from[end]) & 0xC0) == 0x80) ++end;
    return from.substr(at, end - at);
  }
  // Large outputs are built from repeated cuts (pools are 1 MB).
  std::string Big(const std::string& from, std::mt19937_64& rng, size_t bytes) const {
    // Cuts of at most 256 KiB are joined until bytes is reached, so 4 MiB takes about 16 cuts.
    // Each cut asks for at least one byte, so the loop ends; 0 bytes gives an empty string.
    std::string out;
    out.reserve(bytes + 1024);
    while (out.size() < bytes) out += Cut(from, rng, std::min<size_t>(bytes - out.size() + 1, 256u << 10));
    return out;
  }
};

// The pool is built on the first call and kept for the life of the process. Later calls get that
// same pool whatever seed they pass; the caller here passes a constant.
const Pool& PoolFor(uint64_t seed) {
  static Pool* pool = new Pool(seed);
  return *pool;
}

// Formats two draws as a version 4 UUID: the 4 and the 8 are fixed digits, the rest is random. It
// comes from rng rather than the system, so the ids repeat for a seed.
std::string UUID(std::mt19937_64& rng) {
  char buf[40];
  uint64_t a = rng(), b = rng();
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(b >> 52), static_cast<unsigned long long>(b & 0xffffffffffffull));
  return buf;
}

// Formats base seconds plus ms milliseconds as UTC. With base 0 and ms 61500 the result is
// 1970-01-01T00:01:01.500Z. ms must not be negative, or the remainder would print with a minus
// sign.
std::string Stamp(int64_t base, int64_t ms) {
  int64_t t = base + ms / 1000;
  std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Builds one finished tool call with arguments and result to suit a random tool. output_bytes is a
// wish: read_file and run_shell_command use it in full, write_file puts half into its arguments,
// the search and listing tools stop at 8192, and replace and write_todos ignore it.
Value ToolCall(std::mt19937_64& rng, const Pool& pool, const std::string& ts, size_t output_bytes) {
  static const char* kTools[] = {"read_file", "run_shell_command", "write_file", "replace", "glob",
                                 "search_file_content", "list_directory", "write_todos"};
  const std::string name = kTools[rng() % 8];
  // The same id goes into the call and its functionResponse, which ties the two together.
  const std::string id = name + "-" + std::to_string(rng() % 10000000000ull);
  Value args = Value::NewObject();
  std::string output;
  std::string display;
  if (name == "read_file") {
    args.Set("file_path", "/work/src/module" + std::to_string(rng() % 50) + ".cpp");
    output = pool.Big(pool.code, rng, output_bytes);
  } else if (name == "run_shell_command") {
    args.Set("command", "make -j4 test 2>&1 | tail -n 200 > build/out.log");
    args.Set("dir_path", "/work/src");
    output = pool.Big(pool.prose, rng, output_bytes);
    // Has to be a copy, as output is moved into the response further down.
    display = output;  // shell output is shown as it came
  } else if (name == "write_file") {
    args.Set("file_path", "/work/src/new" + std::to_string(rng() % 50) + ".py");
    args.Set("content", pool.Big(pool.code, rng, output_bytes / 2));
    output = "Successfully wrote the file.";
  } else if (name == "replace") {
    args.Set("file_path", "/work/src/edit.ts");
    args.Set("old_string", pool.Cut(pool.code, rng, 300));
    args.Set("new_string", pool.Cut(pool.code, rng, 400));
    output = "Successfully modified file.";
    display = "@@ -1,3 +1,4 @@\n-old\n+new\n";
  } else if (name == "write_todos") {
    Value todos = Value::NewArray();
    for (int i = 0; i < 4; ++i) {
      Value t = Value::NewObject();
      t.Set("description", pool.Cut(pool.prose, rng, 60));
      t.Set("status", i == 0 ? "completed" : i == 1 ? "in_progress" : "pending");
      todos.Push(std::move(t));
    }
    args.Set("todos", std::move(todos));
    output = "Updated the todo list.";
  } else {
    // Reached by glob, search_file_content and list_directory; the last one takes dir_path instead
    // of pattern.
    args.Set(name == "list_directory" ? "dir_path" : "pattern", "src/**/*.go");
    output = pool.Big(pool.prose, rng, std::min<size_t>(output_bytes, 8192));
  }
  Value response = Value::NewObject();
  response.Set("output", std::move(output));
  Value fr = Value::NewObject();
  fr.Set("id", id);
  fr.Set("name", name);
  fr.Set("response", std::move(response));
  Value result = Value::NewObject();
  result.Set("functionResponse", std::move(fr));
  Value call = Value::NewObject();
  call.Set("id", id);
  call.Set("name", name);
  call.Set("args", std::move(args));
  call.Set("result", Value(encoding::Array{std::move(result)}));
  call.Set("status", "success");
  call.Set("timestamp", ts);
  call.Set("resultDisplay", display);
  call.Set("displayName", name);
  call.Set("description", "Runs the tool.");
  call.Set("renderOutputAsMarkdown", true);
  return call;
}

}  // namespace

// Adds turns of one user message and one to three replies until the estimated size reaches
// target_bytes. It has its own generator, so the result depends on the arguments alone and the
// caller's draws are left untouched. start_time is stored as given, while message times start from
// a base taken from the seed.
std::string GenerateGeminiChat(uint64_t seed, uint64_t target_bytes, const std::string& session_id,
                               const std::string& start_time) {
  std::mt19937_64 rng(seed);
  const Pool& pool = PoolFor(42);
  std::time_t base = 1735689600 + static_cast<std::time_t>(seed % 20000000);
  Value messages = Value::NewArray();
  // A running estimate: text lengths plus a flat amount for the fields around them, such as 150
  // for a user message and 600 for a tool call. The true size is known only after encoding, which
  // is why the caller measures the text.
  size_t approx = 400;
  // Only grows, by at least 1000 before a user message and 500 before a reply, so timestamps rise
  // strictly through the chat.
  int64_t ms = 0;
  int turn = 0;
  // A few big outputs carry most of a large file, as in real stores.
  const bool large = target_bytes > (2u << 20);
  while (approx < target_bytes) {
    ms += 1000 + static_cast<int64_t>(rng() % 20000);
    Value user = Value::NewObject();
    user.Set("id", UUID(rng));
    user.Set("timestamp", Stamp(base, ms));
    user.Set("type", "user");
    std::string text = pool.Cut(pool.prose, rng, 40 + rng() % 400);
    if (rng() % 6 == 0) {
      text += "\n--- Content from referenced files ---\nContent from @src/a.cpp:\n" + pool.Cut(pool.code, rng, 3000);
    }
    approx += text.size() + 150;
    // Content alternates between a plain string and an array of parts, so that readers meet both
    // forms.
    if (turn % 2 == 0) {
      user.Set("content", text);
    } else {
      Value part = Value::NewObject();
      part.Set("text", text);
      user.Set("content", Value(encoding::Array{std::move(part)}));
    }
    messages.Push(std::move(user));
    int replies = 1 + static_cast<int>(rng() % 3);
    // The size is tested here too, so a big tool output can end the chat in the middle of a turn.
    for (int r = 0; r < replies && approx < target_bytes; ++r) {
      ms += 500 + static_cast<int64_t>(rng() % 9000);
      const std::string ts = Stamp(base, ms);
      Value g = Value::NewObject();
      g.Set("id", UUID(rng));
      g.Set("timestamp", ts);
      g.Set("type", "gemini");
      // Only the last planned reply of a turn has text; the earlier ones have empty content and
      // carry just thoughts and tool calls.
      std::string reply = r + 1 == replies ? pool.Cut(pool.prose, rng, 200 + rng() % 1500) : "";
      approx += reply.size() + 300;
      g.Set("content", reply);
      Value thoughts = Value::NewArray();
      for (int t = 0, n = static_cast<int>(rng() % 3); t < n; ++t) {
        Value th = Value::NewObject();
        th.Set("subject", pool.Cut(pool.prose, rng, 30));
        th.Set("description", pool.Cut(pool.prose, rng, 300));
        th.Set("timestamp", ts);
        approx += 400;
        thoughts.Push(std::move(th));
      }
      g.Set("thoughts", std::move(thoughts));
      // A third of the replies have no toolCalls key at all, whereas thoughts is present even when
      // empty.
      if (rng() % 3 != 0) {
        Value calls = Value::NewArray();
        for (int c = 0, n = 1 + static_cast<int>(rng() % 2); c < n; ++c) {
          // In a large chat one call in four gets a sixth of the target, at most 4 MiB: 2 MiB for
          // a 12 MiB chat, the full 4 MiB for 24 MiB. Other calls get 200 to 6199 bytes.
          size_t out = large && rng() % 4 == 0 ? std::min<uint64_t>(target_bytes / 6, 4u << 20) : 200 + rng() % 6000;
          approx += out + 600;
          calls.Push(ToolCall(rng, pool, ts, out));
        }
        g.Set("toolCalls", std::move(calls));
      }
      // The counts are drawn independently, so total is not the sum of the others.
      Value tokens = Value::NewObject();
      tokens.Set("input", static_cast<int64_t>(rng() % 90000));
      tokens.Set("output", static_cast<int64_t>(rng() % 2000));
      tokens.Set("cached", static_cast<int64_t>(rng() % 50000));
      tokens.Set("thoughts", static_cast<int64_t>(rng() % 900));
      tokens.Set("tool", 0);
      tokens.Set("total", static_cast<int64_t>(rng() % 150000));
      g.Set("tokens", std::move(tokens));
      g.Set("model", "gemini-2.5-pro");
      messages.Push(std::move(g));
    }
    ++turn;
  }
  Value doc = Value::NewObject();
  doc.Set("sessionId", session_id);
  doc.Set("projectHash", "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0");
  doc.Set("startTime", start_time);
  // ms still holds the time of the last message.
  doc.Set("lastUpdated", Stamp(base, ms));
  doc.Set("messages", std::move(messages));
  encoding::EncodeOptions o;
  o.indent = 2;
  o.escape_html = false;
  return encoding::Encode(doc, o);
}

GeminiCorpus WriteGeminiCorpus(const GeminiCorpusOptions& opt) {
  GeminiCorpus c;
  c.home = opt.root + "/home";
  const std::string tmp = c.home + "/.gemini/tmp";
  // The name holds seed, size and project count, so a change in one of them looks for another
  // marker and generates again. It is written last, so a run that stopped early is not reused.
  const std::string marker = opt.root + "/.corpus-" + std::to_string(opt.seed) + "-" + std::to_string(opt.total_bytes) +
                             "-" + std::to_string(opt.projects);
  const bool reuse = fs::exists(marker);
  std::mt19937_64 rng(opt.seed);
  // Lognormal sizes: median 80 KB, 99th percentile 20 MB.
  std::lognormal_distribution<double> size_dist(std::log(80.0 * 1024), std::log(250.0) / 2.326);
  for (int p = 0; p < opt.projects; ++p) {
    GeminiCorpusProject proj;
    char name[32];
    std::snprintf(name, sizeof name, "proj-%02d", p);
    proj.path = opt.root + "/work/" + name;
    proj.dir = tmp + "/" + name;
    c.projects.push_back(proj);
    if (!reuse) {
      fs::create_directories(proj.path);
      fs::create_directories(proj.dir + "/chats");
      std::ofstream(proj.dir + "/.project_root") << proj.path;
      std::ofstream(proj.dir + "/logs.json") << "[]";
    }
  }
  uint64_t written = 0;
  int n = 0;
  while (written < opt.total_bytes) {
    // The spread is chosen so that exp(2.326 * sigma) is 250, which puts 80 KB * 250 = 20000 KB at
    // the 99th percentile. Draws are cut at 24 MiB and raised to at least 4096 bytes.
    auto size = static_cast<uint64_t>(std::min(size_dist(rng), 24.0 * 1024 * 1024));
    size = std::max<uint64_t>(size, 4096);
    GeminiCorpusProject& proj = c.projects[rng() % c.projects.size()];
    const std::string id = UUID(rng);
    // Drawn on reuse as well, though unused there; skipping it would shift the later draws and the
    // file names with them.
    const uint64_t seed = rng();
    // One session in ten is spread over two files.
    const int parts = rng() % 10 == 0 ? 2 : 1;
    for (int part = 0; part < parts; ++part) {
      char fname[96];
      // Session 13 gives session-2025-02-14T13-00- and the first eight id characters; a second
      // part has minute 30. Days stop at 28 to suit each month. The date repeats every 168
      // sessions, so the id characters keep names apart.
      std::snprintf(fname, sizeof fname, "session-2025-%02d-%02dT%02d-%02d-%s.json", 1 + n % 12, 1 + n % 28,
                    n % 24, part * 30, id.substr(0, 8).c_str());
      const std::string path = proj.dir + "/chats/" + fname;
      uint64_t bytes = 0;
      if (reuse) {
        // Throws if a file the marker vouches for is gone.
        bytes = fs::file_size(path);
      } else {
        char start[40];
        std::snprintf(start, sizeof start, "2025-%02d-%02dT%02d:%02d:00.000Z", 1 + n % 12, 1 + n % 28, n % 24,
                      part * 30);
        // Both parts carry the same session id and half the size each, but seed + part gives them
        // different messages.
        std::string text = GenerateGeminiChat(seed + part, size / parts, id, start);
        std::ofstream(path, std::ios::binary) << text;
        bytes = text.size();
      }
      c.chat_files.push_back(path);
      proj.bytes += bytes;
      proj.files++;
      c.bytes += bytes;
      c.largest_file = std::max(c.largest_file, bytes);
      written += bytes;
    }
    ++c.sessions;
    ++n;
  }
  if (!reuse) std::ofstream(marker) << "ok";
  return c;
}

}  // namespace vellumark::bench
