// Gemini CLI through the real binary, with a fake `gemini` first on a
// temporary PATH that records how it was started and writes its chat files
// the way Gemini CLI does: sync, list, the naming of a run's history,
// reindex, and a chat resumed in place (its `check` is in
// check_agents_test.cpp, its live save under `run` and its resumes across
// agents in live_agents_commands_test.cpp, its `watch` in
// watch_agents_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "pkg/encoding/json.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::RunCLI;
using testing::TestEnv;

const std::string kGeminiID = "5b959dae-8655-4cd1-b10f-720b8c336ea2";
const char* kJSONLWarning = "1 Gemini CLI chat file in the newer JSONL form was not read";

using testing::Contains;
using testing::Lines;
using testing::CanonicalProject;
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// The project's basename directory in Gemini's store.
fs::path GeminiDir(TestEnv& env) { return env.home() / ".gemini/tmp/project"; }

// The real chat files laid out as Gemini CLI keeps them, logs.json and one
// chat of the newer JSONL form included.
void PlaceGeminiFixtures(TestEnv& env) {
  const fs::path src = testing::FixturesDir() / "gemini";
  const fs::path dir = GeminiDir(env);
  fs::create_directories(dir / "chats");
  testing::WriteFile(dir / ".project_root", CanonicalProject(env) + "\n");
  fs::copy_file(src / "codemie-ai_codemie-code__session-2025-12-01T21-45-5b959dae.json",
                dir / "chats/session-2025-12-01T21-45-5b959dae.json");
  fs::copy_file(src / "codemie-ai_codemie-code__session-2026-01-16T11-01-file-ops-37b7abef.json",
                dir / "chats/session-2026-01-16T11-01-37b7abef.json");
  fs::copy_file(src / "Mai0313_VibeCodingTracker__test_conversation_gemini@894772f.json",
                dir / "chats/session-2026-03-27T10-19-8a20078e.json");
  fs::copy_file(src / "Mai0313_VibeCodingTracker__gemini.jsonl", dir / "chats/session-2026-04-23T12-52-0ab84937.jsonl");
  fs::copy_file(src / "codemie-ai_codemie-code__logs.json", dir / "logs.json");
}

std::vector<fs::path> HistoryFiles(TestEnv& env) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history", ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string AllHistory(TestEnv& env) {
  std::string text;
  for (const auto& f : HistoryFiles(env)) text += testing::ReadFile(f);
  return text;
}

// A fake agent first on PATH. It appends its arguments to <root>/<name>-args
// (one line per run), its working directory to <name>-cwd and its HOME to
// <name>-home, answers the version probe, and otherwise runs `body`.
void InstallAgent(TestEnv& env, const std::string& name, const std::string& version_answer, const std::string& body) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  std::string script = "#!/bin/sh\n"
                       "echo \"$@\" >> '" + (env.root() / (name + "-args")).string() + "'\n"
                       "case \"$1\" in --version|-v) " + version_answer + ";; esac\n"
                       "pwd >> '" + (env.root() / (name + "-cwd")).string() + "'\n"
                       "echo \"$HOME\" >> '" + (env.root() / (name + "-home")).string() + "'\n" + body + "\n";
  testing::WriteScript(bin / name, script);
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

std::vector<std::string> AgentRuns(TestEnv& env, const std::string& name) {
  std::vector<std::string> out;
  fs::path f = env.root() / (name + "-args");
  if (!fs::exists(f)) return out;
  for (const auto& l : Lines(testing::ReadFile(f))) {
    if (l != "--version" && l != "-v") out.push_back(l);
  }
  return out;
}

// A chat file as Gemini CLI writes it, with the given model reply.
std::string ChatJSON(const std::string& id, const std::string& reply) {
  return "{\n  \"sessionId\": \"" + id +
         "\",\n  \"projectHash\": \"x\",\n  \"startTime\": \"2025-06-01T09:00:00.000Z\",\n  \"lastUpdated\": "
         "\"2025-06-01T09:01:00.000Z\",\n  \"messages\": [\n    {\"id\": \"u1\", \"timestamp\": "
         "\"2025-06-01T09:00:01.000Z\", \"type\": \"user\", \"content\": [{\"text\": \"Rename the config loader\"}]},\n"
         "    {\"id\": \"g1\", \"timestamp\": \"2025-06-01T09:00:05.000Z\", \"type\": \"gemini\", \"content\": \"" +
         reply + "\", \"model\": \"gemini-2.5-pro\"}\n  ]\n}\n";
}

