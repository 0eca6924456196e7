// The real Copilot CLI event logs of the shared fixtures, read as a store
// (every *.jsonl file there joins without code changes), the older
// whole-JSON format ignored, and resume round trips through the event-log
// writer, from Copilot CLI and from the real Claude Code transcripts.
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <set>
#include <sstream>

#include "pkg/core/strings.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/providers/copilotcli/store.h"
#include "pkg/providers/copilotcli/testutil_test.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/turns.h"
#include "pkg/spi/scan.h"
#include "testing/fixtures.h"
#include "testing/testenv.h"

namespace vellumark::providers::copilotcli {
namespace {

using namespace testutil;
using encoding::Value;
using testing::TestEnv;

fs::path FixtureDir() { return testing::FixturesDir() / "copilot-cli"; }



// What a log holds, read independently of the provider.
struct Expected {
  // cwd and version stay empty when the log's session.start record lacks them; the tests turn an
  // empty version into "unknown" before comparing.
  std::string session_id, cwd, version, first_prompt;
  std::vector<std::string> agent_texts;           // assistant content, reasoning, task_complete summaries
  std::set<std::string> requested;                // tool calls other than task_complete
  std::set<std::string> completed;                // completions of those calls
  std::vector<std::string> empty_input_ids;       // user.message records with blank content
};

// Collects the expected values in one pass with plain JSON lookups, so that a mistake in the
// provider's own reader cannot hide in the expectation too. Lines that do not parse, are not
// objects or have no "data" are passed over.
Expected Read(const fs::path& file) {
  Expected e;
  std::istringstream in(testing::ReadFile(file));
  std::string line;
  while (std::getline(in, line)) {
    auto v = encoding::Parse(line);
    if (!v.ok() || !v->IsObject()) continue;
    const std::string type = v->GetString("type");
    const Value* d = v->Find("data");
    if (!d) continue;
    if (type == "session.start") {
      e.session_id = d->GetString("sessionId");
      e.version = d->GetString("copilotVersion");
      if (const Value* c = d->Find("context")) e.cwd = c->GetString("cwd");
    } else if (type == "user.message") {
      const std::string content = d->GetString("content");
      // A blank prompt is remembered by its record ID, because the test later asserts that no
      // message carries that ID.
      if (core::TrimUnicodeSpace(content).empty()) {
        // The prompt kept is the first non-blank one without a "source"; a message that names a
        // source is not taken for the user's opening prompt.
        e.empty_input_ids.push_back(v->GetString("id"));
      } else if (e.first_prompt.empty() && d->GetString("source").empty()) {
        e.first_prompt = content;
      }
    } else if (type == "assistant.message") {
      for (const char* key : {"content", "reasoningText"}) {
        const std::string text = d->GetString(key);
        // Blank text is left out and the rest is stored trimmed, since the test looks for exact
        // matches among the provider's message parts.
        if (auto t = core::TrimUnicodeSpace(text); !t.empty()) e.agent_texts.emplace_back(t);
      }
      if (const Value* reqs = d->Find("toolRequests")) {
        for (const Value& r : reqs->AsArray()) {
          // A task_complete call counts as something the agent said, not as a tool: its summary
          // joins the texts and its call ID stays out of the requested set.
          if (r.GetString("name") == "task_complete") {
            const Value* a = r.Find("arguments");
            const std::string summary = a ? a->GetString("summary") : std::string();
            e.agent_texts.emplace_back(core::TrimUnicodeSpace(summary));
          } else {
            e.requested.insert(r.GetString("toolCallId"));
          }
        }
      }
    } else if (type == "tool.execution_complete") {
      // Relies on file order: a completion counts only if its request was read earlier.
      // Completions of task_complete calls are dropped here, as their IDs were never put in the
      // set.
      if (e.requested.count(d->GetString("toolCallId"))) e.completed.insert(d->GetString("toolCallId"));
    }
  }
  return e;
}

// Runs each fixture through detection, listing, the machine-wide scan, the full read and both
// single-session reads, and compares the results with what Read found on its own.
TEST(CopilotFixturesTest, RealLogsReadAsAStore) {
  auto files = testing::FixtureFiles("copilot-cli", ".jsonl");
  ASSERT_FALSE(files.empty());
  for (const fs::path& fixture : files) {
    SCOPED_TRACE(fixture.filename().string());
    // A new environment for each fixture keeps its store down to one session, which the size
    // checks of 1 below depend on.
    TestEnv env;
    LogCapture logs;
    const Expected want = Read(fixture);
    // The ID becomes the directory name below; an empty one would put the log directly in the
    // store root, where it is no session.
    ASSERT_FALSE(want.session_id.empty());
    fs::path placed = StoreRoot(env) / want.session_id / "events.jsonl";
    fs::create_directories(placed.parent_path());
    fs::copy_file(fixture, placed);
    Provider p;

    EXPECT_TRUE(p.DetectAgent(want.cwd, false));
    auto listed = p.ListAgentChatSessions(want.cwd);
    ASSERT_TRUE(listed.ok()) << listed.error().Text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].SessionID, want.session_id);
    spi::ScanReporter reporter;
    auto all = p.ListAllAgentChatSessionsProgress(&reporter);
    ASSERT_TRUE(all.ok()) << all.error().Text();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].NativePath, placed.string());
    EXPECT_EQ((*all)[0].OriginCwd, want.cwd);
    // The listing and the scan have to agree on a session's name, though they build their rows by
    // separate paths.
    EXPECT_EQ((*all)[0].Name, (*listed)[0].Name);

    auto sessions = p.GetAgentChatSessions(want.cwd, false, nullptr);
    ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
    ASSERT_EQ(sessions->size(), 1u);
    const spi::AgentChatSession& s = (*sessions)[0];
    // A skipped record would not make the read fail, only shorten its result, so the captured log
    // is searched for each of the three skip messages.
    EXPECT_TRUE(logs.Find("Skipping corrupted JSONL line").empty());
    EXPECT_TRUE(logs.Find("Skipping oversized Copilot CLI record").empty());
    EXPECT_TRUE(logs.Find("Skipping Copilot CLI record with malformed data").empty());
    EXPECT_EQ(s.SessionData->Provider.Version, want.version.empty() ? "unknown" : want.version);
    EXPECT_TRUE(s.SessionData->Validate());
    // System messages must not reach the raw data handed on; the quotes in the pattern match the
    // record type rather than a passing mention of the words.
    EXPECT_EQ(s.RawData.find("\"system.message\""), std::string::npos);

    std::vector<std::string> agent_texts, user_texts;
    std::set<std::string> with_output, message_ids;
    for (const auto& ex : *s.SessionData->Exchanges) {
      for (const auto& m : *ex.Messages) {
        message_ids.insert(m.ID);
        // The role picks the destination, and everything that is not "user" is gathered as agent
        // text, reasoning included.
        for (const auto& part : m.Content) (m.Role == "user" ? user_texts : agent_texts).push_back(part.Text);
        // Only tools that have an output are gathered, so a call that was requested but never
        // completed must be absent from the set.
        if (m.Tool && !m.Tool->Output.IsNull()) with_output.insert(m.Tool->UseID);
      }
    }
    ASSERT_FALSE(user_texts.empty());
    EXPECT_EQ(user_texts[0], want.first_prompt);
    for (const auto& id : want.empty_input_ids) EXPECT_FALSE(message_ids.count(id)) << id;
    for (const auto& t : want.agent_texts) {
      // Each expected text has to appear whole among the parts; order and extra parts are not
      // checked. The failure message shows just the first 80 bytes.
      EXPECT_NE(std::find(agent_texts.begin(), agent_texts.end(), t), agent_texts.end()) << t.substr(0, 80);
    }
    // Set equality works both ways: a lost output fails, and so does an output given to a call
    // that never completed.
    EXPECT_EQ(with_output, want.completed);

    auto one = p.GetAgentChatSession(want.cwd, want.session_id, false);
    ASSERT_TRUE(one.ok() && *one);
    EXPECT_EQ((*one)->RawData, s.RawData);
    // Another project does not own it; by path it is read all the same.
    EXPECT_FALSE(*p.GetAgentChatSession(env.project().string(), want.session_id, false));
    auto by_path = p.GetAgentChatSessionByPath(placed.string(), "", false);
    ASSERT_TRUE(by_path.ok() && *by_path);
    EXPECT_EQ((*by_path)->SessionID, want.session_id);
  }
}

