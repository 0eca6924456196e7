// `sync` and then `reindex` through the real binary, for sessions whose
// store does not name their project directory: a Gemini CLI chat in a hash
// directory without .project_root, an Antigravity conversation matched by
// the paths its tool calls touch, and a Cursor cloud agent whose repository
// URL differs from the project's origin in form and letter case. Each pass
// of `reindex` must keep the project and the searchable text that `sync`
// gave the session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/core.h>

#include "pkg/encoding/text.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/cli.h"
#include "testing/testenv.h"
#include "tools/cursorstandin/standin.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::CanonicalProject;
using testing::Contains;
using testing::RunCLI;
using testing::TestEnv;

const std::string kCursorKey = "crsr_attribution_key_7";

struct Case {
  const char* name;
  const char* agent;
  std::string session;
  const char* word;  // a word of the conversation
  // Lays out the agent's store for the test's project.
  std::function<void(TestEnv&)> place;
  // Changes the store between `sync` and `reindex` (may be empty).
  std::function<void(TestEnv&)> after_sync;
};

fs::path GeminiHashDir(TestEnv& env) {
  auto hash = providers::geminicli::HashProjectPath(CanonicalProject(env));
  EXPECT_TRUE(hash.ok());
  return env.home() / ".gemini/tmp" / hash.value_or("none");
}

void PlaceGeminiHashDir(TestEnv& env) {
  fs::path chats = GeminiHashDir(env) / "chats";
  fs::create_directories(chats);
  fs::copy_file(testing::FixturesDir() / "gemini/codemie-ai_codemie-code__session-2025-12-01T21-45-5b959dae.json",
                chats / "session-2025-12-01T21-45-5b959dae.json");
}

// No history entry and no project file: only the tool call's path ties the
// conversation to the project.
void PlaceAntigravityByToolPath(TestEnv& env) {
  fs::path logs = env.home() / ".gemini/antigravity-cli/brain/7e57c0de-1234-4abc-8def-0123456789ab/.system_generated/logs";
  fs::create_directories(logs);
  testing::WriteFile(logs / "transcript_full.jsonl",
                     R"({"step_index":0,"source":"USER_EXPLICIT","type":"USER_INPUT","created_at":"2026-03-01T09:00:00Z","content":"<USER_REQUEST>Tune the quokka parser</USER_REQUEST>"})"
                     "\n"
                     R"({"step_index":1,"type":"PLANNER_RESPONSE","created_at":"2026-03-01T09:00:01Z","content":"Reading it.","tool_calls":[{"name":"view_file","args":{"AbsolutePath":")" +
                         CanonicalProject(env) + R"(/parser.go"}}]})"
                         "\n"
                         R"({"step_index":2,"type":"VIEW_FILE","created_at":"2026-03-01T09:00:02Z","content":"package parser"})"
                         "\n");
}

// The stand-in holds one finished agent of https://github.com/acme/widget.git
// while the project's origin is git@github.com:Acme/Widget.git.
void PlaceCursorCloud(TestEnv& env, cursorstandin::Server& api) {
  fs::path p = env.project();
  fs::create_directories(p / ".git/refs/heads");
  std::ofstream(p / ".git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(p / ".git/config") << "[remote \"origin\"]\n\turl = git@github.com:Acme/Widget.git\n";
  // Runs are fetched only when they changed within the last day.
  const std::string now = encoding::FormatRFC3339Milli(std::chrono::system_clock::now());
  api.PutAgent(fmt::format(
      R"({{"id":"bc-e1","name":"","status":"FINISHED","repos":[{{"url":"https://github.com/acme/widget.git"}}],"url":"https://cursor.com/agents/bc-e1","createdAt":"2026-01-02T03:04:05.000Z","updatedAt":"{}"}})",
      now));
  api.PutRun("bc-e1", fmt::format(
                          R"({{"id":"run-e1","agentId":"bc-e1","status":"FINISHED","createdAt":"2026-01-02T03:04:05.000Z","updatedAt":"{}"}})",
                          now));
  api.AddEvents("run-e1", {{"1767323000000-0", "interaction_update",
                            R"({"type":"user-message-appended","userMessage":{"text":"polish the wombat widget"}})"},
                           {"1767323001000-0", "assistant", R"({"text":"Polishing."})"},
                           {"1767323002000-0", "done", ""}});
  env.SetEnv("VELLUMARK_CURSOR_API_URL", api.URL());
  env.SetEnv("CURSOR_API_KEY", kCursorKey);
}

sessionindex::Session IndexedRow(const char* agent, const std::string& session) {
  auto store = sessionindex::Store::OpenReader(*sessionindex::DefaultPath());
  EXPECT_TRUE(store.ok()) << store.error().Text();
  if (!store.ok()) return {};
  auto row = (*store)->GetSession(agent, session);
  EXPECT_TRUE(row.ok() && row->has_value()) << agent << " " << session;
  if (!row.ok() || !row->has_value()) return {};
  sessionindex::Session out = **row;
  out.Body = (*store)->SessionBody(agent, session).value_or("");
  return out;
}

TEST(ReindexAttribution, ReindexKeepsWhatSyncIndexed) {
  cursorstandin::Server api{kCursorKey, "attribution key"};
  ASSERT_TRUE(api.Start());
  const Case cases[] = {
      {"Gemini chat in a hash directory", "gemini", "5b959dae-8655-4cd1-b10f-720b8c336ea2", "Explain",
       PlaceGeminiHashDir, {}},
      // Moved to a hash no known directory has: the chat cannot be read for
      // any project, and what `sync` indexed stays.
      {"Gemini chat whose hash matches no known project", "gemini", "5b959dae-8655-4cd1-b10f-720b8c336ea2",
       "Explain", PlaceGeminiHashDir,
       [](TestEnv& env) {
         fs::path dir = GeminiHashDir(env);
         fs::rename(dir, dir.parent_path() / std::string(64, 'f'));
       }},
      {"Antigravity conversation matched by a tool path", "antigravity", "7e57c0de-1234-4abc-8def-0123456789ab",
       "quokka", PlaceAntigravityByToolPath, {}},
      {"Cursor cloud agent of the origin in another form", "cursorcloud", "bc-e1", "wombat",
       [&api](TestEnv& env) { PlaceCursorCloud(env, api); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    c.place(env);
    auto sync = RunCLI(env, {"sync", c.agent, "--no-cloud-sync"});
    ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
    const sessionindex::Session synced = IndexedRow(c.agent, c.session);
    ASSERT_TRUE(Contains(synced.Body, c.word)) << sync.out << sync.err;
    ASSERT_NE(synced.ProjectID, "unknown");
    if (c.after_sync) c.after_sync(env);

    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE(fmt::format("reindex pass {}", pass));
      auto reindex = RunCLI(env, {"reindex"});
      ASSERT_EQ(reindex.status, 0) << reindex.out << reindex.err;
      EXPECT_FALSE(Contains(reindex.err, "unattributed")) << reindex.err;
      sessionindex::Session row = IndexedRow(c.agent, c.session);
      EXPECT_EQ(row.ProjectID, synced.ProjectID);
      EXPECT_EQ(row.OriginCwd, CanonicalProject(env));
      EXPECT_TRUE(Contains(row.Body, c.word)) << row.Body.substr(0, 300);
      EXPECT_EQ(row.TotalTurns, synced.TotalTurns);
      // Read from the store this time: the next pass has nothing to do.
      if (pass == 2) { EXPECT_TRUE(Contains(reindex.err, "already up to date")) << reindex.err; }
    }
  }
}

}  // namespace
}  // namespace vellumark
