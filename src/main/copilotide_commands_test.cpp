// Copilot chat in the VS Code-family editors through the real binary: the
// workspace storage is built under the test's HOME, and fake `code` and
// `codium` launchers first on a temporary PATH record how they were
// started. sync, list, check, reindex, watch, run (ended by Ctrl-C), resume
// into the editor and the conditional registration of the other editors.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "main/claudesession_test.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/copilotide/testutil_test.h"
#include "pkg/providers/cursoride/testutil_test.h"
#include "pkg/sessionindex/store.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::RunCLI;
using providers::copilotide::testutil::Storage;
using testing::Background;

// Serves as both the file stem and the session ID inside the document, so finding it in output
// identifies the seeded chat.
const std::string kChat = "5a5a5a5a-1111-4222-8333-444444444444";
const std::string kClaudeID = "16090cb1-3e64-433a-bc7e-a621c0f596d2";

using testing::Contains;
// Each test gets its own home, project and editor storage. The binary runs as a child process, so
// the tests judge it by exit status, output, history files, the session index and what the fake
// launchers logged.
class CopilotIDECommandTest : public ::testing::Test {
 protected:
  // Symlinks are resolved because this path is written into the stored workspace and compared with
  // the launcher's argument as exact text.
  std::string Project() { return fs::canonical(env.project()).string(); }
  fs::path LauncherLog(const std::string& name) { return env.root() / (name + "-args"); }

  // Each fake appends its arguments as one line and exits at once, so the number of lines in its
  // log is the number of starts. PATH is replaced rather than extended: the fakes come first, and
  // the system directories stay for the shell tools.
  void InstallLaunchers() {
    fs::path bin = env.root() / "bin";
    fs::create_directories(bin);
    for (const char* name : {"code", "codium"}) {
      testing::WriteScript(bin / name, "#!/bin/sh\necho \"$@\" >> '" + LauncherLog(name).string() + "'\n");
    }
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }
  // Stores one chat with one question and answer in a workspace bound to the project, and returns
  // that workspace's directory so a test can add or count chat files.
  fs::path Seed() {
    fs::path ws = storage.AddFolder("ws-project", Project());
    Storage::WriteSession(ws, kChat + ".json",
                          providers::copilotide::testutil::SessionJSON(
                              kChat, providers::copilotide::testutil::Request(
                                         "request_1", "explain the parser", R"({"value":"The parser reads tokens."})")));
    return ws;
  }
  // Joins the history files in whatever order the directory yields them, so use it for substring
  // checks. The error code makes a history directory that does not exist yet read as empty text
  // instead of throwing, which lets callers poll before the first save.
  std::string History() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history", ec)) all += testing::ReadFile(e.path());
    return all;
  }

  testing::TestEnv env;
  // Must stay declared after env: members are initialized in declaration order, and this one needs
  // the home directory.
  Storage storage{env.home()};
};

