#include "pkg/kit/jsonrecord.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "pkg/encoding/json.h"
#include "pkg/kit/fastjson.h"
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
      if (w->IsString()) { EXPECT_EQ(got.AsString(), w->AsString()) << key; }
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
    if (c.err.empty()) { EXPECT_EQ(s, c.line.find("\"x\"") != std::string::npos ? "x" : "kept") << c.line; }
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
  // The visitor skips the record it cannot use (n = 2): counted too.
  r.visit = [&](int64_t line, std::string_view, const JSONNode& n) {
    seen.push_back(line * 100 + n.Find("n").AsInt());
    return n.Find("n").AsInt() == 2 ? LineUse::kSkipped : LineUse::kKept;
  };
  ASSERT_FALSE(r.Read(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  EXPECT_EQ(seen, (std::vector<int64_t>{101, 602}));
  EXPECT_EQ(oversized, (std::vector<int64_t>{4}));
  // The half-written last line is skipped now (read whole next time).
  EXPECT_EQ(malformed, (std::vector<int64_t>{5, 7}));
  EXPECT_EQ(r.stats.lines, 7);
  EXPECT_EQ(r.stats.skipped, 4);
  EXPECT_EQ(r.stats.kept, 1);
}

// The readers decoders give up with answer alike for a node of the parsed
// document and one of the generic tree.
TEST(JSONRecord, ReadersAgreeOnBothRoads) {
  struct Case {
    std::string value;
    bool str, int_, dbl, bool_;
    std::string as;  // what the reader that took it read ("" for null)
  } cases[] = {
      {"null", true, true, true, true, ""},
      {R"("t\u00e9")", true, false, false, false, "t\xc3\xa9"},
      {"12", false, true, true, false, "12"},
      {"-0", false, true, true, false, "0"},
      {"9223372036854775807", false, true, true, false, "9223372036854775807"},
      {"9223372036854775808", false, false, true, false, "9223372036854775808"},
      {"18446744073709551615", false, false, true, false, "18446744073709551615"},
      {"1.0", false, false, true, false, "1"},
      {"1e3", false, false, true, false, "1000"},
      {"true", false, false, false, true, "true"},
      {"[]", false, false, false, false, ""},
      {"{}", false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string doc;
    AssignPadded(doc, "[" + c.value + "]");
    JSONNode parsed;
    ASSERT_EQ(ParseStrictJSON(doc, parsed), JSONCheck::kCompact);
    JSONNode dom;
    parsed.EachItem([&](const JSONNode& n) {
      dom = n;
      return true;
    });
    auto value = encoding::Parse(c.value);
    ASSERT_TRUE(value.ok());
    for (const JSONNode& n : {dom, JSONNode(&*value)}) {
      std::string s;
      int64_t i = 0;
      double d = 0;
      bool b = false;
      EXPECT_EQ(n.ReadStr(s), c.str);
      EXPECT_EQ(n.ReadInt(i), c.int_);
      EXPECT_EQ(n.ReadDouble(d), c.dbl);
      EXPECT_EQ(n.ReadBool(b), c.bool_);
      if (c.str && !n.IsNull()) { EXPECT_EQ(s, c.as); }
      if (c.int_ && !n.IsNull()) { EXPECT_EQ(std::to_string(i), c.as); }
      // By value: "-0" reads as 0 or -0, which compare equal.
      if (c.dbl && !n.IsNull()) { EXPECT_EQ(d, std::strtod(c.as.c_str(), nullptr)); }
      if (c.bool_ && !n.IsNull()) { EXPECT_TRUE(b); }
    }
  }
}

// Values built from a parsed document: as written where the literal is
// known (a 0 needs the text only where "-0" may stand), or by value.
TEST(JSONRecord, ValuesFromTheParsedDocument) {
  struct Case {
    std::string doc;
    bool literal;     // ToValue with the text
    std::string by_value;  // ToParsedValue, compact
    std::string numeric;   // ToNumericValue, compact
  } cases[] = {
      {R"({"a":[1,"s",null,true],"b":18446744073709551615})", true, R"({"a":[1,"s",null,true],"b":18446744073709552000})",
       R"({"a":[1,"s",null,true],"b":18446744073709551615})"},
      {R"({"exit":0,"path":"project-0","n":-1})", true, R"({"exit":0,"path":"project-0","n":-1})",
       R"({"exit":0,"path":"project-0","n":-1})"},
      // "-0" where a value may stand, even inside a string: the text decides.
      {R"({"exit":0,"s":"x,-0"})", false, R"({"exit":0,"s":"x,-0"})", R"({"exit":0,"s":"x,-0"})"},
      {R"({"exit": -0})", false, R"({"exit":0})", R"({"exit":0})"},
      {R"([0,-0])", false, R"([0,0])", R"([0,0])"},
      {R"({"f":1.50,"g":-0.0,"e":1e3})", false, R"({"f":1.5,"g":-0,"e":1000})", R"({"f":1.5,"g":-0,"e":1000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string doc;
    AssignPadded(doc, c.doc);
    JSONNode root;
    ASSERT_NE(ParseStrictJSON(doc, root), JSONCheck::kUnsure);
    JSONText text(c.doc);
    Value v;
    ASSERT_EQ(root.ToValue(v, text), c.literal);
    if (c.literal) { EXPECT_EQ(encoding::Encode(v), encoding::Encode(*encoding::Parse(c.doc))); }
    Value by_value;
    ASSERT_TRUE(root.ToParsedValue(by_value, 8));
    encoding::EncodeOptions o;
    o.escape_html = false;
    EXPECT_EQ(encoding::Encode(by_value, o), c.by_value);
    EXPECT_EQ(encoding::Encode(root.ToNumericValue(), o), c.numeric);
  }
  // Integers by value are built from integers, as a renderer that prints
  // them asks; fractions are not.
  {
    std::string doc;
    AssignPadded(doc, R"({"i":-7,"d":2.0})");
    JSONNode root;
    ASSERT_NE(ParseStrictJSON(doc, root), JSONCheck::kUnsure);
    EXPECT_TRUE(root.Find("i").ToNumericValue().BuiltFromInt());
    EXPECT_EQ(root.Find("i").ToNumericValue().AsInt(), -7);
    EXPECT_FALSE(root.Find("d").ToNumericValue().BuiltFromInt());
  }
  // Nesting beyond the limit, this node the first level.
  std::string doc;
  AssignPadded(doc, R"({"a":[[1]]})");
  JSONNode root;
  ASSERT_NE(ParseStrictJSON(doc, root), JSONCheck::kUnsure);
  Value v;
  EXPECT_TRUE(root.ToParsedValue(v, 4));
  EXPECT_FALSE(root.ToParsedValue(v, 3));
  EXPECT_EQ(root.Find("a").Minified(), "[[1]]");
}

// Exact keys first, then keys that differ only in ASCII case; a field set by
// its exact key is not overridden by another spelling.
TEST(JSONRecord, FoldedFieldKeys) {
  static constexpr std::string_view kNames[] = {"sessionId", "type", "Type"};
  struct Case {
    std::vector<std::string_view> keys;
    std::vector<int> want;
  } cases[] = {
      {{"sessionId", "SESSIONID", "sessionid"}, {0, -1, -1}},
      {{"SESSIONID", "sessionId", "sessionid"}, {0, 0, -1}},
      {{"SessionID", "SESSIONID"}, {0, 0}},
      {{"TYPE", "type", "Type", "tYpE"}, {1, 1, 2, -1}},
      {{"sessionIdx", "", "session_id", "s\xc3\xa9ssionId"}, {-1, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    FoldedFields fields(kNames);
    std::vector<int> got;
    for (std::string_view k : c.keys) got.push_back(fields.Match(k));
    EXPECT_EQ(got, c.want) << c.keys.front();
  }
}

// A fast reader takes a name's exact key once; a repeat, and with folding
// anything a case-insensitive match might take, is left to the tree.
TEST(JSONRecord, UniqueFieldKeys) {
  static constexpr std::string_view kNames[] = {"id", "toolName"};
  constexpr int kUnsure = UniqueFields::kUnsure;
  struct Case {
    bool folded;
    std::vector<std::string_view> keys;
    std::vector<int> want;
  } cases[] = {
      {true, {"toolName", "id", "other"}, {1, 0, -1}},
      {true, {"id", "id"}, {0, kUnsure}},
      {true, {"ID"}, {kUnsure}},
      {true, {"TOOLNAME"}, {kUnsure}},
      {true, {"toolname", "id"}, {kUnsure, 0}},
      {true, {"Ä°d", "cafÃ©", "tool_name", "idx", ""}, {kUnsure, kUnsure, -1, -1, -1}},
      {false, {"ID", "TOOLNAME", "cafÃ©", "id", "id"}, {-1, -1, -1, 0, kUnsure}},
  };
  for (const auto& c : cases) {
    UniqueFields fields(kNames, c.folded);
    std::vector<int> got;
    for (std::string_view k : c.keys) got.push_back(fields.Match(k));
    EXPECT_EQ(got, c.want) << c.keys.front() << " folded " << c.folded;
  }
}

// The strict parse keeps the document for reading and tells its form; the
// document parser words its refusals itself and, when asked, reads what the
// generic parser reads.
TEST(JSONRecord, ParsedDocuments) {
  struct Strict {
    std::string doc;
    JSONCheck form;
    std::string compact;
  } strict[] = {
      {R"({"a":[1,2]})", JSONCheck::kCompact, ""},
      {"{ \"a\" : [1, 2] }\n", JSONCheck::kValid, R"({"a":[1,2]})"},
      {"{\"a\":\"\xff\"}", JSONCheck::kUnsure, ""},
      {std::string(600, '[') + std::string(600, ']'), JSONCheck::kUnsure, ""},
      {"{\"a\":1", JSONCheck::kUnsure, ""},
  };
  for (const auto& c : strict) {
    std::string doc;
    AssignPadded(doc, c.doc);
    JSONNode root;
    std::string_view compact;
    EXPECT_EQ(ParseStrictJSON(doc, root, &compact), c.form) << c.doc.substr(0, 40);
    EXPECT_EQ(CheckJSON(doc), c.form);
    if (c.form == JSONCheck::kValid) { EXPECT_EQ(compact, c.compact); }
    if (c.form != JSONCheck::kUnsure) { EXPECT_EQ(ParseStrictJSON(doc, root), JSONCheck::kCompact); }
  }
  // Unpadded text is never read in place.
  JSONNode root;
  std::string unpadded = "{}";
  unpadded.shrink_to_fit();
  if (!IsPadded(unpadded)) { EXPECT_EQ(ParseStrictJSON(unpadded, root), JSONCheck::kUnsure); }
  // A buffer its reader padded is read where it is, never past its capacity.
  std::string buf = R"({"a":[1,2]})" + std::string(kJSONPadding, '\0');
  const size_t n = buf.size() - kJSONPadding;
  EXPECT_EQ(ParseStrictJSON(buf.data(), n, buf.size(), root), JSONCheck::kCompact);
  EXPECT_EQ(root.Find("a").Minified(), "[1,2]");
  EXPECT_EQ(ParseStrictJSON(buf.data(), n, buf.size() - 1, root), JSONCheck::kUnsure);
  EXPECT_EQ(ParseStrictJSON(buf.data(), n - 1, buf.size(), root), JSONCheck::kUnsure);

  struct Whole {
    std::string doc;
    bool as_generic;
    std::string err, a;
  } whole[] = {
      {R"({"a":"x"})", false, "", "x"},
      {"{\"a\":\"bad \xff\"}", false, "The input is not valid UTF-8", ""},
      {"{\"a\":\"bad \xff\"}", true, "", "bad \xef\xbf\xbd"},
      {R"({"a":"cut \ud83d"})", false, "Problem while parsing a string", ""},
      {R"({"a":"cut \ud83d"})", true, "", "cut \xef\xbf\xbd"},
      {"{\"a\":\"\xff cut \\ud83d\"}", true, "", "\xef\xbf\xbd cut \xef\xbf\xbd"},
      {"{\"a\":" + std::string(800, '[') + std::string(800, ']') + "}", false, "", ""},
      {"{\"a\":" + std::string(1100, '[') + std::string(1100, ']') + "}", true,
       "The JSON document was too deep (too many nested objects and arrays)", ""},
      {R"({"a":})", true,
       "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.", ""},
  };
  for (const auto& c : whole) {
    SCOPED_TRACE(c.doc.substr(0, 40));
    std::string doc;
    AssignPadded(doc, c.doc);
    JSONNode r;
    bool invalid_utf8 = true;
    core::Error err = ParseJSONDocument(doc.data(), doc.size(), r, c.as_generic, &invalid_utf8);
    ASSERT_EQ(err.Text(), c.err);
    EXPECT_EQ(invalid_utf8, c.err == "The input is not valid UTF-8");
    if (!err && !c.a.empty()) { EXPECT_EQ(r.Find("a").AsString(), c.a); }
  }
  ReleaseJSONBuffers();

  // Numbers beyond 64 bits are refused by the fast parser alone: read as
  // the generic parser reads them when asked, and told apart from every
  // other refusal (a malformed number, a lone surrogate beside one, a BOM).
  const std::string kNumberError = "Problem while parsing a number";
  struct Number {
    std::string doc;
    bool as_generic;
    std::string err;
    bool out_of_range;
  } numbers[] = {
      {R"({"a":"x","n":1e999})", false, kNumberError, true},
      {R"({"a":"x","n":-1E+999,"m":[1234567890123456789012345]})", false, kNumberError, true},
      {R"({"a":"x","n":1e999})", true, "", false},
      {R"({"a":"x","n":[-1234567890123456789012345,18446744073709551616]})", true, "", false},
      {R"({"n":1e999,"a":"cut \ud83d"})", false, kNumberError, false},
      {R"({"a":"cut \ud83d","n":1e999})", true, "", false},
      {"{\"a\":\"bad \xff\",\"n\":1e999}", true, "", false},
      {R"({"a":"x","n":01})", false, kNumberError, false},
      {R"({"a":"x","n":01})", true, kNumberError, false},
      {R"({"a":"x","n":1e999,"b":})", true, kNumberError, false},
      {"\xef\xbb\xbf{\"a\":\"x\",\"n\":1e999}", true,
       "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.", false},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.doc);
    std::string doc;
    AssignPadded(doc, c.doc);
    JSONNode r;
    bool invalid_utf8 = true, out_of_range = !c.out_of_range;
    core::Error err = ParseJSONDocument(doc.data(), doc.size(), r, c.as_generic, &invalid_utf8, &out_of_range);
    ASSERT_EQ(err.Text(), c.err);
    EXPECT_FALSE(invalid_utf8);
    EXPECT_EQ(out_of_range, c.out_of_range);
    if (err) continue;
    auto want = encoding::Parse(c.doc);
    ASSERT_TRUE(want.ok());
    Value got;
    ASSERT_TRUE(r.ToValue(got));
    EXPECT_EQ(encoding::Encode(got), encoding::Encode(*want));
    EXPECT_EQ(r.Find("a").AsString(), want->Find("a")->AsString());
  }
  ReleaseJSONBuffers();

  // A reader with its own rule gives each parser's memory back alone.
  std::string big;
  AssignPadded(big, "[\"" + std::string(1u << 20, 'x') + "\"]");
  JSONNode r;
  ASSERT_EQ(ParseStrictJSON(big, r), JSONCheck::kCompact);
  ASSERT_FALSE(ParseJSONDocument(big.data(), big.size(), r, false));
  JSONParserCapacity held = ThreadJSONParserCapacity();
  EXPECT_GE(held.strict, big.size());
  EXPECT_GE(held.document, big.size());
  ReleaseJSONParsers(false, true);
  held = ThreadJSONParserCapacity();
  EXPECT_GE(held.strict, big.size());
  EXPECT_EQ(held.document, 0u);
  ReleaseJSONParsers(true, false);
  EXPECT_LT(ThreadJSONParserCapacity().strict, big.size());
  // Both parse again after their release.
  ASSERT_EQ(ParseStrictJSON(big, r), JSONCheck::kCompact);
  ASSERT_FALSE(ParseJSONDocument(big.data(), big.size(), r, false));
  size_t read = 0;
  r.ForEachItem([&](const JSONNode& s) { read += s.AsString().size(); });
  EXPECT_EQ(read, 1u << 20);
}

}  // namespace
}  // namespace vellumark::kit
