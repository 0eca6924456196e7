/*
 * Checks command-line masking, the host probes and the whole path from TrackEvent to the HTTP
 * body. The end-to-end tests start a local FakeService, point a client at it through
 * InitWithClient, track events, and then read back what the service recorded. Most call Close
 * before looking, because it joins the worker and so ends the sending. The analytics state is
 * process-wide, so the fixture resets it after each test.
 */
#include "pkg/analytics/analytics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/encoding/json.h"
#include "testing/httpstandin.h"
#include "testing/testenv.h"

namespace vellumark::analytics {
namespace {

using encoding::Value;

// An analytics service stand-in on 127.0.0.1 that records every request.
class FakeService {
 public:
  struct Request {
    std::string path, body, user_agent, content_type;
  };

  // The pattern accepts a POST to any path, so a wrong endpoint is still recorded and shows up in
  // the path check. status is captured by value because the handler outlives the constructor's
  // parameter.
  explicit FakeService(int status = 200)
      : svr_("POST", R"(/.*)", [status](const vellumark::testing::HTTPRequest&) {
          return vellumark::testing::HTTPAnswer{status, "{\"status\":1}", "application/json", {}};
        }) {}
  std::string URL() const { return svr_.URL(); }
  std::vector<Request> Requests() {
    std::vector<Request> out;
    for (const auto& r : svr_.Requests()) out.push_back({r.path, r.body, r.Header("User-Agent"), r.Header("Content-Type")});
    return out;
  }
  // Every event of every request, in order of arrival.
  std::vector<Value> Events() {
    std::vector<Value> out;
    for (const auto& r : Requests()) {
      auto v = encoding::Parse(r.body);
      // EXPECT rather than ASSERT, since the fatal form works only in functions that return void.
      // The test is marked as failed and the loop moves on to the next request.
      EXPECT_TRUE(v.ok()) << r.body;
      if (!v.ok()) continue;
      const Value* batch = v->Find("batch");
      if (!batch || !batch->IsArray()) continue;
      for (const auto& e : batch->AsArray()) out.push_back(e);
    }
    return out;
  }

