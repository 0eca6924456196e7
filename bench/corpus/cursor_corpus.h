// A seeded generator of Cursor CLI chat stores of realistic shape, for the
// benchmarks: <root>/home/.cursor/chats/<MD5 of project>/<chat>/store.db,
// sizes about log-normal (median ~60 KB, 90th percentile ~600 KB, a few
// stores of several MB), prompts, replies with reasoning, tool calls and
// their (often large) results, message blobs linked to their predecessors
// behind binary prefixes, tree blobs and stale branches left as orphans.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct CursorCorpusOptions {
  uint64_t seed = 42;
  uint64_t total_bytes = 300ull << 20;  // approximate, always reached
  int chats_per_project = 12;
  std::string root;  // <root>/home is HOME, <root>/work/<name> the projects
};

struct CursorCorpus {
  std::string home;
  std::vector<std::string> projects;  // canonical paths (exist)
  std::vector<std::string> stores;    // every store.db
  uint64_t bytes = 0;                 // store file bytes
  uint64_t largest_store = 0;
};

// Writes the corpus (reused when the root already holds one written with
// the same options).
CursorCorpus WriteCursorCorpus(const CursorCorpusOptions& options);

// Writes one chat store of about target_bytes at path.
void WriteCursorChat(uint64_t seed, uint64_t target_bytes, const std::string& path);
// Commits one more user prompt and reply to an existing store.
void AppendCursorTurn(const std::string& path, uint64_t seed);

}  // namespace vellumark::bench
