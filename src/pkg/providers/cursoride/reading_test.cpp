// The readers' exactness and limits: the strict decoding rules on values of
// unusual shape, session jobs that give what GetAgentChatSessions gives,
// databases locked past the busy time-out, a very large bubble, and the
// installation check's events.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/analytics/analytics.h"
#include "pkg/analytics/eventsink_test.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursoride/provider.h"
#include "pkg/providers/cursoride/transcript.h"
#include "pkg/providers/cursoride/testutil_test.h"
#include "testing/sessions.h"

namespace vellumark::providers::cursoride {
namespace {

using testutil::Bubble;
using testutil::EditorStore;
using testutil::Sqlite;

// Each case decodes one JSON text and compares either the re-encoded bubble or a piece of the
// error. Re-encoding makes the outcome visible as text: the unknown member of "plain" is gone, a
// missing type comes back as 0, and absent records such as thinking are left out instead of
// written as null.
TEST(Decoding, BubblesFollowTheStrictRules) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // the bubble re-encoded, or "error: <part of the message>"
  } cases[] = {
      {"plain", R"({"bubbleId":"b","type":2,"text":"hi","unknown":[1,{"x":2}]})", R"({"bubbleId":"b","type":2,"text":"hi"})"},
      {"later duplicate wins", R"({"bubbleId":"b","text":"x","text":"y"})", R"({"bubbleId":"b","type":0,"text":"y"})"},
      {"later null unsets", R"({"bubbleId":"b","text":"x","text":null})", R"({"bubbleId":"b","type":0,"text":""})"},
      {"wrong type overridden", R"({"bubbleId":"b","type":"1","type":2})", R"({"bubbleId":"b","type":2,"text":""})"},
      {"fraction in an integer", R"({"bubbleId":"b","type":1.0})", "error: number 1.0 into field type of type int64"},
      {"exponent in an integer", R"({"bubbleId":"b","type":1e0})", "error: number 1e0 into field type"},
      {"negative zero", R"({"bubbleId":"b","type":-0})", R"({"bubbleId":"b","type":0,"text":""})"},
      {"text as a number", R"({"bubbleId":"b","text":5})", "error: cannot unmarshal number into field text"},
      {"invalid UTF-8", "{\"bubbleId\":\"b\",\"text\":\"a\xff\xfe" "b\"}", "{\"bubbleId\":\"b\",\"type\":0,\"text\":\"a\xef\xbf\xbd\xef\xbf\xbd" "b\"}"},
      {"lone surrogate", R"({"bubbleId":"b","text":"a\ud800b"})", "{\"bubbleId\":\"b\",\"type\":0,\"text\":\"a\xef\xbf\xbd" "b\"}"},
      {"escaped key", R"({"bubbleId":"b","t\u0065xt":"k"})", R"({"bubbleId":"b","type":0,"text":"k"})"},
      {"null records stay absent", R"({"bubbleId":"b","thinking":null,"timingInfo":null,"toolFormerData":null})",
       R"({"bubbleId":"b","type":0,"text":""})"},
      {"thinking as text", R"({"bubbleId":"b","thinking":"x"})", "error: cannot unmarshal string into field thinking"},
      {"timing numbers", R"({"bubbleId":"b","timingInfo":{"clientStartTime":1700000000000,"clientEndTime":2.5e3}})",
       R"({"bubbleId":"b","type":0,"text":"","timingInfo":{"clientStartTime":1700000000000,"clientEndTime":2500}})"},
      {"duplicate nested member", R"({"bubbleId":"b","modelInfo":{"modelName":"a","modelName":"b"}})",
       R"({"bubbleId":"b","type":0,"text":"","modelInfo":{"modelName":"b"}})"},
      {"tool with free map",
       R"({"bubbleId":"b","toolFormerData":{"tool":5,"name":"x","additionalData":{"z":[1,{"n":null}],"a":true}}})",
       R"({"bubbleId":"b","type":0,"text":"","toolFormerData":{"tool":5,"name":"x","additionalData":{"a":true,"z":[1,{"n":null}]}}})"},
      {"free map of another type", R"({"bubbleId":"b","toolFormerData":{"additionalData":[1]}})",
       "error: cannot unmarshal array into field additionalData"},
      {"not an object", R"(["b"])", "error: cannot unmarshal array"},
      {"malformed", R"({"bubbleId":"b",)", "error: "},
      {"trailing content", R"({"bubbleId":"b"} {})", "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = DecodeConversation(c.json);
    // The prefix in `want` selects the branch, so an expected bubble must never begin with "error:
    // ". Those are 7 characters, hence the substr(7) below that leaves only the message part to
    // look for.
    if (c.want.rfind("error: ", 0) == 0) {
      // The dereference in the failure message is evaluated only when the assertion fails, which
      // is when a decoded bubble exists.
      ASSERT_FALSE(b.ok()) << EncodeConversation(*b);
      // For "malformed" and "trailing content" the part to find is empty, and an empty string is
      // found in any text: those two cases demand an error but leave its wording open.
      EXPECT_NE(b.error().Text().find(c.want.substr(7)), std::string::npos) << b.error().Text();
    } else {
      ASSERT_TRUE(b.ok()) << b.error().Text();
      // The comparison is on exact text, so it also fixes the member order and number form: a
      // clientEndTime of 2.5e3 has to come back as 2500.
      EXPECT_EQ(EncodeConversation(*b), c.want);
    }
  }
}

TEST(Decoding, FreeMapsKeepWhatTheGenericTreeKeeps) {
  // Number literals ("-0" too), duplicate members and deep nesting in a
  // tool's free map read back as the generic JSON tree reads them.
  std::string deep;
  // Builds 700 empty arrays nested in each other, to push the map past what a reader limited to
  // shallow values would handle.
  for (int i = 0; i < 700; ++i) deep += "[";
  for (int i = 0; i < 700; ++i) deep += "]";
  // The literals are ones that a trip through a number type would alter: 1.50 would lose its zero,
  // and 12345678901234567890 is above the int64 maximum of 9223372036854775807. The same text goes
  // into the bubble and, alone, into the generic parser, so the expectation is computed and not
  // written by hand.
  const std::string map = R"({"f":1.50,"big":12345678901234567890,"neg":-7,"d":1,"d":2,"deep":)" + deep + "}";
  auto b = DecodeConversation(R"({"bubbleId":"b","toolFormerData":{"name":"t","additionalData":)" + map + "}}");
  ASSERT_TRUE(b.ok()) << b.error().Text();
  auto want = encoding::Parse(map);
  ASSERT_TRUE(want.ok());
  const encoding::Value& got = b->ToolFormerData->AdditionalData;
  // Must stop the test on a mismatch, since the loop below indexes both maps by the same position.
  ASSERT_EQ(got.Size(), want->Size());
  // Comparing by position checks the member order as well as the keys. Number literals are
  // compared as text here, so 1.50 and 1.5 would count as different.
  for (size_t i = 0; i < got.Size(); ++i) {
    const auto& [k, v] = got.AsObject()[i];
    EXPECT_EQ(k, want->AsObject()[i].first);
    if (v.IsNumber()) { EXPECT_EQ(v.NumberText(), want->AsObject()[i].second.NumberText()) << k; }
  }
  // Covers what the loop passes over: the contents of "deep", of which the loop checks only the
  // key.
  EXPECT_EQ(encoding::Encode(got), encoding::Encode(*want));
  // Shallow maps, which the direct reader takes: a 0 keeps its sign.
  for (const std::string shallow : {R"({"nz":-0,"z":[0,-0,-0.0],"n":0,"big":18446744073709551615})",
                                    R"({"n":0,"list":[1,-2,{"a":-0}],"s":"project-0"})", R"({"i":-12,"b":false})"}) {
    SCOPED_TRACE(shallow);
    auto sb = DecodeConversation(R"({"bubbleId":"b","toolFormerData":{"name":"t","additionalData":)" + shallow + "}}");
    ASSERT_TRUE(sb.ok()) << sb.error().Text();
    auto tree = encoding::Parse(shallow);
    ASSERT_TRUE(tree.ok());
    // Comparing encoded text is what makes the sign visible: as numbers -0 and 0 are equal, as
    // text they differ.
    EXPECT_EQ(encoding::Encode(sb->ToolFormerData->AdditionalData), encoding::Encode(*tree));
  }

  // A composer whose createdAt is text is undecodable; a header page of
  // headers decodes in order, "type" as a number only.
  EXPECT_FALSE(DecodeComposerData(R"({"composerId":"c","createdAt":"1"})").ok());
  // The second header has no type and still decodes; only a type of the wrong kind, as in the page
  // further down, fails the whole page.
  auto page = DecodeHeaderPage(R"([{"bubbleId":"a","type":1},{"bubbleId":"b","grouping":{"isRenderable":true}}])");
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 2u);
  EXPECT_TRUE(page->at(1).Grouping->IsRenderable);
  EXPECT_FALSE(DecodeHeaderPage(R"([{"bubbleId":"a","type":"1"}])").ok());
  // A null page is an error, unlike a null member of a bubble, which merely counts as absent.
  EXPECT_FALSE(DecodeHeaderPage("null").ok());
}

