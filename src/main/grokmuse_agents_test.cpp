// The Grok Build and Muse Code agents through the real binary: `check`, `sync`, `list`,
// `reindex` (then a full-text hit in the index), `run` with live saving and
// the agent's exit status, `watch` with every agent, and `resume --session`
// from a Claude Code session into each agent and back. Fake `grok`, `muse`
// and `claude` scripts first on a temporary PATH stand in for the agents.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/grokbuild/store.h"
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

// The id goes into summary.json and also names the session's directory in the store, so the list
// output, the index hit, the watch line and the resume into Claude Code are all checked against
// one value.
constexpr const char* kGrokID = "5b0c7d2e-1f3a-4c5b-8d6e-7f8091a2b3c4";

// The directory that holds this project's sessions, one subdirectory per id. Its name comes from
// the provider's own encoder, and the fake `grok` script is built with the same call, so both
// agree on where a resumed session lies.
fs::path GrokGroup(TestEnv& env) {
  return env.home() / ".grok/sessions" / providers::grokbuild::EncodeCwdDirname(CanonicalProject(env));
}

// A Grok Build session of the project, laid out as a directory.
void WriteGrokSession(TestEnv& env, const fs::path& dir) {
  // The target may be the live store or a staging directory outside it, since nothing in the
  // written files depends on where they lie.
  fs::create_directories(dir);
  // The cwd recorded here ties the session to the project, so it has to be the canonical path and
  // not an alias through a symlink.
  testing::WriteFile(dir / "summary.json", R"({"info":{"id":")" + std::string(kGrokID) + R"(","cwd":")" + CanonicalProject(env) +
                                               R"("},"generated_title":"Greeter fix",)"
                                               R"("created_at":"2026-03-01T10:00:00Z","updated_at":"2026-03-01T10:05:00Z"})");
  // One JSON object per line, with call-1 joining the tool call to its result. The tests search
  // for the prompt's "repair the greeter" and the last reply's "The greeter now says hello.", so a
  // change to this text has to be made there too.
  testing::WriteFile(dir / "chat_history.jsonl",
                     R"({"type":"system","content":"You are Grok."})"
                     "\n"
                     R"({"type":"user","content":[{"type":"text","text":"<user_query>Please repair the greeter module</user_query>"}],"prompt_index":0})"
                     "\n"
                     R"({"type":"assistant","content":"Reading it first.","model_id":"grok-code","tool_calls":[{"id":"call-1","name":"read_file","arguments":"{\"target_file\":\"greet.py\"}"}]})"
                     "\n"
                     R"({"type":"tool_result","tool_call_id":"call-1","content":"hello world"})"
                     "\n"
                     R"({"type":"assistant","content":"The greeter now says hello.","model_id":"grok-code"})"
                     "\n");
}

// Returns the path of a staged session, not its text. The staging directory lies outside the
// store, so no command can find the session before the fake agent copies it in.
std::string GrokSessionBlob(TestEnv& env) {
  fs::path tmp = env.root() / "grok-src";
  WriteGrokSession(env, tmp);
  return tmp.string();
}

