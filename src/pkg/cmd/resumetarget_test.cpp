// Preparing a resume target: native resume, reconstruction from a real
// Claude Code transcript and from the cloud stand-in, the atomic write of
// the reconstructed file and the wait until it can be read.
#include "pkg/cmd/resumetarget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "pkg/cmd/resume_testutil_test.h"
#include "pkg/cmd/state.h"
#include "pkg/spi/registrar.h"

namespace vellumark::cmd::resumetest {
namespace {

// Masks st_mode down to the nine permission bits, so that callers can compare the result with
// literals such as 0644. The file type bits would otherwise make every such comparison fail.
int Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Names of the files in dir (none when it does not exist).
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code form of the iterator turns a missing directory into an end iterator instead of
  // an exception, so the loop runs zero times and callers get an empty list.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorting lets tests compare the result with a literal list,
  // which must then be sorted too.
  std::sort(out.begin(), out.end());
  return out;
}

// A refusal meant for the user, not one wrapped into another failure.
bool IsUserError(const core::Error& e) {
  // Finding a ValidationError is not enough: its message must be the whole text. A prefix such as
  // "failed to reconstruct session for ..." added around it makes the texts differ, and the error
  // no longer counts as the user's.
  auto* v = e.As<core::ValidationError>();
  return v && v->message == e.Text();
}

bool HasTempFile(const fs::path& dir) {
  for (const auto& n : Names(dir)) {
    // rfind with start position 0 can match at the beginning only, which makes this a prefix test.
    // A name such as "notes.tmp" is therefore not taken for a temporary file of the writer.
    if (n.rfind(".resume-", 0) == 0) return true;
  }
  return false;
}

TEST(SchemaVersionTest, Compare) {
  // The first differing part decides: "0.9" is below "1.0" although 9 is above 0. Missing parts
  // are 0, so "1" equals "1.0". Spaces around a part are ignored (" 1 . 2 " is read as 1.2) and a
  // sign is accepted, so "1.-1" falls below "1.0". "1.99999999999" has to equal "1.0": a part too
  // large to be read counts as 0, not as a huge number.
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1", "1.0", 0},     {"1.0", "1.0", 0},  {"1.0.1", "1.0", 1}, {"1.1", "1.0", 1},  {"2.0", "1.0", 1},
      {"0.9", "1.0", -1},  {"", "1.0", -1},    {"abc", "0", 0},     {" 1 . 2 ", "1.1", 1}, {"1.x", "1.0", 0},
      {"1.+1", "1.0", 1},  {"1.-1", "1.0", -1}, {"1.99999999999", "1.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareSchemaVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_FALSE(SchemaVersionNewer("1.0"));
  EXPECT_FALSE(SchemaVersionNewer(""));
  EXPECT_TRUE(SchemaVersionNewer("1.1"));
}

TEST(WriteReconstructedSessionTest, PlacesFileAtomically) {
  testing::TempDir tmp;
  ::umask(022);
  // Neither "store" nor "deep" exists yet, so the write has to create both levels; the modes of
  // both are checked below.
  const fs::path dir = tmp.path() / "store" / "deep";
  const fs::path target = dir / "s.jsonl";
  ASSERT_FALSE(WriteReconstructedSession(target.string(), "line one\nline two\n"));
  EXPECT_EQ(testing::ReadFile(target), "line one\nline two\n");
  // The expected modes rest on the umask of 022 set above, which is process-wide state: 0666 less
  // 022 gives 0644 for the file, and 0777 less 022 gives 0755 for the directories. A file left
  // with the private mode usual for temporary files would fail here.
  EXPECT_EQ(Mode(target), 0644);
  EXPECT_EQ(Mode(dir), 0755);
  EXPECT_EQ(Mode(tmp.path() / "store"), 0755);
  EXPECT_FALSE(HasTempFile(dir));

  // Empty content still places a file.
  ASSERT_FALSE(WriteReconstructedSession((dir / "empty.jsonl").string(), ""));
  EXPECT_EQ(fs::file_size(dir / "empty.jsonl"), 0u);

  // A file already there is the user's: it is never replaced.
  auto e = WriteReconstructedSession(target.string(), "other");
  ASSERT_TRUE(e);
  // The failure comes at the last step, the move into place, when the new content has already been
  // written to a temporary file. That is why the checks after it look at both the old content and
  // the cleanup.
  EXPECT_NE(e.Text().find("failed to move session file into place: "), std::string::npos) << e.Text();
  EXPECT_EQ(testing::ReadFile(target), "line one\nline two\n");
  EXPECT_FALSE(HasTempFile(dir));

  // A directory that cannot be made.
  testing::WriteFile(tmp.path() / "plain", "x");
  // The parent of the target is a regular file, so creating the directory fails whatever rights
  // the test runs with. A directory made read-only would not stop a test that runs as root.
  e = WriteReconstructedSession((tmp.path() / "plain" / "s.jsonl").string(), "x");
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
    // The reason is compared as a substring, since the text for a missing file comes from the
    // system error and may carry more around it.
    auto [ok, why] = SessionFileReadable((tmp.path() / c.name).string());
    EXPECT_EQ(ok, c.readable) << c.name;
    EXPECT_NE(why.Text().find(c.reason), std::string::npos) << c.name << ": " << why.Text();
  }

  // A file that stays empty: the last check's reason ends the message.
  const std::string empty = (tmp.path() / "empty").string();
  // With a poll every 50 ms, a limit of 120 ms leaves room for more than one check before the wait
  // gives up. The message repeats the limit as it was passed in and ends with what the last check
  // found.
  auto e = WaitForSessionFileVisible(empty, std::chrono::milliseconds(120));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "session file \"" + empty +
                          "\" did not become readable within 120ms (the target filesystem may lack close-to-open "
                          "coherence): session file is empty");