// `env` has to stay declared before `store`: members are initialised in declaration order, and the
// store is built from the environment's home directory. Project() resolves symbolic links, so the
// tests register and query the project under one and the same spelling.
struct Reading : ::testing::Test {
  testing::TestEnv env;
  EditorStore store{env.home()};
  std::string Project() { return std::filesystem::canonical(env.project()).string(); }
};

TEST_F(Reading, SessionJobsGiveTheProjectSessions) {
  const std::string ws = store.AddFolder("ws1", Project());
  store.AddHeaders("b-new", {{"u", 1, "fix the parser"}, {"a", 2, "done"}}, 1700000000000, 2);
  store.AddInline("a-old", {{"u1", 1, "old style"}, {"a1", 2, "reply"}});
  store.Global("composerData:c-empty", "{\"composerId\":\"c-empty\",\"createdAt\":1}");
  // Headers whose bubbles are not stored (yet), or not the ones stored: no
  // conversation either.
  store.Global("composerData:d-unstored",
               "{\"composerId\":\"d-unstored\",\"createdAt\":1,\"fullConversationHeadersOnly\":[{\"bubbleId\":\"x\"}]}");
  // The header names bubble x while only y is stored below, so there are rows for this composer
  // but none that its header list refers to.
  store.Global("composerData:e-other",
               "{\"composerId\":\"e-other\",\"createdAt\":1,\"fullConversationHeadersOnly\":[{\"bubbleId\":\"x\"}]}");
  store.Global("bubbleId:e-other:y", Bubble{"y", 1, "not named"}.Json());
  // Five composers are listed and only b-new and a-old have stored bubbles that belong to their
  // conversation. This gives the two numbers checked below: 2 sessions, but 5 progress steps.
  store.List(ws, {"b-new", "a-old", "c-empty", "d-unstored", "e-other"});
  Provider p;
  auto sessions = p.GetAgentChatSessions(Project(), false, nullptr);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  ASSERT_EQ(sessions->size(), 2u);
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "with raw data" : "without raw data");
    std::vector<std::pair<int, int>> steps;
    auto jobs = p.ListAgentChatSessionJobs(Project(), {.DebugRaw = false, .RawData = raw},
                                           [&](int done, int total) { steps.emplace_back(done, total); });
    ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
    ASSERT_EQ(jobs->size(), sessions->size());
    // Progress counts the listed composers, not the resulting jobs: the three that yield no job
    // still advance it. It is checked before the first Build, so all steps must have come from the
    // listing itself.
    EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
    // Jobs are matched to sessions by index, so the listing must keep the order of
    // GetAgentChatSessions as well as its content.
    for (size_t i = 0; i < jobs->size(); ++i) {
      const auto& want = sessions->at(i);
      EXPECT_EQ((*jobs)[i].SessionID, want.SessionID);
      EXPECT_GT((*jobs)[i].Weight, 0);
      auto got = (*jobs)[i].Build();
      ASSERT_TRUE(got.has_value());
      testing::ExpectSameSession(*got, want, raw);
    }
  }
  // The project of another workspace's path has nothing to list.
  auto none = p.ListAgentChatSessionJobs(env.root().string(), {}, nullptr);
  // A directory without a workspace gives an error, not an empty list.
  EXPECT_FALSE(none.ok());
}

