// The terminal agents whose fake writes its reply only once the prompt was
// saved live (Cursor CLI with its SQLite chat stores, Copilot CLI with its
// event logs, Codex CLI with its rollouts), through the real binary: sync,
// list and reindex of a session of the project, run (live save, final scan,
// exit status, what the agent is started with), watch (only what changes is
// delivered) and resume with the agent as target and as source; Gemini
// CLI's chat files are rows of the run and resume steps too (their install
// check is in check_agents_test.cpp). One row per agent; fake scripts first
// on a temporary PATH stand in for the agents.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

#include "main/claudesession_test.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/cursorcli/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::Background;
using testing::CanonicalProject;
using testing::Contains;
using testing::Lines;
using testing::RunCLI;
using testing::TestEnv;

const std::string kNewID = "5a5a5a5a-1111-4222-8333-444444444444";
const std::string kFreshID = "6b6b6b6b-1111-4222-8333-444444444444";
const std::string kClaudeID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";

// One agent as the tests drive it.
struct Agent {
  std::string id, name, command;
  std::string version;  // shell answering the version probe
  // The session of the project placed in the store before a test, what sync
  // writes of it, a change to it and what the change adds.
  std::string existing_id;
  std::function<void(TestEnv&)> place_existing;
  std::vector<std::string> synced_texts;
  std::string carried_text;  // of its prompts, as a resume carries it over
  std::function<void(TestEnv&)> change_existing;
  std::string change_text;
  // More of its index row than its text (which holds carried_text).
  std::function<void(TestEnv&, const sessionindex::Session&)> check_indexed;
  // A session written while `watch` runs, its n-th write.
  std::function<void(TestEnv&, int)> write_fresh;
  std::string ready_line;  // the watcher's "ready" in the debug log
  // The fake: a shell line recording one more thing about how it was
  // started, and shell that sets $id from a resume argument and defines
  // `say ROLE TEXT`, appending a message to that session (kNewID when $id is
  // empty, started in the directory it runs in).
  std::string recorded;
  std::string session_writer;
  std::string resume_flag;  // the argument naming the session, up to its ID
  // Whether the fake writes its session again until it was saved live (its
  // writer then defines `again`).
  bool writes_until_saved = false;
  // `run`: the environment it is started in, and the line recorded then.
  std::function<void(TestEnv&)> run_setup;
  std::function<std::string(TestEnv&)> run_recorded;
  std::function<void(TestEnv&, const std::string&)> check_resumed;
};

std::string Project(TestEnv& env) { return CanonicalProject(env); }
fs::path AgentLog(TestEnv& env) { return env.root() / "agent-log"; }

// ---- Cursor CLI ----

fs::path CursorChats(TestEnv& env) {
  return env.home() / ".cursor/chats" / providers::cursorcli::ProjectHash(Project(env));
}
std::string CursorCommitter() { return (testing::BinaryDir() / "vm_cursor_commit").string(); }
std::string CursorMsg(const std::string& role, const std::string& t) {
  return R"({"role":")" + role + R"(","content":[{"type":"text","text":")" + t + "\"}]}";
}

