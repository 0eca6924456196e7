/*
 * Reduces the different spellings of a location to plain paths, first by text alone and then by
 * asking the disk. CleanPath is the base of the text work: JoinPath ends in it, and AbsPath and
 * DirName rely on it. GetCanonicalPath builds on these, resolving links and then walking down from
 * "/" to take over the spelling each directory lists. The URI functions cut the text into parts
 * before they decode percent escapes, so an escaped separator cannot move a boundary. Parsing and
 * path failures come back as core::Result errors, while the WSL and override lookups log and
 * return an empty or false result. Nothing is cached between calls, so answers follow the working
 * directory, the environment and the disk.
 */
#include "pkg/kit/paths.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"

namespace vellumark::kit {

// ---- "~" expansion ----

namespace {

// The length of the "~" form the rule expands: 0 for none.
size_t TildeLength(std::string_view p, const TildeRule& r) {
  if (p.empty() || p[0] != '~') return 0;
  // The "||" binds tighter than "?:", so either flag is enough for a lone "~".
  if (p.size() == 1) return r.bare || r.any_name ? 1 : 0;
  // The 2 covers the separator as well, so the rest starts after it; a form of length 1 leaves the
  // rest right behind the "~".
  if (p[1] == '/' || (r.backslash && p[1] == '\\')) return 2;
  return r.any_name ? 1 : 0;
}

}  // namespace

// An empty HomeDir result means no home was found; turning it into an error spares callers the
// test for "".
core::Result<std::string> KnownHomeDir(std::string_view missing, core::HomeLookup how) {
  std::string home = HomeDir(how);
  if (home.empty()) return core::Error::New(std::string(missing));
  return home;
}

// Looks at the text alone. ExpandTilde can still return the path unchanged after a true here, when
// home is empty.
bool HasTilde(std::string_view path, const TildeRule& rule) { return TildeLength(path, rule) > 0; }

// With home /h, the default rule turns "~/a/../b" into /h/b, since the join cleans; keep_rest
// gives /h/a/../b.
std::string ExpandTilde(std::string_view path, std::string_view home, const TildeRule& rule) {
  const size_t n = TildeLength(path, rule);
  if (n == 0 || home.empty()) return std::string(path);
  // A lone "~" gives home exactly as passed in, without cleaning.
  if (path.size() == 1) return std::string(home);
  if (rule.keep_rest) return std::string(home).append(path.substr(1));
  // With any_name or skip_separators just the "~" is cut, even if a separator follows. "~/x" then
  // leaves "/x", and the doubled slash goes away when JoinPath cleans.
  std::string rest(path.substr(rule.any_name || rule.skip_separators ? 1 : n));
  if (rule.skip_separators) {
    // If nothing but separators is left, the search gives npos and erase clears the whole text, so
    // "~//" ends as home itself.
    rest.erase(0, rest.find_first_not_of("/\\"));
    if (rest.empty()) return std::string(home);
  }
  // Has to come before the join: "a\..\b" becomes "a/../b", whose ".." CleanPath can then resolve.
  if (rule.rest_slashes) std::replace(rest.begin(), rest.end(), '\\', '/');
  return JoinPath(home, rest);
}

// ---- Lexical helpers ----

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // index in out beyond which ".." may backtrack
  // The leading "/" is written at once and dotdot set past it, so no ".." can remove the root.
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    // Slashes are skipped here and written only in front of a following element, which drops
    // repeated and trailing ones.
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // A final "." was taken by the branch before, so reading path[r + 1] in this condition stays
      // inside the text.
      r += 2;
      // Removes the last element together with its slash: for "a/b/.." out is "a/b", w stops at
      // index 1 and out becomes "a". For a rooted path with nothing left to remove, the ".." is
      // dropped.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Moves the limit past the ".." just kept, so a further ".." is added rather than
        // cancelling it: "../.." stays as it is.
        dotdot = out.size();
      }
    } else {
      // No separator goes in front of the first element; for a rooted path the "/" already in out
      // serves as one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  // Reached when the elements cancel out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

// A leading slash in a later element does not start over: "/h" and "/x" give /h/x. All elements
// empty gives "", unlike CleanPath, which gives ".".
std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

// An empty path gives the working directory, because JoinPath skips empty elements.
core::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return NewOSError("getwd", "", errno);
  return JoinPath(buf, path);
}

// A given path is returned untouched: it is not cleaned, made absolute or checked for existence.
core::Result<std::string> ProjectOrWorkingDir(const std::string& project_path) {
  if (!project_path.empty()) return project_path;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return NewOSError("getwd", "", errno).Wrap("failed to get current working directory");
  return std::string(buf);
}