// Holds a database's lock from another connection for the test's scope.
class Locker {
 public:
  // `sql` must open a transaction and leave it open: the lock lasts as long as that transaction,
  // and the destructor rolls it back.
  Locker(const std::string& path, const char* sql) : db_(path) { db_.Exec(sql); }
  ~Locker() {
    // Destructors are noexcept by default, so an exception leaving this one would end the whole
    // test program.
    try {
      db_.Exec("ROLLBACK");
    } catch (...) {
    }
  }

 private:
  Sqlite db_;
};

TEST_F(Reading, LockedDatabasesFailTheCallAndWriteNothing) {
  auto prev = databaseBusyTimeout;
  // Each call against a held lock waits this long before it gives up; 50 ms keeps the test short.
  databaseBusyTimeout = std::chrono::milliseconds(50);
  const std::string ws = store.AddFolder("ws1", Project());
  store.AddHeaders("c1", {{"u", 1, "hello"}, {"a", 2, "there"}});
  store.List(ws, {"c1"});
  Provider p;
  {
    // A writer holding the exclusive lock of a rollback-journal database
    // keeps every reader out.
    Locker lock(store.GlobalDB(), "BEGIN EXCLUSIVE; DELETE FROM cursorDiskKV WHERE key = 'composerData:c1'");
    auto sessions = p.GetAgentChatSessions(Project(), false, nullptr);
    ASSERT_FALSE(sessions.ok());
    EXPECT_NE(sessions.error().Text().find("database is locked"), std::string::npos) << sessions.error().Text();
    auto one = p.GetAgentChatSession(Project(), "c1", false);
    EXPECT_FALSE(one.ok());
    auto check = p.Check("");
    EXPECT_FALSE(check.Success);
    EXPECT_NE(check.ErrorMessage.find("database is locked"), std::string::npos) << check.ErrorMessage;
  }
  // Once the lock is gone the same calls read the store as it was.
  auto sessions = p.GetAgentChatSessions(Project(), false, nullptr);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  // The locker's DELETE of c1 was rolled back with its transaction, so the composer is there
  // again.
  EXPECT_EQ(sessions->size(), 1u);

  // The resume writer meets another writer of a write-ahead-log database.
  Sqlite(store.GlobalDB()).Exec("PRAGMA journal_mode=WAL");
  spi::schema::SessionData s;
  s.SessionID = "src";
  s.WorkspaceRoot = Project();
  spi::schema::Message u;
  u.Role = "user";
  u.Content = {{"text", "resume me"}};
  spi::schema::Exchange ex;
  ex.Messages = std::vector<spi::schema::Message>{u};
  s.Exchanges = std::vector<spi::schema::Exchange>{ex};
  // Counted before the lock is taken, as the baseline for the check that the failed resume added
  // no composer or bubble row.
  const int64_t rows = Sqlite(store.GlobalDB()).Count("SELECT count(*) FROM cursorDiskKV");
  {
    // With a write-ahead log, readers carry on beside a writer but a second writer is refused, so
    // it is the resume's need to write that fails here.
    Locker lock(store.GlobalDB(), "BEGIN IMMEDIATE; INSERT INTO ItemTable VALUES ('held', '1')");
    auto rec = p.ReconstructSession(s, {});
    ASSERT_FALSE(rec.ok());
    EXPECT_NE(rec.error().Text().find("database is locked"), std::string::npos) << rec.error().Text();
  }
  EXPECT_EQ(Sqlite(store.GlobalDB()).Count("SELECT count(*) FROM cursorDiskKV"), rows);
  // Zero proves two things: the locker's "held" row was rolled back, and the resume left no
  // header, project or membership value behind.
  EXPECT_EQ(Sqlite(store.GlobalDB()).Count("SELECT count(*) FROM ItemTable"), 0);
  databaseBusyTimeout = prev;
}

