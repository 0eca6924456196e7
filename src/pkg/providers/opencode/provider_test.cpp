/*
 * Runs the OpenCode provider against throwaway environments: stores filled through TestDB are
 * detected, listed, enumerated and read, and a foreign session is turned into an import document
 * and taken back out of the store. Tests that write rows do so in an inner scope, so the TestDB
 * object is gone before the Provider opens the same file. The staging test follows the whole road
 * of a resumed session: ReconstructSession, NativeSessionPath, writing the file,
 * ImportStagedSession, then GetAgentChatSession. That order matters, since the import acts only on
 * a file already staged under the session's ID.
 */
#include "pkg/providers/opencode/provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/providers/opencode/testutil_test.h"
#include "testing/cli.h"

namespace vellumark::providers::opencode {
namespace {

namespace fs = std::filesystem;
namespace schema = spi::schema;
using testing::TestEnv;
using testutil::TestDB;

using testing::Contains;

// The text is pasted in without escaping, so it must hold no quotes, backslashes or control
// characters, or the record is no longer valid JSON.
std::string Prompt(const std::string& text) { return R"({"text":")" + text + R"("})"; }

// Six sessions are stored and only two belong to the project's listing. The others each miss one
// condition: no prompt, a parent session, a subdirectory, another directory.
TEST(OpenCodeProvider, MembershipListingsAndEnumeration) {
  TestEnv env;
  // Resolved once and used both in the rows and in the calls, so a symlink in the temporary root
  // cannot make the two differ.
  const std::string project = fs::canonical(env.project()).string();
  fs::create_directories(env.project() / "sub");
  const std::string other = (env.root() / "other").string();
  {
    TestDB db(testutil::DefaultDBPath(env));
    db.Session("ses_2", project, 200, 210, TestDB::kNull, " Named ");
    db.Message("ses_2", "u2", "user", 0, Prompt("second session"), 200, 400);
    // Written after ses_2 but created earlier (100 against 200), so the expected order ses_1,
    // ses_2 cannot come from the order of insertion.
    db.Session("ses_1", project, 100, 110);
    db.Message("ses_1", "u1", "user", 0, Prompt("first session"));
    db.Session("ses_empty", project, 150, 150);
    db.Message("ses_empty", "a", "assistant", 0, R"({"content":[{"type":"text","text":"x"}]})");
    db.Session("ses_child", project, 160, 160, "ses_1");
    db.Message("ses_child", "c", "user", 0, Prompt("child"));
    db.Session("ses_sub", project + "/sub", 170, 170);
    db.Message("ses_sub", "s", "user", 0, Prompt("sub"));
    db.Session("ses_other", other, 180, 180);
    // A shell command counts as a prompt here: this session has nothing else and is still among
    // the four enumerated below.
    db.Message("ses_other", "o", "shell", 0, R"({"command":"make"})");
  }
  Provider p;
  auto list = p.ListAgentChatSessions(project);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].SessionID, "ses_1");
  EXPECT_EQ((*list)[1].SessionID, "ses_2");
  EXPECT_EQ((*list)[1].Name, "Named");
  EXPECT_TRUE(p.DetectAgent(project, false));
  EXPECT_FALSE(p.DetectAgent((env.root() / "elsewhere").string(), false));

  auto sessions = p.GetAgentChatSessions(project, false, nullptr);
  ASSERT_TRUE(sessions.ok());
  ASSERT_EQ(sessions->size(), 2u);

  // A session that exists but lies outside the project's listing reads like an unknown ID: success
  // with a null pointer, not an error.
  for (const char* id : {"ses_child", "ses_sub", "ses_other", "ses_nope"}) {
    auto s = p.GetAgentChatSession(project, id, false);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(*s, nullptr) << id;
  }

