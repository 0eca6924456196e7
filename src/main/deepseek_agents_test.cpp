// DeepSeek TUI through the real binary: `check`, `run` (status passed
// through, the session written during the run saved), `sync`, `list`,
// `reindex`, `watch` with the store created from nothing, and a Claude Code
// session resumed into DeepSeek TUI. Fake `deepseek` and `claude` scripts
// first on a temporary PATH stand in for the agents.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "pkg/providers/claudecode/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

using testing::Contains;
using testing::ProjectHistoryText;
using testing::RunCLI;
using testing::CanonicalProject;

// The same directory the fake `deepseek` reaches as $HOME/.deepseek/sessions; the two spellings
// have to agree.
fs::path Store(TestEnv& env) { return env.home() / ".deepseek/sessions"; }

// Serves both as the id inside the session's metadata and as the stem of its file name.
const char* kID = "7d3f5a51-2b6c-4f0e-9a8d-1c2b3a4d5e6f";

// The first user message has two text items: a <turn_meta> block, which must stay out of the
// history, and the prompt with "zebrafish", the word the later checks look for. The workspace is
// the canonical project path, which ties the session to this project.
std::string SessionText(TestEnv& env) {
  return "{\n  \"schema_version\": 1,\n  \"metadata\": {\n    \"id\": \"" + std::string(kID) +
         "\",\n    \"title\": \"Greeter\",\n    \"created_at\": \"2026-05-01T10:00:00.000000Z\",\n"
         "    \"updated_at\": \"2026-05-01T10:05:00.000000Z\",\n    \"model\": \"deepseek-v4\",\n"
         "    \"workspace\": \"" + CanonicalProject(env) + "\",\n    \"mode\": \"agent\"\n  },\n  \"messages\": [\n"
         "    {\"role\": \"user\", \"content\": [{\"type\": \"text\", \"text\": \"<turn_meta>m</turn_meta>\"},"
         " {\"type\": \"text\", \"text\": \"Write the zebrafish greeter\"}]},\n"
         "    {\"role\": \"assistant\", \"content\": [{\"type\": \"tool_use\", \"id\": \"t1\", \"name\": \"exec_shell\","
         " \"input\": {\"command\": \"ls\"}}]},\n"
         "    {\"role\": \"user\", \"content\": [{\"type\": \"tool_result\", \"tool_use_id\": \"t1\", \"content\": \"a.go\"}]},\n"
         "    {\"role\": \"assistant\", \"content\": [{\"type\": \"text\", \"text\": \"Done.\"}]}\n  ],\n"
         "  \"system_prompt\": \"\"\n}\n";
}

// Records its arguments and directory, answers the version probe, copies
// $FAKE_SRC into the store, adds a user message saying $CONT to a resumed
// session, then exits with $FAKE_EXIT.
void InstallFakes(TestEnv& env) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  // Order matters in this script. Arguments are logged before the version probe exits, so probes
  // show up in deepseek-args and Runs() has to drop them; the directory is logged after it, so
  // deepseek-dirs holds real launches only. The `sed` edit matches only a line of exactly two
  // spaces and a closing bracket with no comma after it; in a file laid out otherwise it adds
  // nothing. $CONT goes in unescaped, so it must be free of slashes, ampersands, backslashes and
  // quotes.
  testing::WriteScript(bin / "deepseek",
                       "#!/bin/sh\n"
                       "echo \"$@\" >> '" + (env.root() / "deepseek-args").string() + "'\n"
                       "case \"$1\" in --version) echo 'deepseek-tui 0.9.0'; exit 0;; esac\n"
                       "pwd >> '" + (env.root() / "deepseek-dirs").string() + "'\n"
                       "dir=\"$HOME/.deepseek/sessions\"\n"
                       "if [ -n \"$FAKE_SRC\" ]; then mkdir -p \"$dir\"; cp \"$FAKE_SRC\" \"$dir/$(basename \"$FAKE_SRC\")\"; fi\n"
                       "if [ \"$1\" = --resume ] && [ -n \"$CONT\" ]; then\n"
                       "  sed -i \"s/^  \\]\\$/    ,{\\\"content\\\":[{\\\"text\\\":\\\"$CONT\\\",\\\"type\\\":\\\"text\\\"}],"
                       "\\\"role\\\":\\\"user\\\"}\\n  ]/\" \"$dir/$2.json\"\n"
                       "  sleep 0.2\n"
                       "fi\n"
                       "exit ${FAKE_EXIT:-0}\n");
  testing::WriteScript(bin / "claude", "#!/bin/sh\ncase \"$1\" in --version|-v) echo '2.0.31 (Claude Code)';; esac\nexit 0\n");
  // The system directories stay on PATH because the script itself needs `cp`, `sed`, `basename`
  // and `sleep`.
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

// One entry per launch other than a version probe, oldest first. A launch without arguments logs a
// blank line and so counts as an empty string.
std::vector<std::string> Runs(TestEnv& env) {
  std::vector<std::string> out;
  std::istringstream in(testing::ReadFile(env.root() / "deepseek-args"));
  for (std::string l; std::getline(in, l);) {
    if (l != "--version") out.push_back(l);
  }
  return out;
}

