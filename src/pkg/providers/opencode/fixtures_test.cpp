// Whole stores read as a user's would be: every database put in the shared
// fixtures (none exist yet) and a generated store holding every record kind.
// For each top-level session: found for its directory, no record reported
// corrupted, every prompt, shell command and reply in the model, and its
// reconstruction, imported by the fake `opencode`, reads back as the same
// turns.
#include <gtest/gtest.h>

#include "pkg/log/capture.h"
#include "pkg/providers/opencode/provider.h"
#include "pkg/providers/opencode/testutil_test.h"
#include "pkg/kit/turns.h"
#include "testing/sessions.h"

namespace vellumark::providers::opencode {
namespace {

namespace fs = std::filesystem;
namespace schema = spi::schema;
using testing::TestEnv;
using testutil::TestDB;

// What a session must show, taken from the database without help from the provider.
struct Expected {
  std::string id, directory;
  std::vector<std::string> texts;  // each must appear in some message
};

// Builds the expectations with plain SQL, so a fault in the provider's own reading cannot hide
// itself. Sub-agent sessions have a parent_id and are left out.
std::vector<Expected> TopLevelSessions(const fs::path& db_path) {
  TestDB db(db_path, false);
  std::vector<Expected> out;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db.handle(), "SELECT id, directory FROM session_v2 WHERE parent_id IS NULL ORDER BY id", -1, &s,
                     nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                   reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), {}});
  }
  sqlite3_finalize(s);
  // Gathers prompts, shell commands and the text parts of replies. COALESCE turns a missing field
  // into an empty string, which the filter then drops along with blank text. Trimming lets the
  // later substring search ignore outer white space. Reasoning and tool parts are not expected
  // here.
  const char* sql =
      "SELECT trim(json_extract(data, '$.text')) FROM session_message WHERE session_id = ?1 AND type = 'user' AND"
      " json_valid(data) AND trim(COALESCE(json_extract(data, '$.text'), '')) <> ''"
      " UNION ALL SELECT trim(json_extract(data, '$.command')) FROM session_message WHERE session_id = ?1 AND"
      " type = 'shell' AND json_valid(data) AND trim(COALESCE(json_extract(data, '$.command'), '')) <> ''"
      " UNION ALL SELECT trim(json_extract(p.value, '$.text')) FROM session_message m, json_each(m.data, '$.content') p"
      " WHERE m.session_id = ?1 AND m.type = 'assistant' AND json_valid(m.data) AND"
      " json_extract(p.value, '$.type') = 'text' AND trim(COALESCE(json_extract(p.value, '$.text'), '')) <> ''";
  for (Expected& e : out) {
    sqlite3_prepare_v2(db.handle(), sql, -1, &s, nullptr);
    sqlite3_bind_text(s, 1, e.id.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) e.texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
  }
  return out;
}

// Flattens a session to one searchable string. The newline after each piece keeps an expected text
// from matching across two neighbours.
std::string AllText(const schema::SessionData& d) {
  std::string all;
  for (const auto& e : *d.Exchanges) {
    for (const auto& m : *e.Messages) {
      for (const auto& c : m.Content) all += c.Text + "\n";
    }
  }
  return all;
}

// Takes each top-level session through listing, reading, reconstruction and import, then compares
// the result with the original. An ASSERT failure returns from this function, so the sessions
// after it are not checked. The store is modified, because the imports write into it.
void CheckStore(TestEnv& env, const fs::path& db_path, const std::string& label) {
  env.SetEnv("PATH", testutil::FakeBinDir().string() + ":/usr/bin:/bin");
  // Created before the provider is used, so the check at the end covers the original and the
  // re-imported records alike.
  vellumark::testing::RecordedLog rec;
  Provider p;
  for (const Expected& e : TopLevelSessions(db_path)) {
    SCOPED_TRACE(label + " " + e.id);
    auto listed = p.ListAgentChatSessions(e.directory);
    ASSERT_TRUE(listed.ok()) << listed.error().Text();
    auto s = p.GetAgentChatSession(e.directory, e.id, false);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    // A session without any expected text, such as one holding nothing but a model switch, must
    // read as null without an error. There is nothing to rebuild from it.
    if (e.texts.empty()) {
      EXPECT_EQ(*s, nullptr);
      continue;
    }
    ASSERT_NE(*s, nullptr);
    bool in_list = false;
    for (const auto& m : *listed) in_list = in_list || m.SessionID == e.id;
    EXPECT_TRUE(in_list);
    const schema::SessionData& d = *(*s)->SessionData;
    EXPECT_EQ(d.SessionID, e.id);
    const std::string all = AllText(d);
    for (const std::string& t : e.texts) EXPECT_NE(all.find(t), std::string::npos) << t;

    auto rebuilt = p.ReconstructSession(d, {});
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Text();
    auto staged = p.NativeSessionPath(e.directory, rebuilt->Filename);
    ASSERT_TRUE(staged.ok());
    // The import is given a directory and an ID, not the content, so the file must already be at
    // the native path.
    testing::WriteFile(*staged, rebuilt->Content);
    core::Error err = ImportStagedSession("", e.directory, rebuilt->SessionID);
    ASSERT_FALSE(err) << err.Text();
    auto back = p.GetAgentChatSession(e.directory, rebuilt->SessionID, false);
    ASSERT_TRUE(back.ok() && *back != nullptr);
    // Only the flattened turns are compared, since the rebuilt session is stored as a separate one
    // and other details may differ.
    EXPECT_EQ(kit::FlattenSessionData((*back)->SessionData.get(), ""), kit::FlattenSessionData(&d, ""));
  }
  EXPECT_TRUE(rec.Find("Skipping corrupted OpenCode message record").empty());
}

