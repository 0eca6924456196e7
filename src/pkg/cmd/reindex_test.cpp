// `vellumark reindex` as a real process over a real Claude Code store: the
// agent's own transcripts, incremental and forced passes, an interrupt in
// the middle of a pass, and a second process writing the same index.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <thread>

#include "pkg/encoding/json.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/sessionindex/live.h"
#include "pkg/sessionindex/reindex.h"
#include "pkg/sessionindex/reindex_testutil.h"
#include "pkg/sessionindex/store.h"
#include "pkg/sessionindex/testutil.h"
#include "pkg/kit/uuid.h"
#include "testing/regex.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark::cmd {
namespace {

namespace fs = std::filesystem;
using sessionindex::testutil::RawDb;
using sessionindex::testutil::UUIDFor;
using sessionindex::testutil::WriteClaudeSession;
using testing::TestEnv;

std::string DbPath(const TestEnv& env) { return (env.home() / ".vellumark" / "sessions.db").string(); }
fs::path ClaudeDir(const TestEnv& env) { return env.home() / ".claude"; }

testing::RunResult Reindex(TestEnv& env, std::vector<std::string> extra = {}) {
  extra.insert(extra.begin(), "reindex");
  return testing::RunCLI(env, extra, 300);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The Claude Code fixtures laid out as the agent lays out its store: one
// folder per project (the encoded cwd), <sessionId>.jsonl, sub-agent files
// under <sessionId>/subagents/.
void LayOutClaudeFixtures(const fs::path& projects) {
  fs::path dir = testing::FixturesDir() / "claude-code";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (EndsWith(n, ".jsonl")) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string& n) { return n.find("__subagents__") == std::string::npos; });
  std::map<std::string, std::string> folder_of;
  for (const auto& name : names) {
    std::string text = testing::ReadFile(dir / name);
    std::string cwd;
    size_t pos = 0;
    while (cwd.empty() && pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      auto v = encoding::Parse(line);
      if (v.ok() && v->IsObject()) cwd = v->GetString("cwd");
    }
    std::string sid(providers::claudecode::FindSessionIDInLine(text));
    std::string orig = name.substr(name.rfind("__") + 2);
    fs::path target;
    size_t sub = name.find("__subagents__");
    if (sub != std::string::npos) {
      target = projects / folder_of.at(name.substr(0, sub) + ".jsonl") / sid / "subagents" / orig;
    } else {
      size_t first = name.find("__");
      std::string folder = !cwd.empty() ? providers::claudecode::EncodeProjectDirName(cwd)
                                        : name.substr(first + 2, name.rfind("__") - first - 2);
      folder_of[name] = folder;
      bool keep = kit::IsCanonicalUUID(std::string_view(orig).substr(0, 36)) || sid.empty() ||
                  orig.rfind("agent-", 0) == 0;
      target = projects / folder / (keep ? orig : sid + ".jsonl");
    }
    fs::create_directories(target.parent_path());
    fs::copy_file(dir / name, target);
  }
}

// Session IDs the provider lists for the whole machine (what the index must
// hold one row each of).
std::set<std::string> ListedSessionIDs() {
  providers::claudecode::Provider p;
  auto refs = p.ListAllAgentChatSessions();
  EXPECT_TRUE(refs.ok());
  std::set<std::string> ids;
  if (refs.ok()) {
    for (const auto& r : *refs) {
      if (r.SessionID.find_first_not_of(" \t\r\n") != std::string::npos) ids.insert(r.SessionID);
    }
  }
  return ids;
}

std::string Normalise(const std::string& s) { return testing::RegexReplace(s, "\\(\\d+\\.\\ds\\)", "(T)"); }

