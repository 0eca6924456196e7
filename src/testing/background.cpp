/*
 * Runs a child process whose output a test can read while it works. Both line readers draw on one
 * pipe and one buffer, so a line taken by either is gone for the other. Stop and Exited reap the
 * child and set pid_ to -1, which leaves the destructor nothing to kill.
 */
#include "testing/background.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "testing/testenv.h"

namespace vellumark::testing {

Background::Background(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copy, so standard output survives the exec while the pipe's
    // own descriptors do not.
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 2);
    ExecInChild(argv, cwd);
  }
  // While the parent held a write end, reading would never reach end of file after the child
  // exits.
  close(out[1]);
  fd_ = out[0];
}

Background::~Background() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

std::string Background::ReadLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[4096];
    ssize_t n = read(fd_, tmp, sizeof tmp);
    if (n <= 0) return "";
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

std::string Background::WaitFor(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    std::string line = ReadLine(left);
    // An empty result before the deadline may be a blank line of output, so it does not end the
    // search.
    if (line.empty() && std::chrono::steady_clock::now() >= deadline) return "";
    if (line.find(needle) != std::string::npos) return line;
  }
}

int Background::Stop(int sig) {
  kill(pid_, sig);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool Background::Exited(int* status) {
  int st = 0;
  // Returns 0 while the child still runs; *status is then left untouched.
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  pid_ = -1;
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return true;
}

bool Background::WaitForFileText(const std::filesystem::path& file, const std::string& needle,
                                 std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (ReadFile(file).find(needle) != std::string::npos) return true;
    // Ended? Asked without reaping it, so that Exited and Stop still can.
    siginfo_t info{};
    // With WNOHANG waitid also returns 0 when nothing has ended, so si_pid tells the two apart.
    if (pid_ < 0 || (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vellumark::testing
