/*
 * Collects the paths that a shell command or a patch text names as files to write, as a list
 * without duplicates in order of first appearance. Shell text is read line by line: each line is
 * split at operators, redirections are taken out of each segment, and the words left are read as a
 * command with operands. The one thing carried from line to line, besides the hints, is the marker
 * of an open heredoc, whose body is skipped. Paths found either way go through NormalizePath,
 * which makes those under the root relative to it.
 */
#include "pkg/kit/pathhints.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/core/home.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"

namespace vellumark::kit {

namespace {

// All takes each operand left after filtering as a written path; Last takes the final one, the
// destination, as in "cp a b".
enum class Operands { All, Last };

// Commands whose operands name files they create or write.
const std::unordered_map<std::string_view, Operands>& CreatedPathCommands() {
  static const std::unordered_map<std::string_view, Operands> table = {
      {"touch", Operands::All}, {"mkdir", Operands::All}, {"tee", Operands::All},
      {"cp", Operands::Last},   {"mv", Operands::Last},   {"ln", Operands::Last},
  };
  return table;
}

constexpr std::array<std::string_view, 9> kPatchFileHeaders = {
    "*** Add File:",    "*** Update File:", "*** Delete File:", "*** Move to:",   "*** Create File:",
    "*** Modify File:", "*** Remove File:", "*** Rename File:", "*** New Name:",
};

std::string Slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Expects forward slashes: "C:/x" passes and "C:\x" does not, so callers run Slashes first.
bool IsDrivePath(std::string_view p) { return p.size() >= 3 && IsASCIILetter(p[0]) && p[1] == ':' && p[2] == '/'; }

// Absolute as recorded by an agent: a slash path or a Windows drive path.
bool RecordedAbs(std::string_view p) { return p.starts_with("/") || IsDrivePath(p); }

// A relative token is joined to cwd before the root is stripped: "a.txt" with cwd "/r/src" and
// root "/r" gives "src/a.txt". With no cwd it stays relative.
std::string ResolvePath(std::string_view token, std::string_view cwd, std::string_view root) {
  if (token.empty()) return "";
  // Slashes are unified after the tilde is expanded, so backslashes in the home directory are
  // converted too.
  std::string t = Slashes(ExpandTilde(token, core::HomeDir(core::HomeLookup::kEnvOnly)));
  if (RecordedAbs(t)) return NormalizePath(t, root);
  if (!cwd.empty()) return NormalizePath(CleanPath(Slashes(cwd) + "/" + t), root);
  return NormalizePath(t, root);
}

// Ordered set of hints.
class Hints {
 public:
  void Add(std::string h) {
    // insert stores its own copy, so h is still whole when it is moved into the list below.
    if (h.empty() || !seen_.insert(h).second) return;
    list_.push_back(std::move(h));
  }
  std::vector<std::string> Take() { return std::move(list_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> list_;
};

// Cuts at ;, |, || and && outside quotes. Quotes and backslashes stay in the segments because
// ExtractRedirects and the word splitter have to interpret them again.
std::vector<std::string> SplitOnShellOperators(std::string_view line) {
  std::vector<std::string> segments;
  std::string cur;
  char quote = 0;
  const size_t n = line.size();
  for (size_t i = 0; i < n; i++) {
    char c = line[i];
    if (c == '\\') {
      cur.push_back(c);
      if (i + 1 < n) cur.push_back(line[++i]);
      continue;
    }
    if (quote) {
      cur.push_back(c);
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      cur.push_back(c);
      continue;
    }
    bool doubled = i + 1 < n && line[i + 1] == c;
    // A single & is left in the segment, so that "&>" reaches DetectRedirect in one piece. For a
    // doubled operator the extra step skips its second character.
    if (c == ';' || c == '|' || (c == '&' && doubled)) {
      if (c != ';' && doubled) i++;
      segments.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!cur.empty()) segments.push_back(std::move(cur));
  return segments;
}

bool IsTokenStop(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '&' || c == ';' || c == '|' || c == '<' || c == '>';
}

// A redirection target or heredoc word starting at start, and the position
// after it.
std::pair<std::string, size_t> ReadToken(std::string_view s, size_t start) {
  if (start >= s.size()) return {"", start};
  std::string tok;
  size_t j = start;
  char q = s[start];
  if (q == '"' || q == '\'') {
    // Returns the text without its quotes and the position after the closing one: for "my file" in
    // double quotes, the inner text and 9. An unclosed quote runs to the end of the segment.
    for (j = start + 1; j < s.size() && s[j] != q; j++) {
      if (s[j] == '\\' && j + 1 < s.size()) j++;
      tok.push_back(s[j]);
    }
    if (j < s.size()) j++;
    return {tok, j};
  }
  while (j < s.size() && !IsTokenStop(s[j])) tok.push_back(s[j++]);
  return {tok, j};
}

std::string ReadHeredocMarker(std::string_view s, size_t start) {
  if (start >= s.size()) return "";
  char q = s[start];
  if (q == '"' || q == '\'') {
    // The quotes are dropped because the closing line of a heredoc carries the bare word, so 'EOF'
    // and EOF give the same marker.
    size_t end = s.find(q, start + 1);
    return std::string(s.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
  }
  size_t j = start;
  while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') j++;
  return std::string(s.substr(start, j - start));
}

// Length of the output redirection operator at i, 0 when there is none.
size_t DetectRedirect(std::string_view s, size_t i) {
  // Longer operators are tested before their own prefixes, so the length covers the whole
  // operator: 3 for "2>>", not 2.
  std::string_view rest = s.substr(i);
  if (rest.starts_with("&>>") || rest.starts_with("2>>")) return 3;
  if (rest.starts_with("&>") || rest.starts_with("2>") || rest.starts_with(">>")) return 2;
  if (rest.starts_with(">")) return 1;
  return 0;
}

size_t SkipBlanks(std::string_view s, size_t j) {
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) j++;
  return j;
}

struct Redirects {
  std::vector<std::string> targets;
  std::string command;
  std::string heredoc_marker;
};

// Splits a segment into redirection targets, heredoc marker and remaining command text: "cat a >
// out.txt" gives the target "out.txt" and the command "cat a ". Operators inside quotes are copied
// as plain text.
Redirects ExtractRedirects(std::string_view s) {
  Redirects r;
  char quote = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      r.command.push_back(c);
      if (i + 1 < s.size()) r.command.push_back(s[i + 1]);
      // After a trailing backslash this steps past the end, which the loop condition allows for.
      i += 2;
      continue;
    }
    if (quote) {
      r.command.push_back(c);
      if (c == quote) quote = 0;
      i++;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      r.command.push_back(c);
      i++;
      continue;
    }
    if (c == '<' && i + 1 < s.size() && s[i + 1] == '<') {
      size_t j = i + 2;
      if (j < s.size() && s[j] == '-') j++;
      j = SkipBlanks(s, j);
      r.heredoc_marker = ReadHeredocMarker(s, j);
      // The marker word is skipped here so that it doesn't become an operand, and scanning goes on
      // to any redirection after it.
      i = ReadToken(s, j).second;
      continue;
    }
    if (size_t len = DetectRedirect(s, i)) {
      auto [target, next] = ReadToken(s, SkipBlanks(s, i + len));
      // In "2>&1" the & ends the token at once, so the target is empty and nothing is recorded.
      if (!target.empty()) r.targets.push_back(std::move(target));
      i = next;
      continue;
    }
    r.command.push_back(c);
    i++;
  }
  return r;
}

bool IsNumeric(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Leading NAME=value assignments are passed over.
size_t FindCommandIndex(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w.find('=') == std::string::npos || w.starts_with("-") || w.starts_with("/") || w.starts_with(".")) return i;
  }
  // Only assignments were found; ReadSegment takes this index as "no command" and stops.
  return words.size();
}

std::string ExtractOutputFlag(const std::vector<std::string>& ops) {
  for (size_t i = 0; i < ops.size(); i++) {
    if (ops[i] == "-o" && i + 1 < ops.size()) return ops[i + 1];
    // Accepts the joined form, so "-oa.out" gives "a.out". A third character of '-' is refused,
    // which rules out "-o-".
    if (ops[i].size() > 2 && ops[i].starts_with("-o") && ops[i][2] != '-') return ops[i].substr(2);
  }
  return "";
}

std::vector<std::string> FilterArgs(const std::vector<std::string>& ops) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < ops.size(); i++) {
    const std::string& w = ops[i];
    if (w.starts_with("-")) {
      // The next word is this option's value, not an operand: "mkdir -m 755 d" keeps only "d".
      if (w == "-o" || w == "-t" || w == "-m") i++;
      continue;
    }
    // URLs, words that start with a shell variable and bare numbers are not usable as file paths.
    if (w.starts_with("http://") || w.starts_with("https://") || w.starts_with("$") || IsNumeric(w)) continue;
    kept.push_back(w);
  }
  return kept;
}