// Pins literal values for one known log, so that an error shared by Read and the provider would
// still show up.
TEST(CopilotFixturesTest, TheRecordedSession) {
  TestEnv env;
  const char* id = "96ef38f0-9d09-45c3-8124-6448c36090ed";
  fs::path placed = StoreRoot(env) / id / "events.jsonl";
  fs::create_directories(placed.parent_path());
  fs::copy_file(FixtureDir() / "Mai0313_VibeCodingTracker__copilot_events.jsonl", placed);
  Provider p;
  // The project path is the one recorded in the log, not a directory of this environment; a
  // session is returned only to the project that owns it.
  auto s = p.GetAgentChatSession("/home/wei/repo/VibeCodingTracker", id, false);
  ASSERT_TRUE(s.ok() && *s);
  EXPECT_EQ((*s)->SessionData->Provider.Version, "1.0.34");
  EXPECT_EQ((*s)->CreatedAt, "2026-04-23T17:08:08.893Z");
  int completed = 0;
  for (const auto& ex : *(*s)->SessionData->Exchanges) {
    // The condition converts to 0 or 1, so the sum is the number of messages whose tool has an
    // output.
    for (const auto& m : *ex.Messages) completed += m.Tool && !m.Tool->Output.IsNull();
  }
  EXPECT_EQ(completed, 10);
}

