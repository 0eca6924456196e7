// A seeded global database of Cursor IDE's shape (composers and bubble rows
// in cursorDiskKV) and the workspaces that list its composers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct CursorIDECorpusOptions {
  std::string home;                 // <home>/.config/Cursor/User, projects at <home>/proj<N>
  size_t composers = 2000;
  size_t bubbles = 100;             // per composer on average
  size_t large_every = 97;          // every n-th composer has 600 long bubbles
  int workspaces = 20;
  size_t project_composers = 300;   // composers of the first workspace
  uint64_t seed = 42;
  // Tool calls (old and new layouts), thinking, images, odd bytes and a
  // broken row among the bubbles, for readers that must render them all.
  bool varied = false;
};

struct CursorIDECorpus {
  std::string home;
  std::string project;  // the first workspace's folder (canonical)
  std::string global;   // the global database
  uint64_t bytes = 0, project_bytes = 0, largest = 0;
  size_t composers = 0;
  std::vector<std::string> project_ids;
};

// Writes the store unless its global database exists (then only describes it).
CursorIDECorpus WriteCursorIDECorpus(const CursorIDECorpusOptions& o);

}  // namespace vellumark::bench
