// Watching and reconstructing Muse Code: session logs written while the
// watcher runs on real inotify. Its launch and check are rows of the
// terminal-agent kit's table (src/main/kit_launch_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/musecode/store.h"
#include "pkg/providers/musecode/watcher.h"
#include "pkg/kit/turns.h"
#include "testing/cli.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::musecode {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

std::string Log(const std::string& ws, const std::string& prompt) {
  return R"({"id":"a","recorded_at":1000,"payload_type":"runtime.session.metadata","payload":{"kind":"metadata","record":{"workspace_root":")" +
         ws + R"("}}})" "\n" +
         R"({"id":"b","recorded_at":2000,"payload_type":"runtime.session","payload":{"kind":"run","run_id":"r","event":{"kind":"started","prompt":")" +
         prompt + R"("}}})" "\n";
}

TEST(MuseWatcherTest, BaselineLiveWritesAndFinalSweep) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  const fs::path day = env.home() / ".local/share/muse/sessions" / testing::LocalDayPath();
  const fs::path old = day / "11111111-1111-4111-8111-111111111111/session.jsonl";
  fs::create_directories(old.parent_path());
  testing::WriteFile(old, Log(project, "old"));
  testing::DeliveredSessions sink;
  MuseWatcher w;
  ASSERT_FALSE(w.Start(project, sink.Callback()));
  // A new session directory is adopted and its file delivered on write.
  const fs::path live = day / "22222222-2222-4222-8222-222222222222/session.jsonl";
  fs::create_directories(live.parent_path());
  testing::WriteFile(live, Log(project, "live"));
  ASSERT_TRUE(testing::WaitUntil([&] { return sink.Count() > 0; }));
  EXPECT_EQ(sink.IDs()[0], "22222222-2222-4222-8222-222222222222");
  // Another project's session is parsed and not delivered.
  const fs::path other = day / "33333333-3333-4333-8333-333333333333/session.jsonl";
  const int64_t parsed = w.Parses();
  fs::create_directories(other.parent_path());
  testing::WriteFile(other, Log("/elsewhere", "x"));
  // Stopping waits for the parse under way.
  ASSERT_TRUE(testing::WaitUntil([&] { return w.Parses() != parsed; }));
  const size_t live_count = sink.Count();
  w.Stop();
  // The untouched baseline file is never delivered; nothing unchanged is
  // delivered again by the final sweep.
  EXPECT_EQ(sink.Count(), live_count);
  for (const auto& id : sink.IDs()) EXPECT_EQ(id, "22222222-2222-4222-8222-222222222222");
  w.Stop();  // a second stop does nothing
}

TEST(MuseReconstructTest, LogAndPlaces) {
  TestEnv env;
  Provider prov;
  const spi::schema::SessionData data =
      testing::Conversation("src-1", "/w", {{"user", "make <it> & go"}, {"agent", "done"}});
  auto rec = prov.ReconstructSession(data, {"", ""});
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(std::count(rec->Content.begin(), rec->Content.end(), '\n'), 5);
  EXPECT_NE(rec->Content.find("make <it> & go"), std::string::npos);
  EXPECT_NE(rec->Content.find("\"sequence\":5"), std::string::npos);
  for (std::string bad : {std::string("session.jsonl"), std::string("../x/session.jsonl"), rec->SessionID + "/other.jsonl"}) {
    EXPECT_FALSE(prov.NativeSessionPath("", bad).ok()) << bad;
  }
  auto path = prov.NativeSessionPath("", rec->Filename);
  ASSERT_TRUE(path.ok());
  fs::create_directories(fs::path(*path).parent_path());
  testing::WriteFile(*path, rec->Content);
  auto s = ParseSessionFile(*path);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ID, rec->SessionID);
  EXPECT_EQ(s->WorkspaceRoot, "/w");
  EXPECT_EQ(s->Version, "0.1.0");
  auto back = prov.GetAgentChatSessionByPath(*path, "/w", false);
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ(kit::FlattenSessionData((*back)->SessionData.get(), ""), kit::FlattenSessionData(&data, ""));
}

}  // namespace
}  // namespace vellumark::providers::musecode
