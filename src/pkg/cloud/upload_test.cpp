// Session upload against the in-process stand-in: created, updated and
// skipped counts, the HEAD up-to-date check, preloaded sizes, the gzip body
// and its headers, redaction, failures, the HTTP slots and the summary that
// Shutdown returns.
#include <thread>

#include "pkg/cloud/internal.h"
#include "pkg/cloud/syncmgr.h"
#include "pkg/cloud/testutil_test.h"
#include "pkg/encoding/json.h"

namespace vellumark::cloud {
namespace {

// The default identity file written by WriteProject() has to carry this same ID. Seed() stores
// under it and Count() builds its paths from it, so with another ID the uploads would miss the
// seeded sessions.
constexpr const char* kProject = "1111-2222-3333-4444";

class UploadTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    LogIn();
    WriteProject();
    Init();
  }

  // Can be called again inside a test to replace the manager, for instance with a disabled one.
  // The one-millisecond retry delay keeps the test with three failing size fetches short.
  void Init(bool enabled = true) {
    SyncOptions o;
    o.sizes_retry_delay = std::chrono::milliseconds(1);
    o.write_output = [this](std::string_view s) {
      // Guards the appends to `out`. The test that reads `out` does so without the lock, after
      // Shutdown has returned.
      std::lock_guard<std::mutex> lk(out_mu);
      out += s;
    };
    InitSyncManagerWithOptions(enabled, o);
  }

  // Queues one upload and returns without waiting for it; the slot test relies on this when it
  // queues 25 while their PUTs are held. The default session data is not empty, so a skip or an
  // upload depends on what the cloud side holds.
  void Sync(const std::string& sid, const std::string& md, const std::string& sd = R"({"id":"x"})",
            const std::string& raw = "{\"line\":1}\n", bool redact = false) {
    SyncSessionToCloud(sid, HistoryPath("2025-06-01_10-00-00Z-" + sid), md, raw, sd, "Claude Code", "Title " + sid,
                       redact, false);
  }

  // Puts a cloud copy in place before the upload. The up-to-date check compares lengths, so
  // "12345" stands for any five-byte Markdown, and an empty `sd` stands for a session whose
  // session data was not stored.
  void Seed(const std::string& sid, const std::string& md, const std::string& sd) {
    cloudstandin::StoredSession s;
    s.project_id = kProject;
    s.session_id = sid;
    s.markdown = md;
    s.session_data = sd;
    srv.PutSession(s);
  }

  size_t Count(const std::string& method, const std::string& sid) {
    return srv.Requests(method, std::string("/api/v1/projects/") + kProject + "/sessions/" + sid).size();
  }

  std::mutex out_mu;
  std::string out;
};

TEST_F(UploadTest, OutcomesAreCountedAndSummarised) {
  Seed("skip", "12345", "{}");         // as long as the local copy, with session data
  Seed("longer", "123", "{}");         // shorter than the local copy
  Seed("backfill", "12345", "");       // no session-data document
  Sync("new", "hello");
  Sync("skip", "12345");
  Sync("longer", "12345");
  Sync("backfill", "12345");
  // The request log and the counters are complete once the queued uploads have ended.
  GetSyncManager()->WaitIdle();

  EXPECT_EQ(Count("PUT", "new"), 1u);
  EXPECT_EQ(Count("PUT", "skip"), 0u);
  EXPECT_EQ(Count("PUT", "longer"), 1u);
  EXPECT_EQ(Count("PUT", "backfill"), 1u);
  // A session that ends in a PUT has still been asked about by exactly one HEAD.
  for (const char* sid : {"new", "skip", "longer", "backfill"}) EXPECT_EQ(Count("HEAD", sid), 1u) << sid;

  auto stats = Shutdown(std::chrono::seconds(180));
  ASSERT_TRUE(stats);
  // Traced against a local length of 5: "new" has no cloud copy and is created; "skip" has 5 bytes
  // and session data and is skipped; "longer" has 3 bytes and "backfill" has no session data, so
  // both are updated. That gives 1 + 2 + 1 = 4 attempts.
  EXPECT_EQ(stats->SessionsAttempted, 4);
  EXPECT_EQ(stats->SessionsCreated, 1);
  EXPECT_EQ(stats->SessionsUpdated, 2);
  EXPECT_EQ(stats->SessionsSkipped, 1);
  EXPECT_EQ(stats->SessionsErrored, 0);
  EXPECT_EQ(stats->SessionsTimedOut, 0);
  EXPECT_EQ(out, "") << "no countdown when uploads ended within the first wait";
}

