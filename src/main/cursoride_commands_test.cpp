// Cursor IDE through the real binary: the editor's databases are built by
// the test under its HOME with the editor's schema, and a fake `cursor`
// launcher first on a temporary PATH records how it was started. sync,
// list, check, reindex, run (ended by Ctrl-C), watch and resume into the
// editor are driven end to end.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "main/claudesession_test.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/cursoride/testutil_test.h"
#include "pkg/sessionindex/store.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::RunCLI;
using providers::cursoride::testutil::Bubble;
using providers::cursoride::testutil::EditorStore;
using testing::Background;

const std::string kComposer = "7c7c7c7c-1111-4222-8333-444444444444";
const std::string kClaudeID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";

using testing::Contains;
class CursorIDECommandTest : public ::testing::Test {
 protected:
  std::string Project() { return fs::canonical(env.project()).string(); }
  fs::path LauncherLog() { return env.root() / "cursor-args"; }

  fs::path DebugLog() { return env.project() / ".vellumark/debug/debug.log"; }
  void InstallCursor() {
    fs::path bin = env.root() / "bin";
    fs::create_directories(bin);
    testing::WriteScript(bin / "cursor", "#!/bin/sh\necho \"$@\" >> '" + LauncherLog().string() + "'\n");
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }

  // The project's workspace with one composer of the new layout.
  std::string Seed() {
    const std::string ws = store.AddFolder("ws-project", Project());
    store.AddHeaders(kComposer, {{"u1", 1, "explain the parser"}, {"a1", 2, "The parser reads tokens."}});
    store.List(ws, {kComposer});
    return ws;
  }

  // A two-message Claude Code session of the project.
  void WriteClaudeSession() {
    testing::WriteClaudeSession(env.home(), Project(), kClaudeID);
  }

  std::string History() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history", ec)) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }

  testing::TestEnv env;
  EditorStore store{env.home(), true};
};

