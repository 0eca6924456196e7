// The store layout, the chat reader and the notification XML reader.
#include <gtest/gtest.h>

#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/providers/qwencode/transcript.h"
#include "pkg/providers/qwencode/xmldecode.h"
#include "testing/testenv.h"

namespace vellumark::providers::qwencode {
namespace {

namespace fs = std::filesystem;

// Each step changes the environment the previous one left behind, so the order of these checks
// matters. With neither variable set, the root falls back to .qwen under the home directory.
TEST(QwenStoreTest, RootAndProjectNames) {
  testing::TestEnv env;
  EXPECT_EQ(*GetQwenProjectsDir(), (env.home() / ".qwen/projects").string());
  // An empty QWEN_RUNTIME_DIR counts as unset, so QWEN_HOME decides the root and its tilde is
  // expanded.
  env.SetEnv("QWEN_RUNTIME_DIR", "");
  env.SetEnv("QWEN_HOME", "~/q");
  EXPECT_EQ(*GetQwenProjectsDir(), (env.home() / "q/projects").string());
  // QWEN_HOME is still set here, which proves that QWEN_RUNTIME_DIR wins. A relative value is
  // resolved against the working directory.
  env.SetEnv("QWEN_RUNTIME_DIR", "rel");
  EXPECT_EQ(*GetQwenProjectsDir(), (fs::current_path() / "rel/projects").string());

  // The é takes two bytes in UTF-8 but is one UTF-16 unit, so it gives one dash; the underscore
  // gives the second.
  EXPECT_EQ(SanitizeQwenCwd("/Users/ana/Café_1"), "-Users-ana-Caf--1");
  EXPECT_EQ(SanitizeQwenCwd("/home/ana/my proj"), "-home-ana-my-proj");
  EXPECT_EQ(SanitizeQwenCwd("/x/\xF0\x9F\x98\x80"), "-x---");  // two UTF-16 units
  // The stray byte decodes to U+FFFD, which is not alphanumeric and fits one UTF-16 unit, hence a
  // single dash.
  EXPECT_EQ(SanitizeQwenCwd("/a\xFF"), "-a-");

  // The two predicates are independent: one rejects names that could leave the directory, the
  // other looks at the extension and at dots in the stem. So "a/b.jsonl" passes the second and
  // fails the first, and callers that need both must ask both.
  for (auto [name, valid, session] : std::vector<std::tuple<std::string, bool, bool>>{
           {"abc.jsonl", true, true},
           {"notes.backup.jsonl", true, false},
           {"chat.json", true, false},
           {".jsonl", true, true},
           {"a/b.jsonl", false, true},
           {"..", false, false},
           {"c:d", false, false}}) {
    EXPECT_EQ(ValidSessionFilename(name), valid) << name;
    EXPECT_EQ(IsSessionFile(name), session) << name;
  }
  EXPECT_TRUE(IsProjectTranscriptPath("/q/projects/p/chats/a.jsonl", "/q/projects"));
  EXPECT_FALSE(IsProjectTranscriptPath("/q/projects/p/x/chats/a.jsonl", "/q/projects"));
  EXPECT_FALSE(IsProjectTranscriptPath("/q/projects/p/a.jsonl", "/q/projects"));
}

TEST(QwenStoreTest, Membership) {
  testing::TestEnv env;
  // The project is made canonical first because the function under test takes a canonical path.
  // The symlink made next spells the same directory differently, so it can match by file identity
  // but not by text.
  std::string project = fs::canonical(env.project()).string();
  fs::create_directory_symlink(project, env.root() / "link");
  struct {
    std::string cwd;
    bool belongs;
  } cases[] = {
      {"", true},
      {project, true},
      {project + "/", true},
      {project + "/.qwen/worktrees/feature-x", true},
      {(env.root() / "link").string(), true},
      {"/elsewhere", false},
      {project + "/sub", false},
  };
  // An empty cwd is accepted, since such a session says nothing against the project. A plain
  // subdirectory is refused, while a worktree under .qwen/worktrees counts as its parent project.
  for (auto& c : cases) EXPECT_EQ(SessionBelongsToProject(c.cwd, project), c.belongs) << c.cwd;
}

TEST(QwenStoreTest, MissingStoreAndProjectAreGuidance) {
  testing::TestEnv env;
  // Nothing has been created under the home directory yet, so the lookup already fails at the
  // projects directory. Below, that directory exists with a different project in it, which leads
  // to the second kind of error.
  auto dir = ResolveQwenProjectDir("/home/ana/app");
  ASSERT_FALSE(dir.ok());
  ASSERT_NE(dir.error().As<QwenPathError>(), nullptr);
  EXPECT_EQ(dir.error().As<QwenPathError>()->Kind, "projects_missing");
  fs::create_directories(env.home() / ".qwen/projects/-other");
  dir = ResolveQwenProjectDir("/home/ana/app");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "No Qwen Code data found for this project (expected \"" +
                                    (env.home() / ".qwen/projects/-home-ana-app").string() +
                                    "\"). Known project directories: -other. Start a Qwen Code session in your repo "
                                    "to create it.");
  Provider p;
  // The same missing project is not an error for a caller asking for one session: the result is ok
  // and holds no session.
  auto none = p.GetAgentChatSession("/home/ana/app", "abc", false);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// Builds one JSONL record with an empty sessionId and the timestamp "t"; extra must be JSON
// members without the enclosing braces.
std::string Rec(const std::string& extra) {
  return R"({"uuid":"u","sessionId":"","timestamp":"t",)" + extra + "}\n";
}

TEST(QwenReaderTest, RecordsAndSessionValues) {
  testing::TempDir tmp;
  fs::path f = tmp.path() / "abc.jsonl";
  // The file mixes a system prompt, blank lines, a blank prompt, a record whose "thought" has the
  // wrong type, a real prompt and a reply with no final line end.
  testing::WriteFile(f, Rec(R"("type":"user","provenance":"system","message":{"parts":[{"text":"sys"}]})") + "\n   \n" +
                            Rec(R"("type":"user","message":{"parts":[{"text":"  "}]})") +
                            R"({"type":"user","message":{"parts":[{"text":"x","thought":"yes"}]}})" "\n" +
                            R"({"type":"user","timestamp":"2","cwd":"/p","version":"1","message":{"parts":[{"text":" hello "}]}})" "\n" +
                            R"({"type":"assistant","timestamp":"9","message":{"parts":[{"text":"ok"}]}})");
  auto s = ParseSessionFile(f.string());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ID, "abc");  // no sessionId in the records
  EXPECT_EQ(s->stats.skipped, 1);  // the string "thought"
  // The system prompt, the blank prompt, "hello" and "ok" remain; blank lines count neither as
  // records nor as skipped.
  EXPECT_EQ(s->Records.size(), 4u);
  EXPECT_EQ(s->FirstRealUserText(), "hello");
  // The start is the first record's timestamp rather than the smallest one, which would be "2".
  EXPECT_EQ(s->StartTime, "t");
  EXPECT_EQ(s->LastUpdated, "t");  // "t" sorts after "9" and "2"
  EXPECT_EQ(s->Cwd, "/p");
  std::string raw = s->RawTranscript();
  EXPECT_EQ(raw.substr(raw.size() - 2), "}\n");  // the last line gets its line end