  // One that fills while the wait runs.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testing::WriteFile(tmp.path() / "later", "x");
  });
  // The ten seconds are an upper bound, not the running time: the wait returns at the first
  // successful check. The check is an EXPECT so that a failure still reaches the join below;
  // destroying a thread that has not been joined ends the whole process.
  EXPECT_FALSE(WaitForSessionFileVisible((tmp.path() / "later").string(), std::chrono::seconds(10)));
  writer.join();
}

TEST_F(ResumeTest, SameAgentResumesInPlace) {
  PlaceFixture();
  // Source and target carry the same registry ID, "claude", and the cloud flag is false. This
  // combination selects the native resume, where the session ID is handed back unchanged and
  // nothing is rebuilt.
  ResumePlan plan{claude, "claude", kFixtureID, Project(), "", claude, "claude", false, kProjectID};
  std::ostringstream out;
  auto id = PrepareResumeTarget(plan, Project(), out);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, kFixtureID);
  // Notices shorten a session ID to its first five and last five characters with three dots
  // between them.
  EXPECT_EQ(out.str(), "\nResuming Claude Code session 06090...596d2 in place...\n");
  // The store must still hold the original transcript and nothing else; a copy beside it would
  // mean that the session was rebuilt.
  EXPECT_EQ(Names(StoreFolder()), std::vector<std::string>{std::string(kFixtureID) + ".jsonl"});
  EXPECT_TRUE(Events("ext_resume_reconstructed").empty());
}

TEST_F(ResumeTest, UnsafeSessionIDNeverReachesTheAgent) {
  // A native resume passes the ID on to the agent, so it is validated on this road as well, not
  // just after a reconstruction. An ID starting with a dash could be read as a command line
  // option, and one with ".." could lead out of the store.
  for (const char* bad : {"-rf", "--resume", "../../etc/passwd", ""}) {
    ResumePlan plan{claude, "claude", bad, "", "", claude, "claude", false, kProjectID};
    std::ostringstream out;
    auto id = PrepareResumeTarget(plan, Project(), out);
    ASSERT_FALSE(id.ok()) << bad;
    EXPECT_TRUE(IsUserError(id.error())) << id.error().Text();
    EXPECT_EQ(out.str(), "");
  }
}