// Trailing slashes do not count as an element, so "/a/b//" gives "b" and "///" gives "/".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

// The cut keeps the slash so that "/a" gives "/" instead of an empty text. A trailing slash does
// count here: "a/b/" gives "a/b".
std::string DirName(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, i + 1));
}

namespace {

// Decodes one code point; invalid bytes read as U+FFFD of width 1.
int32_t NextRune(std::string_view s, size_t& i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Moving on by one byte keeps the loop in EqualFold advancing over malformed text. Since bad
  // bytes read alike, two different ones compare as equal.
  if (n <= 0) {
    i++;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n);
  return cp;
}

}  // namespace

// Compares code point by code point, so the byte lengths may differ between equal texts and cannot
// serve as a shortcut. One letter does not match two: "ß" is not equal to "ss".
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int32_t ra = NextRune(a, i);
    int32_t rb = NextRune(b, j);
    if (ra == rb) continue;
    if (utf8proc_tolower(ra) == utf8proc_tolower(rb)) continue;
    // Some pairs meet only in upper case: the long s (U+017F) is its own lower case, yet it shares
    // "S" with "s".
    if (utf8proc_toupper(ra) == utf8proc_toupper(rb)) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

// ---- Canonical paths ----

namespace {

// Finishes a walk that cannot go on: the parts from first onwards are added in the spelling given,
// as no listing is there to correct them.
std::string AppendRemainingParts(std::string base, const std::vector<std::string>& parts, size_t first) {
  for (size_t i = first; i < parts.size(); i++) {
    if (parts[i].empty()) continue;
    base = JoinPath(base, parts[i]);
  }
  return base;
}

// The entry spelled exactly like name, else the first entry (in directory
// order) equal to it under case folding.
std::pair<std::string, bool> MatchDirEntry(const std::vector<DirEntry>& entries, const std::string& name) {
  // The exact pass runs first because a case-sensitive directory can hold both "Foo" and "foo"; a
  // single folding pass would take whichever is listed first.
  for (const auto& e : entries) {
    if (e.name == name) return {e.name, true};
  }
  for (const auto& e : entries) {
    if (EqualFold(e.name, name)) return {e.name, true};
  }
  return {"", false};
}

// Empty pieces are kept, so "/a/b" gives "", "a" and "b". The loop runs to i == p.size() to emit
// the last piece, which has no slash after it.
std::vector<std::string> SplitSlash(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); i++) {
    if (i == p.size() || p[i] == '/') {
      out.emplace_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// An empty path cleans to "." and so gives the canonical working directory.
core::Result<std::string> GetCanonicalPath(std::string_view path) {
  auto abs = AbsPath(CleanPath(path));
  if (!abs.ok()) return abs.error();
  std::string current = *abs;
  // realpath needs the whole path to exist. If /home/u/proj is really listed as Proj on a
  // case-sensitive disk, it fails, and the walk below still corrects the name. The buffer it
  // returns is allocated and has to be freed here.
  if (char* real = realpath(current.c_str(), nullptr)) {
    current = real;
    free(real);
  } else {
    log::Debug("GetCanonicalPath: symlink resolution failed, using original path",
               {{"path", current}, {"error", NewOSError("lstat", current, errno)}});
  }

  std::vector<std::string> parts = SplitSlash(current);
  // Through the walk, built holds components already matched, spelled as listed, so it can be
  // opened to look up the next one.
  std::string built = "/";
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i].empty()) continue;
    auto listed = ReadDirEntries(built, DirOrder::kListed);
    if (!listed) {
      // A folder that cannot be opened ends the walk; one that fails part way is an error.
      const OSError* os = listed.error().As<OSError>();
      if (os && os->Op == "open") return AppendRemainingParts(built, parts, i);
      return listed.error();
    }
    auto [matched, found] = MatchDirEntry(*listed, parts[i]);
    // Stops at the first missing name, since nothing below it can be listed; this makes paths yet
    // to be created acceptable input.
    if (!found) return AppendRemainingParts(built, parts, i);
    built = JoinPath(built, matched);
  }
  return built;
}

std::string CanonicalizePathOrClean(std::string_view path) {
  const char* ws = " \t\r\n\f\v";
  size_t b = path.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = path.find_last_not_of(ws);
  std::string_view trimmed = path.substr(b, e - b + 1);
  // Each fallback asks for less: the first lists directories, the second needs at most the working
  // directory, and the last is text work that cannot fail.
  if (auto c = GetCanonicalPath(trimmed); c.ok()) return *c;
  if (auto a = AbsPath(trimmed); a.ok()) return *a;
  return CleanPath(trimmed);
}

// ---- URIs ----

