// Telemetry against a real gRPC collector on 127.0.0.1: what the pipeline
// exports for a session (spans, trace derived from the session ID,
// attributes, cumulative metric points, resource), the disabled,
// unreachable and rolled-back states, and shutdown when the collector is
// gone or stuck. Plus the pure pieces: endpoint and attribute parsing and
// the session and exchange statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "pkg/log/capture.h"
#include "pkg/session/pipeline.h"
#include "pkg/telemetry/internal.h"
#include "pkg/telemetry/telemetry.h"
#include "testing/otlpcollector.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::telemetry {
namespace {

namespace fs = std::filesystem;
using testing::RecordedLog;
using testing::otlp::AttrMap;
using testing::otlp::Hex;
using TestCollector = testing::otlp::Collector;
using spi::AgentChatSession;
using spi::schema::ContentPart;
using spi::schema::Exchange;
using spi::schema::Message;
using spi::schema::SessionData;
using spi::schema::ToolInfo;
using spi::schema::Usage;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Assembled at run time so that no secret-shaped literal sits in the source.
std::string FakeGithubToken() { return std::string("gh") + "p_" + "R8x2Lq9ZvT4mWc7NpK3sHd6YbF1gJ5uE0aXo"; }

// Omitted arguments leave the content empty and the model blank. The exchange statistics skip a
// blank model when they look for the first one named.
Message Msg(std::string role, std::vector<ContentPart> parts = {}, std::string model = "") {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(parts);
  m.Model = std::move(model);
  return m;
}

// The role is fixed to agent, so a model given here can become the exchange's model. With no usage
// argument the message carries no Usage at all and adds nothing to the token sums; an empty name
// makes the nameless-tool case.
Message ToolMsg(std::string name, std::string type, std::optional<Usage> usage = std::nullopt,
                std::string model = "") {
  Message m = Msg("agent", {}, std::move(model));
  ToolInfo t;
  t.Name = std::move(name);
  t.Type = std::move(type);
  m.Tool = t;
  m.Usage = usage;
  return m;
}

// Counts not named here stay at their defaults, and the export tests rely on those producing
// neither attributes nor metrics.
Usage Tokens(int64_t in, int64_t out, int64_t cache_read = 0, int64_t thinking = 0) {
  Usage u;
  u.InputTokens = in;
  u.OutputTokens = out;
  u.CacheReadInputTokens = cache_read;
  u.ThinkingTokens = thinking;
  return u;
}

// Two exchanges: the first with a prompt in two text parts, tools (one
// used twice, one without a name) and tokens; the second without a user
// message or model.
std::shared_ptr<AgentChatSession> MakeSession(const std::string& id, const std::string& prompt = "Fix the build") {
  auto data = std::make_shared<SessionData>();
  // The tests expect the second string, "Claude Code", as the vellumark.agent attribute, not the
  // "claude" that Process passes to the pipeline.
  data->Provider = {"claude-code", "Claude Code", "unknown"};
  data->SessionID = id;
  data->CreatedAt = "2025-06-01T14:03:22Z";
  data->WorkspaceRoot = "/work/proj";
  Exchange e0;
  e0.ExchangeID = id + ":0";
  e0.StartTime = "2025-06-01T14:03:22Z";
  e0.EndTime = "2025-06-01T14:05:00Z";
  // Later expectations are sums over these messages. Input is 10 + 1 + 1000 = 1011, output is 5 +
  // 2 + 1000 = 1007, and cache reads are 100. Changing a message here means recomputing the
  // statistics, span and metric expectations together.
  e0.Messages = std::vector<Message>{
      Msg("user", {{"text", prompt}, {"thinking", "not prompt"}, {"text", "please"}}),
      Msg("agent", {{"text", "On it."}}),
      ToolMsg("Bash", "shell", Tokens(10, 5, 100), "claude-x"),
      ToolMsg("Bash", "shell", Tokens(1, 2)),
      ToolMsg("Read", "read"),
      ToolMsg("", "generic", Tokens(1000, 1000)),
      Msg("user", {{"text", "second user message"}}),
      Msg("agent", {{"text", "done"}}, "claude-y"),
  };
  Exchange e1;
  e1.ExchangeID = id + ":1";
  e1.StartTime = "2025-06-01T14:06:00Z";
  e1.EndTime = "2025-06-01T14:06:30Z";
  Message a = Msg("agent", {{"text", "thinking aloud"}});
  // Zero input and output beside a thinking count of 7 separate the attributes that are written
  // even at 0 from those written only above 0.
  a.Usage = Tokens(0, 0, 0, 7);
  e1.Messages = std::vector<Message>{a};
  data->Exchanges = std::vector<Exchange>{e0, e1};
  auto s = std::make_shared<AgentChatSession>();
  s->SessionID = id;
  s->CreatedAt = data->CreatedAt;
  s->Slug = "fix-the-build";
  // The session holds this data through a shared pointer, so the test that needs different
  // exchanges copies the data before changing it.
  s->SessionData = data;
  return s;
}

// The "i:" prefix keeps the integer 5 apart from the string "5", so a comparison also catches an
// attribute sent with the wrong type. Bool and double values all become "?".
std::string AttrText(const Attribute& a) {
  if (auto* s = std::get_if<std::string>(&a.value)) return *s;
  if (auto* i = std::get_if<int64_t>(&a.value)) return "i:" + std::to_string(*i);
  return "?";
}

// Order and repeated keys survive the conversion, so comparing two Pairs checks both; a map would
// lose them.
Pairs ToPairs(const Attributes& attrs) {
  Pairs out;
  for (const auto& a : attrs) out.emplace_back(a.key, AttrText(a));
  return out;
}

// Init takes effect once per process, so the fixture resets that state on both sides of each test.
// A test's collector is a local that is gone by the time TearDown runs, which is why the exporting
// tests call Shutdown themselves.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ResetForTesting();
    // Values inherited from the developer's shell would otherwise end up in the exported resource
    // and metric attributes and break the exact comparisons.
    env_.SetEnv("OTEL_RESOURCE_ATTRIBUTES", std::nullopt);
    env_.SetEnv("OTEL_SERVICE_NAME", std::nullopt);
    // Cloud sync is replaced by a function that does nothing, so processing a session here has no
    // such side effect. The setter hands back the previous function, which TearDown puts back.
    prev_cloud_ = session::internal::SetCloudSyncForTesting(
        [](const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
           const std::string&, const std::string&, bool, bool) {});
    config_.BaseDir = (env_.project() / "history").string();
  }
  void TearDown() override {
    internal::ResetForTesting();
    session::internal::SetCloudSyncForTesting(prev_cloud_);
  }

  // One delivery of the session through the real pipeline.
  void Process(const AgentChatSession& s, bool no_prompts = false, bool redact = true) {
    session::ProcessingOptions o;
    o.UseUTC = true;
    o.IsAutosave = true;
    // The two switches work in opposite senses: no_prompts true empties the prompt text, whereas
    // redact true keeps the text and masks the secrets in it.
    o.NoTelemetryPrompts = no_prompts;
    o.RedactSecrets = redact;
    auto r = session::ProcessSingleSession(core::Context::Background(), "claude", &s, config_, o);
    // ASSERT in a helper returns only from the helper, so after a failure here the calling test is
    // marked failed but keeps running.
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  std::vector<log::Record> Logs(const std::string& msg) { return logs_.Find(msg); }

  testing::TestEnv env_;
  RecordedLog logs_;
  session::internal::CloudSyncFunc prev_cloud_;
  utils::OutputPathConfig config_;
};

