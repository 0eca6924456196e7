// RedactContent and its parts: the chunked scan, the ordering and replacement
// of findings, the once-only detector and warning, and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <tuple>

#include "pkg/redact/redact.h"
#include "testing/sessions.h"

namespace vellumark::redact {
namespace {

using internal::kChunkOverlap;
using internal::kChunkSize;

using LogCapture = testing::RecordedLog;

// Fake secrets assembled at run time, so that this file holds none.
std::string FakeGithubToken(char last) { return std::string("gh") + "p_" + "Q7m2Xk9Lp4Rz8Vb3Nc6Wd1Hs5Jt0Yf2Ga4U" + last; }
// Returns the same key on every call, so a text that repeats it holds only one distinct secret and
// the key adds at most one to the count.
std::string FakeAwsKeyId() { return std::string("AK") + "IA" + "QZ3T7KX2M5B4N6C7"; }

// --- chunked scanning ---------------------------------------------------

struct Span {
  // Half-open byte offsets into the whole text: a fragment that ends where the next begins shares
  // no byte with it.
  size_t start, end;
  bool operator==(const Span& o) const { return start == o.start && end == o.end; }
};
// GoogleTest picks this up to print the offsets when a comparison of spans fails.
std::ostream& operator<<(std::ostream& os, const Span& s) { return os << "[" << s.start << "," << s.end << ")"; }

// Recovers each fragment's offsets by subtracting text.data() from its own data pointer, which is
// valid only because DetectChunked passes views into text and not copies. The callback appends to
// an unguarded vector, so this must stay on the default single thread.
std::vector<Span> Fragments(const std::string& text) {
  std::vector<Span> spans;
  internal::DetectChunked(text, [&](std::string_view frag) {
    size_t start = static_cast<size_t>(frag.data() - text.data());
    spans.push_back({start, start + frag.size()});
    return std::vector<Finding>{};
  });
  return spans;
}

// Each position in lfs must be below size, as the write is not bounds-checked.
std::string TextWithLineFeeds(size_t size, std::initializer_list<size_t> lfs) {
  std::string t(size, 'x');
  for (size_t p : lfs) t[p] = '\n';
  return t;
}

TEST(RedactDetectChunked, FragmentBoundaries) {
  // Without line feeds each fragment is a full window and the next starts 10000 bytes before its
  // end. For 250000 bytes the starts are 0, 90000 and 180000; at 180000 the remaining 70000 bytes
  // fit in one window, so they form the last fragment.
  struct Case {
    const char* name;
    std::string text;
    std::vector<Span> want;
  } cases[] = {
      {"empty text is one fragment", "", {{0, 0}}},
      {"exactly 100000 bytes is one fragment", std::string(kChunkSize, 'x'), {{0, 100000}}},
      {"100001 bytes: two, the second 10000 before the first's end",
       std::string(kChunkSize + 1, 'x'),
       {{0, 100000}, {90000, 100001}}},
      {"250000 bytes without line feeds",
       std::string(250000, 'x'),
       {{0, 100000}, {90000, 190000}, {180000, 250000}}},
      {"cut after the last line feed of the window",
       TextWithLineFeeds(250000, {50000, 79999, 150000}),
       {{0, 80000}, {70000, 150001}, {140001, 150001}, {150001, 250000}}},
      {"a line feed only at the window's first byte does not cut",
       TextWithLineFeeds(250000, {0}),
       {{0, 100000}, {90000, 190000}, {180000, 250000}}},
      {"a fragment shorter than the overlap: the next one starts at its end",
       TextWithLineFeeds(120000, {5000}),
       {{0, 5001}, {5001, 105001}, {95001, 120000}}},
  };
  // In the line feed case the first window's last line feed is at 79999, so the fragment ends at
  // 80000 and the next starts at 70000. That one ends at 150001, and the third starts at 140001.
  // Its window finds the same line feed at 150000, which makes a fragment of exactly 10000 bytes.
  // Stepping back by the overlap would return to 140001 forever, so the scan goes on from 150001
  // instead.
  for (const auto& c : cases) {
    EXPECT_EQ(Fragments(c.text), c.want) << c.name;
  }
}

// Random layouts of line feeds: the fragments cover the text, each is at
// most 100000 bytes, each but the last ends after a line feed or is a full
// window, the scan advances, and consecutive fragments overlap by 10000 bytes
// at most.
TEST(RedactDetectChunked, CoverageOnRandomTexts) {
  // The fixed seed gives the same layouts on every run of a build, so the iteration number printed
  // on failure is enough to find the case again.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 200; ++iter) {
    size_t size = std::uniform_int_distribution<size_t>(0, 400000)(rng);
    std::string t(size, 'a');
    int lfs = std::uniform_int_distribution<int>(0, 30)(rng);
    // The check on size keeps size - 1 from wrapping around when the text is empty.
    for (int i = 0; i < lfs && size; ++i) t[std::uniform_int_distribution<size_t>(0, size - 1)(rng)] = '\n';
    auto spans = Fragments(t);
    // Has to stop the test, since front() and back() on an empty vector are undefined.
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.front().start, 0u);
    EXPECT_EQ(spans.back().end, size);
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_LE(spans[i].end - spans[i].start, kChunkSize);
      if (i + 1 < spans.size()) {
        const Span& a = spans[i];
        const Span& b = spans[i + 1];
        EXPECT_TRUE(t[a.end - 1] == '\n' || a.end - a.start == kChunkSize) << iter;
        // A start that did not move forward would make the chunking loop endless.
        EXPECT_GT(b.start, a.start);
        // A start beyond the previous end would leave bytes that no fragment covers. The
        // subtraction below is unsigned, so in that case it wraps to a huge value and fails as
        // well.
        EXPECT_LE(b.start, a.end);
        EXPECT_LE(a.end - b.start, kChunkOverlap);
      }
    }
  }
}

