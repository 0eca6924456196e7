// Records, the server-sent-event reader and events files, byte for byte.
#include <gtest/gtest.h>

#include "pkg/encoding/json.h"
#include "pkg/log/capture.h"
#include "pkg/providers/cursorcloud/records.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursorcloud {
namespace {

struct Got {
  std::string id, event, data;
  bool operator==(const Got&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Got& g) { return os << "{" << g.id << "|" << g.event << "|" << g.data << "}"; }

// A byte source over text handed out in pieces of `chunk` bytes, failing at
// the end when `fail` is set.
ByteSource Source(std::string text, size_t chunk = 7, bool fail = false) {
  auto pos = std::make_shared<size_t>(0);
  auto data = std::make_shared<std::string>(std::move(text));
  return [=](char* buf, size_t n) -> core::Result<size_t> {
    if (*pos == data->size()) {
      if (fail) return core::Error::New("connection reset");
      return size_t{0};
    }
    size_t take = std::min({n, chunk, data->size() - *pos});
    std::memcpy(buf, data->data() + *pos, take);
    *pos += take;
    return take;
  };
}

std::vector<Got> ReadAll(const std::string& text, size_t max = kMaxSSEBytes, bool fail = false, int stop_after = -1,
                         core::Error* err = nullptr) {
  std::vector<Got> out;
  auto e = ReadSSE(Source(text, 7, fail), "bc-1/run-1",
                   [&](const std::string& id, const std::string& ev, const std::string& data) {
                     out.push_back({id, ev, data});
                     return stop_after < 0 || static_cast<int>(out.size()) < stop_after;
                   },
                   max);
  if (err) *err = e;
  return out;
}

TEST(CloudSSE, BlockRules) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Got> want;
  } cases[] = {
      {"typed json", "event: status\ndata: {\"a\": 1}\n\n", {{"", "status", "{\"a\": 1}"}}},
      {"joined non-json lines", "data: a\ndata: b\n\n", {{"", "message", "\"a\\nb\""}}},
      {"no blank after colon", "data:x\n\n", {{"", "message", "\"x\""}}},
      {"two blanks keep one", "data:  x\n\n", {{"", "message", "\" x\""}}},
      {"id alone dropped, not carried", "id: 5\n\ndata: 1\n\n", {{"", "message", "1"}}},
      {"type without data", "event: done\n\n", {{"", "done", ""}}},
      {"empty data line", "data:\n\n", {{"", "message", "\"\""}}},
      {"crlf", "id: 7-1\r\nevent: assistant\r\ndata: {\"text\":\"hi\"}\r\n\r\n", {{"7-1", "assistant", "{\"text\":\"hi\"}"}}},
      {"comment and unknown field", ": ping\nretry: 10\nEvent: x\ndata: 2\n\n", {{"", "message", "2"}}},
      {"later event and id replace", "id: 1\nid: 2\nevent: a\nevent: b\ndata: 3\n\n", {{"2", "b", "3"}}},
      {"last block without blank line", "event: x\ndata: 1\n\nevent: done", {{"", "x", "1"}, {"", "done", ""}}},
      {"json with blanks around", "data:  [1, 2] \n\n", {{"", "message", " [1, 2] "}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAll(c.stream), c.want) << c.name;
  }
}

// What is taken as JSON (kept as it is) rather than quoted as text: strict
// JSON, UTF-8 included, nested up to 1,024 levels, nothing after it.
TEST(CloudRecords, WhatCountsAsJSON) {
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
    EXPECT_EQ(SseData(c.text), c.json ? c.text : [&] {
      std::string q;
      encoding::AppendQuoted(q, c.text, false);
      return q;
    }()) << c.text.substr(0, 40);
  }
}

TEST(CloudSSE, StopsOnDeclineAndLosesBlockOnReadError) {
  EXPECT_EQ(ReadAll("data: 1\n\ndata: 2\n\ndata: 3\n\n", kMaxSSEBytes, false, 1).size(), 1u);
  core::Error err;
  auto got = ReadAll("data: 1\n\ndata: 2\n", kMaxSSEBytes, true, -1, &err);
  EXPECT_EQ(got, (std::vector<Got>{{"", "message", "1"}}));
  EXPECT_EQ(err.Text(), "connection reset");
}

TEST(CloudSSE, OversizedBlockDroppedWithOneWarning) {
  auto rec = std::make_shared<log::RecordingHandler>();
  auto prev = log::SetDefault(rec);
  std::string big(100, 'x');
  auto got = ReadAll("event: a\ndata: " + big + "\n\nevent: b\ndata: 1\n\n", 64);
  log::SetDefault(prev);
  EXPECT_EQ(got, (std::vector<Got>{{"", "b", "1"}}));
  auto w = rec->Find("Skipping oversized SSE block");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].attrs[0].value, "bc-1/run-1");
  EXPECT_EQ(w[0].attrs[1].value, "3");
}

