// Golden tables for the JSON layer: one table per rule family.
#include "pkg/encoding/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "pkg/encoding/internal.h"
#include "pkg/encoding/text.h"

namespace vellumark::encoding {
namespace {

// Shared parse helper for the tables. It uses EXPECT_TRUE because a fatal ASSERT needs a function
// returning void, so bad input is reported and the caller carries on with a null Value. The
// message after << is evaluated only when the check fails, so error() is read only when there is
// an error.
Value P(std::string_view s) {
  auto r = Parse(s);
  EXPECT_TRUE(r.ok()) << s << ": " << r.error().Text();
  return r.ok() ? std::move(r).value() : Value();
}

// ---------------------------------------------------------------------------
// Numbers (shortest float64 form)

TEST(JsonNumbers, FormatFloatTable) {
  struct Case {
    double in;
    const char* want;
  };
  // Rows sit on both sides of each change of notation: 1e20 and 1e-6 are written out in full, 1e21
  // and 1e-7 take an exponent, which has a sign and at least two digits (1e-07). 9007199254740993
  // is 2^53 + 1, which a double can't hold, so the compiler already rounds it to ...992. NaN and
  // infinity have no JSON form and become null.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100"},
      {1000000.0, "1000000"},
      {123.456, "123.456"},
      {3.14159, "3.14159"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-07"},
      {1.5e-7, "1.5e-07"},
      {-2.5e-8, "-2.5e-08"},
      {1e-10, "1e-10"},
      {1.25e-100, "1.25e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.in), c.want) << "input " << c.in;
    // Shortest form reads back exactly.
    if (std::isfinite(c.in)) {
      // Non-finite inputs are left out because strtod can't turn "null" back into them. Since -0.0
      // == 0.0, this comparison does not see a lost minus sign; the text comparison above does.
      EXPECT_EQ(std::strtod(FormatFloat(c.in).c_str(), nullptr), c.in);
    }
  }
}

TEST(JsonNumbers, EncodeNumberValuesTable) {
  struct Case {
    Value in;
    const char* want;
  };
  // Values built from 64-bit integers must keep every digit, up to 18446744073709551615, which a
  // double can't represent. Numbers that came through P go by their double value instead:
  // 12345678901234567890 needs only 17 significant digits to read back, so its tail is filled with
  // zeros as 12345678901234567000.
  const Case cases[] = {
      {Value(0), "0"},
      {Value(int64_t{-42}), "-42"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(uint64_t{7}), "7"},
      {Value(3.0), "3"},
      {Value(2.5), "2.5"},
      {Value(1e6), "1000000"},
      // Literals read from JSON are doubles: written in the shortest float64 form.
      {P("1.0"), "1"},
      {P("1.50"), "1.5"},
      {P("1e2"), "100"},
      {P("1E+2"), "100"},
      {P("-0"), "-0"},
      {P("0.0000001"), "1e-07"},
      {P("100000000000000000000000"), "1e+23"},
      {P("12345678901234567890"), "12345678901234567000"},
      {P("123456789012345"), "123456789012345"},
      {P("-123456789012345"), "-123456789012345"},
  };
  // NumberText in the message names the failing row, because a Value has no literal of its own in
  // this table.
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.in.NumberText();
}

TEST(JsonNumbers, AccessorsTable) {
  struct Case {
    const char* literal;
    double dbl;
    int64_t i;
    bool integral;
  };
  // Whether a number is integral depends on how it is written, not on its value: 1e3 gives 1000
  // from AsInt yet is not integral. AsInt reads 9007199254740993 exactly while AsDouble rounds it
  // to ...992, so the integer must not be taken by way of the double. 1e400 overflows to infinity
  // as a double and is clamped to the int64 maximum as an integer.
  const Case cases[] = {
      {"0", 0, 0, true},
      {"-7", -7, -7, true},
      {"1.5", 1.5, 1, false},
      {"-1.5", -1.5, -1, false},
      {"1e3", 1000, 1000, false},
      {"9223372036854775807", 9223372036854775807.0, std::numeric_limits<int64_t>::max(), true},
      {"9007199254740993", 9007199254740992.0, 9007199254740993, true},
      {"1e400", std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max(), false},
  };
  for (const auto& c : cases) {
    Value v = P(c.literal);
    // Fatal, so that the number accessors below are not judged on a value of another type.
    ASSERT_TRUE(v.IsNumber()) << c.literal;
    // The parsed value keeps the source spelling, although Encode writes the shortest form of the
    // same number.
    EXPECT_EQ(v.NumberText(), c.literal);
    EXPECT_EQ(v.AsDouble(), c.dbl) << c.literal;
    EXPECT_EQ(v.AsInt(), c.i) << c.literal;
    EXPECT_EQ(v.IsIntegral(), c.integral) << c.literal;
  }
  EXPECT_EQ(Value(int64_t{5}).NumberText(), "5");
  EXPECT_EQ(Value(0.5).NumberText(), "0.5");
  EXPECT_TRUE(Value(int64_t{5}).IsIntegral());
  // A value built from a double does not count as integral even when it is whole, unlike the
  // int64_t 5 above.
  EXPECT_FALSE(Value(5.0).IsIntegral());
  // Conversion to an integer cuts toward zero: -2.7 gives -2, not -3.
  EXPECT_EQ(Value(-2.7).AsInt(), -2);
  EXPECT_EQ(Value::NumberLiteral("2.50").NumberText(), "2.50");
  EXPECT_EQ(Value::NumberLiteral("2.50").AsDouble(), 2.5);
}

// ---------------------------------------------------------------------------
// String escaping

TEST(JsonStrings, EscapingTable) {
  struct Case {
    // A std::string rather than a char pointer, because one row holds a NUL byte and passes its
    // length of 3 explicitly.
    std::string in;
    const char* html;   // escape_html = true
    const char* plain;  // escape_html = false
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"abc", R"("abc")", R"("abc")"},
      {"a\"b", R"("a\"b")", R"("a\"b")"},
      {"a\\b", R"("a\\b")", R"("a\\b")"},
      {"/", R"("/")", R"("/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")", R"("\u000b\u001b")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\"", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"é日本😀", "\"é日本😀\"", "\"é日本😀\""},
      {"a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong NUL
      {"\xe6\x97", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // truncated sequence
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      // Long runs exercise the 8-byte fast path around every special byte.
      {"0123456789abcdef<0123456789abcdef", R"("0123456789abcdef\u003c0123456789abcdef")",
       R"("0123456789abcdef<0123456789abcdef")"},
      {"0123456\"89abcdef\n123456789abcdef\\", R"("0123456\"89abcdef\n123456789abcdef\\")",
       R"("0123456\"89abcdef\n123456789abcdef\\")"},
      {"01234567890123é45678901234567&", "\"01234567890123é45678901234567\\u0026\"",
       "\"01234567890123é45678901234567&\""},
  };
  for (const auto& c : cases) {
    // AppendQuoted adds to the end of its target, so each row needs fresh, empty strings.
    std::string h, p;
    AppendQuoted(h, c.in, true);
    AppendQuoted(p, c.in, false);
    EXPECT_EQ(h, c.html) << Quote(c.in);
    EXPECT_EQ(p, c.plain) << Quote(c.in);
    // Encode of a string value and Writer::String agree.
    EncodeOptions o;
    // Encode is called without options here and must match the html column, which fixes HTML
    // escaping as the default.
    EXPECT_EQ(Encode(Value(c.in)), c.html);
    o.escape_html = false;
    EXPECT_EQ(Encode(Value(c.in), o), c.plain);
  }
}

TEST(JsonStrings, KeysAreEscapedToo) {
  Value v = Value::NewObject();
  v.Set("<k>", "v");
  EXPECT_EQ(Encode(v), R"({"\u003ck\u003e":"v"})");
}

// ---------------------------------------------------------------------------
// Structure: [] vs null, sorted maps, indentation

TEST(JsonStructure, EncodeTable) {
  struct Case {
    const char* in;
    bool sort;
    int indent;
    const char* prefix;
    const char* want;
  };
  // In the rows with a prefix, the prefix stands before every line but the first, ahead of the
  // indentation: with indent 2 and ">" the member line is ">  \"a\": 1" and the closing line ">}".
  // Empty arrays and objects stay on one line at any indent, and an indent of 0 means compact
  // output.
  const Case cases[] = {
      {"null", false, 0, "", "null"},
      {"[]", false, 0, "", "[]"},
      {"{}", false, 0, "", "{}"},
      {"[null]", false, 0, "", "[null]"},
      {R"({"b":1,"a":2})", false, 0, "", R"({"b":1,"a":2})"},
      {R"({"b":1,"a":2})", true, 0, "", R"({"a":2,"b":1})"},
      // sort_keys reaches every nested object, inside arrays too.
      {R"({"z":{"y":1,"x":[{"d":1,"c":2}]},"a":true})", true, 0, "",
       R"({"a":true,"z":{"x":[{"c":2,"d":1}],"y":1}})"},
      // Byte order: upper case before lower case, shorter prefix first.
      {R"({"b":1,"B":2,"ab":3,"a":4,"é":5,"_":6})", true, 0, "", R"({"B":2,"_":6,"a":4,"ab":3,"b":1,"é":5})"},
      // Duplicates: kept in order unsorted; sorted, the later one wins.
      {R"({"a":1,"b":2,"a":3})", false, 0, "", R"({"a":1,"b":2,"a":3})"},
      {R"({"a":1,"b":2,"a":3})", true, 0, "", R"({"a":3,"b":2})"},
      {"[1,[2,[]],{}]", false, 2, "", "[\n  1,\n  [\n    2,\n    []\n  ],\n  {}\n]"},
      {R"({"a":[1,{"b":null}],"c":{},"d":[]})", false, 2, "",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}"},
      {R"({"a":1})", false, 2, ">", "{\n>  \"a\": 1\n>}"},
      {R"({"a":1})", false, 4, "", "{\n    \"a\": 1\n}"},
      {R"("x")", false, 2, "", R"("x")"},
      {R"({"b":[],"a":{}})", true, 2, "", "{\n  \"a\": {},\n  \"b\": []\n}"},
  };
  for (const auto& c : cases) {
    // Fresh options for each row, so no setting carries over. HTML escaping stays at its default.
    EncodeOptions o;
    o.sort_keys = c.sort;
    o.indent = c.indent;
    o.prefix = c.prefix;
    EXPECT_EQ(Encode(P(c.in), o), c.want) << c.in;
  }
}

TEST(JsonStructure, EmptyListVersusAbsent) {
  Value rec = Value::NewObject();
  // A default Value is null, which must stay distinct from the empty array and the empty object
  // set next: a reader can tell an absent list from an empty one.
  rec.Set("messages", Value());
  rec.Set("items", Value::NewArray());
  rec.Set("map", Value::NewObject());
  EXPECT_EQ(Encode(rec), R"({"messages":null,"items":[],"map":{}})");
}

// ---------------------------------------------------------------------------
// Writer (records in declared order)

TEST(JsonWriter, Table) {
  struct Case {
    EncodeOptions opts;
    const char* want;
  };
  EncodeOptions compact;
  EncodeOptions indented;
  indented.indent = 2;
  EncodeOptions sorted;
  // Sorting applies to a Value passed to Val, not to members written through Key. In the sorted
  // row m comes out as a, b, while z, n, d and the rest keep the order of the calls, since the
  // writer has already emitted each one.
  sorted.sort_keys = true;
  sorted.escape_html = false;
  const Case cases[] = {
      {compact,
       R"({"z":"a\u003cb","n":-3,"d":0.5,"t":true,"nil":null,"e":[],"o":{},"l":[1,"x"],"m":{"b":1,"a":2},"raw":{"k" : 1}})"},
      {indented,
       "{\n  \"z\": \"a\\u003cb\",\n  \"n\": -3,\n  \"d\": 0.5,\n  \"t\": true,\n  \"nil\": null,\n  \"e\": [],\n  \"o\": "
       "{},\n  \"l\": [\n    1,\n    \"x\"\n  ],\n  \"m\": {\n    \"b\": 1,\n    \"a\": 2\n  },\n  \"raw\": {\"k\" : 1}\n}"},
      {sorted,
       R"({"z":"a<b","n":-3,"d":0.5,"t":true,"nil":null,"e":[],"o":{},"l":[1,"x"],"m":{"a":2,"b":1},"raw":{"k" : 1}})"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out, c.opts);
    Value m = Value::NewObject();
    // Added in the order b, a so that the sorted and unsorted rows give different output.
    m.Set("b", 1);
    m.Set("a", 2);
    w.BeginObject();
    w.Key("z").String("a<b");
    w.Key("n").Int(-3);
    w.Key("d").Double(0.5);
    w.Key("t").Bool(true);
    w.Key("nil").Null();
    // Begin and End calls return something that can be chained, and an empty container must close
    // on the same line even when indenting.
    w.Key("e").BeginArray().EndArray();
    w.Key("o").BeginObject().EndObject();
    w.Key("l").BeginArray().Int(1).String("x").EndArray();
    w.Key("m").Val(m);
    // Raw copies its text untouched: the space before the colon survives in all three rows, even
    // the indented one. RawValue, tested further down, lays the white space out anew.
    w.Key("raw").Raw(R"({"k" : 1})");
    w.EndObject();
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, TopLevelArrayOfRecords) {
  std::string out;
  EncodeOptions o;
  o.indent = 2;
  Writer w(out, o);
  // Inside an array, values follow each other without Key. The writer itself places the comma and
  // line break between the two records, and the second, empty record stays as {}.
  w.BeginArray();
  w.BeginObject().Key("a").Int(1).EndObject();
  w.BeginObject().EndObject();
  w.EndArray();
  EXPECT_EQ(out, "[\n  {\n    \"a\": 1\n  },\n  {}\n]");
}

// ---------------------------------------------------------------------------
// Indent / Compact keep literals and escapes exactly

TEST(JsonReindent, IndentTable) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"b":1.50,"a":"\u003c\/x","c":[ ],"d":{ }, "e":1E+2,"f":-0.0e-0})",
       "{\n  \"b\": 1.50,\n  \"a\": \"\\u003c\\/x\",\n  \"c\": [],\n  \"d\": {},\n  \"e\": 1E+2,\n  \"f\": -0.0e-0\n}"},
      {R"({"z":1,"a":2,"z":3})", "{\n  \"z\": 1,\n  \"a\": 2,\n  \"z\": 3\n}"},
      {"  [1, [2, []], {\"k\": \"<&>\"}]", "[\n  1,\n  [\n    2,\n    []\n  ],\n  {\n    \"k\": \"<&>\"\n  }\n]"},
      {"[1]\n", "[\n  1\n]\n"},  // trailing white space is kept
      {"\"a\xff\"", "\"a\xff\""},  // bytes kept as read
      {"12", "12"},
      {"\t{\r\n}\n", "{}\n"},
  };
  for (const auto& c : cases) {
    auto r = Indent(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // The first line gets no prefix, so the caller can place the result after text already on that
  // line. The closing bracket of each level carries the prefix too.
  auto p = Indent(R"({"a":[1]})", 2, "// ");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "{\n//   \"a\": [\n//     1\n//   ]\n// }");
}

