/*
 * Writes stores of made-up Grok and Muse sessions, where each session has a directory of its own,
 * and reports what is on disk. The Generate functions build a session's text in memory from a
 * seed, and the Write functions choose ids, sizes and directories and save it. A root holds the
 * store, the project directories and two marker files, one with the largest session's size and one
 * with a key for the options. When the key matches, writing is skipped; either way Scan builds the
 * result from the disk, so a fresh and a reused corpus are reported alike.
 */
#include "corpus/sessiondirs_corpus.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "pkg/encoding/json.h"

namespace vellumark::bench {

namespace {

namespace fs = std::filesystem;

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  // Both ends are included, and lo must not exceed hi.
  uint64_t Int(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng); }
  // Separators go in front of each word but the first, so the text never ends in one. It stops at
  // the first whole word that reaches the wanted size and may run slightly over.
  std::string Words(size_t bytes) {
    static const char* kWords[] = {"the", "parser", "module", "returns", "error", "value", "config", "request",
                                   "handler", "tests", "build", "cache", "index", "session", "window", "token",
                                   "<tag>", "a&b", "résumé", "配置", "path/to/file.go", "func", "struct", "retry"};
    std::string out;
    while (out.size() < bytes) {
      if (!out.empty()) out += Chance(0.08) ? "\n" : " ";
      // Less one because the upper bound of Int is itself a possible result.
      out += kWords[Int(0, std::size(kWords) - 1)];
    }
    return out;
  }
  std::string UUID() {
    char b[40];
    std::snprintf(b, sizeof b, "%08llx-%04llx-4%03llx-8%03llx-%012llx", (unsigned long long)Int(0, 0xffffffff),
                  (unsigned long long)Int(0, 0xffff), (unsigned long long)Int(0, 0xfff),
                  (unsigned long long)Int(0, 0xfff), (unsigned long long)Int(0, 0xffffffffffffULL));
    return b;
  }
};

std::string Q(const std::string& s) { return encoding::Encode(encoding::Value(s)); }

// Half the draws fall below 100 KB, and one sigma up multiplies that by e^1.46, about 4.3, giving
// some 430 KB. The clamp cuts off the long tail at 20 MB and lifts tiny draws to 4096 bytes.
uint64_t SessionSize(Gen& g) {
  std::lognormal_distribution<double> d(std::log(100.0 * 1024), 1.46);
  return std::clamp<uint64_t>(static_cast<uint64_t>(d(g.rng)), 4096, 20ull << 20);
}

// Percent-encodes a path so that it becomes a single directory name: /tmp/a b turns into
// %2Ftmp%2Fa%20b. The bytes are read as unsigned, which isalnum requires and which keeps the
// shifted index into kHex within 0 to 15.
std::string EncodeDir(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A missing marker leaves the string empty, which matches no key, so the corpus is written.
bool Done(const fs::path& root, const std::string& key) {
  std::ifstream in(root / ".done");
  std::string got;
  std::getline(in, got);
  return got == key;
}

SessionDirCorpus Scan(const fs::path& root, const std::string& store) {
  SessionDirCorpus c;
  c.store = store;
  std::error_code ec;
  // With the error code, a store directory that does not exist gives an end iterator and an empty
  // list instead of an exception.
  for (auto it = fs::recursive_directory_iterator(root / "store", ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) {
      c.files.push_back(it->path().string());
      c.bytes += it->file_size();
    }
  }
  // Directory order is unspecified, so sorting gives callers the same order on every run.
  std::sort(c.files.begin(), c.files.end());
  for (const auto& e : fs::directory_iterator(root / "work", ec)) c.projects.push_back(e.path().string());
  std::sort(c.projects.begin(), c.projects.end());
  // Read from a marker because a session may span several files, so file sizes alone do not give
  // it. The marker lies beside the store and is not counted in the files or bytes.
  std::ifstream in(root / ".largest");
  in >> c.largest_session;
  return c;
}

}  // namespace

