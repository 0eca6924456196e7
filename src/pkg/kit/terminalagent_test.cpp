/*
 * Checks how an agent's command line is built, which failure a watched run returns, and what an
 * install check reports. Three of the four tests walk a table: each case fills in a fresh agent
 * description, makes one call and compares the outcome. Where a program has to run, a shell script
 * in the test's own bin directory, first on PATH, plays the agent. The watcher double is made
 * inside the run by the agent's factory, so tests steer and observe it through static members,
 * which carry over between cases and have to be set before each call.
 */
#include "pkg/kit/terminalagent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "pkg/kit/paths.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

using namespace vellumark::spi;

TEST(TerminalAgentCommandTest, CommandLineOptions) {
  testing::TestEnv env;
  // A fixed home makes the expanded path predictable: "~/bin/a" turns into "/h/bin/a" when
  // ExpandTilde is set and stays as typed when it is not.
  env.SetEnv("HOME", "/h");
  using Text = TerminalAgent::CustomText;
  struct Case {
    Text text;
    bool tilde;
    std::string subcommand;
    bool trim_id;
    std::string custom, id;
    AgentCommand want;
  } cases[] = {
      {Text::kBlankMeansNone, true, "", false, "", "", {"agent", {}}},
      {Text::kBlankMeansNone, true, "", false, "\r", "", {"agent", {}}},
      {Text::kAsGiven, true, "", false, "\r", "", {"\r", {}}},
      {Text::kTrimmed, true, "", false, "~/bin/a -x\r", "", {"/h/bin/a", {"-x"}}},
      {Text::kAsGiven, false, "", false, "~/bin/a", "", {"~/bin/a", {}}},
      {Text::kAsGiven, false, "", false, "a --resume old -- x", "id1", {"a", {"--resume", "id1", "--", "x"}}},
      {Text::kAsGiven, false, "", false, "a", " id1", {"a", {}}},  // unsafe untrimmed: left out
      {Text::kAsGiven, false, "", true, "a", " id1 ", {"a", {"--resume", "id1"}}},
      {Text::kAsGiven, false, "resume", false, "a --fast", "id1", {"a", {"--fast", "resume", "id1"}}},
      {Text::kAsGiven, false, "resume", false, "a resume old", "id1", {"a", {"resume", "id1"}}},
  };
  for (const auto& c : cases) {
    TerminalAgent agent;
    agent.DefaultProgram = "agent";
    agent.CustomCommandText = c.text;
    agent.ExpandTilde = c.tilde;
    // An old resume option in the custom command is replaced, not repeated: "a --resume old -- x"
    // with id1 has to give --resume id1 ahead of the "--", since what follows that mark is no
    // longer read as an option.
    agent.ResumeFlags = {"--resume", "-r"};
    // With a subcommand the ID follows a plain word instead of a flag, after the user's own
    // arguments, and "resume old" already in the command gives way to "resume id1".
    agent.ResumeSubcommand = c.subcommand;
    agent.TrimResumeID = c.trim_id;
    AgentCommand got = ParseRunCommand(agent, c.custom, c.id);
    EXPECT_EQ(got.program, c.want.program) << c.custom;
    EXPECT_EQ(got.args, c.want.args) << c.custom << " / " << c.id;
  }
}

// A background watcher the test drives: whether it starts, and the failure
// it reports when stopped.
struct FakeWatcher : AgentWatcher {
  static inline bool fail_start = false;
  static inline std::string stop_error;
  // starts counts successful starts only, while stops counts failing stops too. releases counts
  // destructor runs, which shows that a run has let go of its watcher.
  static inline int starts = 0, stops = 0, releases = 0;

  ~FakeWatcher() override { ++releases; }
  core::Error Start(const WatcherStart&) override {
    if (fail_start) return core::Error::New("no inotify");
    ++starts;
    return core::Error();
  }
  core::Error Stop() override {
    ++stops;
    return stop_error.empty() ? core::Error() : core::Error::New(stop_error);
  }
};