TEST(JsonReindent, CompactTable) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Unlike Indent, Compact also drops the white space after the value, as the newline ending the
  // first row shows. Spaces inside strings are content and stay: "x y" is unchanged.
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2.0 ] , \"b\" : \"x y\\n\" } \n", R"({"a":[1,2.0],"b":"x y\n"})"},
      {"[\n  1e5,\n  \"\\u2028<\"\n]", R"([1e5,"\u2028<"])"},
      {"true", "true"},
  };
  for (const auto& c : cases) {
    auto r = Compact(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(JsonReindent, SyntaxErrorsTable) {
  struct Case {
    std::string in;
    const char* err;
  };
  // Input that stops too early gives one message wherever it stops; otherwise the message names
  // the first byte that can't continue the document and what was being read. In "01" the leading 0
  // is already a complete number, so the 1 is reported as following the top-level value rather
  // than as a bad digit.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1] x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru ", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    // Indent and Parse must report the same text for the same input, so callers may switch between
    // them without changing the errors users see. For Compact only the refusal is checked.
    auto r = Indent(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
    EXPECT_FALSE(Compact(c.in).ok()) << c.in;
    auto p = Parse(c.in);
    ASSERT_FALSE(p.ok()) << c.in;
    EXPECT_EQ(p.error().Text(), c.err) << c.in;
  }
}

// ---------------------------------------------------------------------------
// Parse

// Values another program wrote are carried byte for byte through a rewrite:
// the spans keep literals and escapes, and the writer only re-lays the white
// space.
TEST(JsonRaw, MembersAndItemsKeepTheirText) {
  // The document mixes content a plain scan could trip over: brackets and an escaped quote inside
  // a string, an integer beyond 64 bits, and an escaped letter in a key. It is a named variable so
  // that it outlives the spans taken from it.
  const std::string doc =
      R"( { "big" : 123456789012345678901234567890, "e":1E+2, "one": 1.0,)"
      R"( "s\u0041": "caf\u00e9 \/ x", "nested": {"a": [1, "]}\"", {"b": null}], "c": -0.0},)"
      R"( "t": true, "deep": [[[]]], "caf\u00e9-\/<&": 1 } )";
  auto members = RawMembers(doc);
  ASSERT_TRUE(members.ok()) << members.error().Text();
  const struct {
    const char* key;
    const char* key_text;
    const char* value;
  } want[] = {
      {"big", R"("big")", "123456789012345678901234567890"},
      {"e", R"("e")", "1E+2"},
      {"one", R"("one")", "1.0"},
      {"sA", R"("s\u0041")", R"("caf\u00e9 \/ x")"},
      {"nested", R"("nested")", R"({"a": [1, "]}\"", {"b": null}], "c": -0.0})"},
      {"t", R"("t")", "true"},
      {"deep", R"("deep")", "[[[]]]"},
      {"café-/<&", R"("caf\u00e9-\/<&")", "1"},
  };
  // Fatal, because the loop below indexes members by the length of the want table.
  ASSERT_EQ(members->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*members)[i].key, want[i].key);
    EXPECT_EQ((*members)[i].key_text, want[i].key_text);
    EXPECT_EQ((*members)[i].value, want[i].value);
  }

  // Each item is a view from its first to its last byte, without the white space around it. The
  // views point into a string literal, which lives as long as the program.
  auto items = RawItems(R"([ 1e3 , "\/" ,{"x":2.50},[] ])");
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(*items, (std::vector<std::string_view>{"1e3", R"("\/")", R"({"x":2.50})", "[]"}));

  std::string out;
  EncodeOptions opts;
  opts.indent = 2;
  Writer w(out, opts);
  // Index 4 is "nested" and index 7 the last member. RawValue lays the span out at the current
  // depth but keeps its literals, so -0.0 and 2.50 stay as written. RawKey takes key text already
  // quoted and escaped, and so leaves <& alone although HTML escaping is on by default.
  w.BeginObject().Key("kept").RawValue((*members)[4].value).Key("n").RawValue("2.50");
  w.RawKey((*members)[7].key_text).RawValue((*members)[7].value).EndObject();
  EXPECT_EQ(out,
            "{\n  \"kept\": {\n    \"a\": [\n      1,\n      \"]}\\\"\",\n      {\n        \"b\": null\n      }\n"
            "    ],\n    \"c\": -0.0\n  },\n  \"n\": 2.50,\n  \"caf\\u00e9-\\/<&\": 1\n}");
  std::string compact;
  // RawValue checks its text: valid JSON is compacted, and text that does not parse is replaced by
  // null, so the output remains valid JSON.
  Writer(compact).BeginArray().RawValue(" {\"x\" : 2.50 } ").RawValue("not json").EndArray();
  EXPECT_EQ(compact, R"([{"x":2.50},null])");

  // The inputs are a top level of the wrong type, a member without a value, empty input, and text
  // after the closing brace.
  for (const char* bad : {"[1]", "{\"a\":}", "", "{} x"}) EXPECT_FALSE(RawMembers(bad).ok()) << bad;
  EXPECT_FALSE(RawItems("{}").ok());
}

