// The JSON API client against the stand-in service and scripted answers.
#include "pkg/cloud/testutil_test.h"
#include "pkg/log/capture.h"

namespace vellumark::cloud {
namespace {

// Starts each test logged in, with three sessions in two projects: two in "demo" and one in
// "other". The counts the tests expect follow from this set.
class APITest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // Kept so that tests can compare the bearer header and rebuild the same login with an expired
    // access token.
    tokens = LogIn();
    cloudstandin::StoredSession a;
    a.project_id = "1111-2222-3333-4444";
    a.session_id = "s-1";
    a.project_name = "demo";
    a.name = "2025-06-01_10-00-00Z-fix-parser";
    a.markdown = "# Fix the parser\nThe tokenizer drops trailing commas.";
    a.session_data = R"({"schemaVersion":"1.0"})";
    a.agent_name = "Claude Code";
    a.device_id = "dev1";
    a.title = "Fix the parser";
    srv.PutSession(a);
    // Copies the first session, so only what differs is set. The slash and blank in the ID test
    // the path escaping, and the empty session data makes a fetch answer "not found".
    cloudstandin::StoredSession b = a;
    b.session_id = "s/2 x";
    b.markdown = "# Other\nnothing to see";
    b.session_data = "";
    srv.PutSession(b);
    cloudstandin::StoredSession c = a;
    c.project_id = "9999-8888-7777-6666";
    c.project_name = "other";
    c.session_id = "s-3";
    // Shares a word with the first session, so a search over both projects finds two hits and one
    // limited to "demo" finds one.
    c.markdown = "tokenizer again";
    srv.PutSession(c);
  }
  cloudstandin::Server::Tokens tokens;
};

TEST_F(APITest, ListsProjectsAndSessions) {
  auto projects = ListCloudProjects();
  ASSERT_TRUE(projects.ok()) << projects.error().Text();
  ASSERT_EQ(projects->size(), 2u);
  const auto& p = (*projects)[0];
  EXPECT_EQ(p.ID, "1111-2222-3333-4444");
  EXPECT_EQ(p.Name, "demo");
  // The sessions s-1 and "s/2 x" belong to this project; s-3 is in the other one.
  EXPECT_EQ(p.SessionCount, 2);
  EXPECT_EQ(p.ContributorCount, 1);
  EXPECT_EQ(p.Owner.OwnerEmail, "dev@example.com");
  ASSERT_EQ(p.Sessions.size(), 2u);

  auto sessions = ListCloudSessions("1111-2222-3333-4444");
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  ASSERT_EQ(sessions->size(), 2u);
  const auto& s = (*sessions)[0];
  EXPECT_EQ(s.ClientID, "s-1");
  EXPECT_EQ(s.MarkdownSize, static_cast<int64_t>(std::string("# Fix the parser\nThe tokenizer drops trailing commas.").size()));
  EXPECT_EQ(s.Metadata.AgentName, "Claude Code");
  EXPECT_EQ(s.Metadata.Title, "Fix the parser");
  EXPECT_EQ(s.Owner.OwnerEmail, "dev@example.com");

  // The path matches as a prefix, so this returns the project list request and the session list
  // request, in the order sent.
  auto reqs = srv.Requests("GET", "/api/v1/projects");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/projects?resumable=true");
  EXPECT_EQ(reqs[1].target, "/api/v1/projects/1111-2222-3333-4444/sessions?resumable=true");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + tokens.access);
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), GetUserAgent());
    // Neither request has a body, so no content type may be named.
    EXPECT_FALSE(r.HasHeader("Content-Type"));
  }
}

