// The API client against the stand-in: retries and their delays (on a fake
// clock), the shared hold, error texts, pages, streams and the key's safety.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/providers/cursorcloud/events.h"
#include "pkg/providers/cursorcloud/testutil_test.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursorcloud {
namespace {

using namespace std::chrono_literals;
using cursorstandin::Answer;
using testutil::API;
using testutil::kKey;

TEST(CloudClient, RetriesAndDelays) {
  struct Case {
    const char* name;
    std::string method;  // GET: /v1/me, POST: launch
    std::vector<Answer> answers;
    // Compared as a whole list, so an extra, missing or reordered delay fails. In the case with 2
    // s and then 5 s, the server's own delay does not use up a backoff step: the 503 that follows
    // still starts at 5 s.
    std::vector<std::chrono::seconds> sleeps;
    size_t requests;
    std::string error;  // "" for success
  } cases[] = {
      {"GET 503 five times", "GET", std::vector<Answer>(5, Answer{503, {}, "<html>busy</html>"}),
       {5s, 10s, 20s, 40s}, 5, "cursor api: HTTP 503"},
      {"POST 503 at once", "POST", {Answer{503, {}, R"({"error":{"code":"x","message":"down"}})"}}, {}, 1,
       "cursor api: HTTP 503 x: down"},
      {"POST 429 retried", "POST", {Answer{429}}, {5s}, 2, ""},
      {"401 at once", "GET", {Answer{401, {}, R"({"error":{"message":"bad key"}})"}}, {}, 1,
       "cursor api: HTTP 401 : bad key"},
      {"403 at once", "GET", {Answer{403}}, {}, 1, "cursor api: HTTP 403"},
      {"404 at once", "GET", {Answer{404}}, {}, 1, "cursor api: HTTP 404"},
      {"redirect is an error", "GET", {Answer{302, {{"Location", "http://127.0.0.2:1/v1/me"}}}}, {}, 1,
       "cursor api: HTTP 302"},
      {"retry-after keeps backoff", "GET", {Answer{429, {{"Retry-After", "2"}}}, Answer{503}}, {2s, 5s}, 3, ""},
      {"retry-after capped", "GET", {Answer{429, {{"Retry-After", "120"}}}}, {60s}, 2, ""},
      {"retry-after zero falls back", "GET", {Answer{429, {{"Retry-After", "0"}, {"X-RateLimit-Reset", "30"}}}},
       {5s}, 2, ""},
      {"rate-limit reset", "GET", {Answer{429, {{"X-RateLimit-Reset", "30"}}}}, {30s}, 2, ""},
  };
  // A new API for each case keeps recorded sleeps, requests and any hold from leaking into the
  // next one.
  for (auto& c : cases) {
    API api;
    std::string path = c.method == "GET" ? "/v1/me" : "/v1/agents";
    api.server.Script(c.method, path, c.answers);
    auto client = api.Client();
    core::Error err;
    if (c.method == "GET") {
      auto r = client.Me(core::Context::Background());
      if (!r) err = r.error();
    } else {
      auto r = client.LaunchAgent(core::Context::Background(), "n", "hello", {{"https://github.com/acme/w", "main"}});
      if (!r) err = r.error();
    }
    // On success err stays default-constructed and its text is empty, which matches the empty
    // string in the table.
    EXPECT_EQ(err.Text(), c.error) << c.name;
    EXPECT_EQ(api.sleeps, c.sleeps) << c.name;
    auto reqs = api.server.RequestsTo(c.method, path);
    EXPECT_EQ(reqs.size(), c.requests) << c.name;
    for (const auto& r : reqs) {
      // Checked on every attempt, so a retry that lost the bearer key would fail here.
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + kKey);
      EXPECT_EQ(r.Header("User-Agent"), "") << c.name;
      if (c.method == "POST") {
        // The body is compared byte for byte, so the order of the JSON members counts as well as
        // their values.
        EXPECT_EQ(r.body,
                  R"({"name":"n","prompt":{"text":"hello"},"repos":[{"url":"https://github.com/acme/w","startingRef":"main"}]})");
      }
    }
    // Runs before the continue below, so the logs of successful cases are searched for the key
    // too.
    api.ExpectKeyNotLogged();
    if (c.error.empty()) continue;
    EXPECT_EQ(err.Text().find(kKey), std::string::npos);
  }
}

// The fixed now is 22:13:20 GMT on 14 November 2023, so a date of 22:13:30 gives 10 s and one of
// 22:00:00 gives -800 s. Retry-After wins whenever it is present: neither a past date nor the
// unreadable "soon" falls through to the reset header. A reset value may be a count of seconds or
// an absolute Unix time, so 1700000012 gives 12 s. Header names match in any case, and 600 is cut
// to 60 s.
TEST(CloudClient, RetryAfterForms) {
  auto now = core::SysTime(std::chrono::seconds(1700000000));
  struct {
    Headers h;
    core::Duration want;
  } cases[] = {
      {{{"Retry-After", "7"}}, 7s},
      {{{"Retry-After", "Tue, 14 Nov 2023 22:13:30 GMT"}}, 10s},
      {{{"Retry-After", "Tuesday, 14-Nov-23 22:13:40 GMT"}}, 20s},
      {{{"Retry-After", "Tue Nov 14 22:13:25 2023"}}, 5s},
      {{{"Retry-After", "Tue, 14 Nov 2023 22:00:00 GMT"}, {"X-RateLimit-Reset", "9"}}, -800s},
      {{{"Retry-After", "soon"}, {"X-RateLimit-Reset", "9"}}, 0s},
      {{{"X-RateLimit-Reset", "1700000012"}}, 12s},
      {{{"X-RateLimit-Reset", "-3"}}, 0s},
      {{{"x-ratelimit-reset", "600"}}, 60s},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryAfter(c.h, now), c.want) << c.h[0].second;
}

TEST(CloudClient, SharedHoldAndCancellation) {
  API api;
  api.server.Script("GET", "/v1/me", {Answer{429, {{"Retry-After", "2"}}}});
  auto a = api.Client();
  ASSERT_TRUE(a.Me(core::Context::Background()).ok());
  // A hold set by one client delays another one's request.
  api.thr.HoldUntil(api.clock.Now() + 3s);
  auto b = api.Client("other");
  (void)b.Me(core::Context::Background());
  // Both clients record into the same list: 2 s from the Retry-After that the first one met, then
  // 3 s from the hold that the second one found.
  EXPECT_EQ(api.sleeps, (std::vector<std::chrono::seconds>{2s, 3s}));

  // A cancelled context during a hold sends nothing.
  api.thr.HoldUntil(api.clock.Now() + 10s);
  // Earlier requests are dropped so that the empty check below speaks only for the cancelled call.
  api.server.ClearRequests();
  auto ctx = core::Context::Background().WithCancel();
  // Cancelling before the call keeps the test free of timing: the wait on the hold must notice a
  // context that has already ended.
  ctx.Cancel();
  auto r = a.Me(ctx);
  EXPECT_TRUE(r.error().Is(core::ErrCanceled()));
  EXPECT_TRUE(api.server.Requests().empty());
}

TEST(CloudClient, BadAnswers) {
  API api;
  // A 200 status is not enough: a body that is not JSON becomes an error naming the path.
  api.server.Script("GET", "/v1/me", {Answer{200, {}, "<html>hi</html>", "text/html"}});
  auto c = api.Client();
  EXPECT_EQ(c.Me(core::Context::Background()).error().Text(), "read /v1/me: response is not JSON");

  auto opts = api.Options();
  opts.maxJSONBytes = 64;
  ApiClient small(kKey, opts);
  // The body is valid JSON of 102 bytes, so only the 64-byte limit can reject it.
  api.server.Script("GET", "/v1/agents/bc-1/usage", {Answer{200, {}, "[" + std::string(100, ' ') + "]"}});
  EXPECT_EQ(small.Usage(core::Context::Background(), "bc-1").error().Text(),
            "read /v1/agents/bc-1/usage: response body exceeds 64 bytes");

  // A transport failure of a GET is retried, then returned.
  testing::RefusingPort refusing;
  auto dead = api.Options();
  dead.baseURL = "http://" + refusing.address();
  ApiClient down(kKey, dead);
  // Cleared so that the list compared below holds only the delays of the failing transport.
  api.sleeps.clear();
  auto r = down.Me(core::Context::Background());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(api.sleeps, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s}));
  // Five attempts log four retries, because the last failure is returned to the caller instead.
  EXPECT_EQ(api.logs.Find("Cursor API request failed, retrying").size(), 4u);
  api.ExpectKeyNotLogged();

  // Only https, or http to a loopback address, ever gets the key.
  auto remote = api.Options();
  // This is not a loopback address, so plain http must be refused before the key is sent.
  remote.baseURL = "http://192.0.2.1";
  ApiClient refused(kKey, remote);
  remote.attempts = 1;
  auto e = ApiClient(kKey, remote).Me(core::Context::Background());
  EXPECT_NE(e.error().Text().find("refusing to send the API key"), std::string::npos);
}