TEST(JsonParse, KeepsOrderLiteralsAndDuplicates) {
  Value v = P(R"({"b":1.50,"a":[1,"x",null,true,false,{}],"b":2})");
  ASSERT_TRUE(v.IsObject());
  // Size counts duplicates as members of their own; nothing is merged on parsing. Lookup by key
  // and lookup by position can therefore give different members for "b".
  ASSERT_EQ(v.Size(), 3u);
  EXPECT_EQ(v.AsObject()[0].first, "b");
  EXPECT_EQ(v.AsObject()[0].second.NumberText(), "1.50");
  EXPECT_EQ(v.AsObject()[2].second.NumberText(), "2");
  EXPECT_EQ(v.Find("b")->AsInt(), 2);  // the later duplicate wins
  const Array& a = v.Find("a")->AsArray();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[1].AsString(), "x");
  EXPECT_TRUE(a[2].IsNull());
  EXPECT_TRUE(a[3].AsBool());
  EXPECT_FALSE(a[4].AsBool());
  EXPECT_TRUE(a[5].IsObject());
}

TEST(JsonParse, StringsTable) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u65e5")", "é日"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\u0000")", std::string("\0", 1)},
      // Invalid UTF-8 bytes become U+FFFD each (the whole document is repaired).
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xc0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"é\xe6\x97\"", "é\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Lone surrogate escapes become U+FFFD .
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    Value v = P(c.in);
    ASSERT_TRUE(v.IsString()) << c.in;
    EXPECT_EQ(v.AsString(), c.want) << c.in;
    // Inside a document, as key and value.
    Value o = P("{" + c.in + ":[" + c.in + "]}");
    ASSERT_EQ(o.Size(), 1u) << c.in;
    EXPECT_EQ(o.AsObject()[0].first, c.want);
    EXPECT_EQ(o.AsObject()[0].second.AsArray()[0].AsString(), c.want);
  }
}

