/*
 * Turns typed text into an FTS5 expression in stages: the text is cut at its double quotes, the
 * pieces are cut into tokens, and the tokens are put together again as quoted FTS5 strings. Decode
 * is the one place that reads code points; the loops built on it advance by the length it reports.
 * IsWordRune and IsSpaceRune then decide where a token or a word ends. No state is kept between
 * calls.
 */
#include "pkg/sessionindex/match.h"

#include <utf8proc.h>

namespace vellumark::sessionindex {

namespace {

// Decodes the code point at `i`; an invalid byte reads as U+FFFD, one byte
// long, which is neither a letter nor a space.
char32_t Decode(std::string_view s, size_t i, size_t& len) {
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // utf8proc_iterate returns a negative value for invalid UTF-8. Reporting a length of one even
  // then keeps the callers' loops moving, and reading resumes at the next byte.
  if (n <= 0 || cp < 0) {
    len = 1;
    return 0xFFFD;
  }
  len = static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

// Combining marks are not in the list, so a letter written as base plus accent ends its token at
// the accent, while the precomposed letter stays whole.
bool IsWordRune(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// U+0085 is listed by hand because its Unicode category is control, not separator. U+00A0 is
// listed because the cut at 0x100 comes before the category lookup.
bool IsSpaceRune(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (c < 0x100) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

// The results are views into `text`, which must outlive them. A `start` of npos means that no word
// is open.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = Decode(text, i, len);
    if (IsSpaceRune(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// One FTS5 string: the text in double quotes, inner quotes doubled. Tokens
// hold only letters and digits, so the doubling is a second line of defence.
void AppendFtsString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// tok1 + tok2 + ... + tokN*: a phrase whose last token is a prefix.
std::string PrefixTerm(const std::vector<std::string>& toks) {
  std::string t;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (i) t += " + ";
    AppendFtsString(t, toks[i]);
  }
  t += "*";
  return t;
}

std::string JoinSpace(const std::vector<std::string>& toks) {
  std::string t;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (i) t += " ";
    t += toks[i];
  }
  return t;
}

}  // namespace

bool QueryReady(std::string_view query) {
  int n = 0;
  for (size_t i = 0; i < query.size();) {
    size_t len = 0;
    // The count runs across separators, so "a b" is ready, and the scan stops at the second hit.
    if (IsWordRune(Decode(query, i, len)) && ++n >= 2) return true;
    i += len;
  }
  return false;
}

std::vector<std::string> FieldTokens(std::string_view word) {
  std::vector<std::string> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < word.size();) {
    size_t len = 0;
    bool w = IsWordRune(Decode(word, i, len));
    if (w && start == std::string_view::npos) start = i;
    if (!w && start != std::string_view::npos) {
      out.emplace_back(word.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.emplace_back(word.substr(start));
  return out;
}

std::vector<std::string> SegmentTokens(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : Fields(text)) {
    for (auto& t : FieldTokens(w)) out.push_back(std::move(t));
  }
  return out;
}

std::string FtsQuery(std::string_view query) {
  std::vector<std::string_view> parts;
  // Cutting at each quote puts quoted text at the odd indexes: a "b c" d gives [a ], [b c], [ d].
  // Adjacent or leading quotes give empty parts, which keep that parity right.
  for (size_t start = 0;;) {
    size_t q = query.find('"', start);
    if (q == std::string_view::npos) {
      parts.push_back(query.substr(start));
      break;
    }
    parts.push_back(query.substr(start, q - start));
    start = q + 1;
  }
  std::vector<std::string> terms;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool quoted = i % 2 == 1;
    if (!quoted) {
      for (auto w : Fields(parts[i])) {
        auto toks = FieldTokens(w);
        if (!toks.empty()) terms.push_back(PrefixTerm(toks));
      }
      continue;
    }
    auto toks = SegmentTokens(parts[i]);
    if (toks.empty()) continue;
    // A quoted part with another part after it had its closing quote. The last part at an odd
    // index had none, so its final word may still be being typed and is matched as a prefix.
    if (i + 1 < parts.size()) {
      std::string t;
      AppendFtsString(t, JoinSpace(toks));
      terms.push_back(std::move(t));
    } else {
      terms.push_back(PrefixTerm(toks));
    }
  }
  // FTS5 reads a space between phrases as an implicit AND.
  std::string out;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out += " ";
    out += terms[i];
  }
  return out;
}

}  // namespace vellumark::sessionindex
