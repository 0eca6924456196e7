// Resume into the editor: the snapshot line, the request blocks and their
// UTF-16 ranges, the chat index merged into a real state.vscdb, and the
// wait for a running editor.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "pkg/encoding/json.h"
#include "pkg/providers/copilotide/provider.h"
#include "pkg/providers/copilotide/testutil_test.h"

namespace vellumark::providers::copilotide {
namespace {

namespace fs = std::filesystem;
using encoding::Value;

// Checks that a resumed session reaches the editor in two steps: ReconstructSession returns the
// snapshot and keeps an index entry pending, and RegisterReconstructedSession then merges that
// entry into the workspace database. The tests stand in for the resume command between the two
// calls, so a chat file exists only where a test writes one. IndexOf and PutIndex reach the index
// row through SQLite connections of their own, which lets a test play the editor and see what was
// really committed. The fixture replaces the provider's process check, so that no editor running
// on the machine can hold up a test.
std::optional<std::string> IndexOf(const std::string& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM ItemTable WHERE key = 'chat.ChatSessionStore.index'", -1, &st, nullptr);
  std::optional<std::string> out;
  // A failed prepare leaves the statement null, and then the result is empty, as for a missing
  // row. The text belongs to the statement, so it is copied before the finalize.
  if (st && sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void PutIndex(const std::string& db_path, const std::string& value) {
  sqlite3* db = nullptr;
  // Without the create flag a missing database stays missing: the workspace must have been laid
  // out first.
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO ItemTable (key, value) VALUES ('chat.ChatSessionStore.index', ?)", -1,
                     &st, nullptr);
  sqlite3_bind_text(st, 1, value.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Puts all turns into one exchange, in order. WorkspaceRoot stays unset, so the project has to
// come from the options; the test without a root relies on this.
spi::schema::SessionData Conversation(const std::vector<std::pair<std::string, std::string>>& turns) {
  spi::schema::SessionData s;
  s.SessionID = "src";
  s.Provider = {"claude", "Claude Code", "1"};
  std::vector<spi::schema::Exchange> ex(1);
  ex[0].Messages.emplace();
  for (const auto& [role, text] : turns) {
    spi::schema::Message m;
    m.Role = role;
    m.Content.push_back({"text", text});
    ex[0].Messages->push_back(m);
  }
  s.Exchanges = ex;
  return s;
}

TEST(CopilotIDEReconstructTest, RequestBlocksAndRanges) {
  std::vector<kit::Turn> turns{{"user", "first"}, {"agent", "a1"}, {"agent", "a2"}, {"user", "second"}};
  // The second user turn closes the first block, and the end of the list closes the second. Block
  // i is stamped 1000 + i * 1000, which gives 1000 and 2000.
  auto blocks = BuildRequestBlocks(turns, 1000);
  ASSERT_EQ(blocks.size(), 2u);
  Value b0 = *encoding::Parse(blocks[0]);
  Value b1 = *encoding::Parse(blocks[1]);
  EXPECT_EQ(b0.Find("timestamp")->AsInt(), 1000);
  EXPECT_EQ(b1.Find("timestamp")->AsInt(), 2000);
  EXPECT_EQ(b0.Find("response")->AsArray()[0].GetString("value"), "a1\n\na2");
  // A user turn without an answer gets an empty response array, not an item with empty text.
  EXPECT_TRUE(b1.Find("response")->Empty());
  EXPECT_EQ(b0.GetString("requestId").rfind("request_", 0), 0u);
  EXPECT_EQ(encoding::Encode(*b0.Find("modeInfo")),
            R"({"kind":"agent","isBuiltin":true,"telemetryModeId":"agent","telemetryModeName":"agent","permissionLevel":"default"})");

  auto opening = BuildRequestBlocks({{"agent", "note"}, {"user", "q"}}, 0);
  // An agent turn with no user turn before it still needs a request to hang on, so it gets the
  // fixed opening text; "q" then starts the second block.
  ASSERT_EQ(opening.size(), 2u);
  EXPECT_EQ(encoding::Parse(opening[0])->Find("message")->GetString("text"), "Session imported via Vellumark.");

  // Two lines, the second with five letters and one emoji above U+FFFF.
  Value msg = *encoding::Parse(BuildRequestBlock("hi\nabcde\xF0\x9F\x98\x80", "", 0))->Find("message");
  const Value& part = msg.Find("parts")->AsArray()[0];
  // Counted in UTF-16 units: "hi" and the newline make 3, "abcde" 5 and the emoji 2, so 10, where
  // the UTF-8 text has 12 bytes.
  EXPECT_EQ(part.Find("range")->Find("endExclusive")->AsInt(), 10);
  EXPECT_EQ(part.Find("editorRange")->Find("endLineNumber")->AsInt(), 2);
  // Columns start at 1 and the end is exclusive: 5 letters + 2 units for the emoji + 1 = 8.
  EXPECT_EQ(part.Find("editorRange")->Find("endColumn")->AsInt(), 8);
  // The literal is split because the "b" would otherwise be read as a further digit of the hex
  // escape.
  EXPECT_EQ(Utf16Len("a\xFF" "b"), 3u);  // a stray byte counts one
  EXPECT_EQ(Utf16Len(""), 0u);
}

struct CopilotIDEResumeTest : ::testing::Test {
  vellumark::testing::TestEnv env;
  testutil::Storage storage{env.home()};
  Provider p{VariantVSCode()};
  CopilotIDEResumeTest() {
    ClearUserDataDirOverridesForTest();
    // WaitUntilAppQuit returns at once on this answer, so neither a prompt nor a warning appears
    // unless a test installs other hooks.
    p.AppRunning = [] { return false; };
  }
  std::string Project() { return fs::canonical(env.project()).string(); }
};

TEST_F(CopilotIDEResumeTest, WritesSnapshotAndMergesIndex) {
  fs::path ws = storage.AddFolder("w1", Project());
  // Chosen to show any re-encoding: 1.50 could lose its zero, the angle brackets could be escaped,
  // and the version differs from the default 1. The entries are also stored out of order.
  const std::string others =
      R"({"version":2,"entries":{"zz-other":{"sessionId":"zz-other","n":1.50,"t":"<b>"},"aa":{"x":[1, 2]}},"extra":true})";
  PutIndex((ws / "state.vscdb").string(), others);
  auto rs = p.ReconstructSession(Conversation({{"user", "hello"}, {"agent", "hi there"}}), {Project(), ""});
  ASSERT_TRUE(rs.ok()) << rs.error().Text();
  EXPECT_EQ(rs->Filename, rs->SessionID + ".jsonl");
  ASSERT_EQ(rs->Content.back(), '\n');
  // The first newline is the last character, so the snapshot is one line of the log.
  EXPECT_EQ(rs->Content.find('\n'), rs->Content.size() - 1);
  EXPECT_EQ(rs->Content.rfind("{\"kind\":0,\"v\":{\"version\":3,\"sessionId\":\"" + rs->SessionID + "\"", 0), 0u);
  Value v = *encoding::Parse(rs->Content)->Find("v");
  EXPECT_EQ(v.Find("requests")->Size(), 1u);
  // The last date is the creation date plus 1000 ms for each request after the first; with one
  // request the two are equal.
  EXPECT_EQ(v.Find("lastMessageDate")->AsInt(), v.Find("creationDate")->AsInt());

  // Nothing is listed until the file is in place and the entry registered.
  EXPECT_EQ(IndexOf((ws / "state.vscdb").string()), others);
  // A core::Error converts to true when it holds a failure, so this asserts success. The call also
  // takes the pending entry out of the provider, which is why the repeat below fails.
  ASSERT_FALSE(p.RegisterReconstructedSession(*rs));
  // Once: a second registration has nothing to write.
  EXPECT_TRUE(p.RegisterReconstructedSession(*rs));
  auto index = IndexOf((ws / "state.vscdb").string());
  ASSERT_TRUE(index);
  // Other entries keep their text, stored version and members kept, keys sorted.
  EXPECT_EQ(index->rfind(R"({"version":2,"entries":{")", 0), 0u) << *index;
  // Spaces between tokens are dropped, while the text of the values stays. A comma must follow
  // because zz-other comes later, wherever the new ID sorts.
  EXPECT_NE(index->find(R"("aa":{"x":[1,2]},")"), std::string::npos) << *index;
  // A UUID starts with a hex digit, so "zz-other" sorts last and its text can be matched up to the
  // end of the index.
  EXPECT_NE(index->find(R"("zz-other":{"sessionId":"zz-other","n":1.50,"t":"<b>"}},"extra":true})"), std::string::npos)
      << *index;
  Value entry = *encoding::Parse(*index)->Find("entries")->Find(rs->SessionID);
  EXPECT_EQ(entry.GetString("initialLocation"), "panel");
  EXPECT_EQ(entry.Find("timing")->Find("created")->AsInt(), v.Find("creationDate")->AsInt());

  auto path = p.NativeSessionPath(Project(), rs->Filename);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, (ws / "chatSessions" / rs->Filename).string());
  EXPECT_FALSE(p.NativeSessionPath(Project(), "../state.vscdb").ok());
}

TEST_F(CopilotIDEResumeTest, EntryTheEditorWritesMeanwhileSurvives) {
  fs::path ws = storage.AddFolder("w1", Project());
  const std::string db_path = (ws / "state.vscdb").string();
  PutIndex(db_path, R"({"version":1,"entries":{}})");
  // Must run before the lock is taken: it opens the database and checks the index itself. The
  // entry it prepares does not contain a copy of the index as it stood then.
  auto rs = p.ReconstructSession(Conversation({{"user", "q"}}), {Project(), ""});
  ASSERT_TRUE(rs.ok()) << rs.error().Text();
  // The editor holds the write lock with a new entry not yet committed.
  sqlite3* editor = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &editor, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(editor, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(editor,
                         "UPDATE ItemTable SET value = '{\"version\":1,\"entries\":{\"editor-added\":{}}}' WHERE key "
                         "= 'chat.ChatSessionStore.index'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The commit comes after 150 ms, well within the 5000 ms that OpenStateDB allows for a busy
  // database, so registration waits and does not fail.
  std::thread commit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sqlite3_exec(editor, "COMMIT", nullptr, nullptr, nullptr);
  });
  // Registration takes the write lock before it reads. Were the index read first, it would still
  // be the empty one, and writing it back would drop editor-added.
  core::Error registered = p.RegisterReconstructedSession(*rs);
  // The thread uses the editor's connection, so it has to end before that is closed.
  commit.join();
  sqlite3_close(editor);
  ASSERT_FALSE(registered) << registered.Text();
  auto index = IndexOf(db_path);
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("\"editor-added\":{}"), std::string::npos) << *index;
  EXPECT_NE(index->find(rs->SessionID), std::string::npos) << *index;
}

TEST_F(CopilotIDEResumeTest, BadDatabasesFailAndStayUntouched) {
  fs::path ws = storage.AddFolder("w1", Project());
  const std::string db = (ws / "state.vscdb").string();
  PutIndex(db, "{not json");
  auto rs = p.ReconstructSession(Conversation({{"user", "q"}}), {Project(), ""});
  // CheckSessionIndex fails already at this stage, before the caller has any content to write as a
  // chat file.
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().Text().rfind("failed to register session in VS Code workspace index: failed to parse existing "
                                    "chat session index",
                                    0),
            0u)
      << rs.error().Text();
  EXPECT_EQ(IndexOf(db), "{not json");

  // An index spoilt between the check and the registration is left as it is.
  PutIndex(db, R"({"version":1,"entries":{}})");
  auto late = p.ReconstructSession(Conversation({{"user", "q"}}), {Project(), ""});
  ASSERT_TRUE(late.ok()) << late.error().Text();
  // Valid JSON, but not an object: it passes the parser and is refused by the type check. The
  // transaction then ends without a write.
  PutIndex(db, "[1.50]");
  core::Error late_err = p.RegisterReconstructedSession(*late);
  ASSERT_TRUE(late_err);
  EXPECT_EQ(late_err.Text().rfind("failed to register session in VS Code workspace index: failed to parse", 0), 0u)
      << late_err.Text();
  EXPECT_EQ(IndexOf(db), "[1.50]");

  vellumark::testing::WriteFile(db, "this is not a database, but long enough to be looked at by sqlite........");
  auto corrupt = p.ReconstructSession(Conversation({{"user", "q"}}), {Project(), ""});
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(vellumark::testing::ReadFile(db), "this is not a database, but long enough to be looked at by sqlite........");

  fs::remove(db);  // never created by the writer
  // The workspace folder is still found, but opening its database must fail and not create an
  // empty one in its place.
  EXPECT_FALSE(p.ReconstructSession(Conversation({{"user", "q"}}), {Project(), ""}).ok());
  EXPECT_FALSE(fs::exists(db));

  auto no_root = p.ReconstructSession(Conversation({{"user", "q"}}), {"", ""});
  // The root is tested before any workspace is looked up, so the missing database plays no part in
  // this error.
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error().Text(), "cannot register session in VS Code: no workspace root provided");
}

// Where the new entry goes in an index of another shape, and what stays as
// the editor wrote it: every key read, every member but the entries, one
// entries object where a reader would take the last. NEW stands for the
// new entry.
TEST_F(CopilotIDEResumeTest, IndexMembersKeepTheirPlaceAndText) {
  const struct {
    const char* name;
    const char* stored;
    const char* want;
  } cases[] = {
      {"no version", R"({"entries":{},"x":1})", R"({"version":1,"entries":{NEW},"x":1})"},
      {"no entries", R"({"version":3,"x":{"k\u00e9y":1.50}})", R"({"version":3,"x":{"k\u00e9y":1.50},"entries":{NEW}})"},
      {"nulls", R"({"version":null,"entries":null})", R"({"version":1,"entries":{NEW}})"},
      {"escaped keys", R"({"v\u0065rsion":2,"entries":{"z\/1":{"n":1E+2}},"\u00e9\/":[]})",
       R"({"v\u0065rsion":2,"entries":{NEW,"z\/1":{"n":1E+2}},"\u00e9\/":[]})"},
      {"entries twice", R"({"entries":{"a":1},"version":2,"entr\u0069es":{"z\/2":2}})",
       R"({"entries":{NEW,"z\/2":2},"version":2})"},
  };
  fs::path ws = storage.AddFolder("w1", Project());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole index, so the entry registered in the case before does not leak into this
    // one.
    PutIndex((ws / "state.vscdb").string(), c.stored);
    auto rs = p.ReconstructSession(Conversation({{"user", "q"}}), {Project(), ""});
    ASSERT_TRUE(rs.ok()) << rs.error().Text();
    ASSERT_FALSE(p.RegisterReconstructedSession(*rs));
    std::string index = IndexOf((ws / "state.vscdb").string()).value_or("");
    // The brace tells the entry's key from the sessionId value inside it, which holds the same ID.
    const size_t at = index.find("\"" + rs->SessionID + "\":{");
    // IndexEntryJSON writes this member last, so the brace after it closes the entry. Were a
    // member added behind it, the cut would have to move.
    const std::string last = R"("permissionLevel":"default"})";
    const size_t end = index.find(last, at);
    ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << index;
    // Cuts from the opening quote of the key through the closing brace, which leaves the rest of
    // the index to be compared exactly.
    EXPECT_EQ(index.replace(at, end + last.size() - at, "NEW"), c.want);
  }
}

TEST_F(CopilotIDEResumeTest, NewIndexInMintedWorkspace) {
  storage.Create();
  auto rs = p.ReconstructSession(Conversation({{"user", "q"}, {"agent", "a"}}), {Project(), ""});
  ASSERT_TRUE(rs.ok()) << rs.error().Text();
  ASSERT_FALSE(p.RegisterReconstructedSession(*rs));
  // No chat file was written in this test, so the lookup must not ask for chatSessions.
  auto ws = FindWorkspaceForProject(VariantVSCode(), Project(), false);
  ASSERT_TRUE(ws.ok());
  auto index = IndexOf(ws->StateDBPath());
  ASSERT_TRUE(index);
  // With no index stored, ReadSessionIndex starts from version 1 and no entries, so the new
  // session comes first.
  EXPECT_EQ(index->rfind(R"({"version":1,"entries":{")" + rs->SessionID + "\":", 0), 0u);
}

// A run killed between placing a chat file and writing its index entry
// left a record of both: the next resume removes the file only when the
// index does not name it, and only the file of the record's own session.
TEST_F(CopilotIDEResumeTest, ChatFilesOfKilledRunsAreSettled) {
  fs::path ws = storage.AddFolder("w1", Project());
  const std::string db = (ws / "state.vscdb").string();
  const fs::path chats = ws / "chatSessions";
  const fs::path pending = env.home() / ".vellumark" / "pending";
  // Has the shape of a UUID because SettleChatRecord validates the ID before it looks at the file;
  // the letter keeps the cases apart.
  auto id = [](char c) { return std::string(8, c) + "-1111-4222-8333-444444444444"; };
  // Has the same three members as ChatRecord writes. The database path is the same for all cases,
  // so they differ in session and file.
  auto record = [&](const std::string& session, const fs::path& file) {
    std::string out = "{\"sessionId\":";
    encoding::AppendQuoted(out, session);
    out += ",\"chatFile\":";
    encoding::AppendQuoted(out, file.string());
    out += ",\"database\":";
    encoding::AppendQuoted(out, db);
    return out + "}";
  };
  struct Case {
    const char* name;
    std::string session;
    std::string record;  // empty: the usual one for the session's file
    bool placed;         // its chat file was in place
    bool kept;           // the file is there after the resume
  };
  const std::string other = id('e');
  // In order: the index names "a", so its file stays; "b" is in no index and is removed; "c" has
  // no file to remove; the file name in "d" does not match its session, so nothing is touched; "f"
  // does not parse, which is taken to mean that no chat file was placed under it. All five count
  // as settled.
  const Case cases[] = {
      {"registered before the kill", id('a'), "", true, true},
      {"never registered", id('b'), "", true, false},
      {"killed before the file", id('c'), "", false, false},
      {"names another session's file", id('d'), record(id('d'), chats / (other + ".jsonl")), false, true},
      {"partly written", id('f'), "{\"sessionId\":\"", true, true},
  };
  PutIndex(db, "{\"version\":1,\"entries\":{\"" + id('a') + "\":{}}}");
  vellumark::testing::WriteFile(chats / (other + ".jsonl"), "{}\n");
  for (const Case& c : cases) {
    if (c.placed) vellumark::testing::WriteFile(chats / (c.session + ".jsonl"), "{}\n");
    // The prefix is what SettlePendingRecords is asked for; the test depends on the file name as
    // well as on the content.
    vellumark::testing::WriteFile(pending / ("copilotide-" + c.session + ".json"),
                                  c.record.empty() ? record(c.session, chats / (c.session + ".jsonl")) : c.record);
  }
  // Settling comes before this run makes its own record, so the new one is not among those judged.
  auto rs = p.ReconstructSession(Conversation({{"user", "q"}}), {Project(), ""});
  ASSERT_TRUE(rs.ok()) << rs.error().Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stray record names another session's file: that one is checked.
    const bool stray = !c.record.empty() && !c.placed;
    EXPECT_EQ(fs::exists(chats / ((stray ? other : c.session) + ".jsonl")), c.kept);
    EXPECT_FALSE(fs::exists(pending / ("copilotide-" + c.session + ".json")));
  }
  // This run's own record waits for its file and entry.
  EXPECT_TRUE(fs::exists(pending / ("copilotide-" + rs->SessionID + ".json")));

