/*
 * Measures, cuts, styles and cleans terminal text, and builds the text input, the scrolling
 * viewport and the key decoder on top of that. Bytes from the terminal become KeyMsg values in
 * KeyDecoder::Feed, and the Update methods of TextInput and Viewport act on those by name, or
 * insert their text. Functions that count cells walk the text in the same way: EscapeEnd steps
 * over an escape sequence at no width, and RuneLen gives the bytes of the next character. Viewport
 * passes its scroll changes through Clamp, so View can index the lines without range checks of its
 * own on the offsets.
 */
#include <fmt/format.h>

#include <algorithm>

#include <utf8proc.h>

#include "pkg/encoding/text.h"
#include "pkg/kit/toolmd.h"
#include "pkg/tui/tui.h"

namespace vellumark::tui {
namespace {

// Length of the UTF-8 sequence that starts with byte c (1 for invalid bytes).
size_t RuneLen(unsigned char c) {
  // The high bits of the lead byte give the length: 0xE4 & 0xF0 is 0xE0, so 3 bytes. A stray
  // continuation byte matches no case and counts as 1, so a caller's loop moves on. The bytes that
  // should follow are not looked at, so callers must limit the length to what is left.
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// End of the escape sequence starting at s[i] (s[i] == ESC).
size_t EscapeEnd(std::string_view s, size_t i) {
  size_t n = s.size();
  if (i + 1 >= n) return n;
  char k = s[i + 1];
  if (k == '[') {
    size_t j = i + 2;
    while (j < n && !(static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7E)) ++j;
    // The final byte belongs to the sequence: in "\x1b[31m" the 'm' is at 4 and the end is 5.
    // Without a final byte j is already n, and the minimum keeps the result in range.
    return std::min(n, j + 1);
  }
  // These open a string (such as a window title) that runs to BEL or ESC backslash. An
  // unterminated one takes up the rest of the text.
  if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X') {
    size_t j = i + 2;
    while (j < n) {
      if (s[j] == '\a') return j + 1;
      if (s[j] == 0x1B && j + 1 < n && s[j + 1] == '\\') return j + 2;
      ++j;
    }
    return n;
  }
  return std::min(n, i + 2);
}

int RuneWidth(std::string_view rune) { return static_cast<int>(encoding::DisplayWidth(rune)); }

}  // namespace

int Width(std::string_view s) {
  int w = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == 0x1B) {
      i = EscapeEnd(s, i);
      continue;
    }
    // The minimum keeps i from passing the end when the last character is cut short.
    size_t len = std::min(RuneLen(static_cast<unsigned char>(s[i])), s.size() - i);
    w += RuneWidth(s.substr(i, len));
    i += len;
  }
  return w;
}

std::string ClipCells(std::string_view s, int cells) {
  std::string out;
  out.reserve(s.size());
  int w = 0;
  size_t i = 0;
  bool cut = false;
  while (i < s.size()) {
    if (s[i] == 0x1B) {
      size_t e = EscapeEnd(s, i);
      out.append(s.substr(i, e - i));
      i = e;
      continue;
    }
    size_t len = std::min(RuneLen(static_cast<unsigned char>(s[i])), s.size() - i);
    int rw = RuneWidth(s.substr(i, len));
    // Tested before the character is added, so a wide one that would straddle the edge is left out
    // whole: with 4 of 5 cells used, 4 + 2 > 5 ends the loop.
    if (w + rw > cells) {
      cut = true;
      break;
    }
    w += rw;
    out.append(s.substr(i, len));
    i += len;
  }
  // The sequence that closes a colour may lie in the part cut off, and without this reset the
  // colour would run on into whatever is drawn next.
  if (cut) out += "\x1b[0m";
  return out;
}

// Gives at least one element: "" yields one empty line, and "a\n" yields "a" and an empty line.
std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string Truncate(std::string_view s, int n) {
  if (n <= 0) return {};
  if (encoding::RuneCount(s) <= static_cast<size_t>(n)) return std::string(s);
  // The ellipsis takes one of the n places, so n = 1 gives just the ellipsis for longer text.
  return encoding::TruncateRunes(s, static_cast<size_t>(n - 1)) + "…";
}

std::string Lower(std::string_view s) {
  // Made valid first because utf8proc_iterate returns an error on a bad byte, which would end the
  // loop and lose the rest of the text.
  std::string valid = encoding::ToValidUTF8(s);
  std::string out;
  out.reserve(valid.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(valid.size()), i = 0;
  while (i < n) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) break;
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(w));
    i += len;
  }
  return out;
}

