// The response items of a request (Markdown, warnings, confirmations,
// inline references, edit groups, tool invocations) decoded into an ordered
// body, and the Markdown of tool calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/copilotide/records.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::copilotide {

struct VSCodeToolInvocationResponse {
  std::string Kind, ID, ToolID, ToolCallID, Presentation;
  encoding::Value InvocationMessage, PastTenseMessage;  // Markdown strings
  std::optional<encoding::Value> ResultDetails;
};

struct VSCodeConfirmationResponse {
  std::string Kind, Title;
  encoding::Value Message;
  bool IsUsed = false;
  std::string GetMessageText() const;
};

struct ResponseBodyItem {
  enum class Kind { Text, Invocation, SynthTool } kind = Kind::Text;
  std::string text;
  bool isRef = false;
  VSCodeToolInvocationResponse inv;
  spi::schema::ToolInfo synthTool;
};

// The text of a Markdown string: a JSON text, or an object's text `value`.
std::string MarkdownStringText(const encoding::Value& v);

core::Result<std::string> ParseResponseKind(const encoding::Value& item);
std::vector<ResponseBodyItem> CollectResponseBodyItems(const std::vector<encoding::Value>& response);
std::optional<spi::schema::ToolInfo> EditGroupToolInfo(const std::string& kind, const VSCodeUri& uri,
                                                       const encoding::Value& edits);
std::string InlineReferenceText(const std::string& name, const VSCodeUri& uri);
std::string JoinTextItems(const std::vector<ResponseBodyItem>& items);
bool IsBareFenceFragment(std::string_view text);
std::string SanitizeInvocationMessage(std::string_view text);
std::string LinkTargetName(std::string_view target);
std::string InvocationMessageLine(const VSCodeToolInvocationResponse& inv);

std::string ExtractThinkingFromMetadata(const VSCodeResultMetadata& meta, std::string_view response_text);
bool ContainsIgnoringWhitespace(std::string_view text, std::string_view part);
std::string ExtractResolvedModel(const std::vector<encoding::Value>& response);

std::string FormatToolMarkdown(const spi::schema::ToolInfo& tool);
std::string FormatTerminalMarkdown(const spi::schema::ToolInfo& tool);
std::string FormatTodoListMarkdown(const spi::schema::ToolInfo& tool);
std::string ResultSection(const spi::schema::ToolInfo& tool);

std::string GenerateSlug(const VSCodeComposer& c);
// RFC 3339 in the local zone; the current time for ms <= 0.
std::string FormatTimestamp(int64_t ms);

}  // namespace vellumark::providers::copilotide
