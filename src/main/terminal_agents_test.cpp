// The terminal agents whose fake writes a session of the project into the
// agent's own store (a prepared session copied into Pi's, Qwen Code's, Grok
// Build's, Muse Code's, DeepSeek TUI's and Antigravity CLI's files; OpenCode's
// database and Droid's session files written by fakes of their own), through
// the real binary: `run` (the agent's exit status passed through, what it
// wrote saved, a resume ID that reads as an option refused), `sync`, `list`,
// `reindex` (then a full-text hit in the index, with the session's origin),
// and `resume --session` from a Claude Code session into the agent and back
// (their `check` is in check_agents_test.cpp, their `watch` in
// watch_agents_test.cpp). One row per agent; fakes first on a temporary PATH
// stand in for the agents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>

#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/droidcli/store.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/providers/opencode/testutil_test.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
namespace opencode = providers::opencode;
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
  // written there for the copying fake to place.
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
  // A fake of the agent's own that writes its session itself ("continued
  // in <agent>", "done in <agent>") in place of the copying script: it puts
  // itself first on PATH, logs its arguments to <root>/<command>-args, its
  // directory to <command>-dirs when records_dir, and exits with the status
  // in exit_var.
  std::function<void(TestEnv&)> install;
  bool records_dir = true;
  std::string exit_var = "FAKE_EXIT";
  // The agent refuses a resume ID that reads as an option before it starts.
  bool refuses_option_id = false;
  // Resuming into the agent: its starts (the last one naming the new
  // session), checked beside it, and cases of this agent alone after it.
  size_t resume_starts = 1;
  std::function<void(TestEnv&, const std::vector<std::string>& starts)> check_resume_starts;
  std::function<void(TestEnv&)> more_resume_into;
  // The resumed session resumes in the agent itself rather than in Claude
  // Code.
  bool resumes_back_in_place = false;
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

// The agent's launches, without its version probes.
std::vector<std::string> Runs(TestEnv& env, const std::string& command);

const std::string kClaudeID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";

fs::path ClaudeDir(TestEnv& env) {
  return env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(CanonicalProject(env));
}

// The real Claude Code session, recorded in this project.
void WriteClaudeSession(TestEnv& env) {
  std::string text = testing::ReadFile(testing::FixturesDir() /
                                       "claude-code/kvsankar_agent-history__real_sessions__claude__session-01.jsonl");
  const std::string recorded = "\"cwd\":\"/tmp/agent-history-real-agent/claude/workspace\"";
  for (size_t at; (at = text.find(recorded)) != std::string::npos;) {
    text.replace(at, recorded.size(), "\"cwd\":\"" + CanonicalProject(env) + "\"");
  }
  testing::WriteFile(ClaudeDir(env) / (kClaudeID + ".jsonl"), text);
}

constexpr const char* kDroidID = "0190b2c4-1e2f-7a3b-8c4d-5e6f7a8b9c0d";

fs::path DroidDir(TestEnv& env) {
  return env.home() / ".factory/sessions" / providers::droidcli::ProjectPathToSessionDirName(CanonicalProject(env));
}

// OpenCode: the fake built with the tests writes its database.
Agent OpenCode() {
  Agent a;
  a.id = "opencode", a.command = "opencode";
  a.session_id = "ses_0000000000fakeNewSession01";
  a.install = [](TestEnv& env) {
    env.SetEnv("PATH", opencode::testutil::FakeBinDir().string() + ":" + std::getenv("PATH"));
    env.SetEnv("FAKE_OPENCODE_LOG", (env.root() / "opencode-args").string());
  };
  a.records_dir = false;
  a.exit_var = "FAKE_OPENCODE_EXIT";
  a.refuses_option_id = true;
  a.run_text = "done in opencode", a.word = "continued";
  a.sync_texts = {"continued in opencode"};
  // Staged, imported, launched on the new ID, the staged file removed.
  a.resume_flag = "--session";
  a.resume_starts = 2;
  a.check_resume_starts = [](TestEnv& env, const std::vector<std::string>& starts) {
    EXPECT_EQ(starts[0].rfind("session import --directory " + CanonicalProject(env) + " ", 0), 0u) << starts[0];
  };
  a.check_resumed = [](TestEnv& env, const std::string& new_id) {
    EXPECT_FALSE(fs::exists(env.home() / ".cache/vellumark/opencode-import" / (new_id + ".json")));
    opencode::testutil::TestDB db(opencode::testutil::DefaultDBPath(env));
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT COUNT(*) FROM session_message WHERE session_id = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, new_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    EXPECT_GT(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
  };
  // A failed import stops the launch and keeps the staged file.
  a.more_resume_into = [](TestEnv& env) {
    fs::remove(env.root() / "opencode-args");
    env.SetEnv("FAKE_OPENCODE_IMPORT_STATUS", "4");
    auto failed = RunCLI(env, {"resume", "opencode", "--session", kClaudeID, "--no-cloud-sync"});
    EXPECT_NE(failed.status, 0);
    EXPECT_TRUE(Contains(failed.out + failed.err, "failed to import the reconstructed session into OpenCode"))
        << failed.out << failed.err;
    auto runs = Runs(env, "opencode");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].rfind("session import", 0), 0u);
    env.SetEnv("FAKE_OPENCODE_IMPORT_STATUS", std::nullopt);
  };
  return a;
}

