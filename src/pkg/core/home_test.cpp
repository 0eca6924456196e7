#include "pkg/core/home.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/testenv.h"

namespace vellumark::core {
namespace {

// Store roots hang off the home directory: an unset or empty HOME falls back
// to the password database only where the caller asks for it, and never gives
// a relative path.
TEST(HomeDirTest, EnvironmentThenPasswordDatabase) {
  testing::TestEnv env;
  env.SetEnv("HOME", std::nullopt);
  const std::string from_db = HomeDir();
  ASSERT_FALSE(from_db.empty());
  EXPECT_EQ(from_db[0], '/');

  struct Case {
    std::optional<std::string> home;
    std::string env_then_passwd, env_only;
  } cases[] = {
      {env.home().string(), env.home().string(), env.home().string()},
      {"/somewhere/else", "/somewhere/else", "/somewhere/else"},
      {std::nullopt, from_db, ""},
      {"", from_db, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>"));
    env.SetEnv("HOME", c.home);
    EXPECT_EQ(HomeDir(), c.env_then_passwd);
    EXPECT_EQ(HomeDir(HomeLookup::kEnvThenPasswd), c.env_then_passwd);
    EXPECT_EQ(HomeDir(HomeLookup::kEnvOnly), c.env_only);
  }
}

}  // namespace
}  // namespace vellumark::core
