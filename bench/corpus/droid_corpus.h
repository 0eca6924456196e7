// A seeded Droid store of realistic shape: project directories under
// <root>/home/.factory/sessions, one JSONL session and one settings file per
// session, sizes from a long-tailed mix, large tool results, todo and
// compaction records, and a tenth of the sessions without a recorded cwd.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct DroidCorpusOptions {
  std::string root;
  uint64_t total_bytes = 300ull << 20;
  int projects = 40;
  uint64_t seed = 42;
};

struct DroidCorpusProject {
  std::string path;  // the project path the sessions name
  uint64_t bytes = 0;
  uint64_t files = 0;
};

struct DroidCorpus {
  std::string home;  // set HOME to this
  uint64_t bytes = 0;
  uint64_t files = 0;
  uint64_t largest_file = 0;
  std::vector<DroidCorpusProject> projects;
};

// Writes the store unless the same options wrote it before (a marker file
// holds the summary).
DroidCorpus WriteDroidCorpus(const DroidCorpusOptions& o);

}  // namespace vellumark::bench
