// Provider operations: delivery rules, listing, detection, debug output and
// reconstruction.
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/encoding/text.h"
#include "pkg/log/capture.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/claudecode/testutil_test.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/uuid.h"
#include "pkg/spi/readpass.h"
#include "testing/testenv.h"

namespace vellumark::providers::claudecode {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using testing::TestEnv;
using testing::WriteFile;

// Gives a test an existing, still empty transcript folder for the environment's project, at the
// path the provider works out for itself, so a test only has to write files into `folder`. Keep it
// alive for as long as the provider reads, since `env` owns the home directory below which
// everything lies.
struct Store {
  TestEnv env;
  fs::path folder;
  std::string project;
  Store() {
    project = env.project().string();
    // The folder name must come from the same encoding the provider uses: "/home/ann/my_app.beta"
    // becomes "-home-ann-my-app-beta". With a name spelled any other way the provider would look
    // at a different folder and find no sessions.
    folder = env.home() / ".claude" / "projects" / EncodeProjectDirName(project);
    fs::create_directories(folder);
  }
};

TEST(ClaudeCodeProvider, DeliveryRules) {
  Store st;
  // Warm-up only: neither delivered nor listed.
  WriteFile(st.folder / (S2 + ".jsonl"),
            Line("user", "w1", "", "t0", S2, UserMsg("Warmup"), ",\"isSidechain\":true") +
                Line("assistant", "w2", "w1", "t1", S2, AgentMsg(TextItem("ok")), ",\"isSidechain\":true"));
  // A leading warm-up record, then the conversation with a plan prefix.
  WriteFile(st.folder / (S1 + ".jsonl"),
            Line("user", "w0", "", "2025-01-01T00:00:00Z", S1, UserMsg("warmup"), ",\"isSidechain\":true") +
                Line("user", "u1", "w0", "2025-01-01T00:00:01Z", S1,
                     UserMsg("implement THE following plan:\n  Add login <b>&"), ",\"cwd\":\"/elsewhere\"") +
                Line("assistant", "a1", "u1", "2025-01-01T00:00:02Z", S1,
                     AgentMsg("{\"type\":\"tool_use\",\"id\":\"T\",\"name\":\"Read\",\"input\":{\"file_path\":\"x\"}}")));
  Provider p;
  auto sessions = p.GetAgentChatSessions(st.project, false, nullptr);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  // Two transcripts give one session: every record of S2 is a sidechain record, so nothing is left
  // of it after the warm-up filter.
  ASSERT_EQ(sessions->size(), 1u);
  const auto& s = (*sessions)[0];
  EXPECT_EQ(s.SessionID, S1);
  // The time is that of the first record after the leading sidechain ones, so second 01 (u1) and
  // not second 00 (w0).
  EXPECT_EQ(s.CreatedAt, "2025-01-01T00:00:01Z");
  // The plan prefix is matched without regard to case and dropped together with the line break and
  // blanks after it, which leaves "Add login <b>&" as the text of the slug.
  EXPECT_EQ(s.Slug, kit::GenerateFilenameFromUserMessage("Add login <b>&"));
  EXPECT_NE(s.Slug, kit::GenerateFilenameFromUserMessage("implement THE following plan:\n  Add login <b>&"));
  EXPECT_EQ(s.SessionData->Slug, s.Slug);
  EXPECT_EQ(s.SessionData->WorkspaceRoot, st.project);  // the project path wins over cwd
  // Raw data: every record, the warm-up one first, sorted keys, HTML-escaped,
  // tool inputs with _cwd.
  ASSERT_EQ(std::count(s.RawData.begin(), s.RawData.end(), '\n'), 3);
  EXPECT_EQ(s.RawData.rfind("{\"isSidechain\":true,\"message\":", 0), 0u);
  EXPECT_NE(s.RawData.find("Add login \\u003cb\\u003e\\u0026"), std::string::npos);
  // `_cwd` is the workspace root the session was built with, not the "/elsewhere" of the record.
  // It stands before `file_path` because '_' (0x5F) sorts ahead of 'f' (0x66).
  EXPECT_NE(s.RawData.find("\"input\":{\"_cwd\":\"" + st.project + "\",\"file_path\":\"x\"}"), std::string::npos);

  // Listing rows come from the whole first user text, prefix included.
  auto rows = p.ListAgentChatSessions(st.project);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].SessionID, S1);
  EXPECT_EQ((*rows)[0].CreatedAt, "2025-01-01T00:00:01Z");
  // The same session thus has one slug in the listing and another when delivered; the session ID
  // is what ties a row to its session.
  EXPECT_EQ((*rows)[0].Slug, kit::GenerateFilenameFromUserMessage("implement THE following plan:\n  Add login <b>&"));

  auto one = p.GetAgentChatSession(st.project, S1, false);
  ASSERT_TRUE(one.ok());
  // A result can be ok and still hold a null pointer, which is how an unknown session is reported,
  // so both layers are checked before the session is used.
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->RawData, s.RawData);
  {
    // In a read pass (reindex) the folder is listed once for the pass, and
    // only the session data is built: a transcript added during the pass is
    // not seen by it.
    spi::ReadPass pass;
    // Declared after `pass`, so it is destroyed first and never outlives the pass it points to.
    spi::ReadPassScope in_pass(&pass);
    // This read has to come before the new transcript is written: it makes the pass list the
    // folder, and the later lookup is answered from that listing.
    auto read = p.GetAgentChatSession(st.project, S1, false);
    ASSERT_TRUE(read.ok() && *read);
    EXPECT_TRUE((*read)->RawData.empty());
    EXPECT_EQ(*(*read)->SessionData, *s.SessionData);
    const std::string later = "44444444-4444-4444-8444-444444444444";
    WriteFile(st.folder / (later + ".jsonl"), Line("user", "l1", "", "t1", later, UserMsg("later")));
    auto unseen = p.GetAgentChatSession(st.project, later, false);
    ASSERT_TRUE(unseen.ok());
    EXPECT_FALSE(*unseen);
  }
  // The pass has ended here. A session that is on disk but holds only warm-up records gives the
  // same ok result with a null pointer as an ID that no transcript carries.
  auto warm = p.GetAgentChatSession(st.project, S2, false);
  ASSERT_TRUE(warm.ok());
  EXPECT_FALSE(*warm);
  auto none = p.GetAgentChatSession(st.project, "33333333-3333-4333-8333-333333333333", false);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// The session ID is taken from the record, not from the file name "x.jsonl". As debug output goes
