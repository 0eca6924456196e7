/*
 * Checks the early argument scan, the flag conflict rules and the shortening of IDs. The first two
 * run tables of cases through one loop each, so a new case is one more row. None of the tests
 * touches the shared state: they pass their input in and look at what comes back.
 */
#include "pkg/cmd/state.h"

#include <gtest/gtest.h>

#include "testing/testenv.h"

namespace vellumark::cmd {
namespace {

TEST(ArgScanTest, SwitchesAndValuesAnywhere) {
  // Gives the test a home directory it knows, from which the expected "~" paths are built.
  testing::TestEnv env;
  std::string home = env.home().string();
  struct Case {
    std::vector<std::string> args;
    std::string output_dir, debug_dir, config_dir, endpoint;
    // Of the switches, just these two are compared.
    bool log, console;
    std::vector<std::string> dirs;
  } cases[] = {
      {{"sync", "--output-dir=~/out"}, home + "/out", "", "", "", false, false, {}},
      {{"--debug-dir", "--log", "run"}, "", "", "", "", true, false, {}},
      {{"run", "--debug-dir", ""}, "", "", "", "", false, false, {}},
      {{"--log=true", "--config-dir", "~", "x"}, "", "", home, "", false, false, {}},
      {{"--telemetry-endpoint", "~/keep", "--console"}, "", "", "", "~/keep", false, true, {}},
      {{"--user-data-dir", "cursoride:C:\\x", "--user-data-dir=b", "--user-data-dir", "-c"},
       "", "", "", "", false, false, {"cursoride:C:\\x", "b"}},
      {{"--output-dir", "a", "--output-dir", "b"}, "b", "", "", "", false, false, {}},
  };
  // The first argument labels a failure, which tells most rows apart but not the two that begin
  // with --output-dir and its "=" form at a glance.
  for (auto& c : cases) {
    ScanResult r = ScanArgs(c.args);
    EXPECT_EQ(r.output_dir, c.output_dir) << c.args[0];
    EXPECT_EQ(r.debug_dir, c.debug_dir) << c.args[0];
    EXPECT_EQ(r.config_dir, c.config_dir) << c.args[0];
    EXPECT_EQ(r.telemetry_endpoint, c.endpoint) << c.args[0];
    EXPECT_EQ(r.log, c.log) << c.args[0];
    EXPECT_EQ(r.console, c.console) << c.args[0];
    EXPECT_EQ(r.user_data_dirs, c.dirs) << c.args[0];
  }
}

// The row with only_stats, no_stats and print breaks two rules and expects the earlier one's
// message, which pins the table order.
TEST(ValidateFlagsTest, FirstConflictWins) {
  struct Case {
    Switches sw;
    std::string msg;
  };
  // Starts from default switches and lets the lambda set a few, so each row shows just what
  // matters to it.
  auto make = [](auto f) {
    Switches s;
    f(s);
    return s;
  };
  Case cases[] = {
      {make([](Switches& s) { s.console = s.silent = true; }),
       "cannot use `console` and `silent` together. These are mutually exclusive"},
      {make([](Switches& s) { s.debug = true; }), "`debug` requires either `console` or `log` to be specified"},
      {make([](Switches& s) { s.debug = s.log = true; }), ""},
      {make([](Switches& s) { s.only_cloud_sync = s.no_cloud_sync = true; }),
       "cannot use `only-cloud-sync` and `no-cloud-sync` together. These are mutually exclusive"},
      {make([](Switches& s) { s.only_stats = s.no_stats = s.print = true; }),
       "cannot use --no-stats and --only-stats together. These flags are mutually exclusive"},
      {make([](Switches& s) { s.only_stats = s.no_cloud_sync = true; }),
       "--only-stats already skips cloud sync, no need for --no-cloud-sync"},
      {make([](Switches& s) { s.print = s.console = true; }),
       "cannot use --print and `console` together. Console debug output would interleave with markdown on stdout"},
  };
  for (auto& c : cases) {
    core::Error e = ValidateFlags(c.sw);
    EXPECT_EQ(e.Text(), c.msg);
    // The row with debug and log expects no error, so the type is looked at only when there is
    // one.
    if (e) { EXPECT_NE(e.As<core::ValidationError>(), nullptr); }
  }
}

TEST(ShortIDTest, LongIDsAreShortened) {
  // Sixteen bytes are shortened, while the thirteen below sit right on the limit and must come
  // back unchanged.
  EXPECT_EQ(ShortID("0123456789abcdef"), "01234...bcdef");
  EXPECT_EQ(ShortID("0123456789abc"), "0123456789abc");
}

}  // namespace
}  // namespace vellumark::cmd