TEST_F(CopilotIDECommandTest, SyncListReindexAndCheck) {
  // Runs before any chat is seeded, so the check has to fail; either form of the message is
  // accepted.
  auto missing = RunCLI(env, {"check", "copilotide"});
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(Contains(missing.out + missing.err, "not_found") ||
              Contains(missing.out + missing.err, "Cannot access VS Code workspace storage"))
      << missing.out << missing.err;

  Seed();
  auto sync = RunCLI(env, {"sync", "copilotide", "--no-cloud-sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(History(), "The parser reads tokens.")) << History().substr(0, 400);
  EXPECT_TRUE(Contains(History(), "explain the parser"));

  auto list = RunCLI(env, {"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, kChat)) << list.out;
  EXPECT_TRUE(Contains(list.out, "\"copilotide\"")) << list.out;

  auto reindex = RunCLI(env, {"reindex"});
  ASSERT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  // The reindex process has exited by now, so the test opens the index itself and looks for the
  // chat's text in the stored body, not just its ID.
  auto idx = sessionindex::Store::OpenReader(*sessionindex::DefaultPath());
  ASSERT_TRUE(idx.ok()) << idx.error().Text();
  auto body = (*idx)->SessionBody("copilotide", kChat);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_TRUE(Contains(*body, "parser")) << *body;

  auto ok = RunCLI(env, {"check", "copilotide"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
}

TEST_F(CopilotIDECommandTest, OtherEditorsRegisterOnceTheyHaveChats) {
  auto before = RunCLI(env, {"check", "copilotide-vscodium"});
  EXPECT_NE(before.status, 0);
  Storage codium(env.home(), providers::copilotide::VariantVSCodium());
  // A workspace folder alone does not register the editor. The chatSessions directory created
  // below does, even while it is empty.
  fs::path ws = codium.AddFolder("w1", Project());
  auto still = RunCLI(env, {"check", "copilotide-vscodium"});
  EXPECT_NE(still.status, 0);
  fs::create_directories(ws / "chatSessions");
  auto after = RunCLI(env, {"check", "copilotide-vscodium"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  // Chats in one editor's storage must not register another editor.
  auto insiders = RunCLI(env, {"check", "copilotide-insiders"});
  EXPECT_NE(insiders.status, 0);
  // Another user-data directory counts once it is named on the command line.
  fs::create_directories(env.root() / "portable/User/workspaceStorage/w1/chatSessions");
  // The option's value is the agent's ID, a colon and the user-data directory, which is the parent
  // of User/workspaceStorage.
  auto portable = RunCLI(env, {"check", "copilotide-insiders", "--user-data-dir",
                      "copilotide-insiders:" + (env.root() / "portable").string()});
  EXPECT_EQ(portable.status, 0) << portable.out << portable.err;
}

// A chat without times keeps one history file: a missing time taken as
// "now" would name and render it anew on every sync.
TEST_F(CopilotIDECommandTest, AChatWithoutTimesKeepsOneHistoryFile) {
  fs::path ws = storage.AddFolder("ws-project", Project());
  std::string doc = providers::copilotide::testutil::SessionJSON(
      kChat, providers::copilotide::testutil::Request("request_1", "explain the parser", R"({"value":"Tokens."})"));
  // Each time is 13 digits and becomes a plain 0. If the builder stopped writing one of them, find
  // would return npos and replace would throw, so the test cannot go on with a time left in
  // unnoticed.
  for (const char* t : {"1700000000000", "1700000005000", "1700000001000"}) doc.replace(doc.find(t), 13, "0");
  Storage::WriteSession(ws, kChat + ".json", doc);
  auto runs = testing::SyncTwiceASecondApart(env, {"sync", "copilotide", "--no-cloud-sync"});
  for (const auto& r : runs) ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
  // The count catches a file name that changed between the syncs, and the text comparison catches
  // a changed rendering under the same name.
  EXPECT_EQ(testing::ProjectHistoryFileCount(env), 1u);
  EXPECT_EQ(runs[0].history, runs[1].history);
  EXPECT_TRUE(Contains(runs[1].history, "explain the parser")) << runs[1].history;
}

TEST_F(CopilotIDECommandTest, WatchDeliversEachChangeOfALog) {
  fs::path ws = storage.AddFolder("ws-project", Project());
  // The log form of a chat: the first line carries the whole session under kind 0, and the lines
  // appended later are updates to a path inside it.
  const fs::path log = Storage::WriteSession(
      ws, kChat + ".jsonl",
      "{\"kind\":0,\"v\":" +
          providers::copilotide::testutil::SessionJSON(
              kChat, providers::copilotide::testutil::Request("request_1", "watch me", R"({"value":"first"})")) +
          "}\n");
  Background watch(testing::CLIArgv({"watch", "copilotide", "--json", "--no-cloud-sync"}), env.project());
  std::string line;
  // The watcher tracks the log from its start; each appended update is one change.
  for (int i = 0; i < 20 && line.empty(); ++i) {
    {
      // The inner scope closes the stream, so the line has reached the file before the wait
      // starts. The counter makes each update's text different from the one before.
      std::ofstream f(log, std::ios::app);
      f << R"({"kind":2,"k":["requests",0,"response"],"v":[{"value":"update )" << i << R"("}]})" << "\n";
    }
    // An append made before the watcher is up may bring no output, so the loop writes again after
    // each silent wait: 20 tries of 1.5 seconds give it up to 30 seconds.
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

TEST_F(CopilotIDECommandTest, RunOpensTheEditorAndSavesUntilInterrupted) {
  fs::path ws = Seed();
  InstallLaunchers();
  // Runs in the background because the command goes on after the launcher has exited and ends only
  // on the interrupt. The log options are needed for the wait on debug.log below.
  Background run(testing::CLIArgv({"--log", "--debug", "run", "copilotide", "--no-cloud-sync"}), env.project());
  ASSERT_TRUE(testing::WaitForLines(LauncherLog("code"), 1, std::chrono::seconds(30)));
  // Exact equality shows a single start with the project directory as its only argument.
  EXPECT_EQ(testing::ReadFile(LauncherLog("code")), Project() + "\n");
  // Written once the watcher has taken the chats that were there as known.
  ASSERT_TRUE(run.WaitForFileText(env.project() / ".vellumark/debug/debug.log", "Tracked existing session file",
                                  std::chrono::seconds(60)));
  const std::string fresh = "6b6b6b6b-1111-4222-8333-444444444444";
  Storage::WriteSession(ws, fresh + ".json",
                        providers::copilotide::testutil::SessionJSON(
                            fresh, providers::copilotide::testutil::Request("request_2", "add a cache",
                                                                             R"({"value":"Cache added."})")));
  // Allows up to 20 seconds for the save before interrupting. On a timeout the loop just ends, and
  // the last assertion reports the missing text.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Contains(History(), "Cache added.") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(run.Stop(SIGINT), 0);
  EXPECT_TRUE(Contains(History(), "Cache added.")) << History().substr(0, 400);
}

TEST_F(CopilotIDECommandTest, ResumeAClaudeSessionIntoTheEditor) {
  fs::path ws = Seed();
  InstallLaunchers();
  testing::WriteClaudeSession(env.home(), Project(), kClaudeID);

  Background resume(testing::CLIArgv({"resume", "copilotide", "--session", kClaudeID, "--no-cloud-sync"}), env.project());
  ASSERT_TRUE(testing::WaitForLines(LauncherLog("code"), 1, std::chrono::seconds(60)));
  EXPECT_EQ(resume.Stop(SIGINT), 0);
  int logs = 0;
  // The seeded chat is a .json file, so counting .jsonl files finds only what the resume wrote:
  // one new chat, with none for the seeded session.
  for (const auto& e : fs::directory_iterator(ws / "chatSessions")) logs += e.path().extension() == ".jsonl";
  EXPECT_EQ(logs, 1);

  auto sync = RunCLI(env, {"sync", "copilotide", "--no-cloud-sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  const std::string history = History();
  // The prompt's angle brackets and ampersand must come through the conversion into the editor's
  // format and the rendering unchanged.
  EXPECT_TRUE(Contains(history, "write <the> tests & docs")) << history.substr(0, 600);
  EXPECT_TRUE(Contains(history, "Tests written.")) << history.substr(0, 600);
}

// The chat index lists a resumed session only once its file is in place: a
// write that fails registers nothing, and the next run, which succeeds,
// also clears the partial file a killed run left behind.
TEST_F(CopilotIDECommandTest, ResumeRegistersOnlyAWrittenChatFile) {
  // Seed is not used here, because it would create the chatSessions directory whose name the test
  // blocks with a plain file.
  fs::path ws = storage.AddFolder("ws-project", Project());
  InstallLaunchers();
  testing::WriteClaudeSession(env.home(), Project(), kClaudeID);
  const std::string index_key = "chat.ChatSessionStore.index";
  // The number is spelled 2.50 on purpose: parsing and rewriting the entry could turn it into 2.5,
  // so finding it again shows that existing entries keep their exact text.
  const std::string kept = R"({"version":1,"entries":{"kept":{"sessionId":"kept","n":2.50}}})";
  providers::cursoride::testutil::Sqlite db((ws / "state.vscdb").string());
  // Queries the database on each call, so it sees what the child process wrote since the last one.
  auto index = [&] { return db.Get("ItemTable", index_key).value_or(""); };
  db.Put("ItemTable", index_key, kept);
  // Something in the way of the chat folder: the file cannot be written.
  testing::WriteFile(ws / "chatSessions", "in the way");
  auto failed = RunCLI(env, {"resume", "copilotide", "--session", kClaudeID, "--no-cloud-sync"});
  EXPECT_NE(failed.status, 0);
  EXPECT_TRUE(Contains(failed.out + failed.err, "failed to create target session directory")) << failed.out << failed.err;
  EXPECT_EQ(index(), kept);

  // The blocking file has to go first, since the next line needs the same name as a directory for
  // the leftover partial file.
  fs::remove(ws / "chatSessions");
  testing::WriteFile(ws / "chatSessions" / ".resume-AAAAAAAAAA.tmp", "{\"kind\":0,\"v\":{\"sess");
  Background resume(testing::CLIArgv({"resume", "copilotide", "--session", kClaudeID, "--no-cloud-sync"}), env.project());
  ASSERT_TRUE(testing::WaitForLines(LauncherLog("code"), 1, std::chrono::seconds(60)));
  EXPECT_EQ(resume.Stop(SIGINT), 0);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(ws / "chatSessions")) files.push_back(e.path().filename().string());
  // One file in total means the leftover is gone and the new chat stands alone.
  ASSERT_EQ(files.size(), 1u);
  // The chat's ID is its file name without the extension: a name such as abc.jsonl has 9
  // characters, less 6 leaves abc.
  const std::string id = files[0].substr(0, files[0].size() - std::string(".jsonl").size());
  const std::string after = index();
  EXPECT_TRUE(Contains(after, R"("kept":{"sessionId":"kept","n":2.50})")) << after;
  // The index key and the sessionId inside the entry must both equal the file's stem, tying the
  // registration to the file on disk.
  EXPECT_TRUE(Contains(after, "\"" + id + "\":{\"sessionId\":\"" + id + "\"")) << after;
}

}  // namespace
}  // namespace vellumark