// Builds the four files of one session side by side. Prompt ids and call ids recur across the
// transcript, updates and events, so a change to one id format has to be made in all of them.
GrokSessionFiles GenerateGrokSession(uint64_t seed, uint64_t target, const std::string& cwd, const std::string& id) {
  Gen g(seed);
  GrokSessionFiles f;
  const int64_t t0 = 1767225600 + static_cast<int64_t>(g.Int(0, 86400 * 300));
  int64_t t = t0;
  int prompt = 0, call = 0;
  // The transcript is about a quarter of the session; updates most of the rest.
  const uint64_t chat_target = std::max<uint64_t>(target / 4, 1024);
  // Only the transcript's length ends the loop, and only between prompts, so the total size is
  // approximate.
  while (f.chat.size() < chat_target) {
    const std::string pid = "p" + std::to_string(prompt);
    f.chat += R"({"type":"user","content":[{"type":"text","text":)" + Q("<user_query>" + g.Words(g.Int(40, 400)) + "</user_query>") +
              R"(}],"prompt_index":)" + std::to_string(prompt) + "}\n";
    f.updates += R"({"timestamp":)" + std::to_string(t) + R"(,"params":{"update":{"sessionUpdate":"user_message_chunk","_meta":{"promptIndex":)" +
                 std::to_string(prompt) + R"(}},"_meta":{"promptId":")" + pid + R"("}}})" "\n";
    for (int step = 0, steps = static_cast<int>(g.Int(2, 8)); step < steps; ++step) {
      if (g.Chance(0.5)) {
        std::string thought = g.Words(g.Int(100, 1500));
        // The reasoning id uses the counter before the tool call below advances it, so rs5 belongs
        // to the same step as call_5.
        f.chat += R"({"type":"reasoning","id":"rs)" + std::to_string(call) + R"(","summary":[{"type":"summary_text","text":)" + Q(thought) + "}]}\n";
        f.updates += R"({"timestamp":)" + std::to_string(++t) + R"(,"params":{"update":{"sessionUpdate":"agent_thought_chunk","content":{"text":)" +
                     Q(thought.substr(0, 200)) + R"(}},"_meta":{"agentTimestampMs":)" + std::to_string(t * 1000) + R"(,"promptId":")" + pid + R"("}}})" "\n";
      }
      const std::string text = g.Words(g.Int(80, 1200));
      // The counter runs on through the whole session, which keeps call ids unique across prompts.
      const std::string cid = "call_" + std::to_string(call++);
      const bool shell = g.Chance(0.5);
      // Holds the arguments as JSON text. The transcript embeds it as a quoted string, while the
      // update line splices it in as an object. The counter has already moved on, so call_0 reads
      // src/1.go.
      std::string args = shell ? encoding::Encode(encoding::Value(encoding::Object{{"command", encoding::Value("go test ./" + g.Words(20))}}))
                               : encoding::Encode(encoding::Value(encoding::Object{{"target_file", encoding::Value("src/" + std::to_string(call) + ".go")}}));
      f.chat += R"({"type":"assistant","content":)" + Q(text) + R"(,"model_id":"grok-code-fast","tool_calls":[{"id":")" + cid +
                R"(","name":")" + (shell ? "run_terminal_command" : "read_file") + R"(","arguments":)" + Q(args) + "}]}\n";
      // Each message streams in chunks: several update lines per message.
      for (size_t at = 0; at < text.size(); at += 48) {
        f.updates += R"({"timestamp":)" + std::to_string(t) + R"(,"params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
                     Q(text.substr(at, 48)) + R"(}},"_meta":{"agentTimestampMs":)" + std::to_string(t * 1000 + static_cast<int64_t>(at)) +
                     R"(,"promptId":")" + pid + R"("}}})" "\n";
      }
      f.updates += R"({"timestamp":)" + std::to_string(++t) + R"(,"params":{"update":{"sessionUpdate":"tool_call","toolCallId":")" + cid +
                   R"(","rawInput":)" + args + R"(}}})" "\n";
      // About one result in ten draws its size from a range up to 20000 bytes instead of 3000. The
      // same text goes to both the transcript and the updates.
      std::string result = g.Words(g.Int(200, g.Chance(0.1) ? 20000 : 3000));
      f.updates += R"({"timestamp":)" + std::to_string(++t) + R"(,"params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":")" + cid +
                   R"(","status":"completed","rawOutput":)" + Q(result) + R"(}}})" "\n";
      f.chat += R"({"type":"tool_result","tool_call_id":")" + cid + R"(","content":)" + Q(result) + "}\n";
      // The outcome is drawn separately from the result, so the roughly one in twenty errors show
      // up only in the events.
      f.events += R"({"ts":"2026-01-01T00:00:00Z","type":"tool_completed","tool_call_id":")" + cid + R"(","outcome":")" +
                  (g.Chance(0.05) ? "error" : "success") + "\"}\n";
    }
    f.updates += R"({"timestamp":)" + std::to_string(++t) + R"(,"params":{"update":{"sessionUpdate":"turn_completed","prompt_id":")" + pid +
                 R"(","usage":{"inputTokens":)" + std::to_string(g.Int(1000, 90000)) + R"(,"outputTokens":900,"cachedReadTokens":500,"reasoningTokens":70}}}})" "\n";
    ++prompt;
  }
  // Built after the loop because it needs the final prompt count. The day is 1 + seed % 9, always
  // one digit to fit behind the literal 0: seed 17 gives 09. The id is not escaped, so it must be
  // free of quotes and backslashes.
  f.summary = R"({"info":{"id":")" + id + R"(","cwd":)" + Q(cwd) + R"(},"generated_title":"Work on )" + std::to_string(seed) +
              R"(","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-0)" + std::to_string(1 + seed % 9) + R"(T00:00:00Z","num_messages":)" +
              std::to_string(prompt) + "}";
  return f;
}

