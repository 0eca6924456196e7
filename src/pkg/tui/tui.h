// Our terminal UI layer: a model-update-view program on the alternate
// screen. The model is changed only on the UI task (the thread that calls
// Program::Run); commands run on worker tasks and report back with one
// message each. Screens are plain strings with SGR colour sequences.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace vellumark::tui {

using Msg = std::any;

// A key press, named by the typed text ("a", "/", "é") or, for space and
// special keys, by names such as "space", "enter", "esc", "tab",
// "shift+tab", "backspace", "delete", "up", "down", "left", "right", "home",
// "end", "pgup", "pgdown", "ctrl+c", "alt+x". A bracketed paste arrives as
// one key named "paste" whose text is the pasted text.
struct KeyMsg {
  std::string name;
  std::string text;  // what the key inserts into a text input ("" for special keys)
};
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// A command: work whose result message is fed back to the model. Empty
// commands do nothing.
struct Cmd {
  std::function<Msg()> run;
  std::vector<Cmd> batch;
  core::Duration delay{0};  // a tick: `run` is called on the UI task after the delay
  bool tick = false;
  bool quit = false;
  // Runs on its own task that may outlive the program (it must capture only
  // copies); its message is dropped once the program has ended. For calls
  // that cannot be cancelled, such as a slow web request, so that they never
  // hold up quitting.
  bool detached = false;

  explicit operator bool() const { return run || !batch.empty() || quit; }
};

Cmd Run(std::function<Msg()> fn);
Cmd RunDetached(std::function<Msg()> fn);
// Detached tasks still running in this process. While any runs, the process
// must end without exit handlers: they tear down TLS and curl under it.
int DetachedTasksRunning();
Cmd Tick(core::Duration d, std::function<Msg()> fn);
Cmd Batch(std::vector<Cmd> cmds);
Cmd Quit();

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() { return {}; }
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

struct ProgramOptions {
  int in_fd = 0;
  int out_fd = 1;
  core::Clock* clock = nullptr;  // ticks; the real clock when null
  // How long a lone escape byte waits for the rest of a sequence.
  std::chrono::milliseconds esc_timeout{40};
  // Cancelling it ends the program (signals, callers).
  core::Context ctx = core::Context::Background();
};

// Runs a model full-screen. Raw mode, the alternate screen, a hidden cursor
// and bracketed paste are set up by Run and undone on every way out of it.
class Program {
 public:
  Program(Model& model, ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Until a quit command, or until the options' context is cancelled.
  // Fails when the input or output is not a terminal.
  core::Error Run();

  // Posts a message from any task; dropped (without blocking) once the
  // program has ended.
  void Send(Msg msg);
  // A poster that stays safe to call after the program is destroyed.
  std::function<void(Msg)> Poster() const;

  // The program's context: cancelled when Run returns, so commands can stop
  // their work.
  core::Context Context() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- Screen helpers ----

// Display width in cells of text that may hold SGR and other escape sequences.
int Width(std::string_view s);
// The text cut to at most `cells` cells; escape sequences are kept, and a
// reset is appended when anything was cut.
std::string ClipCells(std::string_view s, int cells);
// Splits at line feeds.
std::vector<std::string> Lines(std::string_view s);
// At most n code points: the first n-1 and "…" when longer; "" for n <= 0.
std::string Truncate(std::string_view s, int n);
// Unicode lower case (invalid bytes become U+FFFD).
std::string Lower(std::string_view s);
// Pads with blanks on the right to `cells` display cells.
std::string PadCells(std::string_view s, int cells);

// A terminal style: SGR attributes opened before the text and reset after.
class Style {
 public:
  Style& Bold();
  Style& Faint();
  Style& Fg256(int n);
  Style& Bg256(int n);
  // "#rrggbb" as a 24-bit colour, or a decimal ANSI 256-colour number.
  Style& Fg(std::string_view colour);
  std::string Render(std::string_view text) const;
  const std::string& Open() const { return open_; }

 private:
  std::string open_;
};

// Text from a store, the index or the cloud, made safe to draw: escape
// sequences and control characters removed (tabs and line feeds become
// blanks unless keep_newlines); `keep` lists control bytes to keep.
std::string Sanitize(std::string_view s, bool keep_newlines = false, std::string_view keep = {});

// ---- Components ----

class TextInput {
 public:
  explicit TextInput(std::string prompt = "> ", int limit = 1024) : prompt_(std::move(prompt)), limit_(limit) {}
  // Takes editing keys and typed text; returns true when the value changed.
  bool Update(const KeyMsg& k);
  void SetValue(std::string_view v);
  const std::string& Value() const { return value_; }
  Cmd Focus();
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }
  std::string View() const;

 private:
  std::string prompt_;
  int limit_;
  std::string value_;
  size_t cursor_ = 0;  // byte offset, always on a code point boundary
  bool focused_ = false;
};

class Viewport {
 public:
  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetContent(std::string_view text);
  void GotoTop() { top_ = 0; }
  int Top() const { return top_; }
  int LineCount() const { return static_cast<int>(lines_.size()); }
  // Scrolling keys: up/k, down/j, pgup/b, pgdown/f, ctrl+u, ctrl+d, home/g, end/G;
  // with a horizontal step, also left/h and right/l by that many columns
  // while lines are wider than the viewport.
  void Update(const KeyMsg& k);
  void SetHorizontalStep(int cells) { hstep_ = cells; }
  int XOffset() const { return xoff_; }
  // Exactly Height() lines.
  std::string View() const;

 private:
  void Clamp();
  int width_ = 0, height_ = 1, top_ = 0;
  int hstep_ = 0, xoff_ = 0, widest_ = 0;
  std::vector<std::string> lines_;
};

struct Spinner {
  std::vector<std::string> frames{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  size_t frame = 0;
  std::string View() const { return frames[frame % frames.size()]; }
  void Next() { frame++; }
};

// Markdown rendered for a dark terminal: headings, emphasis, code spans and
// blocks, lists, quotes and rules, paragraphs wrapped at `wrap` cells.
std::string RenderMarkdown(std::string_view markdown, int wrap);

// ---- Input decoding (exposed for tests) ----

// Turns terminal input bytes into key presses. A lone ESC stays pending
// until more bytes come or Flush is called after the escape time-out.
class KeyDecoder {
 public:
  std::vector<KeyMsg> Feed(std::string_view bytes);
  std::vector<KeyMsg> Flush();
  bool Pending() const { return !buf_.empty(); }

 private:
  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace vellumark::tui
