// One session's rows as the store holds them, read in one transaction.
#include "pkg/providers/opencode/transcript.h"

#include <gtest/gtest.h>

#include <optional>

#include "pkg/encoding/json.h"
#include "pkg/providers/opencode/store.h"
#include "pkg/providers/opencode/testutil_test.h"

namespace vellumark::providers::opencode {
namespace {

using testing::TestEnv;
using testutil::TestDB;

// Covers the three kinds of data a row can hold (text that is not JSON, NULL, and JSON with extra
// spaces) and the look-up of an unknown session.
TEST(OpenCodeTranscript, SnapshotKeepsEveryRowAsStored) {
  TestEnv env;
  {
    TestDB db(testutil::DefaultDBPath(env));
    db.Run("INSERT INTO session_v2 (id, parent_id, directory, title, version, time_created, time_updated, share_url)"
           " VALUES ('ses_a', NULL, '/p', NULL, '2.1', 1700000000123.9, 5, 'x')",
           {});
    // Inserted before m1 but with the higher seq, so the checks on Messages[0] and Messages[1]
    // also prove the ordering by seq.
    db.Message("ses_a", "m2", "assistant", 2, R"({"b": 1.50, "a":"<&>"})");
    db.Message("ses_a", "m1", "user", 1, "not json");
    // NULL is not text, so the reader sets DataColumn to -1 and RowObject must give null.
    db.Run("UPDATE session_message SET data = NULL WHERE id = 'm2'", {});
    // The two spaces after the colon make the document valid but not compact, which forces
    // DataCompact to be filled.
    db.Message("ses_a", "m3", "user", 3, R"({"text":  "x"})");
  }
  std::optional<SessionSnapshot> snap, none;
  core::Error err = WithDatabase([&](Database& db, const std::string&) {
    auto s = ReadSessionSnapshot(db, "ses_a");
    if (!s) return s.error();
    snap = std::move(*s);
    auto n = ReadSessionSnapshot(db, "ses_missing");
    if (!n) return n.error();
    none = std::move(*n);
    return core::Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(none.has_value());
  ASSERT_TRUE(snap.has_value());
  // The stored 1700000000123.9 loses its fraction in the field, while the row object below must
  // still show it in full.
  EXPECT_EQ(snap->Session.TimeCreated, 1700000000123);
  EXPECT_EQ(snap->Session.Title, "");
  EXPECT_EQ(snap->Session.Version, "2.1");
  EXPECT_EQ(encoding::Encode(RowObject(snap->Session)),
            R"({"id":"ses_a","parent_id":null,"directory":"/p","title":null,"version":"2.1","time_created":1700000000123.9,"time_updated":5,"share_url":"x"})");
  ASSERT_EQ(snap->Messages.size(), 3u);
  EXPECT_EQ(snap->Messages[0].ID, "m1");
  EXPECT_EQ(snap->Messages[0].Data, "not json");
  EXPECT_FALSE(snap->Messages[0].DataIsJSON);
  EXPECT_EQ(RowObject(snap->Messages[0]).Find("data")->AsString(), "not json");
  EXPECT_TRUE(RowObject(snap->Messages[1]).Find("data")->IsNull());
  EXPECT_TRUE(snap->Messages[2].DataIsJSON);
  EXPECT_EQ(snap->Messages[2].DataCompact, R"({"text":"x"})");
  EXPECT_EQ(snap->Messages[2].Seq, 3);
}

}  // namespace
}  // namespace vellumark::providers::opencode
