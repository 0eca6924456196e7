// Store layout and transcript reading.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "pkg/log/capture.h"
#include "pkg/providers/claudecode/jsondecode.h"
#include "pkg/providers/claudecode/parser.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/claudecode/stream.h"
#include "pkg/providers/claudecode/testutil_test.h"
#include "pkg/providers/claudecode/transcript.h"
#include "pkg/spi/readpass.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::claudecode {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using testing::TestEnv;
using testing::WriteFile;

TEST(ClaudeCodeStore, EncodeProjectDirName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ann/my_app.beta", "-home-ann-my-app-beta"},
      {"/home/ann/My Project_2", "-home-ann-My-Project-2"},
      {"/home/ann/caf\xC3\xA9", "-home-ann-caf-"},          // one code point, one "-"
      {"/x/\xF0\x9F\x94\xA5/y", "-x---y"},                   // four bytes, one "-"
      {"/x/\xFF\xFE", "-x---"},                              // each invalid byte is one "-"
      {"a--b", "a--b"},                                      // runs are kept
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodeProjectDirName(in), want) << in;
}

TEST(ClaudeCodeStore, ConfigAndProjectsDirectories) {
  TestEnv env;
  env.SetEnv("CLAUDE_CONFIG_DIR", "  \t");
  EXPECT_EQ(*ClaudeConfigDir(), (env.home() / ".claude").string());
  env.SetEnv("CLAUDE_CONFIG_DIR", " rel/cfg ");
  EXPECT_EQ(*ClaudeConfigDir(), "rel/cfg");

  env.SetEnv("CLAUDE_CONFIG_DIR", (env.root() / "cfg").string());
  auto missing = GetClaudeCodeProjectsDir();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "claude projects directory not found at " + (env.root() / "cfg/projects").string());
  auto folder = GetClaudeCodeProjectDir(env.project().string());
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().Text().find("failed to get Claude projects directory: claude projects directory not found"),
            std::string::npos);

  fs::create_directories(env.root() / "cfg/projects");
  // A project reached through a symbolic link is read under its resolved
  // path's folder name; writing keeps an unresolvable path as given.
  fs::create_symlink(env.project(), env.root() / "link");
  auto via_link = GetClaudeCodeProjectDir((env.root() / "link").string());
  ASSERT_TRUE(via_link.ok()) << via_link.error().Text();
  EXPECT_EQ(*via_link, (env.root() / "cfg/projects" / EncodeProjectDirName(env.project().string())).string());
  auto gone = GetClaudeCodeProjectDir((env.root() / "nope").string());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text().rfind("failed to resolve symlinks in working directory: ", 0), 0u);
  auto write = ResolveClaudeProjectDir((env.root() / "nope").string());
  ASSERT_TRUE(write.ok());
  EXPECT_EQ(*write, (env.root() / "cfg/projects" / EncodeProjectDirName((env.root() / "nope").string())).string());
}

TEST(ClaudeCodeStore, EvalSymlinksKeepsRelativePaths) {
  TestEnv env;
  fs::create_directories(env.root() / "a/b");
  fs::create_symlink("a/b", env.root() / "ln");
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(env.root().c_str()), 0);
  auto r = EvalSymlinks("ln/../b");
  auto r2 = EvalSymlinks("./a//b/");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "a/b");
  EXPECT_EQ(*r2, "a/b");
}

TEST(ClaudeCodeStore, SessionIDOfALine) {
  const std::string id = "0123abcd-4567-89ab-cdef-0123456789AB";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"sessionId\":\"" + id + "\"}", id},
      {"{\"x\":1, \"sessionId\" :\t \"" + id + "\",\"y\":2}", id},
      {"{\"sessionId\":\"not-a-uuid\",\"other\":{\"sessionId\":\"" + id + "\"}}", id},  // later pair matches
      {"{\"sessionId\":\"" + id.substr(0, 35) + "\"}", ""},
      {"{\"sessionId\":\"" + id + "x\"}", ""},
      {"{\"sessionid\":\"" + id + "\"}", ""},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(FindSessionIDInLine(line), want) << line;
}

TEST(ClaudeCodeStore, TranscriptListingAndSessionFilter) {
  TestEnv env;
  fs::path f = env.root() / "folder";
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001", b = "bbbbbbbb-0000-4000-8000-000000000002";
  WriteFile(f / "b.jsonl", "{\"type\":\"summary\"}\n{\"sessionId\":\"" + b + "\"}\n");
  WriteFile(f / "a.jsonl", "{\"sessionId\":\"" + a + "\"}\n");
  WriteFile(f / "x.JSONL", "{\"sessionId\":\"" + a + "\"}\n");
  WriteFile(f / "none.jsonl", "{\"type\":\"file-history-snapshot\"}\n");
  fs::create_directories(f / "y.jsonl");
  WriteFile(f / "a" / "subagents" / "agent-1.jsonl", "{\"sessionId\":\"" + a + "\"}\n");
  WriteFile(f / "notes.txt", "x");

  auto all = ListTranscriptFiles(f.string());
  ASSERT_TRUE(all.ok());
  std::vector<std::string> want = {(f / "a/subagents/agent-1.jsonl").string(), (f / "a.jsonl").string(),
                                   (f / "b.jsonl").string(), (f / "none.jsonl").string()};
  EXPECT_EQ(*all, want);
  auto only_a = ListTranscriptFiles(f.string(), a);
  ASSERT_TRUE(only_a.ok());
  EXPECT_EQ(*only_a, (std::vector<std::string>{want[0], want[1]}));

  // Inside a read pass the folder is listed once and each session looks up
  // its own files: the same files in the same order, also when the pass's
  // workers ask at once.
  WriteFile(f / "c.jsonl", "{\"sessionId\":\"" + a + "\"}\n");
  const std::vector<std::string> ids = {a, b, "cccccccc-0000-4000-8000-000000000003"};
  std::vector<std::vector<std::string>> outside;
  for (const auto& id : ids) {
    auto r = ListTranscriptFiles(f.string(), id);
    ASSERT_TRUE(r.ok());
    outside.push_back(*r);
  }
  EXPECT_EQ(outside[0], (std::vector<std::string>{want[0], want[1], (f / "c.jsonl").string()}));
  spi::ReadPass pass;
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      spi::ReadPassScope in_pass(&pass);
      for (int i = 0; i < 3; ++i) {
        const size_t k = static_cast<size_t>(t + i) % ids.size();
        auto r = ListTranscriptFiles(f.string(), ids[k]);
        if (!r.ok() || *r != outside[k]) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);

  auto missing = ListTranscriptFiles((env.root() / "missing").string());
  EXPECT_FALSE(missing.ok());
}