// Commits chat blobs to a chat's store the way the agent does.
void CursorCommit(TestEnv& env, const std::string& id, const std::vector<std::string>& messages) {
  fs::create_directories(CursorChats(env) / id);
  std::vector<std::string> argv = {CursorCommitter(), (CursorChats(env) / id / "store.db").string()};
  argv.insert(argv.end(), messages.begin(), messages.end());
  auto r = testing::RunProcess(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

const std::string kCursorChat = "4c4c4c4c-1111-4222-8333-444444444444";

Agent Cursor() {
  Agent a;
  a.id = "cursor", a.name = "Cursor CLI", a.command = "cursor-agent";
  a.version = "echo 2025.10.02-abc";
  a.existing_id = kCursorChat;
  a.place_existing = [](TestEnv& env) {
    CursorCommit(env, kCursorChat,
                 {CursorMsg("user", "<user_query>\\nFix the flaky parser\\n</user_query>"),
                  CursorMsg("assistant", "Parser fixed."),
                  R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"t1","toolName":"Shell","args":{"command":"make test"}}]})",
                  R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"t1","toolName":"Shell","result":"all passed"}]})"});
  };
  a.synced_texts = {"Fix the flaky parser", "Parser fixed.", "Tool use: **Shell** `make test`", "all passed"};
  a.carried_text = "Fix the flaky parser";
  a.change_existing = [](TestEnv& env) { CursorCommit(env, kCursorChat, {CursorMsg("user", "And the docs")}); };
  a.change_text = "And the docs";
  // The chat's directory comes from another agent's session of the project.
  a.check_indexed = [](TestEnv& env, const sessionindex::Session& row) {
    EXPECT_EQ(row.OriginCwd, Project(env));
    EXPECT_EQ(row.NativePath, (CursorChats(env) / kCursorChat / "store.db").string());
  };
  a.write_fresh = [](TestEnv& env, int n) {
    CursorCommit(env, kFreshID, {CursorMsg("user", "fresh chat " + std::to_string(n))});
  };
  a.ready_line = "Cursor watcher started";
  a.recorded = "colors:$(env | grep -c '^FORCE_COLOR=') $FORCE_COLOR";
  a.session_writer =
      "id=''; prev=''\n"
      "for a in \"$@\"; do [ \"$prev\" = --resume ] && id=\"$a\"; prev=\"$a\"; done\n"
      "hash=$(printf %s \"$(pwd -P)\" | md5sum | cut -c1-32)\n"
      "db=\"$HOME/.cursor/chats/$hash/${id:-" + kNewID + "}/store.db\"\n"
      "mkdir -p \"$(dirname \"$db\")\"\n"
      "say() { '" + CursorCommitter() + "' \"$db\" \"{\\\"role\\\":\\\"$1\\\",\\\"content\\\":[{\\\"type\\\":\\\"text\\\","
      "\\\"text\\\":\\\"$2\\\"}]}\" || exit 99; }\n";
  a.resume_flag = "--resume ";
  // The agent gets colour forced on, once, whatever it was.
  a.run_setup = [](TestEnv& env) { env.SetEnv("FORCE_COLOR", "0"); };
  a.run_recorded = [](TestEnv&) { return std::string("colors:1 1"); };
  // The store was written at "<chat id>/store.db" in the project's chat
  // directory: the migration note, then the conversation, then what the
  // agent added.
  a.check_resumed = [](TestEnv& env, const std::string& new_id) {
    auto read = providers::cursorcli::ReadSessionData((CursorChats(env) / new_id).string());
    ASSERT_TRUE(read.ok()) << read.error().Text();
    ASSERT_GE(read->Ordered.size(), 4u);
    EXPECT_TRUE(Contains(read->Ordered[0].Data, "Resumed from a Claude Code session")) << read->Ordered[0].Data;
    EXPECT_TRUE(Contains(read->Ordered[1].Data, "write <the> tests & docs")) << read->Ordered[1].Data;
    EXPECT_TRUE(Contains(read->Ordered[2].Data, "Tests written.")) << read->Ordered[2].Data;
  };
  return a;
}

// ---- Copilot CLI ----

fs::path CopilotStore(TestEnv& env) { return env.home() / ".copilot/session-state"; }
const std::string kCopilotFixture = "96ef38f0-9d09-45c3-8124-6448c36090ed";

void AppendCopilotReply(TestEnv& env, const std::string& id, const std::string& text, const std::string& event) {
  std::ofstream(CopilotStore(env) / id / "events.jsonl", std::ios::app)
      << R"({"type":"assistant.message","data":{"content":")" << text << R"("},"id":")" << event
      << R"(","timestamp":"2026-04-24T00:00:00.000Z"})" << "\n";
}

