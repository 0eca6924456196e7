// The multi-provider watch loop with in-process providers: which deliveries
// reach the pipeline, and when the loop as a whole fails.
#include "pkg/utils/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "pkg/log/capture.h"

namespace vellumark::utils {
namespace {

using spi::AgentChatSession;
using spi::schema::ContentPart;
using spi::schema::Exchange;
using spi::schema::Message;
using spi::schema::SessionData;
using spi::schema::ToolInfo;

// An empty list gives a message without content, which the fingerprint still counts.
Message Msg(std::string role, std::vector<std::string> texts) {
  Message m;
  m.Role = std::move(role);
  for (auto& t : texts) m.Content.push_back(ContentPart{"text", t});
  return m;
}

// Puts all messages into a single exchange, which is why the tests reach them through
// Exchanges[0].
AgentChatSession Session(std::string id, std::vector<Message> msgs) {
  auto data = std::make_shared<SessionData>();
  data->SessionID = id;
  Exchange ex;
  ex.Messages = std::move(msgs);
  data->Exchanges = std::vector<Exchange>{ex};
  AgentChatSession s;
  // The ID is moved from here, so the copy into the session data has to come first.
  s.SessionID = std::move(id);
  s.SessionData = data;
  return s;
}

// Pins the hash to a fixed number: the offset basis is XORed with 0x61 and multiplied by the
// prime, then multiplied once more for the zero byte. A change to the constants or the separator
// fails here.
TEST(FingerprintTest, FNV1aOverTextsWithZeroSeparator) {
  auto fp = FingerprintSession(Session("s", {Msg("user", {"a"})}));
  // FNV-1a 64 of "a" followed by one zero byte.
  EXPECT_EQ(fp.contentHash, 0x089be207b544f1e4ull);
  // The separator is hashed but not counted.
  EXPECT_EQ(fp.contentBytes, 1);
  EXPECT_EQ(fp.messages, 1);
  // A session with null data takes the early return, so the hash is the untouched offset basis.
  auto empty = FingerprintSession(AgentChatSession{});
  EXPECT_EQ(empty.contentHash, 14695981039346656037ull);
  EXPECT_EQ(empty.messages, 0);
}

// Each row makes one edit to a fresh copy of the same session and tells whether the fingerprint
// must differ from the unedited one.
TEST(FingerprintTest, WhatCountsAsChanged) {
  // Holds something for every edit to act on: two text parts to move a letter between, and a tool
  // with summary, Markdown and input.
  auto base = [] {
    Message user = Msg("user", {"hello", "world"});
    user.Timestamp = "2025-01-01T00:00:00Z";
    Message agent = Msg("agent", {"done"});
    ToolInfo t;
    t.Name = "Bash";
    t.Summary = "ran ls";
    t.FormattedMarkdown = "```\nls\n```";
    t.Input = encoding::Value::NewObject();
    agent.Tool = t;
    return Session("s", {user, agent});
  };
  const auto ref = FingerprintSession(base());
  struct Case {
    const char* name;
    std::function<void(std::vector<Message>&)> edit;
    // The true rows reach different parts of the fingerprint. "hellO" keeps the length, so only
    // the hash tells; "hellow" and "orld" have the same ten bytes as "hello" and "world", so only
    // the place of the zero byte differs; a message without text changes only the count.
    bool changes;
  } cases[] = {
      {"content text", [](auto& m) { m[0].Content[0].Text = "hellO"; }, true},
      {"text moved between parts", [](auto& m) { m[0].Content[0].Text = "hellow", m[0].Content[1].Text = "orld"; }, true},
      {"tool summary", [](auto& m) { m[1].Tool->Summary = "ran ls -l"; }, true},
      {"rendered markdown", [](auto& m) { m[1].Tool->FormattedMarkdown = "```\nls -l\n```"; }, true},
      {"message added", [](auto& m) { m.push_back(Msg("agent", {})); }, true},
      {"timestamp", [](auto& m) { m[0].Timestamp = "2026-01-01T00:00:00Z"; }, false},
      {"role", [](auto& m) { m[0].Role = "agent"; }, false},
      {"tool input", [](auto& m) { m[1].Tool->Input.Set("command", "ls"); }, false},
      {"tool name", [](auto& m) { m[1].Tool->Name = "Shell"; }, false},
      {"metadata", [](auto& m) { m[0].Metadata.Set("isSidechain", true); }, false},
      {"model and id", [](auto& m) { m[1].Model = "x", m[1].ID = "y"; }, false},
  };
  for (auto& c : cases) {
    auto s = base();
    // The edit is made in a copy of the data, which then takes the place of the first in the
    // session.
    auto data = std::make_shared<SessionData>(*s.SessionData);
    c.edit(*(*data->Exchanges)[0].Messages);
    s.SessionData = data;
    EXPECT_EQ(!(FingerprintSession(s) == ref), c.changes) << c.name;
  }
}

// Delivers a script of sessions from its watcher, then waits for the
// context (or fails at once when told to).
class FakeProvider : public spi::Provider {
 public:
  // With wait set to false the watcher returns success right after its script, so a test needs no
  // cancellation. A failure given here comes before any delivery.
  FakeProvider(std::string name, std::vector<AgentChatSession> script, core::Error fail = {}, bool wait = true)
      : name_(std::move(name)), script_(std::move(script)), fail_(std::move(fail)), wait_(wait) {}
  std::string Name() const override { return name_; }
  core::Error WatchAgent(const core::Context& ctx, const std::string&, bool, spi::SessionCallback cb) override {
    if (fail_) return fail_;
    for (auto& s : script_) cb(s);
    // Set after the script and before the wait, so a test can tell that the watcher has got this
    // far. It stays false for a provider that fails.
    delivered = true;
    if (!wait_) return {};
    ctx.Wait();
    // After a cancellation this is the context's error, which WatchProviders counts as a normal
    // stop and not as a failure.
    return ctx.Err();
  }
  // Atomic because the test's cancelling thread reads it while the watcher's thread writes it.
  std::atomic<bool> delivered{false};