// ---- Set-up helpers ----

TEST(TelemetryParseTest, EndpointAddressAndTransport) {
  struct Case {
    std::string endpoint, address;
    bool insecure;
  } cases[] = {
      {"localhost:4317", "localhost:4317", true},
      {"127.0.0.1:4317", "127.0.0.1:4317", true},
      {"http://localhost:4317", "localhost:4317", true},
      {"https://localhost:4317", "localhost:4317", false},
      {"HTTPS://collector.example:4317/v1/traces", "collector.example:4317", false},
      {"https://collector.example", "collector.example", false},
      {"grpc://user:secret@[::1]:4317/x", "[::1]:4317", true},
      {"http://host:notaport", "http://host:notaport", true},  // not a URL: taken as it is
      {"", "", true},
  };
  for (const auto& c : cases) {
    internal::Endpoint ep = internal::ParseEndpoint(c.endpoint);
    EXPECT_EQ(ep.address, c.address) << c.endpoint;
    EXPECT_EQ(ep.insecure, c.insecure) << c.endpoint;
  }
}

TEST(TelemetryParseTest, ResourceAttributesForMetrics) {
  // An unset variable and one without usable entries both give an empty list. In the second case
  // the empty entry, "c" without "=" and "=x" without a key are dropped, while "d=" stays with an
  // empty value.
  struct Case {
    std::optional<std::string> value;
    Pairs want;
  } cases[] = {
      {std::nullopt, {}},
      {"a=1, b = 2,,c,=x,d=", {{"a", "1"}, {"b", "2"}, {"d", ""}}},
      {"k=v=w,k=again", {{"k", "v=w"}, {"k", "again"}}},  // split at the first "="; repeats kept in place
      {" x = a%20b ", {{"x", "a%20b"}}},                   // no percent-decoding
  };
  for (const auto& c : cases) {
    testing::TestEnv env;
    // ParseResourceAttributes takes no argument and reads the environment, so the variable has to
    // be in place before the call.
    env.SetEnv("OTEL_RESOURCE_ATTRIBUTES", c.value);
    EXPECT_EQ(ToPairs(internal::ParseResourceAttributes()), c.want) << c.value.value_or("<unset>");
  }
}