TEST(CloudEventsFile, WritesCompactLinesAndReadsThemBack) {
  std::vector<SseEvent> evs = {{"1700000000000-0", "assistant", "{\"text\": \"a <b> & c\"}"},
                               {"", "done", ""},
                               {"x", "message", "\"line1\\nline2\""}};
  auto bytes = EncodeEvents(evs);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            "{\"id\":\"1700000000000-0\",\"event\":\"assistant\",\"data\":{\"text\":\"a <b> & c\"}}\n"
            "{\"event\":\"done\",\"data\":null}\n"
            "{\"id\":\"x\",\"event\":\"message\",\"data\":\"line1\\nline2\"}\n");
  testing::TempDir dir;
  auto path = (dir.path() / "run-1.events.jsonl").string();
  testing::WriteFile(path, *bytes);
  auto back = ReadEventsFile(path);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].Data, "{\"text\":\"a <b> & c\"}");
  EXPECT_EQ((*back)[1].Data, "null");
  EXPECT_EQ((*back)[2].ID, "x");
  EXPECT_EQ(EncodeEvents(*back).value(), *bytes);
}

TEST(CloudEventsFile, SkipsDamagedLinesAndReadsMissingAsEmpty) {
  auto rec = std::make_shared<log::RecordingHandler>();
  auto prev = log::SetDefault(rec);
  testing::TempDir dir;
  auto path = (dir.path() / "e.jsonl").string();
  testing::WriteFile(path,
                     "{\"id\":\"1\",\"event\":\"a\",\"data\":1}\n"
                     "   \n"
                     "{\"id\":\"2\",\"data\":2}\n"
                     "{\"id\":\"3\",\"event\":\"b\",\"data\":3}\n"
                     "{\"id\":\"4\",\"event\":\"c\",\"da");
  auto got = ReadEventsFile(path);
  auto missing = ReadEventsFile((dir.path() / "none.jsonl").string());
  log::SetDefault(prev);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].Event, "b");
  auto w = rec->Find("Skipping corrupted JSONL line");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].attrs[1].value, "3");
  EXPECT_EQ(w[1].attrs[1].value, "5");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

TEST(CloudRecords, IDsDecodingAndTimes) {
  std::string hex64(64, 'a');
  struct {
    std::string id;
    bool valid;
  } ids[] = {{"bc-" + hex64, true}, {"bc-" + hex64 + "a", false}, {"bc-", false}, {"bc-ab_c", false},
             {"bc-AB-09", true},    {"run-1", false},              {"bc-é", false}};
  for (const auto& c : ids) EXPECT_EQ(ValidAgentID(c.id), c.valid) << c.id;
  EXPECT_TRUE(ValidRunID("run-" + hex64));
  EXPECT_FALSE(ValidRunID("run-"));

  std::string raw = R"({"id":"bc-1", "name":"n", "extra":{"x":1.50}, "repos":[{"url":"https://github.com/o/r"}]})";
  auto a = DecodeAgent(raw);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->raw, raw);
  EXPECT_EQ(a->agent.Repos.at(0).URL, "https://github.com/o/r");
  EXPECT_EQ(DecodeAgent(R"({"id":"bc-zz"})").error().Text(), "decode agent: unexpected id \"bc-zz\"");
  EXPECT_FALSE(DecodeAgent(R"({"id":"bc-1","name":5})").ok());
  auto r = DecodeRun(R"({"id":"run-1","durationMs":1200,"git":{"branches":[{"branch":"main","prUrl":"p"}]},"status":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->run.DurationMs, 1200);
  EXPECT_EQ(r->run.Branches.at(0).PrURL, "p");
  EXPECT_TRUE(IsTerminal(""));
  EXPECT_FALSE(IsTerminal("RUNNING"));

  EXPECT_EQ(EventTime("1700000000123-0"), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(EventTime("1700000000123"), "2023-11-14T22:13:20.123Z");
  for (const char* none : {"0-1", "abc-1", "-5", "", "253402300800000-0"}) EXPECT_EQ(EventTime(none), "") << none;
  EXPECT_TRUE(EventsAreWhole({{"", "a", ""}, {"", "done", ""}}));
  EXPECT_FALSE(EventsAreWhole({}));
}

}  // namespace
}  // namespace vellumark::providers::cursorcloud