TEST(RedactContent, SecretAcrossAFragmentCutIsFoundWhole) {
  const std::string secret = FakeGithubToken('q');
  // The fragments here are [0,100000) and [90000,160000), and the token is 40 bytes long. At 99980
  // and 99999 it runs over the first fragment's end and is whole only in the second. At 89995 it
  // straddles the second fragment's start and is whole only in the first. At 100003 it lies past
  // the first fragment altogether.
  for (size_t at : {kChunkSize - 20, kChunkSize - 1, kChunkSize - kChunkOverlap - 5, kChunkSize + 3}) {
    std::string text(160000, 'x');
    // Blanks around the token so that it stands as a word.
    text[at - 1] = ' ';
    text.replace(at, secret.size(), secret);
    text[at + secret.size()] = ' ';
    auto out = RedactContent(text);
    EXPECT_EQ(out.count, 1) << at;
    EXPECT_EQ(out.text.find(secret), std::string::npos) << at;
    // The marker is 21 bytes long and begins exactly at the token's old position, because nothing
    // before it was replaced.
    EXPECT_EQ(out.text.substr(at, 21), "[REDACTED:github-pat]") << at;
  }
}

TEST(RedactContent, SecretInTheOverlapIsReportedTwiceButCountedOnce) {
  const std::string secret = FakeGithubToken('w');
  std::string text(150000, 'x');
  const size_t at = 95000;  // inside both the first and the second fragment
  text[at - 1] = ' ';
  text.replace(at, secret.size(), secret);
  text[at + secret.size()] = ' ';
  auto det = internal::GetDetector();
  ASSERT_TRUE(det.ok());
  // The fragments are [0,100000) and [90000,150000), so the token at 95000 is scanned twice.
  // DetectChunked only joins the findings and does not drop repeats; ApplyRedactions does that by
  // keeping the first finding of each distinct secret.
  auto found = internal::DetectChunked(text, [&](std::string_view f) { return (*det)->Detect(f); });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Secret, secret);
  EXPECT_EQ(found[1].Secret, secret);
  EXPECT_EQ(RedactContent(text).count, 1);
}

