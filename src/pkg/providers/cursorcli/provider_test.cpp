// Provider operations over stores in a private HOME: project sessions and
// listings (unreadable chats skipped), IDs from outside, raw data and debug
// dumps, the machine-wide listing, reconstruction for resume, and the real
// stores of the shared fixtures.
#include <gtest/gtest.h>

#include <set>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/cursorcli/provider.h"
#include "pkg/providers/cursorcli/reconstruct.h"
#include "pkg/providers/cursorcli/testutil_test.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/turns.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursorcli {
namespace {

using namespace testutil;
using testing::TestEnv;

// Puts four kinds of chat directory side by side: a good one, a broken store, a store without a
// user prompt, and a directory without a store. Each operation below leaves out a different subset
// of them.
TEST(CursorProviderTest, ProjectSessionsAndListings) {
  TestEnv env;
  Provider p;
  // With no store written yet, detection says no, and both listings succeed with nothing in them.
  EXPECT_FALSE(p.DetectAgent(env.project().string(), false));
  auto none = p.GetAgentChatSessions(env.project().string(), false, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto all_none = p.ListAllAgentChatSessions();
  ASSERT_TRUE(all_none.ok());
  EXPECT_TRUE(all_none->empty());

  const fs::path hd = HashDir(env);
  const std::string u = User("Refactor the parser"), a = Assistant("Done");
  // The second blob carries a reference to the first, which is what joins the reply to its prompt
  // in conversation order.
  WriteStore(hd / "good", {{u}, {Linked(a, {u})}}, kMeta);
  testing::WriteFile(hd / "broken" / "store.db", "not a database at all, not even close to one....");
  // This store reads without error, so it counts as a session, yet it has no prompt to name a
  // listing row after.
  WriteStore(hd / "nouser", {{Assistant("only agent")}}, kMeta);
  // Without a store.db this directory is no item at all, so it is missing from the progress total
  // as well.
  fs::create_directories(hd / "nostore");
  EXPECT_TRUE(p.DetectAgent(env.project().string(), false));

  std::vector<std::pair<int, int>> progress;
  auto got = p.GetAgentChatSessions(env.project().string(), false,
                                    [&](int d, int t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);  // broken skipped; nostore invisible
  // Progress counts items tried, not sessions delivered: good, broken and nouser make three steps,
  // although two sessions come out.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  const spi::AgentChatSession& s = (*got)[0];
  EXPECT_EQ(s.SessionID, "good");
  EXPECT_EQ(s.Slug, "refactor-the-parser");
  // The id is the hash of the whole blob, references included, while data shows just the JSON
  // message. That is why the second record pairs the ID of Linked(a, {u}) with plain a.
  EXPECT_EQ(s.RawData, R"([{"rowid":1,"id":")" + BlobID(u) + R"(","data":)" + u + R"(},{"rowid":2,"id":")" +
                           BlobID(Linked(a, {u})) + R"(","data":)" + a + "}]");
  EXPECT_EQ(s.SessionData->Exchanges->size(), 1u);

  auto listed = p.ListAgentChatSessions(env.project().string());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);  // no usable prompt: not listed
  // The row's name is made from the first prompt, by the same kit function that is called here.
  EXPECT_EQ((*listed)[0].Name, kit::GenerateReadableName("Refactor the parser"));

  // The machine-wide listing applies the same filter as the project listing: nouser, broken and
  // nostore are absent.
  auto all = p.ListAllAgentChatSessions();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].NativePath, (hd / "good" / "store.db").string());
  // The project directory is named by an MD5 of the path, which can't be turned back into the
  // path, so the origin stays empty until candidates are tried.
  EXPECT_EQ((*all)[0].OriginCwd, "");

  // IDs from outside never leave the chats directory.
  WriteStore(env.home() / ".cursor" / "outside", {{u}}, kMeta);
  // From the hash directory, "../../outside" would lead exactly to the store just written under
  // .cursor, so a plain path join would find a readable chat. "good/../good" leads to an existing
  // chat and is refused all the same: the form of the ID decides, not its target.
  for (const char* id : {"../../outside", "..", "", "-x", "good/../good"}) {
    auto one = p.GetAgentChatSession(env.project().string(), id, false);
    // A refused ID is an OK result holding a null session, so both halves are checked.
    ASSERT_TRUE(one.ok()) << id;
    EXPECT_FALSE(*one) << id;
  }
  // The counterpart: the plain ID still reads in the same setup, so the refusals above don't come
  // from a failing project lookup.
  auto one = p.GetAgentChatSession(env.project().string(), "good", false);
  ASSERT_TRUE(one.ok() && *one);
}

