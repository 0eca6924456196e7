// The Droid provider through the real binary, with a fake `droid` first on
// PATH that writes its sessions the way Droid does.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/droidcli/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/background.h"
#include "testing/testenv.h"

namespace vellumark::providers::droidcli {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

const char* kDroidID = "0190b2c4-1e2f-7a3b-8c4d-5e6f7a8b9c0d";
const char* kClaudeFixture = "kvsankar_agent-history__real_sessions__claude__session-01.jsonl";
const char* kClaudeID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class DroidCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = fs::canonical(env.project()).string();
    dir = env.home() / ".factory/sessions" / ProjectPathToSessionDirName(project);
    fs::path bin = env.root() / "bin";
    fs::create_directories(bin);
    // Answers the probe in colour with a CR LF; otherwise starts (or with
    // --resume continues) a session in the project's directory, then exits 3.
    const std::string script =
        "#!/bin/sh\n"
        "echo \"$@\" >> '" + (env.root() / "agent-args").string() + "'\n"
        "case \"$1\" in --version) printf '\\033[32mdroid 0.22.3\\033[0m\\r\\n'; exit 0;; esac\n"
        "d='" + dir.string() + "'\n"
        "mkdir -p \"$d\"\n"
        "id=''\n"
        "while [ $# -gt 0 ]; do if [ \"$1\" = --resume ]; then id=\"$2\"; fi; shift; done\n"
        "if [ -z \"$id\" ]; then id=" + kDroidID + "\n"
        "  printf '{\"type\":\"session_start\",\"id\":\"%s\",\"cwd\":\"%s\"}\\n' \"$id\" \"$(pwd)\" > \"$d/$id.jsonl\"\n"
        "fi\n"
        "printf '{\"type\":\"message\",\"id\":\"u1\",\"timestamp\":\"2025-05-01T10:00:00Z\",\"message\":{\"role\":\"user\","
        "\"content\":[{\"type\":\"text\",\"text\":\"continued in droid\"}]}}\\n' >> \"$d/$id.jsonl\"\n"
        "printf '{\"type\":\"message\",\"id\":\"a1\",\"timestamp\":\"2025-05-01T10:00:01Z\",\"message\":{\"role\":"
        "\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"done in droid\"}]}}\\n' >> \"$d/$id.jsonl\"\n"
        "exit " + std::to_string(exit_code) + "\n";
    testing::WriteScript(bin / "droid", script);
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }

  testing::RunResult Vm(std::vector<std::string> args) {
    std::vector<std::string> argv = {testing::VellumarkBinary().string(), "--no-version-check"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, "", env.project(), 120);
  }

  std::string HistoryText() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history", ec)) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }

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
  fs::path dir;
  int exit_code = 3;
};

TEST_F(DroidCommandsTest, CheckRunSyncListReindex) {
  auto check = Vm({"check", "droid"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(Contains(check.out, "droid 0.22.3")) << check.out;
  EXPECT_FALSE(Contains(check.out, "\033[32mdroid")) << check.out;

  // The agent's exit status is passed through; what it wrote is saved.
  auto run = Vm({"run", "droid", "--no-cloud-sync"});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_TRUE(Contains(HistoryText(), "continued in droid")) << run.out << run.err;
  EXPECT_TRUE(Contains(HistoryText(), "done in droid"));

  // A resume ID that reads as an option is refused: droid is not started
  // (a fresh session instead of the asked-for one would pass as a resume).
  auto runs_before = AgentRuns().size();
  auto refused = Vm({"run", "droid", "--resume", "-x", "--no-cloud-sync"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(Contains(refused.err, "droid: invalid resume session id")) << refused.err;
  EXPECT_EQ(AgentRuns().size(), runs_before);

  fs::remove_all(env.project() / ".vellumark/history");
  auto sync = Vm({"sync", "droid", "--no-cloud-sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(HistoryText(), "done in droid"));

  auto list = Vm({"list", "droid", "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, kDroidID)) << list.out;

  auto reindex = Vm({"reindex"});
  EXPECT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  auto path = sessionindex::DefaultPath();
  ASSERT_TRUE(path.ok());
  auto store = sessionindex::Store::OpenReader(*path);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto row = (*store)->GetSession("droid", kDroidID);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->OriginCwd, project);
}

TEST_F(DroidCommandsTest, ResumeAsSourceAndAsTarget) {
  exit_code = 0;
  SetUp();
  // A Claude Code session continues in Droid: reconstructed into Droid's
  // store, then `droid --resume <new id>`.
  fs::path claude = env.home() / ".claude/projects" / claudecode::EncodeProjectDirName(project);
  fs::create_directories(claude);
  // The real session, recorded as if in this project.
  std::string text = testing::ReadFile(testing::FixturesDir() / "claude-code" / kClaudeFixture);
  for (size_t at; (at = text.find("/tmp/agent-history-real-agent/claude/workspace")) != std::string::npos;) {
    text.replace(at, 46, project);
  }
  testing::WriteFile(claude / (std::string(kClaudeID) + ".jsonl"), text);
  ASSERT_EQ(Vm({"reindex"}).status, 0);
  auto cross = Vm({"resume", "droid", "--session", kClaudeID, "--no-cloud-sync"});
  ASSERT_EQ(cross.status, 0) << cross.out << cross.err;
  auto runs = AgentRuns();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].rfind("--resume ", 0), 0u) << runs[0];
  const std::string new_id = runs[0].substr(9);
  std::string written = testing::ReadFile(dir / (new_id + ".jsonl"));
  EXPECT_TRUE(Contains(written, std::string("\"vellumarkSourceSessionId\":\"") + kClaudeID + "\""));
  EXPECT_TRUE(Contains(HistoryText(), "continued in droid"));

  // A Droid session resumes in place.
  fs::remove(env.root() / "agent-args");
  auto native = Vm({"resume", "droid", "--session", new_id, "--no-cloud-sync"});
  ASSERT_EQ(native.status, 0) << native.out << native.err;
  EXPECT_EQ(AgentRuns(), std::vector<std::string>{"--resume " + new_id});
}

// `watch` saves a session that Droid writes while it watches. Appending
// until a line comes makes the test independent of when the watcher is
// ready: what exists at its start is only saved once it changes.
TEST_F(DroidCommandsTest, WatchSavesSessionsWrittenWhileWatching) {
  testing::Background watch({testing::VellumarkBinary().string(), "--no-version-check", "watch", "droid", "--json",
                             "--no-cloud-sync"},
                            env.project());
  fs::create_directories(dir);
  const fs::path file = dir / (std::string(kDroidID) + ".jsonl");
  testing::WriteFile(file, "{\"type\":\"session_start\",\"id\":\"" + std::string(kDroidID) + "\",\"cwd\":\"" +
                               project + "\"}\n");
  std::string line;
  for (int i = 0; i < 60 && line.empty(); ++i) {
    std::ofstream(file, std::ios::app) << "{\"type\":\"message\",\"id\":\"m" << i
                                       << "\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\","
                                          "\"text\":\"watched prompt\"}]}}\n";
    line = watch.ReadLine(std::chrono::milliseconds(500));
  }
  ASSERT_FALSE(line.empty()) << "no session line";
  EXPECT_TRUE(Contains(line, std::string("\"session_id\":\"") + kDroidID + "\"")) << line;
  EXPECT_TRUE(Contains(line, "\"provider\":\"droid\"")) << line;
  EXPECT_TRUE(Contains(HistoryText(), "watched prompt"));
  EXPECT_EQ(watch.Stop(SIGINT), 0);
}

}  // namespace
}  // namespace vellumark::providers::droidcli
