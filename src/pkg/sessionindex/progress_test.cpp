// The reindex displays, drawn into a file standing in for standard error,
// in their terminal and plain forms, and the summary texts.
#include "pkg/sessionindex/progress.h"
#include "pkg/spi/scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "testing/testenv.h"

namespace vellumark::sessionindex {
namespace {

using namespace std::chrono_literals;

using Capture = testing::CapturedFile;

// The default tick of an hour keeps the ticker from firing within a test, so the output holds only
// what Begin and End draw themselves. Tests that need ticks pass a few milliseconds.
DisplayOptions Opts(std::FILE* f, int tty, std::chrono::milliseconds tick = 1h) {
  DisplayOptions o;
  o.out = f;
  o.tty = tty;
  o.tty_tick = tick;
  o.plain_tick = tick;
  return o;
}

TEST(ProgressBar, AlwaysFourteenCells) {
  struct Case {
    int64_t done, total;
    const char* want;
  };
  // Covers rounding down (1 of 3 is 14 / 3 = 4 cells), the cap when done exceeds total, and a
  // total of 0, which stays empty even with 5 done.
  const Case cases[] = {
      {0, 0, "▕░░░░░░░░░░░░░░▏"},  {7, 14, "▕███████░░░░░░░▏"}, {15, 14, "▕██████████████▏"},
      {1, 3, "▕████░░░░░░░░░░▏"},  {5, 0, "▕░░░░░░░░░░░░░░▏"},  {14, 14, "▕██████████████▏"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressBar(c.done, c.total), c.want) << c.done << "/" << c.total;
}

TEST(SummarizeCounts, ListsAgentsWithSessionsInTheGivenOrder) {
  std::vector<std::string> ids = {"claude", "codex", "gemini"};
  // The map sorts by key, so the order of the result has to come from the ID list; codex drops out
  // for its zero.
  EXPECT_EQ(SummarizeCounts(ids, {{"gemini", 2}, {"claude", 40}, {"codex", 0}}), "claude 40 · gemini 2");
  EXPECT_EQ(SummarizeCounts(ids, {}), "");
  EXPECT_EQ(SummarizeCounts({"a"}, {{"b", 3}}), "");
}

TEST(PrettyPath, HomePrefixIsATextPrefix) {
  testing::TestEnv env;
  env.SetEnv("HOME", "/home/dev");
  EXPECT_EQ(PrettyPath("/home/dev/.vellumark/sessions.db"), "~/.vellumark/sessions.db");
  // The comparison knows nothing of path components, so a sibling directory that starts with the
  // same letters is shortened too.
  EXPECT_EQ(PrettyPath("/home/devops/x.db"), "~ops/x.db");
  EXPECT_EQ(PrettyPath("/srv/x.db"), "/srv/x.db");
  // Without HOME the environment-only lookup yields nothing and the path stays whole.
  env.SetEnv("HOME", std::nullopt);
  EXPECT_EQ(PrettyPath("/home/dev/x.db"), "/home/dev/x.db");
}

TEST(PrintReindexSummary, ShortAndLongForms) {
  testing::TestEnv env;
  env.SetEnv("HOME", "/home/dev");
  struct Case {
    const char* name;
    SummaryFigures f;
    const char* want;
  };
  // The figures are path, seconds, indexed, unchanged, projects and unattributed, in that order. A
  // nonzero unchanged or unattributed count selects the longer wording of its own line, and
  // seconds round to one decimal, 12.36 to 12.4.
  const Case cases[] = {
      {"short",
       {"/home/dev/.vellumark/sessions.db", 2.04, 51, 0, 6, 0},
       "\n✓   Indexed 51 sessions into ~/.vellumark/sessions.db  (2.0s)\n\n"
       "      claude 40 · codex 3\n\n"
       "      6 projects\n\n"},
      {"long",
       {"/srv/s.db", 12.36, 5, 46, 2, 3},
       "\n✓   Indexed 5 sessions (46 unchanged) into /srv/s.db  (12.4s)\n\n"
       "      claude 40 · codex 3\n\n"
       "      2 projects  ·  3 unattributed sessions\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture out;
    PrintReindexSummary(out.f(), {"claude", "codex"}, {{"claude", 40}, {"codex", 3}}, c.f);
    EXPECT_EQ(out.Text(), c.want);
  }
}

TEST(ReindexProgress, FrameLinesPadIDsAndMarkFinishedAgents) {
  // The total of 0 keeps pi out of the display, so its Inc adds nothing: 30 + 3 + 1 = 34 done of
  // 40 + 3 + 8 = 51.
  Capture out;
  ReindexProgress p({"claude", "codex", "gemini", "pi"}, {{"claude", 40}, {"codex", 3}, {"gemini", 8}, {"pi", 0}},
                    Opts(out.f(), 1));
  for (int i = 0; i < 30; ++i) p.Inc("claude");
  for (int i = 0; i < 3; ++i) p.Inc("codex");
  p.Inc("gemini");
  p.Inc("pi");  // not listed: ignored
  // Eight calls leave six projects, since p1 repeats and "unknown" is not counted.
  for (const char* project : {"p1", "p2", "p1", "unknown", "p3", "p4", "p5", "p6"}) p.Observe(project);
  EXPECT_EQ(p.TotalDone(), 34);
  EXPECT_EQ(p.GrandTotal(), 51);
  EXPECT_EQ(p.ProjectCount(), 6);
  EXPECT_EQ(p.FrameLines(), (std::vector<std::string>{
                                "Indexing  34/51 · 6 projects",
                                "",
                                "  claude ▕██████████░░░░▏ 30/40",
                                "  codex  ▕██████████████▏ 3/3 ✓",
                                "  gemini ▕█░░░░░░░░░░░░░▏ 1/8",
                            }));
}

// Begin draws nothing for this display, so the frame from End is the first and has no cursor
// movement before it.
TEST(ReindexProgress, TerminalPassShorterThanATickDrawsOnlyTheFinalFrame) {
  Capture out;
  ReindexProgress p({"a"}, {{"a", 1}}, Opts(out.f(), 1));
  p.Begin();
  p.Inc("a");
  p.End();
  EXPECT_EQ(out.Text(),
            "\x1b[2KIndexing  1/1 · 0 projects\n"
            "\x1b[2K\n"
            "\x1b[2K  a ▕██████████████▏ 1/1 ✓\n");
}

TEST(ReindexProgress, TerminalFramesRedrawInPlace) {
  Capture out;
  ReindexProgress p({"a"}, {{"a", 2}}, Opts(out.f(), 1, 5ms));
  p.Begin();
  // Waiting for a frame before Inc guarantees that the first one shows 0/2.
  ASSERT_TRUE(testing::WaitUntil([&] { return !out.Text().empty(); })) << "no first frame";
  p.Inc("a");
  p.End();
  std::string text = out.Text();
  // Every frame after the first moves the cursor up over the three lines.
  std::string first = "\x1b[2KIndexing  0/2 · 0 projects\n\x1b[2K\n\x1b[2K  a ▕░░░░░░░░░░░░░░▏ 0/2\n";
  EXPECT_EQ(text.rfind(first, 0), 0u);
  // How many frames fall in between depends on timing, so only the start and the end of the output
  // are compared. The last frame has 1 * 14 / 2 = 7 filled cells.
  std::string last = "\x1b[3A\x1b[2KIndexing  1/2 · 0 projects\n\x1b[2K\n\x1b[2K  a ▕███████░░░░░░░▏ 1/2\n";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST(ReindexProgress, PlainFormPrintsCountsAndNothingAtTheEnd) {
  Capture out;
  ReindexProgress p({"a", "b"}, {{"a", 2}, {"b", 1}}, Opts(out.f(), 0, 5ms));
  // Counting before Begin makes every tick print the same line, so the check below holds for
  // whatever number of ticks occurred.
  p.Inc("a");
  p.Begin();
  ASSERT_TRUE(testing::WaitUntil([&] { return !out.Text().empty(); })) << "no first frame";
  p.End();
  std::string text = out.Text();
  EXPECT_EQ(text.rfind("indexed 1/3…\n", 0), 0u) << text;
  const std::string line = "indexed 1/3…\n";
  std::string again;
  // Rebuilds the text from whole copies of the line; a closing frame or a partial line would make
  // the two differ.
  for (size_t i = 0; i < text.size() / line.size(); ++i) again += line;
  EXPECT_EQ(text, again);
}

TEST(ScanProgress, PlainFormAnnouncesOnceThenReportsCounts) {
  Capture out;
  ScanProgress s({"claude", "codex"}, Opts(out.f(), 0, 5ms));
  s.Begin();
  // The lower-case word appears only in tick lines, as the announcement spells it "Scanning". The
  // wait therefore ends after a tick that still had no counts, which is why the first report shows
  // "…".
  ASSERT_TRUE(testing::WaitUntil([&] { return out.Text().find("scanning") != std::string::npos; })) << out.Text();
  spi::ScanReporter::Add(s.ReporterFor("codex"), 4);
  std::string before = out.Text();
  ASSERT_TRUE(testing::WaitUntil([&] { return out.Text().find("codex 4") != std::string::npos; })) << out.Text();
  s.End();
  EXPECT_EQ(before.rfind("\n🔍  Scanning agents…\n    scanning… …\n", 0), 0u) << before;
  EXPECT_NE(out.Text().find("    scanning… codex 4\n"), std::string::npos);
  EXPECT_EQ(s.ReporterFor("gemini"), nullptr);
}

TEST(ScanProgress, TerminalFormSpinsAndErasesItsLine) {
  Capture out;
  ScanProgress s({"claude", "codex"}, Opts(out.f(), 1));
  spi::ScanReporter::Add(s.ReporterFor("claude"), 12);
  spi::ScanReporter::Add(s.ReporterFor("codex"), 3);
  // FrameLine works before Begin, and with no tick yet the spinner is at its first glyph.
  EXPECT_EQ(s.FrameLine(), "🔍  Scanning agents…  ⠋  claude 12 · codex 3");
  s.Begin();
  s.End();
  // Begin writes the blank line and one frame; End moves up and clears that frame, leaving the
  // blank line in place.
  EXPECT_EQ(out.Text(), "\n\x1b[2K🔍  Scanning agents…  ⠋  claude 12 · codex 3\n\x1b[1A\x1b[2K");
}

TEST(IsTerminal, CharacterDevicesCount) {
  // The null device gives a character device without needing a real terminal, so the test also
  // runs where none is attached.
  std::FILE* null = std::fopen("/dev/null", "w");
  ASSERT_NE(null, nullptr);
  EXPECT_TRUE(IsTerminal(null));
  std::fclose(null);
  Capture regular;
  EXPECT_FALSE(IsTerminal(regular.f()));
}

}  // namespace
}  // namespace vellumark::sessionindex
