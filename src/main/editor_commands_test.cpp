// The editor providers through the real binary: Cursor IDE's databases and
// the Copilot chat storage of the VS Code-family editors are built by the
// test under its HOME with the editors' schemas, and a fake launcher (`cursor`,
// `code`, `codium`) first on a temporary PATH records how it was started.
// sync, list, check, reindex, run (ended by Ctrl-C) and resume into the
// editor are one table over both editors; watch and what only one editor
// has (a named pipe for a database, other editors registering, the chat
// index of a resume) follow.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <thread>

#include "main/claudesession_test.h"
#include "pkg/providers/copilotide/testutil_test.h"
#include "pkg/providers/cursoride/testutil_test.h"
#include "pkg/sessionindex/store.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
namespace copilot = providers::copilotide::testutil;
using providers::cursoride::testutil::EditorStore;
using testing::Background;
using testing::CanonicalProject;
using testing::Contains;
using testing::ProjectHistoryText;
using testing::RunCLI;
using testing::TestEnv;

const std::string kClaudeID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";
// A chat started while the editor runs.
const std::string kFreshID = "8d8d8d8d-1111-4222-8333-444444444444";

fs::path LauncherLog(TestEnv& env, const std::string& name) { return env.root() / (name + "-args"); }

// Members as an editor writes them, which a resume gives back byte for byte
// in every value it rewrites (joined, they sit in each one).
const struct {
  const char* what;
  const char* text;
} kKeptMembers[] = {
    {"key with a \\u escape", R"("caf\u00e9-skill":{"n\u00e9":1.50})"},
    {"key with an escaped slash", R"("a\/b":"p\/0")"},
    {"number of 30 digits", R"("big":123456789012345678901234567890)"},
    {"member we do not know", R"("x-other":{"k":[1E+2,"<&>"]})"},
};

std::string KeptMembers() {
  std::string out;
  for (const auto& m : kKeptMembers) out += (out.empty() ? "" : ",") + std::string(m.text);
  return out;
}

// Each kept member's text is in `value`, between `from` and `to`.
void ExpectKept(const std::string& value, size_t from = 0, size_t to = std::string::npos) {
  const std::string part = value.substr(from, to == std::string::npos ? to : to - from);
  for (const auto& m : kKeptMembers) EXPECT_TRUE(Contains(part, m.text)) << m.what << "\n" << value;
}

// Fake launchers first on PATH, each appending its arguments to its log.
void InstallLaunchers(TestEnv& env, const std::vector<std::string>& names) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  for (const auto& name : names) {
    testing::WriteScript(bin / name, "#!/bin/sh\necho \"$@\" >> '" + LauncherLog(env, name).string() + "'\n");
  }
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

// A way to make `check` fail, and the words it says then (any of them).
struct CheckFailure {
  const char* name;
  std::function<void(TestEnv&)> make;
  std::vector<std::string> said;
};

// One editor as the tests drive it.
struct Editor {
  std::string id;
  std::vector<std::string> launchers;  // the first is the one started
  std::string chat_id;
  // The project's workspace with one chat: "explain the parser", answered
  // "The parser reads tokens.", with or without its times.
  std::function<void(TestEnv&, bool with_times)> seed;
  // One more chat of the project's workspace.
  std::function<void(TestEnv&, const std::string& id, const std::string& prompt, const std::string& answer)> add_chat;
  // `run`: the debug line written once the watcher has taken what the
  // store held at its start, and whether a chat added while the editor runs
  // is saved before the interrupt (the watcher) or by the last check after
  // it.
  std::string ready_line;
  bool saved_while_running = false;
  std::vector<CheckFailure> check_failures;
  // Around a resume into the editor: the editor's own entries it must
  // keep, and what it wrote.
  std::function<void(TestEnv&)> before_resume;
  std::function<void(TestEnv&)> check_resumed;
};

// ---- Cursor IDE ----

const std::string kComposer = "7c7c7c7c-1111-4222-8333-444444444444";

// Where the editor keeps its global database; named without opening it, as
// the database may be broken or gone.
std::string CursorGlobalDB(TestEnv& env) { return (env.home() / ".config/Cursor/User/globalStorage/state.vscdb").string(); }

