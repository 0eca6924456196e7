// Every transcript in the shared grok-build fixture folder, laid out as a
// session of the test's project (files added later join without code
// changes): found for the project, no line skipped, its ID, every prompt and
// agent text in the model, and reconstruct-then-read-back keeps the turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "pkg/core/strings.h"

#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/kit/turns.h"
#include "testing/testenv.h"

namespace vellumark::providers::grokbuild {
namespace {

namespace fs = std::filesystem;

TEST(GrokFixturesTest, EveryTranscript) {
  const fs::path dir = testing::FixturesDir() / "grok-build";
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code, a missing folder gives an empty listing instead of an exception, and the
  // test is skipped.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  if (files.empty()) GTEST_SKIP() << "no Grok Build fixtures in " << dir;
  // Directory order is unspecified; sorting gives each run the same sequence.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    // A new environment for each file keeps sessions of earlier fixtures out of the lookup.
    testing::TestEnv env;
    // The session folder is named after the project path, so symbolic links are resolved before
    // encoding it.
    const std::string project = fs::canonical(env.project()).string();
    const std::string id = "f1f2f3f4-0000-4000-8000-000000000001";
    fs::path sdir = env.home() / ".grok/sessions" / EncodeCwdDirname(project) / id;
    fs::create_directories(sdir);
    fs::copy_file(f, sdir / "chat_history.jsonl");
    // The fixture's own directory is unknown here, so this summary ties the session to the test
    // project.
    testing::WriteFile(sdir / "summary.json", R"({"info":{"cwd":")" + project + R"("}})");
    // Parsed directly as well, to read the skip count and to have the records as the expected
    // texts below.
    auto s = ParseSessionDir(sdir.string(), false);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->stats.skipped, 0);
    Provider prov;
    ASSERT_TRUE(prov.DetectAgent(project, false));
    auto got = prov.GetAgentChatSession(project, id, false);
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ((*got)->SessionID, id);
    std::string all;
    for (const auto& ex : *(*got)->SessionData->Exchanges) {
      for (const auto& m : *ex.Messages) {
        for (const auto& c : m.Content) all += c.Text + "\n";
      }
    }
    for (const auto& r : s->Records) {
      if (auto q = r.UserQuery()) { EXPECT_NE(all.find(*q), std::string::npos); }
      // The builder stores agent text trimmed and drops blank text, so the expectation does the
      // same.
      if (r.type == "assistant" && !core::TrimSpace(r.TextContent()).empty()) {
        EXPECT_NE(all.find(core::TrimSpace(r.TextContent())), std::string::npos);
      }
    }
    auto rec = prov.ReconstructSession(*(*got)->SessionData, {project, ""});
    ASSERT_TRUE(rec.ok());
    auto path = prov.NativeSessionPath(project, rec->Filename);
    ASSERT_TRUE(path.ok());
    // NativeSessionPath gives the place for the transcript; writing the content is left to the
    // caller.
    testing::WriteFile(*path, rec->Content);
    auto back = prov.GetAgentChatSession(project, rec->SessionID, false);
    ASSERT_TRUE(back.ok() && *back);
    // The rebuilt session is read under its own ID, so the flattened turns are compared rather
    // than the whole data.
    EXPECT_EQ(kit::FlattenSessionData((*back)->SessionData.get(), ""),
              kit::FlattenSessionData((*got)->SessionData.get(), ""));
  }
}

}  // namespace
}  // namespace vellumark::providers::grokbuild
