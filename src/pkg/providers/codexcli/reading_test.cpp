// The store as Codex lays it out: the newest-first walk, project matching,
// the three readers (whole read, listing, machine-wide scan) on good and bad
// rollouts, and the guidance when nothing is found.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/log/capture.h"
#include "pkg/providers/codexcli/provider.h"
#include "pkg/providers/codexcli/testutil_test.h"
#include "testing/sessions.h"

namespace vellumark::providers::codexcli {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using testing::TestEnv;

// Dashed lower-case IDs that differ in the last digit alone, so a reader that matched on a prefix
// would mix the two up.
const char* kA = "019a0000-0000-7000-8000-00000000000a";
const char* kB = "019a0000-0000-7000-8000-00000000000b";

// The smallest complete session: a header, one prompt and one reply. Join ends each line with a
// newline, so tests can append further lines to the result directly. The prompt matters to
// callers, because the slug is derived from it: "newer copy" becomes "newer-copy".
std::string Rollout(const std::string& id, const std::string& cwd, const std::string& prompt) {
  return Join({Meta(id, cwd), User(prompt), Agent("done")});
}

// Keeps the order of the sessions, so comparing with an expected list checks the walk order and
// repeated IDs as well as which sessions were found.
std::vector<std::string> IDs(const std::vector<spi::AgentChatSession>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.SessionID);
  return out;
}

// The root depends on both the home passed in and the environment: once CODEX_HOME names a
// directory, "sessions" hangs directly below it and neither "/h" nor ".codex" plays a part.
TEST(CodexStore, SessionsRootFollowsCodexHome) {
  TestEnv env;
  env.SetEnv("CODEX_HOME", "");
  EXPECT_EQ(CodexSessionsRoot("/h"), "/h/.codex/sessions");
  env.SetEnv("CODEX_HOME", "/data/codex");
  EXPECT_EQ(CodexSessionsRoot("/h"), "/data/codex/sessions");
}

// Days are walked newest first, and names within a day in descending order. On 2026/02/01 that
// gives 12-00 (another project, dropped), 11-00 (kB), then 10-00 (kA), followed by the January
// copy of kA. Hence kB, kA, kA: two rollouts with one ID are both delivered.
TEST(CodexStore, WalkOrderMatchingAndTargets) {
  TestEnv env;
  const std::string proj = env.project().string();
  fs::create_directories(env.root() / "Other");
  // First hop of a two-link chain: LINK points to link, which points to the project. A header
  // whose cwd is LINK therefore matches only if the path is resolved, not compared as text.
  fs::create_symlink(env.project(), env.root() / "link");
  WriteRollout(env, "2026/01/09", "rollout-2026-01-09T10-00-00-" + std::string(kA) + ".jsonl",
               Rollout(kA, proj, "older copy"));
  // Shares its ID with the January rollout but has another prompt, so the slug tells which of the
  // two a lookup by ID returned.
  WriteRollout(env, "2026/02/01", "rollout-2026-02-01T10-00-00-" + std::string(kA) + ".jsonl",
               Rollout(kA, proj, "newer copy"));
  // Another letter case, reached through a symbolic link, with blanks around the ID.
  WriteRollout(env, "2026/02/01", "rollout-2026-02-01T11-00-00-b.jsonl",
               Rollout(std::string(" ") + kB + " ", (env.root() / "LINK").string(), "second"));
  // Can come after the rollout that names it, since the header just stores the path as text. It
  // has to exist before the provider reads, when the cwd is matched to the project.
  fs::create_symlink(env.root() / "link", env.root() / "LINK");
  WriteRollout(env, "2026/02/01", "rollout-2026-02-01T12-00-00-c.jsonl",
               Rollout("019a0000-0000-7000-8000-00000000000c", (env.root() / "Other").string(), "elsewhere"));
  Provider p;
  // Records each progress call as (position, total). Positions start at 1, and the total is 3
  // although four rollouts lie in the store, because the count is taken after the project match.
  std::vector<std::pair<int, int>> progress;
  auto all = p.GetAgentChatSessions(proj, false, [&](int i, int n) { progress.emplace_back(i, n); });
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(IDs(*all), (std::vector<std::string>{kB, kA, kA}));
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  // Index 1 is the first kA in walk order, so this pins the February copy ahead of the January
  // one.
  EXPECT_EQ((*all)[1].Slug, "newer-copy");

  auto newest = p.GetAgentChatSession(proj, "", false);
  ASSERT_TRUE(newest.ok() && *newest);
  EXPECT_EQ((*newest)->SessionID, kB);
  // With a repeated ID the lookup stops at the newest rollout, so the older copy cannot be reached
  // through its ID.
  auto a = p.GetAgentChatSession(proj, kA, false);
  ASSERT_TRUE(a.ok() && *a);
  EXPECT_EQ((*a)->Slug, "newer-copy");
  // Blanks are trimmed from the ID in the header but not from the ID asked for, so " " + kB finds
  // nothing. Not found is a successful result holding a null session, which is why both parts are
  // checked.
  auto spaced = p.GetAgentChatSession(proj, std::string(" ") + kB, false);
  EXPECT_TRUE(spaced.ok() && !*spaced);
  // This ID exists in the store, but under a cwd outside the project. The project match applies to
  // lookups by ID too, and the outcome is "not found", not an error.
  auto foreign = p.GetAgentChatSession(proj, "019a0000-0000-7000-8000-00000000000c", false);
  EXPECT_TRUE(foreign.ok() && !*foreign);

  EXPECT_TRUE(p.DetectAgent(fs::path(proj).string(), false));
  // A path of blanks matches no project, although the store holds rollouts.
  EXPECT_FALSE(p.DetectAgent("  ", false));
  auto blank = p.GetAgentChatSessions("", false, nullptr);
  EXPECT_TRUE(blank.ok() && blank->empty());
}

