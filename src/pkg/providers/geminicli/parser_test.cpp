// The chat reader: file names, content shapes, merging of a session's files,
// warm-up trimming, logs.json, and chat files that are broken or of the
// wrong shape (skipped, never failing the listing).
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/providers/geminicli/parser.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/store.h"
#include "testing/testenv.h"

namespace vellumark::providers::geminicli {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// Pins how a short id is cut from a chat file name. A tail of eight hex digits is returned in the
// case it was written in, so 3FA2B7C1 stays upper case. Any other tail falls back to the first
// eight characters after "session-": the xyz row gives "2025-09-", and "abc" comes back whole
// because it is shorter. The ".json" ending is matched by case, so ".JSON" yields nothing.
TEST(ChatFileNameTest, ShortID) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"session-2025-09-18T10-15-3fa2b7c1.json", "3fa2b7c1"},
      {"session-2025-09-18T10-15-3FA2B7C1.json", "3FA2B7C1"},
      {"session-2025-09-18T10-15-xyz.json", "2025-09-"},
      {"session-abc.json", "abc"},
      {"session-.json", ""},
      {"notes.json", ""},
      {"session-2025-09-18T10-15-3fa2b7c1.JSON", ""},
      {"session-2025-09-18T10-15-3fa2b7c1.jsonl", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractSessionIDFromFilename(c.name), c.want) << c.name;
  // The two name checks must not overlap: a .jsonl name gives no short id in the table above and
  // is recognised only here, so such a file can be counted but never grouped.
  EXPECT_TRUE(IsJSONLChatFileName("session-2026-04-23T12-52-0ab84937.jsonl"));
  EXPECT_FALSE(IsJSONLChatFileName("session-2026-04-23T12-52-0ab84937.json"));
}

// Decoding takes the text where there is one and falls back to JSON where there is none. Array
// parts are joined by a newline, with null and empty parts dropped, so "a" and "b" around an
// inlineData part become "a\nb". An array without text comes back exactly as written, line breaks
// included, whereas an object without text is encoded again with sorted keys and with <, & and >
// escaped.
TEST(ContentTest, DecodeContentShapes) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"", ""},
      {"null", ""},
      {R"("plain \u003ctext\u003e")", "plain <text>"},
      {R"([{"text":"a"},{"inlineData":{}},{"text":"b"}])", "a\nb"},
      {R"([{"text":"a"},null,{"text":""}])", "a"},
      {R"([{"x":1}])", R"([{"x":1}])"},
      {"[\n  1,\n  2\n]", "[\n  1,\n  2\n]"},
      {R"({"text":"t"})", "t"},
      {R"({"z":"<&>","a":[1,2],"t":"\u2028"})", R"({"a":[1,2],"t":"\u2028","z":"\u003c\u0026\u003e"})"},
      {"{}", "{}"},
      {"42", "42"},
      {"true", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeContent(c.raw), c.want) << c.raw;
}

// A non-empty fileDiff wins over output, and an empty one lets output through. A plain string is
// its own display; null, arrays, numbers and objects with neither key give an empty string, not an
// error.
TEST(ContentTest, ResultDisplayString) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"", ""},
      {"null", ""},
      {R"("Listed 5 item(s).")", "Listed 5 item(s)."},
      {R"({"fileDiff":"@@ -1 +1 @@","output":"o"})", "@@ -1 +1 @@"},
      {R"({"fileDiff":"","output":"o"})", "o"},
      {R"({"other":"x"})", ""},
      {R"(["a"])", ""},
      {"7", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultDisplayString(c.raw), c.want) << c.raw;
}

TEST(ParseTest, KeysMatchWithoutCaseAndContentKeepsItsShape) {
  // The exact key stands between two case variants, so neither a first-wins nor a last-wins rule
  // could produce "exact".
  auto s = ParseSessionJSON(R"({"SESSIONID":"upper","sessionId":"exact","SessionID":"later-fold",
    "messages":[{"ID":"m1","Type":"user","content":[ {"text":"hi"} ],"tokens":{"input":3,"TOTAL":4}}]})");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->ID, "exact");  // an exact key wins over case-insensitive ones
  ASSERT_TRUE(s->HasMessages());
  const auto& m = (*s->Messages)[0];
  EXPECT_EQ(m.ID, "m1");
  EXPECT_EQ(m.Type, "user");
  EXPECT_EQ(m.Content, R"([{"text":"hi"}])");  // compact JSON of the value
  ASSERT_TRUE(m.Tokens.has_value());
  EXPECT_EQ(m.Tokens->Input, 3);
  EXPECT_EQ(m.Tokens->Total, 4);
  // Content holds the JSON of the value, not its text; MsgContent decodes it, which is why the
  // same message compares as an array above and as "hi" here.
  EXPECT_EQ(MsgContent(m), "hi");
}

