// A crash-point sweep: run a command once to list its file-changing system
// calls, then run it again once per chosen call and kill its process tree
// with SIGKILL as that call is entered, so that every moment a file can be
// left in is tried, not a few random ones. After each kill the caller's
// invariants are checked, and again after one more complete run.
//
// The calls are caught by a seccomp filter that hands them to this process
// as their tracer (ptrace). Two other ways were tried and left:
// - strace's `-e inject=...:signal=SIGKILL:when=N` counts each system call
//   of a set separately, per thread, so N is never "the Nth call of the
//   run" once a command writes, renames and syncs on more than one thread;
// - an LD_PRELOAD shim sees only the calls that go through the C library's
//   exported wrappers, and misses those the library makes itself (the open
//   of mkostemp's temporary file, remove(), stdio's writes).
// The kernel's view has neither gap. Only the calls of the traced program
// itself count (all its threads); programs it starts (fake editors and
// agents) are traced only so that they die with it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vellumark::testing::crashsweep {

namespace fs = std::filesystem;

// One file-changing call as it was entered.
struct Call {
  std::string op;    // "write", "rename", "create", "unlink", ...
  std::string path;  // the file it changes; for a rename or link "from -> to"
  // Renames and links: the steps that make a prepared file visible.
  bool Commits() const { return op == "rename" || op == "link"; }
  // A kill here leaves what a kill at the next call leaves: a flush (a
  // killed process loses nothing it wrote) or a change to SQLite's
  // shared-memory index, which the database's next opener rebuilds.
  bool LeavesWhatTheNextLeaves() const {
    return op == "fsync" || ((op == "write" || op == "truncate") && path.ends_with("-shm"));
  }
  std::string Text() const { return op + " " + path; }
};

struct Run {
  int status = -1;       // exit status; -1 when ended by a signal
  bool killed = false;   // killed on entering call number kill_at
  bool timed_out = false;
  std::vector<Call> calls;  // the calls entered (the killed one last)
  std::string out, err;     // the command's standard output and error
  std::string trace_error;  // the tracing itself failed
};

struct Command {
  std::vector<std::string> argv;  // argv[0] is a path or found on PATH
  fs::path cwd;
  double timeout_seconds = 120;
};

// Runs the command traced. With kill_at > 0, its process group and every
// process it started are killed with SIGKILL as its kill_at-th
// file-changing call is entered: that call never runs. Writes go to regular
// files only (not to pipes, terminals or the command's own output); an
// open counts when it may create or truncate. Waits for every child of
// this process while it runs: run no other child process meanwhile.
Run Trace(const Command& cmd, size_t kill_at = 0);

// The calls to kill at, numbered from 1: all of them for stride <= 1.
// Otherwise the first, the last, every rename or link, the first change
// after each flush (where a step of a write ends: a journal, a database or
// a temporary file made durable), and every stride-th of the calls whose
// kill differs from the next one's.
std::vector<size_t> KillPoints(const std::vector<Call>& calls, size_t stride);

// One scenario: a fixture, a command to kill, what must hold after a kill,
// and what must hold after one more complete run.
struct Scenario {
  std::string name;
  std::function<void()> prepare;  // lays out the fixture afresh
  Command command;
  // Called once the reference run has completed, before its checks.
  std::function<void()> after_reference;
  // The complete run that follows a kill (default: the command again).
  std::vector<Command> then;
  // Each returns the invariants that do not hold, one sentence each.
  std::function<std::vector<std::string>()> after_kill;
  std::function<std::vector<std::string>()> after_rerun;
  // Leftovers after the complete run (temporary files, staging folders,
  // empty folders, duplicate backups, pending records).
  std::function<std::vector<std::string>()> debris;
  // Shown in place of this prefix of paths in reports.
  fs::path root;
};

struct Report {
  std::string scenario;
  size_t calls = 0;        // counted in the reference run
  size_t kills = 0;        // runs that were killed at their call
  size_t not_reached = 0;  // runs that ended before their call came
  std::vector<std::string> failures;  // "kill at call 3 of 20 (rename a -> b): ..."
  std::vector<std::string> debris;    // distinct leftovers after the reruns
  std::string Summary() const;
};

// Runs the scenario once to count its calls, then once per kill point:
// prepare, kill, check, complete rerun, check, look for debris.
Report Sweep(const Scenario& s, size_t stride);

// Leftovers under the folders: names with ".tmp", staging folders, ".bak1"
// and later backups, ".pending" records and empty folders (except the
// folders themselves and those in keep_empty).
std::vector<std::string> FindDebris(const std::vector<fs::path>& folders,
                                    const std::vector<fs::path>& keep_empty = {});

// The stride of a sweep: VELLUMARK_SWEEP_STRIDE when set (1 runs a full
// sweep), else ci_stride.
size_t StrideFromEnv(size_t ci_stride);

}  // namespace vellumark::testing::crashsweep
