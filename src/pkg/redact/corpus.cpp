/*
 * Turns a tab-separated corpus file into test texts with known secrets, then measures how a
 * redaction function treats them. LoadCorpus splits each line, has Expand build the text and
 * collect the marked spans, and for layout lines wraps the value with InLayout, giving several
 * cases per line. Random characters depend on the template alone, so repeated loads yield
 * identical cases. ScoreCorpus takes those cases and looks for each marked secret in the redacted
 * output, or for any change in a near miss.
 */
#include "pkg/redact/corpus.h"

#include <cctype>
#include <fstream>
#include <set>

#include "pkg/core/strings.h"

namespace vellumark::redact::internal {

namespace {

// Advances the caller's state through the reference, so successive calls give successive numbers;
// unsigned arithmetic wraps by definition.
uint64_t SplitMix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The letters are case-sensitive: 'h' draws lower-case hex, 'H' upper-case. An unknown letter
// gives null, which Expand reports as an error.
const char* ClassChars(char c) {
  switch (c) {
    case 'A': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    case 'a': return "abcdefghijklmnopqrstuvwxyz0123456789";
    case 'U': return "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    case 'h': return "0123456789abcdef";
    case 'H': return "0123456789ABCDEF";
    case 'd': return "0123456789";
    case 'l': return "abcdefghijklmnopqrstuvwxyz";
    case 'L': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    case 'b': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    case 'u': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    case '2': return "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    case 'G': return "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L";
    case 'g': return "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    default: return nullptr;
  }
}

// Expands one template into text and marked secrets.
core::Result<std::pair<std::string, std::vector<std::string>>> Expand(const std::string& raw) {
  // The seed is a hash of the raw template's bytes, so editing one line leaves the draws of the
  // others alone. Reading bytes as unsigned char keeps those above 127 from sign-extending into
  // the hash.
  uint64_t seed = 1469598103934665603ull;
  for (unsigned char c : raw) seed = (seed ^ c) * 1099511628211ull;
  static const std::string kOpen = "\xC2\xAB", kClose = "\xC2\xBB";  // « »
  std::string text;
  std::vector<std::string> secrets;
  // An offset into the expanded text, not into raw, so a secret holds its generated characters.
  // npos means no mark is open.
  size_t mark = std::string::npos;
  for (size_t i = 0; i < raw.size();) {
    if (raw.compare(i, 2, "${") == 0) {
      const size_t close = raw.find('}', i);
      if (close == std::string::npos) return core::Error::New("unclosed ${");
      const std::string inner = raw.substr(i + 2, close - i - 2);
      if (inner.empty() || inner == "n" || inner == "t") {
        text += inner.empty() ? "" : inner == "n" ? "\n" : "\t";
        i = close + 1;
        continue;
      }
      // The size check comes first: it makes inner[3] valid and leaves at least one character for
      // the count, as in "R:h:8" (five characters).
      if (inner.size() > 4 && inner.starts_with("R:") && inner[3] == ':') {
        const char* chars = ClassChars(inner[2]);
        if (!chars) return core::Error::Format("unknown class in {}", inner);
        const size_t n = std::stoul(inner.substr(4));
        const size_t k = std::char_traits<char>::length(chars);
        // Each draw moves the seed on, so two equal placeholders in one template get different
        // characters.
        for (size_t j = 0; j < n; ++j) text += chars[SplitMix(seed) % k];
        i = close + 1;
        continue;
      }
      // Anything else (${HOME}, ${{ secrets.X }}) is plain text.
    }
    if (raw.compare(i, kOpen.size(), kOpen) == 0) {
      mark = text.size();
      i += kOpen.size();
      continue;
    }
    if (raw.compare(i, kClose.size(), kClose) == 0) {
      if (mark == std::string::npos) return core::Error::New("» without «");
      secrets.push_back(text.substr(mark));
      // Closing resets the mark, so one template can hold several secrets, each with its own pair.
      mark = std::string::npos;
      i += kClose.size();
      continue;
    }
    // For ${HOME} only the '$' is copied here; the rest follows one byte at a time, so marks
    // inside the braces still count.
    text += raw[i++];
  }
  if (mark != std::string::npos) return core::Error::New("« without »");
  return std::make_pair(std::move(text), std::move(secrets));
}

// GITHUB_TOKEN -> Github-Token
std::string HeaderName(const std::string& key) {
  std::string h;
  bool start = true;
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.') {
      h += '-';
      start = true;
      continue;
    }
    h += static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    start = false;
  }
  return h;
}