// The fake `grok`: records its arguments, answers the version probe,
// copies the session directory $FAKE_SRC to $FAKE_DST when set, appends
// the prompt $CONT to a resumed session, then exits with $FAKE_EXIT.
void InstallFakeGrok(TestEnv& env) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  // The order in the script matters. Arguments are recorded first because the loop that looks for
  // --resume shifts them all away, and the version probe exits before the copy, so a probe never
  // creates a session. The continued prompt goes through $GROK_HOME, so it reaches the right file
  // only if that variable names the store the resumed session was written to. FAKE_EXIT falls back
  // to 0 when unset or empty.
  testing::WriteScript(bin / "grok",
                       "#!/bin/sh\n"
                       "echo \"$@\" >> '" + (env.root() / "grok-args").string() + "'\n"
                       "echo \"GROK_HOME=$GROK_HOME\" >> '" + (env.root() / "grok-env").string() + "'\n"
                       "case \"$1\" in --version) echo 'grok 0.9.1'; exit 0;; esac\n"
                       "if [ -n \"$FAKE_SRC\" ]; then mkdir -p \"$FAKE_DST\"; cp \"$FAKE_SRC\"/* \"$FAKE_DST\"/; fi\n"
                       "id=''\n"
                       "while [ $# -gt 0 ]; do if [ \"$1\" = '--resume' ]; then id=\"$2\"; fi; shift; done\n"
                       "if [ -n \"$id\" ] && [ -n \"$CONT\" ]; then\n"
                       "  printf '{\"type\":\"user\",\"content\":\"<user_query>%s</user_query>\"}\\n' \"$CONT\" >> "
                       "\"$GROK_HOME/sessions/" + providers::grokbuild::EncodeCwdDirname(CanonicalProject(env)) +
                           "/$id/chat_history.jsonl\"\n"
                       "fi\n"
                       "exit ${FAKE_EXIT:-0}\n");
  // This fake only records its arguments and writes no transcript, so a Claude Code transcript
  // found after a resume was written by the command under test.
  testing::WriteScript(bin / "claude", "#!/bin/sh\n"
                                       "echo \"$@\" >> '" + (env.root() / "claude-args").string() + "'\n"
                                       "case \"$1\" in --version|-v) echo '2.0.31 (Claude Code)'; exit 0;; esac\n"
                                       "exit 0\n");
  // The whole PATH is replaced: the fakes come first, and the two system directories supply the
  // mkdir, cp, ls and head that the scripts call.
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

// The starts of an agent in order, one line of joined arguments each, without the version probes.
// Recorded lines "--version" and "--resume abc" give just {"--resume abc"}; an agent that was
// never started gives an empty list, which callers check before taking back().
std::vector<std::string> Runs(TestEnv& env, const std::string& agent) {
  std::vector<std::string> out;
  fs::path f = env.root() / (agent + "-args");
  if (!fs::exists(f)) return out;
  for (auto& l : Lines(testing::ReadFile(f))) {
    if (l != "--version" && l != "-v") out.push_back(l);
  }
  return out;
}

// Opens the index from the test process itself, after the command that filled it has ended.
// Failures are reported with EXPECT because ASSERT cannot be used in a function that returns a
// value; an empty result then fails the caller's check on the number of hits.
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