// A long text scanned on several threads: the same findings in the same
// order as one thread (secrets inside fragments, across cuts and in the
// overlaps, where each is reported twice), and the same redacted text.
TEST(RedactDetectChunked, ThreadsFindTheSameInTheSameOrder) {
  std::string text(1000000, 'x');
  // With line feeds every 4099 bytes the cuts follow line ends and not full windows: the first
  // fragment ends after the one at 99153, and the second starts at 89154. The token at 95000
  // therefore still falls into both.
  for (size_t i = 777; i < text.size(); i += 4099) text[i] = '\n';
  char last = 'a';
  for (size_t at : {size_t{5}, kChunkSize - 20, size_t{95000}, size_t{333333}, size_t{500000}, size_t{999900}}) {
    // A new last character makes each token a distinct secret, which is why six of them give a
    // count of 6.
    const std::string secret = FakeGithubToken(last++);
    text[at - 1] = ' ';
    text.replace(at, secret.size(), secret);
    text[at + secret.size()] = ' ';
  }
  auto det = internal::GetDetector();
  ASSERT_TRUE(det.ok());
  auto scan = [&](std::string_view f) { return (*det)->Detect(f); };
  // Finding has no equality operator, so the fields are compared as tuples. The offset is relative
  // to the fragment, so it also shows that a finding came from the same fragment.
  auto flat = [](const std::vector<Finding>& found) {
    std::vector<std::tuple<std::string, std::string, size_t>> out;
    for (const auto& f : found) out.emplace_back(f.RuleID, f.Secret, f.offset);
    return out;
  };
  const auto one = flat(internal::DetectChunked(text, scan));
  ASSERT_GE(one.size(), 6u);
  const Redacted want = RedactContent(std::string(text));
  EXPECT_EQ(want.count, 6);
  // 64 is more than the number of fragments, which covers the cap on the thread count.
  for (int threads : {2, 3, 8, 64}) {
    EXPECT_EQ(flat(internal::DetectChunked(text, scan, threads)), one) << threads;
    const Redacted got = RedactContent(std::string(text), threads);
    EXPECT_EQ(got.count, want.count) << threads;
    // Compared as a bool so that a failure does not print two texts of about a million bytes.
    EXPECT_TRUE(got.text == want.text) << threads;
  }
}

// --- applying findings ------------------------------------------------

