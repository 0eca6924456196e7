// Every terminal agent on the launch kit, one row each: its command line
// with the resume ID placed, its installation check against a fake agent
// script on a temporary PATH, and its run with the store watched, where the
// fake agent writes a session in the agent's own store format and exits
// with a chosen status. What differs between agents (program, resume flag,
// store variable, messages) is in the row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/kit/launch.h"
#include "pkg/kit/terminalagent.h"
#include "pkg/providers/antigravitycli/launch.h"
#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/providers/claudecode/launch.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/providers/codexcli/launch.h"
#include "pkg/providers/codexcli/provider.h"
#include "pkg/providers/copilotcli/launch.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/providers/cursorcli/launch.h"
#include "pkg/providers/cursorcli/provider.h"
#include "pkg/providers/cursorcli/store.h"
#include "pkg/providers/deepseektui/launch.h"
#include "pkg/providers/deepseektui/provider.h"
#include "pkg/providers/droidcli/launch.h"
#include "pkg/providers/droidcli/provider.h"
#include "pkg/providers/droidcli/store.h"
#include "pkg/providers/geminicli/launch.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/providers/grokbuild/launch.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/providers/musecode/launch.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/opencode/provider.h"
#include "pkg/providers/piagent/launch.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/providers/qwencode/launch.h"
#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "testing/cli.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// The two IDs must differ in their first eight characters, because WriteGemini puts only those
// into its file name. Here that gives "aaaaaaaa" and "11111111", so the copied session does not
// land on the old one.
constexpr const char* kNewID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kOldID = "11111111-1111-4111-8111-111111111111";

// One parse to try: custom is the command as a user would type it and id the resume ID, both
// possibly empty or blank. The program and the arguments are what ParseRunCommand must return for
// them.
struct CommandCase {
  std::string custom, id;
  std::string program;  // "~/" stands for the test's home
  // One element per argument after the quotes are taken off, so 'b c' is expected as the single
  // element "b c".
  std::vector<std::string> args;
};

// A session file of the agent's store, for the project, under the store's
// root folder (the store variable's value, or the agent's folder in HOME).
using SessionWriter = void (*)(const fs::path& store, const std::string& project, const std::string& id);

// The defaults are the common case and a row sets only what departs from them, so changing a
// default changes the expectation of each row that leaves it alone.
struct AgentRow {
  // Becomes the last part of the gtest name, so it must be unique among the rows and made of
  // letters, digits or underscores.
  std::string name;     // the test's name
  std::string program;  // the default program
  // A factory and not a provider, because gtest copies the row and a unique_ptr member would
  // forbid that. Each call also yields a fresh object, so the limits put into one check's provider
  // are not carried into the next.
  std::function<std::unique_ptr<spi::Provider>()> provider;
  // How the agent runs, as the kit is told.
  const kit::TerminalAgent& (*agent)();
  // The install check with these probe limits.
  spi::CheckResult Check(const std::string& custom, const kit::ProbeOptions& probe) const {
    // The probe limits live on TerminalAgentProvider, not on the interface the factory returns.
    // The cast to a reference throws std::bad_cast if a provider is not built on the kit, which
    // gtest reports as a failed test.
    auto made = provider();
    auto& agent = dynamic_cast<kit::TerminalAgentProvider&>(*made);
    // Must come before the call to Check, which takes no limits of its own.
    agent.probe = probe;
    return agent.Check(custom);
  }
  // Read by CommandLines only, which starts no process, so the paths in these cases need not
  // exist.
  std::vector<CommandCase> commands;

  // ---- The check ----
  std::string not_found_hint;
  // The whole help text of a probe that failed with "broken" on standard
  // error; "{}" is the probe as named: the program, or its resolved path.
  std::string failure_message;
  // Decides what CheckStates puts in place of "{}" in both failure_message and failed_probe_start:
  // the full path when true, the bare program name when false.
  bool failure_names_resolved = false;
  // The last thing on the probe's command line. CheckStates compares it with the arguments that
  // the fake agent recorded.
  std::string version_flag = "--version";
  // What the probe prints (its surrounding blanks are not part of the
  // version) and the version the check reports for it.
  std::string answer = "1.2.3";
  // Equal to answer unless the agent's check picks the number out of a longer line, as in the
  // Copilot row.
  std::string version = "1.2.3";
  // The version of a successful check whose probe printed nothing. It has no effect in a row that
  // sets silent_error.
  std::string silent_version = "unknown";
  // A probe silent on standard output fails with this class ("": it
  // succeeds with silent_version).
  std::string silent_error;
  bool version_from_stderr = false;
  // A custom command's arguments go before "--version".
  bool probe_keeps_args = false;
  // A missing custom command "~/bin/<program>" is named with the home
  // folder in place of "~".
  bool missing_custom_expanded = false;
  // "{}" is the custom command's path, with "~" kept or expanded as missing_custom_expanded says.
  std::string missing_custom_line = "• Provided command: {}\n";
  // How the help text of a probe that failed or hung begins.
  std::string failed_probe_start = "`{} --version` failed.\n\n";
  // What the help text of a program without execute permission says (""
  // for "chmod +x <program>").
  std::string permission_hint;

  // ---- The run ----
  // The store variable whose relative value reaches the agent absolute ("":
  // the store is the folder default_store names in HOME).
  std::string store_var;
  // Relative to the home folder. It stays empty in rows with a store_var, where the run test
  // replaces the path built from it.
  std::string default_store;
  // Must be able to write under any root, since the run test calls it for the real store with the
  // old session and for a staging folder with the new one.
  SessionWriter write_session;
  // The resume ID is used without its surrounding blanks.
  bool trims_id = false;
  // Written as the shell's echo prints the arguments, joined by single blanks and without the
  // final newline, which the test adds.
  std::string resume_args;  // the arguments of a resume of kNewID
  std::string exit_text;    // the error of an exit with status 3
  std::string blank_id_error;  // a resume ID of blanks: refused with this ("": not refused)
  // What the error of a command that cannot be started says before the
  // failed call.
  std::string start_failure;
  // Shell lines by which the agent writes its session into the store ("":
  // it copies what write_session staged).
  std::string (*agent_writes)(const fs::path& staged, const fs::path& store) = nullptr;
  // Scripts put beside the agent on PATH (name, body), e.g. tools that the
  // default command's search asks.
  std::vector<std::pair<std::string, std::string>> helpers;
};

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. With the home /h, "~/bin/pi" becomes "/h/bin/pi", while "~" and "~other/copilot"
// hold no "~/" and stay as they are. The pattern must not be empty, or the loop would find it
// without end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- Sessions in each store's format ----