// Writes one complete run, from its start through tool steps to an answer and a terminal event.
// The lines share one run id.
std::string MuseRunLines(uint64_t seed, const std::string& id, int64_t micros) {
  Gen g(seed);
  std::string out;
  int seq = 0;
  const std::string run = g.UUID();
  // Wraps an event, already valid JSON, in the record envelope. Sequence numbers start at 1 within
  // a call, and each line is stamped 1000 microseconds after the one before.
  auto line = [&](const std::string& event) {
    ++seq;
    out += R"({"schema_version":1,"id":")" + g.UUID() + R"(","stream":{"kind":"session","id":")" + id + R"("},"sequence":)" +
           std::to_string(seq) + R"(,"recorded_at":)" + std::to_string(micros + seq * 1000) +
           R"(,"record_type":"event","payload_type":"runtime.session","payload":{"kind":"run","run_id":")" + run + R"(","event":)" + event + "}}\n";
  };
  line(R"({"kind":"started","prompt":)" + Q(g.Words(g.Int(40, 300))) + "}");
  for (int step = 0, steps = static_cast<int>(g.Int(1, 6)); step < steps; ++step) {
    if (g.Chance(0.5)) line(R"({"kind":"reasoning_committed","message_id":")" + g.UUID() + R"(","text":)" + Q(g.Words(g.Int(100, 1200))) + "}");
    const std::string cid = g.UUID();
    // Encoded here as an object and quoted again when spliced in, so a reader has to decode twice.
    // The tool result below is nested the same way.
    const std::string args = encoding::Encode(encoding::Value(encoding::Object{{"command", encoding::Value("make " + g.Words(12))}}));
    line(R"({"kind":"assistant_tool_calls_committed","message_id":")" + g.UUID() + R"(","tool_calls":[{"id":"x","call_id":")" + cid +
         R"(","name":"bash","args":)" + Q(args) + "}]}");
    std::string res = encoding::Encode(encoding::Value(encoding::Object{{"output", encoding::Value(g.Words(g.Int(200, g.Chance(0.1) ? 20000 : 3000)))},
                                                                        {"exit_code", encoding::Value(0)}}));
    // Carries the call_id of the line above, which is how a result finds its call.
    line(R"({"kind":"tool_result_batch_committed","results":[{"tool_call_index":0,"tool_call_id":")" + cid + R"(","text":)" + Q(res) + "}]}");
    line(R"({"kind":"model_completed","model":"muse-1","usage":{"input_tokens":)" + std::to_string(g.Int(100, 90000)) + R"(,"output_tokens":300}})");
  }
  line(R"({"kind":"assistant_message_committed","message_id":")" + g.UUID() + R"(","text":)" + Q(g.Words(g.Int(80, 900))) + "}");
  line(R"({"kind":"terminal","terminal":"completed"})");
  return out;
}

std::string GenerateMuseSession(uint64_t seed, uint64_t target, const std::string& cwd, const std::string& id) {
  std::string out = R"({"schema_version":1,"id":"meta","stream":{"kind":"session","id":")" + id +
                    R"("},"sequence":0,"recorded_at":1767225600000000,"record_type":"event","payload_type":"runtime.session.metadata","payload":{"kind":"metadata","record":{"workspace_root":)" +
                    Q(cwd) + R"(,"provider_id":"meta","model_id":"muse-1","build":{"semver":"0.4.2"}}}})" "\n";
  // Each run gets its own seed: session seed 2 and run 3 give 2 * 7919 + 3 = 15841. Runs start 60
  // seconds apart, and a run has at most 27 lines, or 27 ms, so they do not overlap in time.
  for (uint64_t i = 0; out.size() < target; ++i) out += MuseRunLines(seed * 7919 + i, id, 1767225600000000LL + static_cast<int64_t>(i) * 60000000);
  return out;
}

