// The Grok Build store and reader on real directories: group naming both
// ways, project resolution, the session directory read (summary, records,
// side files, subagents) and what the reader refuses or skips.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/providers/grokbuild/transcript.h"
#include "pkg/kit/uuid.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::grokbuild {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// Names the session directory in Store, so it has to be a canonical UUID or the reader would
// refuse the directory.
constexpr const char* kID = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";

TEST(GrokStoreTest, GroupNamesAndHome) {
  EXPECT_EQ(EncodeCwdDirname("/home/dev/my app"), "%2Fhome%2Fdev%2Fmy%20app");
  // The é is two bytes in UTF-8, C3 and A9, and each is escaped on its own; the tilde, underscore,
  // dot and hyphen stay as they are.
  EXPECT_EQ(EncodeCwdDirname("/a/é~x_y.z-1"), "%2Fa%2F%C3%A9~x_y.z-1");
  TestEnv env;
  // The last path has a drive letter: it counts as absolute after decoding, so no .cwd file is
  // needed for it.
  for (std::string p : {"/home/dev/my app", "/a/é~x_y.z-1", "C:\\work"}) {
    fs::path g = env.root() / EncodeCwdDirname(p);
    fs::create_directories(g);
    EXPECT_EQ(DecodeCwdDirname(g.string()), std::make_pair(p, true)) << p;
  }
  // Not absolute when decoded, or a malformed escape: the .cwd file decides.
  for (std::string name : {"plainname", "bad%2", "bad%zz"}) {
    fs::path g = env.root() / name;
    fs::create_directories(g);
    // Checked before .cwd exists, so the false result shows that the name alone was not accepted.
    EXPECT_FALSE(DecodeCwdDirname(g.string()).second) << name;
    // The spaces and the line end around the path must be trimmed away.
    testing::WriteFile(g / ".cwd", "  /srv/x \n");
    EXPECT_EQ(DecodeCwdDirname(g.string()), std::make_pair(std::string("/srv/x"), true)) << name;
  }

  // A relative value is trimmed and then taken from the current directory.
  env.SetEnv("GROK_HOME", "  rel/store ");
  EXPECT_EQ(*GetGrokHome(), (fs::current_path() / "rel/store").string());
  // A value of blanks counts as unset, which leads back to .grok in the home directory.
  env.SetEnv("GROK_HOME", "   ");
  EXPECT_EQ(*GetGrokSessionsDir(), (env.home() / ".grok/sessions").string());

  // Noon at +02:00 is 10:00 in UTC, and the fraction .5 is filled up to three digits. Text that is
  // no time gives an empty string.
  EXPECT_EQ(NormalizeTime(" 2026-03-01T12:00:00.5+02:00 "), "2026-03-01T10:00:00.500Z");
  EXPECT_EQ(NormalizeTime("yesterday"), "");
  EXPECT_TRUE(kit::IsCanonicalUUID("0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B"));
  // The last group has 11 digits instead of 12.
  EXPECT_FALSE(kit::IsCanonicalUUID("0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0"));
}

// Goes through resolution in stages: no store at all, a store without a group for the project, and
// two groups that both name it. The store is built up between the calls, so their order matters.
TEST(GrokStoreTest, ProjectResolution) {
  TestEnv env;
  // Links are resolved first, so the path encoded into the group name below is the same one that
  // is looked up.
  const std::string project = fs::canonical(env.project()).string();
  auto missing = ResolveGrokProjectDir(project);
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().As<GrokPathError>(), nullptr);
  EXPECT_EQ(missing.error().As<GrokPathError>()->Kind, "sessions_missing");

  fs::path sessions = env.home() / ".grok/sessions";
  // This name does not decode to an absolute path and has no .cwd file, so the group exists but
  // adds no project to the error's list.
  fs::create_directories(sessions / "undecodable");
  auto none = ResolveGrokProjectDir(project);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().As<GrokPathError>()->Kind, "project_missing");
  EXPECT_NE(none.error().Text().find("Projects with Grok sessions: (none discovered)."), std::string::npos);

  // Two groups name the project; the first in name order wins.
  fs::create_directories(sessions / "b-group");
  // The trailing slash and line end must not stop this group from naming the project.
  testing::WriteFile(sessions / "b-group/.cwd", project + "/\n");
  fs::create_directories(sessions / EncodeCwdDirname(project));
  // The encoded name starts with a percent sign, 0x25, which sorts before the b of b-group, 0x62.
  EXPECT_EQ(*ResolveGrokProjectDir(project), (sessions / EncodeCwdDirname(project)).string());
}