Agent Copilot() {
  Agent a;
  a.id = "copilot", a.name = "Copilot CLI", a.command = "copilot";
  a.version = "echo 'GitHub Copilot CLI 1.0.34.'";
  a.existing_id = kCopilotFixture;
  // The real event log, its recorded directory replaced by the project's,
  // last written a while ago.
  a.place_existing = [](TestEnv& env) {
    std::string text =
        testing::ReadFile(testing::FixturesDir() / "copilot-cli/Mai0313_VibeCodingTracker__copilot_events.jsonl");
    const std::string from = "/home/wei/repo/VibeCodingTracker";
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), Project(env));
    const fs::path log = CopilotStore(env) / kCopilotFixture / "events.jsonl";
    testing::WriteFile(log, text);
    fs::last_write_time(log, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  };
  a.synced_texts = {"<!-- Copilot CLI Session " + kCopilotFixture, "Tool use: **view**"};
  a.carried_text = "rust";
  a.change_existing = [](TestEnv& env) { AppendCopilotReply(env, kCopilotFixture, "appended later", "late"); };
  a.change_text = "appended later";
  // Started before the write, the first write starts the session; more
  // replies follow.
  a.write_fresh = [](TestEnv& env, int n) {
    if (n > 0) return AppendCopilotReply(env, kFreshID, "more", "m" + std::to_string(n));
    testing::WriteFile(CopilotStore(env) / kFreshID / "events.jsonl",
                       R"({"type":"session.start","data":{"sessionId":")" + kFreshID + R"(","context":{"cwd":")" +
                           Project(env) + R"("}},"id":"s","timestamp":"t"})" "\n"
                           R"({"type":"user.message","data":{"content":"fresh session"},"id":"u","timestamp":"t"})" "\n");
  };
  a.ready_line = "Copilot CLI watcher started";
  a.recorded = "home:$COPILOT_HOME";
  a.session_writer =
      "id=''\n"
      "for a in \"$@\"; do case \"$a\" in --resume=*) id=\"${a#--resume=}\";; esac; done\n"
      "f=\"$COPILOT_HOME/session-state/${id:-" + kNewID + "}/events.jsonl\"\n"
      "mkdir -p \"$(dirname \"$f\")\"\n"
      "n=0\n"
      "ev() { printf '{\"type\":\"%s\",\"data\":%s,\"id\":\"%s\",\"timestamp\":\"2026-01-01T00:00:0%s.000Z\"}\\n' "
      "\"$1\" \"$2\" \"$3\" \"$4\" >> \"$f\"; }\n"
      "if [ -z \"$id\" ]; then ev session.start \"{\\\"sessionId\\\":\\\"" + kNewID +
      "\\\",\\\"copilotVersion\\\":\\\"1.0.34\\\",\\\"startTime\\\":\\\"2026-01-01T00:00:00.000Z\\\","
      "\\\"context\\\":{\\\"cwd\\\":\\\"$(pwd)\\\"}}\" s0 0; fi\n"
      "say() { n=$((n+1)); ev \"$1.message\" \"{\\\"content\\\":\\\"$2\\\"}\" \"m$n\" \"$n\"; }\n";
  a.resume_flag = "--resume=";
  // A relative store variable reaches the agent made absolute.
  a.run_setup = [](TestEnv& env) {
    env.SetEnv("COPILOT_HOME", fs::relative(env.home() / ".copilot", env.project()).string());
  };
  a.run_recorded = [](TestEnv& env) { return "home:" + (env.home() / ".copilot").string(); };
  a.check_resumed = [](TestEnv& env, const std::string& new_id) {
    const std::string log = testing::ReadFile(CopilotStore(env) / new_id / "events.jsonl");
    EXPECT_TRUE(Contains(log, "\"vellumarkSourceSessionId\":\"" + kClaudeID + "\"")) << log.substr(0, 300);
    EXPECT_TRUE(Contains(log, "\"content\":\"write <the> tests & docs\"")) << log;
  };
  return a;
}

// ---- Claude Code, a row of the run table alone ----

