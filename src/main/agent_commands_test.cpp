// `run`, `watch` and `check` run as processes: argument handling, provider
// resolution, the configuration report, and (with a fake `claude` on a
// temporary PATH) the default, configured and custom commands, the upload
// after a clean exit and a watch of Claude Code (the agents' install checks
// are in check_agents_test.cpp, their live saves under `run` in
// live_agents_commands_test.cpp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/providers/claudecode/store.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"
#include "tools/cloudstandin/standin.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::RunCLI;
using testing::RunProcess;
using testing::TestEnv;

const char* kSessionFixture = "kvsankar_agent-history__real_sessions__claude__session-01.jsonl";
// Names the copied file in the store and is the id the tests expect back in the saved history, the
// JSON output and the cloud link.
const char* kSessionID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";

using testing::Contains;

// The folder name is an encoding of the project path. The path is made canonical first, so a
// temporary directory reached through a symlink gives the name of its resolved path; canonical
// throws if the project directory does not exist.
fs::path StoreFolder(TestEnv& env) {
  return env.home() / ".claude/projects" /
         providers::claudecode::EncodeProjectDirName(fs::canonical(env.project()).string());
}

// Shell lines of an agent that writes the fixture session into the store
// folder (made here) once the watcher of `run --log` is ready, and waits
// until it was saved live ("live:yes" in live.log).
std::string WriteSessionScript(TestEnv& env) {
  // The folder is made while the script is being put together, before the CLI starts, so it is
  // there for the watcher and for cp.
  fs::create_directories(StoreFolder(env));
  // The first wait reads the debug log, so a command using this script must be run with --log.
  // Copying earlier could put the file into the watcher's first listing, where it counts as old
  // and is not saved live. The last part keeps the agent alive until the save is seen, so the save
  // cannot come from the scan after exit.
  return testing::AwaitFileTextScript(testing::DebugLogPath(env), testing::kClaudeWatcherReady) + "cp '" +
         (testing::FixturesDir() / "claude-code" / kSessionFixture).string() + "' '" +
         (StoreFolder(env) / (std::string(kSessionID) + ".jsonl")).string() + "'\n" +
         testing::AwaitLiveSaveScript(env.project() / ".vellumark/history", kSessionID,
                                      (env.root() / "live.log").string());
}

// A fake `claude` first on PATH: answers the version probe as told and
// otherwise runs `body` (a shell fragment).
struct FakeAgent {
  // Kept so that tests can also name the fake by its full path, in a config file or after -c.
  fs::path bin;
  // The version answer is pasted into a case arm and must end in an exit; otherwise the probe
  // would fall through and run the body too. With "exit 3" as body, `claude --version` prints the
  // version and returns 0, while a plain `claude` returns 3.
  FakeAgent(TestEnv& env, const std::string& version_answer, const std::string& body) {
    bin = env.root() / "bin";
    fs::create_directories(bin);
    // Arguments are appended before the case, so version probes are recorded as well, and the file
    // gathers the calls of all runs within one test.
    std::string script = "#!/bin/sh\n"
                         "echo \"$@\" >> \"" + (env.root() / "agent-args").string() + "\"\n"
                         "case \"$1\" in --version|-v|version) " + version_answer + ";; esac\n" + body + "\n";
    testing::WriteScript(bin / "claude", script);
    // PATH is replaced rather than extended, which hides agents installed in the developer's own
    // directories; the two system directories stay for the tools the script calls, such as cp.
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }
};

TEST(RunCommandTest, RefusedBeforeLaunching) {
  TestEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string out;
  } cases[] = {
      {{"run", "a", "b"}, "accepts at most 1 arg(s), received 2", ""},
      {{"run", "-c", "/bin/agent"},
       "The -c/--command flag requires a provider to be specified.\nExample: vellumark run antigravity -c "
       "\"/custom/path/to/agent\"",
       ""},
      {{"run", "foo"},
       "provider 'foo' not found",
       "❌ Provider 'foo' is not a valid provider implementation\n\nThe registered providers are:\n"
       "  • antigravity - Antigravity CLI\n  • claude - Claude Code\n  • codex - Codex CLI\n  • copilot - Copilot CLI\n  • copilotide - VS Code Copilot IDE\n  • cursor - Cursor CLI\n  • cursorcloud - Cursor Cloud Agent\n  • cursoride - Cursor IDE\n  • deepseek - DeepSeek TUI\n  • droid - Factory Droid CLI\n  • gemini - Gemini CLI\n  • grok - Grok Build\n  • muse - Muse Code\n  • opencode - OpenCode\n  • pi - Pi\n  • qwen - Qwen Code\n\nExample: vellumark run antigravity\n"},
  };
  for (auto& c : cases) {
    auto r = RunCLI(env, c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    // Only the start of the output is compared, over the length of the expected text. An empty
    // expectation therefore accepts any output.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
  }
}

