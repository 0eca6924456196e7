/*
 * Finds agent programs in PATH, runs them as child processes and turns the outcome into errors
 * that callers can classify. A Command is set up through its public fields, then goes once through
 * Start, which spawns it, and Wait, which drains its captured output and reaps it; Run and
 * RunWithTimeout do both. RunInstallCheck builds on this: it looks the program up, probes it for a
 * version under a time limit, may retry and judge the output, and reports to analytics. A
 * thread-local context, set by ProbeCancelScope, lets timed runs on that thread be cancelled. The
 * last functions split command lines and put validated session IDs into an agent's arguments.
 */
#include "pkg/kit/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <cerrno>
#include <climits>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "pkg/analytics/analytics.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/core/strings.h"

extern char** environ;

namespace vellumark::kit {

namespace {

// The cause is wrapped, not just copied into the text, because callers test the result with
// Is(ErrExecNotFound()) and the error classes.
core::Error ExecError(std::string_view name, const core::Error& cause) {
  return cause.WrapAs("exec: " + encoding::Quote(name) + ": " + cause.Text());
}

// Tests one candidate path: it must exist, not be a directory, and be
// executable by the effective user.
core::Error FindExecutable(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return NewOSError("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return NewOSError("", "", EISDIR);
  if (eaccess(file.c_str(), X_OK) == 0) return {};
  int err = errno;
  // On ENOSYS or EPERM the mode bits decide instead, and an execute bit for anyone (0111) is
  // enough. Every other errno is itself the answer.
  if (err != ENOSYS && err != EPERM) return NewOSError("", "", err);
  if (st.st_mode & 0111) return {};
  return NewOSError("", "", EACCES);
}

// An empty entry stands for the current directory, as in a shell: "/bin::/usr/bin" gives "/bin",
// "." and "/usr/bin". An unset or empty PATH gives no entries, not ".".
std::vector<std::string> PathEntries() {
  const char* path = std::getenv("PATH");
  std::vector<std::string> out;
  if (!path || !*path) return out;
  std::string_view p = path;
  size_t start = 0;
  // Runs one past the end so that the last entry is stored too. For "/bin:" the step at i = 5
  // stores the empty tail as ".".
  for (size_t i = 0; i <= p.size(); i++) {
    if (i == p.size() || p[i] == ':') {
      std::string_view e = p.substr(start, i - start);
      out.emplace_back(e.empty() ? "." : std::string(e));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// ---- Lookup and classes ----

const core::Error& ErrExecNotFound() {
  // One object for the whole process, so that callers can recognise it with Is.
  static const core::Error e = core::Error::New("executable file not found in $PATH");
  return e;
}

// A name with a slash is tested as it stands and keeps its own failure. A bare name takes the
// first PATH entry that FindExecutable accepts; why the others failed is dropped, so a file
// without execute permission also ends as ErrExecNotFound.
core::Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    core::Error err = FindExecutable(file);
    if (!err) return file;
    return ExecError(name, err);
  }
  for (const auto& dir : PathEntries()) {
    std::string candidate = JoinPath(dir, file);
    if (FindExecutable(candidate)) continue;
    // A result found through "." keeps a directory part, so that starting it
    // does not search PATH again.
    if (candidate.find('/') == std::string::npos) candidate = "./" + candidate;
    return candidate;
  }
  return ExecError(name, ErrExecNotFound());
}

// Looks for a better reason when a bare name was found nowhere. If "tool" lies in /opt/bin without
// execute permission, LookPath answers "not found", while this answers with the permission error
// for /opt/bin/tool.
core::Result<std::string> LookPathForCheck(std::string_view name) {
  auto found = LookPath(name);
  if (found.ok() || !found.error().Is(ErrExecNotFound()) || name.find('/') != std::string_view::npos) return found;
  for (const auto& dir : PathEntries()) {
    auto abs = AbsPath(JoinPath(dir, name));
    if (!abs.ok()) continue;
    // The absolute path holds a slash, so LookPath tests just this file and keeps its failure.
    auto direct = LookPath(*abs);
    if (!direct.ok() && ClassifyCheckError(direct.error()) != kCheckNotFound) return direct.error();
  }
  return found;
}

std::string ClassifyCheckError(const core::Error& err) {
  if (!err) return "";
  // A missing program comes in two forms: ErrExecNotFound from a PATH search, and a not-exist
  // error from a name with a slash.
  if (err.Is(ErrExecNotFound()) || IsNotExist(err)) return std::string(kCheckNotFound);
  if (IsPermission(err)) return std::string(kCheckPermissionDenied);
  return std::string(kCheckUnknown);
}

// For a program that was already located. Starting it can still fail with a not-exist error, as
// for a script whose interpreter is absent, and telling the user that the program is missing would
// mislead.
std::string ClassifyCheckExecutionError(const core::Error& err) {
  std::string c = ClassifyCheckError(err);
  return c == kCheckNotFound ? std::string(kCheckUnknown) : c;
}

// ---- Working directory ----

std::string AgentWorkingDir(const std::string& project_path, const std::string& fallback) {
  // A relative path would depend on this process's own directory, so it counts as unusable.
  // RunInProject passes an empty fallback to use this function as a plain test.
  if (project_path.empty() || project_path[0] != '/') return fallback;
  struct stat st;
  if (stat(project_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fallback;
  return project_path;
}

// Mirrors RunInProject: an unusable project path leaves the agent in this process's directory. If
// that directory cannot be read, project_path comes back unchecked.
std::string RunningAgentDir(const std::string& project_path) {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) {
    log::Warn("RunningAgentDir: Failed to read the working directory", {{"error", NewOSError("getwd", "", errno)}});
    return project_path;
  }
  return AgentWorkingDir(project_path, CanonicalizePathOrClean(buf));
}

// ---- Child processes ----

namespace {

// Null for a signal not listed; ExitError::Text then prints the number, as in "signal: signal 31".
const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return nullptr;
  }
}

// Cuts at the first "=", so "A=b=c" has the key "A". Without one, find gives npos and the whole
// entry is the key.
std::string_view EnvKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// One entry per variable, the last setting winning, in first-seen order.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  // The keys are views into env's strings, so env must stay unchanged while the maps are in use.
  // For "A=1", "B=2", "A=3" this holds A at 2 and B at 1, and the result is "A=3", "B=2".
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); i++) last[EnvKey(env[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  std::unordered_map<std::string_view, bool> emitted;
  for (size_t i = 0; i < env.size(); i++) {
    std::string_view k = EnvKey(env[i]);
    if (emitted[k]) continue;
    emitted[k] = true;
    out.push_back(env[last[k]]);
  }
  return out;
}

// The -1 marks a closed descriptor, so a second call does nothing and cannot close a number the
// system has since given to another file.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string ExitError::Text() const {
  if (Signal != 0) {
    const char* n = SignalName(Signal);
    // The temporary string lives until the whole return expression is evaluated, so its c_str() is
    // still valid when it is appended.
    return std::string("signal: ") + (n ? n : ("signal " + std::to_string(Signal)).c_str());
  }
  return "exit status " + std::to_string(Code);
}

// args leaves out the program name; Args[0] is filled with it here, as argv expects. Changing Path
// later does not change Args[0].
Command::Command(std::string name, std::vector<std::string> args) : Path(std::move(name)) {
  Args.reserve(args.size() + 1);
  Args.push_back(Path);
  for (auto& a : args) Args.push_back(std::move(a));
}

// Closes the captured streams but neither kills nor reaps a child that is still running.
Command::~Command() { CloseFds(); }

Command::Command(Command&& o) noexcept { *this = std::move(o); }

Command& Command::operator=(Command&& o) noexcept {
  if (this == &o) return *this;
  CloseFds();
  Path = std::move(o.Path);
  Args = std::move(o.Args);
  Dir = std::move(o.Dir);
  Env = std::move(o.Env);
  Stdin = o.Stdin;
  Stdout = o.Stdout;
  Stderr = o.Stderr;
  OwnProcessGroup = o.OwnProcessGroup;
  pid_ = o.pid_;
  exit_code_ = o.exit_code_;
  waited_ = o.waited_;
  out_fd_ = o.out_fd_;
  err_fd_ = o.err_fd_;
  out_ = std::move(o.out_);
  err_ = std::move(o.err_);
  // The source gives up the child and the descriptors. Otherwise its destructor would close
  // streams that now belong to this object.
  o.pid_ = -1;
  o.out_fd_ = o.err_fd_ = -1;
  return *this;
}

void Command::CloseFds() {
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

// A set Env is returned untouched, without a PWD of its own.
std::vector<std::string> Command::Environ() const {
  if (Env) return *Env;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  if (!Dir.empty()) {
    // Changing the child's directory does not update PWD, so it is set to match. Being last, it
    // wins over the inherited PWD in DedupEnv.
    if (auto abs = AbsPath(Dir); abs.ok()) env.push_back("PWD=" + *abs);
  }
  return DedupEnv(env);
}

// The first call copies the current environment into Env. From then on, changes to Dir or to this
// process's environment no longer reach the child's variables.
void Command::SetEnv(std::string_view name, std::string_view value) {
  if (!Env) Env = Environ();
  std::string entry = std::string(name) + "=" + std::string(value);
  bool replaced = false;
  auto& env = *Env;
  // The first entry of that name is replaced in place and later duplicates are erased. After an
  // erase i stays, because the next entry has moved into its slot.
  for (size_t i = 0; i < env.size();) {
    if (EnvKey(env[i]) == name) {
      if (!replaced) {
        env[i] = entry;
        replaced = true;
        i++;
      } else {
        env.erase(env.begin() + static_cast<long>(i));
      }
      continue;
    }
    i++;
  }
  if (!replaced) env.push_back(std::move(entry));
}

// A failed start leaves pid_ at -1, so Start may be tried again; after a successful one it is
// refused.
core::Error Command::Start() {
  if (pid_ != -1) return core::Error::New("exec: already started");
  std::string program = Path;
  // A bare name is searched in this process's PATH, not in the one Env may hold. A relative path
  // with a slash is left alone, and the child resolves it after changing to Dir.
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found.ok()) return found.error();
    program = *found;
  }
  if (!Dir.empty()) {
    struct stat st;
    // posix_spawn gives a single errno for everything it does, so a bad Dir is checked first to
    // get an error that names it.
    if (stat(Dir.c_str(), &st) != 0) return NewOSError("chdir", Dir, errno);
    if (!S_ISDIR(st.st_mode)) return NewOSError("chdir", Dir, ENOTDIR);
  }

  // argv and envp hold pointers into Args and env, so neither may change until posix_spawn
  // returns. Env may hold duplicates put there by a caller, hence the second DedupEnv.
  std::vector<std::string> env = DedupEnv(Environ());
  std::vector<char*> argv, envp;
  for (auto& a : Args) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(program.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Runs after failure and success alike and closes every pipe end still in the arrays. An end
  // that must survive has to be taken out first.
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&fa);
    for (int* p : {out_pipe, err_pipe}) {
      if (p[0] >= 0) close(p[0]);
      if (p[1] >= 0) close(p[1]);
    }
  };
  auto setup = [&](Stdio mode, int target, int* p) -> core::Error {
    switch (mode) {
      case Stdio::Inherit:
        return {};
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        return {};
      case Stdio::Capture:
        // There is nothing to capture from stdin: the child reads end of file at once. No pipe is
        // made for it, which is why the loop below can pass a null p.
        if (target == 0) {
          posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_RDONLY, 0);
          return {};
        }
        // O_CLOEXEC keeps the pipe ends out of children that other threads start meanwhile; a
        // stray write end there would hold back end of file. The dup2 copy on target does not
        // carry the flag, so it survives the exec.
        if (pipe2(p, O_CLOEXEC) != 0) return NewOSError("pipe", "", errno);
        posix_spawn_file_actions_adddup2(&fa, p[1], target);
        return {};
    }
    return {};
  };
  for (auto [mode, target, p] : {std::tuple{Stdin, 0, static_cast<int*>(nullptr)},
                                 std::tuple{Stdout, 1, out_pipe}, std::tuple{Stderr, 2, err_pipe}}) {
    if (core::Error e = setup(mode, target, p)) {
      cleanup();
      return e;
    }
  }
  // The child alone changes directory; doing it here would move every thread of this process.
  if (!Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, Dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The system blocks its interrupt signals in every thread and may ignore
  // others; the agent starts with a clean mask and default dispositions.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                SIGTTOU}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (OwnProcessGroup) {
    // Group 0 makes the child the leader of a new group numbered by its pid, so kill(-pid) also
    // reaches the helpers that stay in that group.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    cleanup();
    return NewOSError("fork/exec", program, rc);
  }
  pid_ = pid;
  exit_code_ = -1;
  waited_ = false;
  out_.clear();
  err_.clear();
  // Keep the read ends; the write ends belong to the child now.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // Leaves just the write ends for cleanup to close. While this process held one, the pipe would
  // not reach end of file and DrainPipes would wait on after the child's exit.
  out_pipe[0] = err_pipe[0] = -1;
  cleanup();
  return {};
}