// A folder of many session folders is walked on several threads: the same
// files in the same order as one thread's walk, and the entries left out
// logged in that order too.
TEST(ClaudeCodeStore, ManyFoldersWalkedAtOnceKeepTheWalkOrder) {
  TestEnv env;
  const fs::path f = env.root() / "folder";
  std::vector<int> made(100);
  for (int i = 0; i < 100; ++i) made[static_cast<size_t>(i)] = (i * 37) % 100;  // not in name order
  for (int i : made) {
    const std::string name = "s" + std::to_string(100 + i);
    WriteFile(f / (name + ".jsonl"), "{}\n");
    WriteFile(f / name / "subagents" / "agent-b.jsonl", "{}\n");
    WriteFile(f / name / "subagents" / "agent-a.jsonl", "{}\n");
    if (i % 30 == 7) { ASSERT_EQ(::mkfifo((f / name / "subagents" / "agent-c.jsonl").c_str(), 0600), 0); }
  }
  // A link to a transcript elsewhere is listed, and stat'd through it.
  WriteFile(env.root() / "elsewhere.jsonl", "{\"elsewhere\":1}\n");
  fs::create_symlink(env.root() / "elsewhere.jsonl", f / "s100" / "subagents" / "agent-l.jsonl");
  std::vector<std::string> want, skipped;
  for (int i = 0; i < 100; ++i) {
    const fs::path dir = f / ("s" + std::to_string(100 + i));
    want.push_back((dir / "subagents" / "agent-a.jsonl").string());
    want.push_back((dir / "subagents" / "agent-b.jsonl").string());
    if (i == 0) want.push_back((dir / "subagents" / "agent-l.jsonl").string());
    if (i % 30 == 7) skipped.push_back((dir / "subagents" / "agent-c.jsonl").string());
    want.push_back(dir.string() + ".jsonl");
  }
  for (const char* workers : {"1", "4"}) {
    env.SetEnv("VELLUMARK_WORKERS", std::optional<std::string>(workers));
    auto rec = std::make_shared<log::RecordingHandler>(log::Level::Warn);
    auto before = log::SetDefault(rec);
    auto walked = WalkJSONLFiles(f.string());
    log::SetDefault(before);
    ASSERT_TRUE(walked.ok()) << workers;
    EXPECT_EQ(*walked, want) << workers;
    std::vector<std::string> logged;
    for (const auto& r : rec->Find("Skipping transcript path that is not a regular file")) {
      for (const auto& a : r.attrs) {
        if (a.key == "file") logged.push_back(a.value);
      }
    }
    EXPECT_EQ(logged, skipped) << workers;
    // The same walk with each file stat'd as it is met: what stat(2) of
    // its whole path says.
    auto stated = ListStatedTranscriptFiles(f.string());
    ASSERT_TRUE(stated.ok()) << workers;
    EXPECT_EQ(stated->first, want) << workers;
    ASSERT_EQ(stated->second.size(), want.size()) << workers;
    for (size_t i = 0; i < want.size(); ++i) {
      struct stat st;
      ASSERT_EQ(::stat(want[i].c_str(), &st), 0);
      const StatedFile& got = stated->second[i];
      EXPECT_EQ(got.err, 0) << want[i];
      EXPECT_EQ(std::tie(got.st.st_ino, got.st.st_size, got.st.st_mtim.tv_sec, got.st.st_mtim.tv_nsec),
                std::tie(st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec))
          << want[i];
    }
  }
}

void Append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app | std::ios::binary) << text; }