TEST_F(UploadTest, RequestShapeAndGzipBody) {
  SetClientVersion("2.17.0");
  // The angle brackets and the ampersand exercise the JSON escaping, and the 2000 equal characters
  // make sure that the compressed body is clearly smaller than the plain one.
  Sync("abc", "# Hello <world> & more\n" + std::string(2000, 'x'), R"({"a":1})", "{\"r\":1}\n");
  GetSyncManager()->WaitIdle();
  auto head = srv.Requests("HEAD");
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].target, std::string("/api/v1/projects/") + kProject + "/sessions/abc");
  EXPECT_TRUE(head[0].HasHeader("Authorization"));
  EXPECT_EQ(head[0].Header("User-Agent"), "vellumark-cli/2.17.0 Vellumark, Inc.");
  EXPECT_FALSE(head[0].HasHeader("Accept"));

  auto put = srv.Requests("PUT");
  ASSERT_EQ(put.size(), 1u);
  const auto& r = put[0];
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.Header("Authorization").rfind("Bearer vmat_", 0), 0u);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "vellumark-cli/2.17.0 Vellumark, Inc.");
  // Content-Length counts the bytes sent, while `r.body` is the unpacked JSON, which is compared
  // with the expected text below.
  EXPECT_LT(std::stoul(r.Header("Content-Length")), r.body.size()) << "the body travelled compressed";

  std::string expected;
  expected += "{\"projectId\":\"1111-2222-3333-4444\",\"projectName\":\"demo\",";
  expected += "\"name\":\"2025-06-01_10-00-00Z-abc\",";
  expected += "\"markdown\":\"# Hello \\u003cworld\\u003e \\u0026 more\\n" + std::string(2000, 'x') + "\",";
  expected += "\"rawData\":\"{\\\"r\\\":1}\\n\",\"sessionData\":\"{\\\"a\\\":1}\",";
  expected += "\"metadata\":{\"clientName\":\"vellumark-cli\",\"clientVersion\":\"2.17.0\",\"agentName\":\"Claude Code\",";
  expected += "\"deviceId\":\"" + DeviceID() + "\",\"machineName\":\"" + internal::Hostname() + "\",\"title\":\"Title abc\"}}";
  EXPECT_EQ(r.body, expected);

  auto stored = srv.GetSession(kProject, "abc");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->agent_name, "Claude Code");
  EXPECT_EQ(stored->device_id, DeviceID());
  std::string logged = AllLogText();
  // Seven is the length of "Bearer " with its space, so the search is for the bare token and would
  // also find it logged without the scheme.
  EXPECT_EQ(logged.find(r.Header("Authorization").substr(7)), std::string::npos) << "no token in the log";
}

TEST_F(UploadTest, GzipRoundTrip) {
  std::string text = "line one\nline two\n" + std::string(10000, 'z');
  auto gz = internal::GzipBytes(text);
  ASSERT_TRUE(gz.ok());
  // The two bytes that open every gzip stream. Without the cast, 0x8b could be a negative number
  // where char is signed, and the comparison would fail.
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_EQ(Gunzip(*gz), text);
  // Empty input still has to give a complete stream that unpacks to nothing.
  EXPECT_EQ(Gunzip(*internal::GzipBytes("")), "");
}