TEST_F(Reading, AFiftyMegabyteBubbleIsReadWhole) {
  const std::string ws = store.AddFolder("ws1", Project());
  std::string big(50u << 20, 'x');
  // Puts a newline at index 0 and then at every 4096th byte, so the text starts with "\nx" and
  // consists of many lines.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  store.AddHeaders("big", {{"u", 1, "summarise this", ""}, {"a", 2, big, ""}});
  store.AddHeaders("small", {{"u", 1, "and this", ""}, {"a", 2, "ok", ""}});
  store.List(ws, {"big", "small"});
  // Releases the test's own 50 MB copy before the readers load theirs.
  big.clear();
  big.shrink_to_fit();
  Provider p;
  auto jobs = p.ListAgentChatSessionJobs(Project(), {.DebugRaw = false, .RawData = false}, nullptr);
  ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 2u);
  auto s = (*jobs)[0].Build();
  ASSERT_TRUE(s.has_value());
  const auto& msgs = *s->SessionData->Exchanges->at(0).Messages;
  ASSERT_EQ(msgs.size(), 2u);
  // The exact size, 50 * 1048576 = 52428800 bytes, shows that nothing was cut; the next check
  // shows that the leading newline was not trimmed either.
  EXPECT_EQ(msgs[1].Content.at(0).Text.size(), size_t{50} << 20);
  EXPECT_EQ(msgs[1].Content.at(0).Text.substr(0, 2), "\nx");
  auto small = (*jobs)[1].Build();
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->SessionID, "small");
}