TEST(ParseTest, BrokenAndWrongTypedFilesAreRefused) {
  // The error texts reach the log and the skipped-file warning as they are.
  std::string deep;  // a map nested past the decoder's limit
  // Braces are balanced, 520 opened and 520 closed around a 1, so the nesting depth is the only
  // ground for refusing this text.
  for (int i = 0; i < 520; ++i) deep += R"({"a":)";
  deep += "1" + std::string(520, '}');
  // Syntax errors carry the JSON parser's own message, type errors name the innermost field and
  // the type it wanted. The field is named as the record spells it, so the key "Input" is reported
  // as input. An integer field refuses a number written as a float even when its value is whole:
  // 1.50e1 is 15 and is reported as 15.0. 9223372036854775808 is one more than an int64 can hold.
  // For the root array there is no field to name, hence the two spaces in "into field  of type".
  const struct {
    std::string text, err;
  } bad[] = {
      {"not json", R"(failed to parse JSON: Problem while parsing an atom starting with the letter 'n')"},
      {R"({"sessionId":"abc","messages":[{"id":"1","type":"user","content":"hi"})", R"(failed to parse JSON: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.)"},  // truncated mid-write
      {R"({"sessionId":"abc","messages":{"id":"1"}})", R"(failed to parse JSON: json: cannot unmarshal object into field messages of type []GeminiMessage)"},
      {R"({"sessionId":"abc","messages":[{"id":"1","toolCalls":"nope"}]})", R"(failed to parse JSON: json: cannot unmarshal string into field toolCalls of type []GeminiToolCall)"},
      {R"({"sessionId":"abc","messages":[{"id":"1","tokens":{"input":"3"}}]})", R"(failed to parse JSON: json: cannot unmarshal string into field input of type int64)"},
      {R"({"sessionId":"abc","messages":[{"id":"1","tokens":{"input":1.5}}]})", R"(failed to parse JSON: json: cannot unmarshal number 1.5 into field input of type int64)"},
      {R"({"sessionId":"abc","messages":[{"id":"1","tokens":{"Input":1.50e1}}]})", R"(failed to parse JSON: json: cannot unmarshal number 15.0 into field input of type int64)"},
      {R"({"sessionId":"abc","messages":[{"id":"1","tokens":{"input":9223372036854775808}}]})", R"(failed to parse JSON: json: cannot unmarshal number 9223372036854775808 into field input of type int64)"},
      {R"({"sessionId":"abc","messages":[{"id":"1","toolCalls":[{"renderOutputAsMarkdown":1}]}]})", R"(failed to parse JSON: json: cannot unmarshal number into field renderOutputAsMarkdown of type bool)"},
      {R"({"sessionId":"abc","messages":[{"id":"1","toolCalls":[{"args":[1]}]}]})", R"(failed to parse JSON: json: cannot unmarshal array into field args of type map[string]interface {})"},
      {R"({"sessionId":"abc","messages":[{"id":"1","toolCalls":[{"result":[{"functionResponse":{"response":)" + deep + "}}]}]}]}", R"(failed to parse JSON: json: exceeded max depth)"},
      {R"({"sessionId":"abc","messages":[{"thoughts":[{"subject":{}}]}]})", R"(failed to parse JSON: json: cannot unmarshal object into field subject of type string)"},
      {R"({"sessionId":7})", R"(failed to parse JSON: json: cannot unmarshal number into field sessionId of type string)"},
      {R"({"sessionId":"abc"} trailing)", R"(failed to parse JSON: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.)"},
      {R"([1,2])", R"(failed to parse JSON: json: cannot unmarshal array into field  of type GeminiSession)"},
  };
  for (const auto& c : bad) {
    auto s = ParseSessionJSON(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    // Only the first 80 characters label a mismatch, as the deeply nested row is over 3000
    // characters long.
    EXPECT_EQ(s.error().Text(), c.err) << c.text.substr(0, 80);
  }
  // A chat file bigger than a whole read may hold (here sparse: no disk
  // used) is refused with a clear error instead of exhausting memory.
  testing::TempDir tmp;
  const auto huge_path = tmp.path() / "session-huge.json";
  // A complete, valid chat is written first and then stretched to 1073741825 bytes, one more than
  // 1 GiB. The error text must therefore speak of the size, not of the JSON.
  testing::WriteFile(huge_path, R"({"sessionId":"abc","messages":[]})");
  std::filesystem::resize_file(huge_path, (size_t{1} << 30) + 1);
  auto huge = ParseSessionFile(huge_path.string());
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().Text().find("file too large"), std::string::npos) << huge.error().Text();
  // Invalid UTF-8 is replaced, not refused; so is an escaped surrogate
  // without its partner (text cut inside a pair), alone or with bad bytes.
  auto s = ParseSessionJSON("{\"sessionId\":\"a\xff" "b\"}");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The literal is split before
  // the b because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(s->ID, "a\xEF\xBF\xBD" "b");
  for (std::string text : {R"({"sessionId":"x","messages":[{"id":"1","type":"gemini","content":"cut \ud83d"}]})",
                           "{\"sessionId\":\"x\xff\",\"messages\":[{\"id\":\"1\",\"type\":\"gemini\",\"content\":\"cut \\ud83d\"}]}"}) {
    auto cut = ParseSessionJSON(text);
    ASSERT_TRUE(cut.ok()) << text << ": " << cut.error().Text();
    ASSERT_EQ(cut->Messages->size(), 1u);
    EXPECT_EQ(MsgContent((*cut->Messages)[0]), "cut \xEF\xBF\xBD");
  }
  // Numbers beyond 64 bits are read as the generic parser reads them,
  // instead of costing the whole chat; a malformed number still does.
  auto big = ParseSessionJSON(
      R"({"sessionId":"x","messages":[{"id":"1","type":"gemini","content":"big",)"
      R"("toolCalls":[{"id":"t","args":{"n":1e999,"i":[-1234567890123456789012345]}}]}]})");
  ASSERT_TRUE(big.ok()) << big.error().Text();
  ASSERT_EQ(big->Messages->size(), 1u);
  EXPECT_EQ(MsgContent((*big->Messages)[0]), "big");
  ASSERT_EQ((*big->Messages)[0].ToolCalls->size(), 1u);
  // The expected value goes through the generic parser and both sides are encoded before
  // comparing, so the test demands agreement between the two readers without fixing how 1e999 or
  // the 25-digit integer is represented.
  auto want = encoding::Parse(R"({"n":1e999,"i":[-1234567890123456789012345]})");
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(encoding::Encode((*(*big->Messages)[0].ToolCalls)[0].Args), encoding::Encode(*want));
  // JSON forbids a leading zero, so 01 is a syntax error: the message comes from the parser and
  // names no field, unlike the range and type errors in the table.
  auto malformed = ParseSessionJSON(R"({"sessionId":"x","messages":[{"id":"1","tokens":{"input":01}}]})");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().Text(), "failed to parse JSON: Problem while parsing a number");
}

