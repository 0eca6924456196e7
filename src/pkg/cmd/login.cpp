/*
 * Logs the user in to and out of Vellumark Cloud from the terminal. Login opens a browser page,
 * then reads the code shown there, checks its form locally and hands it to the cloud package,
 * asking again for a limited number of times. Logout asks for confirmation unless it is forced,
 * then has the cloud package end the login. Both first ask that package whether the user is logged
 * in, as no login state is kept here. The two factories at the end wrap these flows as commands,
 * which report failure by returning an error.
 */
#include "pkg/cmd/login.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <thread>

#include <fmt/core.h>

#include "pkg/analytics/analytics.h"
#include "pkg/cloud/cloud.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/core/strings.h"

// POSIX leaves this declaration to the program. It is passed on so that the browser opener gets
// the same environment as this process.
extern char** environ;

namespace vellumark::cmd {
namespace {

// One budget for malformed codes and codes the cloud rejects: three of one and two of the other
// end the login.
constexpr int kMaxAttempts = 5;

std::string Upper(std::string s) {
  // The cast matters because toupper is undefined for negative values, which bytes above 127 have
  // where char is signed.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One line from standard input, newline included in what was consumed; input
// that ends before a newline is a failure, as it is for a buffered reader.
core::Result<std::string> ReadLine() {
  std::string line;
  // getline succeeds on a last line without a newline but sets eof, so the second test turns that
  // case into a failure too: "yes" piped in without a line feed is an error, not an answer.
  if (!std::getline(std::cin, line) || std::cin.eof()) return core::Error::New("EOF");
  return line;
}

void ShowAlreadyLoggedIn() {
  auto who = cloud::AuthenticatedAs();
  std::cout << "\n🔐 You're already logged in!\n\n";
  if (!who.Email.empty()) std::cout << "👤 Logged in as: " << who.Email << "\n";
  if (!who.LoggedInAt.empty()) {
    encoding::SysTime t;
    // The length check keeps both cuts in range: "2025-03-05T14:30:59Z" gives "2025-03-05" from 0
    // and "14:30:59" from 11. A text that does not parse is shown unchanged below.
    if (encoding::ParseRFC3339(who.LoggedInAt, t) && who.LoggedInAt.size() >= 19) {
      // Date and clock time as written, in the zone of the stored text.
      std::cout << "🕐 Logged in at: " << who.LoggedInAt.substr(0, 10) << " " << who.LoggedInAt.substr(11, 8)
                << " (UTC)\n";
    } else {
      std::cout << "🕐 Logged in at: " << who.LoggedInAt << "\n";
    }
  }
  std::cout << "\n🚀 Ready to sync with Vellumark Cloud! 💪\n\n";
}

core::Error RunLogin() {
  log::Info("Running login command");
  // An existing login is a success and ends here, before any browser is opened or attempt is
  // tracked.
  if (cloud::IsAuthenticated()) {
    ShowAlreadyLoggedIn();
    return {};
  }
  log::Info("Starting login flow");
  analytics::TrackEvent("ext_login_attempted");
  std::string base = cloud::GetAPIBaseURL();
  std::string login_url = base + "/cli-login";
  std::cout << "\n🌐 Opening your browser to log in to Vellumark Cloud...\n";
  if (base != cloud::kDefaultAPIBaseURL) std::cout << "   ↳ cloud: " << base << "\n";
  std::cout << "\n";
  std::cout.flush();
  // Failing to open a browser is only logged, because the address is printed next and the user can
  // open it by hand, also on another machine.
  if (auto e = OpenBrowser(login_url)) log::Warn("Failed to open browser automatically", {{"error", e}});
  std::cout << "📋 If your browser didn't open, please visit:\n   " << login_url << "\n\n";

  // The loop has no end condition of its own; it is left only by the returns inside it.
  for (int attempt = 1;; ++attempt) {
    std::cout << "🔑 Enter the 6-character code shown in your browser (or 'quit' to cancel):\n   Code: ";
    std::cout.flush();
    auto line = ReadLine();
    // Ended input stops the login instead of using up an attempt, since each further read would
    // fail in the same way.
    if (!line.ok()) {
      log::Error("Failed to read authentication code", {{"error", line.error()}});
      analytics::TrackEvent("ext_login_failed", {{"error", line.error().Text()}, {"stage", "reading_code"}});
      return line.error().Wrap("failed to read authentication code");
    }
    std::string input = core::TrimSpace(*line);
    // The upper-case copy serves only to recognise the cancel words. The code itself is taken from
    // `input` and keeps its case.
    std::string word = Upper(input);
    // Tested before the code's form, so that cancelling does not count as a bad attempt. None of
    // these words has six characters, so no valid code is shadowed. Cancelling returns no error.
    if (word == "QUIT" || word == "Q" || word == "EXIT") {
      log::Info("Login cancelled by user");
      analytics::TrackEvent("ext_login_cancelled");
      std::cout << "\n👋 Login cancelled.\n\n";
      return {};
    }
    auto code = NormalizeDeviceCode(input);
    if (!code) {
      // Device codes (and near-misses of them) stay out of the log.
      log::Debug("Invalid code format entered",
                 {{"originalLength", static_cast<unsigned long>(input.size())}, {"attempt", attempt}});
      // Bad entries 1 to 4 lead to a new prompt; the fifth returns the error.
      if (attempt >= kMaxAttempts) {
        analytics::TrackEvent("ext_login_failed", {{"error", "max_attempts_exceeded"}, {"stage", "code_validation"}});
        return core::Error::New("maximum login attempts exceeded");
      }
      std::cout << "\n❌ Invalid code format. The code should be 6 alphanumeric characters.\n"
                << "   Examples: ABC123 or ABC-123\n\n";
      continue;
    }
    // The code has exactly six characters at this point, so both halves exist: "ABC123" is shown
    // as "ABC-123".
    std::string display = code->substr(0, 3) + "-" + code->substr(3);
    log::Info("Valid authentication code received");
    std::cout << "\n✅ Code received: " << display << "\n🔄 Authenticating...\n\n";
    std::cout.flush();
    auto err = cloud::LoginWithDeviceCode(*code);
    if (!err) {
      auto who = cloud::AuthenticatedAs();
      std::cout << "🎉 Success! You're now logged in to Vellumark Cloud!\n";
      if (!who.Email.empty()) std::cout << "👤 Logged in as: " << who.Email << "\n";
      std::cout << "\n";
      std::cout << "🚀 Ready to sync your sessions to Vellumark Cloud! 💪\n"
                << "   • vellumark run  - Launch terminal coding agents with auto-sync'ing\n"
                << "   • vellumark sync - Sync markdown files for existing sessions\n\n";
      analytics::TrackEvent("ext_login_success", {{"user", who.Email}, {"method", "device_code"}});
      log::Info("Login flow completed successfully", {{"user", who.Email}});
      return {};
    }
    log::Error("Failed to authenticate with device code", {{"error", err}});
    analytics::TrackEvent("ext_login_failed", {{"error", err.Text()}, {"stage", "device_login"}});
    // Only errors whose text contains "invalid" or "expired", in lower case, lead to another
    // prompt; anything else, such as a network failure, ends the login at once. The decision rests
    // on wording, so rephrasing those messages in the cloud package changes what is retried.
    if (err.Text().find("invalid") == std::string::npos && err.Text().find("expired") == std::string::npos) {
      return err.Wrap("authentication failed");
    }
    // A fifth rejected code is tracked twice: above with its own error, and here as the limit
    // being reached.
    if (attempt >= kMaxAttempts) {
      analytics::TrackEvent("ext_login_failed", {{"error", "max_attempts_exceeded"}, {"stage", "device_login"}});
      return core::Error::New("maximum login attempts exceeded");
    }
    std::cout << "❌ Authentication failed: " << err.Text() << "\n\nPlease try entering the code again.\n\n";
  }
}

core::Error RunLogout(bool force) {
  log::Info("Running logout command");
  if (!cloud::IsAuthenticated()) {
    (void)cloud::Logout();  // clears a stale credentials file
    std::cout << "\n🎉 Good news! You're not logged in!\n"
              << "✨ Nothing to log out from - All is well in the universe! 💫\n\n";
    return {};
  }
  if (!force) {
    std::cout << "\n🔐 You're currently logged in to Vellumark Cloud.\n"
              << "🤔 Are you sure you want to log out?\n\n"
              << "Type 'yes' to confirm logout, or anything else to stay connected: ";
    std::cout.flush();
    auto line = ReadLine();
    // Ended input is reported as an error and not taken as a refusal, so a script without input
    // learns that nothing was logged out.
    if (!line.ok()) {
      log::Error("Failed to read user input", {{"error", line.error()}});
      return line.error().Wrap("failed to read confirmation");
    }
    // "YES" and " yes " also confirm. Anything else, an empty line included, keeps the login and
    // still counts as success.
    if (core::ASCIILower(core::TrimSpace(*line)) != "yes") {
      std::cout << "\n🎊 Awesome! You're staying connected!\n🚀 Keep on building amazing things! 💪\n\n";
      return {};
    }
  }
  if (auto e = cloud::Logout()) {
    log::Error("Logout failed", {{"error", e}});
    analytics::TrackEvent("ext_logout", {{"success", false}, {"forced", force}, {"error", e.Text()}});
    std::cout << "\n❌ Oops! Something went wrong during logout:\n   " << e.Text() << "\n\n";
    return e;
  }
  analytics::TrackEvent("ext_logout", {{"success", true}, {"forced", force}});
  std::cout << "\n👋 Successfully logged out from Vellumark Cloud.\n"
            << "💝 Thanks for using Vellumark! See you again soon! ✨\n\n";
  return {};
}

}  // namespace

// Accepts six ASCII letters or digits, with an optional dash in the middle, and returns them
// without the dash and in the case typed. "ABC-123" becomes "ABC123"; "AB-C123" keeps its seven
// characters and is refused; "ABC--12" loses one dash and then fails on the other.
std::optional<std::string> NormalizeDeviceCode(const std::string& input) {
  std::string code = input;
  if (code.size() == 7 && code[3] == '-') code.erase(3, 1);
  if (code.size() != 6) return std::nullopt;
  for (char c : code) {
    // Explicit ranges do not depend on the locale, and they refuse the bytes of accented letters.
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return std::nullopt;
  }
  return code;
}

// Success means only that the opener was started; whether a browser appeared is not known here. No
// shell is involved, so the address reaches the opener as a single argument.
core::Error OpenBrowser(const std::string& url) {
  const char* opener = "xdg-open";
  log::Debug("Opening browser", {{"command", opener}, {"url", url}});
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The opener must not read the terminal, where the user is about to type the code, nor write
  // over the prompt.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // argv needs writable char pointers, so both texts are copied into local strings that outlive
  // the spawn call.
  std::string arg0 = opener;
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, opener, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so the message is built from `rc` and not from
  // errno.
  if (rc != 0) return core::Error::Format("exec: \"{}\": {}", opener, std::strerror(rc));
  // Not waited for by the command; reaped in the background.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

std::unique_ptr<cli::Command> CreateLoginCommand(std::string* cloud_url) {
  auto c = std::make_unique<cli::Command>("login", "Log in to Vellumark Cloud");
  c->long_help = "Log in to Vellumark Cloud to enable cloud sync functionality.";
  c->example = "\n# Log in\nvellumark login";
  // The flag writes into the caller's string, so that string must outlive the command.
  c->Flags().String("cloud-url", 0, cloud_url, "", "override the default cloud API base URL").hidden = true;
  c->run = [](cli::Command&, const cli::Args&) -> core::Error { return RunLogin(); };
  return c;
}

std::unique_ptr<cli::Command> CreateLogoutCommand(std::string* cloud_url) {
  auto c = std::make_unique<cli::Command>("logout", "Log out from Vellumark Cloud");
  c->long_help = "Log out from Vellumark Cloud by removing authentication credentials.";
  c->example =
      "\n# Log out\nvellumark logout\n\n"
      "# Log out without a confirmation prompt\nvellumark logout --force";
  // The flag holds a raw pointer to this bool, and the run function's copy of the shared pointer
  // keeps it alive. Replacing `run` would free the bool while the flag still points to it.
  auto force = std::make_shared<bool>(false);
  c->Flags().Bool("force", 0, force.get(), false, "skip confirmation prompt and logout immediately");
  c->Flags().String("cloud-url", 0, cloud_url, "", "override the default cloud API base URL").hidden = true;
  // `*force` is read when the command runs, after the flags have been parsed; capturing the value
  // itself would fix it at false.
  c->run = [force](cli::Command&, const cli::Args&) -> core::Error { return RunLogout(*force); };
  return c;
}

}  // namespace vellumark::cmd