TEST(ReindexCommand, IndexesARealClaudeStoreIncrementally) {
  TestEnv env;
  LayOutClaudeFixtures(ClaudeDir(env) / "projects");
  // Sessions of a project that exists on this machine are parsed in full.
  std::string here = env.project().string();
  WriteClaudeSession(ClaudeDir(env), UUIDFor(1), here, {"plan the zeppelin route", "the route goes north"});
  fs::path grown = WriteClaudeSession(ClaudeDir(env), UUIDFor(2), here, {"how heavy is a quokka", "about 3 kg"});

  auto ids = ListedSessionIDs();
  ASSERT_GE(ids.size(), 12u);
  const std::string n = std::to_string(ids.size());
  const std::string found = "✓   Found " + n + " sessions  ·  claude " + n + "\n";

  auto first = Reindex(env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_NE(first.err.find("\n🔍  Scanning agents…\n" + found + "\n"), std::string::npos) << first.err;
  EXPECT_NE(Normalise(first.err).find("\n✓   Indexed " + n + " sessions into ~/.vellumark/sessions.db  (T)\n\n"
                                      "      claude " + n + "\n\n"),
            std::string::npos)
      << first.err;
  {
    RawDb db(DbPath(env));
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions WHERE deleted = 0 AND index_version = 8"),
              static_cast<int64_t>(ids.size()));
    for (const auto& id : ids) EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions WHERE session_id = '" + id + "'"), 1);
    auto h = sessionindex::testutil::CheckFts(db);
    EXPECT_EQ(h.duplicate_keys + h.orphans + h.dangling, 0);
    EXPECT_EQ(db.One("SELECT origin_cwd || '|' || user_turns || '|' || total_turns || '|' || updated_at FROM sessions "
                     "WHERE session_id = '" + UUIDFor(1) + "'"),
              here + "|1|2|2025-03-01T00:01:00.000Z");
  }
  auto store = sessionindex::Store::OpenReader(DbPath(env));
  ASSERT_TRUE(store.ok());
  auto hits = (*store)->Search("zeppelin", "");
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].SessionID, UUIDFor(1));

  auto second = Reindex(env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(EndsWith(Normalise(second.err), found + "✓   All " + n + " sessions already up to date.  (T)\n"))
      << second.err;

  // One session goes on: only it is parsed again.
  testing::WriteFile(grown, sessionindex::testutil::ClaudeTranscript(
                                UUIDFor(2), here, {"how heavy is a quokka", "about 3 kg", "and a wombat", "about 30 kg"}));
  auto third = Reindex(env);
  ASSERT_EQ(third.status, 0) << third.err;
  const std::string rest = std::to_string(ids.size() - 1);
  EXPECT_NE(third.err.find(found + "    " + rest + " unchanged · indexing 1…\n\n"), std::string::npos) << third.err;
  EXPECT_NE(Normalise(third.err).find("✓   Indexed 1 sessions (" + rest + " unchanged) into"), std::string::npos);
  auto wombat = (*store)->Search("wombat", "");
  ASSERT_TRUE(wombat.ok());
  ASSERT_EQ(wombat->size(), 1u);
  EXPECT_EQ((*wombat)[0].TotalTurns, 4);

  auto forced = Reindex(env, {"--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(Normalise(forced.err).find("✓   Indexed " + n + " sessions into"), std::string::npos) << forced.err;

  auto bad = Reindex(env, {"extra"});
  EXPECT_EQ(bad.status, 1);
}

// A child process with its output in files, so that a test can signal it.
struct Child {
  pid_t pid = -1;
  fs::path out, err;
  int Wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
};

Child Spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& logs) {
  Child c;
  c.out = logs / "stdout";
  c.err = logs / "stderr";
  c.pid = fork();
  if (c.pid == 0) {
    int o = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return c;
}

// Many small sessions in projects of 30 (Claude Code looks a session up
// among its project's files), so that a pass takes a while.
int WriteManySessions(TestEnv& env, int count) {
  std::string filler;
  for (int w = 0; w < 400; ++w) filler += "lorem" + std::to_string(w) + " ";
  for (int i = 0; i < count; ++i) {
    fs::path project = env.root() / "work" / ("p" + std::to_string(i / 30));
    fs::create_directories(project);
    std::vector<std::string> texts;
    for (int t = 0; t < 8; ++t) texts.push_back("topic" + std::to_string(i) + " " + filler);
    WriteClaudeSession(ClaudeDir(env), UUIDFor(1000 + i), project.string(), texts);
  }
  return count;
}

// Rows in the index, or -1 while it cannot be read (not created yet).
int64_t CountRows(sqlite3* db) {
  int64_t n = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sessions", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return n;
}

// Stops a child process and waits until it is stopped (SIGCONT lets it go
// on).
bool Freeze(pid_t pid) {
  int st = 0;
  return kill(pid, SIGSTOP) == 0 && waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st);
}

// Whether the process has a handler for SIGINT. reindex gives its handler
// up once it has taken an interrupt (a second one ends the process), which
// tells the test that the pass has been told to stop.
bool CatchesInterrupt(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
  }
  return false;
}

