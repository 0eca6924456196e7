/*
 * Tests the turn helpers: what flattening keeps and drops, the errors of PrepareTurns, the
 * fallbacks for title and root, the time format and the file name rules. Msg, Tool and Session
 * build small schema values, so that a case states only what it is about. The larger groups are
 * tables whose loops attach the case name or the input to a failure. The day folder is compared as
 * a pattern, since its digits depend on the day of the run.
 */
#include "pkg/kit/turns.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

using namespace vellumark::spi;

using schema::ContentPart;
using schema::Message;
using schema::SessionData;
using schema::ToolInfo;

// The tool is optional: an empty content list with a tool gives the cases where the tool's text
// stands alone.
Message Msg(std::string role, std::vector<ContentPart> content, std::optional<ToolInfo> tool = std::nullopt) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Tool = std::move(tool);
  return m;
}

// Summary and Markdown stay optional so that cases can pass both an absent value and a blank one,
// which must have the same effect on the turn's text.
ToolInfo Tool(std::string name, std::optional<std::string> summary, std::optional<std::string> md) {
  ToolInfo t;
  t.Name = std::move(name);
  t.Type = "shell";
  t.Summary = std::move(summary);
  t.FormattedMarkdown = std::move(md);
  return t;
}

SessionData Session(std::vector<std::vector<Message>> exchanges) {
  SessionData s;
  s.SessionID = "src";
  s.WorkspaceRoot = "/w";
  // Engages the optional list; without it the push_back below would go through an empty optional.
  s.Exchanges.emplace();
  for (auto& msgs : exchanges) {
    schema::Exchange e;
    e.Messages = std::move(msgs);
    s.Exchanges->push_back(std::move(e));
  }
  return s;
}

TEST(Turns, FlattenSessionData) {
  testing::TestEnv env;
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string note;
    std::vector<Turn> want;
  };
  // The marker sits behind 5000 other bytes, so the case fails if only the beginning of a text is
  // searched.
  const std::string long_text = std::string(5000, 'a') + "<local-command-stdout>" + std::string(100, 'b');
  const Case cases[] = {
      {"slash command wrapper and interruption dropped",
       {Msg("user", {{"text", "<command-name>/clear</command-name>"}}),
        Msg("agent", {{"text", "[Request interrupted by user for tool use] and more"}}),
        Msg("user", {{"text", "hello"}})},
       "",
       {{"user", "hello"}}},
      {"marker anywhere drops the whole message", {Msg("agent", {{"text", long_text}})}, "note", {{"agent", "note"}}},
      {"text block marker", {Msg("user", {{"text", "x <TEXTBLOCK> y"}})}, "n", {{"agent", "n"}}},
      {"parts joined by a blank line in order, blanks left out, text untrimmed",
       {Msg("agent", {{"thinking", "think "}, {"text", " \n "}, {"text", "  answer"}})},
       "",
       {{"agent", "think \n\n  answer"}}},
      {"tool summary and markdown",
       {Msg("agent", {}, Tool("Bash", " Ran ls ", "```\nls\n```\n\n"))},
       "",
       {{"agent", "Ran ls\n\n```\nls\n```"}}},
      {"tool summary alone", {Msg("agent", {}, Tool("Bash", "Ran it\n", std::nullopt))}, "", {{"agent", "Ran it"}}},
      {"tool without summary or markdown", {Msg("agent", {}, Tool("Bash", std::nullopt, "  "))}, "", {{"agent", "Tool use: Bash"}}},
      {"text then tool", {Msg("agent", {{"text", "Doing it"}}, Tool("Read", std::nullopt, "body\n"))}, "",
       {{"agent", "Doing it\n\nbody"}}},
      {"other roles skipped, same roles kept separate",
       {Msg("system", {{"text", "sys"}}), Msg("user", {{"text", "a"}}), Msg("user", {{"text", "b"}})},
       "",
       {{"user", "a"}, {"user", "b"}}},
      {"blank note adds nothing", {Msg("user", {{"text", "q"}})}, " \t\n", {{"user", "q"}}},
      {"note trimmed and first", {Msg("user", {{"text", "q"}})}, "  Resumed from a Codex CLI session via Vellumark.\n",
       {{"agent", "Resumed from a Codex CLI session via Vellumark."}, {"user", "q"}}},
  };
  for (const auto& c : cases) {
    // All messages of a case go into a single exchange, in the order listed.
    SessionData s = Session({c.messages});
    EXPECT_EQ(FlattenSessionData(&s, c.note), c.want) << c.name;
  }
  // Flattening accepts a null session and returns the trimmed note alone, or nothing; turning null
  // into an error is left to PrepareTurns.
  EXPECT_EQ(FlattenSessionData(nullptr, " hi "), (std::vector<Turn>{{"agent", "hi"}}));
  EXPECT_TRUE(FlattenSessionData(nullptr, "").empty());
}

