/*
 * Matches names against shell-style patterns and lists the files that fit. MatchPattern cuts a
 * pattern into chunks with ScanChunk, each an optional star followed by text without one, and lets
 * MatchChunk fit them to the name from left to right. GlobIn hands its pattern to GlobRel, which
 * resolves the directory part first, by recursion when that part has wildcards, and then has
 * GlobLevel filter each directory's entries through MatchPattern. Malformed patterns are reported
 * as ErrBadPattern, while directories that cannot be read just add nothing.
 */
#include "pkg/kit/glob.h"

#include <dirent.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>

#include "pkg/kit/paths.h"

namespace vellumark::kit {

// The error is built on the first call and shared by later ones.
const core::Error& ErrBadPattern() {
  static const core::Error e = core::Error::New("syntax error in pattern");
  return e;
}

namespace {

// One code point; an invalid byte reads as U+FFFD of width 1 and is flagged.
int32_t DecodeRune(std::string_view s, size_t& width, bool& invalid) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // Zero means empty input and a negative result means invalid UTF-8. The width is 1 even for
  // empty input, so callers must check that s is not empty before they drop width bytes.
  invalid = n <= 0;
  width = invalid ? 1 : static_cast<size_t>(n);
  return invalid ? 0xFFFD : cp;
}

// Splits off the next chunk: leading stars, then text up to the next star
// outside a class.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    // Several stars in a row collapse into one.
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      // Skipping the escaped character keeps "\*" inside the chunk. A backslash at the very end
      // stays in it too, for MatchChunk to reject.
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  // For "*.c*x" star is true, chunk is ".c" and "*x" remains for the next call.
  chunk = pattern.substr(0, i);
  pattern = pattern.substr(i);
}

// One (possibly escaped) class character.
bool GetEsc(std::string_view& chunk, int32_t& r) {
  // A bare "-" or "]" cannot stand for itself in a class; it has to be escaped.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  size_t w;
  bool invalid;
  r = DecodeRune(chunk, w, invalid);
  chunk.remove_prefix(w);
  // A class still needs its closing "]", so running out of text here is an error. Callers rely on
  // this when they read chunk[0] after a success.
  return !invalid && !chunk.empty();
}

enum class ChunkResult { Match, NoMatch, Bad };

// Matches chunk at the start of s; on a match, rest is what is left of s.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  // After a mismatch the loop keeps reading the chunk, without touching s any more, so that a
  // syntax error further on is still found.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      int32_t r = 0;
      if (!failed) {
        size_t w;
        bool invalid;
        r = DecodeRune(s, w, invalid);
        s.remove_prefix(w);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      for (;;) {
        // The class closes only after at least one entry; in "[]" the bracket goes to GetEsc,
        // which refuses it.
        if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        int32_t lo, hi;
        if (!GetEsc(chunk, lo)) return ChunkResult::Bad;
        hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          if (!GetEsc(chunk, hi)) return ChunkResult::Bad;
        }
        // In "[a-c]" lo is 97 and hi is 99, so "b" (98) fits; a single character has lo equal to
        // hi.
        if (lo <= r && r <= hi) match = true;
        nrange++;
      }
      // Fails for a plain class that lacks the character and for a negated one that has it.
      if (match == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        size_t w;
        bool invalid;
        DecodeRune(s, w, invalid);
        s.remove_prefix(w);
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::Bad;
      }
      if (!failed) {
        // Literals are compared byte by byte, which is enough for UTF-8 because equal characters
        // have equal bytes.
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return ChunkResult::NoMatch;
  rest = s;
  return ChunkResult::Match;
}

bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

core::Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view rest;
    ChunkResult res = MatchChunk(chunk, name, rest);
    // When the pattern is used up, the name must be too; otherwise the star below may still find a
    // later place for the chunk.
    if (res == ChunkResult::Match && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (res == ChunkResult::Bad) return ErrBadPattern();
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        // The star takes the first i + 1 bytes of name; taking none was tried above. The loop
        // condition keeps it from crossing a "/".
        res = MatchChunk(chunk, name.substr(i + 1), rest);
        if (res == ChunkResult::Match) {
          // For "*b" and "abb" the first fit leaves "b" over, so the search moves on to the last
          // "b", which leaves nothing.
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          advanced = true;
          break;
        }
        if (res == ChunkResult::Bad) return ErrBadPattern();
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      ScanChunk(pattern, star, chunk);
      std::string_view ignored;
      if (MatchChunk(chunk, "", ignored) == ChunkResult::Bad) return ErrBadPattern();
    }
    return false;
  }
  return name.empty();
}

namespace {

// Appends to out the entries of base/rel_dir matching pattern (one level),
// as paths relative to base.
core::Error GlobLevel(const std::string& base, const std::string& rel_dir, std::string_view pattern,
                      std::vector<std::string>& out) {
  std::string dir = rel_dir.empty() ? base : JoinPath(base, rel_dir);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  std::vector<std::string> names;
  while (struct dirent* ent = readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  closedir(d);
  // readdir gives no particular order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto m = MatchPattern(pattern, n);
    if (!m.ok()) return m.error();
    if (*m) out.push_back(rel_dir.empty() ? n : rel_dir + "/" + n);
  }
  return {};
}

core::Error GlobRel(const std::string& base, std::string_view pattern, std::vector<std::string>& out, int depth) {
  if (depth > 10000) return ErrBadPattern();
  // Matching the empty name checks the syntax of the whole pattern up front. Otherwise a malformed
  // one would go unnoticed when there are no entries to compare it with.
  if (auto m = MatchPattern(pattern, ""); !m.ok()) return m.error();
  if (!HasMeta(pattern)) {
    struct stat st;
    std::string full = JoinPath(base, pattern);
    if (lstat(full.c_str(), &st) == 0) out.emplace_back(pattern);
    return {};
  }
  size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : pattern.substr(0, slash);
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (!HasMeta(dir)) return GlobLevel(base, std::string(dir), file, out);
  std::vector<std::string> dirs;
  if (core::Error e = GlobRel(base, dir, dirs, depth + 1)) return e;
  for (const auto& d : dirs) {
    // Matches in dirs may be plain files; GlobLevel skips those.
    if (core::Error e = GlobLevel(base, d, file, out)) return e;
  }
  return {};
}

}  // namespace

core::Result<std::vector<std::string>> GlobIn(const std::string& dir, std::string_view pattern) {
  std::vector<std::string> rel;
  if (core::Error e = GlobRel(dir, pattern, rel, 0)) return e;
  std::vector<std::string> out;
  out.reserve(rel.size());
  // Joining dir only now keeps wildcard characters in dir itself from being read as part of the
  // pattern.
  for (const auto& r : rel) out.push_back(JoinPath(dir, r));
  return out;
}

}  // namespace vellumark::kit