// Droid: answers the probe in colour with a CR LF; otherwise starts (or
// with --resume continues) a session in the project's directory.
Agent Droid() {
  Agent a;
  a.id = "droid", a.command = "droid";
  a.session_id = kDroidID;
  a.install = [](TestEnv& env) {
    const fs::path bin = env.root() / "bin";
    testing::WriteScript(
        bin / "droid",
        "#!/bin/sh\n"
        "echo \"$@\" >> '" + (env.root() / "droid-args").string() + "'\n"
        "case \"$1\" in --version) printf '\\033[32mdroid 0.22.3\\033[0m\\r\\n'; exit 0;; esac\n"
        "pwd >> '" + (env.root() / "droid-dirs").string() + "'\n"
        "d='" + DroidDir(env).string() + "'\n"
        "mkdir -p \"$d\"\n"
        "id=''\n"
        "while [ $# -gt 0 ]; do if [ \"$1\" = --resume ]; then id=\"$2\"; fi; shift; done\n"
        "if [ -z \"$id\" ]; then id=" + std::string(kDroidID) + "\n"
        "  printf '{\"type\":\"session_start\",\"id\":\"%s\",\"cwd\":\"%s\"}\\n' \"$id\" \"$(pwd)\" > \"$d/$id.jsonl\"\n"
        "fi\n"
        "printf '{\"type\":\"message\",\"id\":\"u1\",\"timestamp\":\"2025-05-01T10:00:00Z\",\"message\":{\"role\":\"user\","
        "\"content\":[{\"type\":\"text\",\"text\":\"continued in droid\"}]}}\\n' >> \"$d/$id.jsonl\"\n"
        "printf '{\"type\":\"message\",\"id\":\"a1\",\"timestamp\":\"2025-05-01T10:00:01Z\",\"message\":{\"role\":"
        "\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"done in droid\"}]}}\\n' >> \"$d/$id.jsonl\"\n"
        "exit ${FAKE_EXIT:-0}\n");
  };
  a.refuses_option_id = true;
  a.run_text = "done in droid", a.word = "continued";
  a.sync_texts = {"continued in droid"};
  // Reconstructed into Droid's store, then `droid --resume <new id>`.
  a.resume_flag = "--resume";
  a.resumed_file = [](TestEnv& env, const std::string& id) { return DroidDir(env) / (id + ".jsonl"); };
  a.resumes_back_in_place = true;
  return a;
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
  out.push_back(OpenCode());
  out.push_back(Droid());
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
  testing::WriteScript(bin / "claude", "#!/bin/sh\n"
                                       "echo \"$@\" >> '" + (env.root() / "claude-args").string() + "'\n"
                                       "case \"$1\" in --version|-v) echo '2.0.31 (Claude Code)'; exit 0;; esac\n"
                                       "exit 0\n");
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  if (a.install) return a.install(env);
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
}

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
  if (a.write_session) {
    fs::path src = env.root() / "session-src";
    a.write_session(env, src);
    env.SetEnv("FAKE_SRC", src.string());
    env.SetEnv("FAKE_DST", a.session_path(env).string());
  }
  env.SetEnv(a.exit_var, "3");
  auto run = RunCLI(env, {"run", a.id, "--no-cloud-sync"});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_EQ(Runs(env, a.command), std::vector<std::string>{""});
  if (a.records_dir) {
    EXPECT_EQ(testing::ReadFile(env.root() / (a.command + "-dirs")), CanonicalProject(env) + "\n");
  }
  EXPECT_EQ(ProjectHistoryFileCount(env), 1u);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), a.run_text)) << run.err;
  if (a.check_run) a.check_run(env);
  env.SetEnv("FAKE_SRC", std::nullopt);
  env.SetEnv(a.exit_var, std::nullopt);

  // A resume ID that reads as an option is refused: the agent is not
  // started (a fresh session instead of the asked-for one would pass as a
  // resume). Given apart, the parser already refuses it; given attached, it
  // reaches the provider.
  if (a.refuses_option_id) {
    const size_t runs_before = Runs(env, a.command).size();
    auto refused = RunCLI(env, {"run", a.id, "--resume=-x", "--no-cloud-sync"});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err, a.id + ": invalid resume session id")) << refused.err;
    EXPECT_EQ(Runs(env, a.command).size(), runs_before);
  }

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
  EXPECT_EQ(hits[0].OriginCwd, CanonicalProject(env));

  if (!a.resume_refusal.empty()) {
    auto into = RunCLI(env, {"resume", a.id, "--session", a.session_id, "--no-cloud-sync"});
    EXPECT_NE(into.status, 0);
    EXPECT_TRUE(Contains(into.out + into.err, a.resume_refusal)) << into.out << into.err;
    return;
  }

  // Into the agent from a Claude Code session: reconstructed into the
  // agent's store, launched with its resume option, and what the agent
  // adds is saved.
  WriteClaudeSession(env);
  ASSERT_EQ(RunCLI(env, {"reindex"}).status, 0);
  const std::string cont = "continued in " + a.id;
  env.SetEnv("CONT", cont);
  const size_t runs_before = Runs(env, a.command).size();
  auto into = RunCLI(env, {"resume", a.id, "--session", kClaudeID, "--no-cloud-sync"});
  ASSERT_EQ(into.status, 0) << into.out << into.err;
  auto runs = Runs(env, a.command);
  ASSERT_EQ(runs.size(), runs_before + a.resume_starts);
  if (a.check_resume_starts) a.check_resume_starts(env, {runs.end() - a.resume_starts, runs.end()});
  ASSERT_EQ(runs.back().rfind(a.resume_flag + " ", 0), 0u) << runs.back();
  const std::string new_id = runs.back().substr(a.resume_flag.size() + 1);
  EXPECT_NE(new_id, kClaudeID);
  if (a.resumed_file) {
    std::string resumed = testing::ReadFile(a.resumed_file(env, new_id));
    EXPECT_TRUE(NamesSource(resumed, kClaudeID)) << resumed;
    EXPECT_TRUE(Contains(resumed, cont)) << resumed;
  }
  if (a.check_resumed) a.check_resumed(env, new_id);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), cont));
  if (a.more_resume_into) a.more_resume_into(env);

  if (a.resumes_back_in_place) {
    // The resumed session resumes in the agent itself.
    fs::remove(env.root() / (a.command + "-args"));
    ASSERT_EQ(RunCLI(env, {"reindex"}).status, 0);
    auto native = RunCLI(env, {"resume", a.id, "--session", new_id, "--no-cloud-sync"});
    ASSERT_EQ(native.status, 0) << native.out << native.err;
    EXPECT_EQ(Runs(env, a.command), std::vector<std::string>{a.resume_flag + " " + new_id});
    return;
  }
  // And back: the agent's own session resumed in Claude Code.
  auto back = RunCLI(env, {"resume", "claude", "--session", a.session_id, "--no-cloud-sync"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  auto claude_runs = Runs(env, "claude");
  ASSERT_FALSE(claude_runs.empty());
  ASSERT_EQ(claude_runs.back().rfind("--resume ", 0), 0u) << claude_runs.back();
  std::string transcript = testing::ReadFile(ClaudeDir(env) / (claude_runs.back().substr(9) + ".jsonl"));
  EXPECT_TRUE(NamesSource(transcript, a.session_id));
  EXPECT_TRUE(Contains(transcript, a.word));
}

INSTANTIATE_TEST_SUITE_P(Agents, TerminalAgentTest, ::testing::ValuesIn(Agents()),
                         [](const ::testing::TestParamInfo<Agent>& i) { return i.param.id; });

// A store OpenCode's reader cannot open is reported, and a sync of every
// agent still saves the others' sessions.
TEST(OpenCodeCommandsTest, SyncReportsABrokenStoreAndOtherAgentsGoOn) {
  TestEnv env;
  InstallFakes(env, OpenCode());
  const fs::path db = opencode::testutil::DefaultDBPath(env);
  testing::WriteFile(db, "this is not a database, but it is long enough to be read");
  auto sync = RunCLI(env, {"sync", "opencode", "--no-cloud-sync"});
  EXPECT_TRUE(Contains(sync.out + sync.err, db.string())) << sync.out << sync.err;
  WriteClaudeSession(env);
  auto all = RunCLI(env, {"sync", "--no-cloud-sync"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_FALSE(ProjectHistoryText(env).empty()) << all.out << all.err;
}

}  // namespace
}  // namespace vellumark
