// Preparing a resume target: native resume, reconstruction from a real
// Claude Code transcript and from the cloud stand-in, the atomic write of
// the reconstructed file and the wait until it can be read.
#include "pkg/cmd/resumetarget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "pkg/cmd/resume_testutil_test.h"
#include "pkg/cmd/state.h"

namespace vellumark::cmd::resumetest {
namespace {

int Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Names of the files in dir (none when it does not exist).
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A refusal meant for the user, not one wrapped into another failure.
bool IsUserError(const core::Error& e) {
  auto* v = e.As<core::ValidationError>();
  return v && v->message == e.Text();
}

bool HasTempFile(const fs::path& dir) {
  for (const auto& n : Names(dir)) {
    if (n.rfind(".resume-", 0) == 0) return true;
  }
  return false;
}

TEST(SchemaVersionTest, Compare) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1", "1.0", 0},     {"1.0", "1.0", 0},  {"1.0.1", "1.0", 1}, {"1.1", "1.0", 1},  {"2.0", "1.0", 1},
      {"0.9", "1.0", -1},  {"", "1.0", -1},    {"abc", "0", 0},     {" 1 . 2 ", "1.1", 1}, {"1.x", "1.0", 0},
      {"1.+1", "1.0", 1},  {"1.-1", "1.0", -1}, {"1.99999999999", "1.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compareSchemaVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_FALSE(schemaVersionNewer("1.0"));
  EXPECT_FALSE(schemaVersionNewer(""));
  EXPECT_TRUE(schemaVersionNewer("1.1"));
}

TEST(WriteReconstructedSessionTest, PlacesFileAtomically) {
  testing::TempDir tmp;
  ::umask(022);
  const fs::path dir = tmp.path() / "store" / "deep";
  const fs::path target = dir / "s.jsonl";
  ASSERT_FALSE(writeReconstructedSession(target.string(), "line one\nline two\n"));
  EXPECT_EQ(testing::ReadFile(target), "line one\nline two\n");
  EXPECT_EQ(Mode(target), 0644);
  EXPECT_EQ(Mode(dir), 0755);
  EXPECT_EQ(Mode(tmp.path() / "store"), 0755);
  EXPECT_FALSE(HasTempFile(dir));

  // Empty content still places a file.
  ASSERT_FALSE(writeReconstructedSession((dir / "empty.jsonl").string(), ""));
  EXPECT_EQ(fs::file_size(dir / "empty.jsonl"), 0u);

  // A file already there is the user's: it is never replaced.
  auto e = writeReconstructedSession(target.string(), "other");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("failed to move session file into place: "), std::string::npos) << e.Text();
  EXPECT_EQ(testing::ReadFile(target), "line one\nline two\n");
  EXPECT_FALSE(HasTempFile(dir));

  // A directory that cannot be made.
  testing::WriteFile(tmp.path() / "plain", "x");
  e = writeReconstructedSession((tmp.path() / "plain" / "s.jsonl").string(), "x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("failed to create target session directory: ", 0), 0u) << e.Text();
}

TEST(SessionFileReadableTest, Reasons) {
  testing::TempDir tmp;
  testing::WriteFile(tmp.path() / "full", "x");
  testing::WriteFile(tmp.path() / "empty", "");
  struct Case {
    std::string name;
    bool readable;
    std::string reason;
  } cases[] = {
      {"full", true, ""},
      {"empty", false, "session file is empty"},
      {"missing", false, "no such file or directory"},
  };
  for (const auto& c : cases) {
    auto [ok, why] = sessionFileReadable((tmp.path() / c.name).string());
    EXPECT_EQ(ok, c.readable) << c.name;
    EXPECT_NE(why.Text().find(c.reason), std::string::npos) << c.name << ": " << why.Text();
  }

  // A file that stays empty: the last check's reason ends the message.
  const std::string empty = (tmp.path() / "empty").string();
  auto e = waitForSessionFileVisible(empty, std::chrono::milliseconds(120));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "session file \"" + empty +
                          "\" did not become readable within 120ms (the target filesystem may lack close-to-open "
                          "coherence): session file is empty");