namespace {

// Returns -1 for a character that is no hexadecimal digit; callers test for it before combining
// two values.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Plain ASCII ranges, so neither the locale nor a negative char value matters.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Decodes once: "%2541" gives "%41", not "A".
core::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The length test comes first and guards the two reads after it: "%4" at the end of the text
    // is refused without looking past it.
    if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return core::Error::New("invalid URL escape " + encoding::Quote(bad));
    }
    // For "%41" this is 4 * 16 + 1 = 65, the letter "A"; the loop's own step then moves past the
    // last digit.
    out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
    i += 2;
  }
  return out;
}

core::Result<URLParts> ParseURL(std::string_view raw, const URLParseOptions& opts) {
  auto fail = [&](const std::string& why) {
    return core::Error::New("parse " + encoding::Quote(raw) + ": " + why);
  };
  // The bytes are read as unsigned so that UTF-8 bytes of 0x80 and above pass; as negative chars
  // they would fall below 0x20. The check precedes the cuts, so it covers query and fragment too.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  URLParts u;
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit or one of these signs, so the text is taken as having
      // none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      // The break below has to follow, since i no longer fits the shortened rest.
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!u.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    return u;  // opaque form such as "file:x": no host, no path
  }
  if (u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    size_t slash = rest.find('/');
    // Reached for text such as "1a:b/c", where the scan found no scheme. A colon after the first
    // slash is accepted; without a slash the whole text is the first segment.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  bool authority = rest.starts_with("//") &&
                   (!opts.triple_slash_is_path || !u.scheme.empty() || !rest.starts_with("///"));
  if (authority) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    // The last "@" ends the user information, so "user@host:22" leaves "host:22".
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    if (opts.check_port) {
      // A port must be digits; "[...]" is an IPv6 literal whose colons are its own.
      size_t bracket = auth.rfind(']');
      size_t colon = auth.rfind(':');
      // In "[::1]" the last colon lies before the bracket and starts no port; in "[::1]:80" it
      // lies after it. An empty port, as in "host:", passes the digit test.
      if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        std::string_view port = auth.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return fail("invalid port " + encoding::Quote(auth.substr(colon)) + " after host");
        }
      }
    }
    auto host = PercentDecode(auth);
    if (!host.ok()) return fail(host.error().Text());
    u.host = std::string(auth);
  }
  // Decoding comes after the cuts, so "%3F" or "%23" in a path becomes a plain "?" or "#" and ends
  // nothing.
  auto path = PercentDecode(rest);
  if (!path.ok()) return fail(path.error().Text());
  u.path = std::move(*path);
  return u;
}

core::Result<std::string> FileURIToPath(std::string_view uri) {
  auto parsed = ParseURL(uri, {.triple_slash_is_path = true});
  if (!parsed.ok()) return parsed.error().Wrap("failed to parse URI");
  URLParts u = std::move(*parsed);
  // Schemes compare without case; the host is compared decoded. The parser
  // has already checked that the host's escapes decode.
  u.scheme = core::ASCIILower(u.scheme);
  u.host = *PercentDecode(u.host);
  if (!u.scheme.empty() && u.scheme != "file") {
    return core::Error::New("unsupported URI scheme " + encoding::Quote(u.scheme) + ": " + std::string(uri));
  }
  std::string host = core::ASCIILower(u.host);
  if (host == "wsl.localhost" || host.starts_with("wsl$")) {
    // The first path component is the distribution: in "/distro/home/u" the search from index 1
    // finds the slash at 7, leaving "/home/u". "/distro" alone has no second slash and is refused.
    size_t idx = u.path.size() > 1 ? u.path.find('/', 1) : std::string::npos;
    if (idx == std::string::npos) return core::Error::New("malformed WSL URI path: " + std::string(uri));
    std::string path = u.path.substr(idx);
    log::Debug("Converted WSL file URI to path", {{"uri", uri}, {"path", path}});
    return path;
  }
  return u.path;
}

