// The Pi and Qwen Code agents through the real binary: `check`, `sync`,
// `list`, `reindex` (then a full-text hit in the index), `run` with live
// saving and the agent's exit status, `watch`, and `resume --session` from
// a Claude Code session into each agent and back. Fake `pi`, `qwen` and
// `claude` scripts first on a temporary PATH stand in for the agents.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

using testing::Contains;
using testing::ProjectHistoryFileCount;
using testing::ProjectHistoryText;
using testing::Lines;
using testing::RunCLI;
using testing::CanonicalProject;

// One agent as the tests drive it.
struct Agent {
  std::string id, name;
  // Where a session of the project lives in the agent's store.
  std::function<fs::path(TestEnv&)> store_dir;
  // A session recorded in the project: file name and contents.
  std::function<std::pair<std::string, std::string>(TestEnv&)> session;
  std::string session_id;
  std::string word;         // a word of its first prompt
  std::string resume_flag;  // the agent's resume option
  // Shell fragment: appends a user prompt saying "$CONT" to the session
  // "$id" in directory "$dir".
  std::string continue_script;
};

// The real Pi session with two tool calls, recorded in the test's project.
std::pair<std::string, std::string> PiSession(TestEnv& env) {
  const char* name = "qiaolei81_copilot-session-viewer__2026-05-26T16-18-32-363Z_37ec159c-8560-46fe-ba6c-672dff3527fd.jsonl";
  std::string text = testing::ReadFile(testing::FixturesDir() / "pi" / name);
  std::string rest = text.substr(text.find('\n') + 1);
  std::string header = R"({"type":"session","version":3,"id":"37ec159c-8560-46fe-ba6c-672dff3527fd",)"
                       R"("timestamp":"2026-05-26T16:18:32.363Z","cwd":")" + CanonicalProject(env) + "\"}\n";
  return {"2026-05-26T16-18-32-363Z_37ec159c-8560-46fe-ba6c-672dff3527fd.jsonl", header + rest};
}

// The real Qwen Code chat, recorded in the test's project.
std::pair<std::string, std::string> QwenSession(TestEnv& env) {
  std::string text = testing::ReadFile(testing::FixturesDir() / "qwen-code/Piebald-AI_splitrail__qwen_code.jsonl");
  const std::string recorded = "\"cwd\":\"/tmp/qwentest\"";
  for (size_t at; (at = text.find(recorded)) != std::string::npos;) {
    text.replace(at, recorded.size(), "\"cwd\":\"" + CanonicalProject(env) + "\"");
  }
  return {"69f0814a-8bfc-4c8e-93d3-05757f17b96f.jsonl", text};
}

std::vector<Agent> Agents() {
  std::vector<Agent> out;
  out.push_back(Agent{
      "pi", "Pi",
      [](TestEnv& env) { return env.home() / ".pi/agent/sessions" / providers::piagent::EncodeCwd(CanonicalProject(env)); },
      PiSession, "37ec159c-8560-46fe-ba6c-672dff3527fd", "greeter", "--session-id",
      "f=$(ls \"$dir\"/*_\"$id\".jsonl | head -n1)\n"
      "last=$(tail -n1 \"$f\" | sed 's/.*\"id\":\"\\([^\"]*\\)\".*\"type\":\"message\".*/\\1/')\n"
      "printf '{\"id\":\"cont-1\",\"message\":{\"content\":\"%s\",\"role\":\"user\"},\"parentId\":\"%s\","
      "\"timestamp\":\"2030-01-01T00:00:00.000Z\",\"type\":\"message\"}\\n' \"$CONT\" \"$last\" >> \"$f\"\n"});
  out.push_back(Agent{
      "qwen", "Qwen Code",
      [](TestEnv& env) {
        return env.home() / ".qwen/projects" / providers::qwencode::SanitizeQwenCwd(CanonicalProject(env)) / "chats";
      },
      QwenSession, "69f0814a-8bfc-4c8e-93d3-05757f17b96f", "files", "--resume",
      "f=\"$dir/$id.jsonl\"\n"
      "printf '{\"uuid\":\"cont-1\",\"sessionId\":\"%s\",\"timestamp\":\"2030-01-01T00:00:00.000Z\",\"type\":\"user\","
      "\"message\":{\"role\":\"user\",\"parts\":[{\"text\":\"%s\"}]}}\\n' \"$id\" \"$CONT\" >> \"$f\"\n"});
  return out;
}