void WriteGrok(const fs::path& store, const std::string& project, const std::string& id) {
  // The project appears twice, encoded in the folder name and as plain text in the summary. The
  // encoding comes from the provider's own function, so the two cannot drift apart.
  const fs::path dir = store / "sessions" / providers::grokbuild::EncodeCwdDirname(project) / id;
  fs::create_directories(dir);
  // Here and in the other writers the project goes into the JSON without escaping, so its path
  // must hold no quote or backslash.
  testing::WriteFile(dir / "summary.json", R"({"info":{"cwd":")" + project + R"("},"created_at":"2026-01-01T00:00:00Z"})");
  testing::WriteFile(dir / "chat_history.jsonl",
                     R"({"type":"user","content":"<user_query>hi</user_query>"})" "\n"
                     R"({"type":"assistant","content":"ok"})" "\n");
}

void WriteQwen(const fs::path& store, const std::string& project, const std::string& id) {
  // The folder name is the provider's own form of the project path, while the record below carries
  // the path itself as cwd.
  const fs::path chats = store / "projects" / providers::qwencode::SanitizeQwenCwd(project) / "chats";
  fs::create_directories(chats);
  // The ID is both the file's name and the record's sessionId, and the two must agree.
  testing::WriteFile(chats / (id + ".jsonl"), R"({"uuid":"u0","type":"user","sessionId":")" + id +
                                                  R"(","timestamp":"t","cwd":")" + project +
                                                  R"(","message":{"parts":[{"text":"hello"}]}})" "\n");
}

void WriteMuse(const fs::path& store, const std::string& project, const std::string& id) {
  // The store variable of this agent is XDG_DATA_HOME, a folder shared by many programs, so the
  // agent's own "muse" folder is part of the path here. The day folder is taken from the clock at
  // the time of the call.
  const fs::path dir = store / "muse/sessions" / testing::LocalDayPath() / id;
  fs::create_directories(dir);
  // The first record ties the session to the project through workspace_root, and the second holds
  // the user's prompt. The session ID is in neither, only in the folder's name.
  testing::WriteFile(
      dir / "session.jsonl",
      R"({"id":"a","recorded_at":1000,"payload_type":"runtime.session.metadata","payload":{"kind":"metadata","record":{"workspace_root":")" +
          project + R"("}}})" "\n"
          R"({"id":"b","recorded_at":2000,"payload_type":"runtime.session","payload":{"kind":"run","run_id":"r","event":{"kind":"started","prompt":"hi"}}})" "\n");
}

void WritePi(const fs::path& store, const std::string& project, const std::string& id) {
  // The folder is derived from the project by the provider's own encoding, so a session for
  // another path would land in another folder.
  const fs::path dir = store / "sessions" / providers::piagent::EncodeCwd(project);
  fs::create_directories(dir);
  // The header line comes first, with the ID and the project, and one user message follows. The
  // header ends in an ordinary literal because a raw one would turn the newline escape into two
  // characters.
  testing::WriteFile(dir / (id + ".jsonl"),
                     R"({"type":"session","version":3,"id":")" + id + R"(","timestamp":"t","cwd":")" + project + "\"}\n" +
                         R"({"type":"message","id":"a","parentId":null,"timestamp":"t","message":{"role":"user","content":"hello"}})" "\n");
}

void WriteDeepSeek(const fs::path& store, const std::string& project, const std::string& id) {
  fs::create_directories(store / "sessions");
  // Unlike the line-by-line stores this is one indented JSON document, with the metadata ahead of
  // the messages.
  testing::WriteFile(store / "sessions" / (id + ".json"),
                     "{\n  \"metadata\": {\n    \"id\": \"" + id + "\",\n    \"created_at\": \"2026-01-01T00:00:00.000000Z\",\n"
                     "    \"workspace\": \"" + project + "\"\n  },\n  \"messages\": [\n"
                     "    {\"role\": \"user\", \"content\": [{\"type\": \"text\", \"text\": \"hello\"}]}\n  ]\n}\n");
}

void WriteAntigravity(const fs::path& store, const std::string& project, const std::string& id) {
  // The conversation names no project: the files its tools touched do.
  const fs::path logs = store / "brain" / id / ".system_generated/logs";
  // The ID is only in this path, the transcript itself does not repeat it.
  fs::create_directories(logs);
  // The second step's tool call on a.go inside the project is the one place where the project
  // appears, so a session without it could not be matched to the project.
  testing::WriteFile(logs / "transcript_full.jsonl",
                     R"({"step_index":0,"source":"USER_EXPLICIT","type":"USER_INPUT","created_at":"2026-01-01T00:00:00Z","content":"hello"})" "\n"
                     R"({"step_index":1,"type":"PLANNER_RESPONSE","created_at":"2026-01-01T00:00:01Z","content":"ok","tool_calls":[{"name":"view_file","args":{"AbsolutePath":")" +
                         project + "/a.go\"}}]}\n");
}

void WriteGemini(const fs::path& store, const std::string& project, const std::string& id) {
  auto hash = providers::geminicli::HashProjectPath(project);
  // A fatal assertion needs a function that returns void, and it leaves only this writer. The
  // calling test goes on, with no session written.
  ASSERT_TRUE(hash.ok());
  const fs::path chats = store / "tmp" / *hash / "chats";
  fs::create_directories(chats);
  // The name carries the first eight characters of the ID, as in
  // "session-2025-01-01T10-00-aaaaaaaa.json", and the full ID is in sessionId.
  testing::WriteFile(chats / ("session-2025-01-01T10-00-" + id.substr(0, 8) + ".json"),
                     R"({"sessionId":")" + id + R"(","startTime":"2025-01-01T10:00:00Z","lastUpdated":"2025-01-01T10:09:00Z",)"
                     R"("messages":[{"id":"u","timestamp":"2025-01-01T10:00:02Z","type":"user","content":"hello"},)"
                     R"({"id":"g","timestamp":"2025-01-01T10:00:03Z","type":"gemini","content":"ok"}]})");
}

void WriteDroid(const fs::path& store, const std::string& project, const std::string& id) {
  // The project is named by this folder and again by cwd in the session_start record.
  const fs::path dir = store / "sessions" / providers::droidcli::ProjectPathToSessionDirName(project);
  fs::create_directories(dir);
  // The session_start record has to be the first line, as it is the one that carries the session's
  // ID and project. The message's own ID, u1, is unrelated to it.
  testing::WriteFile(dir / (id + ".jsonl"),
                     R"({"type":"session_start","id":")" + id + R"(","cwd":")" + project + "\"}\n" +
                         R"({"type":"message","id":"u1","timestamp":"2025-05-01T10:00:00Z","message":{"role":"user","content":[{"type":"text","text":"hello"}]}})" "\n");
}

void WriteClaude(const fs::path& store, const std::string& project, const std::string& id) {
  // The store has one folder per project, named by the provider's encoding, with one file per
  // session in it.
  const fs::path dir = store / "projects" / providers::claudecode::EncodeProjectDirName(project);
  fs::create_directories(dir);
  // There is no header record: the message itself carries the session ID and the project, so a
  // single line makes a complete session.
  testing::WriteFile(dir / (id + ".jsonl"),
                     R"({"type":"user","sessionId":")" + id + R"(","cwd":")" + project +
                         R"(","uuid":"u1","timestamp":"2026-01-01T00:00:00Z","message":{"role":"user","content":"hello"}})" "\n");
}