// Claude Code into Claude Code under another registry ID: the source is read
// from its real transcript and rebuilt as a new transcript beside it.
TEST_F(ResumeTest, CrossAgentReconstruction) {
  PlaceFixture();
  // Both sides share one provider object and differ in the registry ID alone ("claude-desktop" and
  // "claude"). It is the ID that decides between native resume and reconstruction, not the
  // provider.
  ResumePlan plan{claude, "claude-desktop", kFixtureID, Project(), "", claude, "claude", false, kProjectID};
  std::ostringstream out;
  auto id = PrepareResumeTarget(plan, Project(), out);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  // The rebuilt transcript goes into the same folder as its source, so it needs an ID of its own:
  // under the old one it would meet the source file, which the writer refuses to replace.
  EXPECT_NE(*id, kFixtureID);
  EXPECT_EQ(out.str(), "\nReconstructed Claude Code session into Claude Code as " + ShortID(*id) + ".\n");

  const fs::path file = StoreFolder() / (*id + ".jsonl");
  EXPECT_EQ(Mode(file), 0644);
  EXPECT_FALSE(HasTempFile(StoreFolder()));
  std::string text = testing::ReadFile(file);
  // The new transcript records the ID of the session it was built from, which keeps the link
  // between the two although their IDs differ.
  EXPECT_NE(text.find("\"vellumarkSourceSessionId\":\"" + std::string(kFixtureID) + "\""), std::string::npos);
  // Reading the new session through the provider's own reader shows that the file is a transcript
  // the agent's format accepts, which a comparison of text could not show. The assertion tests
  // ok() and the pointer before it goes further, as the next line dereferences both.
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
  // The returned function captures by value, because it is stored in the table and called long
  // after the arguments of this call are gone.
  auto ok_session = [](std::string id, std::string file, std::string content) {
    return [=](const spi::schema::SessionData&, const spi::ReconstructOptions&) -> core::Result<spi::ReconstructedSession> {
      return spi::ReconstructedSession{id, file, content};
    };
  };
  const std::string new_id = "7d1c4b2e-0000-4000-8000-000000000001";
  struct Case {
    std::string name;
    std::string to_id, to_name;
    // The "unsupported" row leaves this null, so the fake has no way to rebuild a session. It must
    // end in the same refusal as the row whose provider returns the not-supported error itself.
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
         // The added context must not hide the kind of the error. The refusal has to be recognised
         // through the wrapping, and its text replaces "building" instead of being appended to it.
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
         // An ordinary provider error keeps its text behind a prefix naming the target. It is not
         // a ValidationError, as the user can't cure it by choosing differently on the command
         // line.
         return core::Error::New("disk on fire");
       },
       "failed to reconstruct session for Fake Agent: disk on fire", false, "", "error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping what the server has recorded so far keeps the events of earlier rows out of the
    // count of one at the end of the loop.
    srv.ClearRequests();
    // The rows share one target directory and some share a file name. Without this removal the
    // "c.json" placed by "editor note" would make "cursor note" fail, as an existing file is never
    // replaced.
    fs::remove_all(target_store.path() / "s");
    auto target = std::make_shared<FakeProvider>(c.to_name);
    target->native_dir = (target_store.path() / "s").string();
    target->reconstruct = c.reconstruct;
    ResumePlan plan{claude, "claude", kFixtureID, Project(), "", target, c.to_id, false, kProjectID};
    std::ostringstream out;
    auto id = PrepareResumeTarget(plan, Project(), out);
    // The provider is new in each row, so a size of 1 means that it was asked exactly once, in the
    // failing rows too. The assertion also guards the two element accesses below.
    ASSERT_EQ(target->seen_options.size(), 1u);
    EXPECT_EQ(target->seen_options[0].WorkspaceRoot, Project());
    EXPECT_EQ(target->seen_options[0].MigrationNote, "Resumed from a Claude Code session via Vellumark.");
    if (c.err.empty()) {
      ASSERT_TRUE(id.ok()) << id.error().Text();
      EXPECT_EQ(*id, new_id);
      EXPECT_EQ(out.str(), c.out);
    } else {
      ASSERT_FALSE(id.ok());
      // Cutting the actual text to the length of the expected one makes this a prefix comparison,
      // so a row may give just the start of a long message.
      EXPECT_EQ(id.error().Text().substr(0, c.err.size()), c.err);
      EXPECT_EQ(IsUserError(id.error()), c.validation);
      // Nothing is placed when the target's answer is refused.
      EXPECT_TRUE(Names(target_store.path() / "s").empty());
      // The target store is the directory "s", so "../escape.jsonl" joined to it would land here,
      // one level up. Checking "s" alone would miss such a file.
      EXPECT_FALSE(fs::exists(target_store.path() / "escape.jsonl"));
    }
    auto events = Events("ext_resume_reconstructed");
    // Failures are reported as well as successes, and exactly once per attempt; the outcome tells
    // them apart.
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
    // The readability check counts an empty file as not readable, so waiting for this one would
    // use up the whole ten seconds and then fail. Empty content therefore has to skip the wait.
    // The ID also shows that a session ID need not be a UUID.
    return spi::ReconstructedSession{"abc-123", "abc-123.marker", ""};
  };
  ResumePlan plan{claude, "claude", kFixtureID, Project(), "", target, "editor", false, kProjectID};
  std::ostringstream out;
  auto id = PrepareResumeTarget(plan, Project(), out);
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
  // canonical gives an absolute path without links or dot parts. The rows built on it are then
  // clean paths except for what a row adds itself, so a refusal can't be caused by the temporary
  // directory's own path.
  const std::string store = fs::canonical(target_store.path()).string() + "/state";
  struct Case {
    std::string name;
    // The "climbs out" row ends in the right "<session id>/events.jsonl", so a check of the ending
    // alone would let it pass; the test for a clean path has to catch it. The "another session's
    // directory" row is the reverse: a clean path with a well-formed ID that belongs to a
    // different session.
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
    // The store is removed before each row, so that its absence after a refusal proves that this
    // row created nothing.
    fs::remove_all(store);
    auto target = std::make_shared<FakeProvider>("Dir Agent");
    // The provider is given the reconstructed file name and may answer with a different one: here
    // "<id>.jsonl" becomes "<id>/events.jsonl". The answer, not the name, decides where the file
    // goes.
    target->native_path = [&](const std::string& file) {
      EXPECT_EQ(file, id + ".jsonl");
      return c.path;
    };
    target->reconstruct = [&](const spi::schema::SessionData&, const spi::ReconstructOptions&)
        -> core::Result<spi::ReconstructedSession> { return spi::ReconstructedSession{id, id + ".jsonl", "{}\n"}; };
    ResumePlan plan{claude, "claude", kFixtureID, Project(), "", target, "dir", false, kProjectID};
    std::ostringstream out;
    auto got = PrepareResumeTarget(plan, Project(), out);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(testing::ReadFile(c.path), "{}\n");
      EXPECT_EQ(Mode(c.path), 0644);
      EXPECT_FALSE(HasTempFile(fs::path(c.path).parent_path()));
      // A second reconstruction under the same ID never replaces the file.
      testing::WriteFile(c.path, "mine\n");
      // The second run rebuilds under the same ID and so aims at the same path, which now holds
      // other content. The run has to fail as a whole, not report success with the old file in
      // place.
      EXPECT_FALSE(PrepareResumeTarget(plan, Project(), out).ok());
      EXPECT_EQ(testing::ReadFile(c.path), "mine\n");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Text().find(c.err), std::string::npos) << got.error().Text();
      // Not even the directory may exist, so the path has to be checked before any directory is
      // created for it.
      EXPECT_FALSE(fs::exists(store));
      // From "state/<id>", the two ".." steps of the "climbs out" row lead to the temporary
      // directory itself, so its "escape" folder would appear here, beside the store.
      EXPECT_FALSE(fs::exists(target_store.path() / "escape"));
    }
  }
}

