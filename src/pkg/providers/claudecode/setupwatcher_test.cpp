// The setup watcher on real inotify: Claude Code's configuration and
// projects directories appear after watching started.
#include <gtest/gtest.h>

#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/claudecode/testutil_test.h"
#include "pkg/providers/claudecode/watcher.h"
#include "pkg/providers/claudecode/watchtest_test.h"

namespace vellumark::providers::claudecode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestEnv;
using watchtest::LogCapture;
using watchtest::Recorder;

std::string Transcript(const std::string& sid) {
  using namespace testutil;
  // The assistant line names the first line's ID, sid-1, as its parent, and both lines carry the
  // same session ID, so the two form one short conversation of the session that the test later
  // looks for.
  return Line("user", sid + "-1", "", "2025-06-01T10:00:00.000Z", sid, UserMsg("hello"), ",\"cwd\":\"/w\"") +
         Line("assistant", sid + "-2", sid + "-1", "2025-06-01T10:00:01.000Z", sid, AgentMsg(TextItem("Hi.")));
}

TEST(ClaudeCodeSetupWatcher, StartsTheProjectWatcherOnceClaudeCodeIsSetUp) {
  enum class Start { Nothing, ConfigOnly };
  enum class Steps { ConfigThenProjects, ConfigWithProjects, ProjectsAfterOtherEntries };
  struct Case {
    const char* name;
    bool custom_config_dir;  // CLAUDE_CONFIG_DIR somewhere else than ~/.claude
    Start start;
    Steps steps;
    // A switch is expected only where the configuration directory appears before its projects
    // directory. When both come together, or the configuration directory is there from the start,
    // the count is 0.
    size_t switches;  // "Switching to watch" logs expected
  } cases[] = {
      {"config, later projects", false, Start::Nothing, Steps::ConfigThenProjects, 1},
      {"config and projects together", false, Start::Nothing, Steps::ConfigWithProjects, 0},
      {"config exists; other entries ignored", false, Start::ConfigOnly, Steps::ProjectsAfterOtherEntries, 0},
      {"configured directory not there yet", true, Start::Nothing, Steps::ConfigThenProjects, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    // A capture for each case: the counts below are compared with exact numbers, which logs of an
    // earlier case would upset.
    LogCapture logs;
    fs::path config = env.home() / ".claude";
    if (c.custom_config_dir) {
      config = env.root() / "state" / "Claude-Config";
      // Only the parent is made. The configured directory itself has to be missing, while the
      // watch needs an existing directory to sit on.
      fs::create_directories(config.parent_path());
      env.SetEnv("CLAUDE_CONFIG_DIR", config.string());
    }
    if (c.start == Start::ConfigOnly) fs::create_directories(config);

    WatcherOptions o;
    o.ListInterval = 50ms;
    o.SetupSettle = 20ms;
    Watcher w(o);
    Recorder rec;
    w.SetCallback(rec.Callback());
    // A missing projects directory is no error: the call returns an empty error and leaves a task
    // waiting for the setup.
    ASSERT_FALSE(w.WatchForProjectDir(env.project().string()));
    auto watched = logs.Find("WatchForClaudeSetup: Will watch directory");
    ASSERT_EQ(watched.size(), 1u);
    // The watch sits on the deepest directory that exists: the parent while the configuration
    // directory is missing, otherwise the configuration directory itself.
    EXPECT_EQ(LogCapture::Attr(watched[0], "watchDir"),
              c.start == Start::Nothing ? config.parent_path().string() : config.string());

    switch (c.steps) {
      case Steps::ConfigThenProjects:
        fs::create_directories(config);
        // Without this wait the projects directory could already be there when the watcher turns
        // to the configuration directory, and the case would become the next one, with no switch.
        ASSERT_TRUE(testing::WaitUntil([&] { return logs.Count("Now watching for creation of projects directory"); }));
        fs::create_directories(config / "projects");
        break;
      case Steps::ConfigWithProjects:
        fs::create_directories(config / "projects");
        break;
      case Steps::ProjectsAfterOtherEntries:
        testing::WriteFile(config / "settings.json", "{}");
        fs::create_directories(config / "todos");
        // The count of 0 below means something only after the watcher has seen events; checked at
        // once, it would pass before anything was handled.
        ASSERT_TRUE(testing::WaitUntil([&] { return logs.Count("WatchForClaudeSetup: Received event") >= 2; }));
        EXPECT_EQ(logs.Count("Detected creation"), 0u);
        fs::create_directories(config / "projects");
        break;
    }
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return logs.Count("WatchForClaudeSetup: Successfully started project watcher"); }));
    // Read after the success log, when the setup phase is over and the count can no longer grow.
    EXPECT_EQ(logs.Count("WatchForClaudeSetup: Switching to watch"), c.switches);

    // From here on the project watcher takes over: it waits for the
    // project's folder, then delivers its sessions.
    auto folder = GetClaudeCodeProjectDir(env.project().string());
    // GetClaudeCodeProjectDir fails while the projects directory is missing, so it can be called
    // only after the steps above have made it. The project's own folder need not exist yet.
    ASSERT_TRUE(folder.ok());
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return logs.Count("startProjectWatcher: Now watching for events in parent directory"); }));
    // FindSessionIDInLine accepts only a canonical UUID of 36 characters, so a short made-up name
    // would not be found as a session ID.
    const std::string sid = "bbbbbbbb-0000-4000-8000-000000000001";
    fs::create_directories(*folder);
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return logs.Count("startProjectWatcher: Now monitoring project directory for changes"); }));
    // Written only once the folder is reported as monitored, so the transcript is new to a watch
    // that already runs.
    testing::WriteFile(fs::path(*folder) / (sid + ".jsonl"), Transcript(sid));
    ASSERT_TRUE(testing::WaitUntil([&] { return rec.CountFor(sid) >= 1; }));
    w.Stop();
    // Checked without polling: Stop must not return before its tasks have ended.
    EXPECT_EQ(w.RunningTasks(), 0u);
  }
}

TEST(ClaudeCodeSetupWatcher, StopEndsTheWaitingTask) {
  TestEnv env;
  LogCapture logs;
  Watcher w;
  ASSERT_FALSE(w.WatchForProjectDir(env.project().string()));
  // The one task is the wait for the setup, since no project watcher can have started yet.
  EXPECT_EQ(w.RunningTasks(), 1u);
  w.Stop();
  EXPECT_EQ(w.RunningTasks(), 0u);
  EXPECT_EQ(logs.Count("WatchForClaudeSetup: Successfully started project watcher"), 0u);
}

TEST(ClaudeCodeSetupWatcher, ParentOfTheConfigDirectoryMissing) {
  TestEnv env;
  // Not even the parent of this path exists, so there is no directory to place the setup watch on.
  env.SetEnv("CLAUDE_CONFIG_DIR", (env.root() / "no" / "such" / ".claude").string());
  Watcher w;
  core::Error err = w.WatchForProjectDir(env.project().string());
  ASSERT_TRUE(err);
  // A position of 0 from rfind means that the text starts with this prefix; the system's own
  // wording after the colon is left open.
  EXPECT_EQ(err.Text().rfind("failed to watch directory " + (env.root() / "no" / "such").string() + ": ", 0), 0u)
      << err.Text();
  // A failed start must leave no task behind that a caller would have to stop.
  EXPECT_EQ(w.RunningTasks(), 0u);
}

}  // namespace
}  // namespace vellumark::providers::claudecode
