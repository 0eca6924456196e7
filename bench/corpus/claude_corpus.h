// A seeded generator of Claude Code stores of realistic shape, for the
// benchmarks and developer tools: per-file sizes skewed like real stores
// (median ~100 KB, 90th percentile ~650 KB, 99th ~5 MB, a few files near
// 100 MB), the same usage repeated on every content block of one message,
// frequent file-history snapshots and progress records, sub-agent files,
// compaction summaries, large tool results and images, and a few broken or
// truncated lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct ClaudeCorpusOptions {
  uint64_t seed = 42;
  // Total bytes of transcripts to write (approximate, always reached).
  uint64_t total_bytes = 500ull << 20;
  // Files near 100 MB; -1 picks one per 250 MB of total size.
  int giant_files = -1;
  uint64_t giant_bytes = 100ull << 20;
  // Sessions per project on average.
  int sessions_per_project = 24;
  // Off: no progress records, so that every record is conversation text or
  // tool output (a content-dense store).
  bool progress_records = true;
  // When set, the store is not generated: the real transcripts of this
  // folder (fixture names, `owner_repo__..__<name>.jsonl`, sub-agent files
  // as `..__<parent>__subagents__<agent>.jsonl`) are copied again and again
  // into one project, each copy with fresh IDs and the project's path as
  // the working directory, until total_bytes is reached.
  std::string real_from;
  // Root of the store: <root>/claude is the configuration directory (the
  // value for CLAUDE_CONFIG_DIR), <root>/work/<name> are the projects.
  std::string root;
};

struct ClaudeCorpusProject {
  std::string path;    // the project's working directory (exists)
  std::string folder;  // its transcript folder in the store
  uint64_t bytes = 0;
  int sessions = 0;
};

struct ClaudeCorpus {
  std::string config_dir;
  std::vector<ClaudeCorpusProject> projects;
  uint64_t bytes = 0;          // transcript bytes written
  uint64_t files = 0;          // transcript files (sub-agent files included)
  uint64_t largest_file = 0;   // bytes of the largest transcript file
  uint64_t broken_lines = 0;   // lines written broken or truncated
};

// Writes a corpus under options.root (created when missing). When the root
// already holds a corpus written with the same options, it is reused.
ClaudeCorpus WriteClaudeCorpus(const ClaudeCorpusOptions& options);

// One session transcript of about `target_bytes`, as Claude Code writes it;
// sub-agent transcripts it spawns are appended to `subagents` as
// (file name, content). Deterministic for a seed.
std::string GenerateClaudeSession(uint64_t seed, uint64_t target_bytes, const std::string& cwd,
                                  const std::string& session_id,
                                  std::vector<std::pair<std::string, std::string>>* subagents = nullptr);

// A memory figure of /proc/<who>/status in KiB ("VmHWM", "VmRSS"; who is a
// process ID or "self"), 0 when it cannot be read.
int64_t ProcStatusKiB(const std::string& who, const char* field);

// Peak resident set size of this process in bytes (VmHWM), and a reset of
// it where the kernel allows (returns false when it does not).
uint64_t PeakRSSBytes();
bool ResetPeakRSS();
uint64_t CurrentRSSBytes();

}  // namespace vellumark::bench
