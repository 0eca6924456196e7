// The list command: creation-time order and format, the table and its
// terminal width, the JSON form, and the real binary over a Claude Code
// store (also on a pseudo-terminal of a chosen width).
#include "pkg/cmd/list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <sstream>

#include "pkg/encoding/json.h"
#include "pkg/sessionindex/reindex_testutil.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark::cmd {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// Checks only the sign of the comparison. The rows mix zone offsets, a fraction of a second and
// texts that are no time at all, so comparing the raw strings would fail several of them.
TEST(CompareCreatedAtOldestFirst, InstantsThenTextUnparsableLast) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Each kind of text is tried on either side, since a sort may pass the operands in either order.
  // An empty string counts as unparsable: it sorts after a real time, yet before "abc", where
  // plain text order decides.
  const Case cases[] = {
      {"2025-01-02T10:00:00Z", "2025-01-02T10:00:00Z", 0},
      {"2025-01-02T10:00:00Z", "2025-01-02T11:00:00+02:00", 1},  // the second is an hour earlier
      {"2025-01-02T10:00:00Z", "2025-01-02T12:00:00+02:00", -1},  // same instant: by text
      {"2025-01-02T10:00:00.500Z", "2025-01-02T10:00:00Z", 1},
      {"2025-01-02T10:00:00Z", "yesterday", -1},
      {"yesterday", "2025-01-02T10:00:00Z", 1},
      {"", "2025-01-02T10:00:00Z", 1},
      {"abc", "abd", -1},
      {"", "abc", -1},
  };
  for (const auto& c : cases) {
    int got = CompareCreatedAtOldestFirst(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because the function promises a sign and not a particular
    // number.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
  }
}

TEST(FormatCreatedAt, LocalTimeOrTheTextAsGiven) {
  TestEnv env;
  // The output is in local time, so the zone is pinned; otherwise the expected texts would depend
  // on the machine. With UTC, 14:30 at +02:00 must come out as 12:30.
  env.SetEnv("TZ", "UTC");
  EXPECT_EQ(FormatCreatedAt("2025-03-05T14:30:59Z"), "Mar 05, 2025 14:30");
  EXPECT_EQ(FormatCreatedAt("2025-03-05T14:30:00.123+02:00"), "Mar 05, 2025 12:30");
  EXPECT_EQ(FormatCreatedAt("not a time"), "not a time");
  EXPECT_EQ(FormatCreatedAt(""), "");
  // Half a second before 1970 is still in 1969.
  EXPECT_EQ(FormatCreatedAt("1969-12-31T23:59:59.5Z"), "Dec 31, 1969 23:59");
  // Changing the zone within one process must take effect on the next call. Tokyo is nine hours
  // ahead, so 23:59 on the last day of 2025 becomes 08:59 in 2026, which moves the day, month and
  // year together.
  env.SetEnv("TZ", "Asia/Tokyo");
  EXPECT_EQ(FormatCreatedAt("2025-12-31T23:59:00Z"), "Jan 01, 2026 08:59");
}

