// The fast record reader against the JSON tree decoder, and sessions built
// one job at a time against GetAgentChatSessions.
#include <gtest/gtest.h>

#include "pkg/providers/opencode/builder.h"
#include "pkg/providers/opencode/provider.h"
#include "pkg/providers/opencode/testutil_test.h"
#include "pkg/spi/schema/schema.h"
#include "testing/sessions.h"

namespace vellumark::providers::opencode {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;
using testutil::TestDB;

// Records whose reading may go wrong in a reader of its own: duplicates,
// nulls, number literals, escapes, wrong types, odd white space.
const std::vector<std::pair<std::string, std::string>> kRecords = {
    {"user", R"({"text":"first \u00e9\n\"q\"","files":[null,{"name":" a.go ","mime":"text/x-go"}],"agents":[{"name":"x"},null]})"},
    {"user", R"({"text":"dup","text":"later wins"})"},
    {"user", R"({"text":"nulled","text":null})"},
    {"user", R"( { "text" : "spaced" , "time" : { "created" : 1714554188000 } } )"},
    {"user", R"({"te\u0078t":"escaped key"})"},
    {"user", R"({"text":"bad time","time":{"created":1.5}})"},
    {"user", R"({"text":"exp time","time":{"created":1e3}})"},
    {"user", R"({"text":"wrong files","files":{"name":"x"}})"},
    {"user", R"({"text":"wrong item","files":["x"]})"},
    {"user", R"({"text":12})"},
    {"user", R"([1,2])"},
    {"user", R"(null)"},
    {"user", "{\"text\":\"bad utf8 \xff\xfe\"}"},
    {"shell", R"({"command":"ls","output":{"output":"a\n","truncated":true},"exit":-0,"status":"completed"})"},
    {"shell", R"({"command":"ls","exit":1.50,"status":"killed"})"},
    {"shell", R"({"command":"ls","exit":"3","output":{"truncated":"yes"}})"},
    {"assistant",
     R"({"model":{"id":"m"},"content":[null,{"type":"text","text":"t"},{"type":"tool","id":"c1","name":"shell",)"
     R"("state":{"status":"completed","input":{"command":"make","n":-0,"f":1.50,"big":123456789012345678901},)"
     R"("content":[{"type":"text","text":"out"},null,{"type":"file","uri":"file:///x","mime":"a/b"}],)"
     R"("metadata":{"exit":0,"exit":1}},"time":{"created":1714554189500}}],)"
     R"("tokens":{"input":10.7,"output":1e2,"reasoning":0,"cache":{"read":-0,"write":null}},"error":{"message":"boom","status":500}})"},
    {"assistant", R"({"content":[{"type":"tool","name":"read","state":{"status":"running","input":"partial"}}],"tokens":{"input":"12"}})"},
    {"assistant", R"({"content":[{"type":"tool","name":"read","state":{"input":{},"metadata":[1]}}]})"},
    {"assistant", R"({"content":[{"type":"text","text":"x"}],"tokens":{"input":1e400}})"},
    {"assistant", R"({"content":[{"type":"text","text":"x","time":null}],"error":null,"metadata":{"a":1},"agent":7})"},
    {"compaction", R"({"status":"completed","reason":"auto","summary":"S","tokens":{"output":5}})"},
};

// The position in kRecords gives the sequence number, the ID and the time: the third record is r2,
// at 1714554187002. The IDs start at r0 again with each call.
void WriteRecords(TestDB& db, const std::string& session) {
  int seq = 0;
  for (const auto& [type, data] : kRecords) {
    db.Message(session, "r" + std::to_string(seq), type, seq, data, 1714554187000 + seq);
    ++seq;
  }
}

// WithDatabase hands back only an error, so the snapshot leaves the callback through the optional.
// If the read fails, the error text is recorded first, and then value() throws on the empty
// optional, so no caller goes on with a made-up snapshot.
SessionSnapshot ReadSnapshot(const std::string& id, bool columns) {
  std::optional<SessionSnapshot> snap;
  core::Error err = WithDatabase([&](Database& db, const std::string&) {
    auto s = ReadSessionSnapshot(db, id, columns);
    if (!s) return s.error();
    snap = std::move(*s);
    return core::Error();
  });
  EXPECT_FALSE(err) << err.Text();
  return snap.value();
}

