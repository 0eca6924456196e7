// Real transcripts written by Claude Code 1.0.x to 2.1.x, laid out as a real
// store: every file is found for its project, parses without a skipped
// line, yields the sessions it holds, loses no user prompt or agent text,
// and every delivered session survives a reconstruction round trip.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "pkg/encoding/json.h"
#include "pkg/providers/claudecode/parser.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/claudecode/stream.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"
#include "pkg/spi/readpass.h"
#include "testing/sessions.h"
#include "testing/fixtures.h"
#include "testing/testenv.h"

namespace vellumark::providers::claudecode {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TestEnv;

struct StoreFile {
  std::string fixture;  // file name in the fixtures folder
  std::string cwd;      // first cwd of its records ("" when none)
  std::string folder;   // project folder name in the store
  std::string rel;      // path below the project folder
};

std::string FirstCwd(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    auto v = encoding::Parse(line);
    if (v && v->IsObject()) {
      std::string_view cwd = StrOr(*v, "cwd");
      if (!cwd.empty()) return std::string(cwd);
    }
  }
  return "";
}

// Lays the fixtures out the way Claude Code does: one folder per project
// (the encoded cwd), <sessionId>.jsonl for a session file, sub-agent files
// under <sessionId>/subagents/ of their main session's folder, and the
// older top-level agent-*.jsonl files beside the session files.
std::vector<StoreFile> LayOutFixtures(const fs::path& projects) {
  fs::path dir = testing::FixturesDir() / "claude-code";
  std::vector<std::string> names;
  for (const auto& f : testing::FixtureFiles("claude-code", ".jsonl")) names.push_back(f.filename().string());
  std::map<std::string, std::string> main_folder;  // fixture stem -> folder
  std::vector<StoreFile> out;
  // Main files first, so sub-agent files can follow their session's folder.
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string& n) { return n.find("__subagents__") == std::string::npos; });
  for (const auto& name : names) {
    std::string text = ReadFile(dir / name);
    StoreFile f;
    f.fixture = name;
    f.cwd = FirstCwd(text);
    std::string sid(FindSessionIDInLine(text));
    std::string orig = name.substr(name.rfind("__") + 2);
    size_t sub = name.find("__subagents__");
    if (sub != std::string::npos) {
      f.folder = main_folder.at(name.substr(0, sub) + ".jsonl");
      f.rel = sid + "/subagents/" + orig;
    } else {
      // Files without a cwd keep the project folder their source names.
      f.folder = !f.cwd.empty() ? EncodeProjectDirName(f.cwd) : name.substr(name.find("__") + 2, name.rfind("__") - name.find("__") - 2);
      bool keep = kit::IsCanonicalUUID(std::string_view(orig).substr(0, 36)) || orig.rfind("agent-", 0) == 0 || sid.empty();
      f.rel = keep ? orig : sid + ".jsonl";
      main_folder[name] = f.folder;
    }
    fs::create_directories((projects / f.folder / f.rel).parent_path());
    fs::copy_file(dir / name, projects / f.folder / f.rel);
    out.push_back(f);
  }
  return out;
}