  // With the second argument true the records are dropped, yet the first real prompt must still be
  // found.
  auto meta = ParseSessionFile(f.string(), true);
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(meta->Records.empty());
  EXPECT_EQ(meta->FirstRealUserText(), "hello");

  // A session whose only prompts come from the system is empty.
  testing::WriteFile(f, Rec(R"("type":"user","provenance":"system","message":{"parts":[{"text":"sys"}]})"));
  EXPECT_TRUE(ParseSessionFile(f.string())->FirstRealUserText().empty());

  // A file bigger than a whole read may hold (here sparse: no disk used) is
  // refused with a clear error instead of exhausting memory.
  fs::resize_file(f, (size_t{1} << 30) + 1);
  auto huge = ParseSessionFile(f.string());
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().Text().find("file too large"), std::string::npos) << huge.error().Text();
}

TEST(QwenReaderTest, DiscoveryOrderAndUnsafeIDs) {
  testing::TempDir tmp;
  fs::path chats = tmp.path() / "chats";
  auto chat = [](const std::string& id, const std::string& ts) {
    return R"({"type":"user","sessionId":")" + id + R"(","timestamp":")" + ts +
           R"(","message":{"parts":[{"text":"hi"}]}})" "\n";
  };
  testing::WriteFile(chats / "b.jsonl", chat("b", "2"));
  testing::WriteFile(chats / "a.jsonl", chat("a", "2"));
  testing::WriteFile(chats / "c.jsonl", chat("c", "3"));
  testing::WriteFile(chats / "d.jsonl", chat("-rf", "1"));
  testing::WriteFile(chats / "x.y.jsonl", chat("x", "9"));
  auto found = FindSessions(tmp.path().string(), true, nullptr);
  ASSERT_TRUE(found.ok());
  std::vector<std::string> ids;
  for (auto& s : *found) ids.push_back(s.ID);
  // Newest first, and the tie at "2" is listed as a before b. The file x.y.jsonl is missing
  // despite its later timestamp, because a dot in the stem disqualifies it. The last ID comes from
  // the contents of d.jsonl, not from its name.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "-rf"}));
  // The session ID from the contents may not become an argument or a path.
  EXPECT_FALSE(ConvertToAgentChatSession(*ParseSessionFile((chats / "d.jsonl").string()), "/p", false));
  EXPECT_FALSE(ExtractQwenSessionMetadata(found->back()));
}

