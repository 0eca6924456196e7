// The measures the rules' validators read a value by, on the values their
// own descriptions name.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pkg/redact/shape.h"

namespace vellumark::redact {
namespace {

TEST(RedactEntropy, KnownValues) {
  EXPECT_DOUBLE_EQ(ShannonEntropy(""), 0);
  EXPECT_DOUBLE_EQ(ShannonEntropy("aaaa"), 0);
  EXPECT_DOUBLE_EQ(ShannonEntropy("abab"), 1);
  EXPECT_DOUBLE_EQ(ShannonEntropy("abcdefgh"), 3);
}

TEST(RedactShape, NamesCodeAndPlaceholders) {
  struct Case {
    const char* measure;
    bool (*fn)(std::string_view);
    std::string value;
    bool want;
  } cases[] = {
      {"wordy", IsWordy, "serviceAccountToken2", true},
      {"wordy", IsWordy, "prod-db-credentials-v2", true},
      {"wordy", IsWordy, "UTF8String", true},
      {"wordy", IsWordy, "CURLOPT_BASE+174", true},
      {"wordy", IsWordy, "hunter22", true},
      {"wordy", IsWordy, "k3xqpz9mwa7bt2cd", false},
      {"wordy", IsWordy, "aB3dE5gH7jK9mN1p", false},
      {"wordy", IsWordy, "build12345", false},  // a long run of digits
      {"code", IsCodeLike, "form.password", true},
      {"code", IsCodeLike, "std::move", true},
      {"code", IsCodeLike, "CURLOPT_BASE+174", true},
      {"code", IsCodeLike, "master^.passes-1", true},
      {"code", IsCodeLike, "3abc+x", false},
      {"code", IsCodeLike, "a=b", false},
      {"chain", IsIdentifierChain, "form.password", true},
      {"chain", IsIdentifierChain, "std::move", true},
      {"chain", IsIdentifierChain, "cfg->token", true},
      {"chain", IsIdentifierChain, "cfg.", false},
      {"chain", IsIdentifierChain, ".cfg", false},
      {"chain", IsIdentifierChain, "a.1b", false},
      {"placeholder", IsPlaceholder, "", true},
      {"placeholder", IsPlaceholder, "${API_KEY}", true},
      {"placeholder", IsPlaceholder, "your_token_here", true},
      {"placeholder", IsPlaceholder, "0000000000", true},
      {"placeholder", IsPlaceholder, "sk_test_" "4eC39HqLyjWDarjtT1zdp7dc", true},
      {"placeholder", IsPlaceholder, "k3xqpz9mwa7bt2cd", false},
      // Filled in by hand is a placeholder, but only a template says so.
      {"placeholder", IsPlaceholder, "QQQQQQQQQQQQQQQQ", true},
      {"template", IsTemplate, "QQQQQQQQQQQQQQQQ", false},
      {"template", IsTemplate, "511111111-31111111111", false},
      {"template", IsTemplate, "k3xqpz9mwa7bt2cd12345678", false},
      {"template", IsTemplate, "xxxxxxxxxxxxxxxx", true},
      {"template", IsTemplate, "your-bot-token", true},
      {"template", IsTemplate, "AKIAIOSFODNN7EXAMPLE", true},
      {"template", IsTemplate, "${SLACK_TOKEN}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.value), c.want) << c.measure << ": " << c.value;
}

}  // namespace
}  // namespace vellumark::redact
