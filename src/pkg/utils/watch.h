// The multi-provider watch loop behind `watch`: one watcher task per selected
// provider, duplicate deliveries dropped by a content fingerprint, and the
// command failing only when every watcher failed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::utils {

// Receives every delivery that changed content: (provider ID, session).
using WatchCallback = std::function<void(const std::string& provider_id, const spi::AgentChatSession& session)>;

// Runs WatchAgent of every provider (keyed by the ID the pipeline receives)
// until the context ends or every watcher has returned. Fails only when
// every provider's watcher failed; the error then holds each failure
// ("<display name>: <cause>") on its own line.
core::Error WatchProviders(const core::Context& ctx, const std::string& project_path,
                           const std::map<std::string, std::shared_ptr<spi::Provider>>& providers, bool debug_raw,
                           const WatchCallback& callback);

// What a delivery is compared on: message count, byte length and FNV-1a 64
// hash of every content text, tool summary and provider-rendered Markdown.
struct ContentFingerprint {
  int64_t messages = 0;
  int64_t contentBytes = 0;
  uint64_t contentHash = 0;
  bool operator==(const ContentFingerprint&) const = default;
};

ContentFingerprint FingerprintSession(const spi::AgentChatSession& session);

}  // namespace vellumark::utils
