#include "pkg/kit/jsonline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/encoding/json.h"

namespace vellumark::kit {
namespace {

using encoding::Value;

// A JSON string token of about 160 KB with escapes and multi-byte text in
// it: lines that hold it are read for their top-level members without the
// parser.
std::string LargeStringToken() {
  std::string s = "\"";
  while (s.size() < (160u << 10)) s += R"(lorem \"ipsum\" \\ \n\t \u00e9 é € 😀 <tag> & )";
  return s + "\"";
}

std::string StrOf(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

bool TrueOf(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v && v->IsBool() && v->AsBool();
}

// The encoding made while decoding is byte for byte what the encoding layer
// writes for the decoded value, on strings whose tokens must not be copied
// as written, duplicates, numbers of every kind and lines only the generic
// parser reads (the caller then encodes the value itself).
TEST(JSONLine, EncodingMatchesTheEncoder) {
  struct Case {
    std::string line;
    bool kept;
  } cases[] = {
      {R"({"b":1,"a":"x<y>&z","c":[true,null,1.5,0,1e300,12345678901234567,9007199254740993],"d":{}})", true},
      {R"({"s":"\u003c\u003E\u0026 \u00e9 \ud83d\ude00 \/ \u001b \u001B \b\f\n\r\t \" \\ \u2028 )"
       "\xE2\x80\xA8"
       R"( \u0000"})",
       true},
      {R"({"k":"v","k":"later","\u006b2":[{"z":1,"y":{"x":[]}}],"e":"","u":"\u2029"})", true},
      {R"({"n":[-9223372036854775808,18446744073709551615,-9007199254740993,0.1,-0.0,1E-7,5e-324]})", true},
      {"{\"bad\":\"a\xFF"
       "b\",\"ok\":1}",
       false},
      {R"({"cut":"\ud800 x","n":1})", false},
      {R"({"n":1e999,"m":-1e999,"i":1234567890123456789012345})", false},
      {R"({ "spaced" : "a" , "n" : [ 1 , 2 ] })", true},
  };
  encoding::EncodeOptions opts;
  opts.sort_keys = true;
  JSONLineParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string canonical;
    ASSERT_FALSE(parser.Parse(c.line));
    ASSERT_EQ(parser.Encode(canonical), c.kept);
    const Value v = parser.Build();
    auto generic = encoding::Parse(c.line);
    ASSERT_TRUE(generic.ok());
    EXPECT_EQ(encoding::Encode(v, opts), encoding::Encode(*generic, opts));
    if (c.kept) {
      EXPECT_EQ(canonical, encoding::Encode(v, opts));
    }
  }
}

// A member filter leaves out what it picks, by its path through objects;
// members of objects inside arrays are always kept.
TEST(JSONLine, BuildLeavesOutFilteredMembers) {
  JSONLineParser parser;
  ASSERT_FALSE(parser.Parse(R"({"a":{"b":{"c":1,"d":2},"e":[{"c":3}],"f":"x"},"g":[1],"c":4})"));
  std::vector<std::string> asked;
  const Value v = parser.Build([&](const std::vector<std::string_view>& path, std::string_view key, bool container) {
    std::string p;
    for (auto k : path) p += std::string(k) + "/";
    asked.push_back(p + std::string(key) + (container ? "+" : ""));
    return key == "c" || key == "f" || key == "g";
  });
  EXPECT_EQ(encoding::Encode(v), R"({"a":{"b":{"d":2},"e":[{"c":3}]}})");
  EXPECT_EQ(asked, (std::vector<std::string>{"a+", "a/b+", "a/b/c", "a/b/d", "a/e+", "a/f", "g+", "c"}));
}

// All keys asked at once answer as each asked alone, also with a key asked
// twice and with fewer answers than keys.
void ExpectTopValuesAsAsked(const JSONLineParser& decoder, std::vector<std::string_view> keys) {
  keys.push_back(keys.front());
  std::vector<JSONLineParser::TopValue> all(keys.size());
  decoder.TopValues(keys, all);
  for (size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(keys[k]);
    EXPECT_EQ(all[k].kind, decoder.Top(keys[k]));
    EXPECT_EQ(all[k].text, decoder.TopString(keys[k]));
    EXPECT_EQ(all[k].is_true, decoder.TopTrue(keys[k]));
  }
  std::vector<JSONLineParser::TopValue> fewer(2);
  decoder.TopValues(keys, fewer);
  EXPECT_EQ(fewer[1].kind, decoder.Top(keys[1]));
}

