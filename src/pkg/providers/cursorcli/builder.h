// One Cursor CLI chat's ordered JSON blobs to the session model: exchanges
// opened by user prompts, agent text and reasoning, tool calls met with
// their results, path hints, and (with a cache) stable message times.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/providers/cursorcli/store.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::providers::cursorcli {

inline constexpr const char* kProviderID = "cursor";
inline constexpr const char* kAgentName = "Cursor CLI";

// First-seen times of messages. Keyed by chat and message ID: message IDs
// ("row-%d") repeat across chats.
class MessageTimestampCache {
 public:
  explicit MessageTimestampCache(core::Clock* clock = nullptr) : clock_(clock) {}
  core::SysTime Stamp(const std::string& chat_id, const std::string& message_id);

 private:
  std::mutex mu_;
  core::Clock* clock_;
  std::map<std::string, core::SysTime> seen_;
};

core::Result<spi::schema::SessionData> GenerateAgentSession(const std::vector<BlobRecord>& records,
                                                            const std::string& workspace_root,
                                                            const std::string& session_id,
                                                            const std::string& created_at, const std::string& slug,
                                                            MessageTimestampCache* cache = nullptr);
// The same, freeing each record's data once it is read (the records are
// left without data).
core::Result<spi::schema::SessionData> GenerateAgentSession(std::vector<BlobRecord>&& records,
                                                            const std::string& workspace_root,
                                                            const std::string& session_id,
                                                            const std::string& created_at, const std::string& slug,
                                                            MessageTimestampCache* cache = nullptr);

std::vector<std::string> ExtractCursorPathHints(const encoding::Value& input, const std::string& workspace_root);

}  // namespace vellumark::providers::cursorcli
