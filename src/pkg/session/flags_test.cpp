/*
 * Pins the set and order of the session processing flags and how command-line arguments,
 * configured defaults and bound variables combine into ProcessingOptions. The table test goes
 * through RunWith, which registers the flags on a throwaway command, executes it and resolves the
 * options inside the run callback, once parsing is done. The other two tests look at a command
 * without executing it, one with the flags and one without.
 */
#include "pkg/session/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vellumark::session {
namespace {

struct Parsed {
  ProcessingOptions opts;
  std::string cloud_url;
  bool only_cloud = false, no_cloud = false;
};

// Builds a command with the flags, runs it with args and returns what it saw.
Parsed RunWith(const std::vector<std::string>& args, SessionFlagDefaults defaults = {}, bool only_default = false) {
  Parsed p;
  // The starting value of the bound variable acts as the default of --only-cloud-sync, which is
  // why it is not part of SessionFlagDefaults: the third table row passes no arguments and still
  // expects OnlyCloudSync.
  p.only_cloud = only_default;
  cli::Command cmd("watch", "watch agents");
  SessionFlagBindings b;
  b.only_cloud_sync = &p.only_cloud;
  b.no_cloud_sync = &p.no_cloud;
  RegisterSessionProcessingFlags(cmd, &p.cloud_url, defaults, b);
  cmd.run = [&](cli::Command& c, const cli::Args&) {
    // The two literals are autosave on and show-output off, so each expected value in the table
    // has IsAutosave set.
    p.opts = ResolveProcessingOptions(c, true, false);
    return core::Error();
  };
  std::ostringstream out, err;
  cli::Settings st;
  st.out = &out;
  st.err = &err;
  auto r = cli::Execute(cmd, args, st);
  // Non-fatal on purpose: GoogleTest's fatal assertions need a function returning void, and this
  // one returns p.
  EXPECT_FALSE(r.error) << r.error.Text();
  return p;
}

TEST(SessionFlagsTest, RegisteredInOrder) {
  cli::Command cmd("watch", "");
  std::string url;
  RegisterSessionProcessingFlags(cmd, &url, {});
  std::vector<std::string> names, hidden;
  for (const auto& f : cmd.Flags().flags()) {
    names.push_back(f->name);
    if (f->hidden) hidden.push_back(f->name);
    EXPECT_EQ(f->shorthand, 0) << f->name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"output-dir", "debug-dir", "only-cloud-sync", "no-cloud-sync",
                                             "debug-raw", "local-time-zone", "provenance", "cloud-url",
                                             "no-telemetry-prompts", "no-redact-secrets", "no-stats",
                                             "telemetry-endpoint", "telemetry-service-name"}));
  EXPECT_EQ(hidden, (std::vector<std::string>{"debug-raw", "provenance", "cloud-url"}));
  EXPECT_EQ(cmd.LookupFlag("no-stats")->usage, "skip statistics entirely, do not read or write statistics.json");
}

TEST(SessionFlagsTest, ResolvedOptions) {
  struct Case {
    std::vector<std::string> args;
    SessionFlagDefaults defaults;
    bool only_default;
    ProcessingOptions want;
    bool only_cloud, no_cloud;
  };
  // Starts from what a run without flags yields, so a row states only its differences.
  auto opts = [](auto edit) {
    ProcessingOptions o;
    o.IsAutosave = true;
    o.UseUTC = true;
    o.RedactSecrets = true;
    edit(o);
    return o;
  };
  SessionFlagDefaults config_local;
  config_local.local_time_zone = true;
  config_local.no_redact_secrets = true;
  config_local.no_telemetry_prompts = true;
  Case cases[] = {
      {{}, {}, false, opts([](auto&) {}), false, false},
      {{"--only-cloud-sync", "--debug-raw", "--no-stats", "--local-time-zone", "--no-redact-secrets",
        "--no-telemetry-prompts"},
       {},
       false,
       opts([](auto& o) {
         o.OnlyCloudSync = o.DebugRaw = o.NoStats = o.NoTelemetryPrompts = true;
         o.UseUTC = o.RedactSecrets = false;
       }),
       true,
       false},
      {{}, config_local, true, opts([](auto& o) {
         // No arguments here, so every difference comes from the configured defaults and the
         // preset variable.
         o.UseUTC = o.RedactSecrets = false;
         o.NoTelemetryPrompts = o.OnlyCloudSync = true;
       }),
       true, false},
      {{"--local-time-zone=false", "--no-cloud-sync"}, config_local, false, opts([](auto& o) {
         // An explicit =false beats the configured local_time_zone, so UseUTC stays true, while
         // the other two defaults still hold. --no-cloud-sync shows up only in its bound bool, not
         // in the options.
         o.RedactSecrets = false;
         o.NoTelemetryPrompts = true;
       }),
       false, true},
  };
  for (const auto& c : cases) {
    Parsed p = RunWith(c.args, c.defaults, c.only_default);
    EXPECT_TRUE(p.opts == c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.only_cloud, c.only_cloud);
    EXPECT_EQ(p.no_cloud, c.no_cloud);
  }
  EXPECT_EQ(RunWith({"--cloud-url", "http://127.0.0.1:9"}).cloud_url, "http://127.0.0.1:9");
}

// A command without the flags gets UTC and redaction.
TEST(SessionFlagsTest, CommandWithoutFlags) {
  cli::Command bare("sync", "");
  ProcessingOptions o = ResolveProcessingOptions(bare, false, true);
  EXPECT_TRUE(o.UseUTC);
  EXPECT_TRUE(o.RedactSecrets);
  EXPECT_TRUE(o.ShowOutput);
  EXPECT_FALSE(o.IsAutosave || o.OnlyCloudSync || o.DebugRaw || o.NoStats || o.NoTelemetryPrompts);
}

}  // namespace
}  // namespace vellumark::session
