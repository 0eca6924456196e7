// The resume writer: the chat file's exact form, and where NativeSessionPath
// puts it (creating the project's Gemini directory when needed).
#include <gtest/gtest.h>


#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/kit/turns.h"
#include "testing/testenv.h"
#include "testing/regex.h"

namespace vellumark::providers::geminicli {
namespace {

namespace fs = std::filesystem;
namespace schema = spi::schema;
using testing::TestEnv;

// One exchange of user, agent and user turns. The first text carries <, > and & to show that they
// stay unescaped, and the "agent" role must come out as type "gemini".
schema::SessionData ThreeTurns(const std::string& root) {
  schema::SessionData sd;
  sd.SessionID = "source-session";
  sd.WorkspaceRoot = root;
  auto msg = [](const char* role, const char* text) {
    schema::Message m;
    m.Role = role;
    m.Content.push_back({"text", text});
    return m;
  };
  schema::Exchange ex;
  ex.Messages = std::vector<schema::Message>{msg("user", "a <b> & c"), msg("agent", "done"), msg("user", "more")};
  sd.Exchanges = std::vector<schema::Exchange>{ex};
  return sd;
}

TEST(ReconstructTest, ChatFileForm) {
  TestEnv env;
  Provider p;
  // The canonical form removes symbolic links, so the root given to the provider has one fixed
  // spelling when its hash is compared below.
  const std::string root = fs::canonical(env.project()).string();
  auto r = p.ReconstructSession(ThreeTurns(root), {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string& c = r->Content;
  ASSERT_EQ(r->SessionID.size(), 36u);
  EXPECT_TRUE(testing::RegexMatch(r->Filename, R"(session-\d{4}-\d\d-\d\dT\d\d-\d\d-[0-9a-f]{8}\.json)"))
      << r->Filename;
  // The name ends in eight id characters and ".json", 13 characters together, so the id part
  // starts 13 from the end.
  EXPECT_EQ(r->Filename.substr(r->Filename.size() - 13, 8), r->SessionID.substr(0, 8));
  EXPECT_EQ(c.back(), '\n');
  // Indented by two, keys sorted, <, > and & as they are.
  const std::string shape(
      R"re(\{\n  "kind": "main",\n  "lastUpdated": "(\S+)",\n  "messages": \[\n)re"
      R"re(    \{\n      "content": \[\n        \{\n          "text": "a <b> & c"\n        \}\n      \],\n)re"
      R"re(      "id": "[0-9a-f-]{36}",\n      "timestamp": "(\S+)",\n      "type": "user"\n    \},\n)re"
      R"re(    \{\n      "content": "done",\n      "id": "[0-9a-f-]{36}",\n      "timestamp": "(\S+)",\n      "type": "gemini"\n    \},\n)re"
      R"re([\s\S]*\n  \],\n  "projectHash": "([0-9a-f]{64})",\n  "sessionId": "([0-9a-f-]{36})",\n  "startTime": "(\S+)",\n)re"
      R"re(  "vellumarkSourceSessionId": "source-session"\n\}\n)re");
  // The pattern captures, in order, lastUpdated, the first and second message timestamps,
  // projectHash, sessionId and startTime as m[1] to m[6]. The third message is swallowed by the
  // wildcard and has no capture.
  std::vector<std::string> m;
  ASSERT_TRUE(testing::RegexMatch(c, shape, &m)) << c;
  EXPECT_EQ(m[4], *HashProjectPath(root));
  EXPECT_EQ(m[5], r->SessionID);
  const std::string start = m[6];
  // The first turn has offset zero, so its timestamp equals startTime.
  EXPECT_EQ(m[2], start);
  ASSERT_EQ(start.size(), 24u);  // 2025-01-02T03:04:05.678Z
  encoding::SysTime t;
  // Expected times are computed from the start time read out of the file, not from the clock, so
  // the checks do not depend on when the test runs.
  ASSERT_TRUE(encoding::ParseRFC3339(start, t));
  EXPECT_EQ(m[3], kit::RFC3339Millis(t + std::chrono::seconds(1)));
  EXPECT_EQ(m[1], kit::RFC3339Millis(t + std::chrono::seconds(3)));
  // The third turn's time was not captured, so its exact key and value are looked for in the whole
  // text.
  EXPECT_NE(c.find("\"timestamp\": \"" + kit::RFC3339Millis(t + std::chrono::seconds(2)) + "\""), std::string::npos);

  // Without a workspace root the hash is empty, not an error.
  auto no_root = p.ReconstructSession(ThreeTurns(""), {});
  ASSERT_TRUE(no_root.ok());
  EXPECT_NE(no_root->Content.find("\"projectHash\": \"\","), std::string::npos);
  // A session with no exchanges has no turns to write and must come back as an error, not as a
  // chat file with an empty message list.
  schema::SessionData empty;
  EXPECT_FALSE(p.ReconstructSession(empty, {}).ok());
}

TEST(ReconstructTest, NativeSessionPathPlacesTheFile) {
  TestEnv env;
  Provider p;
  const fs::path tmp = env.home() / ".gemini/tmp";
  const std::string project = fs::canonical(env.project()).string();
  // An empty name, a parent reference and names with a separator must be refused. The check comes
  // before any directory is made, so these calls leave nothing behind for the next step.
  for (const char* bad : {"", "..", "../x.json", "a/b.json"}) EXPECT_FALSE(p.NativeSessionPath(project, bad).ok()) << bad;

  // Gemini never ran here: the basename directory is made and claimed.
  auto path = p.NativeSessionPath(project, "session-x-12345678.json");
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, (tmp / "project/chats/session-x-12345678.json").string());
  EXPECT_TRUE(fs::is_directory(tmp / "project/chats"));
  EXPECT_EQ(testing::ReadFile(tmp / "project/.project_root"), project);
  // Once claimed, the directory is found by the ordinary lookup, which is the path the next call
  // takes.
  EXPECT_EQ(*ResolveGeminiProjectDir(project), (tmp / "project").string());
  // Existing data: a path inside it, nothing written.
  EXPECT_EQ(*p.NativeSessionPath(project, "b.json"), (tmp / "project/chats/b.json").string());

  // Another project owns the basename: the hash directory is used.
  testing::TempDir other_parent;
  // The other project has the same last path component, "project", under a different parent, which
  // forces the basename clash.
  fs::create_directories(other_parent.path() / "project");
  const std::string other = fs::canonical(other_parent.path() / "project").string();
  auto other_path = p.NativeSessionPath(other, "c.json");
  ASSERT_TRUE(other_path.ok()) << other_path.error().Text();
  const std::string hash = *HashProjectPath(other);
  EXPECT_EQ(*other_path, (tmp / hash / "chats/c.json").string());
  EXPECT_EQ(testing::ReadFile(tmp / hash / ".project_root"), other);
  // The first project's claim must survive the second project's call unchanged.
  EXPECT_EQ(testing::ReadFile(tmp / "project/.project_root"), project);

  // A plain file where the chats directory must go.
  testing::TempDir third_parent;
  fs::create_directories(third_parent.path() / "third");
  // The basename "third" is taken by a regular file. It is no directory, so the ownership check is
  // passed over and creating third/chats fails.
  testing::WriteFile(tmp / "third", "x");
  auto blocked = p.NativeSessionPath(fs::canonical(third_parent.path() / "third").string(), "d.json");
  ASSERT_FALSE(blocked.ok());
  // rfind with position 0 tests for a prefix only; what follows it is the system's own message and
  // is not compared.
  EXPECT_EQ(blocked.error().Text().rfind("failed to create gemini chats dir: ", 0), 0u) << blocked.error().Text();
}

}  // namespace
}  // namespace vellumark::providers::geminicli