  // Enumeration is not bound to a directory. ses_sub and ses_other, hidden from the project above,
  // appear here with their own OriginCwd, which makes four with ses_1 and ses_2.
  auto refs = p.ListAllAgentChatSessionsProgress(nullptr);
  ASSERT_TRUE(refs.ok());
  std::map<std::string, spi::GlobalSessionRef> by_id;
  for (auto& r : *refs) by_id[r.SessionID] = r;
  EXPECT_EQ(by_id.size(), 4u);  // no child, no session without a prompt
  EXPECT_EQ(by_id["ses_other"].OriginCwd, other);
  EXPECT_EQ(by_id["ses_sub"].OriginCwd, project + "/sub");
  EXPECT_EQ(by_id["ses_2"].NativePath, testutil::DefaultDBPath(env).string());
  // The 400 is the last time given to the only message of ses_2, not the session's own 210.
  EXPECT_EQ(by_id["ses_2"].Fingerprint, (spi::SessionFingerprint{1, 400}));
}

// A database that does not exist is an ordinary state: detection says no and both listings succeed
// with nothing in them.
TEST(OpenCodeProvider, DetectionWithoutAStore) {
  TestEnv env;
  Provider p;
  EXPECT_FALSE(p.DetectAgent(env.project().string(), false));
  auto list = p.ListAgentChatSessions(env.project().string());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  auto refs = p.ListAllAgentChatSessions();
  ASSERT_TRUE(refs.ok());
  EXPECT_TRUE(refs->empty());
  // SQLite keeps a :memory: database inside the connection that opened it, so there is no store to
  // share. The listing must report that as an error instead of an empty result.
  env.SetEnv("OPENCODE_DB", ":memory:");
  EXPECT_FALSE(p.ListAgentChatSessions(env.project().string()).ok());
}

// The index reads a session back through the directory it recorded.
TEST(OpenCodeProvider, SessionsOfDeletedOrLinkedDirectoriesReadBack) {
  TestEnv env;
  const fs::path real = env.root() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, env.root() / "link");
  const std::string linked = (env.root() / "link").string();
  // This directory is never created, so the provider cannot rely on resolving the path on disk.
  const std::string gone = (env.root() / "gone/away").string();
  {
    TestDB db(testutil::DefaultDBPath(env));
    db.Session("ses_link", linked, 1, 1);
    db.Message("ses_link", "u", "user", 0, Prompt("linked body"));
    db.Session("ses_gone", gone, 1, 1);
    db.Message("ses_gone", "u2", "user", 0, Prompt("gone body"));
  }
  Provider p;
  auto refs = p.ListAllAgentChatSessions();
  ASSERT_TRUE(refs.ok());
  ASSERT_EQ(refs->size(), 2u);
  for (const auto& ref : *refs) {
    auto s = p.GetAgentChatSession(ref.OriginCwd, ref.SessionID, false);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_NE(*s, nullptr) << ref.SessionID;
    // The root must come back spelled as it was recorded: the link is not replaced by its target,
    // and the missing directory keeps its name.
    EXPECT_EQ((*s)->SessionData->WorkspaceRoot, ref.OriginCwd);
  }
}

// A failing probe of a custom command shows the command with " --version"
// and its error output. The other states of the check, like the command
// lines and the run, are a row of the terminal-agent kit's table
// (src/main/kit_launch_test.cpp).
TEST(OpenCodeProvider, FailedProbeOfACustomCommand) {
  TestEnv env;
  const fs::path bad = env.root() / "bad-opencode";
  // The script ignores its arguments, writes to standard error and exits with 2, so whatever probe
  // is run on it fails with known output.
  testing::WriteScript(bad, "#!/bin/sh\necho 'broken install' >&2\nexit 2\n");
  spi::CheckResult r = Provider().Check(bad.string() + " --print-logs");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.ErrorType, "unknown");
  EXPECT_TRUE(Contains(r.ErrorMessage, "`" + bad.string() + " --print-logs --version` failed.")) << r.ErrorMessage;
  EXPECT_TRUE(Contains(r.ErrorMessage, "Error output:\nbroken install\n\n")) << r.ErrorMessage;
}

