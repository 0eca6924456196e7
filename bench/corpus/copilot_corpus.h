// A seeded generator of Copilot CLI stores of realistic shape, for the
// benchmarks: one directory per session under <root>/copilot/session-state
// with an events.jsonl of about a log-normal size (median ~200 KB, 99th
// percentile ~15 MB), made of prompts, turns, reasoning, tool requests with
// their start and completion records (results of every size), usage records
// and the agent's own system records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct CopilotCorpusOptions {
  uint64_t seed = 42;
  uint64_t total_bytes = 300ull << 20;  // approximate, always reached
  int sessions_per_project = 8;
  std::string root;  // <root>/copilot is COPILOT_HOME, <root>/work/<name> the projects
};

struct CopilotCorpus {
  std::string copilot_home;
  std::vector<std::string> projects;  // working directories (exist)
  std::vector<std::string> logs;      // every events.jsonl
  uint64_t bytes = 0;
  uint64_t largest_log = 0;
};

// Writes the corpus (reused when the root already holds one written with
// the same options).
CopilotCorpus WriteCopilotCorpus(const CopilotCorpusOptions& options);

// One session's event log of about target_bytes. Deterministic for a seed.
std::string GenerateCopilotSession(uint64_t seed, uint64_t target_bytes, const std::string& cwd,
                                   const std::string& session_id);

}  // namespace vellumark::bench
