// `vellumark sync` run as a process over a Claude Code store holding one
// real fixture transcript, with a collector on 127.0.0.1: the endpoint from
// the flag or from OTEL_EXPORTER_OTLP_ENDPOINT makes the process export the
// session's spans and metrics; OTEL_SDK_DISABLED keeps it from sending.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/telemetry/telemetry.h"
#include "testing/otlpcollector.h"
#include "testing/testenv.h"

namespace vellumark::telemetry {
namespace {

namespace fs = std::filesystem;
using testing::otlp::AttrMap;
using testing::otlp::Hex;
using TestCollector = testing::otlp::Collector;

// Runs the real binary once per case in a fresh environment and compares what the collector
// received with statistics computed in this process from the same store. The expected values come
// from the provider and ComputeSessionStats, so the fixture can change without editing numbers
// here. The store must be in place before the provider reads it, and the collector must be
// listening before the process starts.
constexpr const char* kFixture =
    "daaain_claude-code-log__-Users-dain-workspace-JSSoundRecorder__7acd37a8-2745-4b58-a8a9-46164b22ad9e.jsonl";

TEST(TelemetrySyncExportTest, SyncExportsTheFixtureSession) {
  // The last case combines a working endpoint with the disabling variable, so the silence it
  // expects cannot come from a missing address.
  struct Case {
    const char* name;
    bool flag, env_endpoint, disabled;
  } cases[] = {
      {"--telemetry-endpoint", true, false, false},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", false, true, false},
      {"OTEL_SDK_DISABLED=true", true, false, true},
  };
  for (const auto& c : cases) {
    testing::TestEnv env;
    // Cleared so that settings of the calling shell do not leak in. Extra resource attributes
    // would be added to the metric points and break the exact comparison below.
    env.SetEnv("OTEL_RESOURCE_ATTRIBUTES", std::nullopt);
    env.SetEnv("OTEL_SERVICE_NAME", std::nullopt);
    env.SetEnv("OTEL_EXPORTER_OTLP_ENDPOINT", std::nullopt);
    env.SetEnv("OTEL_SDK_DISABLED", c.disabled ? std::optional<std::string>("true") : std::nullopt);
    // Symbolic links are resolved first because the store's folder name is encoded from this path.
    const std::string project = fs::canonical(env.project()).string();
    fs::path folder = env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(project);
    fs::create_directories(folder);
    // Keeps what follows the last "__", so the stored file is named after the session:
    // "7acd37a8-2745-4b58-a8a9-46164b22ad9e.jsonl".
    const std::string store_name = std::string(kFixture).substr(std::string(kFixture).rfind("__") + 2);
    fs::copy_file(testing::FixturesDir() / "claude-code" / kFixture, folder / store_name);

    // What the process must describe: the same provider reading the same store.
    auto sessions = providers::claudecode::NewProvider()->GetAgentChatSessions(project, false, nullptr);
    ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
    ASSERT_EQ(sessions->size(), 1u);
    const spi::AgentChatSession& s = (*sessions)[0];
    const SessionStats want = ComputeSessionStats(s.SessionData->Provider.Name, s);
    // Guards the later comparisons: with a single exchange or zero output tokens they could pass
    // on trivial values.
    ASSERT_GT(want.ExchangeCount, 1);
    ASSERT_GT(want.Tokens.Output, 0);

    TestCollector collector;
    std::vector<std::string> argv = {testing::VellumarkBinary().string(), "--no-version-check", "sync",
                                     "--no-cloud-sync"};
    if (c.flag) {
      argv.push_back("--telemetry-endpoint");
      argv.push_back(collector.address());
    }
    // The flag passes a bare host:port and this variable a URL, so both forms of endpoint are
    // exercised.
    if (c.env_endpoint) env.SetEnv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://" + collector.address());
    auto r = testing::RunProcess(argv, "", env.project());
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;

    if (c.disabled) {
      // Checked after the process has exited, so an export cannot still be on its way from it.
      EXPECT_EQ(collector.ExportsArrived(), 0u) << c.name;
      continue;
    }
    auto spans = collector.Spans();
    std::vector<testing::otlp::Span> session_spans;
    size_t exchange_spans = 0;
    for (const auto& sp : spans) {
      if (sp.name == "process_session") session_spans.push_back(sp);
      if (sp.name == "process_exchange") ++exchange_spans;
    }
    // Fatal on a mismatch, because the first element is used below.
    ASSERT_EQ(session_spans.size(), 1u) << c.name;
    EXPECT_EQ(exchange_spans, static_cast<size_t>(want.ExchangeCount)) << c.name;
    const auto& ss = session_spans[0];
    // The trace id is derived from the session id, so the test can compute it without asking the
    // process.
    TraceContext derived = ContextWithSessionTrace(core::Context::Background(), s.SessionID);
    const auto& tid = derived.Parent().trace_id;
    EXPECT_EQ(Hex(ss.trace_id), Hex(std::string(tid.begin(), tid.end()))) << c.name;
    auto attrs = AttrMap(ss.attributes);
    EXPECT_EQ(attrs["vellumark.agent"], "Claude Code");
    EXPECT_EQ(attrs["vellumark.session.id"], s.SessionID);
    EXPECT_EQ(attrs["vellumark.project.path"], want.ProjectPath);
    // The "i:" prefix marks an integer, so a count exported as a string would not match.
    EXPECT_EQ(attrs["vellumark.session.exchange_count"], "i:" + std::to_string(want.ExchangeCount));
    EXPECT_EQ(attrs["vellumark.session.message_count"], "i:" + std::to_string(want.MessageCount));
    EXPECT_EQ(attrs["vellumark.session.tool_count"], "i:" + std::to_string(want.ToolCount));
    EXPECT_EQ(attrs["vellumark.session.tokens.output"], "i:" + std::to_string(want.Tokens.Output));
    EXPECT_EQ(AttrMap(ss.resource)["service.name"], "vellumark-cli");

    auto m = collector.LatestMetrics();
    ASSERT_TRUE(m.by_name.count("vellumark.sessions.processed")) << c.name;
    const auto& processed = m.by_name["vellumark.sessions.processed"];
    ASSERT_EQ(processed.points.size(), 1u);
    EXPECT_EQ(processed.points[0].as_int, 1);
    // Compares the whole list, so an additional attribute or another order fails too.
    EXPECT_EQ(processed.points[0].attributes,
              (std::vector<std::pair<std::string, std::string>>{{"vellumark.agent", "Claude Code"},
                                                                {"vellumark.session.id", s.SessionID}}));
    ASSERT_TRUE(m.by_name.count("vellumark.tokens.output"));
    EXPECT_EQ(m.by_name["vellumark.tokens.output"].points[0].as_int, want.Tokens.Output);
    // The duration differs from run to run, so just its presence is checked.
    EXPECT_TRUE(m.by_name.count("vellumark.session.duration"));
  }
}

}  // namespace
}  // namespace vellumark::telemetry
