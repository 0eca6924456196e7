// Real chat files written by Gemini CLI, laid out as a real store in each of
// the three ways a project directory is found (basename directory, hash
// directory, .project_root scan), with logs.json beside chats: every file is
// found and read, keeps every user and model text and every tool output,
// and survives a reconstruction round trip. The newer JSONL chat form is
// passed over and counted. A file added to the fixtures folder joins these
// tests by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/geminicli/builder.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/parser.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/turns.h"
#include "testing/fixtures.h"
#include "testing/testenv.h"

namespace vellumark::providers::geminicli {
namespace {

namespace fs = std::filesystem;
namespace schema = spi::schema;
using encoding::Value;
using testing::ReadFile;
using testing::TestEnv;

// One fixture on disk; for a JSONL chat, doc holds the first line alone.
struct Fixture {
  fs::path path;
  Value doc;
  std::string store_name;  // session-<time>-<first 8 of sessionId>.json(l)
};

// The store name Gemini gives a chat: its start minute and short id.
std::string StoreName(const std::string& id, const std::string& start, const char* ext) {
  // The first 16 characters reach to the minute: 2025-03-04T10:20:30Z gives 2025-03-04T10:20, and
  // the colon then becomes a dash, 2025-03-04T10-20.
  std::string t = start.substr(0, 16);
  std::replace(t.begin(), t.end(), ':', '-');
  return "session-" + t + "-" + id.substr(0, 8) + ext;
}

// What the fixtures folder holds, split by form; logs stays an empty path when there is no
// logs.json.
struct Fixtures {
  std::vector<Fixture> chats;
  std::vector<Fixture> jsonl;
  fs::path logs;
};

Fixtures Load() {
  Fixtures out;
  for (const fs::path& file : testing::FixtureFiles("gemini", "")) {
    std::string name = file.filename().string();
    // This test comes first because logs.json also ends in ".json" and would otherwise be taken
    // for a chat.
    if (name.ends_with("logs.json")) {
      out.logs = file;
    } else if (name.ends_with(".json")) {
      auto doc = encoding::Parse(ReadFile(file));
      EXPECT_TRUE(doc.ok()) << name;
      // A file that does not parse has already failed the test; it is left out so that the other
      // files are still checked.
      if (!doc.ok()) continue;
      out.chats.push_back({file, *doc, StoreName(doc->GetString("sessionId"), doc->GetString("startTime"), ".json")});
    } else if (name.ends_with(".jsonl")) {
      std::string text = ReadFile(file);
      // Without a line break, find returns npos and substr takes the whole text, so a file of one
      // line works too.
      auto header = encoding::Parse(text.substr(0, text.find('\n')));
      EXPECT_TRUE(header.ok()) << name;
      out.jsonl.push_back({file, header.ok() ? *header : Value(),
                           StoreName(header->GetString("sessionId"), header->GetString("startTime"), ".jsonl")});
    }
  }
  std::sort(out.chats.begin(), out.chats.end(), [](auto& a, auto& b) { return a.path < b.path; });
  return out;
}

std::string Trim(std::string_view s) { return std::string(core::TrimUnicodeSpace(s)); }

// The texts of a session model, by role.
struct ModelTexts {
  // Multisets keep count, so a text that was delivered twice can be told from one delivered once.
  std::multiset<std::string> user, agent, referenced;
  // Keyed by use id. The pointers lead into the session model passed to Collect, which must
  // outlive the result.
  std::map<std::string, const schema::ToolInfo*> tools;
};
ModelTexts Collect(const schema::SessionData& sd) {
  ModelTexts t;
  for (const auto& ex : *sd.Exchanges) {
    for (const auto& m : *ex.Messages) {
      // Roles other than "user" go to agent, so thinking messages land there beside the replies.
      for (const auto& c : m.Content) (m.Role == "user" ? t.user : t.agent).insert(c.Text);
      if (m.Tool && m.Tool->Name == "referenced_files") t.referenced.insert(m.Tool->Input.GetString("content"));
      if (m.Tool) t.tools[m.Tool->UseID] = &*m.Tool;
    }
  }
  return t;
}

// Checks a delivered session against its chat file: every non-empty user
// input (after leading warm-up input) and model reply, every tool call with
// its output.
void ExpectNothingLost(const Fixture& f, const spi::AgentChatSession& s) {
  // An ASSERT returns from this helper only, which is why it must be void; the calling test
  // carries on with its next step.
  ASSERT_NE(s.SessionData, nullptr);
  ModelTexts t = Collect(*s.SessionData);
  // Stays true while the chat opens with blank inputs, slash commands or git commands, such as
  // "/help" or "Git status", which may be missing from the delivery. The first message of another
  // kind ends this, and a later "git status" is then checked like any input.
  bool leading = true;
  for (const auto& m : f.doc.Find("messages")->AsArray()) {
    const std::string type = m.GetString("type");
    const Value* content = m.Find("content");
    // DecodeContent expects raw JSON, so the parsed value is encoded again first; a message
    // without content gives an empty text.
    std::string text = Trim(DecodeContent(content ? encoding::Encode(*content) : ""));
    if (leading && type == "user") {
      std::string lower = text;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (text.empty() || text[0] == '/' || lower.rfind("git ", 0) == 0) continue;
    }
    leading = false;
    if (type == "user") {
      auto [rest, sections] = ExtractReferencedSections(text);
      // Exactly one, so a doubled input fails as well as a lost one. An input that held nothing
      // but referenced files has no rest to look for.
      if (!Trim(rest).empty()) { EXPECT_EQ(t.user.count(Trim(rest)), 1u) << f.path << ": " << rest; }
      for (const auto& sec : sections) EXPECT_GE(t.referenced.count(sec), 1u) << f.path;
    } else if (type == "gemini") {
      // At least one is enough here, since a model may give the same reply twice in a chat.
      if (!text.empty()) { EXPECT_GE(t.agent.count(text), 1u) << f.path << ": " << text; }
      const Value* calls = m.Find("toolCalls");
      if (!calls || !calls->IsArray()) continue;
      for (const auto& c : calls->AsArray()) {
        auto it = t.tools.find(c.GetString("id"));
        ASSERT_NE(it, t.tools.end()) << f.path << ": tool " << c.GetString("id");
        const schema::ToolInfo& tool = *it->second;
        EXPECT_EQ(tool.Name, c.GetString("name"));
        EXPECT_TRUE(tool.FormattedMarkdown.has_value());
        const Value* result = c.Find("result");
        const Value* response = nullptr;
        // The response is taken from the first result element; an empty array or an element
        // without functionResponse leaves it null.
        if (result && result->IsArray() && !result->Empty()) {
          const Value* fr = result->AsArray()[0].Find("functionResponse");
          if (fr) response = fr->Find("response");
        }
        // A real response must arrive unchanged as the tool's output. Without one, the display
        // text is expected under "output", and when that is empty too there is nothing to compare.
        if (response && !response->IsNull()) {
          EXPECT_TRUE(tool.Output == *response) << f.path << ": tool " << tool.UseID;
        } else {
          const Value* display = c.Find("resultDisplay");
          std::string shown = ResultDisplayString(display ? encoding::Encode(*display) : "");
          if (!shown.empty()) { EXPECT_EQ(tool.Output.GetString("output"), shown); }
        }
      }
    }
  }
}

enum class Layout { kBasename, kHash, kScan };

// Lays the fixtures out for env's project; returns the project directory.
fs::path LayOut(TestEnv& env, const Fixtures& fx, Layout layout) {
  // The canonical path has links resolved. The hash and .project_root are made from it, while the
  // tests hand the provider the path as env gives it.
  const std::string project = fs::canonical(env.project()).string();
  fs::path tmp = env.home() / ".gemini/tmp";
  // The scan layout's name is neither the basename nor the hash, so .project_root is the one thing
  // that ties it to the project.
  fs::path dir = layout == Layout::kBasename ? tmp / "project"
                 : layout == Layout::kHash   ? tmp / *HashProjectPath(project)
                                             : tmp / "unrelated-name";
  fs::create_directories(dir / "chats");
  // The hash layout goes without this file, so its directory has to be found by name.
  if (layout != Layout::kHash) testing::WriteFile(dir / ".project_root", project + "\n");
  // copy_file throws when the target exists, so two chats with the same start minute and the same
  // first eight id characters cannot both be fixtures.
  for (const auto& f : fx.chats) fs::copy_file(f.path, dir / "chats" / f.store_name);
  for (const auto& f : fx.jsonl) fs::copy_file(f.path, dir / "chats" / f.store_name);
  if (!fx.logs.empty()) fs::copy_file(fx.logs, dir / "logs.json");
  return dir;
}

TEST(RealChatFilesTest, EveryFileReadInEveryLayout) {
  const Fixtures fx = Load();
  // These minimums keep the test from passing on an empty fixtures folder, where the loops below
  // would check nothing.
  ASSERT_GE(fx.chats.size(), 3u);
  ASSERT_GE(fx.jsonl.size(), 1u);
  for (Layout layout : {Layout::kBasename, Layout::kHash, Layout::kScan}) {
    SCOPED_TRACE(static_cast<int>(layout));
    TestEnv env;
    const fs::path dir = LayOut(env, fx, layout);
    const std::string project = env.project().string();
    Provider p;
    EXPECT_TRUE(p.DetectAgent(project, false));
    EXPECT_EQ(*ResolveGeminiProjectDir(project), dir.string());

    auto groups = GroupChatFiles(dir.string());
    ASSERT_TRUE(groups.ok());
    EXPECT_EQ(groups->stats.jsonl_chats, static_cast<int>(fx.jsonl.size()));
    // One group for each chat file, so the fixtures must not share a short id. The JSONL chats are
    // counted above but form no group.
    EXPECT_EQ(groups->order.size(), fx.chats.size());
    std::vector<GeminiSession> records;
    for (const auto& short_id : groups->order) {
      auto s = ReadChatGroup(*groups, short_id);
      ASSERT_TRUE(s.ok()) << short_id << ": " << s.error().Text();
      records.push_back(std::move(*s));
    }

    // The same store is now read through the full list, the row list, the list over all projects
    // and, below, the lookup by id; each must know every chat.
    auto sessions = p.GetAgentChatSessions(project, false, nullptr);
    ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
    EXPECT_EQ(sessions->size(), fx.chats.size());  // no session from the JSONL chats
    auto rows = p.ListAgentChatSessions(project);
    ASSERT_TRUE(rows.ok());
    auto all = p.ListAllAgentChatSessions();
    ASSERT_TRUE(all.ok());
    for (const auto& f : fx.chats) {
      const std::string id = f.doc.GetString("sessionId");
      SCOPED_TRACE(id);
      EXPECT_TRUE(ParseSessionFile((dir / "chats" / f.store_name).string()).ok());
      auto it = std::find_if(sessions->begin(), sessions->end(), [&](auto& s) { return s.SessionID == id; });
      ASSERT_NE(it, sessions->end());
      EXPECT_EQ(it->CreatedAt, f.doc.GetString("startTime"));
      ExpectNothingLost(f, *it);
      auto one = p.GetAgentChatSession(project, id, false);
      // Two checks in one: the call succeeded, and the optional inside it holds a session.
      ASSERT_TRUE(one.ok() && *one);
      EXPECT_EQ((*one)->RawData, it->RawData);
      EXPECT_TRUE(std::any_of(rows->begin(), rows->end(), [&](auto& r) { return r.SessionID == id; }));
      auto ref = std::find_if(all->begin(), all->end(), [&](auto& r) { return r.SessionID == id; });
      ASSERT_NE(ref, all->end());
      EXPECT_EQ(ref->NativePath, (dir / "chats" / f.store_name).string());
      // Without .project_root there is only the hash, which cannot be turned back into a path, so
      // the origin is empty in that layout.
      EXPECT_EQ(ref->OriginCwd, layout == Layout::kHash ? "" : fs::canonical(env.project()).string());
    }
    for (const auto& f : fx.jsonl) {
      const std::string id = f.doc.GetString("sessionId");
      EXPECT_FALSE(std::any_of(sessions->begin(), sessions->end(), [&](auto& s) { return s.SessionID == id; }));
      // Asking for a JSONL chat by its id gives an empty optional.
      EXPECT_FALSE(*p.GetAgentChatSession(project, id, false));
    }
    // The session with logs.json entries gets them attached.
    auto with_logs = std::find_if(records.begin(), records.end(), [](auto& r) { return !r.Logs.empty(); });
    // At least one chat fixture must have entries in logs.json, or this fails.
    EXPECT_NE(with_logs, records.end());
  }
}

// Reduces a session to role and trimmed text, so that white space at the ends of a turn does not
// count as a difference.
std::vector<kit::Turn> TrimmedTurns(const schema::SessionData& sd) {
  auto turns = kit::PrepareTurns(&sd, {});
  EXPECT_TRUE(turns.ok());
  std::vector<kit::Turn> out;
  if (!turns.ok()) return out;
  for (auto& t : *turns) out.push_back({t.Role, Trim(t.Text)});
  return out;
}

TEST(RealChatFilesTest, ReconstructionRoundTrip) {
  const Fixtures fx = Load();
  TestEnv env;
  LayOut(env, fx, Layout::kBasename);
  const std::string project = env.project().string();
  Provider p;
  // Read once before the loop, so the files written below do not join the sessions being tested.
  auto sessions = p.GetAgentChatSessions(project, false, nullptr);
  ASSERT_TRUE(sessions.ok());
  ASSERT_EQ(sessions->size(), fx.chats.size());
  for (const auto& s : *sessions) {
    SCOPED_TRACE(s.SessionID);
    auto rebuilt = p.ReconstructSession(*s.SessionData, {});
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Text();
    auto path = p.NativeSessionPath(project, rebuilt->Filename);
    ASSERT_TRUE(path.ok());
    // The rebuilt chat goes into the same store as the originals, at the path the provider names,
    // so reading it back takes the normal lookup.
    testing::WriteFile(*path, rebuilt->Content);
    // Looked up by the id the reconstruction returned, which need not be that of the source
    // session.
    auto back = p.GetAgentChatSession(project, rebuilt->SessionID, false);
    ASSERT_TRUE(back.ok() && *back) << "reconstructed session not found";
    // Turns are compared by role and text; ids and timestamps are left out of the comparison.
    EXPECT_EQ(TrimmedTurns(*(*back)->SessionData), TrimmedTurns(*s.SessionData));
  }
}

}  // namespace
}  // namespace vellumark::providers::geminicli