// Session IDs and record counts each project folder threads into, checked
// against an independent reading of the same files. The test-data
// fragments (debug_image_message, sidechain) start below a parent that is
// not in the store: each is a session of its own, as a conversation
// continued from a transcript that was since cleaned up. The snapshot-only
// and the empty file hold no record that can thread.
const std::map<std::string, std::map<std::string, size_t>>& ExpectedSessions() {
  static const std::map<std::string, std::map<std::string, size_t>> kExpected = {
      {"-home-wei-repo-claude-code", {{"e9f146fa-3b20-48d0-9be4-d99ca901cae4", 83}}},
      {"-Users-User-repo-codemie-ai-codemie-code", {{"e9fb405b-169f-40eb-9396-7e75076f045d", 92}}},
      {"-Users-user-repo",
       {{"624a4a58-b34c-462d-a70d-13421c8125a8", 202}, {"9eda1058-9706-484a-b992-d03f9cfa2546", 21}}},
      {"-Users-dain-workspace-JSSoundRecorder", {{"7acd37a8-2745-4b58-a8a9-46164b22ad9e", 200}}},
      {"-experiments-ideas", {}},
      {"-experiments-worktrees", {{"ef958aa1-0e93-49f0-bb71-150f63befcd1", 218}}},
      {"-home-cboos-Workspace-github-claude-code-log", {{"15eaa3ee-d16e-4fdc-b5b5-ed52c42219bb", 1}}},
      {"-Users-dain-workspace-claude-code-log", {{"df749439-8556-41bf-9965-9f49cf38bf2a", 8}}},
      {"-tmp-agent-history-real-agent-claude-workspace", {{"06090cb1-3e64-433a-bc7e-a621c0f596d2", 2}}},
      {"-home-USER-projects-spotter-worktrees-spotter-gqc", {{"258c7280-ae70-4798-800f-63464d01a85d", 1843}}},
      {"-home-USER-projects-spotter-worktrees-spotter-dov", {{"4d5611e5-241a-462a-8d15-5122611a9569", 1646}}},
      {"-home-marco-projects-spotter",
       {{"55604662-cf2a-4331-851a-ec234028f8ca", 14},
        {"491e126e-1e71-469c-ade2-fcc8af567c74", 93},
        {"d6e0bada-1959-4eec-a9d2-0bfade768d8f", 34}}},
  };
  return kExpected;
}

// The visible texts of a record as the user or the agent wrote them: the
// prompt of a user record that is not a tool result, the text items of an
// assistant record.
std::vector<std::string> RecordTexts(const Value& d) {
  std::vector<std::string> out;
  const Value* msg = ObjField(d, "message");
  if (!msg) return out;
  const Value* content = msg->Find("content");
  if (!content) return out;
  std::string_view type = StrOr(d, "type");
  if (type == "user") {
    if (content->IsString()) {
      out.push_back(content->AsString());
      return out;
    }
    if (!content->IsArray() || content->Empty()) return out;
    const Value& first = content->AsArray().front();
    if (first.IsObject() && StrOr(first, "type") == "tool_result") return out;
    for (const Value& item : content->AsArray()) {
      if (item.IsObject() && StrOr(item, "type") == "text") out.emplace_back(StrOr(item, "text"));
    }
  } else if (type == "assistant" && content->IsArray()) {
    for (const Value& item : content->AsArray()) {
      if (item.IsObject() && StrOr(item, "type") == "text" && !StrOr(item, "text").empty()) {
        out.emplace_back(StrOr(item, "text"));
      }
    }
  }
  return out;
}