TEST(Turns, PrepareTurnsErrors) {
  testing::TestEnv env;
  auto none = PrepareTurns(nullptr, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "cannot reconstruct nil session data");

  // The only message holds a marker, so flattening leaves no turn. The same session is an error
  // without a note and gives one turn with it.
  SessionData synthetic = Session({{Msg("user", {{"text", "<command-message>init</command-message>"}})}});
  auto empty = PrepareTurns(&synthetic, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "session has no content to reconstruct");

  // Options are filled by position: the workspace root first, then the migration note.
  auto with_note = PrepareTurns(&synthetic, {"", "Resumed."});
  ASSERT_TRUE(with_note.ok());
  EXPECT_EQ(*with_note, (std::vector<Turn>{{"agent", "Resumed."}}));
}

TEST(Turns, TitlesRolesRootsAndTimes) {
  testing::TestEnv env;
  EXPECT_EQ(ResumedSessionTitle(nullptr), "Resumed session");
  // The run of spaces and the newline must each come out as one space in the title.
  SessionData titled = Session({{Msg("user", {{"text", "Fix   the\nlogin"}})}});
  EXPECT_EQ(ResumedSessionTitle(&titled), "Fix the login");
  // A message without content offers no text for a title, which makes the slug the next choice.
  SessionData slug_only = Session({{Msg("user", {})}});
  slug_only.Slug = "  my-slug ";
  EXPECT_EQ(ResumedSessionTitle(&slug_only), "my-slug");
  // A blank slug counts as none, so the fixed title is used.
  slug_only.Slug = "  ";
  EXPECT_EQ(ResumedSessionTitle(&slug_only), "Resumed session");

  EXPECT_EQ(ReconstructRole("user"), "user");
  EXPECT_EQ(ReconstructRole("agent"), "assistant");
  // Flattening drops "system" messages, but the role mapping must still give an answer for them.
  EXPECT_EQ(ReconstructRole("system"), "assistant");

  SessionData s;
  s.WorkspaceRoot = "/from/session";
  // Both roots are set here, which shows that the options win over the session.
  EXPECT_EQ(ResolveWorkspaceRoot({"/from/options", ""}, &s), "/from/options");
  EXPECT_EQ(ResolveWorkspaceRoot({}, &s), "/from/session");
  EXPECT_EQ(ResolveWorkspaceRoot({}, nullptr), "");

  using namespace std::chrono;
  // Sixty milliseconds show the zero padding, .060, and the whole second further down must still
  // print .000.
  encoding::SysTime t = sys_days(year{2025} / 1 / 2) + hours(3) + minutes(4) + seconds(5) + milliseconds(60);
  EXPECT_EQ(RFC3339Millis(t), "2025-01-02T03:04:05.060Z");
  EXPECT_EQ(RFC3339Millis(sys_days(year{2025} / 1 / 2)), "2025-01-02T00:00:00.000Z");
}

// The names a resume may hand a store: nothing that leaves the store passes,
// and the error quotes the name as given.
TEST(ResumedFileNames, PlainNamesFoldersAndDays) {
  // The name with a NUL is built with an explicit length of 3; from the bare literal the string
  // would end at the NUL and test the accepted name "a".
  struct {
    std::string name;
    bool plain;
  } plain[] = {
      {"s.jsonl", true},  {"..x", true},     {"", false},           {".", false},
      {"..", false},      {"a/b", false},    {"a\\b", false},       {std::string("a\0b", 3), false},
  };
  for (const auto& c : plain) {
    core::Error err = CheckPlainFileName(c.name);
    // An error converts to true when it holds a failure, so !err means the name was accepted.
    EXPECT_EQ(!err, c.plain) << c.name;
    if (err) {
      EXPECT_EQ(err.Text(), "invalid session file name " + encoding::Quote(c.name));
    }
  }
  // An empty session means the name does not fit: no slash, nothing before it, a deeper path, a
  // trailing slash or another leaf.
  struct {
    std::string_view name, session;
  } folders[] = {
      {"abc/store.db", "abc"}, {"store.db", ""},      {"/store.db", ""},
      {"a/b/store.db", ""},    {"abc/store.db/", ""}, {"abc/other.db", ""},
  };
  for (const auto& c : folders) EXPECT_EQ(SessionFolderOf(c.name, "store.db"), c.session) << c.name;
  // Filed under today's local date: four, two and two digits.
  std::string day = TodayFolderPath("/store", "s.jsonl");
  // Each digit becomes N, which checks the layout and zero padding on whatever day the test runs.
  // The cast is needed because isdigit is undefined for negative char values.
  std::replace_if(day.begin(), day.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }, 'N');
  EXPECT_EQ(day, "/store/NNNN/NN/NN/s.jsonl");
}

}  // namespace
}  // namespace vellumark::kit
