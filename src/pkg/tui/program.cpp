/*
 * Runs a terminal program around a model: one loop passes messages to Update, executes the command
 * that comes back and draws View. Commands run on worker threads, detached threads or timers, and
 * their results return through a shared inbox whose pipe wakes the loop from poll. The inbox is
 * held by shared pointer, so posters and detached tasks may outlive the program. Program::Run sets
 * up the pipe, the signal mask and raw mode before the first command. On the way out it restores
 * the terminal first, then joins the workers, and closes the descriptors last.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/tui/tui.h"

namespace vellumark::tui {

Cmd Run(std::function<Msg()> fn) {
  Cmd c;
  c.run = std::move(fn);
  return c;
}
namespace {
// Detached threads are never joined, so this count is the only trace of those still running.
std::atomic<int> g_detached_running{0};
}  // namespace

int DetachedTasksRunning() { return g_detached_running.load(); }

Cmd RunDetached(std::function<Msg()> fn) {
  Cmd c;
  c.run = std::move(fn);
  c.detached = true;
  return c;
}
Cmd Tick(core::Duration d, std::function<Msg()> fn) {
  Cmd c;
  c.run = std::move(fn);
  c.delay = d;
  c.tick = true;
  return c;
}
// Empty commands are dropped and a single one is returned without a wrapper. If none is left, the
// result has nothing to run.
Cmd Batch(std::vector<Cmd> cmds) {
  Cmd c;
  for (auto& x : cmds)
    if (x) c.batch.push_back(std::move(x));
  if (c.batch.size() == 1) return std::move(c.batch.front());
  return c;
}
Cmd Quit() {
  Cmd c;
  c.quit = true;
  return c;
}

namespace {

// Messages posted by other tasks; closed when the program ends so that late
// posts are dropped without blocking.
struct Inbox {
  std::mutex mu;
  std::deque<Msg> q;
  bool open = true;
  // Stays -1 until Program::Run sets it. A post before that fails to write its wake byte, but the
  // message is queued and the loop's first Take finds it.
  int wake_fd = -1;

  void Post(Msg m) {
    std::lock_guard lk(mu);
    if (!open) return;
    q.push_back(std::move(m));
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &b, 1);  // non-blocking; a full pipe already wakes
  }
  // Wakes the loop without a message, so that it tests its context again after a cancellation.
  void Wake() {
    std::lock_guard lk(mu);
    if (!open) return;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &b, 1);
  }
  // Swaps out the whole queue, so messages are handled without the lock and Update may itself
  // post.
  std::deque<Msg> Take() {
    std::lock_guard lk(mu);
    std::deque<Msg> out;
    out.swap(q);
    return out;
  }
  // Post and Wake test open under the same mutex, so once this returns neither writes to wake_fd
  // again and Run can close the pipe.
  void Close() {
    std::lock_guard lk(mu);
    open = false;
    q.clear();
  }
};

// Carries on after partial writes and interrupts. On a full non-blocking descriptor it waits up to
// 100 ms for room and tries again; another error drops the rest.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Puts the terminal into full-screen raw mode and restores it on destruction.
class TerminalGuard {
 public:
  TerminalGuard(int in, int out) : in_(in), out_(out) {}
  // active_ is set only after raw mode is on, so a failure on the way leaves Restore with nothing
  // to undo.
  core::Error Enter() {
    if (!isatty(in_)) return core::Error::New("standard input is not a terminal");
    if (!isatty(out_)) return core::Error::New("standard output is not a terminal");
    if (tcgetattr(in_, &saved_) != 0) return core::Error::New(fmt::format("tcgetattr: {}", std::strerror(errno)));
    termios raw = saved_;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(in_, TCSANOW, &raw) != 0) return core::Error::New(fmt::format("tcsetattr: {}", std::strerror(errno)));
    active_ = true;
    WriteAll(out_, "\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[H\x1b[2J");
    return {};
  }
  void Restore() {
    if (!active_) return;
    // Cleared first, so the explicit call in Run and the destructor restore the terminal only once
    // between them.
    active_ = false;
    WriteAll(out_, "\x1b[0m\x1b[?2004l\x1b[?25h\x1b[?1049l");
    tcsetattr(in_, TCSANOW, &saved_);
  }
  ~TerminalGuard() { Restore(); }

 private:
  int in_, out_;
  termios saved_{};
  bool active_ = false;
};

// Draws frames, rewriting only the lines that changed.
class Renderer {
 public:
  explicit Renderer(int out) : out_(out) {}
  void Resize(int w, int h) {
    w_ = std::max(1, w);
    h_ = std::max(1, h);
    prev_.assign(static_cast<size_t>(h_), std::string("\x01"));  // forces a full redraw
    clear_ = true;
  }
  void Draw(const std::string& view) {
    if (w_ <= 0 || h_ <= 0) return;
    auto lines = Lines(view);
    std::string out;
    if (clear_) {
      out += "\x1b[H\x1b[2J";
      clear_ = false;
    }
    for (int r = 0; r < h_; ++r) {
      // Rows past the end of the view count as empty, which erases what a longer earlier frame
      // left there.
      std::string line = static_cast<size_t>(r) < lines.size() ? ClipCells(lines[static_cast<size_t>(r)], w_) : "";
      if (line == prev_[static_cast<size_t>(r)]) continue;
      // Clear first: erasing after a full-width line would take its last
      // cell with it (the cursor stays on the last column).
      out += fmt::format("\x1b[{};1H\x1b[2K", r + 1);
      out += line;
      // Clipping may cut off a line's closing reset, so one is added to keep its style out of the
      // next row.
      out += "\x1b[0m";
      prev_[static_cast<size_t>(r)] = std::move(line);
    }
    if (!out.empty()) WriteAll(out_, out);
  }

 private:
  int out_;
  int w_ = 0, h_ = 0;
  bool clear_ = true;
  std::vector<std::string> prev_;
};

}  // namespace

struct Program::Impl {
  Model& model;
  ProgramOptions opts;
  core::Context ctx;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  struct Worker {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  std::vector<std::unique_ptr<core::Timer>> timers;
  bool quitting = false;

  // ctx is made from the member opts.ctx, so opts must stay declared before it.
  Impl(Model& m, ProgramOptions o) : model(m), opts(std::move(o)), ctx(opts.ctx.WithCancel()) {}

  // Runs on the loop's thread. A quit command returns before its batch or function is looked at,
  // while a quit inside a batch does not keep its siblings from starting.
  void Exec(Cmd c) {
    if (!c) return;
    if (c.quit) {
      quitting = true;
      return;
    }
    for (auto& b : c.batch) Exec(std::move(b));
    if (!c.run) return;
    auto inbox_ref = inbox;
    auto fn = std::move(c.run);
    if (c.tick) {
      core::Clock* clock = opts.clock ? opts.clock : core::RealClock();
      // The callback holds the inbox and not the Impl, so a timer that fires late posts to a
      // closed inbox and is ignored. The timer is kept so that it can be stopped at the end.
      timers.push_back(clock->AfterFunc(c.delay, [inbox_ref, fn] { inbox_ref->Post(fn()); }));
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto body = [inbox_ref, fn, done] {
      // Sets done on each way out, a caught exception included; without it Reap would keep that
      // thread until the program ends.
      struct MarkDone {
        std::atomic<bool>& d;
        ~MarkDone() { d = true; }
      } mark{*done};
      Msg m;
      try {
        m = fn();
      } catch (...) {
        return;  // a failed command reports nothing
      }
      if (m.has_value()) inbox_ref->Post(std::move(m));
    };
    if (c.detached) {
      // Counted before the thread starts, so the task is never running uncounted.
      g_detached_running++;
      std::thread([b = std::move(body)]() mutable {
        {
          // What the task holds is released before it counts as ended.
          auto run = std::move(b);
          run();
        }
        g_detached_running--;
      }).detach();
    } else {
      workers.push_back({std::thread(body), done});
    }
  }

  // Joins the workers that have finished, so a long session does not pile
  // up finished threads.
  void Reap() {
    for (auto it = workers.begin(); it != workers.end();) {
      // done is set as the body's last act, so this join waits only for the thread to wind up and
      // does not hold up the loop.
      if (*it->done) {
        it->th.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Dispatch(const Msg& m) {
    if (quitting) return;
    Exec(model.Update(m));
  }
};

Program::Program(Model& model, ProgramOptions opts) : impl_(std::make_shared<Impl>(model, std::move(opts))) {}

// Covers a program whose Run was not called; after Run the workers are already gone. Cancelling
// comes before joining so that commands watching Context() can finish.
Program::~Program() {
  impl_->ctx.Cancel();
  impl_->inbox->Close();
  for (auto& t : impl_->timers) t->Stop();
  for (auto& w : impl_->workers)
    if (w.th.joinable()) w.th.join();
}

void Program::Send(Msg msg) { impl_->inbox->Post(std::move(msg)); }

std::function<void(Msg)> Program::Poster() const {
  auto inbox = impl_->inbox;
  return [inbox](Msg m) { inbox->Post(std::move(m)); };
}

core::Context Program::Context() const { return impl_->ctx; }

core::Error Program::Run() {
  Impl& p = *impl_;
  const int in = p.opts.in_fd, out = p.opts.out_fd;

  int pipefd[2];
  if (pipe2(pipefd, O_NONBLOCK | O_CLOEXEC) != 0) return core::Error::New(fmt::format("pipe: {}", std::strerror(errno)));
  {
    // Other threads may already be posting, so the descriptor is set under the inbox's mutex.
    std::lock_guard lk(p.inbox->mu);
    p.inbox->wake_fd = pipefd[1];
  }

  // Window changes arrive on a signalfd read by this loop; threads started
  // from here inherit the blocked mask.
  sigset_t winch, old_mask;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &winch, &old_mask);
  // If this fails, sfd is -1 and poll leaves it out; size changes are then noticed when the loop
  // is idle.
  int sfd = signalfd(-1, &winch, SFD_NONBLOCK | SFD_CLOEXEC);

  auto inbox = p.inbox;
  uint64_t cancel_cb = p.ctx.OnCancel([inbox] { inbox->Wake(); });

  core::Error result;
  {
    TerminalGuard term(in, out);
    result = term.Enter();
    // When Enter fails the loop is skipped, but the cleanup below still runs and the error is
    // returned.
    if (!result) {
      Renderer renderer(out);
      KeyDecoder dec;
      int w = 0, h = 0;
      auto read_size = [&](bool force) {
        winsize ws{};
        if (ioctl(out, TIOCGWINSZ, &ws) != 0 && ioctl(in, TIOCGWINSZ, &ws) != 0) return;
        // A terminal that reports no size gets the classic one.
        int nw = ws.ws_col > 0 ? ws.ws_col : 80, nh = ws.ws_row > 0 ? ws.ws_row : 24;
        if (!force && nw == w && nh == h) return;
        w = nw;
        h = nh;
        renderer.Resize(w, h);
        p.Dispatch(WindowSizeMsg{w, h});
      };
      // Sent before Init, so the model normally knows its size before its first command starts.
      read_size(true);
      p.Exec(p.model.Init());

      char buf[4096];
      while (!p.quitting && !p.ctx.Done()) {
        for (auto& m : p.inbox->Take()) {
          p.Dispatch(m);
          if (p.quitting) break;
        }
        if (p.quitting) break;
        p.Reap();
        // Drawn once per round after all waiting messages, so a burst of them costs one frame.
        renderer.Draw(p.model.View());

        pollfd fds[3] = {{in, POLLIN, 0}, {pipefd[0], POLLIN, 0}, {sfd, POLLIN, 0}};
        // With half an escape sequence pending, the wait is esc_timeout, after which Flush hands
        // over what was read, such as a lone Esc key. Otherwise the loop wakes every 250 ms to
        // reap workers and check the size.
        int timeout = dec.Pending() ? static_cast<int>(p.opts.esc_timeout.count()) : 250;
        int n = ::poll(fds, sfd >= 0 ? 3 : 2, timeout);
        if (n < 0) {
          if (errno == EINTR) continue;
          result = core::Error::New(fmt::format("poll: {}", std::strerror(errno)));
          break;
        }
        if (n == 0) {
          if (dec.Pending()) {
            for (auto& k : dec.Flush()) p.Dispatch(k);
          }
          read_size(false);  // in case a window change was taken by another thread
          continue;
        }
        if (fds[1].revents & POLLIN) {
          // Empties the pipe, as one pass of Take covers many posts; leftover bytes would make
          // poll return again for nothing.
          while (::read(pipefd[0], buf, sizeof buf) > 0) {
          }
        }
        if (sfd >= 0 && (fds[2].revents & POLLIN)) {
          signalfd_siginfo si;
          while (::read(sfd, &si, sizeof si) > 0) {
          }
          read_size(false);
        }
        // Hang-ups and errors go to read as well, whose result then ends the loop; if ignored,
        // poll would return at once again and again.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t r = ::read(in, buf, sizeof buf);
          if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
            // The terminal went away: nothing more can be read or shown.
            break;
          }
          if (r > 0) {
            for (auto& k : dec.Feed(std::string_view(buf, static_cast<size_t>(r)))) {
              p.Dispatch(k);
              if (p.quitting) break;
            }
          }
        }
      }
    }
    // Done before the joins below, so a slow command does not leave the user in raw mode.
    term.Restore();
  }
  p.ctx.RemoveCallback(cancel_cb);
  // Must come before the joins, so that commands waiting on the context can return.
  p.ctx.Cancel();
  p.inbox->Close();
  for (auto& t : p.timers) t->Stop();
  for (auto& wk : p.workers)
    if (wk.th.joinable()) wk.th.join();
  p.workers.clear();
  {
    std::lock_guard lk(p.inbox->mu);
    p.inbox->wake_fd = -1;
  }
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  if (sfd >= 0) ::close(sfd);
  // Drop a window change that arrived meanwhile, then unblock.
  timespec zero{0, 0};
  // The signal is still blocked, so a pending one would reach the caller's handler as soon as the
  // old mask returns. The zero time-out makes this a check without waiting.
  while (sigtimedwait(&winch, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

}  // namespace vellumark::tui
