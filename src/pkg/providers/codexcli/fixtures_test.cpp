// Real rollouts written by Codex CLI 0.39 to 0.135, laid out as a real store
// under CODEX_HOME: every file is found for its project by every reader,
// read without a skipped line, loses no user or agent text, has every tool
// call matched to its output, and survives a reconstruction round trip.
#include <gtest/gtest.h>

#include <map>

#include "pkg/encoding/json.h"
#include "pkg/providers/codexcli/builder.h"
#include "pkg/providers/codexcli/provider.h"
#include "pkg/providers/codexcli/transcript.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/turns.h"
#include "pkg/spi/scan.h"
#include "testing/fixtures.h"
#include "testing/testenv.h"

namespace vellumark::providers::codexcli {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// What one fixture should yield, gathered straight from its JSON lines and not through the
// builder, so that the two can be checked against each other.
struct Laid {
  std::string fixture;
  std::string id, cwd, path;
  std::vector<std::string> texts;           // user and agent messages in order
  std::map<std::string, bool> call_output;  // call ID -> a non-empty output was recorded
};

// Copies every fixture to sessions/YYYY/MM/DD/rollout-<time>-<id>.jsonl, the
// date and time taken from its session_meta.
std::vector<Laid> LayOut(const TestEnv& env) {
  std::vector<Laid> out;
  for (const fs::path& file : testing::FixtureFiles("codex", ".jsonl")) {
    const std::string name = file.filename().string();
    std::string text = testing::ReadFile(file);
    Laid l;
    l.fixture = name;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // A last line without a newline is still read, as its end is then the end of the text.
      std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      auto v = encoding::Parse(line);
      if (!v || !v->IsObject()) continue;
      const encoding::Value* p = v->Find("payload");
      if (!p || !p->IsObject()) continue;
      // The first record with an object payload is taken as the header, whatever its type. It
      // names the target file and adds nothing to the expected texts or calls.
      if (first) {
        first = false;
        l.id = p->GetString("id");
        l.cwd = p->GetString("cwd");
        std::string ts = p->GetString("timestamp");  // 2026-05-11T08:26:55.042Z
        // Keeps "2026-05-11T08:26:55" and drops the fraction and zone; with colons turned to
        // dashes the file name holds "2026-05-11T08-26-55", under 2026/05/11. The header needs a
        // full timestamp, since substr throws when its start lies past the end.
        std::string stamp = ts.substr(0, 19);
        for (char& c : stamp) {
          if (c == ':') c = '-';
        }
        fs::path dir = env.home() / ".codex/sessions" / ts.substr(0, 4) / ts.substr(5, 2) / ts.substr(8, 2);
        fs::create_directories(dir);
        l.path = (dir / ("rollout-" + stamp + "-" + l.id + ".jsonl")).string();
        fs::copy_file(file, l.path);
        continue;
      }
      std::string type = v->GetString("type"), ptype = p->GetString("type");
      if (type == "event_msg" && (ptype == "user_message" || ptype == "agent_message")) {
        // Empty messages are left out of the expected texts.
        if (!p->GetString("message").empty()) l.texts.push_back(p->GetString("message"));
      } else if (type == "response_item" && (ptype == "function_call" || ptype == "custom_tool_call")) {
        // emplace does not overwrite, so a call ID already marked as having an output stays
        // marked.
        l.call_output.emplace(p->GetString("call_id"), false);
      } else if (type == "response_item" && (ptype == "function_call_output" || ptype == "custom_tool_call_output")) {
        const encoding::Value* o = p->Find("output");
        // An empty string does not count as an output, matching the builder, which leaves such a
        // call pending. An output with no call in the file also adds an entry here, and the
        // comparison with the built session would then fail.
        if (o && !(o->IsString() && o->AsString().empty())) l.call_output[p->GetString("call_id")] = true;
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::string> Texts(const spi::schema::SessionData& sd) {
  std::vector<std::string> out;
  for (const auto& ex : *sd.Exchanges) {
    for (const auto& m : *ex.Messages) {
      for (const auto& c : m.Content) {
        // Thinking parts are skipped because the expected list holds only user and agent messages.
        if (c.Type == "text") out.push_back(c.Text);
      }
    }
  }
  return out;
}

TEST(CodexFixtures, EveryRolloutIsFoundReadAndRoundTripped) {
  TestEnv env;
  std::vector<Laid> laid = LayOut(env);
  // Guards against a missing or nearly empty fixture folder, with which the loop below would pass
  // without checking much.
  ASSERT_GE(laid.size(), 3u);
  Provider p;
  for (const Laid& l : laid) {
    SCOPED_TRACE(l.fixture);
    auto read = ReadSessionRawData(l.path);
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(read->counts.skipped, 0);

    auto all = p.GetAgentChatSessions(l.cwd, false, nullptr);
    ASSERT_TRUE(all.ok());
    // Each fixture needs a cwd of its own, because all of them lie in the same store and a second
    // session for this project would break the count.
    ASSERT_EQ(all->size(), 1u);
    const spi::AgentChatSession& s = all->front();
    EXPECT_EQ(s.SessionID, l.id);
    EXPECT_EQ(s.SessionData->Provider.ID, "codex-cli");
    EXPECT_EQ(Texts(*s.SessionData), l.texts);
    EXPECT_FALSE(s.Slug.empty());
    std::map<std::string, bool> matched;
    for (const auto& ex : *s.SessionData->Exchanges) {
      for (const auto& m : *ex.Messages) {
        // Calls without an output are entered as false, so the comparison covers both the matched
        // calls and those that must stay open.
        if (m.Tool) matched[m.Tool->UseID] = !m.Tool->Output.IsNull();
      }
    }
    EXPECT_EQ(matched, l.call_output);

    auto one = p.GetAgentChatSession(l.cwd, l.id, false);
    // A lookup can succeed and still hold no session, so both the result and the pointer are
    // tested before use.
    ASSERT_TRUE(one.ok() && *one);
    EXPECT_EQ((*one)->RawData, s.RawData);
    auto rows = p.ListAgentChatSessions(l.cwd);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().SessionID, l.id);
    EXPECT_EQ(rows->front().Slug, s.Slug);

    spi::ScanReporter reporter;
    auto refs = p.ListAllAgentChatSessionsProgress(&reporter);
    ASSERT_TRUE(refs.ok());
    // The scan covers the whole store and not one project, so the count equals the number of
    // fixtures on each pass. This relies on the rebuilt file of the previous pass being gone.
    EXPECT_EQ(reporter.count.load(), static_cast<int64_t>(laid.size()));
    auto ref = std::find_if(refs->begin(), refs->end(), [&](const auto& r) { return r.SessionID == l.id; });
    ASSERT_NE(ref, refs->end());
    EXPECT_EQ(ref->NativePath, l.path);
    EXPECT_EQ(ref->OriginCwd, l.cwd);
    auto by_path = p.GetAgentChatSessionByPath(ref->NativePath, "", false);
    ASSERT_TRUE(by_path.ok() && *by_path);
    // The read by path leaves out the slug and the raw data, which the project readers fill in.
    EXPECT_TRUE((*by_path)->Slug.empty() && (*by_path)->RawData.empty());
    spi::schema::SessionData lean = *(*by_path)->SessionData;
    EXPECT_TRUE(lean.Slug.empty());
    // Copying the slug over lets the whole models be compared with a single equality.
    lean.Slug = s.Slug;
    EXPECT_TRUE(lean == *s.SessionData) << "the lean read builds the same model but the slug";

    // Round trip: the rebuilt rollout is found for the project with the same turns.
    auto rebuilt = p.ReconstructSession(*(*by_path)->SessionData, {});
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Text();
    auto native = p.NativeSessionPath(l.cwd, rebuilt->Filename);
    ASSERT_TRUE(native.ok());
    // These kit calls return an error that tests false on success, hence the inverted assertions.
    ASSERT_FALSE(kit::MkdirAll(fs::path(*native).parent_path().string()));
    ASSERT_FALSE(kit::WriteFileAtomic(*native, rebuilt->Content));
    auto back = p.GetAgentChatSession(l.cwd, rebuilt->SessionID, false);
    ASSERT_TRUE(back.ok() && *back);
    // Both sides go through the same preparation, so the round trip is judged by its turns and not
    // by session fields such as the ID.
    auto want = kit::PrepareTurns((*by_path)->SessionData.get(), {});
    auto got = kit::PrepareTurns((*back)->SessionData.get(), {});
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(*got, *want);
    // Without this the next pass would find one file too many in the scan count.
    fs::remove(*native);
  }
}

}  // namespace
}  // namespace vellumark::providers::codexcli
