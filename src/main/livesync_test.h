// What a live save must agree with: the history file that `watch` wrote is
// the one `sync` writes, byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark::testing {

// Base name -> content of every file in a history directory.
inline std::map<std::string, std::string> HistoryFiles(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out[e.path().filename().string()] = ReadFile(e.path());
  }
  return out;
}

// After one session was saved live into the project's history: `sync`
// finds it up to date and leaves it as it is, and a `sync` into another
// directory writes the same bytes.
inline void ExpectSyncAgreesWithLiveSave(TestEnv& env, const std::string& provider) {
  const std::filesystem::path history = env.project() / ".vellumark/history";
  auto live = HistoryFiles(history);
  ASSERT_EQ(live.size(), 1u);

  auto again = RunCLI(env, {"sync", provider, "--no-cloud-sync"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(Contains(again.out, "1 session up to date")) << again.out;
  EXPECT_EQ(HistoryFiles(history), live) << "sync rewrote what watch saved";

  const std::filesystem::path fresh = env.root() / "fresh";
  auto other = RunCLI(env, {"sync", provider, "--no-cloud-sync", "--output-dir", fresh.string()});
  ASSERT_EQ(other.status, 0) << other.out << other.err;
  auto synced = HistoryFiles(fresh);
  ASSERT_EQ(synced.count(live.begin()->first), 1u) << live.begin()->first;
  EXPECT_EQ(FirstDifference(live.begin()->second, synced[live.begin()->first]), "");
}

}  // namespace vellumark::testing