TEST(JsonParse, ScalarsAndWhitespace) {
  EXPECT_TRUE(P(" null ").IsNull());
  EXPECT_TRUE(P("true").AsBool());
  EXPECT_FALSE(P("\nfalse\n").AsBool());
  // The literal excludes the white space around it.
  EXPECT_EQ(P(" -12.5e1 ").NumberText(), "-12.5e1");
  EXPECT_EQ(P("\"s\"").AsString(), "s");
}

TEST(JsonParse, DeepNestingBeyondSimdjsonDepth) {
  std::string s(1000, '[');
  s += std::string(1000, ']');
  Value v = P(s);
  int depth = 0;
  const Value* cur = &v;
  // Walks down through the only element of each array. The innermost array is empty and stops the
  // loop, so 1000 nested arrays give 999 steps.
  while (cur->IsArray() && cur->Size() == 1) {
    cur = &cur->AsArray()[0];
    depth++;
  }
  EXPECT_EQ(depth, 999);
}

// Every reader refuses input nested deeper than kMaxDepth (on the simdjson
// path, the portable path taken for invalid UTF-8, Indent and Compact), and
// values built deeper by code neither crash the encoder nor the destructor.
TEST(JsonParse, NestingBeyondTheLimitIsRefusedEverywhere) {
  // kMaxDepth + 1 is the shallowest depth that must be refused. The larger ones would show a
  // reader that recurses before it checks the limit.
  for (int n : {kMaxDepth + 1, 10000, 200000}) {
    std::string arrays = std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']');
    std::string objects;
    for (int i = 0; i < n; ++i) objects += "{\"a\":";
    // The 0xFF byte makes the document invalid UTF-8, which sends it down the portable path; the
    // arrays document is plain ASCII. Together they cover the limit on both paths.
    objects += "\"\xff\"" + std::string(static_cast<size_t>(n), '}');
    for (const std::string* doc : {&arrays, &objects}) {
      SCOPED_TRACE(n);
      EXPECT_FALSE(Parse(*doc).ok());
      EXPECT_FALSE(Indent(*doc).ok());
      EXPECT_FALSE(Compact(*doc).ok());
    }
  }
  Value deep;
  Value* cur = &deep;
  // Push turns the null value into an array and returns a reference to the element just added, so
  // each round goes one level deeper without recursion.
  for (int i = 0; i < 100000; ++i) cur = &cur->Push(Value::NewArray());
  std::string enc = Encode(deep);
  EXPECT_EQ(enc.substr(0, 3), "[[[");
  // The value holds nothing but arrays, so a null in the output can only come from the encoder
  // cutting off what lies too deep. The destructor is exercised when deep leaves scope.
  EXPECT_NE(enc.find("null"), std::string::npos);
}