// The steps build on one another: `run` leaves the Grok session in the store, `sync`, `list` and
// `reindex` read it from there, and the last step resumes that same session in Claude Code.
TEST(GrokAgentTest, CheckSyncListReindexRunAndResume) {
  TestEnv env;
  InstallFakeGrok(env);
  // A relative store root reaches the agent absolute, once.
  env.SetEnv("GROK_HOME", " ../home/.grok ");

  auto check = RunCLI(env, {"check", "grok"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(Contains(check.out, "✨ Grok Build is installed and ready! ✨")) << check.out;

  // `run`: the agent writes its session and exits 3; the session is saved
  // and the status passed through.
  env.SetEnv("FAKE_SRC", GrokSessionBlob(env));
  // The fake creates and fills this directory while it runs, so the session does not exist until
  // the agent has been started.
  env.SetEnv("FAKE_DST", (GrokGroup(env) / kGrokID).string());
  env.SetEnv("FAKE_EXIT", "3");
  auto run = RunCLI(env, {"run", "grok", "--no-cloud-sync"});
  // A status other than 0 shows that the agent's own exit code comes through; a plain success
  // would look the same as a code that was dropped.
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_EQ(ProjectHistoryFileCount(env), 1u);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "The greeter now says hello.")) << run.err;
  // The last recorded line belongs to the run itself, not to an earlier version probe. The blanks
  // around the value and its leading ../ must be gone, leaving the same directory that GrokGroup
  // builds on.
  EXPECT_EQ(Lines(testing::ReadFile(env.root() / "grok-env")).back(), "GROK_HOME=" + (env.root() / "home/.grok").string());
  // Both variables would otherwise reach the later `resume`: the fake would copy the staged
  // session again and exit with 3, where the test expects 0.
  env.SetEnv("FAKE_SRC", std::nullopt);
  env.SetEnv("FAKE_EXIT", std::nullopt);

  // Without this, the file saved by `run` would satisfy the checks below even if `sync` wrote
  // nothing.
  fs::remove_all(env.project() / ".vellumark/history");
  auto sync = RunCLI(env, {"sync", "grok", "--no-cloud-sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_EQ(ProjectHistoryFileCount(env), 1u);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "repair the greeter"));

  auto list = RunCLI(env, {"list", "grok", "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, kGrokID)) << list.out;
  // This title occurs only in summary.json, so finding it shows that the listing reads the summary
  // and not just the chat lines.
  EXPECT_TRUE(Contains(list.out, "Greeter fix")) << list.out;

  auto reindex = RunCLI(env, {"reindex"});
  EXPECT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  // The word occurs in the prompt and in the last reply, yet one hit is expected: the search gives
  // a row per session, not per matching message.
  auto hits = IndexSearch("greeter");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Agent, "grok");
  EXPECT_EQ(hits[0].SessionID, kGrokID);

  // Into Grok Build from a Claude Code session: a new session directory with
  // an owner-only summary, launched with --resume, and what the agent adds
  // is saved.
  const std::string claude_id = "06090cb1-3e64-433a-bc7e-a621c0f596d2";
  // The directory name is encoded from the project path, and the file placed in it is named after
  // the session id. The transcript read at the end of the test is looked up in this same
  // directory.
  fs::path claude_dir = env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(CanonicalProject(env));
  fs::create_directories(claude_dir);
  std::string claude_text = testing::ReadFile(
      testing::FixturesDir() / "claude-code/kvsankar_agent-history__real_sessions__claude__session-01.jsonl");
  const std::string recorded = "\"cwd\":\"/tmp/agent-history-real-agent/claude/workspace\"";
  // The fixture was recorded in another directory, so each recorded cwd is changed to this
  // project's path. Every pass removes one occurrence and puts in text that does not contain the
  // pattern, so the loop ends.
  for (size_t at; (at = claude_text.find(recorded)) != std::string::npos;) {
    claude_text.replace(at, recorded.size(), "\"cwd\":\"" + CanonicalProject(env) + "\"");
  }
  testing::WriteFile(claude_dir / (claude_id + ".jsonl"), claude_text);
  // The first reindex ran before this Claude Code session existed, so the index is rebuilt before
  // the resume asks for it by id.
  ASSERT_EQ(RunCLI(env, {"reindex"}).status, 0);
  // This text occurs nowhere else in the session, so finding it in the saved history proves that
  // lines added after the launch were picked up.
  env.SetEnv("CONT", "continued in grok");
  auto into = RunCLI(env, {"resume", "grok", "--session", claude_id, "--no-cloud-sync"});
  ASSERT_EQ(into.status, 0) << into.out << into.err;
  auto runs = Runs(env, "grok");
  ASSERT_FALSE(runs.empty());
  // rfind with position 0 can match only at the start, which makes it a prefix test. The prefix
  // "--resume " has 9 characters, so substr(9) leaves the new session's id.
  ASSERT_EQ(runs.back().rfind("--resume ", 0), 0u) << runs.back();
  const std::string new_id = runs.back().substr(9);
  const fs::path new_dir = GrokGroup(env) / new_id;
  std::string t = testing::ReadFile(new_dir / "chat_history.jsonl");
  EXPECT_TRUE(Contains(t, "\"vellumarkSourceSessionId\":\"" + claude_id + "\"")) << t;
  EXPECT_TRUE(Contains(t, "continued in grok"));
  // The mask keeps only the read, write and execute bits of owner, group and others. The
  // comparison is exact: 0700 for the directory and 0600 for the summary.
  EXPECT_EQ(fs::status(new_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(new_dir / "summary.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "continued in grok"));

  // And back: the Grok session resumed in Claude Code.
  auto back = RunCLI(env, {"resume", "claude", "--session", kGrokID, "--no-cloud-sync"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  auto claude_runs = Runs(env, "claude");
  ASSERT_FALSE(claude_runs.empty());
  ASSERT_EQ(claude_runs.back().rfind("--resume ", 0), 0u) << claude_runs.back();
  std::string transcript = testing::ReadFile(claude_dir / (claude_runs.back().substr(9) + ".jsonl"));
  EXPECT_TRUE(Contains(transcript, "\"vellumarkSourceSessionId\":\"" + std::string(kGrokID) + "\""));
  EXPECT_TRUE(Contains(transcript, "repair the greeter"));
}

// Reads watch lines until one holds needle; "" after the deadline.
std::string WaitForLine(testing::Background& bg, const std::string& needle, std::chrono::milliseconds limit) {
  // The deadline is set once, so unrelated lines do not extend the wait: with a limit of 2 s, a
  // line that arrives after 500 ms leaves 1500 ms for the next read. Lines without the needle are
  // consumed and lost to later calls.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    std::string line = bg.ReadLine(left);
    // An empty line may be a blank one or a read that ran out of time. Going round again tells
    // them apart, because the time left is checked first.
    if (line.empty()) continue;
    if (Contains(line, needle)) return line;
  }
}

TEST(GrokAgentTest, WatchWithAllAgentsSavesWhatGrokWrites) {
  TestEnv env;
  testing::Background watch(
      {testing::VellumarkBinary().string(), "--no-version-check", "watch", "--json", "--no-cloud-sync"}, env.project());
  // The session appears after the watcher started: once its summary names the
  // project it is delivered. On a slow start it is the baseline, so a line
  // appended changes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  WriteGrokSession(env, GrokGroup(env) / kGrokID);
  std::string line;
  // At most 15 waits of 2 s each, about 30 s in all, and the loop ends as soon as a line has
  // matched.
  for (int i = 0; i < 15 && line.empty(); ++i) {
    line = WaitForLine(watch, std::string("\"session_id\":\"") + kGrokID + "\"", std::chrono::seconds(2));
    // A blank line changes the file without adding a record. The temporary stream is closed at the
    // end of the statement, so the change is on disk before the next wait begins.
    if (line.empty()) std::ofstream(GrokGroup(env) / kGrokID / "chat_history.jsonl", std::ios::app) << "\n";
  }
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(Contains(line, "\"provider\":\"grok\"")) << line;
  // The watcher is stopped before the history is read, so the check does not race with a save in
  // progress.
  EXPECT_EQ(watch.Stop(SIGINT), 0);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "repair the greeter"));
}

// ---- Muse Code ----

constexpr const char* kMuseID = "7c6d5e4f-3a2b-4c1d-9e8f-0a1b2c3d4e5f";

// The fake `muse` reaches the store through $XDG_DATA_HOME/muse/sessions, so that variable has to
// name .local/share under this same home for a resumed session to be found.
fs::path MuseRoot(TestEnv& env) { return env.home() / ".local/share/muse/sessions"; }

// Today's day directory of the store, where a new session lands.
fs::path MuseToday(TestEnv& env) {
  // The date is taken in local time. The slashes in the format make three nested directories, such
  // as 2026/03/01, and those 10 characters with the terminator fit the buffer of 16.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return MuseRoot(env) / buf;
}

// The payload is inserted as it stands and has to be valid JSON. The id, sequence and time all
// follow from seq: 3 gives "r3", 3 and 1772359200003000, so ordering by sequence and by time
// agree.
std::string MuseLine(int seq, const std::string& type, const std::string& payload) {
  return R"({"schema_version":1,"id":"r)" + std::to_string(seq) + R"(","stream":{"kind":"session","id":")" + kMuseID +
         R"("},"sequence":)" + std::to_string(seq) + R"(,"recorded_at":)" + std::to_string(1772359200000000LL + seq * 1000) +
         R"(,"record_type":"event","payload_type":")" + type + R"(","payload":)" + payload + "}\n";
}

// Every event gets the same run_id, so the prompt, the tool call, the reply and the end belong to
// one run.
std::string MuseRun(int seq, const std::string& event) {
  return MuseLine(seq, "runtime.session", R"({"kind":"run","run_id":"run1","event":)" + event + "}");
}

// A Muse Code session of the project: metadata, one prompt, a tool call with
// its result, a reply and the end of the run.
std::string MuseSessionText(TestEnv& env) {
  // The metadata comes first and carries workspace_root, which ties the session to the project.
  // The id c1 joins the tool call to its result. Inside the raw strings \n stays a JSON escape of
  // two characters, so each record keeps to one line.
  return MuseLine(1, "runtime.session.metadata",
                  R"({"kind":"metadata","record":{"workspace_root":")" + CanonicalProject(env) +
                      R"(","provider_id":"meta","model_id":"muse-1","build":{"semver":"0.4.2"}}})") +
         MuseRun(2, R"({"kind":"started","prompt":"Tidy the parser module please","message_id":"m1"})") +
         MuseRun(3, R"({"kind":"assistant_tool_calls_committed","message_id":"m2","tool_calls":[{"call_id":"c1","name":"read_file","args":"{\"path\":\"parser.c\"}"}]})") +
         MuseRun(4, R"({"kind":"tool_result_batch_committed","results":[{"tool_call_id":"c1","text":"Read text file parser.c\nint main;"}]})") +
         MuseRun(5, R"({"kind":"assistant_message_committed","message_id":"m3","text":"The parser is tidy now."})") +
         MuseRun(6, R"({"kind":"model_completed","usage":{"input_tokens":12,"output_tokens":7}})") +
         MuseRun(7, R"({"kind":"terminal","terminal":"completed"})");
}

