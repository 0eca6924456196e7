/*
 * Gives tests a private environment and shared helpers: temporary directories, files and scripts,
 * child processes, bounded waits, a captured stream and a port that refuses connections. TestEnv
 * points home and tool variables into a fresh directory tree through SetEnv, which remembers the
 * value each variable had at first; the destructor puts those back and removes the tree.
 * RunProcess forks and leaves the child to ExecInChild, as PtyTerm does, while WaitForLines builds
 * on WaitUntil. Environment variables and the time zone belong to the whole process, so objects
 * that change them must end in reverse order of creation.
 */
#include "testing/testenv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vellumark::testing {

// mkdtemp fills in the X's in place, so it needs the string's own writable buffer. The parent
// directory follows TMPDIR: while a TestEnv lives, new directories land inside its tree.
static fs::path MakeTemp(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("vm-") + tag + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return fs::path(tmpl);
}

TestEnv::TestEnv() {
  root_ = MakeTemp("env");
  home_ = root_ / "home";
  project_ = root_ / "project";
  fs::create_directories(home_);
  fs::create_directories(project_);
  SetEnv("HOME", home_.string());
  SetEnv("XDG_DATA_HOME", (home_ / ".local/share").string());
  SetEnv("XDG_CONFIG_HOME", (home_ / ".config").string());
  SetEnv("XDG_STATE_HOME", (home_ / ".local/state").string());
  SetEnv("XDG_CACHE_HOME", (home_ / ".cache").string());
  SetEnv("CLAUDE_CONFIG_DIR", (home_ / ".claude").string());
  SetEnv("CODEX_HOME", (home_ / ".codex").string());
  // The Codex install search reads these before it runs brew or npm.
  SetEnv("HOMEBREW_PREFIX", std::nullopt);
  SetEnv("NVM_BIN", std::nullopt);
  SetEnv("NVM_DIR", std::nullopt);
  SetEnv("COPILOT_HOME", (home_ / ".copilot").string());
  SetEnv("PI_CODING_AGENT_SESSION_DIR", std::nullopt);
  SetEnv("PI_CODING_AGENT_DIR", std::nullopt);
  SetEnv("QWEN_RUNTIME_DIR", std::nullopt);
  SetEnv("QWEN_HOME", std::nullopt);
  SetEnv("OPENCODE_DB", std::nullopt);
  SetEnv("GROK_HOME", (home_ / ".grok").string());
  // The Cursor IDE resume placeholder is written under TMPDIR.
  fs::create_directories(root_ / "tmp");
  // The directory has to exist by now, because temp_directory_path() fails on a missing one.
  SetEnv("TMPDIR", (root_ / "tmp").string());
  // Unset, so that values from the developer's shell do not reach the tests.
  SetEnv("VELLUMARK_CLOUD_URL", std::nullopt);
  SetEnv("CURSOR_API_KEY", std::nullopt);
  SetEnv("VELLUMARK_CURSOR_API_URL", std::nullopt);
  SetEnv("OTEL_EXPORTER_OTLP_ENDPOINT", std::nullopt);
  SetEnv("OTEL_SERVICE_NAME", std::nullopt);
  SetEnv("OTEL_SDK_DISABLED", std::nullopt);
  SetEnv("OTEL_RESOURCE_ATTRIBUTES", std::nullopt);
}

