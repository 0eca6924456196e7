// The parallel scan of a store's JSONL files: which files it takes (links
// not followed), and failures contained and logged per file.
#include "pkg/kit/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

namespace fs = std::filesystem;
using spi::GlobalSessionRef;
using spi::ScanReporter;
using LogCapture = vellumark::testing::RecordedLog;

// Scan function that records the reference under its path.
core::Result<std::optional<GlobalSessionRef>> RefFor(const std::string& path) {
  // Touches no shared state, so the scan's worker threads can call it at the same time. The path
  // goes into NativePath, which lets the tests tell which files were taken.
  GlobalSessionRef r;
  r.SessionID = fs::path(path).stem().string();
  r.NativePath = path;
  return std::optional<GlobalSessionRef>(r);
}

// Workers append results as they finish, so the order of refs can change from run to run; sorting
// makes them comparable.
std::vector<std::string> SortedPaths(const std::vector<GlobalSessionRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.NativePath);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ScanSessionsInParallel, MissingRootIsEmpty) {
  testing::TestEnv env;
  LogCapture logs;
  ScanReporter rep;
  // A store that does not exist is a normal outcome: the result is ok and empty, the reporter
  // stays at 0 and nothing is logged.
  auto res = ScanSessionsInParallel((env.root() / "nope").string(), "Codex", &rep, RefFor);
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->empty());
  EXPECT_EQ(ScanReporter::Found(&rep), 0);
  EXPECT_TRUE(logs.Records().empty());
}

TEST(ScanSessionsInParallel, SelectsJSONLFilesWithoutFollowingLinks) {
  testing::TestEnv env;
  fs::path root = env.root() / "store";
  fs::path outside = env.root() / "outside";
  // The extension must match exactly at the end of the name, so "session.JSONL" and "a.jsonl.bak"
  // stay out, while a file named just ".jsonl" counts. The folder "dir.jsonl" is entered and not
  // taken as a file.
  for (const char* f : {"a.b.jsonl", "session.JSONL", "a.jsonl.bak", "x.json", "deep/er/c.jsonl", "dir.jsonl/d.jsonl",
                        ".jsonl"}) {
    testing::WriteFile(root / f, "{}\n");
  }
  testing::WriteFile(outside / "hidden.jsonl", "{}\n");
  // The linked folder is not entered, so hidden.jsonl does not turn up through it, but alias.jsonl
  // is taken under its own name.
  fs::create_directory_symlink(outside, root / "linked");
  fs::create_symlink(outside / "hidden.jsonl", root / "alias.jsonl");

  ScanReporter rep;
  auto res = ScanSessionsInParallel(root.string(), "Codex", &rep, RefFor);
  ASSERT_TRUE(res.ok());
  std::vector<std::string> want;
  for (const char* f : {".jsonl", "a.b.jsonl", "alias.jsonl", "deep/er/c.jsonl", "dir.jsonl/d.jsonl"}) {
    want.push_back((root / f).string());
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(SortedPaths(*res), want);
  EXPECT_EQ(ScanReporter::Found(&rep), 5);
}

TEST(ScanSessionsInParallel, ContainsFailuresAndSkipsNonConversations) {
  testing::TestEnv env;
  fs::path root = env.root() / "store";
  // Twelve files, of which three give no reference, leave the 9 expected below.
  for (int i = 0; i < 12; ++i) testing::WriteFile(root / ("s" + std::to_string(i) + ".jsonl"), "{}\n");
  auto scan = [&](const std::string& path) -> core::Result<std::optional<GlobalSessionRef>> {
    std::string stem = fs::path(path).stem().string();
    // The worker has to catch this itself, as an exception that leaves a std::thread ends the
    // process.
    if (stem == "s3") throw std::runtime_error("bad file");
    if (stem == "s10") return core::Error::New("read failed");
    // An empty optional means not a conversation: it is neither counted nor logged, so only s3 and
    // s10 leave records.
    if (stem == "s11") return std::optional<GlobalSessionRef>();
    return RefFor(path);
  };
  LogCapture logs;
  ScanReporter rep;
  auto res = ScanSessionsInParallel(root.string(), "Codex CLI", &rep, scan);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->size(), 9u);
  EXPECT_EQ(ScanReporter::Found(&rep), 9);
  auto recs = logs.Records();
  ASSERT_EQ(recs.size(), 2u);
  // The order of the log depends on the threads. Sorted as text, "s10.jsonl" comes before
  // "s3.jsonl", which is the order of want.
  std::sort(recs.begin(), recs.end(),
            [](const log::Record& a, const log::Record& b) { return LogCapture::Attr(a, "path") < LogCapture::Attr(b, "path"); });
  const std::pair<std::string, std::string> want[] = {
      {(root / "s10.jsonl").string(), "read failed"},
      {(root / "s3.jsonl").string(), "panic scanning session: bad file"},
  };
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(recs[i].level, log::Level::Warn);
    EXPECT_EQ(recs[i].msg, "reindex: failed to scan session");
    ASSERT_EQ(recs[i].attrs.size(), 3u);
    EXPECT_EQ(recs[i].attrs[0].key, "agent");
    EXPECT_EQ(recs[i].attrs[0].value, "Codex CLI");
    EXPECT_EQ(recs[i].attrs[1].key, "path");
    EXPECT_EQ(recs[i].attrs[1].value, want[i].first);
    EXPECT_EQ(recs[i].attrs[2].key, "error");
    EXPECT_EQ(recs[i].attrs[2].value, want[i].second);
  }

  // An absent reporter is accepted.
  auto again = ScanSessionsInParallel(root.string(), "Codex CLI", nullptr, scan);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 9u);
}

TEST(ScanSessionsInParallel, WorkerCount) {
  // The count is held between 1 and 12: 13 processors give 12, and 0 still gives one worker,
  // without which no file would be scanned.
  const std::pair<int, int> cases[] = {{32, 12}, {12, 12}, {13, 12}, {8, 8}, {2, 2}, {1, 1}, {0, 1}};
  for (auto [cores, want] : cases) EXPECT_EQ(ScanWorkerCount(cores), want) << cores;
}

}  // namespace
}  // namespace vellumark::kit
