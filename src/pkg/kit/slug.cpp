/*
 * Derives two names from a message: a slug for file names and a title for display. The slug runs
 * the message through the optional filter, drops XML elements and a leading heading mark, folds
 * what is left to ASCII words and joins the first four with dashes. The title takes the same
 * element removal but keeps case, accents and punctuation, and is cut by code points. For a
 * session, the title's text comes from the first user message that has any. The state shared
 * between threads is the filter pointer and the compiled patterns.
 */
#include "pkg/kit/slug.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"

namespace vellumark::kit {
namespace {

// Compiled once, on first use (not at start: most commands never make a
// slug), read-only afterwards; RE2's \s is blank, tab, line feed, form feed
// and carriage return only.
const RE2& HeadingRE() {
  // The white space after the hashes is required, so "#tag" is not a heading; nor is "####### x",
  // where a seventh hash stands where the blank must be.
  static const RE2 re("^#{1,6}\\s+");
  return re;
}
const RE2& XMLElementRE() {
  // (?s) lets an element span lines. RE2 has no backreferences, so the closing name is not
  // compared with the opening one: "<x>1</y>" goes as a whole.
  static const RE2 re(
      "(?s)<[a-zA-Z_][a-zA-Z0-9_-]*(?:\\s[^>]*)?>.*?</[a-zA-Z_][a-zA-Z0-9_-]*>|<[a-zA-Z_][a-zA-Z0-9_-]*(?:\\s[^>]*)?/>");
  return re;
}
const RE2& SpaceRunRE() {
  static const RE2 re("\\s+");
  return re;
}
// Decodes one code point; invalid bytes decode as U+FFFD of length 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  // Needs i < s.size(). Each path sets len to at least 1, so loops that step by it come to an end.
  if (static_cast<unsigned char>(s[i]) < 0x80) {
    len = 1;
    return static_cast<unsigned char>(s[i]);
  }
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    len = 1;
    return 0xFFFD;
  }
  len = static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

// utf8proc_map fails on malformed input, and MapUTF8 then hands its text back unchanged, so text
// is repaired before accents are removed.
std::string ValidUTF8(std::string_view s) {
  if (encoding::IsValidUTF8(s)) return std::string(s);
  return encoding::ToValidUTF8(s);
}

// Applies one utf8proc mapping (decomposition or composition) to valid UTF-8.
std::string MapUTF8(const std::string& s, int options) {
  // utf8proc_map allocates the result with malloc, hence the free on both paths. Neither caller
  // passes UTF8PROC_NULLTERM, so the length bounds the text and a NUL byte does not end it.
  utf8proc_uint8_t* dst = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &dst, static_cast<utf8proc_option_t>(options));
  if (n < 0 || !dst) {
    std::free(dst);
    return s;
  }
  std::string out(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  std::free(dst);
  return out;
}

// Canonical decomposition, removal of nonspacing marks, canonical composition.
std::string StripAccents(const std::string& text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return text;
  std::string decomposed = MapUTF8(text, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
  std::string kept;
  kept.reserve(decomposed.size());
  for (size_t i = 0; i < decomposed.size();) {
    size_t len;
    char32_t c = DecodeRune(decomposed, i, len);
    // Decomposition has turned "é" into "e" and U+0301, and the mark is dropped here. "ß" has no
    // canonical decomposition and stays; the slug later turns it into a blank.
    if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) != UTF8PROC_CATEGORY_MN) {
      kept.append(decomposed, i, len);
    }
    i += len;
  }
  return MapUTF8(kept, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

// The same characters as RE2's \s. A vertical tab or no-break space therefore counts as other text
// in the slug, and becomes a blank there.
bool IsPatternSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero width space just past this range, does not count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The views point into s, so its bytes must outlive them. field_start is npos between fields,
// which is how a run of spaces yields no empty field.
std::vector<std::string_view> SplitUnicodeFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, field_start = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    char32_t c = DecodeRune(s, i, len);
    if (IsUnicodeSpace(c)) {
      if (field_start != std::string_view::npos) {
        out.push_back(s.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = i;
    }
    i += len;
  }
  if (field_start != std::string_view::npos) out.push_back(s.substr(field_start));
  return out;
}

// Trims first because the pattern is anchored to the start, and again behind the mark. A lone "# "
// is trimmed to "#", no longer matches, and stays.
std::string StripMarkdownHeading(std::string_view text) {
  std::string t(core::TrimUnicodeSpace(text));
  re2::StringPiece in(t);
  if (RE2::Consume(&in, HeadingRE())) {
    return std::string(core::TrimUnicodeSpace(std::string_view(in.data(), in.size())));
  }
  return t;
}

std::string StripXMLTags(std::string_view text) {
  std::string t = ValidUTF8(text);
  // A blank rather than nothing keeps the words on both sides apart: "a<x>1</x>b" becomes "a b".
  RE2::GlobalReplace(&t, XMLElementRE(), " ");
  std::string trimmed(core::TrimUnicodeSpace(t));
  // Unicode spaces inside the text survive this step; GenerateReadableName collapses them by
  // splitting.
  RE2::GlobalReplace(&trimmed, SpaceRunRE(), " ");
  return trimmed;
}

std::vector<std::string> ExtractWordsFromMessage(std::string_view text, size_t max_words) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  const std::string base = ValidUTF8(StripMarkdownHeading(text));

  // Lower-casing, the replacements of "@", "&" and "#", and the collapse of
  // every other run of characters outside a-z, 0-9 and white space into one
  // blank, in one pass: what is left is ASCII.
  //
  // Only the first words are kept, and a first message can be a pasted log
  // of megabytes: the text is taken in pieces, each ending right after an
  // ASCII blank, until that many words have ended. Accent removal works on
  // each piece alone with the same result, since a blank is a starter that
  // combines with nothing on either side.
  constexpr size_t kPieceBytes = 64;
  std::string cleaned;
  // Kept across pieces, so a run that crosses an edge still gives one blank.
  bool in_run = false;
  bool in_word = false;  // the last byte of `cleaned` is a-z or 0-9
  size_t ended = 0;      // words of `cleaned` a blank has ended
  // Scans just the bytes added since `from`, with in_word carrying the state over. For "bob@" the
  // replacement " at " ends "bob" with its first blank and "at" with its last, so ended rises by
  // 2.
  auto count_ended = [&](size_t from) {
    for (size_t k = from; k < cleaned.size(); ++k) {
      const char b = cleaned[k];
      const bool word = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
      if (in_word && !word) ++ended;
      in_word = word;
    }
  };
  for (size_t pos = 0; pos < base.size() && ended < max_words;) {
    size_t end = base.size();
    // The search starts 64 bytes in, so a piece before the last holds at least 65 bytes. With no
    // blank left the rest is one piece, which keeps a word, and a letter with its marks, whole.
    if (base.size() - pos > kPieceBytes) {
      const size_t blank = base.find_first_of(" \t\n\r\f", pos + kPieceBytes);
      if (blank != std::string::npos) end = blank + 1;
    }
    const std::string t = StripAccents(base.substr(pos, end - pos));
    pos = end;
    for (size_t i = 0; i < t.size() && ended < max_words;) {
      size_t len;
      char32_t c = DecodeRune(t, i, len);
      i += len;
      if (c >= 0x80) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      const char* replacement = nullptr;
      if (c == '@') replacement = " at ";
      if (c == '&') replacement = " and ";
      if (c == '#') replacement = " hash ";
      const size_t before = cleaned.size();
      if (replacement) {
        cleaned += replacement;
        in_run = false;
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || IsPatternSpace(c)) {
        cleaned.push_back(static_cast<char>(c));
        in_run = false;
      } else if (!in_run) {
        cleaned.push_back(' ');
        in_run = true;
      }
      count_ended(before);
    }
  }
  // One replacement can end two words at once, so cleaned may hold more than max_words. A last
  // word with no blank behind it is picked up here too.
  for (std::string_view w : SplitUnicodeFields(cleaned)) {
    if (words.size() >= max_words) break;
    words.emplace_back(w);
  }
  return words;
}

// Words may hold capitals and dashes or be empty: {"-A", "", "b--", "c"} joins to "-A--b---c",
// collapses to "-a-b-c" and is trimmed to "a-b-c".
std::string GenerateFilenameFromWords(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  std::string s;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) s.push_back('-');
    s += words[i];
  }
  for (auto& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string collapsed;
  collapsed.reserve(s.size());
  for (char ch : s) {
    if (ch == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed.push_back(ch);
  }
  size_t b = collapsed.find_first_not_of('-');
  // Nothing but dashes: substr from npos would throw.
  if (b == std::string::npos) return {};
  size_t e = collapsed.find_last_not_of('-');
  return collapsed.substr(b, e - b + 1);
}

namespace {
// Atomic so that setting the filter does not race with threads making slugs; null means no filter.
// The function set here may be called from several threads at once.
std::atomic<SlugTextFilter> g_slug_filter{nullptr};
}  // namespace

void SetSlugTextFilter(SlugTextFilter filter) { g_slug_filter.store(filter); }

std::string GenerateFilenameFromUserMessage(std::string_view message) {
  // Loaded once, so the pointer tested is the pointer called. The filter sees the raw message,
  // before tags are removed.
  if (SlugTextFilter filter = g_slug_filter.load(std::memory_order_relaxed)) {
    return GenerateFilenameFromWords(ExtractWordsFromMessage(StripXMLTags(filter(message)), 4));
  }
  return GenerateFilenameFromWords(ExtractWordsFromMessage(StripXMLTags(message), 4));
}

std::string GenerateReadableName(std::string_view message) {
  if (message.empty()) return {};
  std::string stripped = StripXMLTags(message);
  if (stripped.empty()) return {};
  std::string joined;
  joined.reserve(stripped.size());
  for (std::string_view f : SplitUnicodeFields(stripped)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(f);
  }
  constexpr size_t kMax = 100;
  if (encoding::RuneCount(joined) <= kMax) return joined;
  std::string head = encoding::TruncateRunes(joined, kMax);
  // The fields were joined with ' ', so this finds the last word boundary and drops what follows
  // it. Text without a blank keeps all 100 code points; the dots come on top of the limit.
  if (size_t blank = head.rfind(' '); blank != std::string::npos) head.resize(blank);
  head += "...";
  return head;
}

std::string FirstUserMessageText(const spi::schema::SessionData* session) {
  if (!session || !session->Exchanges) return {};
  for (const auto& ex : *session->Exchanges) {
    // A marker of another type, such as the string "true", does not skip the exchange.
    const encoding::Value* opened = ex.Metadata.Find("openedByVellumark");
    if (opened && opened->IsBool() && opened->AsBool()) continue;
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) {
      if (m.Role != "user") continue;
      std::string text;
      for (const auto& p : m.Content) {
        // Parts join with nothing between them: "foo" and "bar" give "foobar".
        if (p.Type == "text") text += p.Text;
      }
      std::string_view trimmed = core::TrimUnicodeSpace(text);
      // A blank message gives way to the next one. The copy is needed because trimmed views text,
      // which ends with this iteration.
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return {};
}

std::string ReadableTitleFromSessionData(const spi::schema::SessionData* session) {
  return GenerateReadableName(FirstUserMessageText(session));
}

}  // namespace vellumark::kit
