// A seeded generator of Gemini CLI stores of realistic shape, for the
// benchmarks: ~/.gemini/tmp with one directory per project (claimed by its
// .project_root), chat files written as Gemini writes them (indented JSON),
// sizes skewed like real stores (median ~80 KB, 99th percentile ~20 MB),
// sessions spread over several files, large function-response outputs,
// thoughts, token counts and inputs with referenced-file sections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct GeminiCorpusOptions {
  uint64_t seed = 42;
  uint64_t total_bytes = 300ull << 20;  // approximate, always reached
  int projects = 40;
  // <root>/home is the home directory (~/.gemini/tmp below it), <root>/work/<name>
  // are the projects.
  std::string root;
};

struct GeminiCorpusProject {
  std::string path;  // the project directory (exists)
  std::string dir;   // its Gemini project directory
  uint64_t bytes = 0;
  int files = 0;
};

struct GeminiCorpus {
  std::string home;
  std::vector<GeminiCorpusProject> projects;
  std::vector<std::string> chat_files;
  uint64_t bytes = 0;
  uint64_t largest_file = 0;
  int sessions = 0;
};

// Writes the corpus under options.root, or reuses one written there with the
// same options.
GeminiCorpus WriteGeminiCorpus(const GeminiCorpusOptions& options);

// One chat file of about target_bytes (deterministic for a seed).
std::string GenerateGeminiChat(uint64_t seed, uint64_t target_bytes, const std::string& session_id,
                               const std::string& start_time);

}  // namespace vellumark::bench