TEST_F(ResumeTest, SourceWithoutDataIsRefused) {
  // The index names a session the store no longer holds.
  fs::create_directories(StoreFolder());
  auto target = std::make_shared<FakeProvider>("Fake Agent");
  const std::string gone = "11111111-2222-3333-4444-555555555555";
  ResumePlan plan{claude, "claude", gone, "", "", target, "fake", false, kProjectID};
  std::ostringstream out;
  auto id = PrepareResumeTarget(plan, Project(), out);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Text(), "source session " + gone + " has no data to reconstruct");
  // The source is loaded before the target provider is involved: without data there is nothing to
  // ask it for.
  EXPECT_TRUE(target->seen_options.empty());
}

TEST_F(ResumeTest, CloudReconstruction) {
  LogIn();
  const std::string doc = FixtureSessionData();
  // with_version below searches for this exact text and replaces it. If it were absent, the
  // position would be npos and replace would throw, so its presence is asserted first.
  ASSERT_NE(doc.find("\"schemaVersion\":\"1.0\""), std::string::npos) << doc.substr(0, 200);
  auto with_version = [&](const std::string& v) {
    std::string d = doc;
    // 21 is the length of the replaced text: 15 characters for the quoted key, one for the colon
    // and five for the quoted "1.0".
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
    // Padding to twelve digits gives the last group of the UUID its full length: the first row
    // gets "000000000001". A separate ID per row also keeps the "missing" row from finding a
    // session stored by an earlier one.
    const std::string sid = fmt::format("aaaaaaaa-0000-4000-8000-{:012d}", ++n);
    if (!c.session_data.empty()) PutCloudSession(kProjectID, sid, "Claude Code", c.session_data);
    srv.ClearRequests();
    // An empty start lets the failing rows prove that nothing was placed, even after successful
    // rows have written into the same folder.
    fs::remove_all(StoreFolder());
    // The session is the target agent's own: a cloud plan is rebuilt all the same.
    ResumePlan plan{claude, "claude", sid, "", "", claude, "claude", true, kProjectID};
    std::ostringstream out;
    auto id = PrepareResumeTarget(plan, Project(), out);
    // This notice is expected in the failing rows too, since it is printed before the request is
    // made. What went wrong becomes known only after it: the session is absent, can't be parsed or
    // has a newer schema.
    const std::string fetch = "\nFetching Claude Code session aaaaa..." + sid.substr(sid.size() - 5) +
                              " from Vellumark Cloud...\n";
    if (c.err.empty()) {
      ASSERT_TRUE(id.ok()) << id.error().Text();
      EXPECT_NE(*id, sid);
      EXPECT_EQ(out.str(), fetch + "Reconstructed cloud Claude Code session into Claude Code as " + ShortID(*id) + ".\n");
      auto back = claude->GetAgentChatSession(Project(), *id, false);
      ASSERT_TRUE(back.ok() && *back) << (back.ok() ? "no session" : back.error().Text());
      // The rebuilt transcript has to mention another machine, words that the note of a local
      // reconstruction, "Resumed from a Claude Code session via Vellumark.", does not contain.
      EXPECT_NE(testing::ReadFile(StoreFolder() / (*id + ".jsonl")).find("another machine"), std::string::npos);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Text().substr(0, c.err.size()), c.err);
      // A schema that is too new is the user's to solve by updating, so its message stands alone.
      // A failed fetch or parse is wrapped with a prefix instead. A newer minor version is refused
      // like a major one: "1.1" is above the supported "1.0".
      EXPECT_EQ(IsUserError(id.error()), c.validation);
      EXPECT_EQ(out.str(), fetch);
      EXPECT_TRUE(Names(StoreFolder()).empty());
    }
    auto get = srv.Requests("GET", "/api/v1/projects/" + std::string(kProjectID) + "/sessions/" + sid);
    // One request per attempt: neither a missing session nor an unusable document leads to a
    // second fetch.
    ASSERT_EQ(get.size(), 1u);
    EXPECT_NE(get[0].Header("Accept").find("application/vnd.vellumark.session-data+json"), std::string::npos);
    auto events = Events("ext_resume_reconstructed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("\"outcome\":\"" + c.outcome + "\""), std::string::npos) << events[0];
    EXPECT_NE(events[0].find("\"source\":\"cloud\""), std::string::npos);
  }
}