// Sessions can be had in one call or through jobs that each build one on demand. Both ways must
// give the same sessions in the same order, with broken and nostore left out of both.
TEST(CursorProviderTest, JobsBuildWhatGetAgentChatSessionsDelivers) {
  TestEnv env;
  Provider p;
  const fs::path hd = HashDir(env);
  const std::string u = User("Refactor the parser"), a = Assistant("Done"), u2 = User("Second");
  WriteStore(hd / "good", {{u}, {Linked(a, {u})}}, kMeta);
  WriteStore(hd / "two", {{u2}, {Linked(a, {u2})}, {Linked(User("more"), {u2, Linked(a, {u2})})}}, kMeta);
  testing::WriteFile(hd / "broken" / "store.db", "not a database at all, not even close to one....");
  fs::create_directories(hd / "nostore");
  auto sessions = p.GetAgentChatSessions(env.project().string(), false, nullptr);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  ASSERT_EQ(sessions->size(), 2u);
  // Runs once with raw data and once without; the flag also goes to the comparison, which has to
  // know which of the two it is looking at.
  for (bool raw : {true, false}) {
    std::vector<std::pair<int, int>> progress;
    auto jobs = p.ListAgentChatSessionJobs(env.project().string(), {.DebugRaw = false, .RawData = raw},
                                           [&](int d, int t) { progress.emplace_back(d, t); });
    ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
    // Three items are counted: good, two and broken. The directory without a store is not among
    // them.
    EXPECT_EQ(progress.back(), std::make_pair(3, 3));
    std::vector<spi::AgentChatSession> built;
    for (auto& job : *jobs) {
      EXPECT_GT(job.Weight, 0) << job.SessionID;
      // A job may build nothing, as for an unreadable chat. The size check after the loop then
      // makes sure that no readable chat was lost this way.
      if (auto s = job.Build()) built.push_back(std::move(*s));
    }
    ASSERT_EQ(built.size(), sessions->size());
    // Comparing by index makes the order part of the contract, not just the set of sessions.
    for (size_t i = 0; i < built.size(); ++i) {
      testing::ExpectSameSession(built[i], (*sessions)[i], raw);
    }
  }
}