// The fake agent: records its arguments, answers the version probe, copies
// $FAKE_SRC to $FAKE_DST when set, continues a resumed session, then exits
// with $FAKE_EXIT.
void InstallFake(TestEnv& env, const Agent& a) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  testing::WriteScript(bin / a.id,
                       "#!/bin/sh\n"
                       "echo \"$@\" >> '" + (env.root() / (a.id + "-args")).string() + "'\n"
                       "case \"$1\" in --version) echo '1.2.3'; exit 0;; esac\n"
                       "if [ -n \"$FAKE_SRC\" ]; then mkdir -p \"$(dirname \"$FAKE_DST\")\"; cp \"$FAKE_SRC\" \"$FAKE_DST\"; fi\n"
                       "id=''\n"
                       "while [ $# -gt 0 ]; do if [ \"$1\" = '" + a.resume_flag + "' ]; then id=\"$2\"; fi; shift; done\n"
                       "dir='" + a.store_dir(env).string() + "'\n"
                       "if [ -n \"$id\" ] && [ -n \"$CONT\" ]; then\n" + a.continue_script + "fi\n"
                       "exit ${FAKE_EXIT:-0}\n");
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

// A fake `claude` that records its arguments and answers its probe.
void InstallFakeClaude(TestEnv& env) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  testing::WriteScript(bin / "claude", "#!/bin/sh\n"
                                       "echo \"$@\" >> '" + (env.root() / "claude-args").string() + "'\n"
                                       "case \"$1\" in --version|-v) echo '2.0.31 (Claude Code)'; exit 0;; esac\n"
                                       "exit 0\n");
}

std::vector<std::string> Runs(TestEnv& env, const std::string& agent) {
  std::vector<std::string> out;
  fs::path f = env.root() / (agent + "-args");
  if (!fs::exists(f)) return out;
  for (auto& l : Lines(testing::ReadFile(f))) {
    if (l != "--version" && l != "-v") out.push_back(l);
  }
  return out;
}

std::vector<sessionindex::Session> IndexSearch(const std::string& word) {
  auto path = sessionindex::DefaultPath();
  EXPECT_TRUE(path.ok());
  auto store = sessionindex::Store::OpenReader(*path);
  EXPECT_TRUE(store.ok()) << store.error().Text();
  if (!store.ok()) return {};
  auto rows = (*store)->Search(word, "");
  EXPECT_TRUE(rows.ok()) << rows.error().Text();
  return rows.ok() ? *rows : std::vector<sessionindex::Session>{};
}

class PiQwenAgentsTest : public ::testing::TestWithParam<Agent> {};