TEST(PrintSessionTable, ColumnsWidthsAndCutNames) {
  TestEnv env;
  env.SetEnv("TZ", "UTC");
  // At width 10 a longer name keeps 7 characters plus "...". The second name has to be cut by
  // characters, not bytes: its first 7 characters take 11 bytes. The third holds a window-title
  // and a colour sequence; it is 19 bytes raw but 4 once stripped, so getting "tidy" uncut shows
  // that stripping comes before measuring.
  std::vector<SessionMetadataWithProvider> rows = {
      {"0d6c5d8e-1b7e-4c1a-9a4e-8d1f2f7c3b11", "2025-03-05T14:30:00Z", "s", "abcdefghijk", "claude"},
      {"short", "later", "s", "ünïcödé-ñame", "codex"},
      {"x", "2025-03-05T14:30:00Z", "s", "\x1b]0;pwned\x07tidy\x1b[31m", "claude"},
  };
  std::ostringstream narrow;
  PrintSessionTable(narrow, rows, 80, true);
  // The fixed columns are 36, 12 and 17 wide with two spaces after each, 71 in total. "later" is
  // no time, so it appears as given, padded to the same 17 as a formatted date.
  const std::string header =
      "SESSION ID                            PROVIDER      CREATED            NAME\n"
      "------------------------------------  ------------  -----------------  ----------\n";
  EXPECT_EQ(narrow.str(),
            "\n" + header +
                "0d6c5d8e-1b7e-4c1a-9a4e-8d1f2f7c3b11  claude        Mar 05, 2025 14:30  abcdefg...\n"
                "short                                 codex         later              ünïcödé...\n"
                "x                                     claude        Mar 05, 2025 14:30  tidy\n"
                "\n");

  std::ostringstream wide;
  // With 129 columns for the name nothing is cut, but the rule under NAME stops at 20 dashes. The
  // row with control sequences is left out because this call does not sanitize.
  PrintSessionTable(wide, {rows[0], rows[1]}, 200, false);
  EXPECT_NE(wide.str().find("  --------------------\n"), std::string::npos);
  EXPECT_NE(wide.str().find("  abcdefghijk\n"), std::string::npos);
  EXPECT_NE(wide.str().find("  ünïcödé-ñame\n"), std::string::npos);

  std::ostringstream none;
  PrintSessionTable(none, {}, 80, true);
  // For no rows even the blank lines that frame the table are absent.
  EXPECT_EQ(none.str(), "");
  // The name gets what the 71 fixed columns leave: 200 - 71 = 129. For 80 that would be 9, and for
  // 20 it would be negative, so both are raised to the minimum of 10.
  EXPECT_EQ(NameWidth(80), 10);
  EXPECT_EQ(NameWidth(200), 129);
  EXPECT_EQ(NameWidth(20), 10);
}

TEST(SessionsJSON, KeysInOrderAndAnEmptyArray) {
  EXPECT_EQ(SessionsJSON({}), "[]\n");
  EXPECT_EQ(SessionsJSON({{"id1", "2025-01-01T00:00:00Z", "a-slug", "fix <b> & \"c\"", "claude"}}),
            "[\n"
            "  {\n"
            "    \"session_id\": \"id1\",\n"
            "    \"created_at\": \"2025-01-01T00:00:00Z\",\n"
            "    \"slug\": \"a-slug\",\n"
            "    \"name\": \"fix \\u003cb\\u003e \\u0026 \\\"c\\\"\",\n"
            "    \"provider\": \"claude\"\n"
            "  }\n"
            "]\n");
}

// ---- The real binary ----

testing::RunResult List(TestEnv& env, std::vector<std::string> args) {
  // The vector is taken by value, so the caller's arguments stay as they were and can be reused in
  // messages.
  args.insert(args.begin(), "list");
  return testing::RunCLI(env, args);
}

// Three sessions of the test's project, written out of creation order.
void WriteProjectSessions(TestEnv& env) {
  fs::path cfg = env.home() / ".claude";
  std::string here = env.project().string();
  // `n` selects the session's UUID, which is also the file name, and `minute` sets its place in
  // time. The folder name is derived from the project path, which is how the sessions come to
  // belong to this project.
  auto write = [&](int n, int minute, const std::string& prompt) {
    auto p = cfg / "projects" / sessionindex::testutil::ClaudeFolder(here) /
             (sessionindex::testutil::UUIDFor(n) + ".jsonl");
    fs::create_directories(p.parent_path());
    testing::WriteFile(p, sessionindex::testutil::ClaudeTranscript(sessionindex::testutil::UUIDFor(n), here,
                                                                  {prompt, "done"}, minute));
  };
  // The minutes 30, 10 and 50 make the oldest-first order 1, 2, 3, which differs from the order of
  // writing. The long prompt belongs to session 2, so it lands at index 1 of the listing, where
  // the terminal width test looks for a name to cut.
  write(2, 30, "second session about the quarterly report numbers");
  write(1, 10, "first session about the build");
  write(3, 50, "third session");
}

