// Test stand-ins shared by all packages: a private HOME and project
// directory per test, environment overrides restored afterwards, and small
// file helpers.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::testing {

namespace fs = std::filesystem;

// Creates a fresh temporary directory tree: <root>/home and <root>/project,
// points HOME, XDG_* and the agents' store variables inside it, and restores
// the previous environment (and removes the tree) on destruction.
class TestEnv {
 public:
  TestEnv();
  ~TestEnv();
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& home() const { return home_; }
  const fs::path& project() const { return project_; }

  // Sets (or with nullopt unsets) an environment variable until destruction.
  // TZ is also handed to the C library, then and when it is put back.
  void SetEnv(const std::string& name, std::optional<std::string> value);

 private:
  fs::path root_, home_, project_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets TZ (and tells the C library) until destruction, then puts back the
// zone the process had, so a test that pins the zone leaks it into no other.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// A fresh empty temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& p, const std::string& content);
std::string ReadFile(const fs::path& p);

// "" when the texts are equal; otherwise where they first differ, with a
// little of each around it. For texts of megabytes: gtest's own diff of
// two such strings can take gigabytes.
std::string FirstDifference(std::string_view got, std::string_view want);

// Writes an executable shell script.
void WriteScript(const fs::path& p, const std::string& body);

// Runs a command (argv) with the given environment additions and optional
// stdin; captures stdout, stderr and the exit status (-1 when killed).
struct RunResult {
  int status = 0;
  std::string out, err;
};
// Polls until ready() holds, every 10 ms; the default limit is long enough
// for a loaded machine. False when the limit passed first (ready() is
// asked once more at the end).
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Waits until file holds at least `lines` complete lines: a process that
// appends with `>>` creates the file before it writes. False when the limit
// passed first.
bool WaitForLines(const fs::path& file, size_t lines, std::chrono::milliseconds limit);

// Waits until the kernel holds no unread event for any inotify instance of
// this process: every change made so far has reached the notifiers' own
// queues. False when the limit passed first.
bool WaitForInotifyRead(std::chrono::milliseconds limit);

RunResult RunProcess(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                     const fs::path& cwd = {}, double timeout_seconds = 60);

// For a forked child whose standard streams are set up: changes to cwd
// (unless empty), unblocks every signal the test runner may have blocked
// and runs argv (searched on PATH); exits 127 when any of it fails.
[[noreturn]] void ExecInChild(const std::vector<std::string>& argv, const fs::path& cwd);

// A temporary FILE* whose contents a test reads back (for output written to
// a stream given as FILE*).
class CapturedFile {
 public:
  CapturedFile();
  ~CapturedFile();
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;
  std::FILE* f() { return f_; }
  // Everything written so far; later writes append after it.
  std::string Text();
  // Drops what was written so far.
  void Clear();

 private:
  std::FILE* f_;
};

// A loopback port that refuses connections for as long as this lives: bound
// but never listening, so no other test or server can take it meanwhile (a
// port that is bound and closed again may be handed out at once).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Path of the shared agent fixtures (../shared/fixtures of the checkout).
fs::path FixturesDir();
// Path of the built vellumark binary.
fs::path VellumarkBinary();
// The checkout and its build directory. Kept out of the test files' compile
// flags so that their objects are the same in every checkout and cache well.
fs::path SourceDir();
fs::path BinaryDir();

}  // namespace vellumark::testing