// The simdjson path and the portable parser must agree on every document.
TEST(JsonParse, FastAndSlowPathsAgreeOnMutations) {
  const std::string seeds[] = {
      R"({"a":[1,2.5,-3e2,true,false,null],"b":{"c":"d\n\u00e9\ud83d\ude00"},"e":[],"f":{}})",
      R"([{"k":"v"},{"k":[0,-0,1.0E+2]},"x",12345678901234567890])",
      R"("just a string with \"escapes\" and \\ backslashes")",
      "{\"u\":\"\xe6\x97\xa5\xe6\x9c\xac\",\"n\":0.000001}",
  };
  // Mostly structural characters and letters of the JSON literals, so that edits often land near
  // valid syntax. The last few bytes add invalid and partial UTF-8.
  const char alphabet[] = "{}[],:\"\\ 0123456789.eE+-truefalsnl\xff\xc3\xa9u";
  // A fixed seed gives the same documents on every run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  int agreed = 0;
  for (const auto& seed : seeds) {
    for (int iter = 0; iter < 3000; iter++) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; e++) {
        // pos may equal the length. That is a valid place to insert, but there is no character
        // there to erase or replace, hence the checks in the other two cases. Adding 1 also keeps
        // the divisor above zero.
        size_t pos = rng() % (s.size() + 1);
        switch (rng() % 3) {
          case 0:
            if (pos < s.size()) s.erase(pos, 1);
            break;
          case 1:
            // The 1 subtracted from sizeof leaves out the terminating NUL of the array.
            s.insert(pos, 1, alphabet[rng() % (sizeof(alphabet) - 1)]);
            break;
          default:
            if (pos < s.size()) s[pos] = alphabet[rng() % (sizeof(alphabet) - 1)];
        }
      }
      auto fast = internal::ParseFast(s);
      auto slow = internal::ParseSlow(s);
      auto full = Parse(s);
      // Parse must accept exactly what the portable parser accepts.
      ASSERT_EQ(full.ok(), slow.ok()) << Quote(s);
      // The check runs one way only: the fast parser may refuse a document that the portable one
      // accepts, but never the reverse. Where it does accept, both must encode to the same text.
      if (fast.ok()) {
        ASSERT_TRUE(slow.ok()) << "simdjson accepted what the portable parser rejects: " << Quote(s);
        EncodeOptions o;
        ASSERT_EQ(Encode(*fast, o), Encode(*slow, o)) << Quote(s);
        agreed++;
      }
      if (full.ok()) {
        ASSERT_EQ(Encode(*full), Encode(*slow)) << Quote(s);
        // Literal-preserving paths agree too.
        ASSERT_TRUE(Compact(s).ok()) << Quote(s);
      } else {
        ASSERT_FALSE(Compact(s).ok()) << Quote(s);
        ASSERT_FALSE(Indent(s).ok()) << Quote(s);
      }
    }
  }
  // Keeps the test from passing without comparing anything: if the fast parser refused nearly all
  // of the 12000 documents, the block above would hardly run.
  EXPECT_GT(agreed, 100);
}