  // One that fills while the wait runs.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testing::WriteFile(tmp.path() / "later", "x");
  });
  EXPECT_FALSE(waitForSessionFileVisible((tmp.path() / "later").string(), std::chrono::seconds(10)));
  writer.join();
}

TEST_F(ResumeTest, SameAgentResumesInPlace) {
  PlaceFixture();
  resumePlan plan{claude, "claude", kFixtureID, Project(), "", claude, "claude", false, kProjectID};
  std::ostringstream out;
  auto id = prepareResumeTarget(plan, Project(), out);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, kFixtureID);
  EXPECT_EQ(out.str(), "\nResuming Claude Code session 06090...596d2 in place...\n");
  EXPECT_EQ(Names(StoreFolder()), std::vector<std::string>{std::string(kFixtureID) + ".jsonl"});
  EXPECT_TRUE(Events("ext_resume_reconstructed").empty());
}

TEST_F(ResumeTest, UnsafeSessionIDNeverReachesTheAgent) {
  for (const char* bad : {"-rf", "--resume", "../../etc/passwd", ""}) {
    resumePlan plan{claude, "claude", bad, "", "", claude, "claude", false, kProjectID};
    std::ostringstream out;
    auto id = prepareResumeTarget(plan, Project(), out);
    ASSERT_FALSE(id.ok()) << bad;
    EXPECT_TRUE(IsUserError(id.error())) << id.error().Text();
    EXPECT_EQ(out.str(), "");
  }
}

// Claude Code into Claude Code under another registry ID: the source is read
// from its real transcript and rebuilt as a new transcript beside it.
TEST_F(ResumeTest, CrossAgentReconstruction) {
  PlaceFixture();
  resumePlan plan{claude, "claude-desktop", kFixtureID, Project(), "", claude, "claude", false, kProjectID};
  std::ostringstream out;
  auto id = prepareResumeTarget(plan, Project(), out);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_NE(*id, kFixtureID);
  EXPECT_EQ(out.str(), "\nReconstructed Claude Code session into Claude Code as " + ShortID(*id) + ".\n");

  const fs::path file = StoreFolder() / (*id + ".jsonl");
  EXPECT_EQ(Mode(file), 0644);
  EXPECT_FALSE(HasTempFile(StoreFolder()));
  std::string text = testing::ReadFile(file);
  EXPECT_NE(text.find("\"vellumarkSourceSessionId\":\"" + std::string(kFixtureID) + "\""), std::string::npos);
  auto back = claude->GetAgentChatSession(Project(), *id, false);
  ASSERT_TRUE(back.ok() && *back && (*back)->SessionData) << (back.ok() ? "no session" : back.error().Text());
  EXPECT_FALSE((*back)->SessionData->Exchanges->empty());

  auto events = Events("ext_resume_reconstructed");
  ASSERT_EQ(events.size(), 1u);
  for (const char* prop : {"\"outcome\":\"success\"", "\"source\":\"local\"", "\"from_agent\":\"claude-desktop\"",
                           "\"to_agent\":\"claude\""}) {
    EXPECT_NE(events[0].find(prop), std::string::npos) << prop;
  }
}