// into a directory named after the ID, one with path steps in it must not get that far; debug
// output is switched on here to cover this. The read itself still succeeds, only without that
// session.
TEST(ClaudeCodeProvider, UnsafeSessionIDIsNotDelivered) {
  Store st;
  WriteFile(st.folder / "x.jsonl", Line("user", "u1", "", "t1", "../../escape", UserMsg("hello")));
  Provider p;
  auto sessions = p.GetAgentChatSessions(st.project, true, nullptr);
  ASSERT_TRUE(sessions.ok());
  EXPECT_TRUE(sessions->empty());
  EXPECT_FALSE(fs::exists(st.env.root() / "escape"));
}

TEST(ClaudeCodeProvider, ListingPicksTheFirstRealPrompt) {
  Store st;
  struct Case {
    std::string lines;
    std::string first;  // the text the slug and name come from
  };
  // In order: a real prompt wins over an earlier command, and the broken line and command output
  // are passed over; without a real prompt the first command stands in with a slash put before it
  // ("review" gives "/review", not the later "/init"); a message with "warmup" anywhere in it, in
  // any case, is skipped, and text items are joined by a line break with the image left out; meta
  // and interruption messages count for nothing, yet the file keeps its row with an empty text.
  const std::vector<Case> cases = {
      {"not json\n" + Line("user", "u", "", "t1", S1, UserMsg("<command-name>/clear</command-name>")) +
           Line("user", "v", "u", "t2", S1, UserMsg("<local-command-stdout>x</local-command-stdout>")) +
           Line("user", "w", "v", "t3", S1, UserMsg("Fix the parser bug")),
       "Fix the parser bug"},
      {Line("user", "u", "", "t1", S1, UserMsg("<command-message>review</command-message>")) +
           Line("user", "v", "u", "t2", S1, UserMsg("<command-name>/init</command-name>")),
       "/review"},
      {Line("user", "u", "", "t1", S1, UserMsg("Please WarmUp the cache")) +
           Line("user", "v", "u", "t2", S1, "{\"role\":\"user\",\"content\":[" + TextItem("one") +
                                                ",{\"type\":\"image\"}," + TextItem("two") + "]}"),
       "one\ntwo"},
      {Line("user", "u", "", "t1", S1, UserMsg("meta"), ",\"isMeta\":true") +
           Line("user", "v", "u", "t2", S1, UserMsg("[Request interrupted by user]")),
       ""},
  };
  Provider p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Each case overwrites the same file, so exactly one row is expected every time, and the scan
    // after the loop sees the last case.
    WriteFile(st.folder / (S1 + ".jsonl"), c.lines);
    auto rows = p.ListAgentChatSessions(st.project);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Slug, kit::GenerateFilenameFromUserMessage(c.first));
    EXPECT_EQ((*rows)[0].Name, kit::GenerateReadableName(c.first));
  }
  auto scan = ScanClaudeSession((st.folder / (S1 + ".jsonl")).string());
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->sessionID, S1);
  // The time comes from the first record although that one is a meta message and gives no prompt
  // text.
  EXPECT_EQ(scan->timestamp, "t1");
  // Blanks inside the tag are trimmed before the slash is added.
  EXPECT_EQ(ExtractCommandName("<command-message> a </command-message>"), "/a");

  // Broken lines are skipped and counted; the scan goes on past them.
  WriteFile(st.folder / (S1 + ".jsonl"), "{\"type\":\"user\",\"uuid\":\"x\n[1]\n" +
                                             Line("user", "u", "", "t1", S1, UserMsg("Fix it"), ",\"cwd\":\"/w\""));
  scan = ScanClaudeSession((st.folder / (S1 + ".jsonl")).string());
  ASSERT_TRUE(scan.ok());
  // The two are the cut-off object and `[1]`, which is valid JSON but not an object.
  EXPECT_EQ(scan->skippedLines, 2);
  EXPECT_EQ(scan->firstUserMessage, "Fix it");
  EXPECT_EQ(scan->cwd, "/w");
}

