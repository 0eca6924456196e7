// The live index scope of the saving commands, against a real index file.
#include "pkg/cmd/sidechannels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "pkg/sessionindex/store.h"
#include "testing/testenv.h"

namespace vellumark::cmd {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

spi::AgentChatSession Conversation(const std::string& id, const std::string& text) {
  spi::schema::Message m;
  m.Role = "user";
  m.Timestamp = "2025-03-01T10:00:00Z";
  m.Content.push_back({"text", text});
  spi::schema::Exchange e;
  e.Messages = std::vector<spi::schema::Message>{m};
  auto data = std::make_shared<spi::schema::SessionData>();
  data->SessionID = id;
  data->CreatedAt = m.Timestamp;
  data->Provider.Name = "Claude Code";
  data->Exchanges = std::vector<spi::schema::Exchange>{e};
  spi::AgentChatSession s;
  s.SessionID = id;
  s.CreatedAt = m.Timestamp;
  s.SessionData = std::move(data);
  return s;
}

// Sync reads its next heavy session only once the previous one's row is in
// the index: the signal must not come while a row recorded before it is
// still being made or waiting for the writer.
TEST(LiveIndexScope, RowsWrittenComesOnceEarlierRowsAreInTheIndex) {
  TestEnv env;
  const std::string here = fs::canonical(env.project()).string();
  LiveIndexScope scope(here, here);
  ASSERT_TRUE(scope.recorder());
  scope.BeginBatch();
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  const std::string id = "0b6f3c1e-2a47-4d8e-9c55-7e1f00a3b921";
  // The row's task finishes only when the gate opens.
  scope.RecordSessionLater("claude", Conversation(id, "count the herons"), nullptr, [open] { open.wait(); });
  std::shared_future<void> written = scope.RowsWritten();
  EXPECT_EQ(written.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.set_value();
  written.wait();

  auto store = sessionindex::Store::OpenReader((env.home() / ".vellumark" / "sessions.db").string());
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto row = (*store)->GetSession("claude", id);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->TotalTurns, 1);
  scope.EndBatch();
}

TEST(LiveIndexScope, RowsWrittenIsReadyWithoutAnIndex) {
  TestEnv env;
  // A file where the index's folder should be: the index cannot be opened.
  testing::WriteFile(env.home() / ".vellumark", "not a folder");
  const std::string here = fs::canonical(env.project()).string();
  LiveIndexScope scope(here, here);
  ASSERT_FALSE(scope.recorder());
  EXPECT_EQ(scope.RowsWritten().wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
}

}  // namespace
}  // namespace vellumark::cmd
