// Codex CLI through the real binary: `sync codex`, `list`, `reindex` and
// `resume` with Codex as source and as target (its `check` is in
// check_agents_test.cpp, its `run` in live_agents_commands_test.cpp, its
// `watch` in watch_agents_test.cpp). A fake `codex` first on a private PATH
// records its argv, working directory and CODEX_HOME, answers the version
// probe, and appends rollout lines under $CODEX_HOME/sessions/<today> the
// way Codex does.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "pkg/sessionindex/store.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::RunCLI;
using testing::RunProcess;
using testing::TestEnv;

const char* kID = "019e9625-802f-7e91-840a-cfe88d14117a";
const char* kNewID = "019e9625-9999-7e91-840a-cfe88d14117b";
const char* kClaudeFixture = "kvsankar_agent-history__real_sessions__claude__session-01.jsonl";
const char* kClaudeID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";

using testing::Contains;
using testing::CanonicalProject;
std::string Today() { return testing::LocalDayPath(); }

std::string Rollout(const std::string& id, const std::string& cwd, const std::string& prompt) {
  return "{\"timestamp\":\"2026-06-05T04:58:20.653Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
         "\",\"timestamp\":\"2026-06-05T04:58:20.593Z\",\"cwd\":\"" + cwd + "\",\"originator\":\"codex_exec\"}}\n"
         "{\"timestamp\":\"2026-06-05T04:58:21.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\","
         "\"message\":\"" + prompt + "\"}}\n"
         "{\"timestamp\":\"2026-06-05T04:58:22.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\","
         "\"message\":\"answered\"}}\n";
}

fs::path PlaceRollout(TestEnv& env, const std::string& id, const std::string& prompt) {
  fs::path dir = env.home() / ".codex/sessions" / Today();
  fs::create_directories(dir);
  fs::path p = dir / ("rollout-2026-06-05T04-58-20-" + id + ".jsonl");
  testing::WriteFile(p, Rollout(id, CanonicalProject(env), prompt));
  return p;
}

// A private PATH: the fake agent's directory and the few tools its script
// uses, so that neither brew nor npm of the machine answers the search.
struct FakeCodex {
  fs::path bin, tools, root;
  explicit FakeCodex(TestEnv& env) : root(env.root()) {
    bin = root / "bin";
    tools = root / "tools";
    fs::create_directories(bin);
    fs::create_directories(tools);
    for (const char* t : {"sh", "date", "mkdir", "find", "head", "printf", "ls", "sleep", "cat", "echo", "env"}) {
      for (const char* d : {"/usr/bin/", "/bin/"}) {
        if (fs::exists(std::string(d) + t)) {
          fs::create_symlink(std::string(d) + t, tools / t);
          break;
        }
      }
    }
    const std::string r = root.string();
    const std::string version = "case \"$1\" in --version|-V) echo 'codex-cli 0.46.0'; exit 0;; esac\n";
    std::string script =
        "#!/bin/sh\n"
        "echo \"$@\" >> '" + r + "/codex-args'\n" + version +
        "pwd > '" + r + "/codex-cwd'\n"
        "echo \"$CODEX_HOME\" > '" + r + "/codex-home'\n"
        "dir=\"$CODEX_HOME/sessions/$(date +%Y/%m/%d)\"\n"
        "mkdir -p \"$dir\"\n"
        "id=''; prev=''; f=''\n"
        "for a in \"$@\"; do [ \"$prev\" = resume ] && id=\"$a\"; prev=\"$a\"; done\n"
        "[ -n \"$id\" ] && f=$(find \"$CODEX_HOME/sessions\" -name \"*$id.jsonl\" | head -n 1)\n"
        "if [ -z \"$f\" ]; then\n"
        "  id=" + std::string(kNewID) + "\n"
        "  f=\"$dir/rollout-$(date -u +%Y-%m-%dT%H-%M-%S)-$id.jsonl\"\n"
        "  printf '{\"timestamp\":\"%s\",\"type\":\"session_meta\",\"payload\":{\"id\":\"%s\",\"cwd\":\"%s\"}}\\n' "
        "\"$(date -u +%Y-%m-%dT%H:%M:%S.000Z)\" \"$id\" \"$(pwd)\" > \"$f\"\n"
        "fi\n"
        "printf '{\"timestamp\":\"%s\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\","
        "\"message\":\"live prompt\"}}\\n' \"$(date -u +%Y-%m-%dT%H:%M:%S.000Z)\" >> \"$f\"\n"
        // Waits (bounded) until the live save wrote a history file.
        "i=0; while [ $i -lt 150 ]; do\n"
        "  if ls \"$(pwd)/.vellumark/history/\"*.md >/dev/null 2>&1; then echo yes > '" + r + "/live-seen'; break; fi\n"
        "  sleep 0.1; i=$((i+1))\n"
        "done\n"
        "printf '{\"timestamp\":\"%s\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\","
        "\"message\":\"written just before exit\"}}\\n' \"$(date -u +%Y-%m-%dT%H:%M:%S.000Z)\" >> \"$f\"\n"
        "exit ${CODEX_EXIT:-0}\n";
    testing::WriteScript(bin / "codex", script);
    env.SetEnv("PATH", bin.string() + ":" + tools.string());
  }
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    if (!fs::exists(root / "codex-args")) return out;
    std::istringstream in(testing::ReadFile(root / "codex-args"));
    for (std::string l; std::getline(in, l);) {
      if (l != "--version" && l != "-V") out.push_back(l);
    }
    return out;
  }
};

