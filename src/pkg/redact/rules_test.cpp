// The default rule set against its labelled corpus (testdata/corpus.tsv):
// every rule finds its true positives exactly and none of the near misses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "pkg/redact/redact.h"
#include "testing/testenv.h"

namespace vellumark::redact {
namespace {

namespace fs = std::filesystem;

struct CorpusLine {
  int lineno = 0;
  std::string rule;
  bool match = false;
  std::string text;                  // expanded, markers removed
  std::vector<std::string> secrets;  // the marked spans
};

uint64_t SplitMix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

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
    default: return nullptr;
  }
}

// Expands the template of one corpus line; fake secrets are drawn from a
// generator seeded with the template itself, so they are stable.
bool Expand(const std::string& raw, CorpusLine* out, std::string* err) {
  uint64_t seed = 1469598103934665603ull;
  for (unsigned char c : raw) seed = (seed ^ c) * 1099511628211ull;
  static const std::string kOpen = "\xC2\xAB", kClose = "\xC2\xBB";  // « »
  std::string text;
  size_t mark = std::string::npos;
  for (size_t i = 0; i < raw.size();) {
    if (raw.compare(i, 2, "${") == 0) {
      size_t close = raw.find('}', i);
      if (close == std::string::npos) return *err = "unclosed ${", false;
      std::string inner = raw.substr(i + 2, close - i - 2);
      if (inner.empty() || inner == "n" || inner == "t") {
        text += inner.empty() ? "" : inner == "n" ? "\n" : "\t";
        i = close + 1;
        continue;
      }
      if (inner.size() > 4 && inner.compare(0, 2, "R:") == 0 && inner[3] == ':') {
        const char* chars = ClassChars(inner[2]);
        if (!chars) return *err = "unknown class in " + inner, false;
        size_t n = std::stoul(inner.substr(4));
        size_t k = std::char_traits<char>::length(chars);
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
      if (mark == std::string::npos) return *err = "» without «", false;
      out->secrets.push_back(text.substr(mark));
      mark = std::string::npos;
      i += kClose.size();
      continue;
    }
    text += raw[i++];
  }
  if (mark != std::string::npos) return *err = "« without »", false;
  out->text = std::move(text);
  return true;
}

const std::vector<CorpusLine>& Corpus() {
  static const std::vector<CorpusLine> lines = [] {
    std::vector<CorpusLine> v;
    std::ifstream in(VM_SOURCE_DIR "/src/pkg/redact/testdata/corpus.tsv");
    EXPECT_TRUE(in.good()) << "corpus.tsv not found";
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
      ++lineno;
      if (line.empty() || line[0] == '#') continue;
      size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
      if (t1 == std::string::npos || t2 == std::string::npos) {
        ADD_FAILURE() << "corpus line " << lineno << ": needs three tab-separated columns";
        continue;
      }
      CorpusLine c;
      c.lineno = lineno;
      c.rule = line.substr(0, t1);
      std::string expect = line.substr(t1 + 1, t2 - t1 - 1);
      EXPECT_TRUE(expect == "match" || expect == "none") << "corpus line " << lineno;
      c.match = expect == "match";
      std::string err;
      if (!Expand(line.substr(t2 + 1), &c, &err)) {
        ADD_FAILURE() << "corpus line " << lineno << ": " << err;
        continue;
      }
      EXPECT_EQ(c.match, !c.secrets.empty()) << "corpus line " << lineno << ": marks and expectation disagree";
      v.push_back(std::move(c));
    }
    return v;
  }();
  return lines;
}

std::shared_ptr<const Detector> DetectorFor(SetMode mode, bool anchored = true) {
  static std::map<std::pair<SetMode, bool>, std::shared_ptr<const Detector>> cache;
  auto& d = cache[{mode, anchored}];
  if (!d) {
    DetectorOptions o;
    o.set_mode = mode;
    o.anchored_confirmation = anchored;
    auto r = Detector::CreateDefault(o);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    d = *r;
  }
  return d;
}

std::string Show(const std::vector<Finding>& fs) {
  std::string s;
  for (const auto& f : fs) s += "\n  " + f.RuleID + ": " + f.Secret;
  return s.empty() ? " (none)" : s;
}

TEST(RedactRules, IdentifiersAreStableLowerCaseAndUnique) {
  const auto& rules = DefaultRules();
  EXPECT_GE(rules.size(), 60u);
  std::set<std::string> ids;
  for (const auto& r : rules) {
    EXPECT_TRUE(ids.insert(r.id).second) << "duplicate " << r.id;
    for (const auto& k : r.keywords) {
      EXPECT_FALSE(k.empty()) << r.id;
      EXPECT_TRUE(std::none_of(k.begin(), k.end(), [](unsigned char c) { return std::isupper(c); }))
          << r.id << " keyword " << k << " must be lower-case";
    }
  }
  auto det = DetectorFor(SetMode::kFullPatterns);
  ASSERT_TRUE(det);
  EXPECT_EQ(det->RuleCount(), rules.size());
}