std::vector<std::string> ExtractCreatedPaths(std::string_view name, const std::vector<std::string>& ops) {
  std::vector<std::string> filtered = FilterArgs(ops);
  auto it = CreatedPathCommands().find(name);
  if (filtered.empty() || it == CreatedPathCommands().end()) return {};
  if (it->second == Operands::All) return filtered;
  // A destination needs a source before it, so a single operand yields nothing.
  if (filtered.size() < 2) return {};
  return {filtered.back()};
}

bool LooksLikeSedExpression(std::string_view w) {
  // A substitution or transliteration such as "s/a/b/": the command letter followed by a common
  // delimiter.
  if (w.size() >= 2 && (w[0] == 's' || w[0] == 'y') && std::string_view("/|:#,").find(w[1]) != std::string_view::npos) {
    return true;
  }
  if (w.starts_with("/")) {
    size_t second = w.find('/', 1);
    if (second != std::string_view::npos) {
      // Tells an address from an absolute path by what follows the second slash: "/foo/d" leaves
      // "d" and is an expression, "/etc/hosts" leaves "hosts" and is a path.
      std::string_view after = w.substr(second + 1);
      if (after.size() <= 1 && after.find('/') == std::string_view::npos) return true;
    }
  }
  if (w == "$") return true;
  // Line addresses such as "5" or "1,5".
  if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return (c >= '0' && c <= '9') || c == ','; })) {
    return true;
  }
  return w.size() == 1 && std::string_view("dpqGHNPx").find(w[0]) != std::string_view::npos;
}