TEST(ApplyRedactions, OrderingAndReplacement) {
  // The findings are listed out of order where order matters, so the sort in ApplyRedactions has
  // to fix it. Offsets stay 0, as replacement searches the text for the secret. In "xabcdefx" the
  // five-byte secret claims bytes [2,7) first; "abcd" at [1,5) overlaps that claim, so it is
  // neither replaced nor counted.
  struct Case {
    const char* name;
    std::string text;
    std::vector<Finding> findings;
    std::string want;
    int count;
    std::string rules;  // as logged
  } cases[] = {
      {"three occurrences replaced, counted once",
       "a=S3CR3T b=S3CR3T c=S3CR3T",
       {{"rule-a", "S3CR3T"}},
       "a=[REDACTED:rule-a] b=[REDACTED:rule-a] c=[REDACTED:rule-a]",
       1,
       "[rule-a]"},
      {"same text from two rules: the smaller identifier names the marker",
       "k=TOKEN123",
       {{"zeta", "TOKEN123"}, {"alpha", "TOKEN123"}},
       "k=[REDACTED:alpha]",
       1,
       "[alpha]"},
      {"a longer secret containing a shorter one is replaced whole",
       "url=user:PW9@host pw=PW9",
       {{"short", "PW9"}, {"long", "user:PW9@host"}},
       "url=[REDACTED:long] pw=[REDACTED:short]",
       2,
       "[long short]"},
      {"a shorter secret that only occurs inside a longer one is skipped",
       "url=user:PW9@host",
       {{"short", "PW9"}, {"long", "user:PW9@host"}},
       "url=[REDACTED:long]",
       1,
       "[long]"},
      {"overlapping secrets: the longer one first, the other no longer occurs",
       "xabcdefx",
       {{"four", "abcd"}, {"five", "bcdef"}},
       "xa[REDACTED:five]x",
       1,
       "[five]"},
      {"duplicate findings and empty secrets",
       "one TWO two TWO",
       {{"r", "TWO"}, {"r", ""}, {"r", "TWO"}, {"q", "absent"}},
       "one [REDACTED:r] two [REDACTED:r]",
       1,
       "[r]"},
      {"adjacent occurrences",
       "ABAB",
       {{"r", "AB"}},
       "[REDACTED:r][REDACTED:r]",
       1,
       "[r]"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto out = internal::ApplyRedactions(c.text, c.findings);
    EXPECT_EQ(out.text, c.want) << c.name;
    EXPECT_EQ(out.count, c.count) << c.name;
    auto recs = logs.Find("Redacted secrets");
    // Each case applies at least one secret. With none applied, ApplyRedactions returns before the
    // log line and there would be no record.
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].level, log::Level::Debug);
    EXPECT_EQ(LogCapture::Attr(recs[0], "count"), std::to_string(c.count)) << c.name;
    EXPECT_EQ(LogCapture::Attr(recs[0], "rules"), c.rules) << c.name;
  }
}

// The replacement as the algorithm states it: secret after secret, every
// occurrence in the current text, skipping secrets that no longer occur.
Redacted StepByStep(std::string text, std::vector<Finding> findings) {
  // Must use the same order as ApplyRedactions, stability included: two equally long secrets of
  // one rule can overlap, and then the one found first wins.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.Secret.size() != b.Secret.size()) return a.Secret.size() > b.Secret.size();
    return a.RuleID < b.RuleID;
  });
  int count = 0;
  for (const auto& f : findings) {
    // An empty secret would match at every position without moving pos, so the loop below would
    // never end. A duplicate finding is skipped here too, because its text is already gone.
    if (f.Secret.empty() || text.find(f.Secret) == std::string::npos) continue;
    std::string next;
    size_t pos = 0;
    // Searches the old text from left to right and resumes after each match, so "xx" in "xxx" is
    // replaced once, at 0.
    for (size_t at; (at = text.find(f.Secret, pos)) != std::string::npos; pos = at + f.Secret.size()) {
      next += text.substr(pos, at - pos);
      next += "[REDACTED:" + f.RuleID + "]";
    }
    next += text.substr(pos);
    text = std::move(next);
    count++;
  }
  return {text, count};
}

// Many secrets over a three-letter alphabet, so that they occur often,
// overlap, nest and repeat; with few and with many findings (the latter take
// the one-pass search).
TEST(ApplyRedactions, SameAsReplacingStepByStep) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 400; ++iter) {
    std::string text(std::uniform_int_distribution<size_t>(0, 3000)(rng), 'x');
    for (char& c : text) c = "xyz"[rng() % 3];
    // Odd iterations have up to 6 findings and even ones 9 to 60. The search switches to the
    // automaton above 8 distinct non-empty secrets, so an even iteration with many repeats can
    // still take the simple path.
    const int nfind = iter % 2 ? std::uniform_int_distribution<int>(0, 6)(rng) : std::uniform_int_distribution<int>(9, 60)(rng);
    std::vector<Finding> findings;
    for (int k = 0; k < nfind; ++k) {
      std::string secret;
      size_t len = std::uniform_int_distribution<size_t>(0, 9)(rng);
      // About two secrets in three are cut from the text and so are sure to occur unless empty;
      // the rest are random and may be absent.
      if (!text.empty() && rng() % 3) {
        size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
        secret = text.substr(at, len);
      } else {
        for (size_t j = 0; j < len; ++j) secret += "xyz"[rng() % 3];
      }
      // The rule names and the marker contain no x, y or z, so no secret can match inside or
      // across a marker. The two methods are equal only under that condition.
      findings.push_back({std::string("r") + "abc"[rng() % 3], secret});
    }
    auto want = StepByStep(text, findings);
    LogCapture logs;  // keeps the debug lines out of the way
    auto got = internal::ApplyRedactions(text, findings);
    ASSERT_EQ(got.text, want.text) << "iteration " << iter;
    ASSERT_EQ(got.count, want.count) << "iteration " << iter;
  }
}