TEST_F(APITest, SearchSendsProjectOnlyWhenGiven) {
  // The upper-case query must find the lower-case text in both projects.
  auto all = SearchCloudSessions("TOKENIZER", "");
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(all->size(), 2u);
  auto one = SearchCloudSessions("tokenizer", "1111-2222-3333-4444");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].ClientID, "s-1");
  EXPECT_NE((*one)[0].Snippet.find("tokenizer"), std::string::npos);
  auto reqs = srv.Requests("POST", "/api/v1/search/resume");
  ASSERT_EQ(reqs.size(), 2u);
  // Compared byte for byte, which fixes the key order and shows that projectId is absent, not
  // empty.
  EXPECT_EQ(reqs[0].body, R"({"query":"TOKENIZER"})");
  EXPECT_EQ(reqs[1].body, R"({"query":"tokenizer","projectId":"1111-2222-3333-4444"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

// The steps build on each other: every delete changes the stored sessions that later checks look
// at.
TEST_F(APITest, SessionDataAndDeletes) {
  auto doc = FetchSessionData("1111-2222-3333-4444", "s-1");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  // The document comes back exactly as it was stored.
  EXPECT_EQ(*doc, R"({"schemaVersion":"1.0"})");
  auto req = srv.Requests("GET", "/api/v1/projects/1111-2222-3333-4444/sessions/s-1");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Header("Accept"), "application/vnd.vellumark.session-data+json");

  // A session ID with a slash and a blank stays one path segment.
  auto none = FetchSessionData("1111-2222-3333-4444", "s/2 x");
  EXPECT_EQ(none.error().Text(), "session data not found in cloud");
  EXPECT_EQ(srv.Requests().back().target, "/api/v1/projects/1111-2222-3333-4444/sessions/s%2F2%20x");
  // An error converts to true when it is set, so EXPECT_FALSE on a call that returns one means
  // that it succeeded.
  EXPECT_FALSE(DeleteCloudSession("1111-2222-3333-4444", "s/2 x"));
  EXPECT_FALSE(srv.GetSession("1111-2222-3333-4444", "s/2 x"));
  // Only the named session may be gone; its neighbour in the same project stays.
  EXPECT_TRUE(srv.GetSession("1111-2222-3333-4444", "s-1"));

  // "." and ".." would be resolved away by the HTTP library and reach
  // another endpoint: refused before anything is sent.
  size_t sent = srv.Requests().size();
  for (std::string bad : {".", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FetchSessionData("1111-2222-3333-4444", bad).ok());
    EXPECT_TRUE(DeleteCloudSession("1111-2222-3333-4444", bad));
    EXPECT_TRUE(DeleteCloudProject(bad));
    EXPECT_FALSE(ListCloudSessions(bad).ok());
  }
  // The same count as before the loop shows that the eight calls failed before sending, and not
  // because the service turned them down.
  EXPECT_EQ(srv.Requests().size(), sent);
  EXPECT_TRUE(srv.GetSession("1111-2222-3333-4444", "s-1"));

  EXPECT_FALSE(DeleteCloudProject("1111-2222-3333-4444"));
  // Deleting a project takes its sessions with it.
  EXPECT_FALSE(srv.GetSession("1111-2222-3333-4444", "s-1"));
  // The second delete finds nothing. It has to give an APIError with the status, and its text is
  // the service's own message, not the fallback.
  auto missing = DeleteCloudProject("1111-2222-3333-4444");
  auto* api = missing.As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 404);
  EXPECT_EQ(missing.Text(), "project not found");
}

TEST_F(APITest, UnauthorizedGivesTheAuthenticationError) {
  // The client still holds its token and sends it, so the error here comes from a real 401 answer.
  srv.RevokeAccessTokens();
  auto p = ListCloudProjects();
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(IsAuthenticationFailed(p.error()));
  EXPECT_EQ(p.error().Text(), "not authenticated to Vellumark Cloud");
  // A 401 must not show up as an APIError as well, or callers would have two ways to detect it.
  EXPECT_EQ(p.error().As<APIError>(), nullptr);
  auto d = FetchSessionData("1111-2222-3333-4444", "s-1");
  EXPECT_TRUE(IsAuthenticationFailed(d.error()));
  // This call takes the path through SimpleRequest, which must pass the error on unchanged.
  EXPECT_TRUE(IsAuthenticationFailed(SetInstallState("x", "installed")));
}

