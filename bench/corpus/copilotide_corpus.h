// A seeded workspace storage of the VS Code-family editors' shape: workspace
// directories with workspace.json and chatSessions/<id>.json (whole
// documents) or <id>.jsonl (a snapshot and then many set/append updates).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct CopilotIDECorpusOptions {
  std::string storage;              // <user-data>/User/workspaceStorage
  std::vector<std::string> folders;  // one workspace per folder; the first is the project
  size_t chats = 2000;
  size_t project_chats = 300;  // chats in the first workspace
  size_t median_bytes = 200 * 1024;
  size_t largest_bytes = 20 * 1024 * 1024;
  uint64_t seed = 42;
};

struct CopilotIDECorpusStats {
  uint64_t bytes = 0, project_bytes = 0, jsonl_bytes = 0;
  size_t jsonl_files = 0, updates = 0;
  std::vector<std::string> project_files;  // paths of the project's chat files
  std::vector<std::string> jsonl_paths;    // every log of the storage
};

// Writes the storage (unless it is already there) and returns its figures.
CopilotIDECorpusStats WriteCopilotIDECorpus(const CopilotIDECorpusOptions& o);

}  // namespace vellumark::bench
