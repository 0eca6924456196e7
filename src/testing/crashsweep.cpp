/*
 * Finds out what a command leaves on disk when it is killed just before a chosen file-system
 * change. Trace runs the command under ptrace with a seccomp filter that stops such calls, records
 * them through Describe and can kill everything at the nth. Sweep first runs the command whole to
 * get its calls, lets KillPoints choose among them, and for each choice prepares the state afresh,
 * kills, checks, and runs to completion. Calls are numbered from 1 throughout, and a number from
 * the reference run carries over only as far as the command repeats its calls.
 */
#include "testing/crashsweep.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/core.h>

namespace vellumark::testing::crashsweep {

namespace {

#if !defined(__x86_64__)
#error "the crash-point sweep reads x86-64 registers"
#endif

// Calls that change a file through a descriptor: counted when it names a
// regular file. The value is the argument that holds the descriptor.
const std::map<long, std::pair<const char*, int>>& FdCalls() {
  // copy_file_range takes its source first, so its target is argument 2; sendfile takes its target
  // first. Only the file written to matters here.
  static const std::map<long, std::pair<const char*, int>> m = {
      {SYS_write, {"write", 0}},         {SYS_pwrite64, {"write", 0}},   {SYS_writev, {"write", 0}},
      {SYS_pwritev, {"write", 0}},       {SYS_pwritev2, {"write", 0}},   {SYS_fsync, {"fsync", 0}},
      {SYS_fdatasync, {"fsync", 0}},     {SYS_sync_file_range, {"fsync", 0}}, {SYS_ftruncate, {"truncate", 0}},
      {SYS_fallocate, {"fallocate", 0}}, {SYS_copy_file_range, {"write", 2}}, {SYS_sendfile, {"write", 0}},
  };
  return m;
}

// Calls that change a name: always counted.
const std::set<long>& NameCalls() {
  // openat2 keeps its flags in a struct in memory, which a seccomp filter cannot read. It
  // therefore stops each time, and Describe looks at the flags.
  static const std::set<long> s = {SYS_rename,  SYS_renameat, SYS_renameat2, SYS_unlink, SYS_unlinkat,
                                   SYS_mkdir,   SYS_mkdirat,  SYS_rmdir,     SYS_link,   SYS_linkat,
                                   SYS_symlink, SYS_symlinkat, SYS_truncate, SYS_creat,  SYS_openat2};
  return s;
}

// An open with neither flag leaves existing names and contents as they are.
constexpr uint32_t kCreateOrTruncate = O_CREAT | O_TRUNC;

// The filter: the calls above stop for the tracer, opens only when they
// may create or truncate; everything else runs untouched.
std::vector<sock_filter> Filter() {
  // The order is: architecture check, two flag tests, one comparison per call number, the allowing
  // return, the tracing return. A jump offset counts the instructions skipped after the jump, so 0
  // means the next one.
  std::vector<sock_filter> f;
  std::vector<size_t> to_trace;
  auto trace_if = [&](uint32_t nr) {
    // Jumps are patched once the two returns are placed.
    to_trace.push_back(f.size());
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 0));
  };
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // A match skips the return below. Call numbers mean something else under another architecture,
  // so such calls run unstopped.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // open and openat: by their flags.
  std::vector<size_t> flag_checks;
  for (auto [nr, arg] : {std::pair<long, int>{SYS_openat, 2}, {SYS_open, 1}}) {
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // Another call number skips the next two instructions, the load of the flags and their test.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 2));
    // Each argument takes 8 bytes and the array starts at offset 16, so openat's flags, argument
    // 2, are at 32. On this little-endian machine that loads the low half, where the flags are.
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                         static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(arg))));
    flag_checks.push_back(f.size());
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kCreateOrTruncate, 0, 0));
  }
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const auto& [nr, _] : FdCalls()) trace_if(static_cast<uint32_t>(nr));
  for (long nr : NameCalls()) trace_if(static_cast<uint32_t>(nr));
  const size_t allow = f.size();
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const size_t trace = f.size();
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  // The offset counts from the instruction after the jump. With the tables above the returns land
  // at 39 and 40, so the first comparison, at 12, gets 40 - 12 - 1 = 27. Offsets are 8 bits wide,
  // so a much longer call list would need another layout.
  for (size_t i : to_trace) f[i].jt = static_cast<uint8_t>(trace - i - 1);
  for (size_t i : flag_checks) {
    // Unlike the comparisons, a flag test settles the matter both ways: an open without either
    // flag goes straight to the allowing return.
    f[i].jt = static_cast<uint8_t>(trace - i - 1);
    f[i].jf = static_cast<uint8_t>(allow - i - 1);
  }
  return f;
}

