/*
 * Checks the banners byte by byte, and the help and version commands through string streams.
 * ParseBanner turns a banner back into coloured cells and StripANSI reduces it to visible text, so
 * that colours and figure can be checked apart. The command tests pass a RecordingSink in place of
 * the analytics call and compare both the output and the recorded events. Since the banner is
 * picked at random, ExpectBannerThen accepts whichever of the rendered banners appears.
 */
#include "pkg/utils/banner.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellumark::utils {
namespace {

using ::testing::ElementsAre;

struct Cell {
  int color;
  char ch;
};

// Splits a printed banner into lines of coloured cells; fails the test on
// any byte that is not part of "ESC[38;5;<n>m<char>ESC[39m" or a newline.
std::vector<std::vector<Cell>> ParseBanner(const std::string& s) {
  // Starts with one open line, and every newline opens another, so six terminated lines give seven
  // entries, the last of them empty. That empty entry proves the final newline and is dropped
  // before returning.
  std::vector<std::vector<Cell>> lines(1);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\n') {
      lines.emplace_back();
      ++i;
      continue;
    }
    const std::string open = "\033[38;5;";
    EXPECT_EQ(s.compare(i, open.size(), open), 0) << "at byte " << i;
    // EXPECT_EQ only records the failure, so the function has to leave by itself; an ASSERT does
    // not compile in a function that returns a value.
    if (s.compare(i, open.size(), open) != 0) return {};
    i += open.size();
    size_t m = s.find('m', i);
    int color = std::stoi(s.substr(i, m - i));
    i = m + 1;
    char ch = s[i++];
    const std::string close = "\033[39m";
    EXPECT_EQ(s.compare(i, close.size(), close), 0) << "at byte " << i;
    i += close.size();
    lines.back().push_back({color, ch});
  }
  EXPECT_TRUE(lines.back().empty()) << "the last line must end with a newline";
  lines.pop_back();
  return lines;
}

