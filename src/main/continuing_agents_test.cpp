// The terminal agents whose fake starts a session of the project, or
// continues the one it is resumed on, writing "continued in <agent>" and
// "done in <agent>" into the agent's own store (OpenCode's database, Droid's
// session files), through the real binary: `run` (exit status passed
// through, what the agent wrote saved, an unsafe resume ID refused before
// the agent starts), `sync`, `list`, `reindex` and `resume` with the agent
// as target and as source (their `check` is in check_agents_test.cpp, their
// `watch` in watch_agents_test.cpp). One row per agent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>

#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/droidcli/store.h"
#include "pkg/providers/opencode/testutil_test.h"
#include "pkg/sessionindex/store.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
namespace opencode = providers::opencode;
using testing::CanonicalProject;
using testing::Contains;
using testing::Lines;
using testing::ProjectHistoryText;
using testing::RunCLI;
using testing::TestEnv;

const std::string kClaudeID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";

struct Agent {
  std::string id;
  std::string session_id;     // the session a plain `run` writes
  // Puts the fake first on PATH; it logs its arguments to <root>/agent-args
  // and exits with the status in the variable exit_var.
  std::function<void(TestEnv&)> install;
  std::string exit_var;
  // Resuming into the agent: the arguments of each start, the last one
  // naming the new session after resume_flag.
  size_t resume_starts = 1;
  std::string resume_flag;
  std::function<void(TestEnv&, const std::vector<std::string>& runs)> check_resume_starts;
  std::function<void(TestEnv&, const std::string& new_id)> check_resumed;
  // Cases of this agent alone, after the resume into it.
  std::function<void(TestEnv&)> more_resume_into;
  // Resuming the agent's session: "claude" (the session continues in
  // Claude Code) or the agent itself (resumed in place).
  std::string resume_back_into;
};

fs::path ClaudeDir(TestEnv& env) {
  return env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(CanonicalProject(env));
}

void WriteClaudeSession(TestEnv& env) {
  // The real session, recorded as if in this project.
  std::string text = testing::ReadFile(testing::FixturesDir() /
                                       "claude-code/kvsankar_agent-history__real_sessions__claude__session-01.jsonl");
  const std::string recorded = "/tmp/agent-history-real-agent/claude/workspace";
  for (size_t at; (at = text.find(recorded)) != std::string::npos;) text.replace(at, recorded.size(), CanonicalProject(env));
  testing::WriteFile(ClaudeDir(env) / (kClaudeID + ".jsonl"), text);
}

// Every start of the fake but its version probes.
std::vector<std::string> AgentRuns(TestEnv& env) {
  std::vector<std::string> out;
  for (const auto& line : Lines(testing::ReadFile(env.root() / "agent-args"))) {
    if (line != "--version") out.push_back(line);
  }
  return out;
}

// ---- OpenCode: the fake built with the tests writes its database ----

Agent OpenCode() {
  Agent a;
  a.id = "opencode";
  a.session_id = "ses_0000000000fakeNewSession01";
  a.exit_var = "FAKE_OPENCODE_EXIT";
  a.install = [](TestEnv& env) {
    env.SetEnv("PATH", opencode::testutil::FakeBinDir().string() + ":/usr/bin:/bin");
    env.SetEnv("FAKE_OPENCODE_LOG", (env.root() / "agent-args").string());
  };
  // Staged, imported, launched on the new ID, the staged file removed.
  a.resume_starts = 2;
  a.resume_flag = "--session";
  a.check_resume_starts = [](TestEnv& env, const std::vector<std::string>& runs) {
    EXPECT_EQ(runs[0].rfind("session import --directory " + CanonicalProject(env) + " ", 0), 0u) << runs[0];
    EXPECT_EQ(runs[1].rfind("--session ses_", 0), 0u) << runs[1];
  };
  a.check_resumed = [](TestEnv& env, const std::string& new_id) {
    EXPECT_FALSE(fs::exists(env.home() / ".cache/vellumark/opencode-import" / (new_id + ".json")));
    opencode::testutil::TestDB db(opencode::testutil::DefaultDBPath(env));
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT COUNT(*) FROM session_message WHERE session_id = ?", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, new_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    EXPECT_GT(sqlite3_column_int(s, 0), 2);
    sqlite3_finalize(s);
  };
  // A failed import stops the launch and keeps the staged file.
  a.more_resume_into = [](TestEnv& env) {
    fs::remove(env.root() / "agent-args");
    env.SetEnv("FAKE_OPENCODE_IMPORT_STATUS", "4");
    auto failed = RunCLI(env, {"resume", "opencode", "--session", kClaudeID, "--no-cloud-sync"});
    EXPECT_NE(failed.status, 0);
    EXPECT_TRUE(Contains(failed.out + failed.err, "failed to import the reconstructed session into OpenCode"))
        << failed.out << failed.err;
    auto runs = AgentRuns(env);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].rfind("session import", 0), 0u);
    env.SetEnv("FAKE_OPENCODE_IMPORT_STATUS", std::nullopt);
  };
  a.resume_back_into = "claude";
  return a;
}

