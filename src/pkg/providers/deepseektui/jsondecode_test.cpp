// The direct decoder against the generic JSON tree, and sync's jobs against
// GetAgentChatSessions: the fast roads must give exactly what the plain ones
// give, for the files they settle and the ones they hand back.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/encoding/json.h"
#include "pkg/providers/deepseektui/builder.h"
#include "pkg/providers/deepseektui/provider.h"
#include "pkg/providers/deepseektui/transcript.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::deepseektui {
namespace {

namespace fs = std::filesystem;
using encoding::Type;
using encoding::Value;
using testing::TestEnv;

// Everything a record holds, numbers by their literal and kind.
void DumpValue(const Value& v, std::string& out) {
  // Keeps what a plain comparison of values could hide. Arrays and objects are written in their
  // stored order, so members that come out in another order count as a difference.
  switch (v.type()) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += v.AsBool() ? "true" : "false"; break;
    case Type::Number:
      // The literal is written beside the double because 1.50 and 1.5 are equal as doubles but
      // must not pass as the same decoded number.
      out += "num(" + v.NumberText() + (v.IsIntegral() ? ",int," : ",frac,") + encoding::FormatFloat(v.AsDouble()) +
             ")";
      break;
    case Type::String: out += "str(" + v.AsString() + ")"; break;
    case Type::Array:
      out += "[";
      // The comma operator keeps both steps in the loop body, so each element is followed by its
      // own comma.
      for (const auto& e : v.AsArray()) DumpValue(e, out), out += ",";
      out += "]";
      break;
    case Type::Object:
      out += "{";
      for (const auto& [k, e] : v.AsObject()) out += k + ":", DumpValue(e, out), out += ",";
      out += "}";
      break;
  }
}

// One text per record, so that a failed comparison shows where two decoders part. It covers the
// decoded fields only; the session's raw text is not in it.
std::string Dump(const DsSession& s) {
  const auto& m = s.metadata;
  std::string out = std::to_string(s.schema_version) + "|" + m.id + "|" + m.title + "|" + m.created_at + "|" +
                    m.updated_at + "|" + std::to_string(m.message_count) + "|" + std::to_string(m.total_tokens) +
                    "|" + m.model + "|" + m.workspace + "|" + m.mode + "|" + s.system_prompt + "\n";
  // Messages and parts get a line even when all their fields are empty. In the "nulls" case the
  // direct decoder adds an element before it looks at the null, so two messages appear, the second
  // with two parts.
  for (const auto& msg : s.messages) {
    out += "msg " + msg.role + "\n";
    for (const auto& p : msg.content) {
      out += " part " + p.type + "|" + p.text + "|" + p.thinking + "|" + p.name + "|" + p.id + "|" + p.content + "|" +
             p.tool_use_id + "|";
      DumpValue(p.input, out);
      out += "\n";
    }
  }
  return out;
}

TEST(DeepSeekDecode, DirectDecoderAgreesWithTree) {
  std::string deep = "1";
  // Wraps the 1 in 600 arrays, to go past the nesting the direct decoder settles itself.
  for (int i = 0; i < 600; ++i) deep = "[" + deep + "]";
  // Puts the given members into the only part of an assistant message, after its type, so that a
  // case needs to spell out just the member it is about.
  auto part = [](const std::string& members) {
    return R"({"metadata":{"id":"s"},"messages":[{"role":"assistant","content":[{"type":"tool_use",)" + members +
           "}]}]}";
  };
  // False for direct does not mean the text is invalid: 1.50 in a tool input is good JSON that the
  // direct decoder leaves to the tree. The cases with a minus sign belong together: -0 inside the
  // input sends the text to the tree, while a hyphen in a date or a -0.5 outside the input must
  // not.
  struct Case {
    std::string name, text;
    bool direct;  // settled without the tree
  } cases[] = {
      {"full",
       R"({"schema_version":2,"metadata":{"id":"s1","title":"t","created_at":" 2026-01-02T03:04:05Z ","updated_at":"u",)"
       R"("message_count":3,"total_tokens":-7,"model":"m","workspace":"/w","mode":"agent"},"messages":[)"
       R"({"role":"user","content":[{"type":"text","text":"a\n\"b\" \u00e9 \ud83d\ude00 <&>"}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hm"},{"type":"tool_use","id":"t1","name":"read_file",)"
       R"("input":{"path":"a.go","offset":0,"limit":20,"big":18446744073709551615,"neg":-3,"flags":[true,null,"x"],"o":{"k":"v","k":"w"}}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"out"}]}],"system_prompt":"sp"})",
       true},
      {"nulls", R"({"metadata":null,"messages":[null,{"role":null,"content":[null,{"type":"text","text":null,"input":null}]}]})",
       true},
      {"unknown members are checked, not kept", R"({"extra":{"d":[1.5,{"x":"\u00e9"}]},"metadata":{"id":"x","other":-0}})",
       true},
      {"negative zero", part(R"("input":{"n":-0,"m":0})"), false},
      {"dates hold no negative zero", part(R"("input":{"d":"2026-01-02","n":0})"), true},
      {"negative fraction outside the input",
       R"({"metadata":{"id":"x","other":-0.5},"messages":[{"role":"user","content":[{"type":"tool_use","input":{"n":0}}]}]})",
       true},
      {"huge integer", part(R"("input":{"n":123456789012345678901234567890})"), false},
      {"byte order mark", "\xef\xbb\xbf{\"metadata\":{\"id\":\"x\"}}", false},
      {"pretty with CRLF", "{\r\n  \"metadata\": {\r\n    \"id\": \"x\"\r\n  }\r\n}\r\n", true},
      {"fraction kept as written", part(R"("input":{"t":1.50,"e":1e3})"), false},
      {"key in another case", R"({"METADATA":{"Id":"x"},"Messages":[]})", false},
      {"repeated key", R"({"metadata":{"id":"a","id":"b"}})", false},
      {"non-ASCII key", R"({"m\u00e9tadata":1,"metadata":{"id":"x"}})", false},
      {"wrong type", R"({"metadata":{"id":5}})", false},
      {"result not a string", part(R"("content":{})"), false},
      {"input not an object", part(R"("input":"x")"), false},
      {"fractional count", R"({"schema_version":1.0})", false},
      {"invalid UTF-8", "{\"metadata\":{\"id\":\"a\xff\"}}", false},
      {"lone surrogate", R"({"metadata":{"id":"a\ud800"}})", false},
      {"deep input", part(R"("input":{"d":)" + deep + "}"), false},
      {"trailing text", R"({"messages":[]} x)", false},
      {"not an object", "[]", false},
      {"broken", R"({"messages":[)", false},
  };
  for (const auto& c : cases) {
    auto tree = DecodeSessionTree(c.text);
    auto got = DecodeSession(c.text);
    // Checked first and fatally, since the lines below read the value or the error according to
    // the tree's outcome.
    ASSERT_EQ(got.ok(), tree.ok()) << c.name;
    if (tree.ok()) {
      EXPECT_EQ(Dump(*got), Dump(*tree)) << c.name;
    } else {
      // Callers must not be able to tell which decoder ran, so even the error texts have to match.
      EXPECT_EQ(got.error().Text(), tree.error().Text()) << c.name;
    }
    // The direct decoder needs readable bytes past the end of the text. The size passed below is
    // still that of the text alone, and the padding counts only towards the capacity.
    std::string padded = c.text + std::string(kDecodePadding, '\0');
    DsSession direct;
    // Called directly because DecodeSession gives the same answer on either road; only this shows
    // that a case which should be fast does not quietly fall back to the tree.
    EXPECT_EQ(DecodeSessionFast(padded.data(), c.text.size(), padded.size(), direct), c.direct) << c.name;
  }
}