Editor CursorIDE() {
  Editor e;
  e.id = "cursoride";
  e.launchers = {"cursor"};
  e.chat_id = kComposer;
  // A composer of the new layout.
  e.seed = [](TestEnv& env, bool with_times) {
    EditorStore store(env.home(), true);
    const std::string ws = store.AddFolder("ws-project", CanonicalProject(env));
    store.AddHeaders(kComposer, {{"u1", 1, "explain the parser"}, {"a1", 2, "The parser reads tokens."}},
                     with_times ? 1700000000000 : 0);
    store.List(ws, {kComposer});
  };
  e.add_chat = [](TestEnv& env, const std::string& id, const std::string& prompt, const std::string& answer) {
    EditorStore store(env.home(), true);
    store.AddHeaders(id, {{"u", 1, prompt}, {"a", 2, answer}});
    store.List("ws-project", {kComposer, id});
  };
  e.ready_line = "Cursor IDE watcher started successfully";
  e.check_failures = {
      {"unreadable database",
       [](TestEnv& env) {
         testing::WriteFile(CursorGlobalDB(env), "this is not a database, just text that is long enough to be read.");
       },
       {"Cannot read Cursor IDE global database"}},
      {"missing database", [](TestEnv& env) { fs::remove(CursorGlobalDB(env)); },
       {"Cannot locate Cursor IDE global database"}},
  };
  e.before_resume = [](TestEnv& env) {
    providers::cursoride::testutil::Sqlite g(CursorGlobalDB(env));
    g.Put("ItemTable", "composer.composerHeaders",
          "{\"allComposers\":[{\"composerId\":\"kept\"}],\"other\":1," + KeptMembers() + "}");
    g.Put("ItemTable", "glass.localAgentProjectMembership.v1", "{\"kept\":\"p0\"," + KeptMembers() + "}");
    providers::cursoride::testutil::Sqlite(EditorStore(env.home()).WorkspaceDB("ws-project"))
        .Put("ItemTable", "composer.composerData",
             "{\"allComposers\":[{\"composerId\":\"" + kComposer + "\"}]," + KeptMembers() + "}");
  };
  e.check_resumed = [](TestEnv& env) {
    providers::cursoride::testutil::Sqlite g(CursorGlobalDB(env));
    auto headers = g.Get("ItemTable", "composer.composerHeaders");
    ASSERT_TRUE(headers);
    EXPECT_TRUE(Contains(*headers, "\"composerId\":\"kept\"")) << *headers;
    EXPECT_TRUE(Contains(*headers, "\"other\":1")) << *headers;
    ExpectKept(*headers, headers->find("\"other\":1"));
    EXPECT_EQ(g.Count("SELECT count(*) FROM composerHeaders"), 1);
    const std::string members = g.Get("ItemTable", "glass.localAgentProjectMembership.v1").value_or("");
    EXPECT_TRUE(Contains(members, "\"kept\":\"p0\""));
    ExpectKept(members);
    const std::string selected = providers::cursoride::testutil::Sqlite(EditorStore(env.home()).WorkspaceDB("ws-project"))
                                     .Get("ItemTable", "composer.composerData")
                                     .value_or("");
    EXPECT_TRUE(Contains(selected, "\"selectedComposerIds\":[\"")) << selected;
    ExpectKept(selected);
  };
  return e;
}

// ---- Copilot in the VS Code-family editors ----

const std::string kChat = "5a5a5a5a-1111-4222-8333-444444444444";

fs::path CopilotWorkspace(TestEnv& env) { return copilot::Storage(env.home()).root() / "ws-project"; }

std::string CopilotChat(const std::string& id, const std::string& prompt, const std::string& answer) {
  return copilot::SessionJSON(id, copilot::Request("request_1", prompt, R"({"value":")" + answer + "\"}"));
}