// Appends records to a new transcript in the project's store folder (made
// before the run) once the watcher has taken its first listing of it: a file
// there before that counts as an old one.
Agent Claude() {
  Agent a;
  a.id = "claude", a.name = "Claude Code", a.command = "claude";
  a.version = "echo '2.0.31 (Claude Code)'";
  a.recorded = "config:$CLAUDE_CONFIG_DIR";
  a.session_writer =
      "dir=$(ls -d \"$CLAUDE_CONFIG_DIR\"/projects/*/ | head -n 1)\n"
      "i=0; while [ $i -lt 600 ] && ! grep -qsF '" + std::string(testing::kClaudeWatcherReady) +
      "' \"$(pwd)/.vellumark/debug/debug.log\"; do sleep 0.05; i=$((i+1)); done\n"
      "f=\"${dir}" + kNewID + ".jsonl\"\n"
      "n=0; parent=null\n"
      "say() { n=$((n+1)); u=\"11111111-0000-4000-8000-00000000000$n\"\n"
      "  case \"$1\" in user) m=\"{\\\"role\\\":\\\"user\\\",\\\"content\\\":\\\"$2\\\"}\";;\n"
      "    *) m=\"{\\\"role\\\":\\\"assistant\\\",\\\"model\\\":\\\"m\\\",\\\"content\\\":[{\\\"type\\\":\\\"text\\\","
      "\\\"text\\\":\\\"$2\\\"}]}\";; esac\n"
      "  printf '{\"parentUuid\":%s,\"type\":\"%s\",\"uuid\":\"%s\",\"timestamp\":\"2026-01-01T00:00:0%s.000Z\","
      "\"message\":%s,\"sessionId\":\"" + kNewID + "\",\"cwd\":\"%s\",\"version\":\"2.1.0\",\"isSidechain\":false,"
      "\"userType\":\"external\"}\\n' \"$parent\" \"$1\" \"$u\" \"$n\" \"$m\" \"$(pwd)\" >> \"$f\"\n"
      "  parent=\"\\\"$u\\\"\"; }\n";
  a.run_setup = [](TestEnv& env) {
    fs::create_directories(env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(Project(env)));
  };
  a.run_recorded = [](TestEnv& env) { return "config:" + (env.home() / ".claude").string(); };
  return a;
}

// ---- Codex CLI, and Gemini CLI in the run and resume tables alone ----

const std::string kCodexID = "019e9625-802f-7e91-840a-cfe88d14117a";

fs::path CodexDay(TestEnv& env) { return env.home() / ".codex/sessions" / testing::LocalDayPath(); }

// Appends event lines to a rollout under $CODEX_HOME/sessions: the resumed
// session's, or a new one in today's folder.
Agent Codex() {
  Agent a;
  a.id = "codex", a.name = "Codex CLI", a.command = "codex";
  a.version = "echo 'codex-cli 0.46.0'";
  a.existing_id = kCodexID;
  a.place_existing = [](TestEnv& env) {
    testing::WriteFile(
        CodexDay(env) / ("rollout-2026-06-05T04-58-20-" + kCodexID + ".jsonl"),
        "{\"timestamp\":\"2026-06-05T04:58:20.653Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + kCodexID +
            "\",\"timestamp\":\"2026-06-05T04:58:20.593Z\",\"cwd\":\"" + Project(env) +
            "\",\"originator\":\"codex_exec\"}}\n"
            "{\"timestamp\":\"2026-06-05T04:58:21.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\","
            "\"message\":\"resume me please\"}}\n"
            "{\"timestamp\":\"2026-06-05T04:58:22.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\","
            "\"message\":\"answered\"}}\n");
  };
  a.synced_texts = {"<!-- Codex CLI Session " + kCodexID, "resume me please"};
  a.carried_text = "resume me please";
  a.change_existing = [](TestEnv& env) {
    std::ofstream(CodexDay(env) / ("rollout-2026-06-05T04-58-20-" + kCodexID + ".jsonl"), std::ios::app)
        << "{\"timestamp\":\"2026-06-05T04:59:00.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":"
           "\"agent_message\",\"message\":\"appended later\"}}\n";
  };
  a.change_text = "appended later";
  // A rollout started after the watcher, one more line on each write.
  a.write_fresh = [](TestEnv& env, int n) {
    const fs::path f = CodexDay(env) / ("rollout-2026-06-05T05-00-00-" + kFreshID + ".jsonl");
    if (n == 0) {
      testing::WriteFile(f, "{\"timestamp\":\"2026-06-05T05:00:00.000Z\",\"type\":\"session_meta\",\"payload\":"
                            "{\"id\":\"" + kFreshID + "\",\"cwd\":\"" + Project(env) + "\"}}\n");
    }
    std::ofstream(f, std::ios::app) << "{\"timestamp\":\"2026-06-05T05:00:01.000Z\",\"type\":\"event_msg\","
                                       "\"payload\":{\"type\":\"user_message\",\"message\":\"fresh session "
                                    << n << "\"}}\n";
  };
  a.ready_line = "startCodexSessionWatcher: Now watching for file and directory events";
  a.recorded = "home:$CODEX_HOME";
  a.session_writer =
      "id=''; prev=''\n"
      "for a in \"$@\"; do [ \"$prev\" = resume ] && id=\"$a\"; prev=\"$a\"; done\n"
      "now() { date -u +%Y-%m-%dT%H:%M:%S.000Z; }\n"
      "f=''\n"
      "[ -n \"$id\" ] && f=$(find \"$CODEX_HOME/sessions\" -name \"*$id.jsonl\" | head -n 1)\n"
      "if [ -z \"$f\" ]; then\n"
      "  dir=\"$CODEX_HOME/sessions/$(date +%Y/%m/%d)\"\n"
      "  mkdir -p \"$dir\"\n"
      "  f=\"$dir/rollout-$(date -u +%Y-%m-%dT%H-%M-%S)-" + kNewID + ".jsonl\"\n"
      "  printf '{\"timestamp\":\"%s\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + kNewID +
      "\",\"cwd\":\"%s\"}}\\n' \"$(now)\" \"$(pwd)\" > \"$f\"\n"
      "fi\n"
      "say() { case \"$1\" in user) t=user_message;; *) t=agent_message;; esac\n"
      "  printf '{\"timestamp\":\"%s\",\"type\":\"event_msg\",\"payload\":{\"type\":\"%s\",\"message\":\"%s\"}}\\n' "
      "\"$(now)\" \"$t\" \"$2\" >> \"$f\"; }\n";
  a.resume_flag = "resume ";
  // A relative store variable reaches the agent made absolute.
  a.run_setup = [](TestEnv& env) { env.SetEnv("CODEX_HOME", "rel-codex"); };
  a.run_recorded = [](TestEnv& env) { return "home:" + Project(env) + "/rel-codex"; };
  // A new rollout in today's folder, named for the new session.
  a.check_resumed = [](TestEnv& env, const std::string& new_id) {
    std::string rollout;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(CodexDay(env), ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() > new_id.size() + 6 && name.compare(name.size() - new_id.size() - 6, new_id.size(), new_id) == 0) {
        rollout = testing::ReadFile(e.path());
      }
    }
    EXPECT_TRUE(Contains(rollout, "\"vellumarkSourceSessionId\":\"" + kClaudeID + "\"")) << "no rollout for " << new_id;
  };
  return a;
}