TEST(ClaudeCodeFixtures, EveryTranscriptReadsAsARealStore) {
  TestEnv env;
  fs::path projects = env.home() / ".claude" / "projects";
  auto files = LayOutFixtures(projects);
  ASSERT_GE(files.size(), 23u);

  // Found for its project: the machine-wide enumeration names each file
  // that holds a conversation, with its project's folder and cwd.
  Provider provider;
  auto refs = provider.ListAllAgentChatSessions();
  ASSERT_TRUE(refs.ok()) << refs.error().Text();
  std::map<std::string, spi::GlobalSessionRef> by_path;
  for (const auto& r : *refs) by_path[r.NativePath] = r;

  std::map<std::string, std::vector<StoreFile>> folders;
  for (const auto& f : files) folders[f.folder].push_back(f);
  ASSERT_EQ(folders.size(), ExpectedSessions().size());

  size_t texts_checked = 0, round_trips = 0, warmup_skipped = 0;
  for (const auto& [folder, group] : folders) {
    SCOPED_TRACE(folder);
    const std::string dir = (projects / folder).string();
    std::string workspace = group.front().cwd;

    // Threading: the sessions and record counts of the independent reading;
    // no line of a real transcript is skipped.
    JSONLParser parser;
    ASSERT_FALSE(parser.ParseProjectSessions(dir));
    EXPECT_EQ(parser.Stats().skipped, 0);
    std::map<std::string, size_t> got;
    std::set<std::string> threaded;  // uuids that reached a session
    for (auto& s : parser.Sessions()) {
      got[s.SessionUuid] += s.Records.size();
      for (const auto& r : s.Records) threaded.insert(std::string(StrOr(r.Data, "uuid")));
    }
    EXPECT_EQ(got, ExpectedSessions().at(folder));

    for (const auto& f : group) {
      std::string path = (projects / folder / f.rel).string();
      bool real = false;
      for (const auto& [id, n] : got) real |= f.rel.find(id) != std::string::npos;
      if (!real || f.rel.find("/subagents/") != std::string::npos) continue;
      ASSERT_TRUE(by_path.count(path)) << f.fixture << " not enumerated";
      EXPECT_EQ(by_path[path].OriginCwd, f.cwd);
      // The sidechain fragment holds no user prompt outside its sub-agent.
      if (f.fixture.find("test_data__sidechain") == std::string::npos) {
        EXPECT_FALSE(by_path[path].Slug.empty()) << f.fixture;
      }
    }

    auto sessions = GetFolderSessions(dir, workspace, false, nullptr);
    ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
    std::map<std::string, std::string> message_text;  // message ID -> all its parts
    for (const auto& s : *sessions) {
      ASSERT_TRUE(s.SessionData);
      // Validation may warn (an assistant record with only blank text
      // still yields a message); it never fails a delivery.
      s.SessionData->Validate();
      EXPECT_TRUE(got.count(s.SessionID)) << s.SessionID;
      ASSERT_TRUE(s.SessionData->Exchanges.has_value()) << s.SessionID;
      for (const auto& ex : *s.SessionData->Exchanges) {
        for (const auto& m : *ex.Messages) {
          for (const auto& p : m.Content) message_text[m.ID] += p.Text + "\x1f";
        }
      }
      // The raw data holds one line per threaded record.
      EXPECT_EQ(static_cast<size_t>(std::count(s.RawData.begin(), s.RawData.end(), '\n')), got[s.SessionID]);
    }
    EXPECT_EQ(sessions->size(), got.size());

    // No silent loss: every prompt and agent text of a threaded record is in
    // its message, except a sub-agent's warm-up before the conversation.
    for (const auto& f : group) {
      std::string text = ReadFile(projects / folder / f.rel);
      size_t pos = 0, checked = 0;
      while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        auto v = encoding::Parse(line);
        if (!v || !v->IsObject()) continue;
        std::string uuid(StrOr(*v, "uuid"));
        if (!threaded.count(uuid)) continue;
        for (const auto& t : RecordTexts(*v)) {
          auto it = message_text.find(uuid);
          if (it == message_text.end() && IsTrue(*v, "isSidechain")) {  // leading warm-up
            ++warmup_skipped;
            continue;
          }
          ASSERT_NE(it, message_text.end()) << f.fixture << " record " << uuid << " lost";
          EXPECT_NE(it->second.find(t + "\x1f"), std::string::npos) << f.fixture << " text of " << uuid;
          ++checked;
          ++texts_checked;
        }
      }
      if (f.rel.find("/subagents/") == std::string::npos && got.size() && text.size() > 0 &&
          threaded.size() > 2) {
        EXPECT_GT(checked, 0u) << f.fixture;
      }
    }

    // The raw data made from the encodings kept while reading (with trimmed
    // records, patched repairs and "_cwd") equals the raw data encoded from
    // whole records.
    {
      JSONLParser reference;
      reference.SetKeepEncodings(false);
      ASSERT_FALSE(reference.ParseProjectSessions(dir));
      size_t i = 0;
      for (auto& s : reference.Sessions()) {
        auto want = ProcessSession(s.SessionUuid, s.Records, workspace, false);
        if (!want) continue;
        ASSERT_LT(i, sessions->size());
        EXPECT_EQ((*sessions)[i].RawData, want->RawData) << s.SessionUuid;
        EXPECT_EQ(*(*sessions)[i].SessionData, *want->SessionData) << s.SessionUuid;
        ++i;
      }
      EXPECT_EQ(i, sessions->size());
    }

    // Built from the light first pass on several threads and without raw
    // data: the same sessions in the same order.
    {
      auto jobs = ListFolderSessionJobs(dir, workspace, {.DebugRaw = false, .RawData = false}, nullptr, 4);
      ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
      ASSERT_EQ(jobs->size(), sessions->size());
      for (size_t i = 0; i < jobs->size(); ++i) {
        auto s = (*jobs)[i].Build();
        ASSERT_TRUE(s.has_value());
        testing::ExpectSameSession(*s, (*sessions)[i], false);
      }
    }

    // One session at a time inside a read pass (reindex), read the way jobs
    // read: the session the parser's road reads.
    for (const auto& s : *sessions) {
      auto want = GetFolderSession(dir, s.SessionID, workspace, false);
      ASSERT_TRUE(want.ok()) << want.error().Text();
      spi::ReadPass pass;
      spi::ReadPassScope in_pass(&pass);
      auto got = GetFolderSession(dir, s.SessionID, workspace, false);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      ASSERT_EQ(*got == nullptr, *want == nullptr) << s.SessionID;
      if (!*want) continue;
      EXPECT_TRUE((*got)->RawData.empty());
      EXPECT_EQ((*got)->CreatedAt, (*want)->CreatedAt);
      EXPECT_EQ((*got)->Slug, (*want)->Slug);
      EXPECT_EQ(*(*got)->SessionData, *(*want)->SessionData) << s.SessionID;
    }

    // Round trip: each delivered session, reconstructed, reads back through
    // this provider as the same conversation.
    for (const auto& s : *sessions) {
      auto turns = kit::PrepareTurns(s.SessionData.get(), {});
      if (!turns) continue;  // nothing to reconstruct
      auto rec = provider.ReconstructSession(*s.SessionData, {});
      ASSERT_TRUE(rec.ok()) << rec.error().Text();
      testing::WriteFile(projects / folder / rec->Filename, rec->Content);
      auto back = GetFolderSession(dir, rec->SessionID, workspace, false);
      ASSERT_TRUE(back.ok()) << back.error().Text();
      ASSERT_TRUE(*back) << s.SessionID;
      EXPECT_EQ(kit::FlattenSessionData((*back)->SessionData.get(), ""), *turns) << s.SessionID;
      EXPECT_EQ((*back)->SessionData->WorkspaceRoot, s.SessionData->WorkspaceRoot);
      fs::remove(projects / folder / rec->Filename);
      ++round_trips;
    }
  }
  std::printf("checked %zu texts (%zu warm-up), %zu round trips\n", texts_checked, warmup_skipped, round_trips);
  EXPECT_GT(texts_checked, 350u);
  EXPECT_LT(warmup_skipped, 5u);
  EXPECT_EQ(round_trips, 14u);
}

