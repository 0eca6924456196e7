// The server-sent-event reader and events files, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "pkg/log/capture.h"
#include "pkg/providers/cursorcloud/events.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursorcloud {
namespace {

// One handler call as the reader made it, kept so that whole lists can be compared field by field.
struct Got {
  std::string id, event, data;
  bool operator==(const Got&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Got& g) { return os << "{" << g.id << "|" << g.event << "|" << g.data << "}"; }

// A byte source over text handed out in pieces of `chunk` bytes, failing at
// the end when `fail` is set.
ByteSource Source(std::string text, size_t chunk = 7, bool fail = false) {
  // Position and text sit behind shared pointers because std::function copies its target: copies
  // of the source then advance one common position, even though the lambda's own captures are
  // const.
  auto pos = std::make_shared<size_t>(0);
  auto data = std::make_shared<std::string>(std::move(text));
  return [=](char* buf, size_t n) -> core::Result<size_t> {
    // The end is checked before the failure, so with `fail` set all the text is handed out before
    // the error comes.
    if (*pos == data->size()) {
      if (fail) return core::Error::New("connection reset");
      return size_t{0};
    }
    // With 7-byte pieces, "data: 1\n\n" arrives as 7 bytes and then 2, so lines and block ends
    // fall across reads.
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
                     // A negative stop_after reads to the end. With 1, the first event makes the
                     // size 1, and 1 < 1 tells the reader to stop; that event stays in the list.
                     return stop_after < 0 || static_cast<int>(out.size()) < stop_after;
                   },
                   max);
  if (err) *err = e;
  return out;
}

// One blank after the colon is dropped and further ones are kept. Data lines are joined with a
// newline, and text that is not one JSON value comes back as a JSON string. A block with neither
// type nor data gives no event, and its id does not pass to the next block.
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

TEST(CloudSSE, StopsOnDeclineAndLosesBlockOnReadError) {
  EXPECT_EQ(ReadAll("data: 1\n\ndata: 2\n\ndata: 3\n\n", kMaxSSEBytes, false, 1).size(), 1u);
  core::Error err;
  // The stream breaks before the blank line that would end the second block, so that block is
  // lost. A normal end at such a point delivers the block, as "last block without blank line"
  // shows above.
  auto got = ReadAll("data: 1\n\ndata: 2\n", kMaxSSEBytes, true, -1, &err);
  EXPECT_EQ(got, (std::vector<Got>{{"", "message", "1"}}));
  EXPECT_EQ(err.Text(), "connection reset");
}

TEST(CloudSSE, OversizedBlockDroppedWithOneWarning) {
  testing::RecordedLog rec;
  std::string big(100, 'x');
  // The limit is 64 and the data holds 100 bytes, so the first block is dropped together with its
  // type, and reading goes on with the next one.
  auto got = ReadAll("event: a\ndata: " + big + "\n\nevent: b\ndata: 1\n\n", 64);
  EXPECT_EQ(got, (std::vector<Got>{{"", "b", "1"}}));
  auto w = rec.Find("Skipping oversized SSE block");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].attrs[0].value, "bc-1/run-1");
  // The third line is the blank one that ends the block, after its event and data lines.
  EXPECT_EQ(w[0].attrs[1].value, "3");
}

TEST(CloudEventsFile, WritesCompactLinesAndReadsThemBack) {
  std::vector<SseEvent> evs = {{"1700000000000-0", "assistant", "{\"text\": \"a <b> & c\"}"},
                               {"", "done", ""},
                               {"x", "message", "\"line1\\nline2\""}};
  auto bytes = EncodeEvents(evs);
  ASSERT_TRUE(bytes.ok());
  // An empty id leaves out its key, while empty data is written as null. Blanks between JSON
  // tokens go, those inside strings stay, and <, > and & are not escaped.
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
  // Empty data reads back as the text null, not as an empty string; both encode to the same bytes,
  // so the round trip below still holds.
  EXPECT_EQ((*back)[1].Data, "null");
  EXPECT_EQ((*back)[2].ID, "x");
  EXPECT_EQ(EncodeEvents(*back).value(), *bytes);
}

TEST(CloudEventsFile, SkipsDamagedLinesAndReadsMissingAsEmpty) {
  testing::RecordedLog rec;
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
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].Event, "b");
  auto w = rec.Find("Skipping corrupted JSONL line");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].attrs[1].value, "3");
  EXPECT_EQ(w[1].attrs[1].value, "5");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace vellumark::providers::cursorcloud