namespace {

// Reads the captured streams until both end or the deadline passes; false on
// time-out. A zero deadline means none.
bool DrainPipes(int& out_fd, int& err_fd, std::string& out, std::string& err,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  char buf[8192];
  // Both pipes are polled together. Reading one to its end first could hang: a child that fills
  // the other pipe stops there and does not finish the first.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2];
    int n = 0;
    // owners and sinks run parallel to fds, whose slots shift: with stdout closed, stderr sits in
    // slot 0.
    int* owners[2];
    std::string* sinks[2];
    if (out_fd >= 0) {
      fds[n] = {out_fd, POLLIN, 0};
      owners[n] = &out_fd;
      sinks[n++] = &out;
    }
    if (err_fd >= 0) {
      fds[n] = {err_fd, POLLIN, 0};
      owners[n] = &err_fd;
      sinks[n++] = &err;
    }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The cast cuts fractions, so 2.7 ms left becomes a wait of 3 ms, not 2. A wait too long for
      // int is capped, and the loop polls again for the rest.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
    }
    int rc = poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (int i = 0; i < n; i++) {
      // A hang-up can arrive without POLLIN. Testing for POLLIN alone would skip the read that
      // finds end of file, and the loop would spin.
      if (!fds[i].revents) continue;
      ssize_t got = read(*owners[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of file or a real read error. The -1 set here drops the stream from the next round
        // and in the end stops the loop.
        CloseFd(*owners[i]);
      }
    }
  }
  return true;
}

}  // namespace