// An agent that keeps an index of its sessions gets its entry only once the
// file is complete and in place; when the file cannot be placed, nothing is
// registered.
class IndexedProvider : public FakeProvider, public spi::ReconstructedSessionRegistrar {
 public:
  using FakeProvider::FakeProvider;
  // Has to be set before a session is reconstructed, since calling an empty std::function throws.
  // Keeping it replaceable lets a test look at the disk at the very moment of registration.
  std::function<core::Error(const spi::ReconstructedSession&)> registrar;
  core::Error RegisterReconstructedSession(const spi::ReconstructedSession& s) override { return registrar(s); }
};

TEST_F(ResumeTest, RegistrationFollowsTheCompleteFile) {
  PlaceFixture();
  const std::string id = "7d1c4b2e-0000-4000-8000-000000000004";
  const std::string content = "{\"kind\":0}\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> arrange;
    bool register_fails;
    std::string err;  // empty: success
    // Stays 0 where the file could not be placed, as an index entry would then name a file that is
    // missing or belongs to someone else. It is 1 where the registration itself fails, because
    // that comes after the file.
    int registrations;
  } cases[] = {
      {"placed", [](const fs::path&) {}, false, "", 1},
      {"directory cannot be made",
       [](const fs::path& dir) { testing::WriteFile(dir.parent_path() / "plain", "x"); }, false,
       "failed to create target session directory", 0},
      {"a file is already there", [&](const fs::path& dir) { testing::WriteFile(dir / (id + ".jsonl"), "mine"); },
       false, "failed to move session file into place", 0},
      {"registration fails", [](const fs::path&) {}, true, "index is locked", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir store;
    fs::path dir = store.path() / "ws" / "chatSessions";
    fs::create_directories(dir);
    c.arrange(dir);
    // The order matters here: arrange has put the regular file "plain" into "ws", and the target
    // is now moved below that file, where no directory can be made. native_dir is set from dir
    // afterwards and so takes the changed path.
    if (c.name == "directory cannot be made") dir = store.path() / "ws" / "plain" / "chatSessions";
    std::vector<std::string> seen;  // the file as each registration found it
    auto target = std::make_shared<IndexedProvider>("Editor Chat");
    target->native_dir = dir.string();
    target->reconstruct = [&](const spi::schema::SessionData&, const spi::ReconstructOptions&)
        -> core::Result<spi::ReconstructedSession> { return spi::ReconstructedSession{id, id + ".jsonl", content}; };
    target->registrar = [&](const spi::ReconstructedSession& s) {
      EXPECT_EQ(s.SessionID, id);
      std::error_code ec;
      seen.push_back(fs::exists(dir / (id + ".jsonl"), ec) ? testing::ReadFile(dir / (id + ".jsonl")) : "<none>");
      // A failed registration must reach the caller as a failed resume, although the file itself
      // is complete.
      return c.register_fails ? core::Error::New("index is locked") : core::Error();
    };
    ResumePlan plan{claude, "claude", kFixtureID, Project(), "", target, "editorchat", false, kProjectID};
    std::ostringstream out;
    auto got = PrepareResumeTarget(plan, Project(), out);
    EXPECT_EQ(static_cast<int>(seen.size()), c.registrations);
    // With no registrations the loop has nothing to check, so the count above has to be compared
    // separately.
    for (const auto& file : seen) EXPECT_EQ(file, content);
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Text().find(c.err), std::string::npos) << got.error().Text();
    }
    EXPECT_FALSE(HasTempFile(dir));
  }
}