// Each database gets a fresh environment and is copied to the default location, so the imports in
// CheckStore change the copy and leave the fixture as it was.
TEST(OpenCodeFixtures, EveryFixtureDatabase) {
  const fs::path dir = testing::FixturesDir() / "opencode";
  std::error_code ec;
  int seen = 0;
  // With the error code, a missing directory yields no entries instead of throwing, and the test
  // ends as skipped.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".db" && ext != ".sqlite") continue;
    TestEnv env;
    const fs::path store = testutil::DefaultDBPath(env);
    fs::create_directories(store.parent_path());
    fs::copy_file(entry.path(), store);
    // Recent commits of a SQLite database can still be in its -wal file, so copying the main file
    // alone could lose records.
    for (const char* side : {"-wal", "-shm"}) {
      if (fs::exists(entry.path().string() + side)) fs::copy_file(entry.path().string() + side, store.string() + side);
    }
    CheckStore(env, store, entry.path().filename().string());
    ++seen;
  }
  if (seen == 0) GTEST_SKIP() << "no OpenCode fixture databases in " << dir;
}

// For ses_1 the SQL finds five texts: two prompts, "go test ./..." and two replies. For ses_2 it
// finds "ls".
TEST(OpenCodeFixtures, GeneratedStoreWithEveryRecordKind) {
  TestEnv env;
  const fs::path store = testutil::DefaultDBPath(env);
  const std::string a = (env.root() / "alpha").string(), b = (env.root() / "beta").string();
  {
    // The block ends the life of this TestDB before CheckStore opens the store again.
    TestDB db(store);
    db.Session("ses_1", a, 100, 900);
    db.Message("ses_1", "u1", "user", 0,
               R"({"time":{"created":1714554188000},"text":"review the parser","files":[{"name":"p.go","mime":"text/x-go"}],"agents":[{"name":"explore"}]})");
    db.Message("ses_1", "s1", "shell", 1, R"({"command":"go test ./...","output":{"output":"ok"},"exit":0})");
    // One reply mixes reasoning, text, a finished tool call and an error, so a reader that stops
    // at the first unusual part would miss "The parser looks fine."
    db.Message("ses_1", "r1", "assistant", 2,
               R"({"model":{"id":"m"},"content":[{"type":"reasoning","text":"hmm"},{"type":"text","text":"The parser looks fine."},)"
               R"({"type":"tool","id":"t1","name":"read","state":{"status":"completed","input":{"path":"p.go"},"content":[{"type":"text","text":"Read file p.go\npackage p"}]}}],)"
               R"("error":{"message":"rate limited"},"tokens":{"input":5,"output":7}})");
    // This record and the model switch after it add no expected text, but must not be reported as
    // corrupted.
    db.Message("ses_1", "c1", "compaction", 3, R"({"status":"completed","reason":"auto","summary":"Parser reviewed."})");
    db.Message("ses_1", "l1", "model-switched", 4, R"({"model":{"id":"n"}})");
    db.Message("ses_1", "u2", "user", 5, R"({"text":"now the lexer"})");
    db.Message("ses_1", "r2", "assistant", 6, R"({"content":[{"type":"text","text":"Lexer done."}]})");
    // Shares the directory of ses_1, but its parent keeps it out of the top-level query.
    db.Session("ses_child", a, 200, 200, "ses_1");
    db.Message("ses_child", "x1", "user", 0, R"({"text":"sub-agent task"})");
    // A session in another directory whose only record is a shell command: it must be listed and
    // rebuilt even without a prompt.
    db.Session("ses_2", b, 300, 300);
    db.Message("ses_2", "v1", "shell", 0, R"({"command":"ls"})");
  }
  CheckStore(env, store, "generated");
}

}  // namespace
}  // namespace vellumark::providers::opencode