Editor CopilotIDE() {
  Editor e;
  e.id = "copilotide";
  e.launchers = {"code", "codium"};
  e.chat_id = kChat;
  e.seed = [](TestEnv& env, bool with_times) {
    const fs::path ws = copilot::Storage(env.home()).AddFolder("ws-project", CanonicalProject(env));
    std::string doc = CopilotChat(kChat, "explain the parser", "The parser reads tokens.");
    if (!with_times) {
      for (const char* t : {"1700000000000", "1700000005000", "1700000001000"}) doc.replace(doc.find(t), 13, "0");
    }
    copilot::Storage::WriteSession(ws, kChat + ".json", doc);
  };
  e.add_chat = [](TestEnv& env, const std::string& id, const std::string& prompt, const std::string& answer) {
    copilot::Storage::WriteSession(CopilotWorkspace(env), id + ".json", CopilotChat(id, prompt, answer));
  };
  e.ready_line = "Tracked existing session file";
  e.saved_while_running = true;
  e.check_failures = {
      {"no workspace storage", [](TestEnv& env) { fs::remove_all(copilot::Storage(env.home()).root()); },
       {"not_found", "Cannot access VS Code workspace storage"}},
  };
  // The chat index holds the members both as entries and at the top level.
  e.before_resume = [](TestEnv& env) {
    providers::cursoride::testutil::Sqlite((CopilotWorkspace(env) / "state.vscdb").string())
        .Put("ItemTable", "chat.ChatSessionStore.index",
             "{\"version\":1,\"entries\":{" + KeptMembers() + "}," + KeptMembers() + "}");
  };
  // One chat log written, and registered.
  e.check_resumed = [](TestEnv& env) {
    std::string id;
    int logs = 0;
    for (const auto& f : fs::directory_iterator(CopilotWorkspace(env) / "chatSessions")) {
      if (f.path().extension() != ".jsonl") continue;
      logs++;
      id = f.path().stem().string();
    }
    EXPECT_EQ(logs, 1);
    const std::string index = providers::cursoride::testutil::Sqlite((CopilotWorkspace(env) / "state.vscdb").string())
                                  .Get("ItemTable", "chat.ChatSessionStore.index")
                                  .value_or("");
    const size_t top = index.rfind("}," + std::string(kKeptMembers[0].text));
    ASSERT_NE(top, std::string::npos) << index;
    EXPECT_TRUE(Contains(index.substr(0, top), "\"" + id + "\":{\"sessionId\"")) << index;
    ExpectKept(index, 0, top);
    EXPECT_EQ(index.substr(top), "}," + KeptMembers() + "}");
  };
  return e;
}

// Test names and failures show the editor, not the row's bytes.
void PrintTo(const Editor& e, std::ostream* os) { *os << e.id; }

class EditorCommandTest : public ::testing::TestWithParam<Editor> {
 protected:
  TestEnv env;
};

