// The default rule set against its labelled corpus (testdata/corpus.tsv):
// every rule finds its true positives exactly and none of the near misses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/redact/corpus.h"
#include "pkg/redact/redact.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::redact {
namespace {

namespace fs = std::filesystem;

using CorpusLine = internal::CorpusCase;

std::string CorpusPath() { return (vellumark::testing::SourceDir() / "src/pkg/redact/testdata/corpus.tsv").string(); }

const std::vector<CorpusLine>& Corpus() {
  static const std::vector<CorpusLine> lines = [] {
    auto r = internal::LoadCorpus(CorpusPath());
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : std::vector<CorpusLine>{};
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
    EXPECT_EQ(got, want) << "corpus line " << c.lineno << " (" << c.rule << ", layout " << c.layout << "): " << c.text
                         << "\nfound:" << Show(found);
  }
}

TEST(RedactRules, RedactionReplacesEveryMarkedSecretAndIsIdempotent) {
  for (const auto& c : Corpus()) {
    auto out = RedactContent(c.text);
    std::set<std::string> distinct(c.secrets.begin(), c.secrets.end());
    EXPECT_EQ(out.count, static_cast<int>(distinct.size())) << "corpus line " << c.lineno << " " << c.layout;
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
  ASSERT_TRUE(encoding::Parse(doc).ok());
  auto out = RedactContent(doc);
  auto parsed = encoding::Parse(out.text);
  ASSERT_TRUE(parsed.ok()) << out.text.substr(0, 2000);
  const encoding::Value* lines = parsed->Find("lines");
  ASSERT_TRUE(lines && lines->IsArray());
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
      EXPECT_EQ(lines->AsArray().at(i).AsString(), c.text) << "corpus line " << c.lineno;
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

// The figures the rule set is held to, over every text of the corpus: at
// least 98 % of the marked secrets gone from the redacted text, at most 3 %
// of the near misses altered.
TEST(RedactRules, CorpusRecallAndNearMisses) {
  const auto& cases = Corpus();
  ASSERT_FALSE(cases.empty());
  const auto score = internal::ScoreCorpus(cases, [](std::string_view t) { return RedactContent(t); });
  std::printf("corpus: %zu secrets, recall %.2f %% (floor 98 %%); %zu near misses, %.2f %% altered (ceiling 3 %%)\n",
              score.secrets, 100 * score.Recall(), score.near_misses, 100 * score.Altered());
  auto lines = [](const std::vector<int>& v) {
    std::string s;
    for (int l : v) s += " " + std::to_string(l);
    return s;
  };
  EXPECT_GE(score.Recall(), 0.98) << "secrets left on corpus lines" << lines(score.missed_lines);
  EXPECT_LE(score.Altered(), 0.03) << "near misses altered on corpus lines" << lines(score.altered_lines);
  // Every layout is there, with secrets and with near misses.
  std::map<std::string, std::pair<int, int>> layouts;
  for (const auto& c : cases) (c.match ? layouts[c.layout].first : layouts[c.layout].second)++;
  for (const char* l : internal::kLayouts) {
    EXPECT_GE(layouts[l].first, 20) << "layout " << l;
    EXPECT_GE(layouts[l].second, 5) << "layout " << l;
  }
}

// A token that its prefix names is redacted whatever its body looks like:
// every token of the corpus that starts with its rule's keyword, with the
// longest run of letters or digits after the prefix filled with one
// character (ghp_1111..., AGE-SECRET-KEY-1QQQQ...), is still found whole by
// its rule wherever the rule's pattern alone still takes it. A placeholder
// costs nothing to redact; a real key left is lost.
TEST(RedactRules, PrefixedTokensWithFilledBodiesAreFound) {
  const std::set<std::string> kNotNamedByPrefix = {
      // Runs of A (base64 of zero bytes) begin these.
      "twitter-bearer-token", "facebook-access-token",
      // A body in one case is a name.
      "bitbucket-app-password", "huggingface-access-token",
      // The body is itself encoded: a filled one decodes to no token.
      "jwt-base64",
      // A key block whose body is one character is a template.
      "rsa-private-key", "ec-private-key", "dsa-private-key", "openssh-private-key", "pgp-private-key-block",
      "private-key"};
  // Keywords that other words and values begin with too.
  const std::set<std::string> kNotNamingPrefixes = {"s.", "secret_", "eaaa", "sk", "sk-", "key-", "sl.", "ey"};
  auto det = DetectorFor(SetMode::kFullPatterns);
  ASSERT_TRUE(det);
  // Each rule alone, without its validator: does its pattern take the text?
  std::map<std::string, std::shared_ptr<const Detector>> bare;
  std::map<std::string, const Rule*> rules;
  for (const auto& r : DefaultRules()) {
    rules[r.id] = &r;
    Rule copy = r;
    copy.validate = nullptr;
    auto d = Detector::Create({copy});
    ASSERT_TRUE(d.ok()) << d.error().Text();
    bare[r.id] = *d;
  }
  auto finds = [](const std::vector<Finding>& found, const std::string& rule, const std::string& secret) {
    return std::any_of(found.begin(), found.end(),
                       [&](const Finding& f) { return f.RuleID == rule && f.Secret == secret; });
  };
  std::set<std::string> checked;
  for (const auto& c : Corpus()) {
    if (!c.match || kNotNamedByPrefix.count(c.rule) || !rules.count(c.rule)) continue;
    for (const auto& secret : c.secrets) {
      const std::string lower = core::ASCIILower(secret);
      size_t prefix = 0;
      for (const auto& k : rules[c.rule]->keywords) {
        if (lower.starts_with(k) && !kNotNamingPrefixes.count(k)) prefix = std::max(prefix, k.size());
      }
      if (prefix == 0) continue;
      size_t best = 0, best_len = 0;
      for (size_t i = prefix; i < secret.size();) {
        size_t j = i;
        while (j < secret.size() && std::isalnum(static_cast<unsigned char>(secret[j]))) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
      }
      if (best_len < 12) continue;
      // Filled with a character of the run itself (so of the token's
      // alphabet), but not with x: xxxxxx says "template".
      const std::string run = secret.substr(best, best_len);
      const size_t pick = run.find_first_not_of("xX");
      if (pick == std::string::npos) continue;
      std::string filled = secret;
      filled.replace(best, best_len, best_len, run[pick]);
      std::string text = c.text;
      for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += filled.size()) {
        text.replace(at, secret.size(), filled);
      }
      if (!finds(bare[c.rule]->Detect(text), c.rule, filled)) continue;  // no longer the token's format
      auto found = det->Detect(text);
      EXPECT_TRUE(finds(found, c.rule, filled)) << "corpus line " << c.lineno << " (" << c.rule << ", layout "
                                                << c.layout << "): " << text << "\nfound:" << Show(found);
      checked.insert(c.rule);
    }
  }
  EXPECT_GE(checked.size(), 60u);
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
      // The set looks for the trigger only, so the pattern is checked apart.
      {{{"broken-behind-trigger", "(unclosed", {}, 0, nullptr, -1, "x"}}, "rule broken-behind-trigger"},
      {{{"broken-with-keywords", "(unclosed", {"kw"}, 0, nullptr}}, "rule broken-with-keywords"},
  };
  for (const auto& c : cases) {
    auto r = Detector::Create(c.rules);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
    // The same when the set holds only the keywords (none: the pattern).
    auto k = Detector::Create(c.rules, {.set_mode = SetMode::kKeywords});
    ASSERT_FALSE(k.ok());
    EXPECT_NE(k.error().Text().find(c.error_part), std::string::npos) << k.error().Text();
  }
}

// A rule is compiled when it is first confirmed. One that parses but is too
// large to compile finds nothing and says so once, however many threads meet
// it; the other rules still redact (a failed creation would leave every
// text unredacted).
TEST(RedactDetector, RuleTooLargeToCompileIsSkippedWithOneWarning) {
  std::string huge = "(huge";
  for (int i = 0; i < 4000; ++i) huge += "a{1000}";
  huge += ")";
  std::vector<Rule> rules = {
      {"huge", huge, {"huge"}, 0, nullptr, 0, "huge"},
      {"small", R"((k1=\w+))", {"k1="}, 0, nullptr},
  };
  testing::RecordedLog logs;
  auto det = Detector::Create(rules);
  ASSERT_TRUE(det.ok()) << det.error().Text();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto found = (*det)->Detect("huge " + std::string(1000, 'a') + " k1=v");
      ASSERT_EQ(found.size(), 1u) << Show(found);
      EXPECT_EQ(found[0].RuleID, "small");
    });
  }
  for (auto& th : threads) th.join();
  auto warns = logs.Find("Secret rule unavailable, its secrets are not redacted");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(testing::RecordedLog::Attr(warns[0], "rule"), "huge");
  EXPECT_NE(testing::RecordedLog::Attr(warns[0], "error"), "");
}

}  // namespace
}  // namespace vellumark::redact
