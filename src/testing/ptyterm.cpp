/*
 * Runs a program on a pseudo-terminal and feeds what it writes into a libvterm screen that tests
 * can query. The constructor sets up the emulator, forks the program and starts a reader thread,
 * which appends each chunk to the raw log, parses it into the screen and writes the emulator's
 * replies back. Queries take the mutex shared with that thread, and the waits sleep on the
 * condition variable it signals after each chunk. Exit is found by polling the process instead.
 * Teardown has a fixed order: end the program, stop and join the reader, then close the
 * descriptors and free the emulator.
 */
#include "testing/ptyterm.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <vterm.h>
}

#include "testing/testenv.h"

namespace vellumark::testing {

// mu guards what the reader thread touches: the emulator, the size, the two flags its callback
// sets, raw and eof. The fields exited, status and maxrss are written in Exited(), which the
// reader does not call.
struct PtyTerm::Impl {
  std::mutex mu;
  std::condition_variable cv;
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  int master = -1;
  int rows = 24, cols = 80;
  bool alt = false;
  bool cursorVisible = true;
  bool eof = false;
  std::string raw;
  std::thread reader;
  // A byte written here wakes the reader out of a poll that has no timeout.
  int stopPipe[2] = {-1, -1};
  bool exited = false;
  int status = -1;
  long maxrss = 0;

  // Runs inside libvterm calls such as vterm_input_write, when the reader already holds mu, so
  // locking here would deadlock.
  static int SetTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) self->alt = val->boolean;
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursorVisible = val->boolean;
    return 1;
  }

  // The caller holds mu. Turns the code points of each cell back into UTF-8.
  std::string RowText(int r) {
    std::string out;
    for (int c = 0; c < cols; ++c) {
      VTermScreenCell cell;
      if (!vterm_screen_get_cell(screen, VTermPos{r, c}, &cell)) continue;
      if (cell.width == 0) continue;
      // A cell never written to becomes a space, so the text after it keeps its place.
      if (cell.chars[0] == 0) {
        out += ' ';
        continue;
      }
      // A cell holds a base character and its combining marks, ended by a zero unless the array is
      // full.
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) {
        uint32_t cp = cell.chars[i];
        char buf[4];
        int n = 0;
        if (cp < 0x80) buf[n++] = static_cast<char>(cp);
        else if (cp < 0x800) {
          // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
          buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
          buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
          buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
          buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        out.append(buf, static_cast<size_t>(n));
      }
    }
    // Blanks the program itself wrote at the end of a row are dropped too, and a blank row becomes
    // "".
    size_t e = out.find_last_not_of(' ');
    return e == std::string::npos ? "" : out.substr(0, e + 1);
  }

  // The caller holds mu. Text that wraps onto the next row has a line feed in it here, so a search
  // for the unbroken text misses it.
  std::string ScreenText() {
    std::string s;
    for (int r = 0; r < rows; ++r) s += RowText(r) + "\n";
    return s;
  }
};

namespace {
// libvterm keeps the pointer to this table, so the table must outlive every terminal.
VTermScreenCallbacks g_callbacks = [] {
  VTermScreenCallbacks cb{};
  cb.settermprop = &PtyTerm::Impl::SetTermProp;
  return cb;
}();
}  // namespace

