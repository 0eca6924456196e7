// Cursor CLI through the real binary: a fake `cursor-agent` first on a
// temporary PATH records its argv, working directory and environment,
// answers the version probe, and commits chat blobs to its SQLite store
// through the test helper the way the agent does; sync, list, reindex,
// check, run, watch and resume (Cursor CLI as source and as target) are
// driven end to end.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "main/claudesession_test.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/cursorcli/store.h"
#include "pkg/sessionindex/store.h"
#include "testing/background.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::RunProcess;
using testing::TestEnv;

// The tests prepare chat stores under a temporary home, run the vellumark binary as a child in the
// project directory, and judge its exit status, its output and the files it leaves. Chats come
// from Commit directly or from the script that InstallAgent writes; both call the same helper
// program and store under the hash of the project path. HistoryTexts reads back what the binary
// saved, and LogLines reads back what the fake agent saw. Environment changes have to come before
// the child that should see them, because a process receives its environment when it starts.
const std::string kChatID = "4c4c4c4c-1111-4222-8333-444444444444";
const std::string kNewID = "5a5a5a5a-1111-4222-8333-444444444444";
const std::string kClaudeID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";

using testing::Contains;
// The text is pasted into the JSON unescaped, so callers write JSON escapes themselves: "\\n" in
// C++ becomes the two characters \n, which JSON reads as a line break. A quote in the text would
// end the string early, and an apostrophe would end the shell quoting in InstallAgent.
std::string UserMsg(const std::string& t) { return R"({"role":"user","content":[{"type":"text","text":")" + t + "\"}]}"; }
std::string AgentMsg(const std::string& t) {
  return R"({"role":"assistant","content":[{"type":"text","text":")" + t + "\"}]}";
}

class CursorCommandTest : public ::testing::Test {
 protected:
  // The canonical path has its symbolic links resolved, as does `pwd -P` in the fake agent's
  // script. Both sides must hash the same spelling or their chats would land in different
  // directories.
  std::string Project() { return fs::canonical(env.project()).string(); }
  fs::path HashDir() { return env.home() / ".cursor/chats" / providers::cursorcli::ProjectHash(Project()); }
  fs::path AgentLog() { return env.root() / "cursor-log"; }
  std::string Helper() { return (testing::BinaryDir() / "vm_cursor_commit").string(); }

  // The project is the child's working directory, which is how a command knows the project it
  // works on. A run gets 120 seconds unless the caller passes another limit.
  testing::RunResult Vm(std::vector<std::string> args, double timeout = 120) {
    std::vector<std::string> argv = {testing::VellumarkBinary().string(), "--no-version-check"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, "", env.project(), timeout);
  }

