// `watch` over every agent that has a watcher, through the real binary on
// real inotify: a session saved live is byte for byte what `sync` writes,
// a watch started before the agent ever ran (no store at all) saves the
// first session once the agent creates its store, a watch of every agent
// saves one agent's session, and a session known at the start is saved once
// it changes. The watch logs to its standard output (--console) so that the
// test writes only once the watcher says its watches are in place.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "pkg/providers/copilotide/testutil_test.h"
#include "pkg/providers/cursorcli/store.h"
#include "pkg/providers/droidcli/store.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/providers/opencode/testutil_test.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/providers/qwencode/store.h"
#include "main/claudesession_test.h"
#include "main/livesync_test.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::Background;
using testing::Contains;
using testing::TestEnv;

std::string Project(TestEnv& env) { return testing::CanonicalProject(env); }

// Every occurrence of `from` in text replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

void WriteClaude(TestEnv& env) { testing::WriteClaudeSession(env.home(), Project(env), "aaaaaaaa-0000-4000-8000-000000000001"); }

void WriteCodex(TestEnv& env) {
  const std::string id = "019e9625-802f-7e91-840a-cfe88d14117a";
  const std::string cwd = Project(env);
  testing::WriteFile(
      env.home() / ".codex/sessions" / testing::LocalDayPath() / ("rollout-2026-06-05T04-58-20-" + id + ".jsonl"),
      "{\"timestamp\":\"2026-06-05T04:58:20.653Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
          "\",\"timestamp\":\"2026-06-05T04:58:20.593Z\",\"cwd\":\"" + cwd +
          "\",\"originator\":\"codex_exec\"}}\n"
          "{\"timestamp\":\"2026-06-05T04:58:21.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\","
          "\"message\":\"explain the mix file\"}}\n"
          "{\"timestamp\":\"2026-06-05T04:58:21.500Z\",\"type\":\"response_item\",\"payload\":{\"type\":"
          "\"function_call\",\"name\":\"shell\",\"arguments\":\"{\\\"command\\\":[\\\"cat\\\",\\\"" + cwd +
          "/mix.exs\\\"],\\\"workdir\\\":\\\"" + cwd + "/lib\\\"}\",\"call_id\":\"call_1\"}}\n"
          "{\"timestamp\":\"2026-06-05T04:58:22.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\","
          "\"message\":\"It defines the project.\"}}\n");
}

// Real Gemini CLI chat with file operations, claimed by the project.
void WriteGemini(TestEnv& env) {
  const fs::path dir = env.home() / ".gemini/tmp/project";
  testing::WriteFile(dir / ".project_root", Project(env) + "\n");
  testing::WriteFile(dir / "chats/session-2026-01-16T11-01-37b7abef.json",
                     testing::ReadFile(testing::FixturesDir() / "gemini" /
                                       "codemie-ai_codemie-code__session-2026-01-16T11-01-file-ops-37b7abef.json"));
}

// Real Copilot CLI event log, its recorded directory replaced by the
// project's.
void WriteCopilot(TestEnv& env) {
  testing::WriteFile(
      env.home() / ".copilot/session-state/96ef38f0-9d09-45c3-8124-6448c36090ed/events.jsonl",
      Replaced(testing::ReadFile(testing::FixturesDir() / "copilot-cli/Mai0313_VibeCodingTracker__copilot_events.jsonl"),
               "/home/wei/repo/VibeCodingTracker", Project(env)));
}

// The project comes from the agent's history file, written first as the
// agent does when a conversation starts.
void WriteAntigravity(TestEnv& env) {
  const fs::path root = env.home() / ".gemini/antigravity-cli";
  const std::string conv = "6d0ffee0-1234-4abc-8def-0123456789ab";
  testing::WriteFile(root / "history.jsonl",
                     "{\"conversationId\":\"" + conv + "\",\"workspace\":\"" + Project(env) + "\",\"timestamp\":1}\n");
  testing::WriteFile(root / "brain" / conv / ".system_generated/logs/transcript_full.jsonl",
                     R"({"step_index":0,"source":"USER_EXPLICIT","type":"USER_INPUT","created_at":"2026-04-01T09:00:00Z","content":"<USER_REQUEST>List the walrus files</USER_REQUEST>"}
{"step_index":1,"type":"PLANNER_RESPONSE","created_at":"2026-04-01T09:00:01Z","content":"Listing.","tool_calls":[{"name":"run_command","args":{"CommandLine":"ls -la"}}]}
{"step_index":2,"type":"RUN_COMMAND","created_at":"2026-04-01T09:00:02Z","content":"walrus.go"}
)");
}

