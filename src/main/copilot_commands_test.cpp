// Copilot CLI through the real binary: a fake `copilot` first on a temporary
// PATH records its argv, working directory and store variable, answers the
// version probe, and writes its event log under $COPILOT_HOME the way the
// agent does; sync, list, reindex, check, run, watch and resume (Copilot CLI
// as source and as target) are driven end to end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "main/claudesession_test.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::RunProcess;
using testing::TestEnv;

const std::string kFixtureID = "96ef38f0-9d09-45c3-8124-6448c36090ed";
const std::string kNewID = "5a5a5a5a-1111-4222-8333-444444444444";
const std::string kClaudeID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";

using testing::Contains;
class CopilotCommandTest : public ::testing::Test {
 protected:
  std::string Project() { return fs::canonical(env.project()).string(); }
  fs::path Store() { return env.home() / ".copilot/session-state"; }
  fs::path AgentLog() { return env.root() / "copilot-log"; }

  testing::RunResult Vm(std::vector<std::string> args, double timeout = 120) {
    std::vector<std::string> argv = {testing::VellumarkBinary().string(), "--no-version-check"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, "", env.project(), timeout);
  }

  // The real event log, its recorded directory replaced by the project's.
  void PlaceFixture() {
    std::string text =
        testing::ReadFile(testing::FixturesDir() / "copilot-cli/Mai0313_VibeCodingTracker__copilot_events.jsonl");
    const std::string from = "/home/wei/repo/VibeCodingTracker";
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), Project());
    testing::WriteFile(Store() / kFixtureID / "events.jsonl", text);
  }

  // A fake copilot: a new session (kNewID) unless --resume=<id> names one;
  // it writes a prompt, a reply once the prompt was saved live, and last
  // words just before it exits with `code`.
  void InstallCopilot(int code) {
    fs::path bin = env.root() / "bin";
    fs::create_directories(bin);
    const std::string log = AgentLog().string();
    std::string script =
        "#!/bin/sh\n"
        "echo \"args:$*\" >> '" + log + "'\n"
        "echo \"cwd:$(pwd)\" >> '" + log + "'\n"
        "echo \"home:$COPILOT_HOME\" >> '" + log + "'\n"
        "case \"$1\" in --version) echo 'GitHub Copilot CLI 1.0.34.'; exit 0;; esac\n"
        "id=''\n"
        "for a in \"$@\"; do case \"$a\" in --resume=*) id=\"${a#--resume=}\";; esac; done\n"
        "f=\"$COPILOT_HOME/session-state/${id:-" + kNewID + "}/events.jsonl\"\n"
        "mkdir -p \"$(dirname \"$f\")\"\n"
        "ev() { printf '{\"type\":\"%s\",\"data\":%s,\"id\":\"%s\",\"timestamp\":\"2026-01-01T00:00:0%s.000Z\"}\\n' "
        "\"$1\" \"$2\" \"$3\" \"$4\" >> \"$f\"; }\n"
        "if [ -z \"$id\" ]; then ev session.start \"{\\\"sessionId\\\":\\\"" + kNewID +
        "\\\",\\\"copilotVersion\\\":\\\"1.0.34\\\",\\\"startTime\\\":\\\"2026-01-01T00:00:00.000Z\\\","
        "\\\"context\\\":{\\\"cwd\\\":\\\"$(pwd)\\\"}}\" s0 0; fi\n"
        "ev user.message '{\"content\":\"please add a readme\"}' u1 1\n" +
        testing::AwaitLiveSaveScript(env.project() / ".vellumark/history", "please add a readme", log) +
        "ev assistant.message '{\"content\":\"live reply\"}' a1 2\n"
        "ev assistant.message '{\"content\":\"last words before exit\"}' a2 3\n"
        "exit " + std::to_string(code) + "\n";
    testing::WriteScript(bin / "copilot", script);
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }

  std::vector<std::string> AgentArgs() {
    std::vector<std::string> out;
    std::istringstream in(fs::exists(AgentLog()) ? testing::ReadFile(AgentLog()) : "");
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("args:", 0) == 0 && l != "args:--version") out.push_back(l.substr(5));
    }
    return out;
  }

  std::vector<std::string> HistoryTexts() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history", ec)) {
      out.push_back(testing::ReadFile(e.path()));
    }
    return out;
  }

  TestEnv env;
};

