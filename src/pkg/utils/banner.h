// The coloured product-name banners of the help screen, and the behaviour
// of the help and version commands apart from the command parser.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/analytics/analytics.h"

namespace vellumark::utils {

inline constexpr int kLogoWidth = 50;
inline constexpr int kLogoHeight = 6;

// One horizontal run of a banner's gradient: a 256-colour number over a
// number of columns.
struct ColorRun {
  int color;
  int columns;
};

// The figure, six lines of kLogoWidth columns, without colour.
const std::array<std::string_view, kLogoHeight>& LogoFigure();
// The colour runs of the twelve banners, left to right.
const std::vector<std::vector<ColorRun>>& LogoColorRuns();
// The twelve banners: every character (blanks included) as
// ESC[38;5;<n>m <char> ESC[39m, each line ending in a newline.
const std::vector<std::string>& Logos();
std::string RenderLogo(const std::vector<ColorRun>& runs);
// One of the twelve banners, each equally likely.
std::string GetRandomLogo();

// An empty line, a banner, an empty line, then the help text.
void DisplayLogoAndHelp(std::ostream& out, std::string_view help_text);

// Reports an analytics event; analytics::TrackEvent by default.
using EventSink = std::function<void(std::string_view event, const analytics::Properties& props)>;

// The `help` command. `find_help` resolves the arguments the way the
// parser resolves a command line and returns that command's help text, or
// nullopt when no command matches. Sends "ext_help_command" after the help.
void RunHelpCommand(const std::vector<std::string>& args,
                    const std::function<std::optional<std::string>(const std::vector<std::string>&)>& find_help,
                    std::string_view root_help, std::ostream& out, const EventSink& track = {});

// "%s (Vellumark)\n": the output of `version` and of the root's --version.
std::string VersionText(std::string_view version);
// The `version` command: sends "ext_version_command", then prints VersionText.
void RunVersionCommand(std::string_view version, std::ostream& out, const EventSink& track = {});

}  // namespace vellumark::utils
