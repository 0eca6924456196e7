// The store layout and the entry reader: roots, directory names, project
// membership, legacy IDs, broken lines and the active branch.
#include <gtest/gtest.h>

#include "pkg/log/capture.h"
#include "pkg/providers/piagent/transcript.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/piagent/store.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::piagent {
namespace {

namespace fs = std::filesystem;

// The cwd is a dummy, so this header suits only tests that call the entry reader directly and
// never ask about project membership. It has no line end; the caller adds it.
const char* kHeader = R"({"type":"session","version":3,"id":"s1","timestamp":"t0","cwd":"CWD"})";

// The cwd and ID go in without JSON escaping, so a value with a quote or backslash would make a
// broken header.
std::string Header(const std::string& cwd, const std::string& id = "s1") {
  return R"({"type":"session","version":3,"id":")" + id + R"(","timestamp":"t0","cwd":")" + cwd + "\"}\n";
}
// An empty parent is written as a JSON null, which makes the entry a root; any other value is
// quoted.
std::string EntryLine(const std::string& id, const std::string& parent, const std::string& text = "hi") {
  std::string p = parent.empty() ? "null" : "\"" + parent + "\"";
  return R"({"type":"message","id":")" + id + R"(","parentId":)" + p +
         R"(,"timestamp":"t","message":{"role":"user","content":")" + text + "\"}}\n";
}

// One leading slash is dropped, each further separator or colon becomes a dash, and the result is
// wrapped in double dashes. So "/" leaves nothing between the two pairs, and "//srv/x" keeps one
// dash of its own, giving three at the front.
TEST(PiStoreTest, EncodeCwd) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"/home/ana/app", "--home-ana-app--"},
               {"C:\\work\\app", "--C--work-app--"},
               {"/", "----"},
               {"//srv/x", "---srv-x--"}};
  for (auto& c : cases) EXPECT_EQ(EncodeCwd(c.in), c.want) << c.in;
}

TEST(PiStoreTest, RootPrecedence) {
  testing::TestEnv env;
  // The root is worked out afresh on each call, so every check sees the variables set so far.
  auto root = [] { return *PiSessionsRoot(); };
  EXPECT_EQ(root().path, (env.home() / ".pi/agent/sessions").string());
  EXPECT_FALSE(root().flat);
  env.SetEnv("PI_CODING_AGENT_DIR", "/opt/pi");
  EXPECT_EQ(root().path, "/opt/pi/sessions");
  // PI_CODING_AGENT_DIR is still set here, so this also shows that the session directory variable
  // takes precedence. Its value is trimmed, its tilde expanded, and it is used without an added
  // "sessions" level.
  env.SetEnv("PI_CODING_AGENT_SESSION_DIR", "  ~/pi-sessions \t");
  EXPECT_EQ(root().path, (env.home() / "pi-sessions").string());
  EXPECT_TRUE(root().flat);
  env.SetEnv("PI_CODING_AGENT_SESSION_DIR", "rel/dir");
  EXPECT_EQ(root().path, "rel/dir");  // relative values are used unchanged
}

