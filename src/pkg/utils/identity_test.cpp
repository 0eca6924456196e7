/*
 * Exercises how a project is given a stable identity: the hash text of ComputeID, the name taken
 * from a remote URL, the JSON record, and the manager that stores it. The fixture tests lay out
 * real directories and hand-written .git folders, build a manager whose clock is pinned to one
 * moment, call EnsureProjectIdentity and read the file back. That call yields true when it wrote
 * the file and false when the stored record was kept, so several tests call it twice. Values
 * detected from the directory fill gaps in a stored record, whereas an explicit project path or
 * origin replaces what is stored.
 */
#include "pkg/utils/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/analytics/analytics.h"
#include "pkg/core/clock.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/kit/oserror.h"
#include "testing/httpstandin.h"
#include "testing/testenv.h"

namespace vellumark::utils {
namespace {

namespace fs = std::filesystem;
using vellumark::testing::ReadFile;
using vellumark::testing::TempDir;
using vellumark::testing::WriteFile;

// Lays down just enough for a directory to count as a repository with an origin, without running
// git: a config with the URL and a HEAD naming a branch. Calling it again on the same root writes
// the config anew, which is how a test moves the origin later.
void MakeRepo(const fs::path& root, const std::string& origin) {
  fs::create_directories(root / ".git");
  WriteFile(root / ".git" / "config", "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = " + origin + "\n");
  WriteFile(root / ".git" / "HEAD", "ref: refs/heads/main\n");
}

// GoogleTest builds a new fixture for each test, so directories and clock start afresh every time.
class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() : clock_(FixedTime()) {}
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  static core::SysTime FixedTime() {
    core::SysTime t;
    EXPECT_TRUE(encoding::ParseRFC3339("2025-01-02T03:04:05Z", t));
    return t;
  }
  // The manager is handed the address of clock_, so it must not outlive the fixture. The empty
  // second argument leaves the storage directory at its default, <root>/.vellumark, and an empty
  // project_path or git_origin means no override.
  ProjectIdentityManager Manager(const fs::path& root, std::string_view project_path = {},
                                 std::string git_origin = {}) {
    ProjectIdentityManager m(root.string(), "", project_path, std::move(git_origin));
    m.SetClock(&clock_);
    return m;
  }
  vellumark::testing::TestEnv env_;
  core::FakeClock clock_;
};

// The ID is the first 16 hex digits of the SHA-256 of the text, in groups of four. SHA-256 of
// "abc" begins ba7816bf8f01cfea, and 16 digits plus 3 dashes give the length of 19, which the
// empty input must also reach.
TEST(ComputeIDTest, Format) {
  EXPECT_EQ(ComputeID("abc"), "ba78-16bf-8f01-cfea");
  EXPECT_EQ(ComputeID("").size(), 19u);
}

// The name is the last path segment without ".git". Forms that are not recognised give an empty
// name rather than a guess: an ssh URL with a port, a trailing slash, a local path and an empty
// string.
TEST(RepoNameTest, Table) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"git@github.com:team/app.git", "app"},
      {"git@github.com:app", "app"},
      {"https://github.com/team/app.git", "app"},
      {"http://h/x/y", "y"},
      {"git://h/x/repo.git", "repo"},
      {"git+ssh://git@h/team/tool.git", "tool"},
      {"github.com/team/app", "app"},
      {"ssh://git@github.com:2222/team/app.git", ""},
      {"https://github.com/team/app/", ""},
      {"/srv/repo", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RepoNameFromRemoteURL(c.url), c.want) << c.url;
}

