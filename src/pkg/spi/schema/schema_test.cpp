/*
 * Pins the exact bytes of the session JSON, what decoding tolerates and rejects, and the warnings
 * that validation logs. One fully populated session is compared with a golden string in both
 * directions. The tables for encoding and validation start each case from a small valid session,
 * apply one edit and compare the whole result. Validation cases record the log and compare its
 * lines in order, so a reworded, moved or extra warning fails a case. The remaining tests cover
 * integer lookup in free maps, the sidechain flag, and copying and comparing a message's tool and
 * usage.
 */
#include "pkg/spi/schema/schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::spi::schema {
namespace {

using encoding::Object;
using encoding::Value;

// A session that sets every field of every record, with the edge values of
// the wire format: omissible fields present and absent, an empty summary, an
// all-zero usage, free maps with nested objects and unsorted keys, text that
// needs HTML and line-separator escaping, and both forms of an empty list.
SessionData FullSession() {
  // A change to any value here needs the same change in kFullSessionJSON. The session also has to
  // satisfy Validate, which FullSessionIsValid checks.
  SessionData s;
  s.Provider = {"claude-code", "Claude Code", "2.0.1"};
  s.SessionID = "s-1";
  s.CreatedAt = "2025-06-01T14:03:22Z";
  s.UpdatedAt = "2025-06-01T14:05:00Z";
  s.Slug = "fix-the-login-page";
  s.WorkspaceRoot = "/home/dev/app";
  s.Notes = {"Only the text of the conversation was available"};

  Message user;
  user.ID = "u1";
  user.Timestamp = "2025-06-01T14:03:22Z";
  user.Role = "user";
  user.Content = {{"text", "Fix <b> & \xE2\x80\xA8 \"q\"\n"}};
  // Keys are out of order at both levels, z before a and y before b, so the golden text shows that
  // sorting reaches nested objects.
  user.Metadata = Value(Object{{"z", 1}, {"a", Value(Object{{"y", true}, {"b", nullptr}})}});

  Message agent;
  agent.ID = "a1";
  agent.Timestamp = "2025-06-01T14:04:00Z";
  agent.Role = "agent";
  agent.Model = "claude-sonnet-4";
  agent.Content = {{"thinking", "Let me look."}, {"text", "Listing files."}};
  ToolInfo bash;
  bash.Name = "Bash";
  bash.Type = "shell";
  bash.UseID = "toolu_01";
  // The underscore sorts before lower-case letters, so the expected order is _cwd, command,
  // timeout.
  bash.Input = Value(Object{{"command", "ls -la"}, {"_cwd", "/home/dev/app"}, {"timeout", 1.5}});
  bash.Output = Value(Object{{"stdout", "a\nb"}, {"exitCode", 0}, {"lines", Value(encoding::Array{1, "x"})}});
  // Engaged but empty: the golden text must contain "summary":"".
  bash.Summary = "";
  bash.FormattedMarkdown = "```bash\nls -la\n```\n";
  agent.Tool = bash;
  agent.PathHints = {"src/a.go", "."};
  // Ten different numbers in declaration order, so two swapped keys in the encoder or decoder
  // would change the result.
  agent.Usage = Usage{10, 20, 3, 4, 5, 6, 7, 8, 9, 11};
  agent.Metadata = Value(Object{{"isSidechain", true}});

  // Has no id, timestamp, model or content, so the optional keys are seen to disappear. It is
  // still a valid agent message because it has a tool.
  Message bare;
  bare.Role = "agent";
  ToolInfo unknown;
  unknown.Name = "mcp__x";
  unknown.Type = "unknown";
  bare.Tool = unknown;
  // All counts are zero, which must encode as "usage":{} rather than drop the key.
  bare.Usage = Usage{};

  Exchange e0;
  e0.ExchangeID = "s-1:0";
  e0.StartTime = "2025-06-01T14:03:22Z";
  e0.EndTime = "2025-06-01T14:05:00Z";
  e0.Messages = std::vector<Message>{user, agent, bare};
  e0.Metadata = Value(Object{{"source", "cli"}});

  // Messages is an engaged empty list here and unset in e2 below, giving [] and null in the golden
  // text.
  Exchange e1;
  e1.ExchangeID = "s-1:1";
  e1.Messages = std::vector<Message>{};
  e1.Metadata = Value(Object{{"openedByVellumark", true}});

  Exchange e2;
  e2.ExchangeID = "s-1:2";

  s.Exchanges = std::vector<Exchange>{e0, e1, e2};
  return s;
}

constexpr std::string_view kFullSessionJSON =
    R"({"schemaVersion":"1.0","provider":{"id":"claude-code","name":"Claude Code","version":"2.0.1"},)"
    R"("sessionId":"s-1","createdAt":"2025-06-01T14:03:22Z","updatedAt":"2025-06-01T14:05:00Z",)"
    R"("slug":"fix-the-login-page","workspaceRoot":"/home/dev/app",)"
    R"("notes":["Only the text of the conversation was available"],"exchanges":[)"
    R"({"exchangeId":"s-1:0","startTime":"2025-06-01T14:03:22Z","endTime":"2025-06-01T14:05:00Z","messages":[)"
    R"({"id":"u1","timestamp":"2025-06-01T14:03:22Z","role":"user",)"
    R"("content":[{"type":"text","text":"Fix \u003cb\u003e \u0026 \u2028 \"q\"\n"}],)"
    R"("metadata":{"a":{"b":null,"y":true},"z":1}},)"
    R"({"id":"a1","timestamp":"2025-06-01T14:04:00Z","role":"agent","model":"claude-sonnet-4",)"
    R"("content":[{"type":"thinking","text":"Let me look."},{"type":"text","text":"Listing files."}],)"
    R"("tool":{"name":"Bash","type":"shell","useId":"toolu_01",)"
    R"("input":{"_cwd":"/home/dev/app","command":"ls -la","timeout":1.5},)"
    R"("output":{"exitCode":0,"lines":[1,"x"],"stdout":"a\nb"},)"
    R"("summary":"","formattedMarkdown":"```bash\nls -la\n```\n"},)"
    R"("pathHints":["src/a.go","."],)"
    R"("usage":{"inputTokens":10,"outputTokens":20,"cacheCreationInputTokens":3,"cacheReadInputTokens":4,)"
    R"("cachedInputTokens":5,"reasoningOutputTokens":6,"cachedTokens":7,"thoughtTokens":8,"toolTokens":9,)"
    R"("thinkingTokens":11},"metadata":{"isSidechain":true}},)"
    R"({"role":"agent","tool":{"name":"mcp__x","type":"unknown"},"usage":{}}],"metadata":{"source":"cli"}},)"
    R"({"exchangeId":"s-1:1","messages":[],"metadata":{"openedByVellumark":true}},)"
    R"({"exchangeId":"s-1:2","messages":null}]})";

