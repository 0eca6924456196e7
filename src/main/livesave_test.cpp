// One session, one history file, one rendering, through the real binary:
// a session whose name changes once its prompt arrives leaves no earlier
// file behind, and what `watch` saves live is byte for byte what `sync`
// writes, whatever directory the agent's records were written from.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "pkg/providers/claudecode/store.h"
#include "main/livesync_test.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::Background;
using testing::CanonicalProject;
using testing::Contains;
using testing::HistoryFiles;
using testing::TestEnv;

const std::string kClaudeID = "aaaaaaaa-0000-4000-8000-000000000001";

// Waits until the watch has taken its first listing of the store folder: a
// file written before that is an old one, saved only once it changes.
void WaitUntilWatching(Background& watch, TestEnv& env) {
  ASSERT_TRUE(watch.WaitForFileText(testing::DebugLogPath(env), testing::kClaudeWatcherReady, std::chrono::seconds(60)))
      << "the watcher never said it was monitoring the store folder";
}

// `watch claude --json`, logging its readiness.
std::vector<std::string> WatchArgv() {
  return testing::CLIArgv({"--log", "watch", "claude", "--json", "--no-cloud-sync"});
}

fs::path ClaudeTranscript(TestEnv& env, const std::string& id) {
  return env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(CanonicalProject(env)) /
         (id + ".jsonl");
}

// `watch` on the session's transcript folder, made empty first, once it
// has listed the folder.
std::unique_ptr<Background> StartWatch(TestEnv& env) {
  fs::create_directories(ClaudeTranscript(env, kClaudeID).parent_path());
  auto watch = std::make_unique<Background>(WatchArgv(), env.project());
  WaitUntilWatching(*watch, env);
  return watch;
}

// A fresh environment whose session transcript `watch` follows.
struct WatchedClaude {
  TestEnv env;
  std::string project = CanonicalProject(env);
  fs::path transcript = ClaudeTranscript(env, kClaudeID);
  fs::path history = env.project() / ".vellumark/history";
  std::unique_ptr<Background> watch = StartWatch(env);
};

// One Claude Code record written from cwd, stamped `ts` (by default n
// seconds into 2026), with `extra` members ("\"isMeta\":true,").
std::string ClaudeRecord(const std::string& id, const std::string& cwd, int n, const std::string& type,
                         const std::string& message, std::string ts = "", const std::string& extra = "") {
  char uuid[40], parent[48], stamp[32];
  std::snprintf(uuid, sizeof uuid, "11111111-0000-4000-8000-%012d", n);
  if (n == 1) {
    std::snprintf(parent, sizeof parent, "null");
  } else {
    std::snprintf(parent, sizeof parent, "\"11111111-0000-4000-8000-%012d\"", n - 1);
  }
  std::snprintf(stamp, sizeof stamp, "2026-01-01T00:00:%02d.000Z", n);
  if (ts.empty()) ts = stamp;
  return std::string("{\"parentUuid\":") + parent + ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"" +
         cwd + "\",\"sessionId\":\"" + id + "\",\"version\":\"2.1.0\",\"type\":\"" + type + "\",\"message\":" +
         message + "," + extra + "\"uuid\":\"" + uuid + "\",\"timestamp\":\"" + ts + "\"}\n";
}

// The first record carries no usable prompt (a /clear command), so the
// session is first named without a slug.
std::string ClaudeCommandRecord(const std::string& cwd) {
  return ClaudeRecord(kClaudeID, cwd, 1, "user",
                      "{\"role\":\"user\",\"content\":\"<command-name>/clear</command-name>\\n<command-message>clear"
                      "</command-message>\\n<command-args></command-args>\"}");
}

// The prompt, a Read of a file of the project, its result and the answer.
std::string ClaudeConversation(const std::string& cwd, const std::string& project, int first) {
  return ClaudeRecord(kClaudeID, cwd, first, "user",
                      "{\"role\":\"user\",\"content\":\"explain the mix file\"}") +
         ClaudeRecord(kClaudeID, cwd, first + 1, "assistant",
                      "{\"role\":\"assistant\",\"model\":\"m\",\"content\":[{\"type\":\"tool_use\",\"id\":\"toolu_01\","
                      "\"name\":\"Read\",\"input\":{\"file_path\":\"" + project + "/mix.exs\"}}]}") +
         ClaudeRecord(kClaudeID, cwd, first + 2, "user",
                      "{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_01\","
                      "\"content\":\"defmodule Mix do end\"}]}") +
         ClaudeRecord(kClaudeID, cwd, first + 3, "assistant",
                      "{\"role\":\"assistant\",\"model\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"It defines the "
                      "project.\"}]}");
}