TEST(RedactContent, TextWithoutSecretsIsUnchangedAndNotLogged) {
  LogCapture logs;
  const std::string text = "Run the tests with `ctest -j8`; 42 passed, 0 failed.\n";
  auto out = RedactContent(text);
  EXPECT_EQ(out.text, text);
  EXPECT_EQ(out.count, 0);
  // A temporary selects the overload that takes the text over, while the call above goes through
  // the string_view one.
  auto moved = RedactContent(std::string(text));
  EXPECT_EQ(moved.text, text);
  EXPECT_EQ(moved.count, 0);
  EXPECT_TRUE(logs.Records().empty());
}

// A continuous-integration log names one cache key in many places, in prose
// and in the structs Go prints: none of them is a secret, and a finding in
// one place would redact all of them. A credential printed the same way is
// still redacted.
TEST(RedactContent, CacheKeysOfACiLogStay) {
  const std::string hash = "9f2c4e1a7b3d8f6e0a5c2b9d4e7f1a3c6b8d0e2f4a6c8e1b3d5f7a9c0e2b4d6f";
  const std::string key = "setup-uv-1-x86_64-unknown-linux-gnu-0.7.13-" + hash;
  const std::string log = "Trying to restore uv cache from GitHub Actions cache with key: " + key +
                          "\nCache restored from key: " + key + "\ndeleted cache: &{ID:6 Key:" + key +
                          " Version:" + hash + "}\nevicted cache {ID:6 Ref:refs/heads/main Key:" + key +
                          "}\nCache saved with key: " + key + "\n";
  auto out = RedactContent(log);
  EXPECT_EQ(out.count, 0);
  EXPECT_EQ(out.text, log);

  const std::string token = std::string("k3xQ9mW2") + "pL7vR4tZ8nB1cF6hJ0sD5gY2";
  // The token has the same "Key:" form as the cache entries. Since replacement works on the exact
  // secret text, the log in front of it must come back byte for byte.
  auto mixed = RedactContent(log + "created deploy token: &{ID:7 Name:ci Key:" + token + "}\n");
  EXPECT_EQ(mixed.count, 1);
  EXPECT_EQ(mixed.text, log + "created deploy token: &{ID:7 Name:ci Key:[REDACTED:generic-api-key]}\n");
}

TEST(RedactContent, MarkersNameTheRules) {
  LogCapture logs;
  const std::string gh = FakeGithubToken('k'), aws = FakeAwsKeyId();
  const std::string text = "token " + gh + "\nkey " + aws + "\nagain " + gh + "\n";
  auto out = RedactContent(text);
  auto moved = RedactContent(std::string(text));
  EXPECT_EQ(moved.text, out.text);
  EXPECT_EQ(moved.count, out.count);
  EXPECT_EQ(out.text,
            "token [REDACTED:github-pat]\nkey [REDACTED:aws-access-key-id]\nagain [REDACTED:github-pat]\n");
  EXPECT_EQ(out.count, 2);
  auto recs = logs.Find("Redacted secrets");
  // One record for each of the two calls above.
  ASSERT_EQ(recs.size(), 2u);
  // Rules are logged in the order they were applied, longest secret first: the 40-byte token comes
  // before the 20-byte key, although its name sorts later.
  EXPECT_EQ(LogCapture::Attr(recs[0], "rules"), "[github-pat aws-access-key-id]");
  // The log never carries the secrets themselves.
  for (const auto& a : recs[0].attrs) {
    EXPECT_EQ(a.value.find(gh), std::string::npos);
    EXPECT_EQ(a.value.find(aws), std::string::npos);
  }
}

