/*
 * Builds the root, version and help commands, prepares the process before a command body runs, and
 * winds it down afterwards. The global flags write straight into the shared State(), which PreRun
 * reads to set up logging first and cloud access second; an error from it is meant to stop the
 * command. On the way out, RunExitSteps handles success and HandleErrorExit turns a failure into a
 * process status, and both call cloud::Shutdown before they return. The link printed after the
 * summary uses the last session ID that the run command recorded in State().
 */
#include "pkg/cmd/root.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "pkg/analytics/analytics.h"
#include "pkg/cmd/state.h"
#include "pkg/log/log.h"
#include "pkg/registry/registry.h"
#include "pkg/spi/provider.h"
#include "pkg/utils/banner.h"
#include "pkg/utils/identity.h"
#include "pkg/utils/output.h"

namespace vellumark::cmd {
namespace {

// Passed to cloud::Shutdown on the success path and on the three error paths alike, so changing it
// affects how long failed commands may take to exit too.
constexpr auto kUploadWait = std::chrono::seconds(180);
const char* kBoldCyan = "\033[1;36m";
const char* kReset = "\033[0m";

// Lines that name an agent are added only when the registry lists IDs, which is also what makes
// ids[0] valid below. An ID whose lookup fails gets no line in the loop.
std::string RootExample(registry::Registry& reg) {
  std::string ex = "\n# Check terminal coding agents installation\nvellumark check\n\n";
  ex += "# Run the default agent with auto-saving\nvellumark run\n\n";
  auto ids = reg.ListIDs();
  if (!ids.empty()) {
    ex += "# Run a specific agent with auto-saving\n";
    for (auto& id : ids) {
      if (reg.Get(id).ok()) ex += "vellumark run " + id + "\n";
    }
    ex += "\n# Run with custom command\nvellumark run " + ids[0] + " -c \"/custom/path/to/agent\"\n\n";
  }
  ex += "# Generate markdown files for all agent sessions associated with the current directory\nvellumark sync\n\n";
  ex +=
      "# Generate markdown files for specific agent sessions\nvellumark sync -s <session-id>\nvellumark sync -s "
      "<session-id-1> -s <session-id-2>\n\n";
  ex += "# Watch for any agent activity in the current directory and generate markdown files\nvellumark watch";
  return ex;
}

// The error_code overload turns a failed lookup, such as a deleted working directory, into an
// empty string instead of an exception. PreRun and PrintCloudSummaryAndLink both test for empty
// and carry on without the path.
std::string CurrentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

std::unique_ptr<cli::Command> CreateRootCommand() {
  auto& reg = registry::GetRegistry();
  auto& st = State();
  auto root = std::make_unique<cli::Command>("vellumark [command]",
                                             "Vellumark auto-saves terminal coding agent chat interactions");
  std::string list = reg.GetProviderList();
  root->long_help =
      "Vellumark is a wrapper for terminal coding agents that auto-saves markdown files of all your chat "
      "interactions.";
  // With nothing registered the list holds a marker text, not an empty string; the comparison
  // keeps that marker out of the help.
  if (list != registry::kNoProvidersRegistered) root->long_help += "\n\nSupported agents: " + list + ".";
  root->example = RootExample(reg);
  root->args = cli::NoArgs();
  // CreateRunCommand sets its own pre-run step and calls PreRun from inside it. Another command
  // that sets one needs the same call, or it would run without the logging and cloud setup.
  root->persistent_pre_run = PreRun;
  // The lambda is stored inside the command it points to, so the pointer cannot outlive its
  // target. The command lives on the heap, so its address also stays the same when the unique_ptr
  // is returned.
  cli::Command* self = root.get();
  root->run = [self](cli::Command&, const cli::Args&) -> core::Error {
    analytics::TrackEvent("ext_help_command", {{"help_topic", "general"}, {"help_reason", "requested"}});
    utils::DisplayLogoAndHelp(std::cout, self->HelpString());
    return {};
  };
  auto& pf = root->PersistentFlags();
  // These flags point into State(), so parsing changes the very switches that PreRun reads. The
  // current value is also passed as the default, so that a setting made before this call is kept
  // when the flag is absent.
  pf.Bool("console", 0, &st.sw.console, st.sw.console, "enable error/warn/info output to stdout");
  pf.Bool("log", 0, &st.sw.log, st.sw.log, "write error/warn/info output to ./.vellumark/debug/debug.log");
  pf.Bool("debug", 0, &st.sw.debug, st.sw.debug, "enable debug-level output (requires --console or --log)");
  pf.Bool("no-usage-analytics", 0, &st.sw.no_usage_analytics, st.sw.no_usage_analytics, "disable usage analytics");
  pf.Bool("silent", 0, &st.sw.silent, st.sw.silent, "suppress all non-error output");
  pf.Bool("no-version-check", 0, &st.sw.no_version_check, st.sw.no_version_check, "skip checking for newer versions");
  // Empty means not given, and PreRun then skips the token step.
  pf.String("cloud-token", 0, &st.cloud_token, "",
            "use a Vellumark Cloud refresh token for this session (bypasses login)")
      .hidden = true;
  pf.String("project-path", 0, &st.project_path, "",
            "override the project path used for session discovery and identity")
      .hidden = true;
  pf.String("git-origin", 0, &st.git_origin, "", "override the git remote origin URL used for project identity")
      .hidden = true;
  return root;
}

std::unique_ptr<cli::Command> CreateVersionCommand() {
  auto c = std::make_unique<cli::Command>("version", "Show Vellumark version information");
  c->aliases = {"v", "ver"};
  // Extra words after the command are accepted and ignored.
  c->args = cli::ArbitraryArgs();
  c->run = [](cli::Command&, const cli::Args&) -> core::Error {
    // The version is read when the command runs, so State() may be filled in after the command is
    // created.
    utils::RunVersionCommand(State().version, std::cout);
    return {};
  };
  return c;
}

void InstallHelpCommand(cli::Command& root) {
  auto c = std::make_unique<cli::Command>("help [command]", "Help about any command");
  c->aliases = {"h"};
  c->args = cli::ArbitraryArgs();
  // The root takes ownership of this command through AddCommand, so the raw pointer stays valid as
  // long as the root object is not moved or copied elsewhere.
  cli::Command* r = &root;
  c->run = [r](cli::Command&, const cli::Args& args) -> core::Error {
    auto find = [r](const std::vector<std::string>& a) -> std::optional<std::string> {
      auto [found, rest] = r->Find(a);
      // No topic is found if the search ends at the root, or if words are left over under a
      // command that has subcommands. Leftover words after a command without subcommands are
      // tolerated, so its help is still shown.
      if (found == r || (!rest.empty() && !found->commands().empty())) return std::nullopt;
      return found->HelpString();
    };
    // The root help is built at call time, so it reflects commands added after this one was
    // installed.
    utils::RunHelpCommand(args, find, r->HelpString(), std::cout);
    return {};
  };
  root.AddCommand(std::move(c));
}

// Order matters here: flags are validated before anything acts on them, the logger is set up
// before the first log line, and the cloud settings are applied before the authentication check at
// the end. The first failure returns at once and leaves the later steps undone.
core::Error PreRun(cli::Command& cmd, const std::vector<std::string>&) {
  auto& st = State();
  if (auto e = ValidateFlags(st.sw)) {
    std::cout << "\n";
    return e;
  }
  if (st.sw.console || st.sw.log) {
    // Stays empty for console-only logging, so output directories are resolved only when a log
    // file is wanted.
    std::string log_path;
    if (st.sw.log) {
      auto oc = utils::NewOutputPathConfig(st.output_dir, st.debug_dir);
      if (!oc.ok()) return oc.error();
      log_path = (*oc)->PrepareLogPath();
    }
    if (auto e = log::SetupLogger(st.sw.console, st.sw.log, st.sw.debug, log_path)) {
      return core::Error::New("failed to set up logger: " + e.Text());
    }
    log::Info("=== Vellumark Starting ===");
    log::Info("Version", {{"version", st.version}});
    log::Info("Command line", {{"args", analytics::MaskedCommandLine(st.args)}});
    std::string cwd = CurrentDir();
    if (!cwd.empty()) log::Info("Current working directory", {{"cwd", cwd}});
    log::Info("========================");
  } else if (auto e = log::SetupLogger(false, false, false, "")) {
    return e;
  }
  log::SetSilent(st.sw.silent);
  cloud::InitSyncManager(!st.sw.no_cloud_sync);
  cloud::SetSilent(st.sw.silent);
  cloud::SetClientVersion(st.version);
  if (!st.cloud_url.empty()) {
    // Trailing slashes are dropped because paths get appended to the base: "host/api//" becomes
    // "host/api". The empty test in the loop matters, since back() on an empty string is
    // undefined.
    std::string url = st.cloud_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    cloud::SetAPIBaseURL(url);
  }
  if (!st.cloud_token.empty()) {
    log::Info("Using session-only refresh token from --cloud-token flag");
    // The cause is printed here in full, while the returned error carries only a short text
    // without the detail.
    if (auto e = cloud::SetSessionRefreshToken(st.cloud_token)) {
      std::cerr << "\n❌ Failed to authenticate with the provided token:\n   " << e.Text()
                << "\n\n💡 The token may be invalid, expired, or revoked.\n"
                << "   Please check your token and try again, or use 'vellumark login' for interactive "
                   "authentication.\n\n";
      return core::Error::New("authentication failed with provided token");
    }
    if (!st.sw.silent) std::cout << "\n🔑 Authenticated using provided refresh token (session-only)\n\n";
  }
  // Login is exempt because it is the way to become authenticated; without the exception a user
  // with this switch set could not get started. The check follows the token step so that a token
  // given on the command line is applied first.
  if (st.sw.only_cloud_sync && cmd.Name() != "login" && !cloud::IsAuthenticated()) {
    return core::NewValidationError("--only-cloud-sync requires authentication. Please run 'vellumark login' first");
  }
  return {};
}

// The agent's status is not lost by staying quiet: HandleErrorExit recognises the same error type
// and returns its code.
void QuietAgentExitErrorHandler(std::ostream& err, const core::Error& e) {
  if (e.As<spi::AgentExitError>()) return;
  cli::DefaultErrorReport(err, e);
}

std::string CloudSummary(const cloud::CloudSyncStats& s) {
  std::string out;
  // The rule character takes several bytes in UTF-8, so it is appended as a string; the
  // std::string fill constructor repeats only a single char.
  for (int i = 0; i < 12; i++) out += "─";
  out += "\n";
  const char* head = (s.SessionsErrored > 0 || s.SessionsTimedOut > 0) ? "❌ Cloud sync incomplete! 📊 {}{}{} {} processed\n"
                                                                        : "☁️  Cloud sync complete! 📊 {}{}{} {} processed\n";
  // The heading is picked at run time, so it needs fmt::runtime to bypass the compile-time format
  // check. Both variants must keep the same four placeholders: colour, count, reset and noun.
  out += fmt::format(fmt::runtime(head), kBoldCyan, s.SessionsAttempted, kReset, PluralSession(s.SessionsAttempted));
  out += "\n";
  out += fmt::format("  ⏭️ {}{} {} up to date (skipped){}\n", "\033[36m", s.SessionsSkipped,
                     PluralSession(s.SessionsSkipped), kReset);
  out += fmt::format("  ♻️ {}{} {} updated{}\n", "\033[33m", s.SessionsUpdated, PluralSession(s.SessionsUpdated), kReset);
  out += fmt::format("  ✨ {}{} new {} created{}\n", "\033[32m", s.SessionsCreated, PluralSession(s.SessionsCreated),
                     kReset);
  if (s.SessionsErrored > 0) {
    out += fmt::format("  ❌ {}{} {} errored{}\n", "\033[31m", s.SessionsErrored, PluralSession(s.SessionsErrored), kReset);
  }
  if (s.SessionsTimedOut > 0) {
    out += fmt::format("  ⏱️  {}{} {} timed out{}\n", "\033[31m", s.SessionsTimedOut, PluralSession(s.SessionsTimedOut),
                       kReset);
  }
  out += "\n";
  return out;
}

// The tests for silent mode and for attempted sessions are made by RunExitSteps, not here, so a
// direct caller always gets the summary. Failing to find the directory, output paths or project ID
// drops only the link.
void PrintCloudSummaryAndLink(const cloud::CloudSyncStats& s, std::ostream& out) {
  out << CloudSummary(s);
  std::string cwd = CurrentDir();
  if (cwd.empty()) return;
  auto oc = utils::NewOutputPathConfig(State().output_dir, "");
  if (!oc.ok()) return;
  auto mgr = utils::NewProjectIdentityManager(cwd, (*oc)->GetVellumarkDir());
  auto pid = mgr.GetProjectID();
  if (!pid.ok()) return;
  std::string last = State().LastDeliveredSession();
  std::string url = cloud::GetWebBaseURL() + "/projects/" + *pid;
  // For project "p1" and last session "s9" the path ends in /projects/p1/sessions/s9; with no
  // session delivered it stops at /projects/p1.
  if (!last.empty()) url += "/sessions/" + last;
  out << "💡 Search and chat with your AI conversation history at:\n";
  out << "   " << kBoldCyan << url << kReset << "\n\n";
}

void RunExitSteps(std::ostream& out) {
  auto& st = State();
  // Comes first because the counts reported below are the result of the shutdown.
  auto stats = cloud::Shutdown(kUploadWait);
  if (stats) {
    // Skipped sessions alone do not trigger the event. With 5 attempted and 5 skipped nothing is
    // tracked, yet the summary below is still printed unless output is silent.
    if (stats->SessionsUpdated > 0 || stats->SessionsCreated > 0 || stats->SessionsErrored > 0 ||
        stats->SessionsTimedOut > 0) {
      analytics::TrackEvent("ext_cloudsync_complete", {{"sessions_created", int64_t(stats->SessionsCreated)},
                                                       {"sessions_updated", int64_t(stats->SessionsUpdated)},
                                                       {"sessions_skipped", int64_t(stats->SessionsSkipped)},
                                                       {"sessions_errored", int64_t(stats->SessionsErrored)},
                                                       {"sessions_timed_out", int64_t(stats->SessionsTimedOut)},
                                                       {"total", int64_t(stats->SessionsAttempted)}});
    }
    if (!st.sw.silent && stats->SessionsAttempted > 0) PrintCloudSummaryAndLink(*stats, out);
  }
  if (st.sw.console || st.sw.log) {
    log::Info("=== Vellumark Exiting ===", {{"code", 0}, {"status", "normal termination"}});
  }
  // Closed last so that the exit line above still reaches the log.
  log::CloseLogger();
}

// The order of the branches sets the status: an agent's own exit code wins, then 2 for a failed
// check command, then 1 for the rest. Only the last branch writes to err and out.
int HandleErrorExit(const core::Error& e, cli::Command* resolved, cli::Command& root, std::ostream& out,
                    std::ostream& err) {
  auto& st = State();
  bool logging = st.sw.console || st.sw.log;
  if (auto* ae = e.As<spi::AgentExitError>()) {
    if (logging) {
      log::Info("=== Vellumark Exiting ===", {{"code", ae->Code}, {"status", "agent exit status"}, {"agent", ae->Agent}});
    }
    cloud::Shutdown(kUploadWait);
    return ae->Code;
  }
  // The parent test limits this to the top-level check command; a nested command of the same name
  // falls through to status 1. The resolved pointer may be null.
  if (resolved && resolved->Name() == "check" && resolved->parent() == &root) {
    if (logging) {
      log::Error("=== Vellumark Exiting ===", {{"code", 2}, {"status", "agent execution failure"}});
      log::Error("Error", {{"error", e}});
    }
    cloud::Shutdown(kUploadWait);
    return 2;
  }
  if (logging) {
    log::Error("=== Vellumark Exiting ===", {{"code", 1}, {"status", "error"}});
    log::Error("Error", {{"error", e}});
  }
  err << "\n";
  static const char* parser_errors[] = {"unknown command", "unknown flag", "invalid argument", "required flag",
                                        "accepts", "no such flag", "flag needs an argument"};
  // Matching is by substring of the error text, so rewording a parser message can silently stop
  // the usage from appearing. The break prints the usage once even when several phrases match.
  for (const char* p : parser_errors) {
    if (e.Text().find(p) != std::string::npos) {
      err << root.UsageString();
      out << "\n";
      break;
    }
  }
  // Flushed before the shutdown so the user sees the error without waiting for uploads.
  err.flush();
  out.flush();
  cloud::Shutdown(kUploadWait);
  return 1;
}

}  // namespace vellumark::cmd
