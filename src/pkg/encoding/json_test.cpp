#include "pkg/encoding/json.h"

#include <gtest/gtest.h>

#include "pkg/encoding/internal.h"
#include "pkg/encoding/text.h"

namespace vellumark::encoding {
namespace {

TEST(JsonParse, KeepsOrderLiteralsAndDuplicates) {
  auto r = Parse(R"({"b":1.50,"a":[1,"x",null,true],"b":2})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const Value& v = *r;
  ASSERT_TRUE(v.IsObject());
  ASSERT_EQ(v.Size(), 3u);
  EXPECT_EQ(v.AsObject()[0].first, "b");
  EXPECT_EQ(v.AsObject()[0].second.NumberText(), "1.50");
  EXPECT_EQ(v.Find("b")->AsInt(), 2);  // the later duplicate wins
  EXPECT_EQ(v.Find("a")->Size(), 4u);
  EXPECT_EQ(Encode(v), R"({"b":1.5,"a":[1,"x",null,true],"b":2})");
}

TEST(JsonParse, InvalidUTF8BecomesReplacement) {
  auto r = Parse("{\"a\":\"x\xffy\"}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->GetString("a"), "x\xEF\xBF\xBDy");
}

TEST(JsonEncode, Basic) {
  Value v = Value::NewObject();
  v.Set("z", 1);
  v.Set("a", "<&>");
  v.Set("l", Value::NewArray());
  EXPECT_EQ(Encode(v), R"({"z":1,"a":"\u003c\u0026\u003e","l":[]})");
  EncodeOptions o;
  o.sort_keys = true;
  o.escape_html = false;
  EXPECT_EQ(Encode(v, o), R"({"a":"<&>","l":[],"z":1})");
  o.indent = 2;
  EXPECT_EQ(Encode(v, o), "{\n  \"a\": \"<&>\",\n  \"l\": [],\n  \"z\": 1\n}");
}

TEST(JsonFloat, Basic) {
  EXPECT_EQ(FormatFloat(1.0), "1");
  EXPECT_EQ(FormatFloat(0.1), "0.1");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
  EXPECT_EQ(FormatVFloat(1e6), "1e+06");
}

}  // namespace
}  // namespace vellumark::encoding
