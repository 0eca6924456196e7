// Codex CLI through the real binary: what `sync codex` says, the plain
// listing, unsafe session IDs in `sync` and `list`, and a Codex session
// resumed in place (its `check` is in check_agents_test.cpp; its history,
// index row, `run`, watch of changes and resumes across agents in
// live_agents_commands_test.cpp; its `watch` of a new store in
// watch_agents_test.cpp).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <sstream>

#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::RunCLI;
using testing::TestEnv;

const char* kID = "019e9625-802f-7e91-840a-cfe88d14117a";

using testing::Contains;
using testing::CanonicalProject;
std::string Today() { return testing::LocalDayPath(); }

std::string Rollout(const std::string& id, const std::string& cwd, const std::string& prompt) {
  return "{\"timestamp\":\"2026-06-05T04:58:20.653Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
         "\",\"timestamp\":\"2026-06-05T04:58:20.593Z\",\"cwd\":\"" + cwd + "\",\"originator\":\"codex_exec\"}}\n"
         "{\"timestamp\":\"2026-06-05T04:58:21.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\","
         "\"message\":\"" + prompt + "\"}}\n"
         "{\"timestamp\":\"2026-06-05T04:58:22.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\","
         "\"message\":\"answered\"}}\n";
}

fs::path PlaceRollout(TestEnv& env, const std::string& id, const std::string& prompt) {
  fs::path dir = env.home() / ".codex/sessions" / Today();
  fs::create_directories(dir);
  fs::path p = dir / ("rollout-2026-06-05T04-58-20-" + id + ".jsonl");
  testing::WriteFile(p, Rollout(id, CanonicalProject(env), prompt));
  return p;
}

fs::path PlaceRolloutIn(TestEnv& env, const std::string& id, const std::string& cwd, const std::string& prompt) {
  fs::path dir = env.home() / ".codex/sessions" / Today();
  fs::create_directories(dir);
  fs::path p = dir / ("rollout-2026-06-05T04-58-20-" + id + ".jsonl");
  testing::WriteFile(p, Rollout(id, cwd, prompt));
  return p;
}

// A fake `codex` first on PATH that records its arguments and answers the
// version probe.
struct FakeCodex {
  fs::path bin, root;
  explicit FakeCodex(TestEnv& env) : bin(env.root() / "bin"), root(env.root()) {
    fs::create_directories(bin);
    testing::WriteScript(bin / "codex", "#!/bin/sh\n"
                                        "echo \"$@\" >> '" + (root / "codex-args").string() + "'\n"
                                        "case \"$1\" in --version|-V) echo 'codex-cli 0.46.0'; exit 0;; esac\n"
                                        "exit 0\n");
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    if (!fs::exists(root / "codex-args")) return out;
    std::istringstream in(testing::ReadFile(root / "codex-args"));
    for (std::string l; std::getline(in, l);) {
      if (l != "--version" && l != "-V") out.push_back(l);
    }
    return out;
  }
};

std::vector<std::string> HistoryFiles(TestEnv& env) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history", ec)) {
    out.push_back(testing::ReadFile(e.path()));
  }
  return out;
}

