// A small Markdown renderer for dark terminals. It understands what the
// history files hold: headings, paragraphs, emphasis, code spans, fenced
// code blocks, lists, block quotes, rules and links; tables and HTML are
// shown as written. Wrapped lines never carry an open style into the next.
#include <cctype>
#include <string>
#include <vector>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/tui/tui.h"

namespace vellumark::tui {
namespace {

const char* kReset = "\x1b[0m";
const char* kHeading = "\x1b[1;38;5;39m";
const char* kCode = "\x1b[38;5;203m";
const char* kCodeBlock = "\x1b[38;5;250m";
const char* kQuote = "\x1b[38;5;244m";
const char* kLink = "\x1b[4;38;5;44m";
const char* kRule = "\x1b[38;5;240m";

// Blanks and tabs; a carriage return too at the end, where a line of a
// file with CRLF line ends keeps one.
std::string Trim(std::string_view s) { return std::string(core::TrimRightBytes(core::TrimLeftBytes(s, " \t"), " \t\r")); }

// Reads the length from the lead byte, so 0xE2 gives 3. A stray continuation byte counts as 1,
// which keeps callers moving through malformed text; they also limit the length to the bytes left.
size_t RuneLen(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// A run of text in one style; words are split from runs at blanks.
struct Piece {
  std::string style;
  std::string text;
};
using Word = std::vector<Piece>;

int WordWidth(const Word& w) {
  int n = 0;
  for (auto& p : w) n += static_cast<int>(encoding::DisplayWidth(p.text));
  return n;
}

// Each styled piece ends with a full reset, so a piece's style has to hold everything that applies
// to it, the base colour included.
std::string RenderWord(const Word& w) {
  std::string out;
  for (auto& p : w) {
    if (p.style.empty()) {
      out += p.text;
    } else {
      out += p.style + p.text + kReset;
    }
  }
  return out;
}

// Walks the text once, switching style flags at markers and ending words at blanks. A style change
// does not end a word: "a**b**c" becomes one word of three pieces, so Wrap will not break it at
// the markers.
std::vector<Word> InlineWords(std::string_view s, const std::string& base) {
  std::vector<Word> words;
  Word cur;
  bool bold = false, italic = false, code = false, link = false;
  auto style = [&] {
    std::string st = base;
    if (code) st += kCode;
    if (link) st += kLink;
    if (bold) st += "\x1b[1m";
    if (italic) st += "\x1b[3m";
    return st;
  };
  auto append = [&](std::string_view t) {
    std::string st = style();
    // Text in an unchanged style extends the last piece, so escape codes are written once per run
    // and not once per character.
    if (cur.empty() || cur.back().style != st) cur.push_back({st, ""});
    cur.back().text.append(t);
  };
  auto end_word = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  auto boundary = [&](size_t i) { return i >= s.size() || s[i] == ' ' || std::ispunct(static_cast<unsigned char>(s[i])); };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // The backtick itself is not shown. Inside code the markers and brackets below are plain text,
    // but blanks still split words, so long code spans can wrap.
    if (c == '`') {
      code = !code;
      ++i;
      continue;
    }
    if (!code) {
      // Tested before the single marker, or "**" could be taken as the start of italics.
      if ((c == '*' || c == '_') && i + 1 < s.size() && s[i + 1] == c) {
        bold = !bold;
        i += 2;
        continue;
      }
      // Italics open only at the start, after a blank or after "(", with no blank following and
      // the same marker somewhere later. So snake_case and "2 * 3" stay as written.
      if ((c == '*' || c == '_') && !italic && i + 1 < s.size() && s[i + 1] != ' ' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '(')) {
        if (s.find(c, i + 1) != std::string_view::npos) {
          italic = true;
          ++i;
          continue;
        }
      }
      // A closing marker must stand before a blank, punctuation or the end, so the underscore in
      // "*a_b*" is kept as text.
      if ((c == '*' || c == '_') && italic && boundary(i + 1)) {
        italic = false;
        ++i;
        continue;
      }
      if (c == '[') {
        // For "[a](b)" close is 2 and end is 5, so the label is "a", the URL is "b" and reading
        // goes on at 6. If either part is missing, the bracket is printed as text.
        size_t close = s.find("](", i);
        size_t end = close == std::string_view::npos ? close : s.find(')', close);
        if (end != std::string_view::npos) {
          std::string label(s.substr(i + 1, close - i - 1));
          std::string url(s.substr(close + 2, end - close - 2));
          link = true;
          // The label is parsed with the link style as its base. Its first word joins the text
          // directly before the bracket, and each label word is ended here, so text after the link
          // starts a new word.
          for (auto& w : InlineWords(label, style())) {
            for (auto& p : w) cur.push_back(p);
            end_word();
          }
          link = false;
          if (!url.empty() && url != label) words.push_back({{std::string(kQuote), "(" + url + ")"}});
          i = end + 1;
          continue;
        }
      }
    }
    if (c == ' ') {
      end_word();
      ++i;
      continue;
    }
    size_t len = std::min(RuneLen(static_cast<unsigned char>(c)), s.size() - i);
    append(s.substr(i, len));
    i += len;
  }
  end_word();
  return words;
}

// Greedy word wrap; a word wider than a line is cut into pieces.
void Wrap(const std::vector<Word>& words, int width, const std::string& first_prefix, const std::string& prefix,
          std::vector<std::string>& out) {
  // Three values move together: line is the text so far, w its width in cells, and empty says
  // whether no word has followed the prefix yet.
  std::string line = first_prefix;
  int w = Width(first_prefix);
  int pw = Width(prefix);
  bool empty = true;
  auto newline = [&] {
    out.push_back(line);
    line = prefix;
    w = pw;
    empty = true;
  };
  for (const Word& word : words) {
    int ww = WordWidth(word);
    // The 1 is the blank between words. At width 10 with 6 cells used, a word of 3 fits exactly,
    // while one of 4 would need 11 and moves to the next line.
    if (!empty && w + 1 + ww > width) newline();
    if (ww > width - w) {
      // Cut an over-long word piece by piece, rune by rune.
      if (!empty) {
        line += ' ';
        ++w;
      }
      for (const Piece& p : word) {
        std::string chunk;
        size_t i = 0;
        while (i < p.text.size()) {
          size_t len = std::min(RuneLen(static_cast<unsigned char>(p.text[i])), p.text.size() - i);
          std::string_view r(p.text.data() + i, len);
          int rw = static_cast<int>(encoding::DisplayWidth(r));
          // The w > pw test avoids putting out a line that holds only its prefix when a single
          // wide rune exceeds the room left.
          if (w + rw > width && w > pw) {
            // The chunk is closed with a reset before the break, and the rest of the piece opens
            // its style again on the next line.
            line += p.style.empty() ? chunk : p.style + chunk + kReset;
            chunk.clear();
            newline();
          }
          chunk.append(r);
          w += rw;
          i += len;
        }
        line += p.style.empty() ? chunk : p.style + chunk + kReset;
      }
      empty = false;
      continue;
    }
    if (!empty) {
      line += ' ';
      ++w;
    }
    line += RenderWord(word);
    w += ww;
    empty = false;
  }
  // Without words, the first prefix is still written if it differs from the later one, as a bullet
  // does; with equal prefixes nothing is added.
  if (!empty || line != prefix) out.push_back(line);
}

// Blanks between the marks are allowed: "- - -" counts three and is a rule, while "--x" is not.
bool IsRule(const std::string& t) {
  if (t.size() < 3) return false;
  char c = t[0];
  if (c != '-' && c != '*' && c != '_') return false;
  int n = 0;
  for (char x : t) {
    if (x == c) ++n;
    else if (x != ' ') return false;
  }
  return n >= 3;
}

// "- ", "* ", "+ " or "12. ": the marker's length, else 0.
size_t ListMarker(const std::string& t) {
  if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ') return 2;
  size_t i = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  // At most nine digits are taken, and a blank must follow the mark. "12. x" stops at i = 2 and
  // returns 4.
  if (i > 0 && i < 10 && i + 1 < t.size() && (t[i] == '.' || t[i] == ')') && t[i + 1] == ' ') return i + 2;
  return 0;
}

}  // namespace