// Every record logged so far as "LEVEL msg" followed by " key=value" for each
// attribute.
std::vector<std::string> LoggedLines(testing::RecordedLog& logs) {
  // Keeps the order of logging, which the validation cases rely on.
  std::vector<std::string> out;
  for (const auto& r : logs.Records()) {
    std::string line = std::string(log::LevelName(r.level)) + " " + r.msg;
    // Attributes keep their own order too, so a line can end in " exchangeIndex=1 messageIndex=1
    // got=User".
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value;
    out.push_back(line);
  }
  return out;
}

// Checks each direction against fixed data instead of only against the other, since a mistake made
// alike in encoder and decoder would cancel out in a plain round trip.
TEST(SessionDataJSON, GoldenEncodeDecodeRoundTrip) {
  testing::TestEnv env;
  SessionData s = FullSession();
  EXPECT_EQ(EncodeSessionData(s), kFullSessionJSON);

  auto decoded = DecodeSessionData(kFullSessionJSON);
  // Stops the test here on failure, because the next lines dereference the result.
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  // Full equality holds because the fixture has no map set to {}. Such a map is left out of the
  // JSON and would come back unset.
  EXPECT_EQ(*decoded, s);
  EXPECT_EQ(EncodeSessionData(*decoded), kFullSessionJSON);

  // Appending to an existing buffer keeps what was there.
  std::string out = "x";
  EncodeSessionDataTo(out, s);
  EXPECT_EQ(out, "x" + std::string(kFullSessionJSON));
}

