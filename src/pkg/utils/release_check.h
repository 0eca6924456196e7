// The release check: at start-up, ask the code repository's release page
// which release is the latest and print a boxed notice when it differs from
// the running version. A side channel: failures are only logged.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vellumark::utils {

// The repository whose "/releases/latest" redirects to ".../releases/tag/<v>".
inline constexpr std::string_view kReleasePageURL = "https://github.com/vellumark/vellumark-cli";
// Named in the notice's last line.
inline constexpr std::string_view kQuickStartURL = "https://docs.vellumark.dev/quickstart";

struct ReleaseCheckOptions {
  std::string release_page_url = std::string(kReleasePageURL);
  // Limit for the whole HEAD exchange.
  std::chrono::milliseconds timeout{2500};
  // Where the notice goes; standard output when empty.
  std::function<void(std::string_view)> write;
};

// Sends HEAD <release page>/releases/latest (no redirects followed) unless
// no_version_check is on or the version is "dev", and prints the notice
// unless the versions are equal or silent is on. Never fails.
void CheckForUpdates(std::string_view current_version, bool no_version_check, bool silent);
void CheckForUpdates(std::string_view current_version, bool no_version_check, bool silent,
                     const ReleaseCheckOptions& opts);

// ---- Exposed for tests ----

// The boxed notice, empty lines before and after included.
std::string UpdateNotice(std::string_view current_version, std::string_view latest_version);
// Removes C0 and C1 control characters (ESC included), DEL and the Unicode
// bidirectional controls, and replaces invalid UTF-8, so that a value from
// the network cannot steer the terminal.
std::string StripControlCharacters(std::string_view s);

}  // namespace vellumark::utils