TEST(ProjectIdentityCodecTest, EncodeAndDecode) {
  ProjectIdentity id{"aaaa-bbbb-cccc-dddd", "2025-01-02T03:04:05Z", "", "", ""};
  EXPECT_EQ(EncodeProjectIdentity(id),
            "{\n  \"workspace_id\": \"aaaa-bbbb-cccc-dddd\",\n  \"workspace_id_at\": \"2025-01-02T03:04:05Z\"\n}");
  id.GitID = "1111-2222-3333-4444";
  id.GitIDAt = "2025-01-03T00:00:00Z";
  id.ProjectName = "a<b>";
  std::string text = EncodeProjectIdentity(id);
  EXPECT_EQ(text,
            "{\n  \"workspace_id\": \"aaaa-bbbb-cccc-dddd\",\n  \"workspace_id_at\": \"2025-01-02T03:04:05Z\",\n"
            "  \"git_id\": \"1111-2222-3333-4444\",\n  \"git_id_at\": \"2025-01-03T00:00:00Z\",\n"
            "  \"project_name\": \"a\\u003cb\\u003e\"\n}");
  auto back = DecodeProjectIdentity(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, id);

  // Decoding is lenient about trailing commas, in arrays as well as objects, and about unknown
  // keys, since people may edit the file by hand. It stays strict about types and structure: a
  // numeric workspace_id or an unclosed object fails.
  auto trailing = DecodeProjectIdentity("{\"workspace_id\": \"w\",\n \"extra\": [1, 2, ],\n}\n");
  ASSERT_TRUE(trailing.ok()) << trailing.error().Text();
  EXPECT_EQ(trailing->WorkspaceID, "w");
  EXPECT_FALSE(DecodeProjectIdentity("{\"workspace_id\": 5}").ok());
  EXPECT_FALSE(DecodeProjectIdentity("{").ok());
}