// A listing given the files a fingerprint just walked reads those, so that
// the fingerprint covers every file read (one written after it is read by
// the next run, whose fingerprint differs); files walked for another folder
// are not taken.
TEST(ClaudeCodeProvider, ListingReadsTheFilesTheFingerprintWalked) {
  Store st;
  st.env.SetEnv("VELLUMARK_WORKERS", "4");
  WriteFile(st.folder / (S1 + ".jsonl"), Line("user", "u1", "", "2025-01-01T00:00:01Z", S1, UserMsg("first")));
  Provider p;
  auto fp = p.SessionSourceFingerprint(st.project);
  // The order matters: the result, the optional in it and the file list are each tested before the
  // next one is reached through them.
  ASSERT_TRUE(fp.ok() && *fp && (*fp)->Files) << (fp.ok() ? "" : fp.error().Text());
  EXPECT_EQ((*fp)->Files->Paths, (std::vector<std::string>{(st.folder / (S1 + ".jsonl")).string()}));
  EXPECT_EQ((*fp)->Files->Sizes, (std::vector<uint64_t>{fs::file_size(st.folder / (S1 + ".jsonl"))}));
  // Written after the walk, so it tells the two ways of listing apart: a job list with S2 in it
  // must have walked the folder again.
  WriteFile(st.folder / (S2 + ".jsonl"), Line("user", "v1", "", "2025-01-01T00:00:02Z", S2, UserMsg("second")));
  // Uses EXPECT and not ASSERT because a failing ASSERT returns without a value, which a lambda
  // returning the IDs cannot do.
  auto listed = [&](std::shared_ptr<const spi::SourceFiles> files) {
    spi::SessionJobOptions o;
    o.Files = std::move(files);
    auto jobs = p.ListAgentChatSessionJobs(st.project, o, nullptr);
    EXPECT_TRUE(jobs.ok());
    std::vector<std::string> ids;
    if (jobs.ok()) {
      for (const auto& j : *jobs) ids.push_back(j.SessionID);
    }
    return ids;
  };
  EXPECT_EQ(listed((*fp)->Files), (std::vector<std::string>{S1}));
  // A copy that differs in `Key` alone, with the same paths and sizes, so the key by itself
  // decides whether the handed-over files are used. A mismatch falls back to a fresh walk, just as
  // null does.
  auto elsewhere = std::make_shared<spi::SourceFiles>(*(*fp)->Files);
  elsewhere->Key = (st.env.root() / "other").string();
  EXPECT_EQ(listed(elsewhere), (std::vector<std::string>{S1, S2}));
  EXPECT_EQ(listed(nullptr), (std::vector<std::string>{S1, S2}));
}