  // From here on the overrides only complete the interface; the watch loop calls just Name and
  // WatchAgent.
  spi::CheckResult Check(const std::string&) override { return {}; }
  bool DetectAgent(const std::string&, bool) override { return false; }
  core::Error ExecAgentAndWatch(const std::string&, const std::string&, const std::string&, bool,
                                spi::SessionCallback) override {
    return {};
  }
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string&, const std::string&, bool) override {
    return spi::SessionPtr{};
  }
  core::Result<std::vector<AgentChatSession>> GetAgentChatSessions(const std::string&, bool,
                                                                   spi::ProgressCallback) override {
    return std::vector<AgentChatSession>{};
  }
  core::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(const std::string&) override {
    return std::vector<spi::SessionMetadata>{};
  }
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessions() override {
    return std::vector<spi::GlobalSessionRef>{};
  }
  core::Result<std::string> NativeSessionPath(const std::string&, const std::string&) override {
    return core::Error::New("no");
  }
  core::Result<spi::ReconstructedSession> ReconstructSession(const SessionData&,
                                                             const spi::ReconstructOptions&) override {
    return core::Error::New("no");
  }
  bool SupportsReconstruction() const override { return false; }

 private:
  std::string name_;
  std::vector<AgentChatSession> script_;
  core::Error fail_;
  bool wait_;
};

// The callback runs on the watchers' threads, hence the mutex. It keeps a pointer to the recorder,
// which must therefore outlive the watch.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;  // "provider/session/first text"
  WatchCallback Callback() {
    return [this](const std::string& id, const AgentChatSession& s) {
      std::lock_guard<std::mutex> lk(mu);
      // Takes the last message of the first exchange, so a recorded session needs at least one of
      // each. Sessions without data are dropped before they get here.
      const auto& m = (*s.SessionData->Exchanges)[0].Messages->back();
      calls.push_back(id + "/" + s.SessionID + "/" + (m.Content.empty() ? "" : m.Content[0].Text));
    };
  }
};

// Provider "a" delivers six times and four get through: "one", "two", "one" again, and "one" under
// s2. Provider "b" sends the same content as the first of these, but its ID is part of the key, so
// it passes too and makes five.
TEST(WatchProvidersTest, DropsRepeatedContentPerProviderAndSession) {
  AgentChatSession no_data;
  no_data.SessionID = "s1";
  std::vector<AgentChatSession> script = {
      Session("s1", {Msg("user", {"one"})}),
      Session("s1", {Msg("user", {"one"})}),  // same content: dropped
      no_data,                                 // no session data: ignored
      Session("s1", {Msg("user", {"two"})}),
      Session("s1", {Msg("user", {"one"})}),  // changed back: processed again
      Session("s2", {Msg("user", {"one"})}),  // other session, same content
  };
  // Neither provider waits, so the watch ends by itself although the background context is not
  // cancelled.
  auto a = std::make_shared<FakeProvider>("Agent A", script, core::Error{}, false);
  auto b = std::make_shared<FakeProvider>("Agent B", std::vector<AgentChatSession>{script[0]}, core::Error{}, false);
  Recorder rec;
  auto err = WatchProviders(core::Context::Background(), "/p", {{"a", a}, {"b", b}}, false, rec.Callback());
  EXPECT_FALSE(err) << err.Text();
  // The two watchers run in separate threads, so their calls can interleave in any order.
  std::sort(rec.calls.begin(), rec.calls.end());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a/s1/one", "a/s1/one", "a/s1/two", "a/s2/one", "b/s1/one"}));
}

