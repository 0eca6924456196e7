// The editor's tool calls as history Markdown: a registry of handlers by tool
// name, each turning a tool record's JSON documents into a summary line, a
// body and a tool type; unknown tools and unreadable documents fall back to a
// catch-all that shows the documents as JSON.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/core/error.h"
#include "pkg/providers/cursoride/records.h"

namespace vellumark::providers::cursoride {

struct ToolRendering {
  std::string Summary;
  std::string Body;
  std::string Type;
};

class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  virtual core::Result<std::pair<std::string, std::string>> AdaptMessage(const BubbleConversation& t) const = 0;
  virtual std::string GetToolType() const = 0;
};

class ToolRegistry {
 public:
  const ToolHandler* Lookup(const std::string& name) const;
  std::map<std::string, std::shared_ptr<const ToolHandler>> handlers;
};

ToolRegistry NewToolRegistry();
ToolRendering FormatToolContent(const BubbleConversation& t, const ToolRegistry& r);
std::string FormatToolInvocation(const BubbleConversation& t, const ToolRegistry& r);
std::string FormatToolError(const BubbleConversation& t);
std::pair<std::string, std::string> FormatCatchAll(const BubbleConversation& t);
std::string FormatJSONBlock(const encoding::Value& m, size_t limit);
std::string EscapeTableCellValue(std::string_view s);
std::string EscapeBraces(std::string_view s);

}  // namespace vellumark::providers::cursoride