// A dump clears the numbered files of an earlier run but must leave alone other files that share
// the directory.
TEST(CursorProviderTest, DebugDumpsReplaceOnlyTheirOwnFiles) {
  TestEnv env;
  kit::SetDebugBaseDir((env.root() / "debug").string());
  const fs::path dbg = env.root() / "debug" / "chat";
  // Seeds one stale file of each dump kind, 3-7.json and orphan-2.json, and two files that the
  // dump doesn't own.
  for (const char* f : {"3-7.json", "orphan-2.json", "notes.json", "session-data.json"}) testing::WriteFile(dbg / f, "{}");
  const std::string u = User("q");
  // Row 2 is referenced by no other blob and so becomes the orphan. Row 3 refers to row 1, which
  // puts both into the conversation.
  WriteStore(HashDir(env) / "chat", {{u}, {Assistant("stale")}, {Linked(Assistant("a"), {u})}}, kMeta);
  auto s = Provider().GetAgentChatSession(env.project().string(), "chat", true);
  // Reset before the assertions, because a failing ASSERT leaves the test at once and the changed
  // base directory would carry over into later tests.
  kit::ResetDebugBaseDirForTest();
  ASSERT_TRUE(s.ok() && *s);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dbg)) names.insert(e.path().filename().string());
  // Ordered files are named by position and rowid: the second message sits in row 3, hence
  // 2-3.json. Orphans carry their rowid alone. 3-7.json is gone, as this chat has no third
  // message.
  EXPECT_EQ(names, (std::set<std::string>{"1-1.json", "2-3.json", "orphan-2.json", "notes.json", "session-data.json"}));
  // A dump file is the raw record indented by two spaces, with the message as nested JSON and not
  // as a quoted string.
  EXPECT_EQ(testing::ReadFile(dbg / "1-1.json"),
            "{\n  \"rowid\": 1,\n  \"id\": \"" + BlobID(u) +
                "\",\n  \"data\": {\n    \"role\": \"user\",\n    \"content\": [\n      {\n        \"type\": \"text\",\n"
                "        \"text\": \"q\"\n      }\n    ]\n  }\n}");
}

// Builds the smallest session that can be reconstructed: one exchange per turn, each with a single
// text message. Roles and texts are all that vary between callers.
spi::schema::SessionData Session(const std::vector<std::pair<std::string, std::string>>& turns) {
  spi::schema::SessionData s;
  s.SessionID = "src";
  s.CreatedAt = "2024-01-01T00:00:00Z";
  // Exchanges is optional; emplace makes it present but empty, so that a list exists to push into.
  s.Exchanges.emplace();
  for (const auto& [role, text] : turns) {
    spi::schema::Exchange ex;
    spi::schema::Message m;
    m.Role = role;
    m.Content.push_back({"text", text});
    ex.Messages.emplace();
    ex.Messages->push_back(m);
    s.Exchanges->push_back(ex);
  }
  return s;
}

// Follows a store through its whole life: reconstruct, place, inspect the bytes with plain SQLite,
// then read it back through the provider.
TEST(CursorProviderTest, ReconstructedStoresReadBack) {
  TestEnv env;
  Provider p;
  // The repeated prompt tests blob sharing, and its <b> and & would show any HTML escaping in the
  // stored JSON.
  const auto src = Session({{"user", "same <b> & c"}, {"agent", "answer"}, {"user", "same <b> & c"}});
  auto rec = p.ReconstructSession(src, {env.project().string(), ""});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->Filename, rec->SessionID + "/store.db");
  auto path = p.NativeSessionPath(env.project().string(), rec->Filename);
  ASSERT_TRUE(path.ok());
  // The path is worked out from project and file name alone; the file doesn't exist until the next
  // line writes it.
  EXPECT_EQ(*path, (HashDir(env) / rec->SessionID / "store.db").string());
  testing::WriteFile(*path, rec->Content);

  // The bytes as written: identical turns share one blob, compact JSON with
  // <, > and & as they are, the tree layouts.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::map<std::string, std::string> blobs;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, data FROM blobs", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // The length comes from sqlite3_column_bytes because the blobs contain zero bytes, which would
    // cut a C string short.
    blobs[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
        std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  // User messages carry no id, while agent messages are numbered from "1". The key order matters
  // too, since the blob's ID is a hash of these exact bytes.
  const std::string user = R"({"role":"user","content":[{"type":"text","text":"same <b> & c"}]})";
  const std::string agent = R"({"id":"1","role":"assistant","content":[{"type":"text","text":"answer"}]})";
  EXPECT_EQ(blobs[BlobID(user)], user);
  EXPECT_EQ(blobs[BlobID(agent)], agent);
  // The explicit length of 2 is needed, or the string would end before its zero byte. 0x1a is 3 *
  // 8 + 2, a length-delimited field 3, here with length 0.
  EXPECT_EQ(blobs.count(BlobID(std::string("\x1a\x00", 2))), 1u);
  // The last agent reply, wrapped twice: "answer" has 6 bytes, the inner field 8, and the outer
  // one 10.
  EXPECT_EQ(blobs.count(BlobID(PbField(1, PbField(1, "answer")))), 1u);
  // Two message blobs for three turns, as both prompts share one, plus five of structure: header,
  // empty field, last reply, state and root.
  EXPECT_EQ(blobs.size(), 2u + 5u);
  for (const auto& [id, data] : blobs) EXPECT_EQ(id, BlobID(data));

  // The read by ID has to accept the store just written, which also shows that the generated chat
  // ID passes validation.
  auto back = p.GetAgentChatSession(env.project().string(), rec->SessionID, false);
  ASSERT_TRUE(back.ok() && *back) << (back.ok() ? "none" : back.error().Text());
  // Every turn in order, the second identical prompt included: the store
  // holds one blob for both and the root names it twice.
  std::vector<std::string> texts;
  for (const auto& ex : *(*back)->SessionData->Exchanges) {
    for (const auto& m : *ex.Messages) texts.push_back(m.Role + ":" + m.Content.at(0).Text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"user:same <b> & c", "agent:answer", "user:same <b> & c"}));

  // Only "<chat id>/store.db" places a store.
  for (const char* bad : {"store.db", "../x/store.db", "a/b/store.db", "id/other.db", "-x/store.db", "/abs/store.db"}) {
    EXPECT_FALSE(p.NativeSessionPath(env.project().string(), bad).ok()) << bad;
  }
  // All-user turns: an empty last reply.
  auto users = p.ReconstructSession(Session({{"user", "only"}}), {});
  ASSERT_TRUE(users.ok());
  // The same input twice must give two chat IDs, so a second resume can't overwrite the first.
  auto twice = p.ReconstructSession(Session({{"user", "only"}}), {});
  EXPECT_NE(users->SessionID, twice->SessionID);
}

