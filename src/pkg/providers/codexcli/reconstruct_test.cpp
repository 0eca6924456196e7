// A session written back as a Codex rollout: the exact records, times,
// file name and ID form, and where the file goes.
#include <gtest/gtest.h>

#include <ctime>

#include "pkg/encoding/text.h"
#include "pkg/providers/codexcli/provider.h"
#include "pkg/kit/turns.h"
#include "testing/testenv.h"
#include "testing/regex.h"

namespace vellumark::providers::codexcli {
namespace {

namespace schema = spi::schema;

// One exchange of a user and an agent message. The user text holds <, > and & so that the exact
// comparisons below would catch HTML escaping.
schema::SessionData TwoTurns() {
  schema::SessionData sd;
  sd.SessionID = "src-1";
  sd.WorkspaceRoot = "/work/proj";
  schema::Exchange ex;
  schema::Message u, a;
  u.Role = "user";
  u.Content = {{"text", "fix <a> & b"}};
  a.Role = "agent";
  a.Content = {{"text", "done"}};
  ex.Messages = std::vector<schema::Message>{u, a};
  sd.Exchanges = std::vector<schema::Exchange>{ex};
  return sd;
}

// Splits text in which each line, the last included, ends in a newline; the newlines are dropped.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(CodexReconstruct, RecordsTimesAndName) {
  Provider p;
  auto r = p.ReconstructSession(TwoTurns(), {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The fixed 7 and the [89ab] pin the version and variant bits, so an ID from the random version
  // 4 fallback would not match.
  EXPECT_TRUE(testing::RegexMatch(r->SessionID, "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << r->SessionID;
  auto lines = Lines(r->Content);
  // One meta record and two records for each of the two turns.
  ASSERT_EQ(lines.size(), 5u);
  ASSERT_EQ(r->Content.back(), '\n');
  // T is the meta's time; the turns follow at T+1s and T+2s.
  auto meta = encoding::Parse(lines[0]).value();
  const std::string t0 = meta.GetString("timestamp");
  encoding::SysTime t;
  // The base time is read back from the output, so the test needs no fake clock; the text carries
  // milliseconds, which is also the precision of the expected times.
  ASSERT_TRUE(encoding::ParseRFC3339(t0, t));
  const std::string t1 = kit::RFC3339Millis(t + std::chrono::seconds(1));
  const std::string t2 = kit::RFC3339Millis(t + std::chrono::seconds(2));
  // Whole lines are compared, which pins the sorted key order as well as the values.
  EXPECT_EQ(lines[0], "{\"payload\":{\"cli_version\":\"0.139.0\",\"cwd\":\"/work/proj\",\"id\":\"" + r->SessionID +
                          "\",\"model_provider\":\"openai\",\"originator\":\"codex-tui\",\"source\":\"cli\","
                          "\"timestamp\":\"" + t0 + "\",\"vellumarkSourceSessionId\":\"src-1\"},\"timestamp\":\"" +
                          t0 + "\",\"type\":\"session_meta\"}");
  EXPECT_EQ(lines[1], "{\"payload\":{\"content\":[{\"text\":\"fix <a> & b\",\"type\":\"input_text\"}],\"role\":\"user\","
                      "\"type\":\"message\"},\"timestamp\":\"" + t1 + "\",\"type\":\"response_item\"}");
  EXPECT_EQ(lines[2], "{\"payload\":{\"message\":\"fix <a> & b\",\"type\":\"user_message\"},\"timestamp\":\"" + t1 +
                          "\",\"type\":\"event_msg\"}");
  EXPECT_EQ(lines[3], "{\"payload\":{\"content\":[{\"text\":\"done\",\"type\":\"output_text\"}],\"role\":\"assistant\","
                      "\"type\":\"message\"},\"timestamp\":\"" + t2 + "\",\"type\":\"response_item\"}");
  EXPECT_EQ(lines[4], "{\"payload\":{\"message\":\"done\",\"type\":\"agent_message\"},\"timestamp\":\"" + t2 +
                          "\",\"type\":\"event_msg\"}");
  // rollout-YYYY-MM-DDTHH-MM-SS-<id>.jsonl in UTC
  std::string stamp = t0.substr(0, 19);
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  EXPECT_EQ(r->Filename, "rollout-" + stamp + "-" + r->SessionID + ".jsonl");

  auto noted = p.ReconstructSession(TwoTurns(), {"/other", "Moved from Claude"});
  ASSERT_TRUE(noted.ok());
  auto nl = Lines(noted->Content);
  ASSERT_EQ(nl.size(), 7u);
  EXPECT_NE(nl[0].find("\"cwd\":\"/other\""), std::string::npos);
  EXPECT_NE(nl[2].find("{\"message\":\"Moved from Claude\",\"type\":\"agent_message\"}"), std::string::npos);
  EXPECT_NE(nl[4].find("\"user_message\""), std::string::npos);
  // Even the same session gets a new ID on each call.
  EXPECT_NE(noted->SessionID, r->SessionID);

  // A session without exchanges is an error, not a file with only a meta record.
  schema::SessionData empty;
  empty.SessionID = "e";
  auto none = p.ReconstructSession(empty, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "session has no content to reconstruct");
}

TEST(CodexReconstruct, NativeSessionPath) {
  testing::TestEnv env;
  env.SetEnv("CODEX_HOME", (env.root() / "ch").string());
  Provider p;
  // The expected folder is built from the local date, while the stamp in a rollout's name is in
  // UTC.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  auto path = p.NativeSessionPath("/ignored", "rollout-x.jsonl");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, fmt::format("{}/ch/sessions/{:04}/{:02}/{:02}/rollout-x.jsonl", env.root().string(),
                               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
  // Empty names, parent references and names with a separator are refused before a path is built.
  for (const char* bad : {"", "..", "a/b", "../x.jsonl"}) EXPECT_FALSE(p.NativeSessionPath("", bad).ok()) << bad;
}

}  // namespace
}  // namespace vellumark::providers::codexcli
