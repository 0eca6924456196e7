// The front end's process-wide switches and texts: the configuration gives
// their first values, the flags bound to them the final ones, and every
// command reads them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::cmd {

struct Switches {
  bool console = false;
  bool log = false;
  bool debug = false;
  bool silent = false;
  bool no_usage_analytics = false;
  bool no_version_check = false;
  bool local_time_zone = false;
  bool no_cloud_sync = false;
  bool only_cloud_sync = false;
  bool no_telemetry_prompts = false;
  bool no_redact_secrets = false;
  bool only_stats = false;
  bool no_stats = false;
  bool print = false;
  bool provenance = false;
};

struct GlobalState {
  Switches sw;
  std::string output_dir;
  std::string debug_dir;
  std::string config_dir;
  std::string cloud_url;
  std::string cloud_token;
  std::string project_path;
  std::string git_origin;
  std::string telemetry_endpoint;
  std::string telemetry_service_name;
  std::vector<std::string> user_data_dirs;
  std::string version;
  std::vector<std::string> args;  // command line after the program name

  void SetLastDeliveredSession(const std::string& id);
  std::string LastDeliveredSession();

 private:
  std::mutex last_mu_;
  std::string last_session_;
};

GlobalState& State();

// What the raw-argument scan finds before the parser runs.
struct ScanResult {
  bool console = false, log = false, debug = false, silent = false, local_time_zone = false;
  bool no_version_check = false, no_usage_analytics = false, no_telemetry_prompts = false;
  std::string output_dir, debug_dir, config_dir, telemetry_endpoint, telemetry_service_name;
  std::vector<std::string> user_data_dirs;
};

// Scans every argument, whatever its position, for the switches and values
// that must act before parsing. Directory values get "~" expanded.
ScanResult ScanArgs(const std::vector<std::string>& args);

// Checks the flag combinations; the first conflict is a ValidationError.
core::Error ValidateFlags(const Switches& sw);

// "session" for 1, else "sessions".
const char* PluralSession(int n);

// IDs longer than 13 bytes shown as first five, "..." and last five bytes.
std::string ShortID(const std::string& id);

}  // namespace vellumark::cmd