// The field-1 references of the root blob that the meta record names: the
// conversation order as the store states it, repeats included.
std::vector<std::string> RootReferences(const fs::path& store) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Returns the first column of the first row as raw bytes, or an empty string if there is no row.
  // SQLITE_TRANSIENT has SQLite copy the bound text.
  auto one = [&](const char* sql, const std::string& bound) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (!bound.empty()) sqlite3_bind_text(st, 1, bound.c_str(), -1, SQLITE_TRANSIENT);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  };
  const std::string hex = one("SELECT value FROM meta WHERE key = '0'", "");
  std::string meta;
  // The meta value is JSON written as hex, two digits to a byte: "7b" becomes the opening brace.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) meta.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  const std::string root = one("SELECT data FROM blobs WHERE id = ?", encoding::Parse(meta)->GetString("latestRootBlobId"));
  sqlite3_close(db);
  std::vector<std::string> refs;
  // Each reference takes 34 bytes: a tag, the length 0x20, and the 32 bytes of a SHA-256. Tag 0x0a
  // is field 1, a turn; the state reference has tag 0x12 and is stepped over. Three turns thus
  // make a root of 4 * 34 = 136 bytes. The walk holds only for roots made of nothing but such
  // references.
  for (size_t i = 0; i + 34 <= root.size(); i += 34) {
    EXPECT_EQ(root[i + 1], 0x20);
    if (root[i] == 0x0a) refs.push_back(HexOf(root.substr(i + 2, 32)));
  }
  return refs;
}

