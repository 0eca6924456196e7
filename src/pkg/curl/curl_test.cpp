#include <gtest/gtest.h>

#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark::testing {
namespace {

// Commands that stay off the network start without libcurl and the thirty
// libraries it drags in; the loader's own trace names every object it maps.
TEST(CurlLoading, OfflineCommandsDoNotLoadLibcurl) {
  TestEnv env;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, {"version"}, {"list", "--json"}}) {
    std::vector<std::string> argv = {"env", "LD_DEBUG=files", VellumarkBinary().string(),
                                     "--no-version-check"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProcess(argv, "", env.project());
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_TRUE(Contains(r.err, "libstdc++")) << "no loader trace for " << args[0];
    EXPECT_FALSE(Contains(r.err, "libcurl")) << args[0];
  }
}

}  // namespace
}  // namespace vellumark::testing