 private:
  vellumark::testing::HTTPStandin svr_;
};

class AnalyticsTest : public ::testing::Test {
 protected:
  // Runs after the test body, when a FakeService local to the test is already gone. Tests that
  // need an event delivered must therefore wait or call Close themselves.
  void TearDown() override { testing::Reset(); }
  // The non-empty key is what makes InitState create a client. batch_size keeps its default of 1,
  // so the tests can expect one request per event.
  ClientOptions Opts(const FakeService& svc) {
    ClientOptions o;
    o.key = "phc_test_key";
    o.url = svc.URL();
    return o;
  }
  vellumark::testing::TestEnv env_;
};

// Returns a reference into ev, so ev must outlive it. A missing "properties" yields a shared empty
// value, which lets the checks that follow fail without a null pointer.
const Value& Props(const Value& ev) {
  static const Value empty;
  const Value* p = ev.Find("properties");
  return p ? *p : empty;
}

TEST(MaskedCommandLineTest, MasksCloudTokenValue) {
  // Covers both spellings of the flag, an empty value after '=', the flag as last argument with
  // nothing to mask, a longer flag that merely starts the same, and a repeated flag, which shows
  // that masking ends after one argument and can start again.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"vellumark"}, "vellumark"},
      {{"vellumark", "run", "claude"}, "vellumark run claude"},
      {{"vellumark", "sync", "--cloud-token", "s3cret"}, "vellumark sync --cloud-token [MASKED]"},
      {{"vellumark", "--cloud-token=s3cret", "run"}, "vellumark --cloud-token=[MASKED] run"},
      {{"vellumark", "--cloud-token="}, "vellumark --cloud-token=[MASKED]"},
      {{"vellumark", "--cloud-token"}, "vellumark --cloud-token"},
      {{"vellumark", "--cloud-tokens", "x"}, "vellumark --cloud-tokens x"},
      {{"vellumark", "--cloud-token", "a", "--cloud-token", "b"}, "vellumark --cloud-token [MASKED] --cloud-token [MASKED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedCommandLine(c.args), c.want);
  // The argc/argv overload copies its arguments into a vector and calls the other one, so a single
  // case is enough.
  const char* argv[] = {"vellumark", "--cloud-token", "tok"};
  EXPECT_EQ(MaskedCommandLine(3, argv), "vellumark --cloud-token [MASKED]");
}

TEST(HostProbeTest, DistinctIDHashesHostAndUser) {
  vellumark::testing::TestEnv env;
  env.SetEnv("USER", "alice");
  std::string a = DistinctID();
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The identity must be the same on each call, or the events of one user would be filed under
  // several identities.
  EXPECT_EQ(a, DistinctID());
  EXPECT_EQ(a.find("alice"), std::string::npos);
  env.SetEnv("USER", "bob");
  EXPECT_NE(DistinctID(), a);
}

TEST(HostProbeTest, OSVersionFromOsReleaseOrKernel) {
  vellumark::testing::TempDir dir;
  auto f = dir.path() / "os-release";
  // The wanted line is not the first, so the probe has to skip others. This file has a quoted
  // value and the next one a bare value; both must come out without quotes.
  vellumark::testing::WriteFile(f, "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\n");
  EXPECT_EQ(DetectOSVersion(f.string()), "22.04");
  vellumark::testing::WriteFile(f, "ID=alpine\nVERSION_ID=3.19.1\n");
  EXPECT_EQ(DetectOSVersion(f.string()), "3.19.1");

  // The expected release comes from the running kernel, so the test does not depend on the host.
  // The loop below removes the newline that uname prints, as the probe trims its own copy.
  auto kernel = vellumark::testing::RunProcess({"uname", "-r"});
  ASSERT_EQ(kernel.status, 0);
  std::string release = kernel.out;
  while (!release.empty() && isspace(static_cast<unsigned char>(release.back()))) release.pop_back();
  EXPECT_EQ(DetectOSVersion((dir.path() / "missing").string()), release);
  // A readable file without a VERSION_ID line has to lead to the same fallback as a missing file.
  vellumark::testing::WriteFile(f, "ID=x\n");
  EXPECT_EQ(DetectOSVersion(f.string()), release);

  EXPECT_FALSE(DetectOSName().empty());
}

TEST_F(AnalyticsTest, WithoutKeyNothingIsSent) {
  FakeService svc;
  ClientOptions o = Opts(svc);
  // Only the key is removed. The URL still points at a live service, so a request sent by mistake
  // would be recorded.
  o.key.clear();
  testing::InitWithClient("vellumark run", "1.0.0", o);
  EXPECT_FALSE(IsEnabled());
  TrackEvent("ext_anything", {{"a", Value(1)}});
  TrackCheckSuccess("1.0", CheckAttempt{});
  TrackCheckFailure("not_found", "missing", "err", CheckAttempt{});
  Close();
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(AnalyticsTest, BuiltInSettingsWithoutKeyCreateNoClient) {
  // The test build carries no project key (the build setting is empty by
  // default), so Init never creates a client.
  ASSERT_TRUE(Init("vellumark run", "1.0.0").ok());
  EXPECT_FALSE(IsEnabled());
  TrackEvent("ext_anything");
  Close();
}

TEST_F(AnalyticsTest, SendsEventWithCommonProperties) {
  FakeService svc;
  env_.SetEnv("USER", "carol");
  // Masking is done by the caller: the state stores the command line as given, so the token must
  // be replaced before it gets there.
  std::string cmd = MaskedCommandLine({"vellumark", "run", "claude", "--cloud-token", "tok-123"});
  testing::InitWithClient(cmd, "1.2.3", Opts(svc));
  ASSERT_TRUE(IsEnabled());
  // os_name collides with a common property and must lose, while custom and n must arrive
  // unchanged, n still as a number.
  TrackEvent("ext_session_saved", {{"os_name", Value("mine")}, {"custom", Value("v")}, {"n", Value(3)}});
  // Without this the checks below would race with the worker, which might not have sent the event
  // yet.
  Close();
  EXPECT_FALSE(IsEnabled());

  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/batch/");
  EXPECT_EQ(reqs[0].user_agent, "vellumark/1.2.3");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].body.find("tok-123"), std::string::npos);
  auto body = encoding::Parse(reqs[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->GetString("api_key"), "phc_test_key");

  auto events = svc.Events();
  ASSERT_EQ(events.size(), 1u);
  const Value& ev = events[0];
  EXPECT_EQ(ev.GetString("event"), "ext_session_saved");
  // Computed again in the test; host and USER are the same as at initialisation, so the hash must
  // match.
  EXPECT_EQ(ev.GetString("distinct_id"), DistinctID());
  const Value& p = Props(ev);
  EXPECT_EQ(p.GetString("os_name"), DetectOSName());
  EXPECT_EQ(p.GetString("custom"), "v");
  ASSERT_NE(p.Find("n"), nullptr);
  EXPECT_EQ(p.Find("n")->AsInt(), 3);
  EXPECT_EQ(p.GetString("cli_command"), "vellumark run claude --cloud-token [MASKED]");
  EXPECT_EQ(p.GetString("$device_id"), DistinctID());
  EXPECT_EQ(p.GetString("project_path"), std::filesystem::current_path().string());
  ASSERT_NE(p.Find("agent_provider"), nullptr);
  // No providers were set in this test, so the property is present but null rather than missing.
  EXPECT_TRUE(p.Find("agent_provider")->IsNull());
  EXPECT_EQ(p.GetString("editor_name"), "Vellumark CLI");
  EXPECT_EQ(p.GetString("editor_type"), "CLI");
  EXPECT_EQ(p.GetString("extension_version"), "1.2.3");
  EXPECT_EQ(p.GetString("os_arch"), "amd64");
  EXPECT_EQ(p.GetString("os_platform"), "linux");
  EXPECT_EQ(p.GetString("os_version"), DetectOSVersion());
  // Geolocation stays on: no opt-out is sent.
  EXPECT_EQ(p.Find("$geoip_disable"), nullptr);
}

TEST_F(AnalyticsTest, AgentProvidersListAfterSet) {
  FakeService svc;
  testing::InitWithClient("vellumark run claude", "1.0.0", Opts(svc));
  TrackEvent("ext_before");
  // Set between two events: the first took its properties before this call and must keep its null,
  // even if it is sent later.
  SetAgentProviders({"Claude Code"});
  TrackEvent("ext_after");
  Close();
  auto events = svc.Events();
  ASSERT_EQ(events.size(), 2u);
  // The order is certain, because one worker takes events from the front of the queue and sends
  // them one after another.
  EXPECT_EQ(events[0].GetString("event"), "ext_before");
  EXPECT_TRUE(Props(events[0]).Find("agent_provider")->IsNull());
  const Value* list = Props(events[1]).Find("agent_provider");
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->IsArray());
  ASSERT_EQ(list->Size(), 1u);
  EXPECT_EQ(list->AsArray()[0].AsString(), "Claude Code");
}

TEST_F(AnalyticsTest, CheckEventProperties) {
  FakeService svc;
  testing::InitWithClient("vellumark check", "1.0.0", Opts(svc));
  // The fifth value is the location, left empty here so that the success event must omit it; it is
  // filled in below for the failures.
  CheckAttempt a{"claude", true, "/opt/claude", "/opt/bin/claude", "", "--version"};
  TrackCheckSuccess("2.0.1", a);
  a.location = "/opt/bin";
  // The empty third argument is the stderr text and must leave no "stderr" property; the next call
  // passes "trace", which must arrive.
  TrackCheckFailure("not_found", "claude not found", "", a);
  TrackCheckFailure("unknown", "boom", "trace", a);
  Close();

  auto events = svc.Events();
  ASSERT_EQ(events.size(), 3u);
  const Value& ok = Props(events[0]);
  EXPECT_EQ(events[0].GetString("event"), "ext_check_install_success");
  EXPECT_EQ(ok.GetString("provider"), "claude");
  EXPECT_TRUE(ok.Find("custom_command")->AsBool());
  EXPECT_EQ(ok.GetString("command_path"), "/opt/claude");
  EXPECT_EQ(ok.GetString("resolved_path"), "/opt/bin/claude");
  EXPECT_EQ(ok.GetString("version_flag"), "--version");
  EXPECT_EQ(ok.GetString("version"), "2.0.1");
  EXPECT_EQ(ok.Find("location"), nullptr);
  EXPECT_EQ(ok.Find("error_type"), nullptr);

  const Value& f1 = Props(events[1]);
  EXPECT_EQ(events[1].GetString("event"), "ext_check_install_failed");
  EXPECT_EQ(f1.GetString("location"), "/opt/bin");
  EXPECT_EQ(f1.GetString("error_type"), "not_found");
  EXPECT_EQ(f1.GetString("error_message"), "claude not found");
  EXPECT_EQ(f1.Find("stderr"), nullptr);
  EXPECT_EQ(f1.Find("version"), nullptr);

  EXPECT_EQ(Props(events[2]).GetString("stderr"), "trace");
}

TEST_F(AnalyticsTest, SendsFromBackgroundBeforeClose) {
  FakeService svc;
  testing::InitWithClient("vellumark watch", "1.0.0", Opts(svc));
  TrackEvent("ext_live");
  // Polls for up to 200 times 10 ms, about 2 seconds, and stops once a request is seen. Close is
  // not called, so the request can only come from the worker's normal loop.
  for (int i = 0; i < 200 && svc.Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(svc.Requests().size(), 1u);
}

TEST_F(AnalyticsTest, ConcurrentEventsAreSentOneAtATime) {
  FakeService svc;
  testing::InitWithClient("vellumark sync", "1.0.0", Opts(svc));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      // Gives each event its own number: thread 3 in round 9 sends 309. As i stays below 100, the
      // threads' ranges cannot overlap.
      for (int i = 0; i < 10; ++i) TrackEvent("ext_e", {{"k", Value(t * 100 + i)}});
    });
  }
  for (auto& t : ts) t.join();
  Close();
  auto reqs = svc.Requests();
  // 4 threads with 10 events each make 40 requests, because a batch holds one event even when
  // several are queued. The count alone could hide a duplicate that masks a loss, so the set of k
  // values is checked as well.
  EXPECT_EQ(reqs.size(), 40u);
  std::set<int64_t> seen;
  for (const auto& e : svc.Events()) seen.insert(Props(e).Find("k")->AsInt());
  EXPECT_EQ(seen.size(), 40u);
}