std::vector<std::string> ExtractSedInPlacePaths(const std::vector<std::string>& ops) {
  bool in_place = std::any_of(ops.begin(), ops.end(), [](const std::string& w) { return w == "-i" || w.starts_with("-i."); });
  // Without -i, sed prints its result and leaves the operand files unchanged.
  if (!in_place) return {};
  std::vector<std::string> paths;
  for (size_t i = 0; i < ops.size(); i++) {
    const std::string& w = ops[i];
    if (w.starts_with("-")) {
      // The word after -e or -f is a script or a script file, not a file being edited.
      if (w == "-e" || w == "-f") i++;
      continue;
    }
    if (!LooksLikeSedExpression(w)) paths.push_back(w);
  }
  return paths;
}

void ReadSegment(std::string_view segment, std::string_view cwd, std::string_view root, Hints& hints,
                 std::string& heredoc) {
  Redirects r = ExtractRedirects(segment);
  // Assigned only when this segment opens a heredoc, so a later segment on the same line doesn't
  // erase the marker.
  if (!r.heredoc_marker.empty()) heredoc = r.heredoc_marker;
  // Targets are added before the command is looked at, so "> out" counts even with no command
  // words.
  for (const auto& t : r.targets) hints.Add(ResolvePath(t, cwd, root));
  std::vector<std::string> words = SplitCommandLine(r.command);
  if (words.empty()) return;
  size_t idx = FindCommandIndex(words);
  if (idx >= words.size()) return;
  std::string name = BaseName(words[idx]);
  std::vector<std::string> ops(words.begin() + static_cast<long>(idx) + 1, words.end());
  // An output flag is honoured for every command name and ends the search, so the other operands
  // are not added.
  if (std::string out = ExtractOutputFlag(ops); !out.empty()) {
    hints.Add(ResolvePath(out, cwd, root));
    return;
  }
  if (name == "sed") {
    for (const auto& p : ExtractSedInPlacePaths(ops)) hints.Add(ResolvePath(p, cwd, root));
    return;
  }
  for (const auto& p : ExtractCreatedPaths(name, ops)) hints.Add(ResolvePath(p, cwd, root));
}

}  // namespace