// ---------------------------------------------------------------------------
// Value semantics

TEST(JsonValue, Semantics) {
  Value a = Value::NewObject();
  a.Set("x", 1);
  a.Set("y", Value::NewArray());
  Value b = a;  // deep copy
  // Changes the copy's nested array; a must still show an empty one, which a shared child would
  // break.
  b.Find("y")->Push("item");
  b.Set("x", 2);
  EXPECT_EQ(a.Find("y")->Size(), 0u);
  EXPECT_EQ(a.Find("x")->AsInt(), 1);
  EXPECT_EQ(Encode(b), R"({"x":2,"y":["item"]})");  // Set keeps the position

  Value moved = std::move(b);
  // A move leaves null behind, a defined state that later code may rely on.
  EXPECT_TRUE(b.IsNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.Size(), 2u);

  Value n;
  // A null value takes on the type its first change needs: Push makes it an array, Set an object.
  n.Push(1);
  EXPECT_TRUE(n.IsArray());
  Value m;
  m.Set("k", "v");
  EXPECT_EQ(m.GetString("k"), "v");
  EXPECT_EQ(m.GetString("missing"), "");
  // Accessors for the wrong type give an empty result or nullptr rather than failing, so callers
  // can read without checking the type first.
  EXPECT_EQ(Value("s").Size(), 0u);
  EXPECT_TRUE(Value("s").AsArray().empty());
  EXPECT_TRUE(Value(1).AsObject().empty());
  EXPECT_EQ(Value("s").Find("k"), nullptr);
}