// Cursor CLI keeps each chat in a SQLite store of its own: the tool built
// beside the tests commits messages to it the way the agent does.
void WriteCursor(const fs::path& store, const std::string& project, const std::string& id) {
  // The path holds the project only as a hash and the session only as a folder name. The message
  // committed below mentions neither.
  const fs::path dir = store / "chats" / providers::cursorcli::ProjectHash(project) / id;
  fs::create_directories(dir);
  // The tool gets the database path and then the message to commit. Its standard error goes into
  // the assertion's text, as that is the only trace of why it failed.
  auto r = testing::RunProcess({(testing::BinaryDir() / "vm_cursor_commit").string(), (dir / "store.db").string(),
                                R"({"role":"user","content":[{"type":"text","text":"hello"}]})"});
  ASSERT_EQ(r.status, 0) << r.err;
}

void WriteCodex(const fs::path& store, const std::string& project, const std::string& id) {
  // The folder is the current local day's, while the file name and the records keep a fixed date.
  // The project is found through cwd in the session_meta record, since no part of the path names
  // it.
  const fs::path day = store / "sessions" / testing::LocalDayPath();
  fs::create_directories(day);
  // The ID closes the file name and is repeated in the session_meta payload, and both must be the
  // same.
  testing::WriteFile(day / ("rollout-2026-01-01T00-00-00-" + id + ".jsonl"),
                     R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
                         R"(","timestamp":"2026-01-01T00:00:00.000Z","cwd":")" + project + "\"}}\n" +
                         R"({"timestamp":"2026-01-01T00:00:01.000Z","type":"event_msg","payload":{"type":"user_message","message":"hello"}})" "\n");
}

void WriteCopilot(const fs::path& store, const std::string& project, const std::string& id) {
  // Sessions of all projects lie side by side here, so the project is known only from the context
  // of the session.start event.
  const fs::path dir = store / "session-state" / id;
  fs::create_directories(dir);
  testing::WriteFile(dir / "events.jsonl",
                     R"({"type":"session.start","data":{"sessionId":")" + id +
                         R"(","copilotVersion":"1.0.34","startTime":"2026-04-23T17:08:08.893Z","context":{"cwd":")" + project +
                         R"("}},"id":"start-1","timestamp":"2026-04-23T17:08:08.908Z","parentId":null})" "\n"
                         R"({"type":"user.message","data":{"content":"hello","transformedContent":"hello"},"id":"u","timestamp":"2026-04-23T17:08:09.000Z","parentId":null})" "\n");
}

// OpenCode keeps its sessions in one SQLite database: the fake built beside
// the tests writes them the way the agent does, into the session its
// "--session" names, in the directory it runs in.
fs::path FakeOpenCode() { return testing::BinaryDir() / "src/pkg/providers/opencode/fakebin/opencode"; }

