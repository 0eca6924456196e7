// A session index whose interior b-tree pages are damaged ("database disk
// image is malformed": SQLite sees it only once a statement reads such a
// page) is set aside and rebuilt by every command that meets it, through
// the real binary: the damaged file kept beside under its ".corrupt-" name,
// one line on standard error, and an index that works afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "main/claudesession_test.h"
#include "pkg/sessionindex/testutil.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::TestEnv;

constexpr int kSessions = 300;

std::string SessionID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "aaaaaaaa-0000-4000-8000-%012d", i);
  return buf;
}

fs::path IndexPath(TestEnv& env) { return env.home() / ".vellumark/sessions.db"; }

// Enough sessions, each with a word of its own, for the index's tables to
// span several pages under an interior page.
void WriteSessions(TestEnv& env) {
  const std::string project = fs::canonical(env.project()).string();
  std::string padding;
  for (int k = 0; k < 60; ++k) padding += " lorem ipsum dolor";
  for (int i = 0; i < kSessions; ++i) {
    testing::WriteClaudeSession(env.home(), project, SessionID(i), "zebra" + std::to_string(i) + padding);
  }
}

std::vector<fs::path> AsideFiles(TestEnv& env) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(env.home() / ".vellumark")) {
    if (e.path().filename().string().rfind("sessions.db.corrupt-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// The first column of a query on the index, read outside the program.
std::string Query(TestEnv& env, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out = "<failed>";
  if (sqlite3_open_v2(IndexPath(env).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      if (rc != SQLITE_ROW) out = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// A fake `claude` first on PATH that answers the version probe and records
// its other runs.
void InstallAgent(TestEnv& env) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  testing::WriteScript(bin / "claude",
                       "#!/bin/sh\n"
                       "case \"$1\" in --version|-v|version) echo '2.0.31 (Claude Code)'; exit 0;; esac\n"
                       "echo \"$@\" >> '" + (env.root() / "agent-args").string() + "'\n");
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

TEST(DamagedIndexTest, EveryCommandSetsItAsideAndTheIndexIsRebuilt) {
  const std::string resume_id = SessionID(7);
  const std::vector<std::string> resume = {"resume", "claude", "--session", resume_id, "--no-cloud-sync"};
  struct Case {
    std::vector<std::string> args;
    bool untouched = true;  // the file is moved aside as it was found
  } cases[] = {
      {{"reindex", "--force"}},
      {{"reindex"}},
      {resume},
      // Sync meets the damage on its first write, while its cache keeps the
      // file open (and writes into it): the file is set aside at the end of
      // the run, and the next command that reads the index rebuilds it.
      {{"sync", "--no-cloud-sync"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TestEnv env;
    InstallAgent(env);
    WriteSessions(env);
    auto built = testing::RunCLI(env, {"reindex"});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_GT(sessionindex::testutil::DamageInteriorPages(IndexPath(env).string()), 0);
    ASSERT_NE(Query(env, "PRAGMA quick_check"), "ok");
    const std::string damaged = testing::ReadFile(IndexPath(env));

    auto r = testing::RunCLI(env, c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto aside = AsideFiles(env);
    ASSERT_EQ(aside.size(), 1u) << r.err;
    if (c.untouched) {
      EXPECT_TRUE(testing::ReadFile(aside[0]) == damaged);
    }
    const std::string line =
        "⚠️  The session index was damaged; moved it to " + aside[0].string() + ". It is rebuilt from the agents' sessions.\n";
    const size_t at = r.err.find(line);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("damaged", at + line.size()), std::string::npos) << "said more than once:\n" << r.err;

    // The index works afterwards: a resume finds the session (rebuilding
    // the index when the command left it empty), and every session can be
    // searched.
    auto again = testing::RunCLI(env, resume);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_FALSE(Contains(again.err, "damaged")) << again.err;
    EXPECT_TRUE(Contains(testing::ReadFile(env.root() / "agent-args"), "--resume " + resume_id));
    EXPECT_EQ(Query(env, "PRAGMA quick_check"), "ok");
    EXPECT_EQ(Query(env, "SELECT count(*) FROM sessions WHERE deleted = 0"), std::to_string(kSessions));
    EXPECT_EQ(Query(env, "SELECT session_id FROM sessions_fts WHERE sessions_fts MATCH 'zebra123'"), SessionID(123));
    EXPECT_EQ(AsideFiles(env).size(), 1u);
  }
}

}  // namespace
}  // namespace vellumark