TEST(RedactRules, EveryRuleHasATruePositiveAndANearMiss) {
  std::map<std::string, std::pair<int, int>> seen;
  for (const auto& r : DefaultRules()) seen[r.id];
  for (const auto& c : Corpus()) {
    if (c.rule == "*") continue;
    auto it = seen.find(c.rule);
    if (it == seen.end()) {
      ADD_FAILURE() << "corpus line " << c.lineno << ": unknown rule " << c.rule;
      continue;
    }
    (c.match ? it->second.first : it->second.second)++;
  }
  for (const auto& [id, n] : seen) {
    EXPECT_GE(n.first, 1) << id << " has no true positive in the corpus";
    EXPECT_GE(n.second, 1) << id << " has no near miss in the corpus";
  }
}

TEST(RedactRules, CorpusFindingsAreExact) {
  auto det = DetectorFor(SetMode::kFullPatterns);
  ASSERT_TRUE(det);
  for (const auto& c : Corpus()) {
    auto found = det->Detect(c.text);
    std::multiset<std::pair<std::string, std::string>> got, want;
    for (const auto& f : found) {
      got.insert({f.RuleID, f.Secret});
      EXPECT_EQ(c.text.substr(f.offset, f.Secret.size()), f.Secret) << "line " << c.lineno;
    }
    for (const auto& s : c.secrets) want.insert({c.rule, s});
    EXPECT_EQ(got, want) << "corpus line " << c.lineno << " (" << c.rule << "): " << c.text
                         << "\nfound:" << Show(found);
  }
}

TEST(RedactRules, RedactionReplacesEveryMarkedSecretAndIsIdempotent) {
  for (const auto& c : Corpus()) {
    auto out = RedactContent(c.text);
    std::set<std::string> distinct(c.secrets.begin(), c.secrets.end());
    EXPECT_EQ(out.count, static_cast<int>(distinct.size())) << "corpus line " << c.lineno;
    if (!c.match) {
      EXPECT_EQ(out.text, c.text) << "corpus line " << c.lineno;
      continue;
    }
    EXPECT_NE(out.text.find("[REDACTED:" + c.rule + "]"), std::string::npos) << "corpus line " << c.lineno;
    for (const auto& s : distinct) {
      EXPECT_EQ(out.text.find(s), std::string::npos) << "corpus line " << c.lineno << " still holds " << s;
    }
    auto again = RedactContent(out.text);
    EXPECT_EQ(again.count, 0) << "corpus line " << c.lineno << ": " << out.text;
    EXPECT_EQ(again.text, out.text);
  }
}

std::string CorpusText() {
  std::string all;
  for (const auto& c : Corpus()) {
    all += c.text;
    all += '\n';
  }
  return all;
}

std::string Sample(const std::vector<Finding>& a, size_t i) {
  return i < a.size() ? a[i].RuleID + ": " + a[i].Secret : "(none)";
}

std::string JsonQuoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The uploader redacts JSON documents (raw data, session data): with every
// corpus line as a string value, and again nested as the text of a string
// inside a string, the redacted document is still valid JSON, holds no
// marked secret and keeps every value that had none.
TEST(RedactRules, RedactedJsonStaysValid) {
  std::string doc = "{\"lines\":[";
  std::string nested = "[";
  bool first = true;
  for (const auto& c : Corpus()) {
    if (!first) {
      doc += ',';
      nested += ',';
    }
    first = false;
    doc += JsonQuoted(c.text);
    nested += JsonQuoted(c.text);
  }
  nested += "]";
  doc += "],\"nested\":" + JsonQuoted(nested) + "}";
  ASSERT_TRUE(nlohmann::json::accept(doc));
  auto out = RedactContent(doc);
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(out.text)) << out.text.substr(0, 2000);
  for (const auto& c : Corpus()) {
    for (const auto& secret : c.secrets) {
      // The JSON form of the secret (escaped like the document) is gone.
      std::string quoted = JsonQuoted(secret);
      EXPECT_EQ(out.text.find(quoted.substr(1, quoted.size() - 2)), std::string::npos)
          << "corpus line " << c.lineno;
    }
  }
  size_t i = 0;
  for (const auto& c : Corpus()) {
    if (!c.match) {
      EXPECT_EQ(parsed["lines"][i].get<std::string>(), c.text) << "corpus line " << c.lineno;
    }
    ++i;
  }
}