// A login whose refresh fails leaves no token: the API calls end as a 401
// would, without a request, and the user is told once.
TEST_F(APITest, WithoutATokenNothingIsSent) {
  AuthData d;
  d.CloudRefresh = CloudRefreshData{tokens.refresh, "dev@example.com", tokens.created_at, tokens.refresh_expires_at,
                                    tokens.created_at};
  // The expiry lies in the past, so the client has to refresh before its first call, while the
  // refresh token itself is unchanged.
  d.CloudAccess = CloudAccessData{tokens.access, tokens.created_at, "2020-01-01T00:00:00Z"};
  ASSERT_FALSE(WriteAuthData(AuthPath(), d));
  // Makes that refresh fail, which leaves the client without a token.
  srv.Script("POST", "/api/v1/device-refresh", {500, "down"});
  srv.ClearRequests();
  std::string told;
  log::SetUserMessageSink([&](std::string_view t) { told += t; });

  EXPECT_TRUE(IsAuthenticationFailed(ListCloudProjects().error()));
  EXPECT_TRUE(IsAuthenticationFailed(FetchSessionData("1111-2222-3333-4444", "s-1").error()));
  EXPECT_TRUE(IsAuthenticationFailed(SetInstallState("x", "installed")));
  // The sink refers to the local string, so it is removed before that string goes out of scope.
  log::SetUserMessageSink(nullptr);

  auto reqs = srv.Requests();
  // Three calls lead to one refresh attempt and one message: the failure is remembered and not
  // tried again for each call. No request for projects or skills may appear.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/device-refresh");
  EXPECT_EQ(told, "⚠️ Your Vellumark Cloud login has expired: run `vellumark login` to sign in again.\n");
}

TEST_F(APITest, AnswerHandling) {
  const std::string path = "/api/v1/projects?resumable=true";
  // The two 200 answers with success false check the envelope, the 500 and 403 rows check which
  // message wins, and the last two check the parse errors.
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string want;
    int api_status;  // 0: not an APIError
  } cases[] = {
      {"success false without error", {200, R"({"success":false})"}, "list cloud projects failed: ", 0},
      {"success false with error", {200, R"({"success":false,"error":"quota"})"}, "list cloud projects failed: quota", 0},
      {"500 with JSON error", {500, R"({"error":"database down"})"}, "database down", 500},
      {"500 not JSON", {500, "<html>"}, "GET " + path + " returned status 500", 500},
      {"403 with empty error", {403, R"({"error":""})"}, "GET " + path + " returned status 403", 403},
      {"2xx not JSON", {200, "nope"}, "parsing response from " + path + ": ", 0},
      {"wrong row type", {200, R"({"success":true,"data":{"projects":[{"sessionCount":"x"}]}})"},
       "parsing response from " + path + ": ", 0},
  };
  for (const auto& c : cases) {
    srv.Script("GET", "/api/v1/projects", c.answer, 1);
    auto r = ListCloudProjects();
    ASSERT_FALSE(r.ok()) << c.name;
    // Compares only the beginning, because the parser's own message follows the path and is not
    // fixed here.
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << c.name << ": " << r.error().Text();
    auto* api = r.error().As<APIError>();
    // Only answers outside 2xx may carry a status; a failed envelope or a parse error has to stay
    // a plain error.
    EXPECT_EQ(api ? api->StatusCode : 0, c.api_status) << c.name;
  }
  srv.Script("GET", "/api/v1/projects/x/sessions", {502, ""}, 1);
  // The session data call words its own errors and does not use the "returned status" fallback of
  // the JSON requests.
  EXPECT_EQ(FetchSessionData("x", "y").error().Text(), "fetch session data returned status 502");
}

TEST_F(APITest, RedirectsAreNotFollowedWithTheToken) {
  cloudstandin::Server other;
  ASSERT_TRUE(other.Start());
  // Points at a second server that runs and would record the request if the redirect were
  // followed.
  srv.Script("GET", "/api/v1/projects", {302, "", {{"Location", other.URL() + "/api/v1/projects?resumable=true"}}}, 1);
  auto r = ListCloudProjects();
  ASSERT_FALSE(r.ok());
  auto* api = r.error().As<APIError>();
  ASSERT_NE(api, nullptr) << r.error().Text();
  // The redirect is given to the caller as a failed status like any other.
  EXPECT_EQ(api->StatusCode, 302);
  EXPECT_TRUE(other.Requests().empty()) << "the bearer token never reaches another origin";
}