// Each case edits a fresh minimal session and compares the complete document, so a key that should
// have been left out is noticed as well.
TEST(SessionDataJSON, EncodingRules) {
  testing::TestEnv env;
  struct Case {
    const char* name;
    std::function<void(SessionData&)> edit;
    std::string want;
  };
  // Ends right after "exchanges":, so each expected text adds the value and the closing brace:
  // head + "null}" is a whole document. It also shows that updatedAt, slug and notes vanish when
  // empty.
  const std::string head =
      R"({"schemaVersion":"1.0","provider":{"id":"p","name":"P","version":"1"},"sessionId":"s","createdAt":"t",)"
      R"("workspaceRoot":"/w","exchanges":)";
  // The message is captured by copy because the returned function runs later, in the loop, when
  // the parameter no longer exists.
  auto with_message = [](Message m) {
    return [m](SessionData& s) {
      Exchange e;
      e.ExchangeID = "s:0";
      e.Messages = std::vector<Message>{m};
      s.Exchanges = std::vector<Exchange>{e};
    };
  };
  // The optional summary lets a case choose between no summary and an empty one, which encode
  // differently.
  auto tool_message = [&](std::optional<std::string> summary, Value input) {
    Message m;
    m.Role = "agent";
    ToolInfo t;
    t.Name = "Read";
    t.Type = "read";
    t.Summary = std::move(summary);
    t.Input = std::move(input);
    m.Tool = t;
    return with_message(m);
  };
  Message text_msg;
  text_msg.Role = "user";
  text_msg.Content = {{"text", std::string("bad \xff byte \xE2\x80\xA9 <x>")}};
  Message empty_lists;
  empty_lists.Role = "agent";
  empty_lists.Content = {};
  empty_lists.PathHints = {};
  // An empty object rather than the default null, so the other way for a map to count as empty is
  // covered.
  empty_lists.Metadata = Value::NewObject();
  Message partial_usage;
  partial_usage.Role = "agent";
  partial_usage.Usage = Usage{};
  // A negative count shows that the encoder leaves out zeros only, not everything below one.
  partial_usage.Usage->OutputTokens = -3;
  partial_usage.Usage->ThinkingTokens = 7;

  const Case cases[] = {
      {"exchanges absent is null", [](SessionData& s) { s.Exchanges.reset(); }, head + "null}"},
      {"exchanges empty is []", [](SessionData& s) { s.Exchanges.emplace(); }, head + "[]}"},
      {"messages absent is null",
       [](SessionData& s) { s.Exchanges = std::vector<Exchange>{Exchange{"s:0", "", "", std::nullopt, {}}}; },
       head + R"([{"exchangeId":"s:0","messages":null}]})"},
      {"summary absent", tool_message(std::nullopt, {}),
       head + R"([{"exchangeId":"s:0","messages":[{"role":"agent","tool":{"name":"Read","type":"read"}}]}]})"},
      {"summary empty", tool_message(std::string(), {}),
       head + R"([{"exchangeId":"s:0","messages":[{"role":"agent","tool":{"name":"Read","type":"read",)"
              R"("summary":""}}]}]})"},
      {"empty input map omitted", tool_message(std::nullopt, Value::NewObject()),
       head + R"([{"exchangeId":"s:0","messages":[{"role":"agent","tool":{"name":"Read","type":"read"}}]}]})"},
      {"nested free-map keys sorted, numbers written as doubles",
       tool_message(std::nullopt, Value(Object{{"b", Value(Object{{"y", 1}, {"x", Value::NumberLiteral("1.50")}})},
                                               {"a", "<&>"}})),
       head + R"([{"exchangeId":"s:0","messages":[{"role":"agent","tool":{"name":"Read","type":"read",)"
              R"("input":{"a":"\u003c\u0026\u003e","b":{"x":1.5,"y":1}}}}]}]})"},
      {"invalid UTF-8 replaced, U+2029 escaped", with_message(text_msg),
       head + R"([{"exchangeId":"s:0","messages":[{"role":"user","content":[{"type":"text",)"
              R"("text":"bad \ufffd byte \u2029 \u003cx\u003e"}]}]}]})"},
      {"empty content, hints and metadata omitted", with_message(empty_lists),
       head + R"([{"exchangeId":"s:0","messages":[{"role":"agent"}]}]})"},
      {"usage writes only non-zero counts", with_message(partial_usage),
       head + R"([{"exchangeId":"s:0","messages":[{"role":"agent","usage":{"outputTokens":-3,)"
              R"("thinkingTokens":7}}]}]})"},
      {"notes empty omitted, schema version written as set",
       [](SessionData& s) {
         s.Notes = {};
         // Clearing the version changes the start of the document, so this case spells out its
         // expected text in full instead of using head.
         s.SchemaVersion = "";
       },
       R"({"schemaVersion":"","provider":{"id":"p","name":"P","version":"1"},"sessionId":"s","createdAt":"t",)"
       R"("workspaceRoot":"/w","exchanges":null})"},
  };
  for (const auto& c : cases) {
    // A new session for each case keeps one edit from leaking into the next. The schema version
    // comes from the default, "1.0".
    SessionData s;
    s.Provider = {"p", "P", "1"};
    s.SessionID = "s";
    s.CreatedAt = "t";
    s.WorkspaceRoot = "/w";
    c.edit(s);
    EXPECT_EQ(EncodeSessionData(s), c.want) << c.name;
  }
}