TEST(CopilotFixturesTest, LegacyWholeJSONIsIgnored) {
  for (const fs::path& legacy : testing::FixtureFiles("copilot-cli", ".json")) {
    SCOPED_TRACE(legacy.filename().string());
    TestEnv env;
    fs::create_directories(StoreRoot(env) / "legacy");
    // Stored under the name and depth of a real session, so only the content can give it away. The
    // second copy keeps its own name in the store root and tests rejection by place.
    fs::copy_file(legacy, StoreRoot(env) / "legacy" / "events.jsonl");
    fs::copy_file(legacy, StoreRoot(env) / legacy.filename());
    Provider p;
    auto all = p.ListAllAgentChatSessions();
    ASSERT_TRUE(all.ok()) << all.error().Text();
    EXPECT_TRUE(all->empty());
    auto listed = p.ListAgentChatSessions(env.project().string());
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty());
    auto by_path = p.GetAgentChatSessionByPath((StoreRoot(env) / "legacy" / "events.jsonl").string(), "", false);
    EXPECT_FALSE(by_path.ok());
    // Listing passes over such a file silently, but asking for it by path has to return this
    // particular error rather than an empty result.
    EXPECT_TRUE(by_path.error().Is(ErrNotCopilotTranscript()));
  }
}

// Turns as the reconstruction carries them (trimmed: the reader trims agent
// text).
std::vector<kit::Turn> Turns(const spi::schema::SessionData& data, const std::string& note) {
  // PrepareTurns is given the note to add; an empty note leaves the turns as they are, which is
  // how a session read back is compared.
  auto turns = kit::PrepareTurns(&data, {"", note});
  EXPECT_TRUE(turns.ok());
  std::vector<kit::Turn> out;
  for (auto& t : *turns) out.push_back({t.Role, std::string(core::TrimUnicodeSpace(t.Text))});
  return out;
}

// Rebuilds each source session as a Copilot log, writes it where the provider says it belongs,
// reads it back and compares the turns. The sources are one Copilot log and the Claude Code
// transcripts.
TEST(CopilotFixturesTest, ResumeRoundTrips) {
  TestEnv env;
  std::vector<spi::AgentChatSession> sources;
  {
    fs::path placed = StoreRoot(env) / "96ef38f0-9d09-45c3-8124-6448c36090ed" / "events.jsonl";
    fs::create_directories(placed.parent_path());
    fs::copy_file(FixtureDir() / "Mai0313_VibeCodingTracker__copilot_events.jsonl", placed);
    auto s = Provider().GetAgentChatSessionByPath(placed.string(), "", false);
    ASSERT_TRUE(s.ok() && *s);
    sources.push_back(**s);
  }
  for (const fs::path& claude : testing::FixtureFiles("claude-code", ".jsonl")) {
    // One folder per transcript, so GetFolderSessions sees that file alone; the sessions are moved
    // out before the folder goes away at the end of the iteration.
    testing::TempDir folder;
    fs::copy_file(claude, folder.path() / claude.filename());
    auto got = claudecode::GetFolderSessions(folder.path().string(), env.project().string(), false, nullptr);
    ASSERT_TRUE(got.ok()) << claude << got.error().Text();
    for (auto& s : *got) sources.push_back(std::move(s));
  }
  // Guards against missing fixtures: with few or no sources the loop below would pass without
  // testing much.
  ASSERT_GT(sources.size(), 5u);
  Provider p;
  const std::string note = "Resumed from another agent via Vellumark.";
  int round_trips = 0;
  for (const auto& src : sources) {
    SCOPED_TRACE(src.SessionID);
    auto turns = kit::PrepareTurns(src.SessionData.get(), {});
    if (!turns.ok()) continue;  // nothing to carry
    // A fragment without any prompt (a conversation continued from a
    // transcript that is gone) makes no Copilot session to read back.
    if (std::none_of(turns->begin(), turns->end(), [](const kit::Turn& t) { return t.Role == "user"; })) continue;
    auto rec = p.ReconstructSession(*src.SessionData, {env.project().string(), note});
    ASSERT_TRUE(rec.ok()) << rec.error().Text();
    auto path = p.NativeSessionPath(env.project().string(), rec->Filename);
    ASSERT_TRUE(path.ok()) << path.error().Text();
    // The written file must land at the store's own layout, or the lookup by session ID further
    // down would not find it.
    EXPECT_EQ(*path, (StoreRoot(env) / rec->SessionID / "events.jsonl").string());
    testing::WriteFile(*path, rec->Content);
    auto back = p.GetAgentChatSession(env.project().string(), rec->SessionID, false);
    ASSERT_TRUE(back.ok() && *back) << (back.ok() ? "no session" : back.error().Text());
    // The rebuilt log yields no Copilot version, and the reader reports a missing one as
    // "unknown".
    EXPECT_EQ((*back)->SessionData->Provider.Version, "unknown");
    // The note is added on the source side only, because the rebuilt log already contains it;
    // adding it to both would count it twice.
    EXPECT_EQ(Turns(*(*back)->SessionData, ""), Turns(*src.SessionData, note));
    ++round_trips;
  }
  // Sources can be skipped by either continue above, so the number that really made the trip is
  // checked as well.
  EXPECT_GT(round_trips, 5);
}

}  // namespace
}  // namespace vellumark::providers::copilotcli