TEST(TelemetryParseTest, SessionTraceIsTheSessionIdDigest) {
  TraceContext a = ContextWithSessionTrace(core::Context::Background(), "abc");
  auto hex = [](const auto& bytes) { return Hex(std::string(bytes.begin(), bytes.end())); };
  // The two literals are consecutive pieces of one digest of "abc": 32 hex digits for the 16-byte
  // trace ID, then 16 for the 8-byte span ID. Fixed values catch a changed derivation, which would
  // split one session's runs over different traces.
  EXPECT_EQ(hex(a.Parent().trace_id), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(hex(a.Parent().span_id), "b00361a396177a9c");
  EXPECT_TRUE(a.Parent().IsSampled());
  EXPECT_TRUE(a.Parent().remote);
  TraceContext again = ContextWithSessionTrace(core::Context::Background(), "abc");
  // An ID that differs in one letter must give another trace, so that sessions with similar IDs do
  // not mix.
  TraceContext other = ContextWithSessionTrace(core::Context::Background(), "abd");
  EXPECT_EQ(again.Parent().trace_id, a.Parent().trace_id);
  EXPECT_EQ(again.Parent().span_id, a.Parent().span_id);
  EXPECT_NE(other.Parent().trace_id, a.Parent().trace_id);
}

TEST(TelemetryParseTest, ProviderTokenAttributes) {
  TokenUsage io;
  io.Input = 5;
  io.Output = 6;
  // Input and Output are left out even when they are above 0, so a usage with only those two
  // yields nothing.
  EXPECT_TRUE(io.ProviderAttrs("p").empty());
  // The values follow the declaration order of TokenUsage, so each number identifies its field:
  // CacheCreation is third and must appear as "i:3". Reordering the fields breaks this initialiser
  // without a compile error.
  TokenUsage all{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(ToPairs(all.ProviderAttrs("vellumark.session.tokens")),
            (Pairs{{"vellumark.session.tokens.cache_creation", "i:3"},
                   {"vellumark.session.tokens.cache_read", "i:4"},
                   {"vellumark.session.tokens.cached_input", "i:5"},
                   {"vellumark.session.tokens.reasoning_output", "i:6"},
                   {"vellumark.session.tokens.cached", "i:7"},
                   {"vellumark.session.tokens.thought", "i:8"},
                   {"vellumark.session.tokens.tool", "i:9"},
                   {"vellumark.session.tokens.thinking", "i:10"}}));
  // Counts as large as a store can hold saturate instead of wrapping.
  TokenUsage big;
  spi::schema::Usage huge;
  huge.InputTokens = INT64_MAX;
  huge.OutputTokens = INT64_MIN;
  // The first Add takes the sums from 0 exactly to the two limits; the second would pass them.
  // Signed overflow is undefined in C++, so the addition has to be bounded beforehand rather than
  // corrected afterwards.
  big.Add(huge);
  big.Add(huge);
  EXPECT_EQ(big.Input, INT64_MAX);
  EXPECT_EQ(big.Output, INT64_MIN);
  TokenUsage some;
  some.Cached = -3;  // not above 0
  some.Thought = 2;
  EXPECT_EQ(ToPairs(some.ProviderAttrs("x")), (Pairs{{"x.thought", "i:2"}}));
}

// ---- Statistics ----

TEST(TelemetryStatsTest, SessionAndExchangeStatistics) {
  auto s = MakeSession("s-1");
  SessionStats st = ComputeSessionStats("Claude Code", *s);
  EXPECT_EQ(st.Agent, "Claude Code");
  EXPECT_EQ(st.SessionID, "s-1");
  EXPECT_EQ(st.ProjectPath, "/work/proj");
  EXPECT_EQ(st.ExchangeCount, 2);
  // Eight messages in the first exchange and one in the second.
  EXPECT_EQ(st.MessageCount, 9);
  // Bash twice and Read once make three uses. The nameless tool is not counted, and its type
  // "generic" is missing from the type count too, which leaves shell and read.
  EXPECT_EQ(st.ToolCount, 3);
  EXPECT_EQ(st.ToolTypeCount, 2);
  EXPECT_EQ(st.Tokens.Input, 1011);  // a nameless tool's usage still counts as tokens
  EXPECT_EQ(st.Tokens.Output, 1007);
  EXPECT_EQ(st.Tokens.CacheRead, 100);
  EXPECT_EQ(st.Tokens.Thinking, 7);

  const auto& ex = *s->SessionData->Exchanges;
  // The index is passed in by the caller and copied to the result; it is not derived from the
  // exchange ID.
  ExchangeStats e0 = internal::ComputeExchangeStats(ex[0], 0);
  // The thinking part between the two texts is skipped without leaving a blank line, and the later
  // user message does not contribute.
  EXPECT_EQ(e0.PromptText, "Fix the build\nplease");
  // The first agent message names no model, so the search moves on to the Bash message with
  // "claude-x"; "claude-y" comes too late.
  EXPECT_EQ(e0.Model, "claude-x");
  EXPECT_EQ(e0.ToolsUsed, "Bash,Read");
  // Names and types are sorted separately, so positions in the two lists do not correspond: Bash
  // comes first among the names, but its type shell comes second here.
  EXPECT_EQ(e0.ToolTypes, "read,shell");
  EXPECT_EQ(e0.ToolCount, 3);
  EXPECT_EQ(e0.MessageCount, 8);
  EXPECT_EQ(e0.StartTime, "2025-06-01T14:03:22Z");
  EXPECT_EQ(e0.EndTime, "2025-06-01T14:05:00Z");
  ExchangeStats e1 = internal::ComputeExchangeStats(ex[1], 1);
  EXPECT_EQ(e1.Index, 1);
  EXPECT_EQ(e1.PromptText, "");
  EXPECT_EQ(e1.Model, "");
  EXPECT_EQ(e1.ToolsUsed, "");
  EXPECT_EQ(e1.Tokens.Thinking, 7);

  // This session has no SessionData at all. The agent name comes from the argument and the ID from
  // the session itself, and the counts stay 0.
  AgentChatSession bare;
  bare.SessionID = "bare";
  SessionStats b = ComputeSessionStats("Agent", bare);
  EXPECT_EQ(b.Agent, "Agent");
  EXPECT_EQ(b.SessionID, "bare");
  EXPECT_EQ(b.ExchangeCount + b.MessageCount + b.ToolCount + b.Tokens.Input, 0);
}

TEST(TelemetryStatsTest, PromptTextJoinsTextParts) {
  // A line feed goes in before a text part once the result is non-empty. For "a", "", "b" the
  // empty part therefore still adds one, giving "a", a blank line and "b".
  struct Case {
    std::vector<ContentPart> parts;
    std::string want;
  } cases[] = {
      {{{"text", "a"}, {"text", ""}, {"text", "b"}}, "a\n\nb"},
      {{{"text", ""}, {"text", "x"}}, "x"},  // no line feed before the first non-empty text
      {{{"thinking", "t"}, {"text", "y"}}, "y"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Exchange e;
    // The agent message in front shows that the role is checked, not just the position. The
    // trailing user message shows that the search stops at the first user message: with no parts
    // there, the result is empty rather than "later".
    e.Messages = std::vector<Message>{Msg("agent", {{"text", "agent first"}}), Msg("user", c.parts),
                                      Msg("user", {{"text", "later"}})};
    EXPECT_EQ(internal::ComputeExchangeStats(e, 0).PromptText, c.want) << c.want;
  }
}

// ---- Export to a collector ----

TEST_F(TelemetryTest, PipelineExportsSessionAndExchangeSpansAndMetrics) {
  TestCollector collector;
  // These entries are expected in two places, the resource of the spans and the attributes of
  // every metric point checked below. The spaces around "env" and "=" must be trimmed.
  env_.SetEnv("OTEL_RESOURCE_ATTRIBUTES", "team=core, env = dev");
  env_.SetEnv("OTEL_SERVICE_NAME", "env-svc");
  // A core::Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(Init(core::Context::Background(), "svc-test", "http://" + collector.address(), true));
  ASSERT_FALSE(Tracer().IsNoop());
  auto s = MakeSession("sess-42", "Fix the build with " + FakeGithubToken());
  Process(*s);
  Process(*s);  // each delivery is described anew
  // Spans are batched and metrics are read periodically, so the collector is complete only after
  // this flush. The checks on its contents must stay below this line.
  ASSERT_FALSE(Shutdown(std::chrono::seconds(10)));

  auto init = Logs("Telemetry initialised");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(RecordedLog::Attr(init[0], "component"), "telemetry");
  EXPECT_EQ(RecordedLog::Attr(init[0], "endpoint"), collector.address());
  EXPECT_EQ(RecordedLog::Attr(init[0], "insecure"), "true");
  EXPECT_EQ(RecordedLog::Attr(init[0], "serviceName"), "svc-test");

  // Spans: two session spans in the session's own trace under its derived
  // parent, and two exchange spans under each.
  auto spans = collector.Spans();
  // Two deliveries, each with one session span and two exchange spans.
  ASSERT_EQ(spans.size(), 6u);
  std::vector<testing::otlp::Span> sessions, exchanges;
  // Spans are sorted by name, so the test does not depend on the order in which they arrive.
  for (const auto& r : spans) (r.name == "process_session" ? sessions : exchanges).push_back(r);
  ASSERT_EQ(sessions.size(), 2u);
  ASSERT_EQ(exchanges.size(), 4u);
  TraceContext derived = ContextWithSessionTrace(core::Context::Background(), "sess-42");
  // The collector reports IDs as raw byte strings, so the arrays are converted to the same form.
  // Hex is applied in the comparisons to keep failure messages readable.
  const std::string trace_id(derived.Parent().trace_id.begin(), derived.Parent().trace_id.end());
  const std::string parent_id(derived.Parent().span_id.begin(), derived.Parent().span_id.end());
  for (const auto& r : sessions) {
    EXPECT_EQ(r.scope, "vellumark");
    EXPECT_EQ(Hex(r.trace_id), Hex(trace_id));
    EXPECT_EQ(Hex(r.parent_span_id), Hex(parent_id));
    // The mask keeps the low ten bits. 0x301 is 0x001 for sampled, 0x100 for "remote state is
    // known" and 0x200 for "parent is remote".
    EXPECT_EQ(r.flags & 0x3ff, 0x301u);  // sampled, remote parent
    // The list is compared in order and must be complete. Provider counts that are 0, such as
    // cache_creation, must be missing.
    EXPECT_EQ(r.attributes, (Pairs{{"vellumark.agent", "Claude Code"},
                                                    {"vellumark.session.id", "sess-42"},
                                                    {"vellumark.session.exchange_count", "i:2"},
                                                    {"vellumark.session.message_count", "i:9"},
                                                    {"vellumark.session.tool_count", "i:3"},
                                                    {"vellumark.session.tool_type_count", "i:2"},
                                                    {"vellumark.project.path", "/work/proj"},
                                                    {"vellumark.session.tokens.input", "i:1011"},
                                                    {"vellumark.session.tokens.output", "i:1007"},
                                                    {"vellumark.session.tokens.cache_read", "i:100"},
                                                    {"vellumark.session.tokens.thinking", "i:7"}}));
    auto res = AttrMap(r.resource);
    EXPECT_EQ(res["service.name"], "svc-test");  // the given name wins over OTEL_SERVICE_NAME
    EXPECT_EQ(res["team"], "core");
    EXPECT_EQ(res["env"], "dev");
    // The host name depends on the machine running the test, so only its presence is checked.
    EXPECT_TRUE(res.count("host.name"));
    EXPECT_TRUE(res.count("telemetry.sdk.name"));
  }
  // Both spans share trace and parent, which come from the session ID, but each delivery needs a
  // span ID of its own or the two could not be told apart.
  EXPECT_NE(sessions[0].span_id, sessions[1].span_id);
  for (const auto& r : exchanges) {
    EXPECT_EQ(Hex(r.trace_id), Hex(trace_id));
    // Exchange spans belong under the session span of a delivery, not directly under the derived
    // parent, although all of them share its trace.
    const bool under_first = r.parent_span_id == sessions[0].span_id;
    const bool under_second = r.parent_span_id == sessions[1].span_id;
    EXPECT_TRUE(under_first || under_second);
  }
  // Both deliveries produce equal attributes, so the first match will do. If no span has the
  // index, the empty result fails the comparison at the call.
  auto by_index = [&](const std::string& index) {
    for (const auto& r : exchanges) {
      if (AttrMap(r.attributes)["vellumark.exchange.index"] == index) {
        return r.attributes;
      }
    }
    return Pairs{};
  };
  // The token sums equal those of the session because the second exchange adds only thinking
  // tokens. Those 7 belong to the other span, so no thinking attribute may appear here.
  EXPECT_EQ(by_index("i:0"), (Pairs{{"vellumark.session.id", "sess-42"},
                                    {"vellumark.exchange.id", "sess-42:0"},
                                    {"vellumark.exchange.index", "i:0"},
                                    {"vellumark.exchange.model", "claude-x"},
                                    {"vellumark.exchange.prompt_text",
                                     "Fix the build with [REDACTED:github-pat]\nplease"},
                                    {"vellumark.exchange.start_time", "2025-06-01T14:03:22Z"},
                                    {"vellumark.exchange.end_time", "2025-06-01T14:05:00Z"},
                                    {"vellumark.exchange.message_count", "i:8"},
                                    {"vellumark.exchange.tools_used", "Bash,Read"},
                                    {"vellumark.exchange.tool_types", "read,shell"},
                                    {"vellumark.exchange.tool_count", "i:3"},
                                    {"vellumark.exchange.tokens.input", "i:1011"},
                                    {"vellumark.exchange.tokens.output", "i:1007"},
                                    {"vellumark.exchange.tokens.cache_read", "i:100"}}));
  // An exchange without prompt, model or tools still sends these keys, with empty strings and
  // zeros. Only the provider token counts disappear at 0.
  EXPECT_EQ(by_index("i:1"), (Pairs{{"vellumark.session.id", "sess-42"},
                                    {"vellumark.exchange.id", "sess-42:1"},
                                    {"vellumark.exchange.index", "i:1"},
                                    {"vellumark.exchange.model", ""},
                                    {"vellumark.exchange.prompt_text", ""},
                                    {"vellumark.exchange.start_time", "2025-06-01T14:06:00Z"},
                                    {"vellumark.exchange.end_time", "2025-06-01T14:06:30Z"},
                                    {"vellumark.exchange.message_count", "i:1"},
                                    {"vellumark.exchange.tools_used", ""},
                                    {"vellumark.exchange.tool_types", ""},
                                    {"vellumark.exchange.tool_count", "i:0"},
                                    {"vellumark.exchange.tokens.input", "i:0"},
                                    {"vellumark.exchange.tokens.output", "i:0"},
                                    {"vellumark.exchange.tokens.thinking", "i:7"}}));

  // Metrics: cumulative over both deliveries, one point per attribute set.
  auto m = collector.LatestMetrics();
  // The metric scope differs from the span scope, which is "vellumark".
  EXPECT_EQ(m.scope, "vellumark-cli");
  EXPECT_EQ(AttrMap(m.resource)["service.name"], "svc-test");
  // The entries of OTEL_RESOURCE_ATTRIBUTES follow the agent and session ID in the order in which
  // they were written.
  const Pairs point_attrs = {{"vellumark.agent", "Claude Code"}, {"vellumark.session.id", "sess-42"},
                             {"team", "core"}, {"env", "dev"}};
  // Each value is twice the session's own figure because it was delivered twice: 2 x 9 messages =
  // 18, 2 x 3 tools = 6, 2 x 1011 input tokens = 2022.
  struct Want {
    std::string name, unit;
    int64_t value;
  } counters[] = {
      {"vellumark.sessions.processed", "{session}", 2},   {"vellumark.exchanges.processed", "{exchange}", 4},
      {"vellumark.messages.processed", "{message}", 18},  {"vellumark.tools.used", "{invocation}", 6},
      {"vellumark.tokens.input", "{token}", 2022},        {"vellumark.tokens.output", "{token}", 2014},
      {"vellumark.tokens.cache_read", "{token}", 200},    {"vellumark.tokens.thinking", "{token}", 14},
  };
  for (const auto& w : counters) {
    // The presence check comes first because by_name[...] would insert an empty metric for a
    // missing name.
    ASSERT_TRUE(m.by_name.count(w.name)) << w.name;
    const auto& metric = m.by_name[w.name];
    EXPECT_EQ(metric.unit, w.unit) << w.name;
    ASSERT_TRUE(metric.has_sum) << w.name;
    EXPECT_TRUE(metric.monotonic);
    EXPECT_TRUE(metric.cumulative);
    // Both deliveries carry the same attributes, so the second adds to the existing point instead
    // of opening another.
    ASSERT_EQ(metric.points.size(), 1u) << w.name;
    EXPECT_EQ(metric.points[0].as_int, w.value) << w.name;
    EXPECT_EQ(metric.points[0].attributes, point_attrs) << w.name;
  }
  EXPECT_EQ(m.by_name["vellumark.sessions.processed"].description, "Number of sessions processed");
  // The session has none of these token kinds, and a count of 0 must not create the metric.
  for (const char* absent : {"vellumark.tokens.cache_creation", "vellumark.tokens.cached_input",
                             "vellumark.tokens.reasoning_output", "vellumark.tokens.cached",
                             "vellumark.tokens.thought", "vellumark.tokens.tool"}) {
    EXPECT_FALSE(m.by_name.count(absent)) << absent;
  }
  ASSERT_TRUE(m.by_name.count("vellumark.session.duration"));
  const auto& duration = m.by_name["vellumark.session.duration"];
  EXPECT_EQ(duration.unit, "s");
  ASSERT_TRUE(duration.has_histogram);
  ASSERT_EQ(duration.points.size(), 1u);
  const auto& hp = duration.points[0];
  // The measured times vary from run to run, so the test checks the number of samples, one per
  // delivery, and not their values.
  EXPECT_EQ(hp.count, 2u);
  // Both fields are counts. N bounds divide the range into N + 1 buckets, the last one taking
  // everything above the highest bound.
  EXPECT_EQ(hp.explicit_bounds + 1, hp.bucket_counts);
  EXPECT_EQ(hp.attributes, point_attrs);
}

TEST_F(TelemetryTest, PromptTextFollowsTheSwitches) {
  struct Case {
    const char* name;
    bool no_prompts, redact;
    std::string want;
  } cases[] = {
      {"prompts redacted", false, true, "use [REDACTED:github-pat]\nplease"},
      {"redaction off", false, false, "use " + FakeGithubToken() + "\nplease"},
      {"no prompts: present and empty", true, true, ""},
  };
  for (const auto& c : cases) {
    // Without this reset the Init of the second case would return at once and keep the state left
    // by the first.
    internal::ResetForTesting();
    // A new collector for each case keeps spans of an earlier case from satisfying a later one.
    TestCollector collector;
    // The empty service name selects the default that is checked on the resource below, and an
    // address without a scheme means plaintext.
    ASSERT_FALSE(Init(core::Context::Background(), "", collector.address(), true)) << c.name;
    Process(*MakeSession(std::string("p-") + c.name, "use " + FakeGithubToken()), c.no_prompts, c.redact);
    ASSERT_FALSE(Shutdown(std::chrono::seconds(10))) << c.name;
    // If no span matched, the loop would check nothing and pass, so the match itself is recorded
    // and required.
    bool found = false;
    for (const auto& r : collector.Spans()) {
      auto attrs = AttrMap(r.attributes);
      if (r.name != "process_exchange" || attrs["vellumark.exchange.index"] != "i:0") continue;
      found = true;
      // Looking up a missing key with [] would create an empty value, and the "present and empty"
      // case would then pass without the attribute. The count check has to come first.
      ASSERT_TRUE(attrs.count("vellumark.exchange.prompt_text")) << c.name;
      EXPECT_EQ(attrs["vellumark.exchange.prompt_text"], c.want) << c.name;
      EXPECT_EQ(AttrMap(r.resource)["service.name"], "vellumark-cli");
    }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST_F(TelemetryTest, SessionWithoutExchangesGetsZeroCountsAndNoExchangeSpans) {
  TestCollector collector;
  ASSERT_FALSE(Init(core::Context::Background(), "", collector.address(), true));
  auto s = MakeSession("empty-1");
  // The data is copied and the copy changed, then swapped in. The exchange list is present but
  // empty, unlike a session without any data.
  auto data = std::make_shared<SessionData>(*s->SessionData);
  data->Exchanges = std::vector<Exchange>{};
  s->SessionData = data;
  Process(*s);
  ASSERT_FALSE(Shutdown(std::chrono::seconds(10)));

  auto spans = collector.Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "process_session");
  auto attrs = AttrMap(spans[0].attributes);
  EXPECT_EQ(attrs["vellumark.session.exchange_count"], "i:0");
  EXPECT_EQ(attrs["vellumark.session.tokens.input"], "i:0");  // always set, also when 0
  EXPECT_FALSE(attrs.count("vellumark.session.tokens.cache_read"));
  auto m = collector.LatestMetrics();
  // Counts of 0 still make their points; token counts of 0 do not.
  for (const char* name : {"vellumark.exchanges.processed", "vellumark.messages.processed", "vellumark.tools.used"}) {
    ASSERT_TRUE(m.by_name.count(name)) << name;
    ASSERT_EQ(m.by_name[name].points.size(), 1u) << name;
    EXPECT_EQ(m.by_name[name].points[0].as_int, 0) << name;
  }
  // Here the span and the metric differ: an input count of 0 is written as a span attribute but
  // creates no metric point.
  EXPECT_FALSE(m.by_name.count("vellumark.tokens.input"));
  EXPECT_TRUE(m.by_name.count("vellumark.sessions.processed"));
}

// ---- States without export ----

TEST_F(TelemetryTest, DisabledSendsNothingAndASecondInitChangesNothing) {
  TestCollector collector;
  // The collector is reachable, so the silence checked below comes from the switch and not from a
  // failed connection.
  ASSERT_FALSE(Init(core::Context::Background(), "", collector.address(), false));
  EXPECT_EQ(Logs("Telemetry disabled, using no-op provider").size(), 1u);
  EXPECT_TRUE(Tracer().IsNoop());
  // Later calls return at once, whatever they ask for.
  ASSERT_FALSE(Init(core::Context::Background(), "other", collector.address(), true));
  // The first Init has settled the state for the process, even though it started nothing.
  EXPECT_TRUE(Tracer().IsNoop());
  EXPECT_TRUE(Logs("Telemetry initialised").empty());

  // Processing must succeed without telemetry; Process itself asserts this.
  Process(*MakeSession("off-1"));
  EXPECT_TRUE(Logs("Recording session metrics").empty());
  EXPECT_FALSE(Shutdown(std::chrono::seconds(10)));
  EXPECT_TRUE(Logs("Flushing and shutting down trace provider").empty());
  EXPECT_EQ(collector.ExportsArrived(), 0u);
}

TEST_F(TelemetryTest, UnreachableCollectorIsAWarningNotAnError) {
  vellumark::testing::RefusingPort refusing;
  const std::string closed = refusing.address();
  struct Case {
    std::string endpoint, address;
  } cases[] = {
      {closed, closed},                                  // refuses connections
      {"https://127.0.0.1", "127.0.0.1"},                // no port to probe
      {"http://" + closed + "/v1", closed},
  };
  for (const auto& c : cases) {
    internal::ResetForTesting();
    // Exactly one warning is expected per case, so records from the previous case have to go.
    logs_.Clear();
    EXPECT_FALSE(Init(core::Context::Background(), "", c.endpoint, true)) << c.endpoint;
    auto warn = Logs("Telemetry collector unreachable, using no-op provider");
    ASSERT_EQ(warn.size(), 1u) << c.endpoint;
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    // The warning carries the parsed address, without scheme or path, as the successful start
    // does.
    EXPECT_EQ(RecordedLog::Attr(warn[0], "endpoint"), c.address);
    EXPECT_TRUE(Tracer().IsNoop());
    Process(*MakeSession("unreachable"));
    EXPECT_FALSE(Shutdown(std::chrono::seconds(10)));
    EXPECT_TRUE(Logs("Flushing and shutting down trace provider").empty());
    EXPECT_TRUE(Logs("Recording session metrics").empty());
  }
}

TEST_F(TelemetryTest, FailedMetricPipelineRollsTracingBack) {
  TestCollector collector;
  // The collector is reachable and only the metric side is made to fail, so tracing has something
  // to roll back.
  internal::FailMetricsInitForTesting(core::Error::New("boom"));
  core::Error e = Init(core::Context::Background(), "", collector.address(), true);
  // The injected text comes back behind the name of the failed step. Unlike an unreachable
  // collector, this failure is returned to the caller.
  EXPECT_EQ(e.Text(), "create OTLP metric exporter: boom");
  ASSERT_EQ(Logs("Metrics init failed, rolling back tracing").size(), 1u);
  EXPECT_TRUE(Tracer().IsNoop());
  Process(*MakeSession("rolled-back"));
  EXPECT_TRUE(Logs("Recording session metrics").empty());
  EXPECT_FALSE(Shutdown(std::chrono::seconds(10)));
  // After the rollback neither pipeline may send anything, not even the session processed in
  // between or a last export at shutdown.
  EXPECT_EQ(collector.TraceRequestCount(), 0u);
  EXPECT_EQ(collector.MetricRequestCount(), 0u);
}

// ---- Shutdown when the collector misbehaves ----

TEST_F(TelemetryTest, CollectorGoneAfterStartIsLoggedAndShutdownStillEnds) {
  // The short interval makes a periodic export fail soon after the collector stops. It is set
  // before Init, which starts the metric reader.
  internal::GetOptions().metric_interval = std::chrono::milliseconds(20);
  TestCollector collector;
  ASSERT_FALSE(Init(core::Context::Background(), "", collector.address(), true));
  Process(*MakeSession("gone-1"));
  // The collector stops only after Init has reached it, so the failure hits running pipelines and
  // not the start-up probe.
  collector.Stop();
  // Periodic metric exports now fail and reach the error handler.
  for (int i = 0; i < 500 && Logs("OTel SDK error").empty(); ++i) {
    // The export runs in the background, so the test polls for its log record: at most 500 waits
    // of 20 ms, about 10 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto sdk = Logs("OTel SDK error");
  ASSERT_FALSE(sdk.empty());
  EXPECT_EQ(sdk[0].level, log::Level::Warn);
  EXPECT_NE(RecordedLog::Attr(sdk[0], "error").find("metrics export: rpc error: code = Unavailable"), std::string::npos)
      << RecordedLog::Attr(sdk[0], "error");

  core::Error e = Shutdown(std::chrono::seconds(10));
  EXPECT_EQ(Logs("Failed to flush trace provider").size(), 1u);
  EXPECT_EQ(Logs("Failed to flush meter provider").size(), 1u);
  // Flush failures are only logged; the final metric export is the meter
  // provider's own shutdown, whose failure is returned.
  ASSERT_TRUE(e);
  // rfind with position 0 can match only at the start, so this tests for a prefix without fixing
  // the rest of the gRPC message.
  EXPECT_EQ(e.Text().rfind("shutdown meter provider: metrics export: rpc error", 0), 0u) << e.Text();
  EXPECT_EQ(e.Text().find("shutdown trace provider"), std::string::npos) << e.Text();
}

TEST_F(TelemetryTest, StuckCollectorCannotHoldShutdownPastItsContext) {
  TestCollector collector;
  // The collector is held from before Init, so no export can complete before the deadline.
  collector.Hold();
  ASSERT_FALSE(Init(core::Context::Background(), "", collector.address(), true));
  Process(*MakeSession("stuck-1"));
  // The 300 ms cover the whole call, flush and shutdown of both pipelines together, not each step
  // separately.
  core::Error e = Shutdown(std::chrono::milliseconds(300));
  ASSERT_TRUE(e);
  // Both failures are returned, one per line, with the trace provider first. The exact comparison
  // therefore also fixes the order in which they are joined.
  EXPECT_EQ(e.Text(),
            "shutdown trace provider: context deadline exceeded\n"
            "shutdown meter provider: metrics export: context deadline exceeded");
  EXPECT_EQ(Logs("Failed to flush trace provider").size(), 1u);
  // At least one export has reached the collector, so the time ran out while waiting for its
  // answer and not before anything was sent.
  EXPECT_GE(collector.ExportsArrived(), 1u);
  collector.Release();
}

}  // namespace
}  // namespace vellumark::telemetry
