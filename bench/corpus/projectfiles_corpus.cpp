/*
 * Generates made-up Pi and Qwen Code session logs as JSON lines and writes whole stores of them to
 * disk. A seeded Gen supplies the words, ids and choices; the exchange functions turn its draws
 * into linked records, and the session functions append exchanges until a target size is reached.
 * WriteCorpus picks a size and an id for each file, has a session function fill it and adds up the
 * totals. The parent id and the clock are passed by reference, so a new exchange carries on from
 * the last one. A stamp file written at the end lets a later run reuse the files.
 */
#include "corpus/projectfiles_corpus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "pkg/encoding/json.h"

namespace vellumark::bench {

namespace {

namespace fs = std::filesystem;

// Mixes in multi-byte UTF-8, quotes, a tab, angle brackets and an ampersand, so that the generated
// text needs JSON escaping, and markup escaping inside task notifications.
const char* kWords[] = {"the", "session", "file", "function", "return", "error", "value", "user", "agent", "compile",
                        "test", "parser", "record", "thread", "update", "module", "config", "build", "fix", "check",
                        "path", "index", "cache", "request", "response", "handler", "token", "stream", "buffer",
                        "line", "naïve", "日本語", "→", "I'll", "let's", "<tag>", "a&b", "\"quoted\"", "tab\there"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  // Zero returns 0 without drawing, which also avoids a division by zero; otherwise the result
  // lies in 0 to n - 1.
  uint64_t Next(uint64_t n) { return n ? rng() % n : 0; }
  // Adds whole words until the text has at least the wanted bytes, so it can run over a little and
  // ends in a separator. Zero gives an empty string.
  std::string Words(size_t bytes) {
    std::string out;
    size_t n = 0;
    while (out.size() < bytes) {
      out += kWords[Next(kWordCount)];
      // Each twelfth word ends a sentence, and about one sentence in four also ends a paragraph.
      // The extra draw is made only at sentence ends.
      out += (++n % 12 == 0) ? (Next(4) == 0 ? ".\n\n" : ". ") : " ";
    }
    return out;
  }
  // The mask keeps 32 bits, so the value fills exactly eight hex digits and, with the terminating
  // null, the nine bytes of b.
  std::string Id8() {
    char b[9];
    std::snprintf(b, sizeof b, "%08llx", static_cast<unsigned long long>(rng() & 0xffffffffull));
    return b;
  }
  // Lays two draws out as a version 4 UUID: the literal 4 is the version digit, the literal 8 the
  // variant digit. The masks hold each field to its width, so 36 characters and the null fit b.
  std::string UUID() {
    char b[37];
    uint64_t a = rng(), c = rng();
    std::snprintf(b, sizeof b, "%08llx-%04llx-4%03llx-8%03llx-%012llx", (unsigned long long)(a >> 32),
                  (unsigned long long)((a >> 16) & 0xffff), (unsigned long long)(a & 0xfff),
                  (unsigned long long)((c >> 48) & 0xfff), (unsigned long long)(c & 0xffffffffffffull));
    return b;
  }
};

// The result includes its surrounding quotes, so callers splice it into JSON as a complete value.
std::string Q(std::string_view s) {
  std::string out;
  encoding::AppendQuoted(out, s, false);
  return out;
}

// Turns a count of seconds into a time in March 2026, with the day wrapping after 28 and
// milliseconds derived from the count. For example 90061 gives day 2, 01:01:01 and 90061 * 7 %
// 1000 = 427, so 2026-03-02T01:01:01.427Z.
std::string Stamp(uint64_t i) {
  char b[32];
  std::snprintf(b, sizeof b, "2026-03-%02llu T%02llu:%02llu:%02llu.%03lluZ", (unsigned long long)(1 + i / 86400 % 28),
                (unsigned long long)(i / 3600 % 24), (unsigned long long)(i / 60 % 60), (unsigned long long)(i % 60),
                (unsigned long long)(i * 7 % 1000));
  std::string s = b;
  // The format leaves a space before the T, which has to go for the stamp to be ISO 8601.
  s.erase(s.find(' '), 1);
  return s;
}

// Sizes skewed like real stores: lognormal with median ~100 KB and 90th
// percentile ~650 KB, capped at 20 MB.
uint64_t FileSize(Gen& g) {
  // The median of a lognormal is e to its first parameter, hence the log of 100 KB. The 90th
  // percentile lies 1.28 sigmas up: e^(1.28 * 1.46) is about 6.5, so about 650 KB.
  std::lognormal_distribution<double> d(std::log(100.0 * 1024), 1.46);
  return std::clamp<uint64_t>(static_cast<uint64_t>(d(g.rng)), 4096, 20ull << 20);
}

// An empty parent becomes a JSON null, which marks a root entry. The message is spliced in as it
// stands, so it must already be valid JSON.
std::string PiEntry(const std::string& id, const std::string& parent, uint64_t t, const std::string& message) {
  return "{\"type\":\"message\",\"id\":" + Q(id) + ",\"parentId\":" + (parent.empty() ? "null" : Q(parent)) +
         ",\"timestamp\":" + Q(Stamp(t)) + ",\"message\":" + message + "}\n";
}

// One Pi exchange: a prompt (or a user shell run), an assistant turn with
// thinking, text and tool calls, and their results.
std::string PiExchange(Gen& g, std::string& parent, uint64_t& t, size_t result_bytes) {
  std::string out;
  // Appends one entry and makes it the parent of the next. Both parent and t belong to the caller,
  // so the chain and the clock go on after this exchange.
  auto next = [&](const std::string& message) {
    std::string id = g.Id8();
    out += PiEntry(id, parent, t++, message);
    parent = id;
  };
  if (g.Next(20) == 0) {
    next("{\"role\":\"bashExecution\",\"command\":\"make test\",\"output\":" + Q(g.Words(result_bytes / 2)) +
         ",\"exitCode\":0,\"cancelled\":false,\"truncated\":false}");
  } else {
    next("{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":" + Q(g.Words(80 + g.Next(400))) +
         "}],\"timestamp\":1780637068253}");
  }
  int calls = static_cast<int>(g.Next(4));
  std::string blocks = "{\"type\":\"thinking\",\"thinking\":" + Q(g.Words(200)) + "},{\"type\":\"text\",\"text\":" +
                       Q(g.Words(300)) + "}";
  // All calls sit in one assistant entry, so their ids and names are kept here until the result
  // entries that refer to them can follow it.
  std::vector<std::pair<std::string, std::string>> ids;
  static const char* kTools[] = {"read", "bash", "edit", "write", "grep", "find", "ls"};
  for (int c = 0; c < calls; ++c) {
    std::string cid = "toolu_" + g.Id8() + g.Id8();
    // The 7 must match the length of kTools.
    std::string name = kTools[g.Next(7)];
    ids.emplace_back(cid, name);
    std::string args = name == "bash"   ? "{\"command\":\"ls -la > out.txt\",\"timeout\":30}"
                       : name == "edit" ? "{\"path\":\"src/a.ts\",\"oldText\":" + Q(g.Words(120)) +
                                              ",\"newText\":" + Q(g.Words(140)) + "}"
                                        : "{\"path\":\"src/module/file.ts\"}";
    blocks += ",{\"type\":\"toolCall\",\"id\":" + Q(cid) + ",\"name\":" + Q(name) + ",\"arguments\":" + args + "}";
  }
  next("{\"role\":\"assistant\",\"content\":[" + blocks +
       "],\"api\":\"anthropic-messages\",\"provider\":\"anthropic\",\"model\":\"claude-sonnet\",\"usage\":{\"input\":"
       "1200,\"output\":300,\"cacheRead\":0,\"cacheWrite\":0,\"totalTokens\":1500},\"stopReason\":\"toolUse\"}");
  for (auto& [cid, name] : ids) {
    // The result budget is shared among the calls: 2560 bytes over three calls gives about 853
    // each.
    next("{\"role\":\"toolResult\",\"toolCallId\":" + Q(cid) + ",\"toolName\":" + Q(name) +
         ",\"content\":[{\"type\":\"text\",\"text\":" + Q(g.Words(result_bytes / std::max<size_t>(1, ids.size()))) +
         "}],\"isError\":false,\"timestamp\":1780637068257}");
  }
  return out;
}

// Here rest is a run of object members without a leading comma or closing brace, since both are
// added around it.
std::string QwenRecordLine(const std::string& uuid, const std::string& parent, const std::string& sid, uint64_t t,
                           const std::string& cwd, const std::string& rest) {
  return "{\"uuid\":" + Q(uuid) + ",\"parentUuid\":" + (parent.empty() ? "null" : Q(parent)) + ",\"sessionId\":" +
         Q(sid) + ",\"timestamp\":" + Q(Stamp(t)) + ",\"cwd\":" + Q(cwd) + ",\"version\":\"0.18.1\"," + rest + "}\n";
}

// Writes a prompt, a telemetry record, one to three calls each followed at once by its result, and
// a closing answer. Telemetry and notifications take their place in the parent chain like the
// other records.
std::string QwenExchange(Gen& g, std::string& parent, uint64_t& t, const std::string& cwd, const std::string& sid,
                         size_t result_bytes) {
  std::string out;
  auto next = [&](const std::string& rest) {
    std::string id = g.UUID();
    out += QwenRecordLine(id, parent, sid, t++, cwd, rest);
    parent = id;
  };
  next("\"type\":\"user\",\"message\":{\"role\":\"user\",\"parts\":[{\"text\":" + Q(g.Words(80 + g.Next(400))) + "}]}");
  next("\"type\":\"system\",\"subtype\":\"ui_telemetry\",\"systemPayload\":{\"uiEvent\":{\"event.name\":\"qwen-code.api_"
       "response\",\"duration_ms\":47,\"input_token_count\":500}}");
  int calls = 1 + static_cast<int>(g.Next(3));
  for (int c = 0; c < calls; ++c) {
    std::string cid = "call_" + g.Id8();
    bool shell = g.Next(3) == 0;
    // Drawn only for shell calls, so about one call in nine runs in the background.
    bool bg = shell && g.Next(3) == 0;
    std::string name = shell ? "run_shell_command" : (g.Next(2) ? "read_file" : "edit");
    std::string args = shell ? "{\"command\":\"npm test\",\"is_background\":" + std::string(bg ? "true" : "false") + "}"
                             : "{\"file_path\":\"/w/src/a.ts\",\"old_string\":\"a\",\"new_string\":\"b\"}";
    next("\"type\":\"assistant\",\"model\":\"coder-model\",\"message\":{\"role\":\"model\",\"parts\":[{\"text\":" +
         Q(g.Words(200)) + ",\"thought\":true},{\"functionCall\":{\"id\":" + Q(cid) + ",\"name\":" + Q(name) +
         ",\"args\":" + args + "}}]},\"usageMetadata\":{\"promptTokenCount\":500,\"candidatesTokenCount\":20}");
    // The same id goes into the start message and the later notification, which ties the two
    // together.
    std::string task = "bg-" + g.Id8();
    std::string output = bg ? "Background shell started.\nid: " + task + "\n" : g.Words(result_bytes / calls);
    next("\"type\":\"tool_result\",\"message\":{\"role\":\"user\",\"parts\":[{\"functionResponse\":{\"id\":" + Q(cid) +
         ",\"name\":" + Q(name) + ",\"response\":{\"output\":" + Q(output) + "}}}]},\"toolCallResult\":{\"callId\":" +
         Q(cid) + ",\"status\":\"success\",\"resultDisplay\":" + Q(output.substr(0, 200)) + "}");
    if (bg) {
      // Words may hold "<", ">" and "&": escaped as the agent writes them.
      auto esc = [](const std::string& text) {
        std::string out;
        // A single pass over the input, so the ampersands of the added entities are not escaped a
        // second time.
        for (char ch : text) {
          if (ch == '<') out += "&lt;";
          else if (ch == '>') out += "&gt;";
          else if (ch == '&') out += "&amp;";
          else out.push_back(ch);
        }
        return out;
      };
      std::string xml = "<task-notification><task-id>" + task + "</task-id><kind>shell</kind><status>completed</status>"
                        "<result>" + esc(g.Words(300)) + "</result><output-tail lines=\"20\">" +
                        esc(g.Words(400)) + "</output-tail></task-notification>";
      next("\"type\":\"user\",\"provenance\":\"system\",\"subtype\":\"notification\",\"message\":{\"role\":\"user\","
           "\"parts\":[{\"text\":" + Q(xml) + "}]}");
    }
  }
  next("\"type\":\"assistant\",\"model\":\"coder-model\",\"message\":{\"role\":\"model\",\"parts\":[{\"text\":" +
       Q(g.Words(300)) + "}]},\"usageMetadata\":{\"promptTokenCount\":600,\"candidatesTokenCount\":5}");
  return out;
}

}  // namespace

std::string PiExchangeLines(uint64_t seed, const std::string& parent_id, const std::string& first_id) {
  Gen g(seed);
  std::string parent = parent_id;
  uint64_t t = seed % 100000;
  std::string out = PiExchange(g, parent, t, 2000);
  (void)first_id;
  return out;
}

// The last argument sizes the tool results, not the whole text, and id is the session id. The
// chain starts afresh here, with a null parentUuid.
std::string QwenExchangeLines(uint64_t seed, const std::string& cwd, const std::string& id, uint64_t target_bytes) {
  Gen g(seed);
  std::string parent;
  uint64_t t = seed % 100000;
  return QwenExchange(g, parent, t, cwd, id, target_bytes);
}

std::string GeneratePiSession(uint64_t seed, uint64_t target, const std::string& cwd, const std::string& id) {
  Gen g(seed);
  // Under 100000 seconds, so a session opens on March 1 or 2.
  uint64_t t = seed % 100000;
  std::string out = "{\"type\":\"session\",\"version\":3,\"id\":" + Q(id) + ",\"timestamp\":" + Q(Stamp(t)) +
                    ",\"cwd\":" + Q(cwd) + "}\n";
  std::string parent;
  out += "{\"type\":\"model_change\",\"id\":" + Q(g.Id8()) + ",\"parentId\":null,\"timestamp\":" + Q(Stamp(t)) +
         ",\"provider\":\"anthropic\",\"modelId\":\"claude-sonnet\"}\n";
  std::vector<std::string> branch_points;
  // Larger sessions get larger tool results, within limits: a 100 KB target gives 2560 bytes, a 4
  // KB one is raised to 500 and a 100 MB one is held to 60000. About one exchange in ten gets
  // eight times that.
  size_t result = std::clamp<size_t>(target / 40, 500, 60000);
  // The size is checked between whole exchanges, so the text can pass the target by a full
  // exchange but never ends inside one.
  while (out.size() < target) {
    if (!parent.empty() && g.Next(12) == 0 && !branch_points.empty()) {
      // The user goes back: the entries written since stay, abandoned.
      parent = branch_points[g.Next(branch_points.size())];
    }
    // Saves the entry this exchange hangs from, so going back lands on a turn boundary. The first
    // one saved is empty, and picking it starts a new root.
    branch_points.push_back(parent);
    out += PiExchange(g, parent, t, g.Next(10) == 0 ? result * 8 : result);
    if (g.Next(60) == 0) {
      std::string id = g.Id8();
      out += "{\"type\":\"compaction\",\"id\":" + Q(id) + ",\"parentId\":" + Q(parent) + ",\"timestamp\":" +
             Q(Stamp(t++)) + ",\"summary\":" + Q(g.Words(2000)) + "}\n";
      // The next exchange hangs from the compaction entry, not from the turn before it.
      parent = id;
    }
  }
  return out;
}

std::string GenerateQwenSession(uint64_t seed, uint64_t target, const std::string& cwd, const std::string& id) {
  Gen g(seed);
  uint64_t t = seed % 100000;
  std::string out, parent;
  size_t result = std::clamp<size_t>(target / 40, 500, 60000);
  while (out.size() < target) out += QwenExchange(g, parent, t, cwd, id, g.Next(10) == 0 ? result * 8 : result);
  return out;
}

namespace {

// Replays the same draws whether it writes or reuses, since the file names are not stored anywhere
// but come out of the size and id draws. Any change to the order or number of draws on g therefore
// changes the paths a reused store is looked up by.
AgentCorpus WriteCorpus(const AgentCorpusOptions& o, bool pi) {
  AgentCorpus c;
  c.store = o.root + "/store";
  const std::string stamp_file = o.root + "/.complete";
  const std::string want = std::to_string(o.seed) + ":" + std::to_string(o.total_bytes) + ":" +
                           std::to_string(o.giant_files) + ":" + std::to_string(o.giant_bytes) + ":v1";
  bool reuse = false;
  {
    std::ifstream in(stamp_file);
    std::string have;
    reuse = in && std::getline(in, have) && have == want;
  }
  // Clears everything below the root, so the root must hold nothing but the corpus.
  if (!reuse) fs::remove_all(o.root);
  Gen g(o.seed ^ (pi ? 0x9111 : 0x9e11));
  // A negative count means one giant per 250 MB: 500 MB gives two, and less than 250 MB gives
  // none. Giants take the first indexes.
  int giants = o.giant_files >= 0 ? o.giant_files : static_cast<int>(o.total_bytes / (250ull << 20));
  uint64_t written = 0;
  int project = -1, in_project = 0;
  int index = 0;
  while (written < o.total_bytes) {
    if (project < 0 || in_project >= o.sessions_per_project) {
      ++project;
      in_project = 0;
      AgentCorpusProject p;
      p.path = o.root + "/work/p" + std::to_string(project);
      fs::create_directories(p.path);
      if (pi) {
        // Drops the leading slash and turns the others into dashes: /tmp/c/work/p0 becomes
        // --tmp-c-work-p0--.
        std::string enc = "--";
        for (char ch : p.path.substr(1)) enc.push_back(ch == '/' ? '-' : ch);
        p.dir = c.store + "/sessions/" + enc + "--";
      } else {
        std::string san;
        for (char ch : p.path) san.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-');
        p.dir = c.store + "/projects/" + san + "/chats";
      }
      fs::create_directories(p.dir);
      c.projects.push_back(p);
    }
    uint64_t size = index < giants ? o.giant_bytes : FileSize(g);
    // The last file is cut to what is left of the total, but not below 4096 bytes. The loop
    // condition keeps the subtraction from wrapping.
    size = std::min<uint64_t>(size, std::max<uint64_t>(o.total_bytes - written, 4096));
    // Taken after the push_back above, which may move the vector's elements.
    AgentCorpusProject& p = c.projects.back();
    std::string id = g.UUID();
    std::string name = pi ? "2026-03-01T09-15-00-" + std::to_string(100 + index % 900) + "Z_" + id + ".jsonl" : id + ".jsonl";
    std::string path = p.dir + "/" + name;
    uint64_t bytes;
    if (reuse && fs::exists(path)) {
      // The size on disk stands in for the generated length, so the running total and the end of
      // the loop match the run that wrote the files.
      bytes = fs::file_size(path);
    } else {
      // Each file has a generator of its own, seeded from its index, so skipping an existing file
      // does not disturb the draws on g.
      std::string text = pi ? GeneratePiSession(o.seed * 1000003 + index, size, p.path, id)
                            : GenerateQwenSession(o.seed * 1000003 + index, size, p.path, id);
      std::ofstream(path, std::ios::binary) << text;
      bytes = text.size();
    }
    c.files.push_back(path);
    c.bytes += bytes;
    c.largest_file = std::max(c.largest_file, bytes);
    p.bytes += bytes;
    p.sessions++;
    written += bytes;
    ++in_project;
    ++index;
  }
  // Written last, so an interrupted run leaves no stamp and the next one starts over.
  std::ofstream(stamp_file) << want << "\n";
  return c;
}

}  // namespace

AgentCorpus WritePiCorpus(const AgentCorpusOptions& o) { return WriteCorpus(o, true); }
AgentCorpus WriteQwenCorpus(const AgentCorpusOptions& o) { return WriteCorpus(o, false); }

}  // namespace vellumark::bench