// The file a pass writes: the index, or while a new one is built, its side
// file (empty until it appears).
std::string WrittenFile(const TestEnv& env) {
  const std::string db = DbPath(env);
  if (fs::exists(db)) return db;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(db).parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(".build-") != std::string::npos && name.find_first_not_of("0123456789-", name.find(".build-") + 7) ==
                                                         std::string::npos) {
      return e.path().string();
    }
  }
  return {};
}

// Both into a new index (built aside, put in place when the pass stops) and
// into an existing one.
TEST(ReindexCommand, AnInterruptLeavesAUsableIndexThatTheNextRunCompletes) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing index" : "new index");
    // On a loaded machine the writer, which indexes every text itself in a
    // one-worker run, can be inside a transaction whenever the test looks,
    // until the pass is nearly done (seen on two cores beside other tests).
    // Nothing is tested then: the pass is run again in a new home, up to
    // three times.
    std::unique_ptr<TestEnv> home;
    Child c;
    std::string written;
    std::unique_ptr<RawDb> lock;
    int total = 0;
    for (int attempt = 1;; ++attempt) {
      // The old home restores the environment it found: gone before the new
      // one sets its own.
      home.reset();
      home = std::make_unique<TestEnv>();
      TestEnv& env = *home;
      // Stopped after its first batch, the pass has written 200 to 850 rows
      // (measured with eight runs of this test at once): 2,400 keeps it far
      // from its end.
      total = WriteManySessions(env, 2400);
      if (existing) {
        // Not empty, or the pass would build it aside as a new one.
        auto s = sessionindex::testutil::MustOpen(DbPath(env));
        ASSERT_FALSE(s->PutSyncCache("claude", "/elsewhere", {"fp", "results"}));
        ASSERT_FALSE(s->Close());
      }
      fs::path logs = env.root() / "logs";
      fs::create_directories(logs);
      // One row builder: the writer then mostly waits for rows between its
      // batches, and the test finds the lock free long before the pass's
      // end. With all cores building rows, a fast pass's writer commits
      // batch after batch and could be past its last one before the test
      // caught it between two.
      env.SetEnv("VELLUMARK_WORKERS", std::optional<std::string>("1"));
      c = Spawn(testing::CLIArgv({"reindex"}), env.project(), logs);
      // Interrupt once the first batch is written. The index's writer waits
      // on a write lock until the interrupt has been taken, so the pass
      // surely stops short of its end: after the lock only the rows already
      // queued for the writer can follow. The pass is stopped while the test
      // looks for the first batch and takes the lock: a fast pass cannot run
      // on in between, and the writer, which commits batch after batch,
      // cannot keep the lock from the test (it is let go again while it
      // holds it).
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      written.clear();
      lock.reset();
      for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no batch was written";
        // The side file is renamed into place when the pass stops: look
        // again once the file the connection was opened on has gone.
        if (lock && written != DbPath(env) && !fs::exists(written)) lock.reset();
        if (!lock) {
          written = WrittenFile(env);
          lock = written.empty() ? nullptr : RawDb::OpenExisting(written);
          // A stopped writer holding the lock is not waited for.
          if (lock) sqlite3_busy_timeout(lock->db(), 0);
        }
        bool locked = false;
        if (lock) {
          ASSERT_TRUE(Freeze(c.pid));
          locked = CountRows(lock->db()) > 0 && lock->Exec("BEGIN IMMEDIATE").empty();
          ASSERT_EQ(kill(c.pid, SIGCONT), 0);
        }
        if (locked) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (lock->Int("SELECT COUNT(*) FROM sessions") + static_cast<int64_t>(sessionindex::kRowQueueCapacity) <
          total - 100) {
        break;
      }
      ASSERT_EQ(lock->Exec("ROLLBACK"), "");
      lock.reset();
      ASSERT_EQ(c.Wait(), 0) << testing::ReadFile(c.err);
      ASSERT_LT(attempt, 3) << "the pass came too close to its end before the interrupt, three times";
    }
    TestEnv& env = *home;
    EXPECT_EQ(written == DbPath(env), existing);
    {
      ASSERT_TRUE(CatchesInterrupt(c.pid));
      ASSERT_EQ(kill(c.pid, SIGINT), 0);
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); CatchesInterrupt(c.pid);) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the interrupt was not taken";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The pass, running again, may be reading the file: the commit waits
      // for its readers to let go instead of failing at once.
      sqlite3_busy_timeout(lock->db(), 60000);
      ASSERT_EQ(lock->Exec("COMMIT"), "");
      lock.reset();
    }
    ASSERT_EQ(c.Wait(), 0) << testing::ReadFile(c.err);
    std::string err = testing::ReadFile(c.err);
    const std::string said = "✓   Indexed ";
    size_t at = err.find(said);
    ASSERT_NE(at, std::string::npos) << err;
    ASSERT_NE(err.find(" sessions into ~/.vellumark/sessions.db", at), std::string::npos) << err;
    int indexed = std::stoi(err.substr(at + said.size()));
    EXPECT_LT(indexed, total) << "the pass ended although interrupted";
    {
      RawDb db(DbPath(env));
      EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
      // Every session handed to the writer was written.
      EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions"), indexed);
      auto h = sessionindex::testutil::CheckFts(db);
      EXPECT_EQ(h.duplicate_keys + h.orphans + h.dangling, 0);
    }

    auto next = Reindex(env);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("    " + std::to_string(indexed) + " unchanged · indexing " +
                            std::to_string(total - indexed) + "…\n"),
              std::string::npos)
        << next.err;
    RawDb db(DbPath(env));
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions WHERE total_turns = 8"), total);
  }
}