// The first document packs the tolerated oddities together and must decode; each of the later ones
// has a single defect and must fail.
TEST(SessionDataJSON, DecodingRules) {
  testing::TestEnv env;
  // Unknown keys ignored, null leaves fields unset, keys match in any case.
  auto lenient = DecodeSessionData(
      R"({"SESSIONID":"s","extra":{"deep":[1,2]},"slug":null,"exchanges":[null,{"exchangeId":"e",)"
      R"("messages":[{"role":"agent","tool":null,"usage":null,"metadata":{"n":12.50,"k":[true]}}]}]})");
  ASSERT_TRUE(lenient.ok()) << lenient.error().Text();
  // The document has no schemaVersion, and the result must show that as an empty string rather
  // than fall back to the struct's default of "1.0".
  EXPECT_EQ(lenient->SchemaVersion, "");
  // The document spells the key SESSIONID, so this covers matching in any case.
  EXPECT_EQ(lenient->SessionID, "s");
  ASSERT_TRUE(lenient->Exchanges.has_value());
  // The null element counts: it takes index 0 and the real exchange is at index 1.
  ASSERT_EQ(lenient->Exchanges->size(), 2u);
  // A null element leaves a default record, with an empty id and no message list.
  EXPECT_EQ((*lenient->Exchanges)[0], Exchange{});
  const Message& m = (*(*lenient->Exchanges)[1].Messages)[0];
  // The document gives tool and usage as null, which must leave both absent instead of creating
  // empty records.
  EXPECT_FALSE(m.Tool.has_value());
  EXPECT_FALSE(m.Usage.has_value());
  // Numbers of free maps are read as doubles and written back as such.
  EXPECT_NE(EncodeSessionData(*lenient).find(R"("metadata":{"k":[true],"n":12.5})"), std::string::npos);

  // A known key of the wrong JSON type fails the whole document.
  const char* bad[] = {
      R"({"sessionId":5})",
      R"({"provider":"claude"})",
      R"({"exchanges":{}})",
      R"({"exchanges":["x"]})",
      R"({"exchanges":[{"messages":[{"content":[{"type":1}]}]}]})",
      R"({"exchanges":[{"messages":[{"usage":{"inputTokens":"3"}}]}]})",
      R"({"exchanges":[{"messages":[{"usage":{"inputTokens":1.5}}]}]})",
      R"({"exchanges":[{"messages":[{"tool":{"summary":false}}]}]})",
      R"({"exchanges":[{"metadata":[1]}]})",
      R"({"notes":[1]})",
      R"([])",
      R"({"sessionId":)",
  };
  // The last entry is cut off and fails in the parser. The one before it is valid JSON but an
  // array, so it fails the check for an object at the top.
  for (const char* doc : bad) {
    EXPECT_FALSE(DecodeSessionData(doc).ok()) << doc;
  }
}

