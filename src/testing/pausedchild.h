// A forked child that gets ready, says so, and waits for the parent before
// it goes on: the parent acts while the child holds what it opened (a
// database, a lock, a side file).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vellumark::testing {

class PausedChild {
 public:
  // In the child: ready() runs first and its answer goes to the parent;
  // then() runs once the parent calls Go(), and its result is the child's
  // exit status.
  PausedChild(const std::function<bool()>& ready, const std::function<int()>& then) {
    int go[2] = {-1, -1}, up[2] = {-1, -1};
    if (::pipe(go) != 0) return;
    if (::pipe(up) != 0) {
      ::close(go[0]);
      ::close(go[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      char c = ready() ? 1 : 0;
      (void)!::write(up[1], &c, 1);
      if (::read(go[0], &c, 1) != 1) ::_exit(127);
      ::_exit(then());
    }
    ::close(go[0]);
    ::close(up[1]);
    char c = 0;
    ready_ = pid_ > 0 && ::read(up[0], &c, 1) == 1 && c == 1;
    ::close(up[0]);
    go_ = go[1];
  }
  ~PausedChild() {
    if (pid_ > 0 && !waited_) Kill();
  }
  PausedChild(const PausedChild&) = delete;
  PausedChild& operator=(const PausedChild&) = delete;

  // Whether the child got ready.
  bool Ready() const { return ready_; }
  // Lets the child go on; its exit status, -1 when it did not exit.
  int Go() {
    char c = 1;
    (void)!::write(go_, &c, 1);
    return Wait();
  }
  // Ends the child where it waits, as a crash would.
  void Kill() {
    ::kill(pid_, SIGKILL);
    Wait();
  }

 private:
  int Wait() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    waited_ = ::waitpid(pid_, &status, 0) == pid_;
    return waited_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int go_ = -1;
  bool ready_ = false;
  bool waited_ = false;
};

}  // namespace vellumark::testing
