// The terminal agents whose stores are plain files, through the real binary
// (their `check` is in check_agents_test.cpp): `run` (the agent's exit status passed through, what it wrote
// saved), `sync`, `list`, `reindex` (then a full-text hit in the index),
// and `resume --session` from a Claude Code session into the agent and
// back (their `watch` is in watch_agents_test.cpp). One row per agent; fake
// agent scripts first on a temporary PATH stand in for the agents.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::CanonicalProject;
using testing::Contains;
using testing::Lines;
using testing::ProjectHistoryFileCount;
using testing::ProjectHistoryText;
using testing::RunCLI;
using testing::TestEnv;

// One agent as the tests drive it.
struct Agent {
  std::string id;
  std::string command;  // the program on PATH
  std::string version;  // its answer to --version
  std::string session_id;
  // Where a session of the project lands in the store (a file, or a
  // directory for stores that keep one per session), and its content
  // written there.
  std::function<fs::path(TestEnv&)> session_path;
  std::function<void(TestEnv&, const fs::path&)> write_session;
  // Shell run by the fake agent after it wrote the session, e.g. records
  // the agent keeps beside it.
  std::string after_write;
  std::string run_text;                 // what the history holds after `run`
  std::string word;                     // a word of the first prompt, found by the index
  std::vector<std::string> sync_texts;  // more of what `sync` writes
  std::vector<std::string> sync_never;  // what it leaves out
  std::vector<std::string> list_texts;  // more of what `list --json` shows
  // Resuming into the agent: the argument naming the session, a shell
  // fragment that appends a user prompt saying "$CONT" to the session "$id",
  // and the file the resume wrote, given its new ID. When the agent cannot
  // be a resume target, the refusal instead.
  std::string resume_flag;
  std::function<std::string(TestEnv&)> continue_script;
  std::function<fs::path(TestEnv&, const std::string&)> resumed_file;
  std::string resume_refusal;
  // Variables the fake records, and checks of what a test saw.
  std::string recorded_var;
  std::function<void(TestEnv&)> setup;
  std::function<void(TestEnv&)> check_run;
  std::function<void(TestEnv&, const std::string&)> check_resumed;
};

// ---- The sessions ----

// The real Pi session with two tool calls, recorded in the test's project.
void WritePiSession(TestEnv& env, const fs::path& at) {
  const char* name = "qiaolei81_copilot-session-viewer__2026-05-26T16-18-32-363Z_37ec159c-8560-46fe-ba6c-672dff3527fd.jsonl";
  std::string text = testing::ReadFile(testing::FixturesDir() / "pi" / name);
  std::string rest = text.substr(text.find('\n') + 1);
  std::string header = R"({"type":"session","version":3,"id":"37ec159c-8560-46fe-ba6c-672dff3527fd",)"
                       R"("timestamp":"2026-05-26T16:18:32.363Z","cwd":")" + CanonicalProject(env) + "\"}\n";
  testing::WriteFile(at, header + rest);
}

fs::path PiDir(TestEnv& env) {
  return env.home() / ".pi/agent/sessions" / providers::piagent::EncodeCwd(CanonicalProject(env));
}

// The real Qwen Code chat, recorded in the test's project.
void WriteQwenSession(TestEnv& env, const fs::path& at) {
  std::string text = testing::ReadFile(testing::FixturesDir() / "qwen-code/Piebald-AI_splitrail__qwen_code.jsonl");
  const std::string recorded = "\"cwd\":\"/tmp/qwentest\"";
  for (size_t pos; (pos = text.find(recorded)) != std::string::npos;) {
    text.replace(pos, recorded.size(), "\"cwd\":\"" + CanonicalProject(env) + "\"");
  }
  testing::WriteFile(at, text);
}

fs::path QwenDir(TestEnv& env) {
  return env.home() / ".qwen/projects" / providers::qwencode::SanitizeQwenCwd(CanonicalProject(env)) / "chats";
}

