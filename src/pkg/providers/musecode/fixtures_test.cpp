// Every session log in the shared muse-code fixture folder, laid out in the
// store under the test's project (files added later join without code
// changes): found for the project, no line skipped, its ID, every prompt and
// reply in the model, and reconstruct-then-read-back keeps the turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "pkg/core/strings.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/musecode/store.h"
#include "pkg/kit/turns.h"
#include "testing/testenv.h"

namespace vellumark::providers::musecode {
namespace {

namespace fs = std::filesystem;

// Each recorded log makes a full round trip: copied into the store, read, rebuilt as a new log,
// written out and read again.
TEST(MuseFixturesTest, EveryLog) {
  const fs::path dir = testing::FixturesDir() / "muse-code";
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code form gives an empty range for a missing folder instead of throwing, so the test
  // is skipped below.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  if (files.empty()) GTEST_SKIP() << "no Muse Code fixtures in " << dir;
  // Directory order is unspecified; sorting gives each run the same order.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    testing::TestEnv env;
    const std::string project = fs::canonical(env.project()).string();
    // A UUID directory name wins over the stream ID in the metadata, so the reader must report
    // this value.
    const std::string id = "f1f2f3f4-0000-4000-8000-000000000002";
    fs::path target = env.home() / ".local/share/muse/sessions/2026/01/01" / id / "session.jsonl";
    fs::create_directories(target.parent_path());
    // The recorded workspace becomes the test's project.
    auto first = ParseSessionFile(f.string());
    ASSERT_TRUE(first.ok());
    std::string text = testing::ReadFile(f);
    // An empty root would match at position 0 again and again, so it is tested before the search.
    for (size_t at; !first->WorkspaceRoot.empty() && (at = text.find(first->WorkspaceRoot)) != std::string::npos;) {
      text.replace(at, first->WorkspaceRoot.size(), project);
    }
    testing::WriteFile(target, text);
    auto s = ParseSessionFile(target.string());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->SkippedLines, 0);
    EXPECT_EQ(s->ID, id);
    Provider prov;
    ASSERT_TRUE(prov.DetectAgent(project, false));
    auto got = prov.GetAgentChatSession(project, id, false);
    // An ok result can still hold a null session, which means not found, so both are checked.
    ASSERT_TRUE(got.ok() && *got);
    std::string all;
    for (const auto& ex : *(*got)->SessionData->Exchanges) {
      for (const auto& m : *ex.Messages) {
        for (const auto& c : m.Content) all += c.Text + "\n";
      }
    }
    for (const auto& e : s->Events) {
      if (e.Kind() == "started" || e.Kind() == "assistant_message_committed") {
        std::string t = core::TrimSpace(e.Kind() == "started" ? e.Event.prompt : e.Event.text);
        // The search covers the text of the whole session, not the matching exchange. An event
        // whose trimmed text is empty passes, because finding an empty string gives 0.
        EXPECT_NE(all.find(t), std::string::npos);
      }
    }
    auto rec = prov.ReconstructSession(*(*got)->SessionData, {project, ""});
    ASSERT_TRUE(rec.ok());
    auto path = prov.NativeSessionPath(project, rec->Filename);
    ASSERT_TRUE(path.ok());
    fs::create_directories(fs::path(*path).parent_path());
    testing::WriteFile(*path, rec->Content);
    auto back = prov.GetAgentChatSessionByPath(*path, project, false);
    ASSERT_TRUE(back.ok() && *back);
    // The two sessions are compared by their flattened turns, not by the bytes of the two logs.
    EXPECT_EQ(kit::FlattenSessionData((*back)->SessionData.get(), ""),
              kit::FlattenSessionData((*got)->SessionData.get(), ""));
  }
}

}  // namespace
}  // namespace vellumark::providers::musecode