TEST_F(UploadTest, HeadAnswersDecideTheUpload) {
  const std::string md = "12345";
  // One scripted HEAD answer and whether a PUT must follow. The local Markdown has 5 bytes. An
  // upload is skipped when both size headers are numbers and the Markdown size is at least 5, so
  // "5" and "+50" skip. "4", a header that is absent, "many" and "12x" all upload; the leading 12
  // of "12x" does not count.
  struct Case {
    std::string sid;
    ScriptedResponse head;
    bool uploads;
  } cases[] = {
      {"h500", {500, ""}, true},
      {"hnosize", {200, "", {{"X-Session-Data-Size", "9"}}}, true},
      {"hbad", {200, "", {{"X-Markdown-Size", "12x"}, {"X-Session-Data-Size", "9"}}}, true},
      {"hsmaller", {200, "", {{"X-Markdown-Size", "4"}, {"X-Session-Data-Size", "9"}}}, true},
      {"hnodata", {200, "", {{"X-Markdown-Size", "5"}}}, true},
      {"hdatabad", {200, "", {{"X-Markdown-Size", "5"}, {"X-Session-Data-Size", "many"}}}, true},
      {"hequal", {200, "", {{"X-Markdown-Size", "5"}, {"X-Session-Data-Size", "9"}}}, false},
      {"hlarger", {200, "", {{"X-Markdown-Size", "+50"}, {"X-Session-Data-Size", "1"}}}, false},
  };
  for (const auto& c : cases) {
    // Scripted before Sync(), because the upload may send its HEAD as soon as it is queued.
    srv.Script("HEAD", std::string("/api/v1/projects/") + kProject + "/sessions/" + c.sid, c.head);
    Sync(c.sid, md);
  }
  GetSyncManager()->WaitIdle();
  for (const auto& c : cases) EXPECT_EQ(Count("PUT", c.sid), c.uploads ? 1u : 0u) << c.sid;
  auto stats = GetSyncManager()->GetStats();
  EXPECT_EQ(stats.SessionsSkipped, 2);
  // Several of these uploads had a HEAD answer of 200 and still count as created, so the HEAD does
  // not decide between created and updated.
  EXPECT_EQ(stats.SessionsCreated, 6);
}

TEST_F(UploadTest, PreloadedSizesReplaceHeadRequests) {
  Seed("same", "12345", "{}");
  Seed("nodata", "12345", "");
  // The request log is read right after this call, so the test relies on the fetch having ended
  // when the call returns.
  PreloadSessionSizes(GetSyncManager(), kProject);
  auto sizes = srv.Requests("GET", std::string("/api/v1/projects/") + kProject + "/sessions/sizes");
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_TRUE(sizes[0].HasHeader("Authorization"));
  EXPECT_TRUE(sizes[0].HasHeader("User-Agent"));
  // Drops the size request, so that the checks below see the uploads' own traffic.
  srv.ClearRequests();

  Sync("same", "12345");
  Sync("nodata", "12345");
  Sync("absent", "12345");
  GetSyncManager()->WaitIdle();
  // With the sizes loaded, even "absent" causes no HEAD: a session that is not in the list is
  // taken as not stored and is uploaded directly.
  EXPECT_TRUE(srv.Requests("HEAD").empty());
  EXPECT_EQ(Count("PUT", "same"), 0u);
  EXPECT_EQ(Count("PUT", "nodata"), 1u);
  EXPECT_EQ(Count("PUT", "absent"), 1u);
}