// The members the first pass reads straight from the parsed line are the
// ones the built record holds: duplicates (the later wins, a later null
// too), nulls, other types, and lines only the generic parser reads. Lines
// nested deeper than the system's limit are refused.
TEST(JSONLine, TopMembersAgreeWithTheBuiltRecord) {
  const std::string deep = std::string(encoding::kMaxDepth + 1, '[') + std::string(encoding::kMaxDepth + 1, ']');
  const std::string deep_ok = std::string(encoding::kMaxDepth - 1, '[') + std::string(encoding::kMaxDepth - 1, ']');
  const std::vector<std::string> lines = {
      R"({"uuid":"a","parentUuid":null,"sessionId":"s","timestamp":"t","isSidechain":true,"type":"user"})",
      R"({"uuid":"a","uuid":"b","parentUuid":"p","parentUuid":null,"isSidechain":true,"isSidechain":false})",
      R"({"uuid":null,"parentUuid":7,"sessionId":["x"],"timestamp":{"t":1},"isSidechain":"true","summary":"x"})",
      R"({"uuid":"\u00e9\ud83d\ude00","sessionId":"","summary":"a\nb","type":"summary"})",
      "{\"uuid\":\"bad\xFF\",\"sessionId\":\"s\",\"isSidechain\":true,\"parentUuid\":\"\xC3\"}",
      R"({"uuid":"\ud800","timestamp":"lone surrogate","n":123456789012345678901234567890})",
      R"({"uuid":"e","n":1e999,"m":-1E+999,"sessionId":"beyond 64 bits"})",
      R"({"deep":)" + deep_ok + R"(,"uuid":"d"})",
      R"([1,2])",
      R"({})",
  };
  const std::vector<std::string_view> keys = {"uuid", "parentUuid", "sessionId", "timestamp", "isSidechain", "summary",
                                              "type", "absent"};
  JSONLineParser decoder;
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 80));
    ASSERT_FALSE(decoder.Parse(line));
    struct Seen {
      JSONLineParser::TopKind kind;
      std::string text;
      bool is_true;
    };
    std::vector<Seen> top;
    for (auto key : keys) top.push_back({decoder.Top(key), std::string(decoder.TopString(key)), decoder.TopTrue(key)});
    ExpectTopValuesAsAsked(decoder, keys);
    const Value built = decoder.Build();
    for (size_t k = 0; k < keys.size(); ++k) {
      SCOPED_TRACE(keys[k]);
      const Value* v = built.IsObject() ? built.Find(keys[k]) : nullptr;
      const auto want = !v              ? JSONLineParser::TopKind::kAbsent
                        : v->IsNull()   ? JSONLineParser::TopKind::kNull
                        : v->IsString() ? JSONLineParser::TopKind::kString
                                        : JSONLineParser::TopKind::kOther;
      EXPECT_EQ(top[k].kind, want);
      EXPECT_EQ(top[k].text, built.IsObject() ? StrOf(built, keys[k]) : "");
      EXPECT_EQ(top[k].is_true, built.IsObject() && TrueOf(built, keys[k]));
    }
    // The generic parser reads the same value.
    auto generic = encoding::Parse(line);
    ASSERT_TRUE(generic.ok());
    EXPECT_EQ(encoding::Encode(built), encoding::Encode(*generic));
  }
  EXPECT_TRUE(decoder.Parse(R"({"uuid":"x","deep":)" + deep + "}"));
  EXPECT_FALSE(encoding::Parse(R"({"uuid":"x","deep":)" + deep + "}").ok());
}