// Committed by the helper that writes Cursor CLI's SQLite chat store.
void WriteCursor(TestEnv& env) {
  const fs::path db = env.home() / ".cursor/chats" / providers::cursorcli::ProjectHash(Project(env)) /
                      "4c4c4c4c-2222-4222-8333-444444444444/store.db";
  fs::create_directories(db.parent_path());
  auto r = testing::RunProcess({(testing::BinaryDir() / "vm_cursor_commit").string(), db.string(),
                                R"({"role":"user","content":[{"type":"text","text":"Sort the otter list"}]})",
                                R"({"role":"assistant","content":[{"type":"text","text":"Sorted."}]})"});
  ASSERT_EQ(r.status, 0) << r.err;
}

void WriteDeepSeek(TestEnv& env) {
  testing::WriteFile(env.home() / ".deepseek/sessions/8e3f5a51-2b6c-4f0e-9a8d-1c2b3a4d5e6f.json",
                     "{\"schema_version\":1,\"metadata\":{\"id\":\"8e3f5a51-2b6c-4f0e-9a8d-1c2b3a4d5e6f\","
                     "\"title\":\"Heron\",\"created_at\":\"2026-05-02T10:00:00.000000Z\",\"updated_at\":"
                     "\"2026-05-02T10:01:00.000000Z\",\"model\":\"deepseek-v4\",\"workspace\":\"" + Project(env) +
                     "\",\"mode\":\"agent\"},\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\","
                     "\"text\":\"Feed the heron\"}]},{\"role\":\"assistant\",\"content\":[{\"type\":\"text\","
                     "\"text\":\"Fed.\"}]}],\"system_prompt\":\"\"}\n");
}

void WriteDroid(TestEnv& env) {
  const std::string id = "d1d1d1d1-0000-4000-8000-000000000001";
  testing::WriteFile(env.home() / ".factory/sessions" / providers::droidcli::ProjectPathToSessionDirName(Project(env)) /
                         (id + ".jsonl"),
                     "{\"type\":\"session_start\",\"id\":\"" + id + "\",\"cwd\":\"" + Project(env) + "\"}\n"
                     "{\"type\":\"message\",\"id\":\"u1\",\"timestamp\":\"2025-05-01T10:00:00Z\",\"message\":{\"role\":"
                     "\"user\",\"content\":[{\"type\":\"text\",\"text\":\"Count the puffins\"}]}}\n"
                     "{\"type\":\"message\",\"id\":\"a1\",\"timestamp\":\"2025-05-01T10:00:01Z\",\"message\":{\"role\":"
                     "\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"Three.\"}]}}\n");
}

// The transcript is written before the summary that names the project, as
// the agent does: the session is saved once both are there.
void WriteGrok(TestEnv& env) {
  const std::string id = "6c0c7d2e-1f3a-4c5b-8d6e-7f8091a2b3c4";
  const fs::path dir =
      env.home() / ".grok/sessions" / providers::grokbuild::EncodeCwdDirname(Project(env)) / id;
  testing::WriteFile(dir / "chat_history.jsonl",
                     R"({"type":"user","content":[{"type":"text","text":"<user_query>Paint the lynx</user_query>"}],"prompt_index":0})"
                     "\n"
                     R"({"type":"assistant","content":"Painted.","model_id":"grok-code"})"
                     "\n");
  testing::WriteFile(dir / "summary.json", R"({"info":{"id":")" + id + R"(","cwd":")" + Project(env) +
                                               R"("},"created_at":"2026-03-02T10:00:00Z","updated_at":"2026-03-02T10:05:00Z"})");
}

void WriteMuse(TestEnv& env) {
  const std::string id = "8d6d5e4f-3a2b-4c1d-9e8f-0a1b2c3d4e5f";
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
  std::string text;
  int seq = 0;
  auto line = [&](const std::string& type, const std::string& payload) {
    ++seq;
    text += R"({"schema_version":1,"id":"r)" + std::to_string(seq) + R"(","stream":{"kind":"session","id":")" + id +
            R"("},"sequence":)" + std::to_string(seq) + R"(,"recorded_at":)" +
            std::to_string(1772359200000000LL + seq * 1000) + R"(,"record_type":"event","payload_type":")" + type +
            R"(","payload":)" + payload + "}\n";
  };
  line("runtime.session.metadata", R"({"kind":"metadata","record":{"workspace_root":")" + Project(env) +
                                       R"(","provider_id":"meta","model_id":"muse-1"}})");
  line("runtime.session", R"({"kind":"run","run_id":"run1","event":{"kind":"started","prompt":"Brush the yak","message_id":"m1"}})");
  line("runtime.session",
       R"({"kind":"run","run_id":"run1","event":{"kind":"assistant_message_committed","message_id":"m2","text":"Brushed."}})");
  testing::WriteFile(env.home() / ".local/share/muse/sessions" / day / id / "session.jsonl", text);
}

