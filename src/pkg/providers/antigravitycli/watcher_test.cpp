// The watch moving down to `brain` when a level of the way appears while
// its parent is being watched.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/providers/antigravitycli/store.h"
#include "pkg/providers/antigravitycli/watcher.h"
#include "pkg/spi/fswatch.h"
#include "testing/racing_notifier.h"
#include "testing/testenv.h"

namespace vellumark::providers::antigravitycli {
namespace {

namespace fs = std::filesystem;

TEST(AntigravityWatcher, FollowsALevelCreatedWhileItsParentIsWatched) {
  testing::TestEnv env;
  auto brain = ResolveBrainDir();
  ASSERT_TRUE(brain.ok());
  // The deepest level that exists before the set-up; watching it makes
  // `brain` appear.
  const fs::path existing = fs::path(*brain).parent_path().parent_path();
  fs::create_directories(existing);
  auto real = spi::InotifyNotifier::New();
  ASSERT_TRUE(real.ok());
  spi::FSWatcher fsw(std::make_shared<testing::RacingNotifier>(*real, existing.string(), *brain));
  BrainWatch watch{fsw, *brain, {}};
  ASSERT_FALSE(watch.Setup());
  EXPECT_TRUE(watch.watched.count(*brain)) << "brain " << *brain;
  fsw.Close();
}

}  // namespace
}  // namespace vellumark::providers::antigravitycli
