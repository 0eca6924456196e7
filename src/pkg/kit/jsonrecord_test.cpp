#include "pkg/kit/jsonrecord.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "pkg/encoding/json.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

using encoding::Value;

// Whatever path a record takes (simdjson, or the generic tree for what
// simdjson refuses), its members read as encoding::Parse reads them.
TEST(JSONRecord, ReadsAsTheGenericParser) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string too_deep = std::string(3000, '[') + std::string(3000, ']');
  const std::vector<std::string> lines = {
      R"({"a":"x","a":"y","n":12,"f":1.0,"z":-0,"b":true,"o":{"k":[1,"s",null]}})",
      "{\"a\":\"bad \xff byte\",\"n\":3}",
      R"({"a":"big","n":123456789012345678901234567890})",
      R"({"a":"u64","n":18446744073709551615})",
      R"({"a":"esc\u00e9\n","n":-7})",
      "{\"a\":" + deep + "}",
      "{\"a\":" + too_deep + "}",
      "not json",
      R"({"a":1} trailing)",
      R"([1,2])",
  };
  JSONRecordParser parser;
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 60));
    auto want = encoding::Parse(line);
    core::Error err = parser.Parse(line);
    ASSERT_EQ(static_cast<bool>(err), !want.ok());
    if (err) {
      EXPECT_EQ(err.Text(), want.error().Text());
      continue;
    }
    const JSONNode root = parser.Root();
    EXPECT_EQ(root.type(), want->type());
    for (const char* key : {"a", "n", "f", "z", "b", "o", "missing"}) {
      const Value* w = want->Find(key);
      const JSONNode got = root.Find(key);
      ASSERT_EQ(got.Exists(), w != nullptr) << key;
      if (!w) continue;
      EXPECT_EQ(got.type(), w->type()) << key;
      if (w->IsString()) EXPECT_EQ(got.AsString(), w->AsString()) << key;
      EXPECT_EQ(got.IsIntegral(), w->IsIntegral()) << key;
      EXPECT_EQ(got.AsInt(), w->AsInt()) << key;
      EXPECT_EQ(got.AsDouble(), w->AsDouble()) << key;
      Value v;
      if (got.ToValue(v)) {
        EXPECT_EQ(encoding::Encode(v), encoding::Encode(*w)) << key;
      } else {
        // The literal lives only in the text: the whole record is read again.
        auto tree = parser.Tree();
        ASSERT_TRUE(tree.ok());
        EXPECT_EQ(encoding::Encode(*tree->Find(key)), encoding::Encode(*w)) << key;
      }
    }
    auto tree = parser.Tree();
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(encoding::Encode(*tree), encoding::Encode(*want));
  }
}

TEST(JSONRecord, FieldsByTheRecordRules) {
  JSONRecordParser parser;
  struct Case {
    std::string line, err;
  } cases[] = {
      {R"({"s":"x","i":3,"o":{},"a":[],"ignored":{"deep":[1]}})", ""},
      {R"({"s":null,"i":null,"o":null,"a":null})", ""},
      {R"({"s":5})", "json: cannot unmarshal number into field s of type string"},
      {R"({"i":1.5})", "json: cannot unmarshal number into field i of type int64"},
      {R"({"i":"3"})", "json: cannot unmarshal string into field i of type int64"},
      {R"({"o":[]})", "json: cannot unmarshal array into field o of type object"},
      {R"({"a":{},"s":5})", "json: cannot unmarshal object into field a of type array"},
      {R"({"c":7})", "json: cannot unmarshal number into field c of type string"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(parser.Parse(c.line)) << c.line;
    RecordFields f;
    std::string s = "kept";
    int64_t i = -1;
    f.Arr(parser.Root(), "a");
    f.Obj(parser.Root(), "o");
    f.Str(parser.Root(), "s", s);
    f.Int(parser.Root(), "i", i, "int64");
    f.CheckStr(parser.Root(), "c");
    EXPECT_EQ(f.err, c.err) << c.line;
    if (c.err.empty()) EXPECT_EQ(s, c.line.find("\"x\"") != std::string::npos ? "x" : "kept") << c.line;
  }
}

TEST(JSONRecord, LinesReaderSkipsAndCounts) {
  testing::TestEnv env;
  const auto path = env.root() / "log.jsonl";
  testing::WriteFile(path, std::string("{\"n\":1}\n\n  \r\n{\"n\":") + std::string(200, '9') +
                               "}\nnot json\n{\"n\":2}\n{\"n\":3, \"half\":");
  JSONLinesReader r;
  r.cap = 64;
  r.label = "log";
  std::vector<int64_t> oversized, malformed, seen;
  r.oversized = [&](int64_t line) { oversized.push_back(line); };
  r.malformed = [&](int64_t line, const core::Error&) { malformed.push_back(line); };
  r.visit = [&](int64_t line, std::string_view, const JSONNode& n) {
    seen.push_back(line * 100 + n.Find("n").AsInt());
    return true;
  };
  ASSERT_FALSE(r.Read(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  EXPECT_EQ(seen, (std::vector<int64_t>{101, 602}));
  EXPECT_EQ(oversized, (std::vector<int64_t>{4}));
  // The half-written last line is skipped now (read whole next time).
  EXPECT_EQ(malformed, (std::vector<int64_t>{5, 7}));
  EXPECT_EQ(r.stats.lines, 7);
  EXPECT_EQ(r.stats.skipped, 3);
}

}  // namespace
}  // namespace vellumark::kit