// Without an agent named, Claude Code runs and its exit status is passed on
// (its live save and final scan under `run` are in
// live_agents_commands_test.cpp); a configured command replaces the default
// one, and -c replaces both.
TEST(RunCommandTest, DefaultConfiguredAndCustomCommands) {
  TestEnv env;
  // Status 3 can be told from the 1 that a refused `run` returns, so seeing it proves that the
  // agent was launched and its status passed through.
  FakeAgent agent(env, "echo '2.0.31 (Claude Code)'; exit 0", "exit 3");
  auto r = RunCLI(env, {"--log", "run", "--no-cloud-sync"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  // An agent that ends with a failure of its own is not reported as an error of the CLI.
  EXPECT_FALSE(Contains(r.err, "Error")) << r.err;

  testing::WriteFile(env.project() / ".vellumark/cli/config.toml",
                     "[providers]\nclaude_cmd = \"" + (agent.bin / "claude").string() + " --from-config\"\n");
  auto configured = RunCLI(env, {"run", "--no-cloud-sync"});
  EXPECT_EQ(configured.status, 3) << configured.err;
  // The first run passed no such argument, so finding it in the shared record is enough to show
  // that the configured command ran.
  EXPECT_TRUE(Contains(testing::ReadFile(env.root() / "agent-args"), "--from-config"));
  // The provider id is given in capitals to check that its case does not matter.
  auto custom = RunCLI(env, {"run", "CLAUDE", "-c", (agent.bin / "claude").string() + " --extra", "--no-cloud-sync"});
  EXPECT_EQ(custom.status, 3) << custom.err;
  std::string args = testing::ReadFile(env.root() / "agent-args");
  // The record is in order of the runs, so the text from the last --from-config onwards holds the
  // end of the second run and all of the third, where --extra has to appear.
  EXPECT_TRUE(Contains(args.substr(args.rfind("--from-config")), "--extra")) << args;
}

TEST(RunCommandTest, CleanExitUploadsAndLinksTheLastSession) {
  TestEnv env;
  cloudstandin::Server cloud;
  ASSERT_TRUE(cloud.Start());
  env.SetEnv("VELLUMARK_CLOUD_URL", cloud.URL());
  // The body ends with status 0 because the upload under test follows a clean exit.
  FakeAgent agent(env, "echo '2.0.31 (Claude Code)'; exit 0", WriteSessionScript(env) + "exit 0");
  auto r = RunCLI(env, {"--log", "run", "--cloud-token", cloud.IssueTokens().refresh});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // This must stop the test on failure, since the lines below index the first session. Exactly one
  // is expected, although the session is saved live and then seen again at the end of the run.
  ASSERT_EQ(cloud.Sessions().size(), 1u);
  EXPECT_EQ(cloud.Sessions()[0].session_id, kSessionID);
  EXPECT_TRUE(Contains(r.out, "☁️  Cloud sync complete!")) << r.out;
  // The escape sequence switches the terminal to bold cyan for the link on the second line.
  EXPECT_TRUE(Contains(r.out, "💡 Search and chat with your AI conversation history at:\n   \033[1;36m")) << r.out;
  // The project id is taken from what the server received, so the link has to match the upload.
  // The colour reset directly after the session id shows that nothing follows it in the link.
  EXPECT_TRUE(Contains(r.out, "/projects/" + cloud.Sessions()[0].project_id + "/sessions/" + kSessionID + "\033[0m"))
      << r.out;
}

TEST(WatchCommandTest, RefusedBeforeWatching) {
  TestEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"watch", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"watch", "foo", "--no-cloud-sync"}, "no provider foo found"},
      {{"watch", "claude", "--providers", "claude"},
       "cannot use both a positional provider argument and --providers flag; use one or the other"},
      {{"watch", "--providers", "nope"}, "--providers requires at least one valid provider ID.\nAvailable providers: "},
  };
  for (auto& c : cases) {
    auto r = RunCLI(env, c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    // The wording differs by command: `watch` says "no provider foo found", where `run` and
    // `check` say "provider 'foo' not found".
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
  }
}

using testing::Background;

