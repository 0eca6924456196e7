/*
 * Checks the shared provider helpers by what a caller can observe: return values, callback calls
 * and recorded log entries. The delivery and JSON tests capture the log, because a contained
 * failure shows up there and not as an exception. The ReadPass test runs real threads against a
 * make that is held open, which puts the askers in contention for one key. The remaining tests
 * cover null reporters and the text and detail of an agent's exit error.
 */
#include "pkg/spi/provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "pkg/log/capture.h"
#include "pkg/spi/readpass.h"
#include "pkg/spi/scan.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::spi {
namespace {

namespace fs = std::filesystem;

using LogCapture = vellumark::testing::RecordedLog;

// Either argument missing makes the delivery a silent no-op, so the log has to stay empty too.
TEST(DeliverSession, AbsentCallbackOrSession) {
  testing::TestEnv env;
  LogCapture logs;
  AgentChatSession s;
  DeliverSession("x", nullptr, &s);
  int calls = 0;
  DeliverSession("x", [&](const AgentChatSession&) { ++calls; }, nullptr);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(logs.Records().empty());
}

// Exceptions need not derive from std::exception: strings and string literals keep their text in
// the log, while another type such as an int is reported as "unknown exception".
TEST(DeliverSession, ContainsCallbackFailures) {
  testing::TestEnv env;
  struct Case {
    std::function<void()> raise;
    std::string want;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw std::string("boom"); }, "boom"},
      {[] { throw "boom"; }, "boom"},
      {[] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that the single record expected below belongs to this
    // case.
    LogCapture logs;
    AgentChatSession s;
    s.SessionID = "abc";
    std::vector<std::string> seen;
    // The same callback throws on the first delivery and succeeds on the second, which shows that
    // a failure does not stop later deliveries. The throw comes before push_back, so one "abc" is
    // expected from two calls.
    bool fail = true;
    auto cb = [&](const AgentChatSession& got) {
      if (fail) c.raise();
      seen.push_back(got.SessionID);
    };
    DeliverSession("grok", cb, &s);
    fail = false;
    DeliverSession("grok", cb, &s);
    EXPECT_EQ(seen, std::vector<std::string>{"abc"});
    auto recs = logs.Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Error);
    EXPECT_EQ(recs[0].msg, "grok: session callback panicked");
    ASSERT_EQ(recs[0].attrs.size(), 1u);
    EXPECT_EQ(recs[0].attrs[0].key, "panic");
    EXPECT_EQ(recs[0].attrs[0].value, c.want);
  }
}

// A null reporter ignores what is added and reports 0, so enumerations can run without one.
TEST(ScanReporter, CountsAndAcceptsNull) {
  ScanReporter::Add(nullptr, 5);
  EXPECT_EQ(ScanReporter::Found(nullptr), 0);
  ScanReporter r;
  ScanReporter::Add(&r, 2);
  ScanReporter::Add(&r, 3);
  EXPECT_EQ(ScanReporter::Found(&r), 5);
}

// A pass's value is made once, however many of its workers ask for it at
// the same time; a make that fails keeps nothing, so a later caller makes
// it again.
TEST(ReadPass, MemoIsMadeOnceForConcurrentAskers) {
  ReadPass pass;
  std::atomic<int> makes{0};
  std::atomic<bool> release{false};
  // The counter goes up before the wait, so a second maker would be counted even while the first
  // is still held.
  auto make = [&]() -> std::shared_ptr<const void> {
    ++makes;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::make_shared<int>(7);
  };
  std::vector<std::shared_ptr<const void>> got(8);
  std::vector<std::thread> askers;
  std::atomic<size_t> asking{0};
  for (size_t i = 0; i < got.size(); ++i) {
    askers.emplace_back([&, i] {
      ++asking;
      got[i] = pass.Memo("k", make);
    });
  }
  // The make is held until every asker is on its way in, so that they meet
  // it unfinished rather than after a fixed time that a loaded machine may
  // not give them.
  EXPECT_TRUE(vellumark::testing::WaitUntil([&] { return asking.load() == got.size() && makes.load() >= 1; }))
      << asking.load() << " askers, " << makes.load() << " makes";
  // Reached even if the wait above timed out, because that check is an EXPECT: an ASSERT would
  // return with make still spinning and the threads not joined.
  release = true;
  for (auto& t : askers) t.join();
  EXPECT_EQ(makes.load(), 1);
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    // Compares pointers, not numbers: all eight askers must hold the same object, where separate
    // makes would each give a different one.
    EXPECT_EQ(g, got[0]);
  }

  // The maker itself sees the exception. The next call under the same key must run its own make
  // and return 1, which it could not do if the failed slot were still in the map.
  auto fail = []() -> std::shared_ptr<const void> { throw std::runtime_error("unreadable"); };
  EXPECT_THROW(pass.Memo("f", fail), std::runtime_error);
  auto again = pass.Memo("f", [] { return std::make_shared<int>(1); });
  ASSERT_TRUE(again);
  EXPECT_EQ(*std::static_pointer_cast<const int>(again), 1);
}

// The wrapper puts its message in front of the text, and As still reaches the typed detail, so a
// caller can read the exit code from a wrapped error.
TEST(AgentExitError, TextAndUnwrapping) {
  core::Error e = NewAgentExitError("Codex CLI", 3);
  EXPECT_EQ(e.Text(), "Codex CLI exited with status 3");
  core::Error wrapped = e.Wrap("claude Code execution failed");
  EXPECT_EQ(wrapped.Text(), "claude Code execution failed: Codex CLI exited with status 3");
  const AgentExitError* d = wrapped.As<AgentExitError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Agent, "Codex CLI");
  EXPECT_EQ(d->Code, 3);
}

TEST(AgentChatSession, SessionDataJSON) {
  testing::TestEnv env;
  LogCapture logs;
  AgentChatSession s;
  s.SessionID = "s";
  // Absent data is a normal case and logs nothing, unlike the failed encoding at the end of this
  // test.
  EXPECT_EQ(s.SessionDataJSON(), "");
  EXPECT_TRUE(logs.Records().empty());

  auto data = std::make_shared<schema::SessionData>();
  data->SessionID = "s";
  data->Provider = {"p", "P", "1"};
  // The session shares this object, so the exchanges set on data further down are seen through s
  // as well.
  s.SessionData = data;
  EXPECT_EQ(s.SessionDataJSON(),
            R"({"schemaVersion":"1.0","provider":{"id":"p","name":"P","version":"1"},"sessionId":"s",)"
            R"("createdAt":"","workspaceRoot":"","exchanges":null})");
  EXPECT_TRUE(logs.Records().empty());

  // A number JSON cannot express leaves the upload without session data.
  schema::Message m;
  m.Role = "agent";
  m.Tool = schema::ToolInfo{};
  // The infinity sits inside an object in a tool's input, so finding it takes the full descent
  // through exchange, message and tool and then into the value's members.
  m.Tool->Input = encoding::Value(encoding::Object{{"ratio", std::numeric_limits<double>::infinity()}});
  data->Exchanges = std::vector<schema::Exchange>{schema::Exchange{"s:0", "", "", std::vector<schema::Message>{m}, {}}};
  EXPECT_EQ(s.SessionDataJSON(), "");
  auto recs = logs.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::Warn);
  EXPECT_EQ(recs[0].msg, "Failed to marshal SessionData for cloud sync");
  EXPECT_EQ(LogCapture::Attr(recs[0], "sessionId"), "s");
  EXPECT_EQ(LogCapture::Attr(recs[0], "error"), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace vellumark::spi