TEST_F(CopilotCommandTest, SyncListAndReindex) {
  PlaceFixture();
  auto sync = Vm({"sync", "copilot", "--no-cloud-sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  auto texts = HistoryTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(Contains(texts[0], "<!-- Copilot CLI Session " + kFixtureID)) << texts[0].substr(0, 300);
  EXPECT_TRUE(Contains(texts[0], "Tool use: **view**"));
  // A second sync finds nothing new: the history file name is stable.
  auto again = Vm({"sync", "copilot", "--no-cloud-sync"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(HistoryTexts().size(), 1u);

  auto list = Vm({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, kFixtureID)) << list.out;
  EXPECT_TRUE(Contains(list.out, "\"copilot\"")) << list.out;

  auto reindex = Vm({"reindex"});
  ASSERT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  auto store = sessionindex::Store::OpenReader(*sessionindex::DefaultPath());
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto row = (*store)->GetSession("copilot", kFixtureID);
  ASSERT_TRUE(row.ok() && row->has_value());
  auto body = (*store)->SessionBody("copilot", kFixtureID);
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(Contains(*body, "rust")) << body->substr(0, 200);
}

TEST_F(CopilotCommandTest, CheckStates) {
  auto missing = Vm({"check", "copilot"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(Contains(missing.out + missing.err, "Copilot CLI could not be found.")) << missing.out << missing.err;

  InstallCopilot(0);
  auto ok = Vm({"check", "copilot"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_TRUE(Contains(ok.out, "✨ Copilot CLI is installed and ready! ✨")) << ok.out;
  EXPECT_TRUE(Contains(ok.out, "  📦 Version: 1.0.34\n")) << ok.out;
  EXPECT_TRUE(Contains(ok.out, "  📍 Location: " + (env.root() / "bin/copilot").string() + "\n")) << ok.out;
}

TEST_F(CopilotCommandTest, RunSavesLiveAndLastRecordsAndPassesTheExitStatus) {
  InstallCopilot(3);
  env.SetEnv("COPILOT_HOME", fs::relative(env.home() / ".copilot", env.project()).string());
  auto r = Vm({"run", "copilot", "--no-cloud-sync"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  auto texts = HistoryTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(Contains(texts[0], "please add a readme"));
  EXPECT_TRUE(Contains(texts[0], "live reply"));
  EXPECT_TRUE(Contains(texts[0], "last words before exit"));  // through the last check
  const std::string log = testing::ReadFile(AgentLog());
  EXPECT_TRUE(Contains(log, "live:yes\n")) << "the prompt was not saved while the agent ran";
  EXPECT_TRUE(Contains(log, "cwd:" + Project() + "\n")) << log;
  // The relative store variable reaches the agent made absolute.
  EXPECT_TRUE(Contains(log, "home:" + (env.home() / ".copilot").string() + "\n")) << log;
  EXPECT_EQ(AgentArgs(), std::vector<std::string>{""});
}

using testing::Background;

TEST_F(CopilotCommandTest, WatchDeliversOnlyWhatChanges) {
  PlaceFixture();
  const fs::path old_log = Store() / kFixtureID / "events.jsonl";
  fs::last_write_time(old_log, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  Background watch({testing::VellumarkBinary().string(), "--no-version-check", "--log", "watch", "copilot", "--json",
                    "--no-cloud-sync"},
                   env.project());
  // A session started after the watcher took what the store held as known:
  // the periodic check finds it.
  ASSERT_TRUE(watch.WaitForFileText(env.project() / ".vellumark/debug/debug.log", "Copilot CLI watcher started",
                                    std::chrono::seconds(60)));
  const std::string fresh = "6b6b6b6b-1111-4222-8333-444444444444";
  testing::WriteFile(Store() / fresh / "events.jsonl",
                     "{\"type\":\"session.start\",\"data\":{\"sessionId\":\"" + fresh +
                         "\",\"context\":{\"cwd\":\"" + Project() + "\"}},\"id\":\"s\",\"timestamp\":\"t\"}\n"
                         "{\"type\":\"user.message\",\"data\":{\"content\":\"fresh session\"},\"id\":\"u\","
                         "\"timestamp\":\"t\"}\n");
  // Written before the watcher was up, it counts as existing at the start;
  // then its next write is what gets delivered.
  std::string line;
  for (int i = 0; i < 8 && line.empty(); ++i) {
    line = watch.ReadLine(std::chrono::seconds(4));
    if (line.empty()) {
      std::ofstream(Store() / fresh / "events.jsonl", std::ios::app)
          << "{\"type\":\"assistant.message\",\"data\":{\"content\":\"more\"},\"id\":\"m" << i
          << "\",\"timestamp\":\"t\"}\n";
    }
  }
  ASSERT_FALSE(line.empty()) << "no session line";
  EXPECT_TRUE(Contains(line, "\"session_id\":\"" + fresh + "\"")) << line;
  EXPECT_TRUE(Contains(line, "\"provider\":\"copilot\"")) << line;
  // The unchanged session was not delivered with it (later deliveries of
  // the fresh one, from the appends above, may follow).
  for (std::string more; !(more = watch.ReadLine(std::chrono::milliseconds(1500))).empty();) {
    EXPECT_FALSE(Contains(more, kFixtureID)) << more;
  }

  // Its next write is.
  {
    std::ofstream f(old_log, std::ios::app);
    f << "{\"type\":\"assistant.message\",\"data\":{\"content\":\"appended later\"},\"id\":\"late\","
         "\"timestamp\":\"2026-04-24T00:00:00.000Z\"}\n";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    line = watch.ReadLine(std::chrono::seconds(30));
  } while (!line.empty() && Contains(line, fresh) && std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(Contains(line, "\"session_id\":\"" + kFixtureID + "\"")) << line;
  EXPECT_EQ(watch.Stop(SIGINT), 0);
}

TEST_F(CopilotCommandTest, ResumeIntoCopilot) {
  // A Claude Code session of the project, continued in Copilot CLI.
  // (Written here: the recorded cwd must be this project for the source to
  // load from it.)
  testing::WriteClaudeSession(env.home(), Project(), kClaudeID);
  InstallCopilot(0);
  auto r = Vm({"resume", "copilot", "--session", kClaudeID, "--no-cloud-sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Reconstructed Claude Code session into Copilot CLI as ")) << r.out;
  auto runs = AgentArgs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].rfind("--resume=", 0), 0u) << runs[0];
  const std::string new_id = runs[0].substr(9);
  const std::string log = testing::ReadFile(Store() / new_id / "events.jsonl");
  EXPECT_TRUE(Contains(log, "\"vellumarkSourceSessionId\":\"" + kClaudeID + "\"")) << log.substr(0, 300);
  EXPECT_TRUE(Contains(log, "\"content\":\"write <the> tests & docs\"")) << log;
  // What the resumed agent appended is saved.
  bool saved = false;
  for (const auto& t : HistoryTexts()) saved |= Contains(t, "last words before exit") && Contains(t, new_id);
  EXPECT_TRUE(saved);
}

TEST_F(CopilotCommandTest, ResumeFromCopilot) {
  PlaceFixture();
  // A fake claude that records how it was resumed.
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  testing::WriteScript(bin / "claude", "#!/bin/sh\necho \"$@\" >> '" + (env.root() / "claude-args").string() +
                                           "'\ncase \"$1\" in -v|--version) echo '2.0.31 (Claude Code)';; esac\n"
                                           "exit 0\n");
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  auto r = Vm({"resume", "claude", "--session", kFixtureID, "--no-cloud-sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Reconstructed Copilot CLI session into Claude Code as ")) << r.out;
  const std::string args = testing::ReadFile(env.root() / "claude-args");
  const size_t at = args.find("--resume ");
  ASSERT_NE(at, std::string::npos) << args;
  const std::string new_id = args.substr(at + 9, 36);
  const fs::path transcript = env.home() / ".claude/projects" /
                              providers::claudecode::EncodeProjectDirName(Project()) / (new_id + ".jsonl");
  EXPECT_TRUE(Contains(testing::ReadFile(transcript), "\"vellumarkSourceSessionId\":\"" + kFixtureID + "\""));
}

}  // namespace
}  // namespace vellumark