TEST(ClaudeCodeProvider, DetectAgentAndMissingStores) {
  // A plain environment instead of `Store`, whose constructor would already create the directories
  // that have to be missing here.
  TestEnv env;
  Provider p;
  std::string out;
  log::SetUserMessageSink([&](std::string_view s) { out += s; });
  // No projects directory: quiet false, an empty machine-wide list.
  EXPECT_FALSE(p.DetectAgent(env.project().string(), true));
  EXPECT_EQ(out, "");
  auto refs = p.ListAllAgentChatSessions();
  ASSERT_TRUE(refs.ok());
  EXPECT_TRUE(refs->empty());
  auto get = p.GetAgentChatSessions(env.project().string(), false, nullptr);
  // A missing projects directory is an error when one project is read, while the machine-wide list
  // above treats it as having no sessions.
  ASSERT_FALSE(get.ok());
  EXPECT_NE(get.error().Text().find("claude projects directory not found"), std::string::npos);

  // Projects directory without this project's folder: guidance when verbose.
  fs::create_directories(env.home() / ".claude" / "projects");
  EXPECT_FALSE(p.DetectAgent(env.project().string(), true));
  EXPECT_NE(out.find("No Claude Code project found for this directory.\n"), std::string::npos);
  EXPECT_NE(out.find("Expected project folder: " +
                     (env.home() / ".claude/projects" / EncodeProjectDirName(env.project().string())).string()),
            std::string::npos);
  // The sink holds `out` by reference, so it is taken off while `out` still exists.
  log::SetUserMessageSink(nullptr);
  auto empty = p.GetAgentChatSessions(env.project().string(), false, nullptr);
  // Once the projects directory exists, a missing project folder only means no sessions: an empty
  // list here and a null session below, no error.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto one = p.GetAgentChatSession(env.project().string(), S1, false);
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(*one);
}

TEST(ClaudeCodeProvider, DebugRawFilesMirrorTheLatestBuild) {
  Store st;
  kit::SetDebugBaseDir((st.env.root() / "dbg").string());
  std::string lines = Line("user", "w", "", "t0", S1, UserMsg("warmup"), ",\"isSidechain\":true");
  // Builds one unbroken thread, w to u1 to u4, so that all five records belong to a single
  // session.
  for (int i = 1; i < 5; ++i) {
    lines += Line("user", "u" + std::to_string(i), i == 1 ? "w" : "u" + std::to_string(i - 1),
                  "t" + std::to_string(i), S1, UserMsg("q" + std::to_string(i)));
  }
  WriteFile(st.folder / (S1 + ".jsonl"), lines);
  Provider p;
  ASSERT_TRUE(p.GetAgentChatSessions(st.project, true, nullptr).ok());
  fs::path dir = st.env.root() / "dbg" / S1;
  // Files are numbered from 1 over all records, the warm-up one included: five records give 1.json
  // to 5.json.
  EXPECT_TRUE(fs::exists(dir / "5.json"));
  // The blank after the colon shows the indented form of the debug files; raw data is compact.
  EXPECT_NE(testing::ReadFile(dir / "1.json").find("\"isSidechain\": true"), std::string::npos);
  // Stands for a file in the same directory that is not numbered, which the clean-up of old
  // numbered files must leave alone.
  WriteFile(dir / "session-data.json", "{}");
  // A shorter rebuild leaves exactly its own numbered files.
  WriteFile(st.folder / (S1 + ".jsonl"), lines.substr(0, lines.rfind("{\"type\"")));
  // The text was cut at its last `{"type"`, which takes off the u4 record and leaves four. This
  // rebuild goes through the read by ID, so that path has to clear 5.json as well.
  ASSERT_TRUE(p.GetAgentChatSession(st.project, S1, true).ok());
  EXPECT_TRUE(fs::exists(dir / "4.json"));
  EXPECT_FALSE(fs::exists(dir / "5.json"));
  EXPECT_TRUE(fs::exists(dir / "session-data.json"));
  // Without the switch nothing is written.
  fs::remove_all(dir);
  ASSERT_TRUE(p.GetAgentChatSessions(st.project, false, nullptr).ok());
  EXPECT_FALSE(fs::exists(dir));
}

// A smallest session for reconstruction: one exchange with a question and an answer, and no
// timestamps. The question holds `<`, `&`, `>` and a line break to show how text is written out.
spi::schema::SessionData Conversation() {
  spi::schema::SessionData sd;
  sd.SessionID = "src-session";
  sd.WorkspaceRoot = "/from/session";
  spi::schema::Exchange ex;
  // `Messages` is optional, so it needs a value before anything can be pushed into it.
  ex.Messages.emplace();
  spi::schema::Message u;
  u.Role = "user";
  u.Content = {{"text", "Compare a<b && c>d\nplease"}};
  spi::schema::Message a;
  a.Role = "agent";
  a.Content = {{"text", "Done."}};
  ex.Messages->push_back(u);
  ex.Messages->push_back(a);
  sd.Exchanges = std::vector<spi::schema::Exchange>{ex};
  return sd;
}

