// The OpenCode provider through the real binary, with the fake `opencode`
// first on PATH writing its database the way OpenCode does.
#include <gtest/gtest.h>

#include <signal.h>

#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/opencode/testutil_test.h"
#include "pkg/sessionindex/store.h"
#include "testing/background.h"
#include "testing/testenv.h"

namespace vellumark::providers::opencode {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;
using testutil::TestDB;

// A recorded Claude Code transcript whose workspace path the tests replace with their own project
// before use.
const char* kClaudeFixture = "kvsankar_agent-history__real_sessions__claude__session-01.jsonl";
const char* kClaudeID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";
// Must equal the default ID that the fake's Work uses when FAKE_OPENCODE_NEW_ID is unset, as it is
// in these tests.
const char* kNewID = "ses_0000000000fakeNewSession01";

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Gives each test its own home, project and agent log, then drives the real binary as a child
// process. The fake leaves evidence in three places: its database, its argument log and, through
// the binary, the Markdown history of the project.
class OpenCodeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake stores what getcwd reports, which has symlinks resolved. Without the canonical
    // form, comparisons with OriginCwd and the import's --directory argument could fail under a
    // symlinked temporary directory.
    project = fs::canonical(env.project()).string();
    // The system directories stay on PATH because the fake runs mkdir through the shell.
    env.SetEnv("PATH", testutil::FakeBinDir().string() + ":/usr/bin:/bin");
    env.SetEnv("FAKE_OPENCODE_LOG", (env.root() / "agent-args").string());
    // 3 is neither success nor the 1 expected of a refusal, so a status of 3 shows that the agent
    // ran and its status was passed on.
    env.SetEnv("FAKE_OPENCODE_EXIT", "3");
  }

  testing::RunResult Vm(std::vector<std::string> args) {
    std::vector<std::string> argv = {testing::VellumarkBinary().string(), "--no-version-check"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, "", env.project(), 120);
  }

  // Joins the files directly inside the history directory, in no particular order. The error code
  // makes a missing directory read as empty text, so a test can call this after deleting it.
  std::string HistoryText() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history", ec)) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }

  // Returns one entry for each logged start of the fake, with its arguments joined by spaces.
  // Version probes are logged too and are dropped here, so the count covers imports and real
  // launches. A launch without arguments logs an empty line and still counts as an empty string.
  std::vector<std::string> AgentRuns() {
    std::vector<std::string> out;
    std::string text = testing::ReadFile(env.root() / "agent-args");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      if (line != "--version") out.push_back(line);
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

  TestEnv env;
  std::string project;
};