// The value goes in unescaped, so the secret stays findable byte for byte. JSON, YAML and URL take
// the lower-cased key, env and quoted the key as written; keyed matters only for quoted. The last
// return serves "url".
std::string InLayout(const std::string& layout, const std::string& key, const std::string& value, bool keyed) {
  const std::string k = core::ASCIILower(key);
  if (layout == "bare") return "use " + value + " for the deploy";
  if (layout == "quoted") return keyed ? key + " = '" + value + "'" : "the value is \"" + value + "\".";
  if (layout == "json") return "{\"" + k + "\": \"" + value + "\", \"region\": \"eu-west-1\"}";
  if (layout == "env") return "export " + key + "=" + value;
  if (layout == "header") return HeaderName(key) + ": " + value;
  if (layout == "yaml") return "config:\n  " + k + ": " + value + "\n  timeout: 30\n";
  return "https://api.acme.io/v1/items?" + k + "=" + value + "&page=2";
}

}  // namespace

// The first bad line fails the whole load. Blank and comment lines still count towards lineno, so
// it matches the file.
core::Result<std::vector<CorpusCase>> LoadCorpus(const std::string& path) {
  std::ifstream in(path);
  if (!in.good()) return core::Error::Format("corpus {} not found", path);
  std::vector<CorpusCase> out;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](const std::string& why) { return core::Error::Format("corpus line {}: {}", lineno, why); };
    // A missing first tab makes t2 npos as well, so one check covers both.
    const size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) return fail("needs three tab-separated columns");
    const std::string rule = line.substr(0, t1);
    const std::string expect = line.substr(t1 + 1, t2 - t1 - 1);
    const std::string rest = line.substr(t2 + 1);
    if (expect == "match" || expect == "none") {
      auto e = Expand(rest);
      if (!e.ok()) return fail(e.error().Text());
      CorpusCase c{lineno, rule, expect == "match", "", std::move(e->first), std::move(e->second)};
      // Refuses a "match" line without marks and a "none" line with them.
      if (c.match == c.secrets.empty()) return fail("marks and expectation disagree");
      out.push_back(std::move(c));
      continue;
    }
    const bool each = expect == "each" || expect == "each-none";
    const bool keyed = expect == "keyed" || expect == "keyed-none";
    if (!each && !keyed) return fail("unknown expectation " + expect);
    const bool match = expect == "each" || expect == "keyed";
    const size_t t3 = rest.find('\t');
    if (t3 == std::string::npos) return fail("layout lines need a key and a value");
    // Only the value is expanded, and only once, so all layouts of a line share the same secret;
    // the key is literal.
    auto e = Expand(rest.substr(t3 + 1));
    if (!e.ok()) return fail(e.error().Text());
    if (match == e->second.empty()) return fail("marks and expectation disagree");
    for (const char* layout : kLayouts) {
      if (keyed && std::string_view(layout) == "bare") continue;
      // The secrets are copied, not moved, because the next layout needs them again. A keyed line
      // yields six cases, an "each" line seven.
      out.push_back({lineno, rule, match, layout, InLayout(layout, rest.substr(0, t3), e->first, keyed), e->second});
    }
  }
  return out;
}

CorpusScore ScoreCorpus(const std::vector<CorpusCase>& cases,
                        const std::function<Redacted(std::string_view)>& redact) {
  CorpusScore s;
  for (const auto& c : cases) {
    const Redacted r = redact(c.text);
    if (!c.match) {
      s.near_misses++;
      if (r.text != c.text) {
        s.altered++;
        s.altered_lines.push_back(c.lineno);
      }
      continue;
    }
    // The set counts a secret marked twice in one text once, since the search below covers the
    // whole output. A line number can still repeat in missed_lines, once per missed secret or
    // layout.
    for (const auto& secret : std::set<std::string>(c.secrets.begin(), c.secrets.end())) {
      s.secrets++;
      if (r.text.find(secret) == std::string::npos) {
        s.removed++;
      } else {
        s.missed_lines.push_back(c.lineno);
      }
    }
  }
  return s;
}

}  // namespace vellumark::redact::internal