const std::string kGeminiID = "5b959dae-8655-4cd1-b10f-720b8c336ea2";

// The project's folder in Gemini CLI's store.
fs::path GeminiDir(TestEnv& env) { return env.home() / ".gemini/tmp/project"; }

// Writes its whole chat file again on every message, as Gemini CLI does,
// in the store it makes for the project once it runs (so the watcher may
// miss its first write: it writes until saved); a resumed chat gets each
// message put first in its list.
Agent Gemini() {
  Agent a;
  a.id = "gemini", a.name = "Gemini CLI", a.command = "gemini";
  a.version = "echo 0.21.0";
  a.existing_id = kGeminiID;
  // A real chat file, claimed by the project.
  a.place_existing = [](TestEnv& env) {
    testing::WriteFile(GeminiDir(env) / ".project_root", Project(env) + "\n");
    fs::create_directories(GeminiDir(env) / "chats");
    fs::copy_file(testing::FixturesDir() / "gemini/codemie-ai_codemie-code__session-2025-12-01T21-45-5b959dae.json",
                  GeminiDir(env) / "chats/session-2025-12-01T21-45-5b959dae.json");
  };
  a.carried_text = "Explain what this is";
  a.recorded = "home:$HOME";
  a.session_writer =
      "id=''; prev=''\n"
      "for a in \"$@\"; do [ \"$prev\" = --resume ] && id=\"$a\"; prev=\"$a\"; done\n"
      "d=\"$HOME/.gemini/tmp/$(basename \"$(pwd)\")\"\n"
      "msgs=''; n=0\n"
      "if [ -n \"$id\" ]; then\n"
      "  f=$(ls \"$d\"/chats/session-*-$(echo \"$id\" | cut -c1-8).json | head -n 1)\n"
      "  again() { :; }\n"
      "  say() { n=$((n+1)); case \"$1\" in user) t=user;; *) t=gemini;; esac\n"
      "    sed -i \"s/\\\"messages\\\": \\[/\\\"messages\\\": [{\\\"id\\\": \\\"c$n\\\", \\\"timestamp\\\": "
      "\\\"2099-01-01T00:00:0$n.000Z\\\", \\\"type\\\": \\\"$t\\\", \\\"content\\\": \\\"$2\\\"},/\" \"$f\"; }\n"
      "else\n"
      "  mkdir -p \"$d/chats\"\n"
      "  pwd > \"$d/.project_root\"\n"
      "  f=\"$d/chats/session-2025-06-01T09-00-" + kNewID.substr(0, 8) + ".json\"\n"
      "  again() { printf '{\"sessionId\": \"" + kNewID + "\", \"projectHash\": \"x\", \"startTime\": "
      "\"2025-06-01T09:00:00.000Z\", \"lastUpdated\": \"2025-06-01T09:00:0%s.000Z\", \"messages\": [%s]}\\n' "
      "\"$n\" \"$msgs\" > \"$f\"; }\n"
      "  say() { n=$((n+1)); case \"$1\" in user) t=user;; *) t=gemini;; esac\n"
      "    msgs=\"$msgs${msgs:+,}{\\\"id\\\": \\\"m$n\\\", \\\"timestamp\\\": \\\"2025-06-01T09:00:0$n.000Z\\\", "
      "\\\"type\\\": \\\"$t\\\", \\\"content\\\": \\\"$2\\\"}\"; again; }\n"
      "fi\n";
  a.writes_until_saved = true;
  a.resume_flag = "--resume ";
  a.run_setup = [](TestEnv&) {};
  a.run_recorded = [](TestEnv& env) { return "home:" + env.home().string(); };
  // The chat was placed in Gemini's store for this project, which Gemini
  // had never seen: its folder was made and claimed.
  a.check_resumed = [](TestEnv& env, const std::string& new_id) {
    EXPECT_EQ(new_id.size(), 36u);
    EXPECT_NE(new_id, kClaudeID);
    EXPECT_EQ(testing::ReadFile(GeminiDir(env) / ".project_root"), Project(env));
    std::string chat;
    for (const auto& e : fs::directory_iterator(GeminiDir(env) / "chats")) chat = testing::ReadFile(e.path());
    EXPECT_TRUE(Contains(chat, "\"sessionId\": \"" + new_id + "\"")) << chat.substr(0, 300);
    EXPECT_TRUE(Contains(chat, "\"vellumarkSourceSessionId\": \"" + kClaudeID + "\""));
  };
  return a;
}