  // A registration that fails takes its own file back.
  vellumark::testing::WriteFile(chats / (rs->SessionID + ".jsonl"), "{}\n");
  // Spoils the index after ReconstructSession has checked it, so the failure falls into the
  // registration, when the chat file is already there.
  PutIndex(db, "{not json");
  EXPECT_TRUE(p.RegisterReconstructedSession(*rs));
  EXPECT_FALSE(fs::exists(chats / (rs->SessionID + ".jsonl")));
  // This was the last record, and with it the directory goes too.
  EXPECT_FALSE(fs::exists(pending));
  // An index that cannot be read may name the file: the record waits.
  const std::string g = id('9');
  vellumark::testing::WriteFile(chats / (g + ".jsonl"), "{}\n");
  vellumark::testing::WriteFile(pending / ("copilotide-" + g + ".json"), record(g, chats / (g + ".jsonl")));
  // The index is still unreadable, so settling leaves record and file alone; the run then fails
  // its own index check before it makes a record.
  EXPECT_FALSE(p.ReconstructSession(Conversation({{"user", "q"}}), {Project(), ""}).ok());
  EXPECT_TRUE(fs::exists(chats / (g + ".jsonl")));
  EXPECT_TRUE(fs::exists(pending / ("copilotide-" + g + ".json")));
}