TEST(PiStoreTest, MembershipByRecordedCwd) {
  testing::TestEnv env;
  fs::path real = fs::canonical(env.project());
  fs::path link = env.root() / "link";
  fs::create_directory_symlink(real, link);
  auto cands = ProjectCandidates(link.string());
  ASSERT_TRUE(cands.ok());
  // The order matters as well as the content: the canonical path comes first, and the provider
  // uses the front candidate as its workspace fallback.
  ASSERT_EQ(*cands, (std::vector<std::string>{real.string(), link.string()}));

  // The files lie under the encoded canonical path while the query below goes through the link, so
  // the lookup has to resolve the link to find them.
  fs::path dir = env.home() / ".pi/agent/sessions" / EncodeCwd(real.string());
  testing::WriteFile(dir / "a.jsonl", Header(real.string(), "a") + EntryLine("1", ""));
  testing::WriteFile(dir / "b.jsonl", Header(link.string(), "b") + EntryLine("1", ""));
  testing::WriteFile(dir / "c.jsonl", Header("/elsewhere", "c") + EntryLine("1", ""));
  // This file has no readable header and e.jsonl records an empty cwd. In a per-project directory
  // neither contradicts the project, so both stay; only c.jsonl, which names another place, is
  // left out.
  testing::WriteFile(dir / "d.jsonl", "not json\n");
  testing::WriteFile(dir / "e.jsonl", Header("", "e") + EntryLine("1", ""));
  // A directory with a matching extension must not be taken for a session file.
  fs::create_directories(dir / "sub.jsonl");
  auto files = SessionFilesInProject(link.string());
  ASSERT_TRUE(files.ok());
  std::vector<std::string> names;
  for (auto& f : *files) names.push_back(fs::path(f).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jsonl", "b.jsonl", "d.jsonl", "e.jsonl"}));

  // Flat: only headers naming the project count.
  fs::path flat = env.root() / "flat";
  fs::create_directories(flat);
  for (auto n : {"a.jsonl", "b.jsonl", "c.jsonl", "d.jsonl", "e.jsonl"}) fs::copy_file(dir / n, flat / n);
  // From here the same files are looked up in one flat directory, whose location says nothing
  // about the project. That is why d.jsonl and e.jsonl drop out.
  env.SetEnv("PI_CODING_AGENT_SESSION_DIR", flat.string());
  files = SessionFilesInProject(link.string());
  ASSERT_TRUE(files.ok());
  names.clear();
  for (auto& f : *files) names.push_back(fs::path(f).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
}

TEST(PiEntriesTest, LegacyIDsBrokenLinesAndHeaders) {
  testing::TempDir tmp;
  vellumark::testing::RecordedLog rec;
  fs::path f = tmp.path() / "s.jsonl";
  testing::WriteFile(f, std::string(kHeader) + "\n\n\n" + R"({"type":"message","message":{"role":"user","content":"a"}})" +
                            "\n{broken\n" + R"({"type":"custom"})" + "\n" + R"({"id":"x"})" + "\n" +
                            R"({"type":"label","parentId":"zzz"})" + "\n" + EntryLine("own", "legacy-2") +
                            R"({"type":"message","id":"half)");
  auto snap = ReadEntries(f.string());
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  ASSERT_EQ(snap->entries.size(), 4u);
  EXPECT_EQ(snap->entries[0].id, "legacy-1");
  EXPECT_FALSE(snap->entries[0].parentId);
  EXPECT_EQ(snap->entries[1].id, "legacy-2");
  EXPECT_EQ(*snap->entries[1].parentId, "legacy-1");
  EXPECT_EQ(snap->entries[2].id, "legacy-3");
  EXPECT_EQ(*snap->entries[2].parentId, "legacy-2");  // replaces what the line said
  EXPECT_EQ(*snap->entries[3].parentId, "legacy-2");  // an own ID keeps its parent
  EXPECT_EQ(snap->stats.skipped, 3);                  // broken, no type, half-written
  EXPECT_EQ(snap->rawSpans.size(), 5u);
  auto corrupted = rec.Find("pi: skipping corrupted JSONL line");
  ASSERT_EQ(corrupted.size(), 2u);
  // The line number is picked by position, so changing the order of the attributes in that log
  // call breaks this check.
  EXPECT_EQ(corrupted[0].attrs[1].value, "5");  // physical line number, blank lines counted
  EXPECT_EQ(rec.Find("pi: skipping entry with empty type").size(), 1u);

  // A file that opens with an entry is refused; the probe finds no header.
  testing::WriteFile(f, EntryLine("1", ""));
  auto bad = ReadEntries(f.string());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("pi: invalid session header in " + f.string() + " at line 1 (type \"message\""),
            std::string::npos)
      << bad.error().Text();
  // The same file that makes ReadEntries fail gives a successful probe with no value, so callers
  // of ReadHeader must test both the result and the optional inside it.
  auto probe = ReadHeader(f.string());
  ASSERT_TRUE(probe.ok());
  EXPECT_FALSE(probe->has_value());
}

TEST(PiEntriesTest, OversizedLineIsSkippedAndTheRestRead) {
  testing::TempDir tmp;
  fs::path f = tmp.path() / "big.jsonl";
  // The content alone is kMaxLineBytes long, so with the JSON around it the line exceeds the limit
  // whatever value the constant has.
  std::string big = R"({"type":"message","id":"x","message":{"role":"user","content":")" +
                    std::string(kMaxLineBytes, 'a') + "\"}}\n";
  testing::WriteFile(f, std::string(kHeader) + "\n" + big + EntryLine("after", ""));
  auto snap = ReadEntries(f.string());
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  ASSERT_EQ(snap->entries.size(), 1u);
  EXPECT_EQ(snap->entries[0].id, "after");
  EXPECT_EQ(snap->entries[0].line, 3);
  EXPECT_EQ(snap->stats.skipped, 1);
}