// Without a repository the workspace ID is the hash of the directory path and the name is the last
// path component. No git fields appear in the file.
TEST_F(IdentityTest, FreshProjectOutsideGit) {
  fs::path proj = env_.project() / "myproj";
  fs::create_directories(proj);
  auto m = Manager(proj);
  auto wrote = m.EnsureProjectIdentity();
  ASSERT_TRUE(wrote.ok()) << wrote.error().Text();
  EXPECT_TRUE(*wrote);
  std::string path = (proj / ".vellumark" / ".project.json").string();
  EXPECT_EQ(m.IdentityPath(), path);
  EXPECT_EQ(ReadFile(path), "{\n  \"workspace_id\": \"" + ComputeID(proj.string()) +
                                "\",\n  \"workspace_id_at\": \"2025-01-02T03:04:05Z\",\n  \"project_name\": \"myproj\"\n}");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask can only be read by setting it, so this call returns the mask in force when the file
  // was written and changes it to 022 at the same time. The expected mode is 0644 less the bits of
  // that earlier mask; with 077, for example, it would be 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));
  umask(022);
  ASSERT_EQ(stat((proj / ".vellumark").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The record is complete now, so a second call finds nothing to add and must report that it did
  // not write.
  auto again = m.EnsureProjectIdentity();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  // With no git ID stored, the project ID falls back to the workspace ID.
  EXPECT_EQ(*m.GetProjectID(), ComputeID(proj.string()));
}

// The scp-like and the https spelling of one remote are both reduced to "github.com/team/app"
// before hashing, so two clones agree on the git ID. Their workspace IDs differ because those hash
// the local paths.
TEST_F(IdentityTest, ClonesOfOneRepositoryShareGitID) {
  fs::path a = env_.project() / "a";
  fs::path b = env_.project() / "b";
  MakeRepo(a, "git@github.com:team/app.git");
  MakeRepo(b, "https://github.com/team/app.git");
  auto ma = Manager(a);
  auto mb = Manager(b);
  ASSERT_TRUE(ma.EnsureProjectIdentity().ok());
  ASSERT_TRUE(mb.EnsureProjectIdentity().ok());
  auto ia = ma.ReadProjectIdentity();
  auto ib = mb.ReadProjectIdentity();
  ASSERT_TRUE(ia.ok() && ib.ok());
  EXPECT_EQ(ia->GitID, ComputeID("github.com/team/app"));
  EXPECT_EQ(ia->GitID, ib->GitID);
  EXPECT_EQ(ia->GitIDAt, "2025-01-02T03:04:05Z");
  EXPECT_NE(ia->WorkspaceID, ib->WorkspaceID);
  EXPECT_EQ(ia->ProjectName, "app");
  // When both IDs are stored the git ID wins, which lets separate clones report the same project.
  EXPECT_EQ(*ma.GetProjectID(), ia->GitID);
}

// Detection climbs from a nested directory to the one holding .git, and hashes that root instead
// of the starting point. Commands run anywhere inside a repository therefore get one workspace ID.
TEST_F(IdentityTest, SubdirectoryUsesRepositoryRoot) {
  fs::path repo = env_.project() / "repo";
  MakeRepo(repo, "git@h:t/r.git");
  fs::create_directories(repo / "pkg" / "x");
  DetectedIdentity d = ResolveIdentity((repo / "pkg" / "x").string());
  EXPECT_EQ(d.Dir, repo.string());
  EXPECT_EQ(d.WorkspaceID, ComputeID(repo.string()));
  EXPECT_EQ(d.GitID, ComputeID("h/t/r"));
  EXPECT_EQ(d.ProjectName, "r");

  // A repository without origin: named after its root directory.
  fs::path bare = env_.project() / "noorigin";
  fs::create_directories(bare / ".git");
  fs::create_directories(bare / "src");
  DetectedIdentity n = ResolveIdentity((bare / "src").string());
  EXPECT_EQ(n.GitID, "");
  EXPECT_EQ(n.ProjectName, "noorigin");
  EXPECT_EQ(n.WorkspaceID, ComputeID(bare.string()));
}

// A git ID once stored outlives a change of the detected origin: after the move from t/old to
// t/new the second call writes nothing and the hash of "h/t/old" stays. Renaming a remote thus
// does not turn the project into a new one.
TEST_F(IdentityTest, ChangedOriginKeepsStoredGitID) {
  fs::path repo = env_.project() / "repo";
  MakeRepo(repo, "git@h:t/old.git");
  auto m = Manager(repo);
  ASSERT_TRUE(m.EnsureProjectIdentity().ok());
  MakeRepo(repo, "git@h:t/new.git");
  auto again = m.EnsureProjectIdentity();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(m.ReadProjectIdentity()->GitID, ComputeID("h/t/old"));
}

// The stored workspace ID is not the hash of this directory, yet it is accepted as it stands. The
// record already has its ID, time and name, so nothing is rewritten and the trailing comma
// survives on disk.
TEST_F(IdentityTest, HandEditedFileWithTrailingComma) {
  fs::path proj = env_.project();
  fs::create_directories(proj / ".vellumark");
  WriteFile(proj / ".vellumark" / ".project.json",
            "{\n  \"workspace_id\": \"1234-5678-9abc-def0\",\n  \"workspace_id_at\": \"2024-01-01T00:00:00Z\",\n"
            "  \"project_name\": \"hand\",\n}\n");
  auto m = Manager(proj);
  auto id = m.ReadProjectIdentity();
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(id->WorkspaceID, "1234-5678-9abc-def0");
  EXPECT_EQ(id->ProjectName, "hand");
  auto wrote = m.EnsureProjectIdentity();
  ASSERT_TRUE(wrote.ok());
  EXPECT_FALSE(*wrote);
}

// All three managers share one identity file, the one under "here", so each step starts from what
// the previous manager stored. An explicit project path makes the target's identity replace that
// record.
TEST_F(IdentityTest, ProjectPathOverrideRetargets) {
  fs::path here = env_.project() / "here";
  MakeRepo(here, "git@h:t/here.git");
  auto m1 = Manager(here);
  ASSERT_TRUE(m1.EnsureProjectIdentity().ok());

  fs::path other = env_.project() / "other";
  MakeRepo(other, "https://h/t/other.git");
  auto m2 = Manager(here, other.string());
  EXPECT_EQ(m2.DetectionRoot(), other.string());
  auto wrote = m2.EnsureProjectIdentity();
  ASSERT_TRUE(wrote.ok());
  EXPECT_TRUE(*wrote);
  auto id = m2.ReadProjectIdentity();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->WorkspaceID, ComputeID(other.string()));
  EXPECT_EQ(id->GitID, ComputeID("h/t/other"));
  EXPECT_EQ(id->ProjectName, "other");
  // Stored beside the command's own directory.
  EXPECT_EQ(m2.IdentityPath(), (here / ".vellumark" / ".project.json").string());

  // A target that does not exist: the path as given, no git ID.
  auto m3 = Manager(here, "/nonexistent/place");
  // The record still holds the git ID of "other" at this point. The new target has none, so the
  // stored one must be cleared; keeping it would tie the new path to the wrong repository.
  ASSERT_TRUE(m3.EnsureProjectIdentity().ok());
  id = m3.ReadProjectIdentity();
  EXPECT_EQ(id->WorkspaceID, ComputeID("/nonexistent/place"));
  EXPECT_EQ(id->GitID, "");
  EXPECT_EQ(id->ProjectName, "place");
}

// An explicit origin supplies a git ID even though the directory has no .git. The name still comes
// from the directory, "p", and not from the URL. Repeating the same origin changes nothing.
TEST_F(IdentityTest, GitOriginOverride) {
  fs::path proj = env_.project() / "p";
  fs::create_directories(proj);
  auto m = Manager(proj, {}, "git@github.com:team/app.git");
  ASSERT_TRUE(m.EnsureProjectIdentity().ok());
  auto id = m.ReadProjectIdentity();
  EXPECT_EQ(id->GitID, ComputeID("github.com/team/app"));
  EXPECT_EQ(id->ProjectName, "p");
  auto again = m.EnsureProjectIdentity();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  // A different explicit origin does overwrite the stored git ID, unlike an origin that merely
  // changed in the repository's config.
  auto m2 = Manager(proj, {}, "https://github.com/team/other");
  EXPECT_TRUE(*m2.EnsureProjectIdentity());
  EXPECT_EQ(m2.ReadProjectIdentity()->GitID, ComputeID("github.com/team/other"));
}

// A partial record is completed rather than replaced: the missing workspace ID is added, while the
// stored name "x" stays although the directory has another name.
TEST_F(IdentityTest, MissingWorkspaceIDIsFilled) {
  fs::path proj = env_.project();
  fs::create_directories(proj / ".vellumark");
  WriteFile(proj / ".vellumark" / ".project.json", "{\"project_name\":\"x\"}");
  auto m = Manager(proj);
  // Reading never fills the gap. Until EnsureProjectIdentity has run, a record with neither ID
  // gives this error.
  EXPECT_EQ(m.GetProjectID().error().Text(), "no project ID available");
  ASSERT_TRUE(*m.EnsureProjectIdentity());
  auto id = m.ReadProjectIdentity();
  EXPECT_EQ(id->WorkspaceID, ComputeID(proj.string()));
  EXPECT_EQ(id->ProjectName, "x");
}

// A missing file must stay recognisable through IsNotExist, so that callers can tell "not created
// yet" from a damaged one.
TEST_F(IdentityTest, ReadErrors) {
  auto m = Manager(env_.project());
  auto missing = m.ReadProjectIdentity();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(kit::IsNotExist(missing.error()));
  EXPECT_FALSE(m.GetProjectID().ok());

  fs::create_directories(env_.project() / ".vellumark");
  WriteFile(env_.project() / ".vellumark" / ".project.json", "{not json");
  auto bad = m.ReadProjectIdentity();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("failed to unmarshal project identity: ", 0), 0u);
  // A file that cannot be parsed stops the call with an error instead of being taken for absent.
  // The text is matched by prefix, since its tail comes from the JSON parser.
  auto ensure = m.EnsureProjectIdentity();
  ASSERT_FALSE(ensure.ok());
  EXPECT_EQ(ensure.error().Text().rfind("failed to read existing project identity: failed to unmarshal project identity: ", 0),
            0u)
      << ensure.error().Text();

  WriteFile(env_.project() / "blocker", "");
  // "blocker" is a regular file, so the directory "blocker/v" cannot be made below it. This fails
  // for root as well, which a test based on permission bits would not.
  ProjectIdentityManager blocked(env_.project().string(), (env_.project() / "blocker" / "v").string());
  auto e = blocked.EnsureProjectIdentity();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text().rfind("failed to create .vellumark directory: ", 0), 0u);
}

