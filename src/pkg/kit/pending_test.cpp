#include "pkg/kit/pending.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

namespace fs = std::filesystem;

// The records a settle pass is handed (name to content), answering
// `finished` for each.
std::map<std::string, std::string> SettleRecords(const fs::path& dir, const std::string& prefix, bool finished) {
  std::map<std::string, std::string> seen;
  SettlePendingRecords(dir.string(), prefix, [&](const std::string& name, const std::string& content) {
    seen[name] = content;
    return finished;
  });
  return seen;
}

// A record is handed over only once no living run holds it; it goes when
// its work is whole, and the folder of records with the last one.
TEST(PendingRecord, SettledOnlyOnceItsRunIsGone) {
  testing::TestEnv env;
  const fs::path dir = env.root() / "pending";
  std::optional<PendingRecord> live;
  {
    auto r = PendingRecord::Create(dir.string(), "copy-a.json", "{\"a\":1}");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    live.emplace(std::move(*r));
  }
  EXPECT_FALSE(PendingRecord::Create(dir.string(), "copy-a.json", "again").ok());
  // Another kind's record, and one whose writer died while writing it.
  testing::WriteFile(dir / "other-b.json", "{\"b\":2}");
  testing::WriteFile(dir / "copy-c.json", "{\"c\":");

  EXPECT_EQ(SettleRecords(dir, "copy-", false), (std::map<std::string, std::string>{{"copy-c.json", "{\"c\":"}}));
  live.reset();  // the run ends without finishing: its record stays
  EXPECT_EQ(SettleRecords(dir, "copy-", false),
            (std::map<std::string, std::string>{{"copy-a.json", "{\"a\":1}"}, {"copy-c.json", "{\"c\":"}}));
  EXPECT_TRUE(fs::exists(dir / "copy-a.json"));
  EXPECT_EQ(SettleRecords(dir, "copy-", true).size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "copy-a.json"));
  EXPECT_TRUE(fs::exists(dir / "other-b.json"));
  EXPECT_EQ(SettleRecords(dir, "other-", true).size(), 1u);
  EXPECT_FALSE(fs::exists(dir));

  // A record whose work is whole goes at once, and its folder with it.
  auto done = PendingRecord::Create(dir.string(), "copy-d.json", "{}");
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(testing::ReadFile(dir / "copy-d.json"), "{}");
  done->Done();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(SettleRecords(dir, "copy-", true).empty());
}

}  // namespace
}  // namespace vellumark::kit