void Append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app) << text;
}

TEST(LiveSave, SyncLeavesOneFileWhenTheSessionNameChanges) {
  TestEnv env;
  const std::string project = CanonicalProject(env);
  const fs::path transcript = ClaudeTranscript(env, kClaudeID);
  const fs::path history = env.project() / ".vellumark/history";
  testing::WriteFile(transcript, ClaudeCommandRecord(project));
  // Another session of the same second, and a file of ours the user keeps
  // beside it: neither is this session's, so both stay.
  const std::string other = "<!-- Generated by Vellumark, Markdown v2.1.0 -->\n\n# 2026-01-01 00:00:01Z\n\n"
                            "<!-- Claude Code Session bbbbbbbb-0000-4000-8000-000000000002 (2026-01-01 00:00:01Z) -->\n";
  testing::WriteFile(history / "2026-01-01_00-00-01Z-other.md", other);
  testing::WriteFile(history / "2026-01-01_00-00-01Z-notes.md", "# my notes on " + kClaudeID + "\n");

  auto first = testing::RunCLI(env, {"sync", "claude", "--no-cloud-sync"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_TRUE(fs::exists(history / "2026-01-01_00-00-01Z.md")) << first.out;

  Append(transcript, ClaudeConversation(project, project, 2));
  auto second = testing::RunCLI(env, {"sync", "claude", "--no-cloud-sync"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  auto files = HistoryFiles(history);
  EXPECT_FALSE(files.count("2026-01-01_00-00-01Z.md")) << "the file named before the prompt arrived stayed";
  ASSERT_TRUE(files.count("2026-01-01_00-00-01Z-explain-the-mix-file.md"));
  EXPECT_TRUE(Contains(files["2026-01-01_00-00-01Z-explain-the-mix-file.md"], "It defines the project."));
  EXPECT_EQ(files["2026-01-01_00-00-01Z-other.md"], other);
  EXPECT_TRUE(files.count("2026-01-01_00-00-01Z-notes.md"));
  EXPECT_EQ(files.size(), 3u);

  // Nothing changed: the next sync writes and removes nothing.
  auto third = testing::RunCLI(env, {"sync", "claude", "--no-cloud-sync"});
  EXPECT_TRUE(Contains(third.out, "1 session up to date")) << third.out;
  EXPECT_EQ(HistoryFiles(history), files);
}

TEST(LiveSave, WatchLeavesOneFileWhenTheSessionNameChanges) {
  WatchedClaude w;
  if (HasFatalFailure()) return;
  auto& [env, project, transcript, history, watch] = w;
  testing::WriteFile(transcript, ClaudeCommandRecord(project));
  std::string line = watch->ReadLine(std::chrono::seconds(30));
  ASSERT_TRUE(Contains(line, "\"action\":\"created\"")) << line;
  ASSERT_TRUE(fs::exists(history / "2026-01-01_00-00-01Z.md"));

  Append(transcript, ClaudeConversation(project, project, 2));
  line = watch->WaitFor("explain-the-mix-file", std::chrono::seconds(20));
  ASSERT_FALSE(line.empty()) << "the grown session was not saved";
  EXPECT_EQ(watch->Stop(SIGINT), 0);
  auto files = HistoryFiles(history);
  ASSERT_EQ(files.size(), 1u) << files.begin()->first;
  EXPECT_TRUE(files.count("2026-01-01_00-00-01Z-explain-the-mix-file.md"));
}

// The records of a session as Claude Code writes them, in two parts: what
// a save between them sees, and the rest.
struct TwoParts {
  std::string earlier, later;
  std::string first_name, final_name;  // the history file after each
};

// The /clear command first, then the prompt: the name gains its slug.
TwoParts SlugArrives(const std::string& cwd) {
  return {ClaudeCommandRecord(cwd), ClaudeConversation(cwd, cwd, 2), "2026-01-01_00-00-01Z.md",
          "2026-01-01_00-00-01Z-explain-the-mix-file.md"};
}

// The caveat record first, then the /clear record it leads to, stamped
// 20 ms earlier and in the second before: the creation time moves.
TwoParts CreationMovesBack(const std::string& cwd) {
  const std::string caveat = ClaudeRecord(
      kClaudeID, cwd, 1, "user",
      "{\"role\":\"user\",\"content\":\"<local-command-caveat>Caveat: The messages below were generated by the user "
      "while running local commands.</local-command-caveat>\"}",
      "2026-01-01T00:00:01.005Z", "\"isMeta\":true,");
  const std::string clear = ClaudeRecord(
      kClaudeID, cwd, 2, "user",
      "{\"role\":\"user\",\"content\":\"<command-name>/clear</command-name>\\n<command-message>clear"
      "</command-message>\\n<command-args></command-args>\"}",
      "2026-01-01T00:00:00.985Z");
  return {caveat, clear + ClaudeConversation(cwd, cwd, 3), "2026-01-01_00-00-01Z.md",
          "2026-01-01_00-00-00Z-explain-the-mix-file.md"};
}

// Whoever saves the session: one file stays, whichever order its records
// came in, whichever process wrote the earlier file, and another session's
// file beside it stays too.
TEST(LiveSave, OneFileWhateverTheOrderOfTheRecords) {
  enum Road {
    kSyncTwice,           // a sync after each part
    kWatch,               // one watch sees both parts
    kWatchAndOtherSync,   // a sync of another process writes the earlier file while watch runs
  };
  struct Case {
    const char* name;
    Road road;
    TwoParts (*parts)(const std::string& cwd);
  } cases[] = {
      {"sync, creation time moves back", kSyncTwice, CreationMovesBack},
      {"watch, creation time moves back", kWatch, CreationMovesBack},
      {"watch, another process wrote the earlier name", kWatchAndOtherSync, SlugArrives},
      {"watch, another process wrote the earlier name and the time moves", kWatchAndOtherSync, CreationMovesBack},
  };
  const std::string kOtherID = "bbbbbbbb-0000-4000-8000-000000000002";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    const std::string project = CanonicalProject(env);
    const fs::path transcript = ClaudeTranscript(env, kClaudeID);
    const fs::path history = env.project() / ".vellumark/history";
    const TwoParts parts = c.parts(project);
    // Another session, saved first: its file stays.
    const std::string other_name = "2026-01-01_00-00-40Z-explain-the-mix-file.md";
    const std::string other = ClaudeRecord(kOtherID, project, 40, "user",
                                           "{\"role\":\"user\",\"content\":\"explain the mix file\"}");
    fs::create_directories(transcript.parent_path());
    if (c.road == kSyncTwice) {
      testing::WriteFile(ClaudeTranscript(env, kOtherID), other);
      testing::WriteFile(transcript, parts.earlier);
      auto first = testing::RunCLI(env, {"sync", "claude", "--no-cloud-sync"});
      ASSERT_EQ(first.status, 0) << first.out << first.err;
      ASSERT_TRUE(fs::exists(history / parts.first_name)) << first.out;
      Append(transcript, parts.later);
      auto second = testing::RunCLI(env, {"sync", "claude", "--no-cloud-sync"});
      ASSERT_EQ(second.status, 0) << second.out << second.err;
    } else {
      Background watch(WatchArgv(), env.project());
      WaitUntilWatching(watch, env);
      if (HasFatalFailure()) return;
      // Saving it lists the history folder.
      testing::WriteFile(ClaudeTranscript(env, kOtherID), other);
      ASSERT_FALSE(watch.WaitFor(other_name, std::chrono::seconds(30)).empty()) << "the other session was not saved";
      if (c.road == kWatch) {
        testing::WriteFile(transcript, parts.earlier);
        ASSERT_FALSE(watch.WaitFor(parts.first_name, std::chrono::seconds(30)).empty()) << "the first part was not saved";
        Append(transcript, parts.later);
      } else {
        // The same session in another store, synced into this history.
        const fs::path elsewhere = env.root() / "elsewhere/.claude";
        testing::WriteFile(elsewhere / "projects" / providers::claudecode::EncodeProjectDirName(project) /
                               (kClaudeID + ".jsonl"),
                           parts.earlier);
        auto sync = testing::RunProcess({"/usr/bin/env", "CLAUDE_CONFIG_DIR=" + elsewhere.string(),
                                         testing::VellumarkBinary().string(), "--no-version-check", "sync", "claude",
                                         "--no-cloud-sync"},
                                        "", env.project(), 90);
        ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
        ASSERT_TRUE(fs::exists(history / parts.first_name)) << sync.out;
        // This watch sees the session whole, so it never wrote the earlier
        // name itself.
        testing::WriteFile(transcript, parts.earlier + parts.later);
      }
      ASSERT_FALSE(watch.WaitFor(parts.final_name, std::chrono::seconds(30)).empty()) << "the whole session was not saved";
      EXPECT_EQ(watch.Stop(SIGINT), 0);
    }
    auto files = HistoryFiles(history);
    EXPECT_FALSE(files.count(parts.first_name)) << "the earlier file stayed";
    ASSERT_TRUE(files.count(parts.final_name));
    EXPECT_TRUE(Contains(files[parts.final_name], "It defines the project."));
    EXPECT_TRUE(files.count(other_name));
    EXPECT_EQ(files.size(), 2u);
  }
}

// A session that grows while `watch` runs: records appended one by one are
// read alone, a compaction (a record that starts a thread) reads the
// session again, and the file saved last is what `sync` writes.
TEST(LiveSave, WatchOfAGrowingSessionWritesWhatSyncWrites) {
  WatchedClaude w;
  if (HasFatalFailure()) return;
  auto& [env, project, transcript, history, watch] = w;
  testing::WriteFile(transcript, ClaudeConversation(project, project, 1));
  std::string line = watch->ReadLine(std::chrono::seconds(30));
  ASSERT_TRUE(Contains(line, "\"action\":\"created\"")) << line;
  const fs::path saved = history / HistoryFiles(history).begin()->first;
  auto text = [](int n) { return "{\"role\":\"user\",\"content\":\"step " + std::to_string(n) + " of the work\"}"; };
  for (int n = 5; n <= 7; ++n) {
    Append(transcript, ClaudeRecord(kClaudeID, project, n, "user", text(n)));
    ASSERT_TRUE(watch->WaitForFileText(saved, "step " + std::to_string(n) + " of", std::chrono::seconds(30)))
        << "record " << n << " was not saved";
  }
  ASSERT_TRUE(watch->WaitForFileText(testing::DebugLogPath(env), "appendedOnly=true", std::chrono::seconds(10)))
      << "no change was read as appended records";
  std::string compaction = ClaudeRecord(kClaudeID, project, 8, "user", text(8));
  const std::string parent = "\"parentUuid\":\"11111111-0000-4000-8000-000000000007\"";
  compaction.replace(compaction.find(parent), parent.size(), "\"parentUuid\":null");
  Append(transcript, compaction + ClaudeRecord(kClaudeID, project, 9, "user", text(9)));
  ASSERT_TRUE(watch->WaitForFileText(saved, "step 9 of", std::chrono::seconds(30))) << "the compaction was not saved";
  EXPECT_EQ(watch->Stop(SIGINT), 0);
  testing::ExpectSyncAgreesWithLiveSave(env, "claude");
}

// An agent's store with one session, written by the test while `watch`
// runs.
struct LiveCase {
  const char* name;
  const char* provider;
  std::function<void(TestEnv&)> write;
};

void WriteClaudeFrom(TestEnv& env, const std::string& cwd) {
  testing::WriteFile(ClaudeTranscript(env, kClaudeID), ClaudeConversation(cwd, CanonicalProject(env), 1));
}

TEST(LiveSave, WatchWritesWhatSyncWrites) {
  const LiveCase cases[] = {
      {"claude, records from a subdirectory", "claude",
       [](TestEnv& env) { WriteClaudeFrom(env, CanonicalProject(env) + "/lib"); }},
      {"claude, records from the parent", "claude",
       [](TestEnv& env) { WriteClaudeFrom(env, fs::path(CanonicalProject(env)).parent_path().string()); }},
      {"claude, records from an unrelated directory", "claude", [](TestEnv& env) { WriteClaudeFrom(env, "/srv/elsewhere"); }},
      {"claude, records from the project", "claude", [](TestEnv& env) { WriteClaudeFrom(env, CanonicalProject(env)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    fs::create_directories(ClaudeTranscript(env, kClaudeID).parent_path());
    const fs::path history = env.project() / ".vellumark/history";
    {
      Background watch(WatchArgv(), env.project());
      WaitUntilWatching(watch, env);
      if (HasFatalFailure()) return;
      c.write(env);
      std::string line = watch.ReadLine(std::chrono::seconds(30));
      ASSERT_TRUE(Contains(line, "\"action\":\"created\"")) << line;
      EXPECT_EQ(watch.Stop(SIGINT), 0);
    }
    EXPECT_TRUE(Contains(testing::ReadFile(history / HistoryFiles(history).begin()->first), "mix.exs"));
    testing::ExpectSyncAgreesWithLiveSave(env, c.provider);
  }
}

}  // namespace
}  // namespace vellumark