// ---- Droid: a script writes its session files ----

const std::string kDroidID = "0190b2c4-1e2f-7a3b-8c4d-5e6f7a8b9c0d";

fs::path DroidDir(TestEnv& env) {
  return env.home() / ".factory/sessions" / providers::droidcli::ProjectPathToSessionDirName(CanonicalProject(env));
}

Agent Droid() {
  Agent a;
  a.id = "droid";
  a.session_id = kDroidID;
  a.exit_var = "FAKE_EXIT";
  // Answers the probe in colour with a CR LF; otherwise starts (or with
  // --resume continues) a session in the project's directory.
  a.install = [](TestEnv& env) {
    fs::path bin = env.root() / "bin";
    fs::create_directories(bin);
    testing::WriteScript(
        bin / "droid",
        "#!/bin/sh\n"
        "echo \"$@\" >> '" + (env.root() / "agent-args").string() + "'\n"
        "case \"$1\" in --version) printf '\\033[32mdroid 0.22.3\\033[0m\\r\\n'; exit 0;; esac\n"
        "d='" + DroidDir(env).string() + "'\n"
        "mkdir -p \"$d\"\n"
        "id=''\n"
        "while [ $# -gt 0 ]; do if [ \"$1\" = --resume ]; then id=\"$2\"; fi; shift; done\n"
        "if [ -z \"$id\" ]; then id=" + kDroidID + "\n"
        "  printf '{\"type\":\"session_start\",\"id\":\"%s\",\"cwd\":\"%s\"}\\n' \"$id\" \"$(pwd)\" > \"$d/$id.jsonl\"\n"
        "fi\n"
        "printf '{\"type\":\"message\",\"id\":\"u1\",\"timestamp\":\"2025-05-01T10:00:00Z\",\"message\":{\"role\":\"user\","
        "\"content\":[{\"type\":\"text\",\"text\":\"continued in droid\"}]}}\\n' >> \"$d/$id.jsonl\"\n"
        "printf '{\"type\":\"message\",\"id\":\"a1\",\"timestamp\":\"2025-05-01T10:00:01Z\",\"message\":{\"role\":"
        "\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"done in droid\"}]}}\\n' >> \"$d/$id.jsonl\"\n"
        "exit \"$FAKE_EXIT\"\n");
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  };
  // Reconstructed into Droid's store, then `droid --resume <new id>`.
  a.resume_flag = "--resume";
  a.check_resumed = [](TestEnv& env, const std::string& new_id) {
    std::string written = testing::ReadFile(DroidDir(env) / (new_id + ".jsonl"));
    EXPECT_TRUE(Contains(written, "\"vellumarkSourceSessionId\":\"" + kClaudeID + "\""));
  };
  a.resume_back_into = "droid";
  return a;
}

std::vector<Agent> Agents() { return {OpenCode(), Droid()}; }

void PrintTo(const Agent& a, std::ostream* os) { *os << a.id; }

class ContinuingAgentTest : public ::testing::TestWithParam<Agent> {
 protected:
  void SetUp() override {
    GetParam().install(env);
    env.SetEnv(GetParam().exit_var, "3");
  }
  TestEnv env;
};