TEST(JsonValue, FindFoldTable) {
  struct Case {
    const char* doc;
    const char* key;
    const char* want;  // nullptr: absent
  };
  // An exact match wins wherever it stands, even before a later case-insensitive one, and within
  // each kind the last member counts. Folding goes beyond ASCII: É matches é, and the Kelvin sign
  // U+212A matches k.
  const Case cases[] = {
      {R"({"id":"a"})", "id", "a"},
      {R"({"ID":"a"})", "id", "a"},
      {R"({"Id":"a","ID":"b"})", "id", "b"},  // later case-insensitive match
      {R"({"id":"x","ID":"y"})", "id", "x"},  // exact match wins
      {R"({"ID":"y","id":"x","iD":"z"})", "id", "x"},
      {R"({"id":"x","id":"w"})", "id", "w"},   // later exact duplicate
      {R"({"other":"x"})", "id", nullptr},
      {R"({"ÉTÉ":"s"})", "été", "s"},
      {R"({"\u212a":"kelvin"})", "k", "kelvin"},
  };
  for (const auto& c : cases) {
    Value v = P(c.doc);
    const Value* got = v.FindFold(c.key);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.doc;
    } else {
      // Fatal, since got is dereferenced on the next line.
      ASSERT_NE(got, nullptr) << c.doc;
      EXPECT_EQ(got->AsString(), c.want) << c.doc;
    }
  }
}

TEST(JsonValue, EqualityTable) {
  struct Case {
    Value a, b;
    bool eq;
  };
  // Numbers compare by value across their stored forms, so 1.0 equals the literal 1. Integers must
  // not be compared as doubles: 9007199254740993 and ...992 round to the same double yet have to
  // differ. A member set to null is not the same as a missing one.
  const Case cases[] = {
      {Value(), Value(), true},
      {Value(1), P("1"), true},
      {Value(1.0), P("1"), true},
      {Value(1.5), P("1.50"), true},
      {Value(1), Value(2), false},
      {P("9007199254740993"), P("9007199254740992"), false},
      {Value("a"), Value("a"), true},
      {Value("a"), Value(1), false},
      {P(R"({"a":1,"b":[2]})"), P(R"({"b":[2],"a":1})"), true},  // order ignored
      {P(R"({"a":1,"a":2})"), P(R"({"a":2})"), true},            // later duplicate wins
      {P(R"({"a":1})"), P(R"({"a":1,"b":null})"), false},
      {P("[1,2]"), P("[2,1]"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.eq) << Encode(c.a) << " vs " << Encode(c.b);
}

// ---------------------------------------------------------------------------
// Decoder rules

struct Rec {
  std::string id;
  // The defaults -1 let a test tell a field the decoder left alone from one it set to 0.
  int64_t n = -1;
  double f = -1;
  bool ok = false;
  Value meta;
  Value any;
  std::optional<std::string> opt;
  std::vector<std::string> tags;
};

// Runs one call of each decoder kind over a fresh Rec. The calls carry on after a failure, so the
// returned text shows which error the decoder kept; it is empty when every field fits.
std::pair<Rec, std::string> DecodeRec(std::string_view json, bool fold = false) {
  Value v = P(json);
  Rec r;
  Decoder d(v, fold);
  d.Str("id", r.id);
  d.Int("n", r.n);
  d.Dbl("f", r.f);
  d.Bool("ok", r.ok);
  d.Map("meta", r.meta);
  d.Any("any", r.any);
  d.OptStr("opt", r.opt);
  d.Strs("tags", r.tags);
  return {std::move(r), d.error()};
}

TEST(JsonDecoder, RulesTable) {
  struct Case {
    const char* json;
    bool fold;
    const char* err;  // "" when the record decodes
    const char* id;
    int64_t n;
  };
  // A null member leaves its field at the default and is no error. Int refuses any literal that
  // isn't written as an integer, even 1e3, and any outside the int64 range, and quotes the number;
  // a value of another JSON type is reported by its type name. For tags, a wrong container names
  // []string while a wrong element names string.
  const Case cases[] = {
      {R"({"id":"a","n":5,"unknown":{"deep":[1]}})", false, "", "a", 5},
      {R"({"id":null,"n":null,"f":null,"ok":null,"meta":null,"opt":null,"tags":null})", false, "", "", -1},
      {R"({"id":7})", false, "json: cannot unmarshal number into field id of type string", "", -1},
      {R"({"n":"5"})", false, "json: cannot unmarshal string into field n of type int64", "", -1},
      {R"({"n":1.5})", false, "json: cannot unmarshal number 1.5 into field n of type int64", "", -1},
      {R"({"n":1e3})", false, "json: cannot unmarshal number 1e3 into field n of type int64", "", -1},
      {R"({"n":99999999999999999999})", false,
       "json: cannot unmarshal number 99999999999999999999 into field n of type int64", "", -1},
      {R"({"n":-9223372036854775808})", false, "", "", std::numeric_limits<int64_t>::min()},
      {R"({"f":"x"})", false, "json: cannot unmarshal string into field f of type float64", "", -1},
      {R"({"ok":1})", false, "json: cannot unmarshal number into field ok of type bool", "", -1},
      {R"({"meta":[1]})", false, "json: cannot unmarshal array into field meta of type map[string]interface {}", "",
       -1},
      {R"({"opt":false})", false, "json: cannot unmarshal bool into field opt of type string", "", -1},
      {R"({"tags":"x"})", false, "json: cannot unmarshal string into field tags of type []string", "", -1},
      {R"({"tags":["a",1]})", false, "json: cannot unmarshal number into field tags of type string", "", -1},
      // The first error is kept.
      {R"({"id":1,"n":"x"})", false, "json: cannot unmarshal number into field id of type string", "", -1},
      // Case-sensitive by default.
      {R"({"ID":"a"})", false, "", "", -1},
      // Case-insensitive: exact match wins, else the later duplicate.
      {R"({"ID":"a"})", true, "", "a", -1},
      {R"({"id":"x","ID":"y"})", true, "", "x", -1},
      {R"({"Id":"a","ID":"b","N":3})", true, "", "b", 3},
  };
  for (const auto& c : cases) {
    auto [r, err] = DecodeRec(c.json, c.fold);
    EXPECT_EQ(err, c.err) << c.json;
    // After an error only the message is compared; the id and n columns count for rows that
    // decode.
    if (std::string(c.err).empty()) {
      EXPECT_EQ(r.id, c.id) << c.json;
      EXPECT_EQ(r.n, c.n) << c.json;
    }
  }
}

TEST(JsonDecoder, FieldValues) {
  auto [r, err] =
      DecodeRec(R"({"id":"x","n":12,"f":2.5,"ok":true,"meta":{"b":1},"any":[1],"opt":"o","tags":["a",null,"c"]})");
  EXPECT_EQ(err, "");
  EXPECT_EQ(r.f, 2.5);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(Encode(r.meta), R"({"b":1})");
  EXPECT_EQ(Encode(r.any), "[1]");
  EXPECT_EQ(r.opt, "o");
  // A null list element becomes an empty string and keeps its place, so later elements do not
  // shift.
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "", "c"}));

  Value v = P(R"({"sub":{"k":1},"list":[1],"bad":"x"})");
  Decoder d(v);
  const Value* sub = d.Nested("sub", Type::Object);
  ASSERT_NE(sub, nullptr);
  // A missing member gives nullptr without an error, so callers must check ok() to tell it from
  // the wrong type tested below, which gives nullptr and sets the error.
  EXPECT_EQ(d.Nested("missing", Type::Object), nullptr);
  EXPECT_NE(d.Nested("list", Type::Array), nullptr);
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(d.Nested("bad", Type::Object), nullptr);
  EXPECT_FALSE(d.ok());
  // Nested calls the expected object "struct", where Map names it map[string]interface {}.
  EXPECT_EQ(d.error(), "json: cannot unmarshal string into field bad of type struct");
}

