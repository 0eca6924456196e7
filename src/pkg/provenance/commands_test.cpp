// Provenance through the real binary: a fake `claude` changes a project
// file and records the Write tool call that did it; `run`, `watch` and
// `resume` with --provenance leave the two events paired in the store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/providers/claudecode/store.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark::provenance {
namespace {

namespace fs = std::filesystem;
using testing::RunCLI;
using testing::TestEnv;

const char* kSessionID = "7d0c5f7e-2a43-4c6b-9f1e-0b5c7a9d3e21";

struct Row {
  std::string id, type, path, matched_with, payload;
};

std::vector<Row> StoredEvents(TestEnv& env) {
  std::vector<Row> rows;
  const std::string path = (env.home() / ".vellumark/provenance/provenance.db").string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, type, file_path, IFNULL(matched_with, ''), payload FROM events", -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    Row r;
    for (int i = 0; i < 5; ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      std::string v = t ? reinterpret_cast<const char*>(t) : "";
      (i == 0 ? r.id : i == 1 ? r.type : i == 2 ? r.path : i == 3 ? r.matched_with : r.payload) = v;
    }
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

class ProvenanceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = fs::canonical(env.project()).string();
    store = env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(project);
    fs::create_directories(store);
    fs::path bin = env.root() / "bin";
    fs::create_directories(bin);
    testing::WriteScript(bin / "claude", "#!/bin/sh\n"
                                         "case \"$1\" in --version|-v) echo '2.0.31 (Claude Code)'; exit 0;; esac\n"
                                         "sh '" + (env.root() / "work.sh").string() + "'\nexit 0\n");
    // What the agent does: write the file, then record the tool call.
    testing::WriteScript(env.root() / "work.sh", WorkScript());
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }

  std::string WorkScript() {
    const std::string file = project + "/src/new.go";
    const std::string rec =
        "printf '%s\\n' "
        "\"{\\\"parentUuid\\\":null,\\\"isSidechain\\\":false,\\\"type\\\":\\\"user\\\",\\\"message\\\":{\\\"role\\\":"
        "\\\"user\\\",\\\"content\\\":\\\"add new.go\\\"},\\\"uuid\\\":\\\"u1\\\",\\\"timestamp\\\":\\\"$now\\\","
        "\\\"cwd\\\":\\\"" + project + "\\\",\\\"sessionId\\\":\\\"" + kSessionID + "\\\",\\\"version\\\":\\\"2.1.1\\\"}\" "
        "\"{\\\"parentUuid\\\":\\\"u1\\\",\\\"isSidechain\\\":false,\\\"type\\\":\\\"assistant\\\",\\\"message\\\":{"
        "\\\"id\\\":\\\"msg1\\\",\\\"role\\\":\\\"assistant\\\",\\\"model\\\":\\\"claude-x\\\",\\\"content\\\":[{"
        "\\\"type\\\":\\\"tool_use\\\",\\\"id\\\":\\\"toolu_1\\\",\\\"name\\\":\\\"Write\\\",\\\"input\\\":{"
        "\\\"file_path\\\":\\\"" + file + "\\\",\\\"content\\\":\\\"package main\\\"}}]},\\\"uuid\\\":\\\"a1\\\","
        "\\\"timestamp\\\":\\\"$now\\\",\\\"cwd\\\":\\\"" + project + "\\\",\\\"sessionId\\\":\\\"" + kSessionID +
        "\\\",\\\"version\\\":\\\"2.1.1\\\"}\" "
        "\"{\\\"parentUuid\\\":\\\"a1\\\",\\\"isSidechain\\\":false,\\\"type\\\":\\\"user\\\",\\\"message\\\":{"
        "\\\"role\\\":\\\"user\\\",\\\"content\\\":[{\\\"type\\\":\\\"tool_result\\\",\\\"tool_use_id\\\":"
        "\\\"toolu_1\\\",\\\"content\\\":\\\"File created\\\"}]},\\\"uuid\\\":\\\"r1\\\",\\\"timestamp\\\":"
        "\\\"$now\\\",\\\"cwd\\\":\\\"" + project + "\\\",\\\"sessionId\\\":\\\"" + kSessionID +
        "\\\",\\\"version\\\":\\\"2.1.1\\\"}\" > '" + (store / (std::string(kSessionID) + ".jsonl")).string() + "'\n";
    // It starts once the store's watcher is ready (the project's watcher
    // was set up before the agent started) and then waits until its
    // session was saved live.
    return "#!/bin/sh\n" + testing::AwaitFileTextScript(testing::DebugLogPath(env), testing::kClaudeWatcherReady) +
           "mkdir -p '" + project + "/src'\necho 'package main' > '" + file +
           "'\nnow=$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)\n" + rec +
           testing::AwaitLiveSaveScript(env.project() / ".vellumark/history", "add new.go",
                                        (env.root() / "live.log").string());
  }