TEST_F(ResumeTest, CrossAgentOutcomes) {
  PlaceFixture();
  testing::TempDir target_store;
  auto ok_session = [](std::string id, std::string file, std::string content) {
    return [=](const spi::schema::SessionData&, const spi::ReconstructOptions&) -> core::Result<spi::ReconstructedSession> {
      return spi::ReconstructedSession{id, file, content};
    };
  };
  const std::string new_id = "7d1c4b2e-0000-4000-8000-000000000001";
  struct Case {
    std::string name;
    std::string to_id, to_name;
    std::function<core::Result<spi::ReconstructedSession>(const spi::schema::SessionData&,
                                                          const spi::ReconstructOptions&)>
        reconstruct;
    std::string err;          // error text (prefix); empty: success
    bool validation = false;  // the error is a ValidationError
    std::string out;          // notices on success
    std::string outcome;      // the reconstruction event's outcome
  } cases[] = {
      {"success", "fake", "Fake Agent", ok_session(new_id, "new.jsonl", "{}\n"), "", false,
       "\nReconstructed Claude Code session into Fake Agent as 7d1c4...00001.\n", "success"},
      {"editor note", "copilotide-vscodium", "VSCodium Copilot IDE", ok_session(new_id, "c.json", "{}"), "", false,
       "\nReconstructed Claude Code session into VSCodium Copilot IDE as 7d1c4...00001.\n\nNote: if VSCodium was "
       "running during the import, fully quit and reopen it to see the session.\n",
       "success"},
      {"cursor note", "cursoride", "Cursor IDE", ok_session(new_id, "c.json", "{}"), "", false,
       "\nReconstructed Claude Code session into Cursor IDE as 7d1c4...00001.\n\nNote: only Cursor 3 is supported. "
       "Restart Cursor to see the imported session in the Agent sidebar.\n",
       "success"},
      {"empty name", "fake", "Fake Agent", ok_session(new_id, "", "x"),
       "failed to reconstruct session for Fake Agent: invalid session file name \"\"", false, "", "error"},
      {"unsupported", "fake", "Fake Agent", nullptr,
       "Fake Agent can't be a cross-agent resume target — it has no native session serializer. Choose a different "
       "target agent, or resume the session in Claude Code itself",
       true, "", "unsupported"},
      {"wrapped unsupported", "fake", "Fake Agent",
       [](const spi::schema::SessionData&, const spi::ReconstructOptions&) -> core::Result<spi::ReconstructedSession> {
         return spi::ErrReconstructionNotSupported().Wrap("building");
       },
       "Fake Agent can't be a cross-agent resume target", true, "", "unsupported"},
      {"escaping name", "fake", "Fake Agent", ok_session(new_id, "../escape.jsonl", "x"),
       "failed to reconstruct session for Fake Agent: invalid session file name \"../escape.jsonl\"", false, "",
       "error"},
      {"option-like ID", "fake", "Fake Agent", ok_session("--dangerously-skip-permissions", "d.jsonl", "x"),
       "failed to reconstruct session for Fake Agent: invalid session ID \"--dangerously-skip-permissions\"", false,
       "", "error"},
      {"provider failure", "fake", "Fake Agent",
       [](const spi::schema::SessionData&, const spi::ReconstructOptions&) -> core::Result<spi::ReconstructedSession> {
         return core::Error::New("disk on fire");
       },
       "failed to reconstruct session for Fake Agent: disk on fire", false, "", "error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.ClearRequests();
    fs::remove_all(target_store.path() / "s");
    auto target = std::make_shared<FakeProvider>(c.to_name);
    target->native_dir = (target_store.path() / "s").string();
    target->reconstruct = c.reconstruct;
    resumePlan plan{claude, "claude", kFixtureID, Project(), "", target, c.to_id, false, kProjectID};
    std::ostringstream out;
    auto id = prepareResumeTarget(plan, Project(), out);
    ASSERT_EQ(target->seen_options.size(), 1u);
    EXPECT_EQ(target->seen_options[0].WorkspaceRoot, Project());
    EXPECT_EQ(target->seen_options[0].MigrationNote, "Resumed from a Claude Code session via Vellumark.");
    if (c.err.empty()) {
      ASSERT_TRUE(id.ok()) << id.error().Text();
      EXPECT_EQ(*id, new_id);
      EXPECT_EQ(out.str(), c.out);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Text().substr(0, c.err.size()), c.err);
      EXPECT_EQ(IsUserError(id.error()), c.validation);
      // Nothing is placed when the target's answer is refused.
      EXPECT_TRUE(Names(target_store.path() / "s").empty());
      EXPECT_FALSE(fs::exists(target_store.path() / "escape.jsonl"));
    }
    auto events = Events("ext_resume_reconstructed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("\"outcome\":\"" + c.outcome + "\""), std::string::npos) << events[0];
  }
}