// A fresh environment with one empty session directory, laid out as the reader expects it: the
// encoded project path as the group, then kID. Tests add the files they need through Write.
struct Store {
  TestEnv env;
  fs::path dir;
  Store() {
    dir = env.home() / ".grok/sessions" / EncodeCwdDirname(fs::canonical(env.project()).string()) / kID;
    fs::create_directories(dir);
  }
  void Write(const std::string& name, const std::string& text) { testing::WriteFile(dir / name, text); }
};

TEST(GrokReaderTest, SessionDirectory) {
  Store s;
  // The id differs from the directory name on purpose, and the empty generated_title makes the
  // title fall back to session_summary. There is no updated_at, so the update time has to come
  // from elsewhere.
  s.Write("summary.json", R"({"info":{"id":"another-id","cwd":"/w"},"generated_title":"","session_summary":"Sum",)"
                          R"("created_at":"2026-01-01T00:00:00Z","session_kind":null,"num_messages":3})");
  // Of the eight lines, the second is no JSON and the sixth has a number as content and an object
  // as tool_calls: these are the two skipped. The blank line is not counted as skipped, which
  // leaves three user records, the tool result and the last assistant record.
  s.Write("chat_history.jsonl",
          "{\"type\":\"user\",\"content\":\"  <user_query>\\n first </user_query>\\n\"}\n"
          "not json\n"
          "\n"
          "{\"type\":\"user\",\"content\":\"<user_query>x</user_query>\",\"synthetic_reason\":\"\"}\n"
          "{\"type\":\"user\",\"content\":\"<user_query>y</user_query>\",\"synthetic_reason\":null}\n"
          "{\"type\":\"assistant\",\"content\":7,\"tool_calls\":{}}\n"
          "{\"type\":\"tool_result\",\"content\":[{\"text\":\"<a>\"}]}\n"
          "{\"type\":\"assistant\",\"content\":[{\"type\":\"x\",\"text\":\"a\"},{\"text\":\"\"},{\"text\":\"b\"}]}");
  // This count of seconds is 2026-01-01T00:00:00Z, the agent time expected below.
  s.Write("updates.jsonl", "{\"timestamp\":1767225600,\"params\":{\"update\":{\"sessionUpdate\":\"agent_message_chunk\"}}}\n");
  fs::create_directories(s.dir / "subagents/run1");
  testing::WriteFile(s.dir / "subagents/run1/meta.json", R"({"description":"look","status":"done","duration_ms":5})");
  fs::create_directories(s.dir / "subagents/run2");
  // A description that is not a string makes this entry unusable, so only run1 is left in
  // Subagents.
  testing::WriteFile(s.dir / "subagents/run2/meta.json", R"({"description":7})");

  auto r = ParseSessionDir(s.dir.string(), false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ID, kID);  // the directory's name, not the summary's id
  EXPECT_EQ(r->Cwd, "/w");
  EXPECT_EQ(r->Title, "Sum");
  EXPECT_EQ(r->CreatedAt, "2026-01-01T00:00:00.000Z");
  // A normalized time such as 2026-01-01T00:00:00.000Z has 24 characters. Its value depends on
  // when the test runs, so only the length is checked.
  EXPECT_EQ(r->UpdatedAt.size(), 24u);  // from the transcript's time
  ASSERT_EQ(r->Records.size(), 5u);     // malformed and wrong-typed lines skipped
  EXPECT_EQ(r->stats.skipped, 2);
  // The tags and the white space both around and inside them are gone.
  EXPECT_EQ(r->FirstUserQuery(), "first");
  // An empty synthetic_reason still marks the record as synthetic, while null in the next record
  // is the same as no reason.
  EXPECT_FALSE(r->Records[1].UserQuery());  // synthetic_reason "" counts
  EXPECT_EQ(*r->Records[2].UserQuery(), "y");
  // The tool result's list is kept as indented JSON with the angle brackets escaped. In the
  // assistant's list the texts are joined by a line end and the empty one is dropped.
  EXPECT_EQ(r->Records[3].TextContent(), "[\n  {\n    \"text\": \"\\u003ca\\u003e\"\n  }\n]");
  EXPECT_EQ(r->Records[4].TextContent(), "a\nb");
  EXPECT_EQ(r->Records[4].Raw.back(), '}');  // the last line had no line end
  EXPECT_EQ(r->Index.agentTime, std::vector<std::string>{"2026-01-01T00:00:00.000Z"});
  ASSERT_EQ(r->Subagents.size(), 1u);
  EXPECT_EQ(r->Subagents.at("run1").duration_ms, 5);

  // The light read ends at the first prompt, so one of the five records is there and the side
  // files are not loaded.
  auto head = ParseSessionDir(s.dir.string(), true);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Records.size(), 1u);
  EXPECT_TRUE(head->Index.rawUpdates.empty());
}

