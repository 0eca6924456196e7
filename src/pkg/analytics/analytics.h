// Usage analytics: named product-analytics events ("ext_..."), filed under an
// anonymous per-user-and-machine identity and carrying common properties.
// Without a built-in project key no client exists and nothing is ever sent.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

namespace vellumark::analytics {

// Event properties supplied by the caller: property name to any JSON value.
using Properties = std::map<std::string, encoding::Value, std::less<>>;

// The facts of one installation check, passed to the check events.
struct CheckAttempt {
  std::string provider;        // provider identifier
  bool custom_command = false; // a custom command was given
  std::string command_path;    // executable named by the custom command or the default
  std::string resolved_path;   // what the PATH lookup found
  std::string location;        // where the agent was found; may be empty
  std::string version_flag;    // e.g. "-v" or "--version"
};

// The text that replaces the value of --cloud-token in recorded command lines.
inline constexpr std::string_view kTokenMask = "[MASKED]";

// Joins the arguments (program name first) with single blanks, replacing the
// value given to --cloud-token (the next argument, or the text after "=")
// with kTokenMask.
std::string MaskedCommandLine(const std::vector<std::string>& args);
std::string MaskedCommandLine(int argc, const char* const* argv);

// Fills the process-wide state and, when a project key was built in, creates
// the client. Never fails.
core::Error Init(const std::string& command_line, const std::string& version);
// Replaces the list of agent display names the current command works with.
void SetAgentProviders(std::vector<std::string> names);
// Enqueues an event (no-op without a client). Common properties overwrite
// caller properties of the same name.
void TrackEvent(std::string_view event, const Properties& props = {});
bool IsEnabled();
// Closes the client, sending what is still queued. No-op without a client.
void Close();

// "ext_check_install_success" / "ext_check_install_failed".
void TrackCheckSuccess(std::string_view version, const CheckAttempt& attempt);
void TrackCheckFailure(std::string_view error_type, std::string_view error_message,
                       std::string_view stderr_text, const CheckAttempt& attempt);

// The identity all events are filed under: hex SHA-256 of "<host>-<$USER>".
std::string DistinctID();

// ---- Host probes (exposed for tests) ----

// VERSION_ID of the os-release file (quotes removed); else `uname -r`;
// else "unknown".
std::string DetectOSVersion(const std::string& os_release_path = "/etc/os-release");
// `uname -s`, trimmed; "Linux" when that fails.
std::string DetectOSName();

// ---- Client ----

struct ClientOptions {
  std::string key;  // project key
  std::string url;  // service base URL; events go to <url>/batch/
  size_t batch_size = 1;
  std::chrono::milliseconds flush_interval{100};
  std::chrono::milliseconds request_timeout{10000};
  // Close sends what is queued for at most this long, then drops the rest.
  std::chrono::milliseconds close_timeout{5000};
  size_t max_queue = 1000;  // events beyond this are dropped
  std::string user_agent;   // empty: "vellumark/<version>" (or "vellumark")
  bool disable_geoip = false;  // when set, events ask the service to skip geolocation
};

struct Event {
  std::string name;
  std::string distinct_id;
  encoding::Value properties;  // object
  std::chrono::system_clock::time_point timestamp;
};

// Queues events and sends them over HTTP from a background thread, as JSON
// POSTed to <url>/batch/. Feature flags are never evaluated for events.
// Close (also run by the destructor) sends what is still queued.
class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False when the client is closed or the queue is full.
  bool Enqueue(Event ev);
  void Close();

  // The JSON body that carries a batch of events.
  static std::string EncodeBatch(const std::string& key, const std::vector<Event>& events,
                                 bool disable_geoip);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace testing {
// Test-only: like Init, but with the given client settings in place of the
// built-in key and endpoint (an empty key creates no client).
void InitWithClient(const std::string& command_line, const std::string& version,
                    ClientOptions opts);
// Test-only: closes any client and clears all state.
void Reset();
// Test-only: the properties TrackEvent would send for `props`.
encoding::Value BuildProperties(const Properties& props);
}  // namespace testing

}  // namespace vellumark::analytics
