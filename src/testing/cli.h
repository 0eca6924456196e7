// Small helpers of the tests that drive the real binary.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/testenv.h"

namespace vellumark::testing {

inline bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The lines of a command's output, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The command line `vellumark --no-version-check <args>`, e.g. for a
// process run in the background.
inline std::vector<std::string> CLIArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VellumarkBinary().string(), "--no-version-check"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// `vellumark --no-version-check <args>` in the test's project.
inline RunResult RunCLI(TestEnv& env, const std::vector<std::string>& args, double timeout = 90) {
  return RunProcess(CLIArgv(args), "", env.project(), timeout);
}

// Shell lines for a fake agent that waits for its work to be saved live:
// until a history file in history holds text (at most 30 s), then
// "live:yes" or "live:no" is appended to log.
inline std::string AwaitLiveSaveScript(const std::filesystem::path& history, const std::string& text,
                                       const std::string& log) {
  return "live=no; i=0\n"
         "while [ $i -lt 600 ]; do grep -rqsF '" + text + "' '" + history.string() +
         "' && { live=yes; break; }; sleep 0.05; i=$((i+1)); done\n"
         "echo \"live:$live\" >> '" + log + "'\n";
}

// The debug log that `--log` writes in the test's project, and the line by
// which Claude Code's watcher says it has taken its first listing of the
// store folder (a file written before that is an old one, saved only once
// it changes).
inline std::filesystem::path DebugLogPath(TestEnv& env) { return env.project() / ".vellumark/debug/debug.log"; }
inline constexpr const char* kClaudeWatcherReady = "Successfully monitoring project directory for future changes";

// Shell lines for a fake agent that waits until file holds text (at most
// 30 s): the readiness a watcher writes to its log.
inline std::string AwaitFileTextScript(const std::filesystem::path& file, const std::string& text) {
  return "i=0; while [ $i -lt 600 ] && ! grep -qsF '" + text + "' '" + file.string() +
         "'; do sleep 0.05; i=$((i+1)); done\n";
}

// Today's local date as a path, "2026/06/05": the day folders that
// date-organised stores (Codex) keep their sessions in.
inline std::string LocalDayPath() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &local);
  return buf;
}

// The project directory as the binary sees it (symbolic links resolved).
inline std::string CanonicalProject(TestEnv& env) { return std::filesystem::canonical(env.project()).string(); }

// Every history file of the test's project, concatenated, and their count.
inline std::string ProjectHistoryText(TestEnv& env) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(env.project() / ".vellumark/history", ec)) {
    all += ReadFile(e.path());
  }
  return all;
}

inline size_t ProjectHistoryFileCount(TestEnv& env) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(env.project() / ".vellumark/history", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    n++;
  }
  return n;
}

// Two runs of a sync a wall-clock second apart, each with the project's
// history as it left it: anything a rendering took from "now" shows as a
// difference between the two.
struct SyncSnapshot {
  RunResult run;
  std::string history;
};
inline std::vector<SyncSnapshot> SyncTwiceASecondApart(TestEnv& env, const std::vector<std::string>& args) {
  std::vector<SyncSnapshot> out;
  for (int i = 0; i < 2; ++i) {
    // The next run starts in the next wall-clock second, not a fixed time
    // later.
    if (i) {
      auto now = std::chrono::system_clock::now();
      std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::milliseconds(1010));
    }
    RunResult r = RunCLI(env, args);
    out.push_back({std::move(r), ProjectHistoryText(env)});
  }
  return out;
}

}  // namespace vellumark::testing
