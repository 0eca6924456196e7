// Every input the fuzz targets ever crashed on (fuzz/regressions/<target>)
// and every seed (fuzz/seeds/<target>) is replayed through its target.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "pkg/fuzzing/targets.h"
#include "testing/testenv.h"

namespace vellumark::fuzzing {
namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpusTest, EveryKeptInputRunsCleanly) {
  testing::TestEnv env;  // the transcript target's temp folder goes below it
  env.SetEnv("TMPDIR", env.root().string());
  const std::map<std::string, std::function<void(std::string_view)>> targets = {
      {"transcript", TranscriptLines}, {"decoder", Decoder}, {"markdown", Markdown}, {"ftsquery", FtsQuery}};
  int replayed = 0;
  for (const char* kind : {"regressions", "seeds"}) {
    for (const auto& [name, fn] : targets) {
      fs::path dir = vellumark::testing::SourceDir() / "fuzz" / kind / name;
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        SCOPED_TRACE(e.path().string());
        std::string data = testing::ReadFile(e.path());
        fn(data);
        ++replayed;
      }
    }
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace vellumark::fuzzing
