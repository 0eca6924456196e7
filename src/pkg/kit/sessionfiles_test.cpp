// The shared steps of a store that keeps a session a file: the version
// rule of the known files, the seed and the sweep, one file's read, and the
// watch that follows the folder down on real inotify.
#include "pkg/kit/sessionfiles.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pkg/kit/paths.h"
#include "pkg/log/capture.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

namespace fs = std::filesystem;
using vellumark::testing::TempDir;
using vellumark::testing::WriteFile;

TEST(KnownFilesTest, StampRule) {
  struct Case {
    const char* name;
    FileStamp recorded, now;  // size, time
    bool sizes, known;
  } cases[] = {
      {"same stamp", {5, 100}, {5, 100}, false, true},
      {"recorded newer", {5, 200}, {5, 100}, false, true},
      {"file newer", {5, 100}, {5, 101}, false, false},
      {"grown within one tick, sizes ignored", {5, 100}, {9, 100}, false, true},
      {"grown within one tick, sizes compared", {5, 100}, {9, 100}, true, false},
      {"same size and time, sizes compared", {5, 100}, {5, 100}, true, true},
  };
  for (const Case& c : cases) {
    KnownFiles known;
    EXPECT_FALSE(known.Known("/s/a.json", c.now, c.sizes)) << c.name << ": nothing recorded";
    known.Remember("/s/a.json", c.recorded);
    EXPECT_EQ(known.Known("/s/a.json", c.now, c.sizes), c.known) << c.name;
    EXPECT_FALSE(known.Known("/s/b.json", c.now, c.sizes)) << c.name << ": another file";
  }
}

TEST(SessionFilesTest, OnTheWayToTheFolder) {
  struct Case {
    const char* dir;
    bool on_the_way;
  } cases[] = {
      {"/h/.store/sessions", true}, {"/h/.store", true},          {"/h", true},
      {"/h/.sto", false},           {"/h/.store/sessions/x", false}, {"/h/.store/sessions2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OnTheWay(c.dir, "/h/.store/sessions"), c.on_the_way) << c.dir;
}

TEST(SessionFilesTest, NearestExistingLevel) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "a");
  WriteFile(root / "a" / "file", "x");
  struct Case {
    fs::path path, want;
    bool dirs_only;
    bool is_dir;
  } cases[] = {
      {root / "a", root / "a", false, true},
      {root / "a" / "b" / "c", root / "a", false, true},
      {root / "a" / "file", root / "a" / "file", false, false},
      {root / "a" / "file", root / "a", true, true},
      // A level below a file: not there (ENOTDIR), so the climb goes on.
      {root / "a" / "file" / "x", root / "a" / "file", false, false},
      {root / "a" / "file" / "x", root / "a", true, true},
  };
  for (const Case& c : cases) {
    const ExistingLevel level = NearestExistingLevel(c.path.string(), c.dirs_only);
    EXPECT_TRUE(level.Found) << c.path;
    EXPECT_EQ(level.Errno, 0) << c.path;
    EXPECT_EQ(level.Path, c.want.string()) << c.path << (c.dirs_only ? " (directories only)" : "");
    EXPECT_EQ(S_ISDIR(level.St.st_mode), c.is_dir) << c.path;
  }
}

// A store over one folder: a file's text names its project ("project
// <path>"); "broken" does not read, "empty" reads as no session yet.
SessionFileStore FolderStore(const std::string& folder, bool sizes = false) {
  SessionFileStore s;
  s.Label = "test";
  s.CompareSizes = sizes;
  s.List = [folder]() -> core::Result<std::vector<ListedFile>> {
    std::vector<ListedFile> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      struct stat st;
      if (e.path().extension() != ".json" || ::stat(e.path().c_str(), &st) != 0) continue;
      out.push_back({e.path().string(), StampOf(st)});
    }
    std::sort(out.begin(), out.end(), [](const ListedFile& a, const ListedFile& b) { return a.Path < b.Path; });
    return out;
  };
  s.Belongs = [](const std::string& path, const std::string& project) {
    return vellumark::testing::ReadFile(path).find("project " + project) != std::string::npos;
  };
  s.Read = [](const std::string& path, const std::string&,
              bool) -> core::Result<std::optional<spi::AgentChatSession>> {
    const std::string text = vellumark::testing::ReadFile(path);
    if (text.find("broken") != std::string::npos) return core::Error::New("unreadable");
    if (text.find("empty") != std::string::npos) return std::optional<spi::AgentChatSession>();
    spi::AgentChatSession a;
    a.SessionID = BaseName(path);
    return std::optional<spi::AgentChatSession>(std::move(a));
  };
  return s;
}

