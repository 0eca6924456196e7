/*
 * Checks the search for open shell calls and the life of a hold in the gate. The search runs on
 * records parsed from small JSON lines built by the helpers below, then on growing prefixes of a
 * recorded transcript. The gate runs on a fake clock, so deadlines are compared exactly and no
 * test has to sleep. Log lines are captured as well, because how often the gate logs is part of
 * what is checked.
 */
#include "pkg/providers/claudecode/shellgate.h"

#include <gtest/gtest.h>

#include "pkg/core/clock.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/claudecode/watchtest_test.h"

namespace vellumark::providers::claudecode {
namespace {

using watchtest::LogCapture;

std::vector<JSONLRecord> Records(const std::vector<std::string>& lines) {
  std::vector<JSONLRecord> out;
  for (const auto& l : lines) {
    auto v = encoding::Parse(l);
    // EXPECT and not ASSERT, since gtest's fatal checks work only in functions that return void. A
    // line that fails to parse still adds an empty record, so the positions stay the same.
    EXPECT_TRUE(v.ok()) << l;
    JSONLRecord r;
    if (v.ok()) r.Data = std::move(*v);
    out.push_back(std::move(r));
  }
  return out;
}

std::string ToolUse(std::string_view name, std::string_view id) {
  std::string item = "{\"type\":\"tool_use\",\"name\":\"" + std::string(name) + "\"";
  if (id != "<none>") item += ",\"id\":\"" + std::string(id) + "\"";
  item += ",\"input\":{\"command\":\"ls\"}}";
  return R"({"type":"assistant","message":{"role":"assistant","content":[)" + item + "]}}";
}
std::string Result(std::string_view id) {
  return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
         std::string(id) + R"(","content":"ok"}]}})";
}
const std::string kPrompt = R"({"type":"user","message":{"role":"user","content":"next, please"}})";
// The same kind of prompt with its content as a list: it holds no tool_result, so it must close
// earlier calls just as plain text does.
const std::string kTextListPrompt =
    R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"stop"}]}})";
const std::string kSidechainPrompt =
    R"({"type":"user","isSidechain":true,"message":{"role":"user","content":"sub-agent task"}})";

TEST(ClaudeCodeShellGate, OpenShellToolUses) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // Compared as a vector, so the order in which the calls were opened counts too.
    std::vector<std::string> open;
  } cases[] = {
      {"bash call without result", {ToolUse("Bash", "a")}, {"a"}},
      {"result closes it", {ToolUse("Bash", "a"), Result("a")}, {}},
      {"powershell and any case count", {ToolUse("PowerShell", "p"), ToolUse("bash", "b")}, {"p", "b"}},
      {"other tools never", {ToolUse("Read", "r"), ToolUse("BashOutput", "o"), ToolUse("Bash2", "x")}, {}},
      {"missing or empty id never", {ToolUse("Bash", "<none>"), ToolUse("Bash", "")}, {}},
      {"plain prompt closes every earlier call", {ToolUse("Bash", "a"), ToolUse("Bash", "b"), kPrompt}, {}},
      {"prompt given as a list without results", {ToolUse("Bash", "a"), kTextListPrompt}, {}},
      {"sub-agent prompt leaves calls open", {ToolUse("Bash", "a"), kSidechainPrompt}, {"a"}},
      {"result with empty id closes nothing, clears nothing", {ToolUse("Bash", "a"), Result("")}, {"a"}},
      {"one of two answered, order kept", {ToolUse("Bash", "a"), ToolUse("Bash", "b"), Result("a")}, {"b"}},
      {"repeated tool use counted once", {ToolUse("Bash", "a"), ToolUse("Bash", "a")}, {"a"}},
      {"calls after a prompt", {ToolUse("Bash", "a"), kPrompt, ToolUse("Bash", "c")}, {"c"}},
      {"fields of other types do not match",
       {R"({"type":"assistant","message":{"content":"text"}})", R"({"type":"assistant","message":[1]})",
        R"({"type":7})", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":5,"id":"z"}]}})"},
       {}},
  };
  for (const auto& c : cases) {
    auto recs = Records(c.lines);
    EXPECT_EQ(OpenShellToolUses(recs), c.open) << c.name;
  }
}

TEST(ClaudeCodeShellGate, OpenShellToolUsesOnRealTranscript) {
  // tool_heavy: line 5 runs Bash, line 11 holds its result, line 13 runs
  // Bash again and line 17 answers it.
  auto lines = watchtest::FixtureLines("marot_spotter__tool_heavy.jsonl");
  ASSERT_EQ(lines.size(), 39u);
  struct Case {
    // How many lines from the start are read, as if the transcript had grown only so far. The
    // values lie at the points where the outcome changes: after 4 lines nothing is open, after 5
    // one call is, after 10 it still is, and after 11 it is answered.
    size_t upto;
    std::vector<std::string> open;
  } cases[] = {
      {4, {}},
      {5, {"toolu_018GZVh9ymkrdx1TnR8reg5Y"}},
      {10, {"toolu_018GZVh9ymkrdx1TnR8reg5Y"}},
      {11, {}},
      {13, {"toolu_01FZ9TWbiy1LPzHm1AAyUazo"}},
      {17, {}},
      {39, {}},
  };
  for (const auto& c : cases) {
    auto recs = Records(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(c.upto)));
    EXPECT_EQ(OpenShellToolUses(recs), c.open) << "first " << c.upto << " lines";
  }
}