// Identical contents are one blob that the root names once per turn: the
// turns read back are the root's references, repeats included, for stores
// we write and for stores built by hand.
TEST(CursorProviderTest, RepeatedTurnsReadBackAsTheRootNamesThem) {
  using TurnList = std::vector<std::pair<std::string, std::string>>;
  // EXPECT doesn't leave the lambda, and ASSERT can't be used where a value is returned, so the
  // explicit return keeps a failed read from being dereferenced.
  auto read_back = [](Provider& p, const TestEnv& env, const std::string& id) {
    TurnList got;
    auto back = p.GetAgentChatSession(env.project().string(), id, false);
    EXPECT_TRUE(back.ok() && *back);
    if (!back.ok() || !*back) return got;
    for (const auto& ex : *(*back)->SessionData->Exchanges) {
      for (const auto& m : *ex.Messages) got.emplace_back(m.Role, m.Content.at(0).Text);
    }
    return got;
  };
  // Looks one layer below the session model, at the blobs in reading order, so a wrong order can
  // be told from a fault in building exchanges.
  auto ordered_ids = [](const fs::path& store) {
    std::vector<std::string> ids;
    auto read = ReadSessionData(store.parent_path().string());
    EXPECT_TRUE(read.ok());
    if (read.ok()) {
      for (const BlobRecord& r : read->Ordered) ids.push_back(r.ID);
    }
    return ids;
  };
  // Repeated prompts share a blob but repeated replies don't, since each reply has its own number.
  // The first case therefore stores four message blobs for six turns: "yes" once, "done" as 1 and
  // 2, "next" as 3. The last case has no repeats and serves as the control.
  const TurnList cases[] = {
      {{"user", "yes"}, {"agent", "done"}, {"user", "yes"}, {"agent", "done"}, {"user", "yes"}, {"agent", "next"}},
      {{"user", "go"}, {"user", "go"}, {"user", "go"}},
      {{"user", "q"}, {"agent", "hi"}, {"agent", "hi"}, {"user", "q"}},
      {{"user", "a"}, {"agent", "b"}, {"user", "c"}},
  };
  for (const TurnList& turns : cases) {
    SCOPED_TRACE(turns.front().second + " x" + std::to_string(turns.size()));
    TestEnv env;
    Provider p;
    auto rec = p.ReconstructSession(Session(turns), {env.project().string(), ""});
    ASSERT_TRUE(rec.ok()) << rec.error().Text();
    const fs::path store = HashDir(env) / rec->SessionID / "store.db";
    testing::WriteFile(store, rec->Content);
    // The store's own statement of the order is the yardstick here; the next check then compares
    // the model with the turns that went in.
    EXPECT_EQ(ordered_ids(store), RootReferences(store));
    EXPECT_EQ(read_back(p, env, rec->SessionID), turns);
  }

  // By hand: plain JSON blobs, a root naming them with repeats, and a
  // blob the root does not name.
  TestEnv env;
  const std::string yes = User("yes"), ok = Assistant("ok"), stray = Assistant("stray");
  std::string root;
  // Five references to two blobs. Unlike in reconstructed stores, the reply is byte for byte the
  // same each time, so it is shared as well.
  for (const std::string* b : {&yes, &ok, &yes, &ok, &yes}) root += PbRef(1, BlobID(*b));
  // A field 2 reference is not a turn. Its target isn't even in the store, and the read has to
  // cope with that.
  root += PbRef(2, BlobID("state"));
  const std::string meta = R"({"agentId":"hand","createdAt":1700000000000,"latestRootBlobId":")" + BlobID(root) +
                           R"(","mode":"default","name":"t"})";
  const fs::path dir = HashDir(env) / "hand";
  WriteStore(dir, {{yes}, {ok}, {stray}, {root}}, meta);
  // Five, not three or six: the repeats count, and the stray reply stays out although it lies in
  // the table between the turns and the root.
  EXPECT_EQ(ordered_ids(dir / "store.db").size(), 5u);
  EXPECT_EQ(ordered_ids(dir / "store.db"), RootReferences(dir / "store.db"));
  Provider p;
  EXPECT_EQ(read_back(p, env, "hand"),
            (TurnList{{"user", "yes"}, {"agent", "ok"}, {"user", "yes"}, {"agent", "ok"}, {"user", "yes"}}));
}

