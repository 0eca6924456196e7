// The browser's background warm pass: the current project first, the
// browser told in between, then every project; cancellation and an index
// that was just built.
#include "pkg/sessionindex/warm.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "pkg/sessionindex/reindex_testutil.h"
#include "pkg/sessionindex/testutil.h"
#include "pkg/utils/identity.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;
using testutil::FakeProvider;
using testutil::MakeRegistry;
using testutil::MakeSession;
using testutil::RawDb;
using testutil::Ref;

using testutil::DbPath;

// Seeds a fake provider with `here_sessions` sessions in the current project and five in another,
// all with the same fingerprint. Tests declare it before the handle, so the warm thread is joined
// before the provider and registry go away.
struct Fixture {
  TestEnv env;
  std::string here, other, here_id;
  std::shared_ptr<FakeProvider> prov = std::make_shared<FakeProvider>();
  std::unique_ptr<registry::Registry> reg;

  explicit Fixture(int here_sessions) {
    here = env.project().string();
    other = (env.root() / "other").string();
    fs::create_directories(other);
    here_id = utils::ComputeProjectID(here)->ID;
    auto add = [&](const std::string& id, const std::string& cwd) {
      prov->refs.push_back(Ref(id, cwd, "", spi::SessionFingerprint{1, 1}));
      prov->sessions[id] = MakeSession(id, "2025-01-01T00:00:00Z", {{"user", "text", "2025-01-01T00:00:01Z"}});
    };
    // IDs start with `h` for this project and `o` for the other, which lets a query tell them
    // apart by prefix.
    for (int i = 0; i < here_sessions; ++i) add("h" + std::to_string(i), here);
    for (int i = 0; i < 5; ++i) add("o" + std::to_string(i), other);
    reg = MakeRegistry({{"claude", prov}});
  }
  int64_t Rows(const std::string& project) {
    RawDb db(DbPath(env));
    return db.Int("SELECT COUNT(*) FROM sessions WHERE project_id = '" + project + "'");
  }
};

TEST(Warm, CurrentProjectFirstThenEveryProject) {
  // With 0 the first pass has nothing to index, yet the callback must still come once.
  for (int here_sessions : {3, 0}) {
    SCOPED_TRACE(here_sessions);
    Fixture f(here_sessions);
    int posts = 0;
    // -1 cannot be a row count, so a callback that never ran fails the checks even in the 0 case.
    int64_t here_at_post = -1, all_at_post = -1;
    auto h = StartIndexWarm(
        [&] {
          ++posts;
          here_at_post = f.Rows(f.here_id);
          RawDb db(DbPath(f.env));
          all_at_post = db.Int("SELECT COUNT(*) FROM sessions");
        },
        f.here_id, false, f.reg.get());
    h->Wait();
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(here_at_post, here_sessions);
    // Equal to the project's own count: no row of the other project may exist yet. With 3 sessions
    // that is 3 of the final 8.
    EXPECT_EQ(all_at_post, here_sessions);
    RawDb db(DbPath(f.env));
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions"), here_sessions + 5);
    // The second pass did not parse the first pass's sessions again.
    EXPECT_EQ(f.prov->reads.load(), here_sessions + 5);
  }
}

TEST(Warm, CancelledDuringTheFirstPass) {
  Fixture f(3);
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, release = false;
  // Holds the provider's read open until the test releases it, so that the cancel falls within the
  // first pass. The time limit keeps a failing test from hanging.
  f.prov->on_read = [&](const std::string&) {
    std::unique_lock<std::mutex> lk(mu);
    reading = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return release; });
  };
  bool posted = false;
  auto h = StartIndexWarm([&] { posted = true; }, f.here_id, false, f.reg.get());
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return reading; })) << "the warm-up never read";
  }
  // Cancel comes before the release; the other way round, the pass could finish and post first.
  h->Cancel();
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  h->Wait();
  EXPECT_FALSE(posted);
  // What was taken before the cancel is written; no other project's row.
  EXPECT_GE(f.Rows(f.here_id), 1);
  RawDb db(DbPath(f.env));
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions WHERE session_id LIKE 'o%'"), 0);
}

TEST(Warm, NothingRunsAfterAFullReindex) {
  Fixture f(3);
  bool posted = false;
  auto h = StartIndexWarm([&] { posted = true; }, f.here_id, true, f.reg.get());
  h->Wait();
  EXPECT_FALSE(posted);
  // No reads and no database file: the handle holds an empty thread, so Wait had nothing to join.
  EXPECT_EQ(f.prov->reads.load(), 0);
  EXPECT_FALSE(fs::exists(DbPath(f.env)));
}

}  // namespace
}  // namespace vellumark::sessionindex