// Puts one good session beside a linked directory, a linked transcript and a directory with a bad
// name. Each bad one is first read directly for its own error, then the whole group is listed.
TEST(GrokReaderTest, RefusedAndSkipped) {
  Store s;
  s.Write("chat_history.jsonl", "{\"type\":\"user\",\"content\":\"<user_query>q</user_query>\"}\n");
  const fs::path group = s.dir.parent_path();
  // A symlinked session directory and a symlinked transcript are refused.
  fs::path link = group / "1a2b3c4d-0000-4000-8000-000000000001";
  // The link has a valid UUID name and leads to a readable session, so being a link is the only
  // ground for refusal.
  fs::create_directory_symlink(s.dir, link);
  auto viaLink = ParseSessionDir(link.string(), false);
  ASSERT_FALSE(viaLink.ok());
  EXPECT_NE(viaLink.error().Text().find("is not a directory"), std::string::npos);
  fs::path other = group / "1a2b3c4d-0000-4000-8000-000000000002";
  fs::create_directories(other);
  // Here the directory is real and only the transcript is a link.
  fs::create_symlink(s.dir / "chat_history.jsonl", other / "chat_history.jsonl");
  auto linked = ParseSessionDir(other.string(), false);
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().Text().find("is not a regular file"), std::string::npos);
  // A directory whose name is no UUID is never listed and cannot be read.
  fs::path bad = group / "not-a-uuid";
  fs::create_directories(bad);
  testing::WriteFile(bad / "chat_history.jsonl", "{\"type\":\"user\",\"content\":\"<user_query>q</user_query>\"}\n");
  auto badRead = ParseSessionDir(bad.string(), false);
  ASSERT_FALSE(badRead.ok());
  EXPECT_NE(badRead.error().Text().find("has no valid UUID identity"), std::string::npos);
  // A summary over the cap counts as undecodable; the session still reads.
  {
    // One byte over the limit is the smallest size that must be refused.
    std::string big(static_cast<size_t>(kMaxSideFileBytes) + 1, ' ');
    s.Write("summary.json", big);
  }
  auto capped = ParseSessionDir(s.dir.string(), false);
  ASSERT_TRUE(capped.ok()) << capped.error().Text();
  // The summary is what would have given the working directory, so it stays empty.
  EXPECT_EQ(capped->Cwd, "");
  // One unreadable session hides nothing.
  auto all = FindSessions(group.string(), true);
  ASSERT_TRUE(all.ok());
  // The group holds four entries by now, and only the good session comes back.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, kID);
}

