// Session values of `resume --session`: parsing, resolution through a real
// index file and the cloud stand-in, and plans built from index rows.
#include "pkg/cmd/sessionuri.h"

#include <gtest/gtest.h>

#include "pkg/cmd/resume_testutil_test.h"
#include "pkg/registry/registry.h"

namespace vellumark::cmd::resumetest {
namespace {

// Lower case, the form the parser is expected to return for upper-case input too.
const std::string kSID = "0f9a3b2c-1d4e-4f5a-8b6c-7d8e9f0a1b2c";
// The abbreviation expected in messages: the first five characters of kSID, three dots and the
// last five.
const std::string kShortSID = "0f9a3...a1b2c";

std::string ValidationText(const core::Error& e) {
  // As gives null for another error type. The marker text then makes the comparison fail with the
  // real error in view, where using the pointer would crash.
  auto* v = e.As<core::ValidationError>();
  return v ? v->message : "<not a ValidationError: " + e.Text() + ">";
}

// Runs accepted and refused values through one table. The accepted rows cover trimming, lowering
// of IDs, doubled and trailing slashes, extra path segments, and permalinks with port, query,
// fragment or user name. The refused rows pin the full sentence, including which of the expected
// forms it names.
TEST(ParseSessionURITest, FormsAndRefusals) {
  const std::string pid = kProjectID;
  // Starts with a slash, so it can follow a host directly; the vellumark: row cuts it off with
  // substr(1) to make "projects" the host.
  const std::string path = "/projects/" + pid + "/sessions/" + kSID;
  struct Case {
    std::string in;
    std::string pid, sid, origin;
    std::string err{};  // the ValidationError's sentence; empty: accepted
  } cases[] = {
      {"  0F9A3B2C-1D4E-4F5A-8B6C-7D8E9F0A1B2C \n", "", kSID, ""},
      {"BC-" + kSID, "", "bc-" + kSID, ""},
      {"vellumark://projects/AB12-CD34-EF56-0789/sessions/" + kSID, pid, kSID, ""},
      {"vellumark://" + path.substr(1), pid, kSID, ""},
      {"vellumark:///projects//" + pid + "/sessions/" + kSID + "/", pid, kSID, ""},
      {"VELLUMARK://projects/" + pid + "/sessions/" + kSID + "/extra", pid, kSID, ""},
      {"HTTPS://Cloud.Example:8443" + path + "/messages?tab=1#top", pid, kSID, "https://Cloud.Example:8443"},
      {"http://user:pw@127.0.0.1:9" + path, pid, kSID, "http://127.0.0.1:9"},
      {"vellumark://PROJECTS/" + pid + "/sessions/" + kSID, "", "", "",
       "invalid vellumark: URI \"vellumark://PROJECTS/" + pid + "/sessions/" + kSID +
           "\" — expected vellumark://projects/{projectId}/sessions/{sessionId}"},
      // An ID the agent could read as an option never gets through.
      {"vellumark://projects/" + pid + "/sessions/--help", "", "", "",
       "invalid vellumark: URI \"vellumark://projects/" + pid +
           "/sessions/--help\" — expected vellumark://projects/{projectId}/sessions/{sessionId}"},
      {"https://cloud.example/p/" + pid + "/sessions/" + kSID, "", "", "",
       "invalid session URL \"https://cloud.example/p/" + pid + "/sessions/" + kSID +
           "\" — expected /projects/{projectId}/sessions/{sessionId}"},
      {"/home/me/project", "", "", "",
       "unsupported session URI \"/home/me/project\" — use vellumark://projects/{projectId}/sessions/{sessionId}, a "
       "cloud permalink, or a session UUID"},
      {"ftp://host" + path, "", "", "",
       "unsupported session URI \"ftp://host" + path +
           "\" — use vellumark://projects/{projectId}/sessions/{sessionId}, a cloud permalink, or a session UUID"},
      {" \t", "", "", "", "--session requires a session URI or UUID"},
      {"vellumark://projects/" + pid + "/sessions/%zz", "", "", "",
       "invalid session URI \"vellumark://projects/" + pid + "/sessions/%zz\": parse \"vellumark://projects/" + pid +
           "/sessions/%zz\": invalid URL escape \"%zz\""},
      {"https://host:port" + path, "", "", "",
       "invalid session URI \"https://host:port" + path + "\": parse \"https://host:port" + path +
           "\": invalid port \":port\" after host"},
  };
  for (const auto& c : cases) {
    auto r = ParseSessionURI(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(ValidationText(r.error()), c.err);
      // A refused result holds no value, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->projectID, c.pid) << c.in;
    // The "BC-" row expects "bc-": the cloud agent pattern takes lower-case "bc-" alone, so this
    // value has to pass as an ordinary session ID, which is lowered.
    EXPECT_EQ(r->sessionID, c.sid) << c.in;
    EXPECT_EQ(r->origin, c.origin) << c.in;
  }
}

// One stored row has to answer a bare ID, a URI with a different project and a permalink to a
// different host. The last shows that the host is compared after the local lookup, since otherwise
// it would be refused.
TEST_F(ResumeTest, LocalRowWinsWithoutAskingTheCloud) {
  auto store = OpenIndex();
  ASSERT_TRUE(store);
  // Recorded here under another project than the link names.
  sessionindex::Session local = Row("claude", kSID, "1111-2222-3333-4444");
  local.OriginCwd = "/work/other";
  // Upsert returns an error value that is false on success.
  ASSERT_FALSE(store->Upsert(local));
  for (const std::string& value : {kSID, "vellumark://projects/" + std::string(kProjectID) + "/sessions/" + kSID,
                                   "https://elsewhere.example/projects/" + std::string(kProjectID) + "/sessions/" +
                                       kSID}) {
    auto row = ResolveSessionURI(value, *store, {{"Claude Code", "claude"}});
    ASSERT_TRUE(row.ok()) << value << ": " << row.error().Text();
    EXPECT_FALSE(row->IsCloud);
    // The row keeps the project it was stored under, not the one the link names.
    EXPECT_EQ(row->ProjectID, "1111-2222-3333-4444");
    EXPECT_EQ(row->OriginCwd, "/work/other");
  }
  EXPECT_TRUE(srv.Requests().empty());
}

// Walks through the refusals of ResolveSessionURI in the order the code reaches them, apart from
// the refused token, with an empty index so that nothing resolves locally. Each case also states
// whether the cloud may be asked at all.
TEST_F(ResumeTest, CloudRefusals) {
  auto store = OpenIndex();
  ASSERT_TRUE(store);
  const std::string login = "Log into Vellumark Cloud (vellumark login) to resume sessions from your other machines.";
  const std::string link = "vellumark://projects/" + std::string(kProjectID) + "/sessions/" + kSID;
  struct Case {
    std::string name;
    bool logged_in;
    std::function<void()> prepare;
    std::string value;
    std::string err;
    // False for the refusals that must come before any listing request.
    bool asks_cloud;
  } cases[] = {
      // The origin is checked before the login: a foreign host is refused either way.
      {"foreign permalink", false, [] {},
       "https://evil.example/projects/" + std::string(kProjectID) + "/sessions/" + kSID,
       "This link points at https://evil.example, but the CLI is configured for " + srv.URL() +
           ". Pass --cloud-url https://evil.example if this is intentional.",
       false},
      {"logged out", false, [] {}, kSID, login, false},
      {"not found", true, [] {}, link, "Resumable session " + kShortSID + " not found locally or in Vellumark Cloud",
       true},
      {"unknown agent", true, [&] { PutCloudSession(kProjectID, kSID, "Mystery\x1b[2J Agent", "{}"); }, kSID,
       "session " + kShortSID + " is from an agent this CLI doesn't know (\"Mystery\\x1b[2J Agent\")", true},
      {"token refused", true, [&] { srv.Script("GET", "/api/v1/projects", cloudstandin::ScriptedResponse(401, "{}")); },
       link, login, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server and home folder, so requests, scripted answers and login are
    // reset before each one.
    srv.ClearRequests();
    srv.ClearScripts();
    fs::remove(env.home() / ".vellumark/cli/auth.json");
    // The login is also cached in memory; deleting the file alone could leave an earlier case's
    // login in force.
    cloud::ResetAuthCache();
    if (c.logged_in) LogIn();
    // Comes after the login, so a scripted 401 meets a client that believes it is logged in. That
    // takes the path through MapCloudResumeErr, not the earlier login check.
    c.prepare();
    auto row = ResolveSessionURI(c.value, *store, {{"Claude Code", "claude"}});
    ASSERT_FALSE(row.ok());
    // The unknown agent's name holds an escape character. The expected text has it as the four
    // visible characters \x1b, so the message can't steer the terminal.
    EXPECT_EQ(ValidationText(row.error()), c.err);
    // The path works as a prefix here: listings of a single project lie below it and count as
    // well.
    EXPECT_EQ(!srv.Requests("GET", "/api/v1/projects").empty(), c.asks_cloud);
  }
}

// Checks which listing each form of value leads to and how the cloud record fills the row. A URI
// and a permalink read one project's sessions; a bare ID reads the list of projects.
TEST_F(ResumeTest, CloudRowsByProjectAndAnywhere) {
  auto store = OpenIndex();
  ASSERT_TRUE(store);
  LogIn();
  // Stored in upper case while the values below use lower case, so the lookup has to ignore case.
  PutCloudSession(kProjectID, "0F9A3B2C-1D4E-4F5A-8B6C-7D8E9F0A1B2C", "Claude Code", "{}");
  struct Case {
    std::string value;
    const char* request;  // the listing the lookup used
  } cases[] = {
      {"vellumark://projects/" + std::string(kProjectID) + "/sessions/" + kSID,
       "/api/v1/projects/ab12-cd34-ef56-0789/sessions"},
      {srv.URL() + "/projects/" + std::string(kProjectID) + "/sessions/" + kSID,
       "/api/v1/projects/ab12-cd34-ef56-0789/sessions"},
      {kSID, "/api/v1/projects?resumable=true"},
  };
  for (const auto& c : cases) {
    srv.ClearRequests();
    auto row = ResolveSessionURI(c.value, *store, {{"Claude Code", "claude"}, {"Other", "other"}});
    ASSERT_TRUE(row.ok()) << c.value << ": " << row.error().Text();
    EXPECT_TRUE(row->IsCloud);
    EXPECT_EQ(row->Agent, "claude");
    // The row has the cloud's spelling of the ID, not the parsed one.
    EXPECT_EQ(row->SessionID, "0F9A3B2C-1D4E-4F5A-8B6C-7D8E9F0A1B2C");
    EXPECT_EQ(row->ProjectID, kProjectID);
    EXPECT_EQ(row->Name, "demo session");  // no title: the session's name
    EXPECT_EQ(row->CreatedAt, "2025-03-01T10:00:00Z");
    EXPECT_EQ(row->UpdatedAt, "2025-03-01T11:00:00Z");
    EXPECT_EQ(row->MachineName, "laptop");
    auto reqs = srv.Requests("GET", "/api/v1/projects");
    // One request per lookup: the project list already contains the sessions, so a bare ID needs
    // no second call.
    ASSERT_EQ(reqs.size(), 1u) << c.value;
    // Compared as a prefix, because the target may go on with more query text.
    EXPECT_EQ(reqs[0].target.substr(0, std::string(c.request).size()), c.request);
  }
}

// Three sessions differ in agent name, start time and title, so that each fallback in
// CloudToSessions shows in the result.
TEST(CloudToSessionsTest, ConvertsAndSkipsUnknownAgents) {
  cloud::CloudSession a;
  // Differs from ClientID on purpose of the check below: the row's SessionID must come from
  // ClientID.
  a.ID = "srv-1";
  a.ClientID = "client-1";
  a.ProjectID = "p1";
  a.Name = "fallback name";
  a.CreatedAt = "2025-01-01T00:00:00Z";
  a.UpdatedAt = "2025-01-03T00:00:00Z";
  a.Metadata = {"Claude Code", "dev-1", "box", "Real title"};
  a.Owner = {"u1", "Ann", "ann@example.com"};
  cloud::CloudSession b = a;
  b.ClientID = "client-2";
  b.Metadata.AgentName = "Unknown";
  // Copied from a, not b, so its agent is known and the row is kept.
  cloud::CloudSession c = a;
  c.ClientID = "client-3";
  // With a start but no end, both times of the row become 2 January, although the record was
  // created on the 1st and updated on the 3rd.
  c.StartedAt = "2025-01-02T00:00:00Z";
  c.Metadata.Title = "";
  auto rows = CloudToSessions({a, b, c}, {{"Claude Code", "claude"}});
  // An assertion, because the lines below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].SessionID, "client-1");
  EXPECT_EQ(rows[0].Name, "Real title");
  // Neither start nor end is set for this one, so the record's own creation and update times are
  // used.
  EXPECT_EQ(rows[0].CreatedAt, "2025-01-01T00:00:00Z");
  EXPECT_EQ(rows[0].UpdatedAt, "2025-01-03T00:00:00Z");
  EXPECT_EQ(rows[0].Owner.OwnerEmail, "ann@example.com");
  EXPECT_EQ(rows[0].DeviceID, "dev-1");
  EXPECT_EQ(rows[0].ProjectName, "");
  EXPECT_TRUE(rows[0].IsCloud);
  EXPECT_EQ(rows[1].SessionID, "client-3");
  EXPECT_EQ(rows[1].Name, "fallback name");
  EXPECT_EQ(rows[1].CreatedAt, "2025-01-02T00:00:00Z");
  EXPECT_EQ(rows[1].UpdatedAt, "2025-01-02T00:00:00Z");
}

// Builds plans for the same agent, for another agent and from cloud rows, then goes through the
// refusals. The providers are fakes, so no installed agent is needed.
TEST_F(ResumeTest, PlansFromRows) {
  auto alpha = std::make_shared<FakeProvider>("Alpha Agent");
  auto beta = std::make_shared<FakeProvider>("Beta Agent");
  // Registered but not installed, which must give another refusal than an ID the registry doesn't
  // know.
  beta->installed = false;
  // Shares the display name of "alpha" under an ID that sorts later.
  auto same_name = std::make_shared<FakeProvider>("Alpha Agent");
  registry::Registry reg([&](registry::Registry& r) {
    r.Add("alpha", alpha);
    r.Add("beta", beta);
    r.Add("zalpha", same_name);
  });
  // The later ID wins a shared display name.
  EXPECT_EQ(AgentIDByNameFromRegistry(reg), (AgentIDByName{{"Alpha Agent", "zalpha"}, {"Beta Agent", "beta"}}));

  auto store = OpenIndex();
  ASSERT_TRUE(store);
  sessionindex::Session local = Row("alpha", kSID, kProjectID);
  local.OriginCwd = "/src/app";
  local.NativePath = "/store/a.jsonl";
  ASSERT_FALSE(store->Upsert(local));

  auto same = ResumePlanFromSession(reg, *store, local, "alpha");
  ASSERT_TRUE(same.ok()) << same.error().Text();
  // Compares pointers: the plan must hold the registered provider itself.
  EXPECT_EQ(same->from, alpha);
  EXPECT_EQ(same->to, alpha);
  EXPECT_EQ(same->fromID, same->toID);
  EXPECT_EQ(same->sessionID, kSID);
  EXPECT_EQ(same->fromCwd, "/src/app");
  EXPECT_EQ(same->fromNativePath, "/store/a.jsonl");
  EXPECT_EQ(same->projectID, kProjectID);
  EXPECT_FALSE(same->fromCloud);

  // Equal display names don't make it the same agent; the plan goes by registry ID.
  auto cross = ResumePlanFromSession(reg, *store, local, "zalpha");
  ASSERT_TRUE(cross.ok()) << cross.error().Text();
  EXPECT_EQ(cross->to, same_name);
  EXPECT_NE(cross->fromID, cross->toID);

  // A cloud row whose session is also indexed here resumes from the local copy.
  sessionindex::Session cloud_copy = Row("alpha", kSID, kProjectID);
  cloud_copy.IsCloud = true;
  auto from_local = ResumePlanFromSession(reg, *store, cloud_copy, "alpha");
  ASSERT_TRUE(from_local.ok());
  EXPECT_FALSE(from_local->fromCloud);
  EXPECT_EQ(from_local->fromNativePath, "/store/a.jsonl");
  // This ID is not in the store, so the local lookup finds nothing and the plan stays with the
  // cloud.
  sessionindex::Session cloud_only = Row("alpha", "11111111-2222-3333-4444-555555555555", kProjectID);
  cloud_only.IsCloud = true;
  auto from_cloud = ResumePlanFromSession(reg, *store, cloud_only, "alpha");
  ASSERT_TRUE(from_cloud.ok());
  EXPECT_TRUE(from_cloud->fromCloud);
  EXPECT_EQ(from_cloud->fromCwd, "");

  struct Refusal {
    std::string agent, target, err;
    bool validation;
  } refusals[] = {
      {"alpha", "gamma", "unknown agent \"gamma\". Valid agents: " + reg.GetProviderList(), true},
      {"alpha", "beta", "agent \"beta\" is not installed, so it can't be a resume target.", true},
      {"omega", "alpha", "unknown source agent \"omega\": ", false},
  };
  for (const auto& r : refusals) {
    auto plan = ResumePlanFromSession(reg, *store, Row(r.agent, kSID, kProjectID), r.target);
    ASSERT_FALSE(plan.ok()) << r.target;
    // The unknown source comes from the index row and isn't a ValidationError, unlike the two
    // refusals about the target.
    EXPECT_EQ(plan.error().As<core::ValidationError>() != nullptr, r.validation) << r.err;
    // Compared as a prefix, since the "omega" message continues with the registry's own text.
    EXPECT_EQ(plan.error().Text().substr(0, r.err.size()), r.err);
  }
}

// Follows one index file through three states: missing, filled and without live rows. The inner
// blocks close each store before the next one is opened.
TEST_F(ResumeTest, IndexRebuiltWhenMissingOrEmpty) {
  PlaceFixture();
  auto path = sessionindex::DefaultPath();
  ASSERT_TRUE(path.ok());
  {
    auto first = OpenOrBuildResumeIndex();
    ASSERT_TRUE(first.ok()) << first.error().Text();
    EXPECT_TRUE(first->rebuilt);
    auto row = first->store->GetSessionByID(kFixtureID);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->Agent, "claude");
  }
  {
    auto again = OpenOrBuildResumeIndex();
    ASSERT_TRUE(again.ok());
    // The file now exists and holds the fixture's row, so the count is above zero and no rebuild
    // takes place.
    EXPECT_FALSE(again->rebuilt);
  }
  // An index file without live rows counts as empty.
  {
    auto store = OpenIndex();
    ASSERT_TRUE(store);
    // Deletes the indexed row but leaves the index file, so the rebuild is due to the count and
    // not to the stat.
    ASSERT_TRUE(store->SoftDeleteSession("claude", kFixtureID).ok());
  }
  // With the agent's own file gone as well, the rebuild can't bring the session back from it; the
  // call must still succeed and report a rebuild.
  fs::remove(StoreFolder() / (std::string(kFixtureID) + ".jsonl"));
  auto empty = OpenOrBuildResumeIndex();
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_TRUE(empty->rebuilt);
  EXPECT_TRUE(fs::exists(*path));
}

}  // namespace
}  // namespace vellumark::cmd::resumetest
