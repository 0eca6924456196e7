#include "pkg/redact/shape.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "pkg/core/strings.h"

namespace vellumark::redact {

double ShannonEntropy(std::string_view s) {
  if (s.empty()) return 0;
  size_t counts[256] = {};
  for (unsigned char c : s) counts[c]++;
  double h = 0;
  const double n = static_cast<double>(s.size());
  for (size_t c : counts) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

bool HasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}
bool HasAlpha(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c); });
}
bool HasUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isupper(c); });
}
bool HasLower(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::islower(c); });
}

// Credentials printed in public documentation and SDK examples (a reader
// pastes them from there; they open nothing). Matched as substrings, so a
// token that carries one of them whole is the example too.
bool IsPublishedExample(std::string_view v) {
  // Split so that this file does not itself look like it holds credentials.
  static const char* const kExamples[] = {
      // payment SDK quick starts
      "sk_test_" "4eC39HqLyjWDarjtT1zdp7dc", "sk_test_" "BQokikJOvBiI2HlWgH4olfQ2", "sk_test_" "26PHem9AhJZvU623DfE1x4sd",
      // the debugger's sample token (its signature and its payload) and the
      // token of the web token specification
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_" "adQssw5c", "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwi",
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_" "wW1gFWFOEjXk",
      // the local storage emulator's well-known account key
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/" "K1SZFPTOtr/KBHBeksoGMGw==",
      // bot and chat platform guides
      "110201543:" "AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw", "123456:" "ABC-DEF1234ghIkl-zyx57W2v1u123ew11",
      "xoxb-" "17653672481-19874698323-pdFZKVeTuE8sk7oOcBrzbqgy",
      "MTk4NjIyNDgzNDcxOTI1MjQ4" ".Cl2FMQ.ZnCjm1XVW7vRze4b7Cq4se7kKWs",
      // maps guide
      "AIza" "SyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe",
      // code host and mail service guides
      "ghp_" "16C7e42F292c6912E7710c838347Ae178B4a", "key-" "3ax6xnjp29jd6fds4gc373sgvjxteol0",
      // password manager guide; "Aladdin:open sesame" of the HTTP Basic specification
      "A3-" "ASWWYB-798JRY-LJVD4-23DC2-86TVM-H43EB", "QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
  };
  for (const char* e : kExamples) {
    if (v.find(e) != std::string_view::npos) return true;
  }
  return false;
}

// Text that says it stands for a secret: template fill (xxxxx, *****),
// variables and tags, and the words of templates (none shorter than five
// letters, which a random token holds too often).
bool IsTemplate(std::string_view v) {
  if (v.empty()) return true;
  switch (v.front()) {
    case '$': case '%': case '{': case '<': case '*': case '[': case '#': case '&':
      return true;
    default:
      break;
  }
  const std::string l = core::ASCIILower(v);
  static const char* const kWords[] = {
      "example", "xxxxx", "*****", "your_", "your-", "yourkey", "yourtoken", "yoursecret",
      "placeholder", "redacted", "changeme", "change_me", "change-me", "dummy", "sample",
      "${", "{{", "...", "<", ">", "replace_me", "replace-me", "insert_",
      "your_api", "yourapi", "notreal", "not_real", "not-real", "foobar",
  };
  for (const char* w : kWords) {
    if (l.find(w) != std::string::npos) return true;
  }
  return false;
}

// Values that documentation, templates and examples use instead of secrets:
// templates, published examples and values filled in by hand.
bool IsPlaceholder(std::string_view v) {
  if (IsTemplate(v) || IsPublishedExample(v)) return true;
  // Filled in by hand, or with the short words of templates.
  const std::string l = core::ASCIILower(v);
  for (const char* w : {"abcdefgh", "12345678", "todo", "fake"}) {
    if (l.find(w) != std::string::npos) return true;
  }
  // One character repeated (aaaa..., 0000...).
  return std::all_of(v.begin(), v.end(), [&](char c) { return c == v.front(); });
}

// An identifier or a chain of identifiers joined by ".", "::" or "->" (code
// such as form.password, std::move or cfg->token, not a value).
bool IsIdentifierChain(std::string_view v) {
  bool start = true;
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    size_t sep = c == '.' ? 1 : v.compare(i, 2, "::") == 0 || v.compare(i, 2, "->") == 0 ? 2 : 0;
    if (sep) {
      if (start) return false;
      start = true;
      i += sep - 1;
      continue;
    }
    if (start) {
      if (!(std::isalpha(c) || c == '_')) return false;
      start = false;
    } else if (!(std::isalnum(c) || c == '_')) {
      return false;
    }
  }
  return !start;
}

bool HasChainSeparator(std::string_view v) {
  return v.find('.') != std::string_view::npos || v.find("::") != std::string_view::npos ||
         v.find("->") != std::string_view::npos;
}

