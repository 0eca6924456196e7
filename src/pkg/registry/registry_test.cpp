/*
 * Tests the registry with fake providers and a recorded log, without starting an agent or reading
 * its storage. Most cases build their own Registry from a registrar, so they share no state with
 * the process-wide one. The log is part of what is checked: the tests match message texts and the
 * order of attributes, so rewording a log call in the registry breaks them.
 */
#include "pkg/registry/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/log/capture.h"
#include "testing/sessions.h"

namespace vellumark::registry {
namespace {

using namespace spi;  // the fake implements the whole provider interface

// Returns empty results throughout, since the registry uses nothing of a provider but Name. The
// name given to the constructor is what the assertions recognize an instance by.
class FakeProvider : public Provider {
 public:
  explicit FakeProvider(std::string n) : name_(std::move(n)) {}
  CheckResult Check(const std::string&) override { return {}; }
  bool DetectAgent(const std::string&, bool) override { return false; }
  core::Error ExecAgentAndWatch(const std::string&, const std::string&, const std::string&, bool,
                                SessionCallback) override {
    return {};
  }
  core::Result<SessionPtr> GetAgentChatSession(const std::string&, const std::string&, bool) override {
    return SessionPtr{};
  }
  core::Result<std::vector<AgentChatSession>> GetAgentChatSessions(const std::string&, bool,
                                                                   ProgressCallback) override {
    return std::vector<AgentChatSession>{};
  }
  core::Result<std::vector<SessionMetadata>> ListAgentChatSessions(const std::string&) override {
    return std::vector<SessionMetadata>{};
  }
  core::Result<std::vector<GlobalSessionRef>> ListAllAgentChatSessions() override {
    return std::vector<GlobalSessionRef>{};
  }
  std::string Name() const override { return name_; }
  core::Result<std::string> NativeSessionPath(const std::string&, const std::string&) override {
    return std::string();
  }
  core::Result<ReconstructedSession> ReconstructSession(const schema::SessionData&,
                                                        const ReconstructOptions&) override {
    return ReconstructedSession{};
  }
  bool SupportsReconstruction() const override { return false; }
  core::Error WatchAgent(const core::Context&, const std::string&, bool, SessionCallback) override { return {}; }

 private:
  std::string name_;
};

// The counter is captured as a pointer and incremented when the registrar runs, not when this
// function is called, so it has to outlive the registry's first use. Null means no counting.
Registry::Registrar ThreeProviders(std::atomic<int>* runs) {
  return [runs](Registry& r) {
    if (runs) (*runs)++;
    r.Add("cursor", std::make_shared<FakeProvider>("Cursor CLI"));
    r.Add("claude", std::make_shared<FakeProvider>("Claude Code"));
    r.Add("codex", std::make_shared<FakeProvider>("Codex CLI"));
    r.Add("cursorcloud", std::make_shared<FakeProvider>("Cursor Cloud Agent"));
  };
}

TEST(RegistryTest, LookupIgnoresCaseAndListsSorted) {
  vellumark::testing::RecordedLog rec;
  Registry reg(ThreeProviders(nullptr));
  auto p = reg.Get("CLAUDE");
  // ASSERT rather than EXPECT, because the next line dereferences the result and must not run on
  // an error.
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->Name(), "Claude Code");
  auto hits = rec.Find("Retrieved provider");
  ASSERT_EQ(hits.size(), 1u);
  // Attributes are read by position: the first is the ID as requested, the second the key that
  // matched it.
  EXPECT_EQ(hits[0].attrs[0].value, "CLAUDE");
  EXPECT_EQ(hits[0].attrs[1].value, "claude");

  // Shares its beginning with "claude" but must fail, which shows that the lookup compares whole
  // IDs and not prefixes.
  auto missing = reg.Get("claude-code");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "provider 'claude-code' not found");
  ASSERT_EQ(rec.Find("Provider not found").size(), 1u);
  // The log joins IDs with spaces inside brackets, unlike GetProviderList with its commas.
  // "cursor" comes before "cursorcloud" because a prefix sorts first.
  EXPECT_EQ(rec.Find("Provider not found")[0].attrs[1].value, "[claude codex cursor cursorcloud]");

  EXPECT_EQ(reg.ListIDs(), (std::vector<std::string>{"claude", "codex", "cursor", "cursorcloud"}));
  EXPECT_EQ(reg.GetProviderList(),
            "claude (Claude Code), codex (Codex CLI), cursor (Cursor CLI), cursorcloud (Cursor Cloud Agent)");
}

TEST(RegistryTest, RegistersOnceUnderConcurrentUse) {
  std::atomic<int> runs{0};
  Registry reg(ThreeProviders(&runs));
  std::vector<std::thread> ts;
  // Eight threads race into the first use through two different methods, and both must end up in
  // the same one-time registration. The counter is read only after every thread has been joined.
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { (void)reg.ListIDs(); (void)reg.Get("codex"); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(RegistryTest, EmptyRegistryList) {
  // A null registrar becomes an empty std::function, which EnsureInitialized skips instead of
  // calling, so the map stays empty.
  Registry reg(nullptr);
  EXPECT_EQ(reg.GetProviderList(), "No providers registered");
}

TEST(RegistryTest, UserDataDirEntriesAreValidated) {
  vellumark::testing::RecordedLog rec;
  // The two blank entries are dropped without a message. "nocolon" has no separator, ":path" has
  // an empty provider, and "claude:/x" is well formed but names a provider that takes no directory
  // override.
  ApplyUserDataDirOverrides({"", "  ", "nocolon", ":path", "claude:/x"});
  EXPECT_EQ(rec.Find("ignoring --user-data-dir entry: expected provider_id:path").size(), 1u);
  EXPECT_EQ(rec.Find("ignoring --user-data-dir entry: provider_id and path must both be non-empty").size(), 1u);
  // Relies on "claude:/x" being the last entry above, so that its warning is the last record.
  auto unknown = rec.Records().back();
  EXPECT_EQ(unknown.attrs[0].key, "providerId");
  EXPECT_EQ(unknown.attrs[0].value, "claude");
}

}  // namespace
}  // namespace vellumark::registry
