// The reindex building blocks over scripted providers and a real index
// file: de-duplication, selection by fingerprint, row building, the worker
// pool with its single writer, enumeration failures, the Cursor directory
// candidates, and whole passes with their output.
#include "pkg/sessionindex/reindex.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <set>
#include <thread>

#include "pkg/log/capture.h"
#include "pkg/sessionindex/progress.h"
#include "pkg/sessionindex/reindex_testutil.h"
#include "pkg/sessionindex/testutil.h"
#include "pkg/utils/identity.h"
#include "testing/regex.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;
using testutil::FakePathProvider;
using testutil::FakeProvider;
using testutil::MakeRegistry;
using testutil::MakeSession;
using testutil::RawDb;
using testutil::Ref;

using Pair64 = std::pair<int64_t, int64_t>;
// A braced pair cannot stand inside EXPECT_EQ, because the preprocessor would split it at the
// comma.
Pair64 Pair(int64_t a, int64_t b) { return {a, b}; }

// Size comes first, then the modification time, as in the stored fingerprints below.
spi::SessionFingerprint FP(int64_t size, int64_t mtime) { return spi::SessionFingerprint{size, mtime}; }

using testutil::DbPath;

using Capture = testing::CapturedFile;

// ---- De-duplication ----

struct DedupCase {
  const char* name;
  // Each agent with its listings, in the order the provider gave them; that order decides ties.
  std::vector<std::pair<std::string, std::vector<spi::GlobalSessionRef>>> lists;
  // key as "agent/id" -> native path of the surviving listing, in key order
  std::vector<std::pair<std::string, std::string>> want;
  // Distinct sessions per agent after de-duplication, not listings: two listings of x count as 1.
  std::map<std::string, int64_t> found;
};

