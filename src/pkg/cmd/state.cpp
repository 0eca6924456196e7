/*
 * Holds the front end's shared state in one object made on first use, and reads and checks command
 * line switches. The early argument scan returns its findings in a result of its own and does not
 * touch the shared state, so the caller decides what to apply. The flag check likewise works just
 * on the switches it is given. Of the shared fields, the last delivered session ID alone has a
 * mutex; the others have no lock here.
 */
#include "pkg/cmd/state.h"

#include <cstdlib>
#include <filesystem>

#include "pkg/utils/output.h"

namespace vellumark::cmd {

void GlobalState::SetLastDeliveredSession(const std::string& id) {
  std::lock_guard<std::mutex> lk(last_mu_);
  last_session_ = id;
}

// Returns a copy made under the lock, so a later change from another thread cannot reach the
// caller's string.
std::string GlobalState::LastDeliveredSession() {
  std::lock_guard<std::mutex> lk(last_mu_);
  return last_session_;
}

GlobalState& State() {
  // Never deleted on purpose of lifetime: threads and static destructors still running at exit can
  // go on using it. The language makes the first call's initialisation thread-safe.
  static GlobalState* s = new GlobalState();
  return *s;
}

// Goes through the arguments once, trying the plain switches first and the flags with values next.
// Unknown arguments are passed over without an error, and "--" does not end the scan. A repeated
// flag overwrites its earlier value, except for --user-data-dir, which collects them.
ScanResult ScanArgs(const std::vector<std::string>& args) {
  ScanResult r;
  struct Switch {
    const char* name;
    bool ScanResult::*field;
  };
  // Matched by the whole argument, so "--log=true" does not set log here.
  static const Switch switches[] = {
      {"--log", &ScanResult::log},
      {"--debug", &ScanResult::debug},
      {"--silent", &ScanResult::silent},
      {"--console", &ScanResult::console},
      {"--local-time-zone", &ScanResult::local_time_zone},
      {"--no-version-check", &ScanResult::no_version_check},
      {"--no-usage-analytics", &ScanResult::no_usage_analytics},
      {"--no-telemetry-prompts", &ScanResult::no_telemetry_prompts},
  };
  // User data entries are kept as typed, without tilde expansion, as are the two telemetry texts.
  auto assign = [&r](const std::string& flag, const std::string& value) {
    if (flag == "--output-dir") r.output_dir = utils::ExpandTilde(value);
    else if (flag == "--debug-dir") r.debug_dir = utils::ExpandTilde(value);
    else if (flag == "--config-dir") r.config_dir = utils::ExpandTilde(value);
    else if (flag == "--telemetry-endpoint") r.telemetry_endpoint = value;
    else if (flag == "--telemetry-service-name") r.telemetry_service_name = value;
    else if (flag == "--user-data-dir") r.user_data_dirs.push_back(value);
  };
  // Each name here needs a branch in assign; without one its value would be consumed and lost.
  static const char* valued[] = {"--output-dir", "--debug-dir", "--config-dir", "--telemetry-endpoint",
                                 "--telemetry-service-name", "--user-data-dir"};
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    bool done = false;
    for (auto& s : switches) {
      if (a == s.name) {
        r.*(s.field) = true;
        done = true;
        break;
      }
    }
    if (done) continue;
    for (const char* v : valued) {
      std::string name = v;
      if (a == name) {
        // The next argument is the value unless it starts with a dash; an empty one counts. In
        // "--debug-dir --log" the directory stays unset and --log is then scanned as a switch.
        if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
          assign(name, args[i + 1]);
          i++;
        }
        break;
      }
      // After "=" anything is accepted, even nothing or a leading dash.
      if (a.starts_with(name + "=")) {
        assign(name, a.substr(name.size() + 1));
        break;
      }
    }
  }
  return r;
}

core::Error ValidateFlags(const Switches& sw) {
  struct Rule {
    bool hit;
    const char* msg;
  } rules[] = {
      {sw.console && sw.silent, "cannot use `console` and `silent` together. These are mutually exclusive"},
      {sw.debug && !sw.console && !sw.log, "`debug` requires either `console` or `log` to be specified"},
      {sw.only_cloud_sync && sw.no_cloud_sync,
       "cannot use `only-cloud-sync` and `no-cloud-sync` together. These are mutually exclusive"},
      {sw.no_stats && sw.only_stats, "cannot use --no-stats and --only-stats together. These flags are mutually exclusive"},
      {sw.only_stats && sw.only_cloud_sync,
       "cannot use --only-stats and --only-cloud-sync together. These flags are mutually exclusive"},
      {sw.only_stats && sw.no_cloud_sync, "--only-stats already skips cloud sync, no need for --no-cloud-sync"},
      {sw.only_stats && sw.print, "cannot use --only-stats and --print together. These flags are mutually exclusive"},
      {sw.print && sw.only_cloud_sync,
       "cannot use --print and `only-cloud-sync` together. These are mutually exclusive"},
      {sw.print && sw.console,
       "cannot use --print and `console` together. Console debug output would interleave with markdown on stdout"},
  };
  // Table order decides which message is given when several rules are broken.
  for (auto& r : rules) {
    if (r.hit) return core::NewValidationError(r.msg);
  }
  return {};
}

const char* PluralSession(int n) { return n == 1 ? "session" : "sessions"; }

std::string ShortID(const std::string& id) {
  // The short form is 5 + 3 + 5 = 13 bytes, so shortening pays only from 14 on.
  if (id.size() <= 13) return id;
  return id.substr(0, 5) + "..." + id.substr(id.size() - 5);
}

}  // namespace vellumark::cmd