// Output is read to its end before the child is reaped; the other way round, a child writing more
// than a pipe holds would block and not exit. There is no deadline, so a descendant that keeps a
// captured stream open holds this up too.
core::Error Command::Wait() {
  if (pid_ == -1) return core::Error::New("exec: not started");
  if (waited_) return core::Error::New("exec: Wait was already called");
  DrainPipes(out_fd_, err_fd_, out_, err_, std::nullopt);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    waited_ = true;
    return NewOSError("wait", "", errno);
  }
  waited_ = true;
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
    if (exit_code_ == 0) return {};
    return core::Error::Make<ExitError>(exit_code_, 0);
  }
  // There is no exit code here. A child ended by SIGKILL gives code -1 and signal 9, printed as
  // "signal: killed".
  exit_code_ = -1;
  return core::Error::Make<ExitError>(-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

core::Error Command::Run() {
  if (core::Error e = Start()) return e;
  return Wait();
}

namespace {

// Empty outside a scope. A thread started inside one does not inherit it; ProbeContext gives the
// context to pass on.
thread_local std::optional<core::Context> t_probe_ctx;

// Kills a started child when the thread's probe scope is cancelled. It is
// disarmed before the child is reaped, so a kill never reaches a reused pid.
class CancelKill {
 public:
  CancelKill(pid_t pid, bool group) {
    // Outside a scope nothing is registered, and state_ stays null, which Disarm and Fired take as
    // nothing to do.
    if (!t_probe_ctx) return;
    ctx_ = *t_probe_ctx;
    state_ = std::make_shared<State>();
    // The callback captures its own reference to the state and copies of pid and group, not this
    // object, so it can still run while the object is being destroyed.
    id_ = ctx_->OnCancel([s = state_, pid, group] {
      std::lock_guard<std::mutex> lk(s->mu);
      if (!s->armed) return;
      s->fired = true;
      // Sent with the lock held, so a kill is either finished before Disarm returns or does not
      // happen.
      kill(group ? -pid : pid, SIGKILL);
    });
  }
  ~CancelKill() { Disarm(); }
  CancelKill(const CancelKill&) = delete;
  CancelKill& operator=(const CancelKill&) = delete;

  // Removing the callback may come too late for one that has begun, so clearing armed under the
  // lock is what stops it. The destructor calls this again without effect.
  void Disarm() {
    if (!state_) return;
    ctx_->RemoveCallback(id_);
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->armed = false;
  }
  // Still answers after Disarm, which lets RunWithTimeout tell a cancelled child from one that
  // some other signal ended.
  bool Fired() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->fired;
  }

 private:
  struct State {
    std::mutex mu;
    bool armed = true;
    bool fired = false;
  };
  std::optional<core::Context> ctx_;
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

core::Error ProbeStopped(const std::string& path) {
  return core::ErrCanceled().WrapAs(path + " was stopped: " + core::ErrCanceled().Text());
}

}  // namespace

// Scopes nest: the outer context is kept in prev_ and put back by the destructor. They must
// therefore end on the thread that made them, the innermost first.
ProbeCancelScope::ProbeCancelScope(core::Context ctx) : prev_(std::move(t_probe_ctx)) { t_probe_ctx = std::move(ctx); }
ProbeCancelScope::~ProbeCancelScope() { t_probe_ctx = std::move(prev_); }

bool ProbesCancelled() { return t_probe_ctx && t_probe_ctx->Done(); }

core::Context ProbeContext() { return t_probe_ctx ? *t_probe_ctx : core::Context::Background(); }

// The limit covers reading the output and waiting for the exit together. A timeout of zero or less
// means no limit, and such a run ignores the probe scope as well.
core::Error Command::RunWithTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return Run();
  if (ProbesCancelled()) return ProbeStopped(Path);
  if (core::Error e = Start()) return e;
  CancelKill cancel(pid_, OwnProcessGroup);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool in_time = DrainPipes(out_fd_, err_fd_, out_, err_, deadline);
  if (in_time) {
    // Streams ended (or none were captured): wait for the exit, still
    // bounded by the deadline.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // A process descriptor becomes readable when the child ends, and polling it does not reap, so
    // the pid stays the child's own until Wait.
    if (pidfd >= 0) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          in_time = false;
          break;
        }
        pollfd p{pidfd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX)));
        if (rc > 0) break;
        if (rc < 0 && errno != EINTR) break;
      }
      close(pidfd);
    } else {
      // No process descriptors: look without reaping until the child ends.
      for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child for Wait to reap. si_pid stays 0 while the child runs, so
        // another value means that it has ended.
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          in_time = false;
          break;
        }
        usleep(5000);
      }
    }
  }
  // Has to come before Wait: once the child is reaped, its pid may pass to another process.
  cancel.Disarm();
  if (!in_time) {
    // The child has not been reaped, so the pid is still its own even if it ended just now.
    kill(OwnProcessGroup ? -pid_ : pid_, SIGKILL);
    // Without this, Wait would drain the streams with no deadline, and a descendant outside the
    // group could hold them open. What was read so far stays available.
    CloseFds();
    Wait();
    return core::ErrDeadlineExceeded().WrapAs(Path + " timed out after " + encoding::FormatDuration(timeout));
  }
  core::Error err = Wait();
  // Wait saw only a death by SIGKILL; the cancellation behind it is the error worth reporting.
  if (cancel.Fired()) return ProbeStopped(Path);
  return err;
}