// Both sides start from the same snapshot and differ only in DataStrict, which decides the reader.
// A difference in the result therefore comes from the decoding and not from the database read.
TEST(OpenCodeReading, FastReaderAgreesWithTheTreeDecoder) {
  TestEnv env;
  {
    TestDB db(testutil::DefaultDBPath(env));
    db.Session("ses_fast", "/proj", 1714554187000, 1714554190000);
    WriteRecords(db, "ses_fast");
  }
  // The records are read in both column modes, because the two readers must agree in each of them.
  for (bool columns : {true, false}) {
    SessionSnapshot fast = ReadSnapshot("ses_fast", columns);
    // The same records without the strict check: the tree decoder reads
    // every one of them.
    SessionSnapshot tree = fast;
    // Counts the records that had passed the strict check before the flag is cleared.
    int strict = 0;
    for (MessageRecord& m : tree.Messages) {
      strict += m.DataStrict;
      m.DataStrict = false;
      m.Data = std::string(m.Data);  // unpadded
    }
    // If no record were strict, both sides would run the tree decoder and agree trivially. More
    // than 10 of the 22 records must have taken the fast road for the comparison to mean
    // something.
    EXPECT_GT(strict, 10) << "the fast reader must be exercised";
    auto a = BuildSessionData(fast, "/fallback");
    auto b = BuildSessionData(tree, "/fallback");
    EXPECT_EQ(a.second, b.second);
    // The encoded text is compared first because it shows what differs. The comparison of the
    // models below also covers whatever the encoding might not show.
    EXPECT_EQ(spi::schema::EncodeSessionData(a.first), spi::schema::EncodeSessionData(b.first)) << "columns " << columns;
    EXPECT_TRUE(a.first == b.first);
  }
}

// Five sessions are stored, four become jobs and three yield a session. The jobs must then deliver
// the same sessions in the same order as the call that builds everything at once.
TEST(OpenCodeReading, JobsBuildWhatGetAgentChatSessionsDelivers) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  {
    TestDB db(testutil::DefaultDBPath(env));
    db.Session("ses_a", project, 100, 110);
    WriteRecords(db, "ses_a");
    db.Session("ses_b", project, 200, 210);
    db.Message("ses_b", "b0", "shell", 0, R"({"command":"make"})");
    db.Session("ses_empty", project, 300, 310);  // nothing to build
    db.Message("ses_empty", "e0", "idle", 0, R"({})");
    db.Session("ses_late", project, 400, 410);  // the first prompt is unreadable, a later one is not
    db.Message("ses_late", "l0", "user", 0, R"({"text":"x","files":"bad"})");
    db.Message("ses_late", "l1", "user", 1, R"({"text":"later prompt"})");
    db.Session("ses_child", project, 500, 510, "ses_a");
    db.Message("ses_child", "c0", "user", 0, R"({"text":"child"})");
  }
  Provider p;
  auto sessions = p.GetAgentChatSessions(project, false, nullptr);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  // These are ses_a, ses_b and ses_late. ses_empty has nothing to build and ses_child has a
  // parent.
  ASSERT_EQ(sessions->size(), 3u);
  // The jobs are built with and without raw data; leaving it out must change nothing else in the
  // session.
  for (bool raw : {true, false}) {
    std::vector<std::pair<int, int>> steps;
    auto jobs = p.ListAgentChatSessionJobs(project, {.DebugRaw = false, .RawData = raw},
                                           [&](int done, int total) { steps.emplace_back(done, total); });
    ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
    // The total is 4, not 3: that ses_empty has nothing to deliver only shows when its job is
    // built, while ses_child never becomes a job.
    EXPECT_EQ(steps.back(), std::make_pair(4, 4));
    std::vector<spi::AgentChatSession> built;
    for (auto& job : *jobs) {
      // An empty result is the normal answer of a job with nothing to build, so it is skipped and
      // not counted as a failure.
      if (auto s = job.Build()) {
        EXPECT_EQ(s->SessionID, job.SessionID);
        built.push_back(std::move(*s));
      }
    }
    ASSERT_EQ(built.size(), sessions->size());
    // Comparing by index checks the order too, so a job list sorted differently from the eager
    // call would fail here.
    for (size_t i = 0; i < built.size(); ++i) {
      // The flag is passed on because jobs built without raw data cannot match the raw data of the
      // eager call.
      testing::ExpectSameSession(built[i], (*sessions)[i], raw);
    }
  }
}