// A damaged line in the middle of a real transcript loses its own record
// and nothing else: the records below it stay in their session, in order.
TEST(ClaudeCodeFixtures, DamagedMiddleLineLosesOneRecord) {
  TestEnv env;
  fs::path projects = env.home() / ".claude" / "projects";
  auto files = LayOutFixtures(projects);

  using Shape = std::map<std::string, std::vector<std::string>>;  // session ID -> uuids in order
  auto shape_of = [](const fs::path& dir) {
    JSONLParser p;
    EXPECT_FALSE(p.ParseProjectSessions(dir.string()));
    Shape out;
    for (auto& s : p.Sessions()) {
      for (const auto& r : s.Records) out[s.SessionUuid].emplace_back(StrOr(r.Data, "uuid"));
    }
    return out;
  };
  // Each damage applied to one line (without its newline).
  const std::vector<std::pair<const char*, std::function<std::string(std::string)>>> damages = {
      {"bit flip", [](std::string l) { l[0] = static_cast<char>(l[0] ^ 0x40); return l; }},
      {"truncated", [](std::string l) { return l.substr(0, l.size() / 2); }},
      {"invalid UTF-8", [](std::string l) {
         size_t at = l.find("\"type\":\"");
         if (at != std::string::npos) l.insert(at + 8, "\xff\xfe");
         return l;
       }},
      {"uuid of the wrong type", [](std::string l) {
         size_t at = l.find("\"uuid\":\"");
         if (at != std::string::npos) l.replace(at + 7, 38, "12345");
         return l;
       }},
  };

  size_t checked = 0, moved_below = 0;
  for (const auto& f : files) {
    if (f.rel.find('/') != std::string::npos) continue;  // sub-agent files
    const fs::path dir = projects / f.folder;
    const Shape before = shape_of(dir);
    std::set<std::string> threaded;
    for (const auto& [id, uuids] : before) threaded.insert(uuids.begin(), uuids.end());
    // The physical lines of the file holding a record that reached a session.
    const std::string text = ReadFile(dir / f.rel);
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      lines.push_back(text.substr(pos, (nl == std::string::npos ? text.size() : nl) - pos));
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    std::vector<size_t> candidates;
    for (size_t i = 0; i < lines.size(); ++i) {
      auto v = encoding::Parse(lines[i]);
      if (v && v->IsObject() && threaded.count(std::string(StrOr(*v, "uuid")))) candidates.push_back(i);
    }
    if (candidates.size() < 3) continue;
    const size_t victim = candidates[candidates.size() / 2];
    const std::string lost(StrOr(*encoding::Parse(lines[victim]), "uuid"));

    for (const auto& [name, damage] : damages) {
      SCOPED_TRACE(f.fixture + ": " + name);
      const fs::path copy = env.root() / "damaged" / f.folder;
      fs::remove_all(copy);
      fs::create_directories(copy.parent_path());
      fs::copy(dir, copy, fs::copy_options::recursive);
      std::string damaged;
      for (size_t i = 0; i < lines.size(); ++i) damaged += (i == victim ? damage(lines[i]) : lines[i]) + "\n";
      testing::WriteFile(copy / f.rel, damaged);

      Shape after = shape_of(copy);
      for (const auto& [id, uuids] : before) {
        std::vector<std::string> want, got;
        for (const auto& u : uuids) {
          if (u != lost) want.push_back(u);
        }
        for (const auto& u : after[id]) {
          if (u != lost && threaded.count(u)) got.push_back(u);
        }
        EXPECT_EQ(got, want) << id;
        if (!uuids.empty() && uuids.back() != lost) ++moved_below;
      }
      ++checked;
    }
  }
  EXPECT_GE(checked, 40u);
  EXPECT_GT(moved_below, 0u);
}