// A later listing replaces an earlier one only if its mtime is strictly greater: 1 then 2 gives
// p2, while 5 then 5 and 9 then 3 keep p1. An ID of nothing but blanks is dropped, yet other IDs
// are not trimmed, so " x" and "x" stay two sessions.
TEST(DedupRefs, KeepsTheNewestListingOfEachAgentAndSessionID) {
  // The size is fixed at 1, so only the mtime can decide between two listings.
  auto ref = [](std::string id, std::string path, int64_t mtime) { return Ref(id, "", path, FP(1, mtime)); };
  const std::vector<DedupCase> cases = {
      {"later mtime wins", {{"a", {ref("x", "p1", 1), ref("x", "p2", 2)}}}, {{"a/x", "p2"}}, {{"a", 1}}},
      {"equal mtime keeps the first", {{"a", {ref("x", "p1", 5), ref("x", "p2", 5)}}}, {{"a/x", "p1"}}, {{"a", 1}}},
      {"older later listing loses", {{"a", {ref("x", "p1", 9), ref("x", "p2", 3)}}}, {{"a/x", "p1"}}, {{"a", 1}}},
      {"blank IDs are skipped", {{"a", {ref("   ", "p1", 1), ref("", "p2", 1), ref("y", "p3", 1)}}}, {{"a/y", "p3"}},
       {{"a", 1}}},
      {"a leading space makes another key", {{"a", {ref(" x", "p1", 1), ref("x", "p2", 1)}}},
       {{"a/ x", "p1"}, {"a/x", "p2"}}, {{"a", 2}}},
      {"one ID under two agents gives two keys", {{"a", {ref("x", "p1", 1)}}, {"b", {ref("x", "p2", 1)}}},
       {{"a/x", "p1"}, {"b/x", "p2"}}, {{"a", 1}, {"b", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three vectors run in parallel: entry i of each belongs to the same agent.
    Enumeration e;
    for (const auto& [agent, refs] : c.lists) {
      e.ids.push_back(agent);
      e.providers.push_back(std::make_shared<FakeProvider>());
      e.lists.push_back(refs);
    }
    Deduped d = DedupRefs(e);
    std::vector<std::pair<std::string, std::string>> got;
    // Walks `order` rather than the map, so the comparison also checks the order of the keys.
    for (const auto& key : d.order) {
      const auto& item = d.items.at(key);
      // The key has to be the one the stored fingerprints use, or SelectWork would find no match
      // and take known sessions for new ones.
      EXPECT_EQ(key, FingerprintKey(item.agent, item.ref.SessionID));
      got.emplace_back(item.agent + "/" + item.ref.SessionID, item.ref.NativePath);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(d.found, c.found);
  }
}

// An agent that is registered without a provider is left out even if a list came with it, since
// nobody could read its sessions.
TEST(DedupRefs, IgnoresIDsWithoutProvider) {
  Enumeration e;
  e.ids = {"gone", "a"};
  e.providers = {nullptr, std::make_shared<FakeProvider>()};
  e.lists = {{Ref("x", "", "", FP(1, 1))}, {Ref("y", "", "", FP(1, 1))}};
  Deduped d = DedupRefs(e);
  ASSERT_EQ(d.order.size(), 1u);
  EXPECT_EQ(d.items.at(d.order[0]).agent, "a");
}

// ---- Selection ----

TEST(SelectWork, ComparesFingerprintsAndNeverRevivesTombstones) {
  // The references differ from the stored rows in one way each: "grown" went from size 30 to 31,
  // "touched" kept size 40 but went from mtime 4 to 5, and "v7" matches but was written by
  // indexing version 7. "dead" differs in both figures, yet its row is a tombstone, so an
  // incremental pass leaves it alone.
  TestEnv env;
  auto prov = std::make_shared<FakeProvider>();
  Enumeration e{{"a"},
                {prov},
                {{Ref("new", "", "", FP(10, 1)), Ref("same", "", "", FP(20, 2)), Ref("grown", "", "", FP(31, 3)),
                  Ref("touched", "", "", FP(40, 5)), Ref("v7", "", "", FP(50, 5)), Ref("dead", "", "", FP(99, 99))}}};
  Deduped d = DedupRefs(e);
  // The values are size, mtime, indexing version and the deleted flag. "new" has no entry, which
  // is what makes it new.
  FingerprintMap stored = {
      {FingerprintKey("a", "same"), {20, 2, kIndexVersion, false}},
      {FingerprintKey("a", "grown"), {30, 3, kIndexVersion, false}},
      {FingerprintKey("a", "touched"), {40, 4, kIndexVersion, false}},
      {FingerprintKey("a", "v7"), {50, 5, 7, false}},
      {FingerprintKey("a", "dead"), {1, 1, kIndexVersion, true}},
  };
  struct Case {
    const char* name;
    bool force;
    const FingerprintMap* fps;
    std::vector<std::pair<std::string, bool>> want;  // id, isNew, in key order
    // In the incremental case the 2 are "same" and the tombstone "dead"; a tombstone counts as
    // unchanged whatever its fingerprint says.
    int64_t unchanged;
  };
  // A forced pass does not read the stored fingerprints, so it selects against an empty map. Its
  // items must still not be marked new, because rows for them may exist and have to be replaced.
  FingerprintMap none;
  const std::vector<Case> cases = {
      {"incremental",
       false,
       &stored,
       {{"new", true}, {"grown", false}, {"touched", false}, {"v7", false}},
       2},
      {"force selects everything, none new",
       true,
       &none,
       {{"new", false}, {"same", false}, {"grown", false}, {"touched", false}, {"v7", false}, {"dead", false}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, so that no case leans on what an earlier one resolved.
    ProjectIDCache cache;
    Selection s = SelectWork(d, *c.fps, "", c.force, cache);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& it : s.work) got.emplace_back(it.ref.SessionID, it.isNew);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(s.unchanged, c.unchanged);
    // The per-agent figure counts selected work only: 4 in the incremental case, where 2 of the 6
    // sessions are unchanged, and 6 under force.
    EXPECT_EQ(s.selected["a"], static_cast<int64_t>(c.want.size()));
  }
}

TEST(SelectWork, ProjectFilterNeitherCountsNorSelectsOtherProjects) {
  // s1 lies in the wanted project and has no stored row, s3 lies there too and matches its row,
  // and s2 belongs to the other project. So one is selected and one unchanged, and s2 shows up in
  // neither figure.
  TestEnv env;
  fs::path p1 = env.root() / "one", p2 = env.root() / "two";
  fs::create_directories(p1);
  fs::create_directories(p2);
  auto prov = std::make_shared<FakeProvider>();
  Enumeration e{{"a"},
                {prov},
                {{Ref("s1", p1.string(), "", FP(1, 1)), Ref("s2", p2.string(), "", FP(1, 1)),
                  Ref("s3", p1.string(), "", FP(1, 1))}}};
  Deduped d = DedupRefs(e);
  auto id1 = utils::ComputeProjectID(p1.string());
  ASSERT_TRUE(id1.ok());
  // Only s3 is known. Were s2 counted in spite of the filter, it would appear as new work beside
  // s1.
  FingerprintMap stored = {{FingerprintKey("a", "s3"), {1, 1, kIndexVersion, false}}};
  ProjectIDCache cache;
  Selection s = SelectWork(d, stored, id1->ID, false, cache);
  ASSERT_EQ(s.work.size(), 1u);
  EXPECT_EQ(s.work[0].ref.SessionID, "s1");
  EXPECT_EQ(s.unchanged, 1);
}

// ---- Fingerprints ----

void SetMtime(const fs::path& p, int64_t ms) {
  // utimensat takes the access time and the modification time; both get the same value here.
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
  // The milliseconds left over become nanoseconds: 1700000000123 splits into 1700000000 s and
  // 123000000 ns.
  ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A SQLite database in write-ahead mode can take new data into its "-wal" file while the main file
// stays as it was. So the sizes are added and the later of the two times counts; otherwise such a
// session would look unchanged.
TEST(Fingerprint, StatsTheNativeFileAndItsWriteAheadLog) {
  TestEnv env;
  fs::path db = env.root() / "store.db";
  testing::WriteFile(db, std::string(100, 'x'));
  SetMtime(db, 1700000000123);
  EXPECT_EQ(StatNative(db.string()), Pair(100, 1700000000123));

  fs::path wal = db.string() + "-wal";
  testing::WriteFile(wal, std::string(28, 'w'));
  SetMtime(wal, 1700000009456);
  // 100 bytes of database and 28 of log make 128, and the log's time is the later one.
  EXPECT_EQ(StatNative(db.string()), Pair(128, 1700000009456));
  SetMtime(wal, 1600000000000);
  // With the log dated back, its 28 bytes still count but the main file's time wins.
  EXPECT_EQ(StatNative(db.string()), Pair(128, 1700000000123));

  // A missing file and an empty path give zeros rather than an error, so such a session can still
  // be compared.
  EXPECT_EQ(StatNative((env.root() / "missing").string()), Pair(0, 0));
  EXPECT_EQ(StatNative(""), Pair(0, 0));
  // A provider's own fingerprint is used as given, without looking at the file.
  EXPECT_EQ(RefFingerprint(Ref("x", "", db.string(), FP(7, 8))), Pair(7, 8));
  // Without a fingerprint of its own the reference falls back to the file: again 100 + 28.
  EXPECT_EQ(RefFingerprint(Ref("x", "", db.string())).first, 128);
}

// ---- Building rows ----

TEST(BuildSession, ParsesWhenItCanAndFallsBackToMetadata) {
  // Each case fixes which read BuildSession makes, if any, and what the row holds afterwards. A
  // directory leads to a read by project, or by path if the provider offers that. With only a
  // repository, the session is read if there is both a path reader and a path. Otherwise the row
  // is built from metadata alone, with an empty body and no turns.
  TestEnv env;
  std::string cwd = env.project().string();
  auto project = utils::ComputeProjectID(cwd);
  ASSERT_TRUE(project.ok());
  const std::string repo = "https://github.com/acme/rocket.git";
  auto repo_project = utils::ComputeProjectIDFromRemote(repo);
  ASSERT_TRUE(repo_project.ok());

  // The last message has no time, so the expected update time is the latest one present, 00:02,
  // and not that of the final message.
  auto session = MakeSession("s1", "2025-01-01T00:00:00Z",
                             {{"user", "hello", "2025-01-01T00:01:00Z"},
                              {"agent", "world", "2025-01-01T00:02:00Z"},
                              {"user", "bye", ""}});
  // No message has a time here, so the update time falls back to 00:00.
  auto no_times = MakeSession("s1", "2025-01-01T00:00:00Z", {{"user", "hello", ""}});

  struct Case {
    const char* name;
    // Chooses the fake that can also read a session straight from its native path.
    bool by_path;
    std::string cwd, path, repo;
    spi::SessionPtr session;  // null: the read fails
    // The fakes record a project read as "directory|ID" and a path read as "path:file|directory";
    // the directory part may be empty.
    std::string want_call;    // "" for no read
    std::string want_project;
    std::string want_body;
    // User turns are counted apart from the total: hello, world, bye are 3 turns, 2 of them by the
    // user.
    int64_t user_turns, total_turns;
    std::string want_updated;
  };
  // The project comes from the directory if there is one, else from the repository, else it is
  // "unknown". In the "nothing to attribute" case the session is not read at all, although the
  // provider could read its path.
  const std::vector<Case> cases = {
      {"by project and ID", false, cwd, "/n/s1.jsonl", "", session, cwd + "|s1", project->ID, "hello\n\nworld\n\nbye",
       2, 3, "2025-01-01T00:02:00Z"},
      {"by path with the directory", true, cwd, "/n/s1.jsonl", "", session, "path:/n/s1.jsonl|" + cwd, project->ID,
       "hello\n\nworld\n\nbye", 2, 3, "2025-01-01T00:02:00Z"},
      {"by path attributed to the repository", true, "", "/n/s1.jsonl", repo, session, "path:/n/s1.jsonl|",
       repo_project->ID, "hello\n\nworld\n\nbye", 2, 3, "2025-01-01T00:02:00Z"},
      {"repository without a path reader", false, "", "/n/s1.jsonl", repo, session, "", repo_project->ID, "", 0, 0,
       "2025-01-01T00:00:00Z"},
      {"path reader without a path", true, "", "", repo, session, "", repo_project->ID, "", 0, 0,
       "2025-01-01T00:00:00Z"},
      {"nothing to attribute", true, "", "/n/s1.jsonl", "", session, "", "unknown", "", 0, 0, "2025-01-01T00:00:00Z"},
      {"failed read", false, cwd, "/n/s1.jsonl", "", nullptr, cwd + "|s1", project->ID, "", 0, 0,
       "2025-01-01T00:00:00Z"},
      {"no message times", false, cwd, "/n/s1.jsonl", "", no_times, cwd + "|s1", project->ID, "hello", 1, 1,
       "2025-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeProvider> prov =
        c.by_path ? std::make_shared<FakePathProvider>() : std::make_shared<FakeProvider>();
    // If the session is left out, the fake's read fails, which must cost the row its text but not
    // its metadata.
    if (c.session) prov->sessions["s1"] = c.session;
    spi::GlobalSessionRef ref = Ref("s1", c.cwd, c.path);
    ref.OriginRepoURL = c.repo;
    // 123 and 456 belong to no real file. They show that the row takes its figures from the item.
    ReindexItem item{"a", prov, ref, 123, 456, true};
    ProjectIDCache cache;
    Session s = BuildSession(cache, "2025-02-02T00:00:00Z", item);
    // Compares the whole list of calls, so a second read of the same session would fail the case
    // too.
    EXPECT_EQ(prov->read_calls, c.want_call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_call});
    EXPECT_EQ(s.ProjectID, c.want_project);
    EXPECT_EQ(s.Body, c.want_body);
    EXPECT_EQ(s.UserTurns, c.user_turns);
    EXPECT_EQ(s.TotalTurns, c.total_turns);
    EXPECT_EQ(s.UpdatedAt, c.want_updated);
    EXPECT_EQ(s.Agent, "a");
    EXPECT_EQ(s.Name, "name of s1");
    EXPECT_EQ(s.NativePath, c.path);
    EXPECT_EQ(s.OriginCwd, c.cwd);
    // The stored size and mtime are those seen at selection, not measured again. If a session
    // grows while the pass runs, its row keeps the older figures and the next pass picks it up.
    EXPECT_EQ(s.Size, 123);
    EXPECT_EQ(s.Mtime, 456);
    EXPECT_EQ(s.IndexVersion, kIndexVersion);
    EXPECT_EQ(s.IndexedAt, "2025-02-02T00:00:00Z");
    EXPECT_TRUE(s.IsNew);
  }
}

// A directory is named after its last component. Blank input, whether as a directory or as a
// repository, gives "unknown" rather than an error.
TEST(ProjectIDCache, ComputesEachIdentityOnceAndFallsBackToUnknown) {
  TestEnv env;
  ProjectIDCache cache;
  auto a = cache.Resolve(env.project().string());
  EXPECT_NE(a.id, "unknown");
  EXPECT_EQ(a.name, env.project().filename().string());
  // A repeated lookup has to give the same identity, since rows are grouped by it.
  EXPECT_EQ(cache.Resolve(env.project().string()).id, a.id);
  EXPECT_EQ(cache.Resolve("  ").id, "unknown");
  spi::GlobalSessionRef r = Ref("x");
  r.OriginRepoURL = "   ";
  EXPECT_EQ(cache.ResolveRef(r).id, "unknown");
  r.OriginRepoURL = "git@github.com:acme/rocket.git";
  auto byrepo = cache.ResolveRef(r);
  EXPECT_EQ(byrepo.id, utils::ComputeProjectIDFromRemote(r.OriginRepoURL)->ID);
  // The name is the last part of the remote without ".git", also in the "git@host:path" form.
  EXPECT_EQ(byrepo.name, "rocket");
  // A directory wins over the repository.
  r.OriginCwd = env.project().string();
  EXPECT_EQ(cache.ResolveRef(r).id, a.id);
}

// ---- The pool ----

class Recorder : public ReindexReporter {
 public:
  // The pool works on several threads, so the callbacks take the lock. The tests read the members
  // only after ProcessWork has returned.
  void Inc(const std::string& agent) override {
    std::lock_guard<std::mutex> lk(mu);
    ++inc[agent];
  }
  void Observe(const std::string& project) override {
    std::lock_guard<std::mutex> lk(mu);
    observed.push_back(project);
  }
  std::mutex mu;
  // Finished sessions per agent; operator[] starts an unseen agent at 0.
  std::map<std::string, int64_t> inc;
  // Project IDs in the order they were reported, repeats included, so the list also shows the
  // order of the work.
  std::vector<std::string> observed;
};

// Items whose rows are metadata-only; the project is the reference's
// repository URL, so each row says which item it came from.
std::vector<ReindexItem> Items(int n, std::function<int64_t(int)> size) {
  std::vector<ReindexItem> out;
  // This provider knows no sessions and the references carry no directory, so the rows come out
  // without text.
  auto prov = std::make_shared<FakeProvider>();
  for (int i = 0; i < n; ++i) {
    spi::GlobalSessionRef r = Ref(testutil::UUIDFor(i));
    // Every third item, counted from 0, belongs to "a": of 450 items that is 150, and 300 for "b".
    ReindexItem it{i % 3 == 0 ? "a" : "b", prov, r, size(i), 1, true};
    out.push_back(std::move(it));
  }
  return out;
}

TEST(ProcessWork, WritesEveryRowOnceThroughOneWriter) {
  TestEnv env;
  auto store = testutil::MustOpen(DbPath(env));
  // With batches of 200 rows, 450 does not divide evenly, so a partial last batch has to be
  // written as well.
  auto items = Items(450, [](int i) { return i; });
  ProjectIDCache cache;
  Recorder rec;
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(ProcessWork(core::Context::Background(), *store, items, cache, "2025-01-01T00:00:00Z", 8, rec));
  RawDb db(DbPath(env));
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions"), 450);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions_fts"), 450);
  auto h = testutil::CheckFts(db);
  // These count full-text entries that do not pair up one to one with session rows; a sum of 0
  // means there are none of any of the three kinds.
  EXPECT_EQ(h.duplicate_keys + h.orphans + h.dangling, 0);
  EXPECT_EQ(rec.inc["a"], 150);
  EXPECT_EQ(rec.inc["b"], 300);
  EXPECT_EQ(rec.observed.size(), 450u);

  // Again, all known now: the rows are replaced, not duplicated.
  for (auto& it : items) it.isNew = false;
  ASSERT_FALSE(ProcessWork(core::Context::Background(), *store, items, cache, "2025-01-02T00:00:00Z", 3, rec));
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions_fts"), 450);
  // A single distinct date, the second one, shows that the known rows were really rewritten and
  // not just skipped.
  EXPECT_EQ(db.One("SELECT DISTINCT indexed_at FROM sessions"), "2025-01-02T00:00:00Z");
}

TEST(ProcessWork, HandsOutTheLargestSessionsFirstKeepingKeyOrderAmongEqualSizes) {
  TestEnv env;
  // Sizes 5, 9, 5, 1, 9 must come out as s1, s4 (both 9), then s0, s2 (both 5), then s3. Ties keep
  // the order of the input, so the sort has to be stable.
  auto store = testutil::MustOpen(DbPath(env));
  auto prov = std::make_shared<FakeProvider>();
  std::vector<ReindexItem> items;
  const std::vector<std::pair<std::string, int64_t>> in = {{"s0", 5}, {"s1", 9}, {"s2", 5}, {"s3", 1}, {"s4", 9}};
  for (const auto& [id, size] : in) {
    spi::GlobalSessionRef r = Ref(id);
    // A repository of its own gives each item its own project ID, and that is how the reports can
    // be told apart below.
    r.OriginRepoURL = "https://example.com/" + id + ".git";
    items.push_back(ReindexItem{"a", prov, r, size, 1, true});
  }
  ProjectIDCache cache;
  Recorder rec;
  // One worker, so that the order of the reports is the order in which the items were handed out.
  ASSERT_FALSE(ProcessWork(core::Context::Background(), *store, items, cache, "t", 1, rec));
  std::vector<std::string> order;
  for (const auto& id : {"s1", "s4", "s0", "s2", "s3"}) {
    order.push_back(utils::ComputeProjectIDFromRemote(std::string("https://example.com/") + id + ".git")->ID);
  }
  EXPECT_EQ(rec.observed, order);
}

TEST(ProcessWork, AFailedBatchEndsThePassAndKeepsEarlierBatches) {
  TestEnv env;
  auto store = testutil::MustOpen(DbPath(env));
  RawDb db(DbPath(env));
  // Sizes fall from 1000 by one per item, so the order of handing out is the order of this vector,
  // and items[250] is the 251st row.
  auto items = Items(600, [](int i) { return 1000 - i; });
  // The 251st row in size order cannot be written: the second batch fails.
  std::string poison = items[250].ref.SessionID;
  // Exec returns the error text, so an empty string means that the trigger was created.
  ASSERT_EQ(db.Exec("CREATE TRIGGER poison BEFORE INSERT ON sessions WHEN NEW.session_id = '" + poison +
                    "' BEGIN SELECT RAISE(ABORT, 'poisoned row'); END"),
            "");
  ProjectIDCache cache;
  Recorder rec;
  // A single worker keeps the rows in size order, so the bad one falls into the second batch for
  // certain.
  core::Error err = ProcessWork(core::Context::Background(), *store, items, cache, "t", 1, rec);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("poisoned row"), std::string::npos) << err.Text();
  // The first 200 rows are committed. The second batch is one transaction, so the 50 rows ahead of
  // the bad one are undone with it.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions"), 200);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions_fts"), 200);
}

// The writer's queue is bounded by body bytes as well as rows: a row that
// does not fit beside the waiting ones must still get through (the writer
// writes a partial batch for it) and every row must land.
TEST(ProcessWork, RowsBeyondTheQueuesByteBoundAreAllWritten) {
  TestEnv env;
  auto store = testutil::MustOpen(DbPath(env));
  auto prov = std::make_shared<FakeProvider>();
  std::vector<ReindexItem> items;
  // The bound is 65536 bytes and a big body has 43690, so one fits but two (87380) do not.
  constexpr int64_t kQueue = 64 << 10;
  const std::string big(static_cast<size_t>(kQueue * 2 / 3), 'w');
  for (int i = 0; i < 24; ++i) {
    std::string id = testutil::UUIDFor(i);
    prov->sessions[id] = MakeSession(id, "2025-01-01T00:00:00Z", {{"user", i < 3 ? big : "small " + id, ""}});
    // Sizes fall with i, so the three big bodies are handed out first and meet in the queue.
    items.push_back(ReindexItem{"a", prov, Ref(id, env.project().string()), 100 - i, 1, true});
  }
  ProjectIDCache cache;
  Recorder rec;
  // The last argument replaces the usual byte bound of the queue; with the small one, three big
  // bodies are enough to reach it.
  ASSERT_FALSE(ProcessWork(core::Context::Background(), *store, items, cache, "t", 4, rec, kQueue));
  RawDb db(DbPath(env));
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions"), 24);
  // Only the three big bodies are this long, so finding three shows that none was cut short or
  // lost.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions_fts WHERE length(body) >= " + std::to_string(big.size())), 3);
  EXPECT_EQ(rec.inc["a"], 24);
}

// A batch worth a transaction is written as soon as no more rows wait: a
// large session's row must not sit in the writer's hands while the next
// session is parsed (with one worker, that parse would wait for nothing).
TEST(ProcessWork, ALargeRowIsWrittenWhileTheNextSessionIsParsed) {
  // With one worker, the next session is not read before the large one is built. So the read of
  // `next` is the moment at which the large row should already be on its way to the file.
  TestEnv env;
  auto store = testutil::MustOpen(DbPath(env));
  auto prov = std::make_shared<FakeProvider>();
  std::string text;
  while (static_cast<int64_t>(text.size()) <= kEagerBatchBytes) text += "lorem ipsum dolor sit amet ";
  const std::string large = testutil::UUIDFor(1), next = testutil::UUIDFor(2);
  prov->sessions[large] = MakeSession(large, "2025-01-01T00:00:00Z", {{"user", text, ""}});
  prov->sessions[next] = MakeSession(next, "2025-01-01T00:00:00Z", {{"user", "small", ""}});
  // Listed in the opposite order on purpose: size 20 goes before size 10, so the large session is
  // parsed first.
  std::vector<ReindexItem> items = {{"a", prov, Ref(next, env.project().string()), 10, 1, true},
                                    {"a", prov, Ref(large, env.project().string()), 20, 1, true}};
  bool written_first = false;
  // Holds up the parse of `next` until the large row can be seen from another connection, which
  // means that its transaction has been committed.
  prov->on_read = [&](const std::string& id) {
    if (id != next) return;
    // The time limit makes a writer that holds the row back fail the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!written_first && std::chrono::steady_clock::now() < deadline) {
      RawDb db(DbPath(env));
      written_first = db.Int("SELECT COUNT(*) FROM sessions WHERE session_id = '" + large + "'") == 1;
      if (!written_first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  ProjectIDCache cache;
  Recorder rec;
  ASSERT_FALSE(ProcessWork(core::Context::Background(), *store, items, cache, "t", 1, rec));
  EXPECT_TRUE(written_first);
  RawDb db(DbPath(env));
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions_fts"), 2);
}

TEST(ProcessWork, CancellationStopsHandingOutWorkAndWritesWhatWasTaken) {
  // Four workers share 100 sessions, and the tenth read cancels the pass. What has been taken by
  // then is still finished and written, and nothing new may be handed out.
  TestEnv env;
  auto store = testutil::MustOpen(DbPath(env));
  auto ctx = core::Context::Background().WithCancel();
  auto prov = std::make_shared<FakeProvider>();
  std::vector<ReindexItem> items;
  for (int i = 0; i < 100; ++i) {
    std::string id = testutil::UUIDFor(i);
    prov->sessions[id] = MakeSession(id, "2025-01-01T00:00:00Z", {{"user", "text " + id, "2025-01-01T00:00:01Z"}});
    items.push_back(ReindexItem{"a", prov, Ref(id, env.project().string()), 100 - i, 1, true});
  }
  prov->on_read = [&](const std::string&) {
    // Later reads cancel again, which must do no harm.
    if (prov->reads.load() >= 10) ctx.Cancel();
  };
  // The cancelling thread is held in an earlier callback, before the pass's
  // own one runs (as when it is preempted there): the other workers must
  // stop all the same.
  ctx.OnCancel([&] {
    // Waits until 20 reads have been made or 300 ms have passed. If stopping depended on the
    // pass's own callback, the other workers would reach 20 in that time and the upper bound below
    // would fail.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (prov->reads.load() < 20 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  ProjectIDCache cache;
  Recorder rec;
  ASSERT_FALSE(ProcessWork(ctx, *store, items, cache, "t", 4, rec));
  RawDb db(DbPath(env));
  int64_t rows = db.Int("SELECT COUNT(*) FROM sessions");
  // At least the ten sessions read before the cancellation must have their rows.
  EXPECT_GE(rows, 10);
  EXPECT_LT(rows, 20);  // at most the taken items of four workers
  // The reports, the reads and the rows agree, so no session that was read is dropped on the way
  // to the writer.
  EXPECT_EQ(rows, rec.inc["a"]);
  EXPECT_EQ(rows, prov->reads.load());
  // A row made from metadata alone has 0 turns. With 1 in each, the sessions taken were parsed in
  // full in spite of the cancellation.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions WHERE total_turns = 1"), rows);

  // A context cancelled before the pass hands out nothing.
  auto dead = core::Context::Background().WithCancel();
  dead.Cancel();
  Recorder none;
  // Being cancelled is not an error, even when no work was done at all.
  ASSERT_FALSE(ProcessWork(dead, *store, items, cache, "t", 4, none));
  EXPECT_TRUE(none.inc.empty());
}

// Sessions that together pass the parse budget are not parsed at once; the
// budget is half the largest session's size (within bounds), so two sessions
// that would fit the upper bound together still go one at a time, and one
// heavier than half the largest is parsed alone but for light ones beside it,
// within their own allowance (here one at a time).
TEST(ProcessWork, LargeSessionsAreNotParsedTogether) {
  // The first size is one and a half times the upper bound, which gives a budget of three quarters
  // of that bound. The second is three times the floor and gives a budget of one and a half
  // floors, so the budget is seen to follow the largest session.
  for (int64_t big_size : {kParseBudgetBytes * 3 / 2, kParseBudgetFloorBytes * 3}) {
    SCOPED_TRACE(big_size);
    TestEnv env;
    auto store = testutil::MustOpen(DbPath(env));
    auto prov = std::make_shared<FakeProvider>();
    std::vector<ReindexItem> items;
    std::set<std::string> big;
    for (int i = 0; i < 12; ++i) {
      std::string id = testutil::UUIDFor(i);
      prov->sessions[id] = MakeSession(id, "2025-01-01T00:00:00Z", {{"user", "x", ""}});
      // Two big ones, two of three fifths of them, and small ones of which
      // two together pass the allowance beside them.
      int64_t size = i < 2 ? big_size : i < 4 ? big_size * 3 / 5 : kBesideBytes * 2 / 3 + i;
      // The first four exceed the budget each on their own, as three fifths of the largest is more
      // than half of it. Each small one weighs about two thirds of the allowance beside a big one,
      // so a second would bring the sum to four thirds.
      if (i < 4) big.insert(id);
      items.push_back(ReindexItem{"a", prov, Ref(id, env.project().string()), size, 1, true});
    }
    // A provider fingerprint is not a byte count: such sessions do not wait.
    spi::GlobalSessionRef own = Ref("own-units", env.project().string(), "", FP(kParseBudgetBytes * 10, 1));
    prov->sessions["own-units"] = MakeSession("own-units", "2025-01-01T00:00:00Z", {{"user", "x", ""}});
    items.push_back(ReindexItem{"a", prov, own, kParseBudgetBytes * 10, 1, true});

    std::mutex mu;
    std::condition_variable cv;
    // The active counts say what is being parsed right now and the max counts keep their peaks;
    // `mu` guards both.
    int active_big = 0, max_big = 0, active = 0, max_active = 0, active_sized = 0, max_beside_big = 0;
    prov->on_read = [&](const std::string& id) {
      std::unique_lock<std::mutex> lk(mu);
      bool is_big = big.count(id) > 0;
      active_big += is_big;
      ++active;
      max_big = std::max(max_big, active_big);
      max_active = std::max(max_active, active);
      // Only sessions weighed in bytes count: the one in its own units may
      // run beside any other.
      const bool sized = id != "own-units";
      active_sized += sized;
      // The big session is itself in active_sized, so one is taken off: two sized parses at once
      // mean one beside it.
      if (active_big > 0) max_beside_big = std::max(max_beside_big, active_sized - 1);
      cv.notify_all();
      // Give a second parse the chance to start beside this one.
      cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return active > 1; });
      // wait_for holds the lock again when it returns, so the counts go down as safely as they
      // went up.
      active_big -= is_big;
      active_sized -= sized;
      --active;
    };
    ProjectIDCache cache;
    Recorder rec;
    ASSERT_FALSE(ProcessWork(core::Context::Background(), *store, items, cache, "t", 8, rec));
    EXPECT_EQ(max_big, 1);
    EXPECT_LE(max_beside_big, 1);
    // Guards against an empty success: a pool that ran strictly one session at a time would also
    // meet the two limits above.
    EXPECT_GT(max_active, 1);
    // The twelve sized sessions and the one in its own units; waiting for the budget must not lose
    // any.
    EXPECT_EQ(rec.inc["a"], 13);
  }
}

// While a heavy session is built alone, the lightest ones are built beside
// it (from the other end of the list), and every row lands once.
TEST(ProcessWork, LightSessionsAreBuiltBesideAHeavyOne) {
  // One session weighs twice the upper bound of the budget and five weigh 101 to 105. A pool that
  // simply waited for the heavy one would leave the other three workers idle.
  TestEnv env;
  auto store = testutil::MustOpen(DbPath(env));
  auto prov = std::make_shared<FakeProvider>();
  std::vector<ReindexItem> items;
  for (int i = 0; i < 6; ++i) {
    std::string id = testutil::UUIDFor(i);
    prov->sessions[id] = MakeSession(id, "2025-01-01T00:00:00Z", {{"user", "text " + id, ""}});
    items.push_back(ReindexItem{"a", prov, Ref(id, env.project().string()), i == 0 ? kParseBudgetBytes * 2 : 100 + i,
                                1, true});
  }
  const std::string heavy = items[0].ref.SessionID;
  std::mutex mu;
  std::condition_variable cv;
  int light_read = 0;
  bool beside = false;
  prov->on_read = [&](const std::string& id) {
    // The light reads take the same lock. They can get it while the heavy one waits, because the
    // wait gives it up.
    std::unique_lock<std::mutex> lk(mu);
    if (id != heavy) {
      ++light_read;
      cv.notify_all();
      return;
    }
    // Only a light session built beside this one can end the wait early.
    beside = cv.wait_for(lk, std::chrono::seconds(60), [&] { return light_read > 0; });
  };
  ProjectIDCache cache;
  Recorder rec;
  ASSERT_FALSE(ProcessWork(core::Context::Background(), *store, items, cache, "t", 4, rec));
  EXPECT_TRUE(beside);
  RawDb db(DbPath(env));
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions"), 6);
  // The body filter shows that the six rows hold the parsed text and are not metadata rows.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions_fts WHERE body LIKE 'text %'"), 6);
}

// ---- Enumeration ----

TEST(EnumerateAll, OneProvidersFailureLeavesTheOthersAlone) {
  testing::RecordedLog rec;
  // It has a reference to offer as well, so the empty list below shows that nothing is taken from
  // a provider that throws.
  auto thrower = std::make_shared<FakeProvider>();
  thrower->throw_on_list = true;
  thrower->refs = {Ref("t1")};
  auto failing = std::make_shared<FakeProvider>();
  failing->list_error = core::Error::New("store unreadable");
  auto progress = std::make_shared<FakePathProvider>();
  progress->refs = {Ref("p1"), Ref("p2")};
  // The count it reports while listing differs from the two references it returns; the references
  // are what must end up in the list.
  progress->report_count = 99;
  auto plain = std::make_shared<FakeProvider>();
  plain->refs = {Ref("c1")};
  // Registered out of order, to show that the result comes sorted by ID whatever the order of
  // registration.
  auto reg = MakeRegistry({{"d", plain}, {"b", failing}, {"a", thrower}, {"c", progress}});
  Capture out;
  DisplayOptions disp;
  disp.out = out.f();
  // 0 says that the output is not a terminal, so the heading is the only thing printed.
  disp.tty = 0;
  Enumeration e = EnumerateAll(*reg, &disp);

  EXPECT_EQ(e.ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_EQ(e.lists.size(), 4u);
  EXPECT_TRUE(e.lists[0].empty());
  EXPECT_TRUE(e.lists[1].empty());
  EXPECT_EQ(e.lists[2].size(), 2u);
  EXPECT_EQ(e.lists[3].size(), 1u);
  // A provider that can report progress must be listed through that call and not the plain one.
  EXPECT_TRUE(progress->used_progress);
  // An exception is logged as an error, while a failure the provider returns is only a warning.
  // Each is logged once, and the other two agents keep their sessions.
  ASSERT_EQ(rec.Find("reindex: provider enumeration panicked").size(), 1u);
  EXPECT_EQ(rec.Find("reindex: provider enumeration panicked")[0].level, log::Level::Error);
  ASSERT_EQ(rec.Find("reindex: enumeration failed").size(), 1u);
  EXPECT_EQ(rec.Find("reindex: enumeration failed")[0].level, log::Level::Warn);
  EXPECT_EQ(out.Text(), "\n🔍  Scanning agents…\n");
}

// ---- Cursor CLI working directories ----

// An index whose one live row was recorded in /known.
std::unique_ptr<Store> StoreKnowingOneCwd(const TestEnv& env) {
  auto store = testutil::MustOpen(DbPath(env));
  auto row = testutil::Row("claude", "old");
  row.OriginCwd = "/known";
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function has
  // to return the store.
  EXPECT_FALSE(store->Upsert(row));
  return store;
}

TEST(RecoverCursorCwds, OffersKnownAndOtherAgentsDirectoriesOnce) {
  // The candidates are the directories in the index first, then those of the other agents in list
  // order, without blanks or repeats. So /known comes from the store, /a from claude and /b from
  // codex. The cursor provider's own /own is not offered.
  TestEnv env;
  auto store = StoreKnowingOneCwd(env);
  auto other = std::make_shared<FakeProvider>();
  auto cursor = std::make_shared<FakeProvider>();
  Enumeration e{{"claude", "codex", "cursor"},
                {other, other, cursor},
                {{Ref("1", "/a"), Ref("2", ""), Ref("3", "/known")},
                 {Ref("4", "/b"), Ref("5", "/a")},
                 {Ref("c1", "/own"), Ref("c2", "")}}};
  std::vector<std::string> offered;
  // The recoverer gets the provider's list by reference and fills the blanks in place.
  RecoverOriginCwds(e, *store, [&](std::vector<spi::GlobalSessionRef>& refs, const std::vector<std::string>& cands) {
    offered = cands;
    for (auto& r : refs) {
      if (r.OriginCwd.empty()) r.OriginCwd = "/b";
    }
  });
  EXPECT_EQ(offered, (std::vector<std::string>{"/known", "/a", "/b"}));
  // The change shows up in the enumeration itself, which is what de-duplication reads next.
  EXPECT_EQ(e.lists[2][1].OriginCwd, "/b");

  // Without a Cursor CLI provider nothing is looked at.
  Enumeration no_cursor{{"claude"}, {other}, {{Ref("1", "")}}};
  bool called = false;
  RecoverOriginCwds(no_cursor, *store, [&](auto&, const auto&) { called = true; });
  EXPECT_FALSE(called);
}

TEST(RecoverCursorCwds, OtherProvidersRecoverFromTheSameCandidates) {
  TestEnv env;
  auto store = StoreKnowingOneCwd(env);
  auto p = std::make_shared<FakeProvider>();
  // "muse" is registered without a provider: its recoverer is not run.
  Enumeration e{{"claude", "cursor", "gemini", "muse"},
                {p, p, p, nullptr},
                {{Ref("1", "/a")}, {Ref("c1", "")}, {Ref("g1", ""), Ref("g2", "/own")}, {}}};
  std::map<std::string, std::vector<std::string>> offered;
  auto recorder = [&](const std::string& id) {
    // `id` is captured by value because the returned function outlives this call, and `offered` by
    // reference so that the test can read it.
    return [&offered, id](std::vector<spi::GlobalSessionRef>& refs, const std::vector<std::string>& cands) {
      offered[id] = cands;
      for (auto& r : refs) {
        if (r.OriginCwd.empty()) r.OriginCwd = "/from-" + id;
      }
    };
  };
  // These registrations are global to the process, while the cursor recoverer is passed to the
  // call directly.
  SetOriginCwdRecoverer("gemini", recorder("gemini"));
  SetOriginCwdRecoverer("muse", recorder("muse"));
  RecoverOriginCwds(e, *store, recorder("cursor"));
  // Taken out again, since the recoverers refer to locals of this test and later tests share the
  // same registrations.
  SetOriginCwdRecoverer("gemini", nullptr);
  SetOriginCwdRecoverer("muse", nullptr);

  // One candidate list for all, gathered before any recovery.
  const std::vector<std::string> want{"/known", "/a", "/own"};
  // The cursor session was given /from-cursor, yet gemini was not offered it: what one recoverer
  // finds does not become a candidate for another.
  EXPECT_EQ(offered["cursor"], want);
  EXPECT_EQ(offered["gemini"], want);
  // count() and not [], which would create the entry it is meant to rule out.
  EXPECT_EQ(offered.count("muse"), 0u);
  EXPECT_EQ(e.lists[1][0].OriginCwd, "/from-cursor");
  EXPECT_EQ(e.lists[2][0].OriginCwd, "/from-gemini");
  EXPECT_EQ(e.lists[2][1].OriginCwd, "/own");
}

// ---- Whole passes ----

std::string Normalise(std::string s) {
  // Puts a fixed text in place of the elapsed time, so "(0.3s)" becomes "(T s)" and the rest of
  // the output can be compared exactly.
  return testing::RegexReplace(s, "\\(\\d+\\.\\ds\\)", "(T s)");
}

TEST(RunReindex, IncrementalPassesAndTheirOutput) {
  // Four passes over one index: a first one, one with nothing to do, one with a few changes, and a
  // forced one. The index file is kept between them, so each pass depends on the state the last
  // one left.
  TestEnv env;
  std::string cwd = env.project().string();
  auto claude = std::make_shared<FakeProvider>("Claude Code");
  auto codex = std::make_shared<FakePathProvider>("Codex CLI");
  for (const char* id : {"c1", "c2", "c3"}) {
    claude->refs.push_back(Ref(id, cwd, "", FP(10, 1)));
    claude->sessions[id] = MakeSession(id, "2025-01-01T00:00:00Z", {{"user", std::string("needle ") + id, ""}});
  }
  codex->refs.push_back(Ref("x1", "", "/n/x1.jsonl", FP(5, 1)));  // unattributed
  auto reg = MakeRegistry({{"claude", claude}, {"codex", codex}});
  Capture out;
  ReindexOptions opts;
  opts.registry = reg.get();
  opts.out = out.f();

  ASSERT_FALSE(RunReindex(opts));
  std::string home = env.home().string();
  // The three claude sessions share a directory and count as 1 project. The codex one has neither
  // directory nor repository, so it is unattributed and is not counted as a project.
  EXPECT_EQ(Normalise(out.Text()),
            "\n🔍  Scanning agents…\n"
            "✓   Found 4 sessions  ·  claude 3 · codex 1\n"
            "\n"
            "\n✓   Indexed 4 sessions into ~/.vellumark/sessions.db  (T s)\n\n"
            "      claude 3 · codex 1\n\n"
            "      1 projects  ·  1 unattributed sessions\n"
            "\n");
  auto store = testutil::MustOpen(DbPath(env), true);
  auto hits = store->Search("needle", "");
  ASSERT_TRUE(hits.ok());
  // The codex session was indexed from metadata without a body, so only the three claude texts
  // match.
  EXPECT_EQ(hits->size(), 3u);

  out.Clear();
  // Nothing has changed, so the pass ends after selection: no progress display and no summary.
  ASSERT_FALSE(RunReindex(opts));
  EXPECT_EQ(Normalise(out.Text()),
            "\n🔍  Scanning agents…\n"
            "✓   Found 4 sessions  ·  claude 3 · codex 1\n"
            "✓   All 4 sessions already up to date.  (T s)\n");

  // One session grew, one is deleted from the index, one row is of an
  // older indexing version.
  claude->refs[0].Fingerprint = FP(11, 2);
  // The return value is the number of rows marked as deleted.
  ASSERT_EQ(*store->SoftDeleteSession("claude", "c2"), 1);
  RawDb db(DbPath(env));
  db.Exec("UPDATE sessions SET index_version = 7 WHERE session_id = 'c3'");
  out.Clear();
  ASSERT_FALSE(RunReindex(opts));
  // c1 has a new fingerprint and c3 an old version, so these two are indexed. x1 is the same as
  // before and c2 is a tombstone, which makes 2 unchanged. The line per agent still counts the
  // sessions found, not those indexed.
  EXPECT_EQ(Normalise(out.Text()),
            "\n🔍  Scanning agents…\n"
            "✓   Found 4 sessions  ·  claude 3 · codex 1\n"
            "    2 unchanged · indexing 2…\n\n"
            "\n✓   Indexed 2 sessions (2 unchanged) into ~/.vellumark/sessions.db  (T s)\n\n"
            "      claude 3 · codex 1\n\n"
            "      1 projects  ·  1 unattributed sessions\n"
            "\n");
  // The tombstone counts here too: its row stays in the table with the version it was written
  // with.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions WHERE index_version = 8"), 4);

  // --force selects everything; the tombstone stays a tombstone.
  out.Clear();
  opts.force = true;
  ASSERT_FALSE(RunReindex(opts));
  // Four and not three: under force the deleted session is selected as well, and it is the write
  // that has to keep its row deleted.
  EXPECT_NE(out.Text().find("✓   Indexed 4 sessions into"), std::string::npos) << out.Text();
  EXPECT_EQ(db.Int("SELECT deleted FROM sessions WHERE session_id = 'c2'"), 1);
  // The provider still has the text of c2, so this shows that a forced pass does not make a
  // deleted session searchable again.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions_fts WHERE session_id = 'c2'"), 0);
  auto h = testutil::CheckFts(db);
  EXPECT_EQ(h.duplicate_keys + h.orphans + h.dangling, 0);
}

TEST(RunReindex, CursorSessionsGetTheirDirectoryFromTheRegisteredRecoverer) {
  // The cursor session comes without a directory. The only one on offer is that of the claude
  // session, so both must end up in the same project.
  TestEnv env;
  std::string cwd = env.project().string();
  auto claude = std::make_shared<FakeProvider>();
  claude->refs.push_back(Ref("c1", cwd, "", FP(1, 1)));
  claude->sessions["c1"] = MakeSession("c1", "2025-01-01T00:00:00Z", {{"user", "claude text", ""}});
  auto cursor = std::make_shared<FakeProvider>();
  cursor->refs.push_back(Ref("k1", "", "/chats/abc/store.db", FP(1, 1)));
  cursor->sessions["k1"] = MakeSession("k1", "2025-01-01T00:00:00Z", {{"user", "cursor text", ""}});
  auto reg = MakeRegistry({{"claude", claude}, {"cursor", cursor}});
  std::vector<std::string> offered;
  // Registered for the whole process, because ReindexOptions sets no recoverer here and RunReindex
  // then takes the registered one.
  SetCursorCwdRecoverer([&](std::vector<spi::GlobalSessionRef>& refs, const std::vector<std::string>& cands) {
    offered = cands;
    for (auto& r : refs) r.OriginCwd = cands.front();
  });
  Capture out;
  ReindexOptions opts;
  opts.registry = reg.get();
  opts.out = out.f();
  core::Error err = RunReindex(opts);
  // Cleared before the first ASSERT, which could leave the test early: the recoverer refers to a
  // local that would then be gone.
  SetCursorCwdRecoverer({});
  ASSERT_FALSE(err);
  EXPECT_EQ(offered, std::vector<std::string>{cwd});
  RawDb db(DbPath(env));
  // The 1 turn shows that the session was also read, which needs the directory; so the recovery
  // took place before the rows were built.
  EXPECT_EQ(db.One("SELECT origin_cwd || '|' || total_turns FROM sessions WHERE agent = 'cursor'"), cwd + "|1");
  EXPECT_EQ(db.One("SELECT COUNT(DISTINCT project_id) FROM sessions"), "1");
}

TEST(RunReindex, NothingToIndex) {
  // A provider without sessions is no failure: the pass returns success right after the scan, and
  // the exact output shows that no summary follows.
  TestEnv env;
  auto reg = MakeRegistry({{"claude", std::make_shared<FakeProvider>()}});
  Capture out;
  ReindexOptions opts;
  opts.registry = reg.get();
  opts.out = out.f();
  ASSERT_FALSE(RunReindex(opts));
  EXPECT_EQ(out.Text(), "\n🔍  Scanning agents…\nNo agent sessions found to index.\n");
}

TEST(RunReindex, UnopenableIndex) {
  TestEnv env;
  // The index directory is a file: the store cannot be created.
  testing::WriteFile(env.home() / ".vellumark", "not a directory");
  auto reg = MakeRegistry({{"claude", std::make_shared<FakeProvider>()}});
  Capture out;
  ReindexOptions opts;
  opts.registry = reg.get();
  opts.out = out.f();
  // The index is opened before the agents are scanned, so the pass ends here without asking the
  // provider for anything.
  core::Error err = RunReindex(opts);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // the step that failed; the cause follows it.
  EXPECT_EQ(err.Text().rfind("opening restore index: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace vellumark::sessionindex