// The selection of rules (the rules' patterns or only their keywords in the
// set) and the confirmation (anchored at keywords or scanning the fragment)
// are only ways of finding the same candidates faster: every combination
// finds the same secrets, on the corpus line by line and all at once, and on
// the real transcripts.
TEST(RedactRules, SelectionAndConfirmationStrategiesAgree) {
  auto reference = DetectorFor(SetMode::kFullPatterns, false);
  ASSERT_TRUE(reference);
  std::vector<std::string> texts;
  for (const auto& c : Corpus()) texts.push_back(c.text);
  texts.push_back(CorpusText());
  const fs::path root = testing::FixturesDir();
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.file_size() > 400000) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    texts.push_back(ss.str());
  }
  for (auto [mode, anchored] : {std::pair{SetMode::kFullPatterns, true}, std::pair{SetMode::kKeywords, true},
                                std::pair{SetMode::kKeywords, false}}) {
    auto det = DetectorFor(mode, anchored);
    ASSERT_TRUE(det);
    for (const auto& t : texts) {
      auto a = reference->Detect(t), b = det->Detect(t);
      ASSERT_EQ(a.size(), b.size()) << "mode " << static_cast<int>(mode) << " anchored " << anchored
                                    << "\n" << t.substr(0, 300) << "\nreference:" << Show(a) << "\nother:" << Show(b);
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(a[i].RuleID == b[i].RuleID && a[i].Secret == b[i].Secret && a[i].offset == b[i].offset)
            << Sample(a, i) << " vs " << Sample(b, i);
      }
    }
  }
}

// All corpus lines in one fragment: every marked secret and nothing else.
TEST(RedactRules, WholeCorpusInOneFragment) {
  auto det = DetectorFor(SetMode::kFullPatterns);
  ASSERT_TRUE(det);
  auto a = det->Detect(CorpusText());
  std::multiset<std::pair<std::string, std::string>> got, want;
  for (const auto& f : a) got.insert({f.RuleID, f.Secret});
  for (const auto& c : Corpus()) {
    for (const auto& s : c.secrets) want.insert({c.rule, s});
  }
  std::vector<std::pair<std::string, std::string>> extra, missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  for (const auto& [rule, secret] : extra) ADD_FAILURE() << "extra finding " << rule << ": " << secret;
  for (const auto& [rule, secret] : missing) ADD_FAILURE() << "missing finding " << rule << ": " << secret;
}

// Overlap resolution inside one fragment: a longer candidate wins over a
// shorter one it overlaps; among equal lengths the higher priority, then the
// smaller rule identifier; no byte is reported twice; findings come in order.
TEST(RedactDetector, OverlappingCandidates) {
  std::vector<Rule> rules = {
      {"long", R"((abc\w+))", {}, 0, nullptr},     // abc... to the end of the word
      {"short", R"(\b(\w+?xyz))", {}, 0, nullptr},  // ...xyz, from the word start
      {"low", R"((k1=\w+))", {}, 0, nullptr},
      {"high", R"((k1=\w+))", {}, 5, nullptr},
      {"b-same", R"((k2=\w+))", {}, 0, nullptr},
      {"a-same", R"((k2=\w+))", {}, 0, nullptr},
  };
  auto det = Detector::Create(rules);
  ASSERT_TRUE(det.ok()) << det.error().Text();
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"abcdefxyz", {{"long", "abcdefxyz"}}},
      {"zzzabcdxyz", {{"short", "zzzabcdxyz"}}},
      {"k1=v", {{"high", "k1=v"}}},
      {"k2=v", {{"a-same", "k2=v"}}},
      {"k2=v then abcxyz then k1=w", {{"a-same", "k2=v"}, {"long", "abcxyz"}, {"high", "k1=w"}}},
  };
  for (const auto& c : cases) {
    auto found = (*det)->Detect(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : found) got.push_back({f.RuleID, f.Secret});
    EXPECT_EQ(got, c.want) << c.text << Show(found);
  }

  // In the default set, a specific rule names the marker when the generic
  // key=value rule finds the same text.
  auto def = DetectorFor(SetMode::kFullPatterns);
  ASSERT_TRUE(def);
  std::string token = std::string("gh") + "p_" + "aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dE3fG5";
  auto f = def->Detect("GITHUB_TOKEN=" + token + "\n");
  ASSERT_EQ(f.size(), 1u) << Show(f);
  EXPECT_EQ(f[0].RuleID, "github-pat");
  EXPECT_EQ(f[0].Secret, token);
}

TEST(RedactDetector, RejectsBadRules) {
  struct Case {
    std::vector<Rule> rules;
    std::string error_part;
  } cases[] = {
      {{{"Bad-Id", "x", {}, 0, nullptr}}, "invalid rule identifier"},
      {{{"a", "x", {}, 0, nullptr}, {"a", "y", {}, 0, nullptr}}, "duplicate rule identifier a"},
      {{{"broken", "(unclosed", {}, 0, nullptr}}, "rule broken"},
  };
  for (const auto& c : cases) {
    auto r = Detector::Create(c.rules);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
  }
}

TEST(RedactEntropy, KnownValues) {
  EXPECT_DOUBLE_EQ(ShannonEntropy(""), 0);
  EXPECT_DOUBLE_EQ(ShannonEntropy("aaaa"), 0);
  EXPECT_DOUBLE_EQ(ShannonEntropy("abab"), 1);
  EXPECT_DOUBLE_EQ(ShannonEntropy("abcdefgh"), 3);
}

}  // namespace
}  // namespace vellumark::redact