// Builds one message as JSON text. The arguments are pasted in without escaping, so they must not
// contain quotes or backslashes. An empty id is still written, as "id":"", which is how the merge
// test makes messages without an ID.
std::string Msg(const std::string& id, const std::string& ts, const std::string& type, const std::string& text) {
  return R"({"id":")" + id + R"(","timestamp":")" + ts + R"(","type":")" + type + R"(","content":")" + text + "\"}";
}

// Wraps messages that are already JSON, such as those from Msg, into a chat file's text; an empty
// list gives "messages":[].
std::string Chat(const std::string& id, const std::string& start, const std::string& last,
                 const std::vector<std::string>& msgs) {
  std::string s = R"({"sessionId":")" + id + R"(","startTime":")" + start + R"(","lastUpdated":")" + last +
                  R"(","messages":[)";
  for (size_t i = 0; i < msgs.size(); ++i) s += (i ? "," : "") + msgs[i];
  return s + "]}";
}

// The base is chosen by start time, not by the order of the paths: it supplies the ID, start time
// and file path, while the last update is the latest of both files. Messages are matched by ID, so
// the later file's m1 ("dup") gives way to "one". An empty ID never counts as a match; otherwise
// "no id B" would be lost as a duplicate of "no id A".
TEST(MergeTest, FilesOfOneShortIDMerge) {
  TempDir dir;
  auto a = dir.path() / "session-2025-01-01T10-00-abcd1234.json";
  auto b = dir.path() / "session-2025-01-01T11-00-abcd1234.json";
  // The later-starting file is listed first; the earlier one is the base.
  WriteFile(b, Chat("abcd1234-later", "2025-01-01T11:00:00Z", "2025-01-01T12:00:00Z",
                    {Msg("m2", "2025-01-01T11:00:01Z", "gemini", "two"), Msg("m1", "2025-01-01T10:00:01Z", "user", "dup"),
                     Msg("", "2025-01-01T11:00:02Z", "gemini", "no id B")}));
  WriteFile(a, Chat("abcd1234-base", "2025-01-01T10:00:00Z", "2025-01-01T10:30:00Z",
                    {Msg("m1", "2025-01-01T10:00:01Z", "user", "one"), Msg("", "2025-01-01T10:00:02Z", "gemini", "no id A")}));
  auto merged = ParseAndMergeSessionFiles("abcd1234", {b.string(), a.string()});
  ASSERT_TRUE(merged.ok()) << merged.error().Text();
  EXPECT_EQ(merged->ID, "abcd1234-base");
  EXPECT_EQ(merged->StartTime, "2025-01-01T10:00:00Z");
  EXPECT_EQ(merged->LastUpdated, "2025-01-01T12:00:00Z");
  EXPECT_EQ(merged->FilePath, a.string());
  std::vector<std::string> texts;
  for (const auto& m : *merged->Messages) texts.push_back(MsgContent(m));
  // m1 is kept once (from the earlier file); both messages without an ID
  // survive.
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "no id A", "two", "no id B"}));

  // A single file keeps its order and duplicates as they are.
  auto single = ParseAndMergeSessionFiles("abcd1234", {b.string()});
  ASSERT_TRUE(single.ok());
  // "two" is stamped 11:00:01 and the "dup" after it 10:00:01, so a sort at this stage would have
  // swapped them. Sorting belongs to NormalizeGeminiSession.
  EXPECT_EQ(MsgContent((*single->Messages)[0]), "two");
  // An empty path list is an error naming the short id, not an empty session.
  EXPECT_EQ(ParseAndMergeSessionFiles("abcd1234", {}).error().Text(),
            "no files provided for session with short ID abcd1234");
}

