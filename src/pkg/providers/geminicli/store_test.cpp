// Which Gemini project directory belongs to a project: the claimed basename
// directory, the hash directory, or a .project_root scan; and the errors
// and help texts when there is none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/store.h"
#include "testing/testenv.h"

namespace vellumark::providers::geminicli {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;
using testing::WriteFile;

TEST(ProjectDirTest, Resolution) {
  TestEnv env;
  const fs::path tmp = env.home() / ".gemini/tmp";
  const std::string project = fs::canonical(env.project()).string();
  auto hash = HashProjectPath(project);
  ASSERT_TRUE(hash.ok());
  ASSERT_EQ(hash->size(), 64u);
  // The hash is over the canonical path: a link to the project hashes alike.
  fs::create_directory_symlink(env.project(), env.root() / "link");
  EXPECT_EQ(*HashProjectPath((env.root() / "link").string()), *hash);

  // No tmp directory at all.
  auto missing = ResolveGeminiProjectDir(project);
  ASSERT_FALSE(missing.ok());
  const auto* pe = missing.error().As<GeminiPathError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Kind, "tmp_missing");
  EXPECT_EQ(missing.error().Text(), "Gemini tmp directory \"" + tmp.string() +
                                        "\" not found. Run the Gemini CLI at least once or verify ~/.gemini exists.");

  // An empty tmp directory (a plain file in it is not a project).
  fs::create_directories(tmp);
  WriteFile(tmp / "stray.txt", "x");
  auto none = ResolveGeminiProjectDir(project);
  pe = none.error().As<GeminiPathError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Kind, "project_missing");
  EXPECT_TRUE(pe->KnownHashes.empty());
  EXPECT_EQ(pe->ProjectHash, *hash);
  EXPECT_EQ(none.error().Text(), "No Gemini data found for this project (expected \"" + (tmp / *hash).string() +
                                     "\"). Known project hashes: (none discovered). Start a Gemini CLI session in "
                                     "your repo to create it.");

  struct Step {
    const char* what;
    std::function<void()> setup;
    std::string want;  // directory name under tmp, "" = project_missing
  } steps[] = {
      {"a .project_root naming another project does not claim", [&] {
         WriteFile(tmp / "aaa-other/.project_root", "/somewhere/else\n");
         WriteFile(tmp / "blank/.project_root", "  \n");
         WriteFile(tmp / "gone/.project_root", "/no/such/path");
       }, ""},
      {"scan finds a claiming directory", [&] { WriteFile(tmp / "zzz-mine/.project_root", project + "\n"); }, "zzz-mine"},
      {"the first claiming directory in name order", [&] { WriteFile(tmp / "mmm-mine/.project_root", project); },
       "mmm-mine"},
      {"a plain file at the hash path counts", [&] { WriteFile(tmp / *hash, "x"); }, *hash},
      {"a hash directory without .project_root", [&] {
         fs::remove(tmp / *hash);
         fs::create_directories(tmp / *hash);
       }, *hash},
      {"an unclaimed basename directory is passed over", [&] { fs::create_directories(tmp / "project"); }, *hash},
      {"the claimed basename directory wins", [&] { WriteFile(tmp / "project/.project_root", project + "\n"); },
       "project"},
  };
  for (auto& s : steps) {
    s.setup();
    auto got = ResolveGeminiProjectDir(project);
    if (s.want.empty()) {
      ASSERT_FALSE(got.ok()) << s.what;
      EXPECT_EQ(got.error().As<GeminiPathError>()->KnownHashes,
                (std::vector<std::string>{"aaa-other", "blank", "gone"}))
          << s.what;
    } else {
      ASSERT_TRUE(got.ok()) << s.what << ": " << got.error().Text();
      EXPECT_EQ(*got, (tmp / s.want).string()) << s.what;
    }
  }
  auto hashes = ListGeminiProjectHashes();
  ASSERT_TRUE(hashes.ok());
  EXPECT_EQ(hashes->size(), 7u);  // directories only, sorted
  EXPECT_EQ(hashes->front(), *hash < "aaa-other" ? *hash : "aaa-other");
}

TEST(ProjectDirTest, TmpIsAFileOrUnreadable) {
  TestEnv env;
  WriteFile(env.home() / ".gemini/tmp", "not a directory");
  Provider p;
  auto r = ResolveGeminiProjectDir(env.project().string());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(p.DetectAgent(env.project().string(), false));
  auto sessions = p.GetAgentChatSessions(env.project().string(), false, nullptr);
  EXPECT_FALSE(sessions.ok());
  auto all = p.ListAllAgentChatSessions();
  EXPECT_FALSE(all.ok());

  // A chats entry that is a plain file: detected, but listing it fails with
  // the read error instead of crashing.
  fs::remove(env.home() / ".gemini/tmp");
  auto hash = *HashProjectPath(env.project().string());
  WriteFile(env.home() / ".gemini/tmp" / hash / "chats", "file");
  EXPECT_TRUE(p.DetectAgent(env.project().string(), false));
  auto listed = p.GetAgentChatSessions(env.project().string(), false, nullptr);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().Text().rfind("failed to read chats directory: ", 0), 0u) << listed.error().Text();
}

}  // namespace
}  // namespace vellumark::providers::geminicli

namespace vellumark::providers::geminicli {
namespace {

// The index rebuild files a chat of a hash directory under the known
// project whose path hashes to the directory's name, and nothing else.
TEST(ProjectDirTest, RecoveringOriginsOfHashDirectories) {
  TestEnv env;
  const std::string tmp = (env.home() / ".gemini/tmp").string();
  const std::string project = fs::canonical(env.project()).string();
  const std::string other = (env.root() / "other").string();
  fs::create_directories(other);
  const std::string hash = *HashProjectPath(project);
  const std::string gone_hash = *HashProjectPath(other + "-gone");
  struct Case {
    const char* name;
    std::string dir;  // the chat's project directory under tmp
    std::string origin;
    std::string want;
  };
  const Case cases[] = {
      {"hash of a candidate", hash, "", project},
      {"hash of no candidate", gone_hash, "", ""},
      {"a basename directory is not a hash", "project", "", ""},
      {"a known origin stays", hash, "/elsewhere", "/elsewhere"},
  };
  std::vector<spi::GlobalSessionRef> refs;
  for (const auto& c : cases) {
    spi::GlobalSessionRef r;
    r.SessionID = c.name;
    r.NativePath = tmp + "/" + c.dir + "/chats/session-2025-01-01T00-00-abcdef01.json";
    r.OriginCwd = c.origin;
    refs.push_back(std::move(r));
  }
  RecoverOriginCwds(refs, {other, project});
  for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(refs[i].OriginCwd, cases[i].want) << cases[i].name;
}

}  // namespace
}  // namespace vellumark::providers::geminicli
