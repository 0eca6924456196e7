// The live watcher on real inotify: the ancestor watch before the session
// directory exists, the baseline of files present at the start, debounced
// delivery, files of other projects, and the last pass on stop.
#include "pkg/providers/piagent/watcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/log/capture.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/piagent/store.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::piagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Recorder {
  std::mutex mu;
  std::vector<std::string> ids;
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) {
      std::lock_guard<std::mutex> lk(mu);
      ids.push_back(s.SessionID + "/" + std::to_string(s.SessionData->Exchanges->size()));
    };
  }
  std::vector<std::string> Ids() {
    std::lock_guard<std::mutex> lk(mu);
    return ids;
  }
};

std::string SessionHeader(const std::string& cwd, const std::string& id) {
  return R"({"type":"session","version":3,"id":")" + id + R"(","timestamp":"t","cwd":")" + cwd + "\"}\n";
}
std::string Prompt(int n) {
  std::string id = "p" + std::to_string(n);
  std::string parent = "p" + std::to_string(n - 1);
  return R"({"type":"message","id":")" + id + R"(","parentId":")" + parent +
         R"(","timestamp":"t","message":{"role":"user","content":"q"}})" "\n";
}

void Append(const fs::path& p, const std::string& text) {
  std::FILE* f = std::fopen(p.c_str(), "a");
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

TEST(PiWatcherTest, AncestorBaselineDebounceAndLastPass) {
  testing::TestEnv env;
  Recorder rec;
  std::string cwd = fs::canonical(env.project()).string();
  fs::path dir = env.home() / ".pi/agent/sessions" / EncodeCwd(cwd);
  WatcherOptions opts;
  opts.Rescan = 300ms;
  auto w = StartProjectWatcher(cwd, rec.Callback(), false, opts);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ((*w)->Watched(), env.home().string());  // nearest existing ancestor

  fs::create_directories(dir);
  testing::WriteFile(dir / "a.jsonl", SessionHeader(cwd, "a"));  // header only: not ready yet
  ASSERT_TRUE(testing::WaitUntil([&] { return (*w)->Watched() == dir.string(); }));
  Append(dir / "a.jsonl", Prompt(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return !rec.Ids().empty(); }));
  EXPECT_EQ(rec.Ids().front(), "a/1");

  // A file of another project in the same directory is never delivered.
  testing::WriteFile(dir / "other.jsonl", SessionHeader("/elsewhere", "o") + Prompt(1));
  // Several quick writes: one delivery after the last.
  size_t before = rec.Ids().size();
  for (int i = 2; i <= 4; ++i) Append(dir / "a.jsonl", Prompt(i));
  ASSERT_TRUE(testing::WaitUntil([&] { return rec.Ids().size() > before && rec.Ids().back() == "a/4"; }));
  // The last write right before stopping is delivered by the last pass.
  Append(dir / "a.jsonl", Prompt(5));
  (*w)->Stop();
  EXPECT_EQ(rec.Ids().back(), "a/5");
  EXPECT_FALSE((*w)->Err()) << (*w)->Err().Text();
  for (const auto& id : rec.Ids()) EXPECT_NE(id.substr(0, 2), "o/");

  // A file whose header never parses is read once, not at every rescan.
  vellumark::testing::RecordedLog rec_log;
  auto w1 = StartProjectWatcher(cwd, rec.Callback(), false, opts);
  ASSERT_TRUE(w1.ok());
  // Moved in whole: a file seen half written has changed once more and is
  // rightly read again.
  testing::WriteFile(env.root() / "broken.jsonl", "not a header\n");
  fs::rename(env.root() / "broken.jsonl", dir / "broken.jsonl");
  // Each delivery of the good file comes from a pass over the whole
  // directory, the broken file included.
  for (int i = 6; i <= 8; ++i) {
    Append(dir / "a.jsonl", Prompt(i));
    const std::string want = "a/" + std::to_string(i);
    ASSERT_TRUE(testing::WaitUntil([&] { return rec.Ids().back() == want; }));
  }
  (*w1)->Stop();
  size_t reads = 0;
  for (const auto& r : rec_log.Find("WatchAgent: pi session is not ready")) {
    reads += vellumark::testing::RecordedLog::Attr(r, "path") == (dir / "broken.jsonl").string();
  }
  EXPECT_EQ(reads, 1u);
  fs::remove(dir / "broken.jsonl");

  // A new watcher takes the present files as its baseline: untouched, they
  // are never delivered; appended to, they are.
  size_t seen = rec.Ids().size();
  auto w2 = StartProjectWatcher(cwd, rec.Callback(), false, opts);
  ASSERT_TRUE(w2.ok());
  // The first pass has run once the appended file is delivered: it
  // delivered nothing before it. The append may race that pass, whose stat
  // can then see the write half done (its time, not yet its size), and the
  // file is delivered once more when the next pass sees the whole write.
  Append(dir / "a.jsonl", Prompt(9));
  ASSERT_TRUE(testing::WaitUntil([&] { return rec.Ids().size() > seen; }));
  (*w2)->Stop();
  const auto ids = rec.Ids();
  ASSERT_GT(ids.size(), seen);
  for (size_t i = seen; i < ids.size(); ++i) EXPECT_EQ(ids[i], "a/9") << i - seen;
}

// Each watcher delivers to its own callback, whatever else watches the
// same project in the process.
// One watcher at a time in a process; the next one, once the first has
// stopped, delivers to its own callback only.
TEST(PiWatcherTest, OneWatcherAtATimeEachWithItsOwnCallback) {
  testing::TestEnv env;
  std::string cwd = fs::canonical(env.project()).string();
  fs::path dir = env.home() / ".pi/agent/sessions" / EncodeCwd(cwd);
  fs::create_directories(dir);
  Recorder first, second;
  auto w1 = StartProjectWatcher(cwd, first.Callback(), false);
  ASSERT_TRUE(w1.ok()) << w1.error().Text();
  auto refused = StartProjectWatcher(cwd, second.Callback(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "pi: a session watcher is already running");
  Provider p;
  EXPECT_EQ(p.ExecAgentAndWatch(env.project().string(), "", "", false, second.Callback()).Text(),
            "pi: failed to start session watcher: pi: a session watcher is already running");
  // Files are renamed into place whole: a file seen half written may be
  // delivered again once complete, which is not what this test is about.
  testing::WriteFile(dir / "a.tmp", SessionHeader(cwd, "a") + Prompt(1));
  fs::rename(dir / "a.tmp", dir / "a.jsonl");
  (*w1)->Stop();
  EXPECT_EQ(first.Ids(), std::vector<std::string>{"a/1"});

  auto w2 = StartProjectWatcher(cwd, second.Callback(), false);
  ASSERT_TRUE(w2.ok()) << w2.error().Text();
  testing::WriteFile(dir / "b.tmp", SessionHeader(cwd, "b") + Prompt(1));
  fs::rename(dir / "b.tmp", dir / "b.jsonl");
  (*w2)->Stop();
  EXPECT_EQ(first.Ids(), std::vector<std::string>{"a/1"});
  EXPECT_EQ(second.Ids(), std::vector<std::string>{"b/1"});  // a.jsonl is its baseline
}

}  // namespace
}  // namespace vellumark::providers::piagent