// Leading user messages that are slash commands, blank or certain shell-like input such as "Git
// status" are dropped, whatever their case, until the first real message or the first reply.
TEST(NormalizeTest, WarmupTrimming) {
  auto texts = [](std::vector<GeminiMessage> msgs) {
    std::vector<std::string> out;
    for (const auto& m : TrimWarmupMessages(std::move(msgs))) out.push_back(MsgContent(m));
    return out;
  };
  // Content is raw JSON, so the text is wrapped in quotes here; user("") thus holds an empty JSON
  // string, not an empty field.
  auto user = [](const std::string& t) {
    GeminiMessage m;
    m.Type = "user";
    m.Content = "\"" + t + "\"";
    return m;
  };
  GeminiMessage reply;
  reply.Type = "gemini";
  reply.Content = "\"ok\"";
  // Three messages go and trimming ends at "fix the bug"; the "/x" behind it stays because only
  // the lead is trimmed.
  EXPECT_EQ(texts({user("/help"), user(""), user("Git status"), user("fix the bug"), user("/x")}),
            (std::vector<std::string>{"fix the bug", "/x"}));
  // When every message is warm-up, nothing is dropped, so the session does not end up empty.
  EXPECT_EQ(texts({user("/help"), user("git log")}), (std::vector<std::string>{"/help", "git log"}));
  // A reply ends the trimming just as real input does: "/help" goes, but the "/x" after the reply
  // is kept. With the reply in front, as in the next case, nothing is trimmed.
  EXPECT_EQ(texts({user("/help"), reply, user("/x")}), (std::vector<std::string>{"ok", "/x"}));
  EXPECT_EQ(texts({reply, user("/x")}), (std::vector<std::string>{"ok", "/x"}));
}