TEST(JsonDecoder, MovingDecoderGivesTheSameRecord) {
  // The identifier is longer than common small-string buffers, so moving it transfers heap storage
  // instead of copying a few bytes.
  const char* json = R"({"id":"a long identifier beyond SSO","meta":{"k":[1,2]},"opt":"o","tags":["x","y"],
                         "sub":{"name":"n"},"any":{"z":1}})";
  Value v = P(json);
  Rec r;
  // Moving out changes the source, so v must not be const, and its values can't be read again once
  // the fields have been taken.
  Decoder d(v, false, /*move_out=*/true);
  d.Str("id", r.id);
  d.Map("meta", r.meta);
  d.OptStr("opt", r.opt);
  d.Strs("tags", r.tags);
  d.Any("any", r.any);
  Value* sub = d.NestedMut("sub", Type::Object);
  ASSERT_NE(sub, nullptr);
  std::string name;
  // The nested object gets a decoder of its own, which must be told to move as well; it works
  // directly on the member inside v.
  Decoder sd(*sub, false, true);
  sd.Str("name", name);
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(r.id, "a long identifier beyond SSO");
  EXPECT_EQ(Encode(r.meta), R"({"k":[1,2]})");
  EXPECT_EQ(r.opt, "o");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Encode(r.any), R"({"z":1})");
  EXPECT_EQ(name, "n");
  // The source keeps its members, emptied.
  EXPECT_EQ(v.Size(), 6u);
  // Only the contents are taken; the key is still there with an empty value, so the number of
  // members above is unchanged.
  EXPECT_EQ(v.GetString("id"), "");
  // A const decoder has no mutable access.
  Decoder cd(static_cast<const Value&>(v));
  EXPECT_EQ(cd.NestedMut("sub", Type::Object), nullptr);
}

}  // namespace
}  // namespace vellumark::encoding