// The three readers drop different rollouts. The whole read keeps 9 (no prompt) and 7; the listing
// needs a prompt but no ID, so it keeps 7 and 5; the machine-wide scan needs a prompt and an ID
// but no cwd, so it keeps 7 and 4. A change to one reader's rule should move just its own
// expectation.
TEST(CodexStore, BadHeadersAreSkippedByEveryReader) {
  TestEnv env;
  const std::string proj = env.project().string();
  const std::string day = "2026/03/04";
  // Sits inside the header line itself, so a reader with a fixed 64 KiB line buffer would cut the
  // JSON and lose the rollout.
  const std::string big_instructions(200000, 'i');  // far beyond 64 KiB
  // The digit in each name fixes the place within the day: the walk goes from 9 down to 1. In the
  // first entry the header is intact but on the second line; since the header is taken from the
  // first line, that rollout stays hidden.
  struct File {
    std::string name, content;
  } files[] = {
      {"rollout-1-blank.jsonl", "\n" + Rollout(kA, proj, "hidden")},
      {"rollout-2-notjson.jsonl", "{oops\n" + User("x")},
      {"rollout-3-turn.jsonl", Join({Line("turn_context", "{}"), User("x")})},
      {"rollout-4-nocwd.jsonl", Join({Line("session_meta", "{\"id\":\"nocwd\"}"), User("x")})},
      {"rollout-5-noid.jsonl", Join({Line("session_meta", "{\"cwd\":" + Quoted(proj) + "}"), User("no id")})},
      {"rollout-6-payloadstring.jsonl", Join({Line("session_meta", "\"x\""), User("x")})},
      {"rollout-7-big.jsonl",
       Join({Line("session_meta", "{\"id\":" + Quoted(kB) + ",\"cwd\":" + Quoted(proj) +
                                      ",\"base_instructions\":{\"text\":" + Quoted(big_instructions) + "}}"),
             User("big header")})},
      {"rollout-8-empty.jsonl", ""},
      {"rollout-9-nouser.jsonl", Meta("019a0000-0000-7000-8000-000000000009", proj) + "\n"},
  };
  for (const auto& f : files) WriteRollout(env, day, f.name, f.content);
  Provider p;
  auto all = p.GetAgentChatSessions(proj, false, nullptr);
  ASSERT_TRUE(all.ok());
  // No-user rollout delivered with an empty slug; the blank-ID one rejected.
  EXPECT_EQ(IDs(*all), (std::vector<std::string>{"019a0000-0000-7000-8000-000000000009", kB}));
  EXPECT_EQ((*all)[0].Slug, "");
  EXPECT_EQ((*all)[1].Slug, "big-header");

  auto rows = p.ListAgentChatSessions(proj);
  ASSERT_TRUE(rows.ok());
  // Rollout 9 is missing here although the whole read delivers it: a row takes its name from the
  // first user message, and without one there is no row.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].SessionID, kB);
  EXPECT_EQ((*rows)[1].SessionID, "");  // listed with its empty ID
  EXPECT_EQ((*rows)[1].Name, "no id");

  auto refs = p.ListAllAgentChatSessions();
  ASSERT_TRUE(refs.ok());
  // The scan has no project filter: the rollout without cwd is indexed too.
  std::set<std::string> ids;
  // A set, because the scan's order is not part of what is checked here. Rollout 5 has a prompt
  // but no ID, and so is not among the refs.
  for (const auto& r : *refs) ids.insert(r.SessionID);
  EXPECT_EQ(ids, (std::set<std::string>{kB, "nocwd"}));
}

