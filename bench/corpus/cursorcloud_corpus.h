// A seeded local mirror of Cursor Cloud agents, as the provider keeps it in
// a project (<project>/.vellumark/cursorcloud): agents of five runs each,
// each run an events file of prompts, text and thinking, tool calls and
// heartbeats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct CursorCloudCorpusOptions {
  std::string root;         // the project is <root>/project, a git checkout of acme/widgets
  size_t agents = 200;
  size_t events = 300;      // events a run
  size_t big_events = 50000;  // the first agent's first run
  uint64_t seed = 42;
};

struct CursorCloudCorpus {
  std::string project;
  std::string mirror;
  std::vector<std::string> eventsFiles;
  std::string bigFile;
  uint64_t eventsBytes = 0;
  uint64_t bigBytes = 0;
  size_t agents = 0;
};

// Writes the mirror unless <root>/done exists (then only describes it).
CursorCloudCorpus WriteCursorCloudCorpus(const CursorCloudCorpusOptions& o);

}  // namespace vellumark::bench
