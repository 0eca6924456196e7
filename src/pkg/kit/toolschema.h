// Renders a tool's JSON input schema as a short Markdown parameter list for
// the history file. Pure, never fails; its text is part of the history format.
#pragma once

#include <string>

#include "pkg/encoding/json.h"

namespace vellumark::kit {

// "Parameters:" and one line per property (required first, nested objects
// indented), or "Parameters: none"; followed by the schema's other keys.
// A null (absent) schema gives "Parameters: none".
std::string FormatInputSchema(const encoding::Value& schema);

// The type tag of a schema: "string", "array of integer", "string | null"...
std::string SchemaTypeName(const encoding::Value& schema);
// The extra keys of a schema, one per line, as inline code or a text fence.
std::string FormatSchemaExtras(const encoding::Value& extras);

}  // namespace vellumark::kit
