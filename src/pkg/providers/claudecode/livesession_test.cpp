// A watched session read again after each change, from its kept read state,
// against a full read of the same files: the same records, and a full read
// wherever the change was more than appended records.
#include "pkg/providers/claudecode/livesession.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/providers/claudecode/parser.h"
#include "pkg/providers/claudecode/testutil_test.h"
#include "testing/testenv.h"

namespace vellumark::providers::claudecode {
namespace {

namespace fs = std::filesystem;
using namespace testutil;

// Record n of session S1: uuid "u<n>", one second after record n-1.
std::string LiveRec(int n, std::string_view parent, std::string_view extra = "", std::string_view session = S1) {
  char ts[40];
  // Threading compares timestamps as text, so the zero padding keeps text order equal to number
  // order: n = 4 gives 10:00:04, after the 10:00:03 of n = 3.
  std::snprintf(ts, sizeof ts, "2025-06-01T10:%02d:%02d.000Z", n / 60, n % 60);
  const bool user = n % 2 == 1;
  // `extra` goes in as raw JSON members, so callers start it with a comma, as in ,"cwd":"/w".
  return Line(user ? "user" : "assistant", "u" + std::to_string(n), parent, ts, session,
              user ? UserMsg("prompt " + std::to_string(n)) : AgentMsg(TextItem("answer " + std::to_string(n))),
              extra);
}
// Must build the same uuid as LiveRec does, since the result is passed as the parent of later
// records.
std::string LiveU(int n) { return "u" + std::to_string(n); }

// What a change does to the transcripts.
struct LiveChange {
  // kAppend adds bytes at the end, kRewrite empties the same file and writes it again, and
  // kReplace renames another file over the name.
  enum Kind { kAppend, kRewrite, kReplace } kind = kAppend;
  std::string file;  // base name in the folder
  // The added bytes alone for kAppend; the whole new content for the other two kinds.
  std::string text;
  // Defaults to the appended read, so a case spells out only the changes that need a full one.
  LiveRead expect = LiveRead::kAppended;
};

std::string RecordsText(const std::vector<JSONLRecord>& records) {
  std::string out;
  for (const auto& r : records) out += r.File + ":" + std::to_string(r.Line) + " " + IndentedRecord(r) + "\n";
  return out;
}

TEST(LiveSessions, ReadAfterEachChangeEqualsAFullRead) {
  // One chain, u1 to u2 to u3, at 10:00:01 to 10:00:03. The changes below build on u3 being the
  // last record both in the file and in time.
  const std::string base = LiveRec(1, "", ",\"cwd\":\"/w\"") + LiveRec(2, LiveU(1)) + LiveRec(3, LiveU(2));
  const std::string a = "a.jsonl", b = "b.jsonl";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> initial;
    // Applied in order to one LiveSessions. An appended read expected right after a full one
    // checks that the full read left state that can be continued.
    std::vector<LiveChange> changes;
  };
  // The expectations follow from threading. A second u2 at 09:59:00 is earlier than the one
  // already read at 10:00:02, so de-duplication keeps the new copy and drops a record already
  // returned. The record "early" at 09:00:00 sorts ahead of u1, though it is last in the file; u4
  // at 10:00:04 then follows u3 again and can be appended.
  const Case cases[] = {
      {"records appended one and two at a time, a blank line between",
       {{a, base}},
       {{LiveChange::kAppend, a, LiveRec(4, LiveU(3))}, {LiveChange::kAppend, a, LiveRec(5, LiveU(4)) + "\n" + LiveRec(6, LiveU(5))}}},
      {"a new branch under an earlier record",
       {{a, base}},
       {{LiveChange::kAppend, a, LiveRec(4, LiveU(1))}, {LiveChange::kAppend, a, LiveRec(5, LiveU(4))}}},
      {"a record without a uuid, then one with",
       {{a, base}},
       {{LiveChange::kAppend, a, R"({"type":"file-history-snapshot","messageId":"m1","sessionId":")" + S1 + "\"}\n"},
        {LiveChange::kAppend, a, LiveRec(4, LiveU(3))}}},
      {"a compaction: a record that starts a thread",
       {{a, base}},
       {{LiveChange::kAppend, a,
         LiveRec(4, "", ",\"logicalParentUuid\":\"u3\",\"isCompactSummary\":true"), LiveRead::kFull},
        {LiveChange::kAppend, a, LiveRec(5, LiveU(4))}}},
      {"a summary line folds into the record before it",
       {{a, base}},
       {{LiveChange::kAppend, a, R"({"type":"summary","summary":"Fixing the build","leafUuid":"u3"})" "\n",
         LiveRead::kFull},
        {LiveChange::kAppend, a, LiveRec(4, LiveU(3))}}},
      {"a sidechain record without a parent is linked to the one before it",
       {{a, base}},
       {{LiveChange::kAppend, a,
         R"({"type":"assistant","uuid":"s1","isSidechain":true,"timestamp":"2025-06-01T10:00:04.000Z","sessionId":")" +
             S1 + R"(","message":{"role":"assistant","content":[{"type":"text","text":"side"}]}})" "\n",
         LiveRead::kFull}}},
      {"a duplicate uuid with an earlier time",
       {{a, base}},
       {{LiveChange::kAppend, a,
         Line("user", LiveU(2), LiveU(1), "2025-06-01T09:59:00.000Z", S1, UserMsg("again")), LiveRead::kFull}}},
      {"a record timed before the last one",
       {{a, base}},
       {{LiveChange::kAppend, a, Line("user", "early", LiveU(3), "2025-06-01T09:00:00.000Z", S1, UserMsg("late")),
         LiveRead::kFull},
        {LiveChange::kAppend, a, LiveRec(4, LiveU(3))}}},
      {"a record of another session in the same file",
       {{a, base}},
       {{LiveChange::kAppend, a, LiveRec(4, LiveU(3), "", S2), LiveRead::kFull}, {LiveChange::kAppend, a, LiveRec(5, LiveU(3))}}},
      {"a partial last line completed by the next append",
       {{a, base}},
       {{LiveChange::kAppend, a, LiveRec(4, LiveU(3)).substr(0, 30), LiveRead::kFull},
        {LiveChange::kAppend, a, LiveRec(4, LiveU(3)).substr(30), LiveRead::kFull},
        {LiveChange::kAppend, a, LiveRec(5, LiveU(4))}}},
      {"a corrupted line",
       {{a, base}},
       {{LiveChange::kAppend, a, "{\"type\":\"user\",\n", LiveRead::kFull}, {LiveChange::kAppend, a, LiveRec(4, LiveU(3))}}},
      {"the transcript rewritten in place, longer",
       {{a, base}},
       {{LiveChange::kRewrite, a, LiveRec(1, "", ",\"cwd\":\"/elsewhere\"") + LiveRec(2, LiveU(1)) + LiveRec(3, LiveU(2)) + LiveRec(4, LiveU(3)),
         LiveRead::kFull},
        {LiveChange::kAppend, a, LiveRec(5, LiveU(4))}}},
      {"the transcript truncated",
       {{a, base}},
       {{LiveChange::kRewrite, a, LiveRec(1, "", ",\"cwd\":\"/w\"") + LiveRec(2, LiveU(1)), LiveRead::kFull},
        {LiveChange::kAppend, a, LiveRec(3, LiveU(2))}}},
      {"the transcript replaced by a rename",
       {{a, base}},
       {{LiveChange::kReplace, a, base + LiveRec(4, LiveU(3)), LiveRead::kFull}, {LiveChange::kAppend, a, LiveRec(5, LiveU(4))}}},
      {"two transcripts of the session, each appended to",
       {{a, base}, {b, LiveRec(4, LiveU(3))}},
       {{LiveChange::kAppend, b, LiveRec(5, LiveU(4))}, {LiveChange::kAppend, a, LiveRec(6, LiveU(5))}}},
      {"a new transcript of the session",
       {{a, base}},
       {{LiveChange::kAppend, b, LiveRec(4, LiveU(3)), LiveRead::kFull}, {LiveChange::kAppend, b, LiveRec(5, LiveU(4))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestEnv env;
    const fs::path folder = env.home() / "folder";
    fs::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the first Read.
    for (const auto& [name, text] : c.initial) std::ofstream(folder / name, std::ios::binary) << text;
    // Made anew for each case, so no case starts from the read state of another.
    LiveSessions live;
    // The state comes from the first full read.
    auto first = live.Read(folder.string(), S1, (folder / c.initial.front().first).string());
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(first->empty());
    for (size_t i = 0; i < c.changes.size(); ++i) {
      SCOPED_TRACE("change " + std::to_string(i));
      const LiveChange& ch = c.changes[i];
      const fs::path file = folder / ch.file;
      if (ch.kind == LiveChange::kAppend) {
        // Creates the file when it is absent, which is how the new transcript case gets its
        // b.jsonl.
        std::ofstream(file, std::ios::binary | std::ios::app) << ch.text;
      } else if (ch.kind == LiveChange::kRewrite) {
        // The same file (inode) written over from its start.
        std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc) << ch.text;
      } else {
        // The replacing text is the old content plus u4, the same bytes an append would leave, so
        // only the file's identity tells the two changes apart.
        std::ofstream(folder / "new.tmp", std::ios::binary) << ch.text;
        fs::rename(folder / "new.tmp", file);
      }
      // Starts as kFull, so a kAppended result can only have been set by Read.
      LiveRead how = LiveRead::kFull;
      auto got = live.Read(folder.string(), S1, file.string(), &how);
      ASSERT_TRUE(got.ok());
      // The reference is a new parser for every change: it keeps nothing between reads and threads
      // the files as they are now.
      JSONLParser full;
      ASSERT_FALSE(full.ParseProjectSessionsForSession(folder.string(), S1));
      // The parse can yield other sessions too, so S1 is picked by its ID. The pointer refers into
      // `full`, which has to outlive it.
      Session* want = full.FindSession(S1);
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(RecordsText(*got), RecordsText(want->Records));
      // Checked apart from the records: a needless full read returns the right records and would
      // show only here.
      EXPECT_EQ(how, ch.expect);
    }
  }
}

}  // namespace
}  // namespace vellumark::providers::claudecode