// Temporary files of runs killed while writing are removed by the next
// write into the same store; a temporary file that a live writer holds is
// left alone.
TEST_F(ResumeTest, TempFilesOfKilledRunsAreRemovedByTheNextRun) {
  PlaceFixture();
  testing::TempDir tmp;
  const fs::path store = fs::canonical(tmp.path());
  const std::string id = "7d1c4b2e-0000-4000-8000-000000000005";
  struct Case {
    std::string name;
    std::string file_name;  // what the provider returns
    // In the flat layout this is the store itself. In the other it is one session's folder inside
    // the store "chats", and the file name then carries the folder as "<id>/store.db".
    fs::path target_dir;    // where this run writes
  } cases[] = {
      {"flat store", id + ".jsonl", store / "flat"},
      {"one directory per session", id + "/store.db", store / "chats" / id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Debris in this run's directory and, for the per-session layout, in
    // the directory of another session that never got its file.
    const fs::path other = c.target_dir.parent_path() / "8d1c4b2e-0000-4000-8000-000000000006";
    // Stands for a finished session: it holds a real file beside the debris, so a cleanup may take
    // the debris but must leave the folder.
    const fs::path kept = c.target_dir.parent_path() / "9d1c4b2e-0000-4000-8000-000000000007";
    fs::create_directories(c.target_dir);
    testing::WriteFile(c.target_dir / ".resume-AAAAAAAAAA.tmp", "partial");
    testing::WriteFile(other / ".resume-BBBBBBBBBB.tmp", "partial");
    testing::WriteFile(kept / "store.db", "a session");
    testing::WriteFile(kept / ".resume-CCCCCCCCCC.tmp", "partial");
    // Ends in ".tmp" like the debris but lacks the ".resume-" prefix, so it has to survive.
    testing::WriteFile(c.target_dir / "notes.tmp", "not ours");
    // A writer still at work holds its file's lock.
    testing::WriteFile(c.target_dir / ".resume-DDDDDDDDDD.tmp", "in progress");
    // A flock lock belongs to the open file, not to the process, so this descriptor blocks a lock
    // attempt through another one even within the test itself. That lets the test play the live
    // writer. O_CLOEXEC keeps child processes from inheriting the descriptor and with it the lock.
    const int busy = ::open((c.target_dir / ".resume-DDDDDDDDDD.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);

    auto target = std::make_shared<FakeProvider>("Store Agent");
    target->native_dir = c.target_dir.parent_path().string();
    // The provider's directory is the root of the store: the target directory itself when the file
    // name has no folder in it, otherwise its parent.
    if (c.file_name.find('/') == std::string::npos) target->native_dir = c.target_dir.string();
    target->reconstruct = [&](const spi::schema::SessionData&, const spi::ReconstructOptions&)
        -> core::Result<spi::ReconstructedSession> { return spi::ReconstructedSession{id, c.file_name, "x\n"}; };
    ResumePlan plan{claude, "claude", kFixtureID, Project(), "", target, "store", false, kProjectID};
    std::ostringstream out;
    // The busy descriptor has to stay open during this call, as closing it releases the lock and
    // would turn the file into debris. It is closed before the next assertion, which may leave the
    // test early.
    auto got = PrepareResumeTarget(plan, Project(), out);
    ::close(busy);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    const std::string placed = fs::path(c.file_name).filename().string();
    std::vector<std::string> want{".resume-DDDDDDDDDD.tmp", "notes.tmp", placed};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(c.target_dir), want);
    if (c.file_name.find('/') != std::string::npos) {
      EXPECT_EQ(Names(kept), (std::vector<std::string>{"store.db"}));
      // With its temporary file gone this folder is empty, and it is removed as well, so that no
      // session folder without a session stays behind.
      EXPECT_FALSE(fs::exists(other));  // held nothing but the debris
    } else {
      // Beside a flat store, directories are none of its sessions.
      EXPECT_EQ(Names(kept), (std::vector<std::string>{".resume-CCCCCCCCCC.tmp", "store.db"}));
      EXPECT_EQ(Names(other), (std::vector<std::string>{".resume-BBBBBBBBBB.tmp"}));
    }
  }
}

// A session directory made by a run that was killed before its file was in
// place is removed by the next reconstruction, as its record proves it was
// made by that run; nothing else goes with it.
TEST_F(ResumeTest, SessionDirectoriesOfKilledRunsAreRemoved) {
  PlaceFixture();
  testing::TempDir tmp;
  const fs::path store = fs::canonical(tmp.path()) / "chats";
  // The records live under the home directory and not in the agent's store, so a later run finds
  // the folders of a killed one without guessing from what the store looks like.
  const fs::path pending = env.home() / ".vellumark" / "pending";
  // Repeats the character eight times to form the first group, so id('a') begins with "aaaaaaaa".
  // The letters a to e are hex digits, which keeps the result a well-formed UUID.
  auto id = [](char c) { return std::string(8, c) + "-0000-4000-8000-000000000001"; };
  auto record = [](const fs::path& folder) { return "{\"folder\":\"" + folder.string() + "\"}"; };
  struct Case {
    const char* name;
    std::string record_name;
    // Two rows hold records that must not be acted on. One names the store itself, whose removal
    // would take all sessions with it. The other lacks its closing quote and brace, so it can't be
    // parsed, and its folder stays even though it is empty.
    std::string record;
    fs::path folder;
    std::vector<std::string> files;  // what the killed run left in it
    // Whether the folder must still exist after the run. A placed file outweighs the record: the
    // killed run had got far enough, and "store.db" is now a session.
    bool kept;
  } cases[] = {
      {"only a partial file", id('a'), record(store / id('a')), store / id('a'), {".resume-AAAAAAAAAA.tmp"}, false},
      {"nothing in it yet", id('b'), record(store / id('b')), store / id('b'), {}, false},
      {"its file was placed", id('c'), record(store / id('c')), store / id('c'), {"store.db"}, true},
      {"not a session directory", "d", record(store), store / id('d'), {"store.db"}, true},
      {"partly written", id('e'), "{\"folder\":\"" + (store / id('e')).string(), store / id('e'), {}, true},
  };
  // All the leftovers are set up before a single run, so one reconstruction has to settle them
  // together, and a bad record must not keep it from handling the others.
  for (const Case& c : cases) {
    fs::create_directories(c.folder);
    for (const auto& f : c.files) testing::WriteFile(c.folder / f, "x");
    testing::WriteFile(pending / ("resume-folder-" + c.record_name + ".json"), c.record);
  }
  const std::string fresh = "7d1c4b2e-0000-4000-8000-000000000009";
  auto target = std::make_shared<FakeProvider>("Dir Agent");
  target->native_dir = store.string();
  target->reconstruct = [&](const spi::schema::SessionData&, const spi::ReconstructOptions&)
      -> core::Result<spi::ReconstructedSession> {
    return spi::ReconstructedSession{fresh, fresh + "/store.db", "db"};
  };
  ResumePlan plan{claude, "claude", kFixtureID, Project(), "", target, "dir", false, kProjectID};
  std::ostringstream out;
  auto got = PrepareResumeTarget(plan, Project(), out);
  // Broken or unsuitable records from earlier runs must not make the user's own resume fail.
  ASSERT_TRUE(got.ok()) << got.error().Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(c.folder), c.kept);
  }
  // The new session lies in the same store as the removed folders, so this also shows that the
  // cleanup did not touch the folder of the current run.
  EXPECT_EQ(testing::ReadFile(store / fresh / "store.db"), "db");
  // Every record is settled, and this run's own went once its file was in
  // place (a partial one proves nothing: its folder stays).
  EXPECT_FALSE(fs::exists(pending));
}

}  // namespace
}  // namespace vellumark::cmd::resumetest
