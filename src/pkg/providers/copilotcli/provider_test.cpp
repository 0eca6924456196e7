// Provider operations over built stores: project membership, single-session
// reads, detection guidance, machine-wide listing, and the resume writer's
// event log.
#include "pkg/providers/copilotcli/provider.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/encoding/text.h"
#include "pkg/providers/copilotcli/store.h"
#include "pkg/providers/copilotcli/testutil_test.h"
#include "testing/testenv.h"

namespace vellumark::providers::copilotcli {
namespace {

using namespace testutil;
using encoding::Value;
using testing::TestEnv;

// Logs must record the canonical path to match, and the test directory itself may be reached
// through a symbolic link.
std::string Project(TestEnv& env) { return fs::canonical(env.project()).string(); }

TEST(CopilotProviderTest, ProjectMembershipAndReads) {
  TestEnv env;
  const std::string project = Project(env);
  // The session "via-link" records this link as its directory. It leads to the project, but the
  // recorded text differs from the canonical path, so the session does not belong to it.
  fs::create_directory_symlink(env.project(), env.root() / "link");
  PutSession(env, "mine", Start("mine", project) + Prompt("u", "t", "mine please"));
  PutSession(env, "via-link", Start("via-link", (env.root() / "link").string()) + Prompt("u", "t", "linked"));
  PutSession(env, "other", Start("other", "/elsewhere") + Prompt("u", "t", "other"));
  // Has a valid header for the project but nothing a user typed: it counts as an item of the
  // project and yields no session.
  PutSession(env, "no-prompt", Start("no-prompt", project));
  // Lies one directory deeper than the store's layout of one directory per session, so the listing
  // must not find it.
  PutSession(env, "nested/deeper", Start("deeper", project) + Prompt("u", "t", "nested"));
  Provider p;

  auto listed = p.ListAgentChatSessions(project);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].SessionID, "mine");
  int calls = 0, last_total = 0;
  // The path is passed as the environment gives it, to be made canonical by the provider. The
  // callback runs after each item, with done counting 1, 2.
  auto sessions = p.GetAgentChatSessions(env.project().string(), false, [&](int done, int total) {
    ++calls;
    last_total = total;
    EXPECT_EQ(done, calls);
  });
  ASSERT_TRUE(sessions.ok());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(calls, 2);  // mine and no-prompt belong to the project
  EXPECT_EQ(last_total, 2);

  // Every miss is a successful read with a null session, not an error. The entry with "../" would
  // lead to the existing log of "mine" if it were joined to the store root, so it shows that the
  // ID is checked first.
  struct Case {
    std::string id;
    bool found;
  } cases[] = {{"mine", true}, {"other", false}, {"via-link", false}, {"no-prompt", false},
               {"../session-state/mine", false}, {"missing", false}};
  for (const auto& c : cases) {
    auto s = p.GetAgentChatSession(project, c.id, false);
    ASSERT_TRUE(s.ok()) << c.id << ": " << s.error().Text();
    EXPECT_EQ(*s != nullptr, c.found) << c.id;
  }
  // Reading by path returns a session of another directory, and the workspace root comes from the
  // log, not from the project argument.
  auto by_path = p.GetAgentChatSessionByPath((StoreRoot(env) / "other/events.jsonl").string(), project, false);
  ASSERT_TRUE(by_path.ok() && *by_path);
  EXPECT_EQ((*by_path)->SessionData->WorkspaceRoot, "/elsewhere");
  // The path names the session's directory instead of its log, which is no session rather than a
  // failure.
  EXPECT_FALSE(*p.GetAgentChatSessionByPath((StoreRoot(env) / "other").string(), project, false));

  // The whole machine: every session with a prompt, never the nested log.
  auto all = p.ListAllAgentChatSessions();
  ASSERT_TRUE(all.ok());
  std::set<std::string> ids;
  for (const auto& r : *all) ids.insert(r.SessionID);
  EXPECT_EQ(ids, (std::set<std::string>{"mine", "via-link", "other"}));

  // A store root that cannot be looked at holds no sessions either.
  env.SetEnv("COPILOT_HOME", (env.root() / std::string(5000, 'n')).string());
  // The 5000-character name is longer than common file systems accept, so looking at the root
  // fails with something other than "not found".
  auto unreachable = p.ListAllAgentChatSessions();
  ASSERT_TRUE(unreachable.ok()) << unreachable.error().Text();
  EXPECT_TRUE(unreachable->empty());
}