// Pins down the edge of the length limit: the line end counts towards it, and a line that is too
// long is dropped without ending the visit.
TEST(GrokReaderTest, LineCap) {
  TestEnv env;
  fs::path f = env.root() / "t.jsonl";
  const size_t cap = 64;
  auto line = [](size_t total) {  // a JSON line of `total` bytes, line end included
    // The fixed part is 9 bytes: 6 before the value, 2 after it and the line end. A total of 64
    // therefore takes 55 filler characters.
    std::string s = "{\"k\":\"" + std::string(total - 9, 'x') + "\"}\n";
    return s;
  };
  // The lines are 64, 65 and 10 bytes long, the last without a line end, so the middle one alone
  // is over the limit.
  testing::WriteFile(f, line(cap) + line(cap + 1) + "{\"last\":1}");
  ReadStats st;
  std::vector<size_t> seen;
  auto err = VisitJSONLines(f.string(), cap, &st, nullptr, [&](std::string_view l, encoding::Value&) {
    seen.push_back(l.size());
    return true;
  });
  EXPECT_FALSE(err);
  // The visitor sees the line end as part of the line, hence the full 64 for the first one.
  EXPECT_EQ(seen, (std::vector<size_t>{cap, 10}));
  // The skipped line still counts as a line.
  EXPECT_EQ(st.lines, 3);
  EXPECT_EQ(st.skipped, 1);
}