TestEnv::~TestEnv() {
  for (auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // The C library picks up the restored TZ only through tzset().
  if (saved_.count("TZ")) ::tzset();
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TestEnv::SetEnv(const std::string& name, std::optional<std::string> value) {
  // Only the first change of a name records the old value: with TZ at "UTC", setting it to A and
  // then B still restores "UTC". An empty optional means the variable was unset.
  if (!saved_.count(name)) {
    const char* old = getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
  if (name == "TZ") ::tzset();
}

TempDir::TempDir() : path_(MakeTemp("tmp")) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& p, const std::string& content) {
  // A bare file name has no parent to create.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string FirstDifference(std::string_view got, std::string_view want) {
  if (got == want) return "";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Shows up to 40 bytes before the difference and 120 in all: a difference at byte 100 prints
  // bytes 60 to 179. The min() below keeps substr from throwing when one text is shorter than that
  // start.
  const size_t from = at > 40 ? at - 40 : 0;
  auto around = [&](std::string_view t) { return std::string(t.substr(std::min(from, t.size()), 120)); };
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + ", first difference at byte " +
         std::to_string(at) + ":\n  got:  ..." + around(got) + "...\n  want: ..." + around(want) + "...";
}

void WriteScript(const fs::path& p, const std::string& body) {
  WriteFile(p, body);
  // Sets the mode outright, so the umask does not matter.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

// For the child side of a fork; never returns. argv must hold at least the program. Status 127
// means that the directory change or the exec failed.
void ExecInChild(const std::vector<std::string>& argv, const fs::path& cwd) {
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives fork and exec, so signals blocked in the test would otherwise stay
  // blocked in the program.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so a condition met during the final sleep counts and a zero limit still checks
  // once.
  return ready();
}

bool WaitForLines(const fs::path& file, size_t lines, std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        std::error_code ec;
        if (!fs::exists(file, ec)) return false;
        const std::string text = ReadFile(file);
        // Counts line feeds, so a last line still being written is not included.
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
      },
      limit);
}

// Finds this process's inotify descriptors by their link names in /proc and asks each how many
// bytes are queued. True means the events were read, not that whoever read them has finished
// acting on them.
bool WaitForInotifyRead(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool unread = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code lec;
      if (fs::read_symlink(e.path(), lec).string() != "anon_inode:inotify") continue;
      int pending = 0;
      if (::ioctl(std::stoi(e.path().filename().string()), FIONREAD, &pending) == 0 && pending > 0) unread = true;
    }
    if (!unread) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RunResult RunProcess(const std::vector<std::string>& argv, const std::string& stdin_text, const fs::path& cwd,
                     double timeout_seconds) {
  int in[2], out[2], err[2];
  // The dup2 copies in the child lack the close-on-exec flag, so only 0, 1 and 2 reach the
  // program. If it inherited the write end of its own input, it would never see that input end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    ExecInChild(argv, cwd);
  }
  // While the parent held these write ends, reading the output would never come to an end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  size_t written = 0;
  if (stdin_text.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(timeout_seconds * 1000));
  bool out_open = true, err_open = true;
  // Ends when both output streams close, not when the program exits: a process it left behind with
  // a stream open keeps this going until the deadline.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    // Each is the stream's slot in fds for this round, or -1 when it is not polled.
    int io = -1, oo = -1, eo = -1;
    if (out_open) { oo = n; fds[n++] = {out[0], POLLIN, 0}; }
    if (err_open) { eo = n; fds[n++] = {err[0], POLLIN, 0}; }
    if (in[1] >= 0) { io = n; fds[n++] = {in[1], POLLOUT, 0}; }
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // On timeout the output read so far is kept, and the status becomes -1 because a signal ended
    // the program.
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // After a failed poll revents means nothing; the next round works out the time left again.
    if (poll(fds, n, left) < 0) continue;
    char buf[65536];
    // Any event leads to a read, as a hang-up may arrive without POLLIN and the read then returns
    // 0.
    if (oo >= 0 && fds[oo].revents) {
      ssize_t k = read(out[0], buf, sizeof buf);
      if (k <= 0) out_open = false; else r.out.append(buf, size_t(k));
    }
    if (eo >= 0 && fds[eo].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k <= 0) err_open = false; else r.err.append(buf, size_t(k));
    }
    if (io >= 0 && fds[io].revents) {
      ssize_t k = write(in[1], stdin_text.data() + written, stdin_text.size() - written);
      if (k > 0) written += size_t(k);
      // Closing the pipe is what tells the program that its input is complete.
      if (k <= 0 || written == stdin_text.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// tmpfile() has no name to clean up; closing the stream deletes it.
CapturedFile::CapturedFile() : f_(std::tmpfile()) {}
CapturedFile::~CapturedFile() {
  if (f_) std::fclose(f_);
}

// The stream stays locked while it is read back or cleared: a thread that
// writes to it meanwhile (a progress ticker) would otherwise write at the
// position the reading left it at, over what was written before.
std::string CapturedFile::Text() {
  flockfile(f_);
  std::fflush(f_);
  std::string out;
  std::rewind(f_);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
  // Puts the next write after the existing text; C also requires a reposition between reading and
  // writing one stream.
  std::fseek(f_, 0, SEEK_END);
  funlockfile(f_);
  return out;
}

void CapturedFile::Clear() {
  flockfile(f_);
  // Text still in the buffer would otherwise reach the file after the truncation.
  std::fflush(f_);
  if (ftruncate(fileno(f_), 0) != 0) ADD_FAILURE() << "truncate";
  // Without this the next write would land at the old offset and leave zero bytes before it.
  std::rewind(f_);
  funlockfile(f_);
}

fs::path FixturesDir() {
#ifdef VM_FIXTURES_DIR
  return fs::path(VM_FIXTURES_DIR);
#else
  return fs::path("../shared/fixtures");
#endif
}

fs::path SourceDir() { return fs::path(VM_SOURCE_DIR); }

fs::path BinaryDir() { return fs::path(VM_BINARY_DIR); }

fs::path VellumarkBinary() {
#ifdef VM_VELLUMARK_BIN
  return fs::path(VM_VELLUMARK_BIN);
#else
  // A bare name, which execvp looks up on PATH.
  return fs::path("vellumark");
#endif
}

ScopedTZ::ScopedTZ(const char* tz) {
  // old_ stays empty when TZ was unset, and the destructor then unsets it again.
  if (const char* old = std::getenv("TZ")) old_ = old;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTZ::~ScopedTZ() {
  if (old_) {
    ::setenv("TZ", old_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The socket is bound but never listens, so connections to the port are refused, and holding it
// open keeps the port from being given to anyone else.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the kernel choose a free one, which getsockname then reads back.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("binding a loopback port failed");
  }
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace vellumark::testing