std::string PadCells(std::string_view s, int cells) {
  std::string out(s);
  int w = Width(s);
  if (w < cells) out.append(static_cast<size_t>(cells - w), ' ');
  return out;
}

// Setters append to the same opening string, so calls can be chained and their attributes add up.
// Of two foreground colours the later one wins, as the terminal applies them in order.
Style& Style::Bold() {
  open_ += "\x1b[1m";
  return *this;
}
Style& Style::Faint() {
  open_ += "\x1b[2m";
  return *this;
}
Style& Style::Fg256(int n) {
  open_ += fmt::format("\x1b[38;5;{}m", n);
  return *this;
}
Style& Style::Bg256(int n) {
  open_ += fmt::format("\x1b[48;5;{}m", n);
  return *this;
}
Style& Style::Fg(std::string_view c) {
  if (c.size() == 7 && c[0] == '#') {
    // Takes two digits at a time after the '#': "#ff8000" gives 255, 128 and 0.
    auto hex = [&](size_t i) { return std::stoi(std::string(c.substr(i, 2)), nullptr, 16); };
    open_ += fmt::format("\x1b[38;2;{};{};{}m", hex(1), hex(3), hex(5));
  } else if (!c.empty()) {
    open_ += fmt::format("\x1b[38;5;{}m", std::string(c));
  }
  return *this;
}
std::string Style::Render(std::string_view text) const {
  // An empty style adds no escape bytes at all, not even the reset.
  if (open_.empty()) return std::string(text);
  return open_ + std::string(text) + "\x1b[0m";
}

