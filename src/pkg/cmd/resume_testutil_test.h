// Shared set-up of the resume tests: a private HOME and project, the cloud
// stand-in on 127.0.0.1 with the client pointed at it, a real Claude Code
// store holding a fixture transcript, and a scriptable provider.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/analytics/analytics.h"
#include "pkg/cloud/cloud.h"
#include "pkg/cloud/standinlogin_test.h"
#include "pkg/cmd/resume.h"
#include "pkg/log/capture.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/sessions.h"
#include "testing/testenv.h"
#include "tools/cloudstandin/standin.h"

namespace vellumark::cmd::resumetest {

namespace fs = std::filesystem;

inline constexpr const char* kFixture = "kvsankar_agent-history__real_sessions__claude__session-01.jsonl";
inline constexpr const char* kFixtureID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";
inline constexpr const char* kProjectID = "ab12-cd34-ef56-0789";

// A provider whose answers the test sets.
class FakeProvider : public spi::Provider {
 public:
  explicit FakeProvider(std::string name) : name_(std::move(name)) {}

  bool installed = true;
  std::string native_dir;  // NativeSessionPath joins the file name onto it
  // When set, NativeSessionPath answers with this instead.
  std::function<std::string(const std::string& file_name)> native_path;
  std::function<core::Result<spi::ReconstructedSession>(const spi::schema::SessionData&,
                                                        const spi::ReconstructOptions&)>
      reconstruct;
  std::vector<spi::ReconstructOptions> seen_options;
  // Runs as the agent: gets the project path, the custom command and the
  // session to resume, and may deliver sessions.
  std::function<core::Error(const std::string&, const std::string&, const std::string&, spi::SessionCallback)> exec;

  std::string Name() const override { return name_; }
  spi::CheckResult Check(const std::string&) override {
    spi::CheckResult r;
    r.Success = installed;
    return r;
  }
  bool DetectAgent(const std::string&, bool) override { return false; }
  core::Error ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                const std::string& resume_session_id, bool,
                                spi::SessionCallback callback) override {
    return exec ? exec(project_path, custom_command, resume_session_id, std::move(callback)) : core::Error();
  }
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string&, const std::string&, bool) override {
    return spi::SessionPtr();
  }
  core::Result<std::vector<spi::AgentChatSession>> GetAgentChatSessions(const std::string&, bool,
                                                                         spi::ProgressCallback) override {
    return std::vector<spi::AgentChatSession>();
  }
  core::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(const std::string&) override {
    return std::vector<spi::SessionMetadata>();
  }
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessions() override {
    return std::vector<spi::GlobalSessionRef>();
  }
  core::Result<std::string> NativeSessionPath(const std::string&, const std::string& file_name) override {
    if (native_path) return native_path(file_name);
    return native_dir + "/" + file_name;
  }
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData& data,
                                                             const spi::ReconstructOptions& options) override {
    seen_options.push_back(options);
    if (!reconstruct) return spi::ErrReconstructionNotSupported();
    return reconstruct(data, options);
  }
  bool SupportsReconstruction() const override { return true; }
  core::Error WatchAgent(const core::Context&, const std::string&, bool, spi::SessionCallback) override {
    return {};
  }

 private:
  std::string name_;
};

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv.Start());
    cloud::ResetSettingsForTesting();
    cloud::SetAPIBaseURL(srv.URL());
    cloud::ResetAuthCache();
    // Analytics events go to the stand-in, which records them.
    StartAnalytics();
  }
  void TearDown() override {
    analytics::testing::Reset();
    srv.Stop();
    cloud::ResetSettingsForTesting();
    cloud::ResetAuthCache();
  }

  std::string Project() { return fs::canonical(env.project()).string(); }

  // The Claude Code transcript folder of the test project.
  fs::path StoreFolder() {
    return env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(Project());
  }
  // Places the fixture transcript in the project's store folder.
  fs::path PlaceFixture() {
    fs::create_directories(StoreFolder());
    fs::path dest = StoreFolder() / (std::string(kFixtureID) + ".jsonl");
    fs::copy_file(testing::FixturesDir() / "claude-code" / kFixture, dest, fs::copy_options::overwrite_existing);
    return dest;
  }
  // The fixture's session-data document, as an upload would carry it.
  std::string FixtureSessionData() {
    PlaceFixture();
    auto s = claude->GetAgentChatSession(Project(), kFixtureID, false);
    EXPECT_TRUE(s.ok() && *s) << (s.ok() ? "no session" : s.error().Text());
    std::string doc = s.ok() && *s ? (*s)->SessionDataJSON() : "";
    fs::remove_all(StoreFolder());
    return doc;
  }

  void LogIn() {
    cloud::WriteStandinLogin(srv, env.home());
    cloud::ResetAuthCache();
  }

  void PutCloudSession(const std::string& project_id, const std::string& session_id, const std::string& agent_name,
                       const std::string& session_data) {
    cloudstandin::StoredSession s;
    s.id = "row-" + session_id;
    s.project_id = project_id;
    s.session_id = session_id;
    s.project_name = "demo";
    s.name = "demo session";
    s.agent_name = agent_name;
    s.session_data = session_data;
    s.device_id = "device-1";
    s.machine_name = "laptop";
    s.owner_email = "dev@example.com";
    s.created_at = "2025-03-01T10:00:00Z";
    s.updated_at = "2025-03-01T11:00:00Z";
    srv.PutSession(s);
  }

  std::unique_ptr<sessionindex::Store> OpenIndex() {
    auto path = sessionindex::DefaultPath();
    EXPECT_TRUE(path.ok());
    auto store = sessionindex::Store::Open(*path);
    EXPECT_TRUE(store.ok()) << store.error().Text();
    return store.ok() ? std::move(*store) : nullptr;
  }

  static sessionindex::Session Row(const std::string& agent, const std::string& id, const std::string& project) {
    sessionindex::Session s;
    s.ProjectID = project;
    s.ProjectName = "demo";
    s.Agent = agent;
    s.SessionID = id;
    s.CreatedAt = "2025-01-01T00:00:00Z";
    s.UpdatedAt = "2025-01-02T00:00:00Z";
    s.IndexVersion = sessionindex::kIndexVersion;
    s.IndexedAt = "2025-01-03T00:00:00Z";
    return s;
  }

  void StartAnalytics() {
    analytics::ClientOptions ao;
    ao.key = "test-key";
    ao.url = srv.URL();
    analytics::testing::InitWithClient("resume", "0.0.0-test", ao);
  }

  // The requests that carried an analytics event of this name to the
  // stand-in (one event each). Flushes the events sent so far.
  std::vector<std::string> Events(const std::string& name) {
    analytics::testing::Reset();
    std::vector<std::string> out;
    for (const auto& r : srv.Requests("POST", "/batch")) {
      if (r.body.find("\"event\":\"" + name + "\"") != std::string::npos) out.push_back(r.body);
    }
    StartAnalytics();
    return out;
  }

  testing::TestEnv env;
  cloudstandin::Server srv;
  testing::RecordedLog logs;  // keeps the commands' log out of the test output
  std::shared_ptr<spi::Provider> claude = providers::claudecode::NewProvider();
};

}  // namespace vellumark::cmd::resumetest
