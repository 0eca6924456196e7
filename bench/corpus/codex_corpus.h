// A seeded generator of Codex CLI session stores of realistic shape, for the
// benchmarks: rollouts in sessions/YYYY/MM/DD over 30 days, sizes skewed
// like real stores (median ~150 KB, 99th percentile ~20 MB), a ~22 KB
// session_meta header carrying the agent's instructions, large tool
// outputs, a token_count per turn, and a few corrupted or truncated lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct CodexCorpusOptions {
  uint64_t seed = 42;
  // Total bytes of rollouts to write (approximate, always reached).
  uint64_t total_bytes = 500ull << 20;
  // When non-zero: exactly this many small rollouts (header, a few turns)
  // instead of a size target, for the walk and header-scan figures.
  uint64_t small_files = 0;
  // When non-zero: no rollout drawn larger than this (a store of many
  // small sessions, where per-session costs dominate).
  uint64_t max_file_bytes = 0;
  int projects = 8;
  // <root>/codex is the value for CODEX_HOME; <root>/work/<name> are the
  // projects (created).
  std::string root;
};

struct CodexCorpusProject {
  std::string path;
  uint64_t bytes = 0;
  int sessions = 0;
};

struct CodexCorpus {
  std::string codex_home;
  std::vector<CodexCorpusProject> projects;
  std::vector<std::string> files;  // every rollout written
  uint64_t bytes = 0;
  uint64_t largest_file = 0;
  uint64_t broken_lines = 0;
};

// Writes the corpus (reused when the root already holds one written with
// the same options).
CodexCorpus WriteCodexCorpus(const CodexCorpusOptions& options);

// One rollout of about target_bytes. Deterministic for a seed.
std::string GenerateCodexRollout(uint64_t seed, uint64_t target_bytes, const std::string& cwd,
                                 const std::string& session_id, const std::string& start_time, bool truncate_last,
                                 uint64_t* broken_lines);

}  // namespace vellumark::bench
