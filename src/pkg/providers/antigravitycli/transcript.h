// How one Antigravity conversation is read: its transcript's lines decoded
// into steps (a bad or oversized line skipped and logged), the
// asynchronous task logs beside it, and what the steps say of the user's
// prompts and the model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/antigravitycli/store.h"

namespace vellumark::providers::antigravitycli {

struct ToolCall {
  std::string name;
  encoding::Value args;  // object or null
};

struct TranscriptStep {
  int64_t step_index = 0;
  std::string source, type, status, created_at, content, thinking;
  std::vector<ToolCall> tool_calls;
  std::string raw_record;
};

struct AgSession {
  std::string conversation_id;
  std::string workspace;
  std::string created_at, updated_at;
  std::string model;
  std::vector<TranscriptStep> steps;
  std::map<int64_t, std::string> task_outputs;
  std::map<std::string, std::string> task_logs;
  std::string raw_data;
};

// With `raw`, the raw data (the lines kept, as read) and the task logs;
// with `records`, each step's own line (for debug files).
core::Result<AgSession> ParseTranscript(const std::string& conversation_id, const std::string& path,
                                        const HistoryIndex* history, const ConversationWorkspaceIndex* workspaces,
                                        bool raw, bool records = false);
core::Error LoadTaskOutputs(const std::string& transcript_path, std::map<int64_t, std::string>& outputs,
                            std::map<std::string, std::string>* logs);
std::optional<int64_t> TaskLogStep(std::string_view name);
bool IsTaskLogName(std::string_view name);
encoding::Value NormalizeFallbackArgs(const encoding::Value& args);

std::string FirstUserPromptText(const AgSession& s);
std::string CleanUserPrompt(std::string_view content);
std::string DeriveModel(const std::vector<TranscriptStep>& steps);

}  // namespace vellumark::providers::antigravitycli
