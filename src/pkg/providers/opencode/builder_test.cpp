/*
 * Writes records into a temporary OpenCode database, reads them back as snapshots and checks the
 * session model built from them. The first test puts the record kinds, good and broken, into one
 * session and follows them through exchanges, messages, usage and raw lines. The second covers
 * which sessions get a label and what it falls back to, and the last checks the time format at its
 * limits.
 */
#include "pkg/providers/opencode/builder.h"

#include <gtest/gtest.h>

#include "pkg/providers/opencode/testutil_test.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::opencode {
namespace {

namespace schema = spi::schema;
using testing::TestEnv;
using testutil::TestDB;

// Loads one session through WithDatabase, as a snapshot that outlives the connection. If reading
// fails, the expectation reports the error text first and value() then throws, which ends the
// test.
SessionSnapshot Read(const std::string& id) {
  std::optional<SessionSnapshot> snap;
  core::Error err = WithDatabase([&](Database& db, const std::string&) {
    auto s = ReadSessionSnapshot(db, id);
    if (!s) return s.error();
    snap = std::move(*s);
    return core::Error();
  });
  EXPECT_FALSE(err) << err.Text();
  return snap.value();
}

// Flattens the exchanges into one list in order. The pointers lead into d, which has to outlive
// them.
std::vector<const schema::Message*> Messages(const schema::SessionData& d) {
  std::vector<const schema::Message*> out;
  for (const auto& e : *d.Exchanges) {
    for (const auto& m : *e.Messages) out.push_back(&m);
  }
  return out;
}

TEST(OpenCodeBuilder, EveryRecordKind) {
  TestEnv env;
  {
    // The block ends db's lifetime before Read opens the same database.
    TestDB db(testutil::DefaultDBPath(env));
    db.Session("ses_all", "/proj", 1714554187250, 1714554190000, TestDB::kNull, "", " 2.0.14 ");
    // Before any prompt: opens an exchange of its own.
    db.Message("ses_all", "r0", "assistant", 0,
               R"({"time":{"created":1714554187000},"content":[{"type":"text","text":"early"}]})");
    // Blank text with a file and an agent: the message consists of the attachment list alone, and
    // the label comes from the two names.
    db.Message("ses_all", "r1", "user", 1,
               R"({"time":{"created":1714554188000},"text":"  ","files":[{"name":"a.png","mime":"image/png"}],"agents":[{"name":"explore"}]})");
    db.Message("ses_all", "r2", "idle", 2, "{not json");
    // Part 1 is blank reasoning and gets skipped, part 2 has a later time than the record, and the
    // error becomes a message of its own after the parts.
    db.Message("ses_all", "r3", "assistant", 3,
               R"({"time":{"created":1714554189000},"model":{"id":"m-1"},"content":[)"
               R"({"type":"text","text":"hello"},{"type":"reasoning","text":" "},)"
               R"({"type":"tool","id":"call1","name":"Shell","state":{"status":"completed","input":{"command":"ls","workdir":"/proj"},"content":[{"type":"text","text":"a\nb"}],"metadata":{"exit":"0"}},"time":{"created":1714554189500}},)"
               R"({"type":"reasoning","text":"think"}],)"
               R"("error":{"message":"boom"},"tokens":{"input":10.7,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}})");
    // The document has no time, so the row's time in the last argument is used.
    db.Message("ses_all", "r4", "shell", 4,
               R"({"command":"make test","output":{"output":"ok\n\n","truncated":true},"exit":-1,"status":"timeout"})",
               1714554189100);
    db.Message("ses_all", "r5", "compaction", 5,
               R"({"status":"completed","summary":"S","model":{"id":"m-2"},"tokens":{"output":5}})");
    db.Message("ses_all", "r6", "compaction", 6, R"({"status":"pending","summary":"S","tokens":{"output":5}})");
    // A token count given as a string makes the whole record fail to decode, so its text is lost
    // from the messages too. It is still valid JSON, which the raw data check at the end relies
    // on.
    db.Message("ses_all", "r7", "assistant", 7, R"({"tokens":{"input":"12"},"content":[{"type":"text","text":"typed wrong"}]})");
    db.Message("ses_all", "r8", "user", 8, R"({"text":"second prompt"})");
    db.Message("ses_all", "r9", "agent-switched", 9, R"({})");
  }
  SessionSnapshot snap = Read("ses_all");
  auto session = ConvertSnapshot(&snap, "/fallback", false);
  ASSERT_TRUE(session.has_value());
  const schema::SessionData& d = *session->SessionData;
  EXPECT_EQ(d.Provider.ID, "opencode");
  EXPECT_EQ(d.Provider.Version, "2.0.14");
  EXPECT_EQ(d.CreatedAt, "2024-05-01T09:03:07.250Z");
  EXPECT_EQ(d.WorkspaceRoot, "/proj");
  EXPECT_EQ(d.Slug, kit::GenerateFilenameFromUserMessage("a.png @explore"));
  // r0 opens an exchange because nothing is open yet; r1, r4 and r8 are user turns. The assistant
  // record r3 joins r1 and the compaction r5 joins r4.
  ASSERT_EQ(d.Exchanges->size(), 4u);
  EXPECT_EQ((*d.Exchanges)[0].ExchangeID, "r0");
  EXPECT_EQ((*d.Exchanges)[1].ExchangeID, "r1");
  EXPECT_EQ((*d.Exchanges)[2].ExchangeID, "r4");
  EXPECT_EQ((*d.Exchanges)[3].ExchangeID, "r8");

  auto msgs = Messages(d);
  std::vector<std::string> ids;
  for (auto* m : msgs) ids.push_back(m->ID);
  // r3:1 is missing because that part is blank, yet the later parts keep their numbers. r2, r6, r7
  // and r9 leave no message: lifecycle, pending, undecodable and lifecycle again.
  EXPECT_EQ(ids, (std::vector<std::string>{"r0:0", "r1", "r3:0", "r3:2", "r3:3", "r3:error", "r4", "r5", "r8"}));

  const schema::Message& user = *msgs[1];
  ASSERT_EQ(user.Content.size(), 1u);
  EXPECT_EQ(user.Content[0].Text, "- Attached file: `a.png` (image/png)\n- Mentioned agent: `@explore`");

  // A later part time moves the timestamp forward for that part and after.
  EXPECT_EQ(msgs[2]->Timestamp, "2024-05-01T09:03:09.000Z");
  EXPECT_EQ(msgs[3]->Timestamp, "2024-05-01T09:03:09.500Z");
  EXPECT_EQ(msgs[4]->Timestamp, "2024-05-01T09:03:09.500Z");
  EXPECT_EQ(msgs[4]->Content[0].Type, "thinking");
  const schema::Message& tool = *msgs[3];
  ASSERT_TRUE(tool.Tool.has_value());
  EXPECT_EQ(tool.Tool->Type, "shell");
  EXPECT_EQ(tool.Model, "m-1");
  EXPECT_EQ(*tool.Tool->FormattedMarkdown,
            "\n```bash\nls\n```\n\nWorking directory: `/proj`\n\nResult:\n\n```text\na\nb\n```\n\nExit code: 0\n");
  // Usage only on the last message of the record, truncated.
  EXPECT_FALSE(msgs[4]->Usage.has_value());
  ASSERT_TRUE(msgs[5]->Usage.has_value());
  // 10.7 loses its fraction. One count above zero is enough for the usage to be kept.
  EXPECT_EQ(msgs[5]->Usage->InputTokens, 10);
  EXPECT_EQ(msgs[5]->Content[0].Text, "[error] boom");

  EXPECT_EQ(msgs[6]->Content.size(), 2u);
  EXPECT_EQ(msgs[6]->Content[0].Text, "User ran a shell command:\n\n```bash\nmake test\n```");
  EXPECT_EQ(msgs[6]->Content[1].Text,
            "Output:\n\n```text\nok\n```\n\n[Output truncated by OpenCode]\n\nExit code: -1\n\nTimed out.");
  // The record gives no reason, so the parentheses stay empty.
  EXPECT_EQ(msgs[7]->Content[0].Text, "Conversation compacted (). Summary:\n\nS");
  EXPECT_EQ(msgs[7]->Model, "m-2");
  EXPECT_EQ(msgs[7]->Usage->OutputTokens, 5);

  // Raw data: every row, the corrupted ones too, data embedded as JSON.
  const std::string& raw = session->RawData;
  size_t lines = std::count(raw.begin(), raw.end(), '\n');
  // One session row and the ten message rows r0 to r9, whether or not they became messages.
  EXPECT_EQ(lines, 11u);
  EXPECT_EQ(raw.substr(0, raw.find('\n')),
            R"({"table":"session_v2","row":{"id":"ses_all","parent_id":null,"directory":"/proj","title":"","version":" 2.0.14 ","time_created":1714554187250,"time_updated":1714554190000,"share_url":null}})");
  // Text that is not JSON is kept as a quoted string, while the wrongly typed record in the next
  // check is embedded as an object.
  EXPECT_NE(raw.find(R"("data":"{not json"})"), std::string::npos);
  EXPECT_NE(raw.find(R"("data":{"tokens":{"input":"12"},"content":[{"type":"text","text":"typed wrong"}]}})"),
            std::string::npos);
}

// Three sessions at the edge of having a label: an assistant record alone gives none, a shell
// command gives its trimmed text, and a file with a blank name gives "attachment".
TEST(OpenCodeBuilder, SessionsWithoutPromptAndShellOnly) {
  TestEnv env;
  {
    TestDB db(testutil::DefaultDBPath(env));
    db.Session("ses_noprompt", "", 1, 1);
    db.Message("ses_noprompt", "a", "assistant", 0, R"({"content":[{"type":"text","text":"x"}]})");
    // Zero times format to "", which the CreatedAt check below expects, and the empty directory
    // makes the fallback root apply.
    db.Session("ses_shell", "", 0, 0);
    db.Message("ses_shell", "s", "shell", 0, R"({"command":" ls ","exit":0,"output":{"output":")" +
                                                 std::string(25000, 'y') + R"("}})");
    db.Session("ses_file", "/p", 1, 1);
    db.Message("ses_file", "u", "user", 0, R"({"files":[{"name":" "}]})");
  }
  SessionSnapshot none = Read("ses_noprompt");
  EXPECT_FALSE(ConvertSnapshot(&none, "/fb", false).has_value());

  SessionSnapshot shell = Read("ses_shell");
  auto [d, label] = BuildSessionData(shell, "/fb");
  EXPECT_EQ(label, "ls");
  EXPECT_EQ(d.WorkspaceRoot, "/fb");
  EXPECT_EQ(d.CreatedAt, "");
  auto msgs = Messages(d);
  ASSERT_EQ(msgs.size(), 1u);
  const std::string& out = msgs[0]->Content[1].Text;
  // The 25000 characters written are cut to 20000, and the mark stands inside the fence, before
  // its closing line.
  EXPECT_NE(out.find(std::string(20000, 'y') + "\n… (output truncated)\n```"), std::string::npos);
  // Zero is a real exit code and must not be taken for a missing one.
  EXPECT_NE(out.find("Exit code: 0"), std::string::npos);

  SessionSnapshot file = Read("ses_file");
  auto [fd, flabel] = BuildSessionData(file, "/fb");
  EXPECT_EQ(flabel, "attachment");
  EXPECT_EQ(Messages(fd)[0]->Content[0].Text, "- Attached file: `(unnamed)`");
}

TEST(OpenCodeBuilder, FormatMillis) {
  // Covers zero and negative input, the first millisecond, a leap day, and the step from the last
  // millisecond of year 9999 to a five-digit year.
  const std::pair<int64_t, const char*> cases[] = {
      {0, ""},
      {-5, ""},
      {1, "1970-01-01T00:00:00.001Z"},
      {1714554187123, "2024-05-01T09:03:07.123Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(FormatMillis(ms), want) << ms;
}

}  // namespace
}  // namespace vellumark::providers::opencode