TEST_F(ResumeTest, EmptyContentPlacesAnEmptyFileWithoutWaiting) {
  PlaceFixture();
  testing::TempDir target_store;
  auto target = std::make_shared<FakeProvider>("Editor Agent");
  target->native_dir = (target_store.path() / "ws").string();
  target->reconstruct = [](const spi::schema::SessionData&, const spi::ReconstructOptions&)
      -> core::Result<spi::ReconstructedSession> {
    return spi::ReconstructedSession{"abc-123", "abc-123.marker", ""};
  };
  resumePlan plan{claude, "claude", kFixtureID, Project(), "", target, "editor", false, kProjectID};
  std::ostringstream out;
  auto id = prepareResumeTarget(plan, Project(), out);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, "abc-123");
  EXPECT_EQ(fs::file_size(target_store.path() / "ws/abc-123.marker"), 0u);
}

// Stores with one directory per session map the reconstructed file name to
// "<session id>/<file>"; anything else in that position is refused.
TEST_F(ResumeTest, SessionDirectoryLayouts) {
  PlaceFixture();
  testing::TempDir target_store;
  const std::string id = "7d1c4b2e-0000-4000-8000-000000000002";
  const std::string store = fs::canonical(target_store.path()).string() + "/state";
  struct Case {
    std::string name;
    std::string path;  // NativeSessionPath's answer
    std::string err;   // empty: written there
  } cases[] = {
      {"own directory", store + "/" + id + "/events.jsonl", ""},
      {"database in its directory", store + "/" + id + "/store.db", ""},
      {"another session's directory", store + "/8d1c4b2e-0000-4000-8000-000000000003/events.jsonl",
       "does not end in the session's file name or in its own session directory"},
      {"deeper directory", store + "/" + id + "/nested/events.jsonl",
       "does not end in the session's file name or in its own session directory"},
      {"climbs out", store + "/" + id + "/../../escape/" + id + "/events.jsonl", "is not a clean absolute path"},
      {"relative", "state/" + id + "/events.jsonl", "is not a clean absolute path"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    auto target = std::make_shared<FakeProvider>("Dir Agent");
    target->native_path = [&](const std::string& file) {
      EXPECT_EQ(file, id + ".jsonl");
      return c.path;
    };
    target->reconstruct = [&](const spi::schema::SessionData&, const spi::ReconstructOptions&)
        -> core::Result<spi::ReconstructedSession> { return spi::ReconstructedSession{id, id + ".jsonl", "{}\n"}; };
    resumePlan plan{claude, "claude", kFixtureID, Project(), "", target, "dir", false, kProjectID};
    std::ostringstream out;
    auto got = prepareResumeTarget(plan, Project(), out);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(testing::ReadFile(c.path), "{}\n");
      EXPECT_EQ(Mode(c.path), 0644);
      EXPECT_FALSE(HasTempFile(fs::path(c.path).parent_path()));
      // A second reconstruction under the same ID never replaces the file.
      testing::WriteFile(c.path, "mine\n");
      EXPECT_FALSE(prepareResumeTarget(plan, Project(), out).ok());
      EXPECT_EQ(testing::ReadFile(c.path), "mine\n");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Text().find(c.err), std::string::npos) << got.error().Text();
      EXPECT_FALSE(fs::exists(store));
      EXPECT_FALSE(fs::exists(target_store.path() / "escape"));
    }
  }
}