// Each case lists the complete set of warnings it expects, in order. A warning too many fails it
// just like a missing one.
TEST(SessionDataValidate, Rules) {
  testing::TestEnv env;
  auto msg = [](std::string role, std::vector<ContentPart> content) {
    Message m;
    m.Role = std::move(role);
    m.Content = std::move(content);
    return m;
  };
  auto tool = [](std::string name, std::string type) {
    ToolInfo t;
    t.Name = std::move(name);
    t.Type = std::move(type);
    return t;
  };
  // Appends a message to the second exchange (index 1) of the valid base.
  auto add = [](Message m) {
    // The base already has one message in that exchange, so the added one is reported as
    // exchangeIndex=1 messageIndex=1.
    return [m](SessionData& s) { (*(*s.Exchanges)[1].Messages).push_back(m); };
  };
  struct Case {
    const char* name;
    std::function<void(SessionData&)> edit;
    bool valid;
    std::vector<std::string> warnings;
  };
  // Level and message prefix as LoggedLines prints them, shared by the expected lines.
  const std::string P = "WARN schema validation: ";
  Message with_model = msg("user", {{"text", "hi"}});
  with_model.Model = "gpt";
  // Breaks the three rules for user messages at once. Its tool is valid in itself, so exactly
  // three warnings follow: content, tool, model.
  Message user_all_wrong = msg("user", {});
  user_all_wrong.Tool = tool("Bash", "shell");
  user_all_wrong.Model = "m";
  Message hints_only = msg("agent", {});
  hints_only.PathHints = {"a.go"};
  // Sets InputTokens to 1 and nothing else. Usage does not count as something an agent message may
  // consist of.
  Message usage_only = msg("agent", {});
  usage_only.Usage = Usage{1};
  // The wrong role skips the rules for user and agent messages, but the image part and the tool
  // type are still reported. The second part is fine and adds no line.
  Message assistant = msg("assistant", {{"image", "x"}, {"text", "ok"}});
  assistant.Tool = tool("Edit", "edit");
  // The tool is present, so the message does not count as empty and only the tool's two faults are
  // logged.
  Message bad_tool = msg("agent", {});
  bad_tool.Tool = tool("", "edit");

  const Case cases[] = {
      {"valid base", [](SessionData&) {}, true, {}},
      {"version, provider and session id",
       [](SessionData& s) {
         s.SchemaVersion = "1.1";
         // Empties id, name and version together, which gives three of the five warnings expected
         // below.
         s.Provider = {};
         s.SessionID.clear();
       },
       false,
       {P + "schemaVersion must be '1.0' got=1.1", P + "provider.id is required", P + "provider.name is required",
        P + "provider.version is required", P + "sessionId is required"}},
      {"created at and workspace root",
       [](SessionData& s) {
         s.CreatedAt.clear();
         s.WorkspaceRoot.clear();
       },
       false,
       {P + "createdAt is required", P + "workspaceRoot is required"}},
      {"exchange id", [](SessionData& s) { (*s.Exchanges)[1].ExchangeID.clear(); }, false,
       {P + "exchange.exchangeId is required exchangeIndex=1"}},
      {"exchange without messages", [](SessionData& s) { s.Exchanges->push_back(Exchange{"s:2", "", "", {}, {}}); },
       true, {}},
      {"user message with empty text part", add(msg("user", {{"text", ""}})), true, {}},
      {"user message with model", add(with_model), false,
       {P + "user message cannot have model exchangeIndex=1 messageIndex=1"}},
      {"user message: no content, tool, model", add(user_all_wrong), false,
       {P + "user message must have non-empty content exchangeIndex=1 messageIndex=1",
        P + "user message cannot have tool exchangeIndex=1 messageIndex=1",
        P + "user message cannot have model exchangeIndex=1 messageIndex=1"}},
      {"agent message with only path hints", add(hints_only), true, {}},
      {"agent message with only usage", add(usage_only), false,
       {P + "agent message must have content, tool, or pathHints exchangeIndex=1 messageIndex=1"}},
      {"role is case-sensitive", add(msg("User", {{"text", "x"}})), false,
       {P + "message.role must be 'user' or 'agent' exchangeIndex=1 messageIndex=1 got=User"}},
      {"unknown role still checks parts and tool", add(assistant), false,
       {P + "message.role must be 'user' or 'agent' exchangeIndex=1 messageIndex=1 got=assistant",
        P + "contentPart.type must be 'text' or 'thinking' exchangeIndex=1 messageIndex=1 partIndex=0 got=image",
        P + "tool.type must be one of: write, read, search, shell, task, generic, unknown "
            "exchangeIndex=1 messageIndex=1 got=edit"}},
      {"tool with empty name and type edit", add(bad_tool), false,
       {P + "tool.name is required exchangeIndex=1 messageIndex=1",
        P + "tool.type must be one of: write, read, search, shell, task, generic, unknown "
            "exchangeIndex=1 messageIndex=1 got=edit"}},
  };
  for (const auto& c : cases) {
    // Base: two exchanges, the second with one valid user message.
    SessionData s;
    s.Provider = {"p", "P", "1"};
    s.SessionID = "s";
    s.CreatedAt = "t";
    s.WorkspaceRoot = "/w";
    s.Exchanges = std::vector<Exchange>{Exchange{"s:0", "", "", std::vector<Message>{}, {}},
                                        Exchange{"s:1", "", "", std::vector<Message>{msg("user", {{"text", "hi"}})}, {}}};
    c.edit(s);
    // Created anew for each case and before Validate runs, so it holds the lines of this case
    // alone.
    testing::RecordedLog logs;
    EXPECT_EQ(s.Validate(), c.valid) << c.name;
    EXPECT_EQ(LoggedLines(logs), c.warnings) << c.name;
  }
}