std::vector<std::pair<std::string, std::string>> IdsAndProviders(const std::string& json) {
  auto v = encoding::Parse(json);
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. The early return below
  // then yields an empty list.
  EXPECT_TRUE(v.ok()) << json;
  std::vector<std::pair<std::string, std::string>> out;
  if (!v.ok() || !v->IsArray()) return out;
  for (const auto& row : v->AsArray()) out.emplace_back(row.GetString("session_id"), row.GetString("provider"));
  return out;
}

TEST(ListCommand, ListsTheProjectsSessionsOldestFirst) {
  TestEnv env;
  WriteProjectSessions(env);
  using sessionindex::testutil::UUIDFor;
  // All providers, one named as an argument and one named by flag must give the same rows, since
  // only Claude Code has sessions here.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json"}, {"claude", "--json"}, {"--providers", "claude", "--json"}}) {
    auto r = List(env, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(IdsAndProviders(r.out), (std::vector<std::pair<std::string, std::string>>{
                                          {UUIDFor(1), "claude"}, {UUIDFor(2), "claude"}, {UUIDFor(3), "claude"}}));
  }
  // The provider ID as typed.
  auto caps = List(env, {"CLAUDE", "--json"});
  ASSERT_EQ(caps.status, 0) << caps.err;
  EXPECT_EQ(IdsAndProviders(caps.out)[0].second, "CLAUDE");

  auto alias = testing::RunCLI(env, {"ls", "--json"});
  ASSERT_EQ(alias.status, 0) << alias.err;
  EXPECT_EQ(alias.out, List(env, {"--json"}).out);

  // Not a terminal: 80 columns.
  auto plain = List(env, {});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // check.
  EXPECT_EQ(plain.out.rfind("\nSESSION ID", 0), 0u) << plain.out;
  EXPECT_NE(plain.out.find("  ----------\n"), std::string::npos);
  // The ID fills its column exactly, so just the two-space gap separates it from the provider.
  EXPECT_NE(plain.out.find(UUIDFor(1) + "  claude"), std::string::npos);
}

TEST(ListCommand, WithoutActivity) {
  TestEnv env;
  // The store exists but holds no project, so the provider has something to look at and still
  // finds nothing.
  fs::create_directories(env.home() / ".claude" / "projects");
  auto single = List(env, {"claude"});
  EXPECT_EQ(single.status, 0);
  // Neither JSON nor a table header may reach standard output; the explanation belongs on standard
  // error, and finding nothing still exits with 0.
  EXPECT_EQ(single.out.find('['), std::string::npos);
  EXPECT_EQ(single.out.find("SESSION ID"), std::string::npos);
  EXPECT_NE(single.err.find("No Claude Code project found"), std::string::npos) << single.err;
  // With --json, standard output is JSON whatever a provider explains, and
  // the explanation still reaches the user.
  for (const char* id : {"claude", "codex", "cursoride", "copilotide", "gemini"}) {
    auto single_json = List(env, {id, "--json"});
    EXPECT_EQ(single_json.status, 0) << id;
    EXPECT_EQ(single_json.out, "[]\n") << id;
  }
  EXPECT_NE(List(env, {"claude", "--json"}).err.find("No Claude Code project found"), std::string::npos);
  EXPECT_EQ(List(env, {"--providers", "claude", "--json"}).out, "[]\n");
  EXPECT_EQ(List(env, {"--providers", "claude,codex", "--json"}).out, "[]\n");

  auto all = List(env, {});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, "");
  EXPECT_NE(all.err.find("Warning: No coding agent activity found for this project directory."), std::string::npos)
      << all.err;
  EXPECT_NE(all.err.find("We checked for activity in '" + env.project().string() +
                         "' from the following agents:\n"),
            std::string::npos)
      << all.err;
  EXPECT_NE(all.err.find("\n- Claude Code\n"),
            std::string::npos)
      << all.err;
  EXPECT_NE(all.err.find("\nBut didn't find any activity.\n"), std::string::npos);
  auto all_json = List(env, {"--json"});
  EXPECT_EQ(all_json.out, "[]\n");
  // --silent removes the warning but must leave the JSON on standard output alone.
  auto silent = List(env, {"--json", "--silent"});
  EXPECT_EQ(silent.out, "[]\n");
  EXPECT_EQ(silent.err.find("No coding agent activity"), std::string::npos);
}