TEST(WatchCommandTest, SavesSessionsWrittenWhileWatchingAndStopsOnInterrupt) {
  TestEnv env;
  // The store folder has to exist before the watcher starts, since the test waits for the log line
  // saying that this folder is being monitored.
  fs::create_directories(StoreFolder(env));
  Background watch({testing::VellumarkBinary().string(), "--no-version-check", "--log", "watch", "claude", "--json",
                    "--no-cloud-sync"},
                   env.project());
  // The agent writes only once the watcher has taken its first listing of
  // the store folder (files present before that count as old ones); its log
  // says when, so the test waits for that line instead of a fixed delay.
  bool ready = watch.WaitForFileText(testing::DebugLogPath(env), testing::kClaudeWatcherReady, std::chrono::seconds(30));
  int status = 0;
  // A process that has already ended is run again in the foreground just to get its error text
  // into the message. One that is still running but silent falls through to the assertion below.
  if (!ready && watch.Exited(&status)) {
    auto r = RunCLI(env, {"watch", "claude", "--no-cloud-sync"});
    FAIL() << "watch ended early: " << r.err;
  }
  ASSERT_TRUE(ready) << "the watcher never reported that it was monitoring the store folder";
  fs::copy_file(testing::FixturesDir() / "claude-code" / kSessionFixture,
                StoreFolder(env) / (std::string(kSessionID) + ".jsonl"));
  // With --json each saved session is printed as one line. An empty string means that none came
  // within 30 seconds, and the field checks would then say nothing useful.
  std::string line = watch.ReadLine(std::chrono::seconds(30));
  ASSERT_FALSE(line.empty()) << "no session line";
  EXPECT_TRUE(Contains(line, "\"action\":\"created\"")) << line;
  EXPECT_TRUE(Contains(line, std::string("\"session_id\":\"") + kSessionID + "\"")) << line;
  EXPECT_TRUE(Contains(line, "\"provider\":\"claude\"")) << line;
  EXPECT_TRUE(Contains(line, "\"markdown_file\":\"")) << line;
  // An interrupt is the normal way to end a watch, so it must give status 0 and not a death by
  // signal.
  EXPECT_EQ(watch.Stop(SIGINT), 0);
}

TEST(CheckCommandTest, ConfigurationReportAndRefusals) {
  TestEnv env;
  // One known and one unknown key share a table, so the report has to pick out the unknown one, by
  // its dotted name logging.bogus, while still calling the file valid TOML.
  testing::WriteFile(env.project() / ".vellumark/cli/config.toml", "[logging]\nconsole = false\nbogus = 1\n");
  auto r = RunCLI(env, {"check"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Contains(r.out, "\n📋 Configuration Files\n\n  ✅ User config: valid\n     " +
                                  (env.home() / ".vellumark/cli/config.toml").string() + "\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "\n  ⚠️  Project config: valid TOML, but has unknown keys\n     ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "     • unknown key: logging.bogus\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\n--------\n")) << r.out;

  // The unclosed table header replaces the file with one that cannot be parsed at all, the other
  // branch of the report.
  testing::WriteFile(env.project() / ".vellumark/cli/config.toml", "[logging\n");
  auto bad = RunCLI(env, {"check"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(Contains(bad.out, "  ❌ Project config: invalid TOML\n")) << bad.out;
  EXPECT_TRUE(Contains(bad.out, "     Error: ")) << bad.out;
  // With the broken file gone, the refusals below can only come from the arguments.
  fs::remove(env.project() / ".vellumark/cli/config.toml");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"check", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"check", "-c", "/x"},
       "The -c/--command flag requires a provider to be specified.\nExample: vellumark check antigravity -c "
       "\"/custom/path/to/agent\""},
      {{"check", "foo"}, "provider 'foo' not found"},
      {{"check", "claude", "--providers", "claude"}, "cannot use both a positional provider argument"},
  };
  for (auto& c : cases) {
    auto cr = RunCLI(env, c.args);
    // `check` refuses with status 2, where `run` and `watch` use 1.
    EXPECT_EQ(cr.status, 2) << c.err;
    EXPECT_TRUE(Contains(cr.err, c.err)) << cr.err;
    EXPECT_FALSE(Contains(cr.err, "Usage:")) << cr.err;
  }
  // The loop above looks only at stderr. The provider list goes to stdout and must close with an
  // example for `check`, not for `run`.
  auto foo = RunCLI(env, {"check", "foo"});
  EXPECT_TRUE(Contains(foo.out, "❌ Provider 'foo' is not a valid provider implementation\n\nThe registered providers "
                                "are:\n  • antigravity - Antigravity CLI\n  • claude - Claude Code\n  • codex - Codex CLI\n  • copilot - Copilot CLI\n  • copilotide - VS Code Copilot IDE\n  • cursor - Cursor CLI\n  • cursorcloud - Cursor Cloud Agent\n  • cursoride - Cursor IDE\n  • deepseek - DeepSeek TUI\n  • droid - Factory Droid CLI\n  • gemini - Gemini CLI\n  • grok - Grok Build\n  • muse - Muse Code\n  • opencode - OpenCode\n  • pi - Pi\n  • qwen - Qwen Code\n\nExample: vellumark check antigravity\n"))
      << foo.out;
}

}  // namespace
}  // namespace vellumark