TEST_P(EditorCommandTest, SyncListReindexAndCheck) {
  const Editor& e = GetParam();
  e.seed(env, true);
  auto sync = RunCLI(env, {"sync", e.id, "--no-cloud-sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  const std::string history = ProjectHistoryText(env);
  EXPECT_TRUE(Contains(history, "The parser reads tokens.")) << history.substr(0, 400);
  EXPECT_TRUE(Contains(history, "explain the parser")) << history.substr(0, 400);

  auto list = RunCLI(env, {"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, e.chat_id)) << list.out;
  EXPECT_TRUE(Contains(list.out, "\"" + e.id + "\"")) << list.out;

  auto reindex = RunCLI(env, {"reindex"});
  ASSERT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  auto idx = sessionindex::Store::OpenReader(*sessionindex::DefaultPath());
  ASSERT_TRUE(idx.ok()) << idx.error().Text();
  auto body = (*idx)->SessionBody(e.id, e.chat_id);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_TRUE(Contains(*body, "parser")) << *body;

  auto ok = RunCLI(env, {"check", e.id});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  for (const CheckFailure& c : e.check_failures) {
    SCOPED_TRACE(c.name);
    c.make(env);
    auto bad = RunCLI(env, {"check", e.id});
    EXPECT_NE(bad.status, 0);
    bool said = false;
    for (const auto& s : c.said) said |= Contains(bad.out + bad.err, s);
    EXPECT_TRUE(said) << bad.out << bad.err;
  }
}

// A chat without times keeps one history file: a missing time taken as
// "now" would name and render it anew on every sync.
TEST_P(EditorCommandTest, AChatWithoutTimesKeepsOneHistoryFile) {
  const Editor& e = GetParam();
  e.seed(env, false);
  auto runs = testing::SyncTwiceASecondApart(env, {"sync", e.id, "--no-cloud-sync"});
  for (const auto& r : runs) ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
  EXPECT_EQ(testing::ProjectHistoryFileCount(env), 1u);
  EXPECT_EQ(runs[0].history, runs[1].history);
  EXPECT_TRUE(Contains(runs[1].history, "explain the parser")) << runs[1].history;
  EXPECT_TRUE(Contains(runs[1].history, "The parser reads tokens.")) << runs[1].history;
}

TEST_P(EditorCommandTest, RunOpensTheEditorAndSavesUntilInterrupted) {
  const Editor& e = GetParam();
  e.seed(env, true);
  InstallLaunchers(env, e.launchers);
  const fs::path launched = LauncherLog(env, e.launchers[0]);
  Background run(testing::CLIArgv({"--log", "--debug", "run", e.id, "--no-cloud-sync"}), env.project());
  ASSERT_TRUE(testing::WaitForLines(launched, 1, std::chrono::seconds(30)));
  EXPECT_EQ(testing::ReadFile(launched), CanonicalProject(env) + "\n");
  // A chat held while the editor runs, once the watcher has taken what was
  // there before as known.
  ASSERT_TRUE(run.WaitForFileText(testing::DebugLogPath(env), e.ready_line, std::chrono::seconds(60)));
  e.add_chat(env, kFreshID, "add a cache", "Cache added.");
  if (e.saved_while_running) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Contains(ProjectHistoryText(env), "Cache added.") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(run.Stop(SIGINT), 0);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "Cache added.")) << ProjectHistoryText(env).substr(0, 400);
}

TEST_P(EditorCommandTest, ResumeAClaudeSessionIntoTheEditor) {
  const Editor& e = GetParam();
  e.seed(env, true);
  InstallLaunchers(env, e.launchers);
  testing::WriteClaudeSession(env.home(), CanonicalProject(env), kClaudeID);
  if (e.before_resume) e.before_resume(env);

  Background resume(testing::CLIArgv({"resume", e.id, "--session", kClaudeID, "--no-cloud-sync"}), env.project());
  ASSERT_TRUE(testing::WaitForLines(LauncherLog(env, e.launchers[0]), 1, std::chrono::seconds(60)));
  EXPECT_EQ(resume.Stop(SIGINT), 0);
  e.check_resumed(env);

  // Read back through the provider: the new chat holds both turns.
  auto sync = RunCLI(env, {"sync", e.id, "--no-cloud-sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  const std::string history = ProjectHistoryText(env);
  EXPECT_TRUE(Contains(history, "write <the> tests & docs")) << history.substr(0, 600);
  EXPECT_TRUE(Contains(history, "Tests written.")) << history.substr(0, 600);
}

INSTANTIATE_TEST_SUITE_P(Editors, EditorCommandTest, ::testing::Values(CursorIDE(), CopilotIDE()),
                         [](const ::testing::TestParamInfo<Editor>& i) { return i.param.id; });

// ---- Cursor IDE alone ----

class CursorIDECommandTest : public ::testing::Test {
 protected:
  TestEnv env;
  Editor editor = CursorIDE();
};

// SQLite opens without O_NONBLOCK: a named pipe where the editor keeps its
// database must not hang the commands, and the other agents' sessions are
// still saved.
TEST_F(CursorIDECommandTest, NamedPipeDatabaseNeverBlocksTheCommands) {
  editor.seed(env, true);
  testing::WriteClaudeSession(env.home(), CanonicalProject(env), kClaudeID);
  const std::string db = CursorGlobalDB(env);
  fs::remove(db);
  ASSERT_EQ(mkfifo(db.c_str(), 0644), 0);
  for (std::vector<std::string> args : {std::vector<std::string>{"sync", "--no-cloud-sync"}, {"list"}, {"reindex"}}) {
    auto r = RunCLI(env, args, 60);
    EXPECT_GE(r.status, 0) << args[0] << " was killed at its time-out\n" << r.out << r.err;
  }
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "Tests written.")) << ProjectHistoryText(env).substr(0, 400);
}

TEST_F(CursorIDECommandTest, WatchDeliversANewComposer) {
  editor.seed(env, true);
  EditorStore store(env.home(), true);
  Background watch(testing::CLIArgv({"--log", "watch", "cursoride", "--json", "--no-cloud-sync"}), env.project());
  ASSERT_TRUE(watch.WaitForFileText(testing::DebugLogPath(env), editor.ready_line, std::chrono::seconds(60)));
  const std::string fresh = "9e9e9e9e-1111-4222-8333-444444444444";
  std::string line;
  for (int i = 0; i < 4 && line.empty(); ++i) {
    store.AddHeaders(fresh, {{"u", 1, "watch me"}, {"a" + std::to_string(i), 2, "Seen " + std::to_string(i)}}, 1700000000000,
                     0, "", 1700000001000 + i);
    store.List("ws-project", {kComposer, fresh});
    line = watch.WaitFor(fresh, std::chrono::seconds(15));
  }
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(Contains(line, "\"provider\":\"cursoride\"")) << line;
  EXPECT_FALSE(Contains(line, kComposer)) << line;
  EXPECT_EQ(watch.Stop(SIGINT), 0);
}

// ---- Copilot alone ----

class CopilotIDECommandTest : public ::testing::Test {
 protected:
  TestEnv env;
  copilot::Storage storage{env.home()};
};

TEST_F(CopilotIDECommandTest, OtherEditorsRegisterOnceTheyHaveChats) {
  auto before = RunCLI(env, {"check", "copilotide-vscodium"});
  EXPECT_NE(before.status, 0);
  copilot::Storage codium(env.home(), providers::copilotide::VariantVSCodium());
  fs::path ws = codium.AddFolder("w1", CanonicalProject(env));
  auto still = RunCLI(env, {"check", "copilotide-vscodium"});
  EXPECT_NE(still.status, 0);
  fs::create_directories(ws / "chatSessions");
  auto after = RunCLI(env, {"check", "copilotide-vscodium"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  auto insiders = RunCLI(env, {"check", "copilotide-insiders"});
  EXPECT_NE(insiders.status, 0);
  // Another user-data directory counts once it is named on the command line.
  fs::create_directories(env.root() / "portable/User/workspaceStorage/w1/chatSessions");
  auto portable = RunCLI(env, {"check", "copilotide-insiders", "--user-data-dir",
                               "copilotide-insiders:" + (env.root() / "portable").string()});
  EXPECT_EQ(portable.status, 0) << portable.out << portable.err;
}

TEST_F(CopilotIDECommandTest, WatchDeliversEachChangeOfALog) {
  fs::path ws = storage.AddFolder("ws-project", CanonicalProject(env));
  const fs::path log = copilot::Storage::WriteSession(
      ws, kChat + ".jsonl", "{\"kind\":0,\"v\":" + CopilotChat(kChat, "watch me", "first") + "}\n");
  Background watch(testing::CLIArgv({"watch", "copilotide", "--json", "--no-cloud-sync"}), env.project());
  std::string line;
  // The watcher tracks the log from its start; each appended update is one change.
  for (int i = 0; i < 20 && line.empty(); ++i) {
    {
      std::ofstream f(log, std::ios::app);
      f << R"({"kind":2,"k":["requests",0,"response"],"v":[{"value":"update )" << i << R"("}]})" << "\n";
    }
    line = watch.WaitFor(kChat, std::chrono::milliseconds(1500));
  }
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(Contains(line, "\"provider\":\"copilotide\"")) << line;
  // A change within the read's debounce period is read by the trailing
  // re-read, one after it at once: either way it is saved.
  {
    std::ofstream f(log, std::ios::app);
    f << R"({"kind":2,"k":["requests",0,"response"],"v":[{"value":"second change"}]})" << "\n";
  }
  std::string next = watch.WaitFor(kChat, std::chrono::seconds(10));
  EXPECT_FALSE(next.empty());
  EXPECT_EQ(watch.Stop(SIGINT), 0);
}

// The chat index lists a resumed session only once its file is in place: a
// write that fails registers nothing, and the next run, which succeeds,
// also clears the partial file a killed run left behind.
TEST_F(CopilotIDECommandTest, ResumeRegistersOnlyAWrittenChatFile) {
  fs::path ws = storage.AddFolder("ws-project", CanonicalProject(env));
  InstallLaunchers(env, {"code", "codium"});
  testing::WriteClaudeSession(env.home(), CanonicalProject(env), kClaudeID);
  const std::string index_key = "chat.ChatSessionStore.index";
  const std::string kept = R"({"version":1,"entries":{"kept":{"sessionId":"kept","n":2.50}}})";
  providers::cursoride::testutil::Sqlite db((ws / "state.vscdb").string());
  auto index = [&] { return db.Get("ItemTable", index_key).value_or(""); };
  db.Put("ItemTable", index_key, kept);
  // Something in the way of the chat folder: the file cannot be written.
  testing::WriteFile(ws / "chatSessions", "in the way");
  auto failed = RunCLI(env, {"resume", "copilotide", "--session", kClaudeID, "--no-cloud-sync"});
  EXPECT_NE(failed.status, 0);
  EXPECT_TRUE(Contains(failed.out + failed.err, "failed to create target session directory")) << failed.out << failed.err;
  EXPECT_EQ(index(), kept);

  fs::remove(ws / "chatSessions");
  testing::WriteFile(ws / "chatSessions" / ".resume-AAAAAAAAAA.tmp", "{\"kind\":0,\"v\":{\"sess");
  Background resume(testing::CLIArgv({"resume", "copilotide", "--session", kClaudeID, "--no-cloud-sync"}), env.project());
  ASSERT_TRUE(testing::WaitForLines(LauncherLog(env, "code"), 1, std::chrono::seconds(60)));
  EXPECT_EQ(resume.Stop(SIGINT), 0);
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(ws / "chatSessions")) files.push_back(f.path().filename().string());
  ASSERT_EQ(files.size(), 1u);
  const std::string id = files[0].substr(0, files[0].size() - std::string(".jsonl").size());
  const std::string after = index();
  EXPECT_TRUE(Contains(after, R"("kept":{"sessionId":"kept","n":2.50})")) << after;
  EXPECT_TRUE(Contains(after, "\"" + id + "\":{\"sessionId\":\"" + id + "\"")) << after;
}

}  // namespace
}  // namespace vellumark