// Lines read for their top-level members give what the parser gives: the
// same members (duplicates, nulls, escapes, other types), the same root,
// and for every damaged line the same error, whichever of the two roads a
// line takes, small lines and large ones alike. The members' values stand
// where the scan says they do.
TEST(JSONLine, LinesReadForTopMembersAsParsed) {
  std::string nested = "[";
  while (nested.size() < (160u << 10)) nested += R"({"n":-1.5e-7,"m":[0,-0,12,1E+2,0.25],"b":true,"f":false,"z":null,"s":"x"},)";
  nested.back() = ']';
  auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Strings of every length up to 80, with an escape or a quote at every
  // place of a block of bytes read at once.
  std::string lengths = "{";
  for (int n = 0; n <= 80; ++n) {
    lengths += fmt::format(R"("s{}":"{}","e{}":"{}\"",)", n, std::string(n, 'a'), n, std::string(n, 'b'));
  }
  const std::string long_text = std::string(1000, 'a');
  const std::vector<std::string_view> keys = {"uuid", "parentUuid", "sessionId", "timestamp", "isSidechain", "summary",
                                              "type", "pad", "x", "n", "absent"};
  for (const std::string& big : {LargeStringToken(), std::string(R"("a \"small\" pad [}")")}) {
    const std::vector<std::string> lines = {
        // Read without the parser.
        R"({"type":"user","uuid":"u1","parentUuid":null,"sessionId":"s","timestamp":"2025-01-01T00:00:00Z","isSidechain":true,"message":{"content":)" + big + "}}",
        R"({"uuid":"a","uuid":"b","parentUuid":"p","parentUuid":null,"isSidechain":true,"isSidechain":false,"x":)" + nested + "}",
        " \t{ \"uuid\" : \"u\\u00e9\\n\\\"q\\\"\" , \"pad\" : " + big + " , \"timestamp\":{\"t\":1}, \"sessionId\":[\"x\"] }\r ",
        R"({"type":"summary","summary":"a\"b\/c","pad":)" + big + "}",
        R"({"n":[123456789012345678,0.1234567890123456789,-0.5E-99],"uuid":"n","isSidechain":"true","pad":)" + big + "}",
        R"({"x":[],"n":{},"pad":)" + big + R"(,"uuid":-0.5e+3,"type":false})",
        lengths + R"("pad":)" + big + "}",
        R"({"x":")" + long_text + R"(","uuid":"z","pad":)" + big + "}",
        // Left to the parser, and read.
        R"({"d":)" + deep(300) + R"(,"uuid":"d","pad":)" + big + "}",
        R"({"uu\u0069d":"k","pad":)" + big + "}",
        R"({"uuid":"\ud83d\ude00","pad":)" + big + "}",
        R"({"uuid":"\ud800","pad":)" + big + "}",
        R"({"n":123456789012345678901234567890,"uuid":"x","pad":)" + big + "}",
        "{\"uuid\":\"bad\xFF\",\"pad\":" + big + "}",
        "[" + big + ",1]",
        // Damaged.
        R"({"uuid":"a","pad":)" + big,
        R"({"uuid":"a","pad":)" + big + ",}",
        "{\"uuid\":\"a\tb\",\"pad\":" + big + "}",
        "{\"x\":\"" + long_text + "\x01" + long_text + "\",\"pad\":" + big + "}",
        R"({"uuid":"a\xb","pad":)" + big + "}",
        R"({"ok":tru,"pad":)" + big + "}",
        R"({"n":01,"pad":)" + big + "}",
        R"({"n":1.,"pad":)" + big + "}",
        R"({"n":-,"pad":)" + big + "}",
        R"({"pad":)" + big + "} x",
        R"({"pad" )" + big + "}",
        std::string(R"({"pad":)") + big + "}" + std::string(1, '\0'),
        R"({"d":)" + deep(encoding::kMaxDepth + 1) + R"(,"pad":)" + big + "}",
    };
    JSONLineParser parsed, scanned;
    size_t damaged = 0, placed = 0;
    for (const auto& line : lines) {
      SCOPED_TRACE(line.substr(0, 60));
      const core::Error want = parsed.Parse(line);
      const core::Error got = scanned.ParseTop(line);
      ASSERT_EQ(got.Text(), want.Text());
      if (want) {
        ++damaged;
        continue;
      }
      ASSERT_EQ(scanned.RootType(), parsed.RootType());
      ExpectTopValuesAsAsked(scanned, keys);
      for (auto key : keys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(scanned.Top(key), parsed.Top(key));
        EXPECT_EQ(scanned.TopString(key), parsed.TopString(key));
        EXPECT_EQ(scanned.TopTrue(key), parsed.TopTrue(key));
      }
      // Each member's value, read from its place, is the parsed member.
      std::vector<JSONLineParser::TopMember> members;
      scanned.ScannedMembers(members);
      const Value built = parsed.Build();
      if (members.empty()) continue;
      ++placed;
      ASSERT_EQ(members.size(), built.AsObject().size());
      for (size_t k = 0; k < members.size(); ++k) {
        SCOPED_TRACE(members[k].key);
        ASSERT_GE(members[k].json.data(), line.data());
        ASSERT_LE(members[k].json.data() + members[k].json.size(), line.data() + line.size());
        EXPECT_EQ(members[k].key, built.AsObject()[k].first);
        JSONLineParser alone;
        auto value = alone.Decode(members[k].json);
        ASSERT_TRUE(value.ok()) << members[k].json.substr(0, 60);
        EXPECT_TRUE(encoding::Encode(*value) == encoding::Encode(built.AsObject()[k].second));
      }
    }
    EXPECT_EQ(damaged, 13u);
    EXPECT_EQ(placed, 8u);
  }
}

TEST(JSONLine, CanonicalStringTokens) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(plain \\ \" \n \r \t \b \f)", R"("plain \\ \" \n \r \t \b \f")"},
      {R"(\u001b\u0000\u003c\u003e\u0026\u2028\u2029)", R"("\u001b\u0000\u003c\u003e\u0026\u2028\u2029")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {std::string(40, 'a') + ">", "\"" + std::string(40, 'a') + R"(\u003e")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")"},
      {"\xE2\x82\xAC euro", "\"\xE2\x82\xAC euro\""},
      {R"(\/)", ""},
      {R"(\u001B)", ""},
      {R"(\u0041)", ""},
      {R"(\u000a)", ""},
      {R"(\ud83d\ude00)", ""},
      {R"(\u00)", ""},
  };
  for (const auto& [raw, want] : cases) {
    std::string out = "pre";
    bool ok = AppendCanonicalString(out, raw);
    EXPECT_EQ(ok, !want.empty()) << raw;
    EXPECT_EQ(out, "pre" + want) << raw;
  }
}

}  // namespace
}  // namespace vellumark::kit