TerminalAgent BackgroundAgent() {
  TerminalAgent a;
  a.AgentName = "Fake Agent";
  a.DefaultProgram = "fakeagent";
  a.NewWatcher = [] { return std::make_unique<FakeWatcher>(); };
  return a;
}

// Which failures a run reports: the agent's exit status, a watcher that
// cannot start (the run stops, or the agent runs without live capture) and
// a watcher that failed while the agent ran, each under the agent's rule.
TEST(TerminalAgentRunTest, BackgroundWatcherFailureRules) {
  testing::TestEnv env;
  const auto bin = env.root() / "bin";
  const auto ran = env.root() / "ran";
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  // The exit status comes from FAKE_EXIT, which each case sets before the run; unset or empty, the
  // script exits with 0.
  testing::WriteScript(bin / "fakeagent", "#!/bin/sh\necho x >> '" + ran.string() + "'\nexit ${FAKE_EXIT:-0}\n");
  using Rule = TerminalAgent::WatcherErrors;
  struct Case {
    std::string name;
    Rule rule;
    bool fail_start;
    // Put in front of a failed start's error, so that "failed to start Fake watcher" and "no
    // inotify" are joined by a colon. Left empty, the same failure does not stop the agent.
    std::string abort_context;
    int exit;
    std::string stop_error;
    bool want_ran;
    std::string want;  // the error's text ("" for none)
    int want_code;     // the AgentExitError's code, -1 for none
  } cases[] = {
      {"carry on without the watcher", Rule::kIgnored, true, "", 0, "", true, "", -1},
      {"stop without the watcher", Rule::kIgnored, true, "failed to start Fake watcher", 0, "", false,
       "failed to start Fake watcher: no inotify", -1},
      {"watcher failure ignored", Rule::kIgnored, false, "", 0, "lost events", true, "", -1},
      {"watcher failure after a clean exit", Rule::kWhenRunSucceeded, false, "", 0, "lost events", true,
       "lost events", -1},
      {"exit status first", Rule::kWhenRunSucceeded, false, "", 3, "lost events", true,
       "Fake Agent exited with status 3", 3},
      {"both joined", Rule::kJoined, false, "", 3, "lost events", true, "Fake Agent exited with status 3\nlost events",
       3},
      {"joined, watcher alone", Rule::kJoined, false, "", 0, "lost events", true, "lost events", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's file would make a run that stopped early look as if the agent had run.
    std::filesystem::remove(ran);
    FakeWatcher::fail_start = c.fail_start;
    FakeWatcher::stop_error = c.stop_error;
    FakeWatcher::starts = FakeWatcher::stops = FakeWatcher::releases = 0;
    env.SetEnv("FAKE_EXIT", std::to_string(c.exit));
    TerminalAgent agent = BackgroundAgent();
    agent.WatcherErrorRule = c.rule;
    agent.WatcherFailureContext = c.abort_context;
    core::Error err = ExecAgentAndWatch(agent, env.project().string(), "", "", false, [](const AgentChatSession&) {});
    EXPECT_EQ(std::filesystem::exists(ran), c.want_ran);
    EXPECT_EQ(err ? err.Text() : std::string(), c.want);
    // As finds the exit error inside a joined one too: the kJoined case with status 3 has two
    // lines of text and still yields code 3.
    const auto* exit = err ? err.As<AgentExitError>() : nullptr;
    EXPECT_EQ(exit ? exit->Code : -1, c.want_code);
    // Whatever happened, the run's watcher is dropped, and its hold on the
    // callback with it.
    EXPECT_EQ(FakeWatcher::releases, 1);
    // One stop is wanted whenever the agent ran, even in the first case, where Start failed and
    // the agent went on without live capture.
    EXPECT_EQ(FakeWatcher::stops, c.want_ran ? 1 : 0);
  }
}

// A resume ID that could read as an option never reaches the agent, and
// nothing starts.
TEST(TerminalAgentRunTest, UnsafeResumeIDStopsBeforeTheWatcher) {
  testing::TestEnv env;
  // Start would succeed and be counted if it were reached, so a count of 0 proves it was not.
  FakeWatcher::fail_start = false;
  FakeWatcher::starts = 0;
  TerminalAgent agent = BackgroundAgent();
  agent.ValidateIDBeforeWatch = true;
  agent.InvalidIDContext = "fake: invalid resume session id";
  // The callback can be null here, as the run is expected to end before any session can arrive.
  core::Error err = ExecAgentAndWatch(agent, env.project().string(), "", "-rf", false, nullptr);
  ASSERT_TRUE(err);
  // Searching at position 0 only makes this a prefix check; the reason after the colon is left
  // open.
  EXPECT_EQ(err.Text().rfind("fake: invalid resume session id: ", 0), 0u) << err.Text();
  EXPECT_EQ(FakeWatcher::starts, 0);
  // Once a message is set it replaces the whole text, although the context is still there, and the
  // ID fills the braces.
  agent.InvalidIDMessage = "invalid session ID for Fake: {}";
  EXPECT_EQ(ExecAgentAndWatch(agent, env.project().string(), "", "-rf", false, nullptr).Text(),
            "invalid session ID for Fake: -rf");
}

// What a check reports as the version and how it names the command in a
// failure's help text, under each of the agents' rules.
TEST(AgentCheckTest, VersionAndShownCommandRules) {
  testing::TestEnv env;
  const auto bin = env.root() / "bin";
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  // Prints its arguments on standard error and nothing on standard output;
  // "--fail" makes it fail.
  testing::WriteScript(bin / "agent", "#!/bin/sh\necho \"$*\" >&2\ncase \"$1\" in --fail) exit 2;; esac\n");
  struct Case {
    std::string name;
    std::function<void(AgentCheck&)> set;
    std::string custom;
    bool success;
    std::string want;  // the version, or the first line of the help text
  } cases[] = {
      {"silent probe", [](AgentCheck&) {}, "", true, "unknown"},
      {"silent probe, no placeholder", [](AgentCheck& a) { a.EmptyVersion = ""; }, "", true, ""},
      {"version on standard error", [](AgentCheck& a) { a.VersionFromStderr = true; }, "", true, "--version"},
      {"command's arguments first",
       [](AgentCheck& a) {
         // The script echoes its arguments to standard error, so the reported version reveals the
         // probe's order: the command's own "--profile x" and then "--version".
         a.VersionFromStderr = true;
         a.ProbeWithCommandArgs = true;
       },
       "agent --profile x", true, "--profile x --version"},
      {"failed run named as given", [](AgentCheck& a) { a.ProbeWithCommandArgs = true; }, "agent --fail", false,
       "`agent --version` failed."},
      {"failed run named as resolved",
       [](AgentCheck& a) {
         // The script fails only if --fail is its first argument, so the command's arguments have
         // to be part of the probe.
         a.ProbeWithCommandArgs = true;
         a.NameResolvedProgram = true;
       },
       "agent --fail", false, "`" + (bin / "agent").string() + " --version` failed."},
      {"failed run named as typed",
       [](AgentCheck& a) {
         a.ShowTypedCommand = true;
         a.ProbeWithCommandArgs = true;
       },
       " agent --fail ", false, "`agent --fail --version` failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentCheck a;
    a.ProviderID = "fake";
    a.AgentName = "Fake Agent";
    a.DefaultProgram = "agent";
    c.set(a);
    CheckResult r = CheckAgentInstall(a, c.custom, {});
    ASSERT_EQ(r.Success, c.success) << r.ErrorMessage;
    if (c.success) {
      EXPECT_EQ(r.Version, c.want);
    } else {
      EXPECT_EQ(r.ErrorMessage.substr(0, r.ErrorMessage.find('\n')), c.want);
    }
  }
}

}  // namespace
}  // namespace vellumark::kit
