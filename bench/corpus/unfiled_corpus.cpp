/*
 * Builds two seeded, synthetic session stores on disk and returns their paths, IDs and sizes. Each
 * public writer first looks for a "done" marker under the root: without it the files are
 * generated, with it the same loops only recompute names and read sizes from disk. That works
 * because every session has its own generator seeded from the corpus seed and its index, and its
 * ID is drawn before any of its content. A cached root must therefore be used with the options it
 * was written with, since an ID drawn from another seed names a file that does not exist and
 * fs::file_size throws.
 */
#include "corpus/unfiled_corpus.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "pkg/encoding/json.h"

namespace vellumark::bench {

namespace fs = std::filesystem;
using encoding::Value;

namespace {

std::string Words(std::mt19937_64& rng, size_t n) {
  static const char* kWords[] = {"parser", "config", "the",   "update", "handler", "test",  "module", "error",
                                 "value",  "return", "struct", "file",  "async",   "cache", "index",  "query"};
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    // One draw per word, and the modulus must match the length of kWords.
    out += kWords[rng() % 16];
  }
  return out;
}

// Appends whole statement lines until the size is reached, so the result can run past `bytes` by
// part of a line.
std::string Output(std::mt19937_64& rng, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "  " + Words(rng, 8) + " = " + std::to_string(rng() % 100000) + ";\n";
  return out;
}

// Sizes skewed around the median (log-normal), capped at the largest.
uint64_t SkewedSize(std::mt19937_64& rng, uint64_t median, uint64_t largest) {
  // The median of a log-normal is e to its first parameter, hence the logarithm. A sigma of 0.9
  // puts the 90th percentile near 3.2 times the median: about 475 KB for a median of 150 KB.
  std::lognormal_distribution<double> d(std::log(static_cast<double>(median)), 0.9);
  // std::clamp needs its lower bound not above its upper one, so `largest` must be at least 2048.
  return std::clamp<uint64_t>(static_cast<uint64_t>(d(rng)), 2048, largest);
}

// 32 random hex digits in 8-4-4-4-12 groups; no version or variant digit is set.
std::string UUID(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
    s += hex[rng() % 16];
  }
  return s;
}

// Replaces a file that is already there. Empty text still creates the file, which the "done"
// marker relies on.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each turn pushes three messages: the prompt, the assistant's thinking, text and tool call, and a
// user message with the tool result. The file's size is only estimated while building, so it lands
// near the target rather than on it.
std::string DeepSeekSession(std::mt19937_64& rng, uint64_t target, const std::string& id, const std::string& ws) {
  Value msgs = Value::NewArray();
  uint64_t size = 0;
  int turn = 0;
  while (size < target) {
    auto text = [](std::string t) {
      Value p = Value::NewObject();
      p.Set("type", "text");
      p.Set("text", std::move(t));
      return p;
    };
    Value u = Value::NewObject();
    u.Set("role", "user");
    u.Set("content", Value(encoding::Array{text("<turn_meta>mode=agent</turn_meta>"), text(Words(rng, 20))}));
    msgs.Push(std::move(u));
    Value a = Value::NewObject();
    a.Set("role", "assistant");
    Value use = Value::NewObject();
    use.Set("type", "tool_use");
    // Unique within one session only; the tool result below must carry the same ID, so turn may
    // advance only after both are built.
    use.Set("id", "t" + std::to_string(turn));
    use.Set("name", turn % 2 ? "exec_shell" : "read_file");
    Value in = Value::NewObject();
    if (turn % 2) in.Set("command", "go test ./" + Words(rng, 1) + "/...");
    else in.Set("path", ws + "/src/" + Words(rng, 1) + ".go");
    use.Set("input", std::move(in));
    Value think = Value::NewObject();
    think.Set("type", "thinking");
    think.Set("thinking", Words(rng, 40));
    a.Set("content", Value(encoding::Array{std::move(think), text(Words(rng, 30)), std::move(use)}));
    msgs.Push(std::move(a));
    // Scales results with the session so that small ones still get several turns. For a 150 KB
    // target, 153600 / 6 + 512 = 26112 bytes a turn; with the 1200 added below that makes 6 turns.
    // The 64 KB cap makes large sessions grow by turns instead.
    uint64_t out_bytes = std::min<uint64_t>(target / 6 + 512, 64 << 10);
    std::string out = Output(rng, out_bytes);
    Value res = Value::NewObject();
    res.Set("type", "tool_result");
    res.Set("tool_use_id", "t" + std::to_string(turn));
    res.Set("content", out);
    Value r = Value::NewObject();
    r.Set("role", "user");
    r.Set("content", Value(encoding::Array{std::move(res)}));
    msgs.Push(std::move(r));
    // The flat 1200 stands for everything in the turn besides the tool output.
    size += out.size() + 1200;
    ++turn;
  }
  Value md = Value::NewObject();
  md.Set("id", id);
  md.Set("title", Words(rng, 5));
  md.Set("created_at", "2026-04-01T10:00:00.000000Z");
  md.Set("updated_at", "2026-04-01T11:00:00.000000Z");
  // Must be read before msgs is moved into the top object.
  md.Set("message_count", static_cast<int64_t>(msgs.AsArray().size()));
  md.Set("total_tokens", static_cast<int64_t>(size / 4));
  md.Set("model", "deepseek-v4");
  md.Set("workspace", ws);
  md.Set("mode", "agent");
  Value top = Value::NewObject();
  top.Set("schema_version", static_cast<int64_t>(1));
  top.Set("metadata", std::move(md));
  top.Set("messages", std::move(msgs));
  top.Set("system_prompt", "You are a coding agent.");
  encoding::EncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = false;
  return encoding::Encode(top, opts) + "\n";
}

}  // namespace