void RunInProject(Command& cmd, const std::string& project_path, const std::vector<std::string>& path_vars) {
  // An unusable project path leaves cmd as it was, so the child inherits this process's directory.
  if (AgentWorkingDir(project_path, "").empty()) {
    if (!project_path.empty()) {
      log::Warn("RunInProject: not a local directory, running the agent in the launch directory",
                {{"projectPath", project_path}});
    }
    return;
  }
  // Changing directory would give a relative program path another meaning, so it is fixed first. A
  // bare name is left to the PATH search in Start.
  if (cmd.Path.find('/') != std::string::npos && cmd.Path[0] != '/') {
    if (auto abs = AbsPath(cmd.Path); abs.ok()) cmd.Path = *abs;
  }
  // Must precede SetEnv, whose first call copies an environment with PWD taken from Dir.
  cmd.Dir = project_path;
  for (const auto& name : path_vars) {
    std::string value = core::TrimmedEnv(name.c_str());
    // The value comes from this process's environment. Absolute ones keep their meaning after the
    // directory change, and one beginning with "~" is not relative to the current directory.
    if (value.empty() || value[0] == '/' || value[0] == '~') continue;
    if (auto abs = AbsPath(value); abs.ok()) cmd.SetEnv(name, *abs);
  }
}

// ---- Probes and checks ----