// `sync` builds a project's sessions as jobs on its workers: they must be
// exactly the sessions the whole read delivers, in its order, with the same
// progress, whether or not the raw data is wanted.
TEST(CodexStore, JobsDeliverWhatTheWholeReadDelivers) {
  TestEnv env;
  const std::string proj = env.project().string();
  // One day for the whole set, so the order rests on the file names alone: 6, 5, 3, 1 survive, in
  // that order. Number 7 belongs to another project and 8 has no header.
  const std::string day = "2026/03/05";
  struct File {
    std::string name, content;
  } files[] = {
      {"rollout-1-good.jsonl", Rollout(kA, proj, "first prompt")},
      {"rollout-2-noid.jsonl", Join({Line("session_meta", "{\"cwd\":" + Quoted(proj) + "}"), User("no id")})},
      {"rollout-3-blankid.jsonl", Rollout("  ", proj, "blank id")},
      {"rollout-4-unsafe.jsonl", Rollout("../../escape", proj, "unsafe id")},
      {"rollout-5-nouser.jsonl", Meta("019a0000-0000-7000-8000-000000000005", proj) + "\n"},
      {"rollout-6-broken.jsonl", Join({Meta(kB, proj), "{half", User("after a broken line"), Agent("ok")})},
      {"rollout-7-other.jsonl", Rollout("019a0000-0000-7000-8000-000000000007", "/elsewhere", "other project")},
      {"rollout-8-empty.jsonl", ""},
  };
  for (const auto& f : files) WriteRollout(env, day, f.name, f.content);
  Provider p;
  std::vector<std::pair<int, int>> want_progress;
  // The whole read runs first and serves as the yardstick for sessions, order and progress. The
  // jobs are compared with it, not with a second set of literals.
  auto want = p.GetAgentChatSessions(proj, false, [&](int i, int n) { want_progress.emplace_back(i, n); });
  ASSERT_TRUE(want.ok());
  // The unsafe and the missing ID are refused; a blank one is kept.
  EXPECT_EQ(IDs(*want), (std::vector<std::string>{kB, "019a0000-0000-7000-8000-000000000005", "", kA}));
  // Both settings must yield the same sessions. Skipping the raw data takes another reading road,
  // which must not change the rest of the session.
  for (bool raw : {true, false}) {
    std::vector<std::pair<int, int>> progress;
    auto jobs = p.ListAgentChatSessionJobs(proj, {.DebugRaw = false, .RawData = raw},
                                           [&](int i, int n) { progress.emplace_back(i, n); });
    ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
    // Checked before any job is built: the progress belongs to the listing call, and Build adds
    // nothing to it.
    EXPECT_EQ(progress, want_progress);
    std::vector<spi::AgentChatSession> built;
    for (auto& job : *jobs) {
      // A job for a rollout with content must carry a positive weight.
      EXPECT_GT(job.Weight, 0) << job.SessionID;
      auto s = job.Build();
      ASSERT_TRUE(s.has_value()) << job.SessionID;
      // The ID is known from the listing before the build, so the caller can rely on it. The build
      // has to arrive at the same one, including the blank ID that was trimmed to nothing.
      EXPECT_EQ(s->SessionID, job.SessionID);
      built.push_back(std::move(*s));
    }
    // Stops the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(IDs(built), IDs(*want));
    for (size_t i = 0; i < built.size(); ++i) {
      // Passes raw along so that the comparison knows whether raw data was asked for.
      testing::ExpectSameSession(built[i], (*want)[i], raw);
    }
  }
  // A rollout that vanished after the listing is left out, not failed.
  auto jobs = p.ListAgentChatSessionJobs(proj, {.DebugRaw = false, .RawData = false}, nullptr);
  ASSERT_TRUE(jobs.ok() && !jobs->empty());
  // The order is the point: the jobs are listed while the file exists and built after it is gone.
  // Removing it earlier would just leave it out of the listing.
  fs::remove(env.home() / ".codex/sessions" / day / "rollout-1-good.jsonl");
  for (auto& job : *jobs) {
    if (job.SessionID == kA) {
      // An empty optional means "leave this one out", so a caller looping over jobs needs no error
      // path for a vanished file.
      EXPECT_FALSE(job.Build().has_value());
    }
  }
}