TEST_F(CopilotIDEResumeTest, WaitsForTheEditorToQuit) {
  storage.AddFolder("w1", Project());
  struct Case {
    const char* name;
    bool terminal;
    // The first probe is spent on the test before the loop. With 3, the next two each lead to a
    // prompt and the fourth ends the wait: 2 prompts. With 100, the failed read breaks the loop
    // after 1.
    int running_probes;      // how many probes answer "running"
    std::vector<bool> reads;  // results of the line reads
    int prompts;
    bool warned;
  };
  const Case cases[] = {
      {"not running", true, 0, {}, 0, false},
      {"no terminal: warning only", false, 5, {}, 0, true},
      {"Enter while running repeats the prompt", true, 3, {true, true, true}, 2, false},
      {"end of input ends the wait", true, 100, {false}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int probes = 0, reads = 0;
    // The hooks hold this pass's counters by reference, so each pass installs all three before the
    // call.
    p.AppRunning = [&] { return probes++ < c.running_probes; };
    p.StdinIsTerminal = [&] { return c.terminal; };
    // Once the listed results are used up, reads report end of input, so a wait that goes on too
    // long ends in a wrong prompt count and not in a hang.
    p.ReadLine = [&](std::string&) { return reads < static_cast<int>(c.reads.size()) ? c.reads[reads++] : false; };
    ::testing::internal::CaptureStderr();
    auto rs = p.ReconstructSession(Conversation({{"user", "q"}}), {Project(), ""});
    std::string err = ::testing::internal::GetCapturedStderr();
    // Waiting never refuses the resume: the session is built even when the editor still runs.
    ASSERT_TRUE(rs.ok());
    size_t prompts = 0;
    for (size_t pos = 0; (pos = err.find("press Enter to continue", pos)) != std::string::npos; ++pos) ++prompts;
    EXPECT_EQ(static_cast<int>(prompts), c.prompts) << err;
    EXPECT_EQ(err.find("Warning: VS Code is running") != std::string::npos, c.warned) << err;
  }
}

TEST(CopilotIDEAppRunningTest, MatchesTheExecutableNotPathsInArguments) {
  // An editor open on ~/code must not count as the editor "code".
  vellumark::testing::TempDir proc;
  // Builds a process table of the form found under /proc: a directory for each process, with its
  // arguments in cmdline, each ended by a NUL.
  auto add = [&](const std::string& pid, const std::string& cmdline) {
    fs::create_directories(proc.path() / pid);
    vellumark::testing::WriteFile(proc.path() / pid / "cmdline", cmdline);
  };
  // The length is given because the text contains NULs and would otherwise be cut at the first: 12
  // + 1 for the program and 12 + 1 for its argument make 26.
  add("10", std::string("/usr/bin/vim\0/home/u/code\0", 26));
  EXPECT_FALSE(vscode::IsAppRunning("code", proc.path().string()));
  add("11", std::string("/usr/share/code/code\0--unity-launch\0", 36));
  // The vim process is still listed, so the answer changes because of the second program path,
  // whose last part is "code".
  EXPECT_TRUE(vscode::IsAppRunning("code", proc.path().string()));
  EXPECT_FALSE(vscode::IsAppRunning("codium", proc.path().string()));
}

}  // namespace
}  // namespace vellumark::providers::copilotide