TEST(CloudClient, PagesAndDroppedItems) {
  API api;
  // Nine good agents and one undecodable one make five pages of two. A limit of three pages
  // therefore yields six agents from three requests.
  api.server.SetPageSize(2);
  for (int i = 1; i <= 9; ++i) api.server.PutAgent(testutil::AgentJSON(fmt::format("bc-{}", i), "t"));
  api.server.PutAgent(R"({"id":"agent-7"})");
  auto c = api.Client();
  auto three = c.ListAgents(core::Context::Background(), 3);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->size(), 6u);
  EXPECT_EQ(api.server.RequestsTo("GET", "/v1/agents").size(), 3u);
  EXPECT_EQ(api.server.Requests()[1].target, "/v1/agents?cursor=2&limit=100");
  auto all = c.ListAgents(core::Context::Background(), 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 9u);
  // The raw text must equal what the server sent, not a re-encoded form of it.
  EXPECT_EQ((*all)[0].raw, testutil::AgentJSON("bc-1", "t"));
  // One warning over both listings: the limited one stops before it reaches the undecodable item.
  EXPECT_EQ(api.logs.Find("Skipping undecodable agent in list").size(), 1u);

  api.server.PutRun("bc-1", testutil::RunJSON("run-1", "bc-1", "FINISHED"));
  api.server.PutRun("bc-1", testutil::RunJSON("run-2", "bc-1", "RUNNING"));
  api.server.PutRun("bc-1", testutil::RunJSON("run-3", "bc-1", "RUNNING"));
  auto runs = c.ListRuns(core::Context::Background(), "bc-1");
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(runs->size(), 3u);
  // Three runs need two pages, so the last request must carry the cursor.
  EXPECT_EQ(api.server.RequestsTo("GET", "/v1/agents/bc-1/runs").back().target, "/v1/agents/bc-1/runs?cursor=2");
}