std::vector<Agent> Agents() { return {Cursor(), Copilot(), Codex()}; }

// ---- The fakes ----

// Shell lines for an agent whose store appears only once it runs, which a
// watcher may follow from the next write on: it writes its session again
// (`again`) until a history file holds text, then appends "live:yes" or
// "live:no" to log.
std::string WriteUntilSavedScript(const fs::path& history, const std::string& text, const std::string& log) {
  return "live=no; i=0\n"
         "while [ $i -lt 300 ]; do again; grep -rqsF '" + text + "' '" + history.string() +
         "' && { live=yes; break; }; sleep 0.1; i=$((i+1)); done\n"
         "echo \"live:$live\" >> '" + log + "'\n";
}

// The agent: records its arguments, directory and the row's line, answers
// the version probe, then writes a prompt, a reply once the prompt was saved
// live, and last words just before it exits with `code`.
void InstallAgent(TestEnv& env, const Agent& a, int code) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  const std::string log = AgentLog(env).string();
  std::string script =
      "#!/bin/sh\n"
      "echo \"args:$*\" >> '" + log + "'\n"
      "echo \"cwd:$(pwd)\" >> '" + log + "'\n"
      "echo \"" + a.recorded + "\" >> '" + log + "'\n"
      "case \"$1\" in --version) " + a.version + "; exit 0;; esac\n" +
      a.session_writer +
      "say user 'please add a readme'\n" +
      (a.writes_until_saved ? WriteUntilSavedScript(env.project() / ".vellumark/history", "please add a readme", log)
                            : testing::AwaitLiveSaveScript(env.project() / ".vellumark/history", "please add a readme",
                                                           log)) +
      "say assistant 'live reply'\n"
      "say assistant 'last words before exit'\n"
      "exit " + std::to_string(code) + "\n";
  testing::WriteScript(bin / a.command, script);
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