constexpr const char* kGrokID = "5b0c7d2e-1f3a-4c5b-8d6e-7f8091a2b3c4";

fs::path GrokGroup(TestEnv& env) {
  return env.home() / ".grok/sessions" / providers::grokbuild::EncodeCwdDirname(CanonicalProject(env));
}

// A Grok Build session of the project, laid out as a directory.
void WriteGrokSession(TestEnv& env, const fs::path& dir) {
  fs::create_directories(dir);
  testing::WriteFile(dir / "summary.json", R"({"info":{"id":")" + std::string(kGrokID) + R"(","cwd":")" + CanonicalProject(env) +
                                               R"("},"generated_title":"Greeter fix",)"
                                               R"("created_at":"2026-03-01T10:00:00Z","updated_at":"2026-03-01T10:05:00Z"})");
  testing::WriteFile(dir / "chat_history.jsonl",
                     R"({"type":"system","content":"You are Grok."})"
                     "\n"
                     R"({"type":"user","content":[{"type":"text","text":"<user_query>Please repair the greeter module</user_query>"}],"prompt_index":0})"
                     "\n"
                     R"({"type":"assistant","content":"Reading it first.","model_id":"grok-code","tool_calls":[{"id":"call-1","name":"read_file","arguments":"{\"target_file\":\"greet.py\"}"}]})"
                     "\n"
                     R"({"type":"tool_result","tool_call_id":"call-1","content":"hello world"})"
                     "\n"
                     R"({"type":"assistant","content":"The greeter now says hello.","model_id":"grok-code"})"
                     "\n");
}

constexpr const char* kMuseID = "7c6d5e4f-3a2b-4c1d-9e8f-0a1b2c3d4e5f";

// Today's day directory of the Muse Code store, where a new session lands.
fs::path MuseToday(TestEnv& env) { return env.home() / ".local/share/muse/sessions" / testing::LocalDayPath(); }

std::string MuseLine(int seq, const std::string& type, const std::string& payload) {
  return R"({"schema_version":1,"id":"r)" + std::to_string(seq) + R"(","stream":{"kind":"session","id":")" + kMuseID +
         R"("},"sequence":)" + std::to_string(seq) + R"(,"recorded_at":)" + std::to_string(1772359200000000LL + seq * 1000) +
         R"(,"record_type":"event","payload_type":")" + type + R"(","payload":)" + payload + "}\n";
}

std::string MuseRun(int seq, const std::string& event) {
  return MuseLine(seq, "runtime.session", R"({"kind":"run","run_id":"run1","event":)" + event + "}");
}

// A Muse Code session of the project: metadata, one prompt, a tool call with
// its result, a reply and the end of the run.
void WriteMuseSession(TestEnv& env, const fs::path& at) {
  testing::WriteFile(
      at, MuseLine(1, "runtime.session.metadata",
                   R"({"kind":"metadata","record":{"workspace_root":")" + CanonicalProject(env) +
                       R"(","provider_id":"meta","model_id":"muse-1","build":{"semver":"0.4.2"}}})") +
              MuseRun(2, R"({"kind":"started","prompt":"Tidy the parser module please","message_id":"m1"})") +
              MuseRun(3, R"({"kind":"assistant_tool_calls_committed","message_id":"m2","tool_calls":[{"call_id":"c1","name":"read_file","args":"{\"path\":\"parser.c\"}"}]})") +
              MuseRun(4, R"({"kind":"tool_result_batch_committed","results":[{"tool_call_id":"c1","text":"Read text file parser.c\nint main;"}]})") +
              MuseRun(5, R"({"kind":"assistant_message_committed","message_id":"m3","text":"The parser is tidy now."})") +
              MuseRun(6, R"({"kind":"model_completed","usage":{"input_tokens":12,"output_tokens":7}})") +
              MuseRun(7, R"({"kind":"terminal","terminal":"completed"})"));
}