std::string ReadLink(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A NUL-terminated string of the tracee, read a piece at a time so that no
// read crosses into a page that is not mapped.
std::string ReadString(pid_t tid, uint64_t addr) {
  std::string out;
  // The length is checked before each piece, so the result may pass 4096 by less than one piece. A
  // failed read ends the string with what has been collected.
  while (addr != 0 && out.size() < 4096) {
    char buf[256];
    // The first piece ends at a multiple of 256: an address ending in 0x1f0 reads 16 bytes, and
    // later pieces are aligned. Pages are multiples of 256, so no piece spans two.
    size_t n = sizeof buf - addr % sizeof buf;
    iovec local{buf, n}, remote{reinterpret_cast<void*>(addr), n};
    ssize_t got = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == '\0') return out;
      out.push_back(buf[i]);
    }
    addr += static_cast<uint64_t>(got);
  }
  return out;
}

// A path argument as an absolute path: relative ones against the
// directory descriptor or the working directory.
std::string PathArg(pid_t tid, long dirfd, uint64_t addr) {
  std::string p = ReadString(tid, addr);
  if (!p.empty() && p[0] == '/') return p;
  std::string base = dirfd == AT_FDCWD ? ReadLink(fmt::format("/proc/{}/cwd", tid))
                                       : ReadLink(fmt::format("/proc/{}/fd/{}", tid, dirfd));
  // Joined as text: symbolic links and ".." stay as the command wrote them.
  return base + "/" + p;
}

// Turns a thread ID into the ID of its process, by which calls are counted and kills are sent. A
// thread that is already gone gives back its own ID.
pid_t ThreadGroup(pid_t tid) {
  std::ifstream in(fmt::format("/proc/{}/status", tid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Tgid:", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 5));
  }
  return tid;
}

// Device and inode together identify a file whatever descriptor or name leads to it.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
};