std::vector<std::string> HistoryFiles(TestEnv& env) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history", ec)) {
    out.push_back(testing::ReadFile(e.path()));
  }
  return out;
}

TEST(CodexCommands, SyncListAndReindex) {
  TestEnv env;
  PlaceRollout(env, kID, "explain the parser");
  auto sync = RunCLI(env, {"sync", "codex", "--no-cloud-sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(sync.out, "Codex CLI sync complete!")) << sync.out;
  auto files = HistoryFiles(env);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(Contains(files[0], std::string("<!-- Codex CLI Session ") + kID)) << files[0].substr(0, 300);
  EXPECT_TRUE(Contains(files[0], "explain the parser"));

  auto list = RunCLI(env, {"list", "codex"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, std::string(kID) + "  codex")) << list.out;
  EXPECT_TRUE(Contains(list.out, "explain...")) << list.out;

  auto reindex = RunCLI(env, {"reindex"});
  ASSERT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  auto path = sessionindex::DefaultPath();
  ASSERT_TRUE(path.ok());
  auto store = sessionindex::Store::OpenReader(*path);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto row = (*store)->GetSession("codex", kID);
  ASSERT_TRUE(row.ok() && row->has_value());
  auto body = (*store)->SessionBody("codex", kID);
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(Contains(*body, "explain the parser"));

  // A project without Codex activity is no failure.
  fs::remove_all(env.home() / ".codex");
  auto none = RunCLI(env, {"sync", "codex", "--no-cloud-sync"});
  EXPECT_EQ(none.status, 0) << none.out << none.err;
}

// A rollout whose session ID could name a path or an option is passed over
// by `sync` and `list` alike, each saying so in its log with the same line.
TEST(CodexCommands, UnsafeSessionIDsAreSkippedBySyncAndList) {
  TestEnv env;
  PlaceRollout(env, kID, "explain the parser");
  const char* unsafe[] = {"../../escape", "-rf", "a/b", "two words"};
  fs::path dir = env.home() / ".codex/sessions" / Today();
  int n = 0;
  for (const char* id : unsafe) {
    testing::WriteFile(dir / ("rollout-2026-06-05T04-58-2" + std::to_string(n++) + "-unsafe.jsonl"),
                       Rollout(id, CanonicalProject(env), "steal the keys"));
  }
  const fs::path log_file = env.project() / ".vellumark/debug/debug.log";
  auto skipped_in_log = [&] {
    std::string text = testing::ReadFile(log_file);
    size_t count = 0;
    for (size_t at = text.find("Skipping Codex session with an unsafe session ID"); at != std::string::npos;
         at = text.find("Skipping Codex session with an unsafe session ID", at + 1)) {
      count++;
    }
    fs::remove(log_file);
    return count;
  };

  auto sync = RunCLI(env, {"sync", "codex", "--no-cloud-sync", "--log"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  auto files = HistoryFiles(env);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(Contains(files[0], "steal the keys"));
  EXPECT_EQ(skipped_in_log(), std::size(unsafe));

  auto list = RunCLI(env, {"list", "codex", "--json", "--log"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, kID)) << list.out;
  EXPECT_FALSE(Contains(list.out, "steal")) << list.out;
  EXPECT_FALSE(Contains(list.out, "escape")) << list.out;
  EXPECT_EQ(skipped_in_log(), std::size(unsafe));
}

TEST(CodexCommands, ResumeWithCodexAsSourceAndAsTarget) {
  TestEnv env;
  FakeCodex codex(env);
  PlaceRollout(env, kID, "resume me please");
  fs::path claude_dir = env.home() / ".claude/projects";
  std::string encoded = CanonicalProject(env);
  for (char& c : encoded) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  }
  fs::create_directories(claude_dir / encoded);
  // A copy of a real Claude Code transcript, moved into this project.
  std::string transcript = testing::ReadFile(testing::FixturesDir() / "claude-code" / kClaudeFixture);
  const std::string old_cwd = "/tmp/agent-history-real-agent/claude/workspace";
  for (size_t at; (at = transcript.find(old_cwd)) != std::string::npos;) transcript.replace(at, old_cwd.size(), CanonicalProject(env));
  testing::WriteFile(claude_dir / encoded / (std::string(kClaudeID) + ".jsonl"), transcript);

  // Codex to Codex: resumed in place.
  auto same = RunCLI(env, {"resume", "codex", "--session", kID, "--no-cloud-sync"});
  ASSERT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_TRUE(Contains(same.out, "Resuming Codex CLI session")) << same.out;
  ASSERT_EQ(codex.Runs(), std::vector<std::string>{std::string("resume ") + kID});

  // Codex to Claude: reconstructed from the rollout.
  testing::WriteScript(codex.bin / "claude",
                       "#!/bin/sh\necho \"$@\" >> '" + (env.root() / "claude-args").string() +
                           "'\ncase \"$1\" in --version|-v) echo '2.0.31 (Claude Code)';; esac\nexit 0\n");
  auto to_claude = RunCLI(env, {"resume", "claude", "--session", kID, "--no-cloud-sync"});
  ASSERT_EQ(to_claude.status, 0) << to_claude.out << to_claude.err;
  EXPECT_TRUE(Contains(to_claude.out, "Reconstructed Codex CLI session into Claude Code as ")) << to_claude.out;

  // Claude to Codex: a new rollout, and Codex launched on it.
  fs::remove(env.root() / "codex-args");
  auto to_codex = RunCLI(env, {"resume", "codex", "--session", kClaudeID, "--no-cloud-sync"});
  ASSERT_EQ(to_codex.status, 0) << to_codex.out << to_codex.err;
  EXPECT_TRUE(Contains(to_codex.out, "Reconstructed Claude Code session into Codex CLI as ")) << to_codex.out;
  auto runs = codex.Runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].rfind("resume ", 0), 0u) << runs[0];
  const std::string new_id = runs[0].substr(7);
  EXPECT_NE(new_id, kClaudeID);
  fs::path day = env.home() / ".codex/sessions" / Today();
  bool found = false;
  for (const auto& e : fs::directory_iterator(day)) {
    std::string name = e.path().filename().string();
    if (name.size() > new_id.size() + 6 && name.compare(name.size() - new_id.size() - 6, new_id.size(), new_id) == 0) {
      found = true;
      std::string text = testing::ReadFile(e.path());
      EXPECT_TRUE(Contains(text, std::string("\"vellumarkSourceSessionId\":\"") + kClaudeID + "\""));
      EXPECT_TRUE(Contains(text, "live prompt")) << "the resumed agent continued the rollout";
    }
  }
  EXPECT_TRUE(found) << "no rollout named for " << new_id;
  bool saved = false;
  for (const auto& h : HistoryFiles(env)) saved = saved || Contains(h, new_id);
  EXPECT_TRUE(saved) << "the resumed session was not saved";
}

}  // namespace
}  // namespace vellumark