// The steps share one environment and build on each other: the session file the fake copies in
// during `run` is the one that sync, list and reindex read afterwards.
TEST(DeepSeekAgent, CheckRunSyncListReindexAndResume) {
  TestEnv env;
  InstallFakes(env);
  auto check = RunCLI(env, {"check", "deepseek"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(Contains(check.out, "DeepSeek TUI is installed and ready")) << check.out;

  fs::path src = env.root() / (std::string(kID) + ".json");
  testing::WriteFile(src, SessionText(env));
  env.SetEnv("FAKE_SRC", src.string());
  env.SetEnv("FAKE_EXIT", "3");
  auto run = RunCLI(env, {"run", "deepseek", "--no-cloud-sync"});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  // Exactly one launch, with no arguments passed on.
  EXPECT_EQ(Runs(env), std::vector<std::string>{""});
  EXPECT_EQ(testing::ReadFile(env.root() / "deepseek-dirs"), CanonicalProject(env) + "\n");
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "zebrafish")) << run.err;
  // Both are cleared so that the resume further down neither copies this session again nor exits
  // with 3.
  env.SetEnv("FAKE_SRC", std::nullopt);
  env.SetEnv("FAKE_EXIT", std::nullopt);

  // Without this, the text saved by `run` could satisfy the sync checks below.
  fs::remove_all(env.project() / ".vellumark/history");
  auto sync = RunCLI(env, {"sync", "deepseek", "--no-cloud-sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  std::string history = ProjectHistoryText(env);
  EXPECT_TRUE(Contains(history, "zebrafish"));
  EXPECT_FALSE(Contains(history, "turn_meta"));

  auto list = RunCLI(env, {"list", "deepseek", "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, kID)) << list.out;

  ASSERT_EQ(RunCLI(env, {"reindex"}).status, 0);
  {
    // The index is opened inside this process; the block closes the reader before the next reindex
    // runs.
    auto path = sessionindex::DefaultPath();
    ASSERT_TRUE(path.ok());
    auto store = sessionindex::Store::OpenReader(*path);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    auto rows = (*store)->Search("zebrafish", "");
    ASSERT_TRUE(rows.ok());
    // A single row, although the session has already been through run and sync: it must not be
    // indexed twice.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Agent, "deepseek");
    EXPECT_EQ((*rows)[0].SessionID, kID);
  }

  // A Claude Code session continued in DeepSeek TUI.
  const std::string claude_id = "06090cb1-3e64-433a-bc7e-a621c0f596d2";
  fs::path claude_dir = env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(CanonicalProject(env));
  fs::create_directories(claude_dir);
  std::string claude_text = testing::ReadFile(
      testing::FixturesDir() / "claude-code/kvsankar_agent-history__real_sessions__claude__session-01.jsonl");
  const std::string recorded = "\"cwd\":\"/tmp/agent-history-real-agent/claude/workspace\"";
  // Each search starts again from the beginning, and the loop ends because the replacement does
  // not contain the recorded text.
  for (size_t at; (at = claude_text.find(recorded)) != std::string::npos;) {
    claude_text.replace(at, recorded.size(), "\"cwd\":\"" + CanonicalProject(env) + "\"");
  }
  testing::WriteFile(claude_dir / (claude_id + ".jsonl"), claude_text);
  // The Claude Code session was written after the first reindex, so the index has to take it in
  // before the resume asks for it by id.
  ASSERT_EQ(RunCLI(env, {"reindex"}).status, 0);
  env.SetEnv("CONT", "continued in deepseek");
  auto into = RunCLI(env, {"resume", "deepseek", "--session", claude_id, "--no-cloud-sync"});
  ASSERT_EQ(into.status, 0) << into.out << into.err;
  auto runs = Runs(env);
  // The last launch is the resume. "--resume " is 9 characters, so substr(9) below leaves the rest
  // of the line as the id; a further argument would end up in it and in the file name read next.
  ASSERT_EQ(runs.back().rfind("--resume ", 0), 0u) << runs.back();
  const std::string new_id = runs.back().substr(9);
  EXPECT_NE(new_id, claude_id);
  std::string native = testing::ReadFile(Store(env) / (new_id + ".json"));
  // The converted session records which session it came from.
  EXPECT_TRUE(Contains(native, "\"vellumarkSourceSessionId\": \"" + claude_id + "\"")) << native;
  EXPECT_TRUE(Contains(native, "continued in deepseek")) << native;
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "continued in deepseek"));
}

TEST(DeepSeekAgent, WatchFollowsAStoreCreatedFromNothing) {
  TestEnv env;
  testing::Background watch({testing::VellumarkBinary().string(), "--no-version-check", "watch", "deepseek", "--json",
                             "--no-cloud-sync"},
                            env.project());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the watcher start
  // Created only now, parents included, so the watcher has started with no store to look at.
  fs::create_directories(Store(env));
  fs::path file = Store(env) / (std::string(kID) + ".json");
  testing::WriteFile(file, SessionText(env));
  std::string line;
  // Checked between reads, so the last read may run up to two seconds past it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.empty() && std::chrono::steady_clock::now() < deadline) {
    std::string l = watch.ReadLine(std::chrono::seconds(2));
    if (Contains(l, std::string("\"session_id\":\"") + kID + "\"")) line = l;
    // A file already there when the watcher started is its baseline, saved
    // only once it changes: on a slow start, writing it again changes it.
    if (line.empty() && l.empty()) testing::WriteFile(file, SessionText(env) + "\n");
  }
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(Contains(line, "\"provider\":\"deepseek\"")) << line;
  // Stopped before the history is read, so the watcher has finished its writing by then.
  EXPECT_EQ(watch.Stop(SIGINT), 0);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "zebrafish"));
}

}  // namespace
}  // namespace vellumark
