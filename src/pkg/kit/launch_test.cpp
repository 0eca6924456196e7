/*
 * These tests check the launch helpers in two ways: tables for the text functions, and real child
 * processes for lookup, running and install checks. The fake agents are small shell scripts
 * written under a TestEnv root, found through a PATH the test sets or by full path, and judged by
 * exit status, captured output or a record file. PATH, the current directory, the signal mask and
 * descriptor 1 belong to the process or thread, not to one test. A test that changes the
 * directory, mask or descriptor saves the old one first and puts it back as soon as the call under
 * test is over.
 */
#include "pkg/kit/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/analytics/analytics.h"
#include "pkg/analytics/eventsink_test.h"
#include "pkg/core/context.h"
#include "pkg/encoding/json.h"
#include "pkg/log/capture.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

using namespace vellumark::spi;

namespace fs = std::filesystem;
using vellumark::testing::ReadFile;
using vellumark::testing::TestEnv;
using vellumark::testing::WriteFile;
using vellumark::testing::WriteScript;
using Words = std::vector<std::string>;

TEST(SplitCommandLineTest, Table) {
  struct Case {
    std::string in;
    Words want;
  } cases[] = {
      {"claude  --model \"opus 4\" it\\'s", {"claude", "--model", "opus 4", "it's"}},
      {"a\"b c\"d", {"ab cd"}},
      {"'a\\'b'", {"a'b"}},
      {"\"\"", {}},
      {"x\\", {"x"}},
      {"", {}},
      {" \t\n ", {}},
      {"a\rb", {"a\rb"}},
      {"one\ttwo\nthree", {"one", "two", "three"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"\"unclosed quote", {"unclosed quote"}},
      {"a\\ b", {"a b"}},
      {"x \"\" y", {"x", "y"}},
      {"caf\xc3\xa9 \xff", {"caf\xc3\xa9", "\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.in), c.want) << c.in;
}

// What follows the marker decides between replacing and inserting. The word old is taken for an
// earlier ID and replaced, but --last starts with a dash and a blank word holds no ID, so both
// stay and move one place to the right. Without the marker, the marker and the ID are added at the
// end.
TEST(EnsureResumeArgsTest, Table) {
  struct Case {
    Words args;
    std::string id;
    Words want;
  } cases[] = {
      {{"codex", "resume"}, "42", {"codex", "resume", "42"}},
      {{"codex", "resume", "old"}, "42", {"codex", "resume", "42"}},
      {{"codex", "resume", "--last"}, "42", {"codex", "resume", "42", "--last"}},
      {{"codex", "resume", "  "}, "42", {"codex", "resume", "42", "  "}},
      {{"codex"}, "42", {"codex", "resume", "42"}},
      {{"codex", "resume"}, "", {"codex", "resume"}},
      // An ID that could be read as an option is never passed on.
      {{"codex", "resume"}, "--yolo", {"codex", "resume"}},
  };
  for (const auto& c : cases) EXPECT_EQ(EnsureResumeArgs(c.args, "resume", c.id), c.want);
}

// Here a word after a flag counts as its value unless it looks like an option. So -r followed by
// an empty word has that word replaced, while -r followed by --verbose gets the ID put between
// them. With -r a --resume both flags receive the ID, so no older value is left to contradict it.
// In the row -- -r the second word is an operand, not a flag, and the insertion goes in front of
// the --.
TEST(EnsureResumeFlagArgsTest, Table) {
  const Words flags = {"--resume", "-r"};
  struct Case {
    Words args;
    Words want;
  } cases[] = {
      {{"-r"}, {"-r", "42"}},
      {{"--resume=old"}, {"--resume=42"}},
      {{"--model", "x", "--", "y"}, {"--model", "x", "--resume", "42", "--", "y"}},
      {{"-r", "--verbose"}, {"-r", "42", "--verbose"}},
      {{"-r", "a", "--resume"}, {"-r", "42", "--resume", "42"}},
      {{}, {"--resume", "42"}},
      {{"--model", "opus"}, {"--model", "opus", "--resume", "42"}},
      {{"-r", ""}, {"-r", "42"}},
      {{"--", "-r"}, {"--resume", "42", "--", "-r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(EnsureResumeFlagArgs(c.args, "42", flags), c.want);
  EXPECT_EQ(EnsureResumeFlagArgs({"-r"}, "", flags), Words({"-r"}));
  // An empty flag list leaves nothing to match and no first flag to insert, so even a valid ID
  // changes nothing.
  EXPECT_EQ(EnsureResumeFlagArgs({"-r"}, "42", {}), Words({"-r"}));
  EXPECT_EQ(EnsureResumeFlagArgs({"-r"}, "../../etc", flags), Words({"-r"}));
  // Joined, the inserted flag carries the ID after "="; flags already given
  // are filled in as before.
  struct Joined {
    Words args;
    Words want;
  } joined[] = {
      {{"--model", "x"}, {"--model", "x", "--resume=42"}},
      {{"-a", "--", "--resume"}, {"-a", "--resume=42", "--", "--resume"}},
      {{"-r", "old", "--x"}, {"-r", "42", "--x"}},
      {{"--resume=old"}, {"--resume=42"}},
  };
  // Joining affects only a flag that has to be inserted: -r old still becomes the two words -r 42,
  // and --resume=old keeps its equals sign in either mode.
  for (const auto& c : joined) {
    EXPECT_EQ(EnsureResumeFlagArgs(c.args, "42", flags, ResumeFlagInsert::kJoined), c.want);
  }
  // A leading dash is refused in joined form too, although --resume=-x would be a single word. The
  // ID is checked before the form is considered.
  EXPECT_EQ(EnsureResumeFlagArgs({"-a"}, "-x", flags, ResumeFlagInsert::kJoined), Words({"-a"}));
}

// The accepted IDs sit just inside the limits: 255 characters pass and 256 fail, and .a passes
// because only the lone dot and a double dot anywhere are refused, not a leading dot.
TEST(ValidateSessionIDTest, Table) {
  for (std::string ok : {std::string("3f2a9c1e-0b7d-4e8a-9c1f-5d6e7f8a9b0c"), std::string("3F2A9C1E-0B7D-4E8A-9C1F-5D6E7F8A9B0C"),
                         std::string("ses_01HX"), std::string("bc-123.4"), std::string("a:b@c+d"), std::string(".a"),
                         std::string(255, 'a')}) {
    EXPECT_FALSE(ValidateSessionID(ok)) << ok;
  }
  // The ID with the zero byte is built with an explicit length of 3. From a plain C string it
  // would end at that byte and become a, which is valid, and the row would test nothing.
  for (std::string bad : {std::string(""), std::string("-x"), std::string("a/b"), std::string("a\\b"),
                          std::string(".."), std::string("a..b"), std::string("a b"), std::string("a\0b", 3),
                          std::string(256, 'a'), std::string(".")}) {
    core::Error e = ValidateSessionID(bad);
    ASSERT_TRUE(e) << bad;
    // A refusal carries the ValidationError detail, so a caller can tell a bad ID from other
    // errors without reading the text.
    EXPECT_NE(e.As<core::ValidationError>(), nullptr);
  }
}

// Each error is classified twice, once as a lookup failure and once as a failed run. The columns
// differ only for missing files: once a program has been found and started, a "not found" no
// longer means that the agent is not installed. The last row has the wording of a missing file but
// no system error behind it and stays unknown, so the class comes from the error's identity and
// not from its text.
TEST(ClassifyCheckErrorTest, Table) {
  // Wrapped the way the lookup does it, so the sentinel has to be recognised through the added
  // text.
  core::Error not_found = ErrExecNotFound().Wrap("exec: \"claude\"");
  struct Case {
    core::Error err;
    const char* check;
    const char* run;
  } cases[] = {
      {core::Error{}, "", ""},
      {not_found, "not_found", "unknown"},
      {NewOSError("stat", "/x", ENOENT).Wrap("wrapped"), "not_found", "unknown"},
      {NewOSError("", "", EACCES), "permission_denied", "permission_denied"},
      {NewOSError("open", "/x", EPERM), "permission_denied", "permission_denied"},
      {NewOSError("", "", EISDIR), "unknown", "unknown"},
      {core::Error::New("no such file or directory"), "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyCheckError(c.err), c.check) << c.err.Text();
    EXPECT_EQ(ClassifyCheckExecutionError(c.err), c.run) << c.err.Text();
  }
}

// One PATH of two directories is taken through a series of states, and each step relies on the
// files left by the one before, so the order of the blocks matters.
TEST(LookPathForCheckTest, PermissionNotFoundAndLaterEntries) {
  TestEnv env;
  fs::path a = env.root() / "a", b = env.root() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  env.SetEnv("PATH", a.string() + ":" + b.string());

  // Present but not executable: the check says permission, not "install it".
  WriteFile(a / "agent", "#!/bin/sh\n");
  // Leaves only read and write for the owner, so the file has no execute bit whatever mode it was
  // created with.
  fs::permissions(a / "agent", fs::perms::owner_read | fs::perms::owner_write);
  auto r = LookPathForCheck("agent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ClassifyCheckError(r.error()), "permission_denied");
  // The plain lookup only knows "not found".
  EXPECT_EQ(ClassifyCheckError(LookPath("agent").error()), "not_found");

  // An executable copy in a later entry wins in the standard lookup.
  WriteScript(b / "agent", "#!/bin/sh\n");
  r = LookPathForCheck("agent");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, (b / "agent").string());

  // With both copies gone, the earlier permission failure must not linger: the error is the plain
  // sentinel again, under the name that was asked for.
  fs::remove(a / "agent");
  fs::remove(b / "agent");
  r = LookPathForCheck("agent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "exec: \"agent\": executable file not found in $PATH");
  EXPECT_EQ(ClassifyCheckError(r.error()), "not_found");

  // A directory of that name is neither missing nor a permission problem.
  fs::create_directories(a / "agent");
  EXPECT_EQ(ClassifyCheckError(LookPathForCheck("agent").error()), "unknown");

  // A path with a directory part is tested directly.
  EXPECT_EQ(ClassifyCheckError(LookPathForCheck((a / "missing").string()).error()), "not_found");
  WriteScript(a / "direct", "#!/bin/sh\n");
  // A direct path is returned exactly as it was given.
  EXPECT_EQ(*LookPathForCheck((a / "direct").string()), (a / "direct").string());

  // An empty PATH entry means the current directory.
  env.SetEnv("PATH", ":" + b.string());
  fs::path old = fs::current_path();
  // The leading colon in PATH makes its first entry empty, and direct exists only in a, so the
  // lookup can succeed only from inside that directory. The result ./direct is relative and holds
  // only while this stays the current directory.
  fs::current_path(a);
  EXPECT_EQ(*LookPath("direct"), "./direct");
  fs::current_path(old);
  // No value removes PATH altogether. There are then no entries to search, and the current
  // directory is not tried in their place.
  env.SetEnv("PATH", std::nullopt);
  EXPECT_EQ(ClassifyCheckError(LookPathForCheck("direct").error()), "not_found");
}

TEST(AgentWorkingDirTest, Table) {
  TestEnv env;
  WriteFile(env.root() / "file", "");
  fs::path old = fs::current_path();
  // Standing in the root makes the relative name project point to a real directory, so the row
  // that expects the fallback shows that being relative is enough to be refused.
  fs::current_path(env.root());
  struct Case {
    std::string project;
    std::string want;
  } cases[] = {
      {env.project().string(), env.project().string()},
      {"project", "fallback"},  // relative, although it exists
      {"", "fallback"},
      {(env.root() / "missing").string(), "fallback"},
      {(env.root() / "file").string(), "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentWorkingDir(c.project, "fallback"), c.want) << c.project;
  // The fallback is compared in canonical form because the root may be reached through a symbolic
  // link. The absolute project path on the next line comes back as written.
  EXPECT_EQ(RunningAgentDir("project"), *GetCanonicalPath(env.root().string()));
  EXPECT_EQ(RunningAgentDir(env.project().string()), env.project().string());
  fs::current_path(old);
}

// A fake agent that records its arguments, working directory and
// environment, then exits with the status in FAKE_EXIT.
void WriteRecordingAgent(const fs::path& path, const fs::path& record) {
  // The braces send arguments, directory and environment through one redirection, which empties
  // the record first, so it describes the latest run only. The arg= and cwd= prefixes keep those
  // lines apart from the environment's NAME=value lines. The record path is placed between single
  // quotes in the script and so must not contain one.
  WriteScript(path, "#!/bin/sh\n"
                    "{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; printf 'cwd=%s\\n' \"$(pwd)\"; env; } > '" +
                        record.string() + "'\n"
                                          "exit ${FAKE_EXIT:-0}\n");
}

// Returns what follows the prefix on each matching line, in order and with duplicates kept, so
// comparing with a one-element list also proves that a variable was passed once. For the text a=1,
// b=2, a=3 on three lines and the prefix a= it gives 1 and 3. A last line without a newline counts
// as well.
std::vector<std::string> LinesWithPrefix(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Searching backwards from position 0 can match only at the start of the line, so PWD= does
    // not pick up OLDPWD=.
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

TEST(RunInProjectTest, RunsInProjectWithAbsoluteStoreVariables) {
  TestEnv env;
  fs::path bin = env.root() / "bin";
  fs::path record = env.root() / "record.txt";
  WriteRecordingAgent(bin / "codex", record);
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  // The blanks around the value are trimmed before it is made absolute, giving state/codex under
  // the root. The base is the launch directory and not the project, where the child will run;
  // passed on as it is, the value would point to another place there.
  env.SetEnv("CODEX_HOME", "  state/codex ");
  // A value beginning with a tilde is handed on untouched: it is neither expanded nor joined to
  // the launch directory.
  env.SetEnv("TILDE_HOME", "~/codex");
  env.SetEnv("ABS_HOME", "/opt/codex");
  env.SetEnv("EMPTY_HOME", "");
  fs::path old = fs::current_path();
  fs::current_path(env.root());

  Command cmd("codex", {"resume", "with space"});
  RunInProject(cmd, env.project().string(), {"CODEX_HOME", "TILDE_HOME", "ABS_HOME", "EMPTY_HOME", "UNSET_HOME"});
  core::Error err = cmd.Run();
  // Put back before the assertion, which leaves the test at once when it fails and would otherwise
  // leave the later tests in this directory.
  fs::current_path(old);
  ASSERT_FALSE(err) << err.Text();

  std::string rec = ReadFile(record);
  EXPECT_EQ(LinesWithPrefix(rec, "arg="), Words({"resume", "with space"}));
  EXPECT_EQ(LinesWithPrefix(rec, "cwd="), Words({env.project().string()}));
  // PWD has to follow the new directory; the inherited value would still name the one the test was
  // started from.
  EXPECT_EQ(LinesWithPrefix(rec, "PWD="), Words({env.project().string()}));
  // Replaced, not appended: one entry each.
  EXPECT_EQ(LinesWithPrefix(rec, "CODEX_HOME="), Words({(env.root() / "state/codex").string()}));
  EXPECT_EQ(LinesWithPrefix(rec, "TILDE_HOME="), Words({"~/codex"}));
  EXPECT_EQ(LinesWithPrefix(rec, "ABS_HOME="), Words({"/opt/codex"}));
  // Naming a variable that is not set must not create an empty one in the child.
  EXPECT_EQ(LinesWithPrefix(rec, "UNSET_HOME="), Words({}));
  EXPECT_EQ(cmd.ExitCode(), 0);
}

// Covers the two ways of having no usable project: an empty path is normal and silent, while a
// path that was given but cannot be used is logged once with its value.
TEST(RunInProjectTest, UnusableProjectKeepsLaunchDirectory) {
  TestEnv env;
  vellumark::testing::RecordedLog rec;
  const char* kWarn = "RunInProject: not a local directory, running the agent in the launch directory";

  Command a("./relative/agent");
  RunInProject(a, "", {"CODEX_HOME"});
  EXPECT_EQ(a.Dir, "");
  EXPECT_EQ(a.Path, "./relative/agent");
  // Env stays without a value, so the child still takes the system's environment.
  EXPECT_FALSE(a.Env.has_value());
  EXPECT_TRUE(rec.Find(kWarn).empty());

  Command b("agent");
  RunInProject(b, "vscode-remote://ssh-remote+box/p", {});
  EXPECT_EQ(b.Dir, "");
  ASSERT_EQ(rec.Find(kWarn).size(), 1u);
  EXPECT_EQ(rec.Find(kWarn)[0].attrs[0].value, "vscode-remote://ssh-remote+box/p");

  // A relative program path with a directory part is made absolute; a bare
  // name is left for the PATH lookup at start.
  fs::path old = fs::current_path();
  // The relative program path is resolved here, against the root. Left relative, ./bin/agent would
  // be looked for inside the project once the child has moved there.
  fs::current_path(env.root());
  Command c("./bin/agent");
  RunInProject(c, env.project().string(), {});
  Command d("agent");
  RunInProject(d, env.project().string(), {});
  fs::current_path(old);
  EXPECT_EQ(c.Path, (env.root() / "bin/agent").string());
  EXPECT_EQ(d.Path, "agent");
}

TEST(CommandTest, ExitStatusSignalAndStartFailure) {
  TestEnv env;
  fs::path bin = env.root() / "bin";
  WriteScript(bin / "exits", "#!/bin/sh\nexit 3\n");
  WriteScript(bin / "killed", "#!/bin/sh\nkill -9 $$\n");
  // The system blocks interrupt signals in its threads; the child must not
  // inherit that, or it could never be interrupted.
  WriteScript(bin / "interrupted", "#!/bin/sh\nkill -INT $$\nsleep 1\nexit 0\n");
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");

  Command exits("exits");
  core::Error err = exits.Run();
  ASSERT_NE(err.As<ExitError>(), nullptr);
  EXPECT_EQ(err.Text(), "exit status 3");
  EXPECT_EQ(exits.ExitCode(), 3);

  Command killed("killed");
  err = killed.Run();
  ASSERT_NE(err.As<ExitError>(), nullptr);
  EXPECT_EQ(err.As<ExitError>()->Code, -1);
  EXPECT_EQ(err.Text(), "signal: killed");
  // The value -1 also stands for a child that has not ended, so the ExitError is what shows that a
  // signal was the cause.
  EXPECT_EQ(killed.ExitCode(), -1);

  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // A new process inherits the signal mask of the thread that starts it. With SIGINT still blocked
  // in the child, its kill would stay pending, the script would sleep for a second and exit with
  // 0, and the error expected below would be empty.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  Command interrupted("interrupted");
  err = interrupted.Run();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(err.Text(), "signal: interrupt");

  Command missing("no-such-agent-xyz");
  // The program is looked up when the child starts, so a missing one is reported by Start and
  // there is nothing to wait for.
  err = missing.Start();
  EXPECT_EQ(err.Text(), "exec: \"no-such-agent-xyz\": executable file not found in $PATH");
  EXPECT_EQ(ClassifyCheckError(err), "not_found");

  Command bad_dir("exits");
  // The program exists but its working directory does not. That failure, too, must come back from
  // Start and not later as an exit status of the child.
  bad_dir.Dir = (env.root() / "gone").string();
  EXPECT_TRUE(IsNotExist(bad_dir.Start()));
}

TEST(CommandTest, InheritsStandardStreams) {
  TestEnv env;
  fs::path out = env.root() / "stdout.txt";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Text still buffered by the test program would otherwise be written to the file at a later
  // flush and mix with the child's line.
  fflush(stdout);
  int saved = dup(1);
  dup2(fd, 1);
  close(fd);
  Command cmd("/bin/sh", {"-c", "echo from-child"});
  core::Error err = cmd.Run();
  // Restored before the assertions, so that their messages reach the real output.
  dup2(saved, 1);
  close(saved);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(out), "from-child\n");
}

TEST(CommandTest, EnvironmentIsReplacedNotDuplicated) {
  TestEnv env;
  env.SetEnv("VM_SAMPLE", "parent");
  Command cmd("/bin/sh", {"-c", "env"});
  // The first call fills Env from the current environment, which already holds the value parent,
  // and replaces that entry. It also makes Env hold a list, which the push_back below depends on.
  cmd.SetEnv("VM_SAMPLE", "first");
  cmd.SetEnv("VM_SAMPLE", "second");
  cmd.Env->push_back("VM_SAMPLE=last");  // a duplicate added by hand still yields one entry
  cmd.Stdout = Stdio::Capture;
  ASSERT_FALSE(cmd.Run());
  EXPECT_EQ(LinesWithPrefix(cmd.CapturedStdout(), "VM_SAMPLE="), Words({"last"}));
}

TEST(RunVersionProbeTest, CapturesStreamsAndEnforcesTimeLimit) {
  TestEnv env;
  fs::path bin = env.root() / "bin";
  WriteScript(bin / "talker", "#!/bin/sh\necho \"out $1\"\necho err >&2\nexit ${CODE:-0}\n");
  // Leaves a grandchild holding the output open, then hangs.
  WriteScript(bin / "hangs", "#!/bin/sh\nsleep 60 &\nsleep 60\n");

  ProbeResult ok = RunVersionProbe((bin / "talker").string(), {"-v"});
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.Stdout, "out -v\n");
  EXPECT_EQ(ok.Stderr, "err\n");

  // Set in the test's own environment: the probe has no setting for variables and passes the
  // inherited ones on, which is how the script gets its exit status.
  env.SetEnv("CODE", "7");
  ProbeResult failed = RunVersionProbe((bin / "talker").string(), {});
  EXPECT_EQ(failed.Err.Text(), "exit status 7");
  EXPECT_EQ(failed.Stderr, "err\n");

  ProbeOptions quick;
  quick.Timeout = std::chrono::milliseconds(200);
  // Killing the shell alone would not be enough. The background sleep holds the same output pipes,
  // so reading would go on for up to 60 seconds; ending the whole process group closes them.
  ProbeResult hung = RunVersionProbe((bin / "hangs").string(), {"--version"}, quick);
  ASSERT_TRUE(hung.Err);
  EXPECT_TRUE(hung.Err.Is(core::ErrDeadlineExceeded()));
  EXPECT_EQ(hung.Err.Text(), (bin / "hangs").string() + " timed out after 200ms");
  EXPECT_EQ(ClassifyCheckExecutionError(hung.Err), "unknown");

  // Closing its output does not let a probe run on past the limit.
  WriteScript(bin / "silent", "#!/bin/sh\nexec >/dev/null 2>&1\nsleep 60\n");
  // Both streams end at once here, so reading finishes long before the limit. The time limit must
  // therefore also cover the wait for the child's exit.
  ProbeResult silent = RunVersionProbe((bin / "silent").string(), {}, quick);
  EXPECT_TRUE(silent.Err.Is(core::ErrDeadlineExceeded()));
}

using analytics::testsink::EventSink;
using analytics::testsink::Prop;

TEST(RunInstallCheckTest, OutcomesAndAnalytics) {
  TestEnv env;
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  // The blanks around the text are deliberate: with no ParseVersion set, the version is the
  // trimmed output.
  WriteScript(bin / "good", "#!/bin/sh\necho ' 2.1.0 (Fake Agent) '\n");
  WriteScript(bin / "other", "#!/bin/sh\necho '2.1.0'\necho note >&2\n");
  WriteScript(bin / "broken", "#!/bin/sh\necho '  boom  ' >&2\nexit 1\n");
  WriteFile(bin / "locked", "#!/bin/sh\n");
  fs::permissions(bin / "locked", fs::perms::owner_read);

  InstallCheck check;
  check.ProviderID = "fake";
  check.VersionFlag = "-v";
  // Consulted only after exit status 0, so the broken agent keeps its class unknown although its
  // output lacks the marker too.
  check.Judge = [](const std::string& out, const std::string&) {
    return out.find("(Fake Agent)") == std::string::npos ? std::string("unexpected_output") : std::string();
  };
  // Joins both arguments with a bar, so the message column shows exactly which details were
  // passed. For other these are the untrimmed 2.1.0 with its newline, while the analytics event
  // carries the trimmed text.
  check.HelpText = [](const std::string& type, const std::string& details) { return type + "|" + details; };

  struct Case {
    std::string command;
    bool success;
    std::string version, location, type, message, event, error_message, stderr_prop;
  } cases[] = {
      {"good", true, "2.1.0 (Fake Agent)", (bin / "good").string(), "", "", "ext_check_install_success", "<absent>",
       "<absent>"},
      {"other", false, "", (bin / "other").string(), "unexpected_output", "unexpected_output|2.1.0\n",
       "ext_check_install_failed", "2.1.0", "note"},
      {"broken", false, "", (bin / "broken").string(), "unknown", "unknown|boom", "ext_check_install_failed",
       "exit status 1", "boom"},
      {"missing", false, "", "", "not_found", "not_found|", "ext_check_install_failed",
       "exec: \"missing\": executable file not found in $PATH", "<absent>"},
      {"locked", false, "", "", "permission_denied", "permission_denied|", "ext_check_install_failed",
       "exec: \"" + (bin / "locked").string() + "\": permission denied", "<absent>"},
  };
  for (const auto& c : cases) {
    // A new sink for each command, in place before the check runs, so the count of one event below
    // belongs to this command alone.
    EventSink sink;
    check.CommandPath = c.command;
    CheckResult r = RunInstallCheck(check);
    EXPECT_EQ(r.Success, c.success) << c.command;
    EXPECT_EQ(r.Version, c.version) << c.command;
    EXPECT_EQ(r.Location, c.location) << c.command;
    EXPECT_EQ(r.ErrorType, c.type) << c.command;
    EXPECT_EQ(r.ErrorMessage, c.message) << c.command;

    auto events = sink.Flush();
    ASSERT_EQ(events.size(), 1u) << c.command;
    EXPECT_EQ(events[0].Find("event")->AsString(), c.event);
    EXPECT_EQ(Prop(events[0], "provider"), "fake");
    EXPECT_EQ(Prop(events[0], "command_path"), c.command);
    // After a failed lookup this property is still sent, as an empty string. The stderr property
    // is left out in that case, since nothing ran.
    EXPECT_EQ(Prop(events[0], "resolved_path"), c.location);
    EXPECT_EQ(Prop(events[0], "version_flag"), "-v");
    EXPECT_EQ(Prop(events[0], "location"), "<absent>");
    EXPECT_EQ(Prop(events[0], "error_message"), c.error_message) << c.command;
    EXPECT_EQ(Prop(events[0], "stderr"), c.stderr_prop) << c.command;
    EXPECT_EQ(Prop(events[0], "version"), c.success ? c.version : "<absent>");
  }
}

// A check stopped with the screen that asked for it ends its probe (and
// what the probe started) and reports no failure: the agent did not fail.
TEST(RunInstallCheckTest, CancelledScopeEndsTheProbeAndReportsNothing) {
  TestEnv env;
  fs::path bin = env.root() / "bin";
  const fs::path started = env.root() / "started";
  // The process number is written only after the background sleep has been started, so a filled
  // file means that both processes exist when the cancellation comes.
  WriteScript(bin / "slow", "#!/bin/sh\nsleep 60 &\necho $$ > '" + started.string() + "'\nsleep 60\n");
  InstallCheck check;
  check.ProviderID = "fake";
  check.CommandPath = (bin / "slow").string();
  check.VersionFlag = "--version";

  EventSink sink;
  core::Context ctx = core::Context::Background().WithCancel();
  CheckResult r;
  bool cancelled_seen = false;
  std::thread checker([&] {
    // The scope applies to the thread that creates it, so it has to be made inside the checker and
    // not in the test's own thread.
    ProbeCancelScope scope(ctx);
    r = RunInstallCheck(check);
    // Asked while the scope is still alive; once it is gone, the thread no longer has this context
    // to look at.
    cancelled_seen = ProbesCancelled();
  });
  // The shell creates the file empty before echo writes to it, so its existence alone is not
  // enough. The wait is limited to 1000 rounds of 10 ms, about 10 seconds, well below the probe's
  // default limit of 30 seconds, so a time-out cannot be mistaken for the cancellation.
  for (int i = 0; i < 1000 && (!fs::exists(started) || ReadFile(started).empty()); ++i) usleep(10000);
  ASSERT_FALSE(ReadFile(started).empty()) << "the probe never started";
  ctx.Cancel();
  // The result and the flag are plain variables written by the other thread; they may be read only
  // after the join.
  checker.join();
  // Success stays false, since no version was confirmed. A caller must ask ProbesCancelled to tell
  // this from a real failure.
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(cancelled_seen);
  EXPECT_TRUE(sink.Flush().empty()) << "a stopped check is no install failure";
}

}  // namespace
}  // namespace vellumark::kit