// The prefix may be absent, so "wsl+name/home/u" is read like the full URI.
core::Result<std::string> ParseVSCodeRemoteURI(std::string_view uri) {
  std::string_view rest = uri;
  constexpr std::string_view kPrefix = "vscode-remote://";
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return core::Error::New("malformed vscode-remote URI (no path): " + std::string(uri));
  }
  std::string_view raw_authority = rest.substr(0, slash);
  auto decoded = PercentDecode(raw_authority);
  // An authority that does not decode is used as written, whereas a bad escape in the path is an
  // error. Decoding lets "wsl%2Bname" count as "wsl+name".
  std::string authority = decoded.ok() ? *decoded : std::string(raw_authority);
  std::string kind = core::ASCIILower(authority);
  bool supported = false;
  for (std::string_view k : {"wsl", "ssh-remote", "tunnel", "dev-container"}) {
    // The kind must be the whole authority or end at a "+": "wsl+name" passes and "wslname" does
    // not. The size test keeps the index in range.
    if (kind == k || (kind.starts_with(k) && kind.size() > k.size() && kind[k.size()] == '+')) {
      supported = true;
      break;
    }
  }
  if (!supported) {
    return core::Error::New("unsupported vscode-remote host " + encoding::Quote(authority) + ": " +
                            std::string(uri));
  }
  auto path = PercentDecode(rest.substr(slash));
  if (!path.ok()) return path.error().Wrap("failed to decode vscode-remote URI path");
  const char* msg = "Converted vscode-remote WSL URI to path";
  // The kind affects the log text alone; the path is returned the same way for all four. Testing
  // the prefix is enough, as unsupported kinds have returned by now.
  if (kind.starts_with("ssh-remote")) {
    msg = "Converted vscode-remote SSH URI to path";
  } else if (kind.starts_with("tunnel")) {
    msg = "Converted vscode-remote tunnel URI to path";
  } else if (kind.starts_with("dev-container")) {
    msg = "Converted vscode-remote dev container URI to path";
  }
  log::Debug(msg, {{"uri", uri}, {"path", *path}});
  return *path;
}

// The test stops before the "+", so the authority needs no decoding. WSL URIs give false.
bool IsRemoteURIRequiringBasenameMatch(std::string_view uri) {
  std::string l = core::ASCIILower(uri);
  return l.starts_with("vscode-remote://ssh-remote") || l.starts_with("vscode-remote://tunnel") ||
         l.starts_with("vscode-remote://dev-container");
}

// ---- WSL and user-data directories ----

bool IsWSL(const std::string& proc_version) {
  std::ifstream in(proc_version, std::ios::binary);
  // A file that cannot be opened or read counts as not running under WSL.
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  std::string text = core::ASCIILower(ss.str());
  return text.find("microsoft") != std::string::npos || text.find("wsl") != std::string::npos;
}

std::string FindWindowsAppDataPathFromWSL(const std::vector<std::string>& components, const std::string& users_dir) {
  auto users = ListDirNames(users_dir);
  if (!users) {
    log::Debug("Could not read Windows Users directory from WSL", {{"path", users_dir}, {"error", users.error()}});
    return "";
  }
  std::vector<std::string_view> rest;
  for (const auto& c : components) rest.push_back(c);
  for (const auto& user : *users) {
    if (user == "Public" || user == "Default" || user == "All Users") continue;
    struct stat st;
    std::string user_dir = JoinPath(users_dir, user);
    // stat follows symbolic links, so a link to a folder counts as a user folder, while plain
    // files are passed over.
    if (stat(user_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // These are views: user_dir has to outlive elems, and rest points into components.
    std::vector<std::string_view> elems = {user_dir, "AppData", "Roaming"};
    elems.insert(elems.end(), rest.begin(), rest.end());
    std::string candidate = JoinPath(elems);
    if (stat(candidate.c_str(), &st) == 0) {
      log::Debug("Found path on Windows filesystem from WSL", {{"path", candidate}, {"windowsUser", user}});
      return candidate;
    }
  }
  log::Debug("Path not found in any Windows user profile from WSL", {{"elem", JoinPath(rest)}});
  return "";
}

std::pair<std::string, bool> ResolveUserDataDirOverride(const std::string& override_dir,
                                                        const std::string& provider_id,
                                                        const std::vector<std::string>& components) {
  if (override_dir.empty()) return {"", false};
  std::vector<std::string_view> elems = {override_dir};
  for (const auto& c : components) elems.push_back(c);
  std::string candidate = JoinPath(elems);
  struct stat st;
  if (stat(candidate.c_str(), &st) == 0) {
    log::Debug("Using --user-data-dir override", {{"provider", provider_id}, {"path", candidate}});
    return {candidate, true};
  }
  // errno is saved before the logging and string building below, which may change it.
  int err = errno;
  // Failures other than a missing path, such as denied access, keep the override, so the caller
  // does not silently read the default location instead.
  if (err != ENOENT) {
    log::Warn("Cannot access --user-data-dir override",
              {{"provider", provider_id}, {"path", candidate}, {"error", NewOSError("stat", candidate, err)}});
    return {candidate, true};
  }
  log::Warn("--user-data-dir override path missing; falling back to OS default",
            {{"provider", provider_id}, {"override", override_dir}, {"candidate", candidate}});
  return {"", false};
}

}  // namespace vellumark::kit