ProbeResult RunVersionProbe(const std::string& program, const std::vector<std::string>& args,
                            const ProbeOptions& opts) {
  Command cmd(program, args);
  cmd.Stdin = Stdio::Null;
  cmd.Stdout = Stdio::Capture;
  cmd.Stderr = Stdio::Capture;
  // On a time-out or cancellation the whole group is killed, so helpers that the program started
  // and that stay in its group go too.
  cmd.OwnProcessGroup = true;
  ProbeResult r;
  r.Err = cmd.RunWithTimeout(opts.Timeout);
  // Filled after a failure as well: output read before a time-out is kept.
  r.Stdout = cmd.CapturedStdout();
  r.Stderr = cmd.CapturedStderr();
  return r;
}

spi::CheckResult RunInstallCheck(const InstallCheck& check, InstallCheckTrace* trace) {
  InstallCheckTrace unused;
  // Lets the code below write to trace without testing it for null each time.
  if (!trace) trace = &unused;
  analytics::CheckAttempt attempt;
  attempt.provider = check.ProviderID;
  attempt.custom_command = check.CustomCommand;
  attempt.command_path = check.CommandPath;
  attempt.version_flag = check.VersionFlag;
  auto help = [&](const std::string& type, const std::string& details) {
    return check.HelpText ? check.HelpText(type, details) : std::string();
  };
  spi::CheckResult result;

  auto resolved = LookPathForCheck(check.CommandPath);
  trace->Flag = attempt.version_flag;
  if (!resolved.ok()) {
    trace->LookupFailed = true;
    trace->Err = resolved.error();
    result.ErrorType = ClassifyCheckError(resolved.error());
    analytics::TrackCheckFailure(result.ErrorType, resolved.error().Text(), "", attempt);
    result.ErrorMessage = help(result.ErrorType, "");
    return result;
  }
  attempt.resolved_path = *resolved;
  result.Location = *resolved;

  std::vector<std::string> args = check.ProbeArgs;
  // ProbeArgs replace the version flag altogether. With both empty the program runs without
  // arguments.
  if (args.empty() && !check.VersionFlag.empty()) args.push_back(check.VersionFlag);
  ProbeResult probe = RunVersionProbe(*resolved, args, check.Probe);
  for (const std::string& flag : check.RetryFlags) {
    // Another flag is worth trying when the program ran but refused the first one, as with exit
    // status 1. ClassifyCheckError is used here so that a not-found error at start also ends the
    // retries.
    if (!probe.Err || ClassifyCheckError(probe.Err) != kCheckUnknown) break;
    attempt.version_flag = flag;
    probe = RunVersionProbe(*resolved, {flag}, check.Probe);
  }
  trace->Flag = attempt.version_flag;
  core::Error failed = probe.Err;
  std::string error_type;
  if (failed) {
    error_type = ClassifyCheckExecutionError(failed);
  } else if (!check.NoOutputError.empty() && core::TrimSpace(probe.Stdout).empty()) {
    // A probe that exits with 0 but prints nothing on stdout fails only where the check sets
    // NoOutputError; stderr does not count.
    failed = core::Error::New(check.NoOutputError);
    error_type = "no_output";
  }
  if (failed) {
    result.ErrorType = error_type;
    std::string err = core::TrimSpace(probe.Stderr);
    trace->Err = failed;
    trace->Stderr = err;
    // A probe stopped by its scope says nothing about the installation, so it is not counted,
    // though the result still reports a failure.
    if (!ProbesCancelled()) analytics::TrackCheckFailure(result.ErrorType, failed.Text(), err, attempt);
    result.ErrorMessage = help(result.ErrorType, err);
    return result;
  }
  if (check.Judge) {
    std::string rejected = check.Judge(probe.Stdout, probe.Stderr);
    // Judge can turn down a program that ran well: its non-empty answer becomes the error type.
    // The help text then gets stdout, not stderr as above.
    if (!rejected.empty()) {
      result.ErrorType = rejected;
      analytics::TrackCheckFailure(rejected, core::TrimSpace(probe.Stdout), core::TrimSpace(probe.Stderr), attempt);
      result.ErrorMessage = help(rejected, probe.Stdout);
      return result;
    }
  }
  result.Success = true;
  result.Version = check.ParseVersion ? check.ParseVersion(probe.Stdout) : core::TrimSpace(probe.Stdout);
  analytics::TrackCheckSuccess(result.Version, attempt);
  return result;
}