constexpr const char* kDeepSeekID = "7d3f5a51-2b6c-4f0e-9a8d-1c2b3a4d5e6f";

fs::path DeepSeekStore(TestEnv& env) { return env.home() / ".deepseek/sessions"; }

void WriteDeepSeekSession(TestEnv& env, const fs::path& at) {
  testing::WriteFile(
      at, "{\n  \"schema_version\": 1,\n  \"metadata\": {\n    \"id\": \"" + std::string(kDeepSeekID) +
              "\",\n    \"title\": \"Greeter\",\n    \"created_at\": \"2026-05-01T10:00:00.000000Z\",\n"
              "    \"updated_at\": \"2026-05-01T10:05:00.000000Z\",\n    \"model\": \"deepseek-v4\",\n"
              "    \"workspace\": \"" + CanonicalProject(env) + "\",\n    \"mode\": \"agent\"\n  },\n  \"messages\": [\n"
              "    {\"role\": \"user\", \"content\": [{\"type\": \"text\", \"text\": \"<turn_meta>m</turn_meta>\"},"
              " {\"type\": \"text\", \"text\": \"Write the zebrafish greeter\"}]},\n"
              "    {\"role\": \"assistant\", \"content\": [{\"type\": \"tool_use\", \"id\": \"t1\", \"name\": \"exec_shell\","
              " \"input\": {\"command\": \"ls\"}}]},\n"
              "    {\"role\": \"user\", \"content\": [{\"type\": \"tool_result\", \"tool_use_id\": \"t1\", \"content\": \"a.go\"}]},\n"
              "    {\"role\": \"assistant\", \"content\": [{\"type\": \"text\", \"text\": \"Done.\"}]}\n  ],\n"
              "  \"system_prompt\": \"\"\n}\n");
}

constexpr const char* kConv = "5c0ffee0-1234-4abc-8def-0123456789ab";

fs::path AntigravityRoot(TestEnv& env) { return env.home() / ".gemini/antigravity-cli"; }

// A transcript with a prompt, a planner step with one call and its result;
// the project comes from the history file.
void WriteAntigravityTranscript(TestEnv&, const fs::path& at) {
  testing::WriteFile(at, R"({"step_index":0,"source":"USER_EXPLICIT","type":"USER_INPUT","created_at":"2026-03-01T09:00:00Z","content":"<USER_REQUEST>Teach the narwhal parser</USER_REQUEST>"}
{"step_index":1,"type":"PLANNER_RESPONSE","created_at":"2026-03-01T09:00:01Z","content":"Reading it.","tool_calls":[{"name":"run_command","args":{"CommandLine":"ls"}}]}
{"step_index":2,"type":"RUN_COMMAND","created_at":"2026-03-01T09:00:02Z","content":"parser.go"}
)");
}

fs::path AntigravityTranscript(TestEnv& env) {
  return AntigravityRoot(env) / "brain" / kConv / ".system_generated/logs/transcript_full.jsonl";
}

// The file in dir whose name ends in suffix.
fs::path FileEndingIn(const fs::path& dir, const std::string& suffix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) return e.path();
  }
  return dir / ("<none ending in " + suffix + ">");
}

