// A process started in the background with its standard output readable
// line by line (standard input and error go to /dev/null); killed when the
// test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vellumark::testing {

class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::filesystem::path& cwd);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The next complete line of output, or "" when none came in time.
  std::string ReadLine(std::chrono::milliseconds limit);
  // The next line containing needle (earlier lines are dropped), or "" when
  // none came in time.
  std::string WaitFor(const std::string& needle, std::chrono::milliseconds limit);
  // Sends the signal and returns the exit status (-1 when killed).
  int Stop(int sig);
  // Whether the process has ended (its status in *status).
  bool Exited(int* status);
  // Waits until file holds needle, polling it while the process runs: the
  // readiness a process writes to its log. False when the process ended
  // first or the limit passed.
  bool WaitForFileText(const std::filesystem::path& file, const std::string& needle,
                       std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace vellumark::testing