TEST(ClaudeCodeProvider, ReconstructionRecords) {
  Provider p;
  auto rec = p.ReconstructSession(Conversation(), {});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->Filename, rec->SessionID + ".jsonl");
  EXPECT_TRUE(kit::IsCanonicalUUID(rec->SessionID));
  EXPECT_NE(rec->Content.find("Compare a<b && c>d\\nplease"), std::string::npos);
  std::vector<Value> lines;
  size_t pos = 0;
  // Relies on every record, the last one too, ending in a line break: without one `nl` would be
  // npos, `nl + 1` would wrap to 0 and the loop would start over.
  while (pos < rec->Content.size()) {
    size_t nl = rec->Content.find('\n', pos);
    lines.push_back(*encoding::Parse(std::string_view(rec->Content).substr(pos, nl - pos)));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].Find("parentUuid")->IsNull());
  // The source session's ID is written on the first record only; the second is checked below to
  // have none.
  EXPECT_EQ(StrOr(lines[0], "vellumarkSourceSessionId"), "src-session");
  EXPECT_EQ(StrOr(lines[0], "cwd"), "/from/session");
  EXPECT_EQ(StrOr(lines[0], "version"), "2.1.178");
  EXPECT_EQ(StrOr(lines[1], "parentUuid"), StrOr(lines[0], "uuid"));
  EXPECT_EQ(lines[1].Find("vellumarkSourceSessionId"), nullptr);
  EXPECT_EQ(StrOr(*lines[1].Find("message"), "id"), "msg_" + std::string(StrOr(lines[1], "uuid")));
  encoding::SysTime t0, t1;
  ASSERT_TRUE(encoding::ParseRFC3339(StrOr(lines[0], "timestamp"), t0));
  ASSERT_TRUE(encoding::ParseRFC3339(StrOr(lines[1], "timestamp"), t1));
  // The conversation carries no times, so the records get their own, one second apart, which keeps
  // their order visible in the timestamps.
  EXPECT_EQ(t1 - t0, std::chrono::seconds(1));
  EXPECT_EQ(StrOr(lines[0], "timestamp").size(), 24u);  // 2025-03-04T05:06:07.089Z

  // A migration note opens with an assistant record; the options' root wins.
  auto noted = p.ReconstructSession(Conversation(), {"/opt", "Resumed from a Codex session via Vellumark."});
  ASSERT_TRUE(noted.ok());
  EXPECT_EQ(noted->Content.rfind("{\"cwd\":\"/opt\"", 0), 0u);
  EXPECT_NE(noted->Content.find("\"type\":\"assistant\",\"userType\":\"external\",\"uuid\""), std::string::npos);
  // Every reconstruction makes a new session ID, even from the same conversation, so two results
  // never share a file name.
  EXPECT_NE(noted->SessionID, rec->SessionID);

  auto empty = p.ReconstructSession(spi::schema::SessionData{}, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "session has no content to reconstruct");
}

// Takes a session the whole way round: reconstructed, written where `NativeSessionPath` says, then
// found by its new ID. The folder name, the ID in the records and the parent links must all agree
// for the read to give back one exchange with both texts unchanged.
TEST(ClaudeCodeProvider, ReconstructionReadsBack) {
  Store st;
  Provider p;
  auto rec = p.ReconstructSession(Conversation(), {st.project, ""});
  ASSERT_TRUE(rec.ok());
  auto path = p.NativeSessionPath(st.project, rec->Filename);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, (st.folder / rec->Filename).string());
  WriteFile(*path, rec->Content);
  auto back = p.GetAgentChatSession(st.project, rec->SessionID, false);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(*back);
  const auto& sd = *(*back)->SessionData;
  ASSERT_EQ(sd.Exchanges->size(), 1u);
  EXPECT_EQ((*sd.Exchanges)[0].Messages->at(0).Content[0].Text, "Compare a<b && c>d\nplease");
  EXPECT_EQ((*sd.Exchanges)[0].Messages->at(1).Content[0].Text, "Done.");
  EXPECT_EQ((*back)->Slug, kit::GenerateFilenameFromUserMessage("Compare a<b && c>d\nplease"));
  // A file name that would lead out of the project's folder is refused with an error.
  EXPECT_FALSE(p.NativeSessionPath(st.project, "../x.jsonl").ok());
  // The project directory need not exist for writing: a path that cannot be resolved is used as
  // given, whereas looking up the folder for reading fails on it.
  auto fresh = p.NativeSessionPath((st.env.root() / "not-yet").string(), "a.jsonl");
  ASSERT_TRUE(fresh.ok());
}

}  // namespace
}  // namespace vellumark::providers::claudecode