// IDs made in the same millisecond must stay distinct and ordered. The length of 30 is the prefix
// of 4, then 12 hex digits, then 14 random characters.
TEST(OpenCodeProvider, Identifiers) {
  const std::string a = NewOpenCodeID("msg_", 1700000000000, false);
  const std::string b = NewOpenCodeID("msg_", 1700000000000, false);
  const std::string s = NewOpenCodeID("ses_", 1700000000000, true);
  ASSERT_EQ(a.size(), 30u);
  EXPECT_TRUE(IsValidOpenCodeID(a, "msg_"));
  EXPECT_TRUE(IsValidOpenCodeID(s, "ses_"));
  const uint64_t va = std::stoull(a.substr(4, 12), nullptr, 16), vb = std::stoull(b.substr(4, 12), nullptr, 16);
  // The counter sits in the lowest bits of the hex digits, so the second ID of a millisecond is
  // exactly one above the first.
  EXPECT_EQ(vb, va + 1);
  EXPECT_NE(a.substr(16), b.substr(16));
  // The session's digits are the 48-bit complement of the same value
  // (counter 2 here).
  EXPECT_EQ(std::stoull(s.substr(4, 12), nullptr, 16), ~(va + 2) & ((uint64_t{1} << 48) - 1));
  EXPECT_FALSE(IsValidOpenCodeID("ses_../../../../etc/passwd_xx", "ses_"));
}

TEST(OpenCodeProvider, ImportArguments) {
  // `--model` and `x/y` are dropped one by one, as neither is a known flag. `--server` takes the
  // next word with it, while `--log-level=DEBUG` carries its value in the same word.
  EXPECT_EQ(ImportArgs({"--model", "x/y", "--server", "http://h:1", "--print-logs", "--log-level=DEBUG"}),
            (std::vector<std::string>{"--server", "http://h:1", "--print-logs", "--log-level=DEBUG"}));
  // A flag that wants a value but stands last is passed on alone, without reading past the end.
  EXPECT_EQ(ImportArgs({"--standalone", "--log-level"}), (std::vector<std::string>{"--standalone", "--log-level"}));
}

TEST(OpenCodeProvider, ReconstructionDocument) {
  TestEnv env;
  schema::SessionData src;
  src.SessionID = "src-1";
  src.WorkspaceRoot = "/w";
  src.Exchanges.emplace();
  schema::Exchange ex;
  ex.Messages.emplace();
  schema::Message u;
  u.Role = "user";
  u.Content.push_back({"text", "hello <there>"});
  schema::Message a;
  a.Role = "agent";
  a.Content.push_back({"text", "hi"});
  ex.Messages->push_back(u);
  ex.Messages->push_back(a);
  src.Exchanges->push_back(ex);
  Provider p;
  // The note becomes a turn of its own in front of the two messages, hence three messages below.
  auto rec = p.ReconstructSession(src, {"", "Moved here."});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_TRUE(IsValidOpenCodeID(rec->SessionID, "ses_"));
  EXPECT_EQ(rec->Filename, rec->SessionID + ".json");
  auto doc = encoding::Parse(rec->Content).value();
  const auto& info = *doc.Find("info");
  EXPECT_EQ(info.Find("location")->GetString("directory"), "/w");
  EXPECT_EQ(info.Find("metadata")->GetString("vellumarkSourceSessionId"), "src-1");
  const auto& msgs = doc.Find("messages")->AsArray();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].GetString("type"), "assistant");  // the migration note
  EXPECT_EQ(msgs[1].GetString("text"), "hello <there>");
  EXPECT_EQ(msgs[2].Find("content")->AsArray()[0].GetString("text"), "hi");
  const int64_t updated = info.Find("time")->Find("updated")->AsInt();
  // With three turns the session starts at updated - 3 and the messages lie at -3, -2 and -1, so
  // the last one still precedes the update time.
  EXPECT_EQ(info.Find("time")->Find("created")->AsInt(), updated - 3);
  EXPECT_EQ(msgs[0].Find("time")->Find("created")->AsInt(), updated - 3);
  EXPECT_EQ(msgs[2].Find("time")->Find("completed")->AsInt(), updated - 1);
  EXPECT_EQ(rec->Content.substr(0, 17), "{\n  \"info\": {\n   ");

  // The options name no root either, so nothing is left to fill the document's directory and the
  // call must fail.
  src.WorkspaceRoot.clear();
  auto none = p.ReconstructSession(src, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "cannot reconstruct an OpenCode session without a workspace root");
}