// ---- Command lines ----

std::vector<std::string> SplitCommandLine(std::string_view text) {
  // Every character with a meaning here is ASCII and UTF-8 continuation
  // bytes are never ASCII, so working on the bytes of valid UTF-8 treats
  // each code point as a whole.
  std::string s = encoding::ToValidUTF8(text);
  // Simpler than a shell: a backslash keeps the next character even inside single quotes, and
  // nothing is expanded. Quotes join to the text around them, so x"y z" is the one word "xy z".
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool escaped = false;
  for (char c : s) {
    if (escaped) {
      word.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (quote == 0) {
      if (c == ' ' || c == '\t' || c == '\n') {
        // Empty words are dropped, so a quoted empty string gives no argument. The clear that
        // follows is needed because a moved-from string has no defined content.
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else {
        word.push_back(c);
      }
    } else if (c == quote) {
      quote = 0;
    } else {
      word.push_back(c);
    }
  }
  // The last word has no separator after it. An unclosed quote is accepted with its text, and a
  // lone backslash at the end is dropped.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The checks run in order and the first broken rule words the error. "a.b" passes, while "a..b"
// and "a/b" do not.
core::Error ValidateSessionID(std::string_view id) {
  auto bad = [&](const char* why) {
    return core::NewValidationError("invalid session ID " + encoding::Quote(id) + ": " + why);
  };
  if (id.empty()) return bad("it is empty");
  // It must fit in one file-name component (NAME_MAX).
  if (id.size() > 255) return bad("it is too long");
  // An agent would read such an ID as an option.
  if (id[0] == '-') return bad("it must not begin with \"-\"");
  if (id == ".") return bad("it must not be \".\"");
  if (id.find("..") != std::string_view::npos) return bad("it must not contain \"..\"");
  for (char c : id) {
    // Plain ranges keep the answer independent of the locale and refuse every byte past ASCII, as
    // well as slashes and blanks.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':' || c == '@' || c == '+';
    if (!ok) return bad("it may hold only letters, digits and - _ . : @ +");
  }
  return {};
}

namespace {

// An ID that could be read as an option or a path is never placed into an
// agent's arguments; the agent then starts without resuming.
bool UsableResumeID(std::string_view id) {
  // Empty means there is no session to resume, so it is turned down without a warning.
  if (id.empty()) return false;
  if (core::Error e = ValidateSessionID(id)) {
    log::Warn("Refusing to pass an unsafe session ID to the agent", {{"error", e}});
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> EnsureResumeArgs(const std::vector<std::string>& args, std::string_view marker,
                                          std::string_view session_id) {
  // For marker "resume" and ID "s1", {"run"} becomes {"run", "resume", "s1"}, and {"resume",
  // "old"} becomes {"resume", "s1"}. Just the first marker is looked at.
  if (!UsableResumeID(session_id)) return args;
  std::vector<std::string> out = args;
  auto it = std::find(out.begin(), out.end(), marker);
  if (it == out.end()) {
    out.emplace_back(marker);
    out.emplace_back(session_id);
    return out;
  }
  auto next = it + 1;
  // The word after the marker is taken for an old ID unless it is blank or begins with "-". So
  // {"resume", "-v"} becomes {"resume", "s1", "-v"}.
  if (next != out.end() && !core::TrimSpace(*next).empty() && !next->starts_with("-")) {
    *next = std::string(session_id);
    return out;
  }
  out.insert(next, std::string(session_id));
  return out;
}

std::vector<std::string> EnsureResumeFlagArgs(const std::vector<std::string>& args, std::string_view session_id,
                                              const std::vector<std::string>& flags, ResumeFlagInsert insert) {
  // Each occurrence of a listed flag gets the new ID, and flags[0] is added when there is none.
  if (flags.empty() || !UsableResumeID(session_id)) return args;
  std::vector<std::string> out = args;
  std::string id(session_id);
  bool found = false;
  size_t i = 0;
  // Words after "--" are operands and stay untouched. The loop leaves i at the "--" or at the end,
  // which is where a new flag can still act as an option.
  while (i < out.size() && out[i] != "--") {
    std::string_view a = out[i];
    size_t eq = a.find('=');
    std::string name(a.substr(0, eq));
    if (std::find(flags.begin(), flags.end(), name) == flags.end()) {
      i++;
      continue;
    }
    found = true;
    if (eq != std::string_view::npos) {
      out[i] = name + "=" + id;
      i++;
    } else if (i + 1 < out.size() && !out[i + 1].starts_with("-")) {
      out[i + 1] = id;
      i += 2;
    } else {
      // The flag came without a value, so the ID is put in behind it: {"--resume", "-v"} becomes
      // {"--resume", "s1", "-v"}. The step of 2 passes over the ID.
      out.insert(out.begin() + static_cast<long>(i) + 1, id);
      i += 2;
    }
  }
  if (found) return out;
  // With flag "--resume", {"-p", "--", "x"} becomes {"-p", "--resume=s1", "--", "x"}; the other
  // form inserts the flag and the ID as two words.
  if (insert == ResumeFlagInsert::kJoined) {
    out.insert(out.begin() + static_cast<long>(i), flags[0] + "=" + id);
  } else {
    out.insert(out.begin() + static_cast<long>(i), {flags[0], id});
  }
  return out;
}

}  // namespace vellumark::kit