TEST_F(CursorIDECommandTest, SyncListReindexAndCheck) {
  Seed();
  auto sync = testing::RunCLI(env, {"sync", "cursoride", "--no-cloud-sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(History(), "The parser reads tokens.")) << History().substr(0, 400);

  auto list = testing::RunCLI(env, {"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, kComposer)) << list.out;
  EXPECT_TRUE(Contains(list.out, "\"cursoride\"")) << list.out;

  auto reindex = testing::RunCLI(env, {"reindex"});
  ASSERT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  auto idx = sessionindex::Store::OpenReader(*sessionindex::DefaultPath());
  ASSERT_TRUE(idx.ok()) << idx.error().Text();
  auto body = (*idx)->SessionBody("cursoride", kComposer);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_TRUE(Contains(*body, "parser")) << *body;

  auto ok = testing::RunCLI(env, {"check", "cursoride"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  testing::WriteFile(store.GlobalDB(), "this is not a database, just text that is long enough to be read.");
  auto bad = testing::RunCLI(env, {"check", "cursoride"});
  EXPECT_NE(bad.status, 0);
  EXPECT_TRUE(Contains(bad.out + bad.err, "Cannot read Cursor IDE global database")) << bad.out << bad.err;
  fs::remove(store.GlobalDB());
  auto missing = testing::RunCLI(env, {"check", "cursoride"});
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(Contains(missing.out + missing.err, "Cannot locate Cursor IDE global database")) << missing.out << missing.err;
}

// A composer without a creation time keeps one history file: a missing time
// taken as "now" would name and render it anew on every sync.
TEST_F(CursorIDECommandTest, AComposerWithoutACreationTimeKeepsOneHistoryFile) {
  const std::string ws = store.AddFolder("ws-project", Project());
  store.AddHeaders(kComposer, {{"u1", 1, "explain the parser"}, {"a1", 2, "The parser reads tokens."}}, 0);
  store.List(ws, {kComposer});
  auto runs = testing::SyncTwiceASecondApart(env, {"sync", "cursoride", "--no-cloud-sync"});
  for (const auto& r : runs) ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
  EXPECT_EQ(testing::ProjectHistoryFileCount(env), 1u);
  EXPECT_EQ(runs[0].history, runs[1].history);
  EXPECT_TRUE(Contains(runs[1].history, "The parser reads tokens.")) << runs[1].history;
}

// SQLite opens without O_NONBLOCK: a named pipe where the editor keeps its
// database must not hang the commands, and the other agents' sessions are
// still saved.
TEST_F(CursorIDECommandTest, NamedPipeDatabaseNeverBlocksTheCommands) {
  Seed();
  WriteClaudeSession();
  fs::remove(store.GlobalDB());
  ASSERT_EQ(mkfifo(store.GlobalDB().c_str(), 0644), 0);
  for (std::vector<std::string> args : {std::vector<std::string>{"sync", "--no-cloud-sync"}, {"list"}, {"reindex"}}) {
    auto r = testing::RunCLI(env, args, 60);
    EXPECT_GE(r.status, 0) << args[0] << " was killed at its time-out\n" << r.out << r.err;
  }
  EXPECT_TRUE(Contains(History(), "Tests written.")) << History().substr(0, 400);
}

// Logged once the watcher knows what the store held at its start.
constexpr const char* kWatcherReady = "Cursor IDE watcher started successfully";

TEST_F(CursorIDECommandTest, RunOpensTheEditorAndSavesUntilInterrupted) {
  Seed();
  InstallCursor();
  Background run(testing::CLIArgv({"--log", "run", "cursoride", "--no-cloud-sync"}), env.project());
  ASSERT_TRUE(testing::WaitForLines(LauncherLog(), 1, std::chrono::seconds(30)));
  EXPECT_EQ(testing::ReadFile(LauncherLog()), Project() + "\n");
  // A conversation held while the editor runs is saved by the last check,
  // once the watcher has taken what was there before as known.
  ASSERT_TRUE(run.WaitForFileText(DebugLog(), kWatcherReady, std::chrono::seconds(60)));
  const std::string fresh = "8d8d8d8d-1111-4222-8333-444444444444";
  store.AddHeaders(fresh, {{"u", 1, "add a cache"}, {"a", 2, "Cache added."}});
  store.List("ws-project", {kComposer, fresh});
  EXPECT_EQ(run.Stop(SIGINT), 0);
  EXPECT_TRUE(Contains(History(), "Cache added.")) << History().substr(0, 400);
}

TEST_F(CursorIDECommandTest, WatchDeliversANewComposer) {
  Seed();
  Background watch(testing::CLIArgv({"--log", "watch", "cursoride", "--json", "--no-cloud-sync"}), env.project());
  ASSERT_TRUE(watch.WaitForFileText(DebugLog(), kWatcherReady, std::chrono::seconds(60)));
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

TEST_F(CursorIDECommandTest, ResumeAClaudeSessionIntoTheEditor) {
  Seed();
  InstallCursor();
  WriteClaudeSession();
  // The editor's own entries that the resume must keep.
  providers::cursoride::testutil::Sqlite g(store.GlobalDB());
  g.Put("ItemTable", "composer.composerHeaders", "{\"allComposers\":[{\"composerId\":\"kept\"}],\"other\":1}");
  g.Put("ItemTable", "glass.localAgentProjectMembership.v1", "{\"kept\":\"p0\"}");

  Background resume(testing::CLIArgv({"resume", "cursoride", "--session", kClaudeID, "--no-cloud-sync"}), env.project());
  ASSERT_TRUE(testing::WaitForLines(LauncherLog(), 1, std::chrono::seconds(60)));
  EXPECT_EQ(resume.Stop(SIGINT), 0);

  auto headers = g.Get("ItemTable", "composer.composerHeaders");
  ASSERT_TRUE(headers);
  EXPECT_TRUE(Contains(*headers, "\"composerId\":\"kept\"")) << *headers;
  EXPECT_TRUE(Contains(*headers, "\"other\":1")) << *headers;
  EXPECT_EQ(g.Count("SELECT count(*) FROM composerHeaders"), 1);
  EXPECT_TRUE(Contains(*g.Get("ItemTable", "glass.localAgentProjectMembership.v1"), "\"kept\":\"p0\""));
  // Read back through the provider: the new composer holds both turns.
  auto sync = testing::RunCLI(env, {"sync", "cursoride", "--no-cloud-sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  const std::string history = History();
  EXPECT_TRUE(Contains(history, "write <the> tests & docs")) << history.substr(0, 600);
  EXPECT_TRUE(Contains(history, "Tests written.")) << history.substr(0, 600);
}

}  // namespace
}  // namespace vellumark
