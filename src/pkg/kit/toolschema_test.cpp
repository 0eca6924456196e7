/*
 * Checks the parameter list as whole strings, built from parsed schema literals. The cases run
 * from a full example through empty and odd schemas to type tags, nesting, inline values and the
 * extras alone. The expected lines fix the order, required names first and each group sorted,
 * whatever the key order of the literal.
 */
#include "pkg/kit/toolschema.h"

#include <gtest/gtest.h>

namespace vellumark::kit {
namespace {

using encoding::Value;

// Reports bad JSON with its text and hands back a default Value, so the test carries on to its
// comparison.
Value Json(std::string_view text) {
  auto v = encoding::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

TEST(FormatInputSchemaTest, Example) {
  Value schema = Json(R"({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "File  to\n read"},
      "mode": {"type": "string", "enum": ["r", "w"]},
      "opts": {"type": "object", "properties": {"x": {"type": "integer", "default": 1}}}
    },
    "required": ["path"],
    "additionalProperties": false
  })");
  // The blanks and line break in the description collapse to single blanks. The keys type,
  // properties and required are left out of the extras, so only additionalProperties remains
  // there.
  EXPECT_EQ(FormatInputSchema(schema),
            "Parameters:\n"
            "- `path` (string, required): File to read\n"
            "- `mode` (string) One of: `r`, `w`.\n"
            "- `opts` (object)\n"
            "  - `x` (integer); default: `1`\n"
            "\n"
            "additionalProperties: `false`");
}

TEST(FormatInputSchemaTest, NoneAndExtras) {
  EXPECT_EQ(FormatInputSchema(Value()), "Parameters: none");
  EXPECT_EQ(FormatInputSchema(Json(R"({"type":"object","properties":{}})")), "Parameters: none");
  // Extras follow after a blank line even when there are no properties.
  EXPECT_EQ(FormatInputSchema(Json(R"({"type":"object","properties":{},"$schema":"http://json-schema.org/draft-07/schema#"})")),
            "Parameters: none\n\n$schema: `http://json-schema.org/draft-07/schema#`");
  // The line feed in title forces a fence, while the list in tags fits inline as compact JSON.
  EXPECT_EQ(FormatInputSchema(Json(R"({"title":"multi\nline","tags":["a","b"]})")),
            "Parameters: none\n\ntags: `[\"a\",\"b\"]`\ntitle:\n```text\nmulti\nline\n```");
}

TEST(FormatInputSchemaTest, PropertyKinds) {
  // A property that is not a map, a required name that is not a property.
  EXPECT_EQ(FormatInputSchema(Json(R"({"properties":{"flag":true,"b":{"type":"string"}},"required":["nope","b"]})")),
            "Parameters:\n- `b` (string, required)\n- `flag`: `true`");
  // Required names first, each group sorted.
  EXPECT_EQ(FormatInputSchema(Json(R"({"properties":{"d":{},"c":{},"b":{},"a":{}},"required":["c","a"]})")),
            "Parameters:\n- `a` (required)\n- `c` (required)\n- `b`\n- `d`");
  // A "required" list with a non-text element counts as none.
  EXPECT_EQ(FormatInputSchema(Json(R"({"properties":{"a":{}},"required":["a",1]})")), "Parameters:\n- `a`");
}

TEST(SchemaTypeNameTest, Table) {
  // An empty type text or type list ends the search with no tag, but a type list with a non-text
  // element lets anyOf decide. An anyOf that is not a list gives way to oneOf, and items without a
  // type leave plain "array".
  struct Case {
    std::string schema, want;
  } cases[] = {
      {R"({"type":"string"})", "string"},
      {R"({"type":""})", ""},
      {R"({"type":["string","null"]})", "string | null"},
      {R"({"type":[]})", ""},
      {R"({"type":["string",1]})", ""},
      {R"({"type":["string",1],"anyOf":[{"type":"integer"}]})", "integer"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "string | null"},
      {R"({"anyOf":[{"type":"string"},{"description":"x"}]})", ""},
      {R"({"anyOf":[{"type":"string"},"x"]})", ""},
      {R"({"oneOf":[{"type":"number"},{"type":"boolean"}]})", "number | boolean"},
      {R"({"anyOf":"x","oneOf":[{"type":"number"}]})", "number"},
      {R"({"anyOf":[]})", ""},
      {R"({"type":"array","items":{"type":"string"}})", "array of string"},
      {R"({"type":"array","items":{"type":"array","items":{"type":"integer"}}})", "array of array of integer"},
      {R"({"type":"array","items":{}})", "array"},
      {R"({"type":"array"})", "array"},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SchemaTypeName(Json(c.schema)), c.want) << c.schema;
}

TEST(FormatInputSchemaTest, ArraysAndNesting) {
  Value schema = Json(R"({"properties":{
    "tags": {"type":"array","items":{"type":"string"},"minItems":1},
    "raw": {"type":"array","items":{"description":"no type"}},
    "loose": {"items":{"type":"string"}},
    "rows": {"type":"array","items":{"type":"object","properties":{"id":{"type":"integer"},"deep":{"type":"object","properties":{"z":{"type":"boolean"}}}},"required":["id"]}},
    "u": {"anyOf":[{"type":"string"},{"type":"null"}],"description":"  either  "}
  }})");
  // loose has no type, so its items appear as JSON. The required id precedes deep although deep
  // sorts first, and z, two levels down, is indented by four blanks.
  EXPECT_EQ(FormatInputSchema(schema),
            "Parameters:\n"
            "- `loose`; items: `{\"type\":\"string\"}`\n"
            "- `raw` (array)\n"
            "- `rows` (array of object)\n"
            "  - `id` (integer, required)\n"
            "  - `deep` (object)\n"
            "    - `z` (boolean)\n"
            "- `tags` (array of string); minItems: `1`\n"
            "- `u` (string | null): either");
}

TEST(FormatInputSchemaTest, InlineValuesCollapseAndEscape) {
  Value schema = Json(R"({"properties":{"p":{"type":"string","enum":["a b","<x>"],"pattern":"^a`b$","default":"x  y"}}})");
  // The default loses its second blank through InlineCode, and the backtick in the pattern calls
  // for a longer, padded delimiter.
  EXPECT_EQ(FormatInputSchema(schema),
            "Parameters:\n- `p` (string) One of: `a b`, `<x>`.; default: `x y`; pattern: `` ^a`b$ ``");
}

TEST(FormatSchemaExtrasTest, Table) {
  EXPECT_EQ(FormatSchemaExtras(Value()), "");
  // A backtick alone is enough for a fence, and the last line feed is trimmed.
  EXPECT_EQ(FormatSchemaExtras(Json(R"({"b":"x`y","a":1})")), "a: `1`\nb:\n```text\nx`y\n```");
}

}  // namespace
}  // namespace vellumark::kit