// Ties the fixture of the JSON tests to the validator: the message without content and the
// exchange without a message list must both pass silently.
TEST(SessionDataValidate, FullSessionIsValid) {
  testing::TestEnv env;
  testing::RecordedLog logs;
  EXPECT_TRUE(FullSession().Validate());
  EXPECT_TRUE(LoggedLines(logs).empty());
}

TEST(SchemaMaps, GetIntFromMapAndSidechain) {
  testing::TestEnv env;
  // Holds numbers in several notations next to values of other types. Fractions are cut toward
  // zero, so -7.9 must give -7, not -8, and the string "12" must give 0 rather than be parsed.
  auto parsed = encoding::Parse(R"({"lit":42,"frac":12.9,"neg":-7.9,"exp":1e3,"s":"12","b":true,"n":null})");
  ASSERT_TRUE(parsed.ok());
  // Built in code instead of parsed, so lookup is tested on both sources. 1 << 40 does not fit in
  // 32 bits and would expose a narrower integer on the way.
  Value built(Object{{"i", 5}, {"d", 12.9}, {"big", int64_t{1} << 40}});
  const std::pair<const Value*, std::pair<const char*, int64_t>> cases[] = {
      {&*parsed, {"lit", 42}},  {&*parsed, {"frac", 12}},   {&*parsed, {"neg", -7}}, {&*parsed, {"exp", 1000}},
      {&*parsed, {"s", 0}},     {&*parsed, {"b", 0}},       {&*parsed, {"n", 0}},    {&*parsed, {"missing", 0}},
      {&built, {"i", 5}},       {&built, {"d", 12}},        {&built, {"big", int64_t{1} << 40}},
  };
  for (const auto& [map, kv] : cases) {
    EXPECT_EQ(GetIntFromMap(*map, kv.first), kv.second) << kv.first;
  }
  // A default Value has no keys to search and must give 0 as well.
  EXPECT_EQ(GetIntFromMap(Value(), "x"), 0);

  Message m;
  // A new message has no metadata, which must read as false.
  EXPECT_FALSE(m.IsSidechain());
  // The string "true" is not the boolean and must not set the flag.
  m.Metadata = Value(Object{{"isSidechain", "true"}});
  EXPECT_FALSE(m.IsSidechain());
  m.Metadata = Value(Object{{"isSidechain", true}});
  EXPECT_TRUE(m.IsSidechain());
}

// A message's tool and usage sit behind pointers: copies must not share
// them, and equality must compare what they hold.
TEST(SchemaMessage, ToolAndUsageCopyAndCompareByValue) {
  Message a;
  // emplace returns a reference to the new tool, so the name can be set in the same statement.
  a.Tool.emplace().Name = "Bash";
  a.Usage = Usage{};
  a.Usage->InputTokens = 3;
  Message b = a;
  EXPECT_EQ(a, b);
  // Changes the copy only. If the two messages shared their boxes, the checks on a would see
  // "Read" and 4.
  b.Tool->Name = "Read";
  b.Usage->InputTokens = 4;
  EXPECT_EQ(a.Tool->Name, "Bash");
  EXPECT_EQ(a.Usage->InputTokens, 3);
  EXPECT_NE(a, b);
  // Assigns over a message whose tool and usage are already set, a different path from the copy
  // construction above.
  b = a;
  EXPECT_EQ(a, b);

  // b gives up its tool and usage here and is not used again.
  Message moved = std::move(b);
  EXPECT_EQ(moved, a);
  // Clears one box by assigning nullopt and the other with reset; both must end up absent.
  moved.Tool = std::nullopt;
  moved.Usage.reset();
  EXPECT_FALSE(moved.Tool.has_value());
  EXPECT_TRUE(moved.Tool == std::nullopt);
  EXPECT_NE(moved, a);
  Message empty;
  // Tool and usage were all that a had set, so with both gone the message equals a default one.
  EXPECT_EQ(moved, empty);
  // Absent tools equal each other and differ from an empty one.
  empty.Tool.emplace();
  // Here one side has no tool and the other a tool with default fields. Presence alone must make
  // them unequal.
  EXPECT_NE(moved, empty);
}

}  // namespace
}  // namespace vellumark::spi::schema