// Gives an empty list when the fixture folder is absent, and the test below then passes with
// nothing to check. Sorting is needed because directory iteration has no fixed order.
std::vector<fs::path> FixtureStores() {
  std::vector<fs::path> out;
  const fs::path dir = testing::FixturesDir() / "cursor-cli";
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename() == "store.db") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CursorFixturesTest, RealStoresRead) {
  // Real stores added later join here: found for their project, read
  // without error, every user prompt and agent text in the model.
  for (const fs::path& store : FixtureStores()) {
    SCOPED_TRACE(store.string());
    TestEnv env;
    const std::string id = store.parent_path().filename().string();
    // The chat ID is the name of the store's parent directory. Copying the store under the hash of
    // this test's project is what makes it one of the project's chats.
    const fs::path placed = HashDir(env) / id / "store.db";
    fs::create_directories(placed.parent_path());
    fs::copy_file(store, placed);
    Provider p;
    auto got = p.GetAgentChatSessions(env.project().string(), false, nullptr);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].SessionID, id);
    auto read = ReadSessionData(placed.parent_path().string());
    ASSERT_TRUE(read.ok());
    // Searching the encoded model as text finds a message wherever the builder put it, without
    // repeating the builder's rules here.
    std::string model = spi::schema::EncodeSessionData(*(*got)[0].SessionData);
    for (const BlobRecord& r : read->Ordered) {
      auto v = encoding::Parse(r.Data);
      // Tool records and blobs that don't parse as JSON are not looked for as text.
      if (!v || v->GetString("role") == "tool") continue;
      const encoding::Value* c = v->Find("content");
      if (!c || !c->IsArray()) continue;
      for (const auto& part : c->AsArray()) {
        if (part.GetString("type") != "text") continue;
        std::string t = StripUserQueryTags(part.GetString("text"));
        // Nothing is left to look for once the query tags are off an empty prompt, and <user_info>
        // blocks are not expected in the model.
        if (t.empty() || t.rfind("<user_info>", 0) == 0) continue;
        // The text is encoded first so that its escapes match those in the model. Starting at 1
        // drops the opening quote, and 40 characters are enough to recognise it. A short text
        // keeps its closing quote: "hi" is searched as hi followed by a quote, so it must end
        // there.
        EXPECT_NE(model.find(encoding::Encode(encoding::Value(t)).substr(1, 40)), std::string::npos) << t;
      }
    }
  }
}

// Reduces a session to role and trimmed text through the kit's own preparation, so that two
// sessions compare equal despite different IDs, times and outer white space.
std::vector<kit::Turn> Turns(const spi::schema::SessionData& data, const std::string& note) {
  auto turns = kit::PrepareTurns(&data, {"", note});
  EXPECT_TRUE(turns.ok());
  std::vector<kit::Turn> out;
  for (auto& t : *turns) out.push_back({t.Role, std::string(core::TrimUnicodeSpace(t.Text))});
  return out;
}