// Feeds both side files with repeated, missing and wrongly typed values, and checks which one wins
// in the index. A second round replaces the updates with numbers too large to hold.
TEST(GrokIndexTest, SideFiles) {
  Store s;
  s.Write("updates.jsonl",
          // agentTimestampMs wins; 0 falls back to the second count
          R"({"timestamp":1,"params":{"update":{"sessionUpdate":"agent_message_chunk"},"_meta":{"agentTimestampMs":1767225600500,"promptId":"p1"}}})"
          "\n"
          R"({"timestamp":1767225601,"params":{"update":{"sessionUpdate":"agent_message_chunk"},"_meta":{"agentTimestampMs":0}}})"
          "\n"
          R"({"params":{"update":{"sessionUpdate":"agent_thought_chunk"}}})"
          "\n"
          R"({"timestamp":1767225602,"params":{"update":{"sessionUpdate":"user_message_chunk"},"_meta":{"promptId":"p1"}}})"
          "\n"
          R"({"timestamp":1767225603,"params":{"update":{"sessionUpdate":"user_message_chunk"},"_meta":{"promptId":"p1"}}})"
          "\n"
          R"({"timestamp":1767225604,"params":{"update":{"sessionUpdate":"user_message_chunk","_meta":{"promptIndex":1.5}}}})"
          "\n"
          R"({"timestamp":1767225605,"params":{"update":{"sessionUpdate":"user_message_chunk","_meta":{"promptIndex":2}}}})"
          "\n"
          R"({"timestamp":1767225606,"params":{"update":{"sessionUpdate":"user_message_chunk","_meta":{"promptIndex":2}}}})"
          "\n"
          R"({"timestamp":1767225607,"params":{"update":{"sessionUpdate":"tool_call","toolCallId":"t1"}}})"
          "\n"
          R"({"timestamp":1767225608,"params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"}}})"
          "\n"
          R"({"timestamp":1767225608,"params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"failed"}}})"
          "\n"
          R"({"params":{"update":{"sessionUpdate":"turn_completed","prompt_id":"p1","usage":{"inputTokens":10.9,"outputTokens":"5","cachedReadTokens":3,"reasoningTokens":2}}}})"
          "\n"
          "{\"timestamp\":\"x\"}\n");
  // The events disagree with the updates about t1, add t3, which the updates do not know, and
  // carry t4 under a type that must be ignored.
  s.Write("events.jsonl",
          R"({"ts":"2026-01-01T00:01:00Z","type":"tool_completed","tool_call_id":"t1","outcome":"error"})"
          "\n"
          R"({"ts":"2026-01-01T00:01:00Z","type":"tool_completed","tool_call_id":"t3","outcome":"success"})"
          "\n"
          R"({"ts":"2026-01-01T00:01:00Z","type":"other","tool_call_id":"t4","outcome":"error"})"
          "\n");
  SessionIndex idx = BuildSessionIndex(s.dir.string());
  EXPECT_EQ(idx.agentTime, (std::vector<std::string>{"2026-01-01T00:00:00.500Z", "2026-01-01T00:00:01.000Z"}));
  // The second chunk names no prompt; its empty entry keeps this list in step with agentTime.
  EXPECT_EQ(idx.agentPrompt, (std::vector<std::string>{"p1", ""}));
  // The thought chunk has no timestamp, so it leaves no entry.
  EXPECT_TRUE(idx.thoughtTime.empty());
  // The chunk at second 3 repeats prompt p1 and is dropped. The one at second 4 has the index 1.5,
  // which is no whole number, so it is kept as a time without an index.
  EXPECT_EQ(idx.userTimes, (std::vector<std::string>{"2026-01-01T00:00:02.000Z", "2026-01-01T00:00:04.000Z"}));
  // Index 2 comes at seconds 5 and 6, and the first time stands.
  EXPECT_EQ(idx.UserTimeForPrompt(2), "2026-01-01T00:00:05.000Z");
  EXPECT_EQ(idx.toolTime.at("t1"), "2026-01-01T00:00:07.000Z");  // the update's time stands
  EXPECT_EQ(idx.toolTime.at("t3"), "2026-01-01T00:01:00.000Z");
  // The update said completed, but the error outcome from the events wins.
  EXPECT_EQ(idx.toolStatus.at("t1"), "error");
  EXPECT_EQ(idx.toolStatus.at("t2"), "error");
  // t2 failed according to the updates alone, which sets its status but does not put it in this
  // set.
  EXPECT_EQ(idx.toolError, (std::set<std::string>{"t1"}));
  EXPECT_FALSE(idx.toolStatus.count("t4"));
  const GrokUsage& u = idx.usage.at("p1");
  // 10.9 is cut to 10, and the count given as a string reads as 0 instead of being parsed.
  EXPECT_EQ(u.InputTokens, 10);
  EXPECT_EQ(u.OutputTokens, 0);
  EXPECT_EQ(u.CachedReadTokens, 3);
  // Raw lines are kept even when they add nothing to the index, such as the last update and the
  // event of type other.
  EXPECT_EQ(idx.rawUpdates.size(), 13u);
  EXPECT_EQ(idx.rawEvents.size(), 3u);

  // Numbers no clock or counter can hold are missing or saturated, never
  // wrapped (a plain conversion of these is undefined behaviour).
  EXPECT_EQ(IsoFromMillis(INT64_MAX, 0), "");
  EXPECT_EQ(IsoFromMillis(9000000000000000, 0), "");
  EXPECT_EQ(IsoFromMillis(0, 99999999999), "");
  s.Write("updates.jsonl",
          R"({"params":{"update":{"sessionUpdate":"turn_completed","prompt_id":"p1","usage":{"inputTokens":1e400,"outputTokens":-1e308,"cachedReadTokens":18446744073709551616}}}})"
          "\n"
          R"({"timestamp":1767225605,"params":{"update":{"sessionUpdate":"user_message_chunk","_meta":{"promptIndex":1e300}}}})"
          "\n");
  SessionIndex huge = BuildSessionIndex(s.dir.string());
  // 1e400 is beyond even a double and 18446744073709551616 is 2 to the power of 64; both end at
  // the largest value, and -1e308 at the smallest.
  EXPECT_EQ(huge.usage.at("p1").InputTokens, INT64_MAX);
  EXPECT_EQ(huge.usage.at("p1").OutputTokens, INT64_MIN);
  EXPECT_EQ(huge.usage.at("p1").CachedReadTokens, INT64_MAX);
  // An index of 1e300 fits no integer, so no time is stored under an index.
  EXPECT_TRUE(huge.userTime.empty());
}