TEST_F(UploadTest, FailedSizeFetchFallsBackToHead) {
  // This 500 has to hold for all three attempts; if a later attempt succeeded, the sizes would be
  // loaded and the fallback below would not be reached.
  srv.Script("GET", std::string("/api/v1/projects/") + kProject + "/sessions/sizes", {500, "down"});
  PreloadSessionSizes(GetSyncManager(), kProject);
  EXPECT_EQ(srv.Requests("GET").size(), 3u) << "three attempts";
  EXPECT_EQ(logs.Find("Failed to fetch bulk session sizes, will fall back to HEAD requests").size(), 1u);
  Sync("one", "x");
  GetSyncManager()->WaitIdle();
  EXPECT_EQ(Count("HEAD", "one"), 1u);
  // A null manager only warns.
  PreloadSessionSizes(nullptr, kProject);
  EXPECT_EQ(logs.Find("PreloadSessionSizes called with nil sync manager").size(), 1u);
}

TEST_F(UploadTest, RedactionAppliesToRawAndSessionDataOnly) {
  // Assembled at run time, so that this file holds no secret.
  const std::string secret = std::string("gh") + "p_" + "Q7q2Qv6Gn7Nl1Fm8Yv5Vw3Hy4Je4Lj1Oq7Tn";
  // Both sessions carry the secret in the Markdown, the session data and the raw data. Only the
  // last argument differs, so any difference in what is stored comes from the redaction switch.
  Sync("red", "md " + secret, R"({"t":")" + secret + R"("})", "raw " + secret + "\n", true);
  Sync("plain", "md " + secret, R"({"t":")" + secret + R"("})", "raw " + secret + "\n", false);
  GetSyncManager()->WaitIdle();
  auto red = srv.GetSession(kProject, "red");
  ASSERT_TRUE(red);
  EXPECT_EQ(red->raw_data.find(secret), std::string::npos);
  EXPECT_NE(red->raw_data.find("[REDACTED:"), std::string::npos);
  EXPECT_EQ(red->session_data.find(secret), std::string::npos);
  EXPECT_NE(red->markdown.find(secret), std::string::npos) << "the Markdown is the pipeline's to redact";
  auto plain = srv.GetSession(kProject, "plain");
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->raw_data.find(secret), std::string::npos);
}

TEST_F(UploadTest, ProjectIdentityAndFailures) {
  // git_id empty: the workspace ID serves; no project name: the directory's.
  WriteProject(R"({"workspace_id": "aaaa-bbbb-cccc-dddd", "git_id": ""})");
  Sync("ws", "x");
  GetSyncManager()->WaitIdle();
  auto ws = srv.GetSession("aaaa-bbbb-cccc-dddd", "ws");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->project_name, env.project().filename().string());

  // No ID at all, or no identity file: errored without a request.
  WriteProject(R"({"project_name": "x"})");
  Sync("noid", "x");
  GetSyncManager()->WaitIdle();
  SetVellumarkDir((env.root() / "missing").string());
  Sync("nofile", "x");
  GetSyncManager()->WaitIdle();
  EXPECT_EQ(srv.Requests().size(), 2u) << "only the HEAD and PUT of the first upload";

  // A refused PUT counts as errored.
  WriteProject();
  // The final 1 limits the refusal to a single PUT.
  srv.Script("PUT", "/api/v1/projects/", {401, R"({"error":"no"})"}, 1);
  Sync("denied", "x");
  GetSyncManager()->WaitIdle();
  auto stats = GetSyncManager()->GetStats();
  // Four attempts: "ws" is created, while "noid", "nofile" and "denied" are errored. An upload
  // that fails before any request still counts as an attempt.
  EXPECT_EQ(stats.SessionsAttempted, 4);
  EXPECT_EQ(stats.SessionsCreated, 1);
  EXPECT_EQ(stats.SessionsErrored, 3);
  EXPECT_EQ(logs.Find("Cannot sync session to cloud: no project ID available").size(), 1u);
  EXPECT_EQ(logs.Find("Cannot sync session to cloud: failed to read project config").size(), 1u);
}

