// Seeded generators of stores that keep one JSONL file per session in a
// folder per project (Pi, Qwen Code), of realistic shape, for the
// benchmarks: per-file sizes skewed like real stores (median ~100 KB, 90th
// percentile ~650 KB, a few files near 100 MB), Pi sessions that branch
// (abandoned turns whose entries stay in the file) with compactions, user
// shell runs and large tool results, and Qwen Code chats with telemetry
// records, background shells and their task notifications.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct AgentCorpusOptions {
  uint64_t seed = 42;
  uint64_t total_bytes = 500ull << 20;
  // Files near giant_bytes; -1 picks one per 250 MB of total size.
  int giant_files = -1;
  uint64_t giant_bytes = 100ull << 20;
  int sessions_per_project = 24;
  // <root>/store is the agent's store (PI_CODING_AGENT_DIR or QWEN_HOME),
  // <root>/work/<name> the projects.
  std::string root;
};

struct AgentCorpusProject {
  std::string path;  // the project's working directory (exists)
  std::string dir;   // its session directory in the store
  uint64_t bytes = 0;
  int sessions = 0;
};

struct AgentCorpus {
  std::string store;
  std::vector<AgentCorpusProject> projects;
  std::vector<std::string> files;
  uint64_t bytes = 0;
  uint64_t largest_file = 0;
};

// Writes (or reuses, when written before with the same options) a store.
AgentCorpus WritePiCorpus(const AgentCorpusOptions& options);
AgentCorpus WriteQwenCorpus(const AgentCorpusOptions& options);

// One session of about target_bytes, as the agent writes it.
std::string GeneratePiSession(uint64_t seed, uint64_t target_bytes, const std::string& cwd, const std::string& id);
std::string GenerateQwenSession(uint64_t seed, uint64_t target_bytes, const std::string& cwd, const std::string& id);
// Lines appended to a live session (one exchange), continuing `after`.
std::string PiExchangeLines(uint64_t seed, const std::string& parent_id, const std::string& first_id);
std::string QwenExchangeLines(uint64_t seed, const std::string& cwd, const std::string& id, uint64_t target_bytes);

}  // namespace vellumark::bench