// A reindex process and this process's live indexer write the same rows
// while sessions are deleted: no full-text row is duplicated or orphaned
// and no deleted session comes back.
TEST(ReindexCommand, ConcurrentWritersKeepSearchRowsSingleAndTombstonesDead) {
  TestEnv env;
  const int total = WriteManySessions(env, 600);
  ASSERT_EQ(Reindex(env).status, 0);
  auto store = sessionindex::Store::Open(DbPath(env));
  ASSERT_TRUE(store.ok());
  std::set<std::string> deleted;
  for (int i = 0; i < total; i += 12) {
    ASSERT_EQ(*(*store)->SoftDeleteSession("claude", UUIDFor(1000 + i)), 1);
    deleted.insert(UUIDFor(1000 + i));
  }

  fs::path logs = env.root() / "logs";
  fs::create_directories(logs);
  Child c = Spawn(testing::CLIArgv({"reindex", "--force"}), env.project(), logs);
  auto live = sessionindex::NewLiveIndexer(env.project().string());
  ASSERT_NE(live, nullptr);
  bool running = true;
  int status = -1;
  for (int round = 0; running || round < 2; ++round) {
    for (int i = 0; i < total; ++i) {
      std::string id = UUIDFor(1000 + i);
      std::string ts = "2026-01-01T00:" + std::to_string(10 + round % 50) + ":00Z";
      live->Record("claude", *sessionindex::testutil::MakeSession(id, "2025-03-01T00:00:00Z",
                                                                  {{"user", "live text of " + id, ts}}));
      if (i % 12 == 6 && round == 0) {
        ASSERT_FALSE((*store)->SoftDeleteSession("claude", id).error());
        deleted.insert(id);
      }
    }
    if (running && waitpid(c.pid, &status, WNOHANG) != 0) running = false;
  }
  live->Close();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::ReadFile(c.err);
  RawDb db(DbPath(env));
  auto h = sessionindex::testutil::CheckFts(db);
  EXPECT_EQ(h.duplicate_keys, 0);
  EXPECT_EQ(h.orphans, 0);
  EXPECT_EQ(h.dangling, 0);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions"), total);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions WHERE deleted = 1"), static_cast<int64_t>(deleted.size()));
  for (const auto& id : deleted) {
    EXPECT_EQ(db.Int("SELECT deleted FROM sessions WHERE session_id = '" + id + "'"), 1) << id;
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions_fts WHERE session_id = '" + id + "'"), 0) << id;
  }
  EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace vellumark::cmd