// The walk starts at the last entry, follows parents up, and returns the path root first. In the
// first case D leads to B and A, and C is left out as an abandoned branch. In the duplicate case
// C's parent B resolves to the second B, under X, which gives XBC; the first B would give ABC.
TEST(PiEntriesTest, ActiveBranch) {
  auto ids = [](const std::vector<std::pair<std::string, std::string>>& list) {
    std::vector<Entry> entries;
    for (auto& [id, parent] : list) {
      Entry e;
      e.id = id;
      if (!parent.empty()) e.parentId = parent;
      entries.push_back(e);
    }
    std::string out;
    for (const Entry* e : LeafPathEntries(entries)) out += e->id;
    return out;
  };
  EXPECT_EQ(ids({{"A", ""}, {"B", "A"}, {"C", "B"}, {"D", "B"}}), "ABD");
  // Appending E under C makes the older branch active again, so D is now the one left out.
  EXPECT_EQ(ids({{"A", ""}, {"B", "A"}, {"C", "B"}, {"D", "B"}, {"E", "C"}}), "ABCE");
  // A parent that is not in the file ends the walk, and the entries reached so far are the result.
  EXPECT_EQ(ids({{"A", ""}, {"E", "missing"}}), "E");
  // The parents form a loop. The walk goes from B to A and must stop on meeting B again, or it
  // would never end.
  EXPECT_EQ(ids({{"A", "B"}, {"B", "A"}}), "AB");
  // A later duplicate ID wins.
  EXPECT_EQ(ids({{"A", ""}, {"B", "A"}, {"X", ""}, {"B", "X"}, {"C", "B"}}), "XBC");
  // Deep chains are walked without recursion.
  std::vector<std::pair<std::string, std::string>> deep;
  // Entry 0 gets an empty parent and is the root; every other entry hangs on the one before, so
  // the whole list is a single branch.
  for (int i = 0; i < 50000; ++i) deep.push_back({std::to_string(i), i ? std::to_string(i - 1) : ""});
  std::vector<Entry> entries;
  for (auto& [id, p] : deep) {
    Entry e;
    e.id = id;
    if (!p.empty()) e.parentId = p;
    entries.push_back(std::move(e));
  }
  EXPECT_EQ(LeafPathEntries(entries).size(), 50000u);
}

TEST(PiEntriesTest, UnsafeSessionIDIsSkipped) {
  testing::TestEnv env;
  std::string cwd = fs::canonical(env.project()).string();
  fs::path dir = env.home() / ".pi/agent/sessions" / EncodeCwd(cwd);
  // This ID would read as a command option and the next one would climb out of a directory. The
  // full read, the project listing and the machine-wide listing must each leave both out, so all
  // three are checked.
  testing::WriteFile(dir / "a.jsonl", Header(cwd, "-rf") + EntryLine("1", ""));
  testing::WriteFile(dir / "b.jsonl", Header(cwd, "../../x") + EntryLine("1", ""));
  testing::WriteFile(dir / "c.jsonl", Header(cwd, "good") + EntryLine("1", ""));
  Provider p;
  auto sessions = p.GetAgentChatSessions(cwd, false, nullptr);
  ASSERT_TRUE(sessions.ok());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().SessionID, "good");
  auto listed = p.ListAgentChatSessions(cwd);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  auto all = p.ListAllAgentChatSessions();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().OriginCwd, cwd);
}

TEST(PiProviderTest, ListingAndEnumeration) {
  testing::TestEnv env;
  std::string cwd = fs::canonical(env.project()).string();
  fs::path root = env.home() / ".pi/agent/sessions";
  fs::path dir = root / EncodeCwd(cwd);
  testing::WriteFile(dir / "named.jsonl",
                     Header(cwd, "n1") + EntryLine("1", "", "Fix the login bug") +
                         R"({"type":"session_info","id":"2","parentId":"1","timestamp":"t","name":"  My name "})" + "\n");
  // With only an assistant message there is no first user message to list the session by, so n2
  // must not appear.
  testing::WriteFile(dir / "agentonly.jsonl",
                     Header(cwd, "n2") +
                         R"({"type":"message","id":"1","parentId":null,"timestamp":"t","message":{"role":"assistant","content":[{"type":"text","text":"x"}]}})" +
                         "\n");
  // One file lies directly in the root and the next a level below the project directory.
  // Enumeration must take neither, although both headers name the project.
  testing::WriteFile(root / "toplevel.jsonl", Header(cwd, "n3") + EntryLine("1", ""));
  testing::WriteFile(dir / "deeper/x.jsonl", Header(cwd, "n4") + EntryLine("1", ""));
  Provider p;
  auto listed = p.ListAgentChatSessions(cwd);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // The name comes from the session_info entry with its outer spaces trimmed, while the slug is
  // still made from the first user message.
  EXPECT_EQ(listed->front().Name, "My name");
  EXPECT_EQ(listed->front().Slug, "fix-the-login-bug");
  auto all = p.ListAllAgentChatSessionsProgress(nullptr);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().SessionID, "n1");
  EXPECT_TRUE(p.DetectAgent(cwd, false));
}

}  // namespace
}  // namespace vellumark::providers::piagent
