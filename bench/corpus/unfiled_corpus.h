// Seeded generators of stores that keep every project's sessions in one
// folder and name the project inside each session (DeepSeek TUI,
// Antigravity), of realistic shape for the benchmarks. DeepSeek: pretty-printed session files in
// ~/.deepseek/sessions (metadata first, tool results in later user
// messages), sizes skewed around a median with one largest file, one
// project holding a fixed share. Antigravity: conversations under
// ~/.gemini/antigravity-cli/brain with full transcripts and task logs, the
// prompt history, agent logs naming conversations and projects, project
// definitions and the summary database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::bench {

struct DeepSeekCorpusOptions {
  uint64_t seed = 42;
  int files = 2000;
  uint64_t median_bytes = 150 << 10;
  uint64_t largest_bytes = 20 << 20;
  int projects = 20;
  int big_project_sessions = 300;  // sessions of the first project
  std::string root;                // <root>/home, <root>/work/p<N>
};

struct DeepSeekCorpus {
  std::string home;
  std::vector<std::string> projects;  // projects[0] holds big_project_sessions
  std::vector<std::string> files;
  std::vector<std::string> big_project_files;
  uint64_t bytes = 0, big_project_bytes = 0, largest_file = 0;
};

DeepSeekCorpus WriteDeepSeekCorpus(const DeepSeekCorpusOptions& o);

struct AntigravityCorpusOptions {
  uint64_t seed = 42;
  int conversations = 1000;
  uint64_t median_bytes = 300 << 10;
  uint64_t log_bytes = 50ull << 20;
  int history_lines = 20000;
  int projects = 20;
  std::string root;
};

struct AntigravityCorpus {
  std::string home;
  std::vector<std::string> projects;
  std::vector<std::string> conversation_ids;
  std::vector<std::string> transcripts;
  uint64_t transcript_bytes = 0, log_bytes = 0, history_bytes = 0;
  std::string median_conversation;  // an ID of about the median size
};

AntigravityCorpus WriteAntigravityCorpus(const AntigravityCorpusOptions& o);

}  // namespace vellumark::bench