TEST(GroupChatFilesTest, GroupsSkipBrokenFilesAndAttachLogs) {
  TempDir dir;
  fs::path chats = dir.path() / "chats";
  WriteFile(chats / "session-2025-01-01T10-00-aaaaaaaa.json",
            Chat("aaaaaaaa-1", "2025-01-01T10:00:00Z", "2025-01-01T10:05:00Z",
                 {Msg("1", "2025-01-01T10:00:01Z", "user", "first session")}));
  // Its second file is cut off mid-write: the group still reads.
  WriteFile(chats / "session-2025-01-01T10-10-aaaaaaaa.json", R"({"sessionId":"aaaaaaaa-1","messages":[{"id":)");
  WriteFile(chats / "session-2025-01-02T10-00-bbbbbbbb.json",
            Chat("bbbbbbbb-2", "2025-01-02T10:00:00Z", "2025-01-02T10:05:00Z",
                 {Msg("1", "2025-01-02T10:00:01Z", "user", "second session")}));
  // Valid JSON of the wrong shape in the group's only file: the group is listed, but reading it
  // fails.
  WriteFile(chats / "session-2025-01-03T10-00-cccccccc.json", R"({"sessionId":"cccccccc-3","messages":{"a":1}})");
  WriteFile(chats / "session-2026-04-23T12-52-0ab84937.jsonl", "{}\n");
  WriteFile(chats / "session-.json", "{}");
  WriteFile(chats / "notes.json", "{}");
  // A directory that bears a chat file's name; its dddddddd must not turn up among the groups.
  fs::create_directories(chats / "session-2025-01-04T10-00-dddddddd.json");
  // The two entries differ in case and outer spaces and stand in reverse messageId order, so the
  // lookup below has to fold, trim and sort to return both with 0 first.
  WriteFile(dir.path() / "logs.json", "[{\"sessionId\":\"bbbbbbbb-2\",\"messageId\":1,\"message\":\" SECOND Session \"},"
                                      "{\"sessionId\":\"bbbbbbbb-2\",\"messageId\":0,\"message\":\"second session\"}]");
  // Every group read as the provider reads it; ordering is the kit's.
  auto read_all = [](const std::string& project_dir, int* failures = nullptr) {
    auto groups = GroupChatFiles(project_dir);
    // EXPECT is used because ASSERT contains a bare return, which does not compile in a lambda
    // that returns a vector.
    EXPECT_TRUE(groups.ok()) << groups.error().Text();
    std::vector<GeminiSession> out;
    int failed = 0;
    for (const auto& short_id : groups->order) {
      auto s = ReadChatGroup(*groups, short_id);
      if (s) out.push_back(std::move(*s));
      else ++failed;
    }
    if (failures) *failures = failed;
    return out;
  };
  auto groups = GroupChatFiles(dir.path().string());
  ASSERT_TRUE(groups.ok()) << groups.error().Text();
  EXPECT_TRUE(groups->exists);
  EXPECT_EQ(groups->order, (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb", "cccccccc"}));
  // Grouping goes by file name alone, so the cut-off file is counted here and is passed over only
  // when the group is read.
  EXPECT_EQ(groups->files.at("aaaaaaaa").size(), 2u);
  // The count is 1 although both session-.json and notes.json give no short id; the .jsonl file
  // has a count of its own.
  EXPECT_EQ(groups->stats.skipped_files, 1);
  EXPECT_EQ(groups->stats.jsonl_chats, 1);
  int failures = 0;
  auto found = read_all(dir.path().string(), &failures);
  // Two of three groups survive: aaaaaaaa through its one good file and bbbbbbbb, while cccccccc
  // has no readable file and makes up the single failure.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ID, "aaaaaaaa-1");
  EXPECT_EQ(found[1].ID, "bbbbbbbb-2");
  EXPECT_EQ(failures, 1);
  auto logs = found[1].LogsForMessage("Second session  ");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].MessageID, 0);
  // A message that is blank once trimmed matches no entries.
  EXPECT_TRUE(found[1].LogsForMessage("  ").empty());

  // A malformed or missing logs.json leaves the logs empty.
  WriteFile(dir.path() / "logs.json", "[{\"sessionId\":");
  auto again = read_all(dir.path().string());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[1].Logs.empty());
  fs::remove(dir.path() / "logs.json");
  EXPECT_EQ(read_all(dir.path().string()).size(), 2u);

  // No chats directory: nothing, no error.
  TempDir empty;
  auto none = GroupChatFiles(empty.path().string());
  ASSERT_TRUE(none.ok());
  // The flag tells a missing chats directory from an empty one; the order list is empty in both
  // cases.
  EXPECT_FALSE(none->exists);
  EXPECT_TRUE(none->order.empty());
}

