#include "pkg/kit/exchanges.h"

#include <gtest/gtest.h>

namespace vellumark::kit {
namespace {

using spi::schema::Exchange;
using spi::schema::Message;

Message Said(std::string role, std::string text) {
  Message m;
  m.Role = std::move(role);
  m.Content.push_back({"text", std::move(text)});
  return m;
}

// One script of steps per case: "U<t>" starts an exchange at t with a user
// message, "A<t>" adds an agent message to the open exchange (opening one
// at t), "S<t>" starts an exchange at t and adds nothing, "O<t>" opens one
// at t and adds nothing, "C" closes. The result is each kept exchange as
// "<start>:<message count>".
TEST(ExchangeAssembler, KeepsExchangesWithMessagesInOrder) {
  struct Case {
    std::vector<std::string> steps;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"A1", "A2"}, {"1:2"}},                      // agent messages before a user turn share one
      {{"U1", "A2", "U3", "A4", "A5"}, {"1:2", "3:3"}},
      {{"S1", "U2"}, {"2:1"}},                      // an empty exchange is dropped
      {{"U1", "S2"}, {"1:1"}},                      // also the last one
      {{"O1", "O2", "A3"}, {"1:1"}},                // Open keeps the open exchange and its start
      {{"U1", "C", "A2"}, {"1:1", "2:1"}},          // after a close, the next message opens anew
      {{"U1", "C", "C"}, {"1:1"}},
  };
  for (const auto& c : cases) {
    ExchangeAssembler ex;
    for (const std::string& step : c.steps) {
      const std::string t = step.substr(1);
      switch (step[0]) {
        case 'U': ex.Start(t).Messages->push_back(Said("user", t)); break;
        case 'A': ex.Open(t).Messages->push_back(Said("agent", t)); break;
        case 'S': ex.Start(t); break;
        case 'O': ex.Open(t); break;
        case 'C': ex.Close(); break;
      }
    }
    std::vector<std::string> got;
    for (const Exchange& e : ex.Finish()) got.push_back(e.StartTime + ":" + std::to_string(e.Messages->size()));
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.steps);
  }
}

TEST(ExchangeAssembler, CloseSaysWhetherTheExchangeWasKept) {
  ExchangeAssembler ex;
  EXPECT_FALSE(ex.Close());
  ex.Open("1");
  ASSERT_NE(ex.Current(), nullptr);
  EXPECT_FALSE(ex.Close());
  EXPECT_EQ(ex.Current(), nullptr);
  ex.Messages().push_back(Said("agent", "x"));
  EXPECT_TRUE(ex.Close());
}

TEST(NumberExchanges, NamesExchangesAndRendersTheirTools) {
  std::vector<Exchange> exchanges(2);
  exchanges[0].Messages.emplace();
  exchanges[0].Messages->push_back(Said("user", "q"));
  Message tool = Said("agent", "");
  tool.Tool.emplace();
  tool.Tool->Name = "Read";
  exchanges[0].Messages->push_back(tool);
  exchanges[1].Messages.emplace();
  exchanges[1].Messages->push_back(tool);
  NumberExchanges(exchanges, "s-1", [](spi::schema::ToolInfo& t) { t.FormattedMarkdown = "md " + t.Name; });
  EXPECT_EQ(exchanges[0].ExchangeID, "s-1:0");
  EXPECT_EQ(exchanges[1].ExchangeID, "s-1:1");
  EXPECT_FALSE((*exchanges[0].Messages)[0].Tool);
  EXPECT_EQ((*exchanges[0].Messages)[1].Tool->FormattedMarkdown, "md Read");
  EXPECT_EQ((*exchanges[1].Messages)[0].Tool->FormattedMarkdown, "md Read");
}

TEST(DefaultExchangeTimes, FillsMissingTimesOnly) {
  std::vector<Exchange> exchanges(3);
  exchanges[1].StartTime = "b";
  exchanges[2].StartTime = "c";
  exchanges[2].EndTime = "d";
  DefaultExchangeTimes(exchanges, "s");
  EXPECT_EQ(exchanges[0].StartTime + exchanges[0].EndTime, "ss");
  EXPECT_EQ(exchanges[1].StartTime + exchanges[1].EndTime, "bb");
  EXPECT_EQ(exchanges[2].StartTime + exchanges[2].EndTime, "cd");
}

}  // namespace
}  // namespace vellumark::kit
