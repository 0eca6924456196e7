// Test helper: the credentials a login and a refresh against the cloud
// stand-in leave in a HOME.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/cloud/cloud.h"
#include "tools/cloudstandin/standin.h"

namespace vellumark::cloud {

// Writes <home>/.vellumark/cli/auth.json with fresh tokens of the stand-in
// and returns them.
inline cloudstandin::Server::Tokens WriteStandinLogin(cloudstandin::Server& srv, const std::filesystem::path& home) {
  auto t = srv.IssueTokens();
  AuthData d;
  d.CloudRefresh = CloudRefreshData{t.refresh, "dev@example.com", t.created_at, t.refresh_expires_at, t.created_at};
  d.CloudAccess = CloudAccessData{t.access, t.created_at, t.access_expires_at};
  EXPECT_FALSE(WriteAuthData((home / ".vellumark/cli/auth.json").string(), d));
  return t;
}

}  // namespace vellumark::cloud