// Sync builds sessions one at a time from a light first pass: it must list
// exactly what a full read delivers, in the same order, and build the same.
TEST(GrokReaderTest, JobsMatchAFullRead) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  const fs::path group = env.home() / ".grok/sessions" / EncodeCwdDirname(project);
  // Writes one session whose place in the order is set by updated, the time in its summary. The
  // update line is the same for all of them, so it cannot decide the order.
  auto put = [&](const std::string& id, const std::string& updated, const std::string& kind, const std::string& chat) {
    fs::create_directories(group / id);
    testing::WriteFile(group / id / "summary.json", R"({"info":{"cwd":")" + project + R"("},"updated_at":")" +
                                                        updated + R"(","session_kind":")" + kind + "\"}");
    testing::WriteFile(group / id / "chat_history.jsonl", chat);
    testing::WriteFile(group / id / "updates.jsonl",
                       R"({"timestamp":1767225600,"params":{"update":{"sessionUpdate":"agent_message_chunk"}}})"
                       "\n");
  };
  const std::string query = R"({"type":"user","content":"<user_query>hello</user_query>"})" "\n";
  const std::string reply = R"({"type":"assistant","content":"hi there"})" "\n";
  // Shares its time with the fifth session, so these two can only be told apart by name.
  put("10000000-0000-4000-8000-000000000000", "2026-01-02T00:00:00Z", "", query + reply);
  // Nothing that makes a message: not delivered.
  put("20000000-0000-4000-8000-000000000000", "2026-01-05T00:00:00Z", "",
      R"({"type":"system","content":"x"})" "\n" R"({"type":"assistant","content":"  "})" "\n");
  // The first message comes late, from reasoning; the newest session.
  put("30000000-0000-4000-8000-000000000000", "2026-01-03T00:00:00Z", "",
      R"({"type":"user","content":"no query"})" "\n" R"({"type":"tool_result","content":{"n":0.5}})" "\n"
      R"({"type":"reasoning","summary":[{"text":"thinking"}]})" "\n" + reply);
  // A subagent's session is never listed.
  put("40000000-0000-4000-8000-000000000000", "2026-01-04T00:00:00Z", "subagent", query + reply);
  // The same time as the first: name order.
  put("50000000-0000-4000-8000-000000000000", "2026-01-02T00:00:00Z", "",
      R"({"type":"assistant","tool_calls":[{"id":"c1","name":"grep","arguments":"{\"pattern\":\"x\"}"}]})" "\n");

  Provider provider;
  // The full read is the reference. The sessions of January 5 and 4 are newer than all that are
  // delivered, so a filter that let one through would show at the front of the list.
  auto full = provider.GetAgentChatSessions(project, false, nullptr);
  ASSERT_TRUE(full.ok());
  std::vector<std::string> ids;
  for (const auto& f : *full) ids.push_back(f.SessionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"30000000-0000-4000-8000-000000000000", "10000000-0000-4000-8000-000000000000",
                                           "50000000-0000-4000-8000-000000000000"}));
  // Jobs are listed with and without raw data, and both must give the same sessions in the same
  // order.
  for (bool raw : {true, false}) {
    auto jobs = provider.ListAgentChatSessionJobs(project, {.DebugRaw = false, .RawData = raw}, nullptr);
    ASSERT_TRUE(jobs.ok());
    ASSERT_EQ(jobs->size(), full->size());
    for (size_t i = 0; i < jobs->size(); ++i) {
      EXPECT_EQ((*jobs)[i].SessionID, ids[i]);
      // The session is built only here, from the job, and has to give a value because the light
      // pass promised a conversation.
      auto built = (*jobs)[i].Build();
      ASSERT_TRUE(built.has_value()) << i;
      // The flag goes along because a job listed without raw data leaves RawData unfilled, unlike
      // the full read.
      testing::ExpectSameSession(*built, (*full)[i], raw);
    }
  }
}

}  // namespace
}  // namespace vellumark::providers::grokbuild
