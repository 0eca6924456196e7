// The per-session output of `watch`: the JSON line and the one-line notice.
#include "pkg/cmd/watch.h"

#include <gtest/gtest.h>

namespace vellumark::cmd {
namespace {

using spi::schema::Exchange;
using spi::schema::Message;
using spi::schema::SessionData;

// Builds one exchange with all the user messages first and the agent ones after. An empty
// `updated` leaves UpdatedAt blank, which is how a test reaches the fallback to CreatedAt.
spi::AgentChatSession Session(std::string id, int prompts, int agent, std::string updated = "") {
  auto data = std::make_shared<SessionData>();
  Exchange ex;
  ex.Messages = std::vector<Message>{};
  for (int i = 0; i < prompts; i++) ex.Messages->emplace_back().Role = "user";
  // The roles alternate from "agent", so 3 gives agent, assistant, agent; the expected counts hold
  // only if both roles count as activity.
  for (int i = 0; i < agent; i++) ex.Messages->emplace_back().Role = i % 2 ? "assistant" : "agent";
  data->Exchanges = std::vector<Exchange>{ex};
  data->UpdatedAt = std::move(updated);
  spi::AgentChatSession s;
  s.SessionID = std::move(id);
  s.CreatedAt = "2025-06-01T10:00:00Z";
  s.SessionData = data;
  return s;
}

TEST(WatchOutputTest, JSONLine) {
  auto s = Session("a<b>&c", 2, 3, "2025-06-01T11:00:00Z");
  EXPECT_EQ(WatchJSONLine("2025-06-01T12:00:00+02:00", "Claude", s, true, 1234, "/h/x.md"),
            "{\"action\":\"updated\",\"agent_activity\":3,\"end_time\":\"2025-06-01T11:00:00Z\","
            "\"markdown_file\":\"/h/x.md\",\"markdown_size\":1234,\"provider\":\"Claude\","
            "\"session_id\":\"a\\u003cb\\u003e\\u0026c\",\"start_time\":\"2025-06-01T10:00:00Z\","
            "\"timestamp\":\"2025-06-01T12:00:00+02:00\",\"total_user_prompts\":2}\n");
  // Only-cloud-sync: no file key; no update time: the end is the start.
  EXPECT_EQ(WatchJSONLine("t", "claude", Session("s", 0, 0), false, 0, ""),
            "{\"action\":\"created\",\"agent_activity\":0,\"end_time\":\"2025-06-01T10:00:00Z\","
            "\"markdown_size\":0,\"provider\":\"claude\",\"session_id\":\"s\","
            "\"start_time\":\"2025-06-01T10:00:00Z\",\"timestamp\":\"t\",\"total_user_prompts\":0}\n");
}

// The cases fix the edges of the notice: a 13-character id is printed whole while a 36-character
// one keeps its first and last five, only a count of 1 is singular, and terminal colour sequences
// are dropped from the id.
TEST(WatchOutputTest, TextLine) {
  struct Case {
    std::string id;
    int prompts, agent;
    bool existed;
    std::string want;
  } cases[] = {
      {"1234567890123", 1, 1, false, "  12:00:01  ✨  claude · 1234567890123 · 1 prompt · 1 agent activity\n"},
      {"5c5c2876-febd-4c87-b80c-d0655f1cd3fd", 2, 2, true,
       "  12:00:01  ♻️  claude · 5c5c2...cd3fd · 2 prompts · 2 agent activities\n"},
      {"short", 0, 0, false, "  12:00:01  ✨  claude · short · 0 prompts · 0 agent activities\n"},
      {"\x1b[31mred\x1b[0m", 0, 1, false, "  12:00:01  ✨  claude · red · 0 prompts · 1 agent activity\n"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(WatchTextLine("12:00:01", "claude", Session(c.id, c.prompts, c.agent), c.existed), c.want) << c.id;
  }
}

}  // namespace
}  // namespace vellumark::cmd