// Sessions of another agent are written as Cursor stores and read back; their turns must survive
// the change of format.
TEST(CursorFixturesTest, ClaudeSessionsRoundTrip) {
  TestEnv env;
  std::vector<spi::AgentChatSession> sources;
  for (const auto& e : fs::directory_iterator(testing::FixturesDir() / "claude-code")) {
    if (e.path().extension() != ".jsonl") continue;
    // Each file gets a folder of its own, because the reader takes a whole folder and would
    // otherwise mix the fixtures.
    testing::TempDir folder;
    fs::copy_file(e.path(), folder.path() / e.path().filename());
    auto got = claudecode::GetFolderSessions(folder.path().string(), env.project().string(), false, nullptr);
    ASSERT_TRUE(got.ok()) << e.path();
    for (auto& s : *got) sources.push_back(std::move(s));
  }
  Provider p;
  const std::string note = "Resumed from another agent via Vellumark.";
  int round_trips = 0;
  for (const auto& src : sources) {
    SCOPED_TRACE(src.SessionID);
    // Sessions without usable turns are passed over, as ReconstructSession begins with the same
    // preparation and returns its error.
    if (!kit::PrepareTurns(src.SessionData.get(), {}).ok()) continue;
    // The note goes in on this side only. The store already contains what the note adds, so the
    // session read back is prepared with an empty one.
    auto want = Turns(*src.SessionData, note);
    auto rec = p.ReconstructSession(*src.SessionData, {env.project().string(), note});
    ASSERT_TRUE(rec.ok()) << rec.error().Text();
    auto path = p.NativeSessionPath(env.project().string(), rec->Filename);
    ASSERT_TRUE(path.ok());
    testing::WriteFile(*path, rec->Content);
    auto back = p.GetAgentChatSession(env.project().string(), rec->SessionID, false);
    ASSERT_TRUE(back.ok() && *back) << (back.ok() ? "none" : back.error().Text());
    EXPECT_EQ(Turns(*(*back)->SessionData, ""), want);
    encoding::SysTime created;
    ASSERT_TRUE(encoding::ParseRFC3339((*back)->CreatedAt, created));
    // The creation time is that of the reconstruction, not of the source session; five minutes
    // leave room for a slow run.
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - created), std::chrono::minutes(5));
    ++round_trips;
  }
  // Guards against a loop that passes by skipping: at least four sessions must have made the whole
  // trip.
  EXPECT_GT(round_trips, 3);
}

// Small shell scripts take the place of cursor-agent, one for each way the version probe can end.
TEST(CursorCheckTest, ProbeOutcomes) {
  TestEnv env;
  const fs::path bin = env.root() / "bin";
  struct Case {
    const char* name;
    const char* script;  // nullptr: no file
    bool success;
    const char* type;
    const char* message_part;
  };
  // The first script prints spaces around its version to check trimming. The second exits with 0
  // but writes to stderr alone, which counts as no output.
  const std::vector<Case> cases = {
      {"ok", "echo ' 2025.09.18-abc '", true, "", ""},
      {"stderr-only", "echo v1 >&2", false, "no_output", "No version information from cursor-agent"},
      {"fails", "echo boom >&2; exit 3", false, "unknown", "  📋 Error details: boom"},
      {"hangs", "exec sleep 30", false, "unknown", "Error running 'cursor-agent --version'"},
      {"missing", nullptr, false, "not_found", "  🔍 Could not find Cursor CLI at: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path agent = bin / c.name / "agent";
    if (c.script) testing::WriteScript(agent, std::string("#!/bin/sh\n") + c.script + "\n");
    Provider cursor;
    // The short limit goes to the script that sleeps for 30 seconds; the others get 20 seconds so
    // that a busy machine doesn't fail them. One side is made a std::string because comparing two
    // char pointers would compare addresses.
    cursor.probe.Timeout = std::chrono::milliseconds(c.name == std::string("hangs") ? 300 : 20000);
    spi::CheckResult r = cursor.Check(agent.string() + " --flag");
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.ErrorType, c.type);
    // For the successful case the expected part is empty, and an empty string is found in any
    // message.
    EXPECT_NE(r.ErrorMessage.find(c.message_part), std::string::npos) << r.ErrorMessage;
    if (c.success) { EXPECT_EQ(r.Version, "2025.09.18-abc"); }
  }
  // "~/" is expanded to the home directory before the probe.
  testing::WriteScript(env.home() / "bin" / "agent", "#!/bin/sh\n[ \"$*\" = --version ] && echo 7\n");
  // The script succeeds only if --version is its sole argument, so this also shows that the custom
  // --flag is not passed to the probe.
  spi::CheckResult home = Provider().Check("~/bin/agent --flag");
  EXPECT_TRUE(home.Success) << home.ErrorMessage;
  EXPECT_EQ(home.Location, (env.home() / "bin" / "agent").string());
}

}  // namespace
}  // namespace vellumark::providers::cursorcli
