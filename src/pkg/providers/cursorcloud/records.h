// Cursor's cloud agents and runs as the web API sends them, kept with their
// exact bytes, and the raw JSON text readers their answers are taken
// apart with; a run's events are events.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::cursorcloud {

struct ApiRepo {
  std::string URL;
};

struct ApiAgent {
  std::string ID;
  std::string Name;
  std::string Status;
  std::vector<ApiRepo> Repos;
  std::string URL;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string LatestRunID;
};

struct ApiBranch {
  std::string RepoURL;
  std::string Branch;
  std::string PrURL;
};

struct ApiRun {
  std::string ID;
  std::string AgentID;
  std::string Status;
  std::string CreatedAt;
  std::string UpdatedAt;
  int64_t DurationMs = 0;
  std::vector<ApiBranch> Branches;  // git.branches
};

// A run is going while it is being created or running; any other status,
// the empty one included, is final.
bool IsTerminal(std::string_view status);

// The decoded record with the exact bytes it came from (never re-encoded).
struct AgentRecord {
  std::string raw;
  ApiAgent agent;
};
struct RunRecord {
  std::string raw;
  ApiRun run;
};

core::Result<AgentRecord> DecodeAgent(std::string_view json);
core::Result<RunRecord> DecodeRun(std::string_view json);
// Decodes the agent object only (no id check), for answers that nest it.
core::Result<ApiAgent> DecodeAPIAgent(std::string_view json);

bool ValidPrefixedID(std::string_view id, std::string_view prefix);
inline bool ValidAgentID(std::string_view id) { return ValidPrefixedID(id, "bc-"); }
inline bool ValidRunID(std::string_view id) { return ValidPrefixedID(id, "run-"); }

// Whether text is exactly one well-formed JSON value (blanks around allowed).
bool ValidJSON(std::string_view text);
// The members of a JSON object (known valid) with each value's exact text;
// none when the text is not an object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view json);
// The elements of a JSON array (known valid), each as its exact text.
std::vector<std::string_view> RawItems(std::string_view array);

// The v0 conversation document: the plain text of every turn.
struct V0Message {
  std::string ID;
  std::string Type;
  std::string Text;
};
struct V0Conversation {
  std::string ID;
  std::vector<V0Message> Messages;
};
core::Result<V0Conversation> DecodeV0Conversation(std::string_view json);

}  // namespace vellumark::providers::cursorcloud