// --- the detector, once per process --------------------------------------

struct ResetDetector {
  // Puts the default detector back even when an ASSERT leaves the test early. Declared first in a
  // test, it runs last, so the threads must be joined before then.
  ~ResetDetector() { internal::ResetForTesting(); }
};

TEST(RedactGetDetector, FailedCreationPassesTextThroughWithOneWarning) {
  ResetDetector restore;
  LogCapture logs;
  std::atomic<int> created{0};
  // Installs a fresh state with both once-flags unset, so neither a detector nor a warning from an
  // earlier test affects the counts below.
  internal::ResetForTesting([&]() -> core::Result<std::shared_ptr<const Detector>> {
    created++;
    return core::Error::New("no rules today");
  });
  const std::string text = "token " + FakeGithubToken('z');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto out = RedactContent(text);
        EXPECT_EQ(out.text, text);
        EXPECT_EQ(out.count, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The error is kept like a detector would be: the factory returns it without throwing, which
  // completes the call_once, and none of the 160 calls tries again.
  EXPECT_EQ(created.load(), 1);
  auto warns = logs.Find("Secret redaction unavailable, writing content unredacted");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(LogCapture::Attr(warns[0], "error"), "no rules today");
  EXPECT_EQ(logs.Records().size(), 1u);
}

TEST(RedactGetDetector, CreatedOnceAndShared) {
  ResetDetector restore;
  std::atomic<int> created{0};
  internal::ResetForTesting([&]() -> core::Result<std::shared_ptr<const Detector>> {
    created++;
    return Detector::CreateDefault();
  });
  // Each thread writes only its own slot, so no lock is needed. The raw pointers stay valid after
  // the threads' shared pointers are gone, because the process-wide state holds a reference.
  std::vector<const Detector*> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto d = internal::GetDetector();
      // Returns from this thread's lambda only, leaving its slot null; the failure is still
      // recorded for the test.
      ASSERT_TRUE(d.ok());
      seen[t] = d->get();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(created.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// Many tasks redact at once with the one shared detector and get the same
// results as one task alone.
TEST(RedactContent, ConcurrentUseGivesTheSameResults) {
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) {
    std::string t;
    for (int j = 0; j < 400; ++j) {
      t += "line " + std::to_string(j) + " of text " + std::to_string(i) + " with ordinary words\n";
      if (j % 97 == i % 7) t += "export GITHUB_TOKEN=" + FakeGithubToken(static_cast<char>('a' + (i + j) % 26)) + "\n";
      if (j % 131 == 3) t += "aws " + FakeAwsKeyId() + "\n";
    }
    texts.push_back(std::move(t));
  }
  std::vector<Redacted> want;
  // The expected results are computed before any thread starts.
  for (const auto& t : texts) want.push_back(RedactContent(t));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th) {
    threads.emplace_back([&, th] {
      for (int round = 0; round < 10; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          // Shifts the starting text by thread and round, so that threads work on different texts
          // at the same moment: in round 0 thread 0 starts with text 0 and thread 1 with text 1.
          size_t k = (i + th + round) % texts.size();
          auto got = RedactContent(texts[k]);
          if (got.text != want[k].text || got.count != want[k].count) mismatches++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Without this, a detector that found nothing would pass, since unchanged texts also match each
  // other.
  for (const auto& w : want) EXPECT_GT(w.count, 0);
}

}  // namespace
}  // namespace vellumark::redact