TEST_F(ResumeTest, SourceWithoutDataIsRefused) {
  // The index names a session the store no longer holds.
  fs::create_directories(StoreFolder());
  auto target = std::make_shared<FakeProvider>("Fake Agent");
  const std::string gone = "11111111-2222-3333-4444-555555555555";
  resumePlan plan{claude, "claude", gone, "", "", target, "fake", false, kProjectID};
  std::ostringstream out;
  auto id = prepareResumeTarget(plan, Project(), out);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Text(), "source session " + gone + " has no data to reconstruct");
  EXPECT_TRUE(target->seen_options.empty());
}

TEST_F(ResumeTest, CloudReconstruction) {
  LogIn();
  const std::string doc = FixtureSessionData();
  ASSERT_NE(doc.find("\"schemaVersion\":\"1.0\""), std::string::npos) << doc.substr(0, 200);
  auto with_version = [&](const std::string& v) {
    std::string d = doc;
    d.replace(d.find("\"schemaVersion\":\"1.0\""), 21, "\"schemaVersion\":\"" + v + "\"");
    return d;
  };
  struct Case {
    std::string name;
    std::string session_data;  // empty: the cloud has no such session
    std::string err;           // prefix; empty: success
    bool validation;
    std::string outcome;
  } cases[] = {
      {"current", doc, "", false, "success"},
      {"short version", with_version("1"), "", false, "success"},
      {"minor newer", with_version("1.1"), "Resuming this session requires an updated Vellumark CLI.", true,
       "schema_too_new"},
      {"major newer", with_version("2.0"), "Resuming this session requires an updated Vellumark CLI.", true,
       "schema_too_new"},
      {"missing", "", "failed to fetch session from cloud: session data not found in cloud", false, "error"},
      {"not a document", "[1, 2", "failed to parse cloud session data: ", false, "error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = fmt::format("aaaaaaaa-0000-4000-8000-{:012d}", ++n);
    if (!c.session_data.empty()) PutCloudSession(kProjectID, sid, "Claude Code", c.session_data);
    srv.ClearRequests();
    fs::remove_all(StoreFolder());
    // The session is the target agent's own: a cloud plan is rebuilt all the same.
    resumePlan plan{claude, "claude", sid, "", "", claude, "claude", true, kProjectID};
    std::ostringstream out;
    auto id = prepareResumeTarget(plan, Project(), out);
    const std::string fetch = "\nFetching Claude Code session aaaaa..." + sid.substr(sid.size() - 5) +
                              " from Vellumark Cloud...\n";
    if (c.err.empty()) {
      ASSERT_TRUE(id.ok()) << id.error().Text();
      EXPECT_NE(*id, sid);
      EXPECT_EQ(out.str(), fetch + "Reconstructed cloud Claude Code session into Claude Code as " + ShortID(*id) + ".\n");
      auto back = claude->GetAgentChatSession(Project(), *id, false);
      ASSERT_TRUE(back.ok() && *back) << (back.ok() ? "no session" : back.error().Text());
      EXPECT_NE(testing::ReadFile(StoreFolder() / (*id + ".jsonl")).find("another machine"), std::string::npos);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Text().substr(0, c.err.size()), c.err);
      EXPECT_EQ(IsUserError(id.error()), c.validation);
      EXPECT_EQ(out.str(), fetch);
      EXPECT_TRUE(Names(StoreFolder()).empty());
    }
    auto get = srv.Requests("GET", "/api/v1/projects/" + std::string(kProjectID) + "/sessions/" + sid);
    ASSERT_EQ(get.size(), 1u);
    EXPECT_NE(get[0].Header("Accept").find("application/vnd.vellumark.session-data+json"), std::string::npos);
    auto events = Events("ext_resume_reconstructed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("\"outcome\":\"" + c.outcome + "\""), std::string::npos) << events[0];
    EXPECT_NE(events[0].find("\"source\":\"cloud\""), std::string::npos);
  }
}

}  // namespace
}  // namespace vellumark::cmd::resumetest