struct Delivered {
  std::mutex mu;
  std::vector<std::string> ids;
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) {
      std::lock_guard<std::mutex> lk(mu);
      ids.push_back(s.SessionID);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lk(mu);
    return std::exchange(ids, {});
  }
};

// Sets a file's modification time, so that a change never hides within one
// tick of the file system's clock.
void Touch(const fs::path& p, int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

TEST(SessionFilesTest, SeedSweepAndOneFile) {
  TempDir dir;
  const std::string folder = dir.path().string();
  vellumark::testing::RecordedLog rec;
  SessionFileStore store = FolderStore(folder);
  Delivered got;
  const SessionSink sink{"/p", false, got.Callback()};

  WriteFile(dir.path() / "old.json", "project /p");
  Touch(dir.path() / "old.json", 1000);
  KnownFiles known;
  SeedKnownFiles(store, known);
  ASSERT_EQ(rec.Find("test: seeded existing sessions as known").size(), 1u);
  ASSERT_EQ(known.size(), 1u);

  WriteFile(dir.path() / "new.json", "project /p");
  WriteFile(dir.path() / "other.json", "project /elsewhere");
  WriteFile(dir.path() / "broken.json", "project /p broken");
  WriteFile(dir.path() / "empty.json", "project /p empty");
  ASSERT_FALSE(SweepSessionFiles(store, sink, known));
  // What was there at the start, another project's file and files that
  // give nothing are not delivered.
  EXPECT_EQ(got.Take(), std::vector<std::string>{"new.json"});
  ASSERT_EQ(rec.Find("test: skipping session").size(), 1u);

  // Delivered files are known now; files that gave nothing are read again
  // although unchanged.
  WriteFile(dir.path() / "empty.json", "project /p");
  WriteFile(dir.path() / "broken.json", "project /p");
  Touch(dir.path() / "empty.json", 2000);
  Touch(dir.path() / "broken.json", 2000);
  ASSERT_FALSE(SweepSessionFiles(store, sink, known));
  EXPECT_EQ(got.Take(), (std::vector<std::string>{"broken.json", "empty.json"}));

  // One file: read only when its time moved on and it is the project's.
  ProcessSessionFile(store, (dir.path() / "old.json").string(), sink, known);
  EXPECT_TRUE(got.Take().empty());
  Touch(dir.path() / "old.json", 3000);
  ProcessSessionFile(store, (dir.path() / "old.json").string(), sink, known);
  ProcessSessionFile(store, (dir.path() / "old.json").string(), sink, known);
  EXPECT_EQ(got.Take(), std::vector<std::string>{"old.json"});
  Touch(dir.path() / "other.json", 3000);
  ProcessSessionFile(store, (dir.path() / "other.json").string(), sink, known);
  ProcessSessionFile(store, (dir.path() / "missing.json").string(), sink, known);
  ProcessSessionFile(store, folder, sink, known);  // not a regular file
  EXPECT_TRUE(got.Take().empty());

  // Without a project every project's files are delivered.
  Touch(dir.path() / "other.json", 4000);
  ASSERT_FALSE(SweepSessionFiles(store, {"", false, got.Callback()}, known));
  EXPECT_EQ(got.Take(), std::vector<std::string>{"other.json"});

  // With sizes compared, a file grown within one tick of the clock is
  // read again.
  const std::string grown = (dir.path() / "new.json").string();
  WriteFile(grown, "project /p, grown");
  Touch(grown, 5000);
  KnownFiles by_time, by_size;
  by_time.Remember(grown, {1, 5000'000000000});
  by_size.Remember(grown, {1, 5000'000000000});
  ProcessSessionFile(store, grown, sink, by_time);
  EXPECT_TRUE(got.Take().empty());
  ProcessSessionFile(FolderStore(folder, true), grown, sink, by_size);
  EXPECT_EQ(got.Take(), std::vector<std::string>{"new.json"});
}

TEST(SessionFilesTest, SeedFailureIsLoggedAndLeavesTheTable) {
  vellumark::testing::RecordedLog rec;
  SessionFileStore store;
  store.Label = "test";
  store.Kind = "conversations";
  store.List = []() -> core::Result<std::vector<ListedFile>> { return core::Error::New("no listing"); };
  KnownFiles known;
  known.Remember("/s/a.json", {1, 1});
  SeedKnownFiles(store, known);
  EXPECT_EQ(known.size(), 1u);
  EXPECT_EQ(rec.Find("test: could not seed existing conversations").size(), 1u);
  EXPECT_TRUE(SweepSessionFiles(store, {}, known));
}

TEST(SessionFilesTest, DeliverNamedLogsWhatTheCallbackThrows) {
  vellumark::testing::RecordedLog rec;
  spi::AgentChatSession s;
  s.SessionID = "s1";
  struct Case {
    spi::SessionCallback callback;
    const char* panic;  // nullptr: nothing logged
  } cases[] = {
      {nullptr, nullptr},
      {[](const spi::AgentChatSession&) {}, nullptr},
      {[](const spi::AgentChatSession&) { throw std::runtime_error("boom"); }, "boom"},
      {[](const spi::AgentChatSession&) { throw 7; }, "unknown"},
  };
  for (const Case& c : cases) {
    rec.Clear();
    DeliverNamed("x: session callback panicked", c.callback, s);
    auto logged = rec.Find("x: session callback panicked");
    if (!c.panic) {
      EXPECT_TRUE(logged.empty());
      continue;
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Error);
    ASSERT_EQ(logged[0].attrs.size(), 2u);
    EXPECT_EQ(logged[0].attrs[0].value, "s1");
    EXPECT_EQ(logged[0].attrs[1].value, c.panic);
  }
}

TEST(SessionFolderWatchTest, FollowsTheFolderDownAndReadsItsFiles) {
  testing::TestEnv env;
  vellumark::testing::RecordedLog rec;
  const fs::path dot = env.home() / ".store", folder = dot / "sessions";
  const SessionFileStore store = FolderStore(folder.string());
  SessionFolderTexts texts;
  texts.WatchingFolder = "test: watching sessions";
  texts.WatchingParent = "test: watching .store";
  texts.WatchingHigher = "test: watching home";
  texts.FileEvent = "test: json file event";
  texts.RewatchFailed = "test: rewatch failed";
  texts.SweepFailed = "test: sweep failed";
  Delivered got;
  SessionFolderWatch watch(store, folder.string(), ".json", texts, {"/p", false, got.Callback()});
  core::Context ctx = core::Context::Background().WithCancel();
  core::Error result;
  std::thread th([&] { result = RunSessionWatch(ctx, watch, "test", "Test Agent"); });
  // Written beside and moved in, so that no read sees half a file.
  auto put = [&](const fs::path& p, const std::string& text) {
    WriteFile(env.home() / "tmp.json", text);
    fs::rename(env.home() / "tmp.json", p);
  };
  auto logged = [&](const char* msg, size_t n = 1) {
    return vellumark::testing::WaitUntil([&] { return rec.Find(msg).size() >= n; });
  };

  ASSERT_TRUE(logged("test: watching home"));
  EXPECT_EQ(rec.Find("test: watching home")[0].attrs[0].key, "path");
  fs::create_directories(dot);
  ASSERT_TRUE(logged("test: watching .store"));
  // A file of the kind in a level above the folder is no session.
  put(dot / "stray.json", "project /p");
  fs::create_directories(folder);
  ASSERT_TRUE(logged("test: watching sessions"));
  // A file written in the folder before its watch was placed is found by
  // the sweep that follows each step.
  put(folder / "a.json", "project /p");
  ASSERT_TRUE(vellumark::testing::WaitUntil([&] {
    std::lock_guard<std::mutex> lk(got.mu);
    return !got.ids.empty();
  }));
  EXPECT_EQ(got.Take(), std::vector<std::string>{"a.json"});
  put(folder / "b.json", "project /elsewhere");
  put(folder / "c.json", "project /p");
  ASSERT_TRUE(vellumark::testing::WaitUntil([&] {
    std::lock_guard<std::mutex> lk(got.mu);
    return !got.ids.empty();
  }));
  ctx.Cancel();
  th.join();
  EXPECT_TRUE(result.Is(core::ErrCanceled()));
  EXPECT_EQ(got.Take(), std::vector<std::string>{"c.json"});
  for (const auto& r : rec.Find("test: json file event")) {
    EXPECT_NE(BaseName(r.attrs[1].value), "stray.json");
  }
  EXPECT_FALSE(rec.Find("test: received fs event").empty());
  EXPECT_TRUE(rec.Find("test: setup watches failed").empty());
}

}  // namespace
}  // namespace vellumark::kit
