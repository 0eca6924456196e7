// Seeded generators of stores that keep a folder per session (Grok Build:
// under a folder per project; Muse Code: under a folder per day) of
// realistic shape, for the benchmarks: per-session sizes skewed like real stores (median
// ~100 KB, 90th percentile ~650 KB, a few sessions near 100 MB). A Grok
// session directory holds its transcript, a summary, the streamed updates
// (several times the transcript's size: one line per message chunk) and the
// tool events; a Muse session log holds metadata and runs of prompts,
// reasoning, tool calls, tool results and usage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct SessionDirCorpusOptions {
  uint64_t seed = 42;
  uint64_t total_bytes = 500ull << 20;
  // Sessions near giant_bytes (all files of the session); -1 picks one per
  // 250 MB of total size.
  int giant_files = -1;
  uint64_t giant_bytes = 100ull << 20;
  int sessions_per_project = 24;
  // <root>/store is the agent's store (GROK_HOME, or XDG_DATA_HOME for
  // Muse), <root>/work/<name> the projects.
  std::string root;
};

struct SessionDirCorpus {
  std::string store;
  std::vector<std::string> projects;
  std::vector<std::string> files;  // every file a full read opens
  uint64_t bytes = 0;
  uint64_t largest_session = 0;
};

SessionDirCorpus WriteGrokCorpus(const SessionDirCorpusOptions& options);
SessionDirCorpus WriteMuseCorpus(const SessionDirCorpusOptions& options);
// `count` small Muse sessions of one project spread over the year before
// 2026-06-30 (one day directory per session's date).
SessionDirCorpus WriteMuseListCorpus(const std::string& root, int count, uint64_t seed);

// One Grok session directory's files of about target_bytes in all.
struct GrokSessionFiles {
  std::string chat, updates, events, summary;
};
GrokSessionFiles GenerateGrokSession(uint64_t seed, uint64_t target_bytes, const std::string& cwd,
                                     const std::string& id);
// One Muse session log of about target_bytes.
std::string GenerateMuseSession(uint64_t seed, uint64_t target_bytes, const std::string& cwd, const std::string& id);
// One more Muse run (prompt, reply, tool call and result) for a live log.
std::string MuseRunLines(uint64_t seed, const std::string& id, int64_t micros);

}  // namespace vellumark::bench