// Visible text: the input with every ESC[...m sequence removed.
std::string StripANSI(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t m = s.find('m', i);
      // Lands on the 'm'; the loop's ++i then steps past it.
      i = m;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

using Runs = std::vector<std::pair<int, int>>;  // colour, columns

TEST(Banner, TwelveBannersWithTheirColourRuns) {
  // A copy of the table in LogoColorRuns rather than a call to it, so a changed gradient fails
  // here until both tables agree.
  const std::vector<Runs> want = {
      {{75, 24}, {105, 26}},
      {{216, 1}, {210, 3}, {209, 17}, {203, 6}, {209, 19}, {215, 4}},
      {{39, 27}, {33, 23}},
      {{61, 1}, {97, 11}, {103, 7}, {139, 19}, {181, 12}},
      {{104, 21}, {103, 3}, {97, 26}},
      {{197, 13}, {203, 7}, {204, 8}, {210, 14}, {216, 7}, {217, 1}},
      {{23, 11}, {24, 1}, {30, 5}, {66, 20}, {72, 7}, {108, 6}},
      {{172, 2}, {178, 42}, {184, 2}, {220, 4}},
      {{103, 1}, {67, 12}, {31, 13}, {32, 23}, {33, 1}},
      {{45, 1}, {44, 3}, {38, 29}, {32, 10}, {68, 7}},
      {{217, 25}, {181, 3}, {182, 18}, {188, 4}},
      {{47, 1}, {41, 14}, {40, 8}, {34, 22}, {28, 5}},
  };
  const std::string allowed = " _/\\|(),.'";
  const auto& logos = Logos();
  ASSERT_EQ(logos.size(), want.size());
  std::string figure;
  for (size_t b = 0; b < logos.size(); ++b) {
    SCOPED_TRACE("banner " + std::to_string(b + 1));
    auto lines = ParseBanner(logos[b]);
    ASSERT_EQ(lines.size(), 6u);
    // Six lines of 50 visible columns.
    std::string visible = StripANSI(logos[b]);
    size_t start = 0;
    for (int l = 0; l < 6; ++l) {
      size_t nl = visible.find('\n', start);
      EXPECT_EQ(nl - start, 50u) << "line " << l;
      // Moves past each newline, so after six lines start equals the text's length only when
      // nothing follows the sixth.
      start = nl + 1;
    }
    EXPECT_EQ(start, visible.size());
    if (b == 0) figure = visible;
    EXPECT_EQ(visible, figure) << "every banner shows the same figure";
    // One colour per column in all six lines; the runs as listed.
    Runs runs;
    for (size_t col = 0; col < 50; ++col) {
      // Checked before the cells are indexed, since a short line would be read past its end.
      ASSERT_EQ(lines[0].size(), 50u);
      int color = lines[0][col].color;
      for (const auto& line : lines) {
        ASSERT_EQ(line.size(), 50u);
        EXPECT_EQ(line[col].color, color) << "column " << col;
        EXPECT_NE(allowed.find(line[col].ch), std::string::npos) << "character '" << line[col].ch << "'";
      }
      // Neighbouring columns of one colour join into a run: 24 columns of 75 and then 26 of 105
      // give {75, 24}, {105, 26}. A table entry that split one colour into two adjacent runs would
      // therefore not match.
      if (!runs.empty() && runs.back().first == color) {
        ++runs.back().second;
      } else {
        runs.push_back({color, 1});
      }
    }
    EXPECT_EQ(runs, want[b]);
  }
  // The figure is not blank: it has ink on at least five lines.
  int inked = 0;
  // Each comparison adds 0 or 1. The sixth line of the figure is all blanks, so five is the most
  // it can reach.
  for (std::string_view line : LogoFigure()) inked += line.find_first_not_of(' ') != std::string_view::npos;
  EXPECT_GE(inked, 5);
}

TEST(Banner, RandomPickCoversAllTwelve) {
  const auto& logos = Logos();
  std::set<std::string> seen;
  // Stops once all banners have turned up, which takes about 37 draws on average for twelve
  // equally likely ones. The limit of 5000 ends the loop if one never comes; an even pick misses a
  // given banner that long with a chance of (11/12)^5000, practically zero.
  for (int i = 0; i < 5000 && seen.size() < logos.size(); ++i) {
    std::string l = GetRandomLogo();
    ASSERT_NE(std::find(logos.begin(), logos.end(), l), logos.end());
    seen.insert(l);
  }
  EXPECT_EQ(seen.size(), 12u);
}

struct Event {
  std::string name;
  std::map<std::string, std::string> props;
};

// The sink keeps a reference to events, so the vector must outlive it. Property values are stored
// as strings, which lets a test compare them with a plain map.
EventSink RecordingSink(std::vector<Event>& events) {
  return [&events](std::string_view name, const analytics::Properties& props) {
    Event e{std::string(name), {}};
    for (const auto& [k, v] : props) e.props[k] = v.AsString();
    events.push_back(std::move(e));
  };
}

// Output of the form: prefix, "\n", one of the banners, "\n", help.
void ExpectBannerThen(const std::string& out, const std::string& prefix, const std::string& help) {
  // The prefix brings its own newline, so "Unknown command: nope\n" is followed by the empty line
  // that precedes the banner. A failed ASSERT here leaves only this helper, not the calling test.
  ASSERT_EQ(out.compare(0, prefix.size() + 1, prefix + "\n"), 0) << out;
  std::string rest = out.substr(prefix.size() + 1);
  bool matched = false;
  for (const auto& logo : Logos()) {
    if (rest == logo + "\n" + help) matched = true;
  }
  EXPECT_TRUE(matched) << rest;
}

TEST(HelpCommand, ShowsBannerAndHelpAndSendsTheEvent) {
  auto find = [](const std::vector<std::string>& args) -> std::optional<std::string> {
    // Reads args[0] unchecked, which holds because RunHelpCommand handles an empty list before it
    // calls find_help.
    if (args[0] == "run" || args[0] == "sync") return "help of " + args[0] + "\n";
    return std::nullopt;
  };
  struct Case {
    std::vector<std::string> args;
    std::string prefix, help, topic, reason;
  };
  // The cases cover each branch of RunHelpCommand: no arguments, a match, a match with a surplus
  // argument, and no match, where the root help follows the message.
  const std::vector<Case> cases = {
      {{}, "", "root help\n", "general", "requested"},
      {{"run"}, "", "help of run\n", "run", "requested"},
      {{"sync", "extra"}, "", "help of sync\n", "sync", "requested"},
      {{"nope", "x"}, "Unknown command: nope\n", "root help\n", "general", "unknown_command"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::vector<Event> events;
    RunHelpCommand(c.args, find, "root help\n", out, RecordingSink(events));
    ExpectBannerThen(out.str(), c.prefix, c.help);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "ext_help_command");
    EXPECT_EQ(events[0].props, (std::map<std::string, std::string>{{"help_topic", c.topic}, {"help_reason", c.reason}}));
  }
}

TEST(HelpCommand, DisplayLogoAndHelp) {
  std::ostringstream out;
  DisplayLogoAndHelp(out, "Usage:\n  vellumark [command]\n");
  ExpectBannerThen(out.str(), "", "Usage:\n  vellumark [command]\n");
}

TEST(VersionCommand, PrintsTheVersionAndSendsTheEvent) {
  EXPECT_EQ(VersionText("2.17.0"), "2.17.0 (Vellumark)\n");
  std::ostringstream out;
  std::vector<Event> events;
  RunVersionCommand("2.17.0", out, RecordingSink(events));
  EXPECT_EQ(out.str(), "2.17.0 (Vellumark)\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ext_version_command");
  // The event carries the bare version, without the suffix that VersionText adds to the output.
  EXPECT_EQ(events[0].props, (std::map<std::string, std::string>{{"version", "2.17.0"}}));
}

}  // namespace
}  // namespace vellumark::utils