void WriteOpenCode(const fs::path& store, const std::string& project, const std::string& id) {
  // Going through env sets the variable for this one child and leaves the test's own environment
  // alone. The session belongs to the project because the fake is started there.
  auto r = testing::RunProcess({"env", "XDG_DATA_HOME=" + store.string(), FakeOpenCode().string(), "--session", id}, "",
                               project);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Both paths are ignored: the fake gets the script's own arguments through "$@", so it reads the
// session from the resume flag the kit placed, and it finds the store through the XDG_DATA_HOME it
// inherits. The run test therefore fails if either one does not arrive.
std::string OpenCodeWrites(const fs::path&, const fs::path&) { return "'" + FakeOpenCode().string() + "' \"$@\"\n"; }

// Gives the row a factory for provider type P. Each call of it builds a new object and hands it
// over as a pointer to the common interface.
template <typename P>
std::function<std::unique_ptr<spi::Provider>()> Make() {
  return [] { return std::make_unique<P>(); };
}

// Called while gtest registers the tests, before any test has made its temporary home, which is
// why the cases write "~/" and not a real path.
std::vector<AgentRow> Agents() {
  namespace p = providers;
  // Each block below has its own row variable, so that a field set for one agent cannot carry over
  // to the next.
  std::vector<AgentRow> rows;
  {
    AgentRow r;
    r.name = "Grok";
    r.program = "grok";
    r.trims_id = true;
    r.provider = Make<p::grokbuild::Provider>();
    r.agent = p::grokbuild::GrokAgent;
    // An option that is already there keeps its spelling and only its value changes: "-r old"
    // becomes "-r abc" and "--resume=old" becomes "--resume=abc". Without one, "--resume abc" goes
    // at the end.
    r.commands = {
        {"", "", "grok", {}},
        {"grok --model fast", "abc", "grok", {"--model", "fast", "--resume", "abc"}},
        {"grok -r old", "abc", "grok", {"-r", "abc"}},
        {"grok --resume=old", "abc", "grok", {"--resume=abc"}},
    };
    r.not_found_hint = "• Ensure `grok` is on your PATH";
    r.failure_message = "`grok --version` failed.\n\nError output:\nbroken\n\n";
    // A silent probe still counts as installed, but the version is reported as empty instead of
    // "unknown".
    r.silent_version = "";
    r.store_var = "GROK_HOME";
    r.write_session = WriteGrok;
    r.resume_args = std::string("--resume ") + kNewID;
    r.exit_text = "Grok Build exited with status 3";
    r.start_failure = "failed to start grok: ";
    rows.push_back(r);
  }
  {
    AgentRow r;
    r.name = "Qwen";
    r.program = "qwen";
    r.trims_id = true;
    r.provider = Make<p::qwencode::Provider>();
    r.agent = p::qwencode::QwenAgent;
    // The last case shows that without an ID the command's own arguments pass through and no
    // resume option is added.
    r.commands = {
        {"", "", "qwen", {}},
        {"qwen --example", "abc", "qwen", {"--example", "--resume", "abc"}},
        {"qwen -r old", "abc", "qwen", {"-r", "abc"}},
        {"qwen --example", "", "qwen", {"--example"}},
    };
    r.not_found_hint = "• Install Qwen Code with `npm install -g @qwen-code/qwen-code` or see ";
    r.failure_message = "`{} --version` failed.\n\nError output:\nbroken\n\n";
    // The message above is filled with the full path of the fake agent, not with "qwen".
    r.failure_names_resolved = true;
    r.store_var = "QWEN_HOME";
    r.write_session = WriteQwen;
    r.resume_args = std::string("--resume ") + kNewID;
    r.exit_text = "Qwen Code exited with status 3";
    r.start_failure = "failed to start qwen: ";
    rows.push_back(r);
  }
  {
    AgentRow r;
    r.name = "Muse";
    r.program = "muse";
    r.provider = Make<p::musecode::Provider>();
    r.agent = p::musecode::MuseAgent;
    // Resuming is a subcommand here, so its position matters. In "muse resume --x" the word after
    // "resume" is an option and not an old ID, so the new ID is put between the two, while in
    // "muse resume old" the old one is replaced.
    r.commands = {
        {"", "", "muse", {}},
        {"muse --fast", "abc", "muse", {"--fast", "resume", "abc"}},
        {"muse resume", "abc", "muse", {"resume", "abc"}},
        {"muse resume --x", "abc", "muse", {"resume", "abc", "--x"}},
        {"muse resume old", "abc", "muse", {"resume", "abc"}},
    };
    r.not_found_hint = "• Install Muse Code and ensure `muse` is on your PATH.\n";
    r.failure_message = "`muse --version` failed.\n\nError output:\nbroken\n\n";
    // The variable names the parent of the agent's folder, and WriteMuse adds the "muse" part
    // itself.
    r.store_var = "XDG_DATA_HOME";
    r.write_session = WriteMuse;
    r.resume_args = std::string("resume ") + kNewID;
    r.exit_text = "Muse Code exited with status 3";
    r.start_failure = "failed to start muse: ";
    rows.push_back(r);
  }
  {
    AgentRow r;
    r.name = "Pi";
    r.program = "pi";
    r.trims_id = true;
    r.provider = Make<p::piagent::Provider>();
    r.agent = p::piagent::PiAgent;
    // A command of blanks counts as none, and the ID loses its blanks. "--session-id --model m"
    // has an option without a value, so the ID is inserted there and "--model" is not taken for
    // it. An ID that has to be added goes before "--", because what follows that is no longer read
    // as options.
    r.commands = {
        {"", "", "pi", {}},
        {"  ", " abc ", "pi", {"--session-id", "abc"}},
        {"'/opt/my pi' --model x", "abc", "/opt/my pi", {"--model", "x", "--session-id", "abc"}},
        {"pi --session-id=old", "new", "pi", {"--session-id=new"}},
        {"pi --session-id --model m", "new", "pi", {"--session-id", "new", "--model", "m"}},
        {"pi -- extra", "id", "pi", {"--session-id", "id", "--", "extra"}},
        {"~/bin/pi", "", "~/bin/pi", {}},
    };
    r.not_found_hint = "• Re-run `vellumark check pi` after installation.\n";
    // Ends in a full stop, so CheckStates compares the whole text. Both places of "{}" become
    // "pi", as this row does not name the resolved path.
    r.failure_message =
        "`{} --version` failed.\n\nError output:\nbroken\n\nRun `{} --version` manually to diagnose, then retry.";
    // Replaces the usual "chmod +x pi" that the check on execute permission would look for.
    r.permission_hint = "Verify execute permissions for the binary in: pi\n";
    r.version_from_stderr = true;
    r.probe_keeps_args = true;
    r.store_var = "PI_CODING_AGENT_DIR";
    r.write_session = WritePi;
    r.resume_args = std::string("--session-id ") + kNewID;
    r.exit_text = "Pi exited with status 3";
    // Makes UnsafeResumeIDStartsNothing also try an ID of three blanks, which trimming would leave
    // empty.
    r.blank_id_error = "pi: resume session id is empty after trimming whitespace";
    r.start_failure = "pi execution failed: failed to start pi: ";
    rows.push_back(r);
  }
  {
    AgentRow r;
    r.name = "DeepSeek";
    r.program = "deepseek";
    r.provider = Make<p::deepseektui::Provider>();
    r.agent = p::deepseektui::DeepSeekAgent;
    // The new ID takes the old one's place without moving it, so "-x" stays behind it, and the
    // "-r=" form is kept.
    r.commands = {
        {"", "id1", "deepseek", {"--resume", "id1"}},
        {"deepseek --resume old -x", "id1", "deepseek", {"--resume", "id1", "-x"}},
        {"deepseek -r=old", "id1", "deepseek", {"-r=id1"}},
    };
    r.not_found_hint = "Install DeepSeek TUI";
    r.failure_message =
        "`{} --version` failed.\n\nError output:\nbroken\n\nRun `{} --version` manually to diagnose, then retry.";
    r.missing_custom_expanded = true;
    // No store variable is set for this agent, so the run test works in the home folder and does
    // not look for a recorded variable.
    r.default_store = ".deepseek";
    r.write_session = WriteDeepSeek;
    r.resume_args = std::string("--resume ") + kNewID;
    // start_failure stays empty in this row, so a command that cannot be started is expected to
    // give the bare "fork/exec" text.
    r.exit_text = "deepseek execution failed: DeepSeek TUI exited with status 3";
    rows.push_back(r);
  }
  {
    AgentRow r;
    r.name = "Antigravity";
    r.program = "agy";
    r.provider = Make<p::antigravitycli::Provider>();
    r.agent = p::antigravitycli::AntigravityAgent;
    // The old ID is replaced in place, and the part from "--" onward is left alone.
    r.commands = {
        {"", "c1", "agy", {"--conversation", "c1"}},
        {"agy --conversation old -- x", "c1", "agy", {"--conversation", "c1", "--", "x"}},
    };
    r.not_found_hint = "• Install the Antigravity CLI and ensure `agy` is on your PATH.\n";
    r.failure_message =
        "`{} --version` failed.\n\nError output:\nbroken\n\nRun `{} --version` manually to diagnose, then retry.";
    // With this the probe is named by its full path in both places of the message above.
    r.failure_names_resolved = true;
    r.missing_custom_expanded = true;
    r.default_store = ".gemini/antigravity-cli";
    r.write_session = WriteAntigravity;
    r.resume_args = std::string("--conversation ") + kNewID;
    r.exit_text = "antigravity execution failed: Antigravity CLI exited with status 3";
    rows.push_back(r);
  }
  {
    AgentRow r;
    r.name = "Gemini";
    r.program = "gemini";
    r.provider = Make<p::geminicli::Provider>();
    r.agent = p::geminicli::GeminiAgent;
    // The quotes keep the blank inside "/my tools/gemini" as part of the program. The bare
    // "--resume" behind it has no value, so the ID is simply put after it, without a second
    // option.
    r.commands = {
        {"", "", "gemini", {}},
        {"   ", "abc", "gemini", {"--resume", "abc"}},
        {"/opt/gemini --yolo", "abc", "/opt/gemini", {"--yolo", "--resume", "abc"}},
        {"gemini -r old --yolo", "new-id", "gemini", {"-r", "new-id", "--yolo"}},
        {"'/my tools/gemini' --resume", "x1", "/my tools/gemini", {"--resume", "x1"}},
        {"gemini --yolo", "", "gemini", {"--yolo"}},
    };
    r.not_found_hint = "Gemini CLI could not be found.";
    // Ends in a newline and not in a full stop, so CheckStates takes it as the beginning of the
    // help text and allows more to follow.
    r.failure_message = "`gemini --version` failed.\n\nError output:\nbroken\n";
    r.silent_version = "";
    r.default_store = ".gemini";
    r.write_session = WriteGemini;
    r.resume_args = std::string("--resume ") + kNewID;
    r.exit_text = "Gemini CLI exited with status 3";
    r.start_failure = "failed to start gemini: ";
    rows.push_back(r);
  }
  {
    AgentRow r;
    r.name = "Droid";
    r.program = "droid";
    r.provider = Make<p::droidcli::Provider>();
    r.agent = p::droidcli::DroidAgent;
    // An existing "-r old" is filled with the new ID and "--auto" keeps its place behind it.
    // Without an ID the last case expects only the home folder to be put in.
    r.commands = {
        {"", "id1", "droid", {"--resume", "id1"}},
        {"droid -r old --auto", "id1", "droid", {"-r", "id1", "--auto"}},
        {"~/bin/droid --auto", "", "~/bin/droid", {"--auto"}},
    };
    r.not_found_hint = "• Install the Factory CLI and ensure `droid` is on your PATH.\n";
    // The program is written out instead of "{}", so this text is the same wherever the agent is
    // installed.
    r.failure_message =
        "`droid --version` failed.\n\nError output:\nbroken\n\nRun `droid --version` manually to diagnose, then retry.";
    r.silent_version = "";
    r.missing_custom_expanded = true;
    r.default_store = ".factory";
    r.write_session = WriteDroid;
    r.resume_args = std::string("--resume ") + kNewID;
    r.exit_text = "factory droid CLI execution failed: Factory Droid exited with status 3";
    rows.push_back(r);
  }
  {
    AgentRow r;
    r.name = "Cursor";
    r.program = "cursor-agent";
    r.trims_id = true;
    r.provider = Make<p::cursorcli::Provider>();
    r.agent = p::cursorcli::CursorAgent;
    // The blanks around " id1 " must be gone from the argument, as trims_id says for the run.
    r.commands = {
        {"", " id1 ", "cursor-agent", {"--resume", "id1"}},
        {"cursor-agent --resume old -p", "id1", "cursor-agent", {"--resume", "id1", "-p"}},
        {"~/bin/cursor-agent --x", "", "~/bin/cursor-agent", {"--x"}},
    };
    r.not_found_hint = "  🔍 Could not find Cursor CLI at: cursor-agent\n";
    r.failure_message = "  ⚠️  Error running 'cursor-agent --version'\n  📋 Error details: broken\n";
    // The general form does not fit this agent's wording, so the hanging probe needs its own
    // beginning. It is the first line of failure_message.
    r.failed_probe_start = "  ⚠️  Error running 'cursor-agent --version'\n";
    // Silence is a failure for this agent: the check must not succeed, and silent_version is not
    // used.
    r.silent_error = "no_output";
    r.missing_custom_expanded = true;
    r.missing_custom_line = "• Is cursor-agent installed at {}?\n";
    r.default_store = ".cursor";
    r.write_session = WriteCursor;
    r.resume_args = std::string("--resume ") + kNewID;
    r.exit_text = "cursor CLI execution failed: Cursor CLI exited with status 3";
    r.start_failure = "cursor CLI execution failed: failed to start cursor-agent: ";
    rows.push_back(r);
  }
  {
    AgentRow r;
    r.name = "Claude";
    const std::string kU = "0a1b2c3d-0000-4000-8000-00000000abcd";
    r.program = "claude";
    r.provider = Make<p::claudecode::Provider>();
    r.agent = p::claudecode::ProcessAgent;
    // With "--resume=old -r" both options get the new ID, each in its own form, so no old ID is
    // left behind. "~/bin/../claude" is expected as "~/claude", with the ".." resolved, and a lone
    // "~" is not expanded.
    r.commands = {
        {"", "", "claude", {}},
        {"", kU, "claude", {"--resume", kU}},
        {"claude --model opus", kU, "claude", {"--model", "opus", "--resume", kU}},
        {"claude -r old", kU, "claude", {"-r", kU}},
        {"claude --resume=old -r", kU, "claude", {"--resume=" + kU, "-r", kU}},
        {"claude -- extra", kU, "claude", {"--resume", kU, "--", "extra"}},
        {"~/bin/claude --verbose", "", "~/bin/claude", {"--verbose"}},
        {"~/bin/../claude", "", "~/claude", {}},
        {"~", "", "~", {}},
        {"'/opt/my claude/claude' -p", "", "/opt/my claude/claude", {"-p"}},
        {"   ", "", "claude", {}},
    };
    // The probe differs from the other agents', which is why the two texts below name 'claude -v'.
    r.version_flag = "-v";
    r.answer = "2.0.1 (Claude Code)";
    // The whole line is the version, nothing is cut from it.
    r.version = "2.0.1 (Claude Code)";
    r.not_found_hint = "  🔍 Could not find Claude Code at: claude\n";
    r.missing_custom_expanded = true;
    r.missing_custom_line = "• Is Claude Code installed at {}?\n";
    r.failure_message = "  ⚠️  Error running 'claude -v'\n  📋 Error details: broken\n";
    r.failed_probe_start = "  ⚠️  Error running 'claude -v'\n";
    r.silent_error = "unexpected_output";
    r.default_store = ".claude";
    r.write_session = WriteClaude;
    r.resume_args = std::string("--resume ") + kNewID;
    r.exit_text = "claude Code execution failed: Claude Code exited with status 3";
    r.start_failure = "claude Code execution failed: failed to start claude: ";
    rows.push_back(r);
  }
  {
    AgentRow r;
    r.name = "Codex";
    r.program = "codex";
    r.provider = Make<p::codexcli::Provider>();
    r.agent = p::codexcli::CodexAgent;
    // The subcommand follows the user's own options, as in "--model x resume id1". After an
    // existing "resume" a word is taken for the old ID and replaced, but "--flag" is kept and the
    // ID is put before it.
    r.commands = {
        {"", "", "codex", {}},
        {"   ", "id1", "codex", {"resume", "id1"}},
        {"codex --model x", "id1", "codex", {"--model", "x", "resume", "id1"}},
        {"codex resume old-id", "id1", "codex", {"resume", "id1"}},
        {"codex resume --flag", "id1", "codex", {"resume", "id1", "--flag"}},
        {"~/tools/codex --a 'b c'", "", "~/tools/codex", {"--a", "b c"}},
    };
    r.answer = "codex-cli 0.46.0";
    r.version = "codex-cli 0.46.0";
    r.not_found_hint = "  🔍 Could not find Codex CLI at: codex\n";
    r.missing_custom_expanded = true;
    r.missing_custom_line = "  🔍 Could not find Codex CLI at: {}\n";
    r.failure_message = "  ⚠️  Error running 'codex --version'\n  📋 Error details: broken\n";
    r.failed_probe_start = "  ⚠️  Error running 'codex --version'\n";
    r.silent_error = "no_output";
    r.store_var = "CODEX_HOME";
    r.write_session = WriteCodex;
    r.resume_args = std::string("resume ") + kNewID;
    r.exit_text = "codex CLI execution failed: Codex CLI exited with status 3";
    // The default command's search asks Homebrew and npm: neither knows it.
    r.helpers = {{"brew", "exit 1"}, {"npm", "exit 1"}};
    r.start_failure = "codex CLI execution failed: codex execution failed: ";
    rows.push_back(r);
  }
  {
    AgentRow r;
    r.name = "Copilot";
    r.program = "copilot";
    r.provider = Make<p::copilotcli::Provider>();
    r.agent = p::copilotcli::CopilotAgent;
    // An added option takes the "--resume=S" form, while a separate "--resume" or "-r" keeps its
    // form. In "-a -- --resume" the last word stands behind "--" and is no option, so a new one is
    // added before "--". Only "~/" means the home folder: "~" and "~other/copilot" stay as typed.
    r.commands = {
        {"", "", "copilot", {}},
        {"   ", "", "copilot", {}},
        {"copilot --model x", "S", "copilot", {"--model", "x", "--resume=S"}},
        {"copilot --resume", "S", "copilot", {"--resume", "S"}},
        {"copilot -r old --x", "S", "copilot", {"-r", "S", "--x"}},
        {"copilot --resume=old", "S", "copilot", {"--resume=S"}},
        {"copilot -a -- --resume", "S", "copilot", {"-a", "--resume=S", "--", "--resume"}},
        {"~/bin/copilot --flag 'two words'", "", "~/bin/copilot", {"--flag", "two words"}},
        {"~ x", "", "~", {"x"}},
        {"~other/copilot", "", "~other/copilot", {}},
    };
    // The check has to take the number out of the sentence: the words before it and the closing
    // full stop must not be in the version.
    r.answer = "GitHub Copilot CLI 1.0.34.";
    r.version = "1.0.34";
    r.not_found_hint = "• Install GitHub Copilot CLI and ensure `copilot` is on your PATH.\n";
    r.missing_custom_expanded = true;
    r.failure_message = "`{} --version` failed.\n\nError output:\nbroken\n\n";
    r.failure_names_resolved = true;
    r.probe_keeps_args = true;
    r.store_var = "COPILOT_HOME";
    r.write_session = WriteCopilot;
    r.resume_args = std::string("--resume=") + kNewID;
    r.exit_text = "Copilot CLI exited with status 3";
    rows.push_back(r);
  }
  {
    AgentRow r;
    r.name = "OpenCode";
    r.program = "opencode";
    r.provider = Make<p::opencode::Provider>();
    // The lambda captures nothing, so it converts to the plain function pointer that the field
    // holds.
    r.agent = []() -> const kit::TerminalAgent& {
      // The provider tells the kit how OpenCode runs; seen here as the kit sees it.
      struct OpenCode : p::opencode::Provider {
        using p::opencode::Provider::Terminal;
      };
      return OpenCode().Terminal();
    };
    r.commands = {
        {"", "", "opencode", {}},
        {"", "ses_new", "opencode", {"--session", "ses_new"}},
        {"opencode --session ses_old -m x", "ses_new", "opencode", {"--session", "ses_new", "-m", "x"}},
    };
    r.not_found_hint = "• Install OpenCode (https://opencode.ai) and ensure `opencode` is on your PATH.\n";
    r.failure_message = "`{} --version` failed.\n\nError output:\nbroken\n\n";
    // Only this row and Pi set this. The others treat a probe that prints only to standard error
    // like a silent one.
    r.version_from_stderr = true;
    r.probe_keeps_args = true;
    r.store_var = "XDG_DATA_HOME";
    // Still needed next to agent_writes, because the session that is in the store before the run
    // is made with it.
    r.write_session = WriteOpenCode;
    r.agent_writes = OpenCodeWrites;
    r.resume_args = std::string("--session ") + kNewID;
    r.exit_text = "OpenCode exited with status 3";
    r.start_failure = "failed to start opencode: ";
    rows.push_back(r);
  }
  return rows;
}

// A fake agent first on a temporary PATH; the bin folder holds what it
// records of its run.
struct FakeAgent {
  // The members are initialised in the order they are declared: the folder needs the environment,
  // and the program's path needs both the folder and the row.
  TestEnv env;
  // Not a copy, so the row must outlive this object. The tests pass gtest's parameter, which does.
  const AgentRow& row;
  fs::path bin = env.root() / "bin";
  fs::path program = bin / row.program;
  // The system folders stay on PATH because the scripts call tools such as cp, mkdir, touch and
  // sleep. The fake's folder comes first, so it wins over an agent installed there.
  explicit FakeAgent(const AgentRow& r) : row(r) {
    fs::create_directories(bin);
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
    for (const auto& [name, body] : row.helpers) testing::WriteScript(bin / name, "#!/bin/sh\n" + body + "\n");
  }
  // Puts a script in place of the one before, so a test can step through several states of one
  // agent. The body is shell code without the interpreter line.
  void Install(const std::string& body) { testing::WriteScript(program, "#!/bin/sh\n" + body + "\n"); }
};

// gtest finds this by the namespace of the row's type, so it has to stay in the same one. Without
// it a failing test would print the row as raw bytes.
void PrintTo(const AgentRow& row, std::ostream* os) { *os << row.name; }

class KitLaunch : public ::testing::TestWithParam<AgentRow> {};

// Only parses. The fake agent is here for its environment, whose home folder "~/" has to resolve
// to.
TEST_P(KitLaunch, CommandLines) {
  const AgentRow& row = GetParam();
  FakeAgent f(row);
  for (const auto& c : row.commands) {
    kit::AgentCommand got = kit::ParseRunCommand(row.agent(), c.custom, c.id);
    // Joining an empty name gives the home folder a closing slash, so that "~/" is replaced as a
    // whole. With the home /t/home, "~/bin/pi" is expected as "/t/home/bin/pi".
    EXPECT_EQ(got.program, Replace(c.program, "~/", (f.env.home() / "").string())) << c.custom;
    EXPECT_EQ(got.args, c.args) << c.custom << " / " << c.id;
  }
}

// What the check reports for each state of the installed agent.
TEST_P(KitLaunch, CheckStates) {
  // The blocks run in order on one program path, and each sets up its own state first. A new block
  // must do the same, since the script of the block before it is still there.
  const AgentRow& row = GetParam();
  FakeAgent f(row);
  const std::string resolved = f.program.string();
  // How a failed probe is named in the help text.
  const std::string probe = row.failure_names_resolved ? resolved : row.program;
  {
    SCOPED_TRACE("missing");
    // PATH is pointed at a folder that does not exist, so a real agent in the system folders
    // cannot be found either.
    f.env.SetEnv("PATH", (f.env.root() / "none").string());
    auto r = row.Check("", {});
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ErrorType, "not_found");
    EXPECT_NE(r.ErrorMessage.find(row.not_found_hint), std::string::npos) << r.ErrorMessage;
    // The fake's folder is outside the home folder, so nothing is at this path.
    const std::string custom = "~/bin/" + row.program;
    r = row.Check(custom, {});
    EXPECT_EQ(r.ErrorType, "not_found");
    const std::string shown = row.missing_custom_expanded ? Replace(custom, "~/", (f.env.home() / "").string()) : custom;
    EXPECT_NE(r.ErrorMessage.find(Replace(row.missing_custom_line, "{}", shown)), std::string::npos) << r.ErrorMessage;
    // The blocks below need the fake to be found by its name again.
    f.env.SetEnv("PATH", f.bin.string() + ":/usr/bin:/bin");
  }
  {
    SCOPED_TRACE("fails");
    f.Install("echo broken >&2; exit 1");
    auto r = row.Check("", {});
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ErrorType, "unknown");
    // The location is known although the probe failed, because the program was found. Without
    // execute permission it stays empty, as checked further down.
    EXPECT_EQ(r.Location, resolved);
    const std::string want = Replace(row.failure_message, "{}", probe);
    // A text that ends in a full stop is complete and must match exactly, as in the Pi row.
    // Another one, such as Grok's with its two newlines at the end, is only the beginning. Each
    // row must set the message, as back() needs a text that is not empty.
    if (want.back() == '.') {
      EXPECT_EQ(r.ErrorMessage, want);
    } else {
      EXPECT_EQ(r.ErrorMessage.substr(0, want.size()), want) << r.ErrorMessage;
    }
  }
  {
    SCOPED_TRACE("answers");
    // The blanks inside the quotes and the newline from echo test that the version is trimmed. An
    // answer must not contain a single quote, which would end the shell string.
    f.Install("echo ' " + row.answer + " '");
    auto r = row.Check("", {});
    ASSERT_TRUE(r.Success) << r.ErrorMessage;
    EXPECT_EQ(r.Version, row.version);
    EXPECT_EQ(r.Location, resolved);
  }
  {
    SCOPED_TRACE("silent");
    f.Install("exit 0");
    auto r = row.Check("", {});
    // Fatal, because the next line reads the version or the error class depending on this result.
    ASSERT_EQ(r.Success, row.silent_error.empty()) << r.ErrorMessage;
    // Compares one pair or the other: "unknown" as the version for Qwen, an empty version for
    // Grok, "no_output" as the error class for Cursor.
    EXPECT_EQ(r.Success ? r.Version : r.ErrorType, r.Success ? row.silent_version : row.silent_error);
  }
  {
    SCOPED_TRACE("answers on standard error");
    // The probe succeeds here too, so the text on standard error is not a failure message. It is
    // either the version or ignored.
    f.Install("echo 0.9.1 >&2");
    auto r = row.Check("", {});
    if (row.version_from_stderr) {
      ASSERT_TRUE(r.Success) << r.ErrorMessage;
      EXPECT_EQ(r.Version, "0.9.1");
    } else {
      ASSERT_EQ(r.Success, row.silent_error.empty()) << r.ErrorMessage;
      EXPECT_EQ(r.Success ? r.Version : r.ErrorType, r.Success ? row.silent_version : row.silent_error);
    }
  }
  {
    SCOPED_TRACE("custom command");
    // The script records its arguments in a file beside itself and only then answers, so one probe
    // shows both how it was called and what was made of the answer.
    f.Install("echo \"$@\" > \"$(dirname \"$0\")/args\"; echo '" + row.answer + "'");
    // The path is quoted so that a blank in the temporary folder's name would not split it.
    auto r = row.Check("'" + resolved + "' --profile x", {});
    ASSERT_TRUE(r.Success) << r.ErrorMessage;
    EXPECT_EQ(r.Version, row.version);
    // Pi is expected to record "--profile x --version", Claude only "-v" and Grok only
    // "--version".
    EXPECT_EQ(testing::ReadFile(f.bin / "args"), (row.probe_keeps_args ? "--profile x " : "") + row.version_flag + "\n");
  }
  {
    SCOPED_TRACE("not executable");
    fs::remove(f.program);
    testing::WriteFile(f.program, "#!/bin/sh\n");
    // These permissions replace the file's own, so no execute bit is left for the owner, the group
    // or others.
    fs::permissions(f.program, fs::perms::owner_read | fs::perms::owner_write);
    auto r = row.Check("", {});
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ErrorType, "permission_denied") << r.ErrorMessage;
    EXPECT_EQ(r.Location, "");
    const std::string hint = row.permission_hint.empty() ? "chmod +x " + row.program : row.permission_hint;
    EXPECT_NE(r.ErrorMessage.find(hint), std::string::npos) << r.ErrorMessage;
  }
  {
    // A probe that never answers is ended by the time limit.
    SCOPED_TRACE("hangs");
    // With exec the shell becomes the sleep, so ending the probe ends the sleep as well. Otherwise
    // a child could live on and hold the output open.
    f.Install("exec sleep 30");
    kit::ProbeOptions quick;
    // Far shorter than the 30 seconds of the sleep, so only the limit can end this probe early.
    quick.Timeout = std::chrono::milliseconds(200);
    auto r = row.Check("", quick);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ErrorType, "unknown");
    EXPECT_EQ(r.Location, resolved);
    // Searching backward from position 0 can match only there, so this tests the beginning. What
    // follows it is left open, because it depends on how the probe was ended.
    EXPECT_EQ(r.ErrorMessage.rfind(Replace(row.failed_probe_start, "{}", probe), 0), 0u) << r.ErrorMessage;
  }
}