PtyTerm::PtyTerm(const std::vector<std::string>& argv, const std::filesystem::path& cwd, int width, int height)
    : impl_(std::make_unique<Impl>()) {
  Impl& p = *impl_;
  p.rows = height;
  p.cols = width;
  // libvterm takes rows before columns, the reverse of this constructor's parameters.
  p.vt = vterm_new(height, width);
  vterm_set_utf8(p.vt, 1);
  p.screen = vterm_obtain_screen(p.vt);
  vterm_screen_set_callbacks(p.screen, &g_callbacks, &p);
  // Without an alternate buffer libvterm would not act on the program's switch to it, and alt
  // would stay false.
  vterm_screen_enable_altscreen(p.screen, 1);
  vterm_screen_reset(p.screen, 1);

  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(height);
  ws.ws_col = static_cast<unsigned short>(width);
  int master = -1;
  // The size goes in with the fork, so the program finds it right from its first query.
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    // Does not return, so the child never reaches the parent's code below.
    ExecInChild(argv, cwd);
  }
  pid_ = pid;
  p.master = master;
  pipe2(p.stopPipe, O_CLOEXEC);
  p.reader = std::thread([&p] {
    char buf[8192];
    while (true) {
      pollfd fds[2] = {{p.master, POLLIN, 0}, {p.stopPipe[0], POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Looked at before the output, so a stop request wins even while the program keeps writing.
      if (fds[1].revents) break;
      ssize_t r = read(p.master, buf, sizeof buf);
      std::lock_guard lk(p.mu);
      // On Linux the master reports an error, not 0, once the last slave descriptor is closed, so
      // both count as the end.
      if (r <= 0) {
        p.eof = true;
        p.cv.notify_all();
        break;
      }
      p.raw.append(buf, static_cast<size_t>(r));
      vterm_input_write(p.vt, buf, static_cast<size_t>(r));
      // Answers the terminal owes the program (cursor reports and the like).
      char out[256];
      size_t len;
      // Replies can be longer than the buffer, hence the loop until nothing is left.
      while ((len = vterm_output_read(p.vt, out, sizeof out)) > 0) {
        [[maybe_unused]] ssize_t w = write(p.master, out, len);
      }
      p.cv.notify_all();
    }
  });
}

PtyTerm::~PtyTerm() {
  if (!Exited()) {
    kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(5));
  }
  char b = 1;
  // Needed when no end of output came, for instance because a process the program started still
  // holds the terminal.
  [[maybe_unused]] ssize_t w = write(impl_->stopPipe[1], &b, 1);
  // The reader uses the descriptors and the emulator, so it must be gone before they are released.
  if (impl_->reader.joinable()) impl_->reader.join();
  close(impl_->master);
  close(impl_->stopPipe[0]);
  close(impl_->stopPipe[1]);
  vterm_free(impl_->vt);
}

// Takes no lock, so the reader can go on draining output while a write here blocks. Partial writes
// are continued; an error other than EINTR or EAGAIN drops the rest.
void PtyTerm::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(impl_->master, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void PtyTerm::Key(const std::string& name) {
  static const std::pair<const char*, const char*> keys[] = {
      {"up", "\x1b[A"},     {"down", "\x1b[B"},  {"right", "\x1b[C"},   {"left", "\x1b[D"},
      {"pgup", "\x1b[5~"},  {"pgdown", "\x1b[6~"}, {"home", "\x1b[H"}, {"end", "\x1b[F"},
      {"enter", "\r"},      {"esc", "\x1b"},     {"tab", "\t"},         {"space", " "},
      {"backspace", "\x7f"}, {"ctrl+c", "\x03"},
  };
  for (auto& [k, v] : keys)
    if (name == k) return Send(v);
  // Control letters map to 1 through 26: "ctrl+a" sends 1, "ctrl+z" sends 26.
  if (name.size() == 6 && name.starts_with("ctrl+") && name[5] >= 'a' && name[5] <= 'z') {
    return Send(std::string(1, static_cast<char>(name[5] - 'a' + 1)));
  }
  Send(name);
}

// The emulator changes size before the kernel signals the program (SIGWINCH), and the lock keeps
// the reader from parsing the redraw in between.
void PtyTerm::Resize(int width, int height) {
  std::lock_guard lk(impl_->mu);
  impl_->rows = height;
  impl_->cols = width;
  vterm_set_size(impl_->vt, height, width);
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(height);
  ws.ws_col = static_cast<unsigned short>(width);
  ioctl(impl_->master, TIOCSWINSZ, &ws);
}

bool PtyTerm::WaitFor(const std::string& text, std::chrono::milliseconds deadline) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, deadline, [&] { return impl_->ScreenText().find(text) != std::string::npos; });
}

// pred runs with mu held, so it must not call methods of this terminal that lock it, such as Row()
// or Find().
bool PtyTerm::WaitUntil(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds deadline) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, deadline, [&] { return pred(impl_->ScreenText()); });
}

// Succeeds at once when the text has not appeared yet, so wait for it to show first.
bool PtyTerm::WaitGone(const std::string& text, std::chrono::milliseconds deadline) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, deadline, [&] { return impl_->ScreenText().find(text) == std::string::npos; });
}