std::vector<Agent> Agents() {
  std::vector<Agent> out;
  {
    Agent a;
    a.id = "pi", a.command = "pi", a.version = "1.2.3";
    a.session_id = "37ec159c-8560-46fe-ba6c-672dff3527fd";
    a.session_path = [](TestEnv& env) {
      return PiDir(env) / "2026-05-26T16-18-32-363Z_37ec159c-8560-46fe-ba6c-672dff3527fd.jsonl";
    };
    a.write_session = WritePiSession;
    a.run_text = a.session_id, a.word = "greeter";
    a.resume_flag = "--session-id";
    a.continue_script = [](TestEnv& env) {
      return "f=$(ls '" + PiDir(env).string() + "'/*_\"$id\".jsonl | head -n1)\n"
             "last=$(tail -n1 \"$f\" | sed 's/.*\"id\":\"\\([^\"]*\\)\".*\"type\":\"message\".*/\\1/')\n"
             "printf '{\"id\":\"cont-1\",\"message\":{\"content\":\"%s\",\"role\":\"user\"},\"parentId\":\"%s\","
             "\"timestamp\":\"2030-01-01T00:00:00.000Z\",\"type\":\"message\"}\\n' \"$CONT\" \"$last\" >> \"$f\"\n";
    };
    a.resumed_file = [](TestEnv& env, const std::string& id) { return FileEndingIn(PiDir(env), "_" + id + ".jsonl"); };
    out.push_back(a);
  }
  {
    Agent a;
    a.id = "qwen", a.command = "qwen", a.version = "1.2.3";
    a.session_id = "69f0814a-8bfc-4c8e-93d3-05757f17b96f";
    a.session_path = [](TestEnv& env) { return QwenDir(env) / "69f0814a-8bfc-4c8e-93d3-05757f17b96f.jsonl"; };
    a.write_session = WriteQwenSession;
    a.run_text = a.session_id, a.word = "files";
    a.resume_flag = "--resume";
    a.continue_script = [](TestEnv& env) {
      return "f='" + QwenDir(env).string() + "'/\"$id.jsonl\"\n"
             "printf '{\"uuid\":\"cont-1\",\"sessionId\":\"%s\",\"timestamp\":\"2030-01-01T00:00:00.000Z\",\"type\":\"user\","
             "\"message\":{\"role\":\"user\",\"parts\":[{\"text\":\"%s\"}]}}\\n' \"$id\" \"$CONT\" >> \"$f\"\n";
    };
    a.resumed_file = [](TestEnv& env, const std::string& id) { return QwenDir(env) / (id + ".jsonl"); };
    out.push_back(a);
  }
  {
    Agent a;
    a.id = "grok", a.command = "grok", a.version = "grok 0.9.1";
    a.session_id = kGrokID;
    a.session_path = [](TestEnv& env) { return GrokGroup(env) / kGrokID; };
    a.write_session = WriteGrokSession;
    a.run_text = "The greeter now says hello.", a.word = "greeter";
    a.sync_texts = {"repair the greeter"};
    a.list_texts = {"Greeter fix"};
    a.resume_flag = "--resume";
    a.continue_script = [](TestEnv& env) {
      return "printf '{\"type\":\"user\",\"content\":\"<user_query>%s</user_query>\"}\\n' \"$CONT\" >> "
             "\"$GROK_HOME/sessions/" + providers::grokbuild::EncodeCwdDirname(CanonicalProject(env)) +
             "/$id/chat_history.jsonl\"\n";
    };
    a.resumed_file = [](TestEnv& env, const std::string& id) { return GrokGroup(env) / id / "chat_history.jsonl"; };
    // A relative store root reaches the agent absolute, once.
    a.recorded_var = "GROK_HOME";
    a.setup = [](TestEnv& env) { env.SetEnv("GROK_HOME", " ../home/.grok "); };
    a.check_run = [](TestEnv& env) {
      EXPECT_EQ(Lines(testing::ReadFile(env.root() / "grok-env")).back(),
                "GROK_HOME=" + (env.root() / "home/.grok").string());
    };
    // A new session directory with an owner-only summary.
    a.check_resumed = [](TestEnv& env, const std::string& id) {
      const fs::path dir = GrokGroup(env) / id;
      EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
      EXPECT_EQ(fs::status(dir / "summary.json").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    };
    out.push_back(a);
  }
  {
    Agent a;
    a.id = "muse", a.command = "muse", a.version = "muse 0.4.2";
    a.session_id = kMuseID;
    a.session_path = [](TestEnv& env) { return MuseToday(env) / kMuseID / "session.jsonl"; };
    a.write_session = WriteMuseSession;
    a.run_text = "The parser is tidy now.", a.word = "parser";
    a.sync_texts = {"Tidy the parser"};
    a.resume_flag = "resume";
    a.continue_script = [](TestEnv&) {
      return "f=$(ls \"$XDG_DATA_HOME\"/muse/sessions/*/*/*/\"$id\"/session.jsonl | head -n1)\n"
             "printf '{\"id\":\"x1\",\"recorded_at\":1900000000000000,\"payload_type\":\"runtime.session\","
             "\"payload\":{\"kind\":\"run\",\"run_id\":\"r9\",\"event\":{\"kind\":\"started\",\"prompt\":\"%s\"}}}\\n' "
             "\"$CONT\" >> \"$f\"\n";
    };
    a.resumed_file = [](TestEnv& env, const std::string& id) { return MuseToday(env) / id / "session.jsonl"; };
    out.push_back(a);
  }
  {
    Agent a;
    a.id = "deepseek", a.command = "deepseek", a.version = "deepseek-tui 0.9.0";
    a.session_id = kDeepSeekID;
    a.session_path = [](TestEnv& env) { return DeepSeekStore(env) / (std::string(kDeepSeekID) + ".json"); };
    a.write_session = WriteDeepSeekSession;
    a.run_text = "zebrafish", a.word = "zebrafish";
    a.sync_never = {"turn_meta"};
    a.resume_flag = "--resume";
    a.continue_script = [](TestEnv&) {
      return "sed -i \"s/^  \\]\\$/    ,{\\\"content\\\":[{\\\"text\\\":\\\"$CONT\\\",\\\"type\\\":\\\"text\\\"}],"
             "\\\"role\\\":\\\"user\\\"}\\n  ]/\" \"$HOME/.deepseek/sessions/$id.json\"\n";
    };
    a.resumed_file = [](TestEnv& env, const std::string& id) { return DeepSeekStore(env) / (id + ".json"); };
    out.push_back(a);
  }
  {
    Agent a;
    a.id = "antigravity", a.command = "agy", a.version = "agy 1.4.0";
    a.session_id = kConv;
    a.session_path = AntigravityTranscript;
    a.write_session = WriteAntigravityTranscript;
    // The agent records the conversation under the directory it ran in.
    a.after_write = std::string("printf '{\"conversationId\":\"") + kConv +
                    "\",\"workspace\":\"%s\",\"timestamp\":1}\\n' \"$PWD\" >> \"$HOME/.gemini/antigravity-cli/history.jsonl\"\n";
    a.run_text = "narwhal", a.word = "narwhal";
    a.sync_texts = {"parser.go"};
    a.resume_refusal = "Antigravity CLI can't be a resume target";
    out.push_back(a);
  }
  return out;
}

// ---- The fakes ----

// The fake agent: records its arguments, directory and the variable the row
// names, answers the version probe, copies $FAKE_SRC to $FAKE_DST when set,
// continues a resumed session with the prompt $CONT, then exits with
// $FAKE_EXIT. A fake `claude` records its arguments too.
void InstallFakes(TestEnv& env, const Agent& a) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  std::string script = "#!/bin/sh\n"
                       "echo \"$@\" >> '" + (env.root() / (a.command + "-args")).string() + "'\n";
  if (!a.recorded_var.empty()) {
    script += "echo \"" + a.recorded_var + "=$" + a.recorded_var + "\" >> '" +
              (env.root() / (a.command + "-env")).string() + "'\n";
  }
  script += "case \"$1\" in --version) echo '" + a.version + "'; exit 0;; esac\n"
            "pwd >> '" + (env.root() / (a.command + "-dirs")).string() + "'\n"
            "if [ -n \"$FAKE_SRC\" ]; then\n"
            "  mkdir -p \"$(dirname \"$FAKE_DST\")\"; cp -R \"$FAKE_SRC\" \"$FAKE_DST\"\n" + a.after_write +
            "fi\n";
  if (!a.resume_flag.empty()) {
    script += "id=''\n"
              "while [ $# -gt 0 ]; do if [ \"$1\" = '" + a.resume_flag + "' ]; then id=\"$2\"; fi; shift; done\n"
              "if [ -n \"$id\" ] && [ -n \"$CONT\" ]; then\n" + a.continue_script(env) + "fi\n";
  }
  script += "exit ${FAKE_EXIT:-0}\n";
  testing::WriteScript(bin / a.command, script);
  testing::WriteScript(bin / "claude", "#!/bin/sh\n"
                                       "echo \"$@\" >> '" + (env.root() / "claude-args").string() + "'\n"
                                       "case \"$1\" in --version|-v) echo '2.0.31 (Claude Code)'; exit 0;; esac\n"
                                       "exit 0\n");
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

// The agent's launches, without its version probes.
std::vector<std::string> Runs(TestEnv& env, const std::string& command) {
  std::vector<std::string> out;
  fs::path f = env.root() / (command + "-args");
  if (!fs::exists(f)) return out;
  for (auto& l : Lines(testing::ReadFile(f))) {
    if (l != "--version" && l != "-v") out.push_back(l);
  }
  return out;
}

std::vector<sessionindex::Session> IndexSearch(const std::string& word) {
  auto path = sessionindex::DefaultPath();
  EXPECT_TRUE(path.ok());
  auto store = sessionindex::Store::OpenReader(*path);
  EXPECT_TRUE(store.ok()) << store.error().Text();
  if (!store.ok()) return {};
  auto rows = (*store)->Search(word, "");
  EXPECT_TRUE(rows.ok()) << rows.error().Text();
  return rows.ok() ? *rows : std::vector<sessionindex::Session>{};
}

// Whether text names source as the session it was resumed from (compact or
// indented JSON).
bool NamesSource(const std::string& text, const std::string& source) {
  return Contains(text, "\"vellumarkSourceSessionId\":\"" + source + "\"") ||
         Contains(text, "\"vellumarkSourceSessionId\": \"" + source + "\"");
}

// Test names and failures show the agent, not the row's bytes.
void PrintTo(const Agent& a, std::ostream* os) { *os << a.id; }

class TerminalAgentTest : public ::testing::TestWithParam<Agent> {};

TEST_P(TerminalAgentTest, RunSyncListReindexAndResume) {
  const Agent& a = GetParam();
  TestEnv env;
  InstallFakes(env, a);
  if (a.setup) a.setup(env);

  // `run`: the agent, started without arguments in the project, writes its
  // session and exits 3; the session is saved and the status passed through.
  fs::path src = env.root() / "session-src";
  a.write_session(env, src);
  env.SetEnv("FAKE_SRC", src.string());
  env.SetEnv("FAKE_DST", a.session_path(env).string());
  env.SetEnv("FAKE_EXIT", "3");
  auto run = RunCLI(env, {"run", a.id, "--no-cloud-sync"});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_EQ(Runs(env, a.command), std::vector<std::string>{""});
  EXPECT_EQ(testing::ReadFile(env.root() / (a.command + "-dirs")), CanonicalProject(env) + "\n");
  EXPECT_EQ(ProjectHistoryFileCount(env), 1u);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), a.run_text)) << run.err;
  if (a.check_run) a.check_run(env);
  env.SetEnv("FAKE_SRC", std::nullopt);
  env.SetEnv("FAKE_EXIT", std::nullopt);

  // `sync` writes the same history again from the store.
  fs::remove_all(env.project() / ".vellumark/history");
  auto sync = RunCLI(env, {"sync", a.id, "--no-cloud-sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_EQ(ProjectHistoryFileCount(env), 1u);
  const std::string history = ProjectHistoryText(env);
  EXPECT_TRUE(Contains(history, a.word));
  for (const auto& t : a.sync_texts) EXPECT_TRUE(Contains(history, t)) << t;
  for (const auto& t : a.sync_never) EXPECT_FALSE(Contains(history, t)) << t;

  auto list = RunCLI(env, {"list", a.id, "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, a.session_id)) << list.out;
  for (const auto& t : a.list_texts) EXPECT_TRUE(Contains(list.out, t)) << list.out;

  auto reindex = RunCLI(env, {"reindex"});
  EXPECT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  auto hits = IndexSearch(a.word);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Agent, a.id);
  EXPECT_EQ(hits[0].SessionID, a.session_id);

  if (!a.resume_refusal.empty()) {
    auto into = RunCLI(env, {"resume", a.id, "--session", a.session_id, "--no-cloud-sync"});
    EXPECT_NE(into.status, 0);
    EXPECT_TRUE(Contains(into.out + into.err, a.resume_refusal)) << into.out << into.err;
    return;
  }

  // Into the agent from a Claude Code session: reconstructed into the
  // agent's store, launched with its resume option, and what the agent
  // adds is saved.
  const std::string claude_id = "06090cb1-3e64-433a-bc7e-a621c0f596d2";
  fs::path claude_dir = env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(CanonicalProject(env));
  fs::create_directories(claude_dir);
  // The real Claude Code session, recorded in this project.
  std::string claude_text = testing::ReadFile(
      testing::FixturesDir() / "claude-code/kvsankar_agent-history__real_sessions__claude__session-01.jsonl");
  const std::string recorded = "\"cwd\":\"/tmp/agent-history-real-agent/claude/workspace\"";
  for (size_t at; (at = claude_text.find(recorded)) != std::string::npos;) {
    claude_text.replace(at, recorded.size(), "\"cwd\":\"" + CanonicalProject(env) + "\"");
  }
  testing::WriteFile(claude_dir / (claude_id + ".jsonl"), claude_text);
  ASSERT_EQ(RunCLI(env, {"reindex"}).status, 0);
  const std::string cont = "continued in " + a.id;
  env.SetEnv("CONT", cont);
  auto into = RunCLI(env, {"resume", a.id, "--session", claude_id, "--no-cloud-sync"});
  ASSERT_EQ(into.status, 0) << into.out << into.err;
  auto runs = Runs(env, a.command);
  ASSERT_FALSE(runs.empty());
  ASSERT_EQ(runs.back().rfind(a.resume_flag + " ", 0), 0u) << runs.back();
  const std::string new_id = runs.back().substr(a.resume_flag.size() + 1);
  EXPECT_NE(new_id, claude_id);
  std::string resumed = testing::ReadFile(a.resumed_file(env, new_id));
  EXPECT_TRUE(NamesSource(resumed, claude_id)) << resumed;
  EXPECT_TRUE(Contains(resumed, cont)) << resumed;
  if (a.check_resumed) a.check_resumed(env, new_id);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), cont));

  // And back: the agent's own session resumed in Claude Code.
  auto back = RunCLI(env, {"resume", "claude", "--session", a.session_id, "--no-cloud-sync"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  auto claude_runs = Runs(env, "claude");
  ASSERT_FALSE(claude_runs.empty());
  ASSERT_EQ(claude_runs.back().rfind("--resume ", 0), 0u) << claude_runs.back();
  std::string transcript = testing::ReadFile(claude_dir / (claude_runs.back().substr(9) + ".jsonl"));
  EXPECT_TRUE(NamesSource(transcript, a.session_id));
  EXPECT_TRUE(Contains(transcript, a.word));
}

INSTANTIATE_TEST_SUITE_P(Agents, TerminalAgentTest, ::testing::ValuesIn(Agents()),
                         [](const ::testing::TestParamInfo<Agent>& i) { return i.param.id; });

}  // namespace
}  // namespace vellumark