TEST(CloudClient, Streams) {
  API api;
  api.server.PutRun("bc-1", testutil::RunJSON("run-1", "bc-1", "RUNNING"));
  api.server.AddEvents("run-1", {{"1-0", "assistant", R"({"text":"a"})"}, {"2-0", "assistant", R"({"text":"b"})"}});
  api.server.Script("GET", "/v1/agents/bc-1/runs/run-gone/stream",
                    {Answer{410, {}, R"({"error":{"code":"gone","message":"expired after 24h"}})"}});
  auto c = api.Client();
  auto gone = c.OpenStream(core::Context::Background(), "bc-1", "run-gone", "");
  ASSERT_FALSE(gone.ok());
  // A 410 has to match the shared sentinel through the wrapping, while the text keeps the server's
  // message.
  EXPECT_TRUE(gone.error().Is(ErrRunStreamExpired()));
  EXPECT_EQ(gone.error().Text(), "run stream expired: expired after 24h");

  // Resuming after "1-0" must replay only later events, so "2-0" is the one ID the handler sees.
  auto s = c.OpenStream(core::Context::Background(), "bc-1", "run-1", "1-0");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(api.server.RequestsTo("GET", "/v1/agents/bc-1/runs/run-1/stream")[0].Header("Last-Event-ID"), "1-0");
  EXPECT_EQ(api.server.RequestsTo("GET", "/v1/agents/bc-1/runs/run-1/stream")[0].Header("Accept"),
            "text/event-stream");
  std::vector<std::string> ids;
  core::Error err = ReadSSE(
      [&](char* buf, size_t n) { return (*s)->Read(buf, n); }, "t",
      [&](const std::string& id, const std::string&, const std::string&) {
        ids.push_back(id);
        // Silence from here on: 90 s of the fake clock end the stream.
        std::thread([&] { api.clock.Advance(90s); }).detach();
        return true;
      });
  EXPECT_EQ(ids, (std::vector<std::string>{"2-0"}));
  // ReadSSE passes on the source's error, so a stream that went silent is told apart from one that
  // ended normally, which gives no error.
  EXPECT_TRUE(err.Is(core::ErrCanceled())) << err.Text();
  (*s)->Close();
}

}  // namespace
}  // namespace vellumark::providers::cursorcloud