TEST_F(APITest, SkillsAndRuns) {
  // The two skills differ in what they leave out: the second has no evidence list and an empty
  // dossier ID.
  srv.SetSkills(R"([{"name":"fix-commas","state":"review","dossierId":"d-1","evidenceRefs":["a","b"],"kind":"skill"},
                    {"name":"lint","state":"available","dossierId":""}])");
  // One run with a nested shard and dossier, so that each nested decoder is used at least once.
  srv.SetRuns(R"([{"id":"r-0","status":"done","dossierVerdicts":{"keep":2},"shards":[{"shardKey":"k","scope":{"project_ids":["p"]}}],
                   "dossiers":[{"name":"n","adjudicated":true}]}])");
  auto skills = ListSkillLibrary();
  ASSERT_TRUE(skills.ok()) << skills.error().Text();
  ASSERT_EQ(skills->size(), 2u);
  EXPECT_EQ((*skills)[0].DossierID, "d-1");
  EXPECT_EQ((*skills)[0].EvidenceRefs, (std::vector<std::string>{"a", "b"}));

  EXPECT_FALSE(ApproveDossier("d-1"));
  EXPECT_EQ(srv.Requests("PATCH").back().body, R"({"action":"approve"})");
  EXPECT_EQ(srv.Requests("PATCH").back().target, "/api/v1/lore/dossiers/d-1");
  auto decline = DeclineDossier("d-9", "not useful");
  // The service does not know this ID; its message reaches the caller as it is, without the
  // "decline failed" wording.
  EXPECT_EQ(decline.Text(), "dossier not found");
  // The request was still sent, so the note can be checked although the call failed.
  EXPECT_EQ(srv.Requests("PATCH").back().body, R"({"action":"decline","note":"not useful"})");

  size_t before = srv.Requests().size();
  EXPECT_EQ(ApproveDossier("").Text(), "cannot approve: skill has no dossier id (only review-state skills are approve-able)");
  EXPECT_EQ(SetInstallState("", "installed").Text(), "cannot set install state: missing skill name");
  EXPECT_EQ(srv.Requests().size(), before) << "nothing is sent for an empty identifier";

  EXPECT_FALSE(SetInstallState("lint", "installed"));
  EXPECT_EQ(srv.Requests("PATCH").back().body, R"({"install_state":"installed"})");
  EXPECT_NE(srv.SkillsJSON().find(R"("installState":"installed")"), std::string::npos);
  // A 200 answer that says success is false is the case in which the operation's own wording is
  // put before the service's text.
  srv.Script("PATCH", "/api/v1/lore/skills/", {200, R"({"success":false,"error":"locked"})"}, 1);
  EXPECT_EQ(SetInstallState("lint", "available").Text(), "setting install state to \"available\" failed: locked");

  auto run = TriggerRun();
  ASSERT_TRUE(run.ok()) << run.error().Text();
  // A run is started with an empty object as the body.
  EXPECT_EQ(srv.Requests("POST", "/api/v1/lore/run").back().body, "{}");
  auto runs = ListRuns();
  ASSERT_TRUE(runs.ok()) << runs.error().Text();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].DossierVerdicts.at("keep"), 2);
  EXPECT_EQ((*runs)[0].Shards[0].Scope.ProjectIDs, std::vector<std::string>{"p"});
  EXPECT_TRUE((*runs)[0].Dossiers[0].Adjudicated);
  // The started run is listed after the stored one, and its ID must equal the one that TriggerRun
  // returned.
  EXPECT_EQ((*runs)[1].ID, *run);
  EXPECT_TRUE(RunTerminal("done"));
  EXPECT_TRUE(RunTerminal("failed"));
  // Any status other than "done" and "failed" counts as in progress; "queued" stands for that
  // group.
  EXPECT_TRUE(RunInProgress("queued"));
}

}  // namespace
}  // namespace vellumark::cloud
