// Small helpers the benchmarks share: sizes, settings from the environment,
// wall time and a corpus written outside the measuring process.
#pragma once

#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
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

// Seconds of CPU time the calling thread has used.
inline double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds of CPU time the whole process has used.
inline double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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

// The peak resident set of a child program. wait4's maximum is no use for
// it: a forked child counts the parent's pages until it calls exec, and
// exec keeps that count. So the child calls TraceMe before exec, and
// WaitTraced reads the kernel's high-water mark of the program it became
// (VmHWM) when it stops at its exit.
inline void TraceMe() { ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }

struct TracedExit {
  int status = -1;  // exit status; -1 when killed or not waited for
  int64_t peak_kb = 0;
  double user_s = 0, sys_s = 0;  // CPU time of the program and its waited-for children
};

inline TracedExit WaitTraced(pid_t pid) {
  TracedExit r;
  int st = 0;
  struct rusage ru {};
  // The stop after exec; without it (tracing not allowed here) the child
  // ran to its end, and wait4's figure is all there is.
  if (pid <= 0 || wait4(pid, &st, 0, &ru) != pid) return r;
  if (!WIFSTOPPED(st)) {
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.peak_kb = ru.ru_maxrss;
    return r;
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (wait4(pid, &st, 0, &ru) == pid) {
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
      r.user_s = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6;
      r.sys_s = static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
      break;
    }
    if (!WIFSTOPPED(st)) continue;
    long sig = 0;
    if ((st >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      r.peak_kb = ProcStatusKiB(std::to_string(pid), "VmHWM");
    } else if (WSTOPSIG(st) != SIGTRAP) {
      sig = WSTOPSIG(st);  // a signal for the child: delivered
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(sig));
  }
  return r;
}

}  // namespace vellumark::bench