namespace {

// Letter pairs common in English words and in the names made of them.
bool CommonPair(char a, char b) {
  static const char* const kPairs =
      "th he in er an re on at en nd ti es or te of ed is it al ar st to nt ng se ha as ou io le ve "
      "co me de hi ri ro ic ne ea ra ce li ch ll be ma si om ur ca el ta la ns di fo ho pe ec pr no "
      "ct us ac ot il tr ly nc et ut ss so rs un lo wa ge ie wh ee wi em ad ol rt po we na ul ni ts "
      "mo ow pa im mi ai sh ke ey ok id fi ig nf ue qu rr pt ty ex xt ag ";
  static const std::array<bool, 26 * 26> table = [] {
    std::array<bool, 26 * 26> t{};
    for (const char* p = kPairs; p[0] && p[1]; p += 3) t[(p[0] - 'a') * 26 + (p[1] - 'a')] = true;
    return t;
  }();
  return table[(a - 'a') * 26 + (b - 'a')];
}

}  // namespace

// Reads as a name made of words rather than random characters: letters in
// words (split by case, digits and separators) whose letter pairs are far
// more often common English ones than chance gives, digits in short groups
// and at most a third of the characters. serviceAccountToken2,
// prod-db-credentials-v2, UTF8String, CURLOPT_BASE+174 and hunter22 are
// wordy; k3xqpz9mwa7bt2cd and aB3dE5gH7jK9mN1p are not.
bool IsWordy(std::string_view v) {
  size_t letters = 0, digits = 0, pairs = 0, common = 0;
  const size_t n = v.size();
  auto upper = [&](size_t i) { return i < n && std::isupper(static_cast<unsigned char>(v[i])); };
  auto lower = [&](size_t i) { return i < n && std::islower(static_cast<unsigned char>(v[i])); };
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (std::isdigit(c)) {
      size_t j = i;
      while (j < n && std::isdigit(static_cast<unsigned char>(v[j]))) ++j;
      if (j - i > 4) return false;
      digits += j - i;
      i = j;
      continue;
    }
    if (std::isalpha(c)) {
      size_t j = i;
      if (upper(j)) {
        while (upper(j)) ++j;
        // "UTFString": the last capital starts the next word.
        if (lower(j) && j - i > 1) {
          --j;
        } else {
          while (lower(j)) ++j;
        }
      } else {
        while (lower(j)) ++j;
      }
      for (size_t k = i + 1; k < j; ++k) {
        pairs++;
        common += CommonPair(static_cast<char>(std::tolower(static_cast<unsigned char>(v[k - 1]))),
                             static_cast<char>(std::tolower(static_cast<unsigned char>(v[k]))));
      }
      letters += j - i;
      i = j;
      continue;
    }
    if (std::strchr("-_.+/:=~*^ ", c) == nullptr) return false;
    ++i;
  }
  if (pairs < 2 || digits * 3 > letters + digits) return false;
  // About one pair in six of a random string is common by chance: ask for
  // clearly more than chance gives (2.5 standard deviations above it).
  const double p = 0.165, np = static_cast<double>(pairs);
  return static_cast<double>(common) >= np * p + 2.5 * std::sqrt(np * p * (1 - p)) && common * 10 >= pairs * 4;
}

// Code rather than a value: names and numbers joined by operators or member
// access (form.password, std::move, CURLOPT_BASE+174, master^.passes-1).
bool IsCodeLike(std::string_view v) {
  size_t i = 0;
  const size_t n = v.size();
  while (i < n) {
    size_t j = i;
    while (j < n && (std::isalnum(static_cast<unsigned char>(v[j])) || v[j] == '_')) ++j;
    if (j > i) {
      std::string_view tok = v.substr(i, j - i);
      bool digits = std::all_of(tok.begin(), tok.end(), [](unsigned char c) { return std::isdigit(c); });
      if (!digits && std::isdigit(static_cast<unsigned char>(tok.front()))) return false;
    }
    if (j == n) break;
    if (std::strchr("+-*/^.:>", v[j]) == nullptr) return false;
    i = j + 1;
  }
  return true;
}

namespace {

// The size of the alphabet a value seems drawn from: hex, one-case letters
// and digits, letters and digits, or wider.
double AlphabetBits(std::string_view v) {
  bool lower = false, upper = false, nonhex = false, other = false;
  for (unsigned char c : v) {
    if (std::islower(c)) {
      lower = true;
      if (c > 'f') nonhex = true;
    } else if (std::isupper(c)) {
      upper = true;
      if (c > 'F') nonhex = true;
    } else if (!std::isdigit(c)) {
      other = true;
    }
  }
  if (other) return 6;                             // base64 and wider
  if (lower && upper) return std::log2(62.0);
  if (!nonhex) return 4;                           // hex
  return std::log2(36.0);
}

}  // namespace

// Random-looking: letters and digits mixed, and entropy near what a random
// string of its length over its alphabet has (at most `cap` bits asked).
bool LooksRandom(std::string_view v, double cap) {
  if (!HasAlpha(v) || !HasDigit(v)) return false;
  const double bits = std::min(AlphabetBits(v), std::log2(static_cast<double>(v.size())));
  return ShannonEntropy(v) >= std::min(cap, 0.7 * bits);
}

}  // namespace vellumark::redact