void InstallFakeMuse(TestEnv& env) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  // A Muse session is a single file, so the fake makes the parent directory and copies one file.
  // Resuming is a subcommand here, `resume <id>`, not an option. The id alone does not give the
  // day, so the three wildcards search year, month and day. The appended record is a "started"
  // event, the kind that carries a user prompt.
  testing::WriteScript(bin / "muse",
                       "#!/bin/sh\n"
                       "echo \"$@\" >> '" + (env.root() / "muse-args").string() + "'\n"
                       "case \"$1\" in --version) echo 'muse 0.4.2'; exit 0;; esac\n"
                       "if [ -n \"$FAKE_SRC\" ]; then mkdir -p \"$(dirname \"$FAKE_DST\")\"; cp \"$FAKE_SRC\" \"$FAKE_DST\"; fi\n"
                       "id=''\n"
                       "while [ $# -gt 0 ]; do if [ \"$1\" = 'resume' ]; then id=\"$2\"; fi; shift; done\n"
                       "if [ -n \"$id\" ] && [ -n \"$CONT\" ]; then\n"
                       "  f=$(ls \"$XDG_DATA_HOME\"/muse/sessions/*/*/*/\"$id\"/session.jsonl | head -n1)\n"
                       "  printf '{\"id\":\"x1\",\"recorded_at\":1900000000000000,\"payload_type\":\"runtime.session\","
                       "\"payload\":{\"kind\":\"run\",\"run_id\":\"r9\",\"event\":{\"kind\":\"started\",\"prompt\":\"%s\"}}}\\n' "
                       "\"$CONT\" >> \"$f\"\n"
                       "fi\n"
                       "exit ${FAKE_EXIT:-0}\n");
  testing::WriteScript(bin / "claude", "#!/bin/sh\n"
                                       "echo \"$@\" >> '" + (env.root() / "claude-args").string() + "'\n"
                                       "case \"$1\" in --version|-v) echo '2.0.31 (Claude Code)'; exit 0;; esac\n"
                                       "exit 0\n");
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