// Runs the test in the project directory, where relative store variables
// resolve, and goes back afterwards.
struct InProject {
  // Set before the constructor's body changes the folder. The current folder belongs to the whole
  // process, so two of these must not overlap in different threads.
  fs::path was = fs::current_path();
  explicit InProject(const fs::path& project) { fs::current_path(project); }
  ~InProject() { fs::current_path(was); }
};

// The agent runs in the project with the resume ID in its arguments and the
// store variable made absolute; what it wrote during the run is delivered
// (also after its exit) and what the store held before is not; its exit
// status is the run's error.
TEST_P(KitLaunch, RunDeliversWhatTheAgentWroteAndPassesItsExitStatus) {
  const AgentRow& row = GetParam();
  FakeAgent f(row);
  // The path without symbolic links, because it is compared with what pwd prints in the agent and
  // is also built into the store's folder names.
  const std::string project = fs::canonical(f.env.project()).string();
  // Declared after the fake agent and so destroyed before it: the process has left the project
  // folder when the test environment is taken down.
  InProject in(f.env.project());
  fs::path store = f.env.home() / row.default_store;
  if (!row.store_var.empty()) {
    // A relative value on purpose. The agent must see it made absolute, which the recorded
    // variable shows at the end.
    f.env.SetEnv(row.store_var, "relstore");
    store = f.env.project() / "relstore";
  }
  // Has to come before the run: this session is the one that must not be delivered.
  row.write_session(store, project, kOldID);
  // Unless the agent writes it itself, its session is made beforehand and
  // copied in by the agent.
  const fs::path staged = f.env.root() / "staged";
  if (!row.agent_writes) row.write_session(staged, project, kNewID);
  const fs::path rec = f.env.root() / "rec";
  fs::create_directories(rec);
  // The script records its arguments, folder and store variable first, then writes the session and
  // exits with 3. Copying "staged/." puts the folder's contents into the store, so the old session
  // stays beside the new one.
  f.Install("echo \"$@\" > '" + (rec / "args").string() + "'\n" +
            "pwd > '" + (rec / "dir").string() + "'\n" +
            (row.store_var.empty() ? "" : "echo \"$" + row.store_var + "\" > '" + (rec / "env").string() + "'\n") +
            (row.agent_writes ? row.agent_writes(staged, store)
                              : "mkdir -p '" + store.string() + "'\n" + "cp -R '" + staged.string() + "/.' '" +
                                    store.string() + "/'\n") +
            "exit 3");
  testing::DeliveredSessions got;
  // For agents that trim, the ID goes in with a blank on each side, and the recorded arguments
  // below must show it without them.
  const std::string id = row.trims_id ? std::string(" ") + kNewID + " " : kNewID;
  core::Error err = row.provider()->ExecAgentAndWatch(project, "", id, false, got.Callback());
  ASSERT_TRUE(err);
  // Distinguishes an agent that ran and exited with a status from other failures of the run. The
  // assertions stop the test here, since the code is read through this pointer.
  const auto* exit = err.As<spi::AgentExitError>();
  ASSERT_NE(exit, nullptr) << err.Text();
  EXPECT_EQ(exit->Code, 3);
  EXPECT_EQ(err.Text(), row.exit_text);
  // At least once and not exactly once, as a watched session may be delivered again when it
  // changes or when the agent ends.
  EXPECT_GE(got.Count(kNewID), 1u);
  EXPECT_EQ(got.Count(kOldID), 0u);
  EXPECT_EQ(testing::ReadFile(rec / "args"), row.resume_args + "\n");
  EXPECT_EQ(testing::ReadFile(rec / "dir"), project + "\n");
  // Only rows with a store variable have the script write this file.
  if (!row.store_var.empty()) { EXPECT_EQ(testing::ReadFile(rec / "env"), store.string() + "\n"); }
}