TEST(ClaudeCodeShellGate, HoldKeepsFirstDeadlineAndLastFile) {
  LogCapture logs;
  core::FakeClock clock;
  ShellGate gate(&clock);
  const core::SysTime start = clock.Now();
  gate.Defer("/p", "s1", "/p/a.jsonl", {"t1"});
  // Time has to pass between the deferrals of s1, or a deadline wrongly moved by the later ones
  // would look the same as the first.
  clock.Advance(std::chrono::seconds(100));
  gate.Defer("/p", "s1", "/p/b.jsonl", {"t1", "t2"});
  gate.Defer("/p", "s1", "/p/c.jsonl", {"t2"});
  gate.Defer("/p", "s2", "/p/d.jsonl", {"t9"});

  ASSERT_EQ(gate.Size(), 2u);
  auto s1 = gate.Find("/p", "s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->file, "/p/c.jsonl");
  // Counted from the first deferral. Had the later ones at 100 s renewed it, the deadline would be
  // 400 s after the start.
  EXPECT_EQ(s1->deadline, start + std::chrono::seconds(300));
  auto logged = logs.Find("shellGate: deferring session save while shell tool calls are open");
  ASSERT_EQ(logged.size(), 2u);  // once per session, not per change
  EXPECT_EQ(LogCapture::Attr(logged[0], "file"), "/p/a.jsonl");
  EXPECT_EQ(LogCapture::Attr(logged[0], "sessionId"), "s1");
  // The IDs of the first deferral only; the later ones, with t2, update the file without logging.
  EXPECT_EQ(LogCapture::Attr(logged[0], "openToolUses"), "[t1]");

  // Other project folders are other sessions.
  EXPECT_FALSE(gate.Find("/q", "s1"));
  // Clearing a session that is not held does nothing, even when its ID matches one held under
  // another project folder.
  gate.Clear("/q", "s1");
  EXPECT_EQ(gate.Size(), 2u);
  gate.Clear("/p", "s2");
  EXPECT_EQ(gate.Size(), 1u);
}

TEST(ClaudeCodeShellGate, ExpiryAndShutdownFlushes) {
  LogCapture logs;
  core::FakeClock clock;
  ShellGate gate(&clock);
  gate.Defer("/p", "early", "/p/e.jsonl", {"t"});
  clock.Advance(std::chrono::seconds(10));
  // The clock stands at 10 s here, so early is due at 300 s and late at 310 s.
  gate.Defer("/p", "late", "/p/l.jsonl", {"t"});

  std::vector<std::string> rescanned;
  auto rescan = [&](const DeferredSession& key, const DeferredScan& scan) {
    // The entry is gone before the rescan runs, so a rescan that finds the
    // call still open may hold the session afresh.
    EXPECT_FALSE(gate.Find(key.claudeProjectDir, key.sessionID));
    rescanned.push_back(key.sessionID + "@" + scan.file);
  };

  // FlushExpired goes by the time it is given, so the clock itself stays at 10 s. This call asks
  // for 299 s, one second before the first deadline.
  gate.FlushExpired(clock.Now() + std::chrono::seconds(289), rescan);
  EXPECT_TRUE(rescanned.empty());
  // Now 300 s: a deadline that is just reached counts as expired, while late, due at 310 s, stays
  // held.
  gate.FlushExpired(clock.Now() + std::chrono::seconds(290), rescan);  // exactly the first deadline
  EXPECT_EQ(rescanned, std::vector<std::string>{"early@/p/e.jsonl"});
  auto expired = logs.Find("shellGate: deferral deadline expired; saving even if shell calls remain open");
  ASSERT_EQ(expired.size(), 1u);
  // The default wait of 300 seconds, as the log writes a duration.
  EXPECT_EQ(LogCapture::Attr(expired[0], "maxWait"), "5m0s");
  EXPECT_EQ(LogCapture::Attr(expired[0], "sessionId"), "early");

  // Also due at 310 s, so neither remaining hold has expired when FlushAll releases both.
  gate.Defer("/p", "other", "/p/o.jsonl", {"t"});
  rescanned.clear();
  gate.FlushAll(rescan);
  // Sorted so that the check does not depend on the order in which the holds are released.
  std::sort(rescanned.begin(), rescanned.end());
  EXPECT_EQ(rescanned, (std::vector<std::string>{"late@/p/l.jsonl", "other@/p/o.jsonl"}));
  // Two and not three, because early was already taken out by the expiry and is not released
  // twice.
  EXPECT_EQ(logs.Count("shellGate: flushing deferred session save on shutdown"), 2u);
  EXPECT_EQ(gate.Size(), 0u);
}

}  // namespace
}  // namespace vellumark::providers::claudecode
