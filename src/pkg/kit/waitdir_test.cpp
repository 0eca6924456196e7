#include "pkg/kit/waitdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

namespace fs = std::filesystem;
using vellumark::testing::TempDir;

// The directory is created level by level once the waiter watches; the
// waiter returns when the last level exists, or with the context's error.
TEST(WaitForDirectoryTest, WaitsForMissingLevelsOnRealInotify) {
  struct Case {
    const char* name;
    std::string below;  // the levels under the temp directory
    int existing;       // how many of them exist before the wait
    bool cancel;        // cancelled instead of created
  } cases[] = {
      {"exists already", "a/b/c", 3, false},
      {"one level missing", "a/b/c", 2, false},
      {"three levels missing", "a/b/c", 0, false},
      {"a file where a level goes, then cancelled", "f/b", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<fs::path> levels;
    fs::path at = dir.path();
    for (const auto& part : fs::path(c.below)) levels.push_back(at /= part);
    for (int i = 0; i < c.existing; ++i) fs::create_directory(levels[i]);
    if (c.cancel) vellumark::testing::WriteFile(levels[0], "not a directory");

    core::Context ctx = core::Context::Background().WithCancel();
    std::promise<void> watching;
    WaitForDirectoryOptions opts;
    opts.OnWatching = [&] { watching.set_value(); };
    auto waited = std::async(std::launch::async, [&] { return WaitForDirectory(ctx, levels.back().string(), opts); });
    watching.get_future().wait();
    if (c.cancel) {
      ctx.Cancel();
      core::Error err = waited.get();
      EXPECT_TRUE(err.Is(core::ErrCanceled())) << err.Text();
      continue;
    }
    // Created after the first watch is in place: each level must be seen.
    for (size_t i = c.existing; i < levels.size(); ++i) fs::create_directory(levels[i]);
    core::Error err = waited.get();
    EXPECT_FALSE(err) << err.Text();
  }
}

}  // namespace
}  // namespace vellumark::kit
