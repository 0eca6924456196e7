/*
 * Compiles gitignore lines into anchored RE2 expressions and tests relative paths against them.
 * The constructor strips the markers from a line ("!", a leading or trailing "/") and keeps them
 * as flags or as the choice of anchor, then Translate turns the rest into an expression. Match
 * asks Verdict about each parent directory from the top down before it asks about the path itself.
 * Rules keep the order of their lines, since a later one overrides an earlier one.
 */
#include "pkg/provenance/gitignore.h"

#include <re2/re2.h>

#include "pkg/core/strings.h"

namespace vellumark::provenance {

namespace {

// Line endings go first, so that blanks before a "\r\n" are seen as trailing.
std::string Trim(std::string_view raw) {
  std::string_view line = core::TrimRightBytes(raw, "\r\n");
  // Trailing blanks do not count unless escaped with a backslash.
  while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

// The pattern as an RE2 expression matched against the whole path.
std::string Translate(std::string_view pat, bool anchored) {
  std::string re = anchored ? "^" : "^(?:.*/)?";
  for (size_t i = 0; i < pat.size(); ++i) {
    char c = pat[i];
    if (c == '*') {
      if (i + 1 < pat.size() && pat[i + 1] == '*') {
        const bool at_start = i == 0 || pat[i - 1] == '/';
        const bool slash_after = i + 2 < pat.size() && pat[i + 2] == '/';
        const bool at_end = i + 2 == pat.size();
        if (at_start && slash_after) {  // "**/": any leading directories
          re += "(?:.*/)?";
          i += 2;
          continue;
        }
        if (at_start && at_end) {  // "/**" at the end: everything inside
          re += ".*";
          i += 1;
          continue;
        }
        re += "[^/]*";  // any other "**" acts as "*"
        i += 1;
        continue;
      }
      re += "[^/]*";
    } else if (c == '?') {
      re += "[^/]";
    } else if (c == '[') {
      // The search starts one character late, so a "]" directly after the "[" belongs to the
      // class. Without a closing bracket the "[" is an ordinary character.
      size_t end = pat.find(']', i + 2);
      if (end == std::string_view::npos) {
        re += "\\[";
        continue;
      }
      std::string cls(pat.substr(i + 1, end - i - 1));
      // Both spellings of negation become the one RE2 knows: "[!a-c]" turns into "[^a-c]".
      if (!cls.empty() && (cls[0] == '!' || cls[0] == '^')) cls[0] = '^';
      std::string safe;
      for (char k : cls) {
        if (k == '\\' || k == '[' || k == ']') safe.push_back('\\');
        safe.push_back(k);
      }
      re += "[" + safe + "]";
      i = end;
    } else if (c == '\\' && i + 1 < pat.size()) {
      re += RE2::QuoteMeta(std::string(1, pat[++i]));
    } else {
      re += RE2::QuoteMeta(std::string(1, c));
    }
  }
  re += "$";
  return re;
}

}  // namespace

IgnoreRules::IgnoreRules(const std::vector<std::string>& lines) {
  for (const std::string& raw : lines) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    Rule r;
    if (line[0] == '!') {
      r.negate = true;
      line.erase(0, 1);
    } else if (line[0] == '\\' && line.size() > 1 && (line[1] == '!' || line[1] == '#')) {
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      line.pop_back();
    }
    if (line.empty()) continue;
    // Tested after the trailing "/" is gone and before the leading one is removed: "build/"
    // matches at any depth, "/build" just at the top.
    const bool anchored = line.find('/') != std::string::npos;
    if (line[0] == '/') line.erase(0, 1);
    RE2::Options opts;
    opts.set_log_errors(false);
    r.re = std::make_unique<re2::RE2>(Translate(line, anchored), opts);
    if (!r.re->ok()) continue;
    rules_.push_back(std::move(r));
  }
}

// Defined here, where RE2 is a complete type; the header merely declares it, and destroying or
// moving the rules needs its destructor.
IgnoreRules::~IgnoreRules() = default;
IgnoreRules::IgnoreRules(IgnoreRules&&) noexcept = default;
IgnoreRules& IgnoreRules::operator=(IgnoreRules&&) noexcept = default;

int IgnoreRules::Verdict(std::string_view path, bool is_dir) const {
  // Walking backwards makes the first hit the last matching line.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *it->re)) return it->negate ? -1 : 1;
  }
  return 0;
}

bool IgnoreRules::Match(std::string_view rel) const {
  bool is_dir = !rel.empty() && rel.back() == '/';
  if (is_dir) rel.remove_suffix(1);
  if (rel.empty()) return false;
  // A path inside an ignored directory is ignored, whatever a later
  // negation says of the path itself.
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    if (Verdict(rel.substr(0, slash), true) > 0) return true;
  }
  return Verdict(rel, is_dir) > 0;
}

}  // namespace vellumark::provenance