  // The file event of src/new.go and the agent event of its Write call,
  // each naming the other.
  void ExpectPaired() {
    auto rows = StoredEvents(env);
    const Row* file = nullptr;
    const Row* agent = nullptr;
    for (const auto& r : rows) {
      if (r.type == "file_event" && r.path == project + "/src/new.go" && !r.matched_with.empty()) file = &r;
      if (r.type == "agent_event" && r.path.find("new.go") != std::string::npos) agent = &r;
    }
    ASSERT_TRUE(file) << rows.size() << " events";
    ASSERT_TRUE(agent);
    EXPECT_EQ(file->matched_with, agent->id);
    EXPECT_EQ(agent->matched_with, file->id);
    EXPECT_NE(agent->payload.find("\"AgentType\":\"claude-code\""), std::string::npos) << agent->payload;
    EXPECT_NE(agent->payload.find(std::string("\"SessionID\":\"") + kSessionID + "\""), std::string::npos);
    EXPECT_NE(agent->payload.find("\"AgentModel\":\"claude-x\""), std::string::npos);
  }

  TestEnv env;
  std::string project;
  fs::path store;
};

TEST_F(ProvenanceCommandsTest, RunPairsTheChangeWithItsToolCall) {
  auto r = RunCLI(env, {"--log", "run", "--provenance", "--no-cloud-sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectPaired();
}

TEST_F(ProvenanceCommandsTest, WatchPairsTheChangeWithItsToolCall) {
  testing::Background watch({testing::VellumarkBinary().string(), "--no-version-check", "--log", "watch", "claude",
                             "--json", "--provenance", "--no-cloud-sync"},
                            env.project());
  // The agent works once the watcher took its first listing of the store
  // (a file present before that is an old one); it waits until the watcher
  // has saved its session: a session saved only after the change still
  // pairs by event times.
  ASSERT_TRUE(watch.WaitForFileText(testing::DebugLogPath(env), testing::kClaudeWatcherReady, std::chrono::seconds(60)));
  testing::RunProcess({"sh", (env.root() / "work.sh").string()}, "", env.project(), 60);
  std::string line = watch.ReadLine(std::chrono::seconds(30));
  ASSERT_FALSE(line.empty());
  for (int i = 0; i < 300; ++i) {
    bool done = false;
    for (const auto& row : StoredEvents(env)) done = done || (row.type == "agent_event" && !row.matched_with.empty());
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(watch.Stop(SIGINT), 0);
  ExpectPaired();
}

TEST_F(ProvenanceCommandsTest, ResumePairsTheChangeWithItsToolCall) {
  // An existing session, resumed with provenance on: the agent's new write
  // in the resumed run is paired.
  auto first = RunCLI(env, {"--log", "run", "--no-cloud-sync"});
  ASSERT_EQ(first.status, 0) << first.err;
  fs::remove_all(env.project() / "src");
  // So the agent waits for this run's watcher and live save.
  fs::remove_all(env.project() / ".vellumark/history");
  fs::remove(testing::DebugLogPath(env));
  auto r = RunCLI(env, {"--log", "resume", "claude", "--session", kSessionID, "--provenance", "--no-cloud-sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectPaired();
}

}  // namespace
}  // namespace vellumark::provenance
