// Cursor cloud agents through the real binary: the Cursor API stand-in runs
// in the test on 127.0.0.1 (named by the hidden address override), the
// project is a git repository whose origin matches the agents' repository,
// and a fake `xdg-open` first on PATH records the page it was asked to open.
// check, sync, list, reindex, watch, run (ended by Ctrl-C) and resume are
// driven end to end.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>

#include "main/claudesession_test.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"
#include "tools/cursorstandin/standin.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Background;

// The API server lives inside the test process, and vellumark runs as a child that finds it
// through the environment SetUp prepares. Agent fills the server, a command turns that into files
// in the project, History reads those files, and RequestsTo shows what the child sent. Commands
// that keep running are started in the background and get SIGINT once an effect is visible, either
// a line in the opener log or a line of output. Waiting for that effect first is what keeps the
// interrupt from arriving before the work is done.
const std::string kKey = "crsr_e2e_secret_key_42";
const std::string kClaudeID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";

using testing::Contains;
// The time is broken down in UTC to suit the Z suffix, and the milliseconds are always written as
// 000. tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026-01.
std::string Now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  time_t secs = ms.count() / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}
// Builds an event id of the form Agent uses, milliseconds and then "-0". n moves the millisecond
// part: at clock 1000, NowID(2) gives "1002-0".
std::string NowID(int n = 0) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ms.count() + n) + "-0";
}

class CursorCloudCommandTest : public ::testing::Test {
 protected:
  testing::TestEnv env;
  // The child must present this key to be accepted. The second argument is the key's name, which
  // the check test expects to read back in the output. Declared after env, the server is destroyed
  // before it.
  cursorstandin::Server api{kKey, "e2e key"};

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no command starts without a
    // server to talk to.
    ASSERT_TRUE(api.Start());
    fs::path p = env.project();
    fs::create_directories(p / ".git/refs/heads");
    // These few files stand in for a git repository without running git. HEAD names the branch
    // main, which the launch test expects back as startingRef.
    std::ofstream(p / ".git/HEAD") << "ref: refs/heads/main\n";
    std::ofstream(p / ".git/config") << "[remote \"origin\"]\n\turl = git@github.com:acme/widgets.git\n";
    env.SetEnv("VELLUMARK_CURSOR_API_URL", api.URL());
    env.SetEnv("CURSOR_API_KEY", kKey);
    fs::path bin = env.root() / "bin";
    fs::create_directories(bin);
    testing::WriteScript(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + OpenerLog().string() + "'\n");
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
    // Every run here keeps usage analytics off.
    testing::WriteFile(env.home() / ".vellumark/cli/config.toml", "[analytics]\nenabled = false\n");
  }

  std::string Project() { return fs::canonical(env.project()).string(); }
  fs::path OpenerLog() { return env.root() / "opened"; }

  // A finished agent of this repository whose run carries a prompt.
  void Agent(const std::string& id, const std::string& prompt, const std::string& status = "FINISHED",
             const std::string& run_status = "FINISHED") {
    // Doubled braces are how fmt writes a literal brace. updatedAt is the current time while
    // createdAt is fixed, so the agent looks old but recently active.
    api.PutAgent(fmt::format(
        R"({{"id":"{}","name":"","status":"{}","repos":[{{"url":"https://github.com/acme/widgets"}}],"url":"https://cursor.com/agents/{}","createdAt":"2026-01-02T03:04:05.000Z","updatedAt":"{}"}})",
        id, status, id, Now()));
    // The run id swaps the three characters "bc-" for "run-": bc-c3 gives run-c3, the name the
    // watch test uses to add events. Ids must therefore keep that prefix.
    std::string run = "run-" + id.substr(3);
    api.PutRun(id, fmt::format(R"({{"id":"{}","agentId":"{}","status":"{}","createdAt":"{}","updatedAt":"{}"}})", run,
                               id, run_status, "2026-01-02T03:04:05.000Z", Now()));
    // The prompt is pasted into the JSON of both events unescaped, so it must not contain quotes
    // or backslashes that JSON would read differently.
    api.AddEvents(run, {{"1767323000000-0", "interaction_update",
                         R"({"type":"user-message-appended","userMessage":{"text":")" + prompt + R"("}})"},
                        {"1767323001000-0", "assistant", R"({"text":"Working on )" + prompt + R"(."})"}});
    // A run that has not finished gets no done event, which leaves its stream open for events a
    // test adds later.
    if (run_status == "FINISHED") api.AddEvents(run, {{"1767323002000-0", "done", ""}});
  }

  // Resumes into a cloud agent until the page is opened, then interrupts;
  // returns the standard error.
  std::string Resume(const std::string& session) {
    fs::path err = env.root() / "resume.err";
    // `exec` replaces the shell with the binary, so the SIGINT sent by Stop reaches vellumark
    // itself and the status is its own. Arguments are put in single quotes and so must not contain
    // one.
    std::string cmd = "exec";
    for (const auto& a : testing::CLIArgv({"resume", "cursorcloud", "--session", session, "--no-cloud-sync"})) cmd += " '" + a + "'";
    Background resume({"/bin/sh", "-c", cmd + " 2>'" + err.string() + "'"}, env.project());
    // An ASSERT cannot be used in a function that returns a value, so a time-out is recorded here
    // and the process is still stopped below.
    EXPECT_TRUE(testing::WaitForLines(OpenerLog(), 1, 60s)) << testing::ReadFile(err);
    EXPECT_EQ(resume.Stop(SIGINT), 0);
    return testing::ReadFile(err);
  }

  std::string History() {
    std::string all;
    // A missing history directory gives an empty string instead of an exception. Files are joined
    // in no fixed order.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history", ec)) all += testing::ReadFile(e.path());
    return all;
  }
  // The key is in no output and no log or debug file of the run.
  void ExpectKeyNowhere(const testing::RunResult& r) {
    EXPECT_FALSE(Contains(r.out + r.err, kKey));
    for (auto& e : fs::recursive_directory_iterator(env.root(), fs::directory_options::skip_permission_denied)) {
      // Only regular files can be read to their end; opening a named pipe, for instance, could
      // block the walk.
      if (!e.is_regular_file() || e.path().filename() == "xdg-open") continue;
      EXPECT_FALSE(Contains(testing::ReadFile(e.path()), kKey)) << e.path();
    }
  }
};

