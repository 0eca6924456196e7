// Runs a program on a pseudo-terminal of a chosen size and keeps what it
// draws in a screen emulator (libvterm), so that tests check what the user
// sees: rows of text, colours and bold, the cursor, the alternate screen.
// Every wait has a deadline; nothing sleeps for a fixed time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellumark::testing {

struct CellAttrs {
  bool bold = false;
  bool faint = false;
  bool reverse = false;
  bool italic = false;
  bool fgDefault = true;
  int fgIndex = -1;  // 0-255 when the colour is an indexed one
  int fgR = 0, fgG = 0, fgB = 0;
  bool bgDefault = true;
  int bgIndex = -1;
};

class PtyTerm {
 public:
  // Starts argv (searched on PATH) in cwd on a width x height terminal; the
  // environment is the test's own.
  PtyTerm(const std::vector<std::string>& argv, const std::filesystem::path& cwd, int width = 80, int height = 24);
  ~PtyTerm();
  PtyTerm(const PtyTerm&) = delete;
  PtyTerm& operator=(const PtyTerm&) = delete;

  // Bytes to the program as typed.
  void Send(const std::string& bytes);
  // Named keys: "up", "down", "pgdown", "pgup", "enter", "esc", "tab",
  // "space", "backspace", "home", "end", "ctrl+<letter>"; anything else is typed.
  void Key(const std::string& name);
  void Resize(int width, int height);

  // Waits until the screen shows the text; false at the deadline.
  bool WaitFor(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Waits until the screen (rows joined by line feeds) satisfies pred.
  bool WaitUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Waits until the screen no longer shows the text.
  bool WaitGone(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Waits for the program to exit; its status (-1 when killed or at the deadline).
  int WaitExit(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool Exited();

  // The screen as text, one string per row (trailing blanks dropped).
  std::vector<std::string> Rows();
  std::string Row(int r);
  std::string Screen();
  // Row and column (in cells) of the first occurrence of text, or -1/-1.
  std::pair<int, int> Find(const std::string& text);
  CellAttrs Attrs(int row, int col);

  bool AltScreen();
  bool CursorVisible();
  // Everything the program wrote, unparsed.
  std::string Raw();
  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Peak resident memory of the exited program, in KB (0 before it exits).
  long PeakRSSKB() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  pid_t pid_ = -1;
};

}  // namespace vellumark::testing
