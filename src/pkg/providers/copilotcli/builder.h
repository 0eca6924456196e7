// One Copilot CLI event log to one session of the model: which records open
// an exchange, which messages each adds, how tool calls meet their results
// and how per-call token usage reaches the messages. Every conversion reads
// the log from its first line.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/copilotcli/store.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::copilotcli {

// The header's cwd, else the project path, else the current directory.
std::string ResolveWorkspaceRoot(const std::string& cwd, const std::string& project_path);

// The session of one log; none when it has no prompt yet.
core::Result<std::optional<spi::AgentChatSession>> ConvertSession(const SessionFile& file,
                                                                  const SessionHeader& header,
                                                                  const std::string& project_path, bool debug_raw,
                                                                  bool tolerate_partial);

// The state of one conversion.
class TranscriptBuilder {
 public:
  explicit TranscriptBuilder(std::string workspace_root) : root_(std::move(workspace_root)) {}

  // One record; true when the transcript changed. The payload may be moved
  // from.
  bool Add(std::string_view kind, std::string_view id, std::string_view timestamp, encoding::Value& data);
  // The kinds whose payload Add reads.
  static bool Handles(std::string_view kind);
  // Closes the open exchange and sets every exchange's end time.
  std::vector<spi::schema::Exchange> Finish();

  const std::string& FirstPrompt() const { return first_prompt_; }
  const std::string& LastTimestamp() const { return last_timestamp_; }

 private:
  struct PendingTool {
    spi::schema::Exchange* exchange = nullptr;
    size_t index = 0;
    std::string intent;
  };

  bool AddUserMessage(std::string_view id, std::string_view ts, const encoding::Value& data);
  bool AddUserToolRequest(std::string_view id, std::string_view ts, const encoding::Value& data);
  bool AddAssistantMessage(std::string_view id, std::string_view ts, encoding::Value& data);
  bool AddToolResult(std::string_view ts, encoding::Value& data);
  void AddUsageRecord(const encoding::Value& data);

  void Flush();
  spi::schema::Exchange& OpenUserExchange(std::string_view id, std::string_view ts, spi::schema::Message message);
  spi::schema::Exchange& EnsureExchange(std::string_view id, std::string_view ts);

  std::string root_;
  // Exchanges in order; the last one is open while open_ is set. A deque
  // keeps the addresses that pending tools hold.
  std::deque<spi::schema::Exchange> exchanges_;
  bool open_ = false;
  std::unordered_map<std::string, PendingTool> pending_;
  std::unordered_map<std::string, spi::schema::Exchange*> shells_;
  std::unordered_map<std::string, spi::schema::Usage> usage_;
  std::string first_prompt_;
  bool has_prompt_ = false;
  std::string last_timestamp_;
};

}  // namespace vellumark::providers::copilotcli