TEST_F(CursorCloudCommandTest, CheckSyncListReindex) {
  // SetUp has set a key already, so it must be removed to reach the message for a missing one.
  env.SetEnv("CURSOR_API_KEY", std::nullopt);
  auto nokey = testing::RunCLI(env, {"check", "cursorcloud"});
  EXPECT_NE(nokey.status, 0);
  EXPECT_TRUE(Contains(nokey.out + nokey.err, "No Cursor API key is configured.")) << nokey.out << nokey.err;
  env.SetEnv("CURSOR_API_KEY", "wrong-key");
  auto rejected = testing::RunCLI(env, {"check", "cursorcloud"});
  EXPECT_NE(rejected.status, 0);
  EXPECT_TRUE(Contains(rejected.out + rejected.err, "Cursor rejected the API key from CURSOR_API_KEY (HTTP 401)."))
      << rejected.out;
  // The right key is needed again for the rest of the test, since the sync below talks to the same
  // server.
  env.SetEnv("CURSOR_API_KEY", kKey);
  auto ok = testing::RunCLI(env, {"check", "cursorcloud", "--console", "--debug"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_TRUE(Contains(ok.out, api.URL() + " (key \"e2e key\")")) << ok.out;
  ExpectKeyNowhere(ok);

  Agent("bc-a1", "add a parser");
  // This agent belongs to another repository of the same owner. Sync must pass it over, which the
  // missing bc-b2 directory confirms below.
  api.PutAgent(R"({"id":"bc-b2","repos":[{"url":"https://github.com/acme/other"}],"updatedAt":"x"})");
  auto sync = testing::RunCLI(env, {"sync", "cursorcloud", "--no-cloud-sync", "--log", "--debug"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(History(), "Working on add a parser.")) << History().substr(0, 400);
  // The length pins the exact text of the generated file, so a change to that text needs a new
  // number here.
  EXPECT_EQ(testing::ReadFile(env.project() / ".vellumark/cursorcloud/.gitignore").size(), 94u);
  EXPECT_FALSE(fs::exists(env.project() / ".vellumark/cursorcloud/agents/bc-b2"));
  ExpectKeyNowhere(sync);

  // Offline from here on: the mirror answers. (The stand-in's own port, once
  // closed, could be taken by another test's server.)
  testing::RefusingPort offline;
  env.SetEnv("VELLUMARK_CURSOR_API_URL", "http://" + offline.address());
  auto list = testing::RunCLI(env, {"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, "bc-a1")) << list.out;
  EXPECT_TRUE(Contains(list.out, "\"cursorcloud\"")) << list.out;
  auto reindex = testing::RunCLI(env, {"reindex"});
  ASSERT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  auto idx = sessionindex::Store::OpenReader(*sessionindex::DefaultPath());
  ASSERT_TRUE(idx.ok()) << idx.error().Text();
  auto body = (*idx)->SessionBody("cursorcloud", "bc-a1");
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_TRUE(Contains(*body, "parser")) << *body;
}

TEST_F(CursorCloudCommandTest, WatchFollowsARunningAgent) {
  // Both the agent and its run are marked RUNNING, so the run has no done event and there is
  // something to follow.
  Agent("bc-c3", "stream it", "RUNNING", "RUNNING");
  Background watch(testing::CLIArgv({"watch", "cursorcloud", "--json", "--no-cloud-sync"}), env.project());
  // Once the watcher follows the run, a new event is saved after 2 s of quiet.
  std::string line;
  // An event added before the watcher follows the run may not produce a line of its own, so each
  // round adds a newer one. Eight seconds leave room for the two seconds of quiet, and four rounds
  // bound the wait.
  for (int i = 0; i < 4 && line.empty(); ++i) {
    api.AddEvents("run-c3", {{NowID(i), "assistant", R"({"text":" live words"})"}});
    line = watch.WaitFor("bc-c3", 8s);
  }
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(Contains(line, "\"cursorcloud\"")) << line;
  EXPECT_EQ(watch.Stop(SIGINT), 0);
  EXPECT_TRUE(Contains(History(), "live words")) << History().substr(0, 400);
}

TEST_F(CursorCloudCommandTest, RunLaunchesWaitsAndOpensThePage) {
  Background run(testing::CLIArgv({"run", "cursorcloud", "--no-cloud-sync"}), env.project());
  // The page is opened after the launch and the wait for the run, so from here the recorded
  // requests can be examined while the command is still up.
  ASSERT_TRUE(testing::WaitForLines(OpenerLog(), 1, 60s));
  auto launches = api.RequestsTo("POST", "/v1/agents");
  ASSERT_EQ(launches.size(), 1u);
  // The whole body is compared: the SSH origin must have become an https address without .git, and
  // the branch must come from HEAD.
  EXPECT_EQ(launches[0].body,
            R"({"name":"Vellumark session","prompt":{"text":"Session started by Vellumark. Don't read files or run any tools yet. Briefly greet the user and ask what they'd like to work on."},"repos":[{"url":"https://github.com/acme/widgets","startingRef":"main"}]})");
  EXPECT_EQ(launches[0].Header("Authorization"), "Bearer " + kKey);
  std::string opened = testing::ReadFile(OpenerLog());
  EXPECT_TRUE(Contains(opened, "https://cursor.com/agents/bc-")) << opened;
  // The server chooses the agent's id, so the path stops at "bc-" and matches as a prefix.
  EXPECT_FALSE(api.RequestsTo("GET", "/v1/agents/bc-").empty()) << "waited for the run";
  EXPECT_EQ(run.Stop(SIGINT), 0);
}

TEST_F(CursorCloudCommandTest, ResumeAClaudeSessionStartsAPaidCopy) {
  testing::WriteClaudeSession(env.home(), Project(), kClaudeID, "write <the> tests");
  std::string err = Resume(kClaudeID);
  auto launches = api.RequestsTo("POST", "/v1/agents");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(Contains(launches[0].body, "Session resumed by Vellumark.")) << launches[0].body;
  EXPECT_TRUE(Contains(launches[0].body, "## User\\n\\nwrite \\u003cthe\\u003e tests")) << launches[0].body;
  EXPECT_TRUE(Contains(err, "This is a new paid cloud run.")) << err;
  // The prepared record was used once and removed.
  std::error_code ec;
  // is_empty reports a missing directory through ec and returns false, so `|| ec` accepts both
  // outcomes: the directory is empty or it is gone.
  EXPECT_TRUE(fs::is_empty(env.project() / ".vellumark/cursorcloud/pending", ec) || ec);
}

TEST_F(CursorCloudCommandTest, ResumeAnArchivedAgentUnarchivesIt) {
  Agent("bc-d4", "old work", "ARCHIVED");
  // The agent is brought into the project first, so that Resume can name it by its id.
  ASSERT_EQ(testing::RunCLI(env, {"sync", "cursorcloud", "--no-cloud-sync"}).status, 0);
  std::string err = Resume("bc-d4");
  // Comparing the whole log shows that one page was opened, and that it is the archived agent's
  // own page, not that of a new copy.
  EXPECT_EQ(testing::ReadFile(OpenerLog()), "https://cursor.com/agents/bc-d4\n");
  EXPECT_EQ(api.RequestsTo("POST", "/v1/agents/bc-d4/unarchive").size(), 1u);
  // Paths match by prefix, so the POST to /v1/agents/bc-d4/unarchive is counted here too. A launch
  // would raise the count to 2.
  EXPECT_EQ(api.RequestsTo("POST", "/v1/agents").size(), 1u) << "only the unarchive, no launch";
  EXPECT_TRUE(Contains(err, "Unarchived Cursor Cloud Agent bc-d4 to resume it.")) << err;
  EXPECT_FALSE(Contains(err, "paid")) << err;
}

}  // namespace
}  // namespace vellumark