// A small rollout read without raw data is read whole and parsed where it
// lies; the records and counts are those of the line-by-line road.
TEST(CodexStore, SmallRolloutReadWholeEqualsLineByLine) {
  TestEnv env;
  const std::string proj = env.project().string();
  // The first content mixes padded, blank, truncated and non-object lines. The second has a byte
  // that is not valid UTF-8 and a last line cut after 20 bytes. The third loses just its final
  // newline, so its last record ends at the end of the file and must still be kept.
  const std::vector<std::string> contents = {
      Join({Meta(kA, proj), "  " + User("first") + "  ", "", "{\"truncated\":", "[1,2]", Agent("reply")}),
      Join({Meta(kA, proj), User("bad \xff byte"), Agent("last")}) + User("cut off").substr(0, 20),
      Join({Meta(kA, proj), Agent("no newline at the end")}).substr(0, Join({Meta(kA, proj), Agent("no newline at the end")}).size() - 1),
  };
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(i);
    fs::path path = WriteRollout(env, "2026/03/05", "rollout-" + std::to_string(i) + ".jsonl", contents[i]);
    auto whole = ReadSessionRecords(path.string());
    // A whole-read limit of 0 lets no file qualify for being read whole, which forces the
    // line-by-line road even on a tiny rollout.
    auto streamed = ReadCodexJSONL(path.string(), false, 0);
    ASSERT_TRUE(whole.ok() && streamed.ok());
    EXPECT_TRUE(whole->raw.empty());
    EXPECT_EQ(whole->counts.lines, streamed->counts.lines);
    EXPECT_EQ(whole->counts.Undecodable(), streamed->counts.Undecodable());
    EXPECT_EQ(whole->counts.kept, streamed->counts.kept);
    // Equal sizes are required before the records are compared index by index.
    ASSERT_EQ(whole->records.size(), streamed->records.size());
    for (size_t r = 0; r < whole->records.size(); ++r) {
      // Comparing the encoded JSON covers member order and number formatting too, not just which
      // values are present.
      EXPECT_EQ(encoding::Encode(whole->records[r]), encoding::Encode(streamed->records[r]));
    }
  }
}