// Works line by line. Plain lines collect in para, and block elements flush it first so that
// output keeps the order of the source. Widths below 10 are raised to 10.
std::string RenderMarkdown(std::string_view md, int wrap) {
  if (wrap < 10) wrap = 10;
  std::vector<std::string> out;
  auto lines = Lines(md);
  std::string para;
  auto flush_para = [&] {
    if (para.empty()) return;
    Wrap(InlineWords(para, ""), wrap, "", "", out);
    para.clear();
  };
  // Adds at most one empty line in a row and none at the top, so blocks can ask for spacing
  // without checking their neighbours.
  auto blank = [&] {
    if (!out.empty() && !out.back().empty()) out.emplace_back();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string raw = lines[i];
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string t = Trim(raw);
    // Fenced code block: shown as written, indented, never wrapped.
    if (t.starts_with("```") || t.starts_with("~~~")) {
      flush_para();
      blank();
      char fc = t[0];
      size_t fl = t.find_first_not_of(fc);
      if (fl == std::string::npos) fl = t.size();
      // The block closes at a line of the same character that is at least as long as the opening
      // fence and holds nothing else. A block opened with four backticks can thus contain a line
      // of three. An unclosed block runs to the end of the text.
      std::string fence(fl, fc);
      ++i;
      for (; i < lines.size(); ++i) {
        std::string l = lines[i];
        if (!l.empty() && l.back() == '\r') l.pop_back();
        std::string lt = Trim(l);
        if (lt.starts_with(fence) && lt.find_first_not_of(fc) == std::string::npos) break;
        std::string exp;
        for (char ch : l) {
          if (ch == '\t') exp += "    ";
          else exp += ch;
        }
        out.push_back(std::string("  ") + kCodeBlock + exp + kReset);
      }
      blank();
      continue;
    }
    if (t.empty()) {
      flush_para();
      blank();
      continue;
    }
    // HTML comments are for other readers of the file, not for the screen.
    if (t.starts_with("<!--") && t.size() >= 7 && t.ends_with("-->")) continue;
    if (t[0] == '#') {
      size_t level = t.find_first_not_of('#');
      // Needs one to six marks and then a blank; "#tag" falls through and becomes paragraph text.
      if (level != std::string::npos && level <= 6 && t[level] == ' ') {
        flush_para();
        blank();
        Wrap(InlineWords(Trim(t.substr(level)), kHeading), wrap, std::string(kHeading) + std::string(level, '#') + " " + kReset,
             "", out);
        blank();
        continue;
      }
    }
    // Tested before list markers, so "- - -" is a rule and not a list item. Right below paragraph
    // text, "---" joins the paragraph instead.
    if (IsRule(t) && para.empty()) {
      flush_para();
      out.push_back(std::string(kRule) + std::string(static_cast<size_t>(std::min(wrap, 40)), '-') + kReset);
      continue;
    }
    if (t[0] == '>') {
      flush_para();
      std::string q = Trim(t.substr(1));
      std::string prefix = std::string(kQuote) + "│ " + kReset;
      Wrap(InlineWords(q, kQuote), wrap, prefix, prefix, out);
      continue;
    }
    if (size_t m = ListMarker(t)) {
      flush_para();
      size_t indent = raw.find_first_not_of(" \t");
      // Indentation is measured on the raw line, as t has lost it, and capped at 12 so that deep
      // nesting leaves room for text.
      std::string pad(std::min<size_t>(indent, 12), ' ');
      std::string marker = t.substr(0, m);
      // A length of 2 can only be "-", "*" or "+"; a numbered marker has at least three characters
      // and is kept.
      std::string bullet = m == 2 ? "• " : marker;
      std::string item = t.substr(m);
      // Continuation lines of the item join it.
      while (i + 1 < lines.size()) {
        std::string nt = Trim(lines[i + 1]);
        if (nt.empty() || ListMarker(nt) || nt[0] == '#' || nt[0] == '>' || nt.starts_with("```")) break;
        // A continuation must be indented deeper than the item's own marker; otherwise the line is
        // handled as a block of its own.
        if (lines[i + 1].find_first_not_of(" \t") <= indent) break;
        item += " " + nt;
        ++i;
      }
      Wrap(InlineWords(item, ""), wrap, "  " + pad + bullet, "  " + pad + std::string(Width(bullet), ' '), out);
      continue;
    }
    if (t[0] == '|') {  // tables as written
      flush_para();
      // Clipped rather than wrapped, since wrapping would break the columns apart.
      out.push_back(ClipCells(t, wrap));
      continue;
    }
    if (!para.empty()) para += ' ';
    para += t;
  }
  flush_para();
  while (!out.empty() && out.back().empty()) out.pop_back();
  std::string s;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '\n';
    s += out[i];
  }
  return s;
}

}  // namespace vellumark::tui