// What a stopped call changes; false when it changes nothing of interest
// (a write to a pipe, or to the command's own output).
bool Describe(pid_t tid, const user_regs_struct& r, const std::vector<FileID>& own, Call& c) {
  // At a call's entry the kernel has already overwritten rax, so the number is taken from
  // orig_rax. The fourth argument is in r10 because the syscall instruction itself destroys rcx.
  const long nr = static_cast<long>(r.orig_rax);
  const uint64_t a[6] = {r.rdi, r.rsi, r.rdx, r.r10, r.r8, r.r9};
  if (auto it = FdCalls().find(nr); it != FdCalls().end()) {
    const std::string fd = fmt::format("/proc/{}/fd/{}", tid, static_cast<int>(a[it->second.second]));
    struct stat st;
    // stat goes through the /proc link to the open file itself, so this works even after its name
    // has been removed.
    if (::stat(fd.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    for (const FileID& o : own)
      if (o.dev == st.st_dev && o.ino == st.st_ino) return false;
    c = {it->second.first, ReadLink(fd)};
    return true;
  }
  // The descriptor is a 32-bit int in a 64-bit register. Without the inner cast AT_FDCWD, -100,
  // could read as 4294967196 and the path would be looked up under a descriptor that does not
  // exist.
  const long at = static_cast<long>(static_cast<int>(a[0]));
  switch (nr) {
    // Truncation outranks creation when both flags are set. "create" says only that the call may
    // create: the file can exist already.
    case SYS_open: c = {(a[1] & O_TRUNC) ? "truncate" : "create", PathArg(tid, AT_FDCWD, a[0])}; return true;
    case SYS_creat: c = {"truncate", PathArg(tid, AT_FDCWD, a[0])}; return true;
    case SYS_openat: c = {(a[2] & O_TRUNC) ? "truncate" : "create", PathArg(tid, at, a[1])}; return true;
    case SYS_openat2: {
      // The flags are the first 8 bytes of the struct, so nothing beyond them is read.
      uint64_t flags = 0;
      iovec local{&flags, sizeof flags}, remote{reinterpret_cast<void*>(a[2]), sizeof flags};
      if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) != sizeof flags || !(flags & kCreateOrTruncate)) return false;
      c = {(flags & O_TRUNC) ? "truncate" : "create", PathArg(tid, at, a[1])};
      return true;
    }
    case SYS_truncate: c = {"truncate", PathArg(tid, AT_FDCWD, a[0])}; return true;
    case SYS_unlink: c = {"unlink", PathArg(tid, AT_FDCWD, a[0])}; return true;
    case SYS_unlinkat: c = {(a[2] & AT_REMOVEDIR) ? "rmdir" : "unlink", PathArg(tid, at, a[1])}; return true;
    case SYS_rmdir: c = {"rmdir", PathArg(tid, AT_FDCWD, a[0])}; return true;
    case SYS_mkdir: c = {"mkdir", PathArg(tid, AT_FDCWD, a[0])}; return true;
    case SYS_mkdirat: c = {"mkdir", PathArg(tid, at, a[1])}; return true;
    case SYS_rename: c = {"rename", PathArg(tid, AT_FDCWD, a[0]) + " -> " + PathArg(tid, AT_FDCWD, a[1])}; return true;
    case SYS_renameat:
    case SYS_renameat2:
      c = {"rename", PathArg(tid, at, a[1]) + " -> " + PathArg(tid, static_cast<int>(a[2]), a[3])};
      return true;
    case SYS_link: c = {"link", PathArg(tid, AT_FDCWD, a[0]) + " -> " + PathArg(tid, AT_FDCWD, a[1])}; return true;
    case SYS_linkat: {
      // A file made with O_TMPFILE is named through its descriptor.
      std::string from = (a[4] & AT_EMPTY_PATH) ? ReadLink(fmt::format("/proc/{}/fd/{}", tid, at))
                                                : PathArg(tid, at, a[1]);
      c = {"link", from + " -> " + PathArg(tid, static_cast<int>(a[2]), a[3])};
      return true;
    }
    // The first argument is the text the link will hold; only the new name is recorded.
    case SYS_symlink: c = {"symlink", PathArg(tid, AT_FDCWD, a[1])}; return true;
    case SYS_symlinkat: c = {"symlink", PathArg(tid, static_cast<int>(a[1]), a[2])}; return true;
    default: return false;
  }
}

// A tgid of 0 stands for unknown, and kill_all then falls back to the thread's own ID.
struct Tracee {
  pid_t tgid = 0;
  bool started = false;  // its first stop (the attach) has been passed
};

std::string ReadAndRemove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path.c_str());
  return ss.str();
}

}  // namespace

