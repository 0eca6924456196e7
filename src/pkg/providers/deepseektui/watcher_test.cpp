// The watch moving down to the sessions directory when a step of the way
// appears while its parent is being watched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "pkg/providers/deepseektui/store.h"
#include "pkg/providers/deepseektui/watcher.h"
#include "pkg/spi/fswatch.h"
#include "testing/racing_notifier.h"
#include "testing/testenv.h"

namespace vellumark::providers::deepseektui {
namespace {

namespace fs = std::filesystem;

TEST(DeepSeekWatcher, FollowsAStepCreatedWhileItsParentIsWatched) {
  // The step that exists before the set-up (below home); watching it makes
  // everything down to the sessions directory appear.
  for (const char* existing : {".deepseek", ""}) {
    SCOPED_TRACE(existing);
    testing::TestEnv env;
    auto sessions = ResolveSessionsDir();
    ASSERT_TRUE(sessions.ok());
    fs::path raced = env.home();
    if (*existing) fs::create_directories(raced /= existing);
    auto real = spi::InotifyNotifier::New();
    ASSERT_TRUE(real.ok());
    spi::FSWatcher watcher(std::make_shared<testing::RacingNotifier>(*real, raced.string(), *sessions));
    ASSERT_FALSE(SetupWatcher(watcher, *sessions));
    auto list = watcher.WatchList();
    EXPECT_NE(std::find(list.begin(), list.end(), *sessions), list.end());
    watcher.Close();
  }
}

}  // namespace
}  // namespace vellumark::providers::deepseektui