// ComputeProjectID works out an ID for a directory without storing anything. The order of
// preference shows in the three directories: the origin's hash in a repository, the path's hash in
// a plain directory, and a stored workspace ID ahead of the path's hash.
TEST_F(IdentityTest, ComputeProjectID) {
  EXPECT_EQ(ComputeProjectID("  ").error().Text(), "cannot resolve project id: empty working directory");

  fs::path repo = env_.project() / "repo";
  MakeRepo(repo, "git@h:team/app.git");
  auto g = ComputeProjectID(repo.string());
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->ID, ComputeID("h/team/app"));
  EXPECT_EQ(g->Name, "app");

  fs::path plain = env_.project() / "plain";
  fs::create_directories(plain);
  auto w = ComputeProjectID(plain.string());
  EXPECT_EQ(w->ID, ComputeID(plain.string()));
  EXPECT_EQ(w->Name, "plain");

  fs::create_directories(plain / ".vellumark");
  // The stored ID is deliberately no possible hash value, so a match proves that it was read from
  // the file.
  WriteFile(plain / ".vellumark" / ".project.json", "{\"workspace_id\":\"stor-edid-0000-0000\"}");
  EXPECT_EQ(ComputeProjectID(plain.string())->ID, "stor-edid-0000-0000");
  // Nothing was written.
  EXPECT_FALSE(fs::exists(repo / ".vellumark"));

  EXPECT_EQ(ComputeProjectIDFromRemote(" ").error().Text(), "cannot resolve project id: empty remote URL");
  auto r = ComputeProjectIDFromRemote("https://github.com/team/app.git");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, ComputeID("github.com/team/app"));
  EXPECT_EQ(r->Name, "app");
}