TEST(MuseAgentTest, CheckSyncListReindexRunAndResume) {
  TestEnv env;
  InstallFakeMuse(env);

  auto check = RunCLI(env, {"check", "muse"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(Contains(check.out, "✨ Muse Code is installed and ready! ✨")) << check.out;

  fs::path src = env.root() / "muse-src";
  // Staged outside the store, so the session appears there only when the fake copies it during
  // `run`.
  testing::WriteFile(src, MuseSessionText(env));
  env.SetEnv("FAKE_SRC", src.string());
  env.SetEnv("FAKE_DST", (MuseToday(env) / kMuseID / "session.jsonl").string());
  env.SetEnv("FAKE_EXIT", "4");
  auto run = RunCLI(env, {"run", "muse", "--no-cloud-sync"});
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  EXPECT_EQ(ProjectHistoryFileCount(env), 1u);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "The parser is tidy now.")) << run.err;
  // Cleared so that the later `resume` neither copies the staged file again nor ends with status
  // 4.
  env.SetEnv("FAKE_SRC", std::nullopt);
  env.SetEnv("FAKE_EXIT", std::nullopt);

  // The history has to come back from the store alone, so the copy saved by `run` is removed
  // first.
  fs::remove_all(env.project() / ".vellumark/history");
  auto sync = RunCLI(env, {"sync", "muse", "--no-cloud-sync"});
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_EQ(ProjectHistoryFileCount(env), 1u);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "Tidy the parser"));

  auto list = RunCLI(env, {"list", "muse", "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, kMuseID)) << list.out;

  auto reindex = RunCLI(env, {"reindex"});
  EXPECT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  auto hits = IndexSearch("parser");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Agent, "muse");
  EXPECT_EQ(hits[0].SessionID, kMuseID);

  const std::string claude_id = "06090cb1-3e64-433a-bc7e-a621c0f596d2";
  fs::path claude_dir = env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(CanonicalProject(env));
  fs::create_directories(claude_dir);
  std::string claude_text = testing::ReadFile(
      testing::FixturesDir() / "claude-code/kvsankar_agent-history__real_sessions__claude__session-01.jsonl");
  const std::string recorded = "\"cwd\":\"/tmp/agent-history-real-agent/claude/workspace\"";
  // Each recorded cwd is moved to this project, as in the Grok test; otherwise the transcript
  // would name a directory that is not the project's.
  for (size_t at; (at = claude_text.find(recorded)) != std::string::npos;) {
    claude_text.replace(at, recorded.size(), "\"cwd\":\"" + CanonicalProject(env) + "\"");
  }
  testing::WriteFile(claude_dir / (claude_id + ".jsonl"), claude_text);
  ASSERT_EQ(RunCLI(env, {"reindex"}).status, 0);
  env.SetEnv("CONT", "continued in muse");
  auto into = RunCLI(env, {"resume", "muse", "--session", claude_id, "--no-cloud-sync"});
  ASSERT_EQ(into.status, 0) << into.out << into.err;
  auto runs = Runs(env, "muse");
  ASSERT_FALSE(runs.empty());
  // The id follows the subcommand, and "resume " has 7 characters, so substr(7) leaves the id
  // alone.
  ASSERT_EQ(runs.back().rfind("resume ", 0), 0u) << runs.back();
  const std::string new_id = runs.back().substr(7);
  // The new session is expected under today's date, not under the date of the Claude Code session
  // it came from.
  std::string t = testing::ReadFile(MuseToday(env) / new_id / "session.jsonl");
  EXPECT_TRUE(Contains(t, "\"vellumarkSourceSessionId\":\"" + claude_id + "\"")) << t;
  EXPECT_TRUE(Contains(t, "continued in muse"));
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "continued in muse"));

  auto back = RunCLI(env, {"resume", "claude", "--session", kMuseID, "--no-cloud-sync"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  auto claude_runs = Runs(env, "claude");
  ASSERT_FALSE(claude_runs.empty());
  ASSERT_EQ(claude_runs.back().rfind("--resume ", 0), 0u) << claude_runs.back();
  // Here the prefix is "--resume " with 9 characters, since this line was recorded by the fake
  // `claude`.
  std::string transcript = testing::ReadFile(claude_dir / (claude_runs.back().substr(9) + ".jsonl"));
  EXPECT_TRUE(Contains(transcript, "\"vellumarkSourceSessionId\":\"" + std::string(kMuseID) + "\""));
  EXPECT_TRUE(Contains(transcript, "Tidy the parser"));
}

TEST(MuseAgentTest, WatchWithAllAgentsSavesWhatMuseWrites) {
  TestEnv env;
  // The store exists, so the watcher covers today's directory from the start.
  fs::create_directories(MuseToday(env));
  testing::Background watch(
      {testing::VellumarkBinary().string(), "--no-version-check", "watch", "--json", "--no-cloud-sync"}, env.project());
  // Gives the watcher time to start, so that the session is normally seen as new; the loop below
  // covers a slower start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const fs::path file = MuseToday(env) / kMuseID / "session.jsonl";
  fs::create_directories(file.parent_path());
  testing::WriteFile(file, MuseSessionText(env));
  std::string line;
  for (int i = 0; i < 15 && line.empty(); ++i) {
    line = WaitForLine(watch, std::string("\"session_id\":\"") + kMuseID + "\"", std::chrono::seconds(2));
    // As with Grok, a blank line alters the file but not the conversation, which gives the watcher
    // another change to notice.
    if (line.empty()) std::ofstream(file, std::ios::app) << "\n";
  }
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(Contains(line, "\"provider\":\"muse\"")) << line;
  EXPECT_EQ(watch.Stop(SIGINT), 0);
  EXPECT_TRUE(Contains(ProjectHistoryText(env), "Tidy the parser"));
}

}  // namespace
}  // namespace vellumark