TEST(GeminiCommandsTest, SyncAndListReadTheRealChatFiles) {
  TestEnv env;
  PlaceGeminiFixtures(env);
  auto sync = RunCLI(env, {"sync", "gemini", "--no-cloud-sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(sync.out, "3 new sessions created")) << sync.out;
  // The passed-over JSONL chat is said once, so nobody believes all was saved.
  EXPECT_EQ(Count(sync.err, kJSONLWarning), 1u) << sync.err;
  auto files = HistoryFiles(env);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename(), "2025-12-01_21-45-34Z-hi.md");
  std::string history = AllHistory(env);
  for (const char* id : {"5b959dae-8655-4cd1-b10f-720b8c336ea2", "37b7abef-713d-4522-85f0-8ff15a4e6d17",
                         "8a20078e-2d5e-4f81-a640-9b879bbb7e6d"}) {
    EXPECT_TRUE(Contains(history, std::string("Gemini CLI Session ") + id)) << id;
  }
  EXPECT_FALSE(Contains(history, "0ab84937"));
  // A second sync rewrites nothing.
  auto again = RunCLI(env, {"sync", "gemini", "--no-cloud-sync"});
  EXPECT_TRUE(Contains(again.out, "3 sessions up to date")) << again.out;

  auto list = RunCLI(env, {"list", "gemini", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto rows = encoding::Parse(list.out);
  ASSERT_TRUE(rows.ok() && rows->IsArray()) << list.out;
  ASSERT_EQ(rows->Size(), 3u);
  EXPECT_EQ(rows->AsArray()[0].GetString("session_id"), kGeminiID);
  EXPECT_EQ(rows->AsArray()[0].GetString("provider"), "gemini");
  EXPECT_EQ(rows->AsArray()[0].GetString("name"), "hi");
  EXPECT_EQ(Count(list.err, kJSONLWarning), 1u) << list.err;

  // All providers: Gemini is among the agents checked and listed.
  auto all = RunCLI(env, {"list"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(Contains(all.out, kGeminiID)) << all.out;
}

TEST(GeminiCommandsTest, ListExplainsMissingData) {
  struct Case {
    const char* name;
    std::function<void(TestEnv&)> setup;
    std::vector<std::string> err;
  } cases[] = {
      {"no tmp directory", [](TestEnv&) {},
       {"Gemini tmp directory missing (", "/home/.gemini/tmp).",
        "Run the Gemini CLI once (e.g., `gemini`) so ~/.gemini/tmp is created, then rerun this command.\n"}},
      {"no project directory", [](TestEnv& env) { fs::create_directories(env.home() / ".gemini/tmp"); },
       {"No Gemini data found for this project (expected hash ", "No Gemini projects detected yet under ~/.gemini/tmp.\n",
        "Start a Gemini CLI session from your repo so the provider can pick it up.\n"}},
      {"other projects only", [](TestEnv& env) { fs::create_directories(env.home() / ".gemini/tmp/abc123"); },
       {"Known Gemini project hashes: abc123\n"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    c.setup(env);
    auto r = RunCLI(env, {"list", "gemini"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& want : c.err) EXPECT_TRUE(Contains(r.err, want)) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Data but no chats yet: said on standard output.
  TestEnv env;
  fs::create_directories(GeminiDir(env));
  testing::WriteFile(GeminiDir(env) / ".project_root", CanonicalProject(env));
  auto r = RunCLI(env, {"list", "gemini"});
  EXPECT_TRUE(Contains(r.out, "Gemini data found at " + GeminiDir(env).string() +
                                  " but no chats/*.json files exist yet.\n"))
      << r.out;
}

// The history file of a run is named after the chat's start and first
// prompt, and a custom command keeps its arguments (the live save, the
// final sweep and the exit status of `run` are in
// live_agents_commands_test.cpp).
TEST(GeminiCommandsTest, RunNamesTheHistoryAfterTheChatAndKeepsACustomCommandsArguments) {
  TestEnv env;
  const fs::path dir = GeminiDir(env);
  const fs::path chat = dir / "chats/session-2025-06-01T09-00-abcdef12.json";
  const std::string id = "abcdef12-3456-4789-8abc-def012345678";
  testing::WriteFile(env.root() / "chat.json", ChatJSON(id, "Final words before exit"));
  InstallAgent(env, "gemini", "echo 0.21.0; exit 0",
               "mkdir -p '" + (dir / "chats").string() + "'\n"
               "printf '%s\\n' \"$(pwd)\" > '" + (dir / ".project_root").string() + "'\n"
               "cp '" + (env.root() / "chat.json").string() + "' '" + chat.string() + "'\n"
               "exit 3");
  auto r = RunCLI(env, {"run", "gemini", "--no-cloud-sync"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  auto files = HistoryFiles(env);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "2025-06-01_09-00-00Z-rename-the-config-loader.md");
  EXPECT_TRUE(Contains(testing::ReadFile(files[0]), "Final words before exit"));

  auto custom = RunCLI(env, {"run", "gemini", "-c", (env.root() / "bin/gemini").string() + " --yolo", "--no-cloud-sync"});
  EXPECT_EQ(custom.status, 3) << custom.err;
  EXPECT_EQ(AgentRuns(env, "gemini").back(), "--yolo");
}

TEST(GeminiCommandsTest, ReindexTakesTheOriginFromProjectRoot) {
  TestEnv env;
  PlaceGeminiFixtures(env);
  auto r = RunCLI(env, {"reindex"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto path = sessionindex::DefaultPath();
  ASSERT_TRUE(path.ok());
  auto store = sessionindex::Store::OpenReader(*path);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto row = (*store)->GetSession("gemini", kGeminiID);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->OriginCwd, CanonicalProject(env));
  EXPECT_FALSE((*store)->GetSession("gemini", "0ab84937-9fe7-4284-986a-33c832af0b6a")->has_value());
}

// A Gemini chat resumes in place: Gemini itself is started on it, and its
// exit status is passed on.
TEST(GeminiCommandsTest, ResumesItsOwnChatInPlace) {
  TestEnv env;
  PlaceGeminiFixtures(env);
  InstallAgent(env, "gemini", "echo 0.21.0; exit 0", "exit 4");
  auto again = RunCLI(env, {"resume", "gemini", "--session", kGeminiID, "--no-cloud-sync"}, 120);
  EXPECT_EQ(again.status, 4) << again.out << again.err;
  EXPECT_EQ(AgentRuns(env, "gemini"), std::vector<std::string>{"--resume " + kGeminiID});
}

}  // namespace
}  // namespace vellumark