// What sync says and the plain listing's row (the history, the JSON
// listing and the index row are in live_agents_commands_test.cpp); a
// project without Codex activity is no failure.
TEST(CodexCommands, SyncReportAndPlainListing) {
  TestEnv env;
  PlaceRollout(env, kID, "explain the parser");
  auto sync = RunCLI(env, {"sync", "codex", "--no-cloud-sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(sync.out, "Codex CLI sync complete!")) << sync.out;

  auto list = RunCLI(env, {"list", "codex"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, std::string(kID) + "  codex")) << list.out;
  EXPECT_TRUE(Contains(list.out, "explain...")) << list.out;

  fs::remove_all(env.home() / ".codex");
  auto none = RunCLI(env, {"sync", "codex", "--no-cloud-sync"});
  EXPECT_EQ(none.status, 0) << none.out << none.err;
}

// A sync over a project whose rollouts did not change replays the cached
// results, saying what a full run says; a rollout of the project that
// changed or appeared, or one that joined it because its working directory
// now leads here, makes it read everything again, while a change to
// another project's rollout does not.
TEST(CodexCommands, UnchangedProjectIsReplayedUntilItsRolloutsChange) {
  TestEnv env;
  const fs::path mine = PlaceRollout(env, kID, "explain the parser");
  PlaceRolloutIn(env, "019e9625-802f-7e91-840a-cfe88d14117b", CanonicalProject(env), "and the lexer");
  const fs::path other_dir = env.root() / "elsewhere";
  fs::create_directories(other_dir);
  const fs::path other =
      PlaceRolloutIn(env, "019e9625-802f-7e91-840a-cfe88d14117c", other_dir.string(), "another project");
  const fs::path link = env.root() / "link";
  fs::create_directory_symlink(other_dir, link);
  PlaceRolloutIn(env, "019e9625-802f-7e91-840a-cfe88d14117d", link.string(), "through a link");

  auto run = [&] {
    auto r = RunCLI(env, {"sync", "codex", "--no-cloud-sync", "--log"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  };
  auto used_cache = [&] {
    const fs::path file = env.project() / ".vellumark/debug/debug.log";
    std::string log = fs::exists(file) ? testing::ReadFile(file) : "";
    fs::remove(file);
    return Contains(log, "using its cached results");
  };
  auto clear_cache = [&] {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2((env.home() / ".vellumark/sessions.db").c_str(), &h, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "DELETE FROM sync_cache", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  };

  EXPECT_TRUE(Contains(run(), "2 new sessions created"));
  EXPECT_FALSE(used_cache());
  const auto history = HistoryFiles(env);
  const std::string cached = run();
  EXPECT_TRUE(used_cache());
  clear_cache();
  EXPECT_EQ(run(), cached);
  EXPECT_FALSE(used_cache());
  EXPECT_EQ(HistoryFiles(env), history);

  // Another project's rollout: still replayed.
  auto answer = [](const fs::path& rollout, const std::string& text) {
    testing::WriteFile(rollout, testing::ReadFile(rollout) +
                                    "{\"timestamp\":\"2026-06-05T05:00:00.000Z\",\"type\":\"event_msg\",\"payload\":"
                                    "{\"type\":\"agent_message\",\"message\":\"" + text + "\"}}\n");
  };
  run();
  answer(other, "later");
  EXPECT_EQ(run(), cached);
  EXPECT_TRUE(used_cache());

  // One of the project's rollouts grew: read again, its history rewritten.
  answer(mine, "one more answer");
  EXPECT_TRUE(Contains(run(), "1 session updated"));
  EXPECT_FALSE(used_cache());
  run();
  EXPECT_TRUE(used_cache());

  // A rollout whose working directory now leads to the project joins it.
  fs::remove(link);
  fs::create_directory_symlink(env.project(), link);
  EXPECT_TRUE(Contains(run(), "1 new session created"));
  EXPECT_FALSE(used_cache());
  run();
  EXPECT_TRUE(used_cache());
}

// A rollout whose session ID could name a path or an option is passed over
// by `sync` and `list` alike, each saying so in its log with the same line.
TEST(CodexCommands, UnsafeSessionIDsAreSkippedBySyncAndList) {
  TestEnv env;
  PlaceRollout(env, kID, "explain the parser");
  const char* unsafe[] = {"../../escape", "-rf", "a/b", "two words"};
  fs::path dir = env.home() / ".codex/sessions" / Today();
  int n = 0;
  for (const char* id : unsafe) {
    testing::WriteFile(dir / ("rollout-2026-06-05T04-58-2" + std::to_string(n++) + "-unsafe.jsonl"),
                       Rollout(id, CanonicalProject(env), "steal the keys"));
  }
  const fs::path log_file = env.project() / ".vellumark/debug/debug.log";
  auto skipped_in_log = [&] {
    std::string text = testing::ReadFile(log_file);
    size_t count = 0;
    for (size_t at = text.find("Skipping Codex session with an unsafe session ID"); at != std::string::npos;
         at = text.find("Skipping Codex session with an unsafe session ID", at + 1)) {
      count++;
    }
    fs::remove(log_file);
    return count;
  };

  auto sync = RunCLI(env, {"sync", "codex", "--no-cloud-sync", "--log"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  auto files = HistoryFiles(env);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(Contains(files[0], "steal the keys"));
  EXPECT_EQ(skipped_in_log(), std::size(unsafe));

  auto list = RunCLI(env, {"list", "codex", "--json", "--log"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, kID)) << list.out;
  EXPECT_FALSE(Contains(list.out, "steal")) << list.out;
  EXPECT_FALSE(Contains(list.out, "escape")) << list.out;
  EXPECT_EQ(skipped_in_log(), std::size(unsafe));
}

// Codex's own session resumes in place: Codex is started on it.
TEST(CodexCommands, ResumesItsOwnSessionInPlace) {
  TestEnv env;
  FakeCodex codex(env);
  PlaceRollout(env, kID, "resume me please");
  auto same = RunCLI(env, {"resume", "codex", "--session", kID, "--no-cloud-sync"});
  ASSERT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_TRUE(Contains(same.out, "Resuming Codex CLI session")) << same.out;
  EXPECT_EQ(codex.Runs(), std::vector<std::string>{std::string("resume ") + kID});
}

}  // namespace
}  // namespace vellumark