TEST(ListCommand, UnknownProviderShowsTheRegisteredOnes) {
  TestEnv env;
  auto r = List(env, {"nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Provider 'nope' is not a valid provider implementation\n\nThe registered providers are:\n", 0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("  - claude - Claude Code\n"), std::string::npos);
  EXPECT_NE(r.err.find("\nExample: vellumark list "), std::string::npos);
  // Naming a provider both as an argument and by flag is refused, even when the two agree.
  auto both = List(env, {"claude", "--providers", "claude"});
  EXPECT_EQ(both.status, 1);
}

// Runs `vellumark list` with standard output on a pseudo-terminal of the
// given width; returns what the terminal received (line feeds only).
std::string ListOnTerminal(TestEnv& env, unsigned short columns) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process itself.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  // ptsname may return a static buffer, so the name is copied before anything else can overwrite
  // it.
  std::string slave = ptsname(master);
  struct winsize ws {};
  ws.ws_row = 40;
  ws.ws_col = columns;
  // Set before the fork, so the child sees the width from its first query.
  EXPECT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  // Built before the fork, which leaves the child with little more than plain system calls to make
  // before exec.
  std::string bin = testing::VellumarkBinary().string();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int s = open(slave.c_str(), O_RDWR);
    int null = open("/dev/null", O_WRONLY);
    // Only standard output goes to the terminal. Standard error is discarded so that messages
    // cannot mix into the table being checked.
    dup2(s, 1);
    dup2(null, 2);
    // _exit skips the exit handlers and stdio buffers inherited from the test process. The status
    // 127 then fails the exit check in the parent.
    if (chdir(env.project().c_str()) != 0) _exit(127);
    execl(bin.c_str(), bin.c_str(), "--no-version-check", "list", nullptr);
    _exit(127);
  }
  std::string out;
  char buf[4096];
  // Reads to the end before waiting for the child. Waiting first could hang, as a child that fills
  // the terminal's buffer blocks until someone reads.
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    out.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::string clean;
  for (char c : out) {
    // The terminal turns each line feed into a carriage return and line feed; dropping the former
    // lets callers compare with plain "\n".
    if (c != '\r') clean.push_back(c);
  }
  return clean;
}

TEST(ListCommand, NameColumnFollowsTheTerminalWidth) {
  TestEnv env;
  WriteProjectSessions(env);
  auto json = List(env, {"--json"});
  auto v = encoding::Parse(json.out);
  ASSERT_TRUE(v.ok());
  std::string name = v->AsArray()[1].GetString("name");
  // The narrow case proves nothing unless the name is longer than its 10 columns.
  ASSERT_GT(name.size(), 10u) << name;

  std::string wide = ListOnTerminal(env, 200);
  EXPECT_NE(wide.find("  " + name + "\n"), std::string::npos) << wide;
  EXPECT_NE(wide.find("  --------------------\n"), std::string::npos);

  std::string narrow = ListOnTerminal(env, 80);
  // At 80 columns the name keeps 7 characters plus "...". substr counts bytes, which agrees with
  // characters only while the name is ASCII.
  EXPECT_NE(narrow.find("  " + name.substr(0, 7) + "...\n"), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("  ----------\n"), std::string::npos);
}

}  // namespace
}  // namespace vellumark::cmd
