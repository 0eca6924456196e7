#include "pkg/provenance/watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/provenance/agentevents.h"
#include "testing/testenv.h"

namespace vellumark::provenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProvenanceIgnoreTest, GitignoreSyntax) {
  IgnoreRules rules({"# comment", "", "*.gen", "/top.txt", "build/", "docs/**/*.md", "!keep.gen", "a?c",
                     "logs/**", "\\#lit"});
  struct Case {
    const char* path;
    bool ignored;
  } cases[] = {
      {"x.gen", true},          {"deep/x.gen", true},      {"keep.gen", false},
      {"top.txt", true},        {"sub/top.txt", false},    {"build/", true},
      {"build", false},         {"src/build/", true},      {"src/build/f.c", true},
      {"docs/a/b/c.md", true},  {"docs/c.md", true},       {"other/c.md", false},
      {"abc", true},            {"a/c", false},            {"logs/x/y", true},
      {"#lit", true},           {"main.go", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.Match(c.path), c.ignored) << c.path;
}

// Collects the file events the engine stores, for a test to wait on.
std::vector<UnmatchedEvent> StoredFileEvents(Engine& e) {
  auto rows = e.store().QueryUnmatchedFileEvents(core::SysTime{}, core::SysTime::max());
  return rows.ok() ? *rows : std::vector<UnmatchedEvent>{};
}

bool WaitForPath(Engine& e, const std::string& suffix, std::string* change = nullptr) {
  for (int i = 0; i < 100; ++i) {
    for (const auto& ev : StoredFileEvents(e)) {
      if (ev.FilePath.size() >= suffix.size() &&
          ev.FilePath.compare(ev.FilePath.size() - suffix.size(), suffix.size(), suffix) == 0) {
        if (change) *change = DecodeFileEvent(ev.Payload)->ChangeType;
        return true;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ProvenanceWatcherTest, FiltersNewDirectoriesAndDebounce) {
  testing::TestEnv env;
  // A project named like an ignored directory is still watched.
  fs::path root = env.root() / "build";
  fs::create_directories(root / "node_modules");
  fs::create_directories(root / "src");
  testing::WriteFile(root / ".intentignore", "secret/\n");
  testing::WriteFile(root / "src/.gitignore", "*.gen\n");
  auto engine = Engine::New();
  ASSERT_TRUE(engine.ok());
  StopFunc stop;
  core::Context ctx = core::Context::Background().WithCancel();
  ASSERT_FALSE(StartFSWatcher(ctx, *engine, root.string(), &stop));

  testing::WriteFile(root / "node_modules/x.js", "x");
  testing::WriteFile(root / "src/app.LOG", "x");
  testing::WriteFile(root / "src/out.gen", "x");
  testing::WriteFile(root / ".hidden", "x");
  testing::WriteFile(root / "src/main.go", "x");
  std::string change;
  ASSERT_TRUE(WaitForPath(**engine, "/src/main.go", &change));
  EXPECT_EQ(change, "create");
  // A directory made with its contents at once (mkdir -p, then a write)
  // is walked when it appears: nothing in it is missed.
  fs::create_directories(root / "pkg/deep/er");
  testing::WriteFile(root / "pkg/deep/er/f.go", "x");
  fs::create_directories(root / "secret");
  testing::WriteFile(root / "secret/s.go", "x");
  ASSERT_TRUE(WaitForPath(**engine, "/pkg/deep/er/f.go"));
  // A later write in the new directory is seen through its own watch (in
  // place before the walk reported f.go).
  testing::WriteFile(root / "pkg/deep/er/g.go", "x");
  ASSERT_TRUE(WaitForPath(**engine, "/pkg/deep/er/g.go"));

  stop();
  for (const auto& ev : StoredFileEvents(**engine)) {
    for (const char* bad : {"node_modules", ".LOG", ".gen", ".hidden", "secret"}) {
      EXPECT_EQ(ev.FilePath.find(bad), std::string::npos) << ev.FilePath;
    }
  }
  // The first write of main.go within 100 ms of its creation is dropped.
  int main_events = 0;
  for (const auto& ev : StoredFileEvents(**engine)) main_events += ev.FilePath.find("main.go") != std::string::npos;
  EXPECT_EQ(main_events, 1);
}

}  // namespace
}  // namespace vellumark::provenance