TEST_P(ContinuingAgentTest, RunSyncListReindex) {
  const Agent& a = GetParam();
  // The agent's exit status is passed through; what it wrote is saved.
  auto run = RunCLI(env, {"run", a.id, "--no-cloud-sync"});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "continued in " + a.id)) << run.out << run.err;
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "done in " + a.id));

  // A resume ID that reads as an option is refused: the agent is not
  // started (a fresh session instead of the asked-for one would pass as a
  // resume).
  auto runs_before = AgentRuns(env).size();
  auto refused = RunCLI(env, {"run", a.id, "--resume", "-x", "--no-cloud-sync"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(Contains(refused.err, a.id + ": invalid resume session id")) << refused.err;
  EXPECT_EQ(AgentRuns(env).size(), runs_before);

  fs::remove_all(env.project() / ".vellumark/history");
  auto sync = RunCLI(env, {"sync", a.id, "--no-cloud-sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "done in " + a.id));

  auto list = RunCLI(env, {"list", a.id, "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, a.session_id)) << list.out;

  auto reindex = RunCLI(env, {"reindex"});
  EXPECT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  auto path = sessionindex::DefaultPath();
  ASSERT_TRUE(path.ok());
  auto store = sessionindex::Store::OpenReader(*path);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto row = (*store)->GetSession(a.id, a.session_id);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->OriginCwd, CanonicalProject(env));
  auto hits = (*store)->Search("continued", "");
  ASSERT_TRUE(hits.ok()) << hits.error().Text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].SessionID, a.session_id);
}

TEST_P(ContinuingAgentTest, ResumeAsTargetAndAsSource) {
  const Agent& a = GetParam();
  env.SetEnv(a.exit_var, "0");
  WriteClaudeSession(env);
  ASSERT_EQ(RunCLI(env, {"reindex"}).status, 0);

  // A Claude Code session continues in the agent.
  auto cross = RunCLI(env, {"resume", a.id, "--session", kClaudeID, "--no-cloud-sync"});
  ASSERT_EQ(cross.status, 0) << cross.out << cross.err;
  auto runs = AgentRuns(env);
  ASSERT_EQ(runs.size(), a.resume_starts);
  if (a.check_resume_starts) a.check_resume_starts(env, runs);
  ASSERT_EQ(runs.back().rfind(a.resume_flag + " ", 0), 0u) << runs.back();
  const std::string new_id = runs.back().substr(a.resume_flag.size() + 1);
  EXPECT_NE(new_id, kClaudeID);
  a.check_resumed(env, new_id);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "continued in " + a.id));
  if (a.more_resume_into) a.more_resume_into(env);

  fs::remove(env.root() / "agent-args");
  ASSERT_EQ(RunCLI(env, {"reindex"}).status, 0);
  if (a.resume_back_into == a.id) {
    // The agent's session resumes in place.
    auto native = RunCLI(env, {"resume", a.id, "--session", new_id, "--no-cloud-sync"});
    ASSERT_EQ(native.status, 0) << native.out << native.err;
    EXPECT_EQ(AgentRuns(env), std::vector<std::string>{a.resume_flag + " " + new_id});
    return;
  }
  // The agent's session continues in Claude Code.
  fs::path bin = env.root() / "claude-bin";
  fs::create_directories(bin);
  testing::WriteScript(bin / "claude", "#!/bin/sh\ncase \"$1\" in -v|--version) echo '2.0.0 (Claude Code)'; exit 0;; esac\n"
                                       "echo \"$@\" >> '" + (env.root() / "claude-args").string() + "'\n");
  env.SetEnv("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto back = RunCLI(env, {"resume", "claude", "--session", new_id, "--no-cloud-sync"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  std::string claude_args = testing::ReadFile(env.root() / "claude-args");
  ASSERT_EQ(claude_args.rfind("--resume ", 0), 0u) << claude_args;
  std::string claude_id = claude_args.substr(9, claude_args.find('\n') - 9);
  std::string written = testing::ReadFile(ClaudeDir(env) / (claude_id + ".jsonl"));
  EXPECT_TRUE(Contains(written, "done in " + a.id));
  EXPECT_TRUE(Contains(written, "\"vellumarkSourceSessionId\":\"" + new_id + "\"")) << written.substr(0, 500);
}

INSTANTIATE_TEST_SUITE_P(Agents, ContinuingAgentTest, ::testing::ValuesIn(Agents()),
                         [](const ::testing::TestParamInfo<Agent>& i) { return i.param.id; });

// A store OpenCode's reader cannot open is reported, and a sync of every
// agent still saves the others' sessions.
TEST(OpenCodeCommandsTest, SyncReportsABrokenStoreAndOtherAgentsGoOn) {
  TestEnv env;
  OpenCode().install(env);
  const fs::path db = opencode::testutil::DefaultDBPath(env);
  testing::WriteFile(db, "this is not a database, but it is long enough to be read");
  auto sync = RunCLI(env, {"sync", "opencode", "--no-cloud-sync"});
  EXPECT_TRUE(Contains(sync.out + sync.err, db.string())) << sync.out << sync.err;
  WriteClaudeSession(env);
  auto all = RunCLI(env, {"sync", "--no-cloud-sync"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_FALSE(ProjectHistoryText(env).empty()) << all.out << all.err;
}

}  // namespace
}  // namespace vellumark