// The provider delivers a project's sessions and rows newest first; sessions
// updated at the same time stay in the order of their files (not of their
// IDs), and a group that cannot be read hides none of the others.
TEST(ProjectSessionsTest, NewestFirstTiesInFileOrder) {
  testing::TestEnv env;
  // The chats go into the directory named by the hash of the project path, under the test home,
  // where the provider will look for them.
  const fs::path chats = env.home() / ".gemini/tmp" / *HashProjectPath(env.project().string()) / "chats";
  // All chats share one start time, so only the update time can set their order.
  auto chat = [&](const char* file, const char* id, const char* updated) {
    WriteFile(chats / file, Chat(id, "2025-01-01T09:00:00Z", updated,
                                 {Msg("1", "2025-01-01T09:00:01Z", "user", std::string("hello ") + id)}));
  };
  // The ffffffff file sorts first by name while its ID sorts last, and it shares its update time
  // with aaaaaaaa. Breaking the tie by ID would therefore put the two in the opposite order from
  // the one wanted below.
  chat("session-2025-01-01T09-00-ffffffff.json", "ffffffff-6", "2025-01-01T10:05:00Z");
  chat("session-2025-01-01T10-00-aaaaaaaa.json", "aaaaaaaa-1", "2025-01-01T10:05:00Z");
  chat("session-2025-01-02T10-00-bbbbbbbb.json", "bbbbbbbb-2", "2025-01-02T10:05:00Z");
  WriteFile(chats / "session-2025-01-03T10-00-cccccccc.json", R"({"sessionId":"cccccccc-3","messages":{"a":1}})");
  const std::vector<std::string> want{"bbbbbbbb-2", "ffffffff-6", "aaaaaaaa-1"};
  Provider p;
  std::vector<std::pair<int, int>> steps;
  auto sessions = p.GetAgentChatSessions(env.project().string(), false, [&](int done, int total) {
    steps.emplace_back(done, total);
  });
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  std::vector<std::string> ids;
  for (const auto& s : *sessions) ids.push_back(s.SessionID);
  EXPECT_EQ(ids, want);
  // The total counts listed groups, not readable ones: the broken cccccccc group also takes a
  // step, so progress reaches 4 of 4 with three sessions delivered.
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  // Rows and full sessions are read through different provider methods, so the order is checked
  // for both.
  auto rows = p.ListAgentChatSessions(env.project().string());
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ids.clear();
  for (const auto& r : *rows) ids.push_back(r.SessionID);
  EXPECT_EQ(ids, want);
  auto one = p.GetAgentChatSession(env.project().string(), "ffffffff-6", false);
  // Both checks are needed: a lookup that finds nothing succeeds with a null pointer.
  ASSERT_TRUE(one.ok() && *one);
  EXPECT_EQ((*one)->SessionID, "ffffffff-6");
}

TEST(RawDataTest, ChatFileKeysWithNulls) {
  auto s = ParseSessionJSON(
      R"({"sessionId":"s","messages":[{"id":"1","type":"user","content":"a<b"},{"id":"2","type":"gemini","content":"",)"
      R"("toolCalls":[{"id":"t","name":"glob","args":{"z":1,"a":"x"},"result":[{"functionResponse":{"id":"t","name":"glob",)"
      R"("response":{"output":"o"}}}]}]}]})");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(SessionRawJSON(*s),
            R"({"sessionId":"s","projectHash":"","startTime":"","lastUpdated":"","messages":[)"
            R"({"id":"1","timestamp":"","type":"user","content":"a\u003cb","toolCalls":null,"thoughts":null,"model":"","tokens":null},)"
            R"({"id":"2","timestamp":"","type":"gemini","content":"","toolCalls":[{"id":"t","name":"glob","args":{"a":"x","z":1},)"
            R"("result":[{"functionResponse":{"id":"t","name":"glob","response":{"output":"o"}}}],"status":"","timestamp":"",)"
            R"("resultDisplay":null,"displayName":"","description":"","renderOutputAsMarkdown":false}],"thoughts":null,)"
            R"("model":"","tokens":null}]})");
}

}  // namespace
}  // namespace vellumark::providers::geminicli