// Follows one session through its life: the run creates it in the fake's database, and sync, list
// and reindex must then each find it there. The order matters, since the later commands have no
// other OpenCode session to work on.
TEST_F(OpenCodeCommandsTest, CheckRunSyncListReindex) {
  auto check = Vm({"check", "opencode"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(Contains(check.out, "2.0.14")) << check.out;

  // The agent's exit status is passed through; what it wrote is saved live.
  auto run = Vm({"run", "opencode", "--no-cloud-sync"});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_TRUE(Contains(HistoryText(), "continued in opencode")) << run.out << run.err;
  EXPECT_TRUE(Contains(HistoryText(), "done in opencode"));

  // A resume ID that reads as an option is refused: opencode is not started
  // (a fresh session instead of the asked-for one would pass as a resume).
  auto runs_before = AgentRuns().size();
  auto refused = Vm({"run", "opencode", "--resume", "-x", "--no-cloud-sync"});
  // Had the fake been started, its own status of 3 would be expected here instead of 1.
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(Contains(refused.err, "opencode: invalid resume session id")) << refused.err;
  // The log would have grown by a line if the agent had been launched despite the error.
  EXPECT_EQ(AgentRuns().size(), runs_before);

  // The run has already saved this session, so the old files must go. Otherwise the check after
  // sync would pass on what the run wrote.
  fs::remove_all(env.project() / ".vellumark/history");
  auto sync = Vm({"sync", "opencode", "--no-cloud-sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(HistoryText(), "done in opencode"));

  auto list = Vm({"list", "opencode", "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, kNewID)) << list.out;

  auto reindex = Vm({"reindex"});
  EXPECT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  auto path = sessionindex::DefaultPath();
  ASSERT_TRUE(path.ok());
  auto store = sessionindex::Store::OpenReader(*path);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto row = (*store)->GetSession("opencode", kNewID);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->OriginCwd, project);
  auto hits = (*store)->Search("continued", "");
  ASSERT_TRUE(hits.ok()) << hits.error().Text();
  // "continued" stands in the fake's user record and not in its reply, and the refused resume
  // added no session, so a single hit is expected.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].SessionID, kNewID);
}

TEST_F(OpenCodeCommandsTest, SyncReportsABrokenStoreAndOtherAgentsGoOn) {
  // Plain text takes the place of the database file, so the store exists but cannot be opened as
  // SQLite.
  testing::WriteFile(testutil::DefaultDBPath(env), "this is not a database, but it is long enough to be read");
  auto sync = Vm({"sync", "opencode", "--no-cloud-sync"});
  // The message may go to either stream, but it must name the damaged file. The exit status of
  // this sync is not checked.
  EXPECT_TRUE(Contains(sync.out + sync.err, testutil::DefaultDBPath(env).string())) << sync.out << sync.err;
  // Claude Code's sessions are still saved by a sync of every agent.
  fs::path claude = env.home() / ".claude/projects" / claudecode::EncodeProjectDirName(project);
  fs::create_directories(claude);
  std::string text = testing::ReadFile(testing::FixturesDir() / "claude-code" / kClaudeFixture);
  // 46 is the length of the recorded workspace path. Each pass searches from the start again, so
  // the loop ends only because the project path does not contain the recorded one.
  for (size_t at; (at = text.find("/tmp/agent-history-real-agent/claude/workspace")) != std::string::npos;) {
    text.replace(at, 46, project);
  }
  testing::WriteFile(claude / (std::string(kClaudeID) + ".jsonl"), text);
  auto all = Vm({"sync", "--no-cloud-sync"});
  // The broken OpenCode store is still in place, so success here shows that one unreadable
  // provider does not fail the sync of the others.
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_FALSE(HistoryText().empty()) << all.out << all.err;
}

// Carries one conversation from Claude Code to OpenCode and back. The ID created by the first
// resume is the source of the last one, so the steps depend on each other and several use ASSERT
// to stop early.
TEST_F(OpenCodeCommandsTest, ResumeAsTargetAndAsSource) {
  // The default status of 3 would make a successful resume look like a failure.
  env.SetEnv("FAKE_OPENCODE_EXIT", "0");
  fs::path claude = env.home() / ".claude/projects" / claudecode::EncodeProjectDirName(project);
  fs::create_directories(claude);
  std::string text = testing::ReadFile(testing::FixturesDir() / "claude-code" / kClaudeFixture);
  for (size_t at; (at = text.find("/tmp/agent-history-real-agent/claude/workspace")) != std::string::npos;) {
    text.replace(at, 46, project);
  }
  testing::WriteFile(claude / (std::string(kClaudeID) + ".jsonl"), text);
  // The transcript must be on disk before the index is built, because the resume below names the
  // session by ID alone.
  ASSERT_EQ(Vm({"reindex"}).status, 0);

  // Claude Code into OpenCode: staged, imported, launched on the new ID, the
  // staged file removed.
  auto cross = Vm({"resume", "opencode", "--session", kClaudeID, "--no-cloud-sync"});
  ASSERT_EQ(cross.status, 0) << cross.out << cross.err;
  auto runs = AgentRuns();
  // One import and then one launch; the order of the log proves that the import came first.
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_EQ(runs[0].rfind("session import --directory " + project + " ", 0), 0u) << runs[0];
  ASSERT_EQ(runs[1].rfind("--session ses_", 0), 0u) << runs[1];
  // "--session " is 10 characters long, so the rest of the line is the ID. This relies on the ID
  // being the last argument.
  const std::string new_id = runs[1].substr(10);
  EXPECT_FALSE(fs::exists(env.home() / ".cache/vellumark/opencode-import" / (new_id + ".json")));
  EXPECT_TRUE(Contains(HistoryText(), "continued in opencode"));
  {
    TestDB db(testutil::DefaultDBPath(env));
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT COUNT(*) FROM session_message WHERE session_id = ?", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, new_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    // The launched fake adds two records of its own, a user and an assistant one. More than two
    // therefore proves that the import brought in earlier messages.
    EXPECT_GT(sqlite3_column_int(s, 0), 2);
    sqlite3_finalize(s);
  }

  // A failed import stops the launch and keeps the staged file.
  fs::remove(env.root() / "agent-args");
  // With a nonzero status the fake returns before it opens the database, so no partial session is
  // left.
  env.SetEnv("FAKE_OPENCODE_IMPORT_STATUS", "4");
  auto failed = Vm({"resume", "opencode", "--session", kClaudeID, "--no-cloud-sync"});
  EXPECT_NE(failed.status, 0);
  EXPECT_TRUE(Contains(failed.out + failed.err, "failed to import the reconstructed session into OpenCode"))
      << failed.out << failed.err;
  runs = AgentRuns();
  // A second entry would mean that OpenCode was launched after the failed import.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].rfind("session import", 0), 0u);
  env.SetEnv("FAKE_OPENCODE_IMPORT_STATUS", std::nullopt);

  // The OpenCode session into Claude Code.
  ASSERT_EQ(Vm({"reindex"}).status, 0);
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  // This script only answers version probes and logs its arguments. It writes no transcript, so
  // the one read below must come from the resume itself.
  testing::WriteScript(bin / "claude", "#!/bin/sh\ncase \"$1\" in -v|--version) echo '2.0.0 (Claude Code)'; exit 0;; esac\n"
                                       "echo \"$@\" >> '" + (env.root() / "claude-args").string() + "'\n");
  env.SetEnv("PATH", bin.string() + ":" + testutil::FakeBinDir().string() + ":/usr/bin:/bin");
  auto back = Vm({"resume", "claude", "--session", new_id, "--no-cloud-sync"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  std::string claude_args = testing::ReadFile(env.root() / "claude-args");
  ASSERT_EQ(claude_args.rfind("--resume ", 0), 0u) << claude_args;
  // "--resume " is 9 characters long; the ID runs from there to the end of the line.
  std::string claude_id = claude_args.substr(9, claude_args.find('\n') - 9);
  std::string written = testing::ReadFile(claude / (claude_id + ".jsonl"));
  EXPECT_TRUE(Contains(written, "done in opencode"));
  EXPECT_TRUE(Contains(written, "\"vellumarkSourceSessionId\":\"" + new_id + "\"")) << written.substr(0, 500);
}

// `watch` saves a session that OpenCode writes while it watches. Appending
// until a line comes makes the test independent of when the watcher is
// ready.
TEST_F(OpenCodeCommandsTest, WatchSavesSessionsWrittenWhileWatching) {
  TestDB db(testutil::DefaultDBPath(env));
  // The session starts without messages, so the first line from the watcher depends on a message
  // written in the loop.
  db.Session("ses_watched", project, 1, 1);
  testing::Background watch({testing::VellumarkBinary().string(), "--no-version-check", "watch", "opencode", "--json",
                             "--no-cloud-sync"},
                            env.project());
  std::string line;
  // Each round adds a message with a fresh ID and sequence number, then waits up to a second for
  // output. That bounds the waiting at about a minute if no line ever comes.
  for (int i = 0; i < 60 && line.empty(); ++i) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    db.Message("ses_watched", "m" + std::to_string(i), "user", i, R"({"text":"watched prompt"})", now);
    line = watch.ReadLine(std::chrono::milliseconds(1000));
  }
  ASSERT_FALSE(line.empty()) << "no session line";
  EXPECT_TRUE(Contains(line, "\"session_id\":\"ses_watched\"")) << line;
  EXPECT_TRUE(Contains(line, "\"provider\":\"opencode\"")) << line;
  EXPECT_TRUE(Contains(HistoryText(), "watched prompt"));
  // An interrupt is the normal way to end a watch, so it must exit with 0.
  EXPECT_EQ(watch.Stop(SIGINT), 0);
}

}  // namespace
}  // namespace vellumark::providers::opencode