// The agent stand-in built with the tests writes OpenCode's database.
void WriteOpenCode(TestEnv& env) {
  auto r = testing::RunProcess({(testing::BinaryDir() / "src/pkg/providers/opencode/fakebin/opencode").string()}, "",
                               env.project());
  ASSERT_EQ(r.status, 0) << r.err;
}

// Real Pi session, recorded in the project.
void WritePi(TestEnv& env) {
  const std::string name = "2026-05-26T16-18-32-363Z_37ec159c-8560-46fe-ba6c-672dff3527fd.jsonl";
  std::string text = testing::ReadFile(testing::FixturesDir() / "pi" / ("qiaolei81_copilot-session-viewer__" + name));
  text = R"({"type":"session","version":3,"id":"37ec159c-8560-46fe-ba6c-672dff3527fd",)"
         R"("timestamp":"2026-05-26T16:18:32.363Z","cwd":")" + Project(env) + "\"}\n" + text.substr(text.find('\n') + 1);
  testing::WriteFile(env.home() / ".pi/agent/sessions" / providers::piagent::EncodeCwd(Project(env)) / name, text);
}

// Real Qwen Code chat, recorded in the project.
void WriteQwen(TestEnv& env) {
  testing::WriteFile(
      env.home() / ".qwen/projects" / providers::qwencode::SanitizeQwenCwd(Project(env)) /
          "chats/69f0814a-8bfc-4c8e-93d3-05757f17b96f.jsonl",
      Replaced(testing::ReadFile(testing::FixturesDir() / "qwen-code/Piebald-AI_splitrail__qwen_code.jsonl"),
               "\"cwd\":\"/tmp/qwentest\"", "\"cwd\":\"" + Project(env) + "\""));
}

// A chat of the project's workspace in VS Code's storage; the workspace is
// made with its first chat, as when the editor first opens the folder.
void WriteCopilotIDE(TestEnv& env) {
  namespace ide = providers::copilotide::testutil;
  const std::string id = "7b7b7b7b-1111-4222-8333-444444444444";
  ide::Storage storage(env.home());
  const fs::path ws = storage.root() / "ws-project";
  if (!fs::exists(ws / "workspace.json")) storage.AddFolder("ws-project", Project(env));
  ide::Storage::WriteSession(ws, id + ".json",
                             ide::SessionJSON(id, ide::Request("request_1", "Name the badger", R"({"value":"Brock."})")));
}

struct AgentCase {
  const char* provider;
  // The agent's store root as its first run creates it, below the home.
  const char* store;
  // Logged once the watches over an existing (empty) store are in place.
  const char* ready;
  // Logged once the watcher waits for the missing store to appear.
  const char* waiting;
  void (*write)(TestEnv&);
  // The session that write() makes, and a word of it that its history holds.
  const char* session_id;
  const char* word;
};