  // Committing again under the same id adds to the same store.db, which is how the tests make an
  // existing chat change. A failed ASSERT here leaves just this helper; the calling test goes on
  // with its next line.
  void Commit(const std::string& id, const std::vector<std::string>& messages) {
    fs::create_directories(HashDir() / id);
    std::vector<std::string> argv = {Helper(), (HashDir() / id / "store.db").string()};
    argv.insert(argv.end(), messages.begin(), messages.end());
    auto r = RunProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A fake cursor-agent: a new chat (kNewID) unless --resume names one; it
  // commits a prompt, a reply once the prompt was saved live, and last
  // words just before it exits with `code`.
  void InstallAgent(int code, const std::string& version = "echo 2025.10.02-abc") {
    fs::path bin = env.root() / "bin";
    fs::create_directories(bin);
    const std::string log = AgentLog().string();
    // The script logs arguments, directory and colours before it looks at $1, so a version probe
    // is logged as well. The loop keeps the word after --resume: for `--resume abc`, prev is
    // --resume when a is abc, so id becomes abc; without it the id stays empty and kNewID is used.
    // `cut -c1-32` keeps the hash and drops the file name md5sum prints after it. A failed commit
    // ends the script with 99, apart from the `code` the test chose.
    std::string script =
        "#!/bin/sh\n"
        "echo \"args:$*\" >> '" + log + "'\n"
        "echo \"cwd:$(pwd)\" >> '" + log + "'\n"
        "echo \"colors:$(env | grep -c '^FORCE_COLOR=') $FORCE_COLOR\" >> '" + log + "'\n"
        "case \"$1\" in --version) " + version + "; exit 0;; esac\n"
        "id=''; prev=''\n"
        "for a in \"$@\"; do [ \"$prev\" = --resume ] && id=\"$a\"; prev=\"$a\"; done\n"
        "hash=$(printf %s \"$(pwd -P)\" | md5sum | cut -c1-32)\n"
        "db=\"$HOME/.cursor/chats/$hash/${id:-" + kNewID + "}/store.db\"\n"
        "mkdir -p \"$(dirname \"$db\")\"\n"
        "c() { '" + Helper() + "' \"$db\" \"$@\" || exit 99; }\n"
        "c '" + UserMsg("please add a readme") + "'\n" +
        testing::AwaitLiveSaveScript(env.project() / ".vellumark/history", "please add a readme", log) +
        "c '" + AgentMsg("live reply") + "'\n"
        "c '" + AgentMsg("last words before exit") + "'\n"
        "exit " + std::to_string(code) + "\n";
    testing::WriteScript(bin / "cursor-agent", script);
    // The fake's directory comes first so that it wins over an installed cursor-agent. The system
    // directories stay because the script itself needs md5sum, cut, grep and env.
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }

  std::vector<std::string> LogLines(const std::string& prefix) {
    std::vector<std::string> out;
    // A log that was never written reads as empty text, so an agent that never ran gives an empty
    // list, not an error.
    std::istringstream in(fs::exists(AgentLog()) ? testing::ReadFile(AgentLog()) : "");
    for (std::string l; std::getline(in, l);) {
      // The version probe is left out so that it does not count as an agent run. The prefix is cut
      // off: "args:--resume x" gives "--resume x", and a start without arguments gives an empty
      // string, which still counts as one entry.
      if (l.rfind(prefix, 0) == 0 && l != "args:--version") out.push_back(l.substr(prefix.size()));
    }
    return out;
  }

  std::vector<std::string> HistoryTexts() {
    std::vector<std::string> out;
    // With the error code, a history directory that does not exist yields no entries where the
    // plain overload would throw. The order of the files is unspecified, so tests index into the
    // result only after checking that it holds one file.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history", ec)) {
      out.push_back(testing::ReadFile(e.path()));
    }
    return out;
  }

  // A Claude Code session recorded in this project.
  void PlaceClaudeSession() {
    testing::WriteClaudeSession(env.home(), Project(), kClaudeID);
  }

  TestEnv env;
};

