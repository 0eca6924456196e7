// The Antigravity CLI through the real binary: `check`, `run` (status
// passed through, the conversation written during the run saved), `sync`,
// `list`, `reindex`, `watch` with the store created from nothing, and
// resume into `antigravity` refused. A fake `agy` first on a temporary PATH
// stands in for the agent.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "pkg/sessionindex/store.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

using testing::Contains;
using testing::ProjectHistoryText;
using testing::RunCLI;
using testing::CanonicalProject;

fs::path Root(TestEnv& env) { return env.home() / ".gemini/antigravity-cli"; }

const char* kConv = "5c0ffee0-1234-4abc-8def-0123456789ab";

// A transcript with a prompt, a planner step with one call and its result;
// the project comes from the history file.
std::string TranscriptText() {
  return R"({"step_index":0,"source":"USER_EXPLICIT","type":"USER_INPUT","created_at":"2026-03-01T09:00:00Z","content":"<USER_REQUEST>Teach the narwhal parser</USER_REQUEST>"}
{"step_index":1,"type":"PLANNER_RESPONSE","created_at":"2026-03-01T09:00:01Z","content":"Reading it.","tool_calls":[{"name":"run_command","args":{"CommandLine":"ls"}}]}
{"step_index":2,"type":"RUN_COMMAND","created_at":"2026-03-01T09:00:02Z","content":"parser.go"}
)";
}

// Records its arguments and directory, answers the version probe, writes
// the conversation given by $FAKE_SRC into the store, then exits with
// $FAKE_EXIT.
void InstallFake(TestEnv& env) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  testing::WriteScript(bin / "agy",
                       "#!/bin/sh\n"
                       "echo \"$@\" >> '" + (env.root() / "agy-args").string() + "'\n"
                       "case \"$1\" in --version) echo 'agy 1.4.0'; exit 0;; esac\n"
                       "pwd >> '" + (env.root() / "agy-dirs").string() + "'\n"
                       "root=\"$HOME/.gemini/antigravity-cli\"\n"
                       "if [ -n \"$FAKE_SRC\" ]; then\n"
                       "  d=\"$root/brain/" + kConv + "/.system_generated/logs\"; mkdir -p \"$d\"\n"
                       "  printf '{\"conversationId\":\"" + kConv + "\",\"workspace\":\"%s\",\"timestamp\":1}\\n' \"$PWD\" >> \"$root/history.jsonl\"\n"
                       "  cp \"$FAKE_SRC\" \"$d/transcript_full.jsonl\"\n"
                       "fi\n"
                       "exit ${FAKE_EXIT:-0}\n");
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

TEST(AntigravityAgent, CheckRunSyncListReindexAndNoResumeInto) {
  TestEnv env;
  InstallFake(env);
  auto check = RunCLI(env, {"check", "antigravity"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(Contains(check.out, "Antigravity CLI is installed and ready")) << check.out;

  fs::path src = env.root() / "transcript";
  testing::WriteFile(src, TranscriptText());
  env.SetEnv("FAKE_SRC", src.string());
  env.SetEnv("FAKE_EXIT", "3");
  auto run = RunCLI(env, {"run", "antigravity", "--no-cloud-sync"});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_EQ(testing::ReadFile(env.root() / "agy-dirs"), CanonicalProject(env) + "\n");
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "narwhal")) << run.err;
  env.SetEnv("FAKE_SRC", std::nullopt);
  env.SetEnv("FAKE_EXIT", std::nullopt);

  fs::remove_all(env.project() / ".vellumark/history");
  auto sync = RunCLI(env, {"sync", "antigravity", "--no-cloud-sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "parser.go"));

  auto list = RunCLI(env, {"list", "antigravity", "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, kConv)) << list.out;

  ASSERT_EQ(RunCLI(env, {"reindex"}).status, 0);
  {
    auto path = sessionindex::DefaultPath();
    ASSERT_TRUE(path.ok());
    auto store = sessionindex::Store::OpenReader(*path);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    auto rows = (*store)->Search("narwhal", "");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Agent, "antigravity");
    EXPECT_EQ((*rows)[0].SessionID, kConv);
  }

  auto into = RunCLI(env, {"resume", "antigravity", "--session", kConv, "--no-cloud-sync"});
  EXPECT_NE(into.status, 0);
  EXPECT_TRUE(Contains(into.out + into.err, "Antigravity CLI can't be a resume target")) << into.out << into.err;
}

TEST(AntigravityAgent, WatchFollowsAStoreCreatedFromNothing) {
  TestEnv env;
  testing::Background watch({testing::VellumarkBinary().string(), "--no-version-check", "watch", "antigravity",
                             "--json", "--no-cloud-sync"},
                            env.project());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the watcher start
  fs::path logs = Root(env) / "brain" / kConv / ".system_generated/logs";
  fs::create_directories(logs);
  testing::WriteFile(Root(env) / "history.jsonl",
                     std::string("{\"conversationId\":\"") + kConv + "\",\"workspace\":\"" + CanonicalProject(env) + "\"}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testing::WriteFile(logs / "transcript_full.jsonl", TranscriptText());
  std::string line, extra;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.empty() && std::chrono::steady_clock::now() < deadline) {
    std::string l = watch.ReadLine(std::chrono::seconds(2));
    if (Contains(l, std::string("\"session_id\":\"") + kConv + "\"")) line = l;
    // A slow start may miss the first write: each retry changes the file's
    // size as well, so the watcher sees a new version every time.
    if (line.empty()) testing::WriteFile(logs / "transcript_full.jsonl", TranscriptText() + (extra += "\n"));
  }
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(Contains(line, "\"provider\":\"antigravity\"")) << line;
  EXPECT_EQ(watch.Stop(SIGINT), 0);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "narwhal"));
}

}  // namespace
}  // namespace vellumark