const AgentCase kAgents[] = {
    {"claude", ".claude/projects", "startProjectWatcher: Now watching for events in parent directory",
     "WatchForClaudeSetup: Successfully started watching", WriteClaude, "aaaaaaaa-0000-4000-8000-000000000001",
     "Tests written."},
    {"codex", ".codex/sessions", "startCodexSessionWatcher: Now watching for file and directory events",
     "Waiting for directory to appear", WriteCodex, "019e9625-802f-7e91-840a-cfe88d14117a", "mix file"},
    {"gemini", ".gemini/tmp", "Gemini watcher: watching for project directory creation",
     "Waiting for directory to appear", WriteGemini, "37b7abef-713d-4522-85f0-8ff15a4e6d17", "adaptability"},
    // Found by its reconciling pass, which lists the whole store.
    {"copilot", ".copilot/session-state", "Copilot CLI watcher started", "Copilot CLI watcher started", WriteCopilot,
     "96ef38f0-9d09-45c3-8124-6448c36090ed", "rust"},
    {"antigravity", ".gemini/antigravity-cli/brain", "antigravity: watching brain dir",
     "antigravity: brain dir missing, watching ancestor", WriteAntigravity, "6d0ffee0-1234-4abc-8def-0123456789ab",
     "walrus"},
    {"cursor", ".cursor/chats", "Cursor watcher started", "Cursor watcher started", WriteCursor,
     "4c4c4c4c-2222-4222-8333-444444444444", "otter"},
    {"deepseek", ".deepseek/sessions", "deepseek: watching sessions directory",
     "deepseek: watching home for .deepseek creation", WriteDeepSeek, "8e3f5a51-2b6c-4f0e-9a8d-1c2b3a4d5e6f", "heron"},
    {"droid", ".factory/sessions", "droidcli: watching sessions dir for project directory creation",
     "droidcli: watching home for .factory creation", WriteDroid, "d1d1d1d1-0000-4000-8000-000000000001", "puffins"},
    {"grok", ".grok/sessions", "WatchGrokProject: Grok watcher started", "WatchGrokProject: Grok watcher started",
     WriteGrok, "6c0c7d2e-1f3a-4c5b-8d6e-7f8091a2b3c4", "lynx"},
    {"muse", ".local/share/muse/sessions", "Muse watcher: watching session store",
     "Muse watcher: watching session store", WriteMuse, "8d6d5e4f-3a2b-4c1d-9e8f-0a1b2c3d4e5f", "yak"},
    {"opencode", ".local/share/opencode", "OpenCode watcher started", "OpenCode watcher started", WriteOpenCode,
     "ses_0000000000fakeNewSession01", "continued in opencode"},
    {"pi", ".pi/agent/sessions", "WatchAgent: Pi watcher ready", "WatchAgent: Pi watcher ready", WritePi,
     "37ec159c-8560-46fe-ba6c-672dff3527fd", "greeter"},
    {"copilotide", ".config/Code/User/workspaceStorage", "No workspace for project yet; waiting for it to be opened",
     "No workspace for project yet; waiting for it to be opened", WriteCopilotIDE, "7b7b7b7b-1111-4222-8333-444444444444",
     "badger"},
    {"qwen", ".qwen/projects", "WatchQwenProject: Qwen watcher armed", "WatchQwenProject: Qwen watcher armed",
     WriteQwen, "69f0814a-8bfc-4c8e-93d3-05757f17b96f", "files"},
};

const AgentCase& Row(const std::string& provider) {
  for (const auto& c : kAgents) {
    if (provider == c.provider) return c;
  }
  throw std::invalid_argument("no row for " + provider);
}

// `watch <provider>` (every agent's when provider is empty) logging to its
// standard output.
std::vector<std::string> WatchArgv(const std::string& provider) {
  std::vector<std::string> argv = {testing::VellumarkBinary().string(), "--no-version-check", "watch"};
  if (!provider.empty()) argv.push_back(provider);
  argv.insert(argv.end(), {"--json", "--no-cloud-sync", "--console", "--debug"});
  return argv;
}

// The next line holding needle; "" when none came within limit. What the
// watcher said meanwhile is kept in *said for the failure message.
std::string WaitFor(Background& watch, const std::string& needle, std::chrono::seconds limit, std::string* said) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string line = watch.ReadLine(std::chrono::seconds(1));
    if (Contains(line, needle)) return line;
    if (!line.empty()) *said += line + "\n";
  }
  return "";
}

// Waits for the watcher's signal, then writes the session as the agent
// does, again and again as an agent writes on every turn, until a line
// reports its save; returns that line ("" when none came). Watchers follow
// a directory that appeared from the next write on, as they need not read
// what was written before their watch on it was in place.
std::string SaveLive(Background& watch, TestEnv& env, const AgentCase& c, const std::string& signal) {
  std::string said;
  if (WaitFor(watch, signal, std::chrono::seconds(60), &said).empty()) {
    ADD_FAILURE() << "the watcher never said: " << signal << "\n" << said;
    return "";
  }
  const std::string saved = "\"provider\":\"" + std::string(c.provider) + "\"";
  for (int turn = 0; turn < 30; ++turn) {
    c.write(env);
    std::string line = WaitFor(watch, saved, std::chrono::seconds(2), &said);
    if (!line.empty()) {
      EXPECT_TRUE(Contains(line, "\"session_id\":\"" + std::string(c.session_id) + "\"")) << line;
      EXPECT_TRUE(Contains(testing::ProjectHistoryText(env), c.word)) << c.word;
      return line;
    }
  }
  ADD_FAILURE() << "nothing saved; the watcher said:\n" << said;
  return "";
}

void PrintTo(const AgentCase& c, std::ostream* os) { *os << c.provider; }