// The cached session-ID answers must follow the files: a file that grows,
// or is replaced by one of the same size and time, is scanned again; and a
// remembered answer equals a fresh scan.
TEST(ClaudeCodeStore, SessionFilterFollowsChangedFiles) {
  TestEnv env;
  fs::path f = env.root() / "folder";
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001", b = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string c = "cccccccc-0000-4000-8000-000000000003";
  const fs::path pa = f / "a.jsonl", pb = f / "b.jsonl", late = f / "late.jsonl", sub = f / "a/subagents/agent-1.jsonl";
  WriteFile(pa, "{\"sessionId\":\"" + a + "\"}\n");
  WriteFile(pb, "{\"type\":\"summary\"}\n{\"sessionId\":\"" + b + "\"}\n");
  WriteFile(sub, "{\"sessionId\":\"" + a + "\"}\n");
  WriteFile(late, "{\"type\":\"summary\"}\n");
  auto list = [&](const std::string& id) {
    auto r = ListTranscriptFiles(f.string(), id);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<std::string>{};
  };
  auto same_as_fresh = [&](const char* when) {
    for (const auto& p : {pa, pb, late, sub}) {
      auto cached = CachedSessionIDOfFile(p.string());
      auto fresh = ExtractSessionIDFromFile(p.string());
      ASSERT_TRUE(cached.ok() && fresh.ok()) << p;
      EXPECT_EQ(*cached, *fresh) << when << ": " << p;
    }
  };

  // First lookups fill the cache; asking again is answered from it.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(list(a), (std::vector<std::string>{sub.string(), pa.string()}));
    EXPECT_EQ(list(c), std::vector<std::string>{});
  }
  same_as_fresh("unchanged");

  // A session that shows up in a file after it was first looked at.
  Append(late, "{\"sessionId\":\"" + c + "\"}\n");
  EXPECT_EQ(list(c), std::vector<std::string>{late.string()});
  same_as_fresh("after append");

  // The same bytes length and time, but another file put in place.
  auto before = fs::last_write_time(pb);
  WriteFile(f / "b.tmp", "{\"type\":\"summary\"}\n{\"sessionId\":\"" + c + "\"}\n");
  fs::last_write_time(f / "b.tmp", before);
  fs::rename(f / "b.tmp", pb);
  EXPECT_EQ(list(b), std::vector<std::string>{});
  EXPECT_EQ(list(c), (std::vector<std::string>{pb.string(), late.string()}));
  same_as_fresh("after replace");

  // Several readers at once (the reindex reads from parallel tasks).
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = ListTranscriptFiles(f.string(), t % 2 ? a : c);
        auto want = t % 2 ? std::vector<std::string>{sub.string(), pa.string()}
                          : std::vector<std::string>{pb.string(), late.string()};
        if (!r.ok() || *r != want) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

std::vector<JSONLRecord> Read(const fs::path& p) {
  auto r = ParseSessionFile(p.string());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
  return r.ok() ? std::move(r).value() : std::vector<JSONLRecord>{};
}

// A session of many megabytes is decoded on several threads: the session,
// its raw data included, is the one a one-thread read builds.
TEST(ClaudeCodeTranscript, LargeSessionDecodedInPartsEqualsOneThread) {
  TestEnv env;
  fs::path folder = env.root() / "folder";
  const std::string sid = "0b6f6a2e-1c1d-4c53-9a0e-5d2b7c9e1f00";
  std::string text;
  std::string parent;
  const std::string filler(3000, 'x');
  for (int i = 0; i < 3200; ++i) {
    std::string uuid = fmt::format("00000000-0000-4000-8000-{:012d}", i);
    std::string ts = fmt::format("2025-01-01T10:{:02d}:{:02d}.000Z", (i / 60) % 60, i % 60);
    std::string msg = i % 2 ? AgentMsg(TextItem(fmt::format("answer {} <b>&amp; {}", i, filler)))
                            : UserMsg(fmt::format("question {} caf\u00e9 {}", i, filler));
    text += Line(i % 2 ? "assistant" : "user", uuid, parent, ts, sid, msg);
    if (i == 1700) text += "{\"type\":\"user\",\"broken\n";
    if (i == 2100) text += Line("user", uuid + "-bad", uuid, ts, sid, UserMsg("bad \xff byte"));
    parent = uuid;
  }
  ASSERT_GT(text.size(), 9u << 20);
  WriteFile(folder / (sid + ".jsonl"), text);
  auto build = [&](const char* workers, bool raw) {
    env.SetEnv("VELLUMARK_WORKERS", workers);
    auto jobs = ListFolderSessionJobs(folder.string(), env.project().string(), {.DebugRaw = false, .RawData = raw},
                                      nullptr, 1);
    EXPECT_TRUE(jobs.ok()) << jobs.error().Text();
    EXPECT_EQ(jobs.ok() ? jobs->size() : 0u, 1u);
    std::optional<spi::AgentChatSession> s;
    if (jobs.ok() && jobs->size() == 1) s = (*jobs)[0].Build();
    return s;
  };
  for (bool raw : {false, true}) {
    auto one = build("1", raw);
    auto many = build("6", raw);
    ASSERT_TRUE(one && many);
    ASSERT_TRUE(one->SessionData && many->SessionData);
    ASSERT_TRUE(one->SessionData->Exchanges);
    EXPECT_GE(one->SessionData->Exchanges->size(), 1600u);
    EXPECT_EQ(*many->SessionData, *one->SessionData);
    EXPECT_EQ(testing::FirstDifference(many->RawData, one->RawData), "");
    EXPECT_EQ(one->RawData.empty(), !raw);
  }
}

