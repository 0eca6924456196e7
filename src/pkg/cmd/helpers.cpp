/*
 * Holds what several commands share: flag registration, the choice of providers, the login
 * warning, ID patterns and terminal styles. A command binds its lists with the two flag helpers,
 * and once parsing has filled them passes the provider list to ResolveProviderIDs. An empty result
 * there means no restriction, so a selection that matches nothing has to come back as an error
 * instead.
 */
#include "pkg/cmd/helpers.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "pkg/cloud/cloud.h"
#include "pkg/core/strings.h"
#include "pkg/log/log.h"

namespace vellumark::cmd {

std::string TrimLower(std::string_view s) {
  return core::ASCIILower(core::TrimSpace(s));
}

void AddProvidersFlag(cli::Command& c, std::vector<std::string>* target) {
  // StringSlice hands back the flag it registered, which lets it be marked hidden in the same
  // expression. The parser writes through `target`, so the vector must outlive parsing.
  c.Flags()
      .StringSlice("providers", 0, target, {}, "comma-separated list of provider IDs to limit the operation to (e.g., claude,cursor)")
      .hidden = true;
}

void AddUserDataDirFlag(cli::Command& c, std::vector<std::string>* target) {
  c.Flags().StringSlice("user-data-dir", 0, target, {},
                        "per-provider IDE user-data-dir override formatted as provider_id:path (repeatable, e.g., "
                        "cursoride:D:\\apps\\cursor\\current\\data\\user-data)");
}

core::Result<std::vector<std::string>> ResolveProviderIDs(registry::Registry& reg,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& providers) {
  if (!args.empty() && !providers.empty()) {
    return core::NewValidationError(
        "cannot use both a positional provider argument and --providers flag; use one or the other");
  }
  // The positional ID is returned as typed and is not looked up here; the caller's own registry
  // lookup reports an unknown one.
  if (!args.empty()) return std::vector<std::string>{args[0]};
  if (providers.empty()) return std::vector<std::string>{};
  std::vector<std::string> out;
  // Blank, unknown and repeated entries are dropped quietly, and the first-seen order is kept.
  // With `claude` registered, the entries ` Claude`, an empty one and `claude` give just `claude`.
  for (const auto& p : providers) {
    std::string id = TrimLower(p);
    if (id.empty()) continue;
    if (!reg.Get(id).ok()) continue;
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(id);
  }
  // Returning the empty list would widen a mistyped filter to all providers.
  if (out.empty()) {
    return core::NewValidationError("--providers requires at least one valid provider ID.\nAvailable providers: " +
                                    reg.GetProviderList());
  }
  return out;
}

void CheckAndWarnAuthentication(bool no_cloud_sync) {
  if (no_cloud_sync) return;
  if (cloud::IsAuthenticated()) return;
  if (log::IsSilent()) return;
  // Reached only when the user is not authenticated; this separates a rejected login from one that
  // was never made, as the advice differs.
  if (cloud::AuthenticationFailed()) {
    log::Warn("Cloud sync authentication failed (401)");
    log::UserWarnText(
        "⚠️ Unable to authenticate with Vellumark Cloud. This could be due to revoked or expired credentials, or "
        "network/server issues.");
    log::UserMessageText(
        "ℹ️ If this persists, run `vellumark logout` then `vellumark login` to reset your Vellumark Cloud "
        "authentication.\n");
    return;
  }
  const char* msg = "⚠️ Cloud sync not available. You're not authenticated.";
  log::Warn(msg);
  log::UserWarnText(msg);
  log::UserMessageText("ℹ️ Use `vellumark login` to authenticate, or `--no-cloud-sync` to skip this warning.\n");
}

// Four groups of four hex digits, as in `12ab-34cd-56ef-7890`. The pattern is compiled once, on
// first use.
bool MatchesProjectID(const std::string& s) {
  static const RE2 re("(?i)^[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$");
  return RE2::FullMatch(s, re);
}

// Accepts the 8-4-4-4-12 hex form with or without a leading `bc-`; the case-insensitive flag
// covers that prefix too.
bool MatchesSessionID(const std::string& s) {
  static const RE2 re("(?i)^(bc-)?[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return RE2::FullMatch(s, re);
}

// The closing sequence resets all attributes, so nesting one rendered text inside another ends the
// outer style where the inner one stops.
std::string Style::Render(const std::string& text) const { return open + text + "\x1b[0m"; }

// Each style is a function-local static, built on first use and kept until the program exits, so
// callers may hold the reference.
const Style& DimStyle() {
  static const Style s{"\x1b[38;5;240m"};
  return s;
}
const Style& FaintStyle() {
  static const Style s{"\x1b[2m"};
  return s;
}
const Style& BoldStyle() {
  static const Style s{"\x1b[1m"};
  return s;
}
const Style& CursorStyle() {
  static const Style s{"\x1b[1;38;5;213m"};
  return s;
}
const Style& BrightStyle() {
  static const Style s{"\x1b[1;38;5;255m"};
  return s;
}
const Style& ErrorStyle() {
  static const Style s{"\x1b[1;38;5;203m"};
  return s;
}
const Style& CloudStyle() {
  static const Style s{"\x1b[38;5;39m"};
  return s;
}

}  // namespace vellumark::cmd
