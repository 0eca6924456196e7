/*
 * Builds the `list` command, which gathers chat sessions from the agents active in a project and
 * prints them as a table or as JSON. The run handler works out the project path, applies the data
 * directory overrides and installs the slug filter before it asks any provider for sessions. One
 * ID goes to ListSingleProvider, and none or several to ListAllProviders; both turn sessions into
 * rows tagged with the provider ID, sort them oldest first and pass them to OutputSessions. In
 * JSON mode standard output has to carry the array alone, so explanations are kept off it.
 */
#include "pkg/cmd/list.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "pkg/analytics/analytics.h"
#include "pkg/cmd/helpers.h"
#include "pkg/cmd/state.h"
#include "pkg/encoding/calendar.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/redact/redact.h"
#include "pkg/registry/registry.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"
#include "pkg/utils/output.h"
#include "pkg/utils/release_check.h"

namespace vellumark::cmd {

namespace {

constexpr int kIDWidth = 36;
constexpr int kProviderWidth = 12;
constexpr int kCreatedWidth = 17;
// The three fixed columns and their separators.
constexpr int kFixedWidth = kIDWidth + 2 + kProviderWidth + 2 + kCreatedWidth + 2;
// A floor for narrow terminals. It also keeps the `name_width - 3` used for shortening from going
// below zero, which in an unsigned type would wrap to a huge number.
constexpr int kMinNameWidth = 10;
constexpr int kMaxNameRule = 20;

bool ParseCreatedAtTimestamp(const std::string& s, encoding::SysTime& out) {
  if (s.empty()) return false;
  return encoding::ParseRFC3339(s, out);
}

// Reduces the result of compare, which may be any negative or positive number, to -1, 0 or 1.
int TextCompare(const std::string& a, const std::string& b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// Orders rows by creation time, then by provider if asked, then by session ID and slug, so output
// does not depend on the order in which sessions were found. The time comparison gives 0 only for
// identical text, so later keys decide only between rows with the very same CreatedAt string.
void StableSortRows(std::vector<SessionMetadataWithProvider>& rows, bool by_provider) {
  std::stable_sort(rows.begin(), rows.end(),
                   [by_provider](const SessionMetadataWithProvider& a, const SessionMetadataWithProvider& b) {
                     int c = CompareCreatedAtOldestFirst(a.CreatedAt, b.CreatedAt);
                     if (c != 0) return c < 0;
                     if (by_provider && a.Provider != b.Provider) return a.Provider < b.Provider;
                     if (a.SessionID != b.SessionID) return a.SessionID < b.SessionID;
                     return a.Slug < b.Slug;
                   });
}

struct ListValues {
  bool json = false;
  std::vector<std::string> providers;
  std::vector<std::string> user_data_dirs;
};

// Standard output sent to standard error while it lives.
class StdoutToStderr {
 public:
  // Works on the file descriptor, so it catches text written through both std::cout and C stdio.
  // Both are flushed first; otherwise output already buffered would come out on standard error
  // after the switch.
  StdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    // Flushes before switching back, so that text written in the meantime still goes to standard
    // error and does not end up in front of the JSON.
    std::cout.flush();
    std::fflush(stdout);
    // If dup failed, nothing was redirected and there is nothing to restore.
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

// JSON carries the values unaltered, whereas the table is cleaned of control sequences when it
// goes to a terminal. With no rows, JSON still gives an array but the table prints nothing.
core::Error OutputSessions(const ListValues& v, const std::vector<SessionMetadataWithProvider>& rows) {
  if (v.json) {
    std::cout << SessionsJSON(rows);
    std::cout.flush();
    return {};
  }
  bool tty = StdoutIsTerminal();
  PrintSessionTable(std::cout, rows, GetTerminalWidth(), tty);
  std::cout.flush();
  return {};
}

std::vector<SessionMetadataWithProvider> Rows(const std::vector<spi::SessionMetadata>& sessions,
                                              const std::string& provider) {
  std::vector<SessionMetadataWithProvider> rows;
  rows.reserve(sessions.size());
  // The braces fill the row by position, so this order must match the field order of
  // SessionMetadataWithProvider. The last value is the provider ID, not its display name.
  for (const auto& s : sessions) rows.push_back({s.SessionID, s.CreatedAt, s.Slug, s.Name, provider});
  return rows;
}

// Lists one provider's sessions. An unknown ID and a failed listing are errors; a provider with no
// activity in the project is a success, shown as an empty array in JSON mode.
core::Error ListSingleProvider(const ListValues& v, registry::Registry& reg, const std::string& id,
                               const std::string& project_path) {
  auto prov = reg.Get(id);
  if (!prov.ok()) {
    std::string msg = fmt::format("Provider '{}' is not a valid provider implementation\n\n", id);
    auto ids = reg.ListIDs();
    if (!ids.empty()) {
      msg += "The registered providers are:\n";
      for (const auto& rid : ids) {
        auto p = reg.Get(rid);
        msg += fmt::format("  - {} - {}\n", rid, p.ok() && *p ? (*p)->Name() : "");
      }
      msg += fmt::format("\nExample: vellumark list {}\n", ids.front());
    }
    std::cerr << msg;
    std::cerr.flush();
    return prov.error();
  }
  spi::Provider& p = **prov;
  analytics::SetAgentProviders({p.Name()});
  if (!v.json) {
    // Passing true asks the provider to explain missing activity itself, so nothing more is
    // printed here.
    if (!p.DetectAgent(project_path, true)) return {};
  } else {
    // Standard output is the JSON alone: the provider's explanation, which
    // some providers write there in part, goes to standard error.
    bool active;
    {
      // The inner block ends the redirection before OutputSessions runs; with a wider scope the
      // JSON would go to standard error as well.
      StdoutToStderr aside;
      active = p.DetectAgent(project_path, true);
    }
    if (!active) return OutputSessions(v, {});
  }
  auto sessions = p.ListAgentChatSessions(project_path);
  if (!sessions.ok()) return sessions.error().Wrap(fmt::format("failed to list sessions for {}", p.Name()));
  auto rows = Rows(*sessions, id);
  StableSortRows(rows, false);
  if (auto e = OutputSessions(v, rows)) return e;
  analytics::TrackEvent("ext_list_sessions", {{"provider", encoding::Value(id)},
                                              {"session_count", encoding::Value(static_cast<int64_t>(rows.size()))}});
  return {};
}

// Merges the sessions of all active providers into one list. Unlike the single form, an ID that
// cannot be looked up is logged and skipped.
core::Error ListAllProviders(const ListValues& v, registry::Registry& reg, const std::vector<std::string>& given,
                             const std::string& project_path) {
  std::vector<std::string> ids = given.empty() ? reg.ListIDs() : given;
  std::vector<std::pair<std::string, std::shared_ptr<spi::Provider>>> active;
  // Holds the name of each provider that was looked at, active or not, for the message that says
  // where activity was searched for. Analytics gets only the active ones.
  std::vector<std::string> known_names;
  for (const auto& id : ids) {
    auto p = reg.Get(id);
    if (!p.ok() || !*p) {
      log::Warn("Failed to get provider", {{"id", id}, {"error", p.ok() ? core::Error() : p.error()}});
      continue;
    }
    known_names.push_back((*p)->Name());
    // Passes false, unlike the single form, since one joint message below covers the case where no
    // provider is active.
    if ((*p)->DetectAgent(project_path, false)) active.emplace_back(id, *p);
  }
  if (active.empty()) {
    if (!log::IsSilent()) {
      std::cerr << "\n";
      std::cerr.flush();
      log::UserWarn("No coding agent activity found for this project directory.\n\n");
      log::UserMessage("We checked for activity in '{}' from the following agents:\n", project_path);
      for (const auto& n : known_names) log::UserMessage("- {}\n", n);
      log::UserMessage("\nBut didn't find any activity.\n");
    }
    // Outside the silent check on purpose: a script reading the JSON needs a valid empty array
    // even when messages are turned off.
    if (v.json) {
      std::cout << "[]\n";
      std::cout.flush();
    }
    return {};
  }
  std::vector<std::string> names;
  for (const auto& [id, p] : active) names.push_back(p->Name());
  analytics::SetAgentProviders(names);

  std::vector<SessionMetadataWithProvider> rows;
  // One failing provider does not hide the others: their rows are still printed, and the last
  // error is returned afterwards so that the command still reports failure.
  core::Error last_err;
  for (const auto& [id, p] : active) {
    auto sessions = p->ListAgentChatSessions(project_path);
    if (!sessions.ok()) {
      log::Error("Error listing sessions for provider", {{"provider", id}, {"error", sessions.error()}});
      last_err = sessions.error();
      continue;
    }
    auto more = Rows(*sessions, id);
    rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // Rows of different providers are mixed here, so the provider ID takes part in breaking ties.
  StableSortRows(rows, true);
  if (auto e = OutputSessions(v, rows)) return e;
  analytics::TrackEvent("ext_list_sessions", {{"provider", encoding::Value("all")},
                                              {"session_count", encoding::Value(static_cast<int64_t>(rows.size()))}});
  return last_err;
}

std::string ListLongHelp(registry::Registry& reg) {
  std::string s =
      "List all sessions showing session ID, creation date, and name.\n\n"
      "By default, outputs a human-readable table. Use --json for machine-readable output.\n\n"
      "By default, lists sessions from all registered providers that have activity.\n"
      "Provide a specific agent ID to list sessions from only that provider.";
  std::string list = reg.GetProviderList();
  // With nothing registered, the registry returns a fixed notice in place of a list, which would
  // read wrongly after `Available provider IDs:`.
  if (list != registry::kNoProvidersRegistered) s += "\n\nAvailable provider IDs: " + list + ".";
  return s;
}

std::string ListExample(registry::Registry& reg) {
  std::string s = "\n# List all sessions from all agents\nvellumark list\n";
  auto ids = reg.ListIDs();
  if (!ids.empty()) {
    s += "\n# List sessions from specific agent\n";
    for (const auto& id : ids) s += fmt::format("vellumark list {}\n", id);
  }
  s += "\n# Output as JSON (for programmatic use)\nvellumark list --json | jq";
  return s;
}

}  // namespace

// Times that parse come before text that does not, and two unparseable values compare as plain
// text. Comparing instants handles offsets: `2025-01-01T10:00:00Z` and `2025-01-01T12:00:00+02:00`
// are the same moment, so text decides and the first one leads.
int CompareCreatedAtOldestFirst(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  encoding::SysTime ta, tb;
  bool pa = ParseCreatedAtTimestamp(a, ta);
  bool pb = ParseCreatedAtTimestamp(b, tb);
  if (pa && pb) {
    if (ta < tb) return -1;
    if (tb < ta) return 1;
    return TextCompare(a, b);
  }
  if (pa) return -1;
  if (pb) return 1;
  return TextCompare(a, b);
}

// Shows the time in the machine's local zone. Text that does not parse, including an empty string,
// is returned unchanged rather than dropped.
std::string FormatCreatedAt(const std::string& created_at) {
  encoding::SysTime t;
  if (!ParseCreatedAtTimestamp(created_at, t)) return created_at;
  return encoding::FormatTime(t, encoding::Zone::kLocal, "%b %d, %Y %H:%M");
}

// The query fails when standard output is a pipe or a file, and some terminals report zero
// columns; both cases fall back to 80.
int GetTerminalWidth() {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 1) return 80;
  return ws.ws_col;
}

// The fixed part adds up to 71 columns (36+2+12+2+17+2). A width of 120 leaves 49 for the name; a
// width of 80 leaves 9, which is raised to 10.
int NameWidth(int terminal_width) { return std::max(terminal_width - kFixedWidth, kMinNameWidth); }

void PrintSessionTable(std::ostream& out, const std::vector<SessionMetadataWithProvider>& rows, int terminal_width,
                       bool sanitize) {
  // An empty list prints nothing at all, not even the header.
  if (rows.empty()) return;
  const size_t name_width = static_cast<size_t>(NameWidth(terminal_width));
  auto clean = [&](const std::string& s) {
    // Escape sequences must go first: removing control characters beforehand would take away just
    // the escape byte and leave its remainder, such as `[31m`, as visible text.
    return sanitize ? utils::StripControlCharacters(kit::StripANSI(s)) : s;
  };
  auto line = [](const std::string& id, const std::string& provider, const std::string& created,
                 const std::string& name) {
    return encoding::PadRightRunes(id, kIDWidth) + "  " + encoding::PadRightRunes(provider, kProviderWidth) + "  " +
           encoding::PadRightRunes(created, kCreatedWidth) + "  " + name + "\n";
  };
  std::string s = "\n";
  s += line("SESSION ID", "PROVIDER", "CREATED", "NAME");
  // The rule under NAME follows the column width up to 20 dashes: 10 for a width of 80, and 20
  // rather than 49 for a width of 120.
  s += std::string(kIDWidth, '-') + "  " + std::string(kProviderWidth, '-') + "  " + std::string(kCreatedWidth, '-') +
       "  " + std::string(std::min<size_t>(name_width, kMaxNameRule), '-') + "\n";
  for (const auto& r : rows) {
    std::string name = clean(r.Name);
    // Measured after cleaning, so removed sequences do not use up width, and in runes, so a
    // multi-byte character is not cut in half. With a width of 10, a longer name keeps 7 runes
    // plus the three dots.
    if (encoding::RuneCount(name) > name_width) {
      name = encoding::TruncateRunes(name, name_width - 3) + "...";
    }
    s += line(clean(r.SessionID), clean(r.Provider), clean(FormatCreatedAt(r.CreatedAt)), name);
  }
  s += "\n";
  out << s;
}

// Writes created_at as the provider gave it, not in the table's local format, so programs get the
// original value. A newline ends the document.
std::string SessionsJSON(const std::vector<SessionMetadataWithProvider>& rows) {
  std::string out;
  encoding::EncodeOptions o;
  o.indent = 2;
  encoding::Writer w(out, o);
  w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject();
    w.Key("session_id").String(r.SessionID);
    w.Key("created_at").String(r.CreatedAt);
    w.Key("slug").String(r.Slug);
    w.Key("name").String(r.Name);
    w.Key("provider").String(r.Provider);
    w.EndObject();
  }
  w.EndArray();
  out += "\n";
  return out;
}

std::unique_ptr<cli::Command> CreateListCommand() {
  auto& reg = registry::GetRegistry();
  auto c = std::make_unique<cli::Command>("list [provider-id]", "List all sessions for terminal coding agents");
  c->aliases = {"ls"};
  c->long_help = ListLongHelp(reg);
  c->example = ListExample(reg);
  c->args = cli::MaximumNArgs(1);
  // Shared with the run handler, because the flags store into it by pointer and this function has
  // returned by the time they are parsed.
  auto v = std::make_shared<ListValues>();
  c->Flags().Bool("json", 0, &v->json, false, "Output as JSON (default is human-readable table)");
  AddProvidersFlag(*c, &v->providers);
  AddUserDataDirFlag(*c, &v->user_data_dirs);

  c->run = [v](cli::Command&, const cli::Args& args) -> core::Error {
    log::Info("Running list command");
    std::error_code ec;
    // The error_code form reports a failure, such as a deleted working directory, through `ec`
    // instead of throwing.
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) {
      core::Error e = core::Error::New(ec.message());
      log::Error("Failed to get current working directory", {{"error", e}});
      return e;
    }
    const std::string& override_path = State().project_path;
    std::string project_path = utils::ResolveProjectPath(override_path, cwd);
    log::Debug("Resolved project path for list command",
               {{"cwd", cwd}, {"projectPathOverride", override_path}, {"effectiveProjectPath", project_path}});
    // Has to come before detection and listing, so that providers look in the overridden
    // directories.
    registry::ApplyUserDataDirOverrides(v->user_data_dirs);
    // A history file is named from the redacted first prompt, so the slugs
    // shown here are built from it too: the same name, and no secret in it.
    if (!State().sw.no_redact_secrets) {
      kit::SetSlugTextFilter([](std::string_view text) { return redact::RedactContent(text).text; });
    }
    auto& reg = registry::GetRegistry();
    auto ids = ResolveProviderIDs(reg, args, v->providers);
    if (!ids.ok()) return ids.error();
    // A single ID gets the stricter, more detailed form whether it came as an argument or through
    // --providers. An empty list passes on to ListAllProviders, which reads it as the whole
    // registry.
    if (ids->size() == 1) return ListSingleProvider(*v, reg, (*ids)[0], project_path);
    return ListAllProviders(*v, reg, *ids, project_path);
  };
  return c;
}

}  // namespace vellumark::cmd