// The first pass keeps only threading keys and line places, and sessions
// read their lines again: the repairs it records (pending and folded
// summaries, sidechain parents), branches, a session that changes within a
// file and a thread across files come out as the whole-folder read has them.
TEST(ClaudeCodeTranscript, FirstPassRepairsMatchTheWholeFolderRead) {
  TestEnv env;
  fs::path folder = env.root() / "folder";
  const std::string s1 = "11111111-1111-4111-8111-111111111111", s2 = "22222222-2222-4222-8222-222222222222";
  const std::string side = ",\"isSidechain\":true";
  WriteFile(folder / "a.jsonl",
            "{\"type\":\"summary\",\"summary\":\"pending\"}\n" +
                Line("user", "u1", "", "2025-01-01T10:00:00Z", s1, UserMsg("first")) +
                Line("assistant", "a1", "u1", "2025-01-01T10:00:01Z", s1, AgentMsg(TextItem("one"))) +
                "{\"type\":\"summary\",\"summary\":\"folded\",\"leafUuid\":\"a1\"}\n"
                "{\"type\":\"summary\",\"summary\":\"folded again\",\"leafUuid\":\"a1\"}\n" +
                Line("user", "w1", "", "2025-01-01T10:00:02Z", s1, UserMsg("task"), side) +
                "{\"type\":\"user\",\"uuid\":5,\"sessionId\":\"" + s1 + "\"}\n" +
                Line("user", "w2", "", "2025-01-01T10:00:03Z", s1, UserMsg("task"), side) +
                Line("user", "u2", "u1", "2025-01-01T10:00:04Z", s1, UserMsg("branch")) +
                Line("user", "v1", "", "2025-01-01T11:00:00Z", s2, UserMsg("other")) +
                Line("assistant", "v2", "v1", "2025-01-01T11:00:01Z", s2, AgentMsg(TextItem("two"))));
  WriteFile(folder / "b.jsonl",
            Line("user", "x1", "a1", "2025-01-01T10:00:05Z", s1, UserMsg("later")) +
                Line("user", "y1", "", "2025-01-01T10:00:06Z", s1, UserMsg("sub"), side) +
                Line("assistant", "x2", "x1", "2025-01-01T10:00:07Z", s1, AgentMsg(TextItem("three"))) +
                Line("user", "v3", "v2", "2025-01-01T11:00:02Z", s2, UserMsg("more")));
  const std::string workspace = env.project().string();

  JSONLParser whole;
  whole.SetKeepEncodings(false);
  ASSERT_FALSE(whole.ParseProjectSessions(folder.string()));
  std::vector<spi::AgentChatSession> want;
  for (auto& s : whole.Sessions()) {
    if (auto built = ProcessSession(s.SessionUuid, s.Records, workspace, false)) want.push_back(std::move(*built));
  }
  ASSERT_EQ(want.size(), 2u);
  for (int workers : {1, 2}) {
    auto jobs = ListFolderSessionJobs(folder.string(), workspace, {.DebugRaw = false, .RawData = true}, nullptr,
                                      workers);
    ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
    ASSERT_EQ(jobs->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      auto got = (*jobs)[i].Build();
      ASSERT_TRUE(got && got->SessionData);
      testing::ExpectSameSession(*got, want[i], true);
    }
  }
  // The folded summary that stands is the later one.
  EXPECT_NE(want[0].RawData.find("folded again"), std::string::npos);
  EXPECT_EQ(want[0].RawData.find("\"folded\""), std::string::npos);
}

// The first pass threads each transcript with its sub-agents' apart, and
// again together those tied to one another: the sessions, their order and
// their records are the whole-folder read's, for every way two
// transcripts can be tied, beside untied ones whose sessions interleave in
// time or start in the same instant, with the line places of every
// session, of none or of the first kept (the others read again when
// built); a transcript read again warns of its damaged lines once.
TEST(ClaudeCodeTranscript, TranscriptsThreadedApartMatchTheWholeFolderRead) {
  const std::string s3 = "33333333-3333-4333-8333-333333333333", s4 = "44444444-4444-4444-8444-444444444444";
  const std::string side = ",\"isSidechain\":true";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path below the folder, content
  };
  const std::vector<Case> cases = {
      {"untied, interleaved and tied in time",
       {{S1 + ".jsonl", Line("user", "a1", "", "2025-01-01T10:00:00Z", S1, UserMsg("one")) +
                            Line("user", "a2", "a1", "2025-01-01T10:00:09Z", S1, UserMsg("one more"))},
        {S2 + ".jsonl", Line("user", "b1", "", "2025-01-01T10:00:00Z", S2, UserMsg("two"))},
        {s3 + ".jsonl", Line("user", "c1", "", "2025-01-01T09:59:00Z", s3, UserMsg("three"))}}},
      {"a sub-agent's transcript and an old-style agent file of the same session",
       {{S1 + ".jsonl", Line("user", "a1", "", "2025-01-01T10:00:00Z", S1, UserMsg("one")) +
                            Line("assistant", "a2", "a1", "2025-01-01T10:00:01Z", S1, AgentMsg(TextItem("ok")))},
        {S1 + "/subagents/agent-x.jsonl", Line("user", "w1", "", "2025-01-01T10:00:02Z", S1, UserMsg("task"), side)},
        {"agent-y.jsonl", Line("user", "w2", "a2", "2025-01-01T10:00:03Z", S1, UserMsg("task 2"), side)},
        {S2 + ".jsonl", Line("user", "b1", "", "2025-01-01T10:00:01Z", S2, UserMsg("two"))}}},
      {"a session going on in a second transcript, with no parent there",
       {{S1 + ".jsonl", Line("user", "a1", "", "2025-01-01T10:00:00Z", S1, UserMsg("one"))},
        {S2 + ".jsonl", Line("user", "b1", "", "2025-01-01T10:00:01Z", S2, UserMsg("two"))},
        {"resumed.jsonl", Line("user", "r1", "", "2025-01-01T10:00:02Z", S1, UserMsg("one again")) +
                              Line("user", "r2", "r1", "2025-01-01T10:00:03Z", S1, UserMsg("and more"))}}},
      {"a parent in another session's transcript",
       {{S1 + ".jsonl", Line("user", "a1", "", "2025-01-01T10:00:00Z", S1, UserMsg("one"))},
        {S2 + ".jsonl", Line("user", "b1", "a1", "2025-01-01T10:00:05Z", S2, UserMsg("continued")) +
                            "{\"type\":\"user\",\"broken\n" +
                            Line("user", "b2", "b1", "2025-01-01T10:00:06Z", S2, UserMsg("two"))},
        {s3 + ".jsonl", Line("user", "c1", "", "2025-01-01T10:00:03Z", s3, UserMsg("three"))}}},
      {"a record copied into another session's transcript",
       {{S1 + ".jsonl", Line("user", "a1", "", "2025-01-01T10:00:00Z", S1, UserMsg("one")) +
                            Line("user", "a2", "a1", "2025-01-01T10:00:01Z", S1, UserMsg("one more"))},
        {S2 + ".jsonl", Line("user", "a1", "", "2025-01-01T09:00:00Z", S2, UserMsg("copied earlier")) +
                            Line("user", "b2", "a1", "2025-01-01T10:00:07Z", S2, UserMsg("two"))},
        {s4 + ".jsonl", Line("user", "d1", "", "2025-01-01T10:00:02Z", s4, UserMsg("four"))}}},
      {"a chain of ties through sub-agents",
       {{S1 + ".jsonl", Line("user", "a1", "", "2025-01-01T10:00:00Z", S1, UserMsg("one"))},
        {S1 + "/subagents/agent-x.jsonl", Line("user", "w1", "", "2025-01-01T10:00:01Z", S2, UserMsg("task"), side)},
        {S2 + ".jsonl", Line("user", "b1", "w1", "2025-01-01T10:00:02Z", S2, UserMsg("two"))},
        {s3 + ".jsonl", Line("user", "c1", "b1", "2025-01-01T10:00:03Z", s3, UserMsg("three"))},
        {s4 + ".jsonl", Line("user", "d1", "", "2025-01-01T10:00:01Z", s4, UserMsg("four"))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    const fs::path folder = env.root() / "folder";
    for (const auto& [path, content] : c.files) WriteFile(folder / path, content);
    const std::string workspace = env.project().string();
    vellumark::testing::RecordedLog rec;
    JSONLParser whole;
    whole.SetKeepEncodings(false);
    ASSERT_FALSE(whole.ParseProjectSessions(folder.string()));
    const size_t warned = rec.Find("Skipping corrupted JSONL line").size();
    std::vector<spi::AgentChatSession> want;
    for (auto& s : whole.Sessions()) {
      if (auto built = ProcessSession(s.SessionUuid, s.Records, workspace, false)) want.push_back(std::move(*built));
    }
    ASSERT_GE(want.size(), 2u);
    // Line places kept for every session, for none, and for the first.
    for (auto [workers, held] : {std::pair{1, -1}, {3, -1}, {3, 0}, {1, 300}}) {
      SCOPED_TRACE(held);
      SetHeldRecordBytesForTest(held);
      rec.Clear();
      auto jobs = ListFolderSessionJobs(folder.string(), workspace, {.DebugRaw = false, .RawData = true}, nullptr,
                                        workers);
      ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
      EXPECT_EQ(rec.Find("Skipping corrupted JSONL line").size(), warned);
      ASSERT_EQ(jobs->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*jobs)[i].SessionID, want[i].SessionID);
        auto got = (*jobs)[i].Build();
        ASSERT_TRUE(got && got->SessionData);
        testing::ExpectSameSession(*got, want[i], true);
      }
      EXPECT_EQ(rec.Find("Skipping corrupted JSONL line").size(), warned);
    }
    SetHeldRecordBytesForTest(-1);
  }
}