TEST(CopilotProviderTest, DetectionGuidance) {
  TestEnv env;
  std::string said;
  // The sink holds a reference to the local string, so it is taken out again right after the call.
  log::SetUserMessageSink([&](std::string_view s) { said += s; });
  Provider p;
  EXPECT_FALSE(p.DetectAgent(env.project().string(), true));
  log::SetUserMessageSink(nullptr);
  EXPECT_NE(said.find("No Copilot CLI sessions were found for this directory.\n"), std::string::npos) << said;
  EXPECT_NE(said.find("Copilot CLI stores sessions in " + StoreRoot(env).string() +
                      " and records the directory each one starts in.\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("Start `copilot` from this directory, then run this command again.\n"), std::string::npos);

  // An unreadable store: a warning with the cause, no guidance.
  testing::WriteFile(StoreRoot(env), "file");
  // Emptied so that the last check, which expects no guidance, does not see the text of the first
  // run.
  said.clear();
  log::SetUserMessageSink([&](std::string_view s) { said += s; });
  EXPECT_FALSE(p.DetectAgent(env.project().string(), true));
  log::SetUserMessageSink(nullptr);
  // The first half of this message is the text given to the kit in the provider's constructor, the
  // second half is the error of the listing.
  EXPECT_NE(said.find("Could not read Copilot CLI sessions: failed to list Copilot CLI sessions in "),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("Start `copilot`"), std::string::npos);
}

// Puts all turns into one exchange. The message and exchange lists are optional, so each is
// created before anything is added; with no turns the exchange holds an empty list.
spi::schema::SessionData Conversation(std::vector<std::pair<std::string, std::string>> turns) {
  spi::schema::SessionData d;
  d.SessionID = "src-1";
  d.WorkspaceRoot = "/from/data";
  spi::schema::Exchange ex;
  ex.Messages.emplace();
  for (auto& [role, text] : turns) {
    spi::schema::Message m;
    m.Role = role;
    m.Content.push_back({"text", text});
    ex.Messages->push_back(m);
  }
  d.Exchanges.emplace();
  d.Exchanges->push_back(ex);
  return d;
}

TEST(CopilotReconstructTest, EventLogFormat) {
  TestEnv env;
  Provider p;
  auto rec = p.ReconstructSession(Conversation({{"user", "a < b & c"}, {"agent", "ok > done"}}), {});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->Filename, rec->SessionID + ".jsonl");
  std::vector<Value> lines;
  std::istringstream in(rec->Content);
  for (std::string line; std::getline(in, line);) {
    // Keys in byte order, <, > and & unescaped.
    EXPECT_EQ(line.find("\\u00"), std::string::npos) << line;
    // "data" sorts before "id", "parentId", "timestamp" and "type", so a line with sorted keys
    // opens with it.
    EXPECT_EQ(line.rfind("{\"data\":{", 0), 0u) << line;
    lines.push_back(*encoding::Parse(line));
  }
  // The start record and one record for each of the two turns.
  ASSERT_EQ(lines.size(), 3u);
  // Reading by lines does not tell whether the last one was ended, so the final line feed is
  // checked apart.
  EXPECT_EQ(rec->Content.back(), '\n');
  EXPECT_EQ(lines[0].GetString("type"), "session.start");
  EXPECT_TRUE(lines[0].Find("parentId")->IsNull());
  const Value& start = *lines[0].Find("data");
  // Encoded without sorting, so that the encoder cannot put keys in order that the writer left out
  // of order. The start time must equal the record's own timestamp.
  EXPECT_EQ(encoding::Encode(start, {.escape_html = false, .sort_keys = false}),
            "{\"context\":{\"cwd\":\"/from/data\"},\"copilotVersion\":\"\",\"producer\":\"copilot-agent\","
            "\"sessionId\":\"" + rec->SessionID + "\",\"startTime\":\"" + lines[0].GetString("timestamp") +
                "\",\"vellumarkSourceSessionId\":\"src-1\",\"version\":1}");
  EXPECT_EQ(lines[1].GetString("type"), "user.message");
  EXPECT_EQ(lines[1].Find("data")->GetString("content"), "a < b & c");
  EXPECT_EQ(lines[2].GetString("type"), "assistant.message");
  EXPECT_EQ(lines[2].Find("data")->Find("toolRequests")->Size(), 0u);
  EXPECT_TRUE(lines[2].Find("data")->Find("toolRequests")->IsArray());
  // Each record names the one before it as its parent, which makes the log a single chain.
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(lines[i].GetString("parentId"), lines[i - 1].GetString("id"));
  // One second per record, milliseconds and Z.
  encoding::SysTime t0, t2;
  ASSERT_TRUE(encoding::ParseRFC3339(lines[0].GetString("timestamp"), t0));
  ASSERT_TRUE(encoding::ParseRFC3339(lines[2].GetString("timestamp"), t2));
  EXPECT_EQ(t2 - t0, std::chrono::seconds(2));
  // Ten characters of date, the "T", twelve of time with milliseconds, and the "Z" make 24.
  EXPECT_EQ(lines[0].GetString("timestamp").size(), 24u);

  // A migration note comes first as an assistant message; the options' root
  // is made canonical.
  auto noted = p.ReconstructSession(Conversation({{"user", "hi"}}), {env.project().string() + "/.", "  Moved.  "});
  ASSERT_TRUE(noted.ok());
  std::istringstream in2(noted->Content);
  std::string l0, l1;
  std::getline(in2, l0);
  std::getline(in2, l1);
  // The root in the options wins over "/from/data" of the session, and its trailing "/." is gone.
  EXPECT_NE(l0.find("\"cwd\":\"" + Project(env) + "\""), std::string::npos) << l0;
  EXPECT_NE(l1.find("\"content\":\"Moved.\""), std::string::npos) << l1;
  EXPECT_NE(l1.find("\"type\":\"assistant.message\""), std::string::npos) << l1;

  // Without turns there is nothing to resume, so the result is an error and not a log with a lone
  // start record.
  EXPECT_FALSE(p.ReconstructSession(Conversation({}), {}).ok());
}

TEST(CopilotReconstructTest, NativeSessionPath) {
  TestEnv env;
  Provider p;
  const std::string id = "96ef38f0-9d09-45c3-8124-6448c36090ed";
  auto path = p.NativeSessionPath("", id + ".jsonl");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, (StoreRoot(env) / id / "events.jsonl").string());
  // Working out the path must not create the store.
  EXPECT_FALSE(fs::exists(StoreRoot(env)));
  // In turn: no extension, a wrong extension, a stem that is no UUID, a path in front of the name,
  // and an extension with no stem.
  for (const std::string& bad : std::vector<std::string>{id, id + ".json", "not-a-uuid.jsonl", "../" + id + ".jsonl", std::string(".jsonl")}) {
    auto r = p.NativeSessionPath("", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "not a reconstructed Copilot CLI session filename: " + encoding::Quote(bad));
  }
}

}  // namespace
}  // namespace vellumark::providers::copilotcli