// A child can be reaped only once, so the result is stored and later calls answer from it.
bool PtyTerm::Exited() {
  if (impl_->exited) return true;
  int st = 0;
  struct rusage ru {};
  pid_t r = wait4(pid_, &st, WNOHANG, &ru);
  if (r == pid_) {
    impl_->maxrss = ru.ru_maxrss;
    impl_->exited = true;
    impl_->status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return impl_->exited;
}

int PtyTerm::WaitExit(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!Exited()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    // The reader thread notifies on every output; exits are polled.
    std::unique_lock lk(impl_->mu);
    // Without a predicate, output or 20 ms ends this wait, and the loop asks Exited() again.
    impl_->cv.wait_for(lk, std::chrono::milliseconds(20));
  }
  // Let the reader drain what the program wrote last.
  std::unique_lock lk(impl_->mu);
  // May add up to 500 ms beyond the deadline.
  impl_->cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return impl_->eof; });
  return impl_->status;
}

std::vector<std::string> PtyTerm::Rows() {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out;
  for (int r = 0; r < impl_->rows; ++r) out.push_back(impl_->RowText(r));
  return out;
}

std::string PtyTerm::Row(int r) {
  std::lock_guard lk(impl_->mu);
  return impl_->RowText(r);
}

std::string PtyTerm::Screen() {
  std::lock_guard lk(impl_->mu);
  return impl_->ScreenText();
}

// Matches within a single row only.
std::pair<int, int> PtyTerm::Find(const std::string& text) {
  std::lock_guard lk(impl_->mu);
  for (int r = 0; r < impl_->rows; ++r) {
    std::string row = impl_->RowText(r);
    size_t pos = row.find(text);
    if (pos == std::string::npos) continue;
    // Walk cells, accumulating UTF-8 bytes until reaching pos.
    size_t bytes = 0;
    for (int c = 0; c < impl_->cols; ++c) {
      // Turns the byte offset into a column: in "é ok", "ok" starts at byte 3, and the cells
      // before it add 2 and 1 bytes, so the column is 2.
      if (bytes >= pos) return {r, c};
      VTermScreenCell cell;
      vterm_screen_get_cell(impl_->screen, VTermPos{r, c}, &cell);
      if (cell.width == 0) continue;
      uint32_t cp = cell.chars[0];
      if (cp == 0 || cp < 0x80) bytes += 1;
      else if (cp < 0x800) bytes += 2;
      else if (cp < 0x10000) bytes += 3;
      else bytes += 4;
    }
    return {r, -1};
  }
  return {-1, -1};
}

CellAttrs PtyTerm::Attrs(int row, int col) {
  std::lock_guard lk(impl_->mu);
  VTermScreenCell cell;
  CellAttrs a;
  // A position outside the screen gives the default attributes.
  if (!vterm_screen_get_cell(impl_->screen, VTermPos{row, col}, &cell)) return a;
  a.bold = cell.attrs.bold;
  a.reverse = cell.attrs.reverse;
  a.italic = cell.attrs.italic;
  a.fgDefault = VTERM_COLOR_IS_DEFAULT_FG(&cell.fg);
  a.bgDefault = VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
  if (VTERM_COLOR_IS_INDEXED(&cell.fg)) a.fgIndex = cell.fg.indexed.idx;
  if (VTERM_COLOR_IS_INDEXED(&cell.bg)) a.bgIndex = cell.bg.indexed.idx;
  // The conversion overwrites its argument, so it works on a copy; indexed and default colours
  // come out as RGB too.
  VTermColor fg = cell.fg;
  vterm_screen_convert_color_to_rgb(impl_->screen, &fg);
  a.fgR = fg.rgb.red;
  a.fgG = fg.rgb.green;
  a.fgB = fg.rgb.blue;
  return a;
}

bool PtyTerm::AltScreen() {
  std::lock_guard lk(impl_->mu);
  return impl_->alt;
}

bool PtyTerm::CursorVisible() {
  std::lock_guard lk(impl_->mu);
  return impl_->cursorVisible;
}

std::string PtyTerm::Raw() {
  std::lock_guard lk(impl_->mu);
  return impl_->raw;
}

void PtyTerm::Signal(int sig) { kill(pid_, sig); }

// Filled in when Exited() or WaitExit() reaps the program, so call one of them first.
long PtyTerm::PeakRSSKB() const { return impl_->maxrss; }

}  // namespace vellumark::testing