// A fake claude that records how it was resumed.
void InstallClaude(TestEnv& env) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  testing::WriteScript(bin / "claude", "#!/bin/sh\necho \"$@\" >> '" + (env.root() / "claude-args").string() +
                                           "'\ncase \"$1\" in -v|--version) echo '2.0.31 (Claude Code)';; esac\n"
                                           "exit 0\n");
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

// The agent log's lines starting with prefix (without it), its version
// probes left out.
std::vector<std::string> LogLines(TestEnv& env, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : Lines(fs::exists(AgentLog(env)) ? testing::ReadFile(AgentLog(env)) : "")) {
    if (l.rfind(prefix, 0) == 0 && l != "args:--version") out.push_back(l.substr(prefix.size()));
  }
  return out;
}

std::vector<std::string> HistoryTexts(TestEnv& env) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history", ec)) {
    out.push_back(testing::ReadFile(e.path()));
  }
  return out;
}

// Test names and failures show the agent, not the row's bytes.
void PrintTo(const Agent& a, std::ostream* os) { *os << a.id; }

class LiveAgentTest : public ::testing::TestWithParam<Agent> {
 protected:
  TestEnv env;
};

TEST_P(LiveAgentTest, SyncListAndReindex) {
  const Agent& a = GetParam();
  a.place_existing(env);
  auto sync = RunCLI(env, {"sync", a.id, "--no-cloud-sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  auto texts = HistoryTexts(env);
  ASSERT_EQ(texts.size(), 1u);
  for (const auto& t : a.synced_texts) EXPECT_TRUE(Contains(texts[0], t)) << t << "\n" << texts[0].substr(0, 300);
  // Synced again, unchanged or changed, the session keeps its one history
  // file: the name is stable.
  auto again = RunCLI(env, {"sync", a.id, "--no-cloud-sync"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(HistoryTexts(env).size(), 1u);
  a.change_existing(env);
  auto changed = RunCLI(env, {"sync", a.id, "--no-cloud-sync"});
  EXPECT_EQ(changed.status, 0);
  texts = HistoryTexts(env);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(Contains(texts[0], a.change_text));

  auto list = RunCLI(env, {"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, a.existing_id)) << list.out;
  EXPECT_TRUE(Contains(list.out, "\"" + a.id + "\"")) << list.out;

  testing::WriteClaudeSession(env.home(), Project(env), kClaudeID);
  auto reindex = RunCLI(env, {"reindex"});
  ASSERT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  auto store = sessionindex::Store::OpenReader(*sessionindex::DefaultPath());
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto row = (*store)->GetSession(a.id, a.existing_id);
  ASSERT_TRUE(row.ok() && row->has_value());
  auto body = (*store)->SessionBody(a.id, a.existing_id);
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(Contains(*body, a.carried_text)) << body->substr(0, 200);
  if (a.check_indexed) a.check_indexed(env, **row);
}

TEST_P(LiveAgentTest, WatchDeliversOnlyWhatChanges) {
  const Agent& a = GetParam();
  a.place_existing(env);
  Background watch(testing::CLIArgv({"--log", "watch", a.id, "--json", "--no-cloud-sync"}), env.project());
  ASSERT_TRUE(watch.WaitForFileText(env.project() / ".vellumark/debug/debug.log", a.ready_line,
                                    std::chrono::seconds(60)));
  // A session started after the watcher took what the store held as known
  // is delivered; each further write is one more change.
  std::string line;
  for (int i = 0; i < 8 && line.empty(); ++i) {
    a.write_fresh(env, i);
    line = watch.ReadLine(std::chrono::seconds(4));
  }
  ASSERT_FALSE(line.empty()) << "no session line";
  EXPECT_TRUE(Contains(line, "\"session_id\":\"" + kFreshID + "\"")) << line;
  EXPECT_TRUE(Contains(line, "\"provider\":\"" + a.id + "\"")) << line;
  // The unchanged session was not delivered with it (later deliveries of
  // the fresh one may follow).
  for (std::string more; !(more = watch.ReadLine(std::chrono::milliseconds(1500))).empty();) {
    EXPECT_FALSE(Contains(more, a.existing_id)) << more;
  }
  // Its next change is.
  a.change_existing(env);
  line = watch.WaitFor("\"session_id\":\"" + a.existing_id + "\"", std::chrono::seconds(30));
  EXPECT_FALSE(line.empty()) << "the changed session was not delivered";
  EXPECT_EQ(watch.Stop(SIGINT), 0);
}

INSTANTIATE_TEST_SUITE_P(Agents, LiveAgentTest, ::testing::ValuesIn(Agents()),
                         [](const ::testing::TestParamInfo<Agent>& i) { return i.param.id; });

// `run` of these agents and of Gemini CLI and Claude Code.
class LiveAgentRunTest : public LiveAgentTest {};

TEST_P(LiveAgentRunTest, SavesLiveAndLastWritesAndPassesTheExitStatus) {
  const Agent& a = GetParam();
  InstallAgent(env, a, 3);
  a.run_setup(env);
  auto r = RunCLI(env, {"--log", "run", a.id, "--no-cloud-sync"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  auto texts = HistoryTexts(env);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(Contains(texts[0], "please add a readme"));
  EXPECT_TRUE(Contains(texts[0], "live reply"));
  EXPECT_TRUE(Contains(texts[0], "last words before exit"));  // through the final scan
  EXPECT_EQ(LogLines(env, "live:"), std::vector<std::string>{"yes"}) << "the prompt was not saved while the agent ran";
  EXPECT_EQ(LogLines(env, "cwd:"), std::vector<std::string>{Project(env)});
  EXPECT_EQ(LogLines(env, "args:"), std::vector<std::string>{""});
  const std::string recorded = a.run_recorded(env);
  const std::string prefix = recorded.substr(0, recorded.find(':') + 1);
  EXPECT_EQ(LogLines(env, prefix), std::vector<std::string>{recorded.substr(prefix.size())});
}

INSTANTIATE_TEST_SUITE_P(Agents, LiveAgentRunTest, ::testing::Values(Cursor(), Copilot(), Codex(), Gemini(), Claude()),
                         [](const ::testing::TestParamInfo<Agent>& i) { return i.param.id; });

// `resume` with these agents and Gemini CLI as target and as source.
class LiveAgentResumeTest : public LiveAgentTest {};

TEST_P(LiveAgentResumeTest, ResumeIntoTheAgent) {
  const Agent& a = GetParam();
  testing::WriteClaudeSession(env.home(), Project(env), kClaudeID);
  InstallAgent(env, a, 0);
  auto r = RunCLI(env, {"resume", a.id, "--session", kClaudeID, "--no-cloud-sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Reconstructed Claude Code session into " + a.name + " as ")) << r.out;
  auto runs = LogLines(env, "args:");
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].rfind(a.resume_flag, 0), 0u) << runs[0];
  const std::string new_id = runs[0].substr(a.resume_flag.size());
  a.check_resumed(env, new_id);
  // What the resumed agent added is saved with the conversation.
  bool saved = false;
  for (const auto& t : HistoryTexts(env)) {
    saved |= Contains(t, "last words before exit") && Contains(t, "Tests written.") && Contains(t, new_id);
  }
  EXPECT_TRUE(saved);
}

TEST_P(LiveAgentResumeTest, ResumeFromTheAgent) {
  const Agent& a = GetParam();
  a.place_existing(env);
  InstallClaude(env);
  auto r = RunCLI(env, {"resume", "claude", "--session", a.existing_id, "--no-cloud-sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Reconstructed " + a.name + " session into Claude Code as ")) << r.out;
  const std::string args = testing::ReadFile(env.root() / "claude-args");
  const size_t at = args.find("--resume ");
  ASSERT_NE(at, std::string::npos) << args;
  const std::string new_id = args.substr(at + 9, 36);
  const std::string text = testing::ReadFile(env.home() / ".claude/projects" /
                                             providers::claudecode::EncodeProjectDirName(Project(env)) /
                                             (new_id + ".jsonl"));
  EXPECT_TRUE(Contains(text, "\"vellumarkSourceSessionId\":\"" + a.existing_id + "\"")) << text.substr(0, 300);
  EXPECT_TRUE(Contains(text, a.carried_text)) << text.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(Agents, LiveAgentResumeTest, ::testing::Values(Cursor(), Copilot(), Codex(), Gemini()),
                         [](const ::testing::TestParamInfo<Agent>& i) { return i.param.id; });

}  // namespace
}  // namespace vellumark