TEST(QwenXMLTest, Decoding) {
  // Covers prefixes, which are dropped from element and attribute names, as well as entities,
  // character references, CDATA and a comment that must not become a child.
  auto el = ParseXMLElement(
      "<task-notification xmlns:t=\"urn:x\"><t:task-id a:k=\"v&amp;w\">bg-1</t:task-id>"
      "<result><![CDATA[<raw> & ]]> &lt;&#65;&#x42;&quot;&apos;&gt;</result><!-- note --><empty/></task-notification>");
  ASSERT_TRUE(el.ok()) << el.error().Text();
  EXPECT_EQ(el->name, "task-notification");
  ASSERT_EQ(el->children.size(), 3u);
  EXPECT_EQ(el->children[0].name, "task-id");
  EXPECT_EQ(el->children[0].text, "bg-1");
  ASSERT_EQ(el->children[0].attributes.size(), 1u);
  EXPECT_EQ(el->children[0].attributes[0], (std::pair<std::string, std::string>{"k", "v&w"}));
  // The two spaces after the ampersand are the one that ends the CDATA section and the one that
  // follows it; text from both sources is joined unchanged.
  EXPECT_EQ(el->children[1].text, "<raw> &  <AB\"'>");
  EXPECT_EQ(el->children[2].name, "empty");

  for (std::string bad : {"<a>", "<a></b>", "<a>&bogus;</a>", "<a x=1></a>", "<a>&#0;</a>", "text", "<a><b></a></b>",
                          "<a><![CDATA[x</a>", "<!DOCTYPE a><a/>"}) {
    EXPECT_FALSE(ParseXMLElement(bad).ok()) << bad;
  }
  // Unclosed input has to fail in any case; the point of this depth is that the parser returns an
  // error instead of exhausting the stack. The balanced 200 levels below must still be accepted.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_FALSE(ParseXMLElement(deep).ok());
  std::string ok_deep;
  for (int i = 0; i < 200; ++i) ok_deep += "<a>";
  for (int i = 0; i < 200; ++i) ok_deep += "</a>";
  EXPECT_TRUE(ParseXMLElement(ok_deep).ok());
}

}  // namespace
}  // namespace vellumark::providers::qwencode
