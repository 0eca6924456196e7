// Sessions saved by `sync` and `run` (the real binary, a fake `claude` on a
// temporary PATH) are found by full-text search at once, without a reindex.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/sessionindex/match.h"
#include "pkg/sessionindex/reindex_testutil.h"
#include "pkg/sessionindex/store.h"
#include "pkg/utils/identity.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark::cmd {
namespace {

namespace fs = std::filesystem;
using testing::RunCLI;
using sessionindex::testutil::ClaudeFolder;
using sessionindex::testutil::ClaudeTranscript;
using sessionindex::testutil::UUIDFor;
using testing::TestEnv;

// The path is made canonical because the folder name is derived from it: with a symbolic link in
// the temporary path, the transcript would otherwise sit under a different folder name. The
// project directory must already exist, since canonical throws when it does not.
fs::path Transcript(TestEnv& env, const std::string& id) {
  std::string here = fs::canonical(env.project()).string();
  return env.home() / ".claude" / "projects" / ClaudeFolder(here) / (id + ".jsonl");
}

// The rows that a search for `word` finds, as "agent/session".
std::vector<std::string> Found(TestEnv& env, const std::string& word) {
  std::vector<std::string> out;
  // Opens a new reader on each call, so the search sees what the finished command left in the
  // database. A database that cannot be opened gives an empty list, and the caller's comparison
  // then fails with a readable message.
  auto store = sessionindex::Store::OpenReader((env.home() / ".vellumark" / "sessions.db").string());
  if (!store.ok()) return out;
  auto hits = (*store)->Search(sessionindex::FtsQuery(word), "");
  EXPECT_TRUE(hits.ok());
  if (!hits.ok()) return out;
  for (const auto& s : *hits) out.push_back(s.Agent + "/" + s.SessionID);
  return out;
}

TEST(LiveIndex, SyncedSessionsAreSearchableWithoutAReindex) {
  TestEnv env;
  std::string here = fs::canonical(env.project()).string();
  fs::path p = Transcript(env, UUIDFor(7));
  fs::create_directories(p.parent_path());
  testing::WriteFile(p, ClaudeTranscript(UUIDFor(7), here, {"plan the zeppelin route", "north over the alps"}));

  auto r = RunCLI(env, {"sync", "--no-cloud-sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // One word from each of the two texts in the transcript, so indexing only the first would be
  // noticed.
  EXPECT_EQ(Found(env, "zeppelin"), std::vector<std::string>{"claude/" + UUIDFor(7)});
  EXPECT_EQ(Found(env, "alps"), std::vector<std::string>{"claude/" + UUIDFor(7)});

  auto store = sessionindex::Store::OpenReader((env.home() / ".vellumark" / "sessions.db").string());
  ASSERT_TRUE(store.ok());
  auto row = (*store)->GetSession("claude", UUIDFor(7));
  // Two checks before the dereference: the lookup itself worked, and it found a row.
  ASSERT_TRUE(row.ok() && row->has_value());
  // The row must carry the same project ID that is computed from the directory, not just
  // searchable text. Two texts in the transcript count as two turns.
  EXPECT_EQ((*row)->ProjectID, utils::ComputeProjectID(here)->ID);
  EXPECT_EQ((*row)->OriginCwd, here);
  EXPECT_EQ((*row)->TotalTurns, 2);
}

TEST(LiveIndex, SessionsSavedDuringRunAreSearchable) {
  TestEnv env;
  std::string here = fs::canonical(env.project()).string();
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  // Kept outside the agent's store, so that the session does not exist there until the fake agent
  // copies it during the run.
  fs::path staged = env.root() / "staged.jsonl";
  testing::WriteFile(staged, ClaudeTranscript(UUIDFor(8), here, {"weigh the quokka", "about three kilograms"}));
  fs::path target = Transcript(env, UUIDFor(8));
  // The copy in the script does not create directories, so the target folder has to be there
  // first.
  fs::create_directories(target.parent_path());
  // A fake agent that writes its transcript into the store once the
  // watcher is ready and waits until it was saved while it runs.
  testing::WriteScript(bin / "claude", "#!/bin/sh\n"
                                       "case \"$1\" in --version|-v|version) echo '2.0.31 (Claude Code)'; exit 0;; esac\n"
                                       + testing::AwaitFileTextScript(testing::DebugLogPath(env),
                                                                      testing::kClaudeWatcherReady) +
                                       "cp '" + staged.string() + "' '" + target.string() + "'\n" +
                                       testing::AwaitLiveSaveScript(env.project() / ".vellumark/history", "quokka",
                                                                    (env.root() / "live.log").string()));
  // The fake comes first so that it wins over an installed `claude`; the system directories remain
  // for tools such as cp.
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  // The script waits on text in the debug log, hence --log.
  auto r = RunCLI(env, {"--log", "run", "--no-cloud-sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Shows that the save happened while the agent was still running, not in a pass after it had
  // ended.
  EXPECT_EQ(testing::ReadFile(env.root() / "live.log"), "live:yes\n");
  EXPECT_EQ(Found(env, "quokka"), std::vector<std::string>{"claude/" + UUIDFor(8)});
}

}  // namespace
}  // namespace vellumark::cmd