// A folder of files that hold no conversation: an empty file, snapshots
// only, summaries only. None is delivered or listed, and none is an error.
TEST(ClaudeCodeFixtures, FilesWithoutConversation) {
  TestEnv env;
  fs::path folder = env.home() / ".claude" / "projects" / EncodeProjectDirName(env.project().string());
  fs::path dir = testing::FixturesDir() / "claude-code";
  fs::create_directories(folder);
  fs::copy_file(dir / "daaain_claude-code-log__-Users-dain-workspace-JSSoundRecorder__2c5941bd-b9de-41d6-9414-"
                      "221d175776f7.jsonl",
                folder / "2c5941bd-b9de-41d6-9414-221d175776f7.jsonl");
  fs::copy_file(dir / "daaain_claude-code-log__-experiments-ideas__a95fea4a-b88a-4e49-ac07-4cc323d8700c.jsonl",
                folder / "a95fea4a-b88a-4e49-ac07-4cc323d8700c.jsonl");
  testing::WriteFile(folder / "0b6c1d0e-0000-4000-8000-000000000001.jsonl",
                     "{\"type\":\"summary\",\"summary\":\"Fixing the login form\",\"leafUuid\":\"x\"}\n"
                     "{\"type\":\"summary\",\"summary\":\"Second summary\",\"leafUuid\":\"y\"}\n");
  Provider provider;
  EXPECT_TRUE(provider.DetectAgent(env.project().string(), false));
  auto sessions = provider.GetAgentChatSessions(env.project().string(), false, nullptr);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  EXPECT_TRUE(sessions->empty());
  // A summary line counts as a real record for the header scan: the
  // summary-only file is listed (without a session ID), the others are not.
  auto rows = provider.ListAgentChatSessions(env.project().string());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].SessionID, "");
  auto refs = provider.ListAllAgentChatSessions();
  ASSERT_TRUE(refs.ok());
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].NativePath, (folder / "0b6c1d0e-0000-4000-8000-000000000001.jsonl").string());
}

}  // namespace
}  // namespace vellumark::providers::claudecode
