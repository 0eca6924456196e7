// Service address, User-Agent, path escaping and the credential-safety check.
#include <gtest/gtest.h>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/internal.h"
#include "testing/testenv.h"

namespace vellumark::cloud {
namespace {

TEST(SettingsTest, BaseURLResolution) {
  struct Case {
    const char* name;
    std::string override_url;
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"override wins and loses trailing slashes", "http://127.0.0.1:9/x//", "https://env.example", "http://127.0.0.1:9/x"},
      {"env trimmed and without trailing slash", "", "  https://env.example/ \n", "https://env.example"},
      {"white-space env counts as unset", "", "   ", std::string(kDefaultAPIBaseURL)},
      {"nothing set", "", std::nullopt, std::string(kDefaultAPIBaseURL)},
  };
  for (const auto& c : cases) {
    vellumark::testing::TestEnv env;
    // SetAPIBaseURL ignores an empty string, so the override of the first case would otherwise
    // stay in force and win in the three cases that pass "" as override.
    ResetSettingsForTesting();
    env.SetEnv("VELLUMARK_CLOUD_URL", c.env);
    SetAPIBaseURL(c.override_url);
    EXPECT_EQ(GetAPIBaseURL(), c.want) << c.name;
  }
  // An empty override leaves the earlier one in force.
  ResetSettingsForTesting();
  SetAPIBaseURL("https://a.example");
  SetAPIBaseURL("");
  EXPECT_EQ(GetAPIBaseURL(), "https://a.example");
  // The settings belong to the whole process, so the override is cleared again before another test
  // reads them.
  ResetSettingsForTesting();
}

TEST(SettingsTest, UserAgentCarriesVersion) {
  // The reset puts the version back to "dev", which the first expectation relies on even when an
  // earlier test has set another version.
  ResetSettingsForTesting();
  EXPECT_EQ(GetUserAgent(), "vellumark-cli/dev Vellumark, Inc.");
  SetClientVersion("2.17.0");
  EXPECT_EQ(GetUserAgent(), "vellumark-cli/2.17.0 Vellumark, Inc.");
  ResetSettingsForTesting();
}

// The two overrides use different ports, so a web address taken from either of them would differ
// from the built-in constant and show which one leaked in.
TEST(SettingsTest, WebAddressIgnoresAPIOverrides) {
  vellumark::testing::TestEnv env;
  env.SetEnv("VELLUMARK_CLOUD_URL", "http://127.0.0.1:1");
  SetAPIBaseURL("http://127.0.0.1:2");
  EXPECT_EQ(GetWebBaseURL(), std::string(kDefaultWebBaseURL));
  ResetSettingsForTesting();
}

// A slash must become %2F, or an ID such as "a/b" would turn into two path segments. Escaping
// works on UTF-8 bytes, so "é" gives two escapes, %C3 and %A9, while characters such as ':' and
// '@' stay as they are.
TEST(SettingsTest, PathEscapeKeepsOneSegment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc-DEF_1.2~", "abc-DEF_1.2~"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"..", ".."},
      {"x?y#z;w,v", "x%3Fy%23z%3Bw%2Cv"},
      {"a:b@c=d&e+f$", "a:b@c=d&e+f$"},
      {"é", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
}

TEST(SettingsTest, CredentialsOnlyOverTLSOrLoopback) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://cloud.example/api", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://127.9.9.9/api", true},
      {"http://localhost:1/api", true},
      {"http://[::1]:9/api", true},
      {"http://cloud.example/api", false},
      {"http://10.0.0.1/api", false},
      {"http://[::ffff:10.0.0.1]/api", false},
      {"ftp://cloud.example/x", false},
  };
  for (const auto& c : cases) {
    auto e = internal::CheckCredentialTarget(c.url);
    EXPECT_EQ(e.ok(), c.allowed) << c.url << ": " << e.Text();
  }
}

// Only the last extension goes, and a dot in a directory name does not count: "/p/a.b/name.tar.gz"
// gives "name.tar".
TEST(SettingsTest, NameWithoutExtension) {
  EXPECT_EQ(internal::NameWithoutExtension("/p/.vellumark/history/2025-06-01_14-03-22Z-fix-bug.md"),
            "2025-06-01_14-03-22Z-fix-bug");
  EXPECT_EQ(internal::NameWithoutExtension("/p/history/plainname"), "plainname");
  EXPECT_EQ(internal::NameWithoutExtension("/p/a.b/name.tar.gz"), "name.tar");
}

}  // namespace
}  // namespace vellumark::cloud
