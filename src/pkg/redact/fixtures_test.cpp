// The real agent transcripts under the shared fixtures hold ordinary
// conversations: the scanner must find nothing in them, as stored (JSON) and
// with their string escapes undone (as the Markdown history shows them), but
// the secrets we reviewed one by one (listed below with the reason each is a
// real finding).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "pkg/redact/redact.h"
#include "testing/testenv.h"

namespace vellumark::redact {
namespace {

namespace fs = std::filesystem;

// (file relative to the fixtures directory, rule): reviewed findings, each a
// real secret. Every hit on ordinary text was a false positive and was fixed
// in its rule instead.
const std::set<std::pair<std::string, std::string>> kReviewed = {
    // The editor's per-repository "pathEncryptionKey": 32 random bytes in
    // base64url, the symmetric key that hides the repository's file paths
    // from the indexing service. Key material, so it is redacted.
    {"cursor-ide/slevin48_cursor-history__workspace__state.vscdb", "generic-api-key"},
};

// The text of a transcript with JSON string escapes undone, close to what the
// rendered Markdown history holds (quotes and line breaks as such).
std::string Unescaped(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '/': out += '/'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += s[i]; break;
    }
  }
  return out;
}

TEST(RedactFixtures, NoFindingsBeyondTheReviewedOnes) {
  const fs::path root = testing::FixturesDir();
  ASSERT_TRUE(fs::is_directory(root)) << root;
  auto det = internal::GetDetector();
  ASSERT_TRUE(det.ok()) << det.error().Text();

  std::set<std::pair<std::string, std::string>> got;
  std::string detail;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const std::string rel = fs::relative(e.path(), root).generic_string();
    auto found = internal::DetectChunked(text, [&](std::string_view f) { return (*det)->Detect(f); });
    auto in_text = internal::DetectChunked(Unescaped(text), [&](std::string_view f) { return (*det)->Detect(f); });
    for (const auto* list : {&found, &in_text}) {
      for (const auto& f : *list) {
        if (got.insert({rel, f.RuleID}).second) {
          // Show where, not what: a real secret stays out of the test log.
          detail += "\n  " + rel + ": " + f.RuleID + " (" + std::to_string(f.Secret.size()) + " bytes)";
        }
      }
    }
    // Redaction of a file without findings returns it unchanged.
    if (found.empty()) {
      auto out = RedactContent(text);
      EXPECT_EQ(out.count, 0) << rel;
      EXPECT_TRUE(out.text == text) << rel;
    }
  }
  EXPECT_GT(files, 20u);
  EXPECT_EQ(got, kReviewed) << "findings in the fixtures:" << detail;
}

}  // namespace
}  // namespace vellumark::redact