// Several threads read the largest transcripts first; the sessions, and
// the progress counted in walk order, are what one thread reading the
// files in order gives.
TEST(ClaudeCodeTranscript, LargestFilesReadFirstKeepTheWalkOrder) {
  TestEnv env;
  fs::path folder = env.root() / "folder";
  const std::string s1 = "33333333-3333-4333-8333-333333333333", s2 = "44444444-4444-4444-8444-444444444444";
  WriteFile(folder / "a.jsonl", Line("user", "u1", "", "2025-01-01T10:00:00Z", s1, UserMsg("small")));
  WriteFile(folder / "b.jsonl", Line("user", "v1", "", "2025-01-01T09:00:00Z", s2, UserMsg("other")));
  std::string large;
  for (int i = 0; i < 200; ++i) {
    large += Line("user", "l" + std::to_string(i), i ? "l" + std::to_string(i - 1) : "u1", "2025-01-01T10:01:00Z",
                  s1, UserMsg(std::string(200, 'x')));
  }
  WriteFile(folder / "c.jsonl", large);
  std::vector<std::string> want;
  for (int workers : {1, 4}) {
    std::vector<std::pair<int, int>> seen;
    auto jobs = ListFolderSessionJobs(folder.string(), env.project().string(), {},
                                      [&](int done, int total) { seen.emplace_back(done, total); }, workers);
    ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}})) << workers;
    std::vector<std::string> got;
    for (auto& job : *jobs) {
      auto built = job.Build();
      ASSERT_TRUE(built && built->SessionData);
      got.push_back(built->SessionID + " " + spi::schema::EncodeSessionData(*built->SessionData));
    }
    if (workers == 1) {
      want = got;
      ASSERT_EQ(want.size(), 2u);
      EXPECT_EQ(want[0].substr(0, s2.size()), s2);
      EXPECT_NE(want[1].find("l199"), std::string::npos);
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

// A JSON string token of about 160 KB with escapes and multi-byte text in
// it: lines that hold it are read for their top-level members without the
// parser.
std::string LargeString() {
  std::string s = "\"";
  while (s.size() < (160u << 10)) s += R"(lorem \"ipsum\" \\ \n\t \u00e9 é € 😀 <tag> & )";
  return s + "\"";
}

// The first pass over transcripts with large lines (records, a summary,
// damaged lines) warns about the lines the whole-folder read warns about,
// with the same errors, and builds the same sessions.
TEST(ClaudeCodeTranscript, FirstPassOverLargeLinesWarnsAsTheWholeRead) {
  TestEnv env;
  fs::path folder = env.root() / "folder";
  const std::string big = LargeString();
  WriteFile(folder / "a.jsonl",
            Line("user", "u1", "", "2025-01-01T10:00:00Z", S1, UserMsg(std::string(10, 'x'))) +
                Line("assistant", "a1", "u1", "2025-01-01T10:00:01Z", S1,
                     "{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":" + big + "}]}") +
                "{\"type\":\"summary\",\"summary\":\"s\",\"leafUuid\":\"a1\",\"pad\":" + big + "}\n" +
                "{\"type\":\"user\",\"uuid\":\"u9\",\"pad\":" + big + "\n" + "[" + big + "]\n" +
                "{\"type\":\"user\",\"uuid\":\"u8\",\"bad\":\"\xFF\",\"pad\":" + big + ",}\n" +
                Line("user", "u2", "a1", "2025-01-01T10:00:02Z", S1, UserMsg("after " + std::string(20, 'y'))));
  const std::string workspace = env.project().string();
  auto warnings = [](vellumark::testing::RecordedLog& rec) {
    std::vector<std::string> out;
    for (const auto& r : rec.Find("Skipping corrupted JSONL line")) {
      std::string w;
      for (const auto& a : r.attrs) w += a.key + "=" + a.value + " ";
      out.push_back(w);
    }
    rec.Clear();
    return out;
  };
  vellumark::testing::RecordedLog rec;
  JSONLParser whole;
  whole.SetKeepEncodings(false);
  ASSERT_FALSE(whole.ParseProjectSessions(folder.string()));
  const std::vector<std::string> want_warnings = warnings(rec);
  ASSERT_EQ(whole.Sessions().size(), 1u);
  auto want = ProcessSession(whole.Sessions()[0].SessionUuid, whole.Sessions()[0].Records, workspace, false);
  ASSERT_TRUE(want && want->SessionData);
  auto jobs = ListFolderSessionJobs(folder.string(), workspace, {.DebugRaw = false, .RawData = true}, nullptr, 2);
  const std::vector<std::string> got_warnings = warnings(rec);
  EXPECT_EQ(want_warnings.size(), 3u);
  EXPECT_EQ(got_warnings, want_warnings);
  ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 1u);
  auto got = (*jobs)[0].Build();
  ASSERT_TRUE(got && got->SessionData);
  EXPECT_EQ(*got->SessionData, *want->SessionData);
  EXPECT_EQ(testing::FirstDifference(got->RawData, want->RawData), "");
  EXPECT_NE(spi::schema::EncodeSessionData(*got->SessionData).find("lorem"), std::string::npos);
}

