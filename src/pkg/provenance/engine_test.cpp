/*
 * Exercises the store and the engine against real SQLite databases: validation messages and stored
 * payloads, the path and window rules, racing pushes over two connections, and failures at start
 * and while pairing. Event times are offsets from one fixed instant, so the distances that decide
 * a match are exact and do not depend on the clock. The tests read the resulting marks back
 * through the store to see which events were paired.
 */
#include "pkg/provenance/engine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "pkg/provenance/agentevents.h"
#include "testing/testenv.h"

namespace vellumark::provenance {
namespace {

using namespace std::chrono_literals;
using testing::TestEnv;

// Must not be the clock's zero value, which validation treats as a missing timestamp.
const core::SysTime kT0 = core::SysTime{} + std::chrono::seconds(1'700'000'000);

// The time comes before the change type in the parameters but after it in FileEvent, whose members
// are filled in order by the braces.
FileEvent File(std::string id, std::string path, core::SysTime t, std::string change = "modify") {
  return {std::move(id), std::move(path), std::move(change), t};
}

// Fills every field that validation demands. The model and actor fields stay empty, which is why
// the expected payload below shows them as empty strings.
AgentEvent Agent(std::string id, std::string path, core::SysTime t) {
  AgentEvent a;
  a.ID = std::move(id);
  a.FilePath = std::move(path);
  a.ChangeType = "write";
  a.Timestamp = t;
  a.SessionID = "s1";
  a.ExchangeID = "s1:0";
  a.MessageID = "m1";
  a.AgentType = "claude-code";
  return a;
}

// Uses the default options, so two calls within one test open the same database file.
std::shared_ptr<Engine> NewEngine(TestEnv& env) {
  auto e = Engine::New();
  EXPECT_TRUE(e.ok()) << e.error().Text();
  return *e;
}

std::string Mark(Engine& e, const std::string& id) {
  auto m = e.store().MatchedWith(id);
  return m.ok() && *m ? **m : "<none>";
}

TEST(ProvenanceStoreTest, ValidationPayloadsAndBounds) {
  TestEnv env;
  auto engine = NewEngine(env);
  Store& s = engine->store();
  // The pushes run while the array is being filled. Each is refused before anything is inserted,
  // so the repeated ids cannot collide.
  struct Case {
    core::Error err;
    std::string want;
  } cases[] = {
      {s.PushFileEvent(File("f", "rel/a.go", kT0)), "invalid file event: path must be absolute"},
      {s.PushFileEvent(File("f", "/a.go", kT0, "write")),
       "invalid file event: change type must be one of: create, modify, delete, rename"},
      {s.PushFileEvent(File("f", "/a.go", core::SysTime{})), "invalid file event: timestamp is required"},
      {[&] {
         auto a = Agent("a", "a.go", kT0);
         // "modify" is valid for a file event but not for an agent event; the two kinds have
         // different sets of change types.
         a.ChangeType = "modify";
         return s.PushAgentEvent(a);
       }(),
       "invalid agent event: change type must be one of: create, edit, write, delete"},
      {[&] {
         auto a = Agent("a", "a.go", kT0);
         a.ExchangeID.clear();
         return s.PushAgentEvent(a);
       }(),
       "invalid agent event: exchange ID is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);

  // The agent's path is stored normalised; its payload keeps it as given
  // and reads back to the same instant.
  auto a = Agent("a1", "src\\a.go", kT0 + 123456789ns);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here expects success.
  ASSERT_FALSE(s.PushAgentEvent(a));
  ASSERT_FALSE(s.PushAgentEvent(a));  // a second push is no error
  auto rows = s.QueryUnmatchedAgentEvents(a.Timestamp, a.Timestamp);  // inclusive bounds
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].FilePath, "/src/a.go");
  EXPECT_EQ((*rows)[0].Payload,
            "{\"ID\":\"a1\",\"FilePath\":\"src\\\\a.go\",\"ChangeType\":\"write\",\"Timestamp\":\"2023-11-14T22:13:20."
            "123456789Z\",\"SessionID\":\"s1\",\"ExchangeID\":\"s1:0\",\"MessageID\":\"m1\",\"AgentType\":\"claude-"
            "code\",\"AgentModel\":\"\",\"ActorHost\":\"\",\"ActorUsername\":\"\"}");
  auto back = DecodeAgentEvent((*rows)[0].Payload);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Timestamp, a.Timestamp);
  // One nanosecond past the event is enough to exclude it, which shows that the stored time keeps
  // full nanoseconds.
  EXPECT_TRUE(s.QueryUnmatchedAgentEvents(a.Timestamp + 1ns, a.Timestamp + 1s)->empty());
}

TEST(ProvenanceEngineTest, MatchingRules) {
  EXPECT_TRUE(PathSuffixMatch("/p/src/a.go", "/src/a.go"));
  EXPECT_TRUE(PathSuffixMatch("/p/src/a.go", "/a.go"));
  EXPECT_TRUE(PathSuffixMatch("/p/src/a.go", "/p/src/a.go"));
  // The tail of equal length is "xsrc/a.go", so a directory whose name merely ends in "src" does
  // not match.
  EXPECT_FALSE(PathSuffixMatch("/p/xsrc/a.go", "/src/a.go"));
  EXPECT_FALSE(PathSuffixMatch("/p/src/a.go", "/rc/a.go"));
  EXPECT_FALSE(PathSuffixMatch("/a.go", "/p/a.go"));

  TestEnv env;
  auto engine = NewEngine(env);
  // Equally far before and after: the earlier wins.
  ASSERT_FALSE(engine->PushAgentEvent(Agent("before", "src/a.go", kT0 - 2s)).error());
  ASSERT_FALSE(engine->PushAgentEvent(Agent("after", "src/a.go", kT0 + 2s)).error());
  // Both calls are 2s away, so the distance cannot decide and the order by timestamp does.
  auto r = engine->PushFileEvent(File("f1", "/p/src/a.go", kT0));
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(Mark(*engine, "f1"), "before");
  EXPECT_EQ(Mark(*engine, "before"), "f1");
  EXPECT_EQ((*r)->SessionID, "s1");

  // Exactly the window matches; one nanosecond beyond does not.
  ASSERT_FALSE(engine->PushFileEvent(File("f2", "/p/b.go", kT0)).error());
  // The search for "far" starts at kT0 + 1ns and misses f2; the search for "edge" starts exactly
  // at kT0 and finds it.
  EXPECT_FALSE(*engine->PushAgentEvent(Agent("far", "b.go", kT0 + 5s + 1ns)));
  EXPECT_TRUE(*engine->PushAgentEvent(Agent("edge", "b.go", kT0 + 5s)));

  // A session saved again pushes its events again: a tool call already
  // paired never claims another change of the same file.
  ASSERT_FALSE(engine->PushFileEvent(File("f3", "/p/src/a.go", kT0 + 1s)).error());
  EXPECT_EQ(Mark(*engine, "f3"), "after");
  // Both calls are paired by now, so f4 stays unmatched and is the bait for the repeated push.
  ASSERT_FALSE(engine->PushFileEvent(File("f4", "/p/src/a.go", kT0 + 1500ms)).error());
  // f4 lies 3.5s from this call, inside the window and on the same path. What keeps it from being
  // claimed is the check that the pushed event already has a partner.
  auto again = engine->PushAgentEvent(Agent("before", "src/a.go", kT0 - 2s));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(Mark(*engine, "f4"), "<none>");
  EXPECT_EQ(Mark(*engine, "before"), "f1");
}

// Two processes' worth of pushes racing for the same partners never leave
// a one-sided pair: every mark is returned by its partner.
TEST(ProvenanceEngineTest, ConcurrentPushesPairEachEventOnce) {
  TestEnv env;
  auto a = NewEngine(env);
  auto b = NewEngine(env);  // a second connection, as another process has
  // All events lie within 19ms of each other, so every call is a candidate for every change and
  // the threads compete for the same rows.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(a->PushAgentEvent(Agent("agent" + std::to_string(i), "x.go", kT0 + std::chrono::milliseconds(i)))
                     .error());
  }
  auto push = [&](Engine* e, const std::string& prefix) {
    // The threads push 40 changes for 20 calls. Pushes that come after the calls have run out
    // still succeed, without a partner.
    for (int i = 0; i < 20; ++i) {
      auto r = e->PushFileEvent(File(prefix + std::to_string(i), "/p/x.go", kT0 + std::chrono::milliseconds(i)));
      EXPECT_TRUE(r.ok()) << r.error().Text();
    }
  };
  std::thread t1(push, a.get(), "fa");
  std::thread t2(push, b.get(), "fb");
  t1.join();
  t2.join();
  // Counts from the file side, so each pair is counted once; 20 means that no call was left over
  // or used twice.
  int paired = 0;
  for (const char* prefix : {"fa", "fb"}) {
    for (int i = 0; i < 20; ++i) {
      const std::string id = prefix + std::to_string(i);
      std::string partner = Mark(*a, id);
      if (partner == "<none>") continue;
      ++paired;
      EXPECT_EQ(Mark(*a, partner), id);
    }
  }
  EXPECT_EQ(paired, 20);
}