// GetAgentChatSessions builds while it reads the rows; GetAgentChatSession
// builds from the whole snapshot. Both must give the same session and the
// same raw data to the byte, whatever the rows hold.
TEST(OpenCodeReading, RowByRowBuildMatchesTheSnapshot) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  {
    TestDB db(testutil::DefaultDBPath(env));
    // A column the provider does not know by name. The raw data must carry it all the same, as the
    // last assertion of this test checks.
    db.Exec("ALTER TABLE session_message ADD COLUMN note");
    // The title holds characters that some JSON encoders escape, so both roads must treat them
    // alike to give equal bytes.
    db.Session("ses_a", project, 100, 110, TestDB::kNull, "Title <&>");
    WriteRecords(db, "ses_a");
    db.Session("ses_b", project, 200, 210);
    // Valid JSON with line breaks and inner spaces: the raw data is expected to hold it compacted,
    // not copied as it stands.
    db.Message("ses_b", "b0", "user", 0, "{\n  \"text\": \"spaced <b>\",\n  \"files\": [ ]\n}");
    // From here on the data is not a usable record: plain text, SQL NULL, then an array where an
    // object belongs. Each row must still appear the same in both raw outputs.
    db.Message("ses_b", "b1", "user", 1, "not json at all");
    db.Message("ses_b", "b2", "shell", 2, TestDB::kNull);
    db.Message("ses_b", "b3", "assistant", 3, "[1, 2,\n3]");
    // SQLite lets a column hold values of differing types, and these rows use that: fractional and
    // quoted times, plain numbers as data, JSON stored as a blob, and text that is not valid
    // UTF-8. The note varies as well, between blob, text, NULL and number.
    db.Exec("INSERT INTO session_message (id, session_id, type, seq, time_created, time_updated, data, note)"
            " VALUES ('b4', 'ses_b', 'user', 4, 1.5, '7', 42, x'00ff'),"
            " ('b5', 'ses_b', 'user', 5, 3, 3, 2.5e3, 'a<b>&c'),"
            " ('b6', 'ses_b', 'user', 6, 3, 3, CAST('{\"text\":\"blob\"}' AS BLOB), NULL),"
            " ('b7', 'ses_b', 'user', 7, 3, 3, '{\"text\":\"bad \xff\"}', 1)");
    // A record time that is not a number: the listing skips the session.
    db.Session("ses_c", project, 300, 310);
    db.Exec("INSERT INTO session_message (id, session_id, type, seq, time_created, time_updated, data)"
            " VALUES ('c0', 'ses_c', 'user', 0, 3, 'later', '{\"text\":\"hidden\"}')");
  }
  Provider p;
  auto sessions = p.GetAgentChatSessions(project, false, nullptr);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  // ses_a and ses_b remain; ses_c is dropped for its unreadable time without failing the whole
  // listing.
  ASSERT_EQ(sessions->size(), 2u);
  for (const spi::AgentChatSession& got : *sessions) {
    // The single read goes through the snapshot and serves as the reference for the session built
    // row by row.
    auto want = p.GetAgentChatSession(project, got.SessionID, false);
    ASSERT_TRUE(want.ok() && *want) << got.SessionID;
    EXPECT_EQ(got.Slug, (*want)->Slug);
    EXPECT_EQ(got.CreatedAt, (*want)->CreatedAt);
    EXPECT_EQ(spi::schema::EncodeSessionData(*got.SessionData), spi::schema::EncodeSessionData(*(*want)->SessionData));
    // Compared as plain strings, so a difference in spacing, key order or number format is a
    // failure even where the JSON would mean the same.
    EXPECT_EQ(got.RawData, (*want)->RawData) << got.SessionID;
  }
  // With debug files the sessions take the snapshot road: the same ones.
  auto debug = p.GetAgentChatSessions(project, true, nullptr);
  ASSERT_TRUE(debug.ok()) << debug.error().Text();
  ASSERT_EQ(debug->size(), sessions->size());
  // The order must match as well, since the sessions are compared position by position.
  for (size_t i = 0; i < debug->size(); ++i) {
    EXPECT_EQ((*debug)[i].SessionID, (*sessions)[i].SessionID);
    EXPECT_EQ((*debug)[i].RawData, (*sessions)[i].RawData);
  }
  // Index 1 is ses_b, created after ses_a. Its first row shows three rules together: inner white
  // space is gone, `<b>` is not escaped, and the added column follows the data even when it is
  // null.
  EXPECT_NE((*sessions)[1].RawData.find(R"("data":{"text":"spaced <b>","files":[]},"note":null})"),
            std::string::npos)
      << (*sessions)[1].RawData;
}

}  // namespace
}  // namespace vellumark::providers::opencode