// A custom command runs instead of the default program, with its own
// arguments; an agent killed by a signal, or a command that cannot be
// started, fails the run without an exit status.
TEST_P(KitLaunch, CustomCommandAndKilledAgent) {
  const AgentRow& row = GetParam();
  FakeAgent f(row);
  // The same program name in a folder that is not on PATH, so it can be reached only through the
  // path given in the command.
  const fs::path custom = f.env.root() / "custom" / row.program;
  const fs::path args = f.env.root() / "args";
  // The default program leaves a file if it runs, which tells the two programs apart.
  f.Install("touch '" + (f.env.root() / "default-ran").string() + "'");
  // The arguments are written before the shell kills itself with signal 9, so they can be read
  // although there is no normal exit.
  testing::WriteScript(custom, "#!/bin/sh\necho \"$@\" > '" + args.string() + "'\nkill -9 $$\n");
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    // Without this the second round could pass on the file left by the first.
    fs::remove(args);
    testing::DeliveredSessions got;
    core::Error err = row.provider()->ExecAgentAndWatch(f.env.project().string(), "'" + custom.string() + "' --flag", "",
                                                        false, watched ? got.Callback() : nullptr);
    ASSERT_TRUE(err);
    const auto* exit = err.As<spi::AgentExitError>();
    ASSERT_NE(exit, nullptr) << err.Text();
    // A killed agent still gives the exit error, with -1 where a status would be. The command that
    // cannot be started, below, gives no error of this kind.
    EXPECT_EQ(exit->Code, -1);
    EXPECT_EQ(testing::ReadFile(args), "--flag\n");
  }
  EXPECT_FALSE(fs::exists(f.env.root() / "default-ran"));
  // A command that cannot be started fails the run without an exit status.
  core::Error err = row.provider()->ExecAgentAndWatch(f.env.project().string(), "/nowhere/" + row.program, "", false,
                                                      nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<spi::AgentExitError>(), nullptr) << err.Text();
  // The prefix is the row's own and the rest is common: for Grok "failed to start grok: fork/exec
  // /nowhere/grok: no such file or directory".
  EXPECT_EQ(err.Text(), row.start_failure + "fork/exec /nowhere/" + row.program + ": no such file or directory");
  EXPECT_FALSE(fs::exists(f.env.root() / "default-ran"));
}