// Nine files, of which three give sessions. "empty", "meta", "blank" and "res" decode but hold
// nothing to show, "bad" has a number as its role, and "other" belongs to another workspace.
TEST(DeepSeekJobs, SameSessionsAsGetAgentChatSessions) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  const fs::path dir = env.home() / ".deepseek/sessions";
  fs::create_directories(dir);
  // The ID is set apart from the file name, and for some files they differ: "meta only.json" holds
  // the session "meta".
  auto session = [&](const std::string& id, const std::string& ws, const std::string& msgs) {
    return R"({"metadata":{"id":")" + id + R"(","created_at":"2026-01-01T00:00:00Z","workspace":")" + ws +
           R"("},"messages":)" + msgs + "}";
  };
  const std::string hi = R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])";
  struct File {
    std::string name, text;
  } files[] = {
      {"a", session("a", project, hi)},
      {"b", session("b", project,
                    R"([{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"exec_shell","input":{"command":"ls"}}]},)"
                    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x\ny"}]}])")},
      {"empty", session("empty", project, "[]")},
      {"meta only", session("meta", project, R"([{"role":"user","content":[{"type":"text","text":"<turn_meta>m</turn_meta>"}]}])")},
      {"blank reply", session("blank", project, R"([{"role":"assistant","content":[{"type":"text","text":"  "}]}])")},
      {"results only", session("res", project, R"([{"role":"user","content":[{"type":"tool_result","content":"r"}]}])")},
      {"thinking only", session("think", project, R"([{"role":"assistant","content":[{"type":"text","thinking":"t"}]}])")},
      {"undecodable", session("bad", project, R"([{"role":5}])")},
      {"other project", session("other", "/elsewhere", hi)},
  };
  for (const auto& f : files) testing::WriteFile(dir / (f.name + ".json"), f.text);

  // The plain road gives the expected sessions and their order; the jobs are then held against it,
  // once with raw data asked for and once without.
  Provider p;
  auto all = p.GetAgentChatSessions(project, false, nullptr);
  ASSERT_TRUE(all.ok()) << all.error().Text();
  std::vector<std::string> want;
  for (const auto& s : *all) want.push_back(s.SessionID);
  ASSERT_EQ(want.size(), 3u);  // a, b, think (in the store's order)
  for (bool raw : {true, false}) {
    spi::SessionJobOptions o;
    o.RawData = raw;
    int steps = 0, total = 0;
    // The callback overwrites both numbers, so after the call they hold the last progress
    // reported.
    auto jobs = p.ListAgentChatSessionJobs(project, o, [&](int done, int t) { steps = done, total = t; });
    ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
    // Progress counts the project's files, not the jobs: nine files less the one from elsewhere
    // make 8, including the undecodable one and those without an exchange.
    EXPECT_EQ(steps, 8);
    EXPECT_EQ(total, 8);
    // Files that give no session must be left out when the jobs are listed, not found empty when
    // built: 8 files looked at, 3 jobs.
    ASSERT_EQ(jobs->size(), want.size()) << raw;
    for (size_t i = 0; i < jobs->size(); ++i) {
      auto s = (*jobs)[i].Build();
      // Fatal, as the next lines read the session; a listed job that then builds nothing would
      // break the promise made by the listing.
      ASSERT_TRUE(s.has_value()) << want[i];
      EXPECT_EQ(s->SessionID, want[i]);
      testing::ExpectSameSession(*s, (*all)[i], raw);
    }
  }
}

}  // namespace
}  // namespace vellumark::providers::deepseektui