// With root "/r", "/r/a" becomes "a" and "/r" becomes ".". A path that is relative or outside the
// root comes back exactly as given, backslashes included.
std::string NormalizePath(std::string_view path, std::string_view root) {
  if (root.empty()) return std::string(path);
  std::string p = Slashes(path);
  std::string r = Slashes(root);
  // A root of "/" becomes empty here, and the next check then returns the path untouched.
  if (!r.empty() && r.back() == '/') r.pop_back();
  if (r.empty() || !RecordedAbs(p)) return std::string(path);
  if (p == r) return ".";
  // The slash test keeps "/r2/a" from being taken as lying under "/r".
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return p.substr(r.size() + 1);
  return std::string(path);
}

// Searches the caller's whole list, so hints gathered from several commands stay unique and keep
// their order.
void AddPathHint(std::vector<std::string>& hints, std::string hint) {
  if (std::find(hints.begin(), hints.end(), hint) == hints.end()) hints.push_back(std::move(hint));
}

void AddShellPathHints(std::vector<std::string>& hints, std::string_view command, std::string_view dir,
                       std::string_view root) {
  // Without a directory, relative paths are resolved against the root.
  for (std::string& h : ExtractShellPathHints(command, dir.empty() ? root : dir, root)) AddPathHint(hints, std::move(h));
}

std::vector<std::string> ExtractPatchPathHints(std::string_view patch, std::string_view root) {
  Hints hints;
  size_t start = 0;
  while (start <= patch.size()) {
    size_t nl = patch.find('\n', start);
    std::string_view line = patch.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Moving past size() ends the loop after a last line that has no newline.
    start = nl == std::string_view::npos ? patch.size() + 1 : nl + 1;
    line = core::TrimRightBytes(line, " \t\r\n");
    for (std::string_view prefix : kPatchFileHeaders) {
      if (!line.starts_with(prefix)) continue;
      std::string_view rest = core::TrimASCIISpace(line.substr(prefix.size()));
      if (!rest.empty()) hints.Add(NormalizePath(rest, root));
      break;
    }
  }
  return hints.Take();
}

std::vector<std::string> ExtractShellPathHints(std::string_view command, std::string_view cwd,
                                               std::string_view root) {
  if (command.empty()) return {};
  std::string text = encoding::ToValidUTF8(command);
  Hints hints;
  std::string heredoc;
  // The lines are views into text, which therefore has to stay unchanged throughout the loop.
  std::string_view all = text;
  size_t start = 0;
  while (start <= all.size()) {
    size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
    if (!heredoc.empty()) {
      // Trimming lets the indented closing word of a "<<-" heredoc match. If no line matches, the
      // rest of the command is skipped as body.
      if (core::TrimASCIISpace(line) == heredoc) heredoc.clear();
      continue;
    }
    // A marker found here takes effect from the next line, so in "cat <<EOF > a; touch b" both a
    // and b are still collected.
    for (const auto& segment : SplitOnShellOperators(line)) {
      if (core::TrimASCIISpace(segment).empty()) continue;
      ReadSegment(segment, cwd, root, hints, heredoc);
    }
  }
  return hints.Take();
}

}  // namespace vellumark::kit