std::string Sanitize(std::string_view s, bool keep_newlines, std::string_view keep) {
  // The order matters: the test for C1 controls below reads 0xC2 as a lead byte, which holds only
  // in valid UTF-8.
  std::string valid = encoding::ToValidUTF8(s);
  std::string stripped = kit::StripANSI(valid);
  std::string out;
  out.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(stripped[i]);
    // Handled before `keep` is consulted, so that list has no effect on these three. On one line
    // "\r\n" becomes two blanks; with keep_newlines the carriage return goes and the line feed
    // stays.
    if (c == '\n' || c == '\t' || c == '\r') {
      if (keep_newlines && c != '\r') out += static_cast<char>(c);
      else if (!keep_newlines) out += ' ';
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      if (keep.find(static_cast<char>(c)) != std::string_view::npos) out += static_cast<char>(c);
      continue;
    }
    if (c == 0xC2 && i + 1 < stripped.size()) {
      unsigned char d = static_cast<unsigned char>(stripped[i + 1]);
      // U+0080 to U+009F are encoded as 0xC2 and a byte from 0x80 to 0x9F. The extra step skips
      // that second byte; 0xC2 0xA0, a no-break space, is kept.
      if (d >= 0x80 && d < 0xA0) {  // C1 controls
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

// ---- TextInput ----

bool TextInput::Update(const KeyMsg& k) {
  // Compared at the end, so moving the cursor, or deleting where there is nothing to delete,
  // reports no change.
  std::string before = value_;
  const std::string& n = k.name;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, which keeps the cursor on a
  // code point boundary: in "aé" it goes from 3 to 1, not 2.
  auto prev = [&](size_t pos) {
    if (pos == 0) return pos;
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(value_[pos]) & 0xC0) == 0x80) --pos;
    return pos;
  };
  auto next = [&](size_t pos) {
    if (pos >= value_.size()) return value_.size();
    return std::min(value_.size(), pos + RuneLen(static_cast<unsigned char>(value_[pos])));
  };
  // Editing names are tested before the text, and the last branch inserts whatever else carries
  // text. Special keys arrive with empty text and so fall through without effect.
  if (n == "backspace" || n == "ctrl+h") {
    size_t p = prev(cursor_);
    value_.erase(p, cursor_ - p);
    cursor_ = p;
  } else if (n == "delete" || n == "ctrl+d") {
    value_.erase(cursor_, next(cursor_) - cursor_);
  } else if (n == "left" || n == "ctrl+b") {
    cursor_ = prev(cursor_);
  } else if (n == "right" || n == "ctrl+f") {
    cursor_ = next(cursor_);
  } else if (n == "home" || n == "ctrl+a") {
    cursor_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    cursor_ = value_.size();
  } else if (n == "ctrl+u") {
    value_.erase(0, cursor_);
    cursor_ = 0;
  } else if (n == "ctrl+k") {
    value_.erase(cursor_);
  } else if (n == "ctrl+w" || n == "alt+backspace") {
    // Passes the blanks before the cursor first, then the word before them: from the end of "fix
    // the " this leaves "fix ".
    size_t p = cursor_;
    while (p > 0 && value_[p - 1] == ' ') --p;
    while (p > 0 && value_[p - 1] != ' ') p = prev(p);
    value_.erase(p, cursor_ - p);
    cursor_ = p;
  } else if (!k.text.empty()) {
    std::string ins = Sanitize(k.text);
    // The inner minimum stops the unsigned subtraction from wrapping round when the value already
    // fills the limit; room is then 0 and nothing is inserted.
    size_t room = static_cast<size_t>(limit_) - std::min(static_cast<size_t>(limit_), encoding::RuneCount(value_));
    if (encoding::RuneCount(ins) > room) ins = encoding::TruncateRunes(ins, room);
    value_.insert(cursor_, ins);
    cursor_ += ins.size();
  }
  return value_ != before;
}

void TextInput::SetValue(std::string_view v) {
  value_ = Sanitize(v);
  if (encoding::RuneCount(value_) > static_cast<size_t>(limit_)) value_ = encoding::TruncateRunes(value_, limit_);
  // The old offset may lie past the new value or inside a character, so the cursor goes to the
  // end.
  cursor_ = value_.size();
}

Cmd TextInput::Focus() {
  focused_ = true;
  return {};
}

std::string TextInput::View() const {
  if (!focused_) return prompt_ + value_;
  // The cursor is part of the text, drawn in reverse video, because the program hides the
  // terminal's own. At the end of the value there is no character to invert, so a blank is shown
  // instead.
  std::string out = prompt_ + value_.substr(0, cursor_);
  if (cursor_ < value_.size()) {
    size_t len = RuneLen(static_cast<unsigned char>(value_[cursor_]));
    out += "\x1b[7m" + value_.substr(cursor_, len) + "\x1b[0m" + value_.substr(cursor_ + len);
  } else {
    out += "\x1b[7m \x1b[0m";
  }
  return out;
}

// ---- Viewport ----

void Viewport::SetSize(int width, int height) {
  width_ = width;
  // At least one row, as View promises Height() lines and paging moves by this number.
  height_ = std::max(1, height);
  Clamp();
}

void Viewport::SetContent(std::string_view text) {
  // The scroll position is kept as far as the new text allows; call GotoTop to start again from
  // the first line. Empty lines at the end are removed, so a final line feed does not add a row to
  // scroll to.
  lines_ = Lines(text);
  while (!lines_.empty() && lines_.back().empty()) lines_.pop_back();
  widest_ = 0;
  // Measuring each line is skipped unless sideways scrolling is on. The step must therefore be set
  // before the content, or widest_ stays 0 and Clamp holds the offset at 0. The qualified name is
  // needed because the member Width hides the free function.
  if (hstep_ > 0)
    for (const auto& l : lines_) widest_ = std::max(widest_, tui::Width(l));
  Clamp();
}

void Viewport::Clamp() {
  // The last page stays full: 5 lines in 3 rows give a top of at most 2. The maximum with 0 covers
  // content shorter than the view, since std::clamp needs its lower bound not to exceed the upper.
  int max_top = std::max(0, static_cast<int>(lines_.size()) - height_);
  top_ = std::clamp(top_, 0, max_top);
  // With no width set there is no edge to scroll past, so the offset is 0. View relies on this: a
  // positive offset implies a positive width.
  int max_x = width_ > 0 ? std::max(0, widest_ - width_) : 0;
  xoff_ = std::clamp(xoff_, 0, max_x);
}

namespace {

// The text without its first `cells` cells; escape sequences among them are
// kept so that the styles they open still apply.
std::string SkipCells(std::string_view s, int cells) {
  std::string out;
  int w = 0;
  size_t i = 0;
  // A wide character that straddles the cut is dropped whole, so w may end one above `cells`:
  // skipping 3 cells of three wide characters removes two of them.
  while (i < s.size() && w < cells) {
    if (s[i] == 0x1B) {
      size_t e = EscapeEnd(s, i);
      out.append(s.substr(i, e - i));
      i = e;
      continue;
    }
    size_t len = std::min(RuneLen(static_cast<unsigned char>(s[i])), s.size() - i);
    w += RuneWidth(s.substr(i, len));
    i += len;
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace

void Viewport::Update(const KeyMsg& k) {
  const std::string& n = k.name;
  // The moves below may leave the range, as "end" does on purpose by going past the last line; the
  // one Clamp at the end brings both offsets back.
  if (n == "up" || n == "k") top_ -= 1;
  else if (n == "down" || n == "j") top_ += 1;
  else if (n == "pgup" || n == "b") top_ -= height_;
  else if (n == "pgdown" || n == "f") top_ += height_;
  else if (n == "ctrl+u" || n == "u") top_ -= height_ / 2;
  else if (n == "ctrl+d" || n == "d") top_ += height_ / 2;
  else if (n == "home" || n == "g") top_ = 0;
  else if (n == "end" || n == "G") top_ = static_cast<int>(lines_.size());
  else if (hstep_ > 0 && (n == "left" || n == "h")) xoff_ -= hstep_;
  else if (hstep_ > 0 && (n == "right" || n == "l")) xoff_ += hstep_;
  Clamp();
}

std::string Viewport::View() const {
  std::string out;
  for (int i = 0; i < height_; ++i) {
    // Written before the test for missing lines, so rows below the content still count and the
    // result has height_ - 1 line feeds.
    if (i) out += '\n';
    size_t idx = static_cast<size_t>(top_ + i);
    if (idx >= lines_.size()) continue;
    if (xoff_ > 0) {
      // Skipped first and clipped second, so the clip counts its cells from the scrolled edge.
      out += ClipCells(SkipCells(lines_[idx], xoff_), width_);
    } else {
      out += width_ > 0 ? ClipCells(lines_[idx], width_) : lines_[idx];
    }
  }
  return out;
}

// ---- KeyDecoder ----

namespace {

struct Seq {
  const char* bytes;
  const char* name;
};
// No entry is the beginning of another, so the first match is the right one whatever the order.
// Cursor keys are listed with both '[' and 'O' because terminals send either form, depending on
// their cursor key mode.
const Seq kSeqs[] = {
    {"\x1b[A", "up"},      {"\x1b[B", "down"},      {"\x1b[C", "right"},     {"\x1b[D", "left"},
    {"\x1bOA", "up"},      {"\x1bOB", "down"},      {"\x1bOC", "right"},     {"\x1bOD", "left"},
    {"\x1b[H", "home"},    {"\x1b[F", "end"},       {"\x1bOH", "home"},      {"\x1bOF", "end"},
    {"\x1b[1~", "home"},   {"\x1b[4~", "end"},      {"\x1b[7~", "home"},     {"\x1b[8~", "end"},
    {"\x1b[5~", "pgup"},   {"\x1b[6~", "pgdown"},   {"\x1b[3~", "delete"},   {"\x1b[2~", "insert"},
    {"\x1b[Z", "shift+tab"}, {"\x1b[1;5A", "ctrl+up"}, {"\x1b[1;5B", "ctrl+down"},
    {"\x1b[1;5C", "ctrl+right"}, {"\x1b[1;5D", "ctrl+left"},
};

std::string CtrlName(unsigned char c) {
  // These names must come before the letter rule below, which would call Tab (0x09) "ctrl+i" and
  // Enter (0x0D) "ctrl+m".
  switch (c) {
    case 0x00: return "ctrl+@";
    case 0x08: return "backspace";
    case 0x09: return "tab";
    case 0x0D: return "enter";
    case 0x0A: return "enter";
    case 0x1B: return "esc";
    case 0x7F: return "backspace";
    default: break;
  }
  // 0x15 is 21, and 'a' + 20 is 'u', hence "ctrl+u".
  if (c >= 1 && c <= 26) return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  return fmt::format("ctrl+{}", static_cast<int>(c));
}

}  // namespace

std::vector<KeyMsg> KeyDecoder::Feed(std::string_view bytes) {
  // Bytes are decoded from the buffer, not from the argument, so input split across reads is
  // joined. Leaving the loop early keeps the unfinished tail from i onwards for the next call.
  buf_.append(bytes);
  std::vector<KeyMsg> out;
  size_t i = 0;
  const std::string& b = buf_;
  while (i < b.size()) {
    if (in_paste_) {
      size_t end = b.find("\x1b[201~", i);
      if (end == std::string::npos) {
        // Keep a possible partial end marker for the next read.
        size_t keep = std::min<size_t>(5, b.size() - i);
        // The end marker has 6 bytes, so up to 5 of them may have arrived without a match. They
        // stay in the buffer, and everything before them moves to paste_.
        size_t take = b.size() - i - keep;
        paste_.append(b, i, take);
        i += take;
        break;
      }
      paste_.append(b, i, end - i);
      out.push_back({"paste", paste_});
      paste_.clear();
      in_paste_ = false;
      i = end + 6;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0x1B) {
      if (i + 1 >= b.size()) break;  // a lone ESC: wait for more or the time-out
      std::string_view rest(b.data() + i, b.size() - i);
      // Has to come before the general branch for unknown sequences, which would drop this marker.
      // A marker that is only partly here is held by that same branch until the rest arrives.
      if (rest.starts_with("\x1b[200~")) {
        in_paste_ = true;
        i += 6;
        continue;
      }
      bool matched = false;
      for (const Seq& s : kSeqs) {
        std::string_view sv(s.bytes);
        if (rest.substr(0, sv.size()) == sv) {
          out.push_back({s.name, ""});
          i += sv.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
      char k = b[i + 1];
      if (k == '[' || k == 'O') {
        // An unknown CSI/SS3 sequence: wait until it is complete, then drop it.
        size_t j = i + 2;
        while (j < b.size() && !(static_cast<unsigned char>(b[j]) >= 0x40 && static_cast<unsigned char>(b[j]) <= 0x7E))
          ++j;
        if (j >= b.size()) {
          // Gives up on a sequence with no final byte after more than 32 bytes, so that the
          // decoder does not hold back later keys without end.
          if (b.size() - i > 32) {  // not a sequence after all
            i = b.size();
          }
          break;
        }
        if (k == 'O' && j == i + 2) {
          i = j + 1;
          continue;
        }
        i = j + 1;
        continue;
      }
      if (k == 0x1B) {
        out.push_back({"esc", ""});
        // Only the first ESC is used up. The second may open a sequence of its own: "\x1b\x1b[A"
        // gives "esc" and then "up".
        i += 1;
        continue;
      }
      // ESC followed by a key: alt+key.
      unsigned char kc = static_cast<unsigned char>(k);
      // ESC and 0x7F become "alt+backspace", which TextInput takes as deleting a word.
      if (kc < 0x20 || kc == 0x7F) {
        out.push_back({"alt+" + CtrlName(kc), ""});
        i += 2;
        continue;
      }
      size_t len = RuneLen(kc);
      if (i + 1 + len > b.size()) break;
      out.push_back({"alt+" + b.substr(i + 1, len), ""});
      i += 1 + len;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      out.push_back({CtrlName(c), ""});
      ++i;
      continue;
    }
    size_t len = RuneLen(c);
    if (i + len > b.size()) {
      if (len > 1) break;  // an incomplete sequence: wait for the rest
    }
    std::string rune = encoding::ToValidUTF8(b.substr(i, len));
    // The space bar gets a readable name but keeps its blank as text, so it can still be typed
    // into an input.
    if (rune == " ") out.push_back({"space", " "});
    else out.push_back({rune, rune});
    i += len;
  }
  buf_.erase(0, i);
  return out;
}

std::vector<KeyMsg> KeyDecoder::Flush() {
  std::vector<KeyMsg> out;
  // A pause inside a paste must not end it: the bytes held back may be the start of the end
  // marker.
  if (in_paste_) return out;
  if (buf_ == "\x1b") {
    out.push_back({"esc", ""});
  } else if (!buf_.empty()) {
    // An incomplete sequence that never completed: treat the ESC as a key
    // and decode the rest as typed.
    bool esc = buf_[0] == 0x1B;
    // What follows the ESC becomes a single key, however many characters it has: "\x1b[1;" gives
    // "esc" and one key "[1;".
    std::string rest = esc ? buf_.substr(1) : buf_;
    if (esc) out.push_back({"esc", ""});
    std::string valid = encoding::ToValidUTF8(rest);
    if (!valid.empty()) out.push_back({valid == " " ? "space" : valid, valid});
  }
  buf_.clear();
  return out;
}

}  // namespace vellumark::tui
