// The `watch` command: save the sessions of agents the user starts
// separately, for several providers at once, until interrupted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/cli/cli.h"
#include "pkg/spi/provider.h"

namespace vellumark::cmd {

// cloud_url receives the hidden --cloud-url; the other values are the flag
// defaults taken from the merged configuration.
std::unique_ptr<cli::Command> CreateWatchCommand(std::string* cloud_url, bool local_time_zone,
                                                 const std::string& output_dir, const std::string& debug_dir,
                                                 bool no_telemetry_prompts, bool no_redact_secrets);

// What watch prints for one saved session: a JSON line (markdown_file empty
// leaves the key out), or the one-line notice. `clock` is "HH:MM:SS" and
// `timestamp` the RFC 3339 local time.
std::string WatchJSONLine(const std::string& timestamp, const std::string& provider_id,
                          const spi::AgentChatSession& session, bool existed, int64_t markdown_bytes,
                          const std::string& markdown_file);
std::string WatchTextLine(const std::string& clock, const std::string& provider_id,
                          const spi::AgentChatSession& session, bool existed);

}  // namespace vellumark::cmd