class WatchAgents : public ::testing::TestWithParam<AgentCase> {};

TEST_P(WatchAgents, LiveSaveIsWhatSyncWrites) {
  const AgentCase& c = GetParam();
  TestEnv env;
  fs::create_directories(env.home() / c.store);
  {
    Background watch(WatchArgv(c.provider), env.project());
    const std::string line = SaveLive(watch, env, c, c.ready);
    ASSERT_TRUE(Contains(line, "\"action\":\"created\"")) << line;
    EXPECT_EQ(watch.Stop(SIGINT), 0);
  }
  testing::ExpectSyncAgreesWithLiveSave(env, c.provider);
}

// Watch started before the agent ever ran: no store at all, yet the first
// session written is saved.
TEST_P(WatchAgents, StartedBeforeTheStoreExists) {
  const AgentCase& c = GetParam();
  TestEnv env;
  ASSERT_FALSE(fs::exists(env.home() / c.store));
  Background watch(WatchArgv(c.provider), env.project());
  const std::string line = SaveLive(watch, env, c, c.waiting);
  EXPECT_TRUE(Contains(line, "\"action\":\"created\"")) << line;
  EXPECT_EQ(watch.Stop(SIGINT), 0);
  EXPECT_EQ(testing::HistoryFiles(env.project() / ".vellumark/history").size(), 1u);
}

// `watch` with no agent named watches them all; a session of an agent whose
// store is missing (Grok) or whose store holds today's folder already
// (Muse, which then watches that folder from the start) is saved.
TEST(WatchEveryAgent, SavesWhatOneAgentWrites) {
  for (const char* provider : {"grok", "muse"}) {
    SCOPED_TRACE(provider);
    const AgentCase& c = Row(provider);
    TestEnv env;
    if (c.provider == std::string("muse")) fs::create_directories(env.home() / c.store / testing::LocalDayPath());
    Background watch(WatchArgv(""), env.project());
    const std::string line = SaveLive(watch, env, c, c.ready);
    EXPECT_TRUE(Contains(line, "\"action\":\"created\"")) << line;
    EXPECT_EQ(watch.Stop(SIGINT), 0);
  }
}

// A session the store held at the watcher's start is saved once it
// changes: here a prompt added to an OpenCode session of the project.
TEST(WatchOpenCode, AKnownSessionIsSavedOnceItChanges) {
  namespace oc = providers::opencode::testutil;
  TestEnv env;
  oc::TestDB(oc::DefaultDBPath(env)).Session("ses_watched", Project(env), 1, 1);
  Background watch(WatchArgv("opencode"), env.project());
  std::string said;
  ASSERT_FALSE(WaitFor(watch, Row("opencode").ready, std::chrono::seconds(60), &said).empty()) << said;
  std::string line;
  for (int n = 0; n < 30 && line.empty(); ++n) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    oc::TestDB(oc::DefaultDBPath(env)).Message("ses_watched", "m" + std::to_string(n), "user", n,
                                               R"({"text":"watched prompt"})", now);
    line = WaitFor(watch, "\"provider\":\"opencode\"", std::chrono::seconds(2), &said);
  }
  ASSERT_FALSE(line.empty()) << "nothing saved; the watcher said:\n" << said;
  EXPECT_TRUE(Contains(line, "\"session_id\":\"ses_watched\"")) << line;
  EXPECT_TRUE(Contains(testing::ProjectHistoryText(env), "watched prompt"));
  EXPECT_EQ(watch.Stop(SIGINT), 0);
}

// A store whose watch cannot be set up (here: a home whose path is too
// long to name) is said on standard error, since the watch goes on and
// would save nothing.
TEST(WatchAgentFailure, AStoreThatCannotBeWatchedIsSaid) {
  for (const char* provider : {"deepseek", "droid"}) {
    SCOPED_TRACE(provider);
    TestEnv env;
    env.SetEnv("HOME", (env.root() / std::string(300, 'h')).string());
    Background watch({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", testing::VellumarkBinary().string(),
                      "--no-version-check", "watch", provider, "--no-cloud-sync"},
                     env.project());
    std::string said;
    EXPECT_FALSE(WaitFor(watch, "sessions are not saved live: ", std::chrono::seconds(60), &said).empty()) << said;
    EXPECT_EQ(watch.Stop(SIGINT), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWatchedAgent, WatchAgents, ::testing::ValuesIn(kAgents),
                         [](const ::testing::TestParamInfo<AgentCase>& i) { return std::string(i.param.provider); });

}  // namespace
}  // namespace vellumark