// Sixteen threads deliver the same session at once. The first to take the lock stores the
// fingerprint and the other fifteen find it there; if lookup and store were separate steps,
// several could pass.
TEST(WatchProvidersTest, ConcurrentIdenticalDeliveriesRunThePipelineOnce) {
  class Burst : public FakeProvider {
   public:
    Burst() : FakeProvider("Burst", {}) {}
    core::Error WatchAgent(const core::Context&, const std::string&, bool, spi::SessionCallback cb) override {
      auto s = Session("s", {Msg("user", {"same"})});
      std::vector<std::thread> ts;
      for (int i = 0; i < 16; i++) ts.emplace_back([&] { cb(s); });
      // The threads use cb and s by reference, so they have to end before this function does.
      for (auto& t : ts) t.join();
      return {};
    }
  };
  // Atomic so that the count stays right even if several callbacks get through at once, which is
  // the case this test is there to catch.
  std::atomic<int> runs{0};
  auto err = WatchProviders(core::Context::Background(), "/p", {{"burst", std::make_shared<Burst>()}}, false,
                            [&](const std::string&, const AgentChatSession&) { runs++; });
  EXPECT_FALSE(err);
  EXPECT_EQ(runs.load(), 1);
}

// Goes through one failure among three, failure of all three, a single failing provider and an
// empty map. Only the second and third may return an error.
TEST(WatchProvidersTest, FailsOnlyWhenEveryWatcherFailed) {
  // One of three fails to start: the others keep watching until cancelled.
  {
    auto ctx = core::Context::Background().WithCancel();
    auto ok1 = std::make_shared<FakeProvider>("One", std::vector<AgentChatSession>{});
    auto ok2 = std::make_shared<FakeProvider>("Two", std::vector<AgentChatSession>{});
    auto bad = std::make_shared<FakeProvider>("Three", std::vector<AgentChatSession>{},
                                              core::Error::New("failed to start watcher: boom"));
    // The failure is said to the user while the others go on, since the
    // command itself keeps running and ends in success.
    std::mutex said_mu;
    // Written by the sink on a watcher's thread and read by the cancelling thread, so both take
    // said_mu.
    std::string said;
    log::SetUserMessageSink([&](std::string_view s) {
      std::lock_guard lk(said_mu);
      said += s;
    });
    // WatchProviders blocks until every watcher has returned and two of them wait for the context,
    // so the cancellation has to come from another thread.
    std::thread canceller([&] {
      // Cancelled once the failure has been said (or after a generous bound,
      // so that a missing warning fails the test instead of hanging it).
      auto said_something = [&] {
        std::lock_guard lk(said_mu);
        return !said.empty();
      };
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Waiting for the warning matters because WatchProviders does not give it once the context
      // has ended; cancelling too early would suppress the very message under test.
      while ((!ok1->delivered || !ok2->delivered || !said_something()) && std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
      }
      ctx.Cancel();
    });
    auto err = WatchProviders(ctx, "/p", {{"one", ok1}, {"two", ok2}, {"three", bad}}, false, nullptr);
    // Joined before said is read without its lock below.
    canceller.join();
    // The sink refers to said and said_mu, so it is taken out before they go out of scope.
    log::SetUserMessageSink(nullptr);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_NE(said.find("Warning: Three is no longer watched: failed to start watcher: boom"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("One"), std::string::npos) << "a watcher stopped by the user is no failure: " << said;
  }
  // All three fail: one error, each failure on its own line with its name.
  {
    // No cancellation is needed here, since each provider fails without waiting.
    std::map<std::string, std::shared_ptr<spi::Provider>> all;
    for (std::string n : {"x", "y", "z"}) {
      all[n] = std::make_shared<FakeProvider>("Agent " + n, std::vector<AgentChatSession>{},
                                              core::Error::New("failed to get project directory: " + n));
    }
    auto err = WatchProviders(core::Context::Background(), "/p", all, false, nullptr);
    ASSERT_TRUE(err);
    std::vector<std::string> lines;
    std::string text = err.Text();
    // The last line has no newline and is taken up to the end of the text; pos then becomes size +
    // 1 and ends the loop. A trailing newline in the error would add an empty line and fail the
    // comparison.
    for (size_t pos = 0; pos <= text.size();) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    // The failures are listed in the order the threads ended, which differs from run to run.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Agent x: failed to get project directory: x",
                                               "Agent y: failed to get project directory: y",
                                               "Agent z: failed to get project directory: z"}));
  }
  // A single failing provider keeps its cause reachable.
  {
    auto cause = core::Error::New("boom");
    auto err = WatchProviders(core::Context::Background(), "/p",
                              {{"one", std::make_shared<FakeProvider>("One", std::vector<AgentChatSession>{}, cause)}},
                              false, nullptr);
    EXPECT_EQ(err.Text(), "One: boom");
    // One result is returned as it is, wrapped only with the name, so the cause is still found.
    // The joined error for several failures does not offer this.
    EXPECT_TRUE(err.Is(cause));
  }
  // No providers: nothing to fail.
  EXPECT_FALSE(WatchProviders(core::Context::Background(), "/p", {}, false, nullptr));
}

}  // namespace
}  // namespace vellumark::utils
