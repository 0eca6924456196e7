// One chat session (and its editing state) to the session model: one
// exchange per request, tool invocations paired with the recorded calls,
// and a synthetic request for sessions that only edited files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/providers/copilotide/renderers.h"
#include "pkg/providers/copilotide/records.h"
#include "pkg/providers/copilotide/store.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::copilotide {

spi::AgentChatSession ConvertToSessionData(const Variant& variant, const std::string& workspace_root,
                                           const std::optional<VSCodeStateFile>& state, const VSCodeComposer& c,
                                           bool with_raw = true);

std::vector<spi::schema::Exchange> ConvertRequestsToExchanges(const std::vector<VSCodeRequestBlock>& requests);
std::vector<spi::schema::Message> ConvertRequestToMessages(const VSCodeRequestBlock& r);
// The agent messages of a response and the response text shown in them.
std::pair<std::vector<spi::schema::Message>, std::string> ConvertResponsesToMessages(
    const std::vector<encoding::Value>& response, const std::string& model, const VSCodeResultMetadata& meta);

spi::schema::ToolInfo BuildToolInfoFromInvocation(const VSCodeToolCallInfo& call,
                                                  const std::map<std::string, VSCodeToolCallResult>& results,
                                                  const VSCodeToolInvocationResponse& inv);
spi::schema::ToolInfo BuildToolInfoFromInvocationOnly(const VSCodeToolInvocationResponse& inv);
std::string ResultDetailsText(const encoding::Value& details);
std::string ValueToString(const std::optional<encoding::Value>& v);
std::string RenderNodeTreeText(const encoding::Value& node);
std::string MapToolType(const std::string& name);

std::vector<VSCodeRequestBlock> CreateSyntheticRequestsFromEditingState(const VSCodeStateFile& state,
                                                                        const VSCodeComposer& c);
std::vector<std::string> ExtractOperationsFromV1State(const VSCodeStateFile& state);
std::vector<std::string> ExtractOperationsFromV2State(const VSCodeStateFile& state);
std::string LastPathSegment(std::string_view p);

}  // namespace vellumark::providers::copilotide
