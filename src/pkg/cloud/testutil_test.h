// Shared set-up of the cloud tests: a private HOME, the stand-in service on
// 127.0.0.1, the client pointed at it, and helpers to log in and to write
// the project identity file.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/standinlogin_test.h"
#include "pkg/log/capture.h"
#include "pkg/utils/output.h"
#include "testing/sessions.h"
#include "testing/testenv.h"
#include "tools/cloudstandin/standin.h"

namespace vellumark::cloud {

using cloudstandin::ScriptedResponse;

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv.Start());
    ResetSettingsForTesting();
    SetAPIBaseURL(srv.URL());
    SetAuthOptions(AuthOptions{});
    ResetAuthCache();
    SetVellumarkDir("");
  }
  void TearDown() override {
    if (auto m = GetSyncManager()) m->WaitIdle();
    srv.ReleaseRequests();
    srv.Stop();
    ResetSettingsForTesting();
    SetAuthOptions(AuthOptions{});
    ResetAuthCache();
    SetVellumarkDir("");
  }

  std::string AuthPath() { return (env.home() / ".vellumark/cli/auth.json").string(); }

  // Credentials as after a login and a refresh.
  cloudstandin::Server::Tokens LogIn() {
    return WriteStandinLogin(srv, env.home());
  }

  // The project identity file uploads read; returns its directory.
  std::string WriteProject(const std::string& body =
                               R"({"workspace_id": "aaaa-bbbb-cccc-dddd", "git_id": "1111-2222-3333-4444", "project_name": "demo"})") {
    auto dir = env.project() / ".vellumark";
    vellumark::testing::WriteFile(dir / ".project.json", body);
    SetVellumarkDir(dir.string());
    return dir.string();
  }

  std::string HistoryPath(const std::string& name) {
    return (env.project() / ".vellumark/history" / (name + ".md")).string();
  }

  // Text of every log record, for checks that secrets never appear.
  std::string AllLogText() {
    std::string out;
    for (const auto& r : logs.Records()) out += log::FormatLine(r) + "\n";
    return out;
  }

  vellumark::testing::TestEnv env;
  cloudstandin::Server srv;
  vellumark::testing::RecordedLog logs;
};

inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(in.size() * 8 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    if (zs.total_out >= out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
  } while (rc == Z_OK);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string("<not gzip>");
}

}  // namespace vellumark::cloud