TEST_P(PiQwenAgentsTest, CheckSyncListReindexRunAndResume) {
  const Agent& a = GetParam();
  TestEnv env;
  InstallFake(env, a);
  InstallFakeClaude(env);

  auto check = RunCLI(env, {"check", a.id});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(Contains(check.out, "✨ " + a.name + " is installed and ready! ✨")) << check.out;

  // `run`: the agent writes its session and exits 3; the session is saved
  // and the status passed through.
  auto [file_name, text] = a.session(env);
  fs::path src = env.root() / "session-src";
  testing::WriteFile(src, text);
  env.SetEnv("FAKE_SRC", src.string());
  env.SetEnv("FAKE_DST", (a.store_dir(env) / file_name).string());
  env.SetEnv("FAKE_EXIT", "3");
  auto run = RunCLI(env, {"run", a.id, "--no-cloud-sync"});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_EQ(ProjectHistoryFileCount(env), 1u);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), a.session_id)) << run.err;
  env.SetEnv("FAKE_SRC", std::nullopt);
  env.SetEnv("FAKE_EXIT", std::nullopt);

  // `sync` writes the same history again from the store.
  fs::remove_all(env.project() / ".vellumark/history");
  auto sync = RunCLI(env, {"sync", a.id, "--no-cloud-sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_EQ(ProjectHistoryFileCount(env), 1u);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), a.word));

  auto list = RunCLI(env, {"list", a.id, "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, a.session_id)) << list.out;

  auto reindex = RunCLI(env, {"reindex"});
  EXPECT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  auto hits = IndexSearch(a.word);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Agent, a.id);
  EXPECT_EQ(hits[0].SessionID, a.session_id);

  // Into the agent from a Claude Code session: reconstructed into the
  // agent's store, launched with its resume option, and what the agent
  // adds is saved.
  const std::string claude_id = "06090cb1-3e64-433a-bc7e-a621c0f596d2";
  fs::path claude_dir = env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(CanonicalProject(env));
  fs::create_directories(claude_dir);
  // The real Claude Code session, recorded in this project.
  std::string claude_text = testing::ReadFile(
      testing::FixturesDir() / "claude-code/kvsankar_agent-history__real_sessions__claude__session-01.jsonl");
  const std::string recorded = "\"cwd\":\"/tmp/agent-history-real-agent/claude/workspace\"";
  for (size_t at; (at = claude_text.find(recorded)) != std::string::npos;) {
    claude_text.replace(at, recorded.size(), "\"cwd\":\"" + CanonicalProject(env) + "\"");
  }
  testing::WriteFile(claude_dir / (claude_id + ".jsonl"), claude_text);
  ASSERT_EQ(RunCLI(env, {"reindex"}).status, 0);
  env.SetEnv("CONT", "continued in the other agent");
  auto into = RunCLI(env, {"resume", a.id, "--session", claude_id, "--no-cloud-sync"});
  ASSERT_EQ(into.status, 0) << into.out << into.err;
  auto runs = Runs(env, a.id);
  ASSERT_FALSE(runs.empty());
  ASSERT_EQ(runs.back().rfind(a.resume_flag + " ", 0), 0u) << runs.back();
  const std::string new_id = runs.back().substr(a.resume_flag.size() + 1);
  EXPECT_NE(new_id, claude_id);
  bool found = false;
  for (const auto& e : fs::directory_iterator(a.store_dir(env))) {
    std::string t = testing::ReadFile(e.path());
    if (Contains(t, "\"vellumarkSourceSessionId\":\"" + claude_id + "\"")) {
      found = true;
      EXPECT_TRUE(Contains(t, "continued in the other agent"));
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "continued in the other agent"));

  // And back: the agent's own session resumed in Claude Code.
  auto back = RunCLI(env, {"resume", "claude", "--session", a.session_id, "--no-cloud-sync"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  auto claude_runs = Runs(env, "claude");
  ASSERT_FALSE(claude_runs.empty());
  ASSERT_EQ(claude_runs.back().rfind("--resume ", 0), 0u) << claude_runs.back();
  std::string transcript = testing::ReadFile(claude_dir / (claude_runs.back().substr(9) + ".jsonl"));
  EXPECT_TRUE(Contains(transcript, "\"vellumarkSourceSessionId\":\"" + a.session_id + "\""));
  EXPECT_TRUE(Contains(transcript, a.word));
}

using testing::Background;

TEST_P(PiQwenAgentsTest, WatchSavesWhatTheAgentWrites) {
  const Agent& a = GetParam();
  TestEnv env;
  Background watch({testing::VellumarkBinary().string(), "--no-version-check", "watch", a.id, "--json",
                    "--no-cloud-sync"},
                   env.project());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the watcher start
  auto [file_name, text] = a.session(env);
  fs::create_directories(a.store_dir(env));
  testing::WriteFile(a.store_dir(env) / file_name, text);
  // A file already there when the watcher started is its baseline, saved
  // only once it changes: on a slow start, a blank line appended changes it.
  std::string line;
  for (int i = 0; i < 15 && line.empty(); ++i) {
    line = watch.WaitFor("\"session_id\":\"" + a.session_id + "\"", std::chrono::seconds(2));
    if (line.empty()) std::ofstream(a.store_dir(env) / file_name, std::ios::app) << "\n";
  }
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(Contains(line, "\"provider\":\"" + a.id + "\"")) << line;
  EXPECT_EQ(watch.Stop(SIGINT), 0);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), a.word));
}

INSTANTIATE_TEST_SUITE_P(Agents, PiQwenAgentsTest, ::testing::ValuesIn(Agents()),
                         [](const ::testing::TestParamInfo<Agent>& i) { return i.param.id; });

}  // namespace
}  // namespace vellumark