// kill_at is compared with the number of recorded calls, which is at least 1 by then, so 0 lets
// the command run to its end. Failures to set up tracing are reported in trace_error.
Run Trace(const Command& cmd, size_t kill_at) {
  Run run;
  std::vector<std::string> argv = cmd.argv;
  if (argv.empty()) {
    run.trace_error = "no command";
    return run;
  }
  // Everything the child needs is made before the fork: between fork and
  // exec it only makes system calls.
  std::vector<char*> args;
  // These pointers lead into argv's strings, so argv must stay unchanged until the exec.
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  std::vector<sock_filter> filter = Filter();
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  char out_path[] = "/tmp/vm-sweep-out-XXXXXX";
  char err_path[] = "/tmp/vm-sweep-err-XXXXXX";
  int out_fd = ::mkstemp(out_path), err_fd = ::mkstemp(err_path);
  if (out_fd < 0 || err_fd < 0) {
    run.trace_error = std::string("temporary output file: ") + std::strerror(errno);
    return run;
  }
  // Writes to the command's captured output are recognised by these identities, so they never
  // count as calls.
  std::vector<FileID> own;
  for (int fd : {out_fd, err_fd}) {
    struct stat st;
    ::fstat(fd, &st);
    own.push_back({st.st_dev, st.st_ino});
  }
  const std::string cwd = cmd.cwd.string();

  pid_t root = ::fork();
  if (root < 0) {
    run.trace_error = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  if (root == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // _exit skips the exit handlers and buffered output copied from the parent. Status 127 means
    // that the folder or the command could not be used, 126 that tracing could not be set up.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    // The signal mask and ignored signals survive an exec, so the test runner's own settings would
    // otherwise reach the command.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    ::raise(SIGSTOP);  // the tracer sets its options meanwhile
    // An unprivileged process may install a filter only after giving up new privileges. The filter
    // also has to wait for the tracer's options: without PTRACE_O_TRACESECCOMP the filtered calls
    // would fail with ENOSYS.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      _exit(126);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::setpgid(root, root);  // also here: the kill below may come before the child's own call

  int st = 0;
  if (::waitpid(root, &st, __WALL) != root || !WIFSTOPPED(st)) {
    run.trace_error = "the command did not stop for its tracer";
    ::kill(root, SIGKILL);
    ::waitpid(root, &st, __WALL);
    return run;
  }
  // The clone and fork options attach new threads and processes automatically. TRACEEXEC turns the
  // plain SIGTRAP after an exec into an event, so it is not passed on as a signal. EXITKILL takes
  // the tracees down if the tracer dies.
  const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                       PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SETOPTIONS, root, nullptr, reinterpret_cast<void*>(options)) != 0) {
    run.trace_error = std::string("ptrace: ") + std::strerror(errno);
    ::kill(root, SIGKILL);
    ::waitpid(root, &st, __WALL);
    return run;
  }
  // The root counts as started because its first stop was consumed by the wait above.
  std::map<pid_t, Tracee> tracees{{root, {root, true}}};
  std::mutex mu;  // guards tracees' keys for the watchdog
  // The group kill reaches most processes at once; the loop then reaches those that have moved to
  // another process group.
  auto kill_all = [&] {
    ::killpg(root, SIGKILL);
    std::lock_guard<std::mutex> l(mu);
    for (const auto& [tid, t] : tracees) ::kill(t.tgid ? t.tgid : tid, SIGKILL);
  };

  std::atomic<bool> done{false};
  std::condition_variable cv;
  std::mutex cv_mu;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(cv_mu);
    // False means that the time ran out with done still unset. The watchdog only kills: the loop
    // below sees the deaths and ends by itself.
    if (!cv.wait_for(l, std::chrono::duration<double>(cmd.timeout_seconds), [&] { return done.load(); })) {
      run.timed_out = true;
      l.unlock();
      kill_all();
    }
  });

  ::ptrace(PTRACE_CONT, root, nullptr, nullptr);
  bool killing = false;
  while (true) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (tracees.empty()) break;
    }
    // Waits for every child of this process, so no other child whose status is still wanted may be
    // running during a Trace.
    pid_t tid = ::waitpid(-1, &st, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nothing left to wait for
    }
    // Read without the lock, since only this thread changes the map and the watchdog merely reads
    // it. The changes below do take the lock.
    auto it = tracees.find(tid);
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      // Only the root's end sets the status; death by a signal gives -1.
      if (tid == root) run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      std::lock_guard<std::mutex> l(mu);
      if (it != tracees.end()) tracees.erase(it);
      continue;
    }
    if (!WIFSTOPPED(st)) continue;
    if (it == tracees.end()) {  // a new thread or process, stopped before its creator reported it
      std::lock_guard<std::mutex> l(mu);
      it = tracees.emplace(tid, Tracee{ThreadGroup(tid), false}).first;
    }
    // Stops that were already on their way when the kill was sent still arrive here. They are not
    // resumed, or a thread might make one more change.
    if (killing) {
      ::kill(it->second.tgid, SIGKILL);
      continue;
    }
    const int sig = WSTOPSIG(st);
    // The bits above the stop signal carry the ptrace event number, which is 0 for an ordinary
    // signal.
    const int event = st >> 16;
    long deliver = 0;
    if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
      user_regs_struct regs;
      Call c;
      // Calls made by any thread of the root process count. Processes it starts are traced and
      // killed with it, but their calls are not numbered.
      if (it->second.tgid == root && ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0 &&
          Describe(tid, regs, own, c)) {
        run.calls.push_back(std::move(c));
        // The stop comes before the call runs: with kill_at 3, calls 1 and 2 were let through and
        // the third is recorded but has no effect.
        if (run.calls.size() == kill_at) {
          run.killed = true;
          killing = true;
          kill_all();
          continue;  // never resumed: the call does not run
        }
      }
    } else if (sig == SIGTRAP && (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_FORK ||
                                  event == PTRACE_EVENT_VFORK)) {
      unsigned long child = 0;
      ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child);
      std::lock_guard<std::mutex> l(mu);
      // The child's own first stop may have arrived before this report, and then its record
      // stands.
      if (!tracees.count(static_cast<pid_t>(child))) {
        // A fork or vfork makes a new process, whose group ID is its own ID. A clone may be a
        // thread, so /proc is asked.
        pid_t group = event == PTRACE_EVENT_CLONE ? ThreadGroup(static_cast<pid_t>(child)) : static_cast<pid_t>(child);
        tracees.emplace(static_cast<pid_t>(child), Tracee{group, false});
      }
    } else if (sig == SIGTRAP && event != 0) {
      // exec and other events: nothing to pass on
    } else if (sig == SIGSTOP && !it->second.started) {
      // Only the first SIGSTOP is swallowed; a later one is a real signal and is delivered.
      it->second.started = true;  // the stop that attached it
      if (it->second.tgid == 0 || it->second.tgid == tid) it->second.tgid = ThreadGroup(tid);
    } else {
      // A traced process receives a signal only if the tracer hands it over when resuming.
      deliver = sig;
    }
    ::ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(deliver));
  }
  {
    // Set under the lock, so the watchdog cannot test done, miss the notification and then sleep
    // out its whole limit.
    std::lock_guard<std::mutex> l(cv_mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  // Read once the tracees are gone, so the captured output is complete.
  run.out = ReadAndRemove(out_path);
  run.err = ReadAndRemove(err_path);
  return run;
}

// Picks the first call, the last, each one that commits and every stride-th counted one; a stride
// of 0 or 1 picks all. Seven counted calls without commits or flushes and a stride of 3 give 1, 3,
// 6 and 7.
std::vector<size_t> KillPoints(const std::vector<Call>& calls, size_t stride) {
  std::vector<size_t> out;
  const size_t n = calls.size();
  size_t counted = 0;
  bool after_flush = false;
  for (size_t i = 1; i <= n; ++i) {
    const Call& c = calls[i - 1];
    bool kill = stride <= 1 || i == 1 || i == n || c.Commits();
    // A flush does not advance the count, but it marks the next counted call: a kill there shows
    // the flushed data with the following change not yet made.
    if (c.op == "fsync") {
      after_flush = true;
    } else if (!c.LeavesWhatTheNextLeaves()) {
      ++counted;
      kill = kill || counted % stride == 0 || after_flush;
      after_flush = false;
    }
    if (kill) out.push_back(i);
  }
  return out;
}

namespace {

std::string Shorten(std::string text, const fs::path& root) {
  const std::string r = root.string();
  // An empty root would match at position 0 for ever.
  if (r.empty()) return text;
  for (size_t at; (at = text.find(r)) != std::string::npos;) text.replace(at, r.size(), "~");
  return text;
}

// Trailing line feeds and blanks go first, so "a\nb\n" gives "b" and not an empty string.
std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  size_t nl = t.find_last_of('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace

// The prepare hook is required and must restore the same starting state each time, because each
// kill starts from it. The check and debris hooks may be left unset.
Report Sweep(const Scenario& s, size_t stride) {
  Report rep;
  rep.scenario = s.name;
  auto checks = [&](const std::function<std::vector<std::string>()>& f, const std::string& at) {
    if (!f) return;
    for (const auto& why : f()) rep.failures.push_back(Shorten(at + ": " + why, s.root));
  };
  auto complete = [&](const std::string& at) {
    // Without follow-up commands the killed command itself is run again. The first one to fail
    // ends the recovery, and the later checks are skipped for that kill.
    const std::vector<Command> then = s.then.empty() ? std::vector<Command>{s.command} : s.then;
    for (const Command& c : then) {
      Run r = Trace(c);
      if (r.status != 0 || !r.trace_error.empty()) {
        rep.failures.push_back(Shorten(fmt::format("{}: the next run ({}) failed, exit {}{}: {}", at, c.argv.back(),
                                                   r.status, r.timed_out ? " (timed out)" : "", LastLine(r.err)),
                                       s.root));
        return;
      }
    }
    checks(s.after_rerun, at + ", then a complete run");
    if (s.debris)
      for (const auto& d : s.debris()) rep.debris.push_back(Shorten(at + ": " + d, s.root));
  };

  s.prepare();
  Run ref = Trace(s.command);
  // Without a complete reference run there is no list of calls to choose from, so the sweep ends
  // here.
  if (ref.status != 0 || !ref.trace_error.empty()) {
    rep.failures.push_back(Shorten(fmt::format("the reference run failed, exit {}{}: {}", ref.status, ref.trace_error,
                                               LastLine(ref.err)),
                                   s.root));
    return rep;
  }
  rep.calls = ref.calls.size();
  // Runs once, ahead of the first after_rerun check, so anything it records is there for the
  // checks that follow.
  if (s.after_reference) s.after_reference();
  checks(s.after_rerun, "a complete run");
  if (s.debris)
    for (const auto& d : s.debris()) rep.debris.push_back(Shorten("a complete run: " + d, s.root));

  for (size_t n : KillPoints(ref.calls, stride)) {
    s.prepare();
    Run r = Trace(s.command, n);
    if (!r.trace_error.empty() || r.timed_out) {
      rep.failures.push_back(fmt::format("kill at call {}: the run could not be traced: {}{}", n, r.trace_error,
                                         r.timed_out ? "timed out" : ""));
      continue;
    }
    // A run may make fewer calls than the reference did. It then ended normally, so it is counted
    // apart and not checked as a kill.
    if (!r.killed) {
      rep.not_reached++;
      continue;
    }
    rep.kills++;
    const std::string at = fmt::format("kill at call {} of {} ({})", n, rep.calls, r.calls.back().Text());
    // This has to come before the rerun, which changes the state the kill left.
    checks(s.after_kill, at);
    complete(at);
  }
  return rep;
}

std::string Report::Summary() const {
  std::string out = fmt::format("{}: {} calls, {} kills ({} runs ended before their call), {} invariant failures, "
                                "{} debris after a rerun\n",
                                scenario, calls, kills, not_reached, failures.size(), debris.size());
  for (const auto& f : failures) out += "  failure: " + f + "\n";
  for (const auto& d : debris) out += "  debris: " + d + "\n";
  return out;
}

namespace {

bool IsDebrisName(const std::string& n) {
  // ".tmp" counts anywhere in the name, so ".workspace.json.tmp123" is caught; the other patterns
  // are tied to the start or the end.
  if (n.find(".tmp") != std::string::npos || n.rfind(".vellumark-staging", 0) == 0 || n.ends_with(".pending") ||
      n.ends_with("-journal"))
    return true;
  // A second backup of the same file: ".bak1", ".bak2", ...
  size_t at = n.rfind(".bak");
  // A plain "x.bak" is allowed. "x.bak2" is debris, while "x.bak2x" is not, as the rest must be
  // digits only.
  if (at == std::string::npos || at + 4 == n.size()) return false;
  return std::all_of(n.begin() + static_cast<std::ptrdiff_t>(at + 4), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> FindDebris(const std::vector<fs::path>& folders, const std::vector<fs::path>& keep_empty) {
  std::vector<std::string> out;
  // The searched folders themselves may be empty, as may those in keep_empty.
  std::set<fs::path> exempt(folders.begin(), folders.end());
  exempt.insert(keep_empty.begin(), keep_empty.end());
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    std::error_code ec;
    bool empty = true;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      empty = false;
      const std::string name = e.path().filename().string();
      if (IsDebrisName(name)) out.push_back(e.path().string());
      // Linked directories are not entered, which keeps the walk inside the given folders and free
      // of cycles.
      if (e.is_directory(ec) && !e.is_symlink(ec)) walk(e.path());
    }
    // A folder that holds only an empty folder is not empty itself, so just the inner one is
    // reported. A folder that could not be listed is not called empty.
    if (empty && !ec && !exempt.count(dir)) out.push_back(dir.string() + "/ (empty folder)");
  };
  for (const auto& f : folders) {
    std::error_code ec;
    if (fs::is_directory(f, ec)) walk(f);
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t StrideFromEnv(size_t ci_stride) {
  const char* v = std::getenv("VELLUMARK_SWEEP_STRIDE");
  if (v && *v) {
    // Text that is not a number gives 0, which, like a negative value, falls back to ci_stride. A
    // value of 1 makes KillPoints choose every call.
    long n = std::atol(v);
    if (n >= 1) return static_cast<size_t>(n);
  }
  return ci_stride;
}

}  // namespace vellumark::testing::crashsweep