TEST(OpenCodeProvider, StagingAndImport) {
  TestEnv env;
  const fs::path log = env.root() / "log";
  env.SetEnv("FAKE_OPENCODE_LOG", log.string());
  // The fake's directory comes first, so a plain `opencode` finds the fake; the system directories
  // stay available behind it.
  env.SetEnv("PATH", testutil::FakeBinDir().string() + ":/usr/bin:/bin");
  Provider p;
  // In turn: a path out of the directory, an ID that is too short, a wrong extension, text after
  // the extension, and no name.
  for (const char* bad : {"../x.json", "ses_x.json", "evil.sh", "ses_0123456789abABCDEFGHIJKLMN.json/..", ""}) {
    EXPECT_FALSE(p.NativeSessionPath("/w", bad).ok()) << bad;
  }
  const std::string id = NewOpenCodeID("ses_", 1700000000000, true);
  auto path = p.NativeSessionPath("/w", id + ".json");
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, (env.home() / ".cache/vellumark/opencode-import" / (id + ".json")).string());
  struct stat st;
  // The directory exists without further setup because NativeSessionPath creates it; the file
  // itself is left to the caller.
  ASSERT_EQ(::stat(fs::path(*path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  schema::SessionData src;
  src.SessionID = "src";
  src.WorkspaceRoot = "/w";
  src.Exchanges.emplace();
  schema::Exchange ex;
  ex.Messages.emplace();
  schema::Message u;
  u.Role = "user";
  u.Content.push_back({"text", "imported prompt"});
  ex.Messages->push_back(u);
  src.Exchanges->push_back(ex);
  auto rec = p.ReconstructSession(src, {});
  ASSERT_TRUE(rec.ok());
  auto staged = p.NativeSessionPath("/w", rec->Filename);
  ASSERT_TRUE(staged.ok());
  testing::WriteFile(*staged, rec->Content);

  // A failed import keeps the file and names program, arguments and output.
  env.SetEnv("FAKE_OPENCODE_IMPORT_STATUS", "3");
  // The expected command line shows the filter at work: `--model m` is gone and `--print-logs` is
  // kept.
  core::Error err = ImportStagedSession("opencode --model m --print-logs", "/proj", rec->SessionID);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.Text(), "failed to import the reconstructed session into OpenCode (opencode session import "
                                   "--print-logs --directory /proj " + *staged + "): exit status 3\n")) << err.Text();
  EXPECT_TRUE(Contains(err.Text(), "import refused by the fake")) << err.Text();
  EXPECT_TRUE(fs::exists(*staged));

  env.SetEnv("FAKE_OPENCODE_IMPORT_STATUS", std::nullopt);
  // The document names "/w" as its directory, yet the session is read back through the project
  // passed here, so the import's --directory decides where it belongs.
  err = ImportStagedSession("", env.project().string(), rec->SessionID);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(fs::exists(*staged));
  auto back = p.GetAgentChatSession(env.project().string(), rec->SessionID, false);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_NE(*back, nullptr);
  EXPECT_EQ((*back)->SessionData->Exchanges->at(0).Messages->at(0).Content.at(0).Text, "imported prompt");

  // Nothing staged, or an ID that is not an OpenCode ID: nothing runs.
  fs::remove(log);
  EXPECT_FALSE(ImportStagedSession("", "/proj", rec->SessionID));
  EXPECT_FALSE(ImportStagedSession("", "/proj", "../" + rec->SessionID));
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace vellumark::providers::opencode
