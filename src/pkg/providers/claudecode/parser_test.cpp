// Record threading.
#include <gtest/gtest.h>

#include "pkg/providers/claudecode/parser.h"
#include "pkg/providers/claudecode/testutil_test.h"
#include "testing/testenv.h"

namespace vellumark::providers::claudecode {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using testing::TestEnv;
using testing::WriteFile;

// Session ID and record uuids in order, one entry per session.
using Shape = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Reduces the parser's sessions to IDs and record uuids, so one comparison checks grouping,
// session order and record order together. Both levels are vectors, so a right set in the wrong
// order fails.
Shape ShapeOf(JSONLParser& p) {
  Shape out;
  for (auto& s : p.Sessions()) {
    std::vector<std::string> ids;
    for (auto& r : s.Records) ids.emplace_back(StrOr(r.Data, "uuid"));
    out.emplace_back(s.SessionUuid, ids);
  }
  return out;
}

// Threads the folder with a parser of its own, so no case sees another's sessions. An error
// converts to true, hence EXPECT_FALSE. The fatal ASSERT form can't be used here, because it needs
// a function that returns void.
Shape Parse(const fs::path& folder) {
  JSONLParser p;
  EXPECT_FALSE(p.ParseProjectSessions(folder.string()));
  return ShapeOf(p);
}

// Timestamps such as "t1" are enough because record order compares the text and never reads it as
// a time. In the last case, r1's root has S1 and r2's root has S2, so they form two groups. The
// second is then named by c2, its earliest record (t1), which also carries S1. The groups still
// come in the order of their roots, t5 before t6, although c2 is the earliest record of all.
TEST(ClaudeCodeThreading, Cases) {
  struct Case {
    const char* name;
    // Files are written in the order given here, which need not be path order: the
    // shared-timestamp case writes b.jsonl first and still expects a1 ahead of b1.
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    Shape want;
  };
  const std::vector<Case> cases = {
      {"duplicate with equal timestamps: the copy from the file listed first survives",
       {{"a.jsonl", Line("user", "u1", "", "t1", S1, UserMsg("a"))},
        {"b.jsonl", Line("user", "u1", "", "t1", S2, UserMsg("b"))}},
       {{S1, {"u1"}}}},
      {"duplicate with an earlier timestamp wins even when read last",
       {{"a.jsonl", Line("user", "u1", "", "t5", S1, UserMsg("a"))},
        {"b.jsonl", Line("user", "u1", "", "t1", S2, UserMsg("b"))}},
       {{S2, {"u1"}}}},
      {"a record without timestamp sorts first and wins a duplicate contest",
       {{"a.jsonl", Line("user", "u1", "", "t1", S1, UserMsg("a")) + Line("user", "u2", "u1", "t2", S1, UserMsg("b"))},
        {"b.jsonl", "{\"type\":\"user\",\"uuid\":\"u2\",\"parentUuid\":\"u1\",\"sessionId\":\"" + S1 + "\"}\n"}},
       {{S1, {"u2", "u1"}}}},
      {"a continuation in a second file interleaves by time and bears the earliest record's ID",
       {{"a.jsonl", Line("user", "u1", "", "t1", S1, UserMsg("a")) + Line("assistant", "a1", "u1", "t3", S1, "")},
        {"b.jsonl", Line("user", "u2", "a1", "t4", S2, UserMsg("b")) + Line("user", "u3", "u1", "t2", S2, "")}},
       {{S1, {"u1", "u3", "a1", "u2"}}}},
      {"two roots with one session ID form one session ordered by time",
       {{"a.jsonl", Line("user", "r1", "", "t1", S1, "") + Line("user", "r2", "", "t0", S1, "") +
                        Line("user", "c1", "r1", "t2", S1, "") + Line("user", "c2", "r2", "t3", S1, "")}},
       {{S1, {"r2", "r1", "c1", "c2"}}}},
      {"a record whose parent is not in the folder starts a thread of its session",
       {{"a.jsonl", Line("user", "r", "", "t1", S1, "") + Line("user", "x", "gone", "t2", S1, "") +
                        Line("user", "y", "x", "t3", S1, "") + Line("user", "z", "r", "t4", S1, "")}},
       {{S1, {"r", "x", "y", "z"}}}},
      {"a continuation whose earlier transcript is gone is a session of its own",
       {{"b.jsonl", Line("user", "x", "gone", "t2", S2, UserMsg("go on")) + Line("assistant", "y", "x", "t3", S2, "")}},
       {{S2, {"x", "y"}}}},
      {"a damaged line loses its own record only",
       {{"a.jsonl", Line("user", "r", "", "t1", S1, "") + Line("user", "x", "r", "t2", S1, "").substr(0, 30) + "\n" +
                        Line("user", "y", "x", "t3", S1, "") + Line("user", "z", "y", "t4", S1, "")}},
       {{S1, {"r", "y", "z"}}}},
      {"a parent link that is a number drops the record and its children; an empty one is a root",
       {{"a.jsonl", Line("user", "r", "", "t1", S1, "") +
                        "{\"type\":\"user\",\"uuid\":\"n\",\"parentUuid\":5,\"timestamp\":\"t2\",\"sessionId\":\"" +
                        S1 + "\"}\n" + Line("user", "k", "n", "t3", S1, "") +
                        "{\"type\":\"user\",\"uuid\":\"e\",\"parentUuid\":\"\",\"sessionId\":\"" + S1 + "\"}\n"}},
       {{S1, {"e", "r"}}}},
      {"records without uuid and threads without session ID yield nothing",
       {{"a.jsonl", "{\"type\":\"user\",\"sessionId\":\"" + S1 + "\"}\n" + Line("user", "r", "", "t1", "", "") +
                        "{\"type\":\"user\",\"uuid\":\"q\",\"timestamp\":\"t1\"}\n"}},
       {}},
      {"a thread whose earliest record has an empty session ID is dropped",
       {{"a.jsonl", Line("user", "r", "", "t2", S1, "") + Line("user", "c", "r", "t1", "", "")}},
       {}},
      {"records sharing a timestamp order by file path, then line",
       {{"b.jsonl", Line("user", "b1", "r", "t", S1, "") + Line("user", "b0", "r", "t", S1, "")},
        {"a.jsonl", Line("user", "r", "", "t", S1, "") + Line("user", "a1", "r", "t", S1, "")}},
       {{S1, {"r", "a1", "b1", "b0"}}}},
      {"parent links in a circle reach no root",
       {{"a.jsonl", Line("user", "p", "q", "t1", S1, "") + Line("user", "q", "p", "t2", S1, "")}}, {}},
      {"the earliest record names the group: two groups can share an ID",
       {{"a.jsonl", Line("user", "r1", "", "t5", S1, "") + Line("user", "r2", "", "t6", S2, "") +
                        Line("user", "c2", "r2", "t1", S1, "")}},
       {{S1, {"r1"}}, {S1, {"c2", "r2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case keeps one case's transcripts out of the next one's folder.
    TestEnv env;
    fs::path folder = env.root() / "p";
    fs::create_directories(folder);
    for (const auto& [rel, content] : c.files) WriteFile(folder / rel, content);
    EXPECT_EQ(Parse(folder), c.want);
  }
}

// Record order compares whole timestamp texts byte by byte (then file and
// line), also where texts share their first 24 bytes, end early, hold a
// zero byte or bytes above 0x7f; the keys may be held in one table or
// through pointers, and as many as are sorted in ranges on several threads
// come out as one sort puts them.
TEST(ClaudeCodeThreading, RecordOrderComparesWholeTimestamps) {
  TestEnv env;
  // Sets the worker count explicitly, so the large round does not depend on the setting of the
  // machine that runs the test.
  env.SetEnv("VELLUMARK_WORKERS", std::optional<std::string>("4"));
  // The literal with a zero byte needs its length, or it would end after "a". The first and
  // eleventh texts are equal, so file rank and then line must decide between them.
  const std::vector<std::string> times = {
      "2025-01-01T10:00:00.000Z",  "2025-01-01T10:00:00.000Z1", "2025-01-01T10:00:00.000Z0",
      "2025-01-01T10:00:00.000",   "2025-01-01T10:00:00.001Z",  "",
      std::string("a\0b", 3),     "a",                         "\xc3\xa9",
      "z",                         "2025-01-01T10:00:00.000Z",  "2025-01-01T09:59:59.999Z",
  };
  // The rounds sort 12 and 48000 keys.
  for (const size_t copies : {size_t{1}, size_t{4000}}) {
    SCOPED_TRACE(copies);
    const size_t n = times.size() * copies;
    // All uuids are stored before a key takes a view of one. Growing the vector later would move
    // the strings and leave those views dangling.
    std::vector<std::string> uuids;
    for (size_t i = 0; i < n; ++i) uuids.push_back("u" + std::to_string(i));
    std::vector<ThreadKey> keys;
    for (size_t i = 0; i < n; ++i) {
      ThreadKey k;
      k.uuid = uuids[i];
      // 7 and 12 share no factor, so each run of 12 keys uses every text once, in the scattered
      // order 0, 7, 2, 9 and so on.
      k.ts = times[(i * 7) % times.size()];
      k.session_id = "s";
      k.has_session_id = true;
      k.file_rank = static_cast<uint32_t>(i % 3);
      k.line = static_cast<int64_t>(n - i);
      keys.push_back(k);
    }
    std::vector<uint32_t> want(keys.size());
    for (uint32_t i = 0; i < want.size(); ++i) want[i] = i;
    // The expected order comes from a plain sort of the indices. Comparing string views treats
    // bytes as unsigned and puts a prefix before the longer text.
    std::sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
      return std::tie(keys[a].ts, keys[a].file_rank, keys[a].line) <
             std::tie(keys[b].ts, keys[b].file_rank, keys[b].line);
    });
    // Pointers are taken only once the key table is complete, since growing it would invalidate
    // them.
    std::vector<const ThreadKey*> pointers;
    for (const auto& k : keys) pointers.push_back(&k);
    for (const auto& groups : {ThreadKeys(keys), ThreadKeys(pointers)}) {
      // No key has a parent and all share one session ID, so every key is a root and all of them
      // merge into one group.
      ASSERT_EQ(groups.size(), 1u);
      EXPECT_EQ(groups[0].records, want);
    }
  }
}

// Each record is the child of the one before it, so a walk that called itself for each child would
// go 20000 calls deep.
TEST(ClaudeCodeThreading, DeepChainIsWalkedWithoutRecursion) {
  TestEnv env;
  fs::path folder = env.root() / "p";
  std::string text;
  const int kDepth = 20000;
  for (int i = 0; i < kDepth; ++i) {
    // The number is padded to five digits so that byte order matches chain order. Unpadded, "10"
    // would sort before "9". Record 0 gets an empty parent and is the only root.
    text += Line(i % 2 ? "assistant" : "user", "u" + std::to_string(i), i ? "u" + std::to_string(i - 1) : "",
                 fmt::format("2025-01-01T00:00:{:05d}Z", i), S1, i % 2 ? AgentMsg(TextItem("a")) : UserMsg("q"));
  }
  WriteFile(folder / "s.jsonl", text);
  JSONLParser p;
  ASSERT_FALSE(p.ParseProjectSessions(folder.string()));
  ASSERT_EQ(p.Sessions().size(), 1u);
  EXPECT_EQ(p.Sessions()[0].Records.size(), static_cast<size_t>(kDepth));
  EXPECT_EQ(StrOr(p.Sessions()[0].Records.back().Data, "uuid"), "u19999");
}

TEST(ClaudeCodeThreading, SessionFilter) {
  TestEnv env;
  fs::path folder = env.root() / "p";
  WriteFile(folder / "a.jsonl", Line("user", "r", "", "t1", S1, ""));
  WriteFile(folder / "b.jsonl", Line("user", "c", "r", "t2", S2, "") + Line("user", "r2", "", "t3", S2, ""));
  JSONLParser p;
  // The filter leaves a.jsonl out: c's parent is not read, so c starts a
  // thread of its own session.
  ASSERT_FALSE(p.ParseSingleSession(folder.string(), S2));
  // With both files read, c would join r's thread and belong to S1, leaving only r2 under S2.
  EXPECT_EQ(ShapeOf(p), (Shape{{S2, {"c", "r2"}}}));
  EXPECT_NE(p.FindSession(S2), nullptr);
  EXPECT_EQ(p.FindSession(S1), nullptr);

  auto err = p.ParseSingleSession(folder.string(), "33333333-3333-4333-8333-333333333333");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no session found for UUID 33333333-3333-4333-8333-333333333333");
  // The error's type matters to callers: GetFolderSession turns this one into an empty session
  // pointer and passes other errors on.
  EXPECT_NE(err.As<NoSessionError>(), nullptr);

  // A missing folder is an error at this level. GetFolderSessions and GetFolderSession check for
  // it first and return an empty result instead.
  auto missing = p.ParseProjectSessions((env.root() / "none").string());
  ASSERT_TRUE(missing);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the cause after it open.
  EXPECT_EQ(missing.Text().rfind("failed to scan project directory " + (env.root() / "none").string() + ": ", 0), 0u);
}

TEST(ClaudeCodeThreading, ProgressIsReportedPerFile) {
  TestEnv env;
  fs::path folder = env.root() / "p";
  WriteFile(folder / "a.jsonl", Line("user", "r", "", "t1", S1, ""));
  WriteFile(folder / "b.jsonl", "");
  std::vector<std::pair<int, int>> calls;
  JSONLParser p;
  ASSERT_FALSE(p.ParseProjectSessionsWithProgress(folder.string(), [&](int d, int t) { calls.emplace_back(d, t); }));
  // The empty b.jsonl counts as well, and the total is already 2 at the first call.
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
}

TEST(ClaudeCodeThreading, FormatDuration) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(FormatDuration(nanoseconds(999)), "999 nanoseconds");
  EXPECT_EQ(FormatDuration(nanoseconds(1500)), "1.5 microseconds");
  EXPECT_EQ(FormatDuration(nanoseconds(2500000)), "2.5 milliseconds");
  EXPECT_EQ(FormatDuration(nanoseconds(2000000000)), "2.0 seconds");
  EXPECT_EQ(FormatDuration(nanoseconds(90000000000)), "1.5 minutes");
}

}  // namespace
}  // namespace vellumark::providers::claudecode