using analytics::testsink::EventSink;
using analytics::testsink::Prop;

// The cases share one store and run in table order, each setup changing the database for good:
// first readable, then overwritten with 4096 bytes that are not SQLite, then removed. A case that
// needs a readable database has to come before the other two.
TEST_F(Reading, CheckSendsTheInstallEvents) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string event, error_type, location;
  } cases[] = {
      {"readable", [] {}, "ext_check_install_success", "<absent>", store.GlobalDB()},
      {"not SQLite", [&] { testing::WriteFile(store.GlobalDB(), std::string(4096, 'x')); }, "ext_check_install_failed",
       "unknown", store.GlobalDB()},
      {"missing", [&] { std::filesystem::remove(store.GlobalDB()); }, "ext_check_install_failed", "not_found",
       "<absent>"},
  };
  Provider p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // A new sink for each case, so the count of one event below covers this check alone.
    EventSink sink;
    auto r = p.Check("");
    auto events = sink.Flush();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Find("event")->AsString(), c.event);
    EXPECT_EQ(Prop(events[0], "provider"), "cursoride");
    EXPECT_EQ(Prop(events[0], "custom_command"), "false");
    EXPECT_EQ(Prop(events[0], "location"), c.location);
    EXPECT_EQ(Prop(events[0], "error_type"), c.error_type);
    EXPECT_EQ(r.Success, c.event == "ext_check_install_success");
    if (!r.Success) {
      // The result's message carries a prefix that the event omits: for "a: b: c" the event must
      // hold "b: c", the text after the first ": ".
      EXPECT_EQ(Prop(events[0], "error_message"), r.ErrorMessage.substr(r.ErrorMessage.find(": ") + 2));
    }
  }
}

}  // namespace
}  // namespace vellumark::providers::cursoride
