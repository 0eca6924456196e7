// Markdown of the tool calls of cloud agents: a one-line summary and a body
// with an input block (what the agent asked for) and a result block (what
// came back), chosen by the tool's name.
#pragma once

#include <string>

#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::cursorcloud {

// Sets the tool's summary when it has one and returns the Markdown body
// ("" when there is nothing to show).
std::string FormatTool(spi::schema::ToolInfo* tool);

}  // namespace vellumark::providers::cursorcloud