TEST(ProvenanceEngineTest, StartAndFailures) {
  TestEnv env;
  std::shared_ptr<Engine> engine;
  StopFunc stop;
  // With provenance off the start succeeds and leaves the engine null.
  ASSERT_FALSE(StartEngine(false, &engine, &stop));
  EXPECT_FALSE(engine);
  // A store that is not a database stops the command at start.
  auto path = DefaultDBPath();
  ASSERT_TRUE(path.ok());
  // No store has been opened yet in this test, so the directory for the broken file has to be made
  // first.
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
  // SQLite does not read the file when opening the handle, so the failure comes from the first
  // statements of Store::Open. The check below covers the fixed prefix and leaves SQLite's own
  // text open.
  testing::WriteFile(*path, std::string(4096, 'x'));
  core::Error err = StartEngine(true, &engine, &stop);
  EXPECT_EQ(err.Text().rfind("failed to start provenance engine: opening store: ", 0), 0u) << err.Text();
  // A stored partner whose payload no longer decodes fails that push only.
  std::filesystem::remove(*path);
  ASSERT_FALSE(StartEngine(true, &engine, &stop));
  ASSERT_FALSE(engine->PushAgentEvent(Agent("bad", "y.go", kT0)).error());
  {
    // A separate connection damages the payload behind the engine's back; "{" is not complete
    // JSON.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE events SET payload='{' WHERE id='bad'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto r = engine->PushFileEvent(File("ff", "/p/y.go", kT0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("unmarshaling agent event payload: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(Mark(*engine, "ff"), "<none>");
  stop();
}

}  // namespace
}  // namespace vellumark::provenance