DeepSeekCorpus WriteDeepSeekCorpus(const DeepSeekCorpusOptions& o) {
  std::mt19937_64 rng(o.seed);
  DeepSeekCorpus c;
  c.home = (fs::path(o.root) / "home").string();
  for (int p = 0; p < o.projects; ++p) {
    c.projects.push_back((fs::path(o.root) / "work" / ("p" + std::to_string(p))).string());
    fs::create_directories(c.projects.back());
  }
  const fs::path dir = fs::path(c.home) / ".deepseek/sessions";
  const bool cached = fs::exists(fs::path(o.root) / "done");
  for (int i = 0; i < o.files; ++i) {
    // One generator per file, so a cached corpus is listed without redrawing.
    std::mt19937_64 frng(o.seed * 1000003 + static_cast<uint64_t>(i));
    // The second file gets the full largest size while the others are capped at half of it, so it
    // stands out: 20 MB against at most 10 MB by default.
    uint64_t size = i == 1 ? o.largest_bytes : SkewedSize(frng, o.median_bytes, o.largest_bytes / 2);
    const std::string id = UUID(frng);
    // The first big_project_sessions files go to project 0 and the rest are spread at random over
    // the others: by default 1700 files over 19 projects, about 89 each. At least two projects are
    // needed once there are more files than that share, or the modulus is zero.
    const int project = i < o.big_project_sessions ? 0 : 1 + static_cast<int>(frng() % (o.projects - 1));
    fs::path f = dir / (id + ".json");
    if (!cached) Write(f, DeepSeekSession(frng, size, id, c.projects[project]));
    uint64_t bytes = fs::file_size(f);
    c.files.push_back(f.string());
    c.bytes += bytes;
    c.largest_file = std::max(c.largest_file, bytes);
    if (project == 0) {
      c.big_project_files.push_back(f.string());
      c.big_project_bytes += bytes;
    }
  }
  // Written last, so an interrupted run leaves no marker and the next one writes every file again
  // under the same names.
  if (!cached) Write(fs::path(o.root) / "done", "");
  return c;
}

namespace {

// Builds one JSONL record. `extra` is spliced in as it is, so it must be empty or start with a
// comma and hold valid JSON members.
std::string Step(int64_t index, const char* type, const std::string& extra) {
  return "{\"step_index\":" + std::to_string(index) + ",\"type\":\"" + type +
         "\",\"created_at\":\"2026-04-01T10:00:00Z\"" + extra + "}\n";
}

std::string Quoted(const std::string& s) {
  std::string out;
  encoding::AppendQuoted(out, s, false);
  return out;
}

// A turn is one prompt and up to three rounds of planner response, command output and file view.
// The size is checked before each round, so the transcript can pass the target by about one round,
// some 15 KB. All steps share one counter, so a full first turn has indexes 0 to 9.
std::string AntigravityTranscript(std::mt19937_64& rng, uint64_t target, const std::string& ws) {
  std::string out;
  int64_t i = 0;
  while (out.size() < target) {
    out += Step(i++, "USER_INPUT",
                ",\"source\":\"USER_EXPLICIT\",\"content\":" +
                    Quoted("<USER_REQUEST>" + Words(rng, 20) + "</USER_REQUEST><ADDITIONAL_METADATA>x</ADDITIONAL_METADATA>"));
    for (int k = 0; k < 3 && out.size() < target; ++k) {
      out += Step(i++, "PLANNER_RESPONSE",
                  ",\"thinking\":" + Quoted(Words(rng, 40)) + ",\"content\":" + Quoted(Words(rng, 30)) +
                      ",\"tool_calls\":[{\"name\":\"run_command\",\"args\":{\"CommandLine\":\"go test ./...\",\"Cwd\":" +
                      Quoted(ws) + "}},{\"name\":\"view_file\",\"args\":{\"AbsolutePath\":" +
                      Quoted("file://" + ws + "/src/" + Words(rng, 1) + ".go") + "}}]");
      out += Step(i++, "RUN_COMMAND", ",\"status\":\"DONE\",\"content\":" + Quoted("\t\tCreated At: now\n" + Output(rng, 6000)));
      out += Step(i++, "VIEW_FILE", ",\"content\":" + Quoted(Output(rng, 9000)));
    }
  }
  return out;
}

}  // namespace

