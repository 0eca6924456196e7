// Helpers shared by several commands: provider selection, the login warning,
// shared flags, terminal styles and identifier patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/cli.h"
#include "pkg/core/error.h"
#include "pkg/registry/registry.h"

namespace vellumark::cmd {

// Hidden "--providers" list flag (comma-separated, repeatable).
void AddProvidersFlag(cli::Command& c, std::vector<std::string>* target);
// "--user-data-dir" list flag (comma-separated, repeatable).
void AddUserDataDirFlag(cli::Command& c, std::vector<std::string>* target);

// Positional provider or --providers list into provider IDs; empty = all.
core::Result<std::vector<std::string>> ResolveProviderIDs(registry::Registry& reg,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& providers);

// Warns on stderr when cloud sync is wanted but the user is not logged in.
void CheckAndWarnAuthentication(bool no_cloud_sync);

// An agent or provider ID as typed: trimmed of ASCII white space and
// lower-cased.
std::string TrimLower(std::string_view s);

// Whole-text, case-insensitive identifier checks.
bool MatchesProjectID(const std::string& s);
bool MatchesSessionID(const std::string& s);

// Terminal styles (ANSI 256-colour) shared by the full-screen views.
struct Style {
  std::string open;
  std::string Render(const std::string& text) const;
};
const Style& DimStyle();
const Style& FaintStyle();
const Style& BoldStyle();
const Style& CursorStyle();
const Style& BrightStyle();
const Style& ErrorStyle();
const Style& CloudStyle();

}  // namespace vellumark::cmd