TEST_F(AnalyticsTest, ServiceErrorsAreIgnored) {
  FakeService svc(500);
  testing::InitWithClient("vellumark run", "1.0.0", Opts(svc));
  TrackEvent("ext_a");
  Close();
  // Exactly one request shows that a batch answered with an error is not sent again.
  EXPECT_EQ(svc.Requests().size(), 1u);
}

TEST_F(AnalyticsTest, UnreachableServiceDoesNotHoldUpClose) {
  vellumark::testing::RefusingPort refusing;
  ClientOptions o;
  o.key = "k";
  o.url = "http://" + refusing.address();
  // Far below the 10-second request timeout. Events still queued after these 500 ms are dropped,
  // so the 50 failing sends cannot add up.
  o.close_timeout = std::chrono::milliseconds(500);
  testing::InitWithClient("vellumark run", "1.0.0", o);
  for (int i = 0; i < 50; ++i) TrackEvent("ext_a");
  // Taken after the events are queued, so just Close is timed. The 5-second bound leaves ample
  // room above the 500 ms for slow machines.
  auto start = std::chrono::steady_clock::now();
  Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(AnalyticsTest, DisableGeoIPOptionIsSent) {
  FakeService svc;
  ClientOptions o = Opts(svc);
  o.disable_geoip = true;
  testing::InitWithClient("vellumark run", "1.0.0", o);
  TrackEvent("ext_a");
  Close();
  auto events = svc.Events();
  ASSERT_EQ(events.size(), 1u);
  // EncodeBatch adds this property from the client's options, so it appears in the sent body but
  // not in what BuildProperties returns.
  EXPECT_TRUE(Props(events[0]).Find("$geoip_disable")->AsBool());
}

}  // namespace
}  // namespace vellumark::analytics