AntigravityCorpus WriteAntigravityCorpus(const AntigravityCorpusOptions& o) {
  std::mt19937_64 rng(o.seed);
  AntigravityCorpus c;
  c.home = (fs::path(o.root) / "home").string();
  const fs::path store = fs::path(c.home) / ".gemini/antigravity-cli";
  const bool cached = fs::exists(fs::path(o.root) / "done");
  std::vector<std::string> project_ids;
  for (int p = 0; p < o.projects; ++p) {
    c.projects.push_back((fs::path(o.root) / "work" / ("p" + std::to_string(p))).string());
    fs::create_directories(c.projects.back());
    project_ids.push_back(UUID(rng));
    if (!cached) {
      Write(fs::path(c.home) / ".gemini/config/projects" / (project_ids.back() + ".json"),
            "{\"id\":\"" + project_ids.back() + "\",\"name\":\"p\",\"projectResources\":{\"resources\":[{\"folderUri\":\"file://" +
                c.projects.back() + "\"}]}}\n");
    }
  }
  std::vector<int> project_of;
  std::vector<std::pair<uint64_t, std::string>> sizes;
  for (int i = 0; i < o.conversations; ++i) {
    // Neighbouring seeds share no session generator until a corpus exceeds 1000003 conversations;
    // seed 42 starts at 42000126.
    std::mt19937_64 frng(o.seed * 1000003 + static_cast<uint64_t>(i));
    const std::string id = UUID(frng);
    const int p = static_cast<int>(frng() % o.projects);
    uint64_t size = SkewedSize(frng, o.median_bytes, 20 << 20);
    fs::path t = store / "brain" / id / ".system_generated/logs/transcript_full.jsonl";
    if (!cached) {
      Write(t, AntigravityTranscript(frng, size, c.projects[p]));
      // Drawn after the transcript, so the task log of every fourth conversation does not alter
      // the transcript's content.
      if (i % 4 == 0) Write(store / "brain" / id / ".system_generated/tasks/task-3.log", Output(frng, 2000));
    }
    c.conversation_ids.push_back(id);
    c.transcripts.push_back(t.string());
    project_of.push_back(p);
    uint64_t bytes = fs::file_size(t);
    c.transcript_bytes += bytes;
    sizes.emplace_back(bytes, id);
  }
  std::sort(sizes.begin(), sizes.end());
  // Sorted by size on disk, ties by ID; with 1000 conversations this takes index 500. There must
  // be at least one conversation.
  c.median_conversation = sizes[sizes.size() / 2].second;
  if (!cached) {
    // Logs: mostly noise, with project and conversation lines now and then.
    std::string log;
    int file = 0;
    uint64_t written = 0;
    size_t next = 0;
    // Only flushed bytes count, and the loop can end only right after a flush, so no text is left
    // over. With 50 MB asked for, 13 files of just over 4 MB are written.
    while (written < o.log_bytes) {
      log += "I0401 10:00:00.000000 server.go:42] " + Words(rng, 12) + "\n";
      // About one noise line in 40 is followed by the next conversation's project and ID, each
      // conversation named at most once. A thousand of them are used up after roughly 40000 noise
      // lines; the rest is pure noise.
      if (rng() % 40 == 0 && next < c.conversation_ids.size()) {
        log += "I0401 project: using project p (id=" + project_ids[project_of[next]] + ")\n";
        log += "I0401 Created conversation " + c.conversation_ids[next] + "\n";
        ++next;
      }
      if (log.size() > (4 << 20)) {
        Write(store / "log" / ("cli-" + std::to_string(file++) + ".log"), log);
        written += log.size();
        log.clear();
      }
    }
    std::string history;
    for (int i = 0; i < o.history_lines; ++i) {
      // Picked at random, so a conversation may recur or be absent; the workspace comes from the
      // same pick, so both fields agree.
      size_t k = rng() % c.conversation_ids.size();
      history += "{\"display\":" + Quoted(Words(rng, 15)) + ",\"timestamp\":1775037600000,\"workspace\":" +
                 Quoted(c.projects[project_of[k]]) + ",\"conversationId\":\"" + c.conversation_ids[k] + "\"}\n";
    }
    Write(store / "history.jsonl", history);
    sqlite3* db = nullptr;
    sqlite3_open((store / "conversation_summaries.db").c_str(), &db);
    // One transaction around all the inserts spares a commit for each row.
    sqlite3_exec(db, "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO conversation_summaries VALUES (?, ?, ?)", -1, &st, nullptr);
    for (const auto& id : c.conversation_ids) {
      std::string title = Words(rng, 6), preview = Words(rng, 20);
      // SQLITE_TRANSIENT makes SQLite copy the text at once, so the bindings do not depend on
      // title and preview, which die with each iteration.
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, preview.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      // A stepped statement must be reset before it can be bound again.
      sqlite3_reset(st);
    }
    // Finalized before the close, because sqlite3_close refuses a connection with open statements.
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    Write(fs::path(o.root) / "done", "");
  }
  // Measured on disk for new and cached stores alike. The iterator throws if the log folder is
  // absent, so log_bytes must not be zero when the store is written.
  for (const auto& e : fs::directory_iterator(store / "log")) c.log_bytes += fs::file_size(e.path());
  c.history_bytes = fs::file_size(store / "history.jsonl");
  return c;
}

}  // namespace vellumark::bench