TEST_F(UploadTest, NothingHappensWithoutLoginOrWhenDisabled) {
  Init(false);
  Sync("a", "x");
  EXPECT_FALSE(Shutdown(std::chrono::seconds(180)));
  Init(true);
  std::filesystem::remove(AuthPath());
  // The cached login is dropped along with the file, so the next check cannot be answered from
  // memory.
  ResetAuthCache();
  Sync("b", "x");
  GetSyncManager()->WaitIdle();
  EXPECT_TRUE(srv.Requests().empty());
  auto stats = GetSyncManager()->GetStats();
  EXPECT_EQ(stats.SessionsAttempted, 0);
  // One entry for two calls: "b" reaches the login check, while "a" met a disabled manager.
  EXPECT_EQ(logs.Find("Cloud sync skipped: user not authenticated").size(), 1u);
  EXPECT_FALSE(Shutdown(std::chrono::seconds(180))) << "nothing attempted, nothing returned";
}

TEST_F(UploadTest, CategoriesOnlyMoveUp) {
  auto& I = GetSyncManager()->impl();
  // Together the steps fix the ranking: skipped, then errored, then updated, then created. A
  // session's later outcome replaces the earlier one only if it ranks higher.
  struct Step {
    std::string sid, category;
  } steps[] = {
      {"a", "created"}, {"a", "skipped"}, {"a", "updated"},  // stays created
      {"b", "errored"}, {"b", "updated"},                    // moves to updated
      {"c", "skipped"}, {"c", "errored"},                    // moves to errored
      {"d", "updated"}, {"d", "created"},                    // moves to created
  };
  for (const auto& s : steps) {
    // An attempt is added only for a session without an outcome, so nine steps over four sessions
    // give four attempts.
    if (!I.IsCounted(s.sid)) I.attempted++;
    I.TrackSessionInCategory(s.sid, s.category);
  }
  auto st = GetSyncManager()->GetStats();
  EXPECT_EQ(st.SessionsAttempted, 4);
  EXPECT_EQ(st.SessionsCreated, 2);
  EXPECT_EQ(st.SessionsUpdated, 1);
  EXPECT_EQ(st.SessionsErrored, 1);
  EXPECT_EQ(st.SessionsSkipped, 0);
  EXPECT_EQ(st.SessionsTimedOut, 0);
  // An attempt with no outcome counts as timed out.
  I.attempted++;
  // Five attempts against four sessions with an outcome leave one.
  EXPECT_EQ(GetSyncManager()->GetStats().SessionsTimedOut, 1);
}

TEST_F(UploadTest, AtMostTenRequestsInFlight) {
  // Held PUTs keep their slots, so the count of requests in flight can settle at the limit instead
  // of passing it too briefly to be seen.
  srv.HoldRequests("PUT");
  for (int i = 0; i < 25; ++i) Sync("c" + std::to_string(i), "content");
  ASSERT_TRUE(srv.WaitForInFlight(10, std::chrono::seconds(20)));
  // The eleventh never gets a slot while ten are held.
  EXPECT_FALSE(srv.WaitForInFlight(11, std::chrono::milliseconds(300)));
  EXPECT_EQ(srv.InFlight(), 10);
  // Has to come before WaitIdle(), which could not end while ten PUTs are held.
  srv.ReleaseRequests();
  GetSyncManager()->WaitIdle();
  // The peak is read after all 25 uploads, so it also covers the slots handed on after the
  // release.
  EXPECT_EQ(srv.MaxInFlight(), 10);
  EXPECT_EQ(srv.Requests("PUT").size(), 25u);
  EXPECT_EQ(GetSyncManager()->GetStats().SessionsCreated, 25);
}

TEST_F(UploadTest, DeviceIDIsStable) {
  std::string id = DeviceID();
  // 64 lowercase hex digits, the text form of 32 bytes. The second call must give the same ID,
  // since uploads send it as their machine's identity.
  ASSERT_EQ(id.size(), 64u);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_EQ(DeviceID(), id);
}

}  // namespace
}  // namespace vellumark::cloud
