/*
 * Draws the product figure in one of twelve colour gradients above the help text, and carries out
 * the help and version commands. LogoFigure and LogoColorRuns hold the constant data; RenderLogo
 * combines one gradient with the figure, and Logos does so for each gradient once, on first use.
 * GetRandomLogo copies out one finished banner, which DisplayLogoAndHelp frames for
 * RunHelpCommand. Both commands report through Track.
 */
#include "pkg/utils/banner.h"

#include <mutex>
#include <random>

#include <fmt/core.h>

namespace vellumark::utils {

namespace {

// An empty sink, the default argument of both commands, falls back to analytics::TrackEvent;
// calling an empty std::function would throw.
void Track(const EventSink& track, std::string_view event, const analytics::Properties& props) {
  if (track) {
    track(event, props);
  } else {
    analytics::TrackEvent(event, props);
  }
}

}  // namespace

const std::array<std::string_view, kLogoHeight>& LogoFigure() {
  static const std::array<std::string_view, kLogoHeight> figure = {
      R"(__    __      _ _                            _    )",
      R"(\ \  / / ___ | | |_   _ _ __ ___   __ _ _ __| | __)",
      R"( \ \/ / / _ \| | | | | | '_ ' _ \ / _' | '__| |/ /)",
      R"(  \  / |  __/| | | |_| | | | | | | (_| | |  |   ( )",
      R"(   \/   \___||_|_|\__,_|_| |_| |_|\__,_|_|  |_|\_\)",
      R"(                                                  )",
  };
  return figure;
}

const std::vector<std::vector<ColorRun>>& LogoColorRuns() {
  // The columns of each entry add up to 50, the width of the figure: 24 + 26 in the first, 27 + 23
  // in the third.
  static const std::vector<std::vector<ColorRun>> runs = {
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
  return runs;
}

// Expands the runs to one colour per column: {75, 24}, {105, 26} gives 75 for columns 0 to 23 and
// 105 for 24 to 49, the same in all six lines. The runs must cover at least one column, because
// columns past their end repeat the last colour.
std::string RenderLogo(const std::vector<ColorRun>& runs) {
  std::vector<int> column_color;
  for (const auto& r : runs) column_color.insert(column_color.end(), r.columns, r.color);
  std::string out;
  for (std::string_view line : LogoFigure()) {
    for (size_t i = 0; i < line.size(); ++i) {
      int color = i < column_color.size() ? column_color[i] : column_color.back();
      out += fmt::format("\033[38;5;{}m{}\033[39m", color, line[i]);
    }
    out.push_back('\n');
  }
  return out;
}

const std::vector<std::string>& Logos() {
  static const std::vector<std::string> logos = [] {
    std::vector<std::string> v;
    for (const auto& runs : LogoColorRuns()) v.push_back(RenderLogo(runs));
    return v;
  }();
  return logos;
}

std::string GetRandomLogo() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  const auto& logos = Logos();
  // Each draw changes the generator's state, so draws from several threads must take turns.
  std::lock_guard<std::mutex> lk(mu);
  // Both bounds are inclusive, hence size() - 1.
  std::uniform_int_distribution<size_t> pick(0, logos.size() - 1);
  return logos[pick(rng)];
}

void DisplayLogoAndHelp(std::ostream& out, std::string_view help_text) {
  out << '\n' << GetRandomLogo() << '\n' << help_text;
  out.flush();
}

// An empty find_help counts as no match. Only the first argument becomes the topic, so `sync
// extra` reports "sync" when it resolves. An unmatched command keeps the topic "general" and is
// told apart by its reason; the word typed is printed but not sent.
void RunHelpCommand(const std::vector<std::string>& args,
                    const std::function<std::optional<std::string>(const std::vector<std::string>&)>& find_help,
                    std::string_view root_help, std::ostream& out, const EventSink& track) {
  std::string topic = "general";
  std::string reason = "requested";
  if (args.empty()) {
    DisplayLogoAndHelp(out, root_help);
  } else if (std::optional<std::string> help = find_help ? find_help(args) : std::nullopt) {
    DisplayLogoAndHelp(out, *help);
    topic = args[0];
  } else {
    out << "Unknown command: " << args[0] << '\n';
    DisplayLogoAndHelp(out, root_help);
    reason = "unknown_command";
  }
  Track(track, "ext_help_command", {{"help_topic", topic}, {"help_reason", reason}});
}

std::string VersionText(std::string_view version) { return fmt::format("{} (Vellumark)\n", version); }

void RunVersionCommand(std::string_view version, std::ostream& out, const EventSink& track) {
  Track(track, "ext_version_command", {{"version", std::string(version)}});
  out << VersionText(version);
  out.flush();
}

}  // namespace vellumark::utils
