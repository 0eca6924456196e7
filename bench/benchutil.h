// Small helpers the benchmarks share: sizes, settings from the environment,
// wall time and a corpus written outside the measuring process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corpus/claude_corpus.h"

namespace vellumark::bench {

constexpr double kMB = 1024.0 * 1024.0;

// A whole number from the environment, or def when unset or empty.
inline uint64_t EnvU64(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

// Seconds of wall time since t0.
inline double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Options for a generated Claude Code store of $<mb_env> MB (500 by
// default), seeded by $VELLUMARK_BENCH_SEED, cached in
// $TMPDIR/vellumark-bench-<name>-<MB>mb-<seed>. Quick runs of 100 to 249 MB
// keep one giant file.
inline ClaudeCorpusOptions CachedCorpusOptions(const char* name, const char* mb_env) {
  ClaudeCorpusOptions o;
  uint64_t mb = EnvU64(mb_env, 500);
  o.total_bytes = mb << 20;
  o.seed = EnvU64("VELLUMARK_BENCH_SEED", 42);
  if (mb < 250 && mb >= 100) o.giant_files = 1, o.giant_bytes = (mb / 4) << 20;
  o.root = (std::filesystem::temp_directory_path() / ("vellumark-bench-" + std::string(name) + "-" + std::to_string(mb) +
                                                      "mb-" + std::to_string(o.seed)))
               .string();
  return o;
}

// Writes (or refreshes) the corpus in a child process so that the
// generator's memory never counts in this process's resident set; the
// caller then opens the cached corpus, which is only read.
inline void WriteClaudeCorpusInChild(const ClaudeCorpusOptions& o) {
  pid_t pid = fork();
  if (pid == 0) {
    WriteClaudeCorpus(o);
    _exit(0);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

}  // namespace vellumark::bench