namespace {

// Shared loop for both stores. The callback saves one session and returns the bytes it really
// wrote, which drive the running total, so sessions that overshoot their size simply mean fewer of
// them.
template <typename WriteOne>
SessionDirCorpus WriteCorpus(const SessionDirCorpusOptions& o, const std::string& kind, const std::string& store, WriteOne write) {
  const fs::path root = o.root;
  const std::string key = kind + ":" + std::to_string(o.seed) + ":" + std::to_string(o.total_bytes);
  if (Done(root, key)) return Scan(root, store);
  // Deletes all that lies below the root, so it must be a directory kept for the corpus.
  fs::remove_all(root);
  Gen g(o.seed);
  const int giants = o.giant_files >= 0 ? o.giant_files : static_cast<int>(o.total_bytes / (250ull << 20));
  uint64_t written = 0, largest = 0;
  for (int index = 0; written < o.total_bytes; ++index) {
    // Integer division groups consecutive sessions: at 24 per project, indexes 0 to 23 go to
    // project-0 and 24 starts project-1. The divisor must not be zero.
    const std::string project = (root / "work" / ("project-" + std::to_string(index / o.sessions_per_project))).string();
    fs::create_directories(project);
    uint64_t size = index < giants ? o.giant_bytes : SessionSize(g);
    // Allows the last session up to 4096 bytes more than is left, so it is never asked to be tiny:
    // with 1000 bytes to go the cap is 5096.
    size = std::min<uint64_t>(size, o.total_bytes - written + 4096);
    uint64_t got = write(g, index, project, size);
    written += got;
    largest = std::max(largest, got);
  }
  std::ofstream(root / ".largest") << largest;
  // Comes after the sessions and the size marker, because this key is what lets the next call skip
  // writing. A run cut short leaves no key and is redone from scratch.
  std::ofstream(root / ".done") << key;
  return Scan(root, store);
}

}  // namespace

// Each session directory sits below the encoded project path and is named by the session id. The
// shared generator supplies only the id; the content has its own seed made from the index.
SessionDirCorpus WriteGrokCorpus(const SessionDirCorpusOptions& o) {
  const fs::path sessions = fs::path(o.root) / "store" / "sessions";
  return WriteCorpus(o, "grok", (fs::path(o.root) / "store").string(), [&](Gen& g, int index, const std::string& project, uint64_t size) {
    const std::string id = g.UUID();
    GrokSessionFiles f = GenerateGrokSession(o.seed * 1000003 + index, size, project, id);
    const fs::path dir = sessions / EncodeDir(project) / id;
    Write(dir / "chat_history.jsonl", f.chat);
    Write(dir / "updates.jsonl", f.updates);
    Write(dir / "events.jsonl", f.events);
    Write(dir / "summary.json", f.summary);
    // The four files count as one session, so the sum is what the largest size is judged by.
    return static_cast<uint64_t>(f.chat.size() + f.updates.size() + f.events.size() + f.summary.size());
  });
}

SessionDirCorpus WriteMuseCorpus(const SessionDirCorpusOptions& o) {
  const fs::path sessions = fs::path(o.root) / "store" / "muse" / "sessions";
  return WriteCorpus(o, "muse", (fs::path(o.root) / "store").string(), [&](Gen& g, int index, const std::string& project, uint64_t size) {
    const std::string id = g.UUID();
    char day[16];
    // The slashes make this three directory levels. Index 13 gives 2026/02/14, and holding days to
    // 28 keeps the date valid in any month.
    std::snprintf(day, sizeof day, "2026/%02d/%02d", 1 + index % 12, 1 + index % 28);
    std::string text = GenerateMuseSession(o.seed * 1000003 + index, size, project, id);
    Write(sessions / day / id / "session.jsonl", text);
    return static_cast<uint64_t>(text.size());
  });
}

// Makes a given number of small sessions in a single project, spread over many day directories,
// instead of filling a byte total.
SessionDirCorpus WriteMuseListCorpus(const std::string& root_s, int count, uint64_t seed) {
  const fs::path root = root_s;
  const std::string key = "muse-list:" + std::to_string(seed) + ":" + std::to_string(count);
  const std::string store = (root / "store").string();
  if (Done(root, key)) return Scan(root, store);
  fs::remove_all(root);
  const std::string project = (root / "work" / "project").string();
  fs::create_directories(project);
  Gen g(seed);
  for (int i = 0; i < count; ++i) {
    const std::string id = g.UUID();
    const int doy = i % 365;
    char day[16];
    // Spreads sessions over 365 slots, the first 180 in 2026 and the rest in 2025. Slot 200 gives
    // month 1 + 200 / 31 = 7 and day 1 + 200 % 28 = 5, so 2025/07/05.
    std::snprintf(day, sizeof day, "%04d/%02d/%02d", doy < 180 ? 2026 : 2025, 1 + doy / 31 % 12, 1 + doy % 28);
    Write(root / "store/muse/sessions" / day / id / "session.jsonl", GenerateMuseSession(seed + i, g.Int(4096, 16384), project, id));
  }
  std::ofstream(root / ".largest") << 16384;
  std::ofstream(root / ".done") << key;
  return Scan(root, store);
}

}  // namespace vellumark::bench