// A session read without raw data parses each record with the largest value
// its Data leaves out cut from the line (a user record's copy of its tool
// output, a progress record's data): the sessions are those of whole
// records, for values holding quotes, escapes and brackets in strings,
// written with blanks around them, repeated, under a type written with an
// escape, beside a larger message, and not for the tool result that an
// assistant record keeps. (A line holding a surrogate escape is parsed
// whole.)
TEST(ClaudeCodeTranscript, RecordsReadWithCutValuesBuildAsWhole) {
  TestEnv env;
  fs::path folder = env.root() / "folder";
  const std::string tricky = R"("say \"}]\" and \\\" then {[\u00e9 \n 😀 )" + std::string(400, 'x') + "\"";
  const std::string obj = R"({"stdout":)" + tricky + R"(,"nested":[{"a":[1,2.5e3,-0,true,null]},")" +
                          std::string(300, '}') + R"("],"filePath":"/w/a.txt","type":"text"})";
  auto ts = [](int s) { return fmt::format("2025-01-01T10:00:{:02d}Z", s); };
  std::string escaped_type = Line("user", "r3", "p1", ts(5), S1, UserMsg("third"),
                                  ",\"toolUseResult\":[" + tricky + "," + obj + R"(,"\ud83d\ude00"])");
  escaped_type.replace(escaped_type.find("\"user\""), 6, R"("us\u0065r")");
  WriteFile(folder / (S1 + ".jsonl"),
            Line("user", "u1", "", ts(0), S1, UserMsg("first question")) +
                Line("assistant", "a0", "u1", ts(1), S1,
                     AgentMsg(R"({"type":"tool_use","id":"t0","name":"Write","input":{"file_path":"/w/b.txt"}})"),
                     ",\"toolUseResult\":" + obj) +
                Line("assistant", "a1", "a0", ts(1), S1,
                     AgentMsg(R"({"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/w/a.txt"}})"),
                     ",\"toolUseResult\":" + obj) +
                Line("user", "r1", "a1", ts(2), S1, ToolResultMsg("t1", "listing"),
                     ",\"toolUseResult\" : " + obj + " ") +
                Line("assistant", "a2", "r1", ts(3), S1,
                     AgentMsg(R"({"type":"tool_use","id":"t2","name":"Bash","input":{"command":"ls"}})")) +
                Line("user", "r2", "a2", ts(3), S1, ToolResultMsg("t2", "again " + std::string(2000, 'z'), true),
                     ",\"toolUseResult\":" + tricky + ",\"toolUseResult\":" + obj) +
                Line("progress", "p1", "r2", ts(4), S1, "", ",\"data\":" + obj + ",\"toolUseID\":\"t2\"") +
                escaped_type + Line("assistant", "a3", "r3", ts(6), S1, AgentMsg(TextItem("done"))));
  const std::string workspace = env.project().string();
  JSONLParser whole;
  whole.SetKeepEncodings(false);
  ASSERT_FALSE(whole.ParseProjectSessions(folder.string()));
  ASSERT_EQ(whole.Sessions().size(), 1u);
  auto want = ProcessSession(whole.Sessions()[0].SessionUuid, whole.Sessions()[0].Records, workspace, false);
  ASSERT_TRUE(want && want->SessionData);
  testing::RecordedLog logged;
  auto jobs = ListFolderSessionJobs(folder.string(), workspace, {.DebugRaw = false, .RawData = false}, nullptr, 1);
  ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 1u);
  auto got = (*jobs)[0].Build();
  EXPECT_EQ(logged.Count("Skipping a record whose transcript changed while it was read"), 0u);
  ASSERT_TRUE(got && got->SessionData);
  EXPECT_EQ(*got->SessionData, *want->SessionData);
  const std::string encoded = spi::schema::EncodeSessionData(*got->SessionData);
  for (const char* text : {"first question", "listing", "again", "third", "done", "/w/a.txt"}) {
    EXPECT_NE(encoded.find(text), std::string::npos) << text;
  }
}

