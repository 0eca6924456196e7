// Records and what counts as JSON in them, byte for byte.
#include <gtest/gtest.h>

#include "pkg/encoding/json.h"
#include "pkg/providers/cursorcloud/events.h"
#include "pkg/providers/cursorcloud/records.h"

namespace vellumark::providers::cursorcloud {
namespace {

// What is taken as JSON (kept as it is) rather than quoted as text: strict
// JSON, UTF-8 included, nested up to 1,024 levels, nothing after it.
TEST(CloudRecords, WhatCountsAsJSON) {
  // The 1,024 and 1,025 bracket cases pin both sides of the nesting limit. 18446744073709551616 is
  // 2^64, one more than an unsigned 64-bit integer holds, and 1e400 is beyond the range of a
  // double.
  struct Case {
    std::string text;
    bool json;
  } cases[] = {
      {"{}", true},
      {" [1, 2] \n", true},
      {"\"caf\xc3\xa9\"", true},
      {"-0.0e-5", true},
      {std::string(1024, '[') + std::string(1024, ']'), true},
      {std::string(1025, '[') + std::string(1025, ']'), false},
      {"", false},
      {" \t\r\n", false},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{}", false},
      {"tru", false},
      {"[01]", false},
      {"\"bad \xff\"", false},
      {"\"lone \\ud800\"", false},
      {"18446744073709551616", false},
      {"1e400", false},
      {"{\"a\":1,}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidJSON(c.text), c.json) << c.text.substr(0, 40);
    // SseData has to agree with ValidJSON on every case: accepted text comes back unchanged, the
    // rest as a quoted string.
    EXPECT_EQ(SseData(c.text), c.json ? c.text : [&] {
      std::string q;
      encoding::AppendQuoted(q, c.text, false);
      return q;
    }()) << c.text.substr(0, 40);
  }
}

TEST(CloudRecords, IDsDecodingAndTimes) {
  // The longest tail allowed; the second case below adds one more character and must fail.
  std::string hex64(64, 'a');
  struct {
    std::string id;
    bool valid;
  } ids[] = {{"bc-" + hex64, true}, {"bc-" + hex64 + "a", false}, {"bc-", false}, {"bc-ab_c", false},
             {"bc-AB-09", true},    {"run-1", false},              {"bc-é", false}};
  for (const auto& c : ids) EXPECT_EQ(ValidAgentID(c.id), c.valid) << c.id;
  EXPECT_TRUE(ValidRunID("run-" + hex64));
  EXPECT_FALSE(ValidRunID("run-"));

  // The uneven spacing, the unknown member and 1.50 would not all survive re-encoding, so
  // comparing raw shows the bytes were kept.
  std::string raw = R"({"id":"bc-1", "name":"n", "extra":{"x":1.50}, "repos":[{"url":"https://github.com/o/r"}]})";
  auto a = DecodeAgent(raw);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->raw, raw);
  EXPECT_EQ(a->agent.Repos.at(0).URL, "https://github.com/o/r");
  // The JSON decodes without trouble here; it is the id check that fails, since z is no hex digit.
  EXPECT_EQ(DecodeAgent(R"({"id":"bc-zz"})").error().Text(), "decode agent: unexpected id \"bc-zz\"");
  EXPECT_FALSE(DecodeAgent(R"({"id":"bc-1","name":5})").ok());
  // A null status and a branch without repoUrl must not make the decode fail.
  auto r = DecodeRun(R"({"id":"run-1","durationMs":1200,"git":{"branches":[{"branch":"main","prUrl":"p"}]},"status":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->run.DurationMs, 1200);
  EXPECT_EQ(r->run.Branches.at(0).PrURL, "p");
  EXPECT_TRUE(IsTerminal(""));
  EXPECT_FALSE(IsTerminal("RUNNING"));

  // The digits before the hyphen are milliseconds since the Unix epoch, and the suffix is
  // optional.
  EXPECT_EQ(EventTime("1700000000123-0"), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(EventTime("1700000000123"), "2023-11-14T22:13:20.123Z");
  // 253402300800000 ms is the first instant of year 10000, just past what a four-digit year can
  // show.
  for (const char* none : {"0-1", "abc-1", "-5", "", "253402300800000-0"}) EXPECT_EQ(EventTime(none), "") << none;
  EXPECT_TRUE(EventsAreWhole({{"", "a", ""}, {"", "done", ""}}));
  EXPECT_FALSE(EventsAreWhole({}));
}

}  // namespace
}  // namespace vellumark::providers::cursorcloud