// Analytics service stand-in recording the events it receives.
class EventSink {
 public:
  std::string URL() const { return svr_.URL(); }
  // Flattens the "batch" arrays of the recorded requests into one list in order of arrival, so a
  // test need not know how the client grouped its events. Bodies that are not JSON are skipped.
  std::vector<encoding::Value> Events() {
    std::vector<encoding::Value> out;
    for (const auto& r : svr_.Requests()) {
      auto v = encoding::Parse(r.body);
      if (!v.ok()) continue;
      for (const auto& e : v->Find("batch")->AsArray()) out.push_back(e);
    }
    return out;
  }

 private:
  // Accepts a POST to any path and gives a default answer.
  testing::HTTPStandin svr_{"POST", R"(/.*)", [](const testing::HTTPRequest&) { return testing::HTTPAnswer{}; }};
};

// Three calls must lead to two events: one for the plain directory, none for its repeat, and one
// for the repository.
TEST_F(IdentityTest, CreationEventSentOnce) {
  EventSink sink;
  analytics::ClientOptions o;
  o.key = "k";
  o.url = sink.URL();
  analytics::testing::InitWithClient("vellumark run", "1.0.0", o);

  fs::path plain = env_.project() / "ws";
  fs::create_directories(plain);
  auto m = Manager(plain);
  ASSERT_TRUE(*m.EnsureProjectIdentity());
  ASSERT_FALSE(*m.EnsureProjectIdentity());
  fs::path repo = env_.project() / "repo";
  MakeRepo(repo, "git@h:t/r.git");
  auto mr = Manager(repo);
  ASSERT_TRUE(*mr.EnsureProjectIdentity());
  // The sink is read only after the client has been reset, so the count is taken once this test
  // sends nothing more.
  analytics::testing::Reset();

  auto events = sink.Events();
  ASSERT_EQ(events.size(), 2u);
  const encoding::Value* p = events[0].Find("properties");
  EXPECT_EQ(events[0].GetString("event"), "ext_project_identity_created");
  EXPECT_EQ(p->GetString("id_type"), "workspace");
  EXPECT_FALSE(p->Find("has_git_id")->AsBool());
  EXPECT_TRUE(p->Find("has_workspace_id")->AsBool());
  EXPECT_EQ(p->GetString("project_name"), "ws");
  // The type is "git" as soon as a git ID exists, even though a workspace ID is stored beside it.
  EXPECT_EQ(events[1].Find("properties")->GetString("id_type"), "git");
  EXPECT_TRUE(events[1].Find("properties")->Find("has_git_id")->AsBool());
}

}  // namespace
}  // namespace vellumark::utils
