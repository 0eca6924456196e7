// A seeded OpenCode database of realistic shape: top-level sessions spread
// over a few project directories with a long-tailed number of records,
// sub-agent sessions, user prompts with attachments, shell records, and
// assistant records with reasoning, text and tool parts whose outputs make
// up most of the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct OpenCodeCorpusOptions {
  std::string path;  // the database file
  int sessions = 1000;
  uint64_t rows = 300000;
  int directories = 4;
  std::string directory_prefix = "/home/dev/src/project-";  // + the directory's number
  uint64_t seed = 42;
};

struct OpenCodeCorpus {
  std::string path;
  std::vector<std::string> directories;
  uint64_t rows = 0;
  uint64_t data_bytes = 0;  // bytes of the data column
  int sessions = 0;         // top-level ones
};

// Writes the database unless the same options wrote it before.
OpenCodeCorpus WriteOpenCodeCorpus(const OpenCodeCorpusOptions& o);

}  // namespace vellumark::bench