TEST(ClaudeCodeTranscript, SummariesAttachToTheirNeighbour) {
  TestEnv env;
  fs::path p = env.root() / "t.jsonl";
  WriteFile(p, "{\"type\":\"summary\",\"summary\":\"first\"}\n"
               "{\"type\":\"summary\",\"summary\":\"second\"}\n" +
                   Line("user", "u1", "", "t1", "s", UserMsg("hi")) +
                   "{\"type\":\"summary\",\"summary\":\"after\",\"leafUuid\":\"u1\"}\n"
                   "{\"type\":\"summary\",\"summary\":\"later\",\"leafUuid\":\"u1\"}\n");
  auto recs = Read(p);
  ASSERT_EQ(recs.size(), 1u);
  // The pending text went to the record, and then the whole later summary
  // record replaced it.
  const Value* s = recs[0].Data.Find("summary");
  ASSERT_TRUE(s && s->IsObject());
  EXPECT_EQ(StrOr(*s, "summary"), "later");
  EXPECT_EQ(StrOr(*s, "leafUuid"), "u1");

  WriteFile(p, "{\"type\":\"summary\",\"summary\":\"a\"}\n{\"type\":\"summary\",\"summary\":7}\n" +
                   Line("user", "u1", "", "t1", "s", UserMsg("hi")) + Line("user", "u2", "u1", "t2", "s", UserMsg("x")));
  recs = Read(p);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(Encode(*recs[0].Data.Find("summary")), "{\"summary\":\"a\"}");
  EXPECT_EQ(recs[1].Data.Find("summary"), nullptr);
}

TEST(ClaudeCodeTranscript, SidechainRecordsLinkToTheRecordBefore) {
  TestEnv env;
  fs::path p = env.root() / "t.jsonl";
  WriteFile(p, Line("user", "s1", "", "t1", "s", UserMsg("warm"), ",\"isSidechain\":true") +
                   Line("assistant", "a1", "", "t2", "s", AgentMsg(TextItem("x"))) +
                   Line("user", "s2", "", "t3", "s", UserMsg("task"), ",\"isSidechain\":true") +
                   "{\"type\":\"user\",\"uuid\":5,\"isSidechain\":true}\n" +
                   Line("user", "s3", "", "t4", "s", UserMsg("task"), ",\"isSidechain\":true"));
  auto recs = Read(p);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_TRUE(recs[0].Data.Find("parentUuid")->IsNull());  // first record keeps its null parent
  EXPECT_EQ(StrOr(recs[2].Data, "parentUuid"), "a1");
  // A record with a non-string uuid is an anchor, but cannot be a parent.
  EXPECT_TRUE(recs[4].Data.Find("parentUuid")->IsNull());
}

// Parts nobody reads stay out of Data; the kept encoding still holds the
// whole record, repairs included.
TEST(ClaudeCodeTranscript, TrimmedRecordsKeepTheirWholeEncoding) {
  TestEnv env;
  fs::path p = env.root() / "t.jsonl";
  const std::string progress =
      R"({"type":"progress","uuid":"p1","parentUuid":null,"sessionId":"s","timestamp":"t1","cwd":"/w",)"
      R"("data":{"type":"hook_progress","command":"a<b"},"zeta":[1,{"x":"y"}]})";
  const std::string result =
      R"({"type":"user","uuid":"r1","parentUuid":null,"isSidechain":true,"sessionId":"s","timestamp":"t2",)"
      R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"T","content":"ok"}]},)"
      R"("toolUseResult":{"stdout":"ok","file":{"content":"big"}}})";
  WriteFile(p, progress + "\n" + R"({"type":"summary","summary":"Done","leafUuid":"p1"})" + "\n" + result + "\n");
  auto recs = Read(p);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0].Trimmed);
  EXPECT_EQ(recs[0].Data.Find("data"), nullptr);
  EXPECT_EQ(StrOr(recs[0].Data, "cwd"), "/w");
  EXPECT_TRUE(recs[1].Trimmed);
  EXPECT_EQ(recs[1].Data.Find("toolUseResult"), nullptr);
  EXPECT_NE(recs[1].Data.Find("message"), nullptr);
  EXPECT_EQ(StrOr(recs[1].Data, "parentUuid"), "p1");  // sidechain repair

  encoding::EncodeOptions sorted;
  sorted.sort_keys = true;
  Value want0 = *encoding::Parse(progress);
  want0.Set("summary", *encoding::Parse(R"({"type":"summary","summary":"Done","leafUuid":"p1"})"));
  Value want1 = *encoding::Parse(result);
  want1.Set("parentUuid", Value("p1"));
  EXPECT_EQ(recs[0].RawJSON.view(), Encode(want0, sorted));
  EXPECT_EQ(recs[1].RawJSON.view(), Encode(want1, sorted));
  sorted.indent = 2;
  EXPECT_EQ(IndentedRecord(recs[1]), Encode(want1, sorted));
}

