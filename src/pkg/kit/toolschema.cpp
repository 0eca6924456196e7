/*
 * Turns a tool's input schema into a Markdown parameter list. FormatInputSchema drives it: a
 * recursive writer appends the property lines to a shared string, and the keys left over go
 * through FormatSchemaExtras. SchemaTypeName supplies the type tag and recurses on its own through
 * array items and alternatives. Members are visited in sorted key order, with required properties
 * moved to the front.
 */
#include "pkg/kit/toolschema.h"

#include <algorithm>
#include <set>

#include "pkg/core/strings.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::kit {

using encoding::Value;

namespace {

// Also drops white space at both ends, so a description with line breaks stays on its list line.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  for (std::string_view f : SplitUnicodeFields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

void WriteSchemaProperties(std::string& b, const Value& schema, int depth) {
  const Value* props = schema.IsObject() ? schema.Find("properties") : nullptr;
  if (!props || !props->IsObject()) return;
  std::vector<std::string> required;
  if (const Value* req = schema.Find("required")) {
    if (auto list = StringList(*req)) required = std::move(*list);
  }
  std::set<std::string, std::less<>> req_set(required.begin(), required.end());

  auto members = SortedMembers(*props);
  // Stability keeps the sorted order inside both groups: a, b, c, d with c and a required becomes
  // a, c, b, d.
  std::stable_partition(members.begin(), members.end(),
                        [&](const auto& m) { return req_set.count(m.first) > 0; });
  std::string indent(static_cast<size_t>(depth) * 2, ' ');

  for (const auto& [name, v] : members) {
    b += indent;
    b += "- ";
    b += InlineCode(name);
    // A property such as true has no members to look up, so its JSON is shown and the steps below
    // are skipped.
    if (!v->IsObject()) {
      b += ": ";
      b += InlineCode(JSONText(*v));
      b += '\n';
      continue;
    }
    const Value& p = *v;
    std::string type_name = SchemaTypeName(p);
    std::vector<std::string> tags;
    if (!type_name.empty()) tags.push_back(type_name);
    if (req_set.count(name)) tags.emplace_back("required");
    if (!tags.empty()) {
      b += " (";
      for (size_t i = 0; i < tags.size(); ++i) {
        if (i) b += ", ";
        b += tags[i];
      }
      b += ')';
    }
    std::string desc = CollapseSpace(StringValue(p, {"description"}));
    if (!desc.empty()) {
      b += ": ";
      b += desc;
    }
    if (const Value* en = p.Find("enum"); en && en->IsArray() && !en->Empty()) {
      b += " One of: ";
      bool first = true;
      for (const auto& e : en->AsArray()) {
        if (!first) b += ", ";
        first = false;
        b += InlineCode(JSONText(e));
      }
      b += '.';
    }
    for (const auto& [k, kv] : SortedMembers(p)) {
      if (k == "type" || k == "anyOf" || k == "oneOf" || k == "description" || k == "enum" ||
          k == "properties" || k == "required")
        continue;
      // With a type tag, items are left to that tag, as in "array of string"; without one they are
      // shown as JSON.
      if (k == "items" && !type_name.empty()) continue;
      b += "; ";
      b += k;
      b += ": ";
      b += InlineCode(JSONText(*kv));
    }
    b += '\n';
    // A property's own properties take precedence over those of its items; either way the nested
    // lines are indented two blanks more.
    if (const Value* nested = p.Find("properties"); nested && nested->IsObject()) {
      WriteSchemaProperties(b, p, depth + 1);
    } else if (const Value* items = p.Find("items"); items && items->IsObject()) {
      if (const Value* ip = items->Find("properties"); ip && ip->IsObject()) WriteSchemaProperties(b, *items, depth + 1);
    }
  }
}

}  // namespace

std::string SchemaTypeName(const Value& s) {
  if (!s.IsObject()) return {};
  const Value* type = s.Find("type");
  if (type && type->IsString()) {
    if (type->AsString() == "array") {
      const Value* items = s.Find("items");
      if (items && items->IsObject()) {
        std::string inner = SchemaTypeName(*items);
        if (!inner.empty()) return "array of " + inner;
      }
    }
    return type->AsString();
  }
  if (type) {
    // A list with a non-text element falls through to the alternatives: ["string", 1] beside an
    // anyOf of integer gives integer.
    if (auto list = StringList(*type)) {
      std::string out;
      for (size_t i = 0; i < list->size(); ++i) {
        if (i) out += " | ";
        out += (*list)[i];
      }
      return out;
    }
  }
  const Value* alts = s.Find("anyOf");
  if (!alts || !alts->IsArray()) alts = s.Find("oneOf");
  if (!alts || !alts->IsArray()) return {};
  std::string out;
  for (const auto& alt : alts->AsArray()) {
    if (!alt.IsObject()) return {};
    std::string name = SchemaTypeName(alt);
    // One alternative without a name voids the whole tag, since a partial union would be
    // misleading.
    if (name.empty()) return {};
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

std::string FormatSchemaExtras(const Value& extras) {
  std::string b;
  for (const auto& [k, v] : SortedMembers(extras)) {
    std::string t = JSONText(*v);
    b += k;
    // InlineCode would collapse line feeds, so such text goes into a fence, as does text with a
    // backtick.
    if (t.find('\n') == std::string::npos && t.find('`') == std::string::npos) {
      b += ": ";
      b += InlineCode(t);
      b += '\n';
    } else {
      b += ":\n";
      b += CodeFence("text", t);
      b += '\n';
    }
  }
  return std::string(core::TrimUnicodeSpace(b));
}

std::string FormatInputSchema(const Value& schema) {
  if (schema.IsNull()) return "Parameters: none";
  std::string text;
  const Value* props = schema.IsObject() ? schema.Find("properties") : nullptr;
  if (props && props->IsObject() && !props->Empty()) {
    text = "Parameters:\n";
    WriteSchemaProperties(text, schema, 0);
  } else {
    text = "Parameters: none";
  }
  // Property lines end in a line feed; removing it leaves exactly one blank line before the
  // extras. Only the size of the trimmed text is used.
  text.resize(core::TrimRightBytes(text, "\n").size());
  std::string extras = FormatSchemaExtras(WithoutKeys(schema, {"type", "properties", "required"}));
  if (extras.empty()) return text;
  return text + "\n\n" + extras;
}

}  // namespace vellumark::kit