TEST(CodexStore, BrokenLinesAreSkippedAndCounted) {
  TestEnv env;
  const std::string proj = env.project().string();
  std::string content = Join({Meta(kA, proj), "  " + User("first") + "  ", "", "{\"truncated\":", "[1,2]"});
  // Long enough to be refused for its size alone. It stands in the middle so that the reply after
  // it shows that reading resumes at the next newline.
  content += std::string(70u << 20, 'x') + "\n";  // 70 MiB
  content += Agent("after the huge line") + "\n";
  content += User("cut off") .substr(0, 20);  // Codex still writing
  fs::path path = WriteRollout(env, "2026/03/04", "rollout-x.jsonl", content);
  // Each skipped line is warned about once, in file order, with its number.
  auto warnings = [](vellumark::testing::RecordedLog& rec) {
    std::vector<std::string> out;
    for (const auto& r : rec.Records()) {
      if (r.level != log::Level::Warn) continue;
      std::string w = r.msg;
      // Flattens a warning to its message followed by " key=value" pairs, the form the checks
      // below search for.
      for (const auto& a : r.attrs) w += " " + a.key + "=" + a.value;
      out.push_back(w);
    }
    // Empties the recorder for the next reader. Otherwise the second list would hold the first
    // reader's four warnings as well.
    rec.Clear();
    return out;
  };
  // Has to be in place before the first read, or that read's warnings would be lost.
  vellumark::testing::RecordedLog rec;
  auto read = ReadSessionRawData(path.string());
  const std::vector<std::string> whole_warnings = warnings(rec);
  // Line by line (the road of files too large to read whole) gives the same.
  auto streamed = ReadCodexJSONL(path.string(), true, 0);
  const std::vector<std::string> streamed_warnings = warnings(rec);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(streamed.ok());
  for (const auto& got : {*read, *streamed}) {
    EXPECT_EQ(got.counts.lines, 8);
    EXPECT_EQ(got.counts.skipped, 4);
    EXPECT_EQ(got.counts.Undecodable(), 3);
    EXPECT_EQ(got.counts.oversized, 1);
    EXPECT_EQ(got.counts.kept, 3);
    EXPECT_EQ(got.records.size(), 3u);
  }
  // Raw data holds the kept lines only, without the blanks around the prompt and with one newline
  // after each. It is therefore not a byte copy of the file.
  EXPECT_EQ(read->raw, Join({Meta(kA, proj), User("first"), Agent("after the huge line")}));
  EXPECT_EQ(streamed->raw, read->raw);
  // Guards the indexing by the expected list below.
  ASSERT_EQ(whole_warnings.size(), 4u);
  const std::vector<std::pair<const char*, const char*>> want = {
      {"Skipping corrupted JSONL line", "line=4"},
      {"Skipping corrupted JSONL line", "line=5"},
      {"Skipping oversized JSONL line", "line=6"},
      {"Skipping corrupted JSONL line", "line=8"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(whole_warnings[i].starts_with(want[i].first)) << whole_warnings[i];
    EXPECT_NE(whole_warnings[i].find(std::string(" ") + want[i].second + " "), std::string::npos) << whole_warnings[i];
  }
  EXPECT_EQ(streamed_warnings, whole_warnings);

  Provider p;
  auto one = p.GetAgentChatSession(proj, kA, false);
  ASSERT_TRUE(one.ok() && *one);
  EXPECT_EQ((*one)->RawData, read->raw);
  // Prompt and reply land in one exchange: the broken and oversized lines between them do not
  // split it.
  EXPECT_EQ((*(*one)->SessionData->Exchanges)[0].Messages->size(), 2u);
  auto rows = p.ListAgentChatSessions(proj);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
}

// The dated walk and the machine-wide scan see different files. The walk takes rollouts at
// year/month/day depth, while the scan searches at any depth; both match the ".jsonl" ending by
// exact case. An oddity may cost its own entry, but not the good rollout beside it.
TEST(CodexStore, TreeOddities) {
  TestEnv env;
  const std::string proj = env.project().string();
  fs::path sessions = env.home() / ".codex/sessions";
  WriteRollout(env, "2026/04/05", "rollout-ok.jsonl", Rollout(kA, proj, "found"));
  WriteRollout(env, "2026/04/05", "rollout-caps.JSONL", Rollout("019a0000-0000-7000-8000-0000000000c1", proj, "caps"));
  // Lies one level too high for the walk, so kB is absent from the project read and present in the
  // scan.
  WriteRollout(env, "2026/04", "rollout-in-month.jsonl", Rollout(kB, proj, "month level"));
  // A symbolic link as a year is passed over by the walk.
  fs::create_directories(env.root() / "elsewhere/01/01");
  testing::WriteFile(env.root() / "elsewhere/01/01/rollout-l.jsonl",
                     Rollout("019a0000-0000-7000-8000-0000000000d1", proj, "linked"));
  // The year 2027 would come before 2026 in a newest-first walk, so following the link would put
  // the linked session ahead of kA.
  fs::create_symlink(env.root() / "elsewhere", sessions / "2027");
  // A FIFO named like a rollout must neither hang nor stop the walk.
  ASSERT_EQ(mkfifo((sessions / "2026/04/05/rollout-zz-fifo.jsonl").c_str(), 0644), 0);
  // A read error on a file fails that file only.
  fs::create_symlink("/proc/self/mem", sessions / "2026/04/05/rollout-eio.jsonl");
  // A file where a year or month directory would be.
  testing::WriteFile(sessions / "2025", "not a directory");
  Provider p;
  auto all = p.GetAgentChatSessions(proj, false, nullptr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(IDs(*all), (std::vector<std::string>{kA}));
  auto refs = p.ListAllAgentChatSessions();
  ASSERT_TRUE(refs.ok());
  std::set<std::string> ids;
  for (const auto& r : *refs) ids.insert(r.SessionID);
  // The machine-wide scan sees any *.jsonl below the root, at any depth.
  EXPECT_TRUE(ids.count(kA) && ids.count(kB)) << refs->size();
  EXPECT_FALSE(ids.count("019a0000-0000-7000-8000-0000000000c1"));

  // A rollout of another project is still read by path, lean without debug.
  auto by_path = p.GetAgentChatSessionByPath((sessions / "2026/04/05/rollout-ok.jsonl").string(), "", false);
  ASSERT_TRUE(by_path.ok() && *by_path);
  // The workspace root is the cwd recorded in the header.
  EXPECT_EQ((*by_path)->SessionData->WorkspaceRoot, proj);
  // Asked for by path, the FIFO is an error. The walk passes over it silently, since there it is
  // just one entry among others.
  auto fifo = p.GetAgentChatSessionByPath((sessions / "2026/04/05/rollout-zz-fifo.jsonl").string(), "", false);
  EXPECT_FALSE(fifo.ok());
  auto eio = p.GetAgentChatSessionByPath((sessions / "2026/04/05/rollout-eio.jsonl").string(), "", false);
  ASSERT_FALSE(eio.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // leaves the system's own error text open.
  EXPECT_EQ(eio.error().Text().rfind("failed to load codex session meta: ", 0), 0u) << eio.error().Text();

  // A sessions root that cannot be looked at holds no sessions either.
  env.SetEnv("CODEX_HOME", (env.root() / std::string(5000, 'n')).string());
  auto unreachable = p.ListAllAgentChatSessions();
  ASSERT_TRUE(unreachable.ok()) << unreachable.error().Text();
  EXPECT_TRUE(unreachable->empty());
}

// Without a home directory the callers differ: the project read reports no sessions, the
// machine-wide scan and the native path return an error, and detection returns false with an
// explanation for the user.
TEST(CodexStore, HomeLookupFailure) {
  TestEnv env;
  // A good rollout is in place, so the empty result below comes from the failed home lookup and
  // not from an empty store.
  WriteRollout(env, "2026/04/05", "rollout-ok.jsonl", Rollout(kA, env.project().string(), "found"));
  OSHooks hooks = DefaultHooks();
  hooks.UserHomeDir = []() -> core::Result<std::string> { return core::Error::New("no home"); };
  // Swaps in the failing lookup and keeps the previous hooks. They live outside this test and are
  // put back at its end.
  OSHooks saved = SetHooks(hooks);
  std::string out;
  // The sink writes into a local string by reference, so it must be cleared before that string
  // goes out of scope.
  log::SetUserMessageSink([&](std::string_view s) { out += s; });
  Provider p;
  auto all = p.GetAgentChatSessions(env.project().string(), false, nullptr);
  EXPECT_TRUE(all.ok() && all->empty());
  auto refs = p.ListAllAgentChatSessions();
  ASSERT_FALSE(refs.ok());
  EXPECT_EQ(refs.error().Text(), "failed to determine home directory: no home");
  EXPECT_FALSE(p.DetectAgent(env.project().string(), true));
  EXPECT_NE(out.find("Reason: failed to determine your home directory."), std::string::npos) << out;
  EXPECT_FALSE(p.NativeSessionPath("", "rollout-x.jsonl").ok());
  log::SetUserMessageSink(nullptr);
  SetHooks(saved);
}

// A prompt can also arrive as a completed item, with its text split into pieces. They are joined
// without a separator: "fix the " + "parser" gives "fix the parser". The three readers must agree,
// or a session would be named in one view and missing from another.
TEST(CodexStore, ItemCompletedUserMessageInEveryReader) {
  TestEnv env;
  const std::string proj = env.project().string();
  WriteRollout(env, "2026/04/05", "rollout-i.jsonl",
               Join({Meta(kA, proj),
                     Line("event_msg", "{\"type\":\"item_completed\",\"item\":{\"type\":\"UserMessage\",\"content\":"
                                       "[{\"text\":\"fix the \"},{\"text\":\"parser\"}]}}")}));
  Provider p;
  auto all = p.GetAgentChatSessions(proj, false, nullptr);
  ASSERT_TRUE(all.ok() && all->size() == 1);
  EXPECT_EQ(all->front().Slug, "fix-the-parser");
  auto rows = p.ListAgentChatSessions(proj);
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  EXPECT_EQ(rows->front().Slug, "fix-the-parser");
  auto refs = p.ListAllAgentChatSessions();
  ASSERT_TRUE(refs.ok() && refs->size() == 1);
  EXPECT_EQ(refs->front().Name, "fix the parser");
}

// Detection explains itself by cause: first the sessions directory does not exist, then it exists
// but holds no rollout of this project. The calls must run in this order, because writing the
// rollout creates the directory.
TEST(CodexStore, DetectAgentGuidance) {
  TestEnv env;
  std::string out;
  log::SetUserMessageSink([&](std::string_view s) { out += s; });
  Provider p;
  EXPECT_FALSE(p.DetectAgent(env.project().string(), true));
  EXPECT_NE(out.find("We couldn't find that directory."), std::string::npos) << out;
  EXPECT_NE(out.find("Expected sessions directory: " + (env.home() / ".codex/sessions").string()), std::string::npos);
  // Drops the first message, so the second check cannot be met by text left over from it.
  out.clear();
  WriteRollout(env, "2026/04/05", "rollout-o.jsonl", Rollout(kA, "/somewhere/else", "x"));
  EXPECT_FALSE(p.DetectAgent(env.project().string(), true));
  EXPECT_NE(out.find("Checked sessions directory: " + (env.home() / ".codex/sessions").string()), std::string::npos)
      << out;
  log::SetUserMessageSink(nullptr);
}

}  // namespace
}  // namespace vellumark::providers::codexcli

namespace vellumark::providers::codexcli {
namespace {

// Wrong types are refused, with the field named, while null counts as absent. A repeated key takes
// its last value, so "id":"a" followed by "id":"b" yields "b". Text after the object fails the
// header, as does a missing closing brace. Valid JSON of another record type gets an error text of
// its own.
TEST(CodexStore, HeaderDecoding) {
  struct Case {
    std::string line;
    std::string id, cwd, error;  // error: a prefix of the expected text
  } cases[] = {
      {R"({"type":"session_meta","payload":{"id":"a","cwd":"/p","id":"b","base_instructions":{"text":"x"}},"timestamp":"t"})",
       "b", "/p", ""},
      {R"({"type":"session_meta","payload":null,"timestamp":null})", "", "", ""},
      {R"({"type":"session_meta","payload":{"id":5}})", "", "", "failed to parse codex session meta: json: cannot unmarshal number"},
      {R"({"type":"session_meta","payload":"x"})", "", "", "failed to parse codex session meta: json: cannot unmarshal string"},
      {R"({"type":"session_meta"} trailing)", "", "", "failed to parse codex session meta: "},
      {R"(["session_meta"])", "", "", "failed to parse codex session meta: json: cannot unmarshal array"},
      {R"({"type":"turn_context","payload":{}})", "", "", "unexpected codex session record type: turn_context"},
      {R"({"type":"session_meta","payload":{"id":"a")", "", "", "failed to parse codex session meta: "},
      {R"({"type":true,"payload":{"id":"a"}})", "", "", "failed to parse codex session meta: json: cannot unmarshal bool into field type of type string"},
      {R"({"type":"session_meta","payload":{"id":"a","cwd":["/p"]}})", "", "",
       "failed to parse codex session meta: json: cannot unmarshal array into field payload.cwd of type string"},
      {R"({"type":"session_meta","payload":{"id":"a"},"timestamp":{}})", "", "",
       "failed to parse codex session meta: json: cannot unmarshal object into field timestamp of type string"},
      {"{\"type\":\"session_meta\",\"payload\":{\"id\":\"a\xff\"}}", "", "", "failed to parse codex session meta: The input is not valid UTF-8"},
      {"", "", "", "failed to parse codex session meta: "},
  };
  // An empty error marks a header that must decode; the id and cwd of a failing case are not
  // looked at.
  for (const auto& c : cases) {
    auto m = DecodeCodexSessionMeta(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(m.ok()) << c.line << ": " << m.error().Text();
      EXPECT_EQ(m->Payload.ID, c.id);
      EXPECT_EQ(m->Payload.CWD, c.cwd);
    } else {
      ASSERT_FALSE(m.ok()) << c.line;
      // Compares just the expected length of the text, so the parser's wording after the prefix
      // may vary. On a failure the real beginning is printed.
      EXPECT_EQ(m.error().Text().substr(0, c.error.size()), c.error) << c.line;
    }
  }
}

}  // namespace
}  // namespace vellumark::providers::codexcli

namespace vellumark::providers::codexcli {
namespace {

// What a record keeps of its line, by both roads (read whole and parsed in
// place, or line by line from a copy): the members the build reads, numbers
// by value (integers past int64 as doubles), a repeated key in its first
// place with its last value; a line with invalid UTF-8 whole, as the
// generic parser reads it; a line that is no object is skipped.
TEST(CodexStore, RecordsKeepWhatTheBuildReads) {
  // Which payload members survive depends on the record type: "message" is kept for an event_msg
  // but dropped for type 7 or "compacted". The result lists type, timestamp and payload in that
  // order, even where the line has the timestamp last. As for numbers, 18446744073709551615 does
  // not fit int64, becomes the double 2^64 and prints as 18446744073709552000; 1e999 overflows a
  // double and encodes as null.
  struct Case {
    std::string line;
    std::string want;  // the record's JSON, "" when skipped
  } cases[] = {
      {R"({"type":"event_msg","timestamp":"t","payload":{"type":"token_count","info":{"total":18446744073709551615,"z":-0,"f":1.50,"i":42,"e":1e3,"a":[1,2.5,true,null,"s",{}]},"rate_limits":{"x":1}}})",
       R"({"type":"event_msg","timestamp":"t","payload":{"type":"token_count","info":{"total":18446744073709552000,"z":0,"f":1.5,"i":42,"e":1000,"a":[1,2.5,true,null,"s",{}]}}})"},
      {R"({"type":"x","type":"response_item","payload":{"type":"function_call","name":"a","name":"b","arguments":"{}","call_id":"c","extra":1},"timestamp":null})",
       R"({"type":"response_item","timestamp":null,"payload":{"type":"function_call","name":"b","arguments":"{}","call_id":"c"}})"},
      {R"({"type":"session_meta","payload":null,"other":{"deep":[[[]]]}})", R"({"type":"session_meta","payload":null})"},
      {R"({"type":"turn_context","payload":[1,{"model":"m"}]})", R"({"type":"turn_context","payload":[1,{"model":"m"}]})"},
      {R"({"type":7,"payload":{"type":"user_message","message":"kept only by name"}})", R"({"type":7,"payload":{"type":"user_message"}})"},
      {R"({"type":"event_msg","payload":{"type":"user_message","message":"bad )" "\xff" R"( byte","images":[1.50]}})", R"({"type":"event_msg","payload":{"type":"user_message","message":"bad )" "\xEF\xBF\xBD" R"( byte","images":[1.5]}})"},
      {R"({"type":"event_msg","payload":{"type":"user_message","message":"bad \escape"}})", ""},
      // Numbers beyond 64 bits: the whole line as the generic parser reads
      // it; a malformed number is refused.
      {R"({"type":"event_msg","payload":{"type":"token_count","info":{"total":1e999,"n":[1234567890123456789012345]}}})",
       R"({"type":"event_msg","payload":{"type":"token_count","info":{"total":null,"n":[1.2345678901234568e+24]}}})"},
      {R"({"type":"event_msg","payload":{"type":"token_count","info":{"total":01}}})", ""},
      {R"({"type":"compacted","payload":{"type":"x","message":"m"}})", R"({"type":"compacted","payload":{"type":"x"}})"},
      {R"({"type":"event_msg","payload":{"type":"agent_message","message":"a\u00e9\ud83d\ude00\n<&>\u0000"}})", R"({"type":"event_msg","payload":{"type":"agent_message","message":"a)" "\xC3\xA9\xF0\x9F\x98\x80" R"(\n\u003c\u0026\u003e\u0000"}})"},
      {R"([1,2])", ""},
      {R"("just a string")", ""},
      {R"({"type":"event_msg","payload":{"type":"user_message","message":"x"}} trailing)", ""},
  };
  TestEnv env;
  std::string content;
  // Each case is one line of a single file, so a bad line is also shown not to disturb the records
  // after it.
  for (const auto& c : cases) content += c.line + "\n";
  fs::path path = WriteRollout(env, "2026/03/06", "rollout-records.jsonl", content);
  // The first limit reads this small file whole and parses in place; 0 forces the line-by-line
  // copy. Both must give the same text for the same line.
  for (size_t whole_max : {kWholeReadMax, size_t{0}}) {
    SCOPED_TRACE(whole_max);
    auto read = ReadCodexJSONL(path.string(), false, whole_max);
    ASSERT_TRUE(read.ok()) << read.error().Text();
    // Counts records separately from cases, because a skipped line leaves no record and the two
    // drift apart after the first skip.
    size_t r = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      if (c.want.empty()) continue;
      // Ends the test if a record is missing, before the index runs past the end.
      ASSERT_LT(r, read->records.size());
      EXPECT_EQ(encoding::Encode(read->records[r++]), c.want);
    }
    // Catches a surplus record, such as one made from a line that should have been skipped.
    EXPECT_EQ(r, read->records.size());
    // The five skipped lines are the bad escape, the number 01, the array, the bare string and the
    // object with trailing text. The invalid UTF-8 byte is not among them: that line is kept, with
    // the byte replaced by U+FFFD.
    EXPECT_EQ(read->counts.Undecodable(), 5);
  }
}

}  // namespace
}  // namespace vellumark::providers::codexcli