TEST(ClaudeCodeTranscript, SkippedLinesKeepLineNumbers) {
  TestEnv env;
  vellumark::testing::RecordedLog rec;
  fs::path p = env.root() / "t.jsonl";
  WriteFile(p, Line("user", "u1", "", "t1", "s", UserMsg("a")) + "\n" + "{\"type\":\"user\",\"uuid\":\"u2\"\n" +
                   "[1,2]\n" + "null\n" + "   \r\n" + Line("user", "u3", "u1", "t3", "s", UserMsg("c")) +
                   "{\"type\":\"user\",\"uuid\":\"u4\"}");  // last line without newline
  TranscriptReader reader;
  std::vector<JSONLRecord> recs;
  ASSERT_FALSE(reader.ReadFile(p.string(), recs));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Line, 1);
  EXPECT_EQ(recs[1].Line, 7);
  EXPECT_EQ(recs[2].Line, 8);
  EXPECT_EQ(recs[2].File, p.string());
  EXPECT_EQ(reader.stats().lines, 8);
  EXPECT_EQ(reader.stats().Undecodable(), 3);  // truncated object, array, blank-with-CR
  auto warns = rec.Find("Skipping corrupted JSONL line");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0].attrs[0].value, "t.jsonl");
  EXPECT_EQ(warns[0].attrs[1].value, "3");
}

TEST(ClaudeCodeTranscript, InvalidUTF8BecomesReplacementCharacter) {
  TestEnv env;
  fs::path p = env.root() / "t.jsonl";
  WriteFile(p, "{\"type\":\"user\",\"uuid\":\"u1\",\"message\":{\"content\":\"a\xFF" "b\"}}\n");
  auto recs = Read(p);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(StrOr(*recs[0].Data.Find("message"), "content"), "a\xEF\xBF\xBD" "b");
}

// An oversized line is skipped and counted apart from an undecodable one,
// with the same counts on the whole read and on the first pass.
TEST(ClaudeCodeTranscript, OversizedLineIsSkipped) {
  TestEnv env;
  fs::path p = env.root() / "folder" / "big.jsonl";
  {
    std::string big = "{\"type\":\"user\",\"uuid\":\"big\",\"x\":\"" + std::string(kMaxLineBytes, 'a') + "\"}\n";
    WriteFile(p, Line("user", "u1", "", "t1", S1, UserMsg("a")) + big + "[1]\n\n" +
                     Line("user", "u2", "u1", "t2", S1, UserMsg("b")));
  }
  auto recs = Read(p);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].Line, 5);

  JSONLParser whole;
  ASSERT_FALSE(whole.ParseProjectSessions(p.parent_path().string()));
  kit::ReadStats first;
  ASSERT_TRUE(ListFolderSessionJobs(p.parent_path().string(), env.project().string(), {}, nullptr, 1, &first).ok());
  for (const kit::ReadStats& got : {whole.Stats(), first}) {
    EXPECT_EQ(got.lines, 5);
    EXPECT_EQ(got.skipped, 2);
    EXPECT_EQ(got.oversized, 1);
    EXPECT_EQ(got.kept, 2);
  }
}

TEST(ClaudeCodeTranscript, UnreadableFileFails) {
  TestEnv env;
  auto r = ParseSessionFile((env.root() / "missing.jsonl").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("failed to open file: ", 0), 0u);
}

// The encoding made while decoding is byte for byte what the encoding layer
// writes for the decoded value: on every line of the real transcripts and on
// strings whose tokens must not be copied as written.
TEST(ClaudeCodeDecoder, KeptEncodingMatchesTheEncoder) {
  std::vector<std::string> lines = {
      R"({"b":1,"a":"x<y>&z","c":[true,null,1.5,-0,1e300,12345678901234567,9007199254740993],"d":{}})",
      R"({"s":"\u003c\u003E\u0026 \u00e9 \ud83d\ude00 \/ \u001b \u001B \b\f\n\r\t \" \\ \u2028 )"
      "\xE2\x80\xA8"
      R"( \u0000"})",
      R"({"k":"v","k":"later","\u006b2":[{"z":1,"y":{"x":[]}}],"e":"","u":"\u2029"})",
      "{\"bad\":\"a\xFF"
      "b\",\"ok\":1}",
      R"({ "spaced" : "a" , "n" : [ 1 , 2 ] })",
  };
  fs::path dir = testing::FixturesDir() / "claude-code";
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string text = testing::ReadFile(e.path());
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  encoding::EncodeOptions opts;
  opts.sort_keys = true;
  JSONDecoder decoder;
  size_t kept_lines = 0;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    std::string canonical;
    ASSERT_FALSE(decoder.Parse(line)) << line.substr(0, 200);
    bool kept = decoder.Encode(canonical);
    auto v = std::optional<Value>(decoder.Build());
    if (!v->IsObject() || !kept) continue;  // slow path: the caller encodes
    ++kept_lines;
    ASSERT_EQ(canonical, encoding::Encode(*v, opts)) << line.substr(0, 200);
    // The debug dump's indented form, made from the kept encoding.
    encoding::EncodeOptions indented = opts;
    indented.indent = 2;
    ASSERT_EQ(IndentedRecord(JSONLRecord{Value(), "", 0, RawText(canonical)}), encoding::Encode(*v, indented));
  }
  EXPECT_GT(kept_lines, 4500u);
}

}  // namespace
}  // namespace vellumark::providers::claudecode