TEST_F(CursorCommandTest, SyncListAndReindex) {
  // The tool call and its result are separate messages joined by toolCallId t1. The doubled
  // backslashes reach the store as JSON line breaks around the query text.
  Commit(kChatID, {UserMsg("<user_query>\\nFix the flaky parser\\n</user_query>"), AgentMsg("Parser fixed."),
                   R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"t1","toolName":"Shell","args":{"command":"make test"}}]})",
                   R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"t1","toolName":"Shell","result":"all passed"}]})"});
  auto sync = Vm({"sync", "cursor", "--no-cloud-sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  auto texts = HistoryTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(Contains(texts[0], "Fix the flaky parser")) << texts[0];
  EXPECT_TRUE(Contains(texts[0], "Parser fixed."));
  EXPECT_TRUE(Contains(texts[0], "Tool use: **Shell** `make test`")) << texts[0];
  EXPECT_TRUE(Contains(texts[0], "all passed"));
  // A later commit updates the same history file: the name is stable.
  Commit(kChatID, {UserMsg("And the docs")});
  auto again = Vm({"sync", "cursor", "--no-cloud-sync"});
  EXPECT_EQ(again.status, 0);
  texts = HistoryTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(Contains(texts[0], "And the docs"));

  auto list = Vm({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, kChatID)) << list.out;
  EXPECT_TRUE(Contains(list.out, "\"cursor\"")) << list.out;

  // The index learns the chat's directory from another agent's session of
  // the project.
  PlaceClaudeSession();
  auto reindex = Vm({"reindex"});
  ASSERT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  // The test process opens the index itself, so its default path must resolve to the file that the
  // reindex child has just written.
  auto store = sessionindex::Store::OpenReader(*sessionindex::DefaultPath());
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto row = (*store)->GetSession("cursor", kChatID);
  // Two things can go wrong here: the lookup itself fails, or it succeeds and finds no row. Both
  // must be excluded before the row is dereferenced below.
  ASSERT_TRUE(row.ok() && row->has_value());
  // The chat's directory name is a hash and cannot be turned back into a path, so a correct
  // OriginCwd shows that the Claude session's path was matched to it.
  EXPECT_EQ((*row)->OriginCwd, Project());
  EXPECT_EQ((*row)->NativePath, (HashDir() / kChatID / "store.db").string());
}

TEST_F(CursorCommandTest, CheckStates) {
  // This has to run before the first InstallAgent call, which puts a cursor-agent on the PATH.
  auto missing = Vm({"check", "cursor"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(Contains(missing.out + missing.err, "  🔍 Could not find Cursor CLI at: cursor-agent"))
      << missing.out << missing.err;

  // `version` is shell code placed in front of `; exit 0` in the script. `echo broken >&2; exit 4`
  // therefore leaves with 4 before the 0 is reached, while `echo only-stderr >&2` succeeds with
  // nothing on standard output.
  struct Case {
    const char* name;
    std::string version;  // the probe's answer
    bool executable;
    int status;
    const char* text;
  } cases[] = {
      {"ok", "echo 2025.10.02-abc", true, 0, "  📦 Version: 2025.10.02-abc\n"},
      {"no output", "echo only-stderr >&2", true, 2, "  ⚠️  No version information from cursor-agent"},
      {"fails", "echo broken >&2; exit 4", true, 2, "  📋 Error details: broken"},
      {"not executable", "true", false, 2, "  🔒 Permission denied when trying to run: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallAgent(0, c.version);
    // Without the execute bit the file is still there under its name, so the expected answer is a
    // refused start, not the "Could not find" message of a missing program.
    if (!c.executable) fs::permissions(env.root() / "bin/cursor-agent", fs::perms::owner_read | fs::perms::owner_write);
    auto r = Vm({"check", "cursor"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out + r.err, c.text)) << r.out << r.err;
  }
}

TEST_F(CursorCommandTest, RunSavesLiveAndLastCommitsAndPassesTheExitStatus) {
  // Status 3 differs from success and from the script's own 99 for a failed commit, so seeing it
  // in r.status means the agent's exit code came through.
  InstallAgent(3);
  env.SetEnv("FORCE_COLOR", "0");
  auto r = Vm({"run", "cursor", "--no-cloud-sync"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  auto texts = HistoryTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(Contains(texts[0], "please add a readme"));
  EXPECT_TRUE(Contains(texts[0], "live reply"));
  EXPECT_TRUE(Contains(texts[0], "last words before exit"));  // through the final scan
  EXPECT_EQ(LogLines("cwd:"), std::vector<std::string>{Project()});
  // The first number counts the FORCE_COLOR entries and the second is the value. The test set 0,
  // so "1 1" shows that the variable was replaced and not added a second time.
  EXPECT_EQ(LogLines("colors:"), std::vector<std::string>{"1 1"});
  EXPECT_EQ(LogLines("args:"), std::vector<std::string>{""});
  // The live: line is logged by the waiting step that sits between the script's first commit and
  // its reply, at a time when the agent is still running.
  EXPECT_EQ(LogLines("live:"), std::vector<std::string>{"yes"}) << "the prompt was not saved while the agent ran";
}

TEST_F(CursorCommandTest, WatchDeliversOnlyWhatChanges) {
  Commit(kChatID, {UserMsg("existing chat")});
  testing::Background watch({testing::VellumarkBinary().string(), "--no-version-check", "watch", "cursor", "--json",
                             "--no-cloud-sync"},
                            env.project());
  // The watcher is up once a commit it sees is delivered; the existing chat
  // never is until it changes.
  std::string line;
  // A commit made before the watcher has taken stock may count as already known, so each round
  // commits a new message and waits two seconds for a line, for at most 20 rounds.
  for (int i = 0; i < 20 && line.empty(); ++i) {
    Commit(kNewID, {UserMsg("fresh chat " + std::to_string(i))});
    line = watch.ReadLine(std::chrono::seconds(2));
  }
  ASSERT_FALSE(line.empty()) << "no session line";
  EXPECT_TRUE(Contains(line, "\"session_id\":\"" + kNewID + "\"")) << line;
  EXPECT_TRUE(Contains(line, "\"provider\":\"cursor\"")) << line;
  // Several rounds may have produced lines that are still queued. They are read until one second
  // passes in silence, and none may mention the untouched chat.
  for (std::string more; !(more = watch.ReadLine(std::chrono::milliseconds(1000))).empty();) {
    EXPECT_FALSE(Contains(more, kChatID)) << more;
  }
  Commit(kChatID, {AgentMsg("the existing chat moves")});
  // Late lines about the fresh chat are skipped. A time-out returns an empty line, which also ends
  // the loop and then fails the check below.
  do {
    line = watch.ReadLine(std::chrono::seconds(20));
  } while (!line.empty() && Contains(line, kNewID));
  EXPECT_TRUE(Contains(line, "\"session_id\":\"" + kChatID + "\"")) << line;
  EXPECT_EQ(watch.Stop(SIGINT), 0);
}

TEST_F(CursorCommandTest, ResumeIntoCursor) {
  PlaceClaudeSession();
  InstallAgent(0);
  auto r = Vm({"resume", "cursor", "--session", kClaudeID, "--no-cloud-sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Reconstructed Claude Code session into Cursor CLI as ")) << r.out;
  auto runs = LogLines("args:");
  ASSERT_EQ(runs.size(), 1u);
  // This must be fatal: substr(9) below drops the nine characters of "--resume " and would throw
  // on a shorter string.
  ASSERT_EQ(runs[0].rfind("--resume ", 0), 0u) << runs[0];
  const std::string new_id = runs[0].substr(9);
  // The store was written at "<chat id>/store.db" in the project's chat
  // directory, and what the resumed agent committed is saved.
  auto read = providers::cursorcli::ReadSessionData((HashDir() / new_id).string());
  ASSERT_TRUE(read.ok()) << read.error().Text();
  // The migration note, then the conversation, then what the agent added.
  ASSERT_GE(read->Ordered.size(), 4u);
  EXPECT_TRUE(Contains(read->Ordered[0].Data, "Resumed from a Claude Code session")) << read->Ordered[0].Data;
  EXPECT_TRUE(Contains(read->Ordered[1].Data, "write <the> tests & docs")) << read->Ordered[1].Data;
  EXPECT_TRUE(Contains(read->Ordered[2].Data, "Tests written.")) << read->Ordered[2].Data;
  bool saved = false;
  // Both texts must stand in one file: the carried-over conversation and the agent's additions
  // belong to a single history.
  for (const auto& t : HistoryTexts()) saved |= Contains(t, "last words before exit") && Contains(t, "Tests written.");
  EXPECT_TRUE(saved);
}

TEST_F(CursorCommandTest, ResumeFromCursor) {
  Commit(kChatID, {UserMsg("carry this over"), AgentMsg("carried")});
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  // The fake logs its arguments on each start, version probes included, so the log may hold lines
  // besides the resume itself.
  testing::WriteScript(bin / "claude", "#!/bin/sh\necho \"$@\" >> '" + (env.root() / "claude-args").string() +
                                           "'\ncase \"$1\" in -v|--version) echo '2.0.31 (Claude Code)';; esac\n"
                                           "exit 0\n");
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  auto r = Vm({"resume", "claude", "--session", kChatID, "--no-cloud-sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Reconstructed Cursor CLI session into Claude Code as ")) << r.out;
  const std::string args = testing::ReadFile(env.root() / "claude-args");
  // The flag is searched for because probe lines may come first. The new id is the 36 characters
  // after the nine of "--resume ", the length of a UUID in text form.
  const size_t at = args.find("--resume ");
  ASSERT_NE(at, std::string::npos) << args;
  const std::string new_id = args.substr(at + 9, 36);
  const fs::path transcript = env.home() / ".claude/projects" /
                              providers::claudecode::EncodeProjectDirName(Project()) / (new_id + ".jsonl");
  const std::string text = testing::ReadFile(transcript);
  EXPECT_TRUE(Contains(text, "carry this over")) << text;
  // The new transcript names the chat it was made from, which links the copy to its source.
  EXPECT_TRUE(Contains(text, "\"vellumarkSourceSessionId\":\"" + kChatID + "\""));
}

}  // namespace
}  // namespace vellumark
