#include "pkg/spi/terminalagent.h"

#include <gtest/gtest.h>

#include "testing/testenv.h"

namespace vellumark::spi {
namespace {

// Every store root hangs off this: an unset or empty HOME falls back to the
// password database rather than giving paths relative to the working folder.
TEST(HomeDirTest, HomeThenPasswordDatabase) {
  testing::TestEnv env;
  EXPECT_EQ(HomeDir(), env.home().string());
  env.SetEnv("HOME", std::nullopt);
  const std::string from_db = HomeDir();
  EXPECT_FALSE(from_db.empty());
  EXPECT_EQ(from_db[0], '/');
  env.SetEnv("HOME", "");
  EXPECT_EQ(HomeDir(), from_db);
  env.SetEnv("HOME", "/somewhere/else");
  EXPECT_EQ(ExpandTilde("~/x"), "/somewhere/else/x");
}

}  // namespace
}  // namespace vellumark::spi