// A resume ID that could read as an option never reaches the agent: nothing
// starts, watched or not.
TEST_P(KitLaunch, UnsafeResumeIDStartsNothing) {
  const AgentRow& row = GetParam();
  FakeAgent f(row);
  const fs::path ran = f.env.root() / "ran";
  f.Install("touch '" + ran.string() + "'");
  // An empty second value means that any error will do, as long as it is not an exit error and the
  // agent did not run.
  std::vector<std::pair<std::string, std::string>> refused = {{"-rf", ""}, {"--evil", ""}};
  if (!row.blank_id_error.empty()) refused.push_back({"   ", row.blank_id_error});
  for (const auto& [id, want] : refused) {
    for (bool watched : {false, true}) {
      SCOPED_TRACE(id + (watched ? " watched" : ""));
      testing::DeliveredSessions got;
      core::Error err =
          row.provider()->ExecAgentAndWatch(f.env.project().string(), "", id, false, watched ? got.Callback() : nullptr);
      ASSERT_TRUE(err);
      // An exit error would mean that the agent had been started.
      EXPECT_EQ(err.As<spi::AgentExitError>(), nullptr) << err.Text();
      if (!want.empty()) { EXPECT_EQ(err.Text(), want); }
      // The file is not removed between rounds, since a single start in any of them is already a
      // failure.
      EXPECT_FALSE(fs::exists(ran));
    }
  }
}

// Uses the row's name in place of an index, so one agent's test can be picked by a filter such as
// Agents/KitLaunch.CheckStates/Pi.
INSTANTIATE_TEST_SUITE_P(Agents, KitLaunch, ::testing::ValuesIn(Agents()),
                         [](const ::testing::TestParamInfo<AgentRow>& info) { return info.param.name; });

}  // namespace
}  // namespace vellumark
