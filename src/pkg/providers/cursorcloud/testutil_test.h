// Shared pieces of the cloud-agent tests: the API stand-in with a test
// throttle on a fake clock, and small JSON builders for agents and runs.
#pragma once

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/log/capture.h"
#include "pkg/providers/cursorcloud/client.h"
#include "testing/sessions.h"
#include "tools/cursorstandin/standin.h"

namespace vellumark::providers::cursorcloud::testutil {

inline const std::string kKey = "crsr_secret_0123456789";
inline const std::string kOrigin = "github.com/acme/widgets";

inline std::string AgentJSON(const std::string& id, const std::string& updated,
                             const std::string& repo = "https://github.com/acme/widgets.git",
                             const std::string& status = "FINISHED", const std::string& name = "") {
  return fmt::format(
      R"({{"id":"{}","name":"{}","status":"{}","repos":[{{"url":"{}"}}],"url":"https://cursor.com/agents/{}","createdAt":"2026-01-02T03:04:05.000Z","updatedAt":"{}"}})",
      id, name, status, repo, id, updated);
}

inline std::string RunJSON(const std::string& id, const std::string& agent, const std::string& status,
                           const std::string& created = "2026-01-02T03:04:05.000Z",
                           const std::string& updated = "2026-01-02T03:05:05.000Z") {
  return fmt::format(R"({{"id":"{}","agentId":"{}","status":"{}","createdAt":"{}","updatedAt":"{}","durationMs":1500}})",
                     id, agent, status, created, updated);
}

// A stand-in plus a client whose waits run on a fake clock: every sleep is
// recorded and moves the clock at once.
struct API {
  cursorstandin::Server server{kKey};
  core::FakeClock clock;
  Throttle thr{&clock};
  std::vector<std::chrono::seconds> sleeps;
  std::mutex mu;
  vellumark::testing::RecordedLog logs;

  API() {
    EXPECT_TRUE(server.Start());
    thr.sleep = [this](const core::Context& ctx, core::Duration d) -> core::Error {
      if (ctx.Done()) return ctx.Err();
      {
        std::lock_guard<std::mutex> lk(mu);
        sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      }
      clock.Advance(d);
      return {};
    };
  }
  ~API() {
    server.Stop();
  }
  ClientOptions Options() {
    ClientOptions o;
    o.baseURL = server.URL();
    o.thr = &thr;
    o.clock = &clock;
    return o;
  }
  ApiClient Client(const std::string& key = kKey) { return ApiClient(key, Options()); }
  // The key appears in no log record (message or attribute).
  void ExpectKeyNotLogged() {
    for (const auto& r : logs.Records()) {
      EXPECT_EQ(r.msg.find(kKey), std::string::npos) << r.msg;
      for (const auto& a : r.attrs) EXPECT_EQ(a.value.find(kKey), std::string::npos) << r.msg << " " << a.key;
    }
  }
};

}  // namespace vellumark::providers::cursorcloud::testutil

namespace vellumark::providers::cursorcloud::testutil {

// Makes dir a git repository whose origin is the given URL, on `branch`.
inline void GitRepo(const std::filesystem::path& dir, const std::string& url = "git@github.com:acme/widgets.git",
                    const std::string& branch = "main") {
  std::filesystem::create_directories(dir / ".git/refs/heads");
  std::ofstream(dir / ".git/HEAD") << (branch.empty() ? "0123456789abcdef0123456789abcdef01234567\n"
                                                      : "ref: refs/heads/" + branch + "\n");
  std::ofstream(dir / ".git/config") << "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = " << url
                                     << "\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
}

}  // namespace vellumark::providers::cursorcloud::testutil
