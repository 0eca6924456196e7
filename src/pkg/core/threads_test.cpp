#include "pkg/core/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vellumark::core {
namespace {

// Every part runs, part 0 on the caller, the others on threads of their own.
TEST(RunParts, EveryPartRunsOnce) {
  std::vector<std::thread::id> ran(5);
  RunParts(ran.size(), [&](size_t k) { ran[k] = std::this_thread::get_id(); });
  EXPECT_EQ(ran[0], std::this_thread::get_id());
  for (size_t k = 1; k < ran.size(); ++k) {
    EXPECT_NE(ran[k], std::thread::id());
    EXPECT_NE(ran[k], ran[0]);
  }
  RunParts(0, [](size_t) { FAIL() << "no part to run"; });
}

// A failure is rethrown only once every part has returned, and it is the
// lowest-numbered part's.
TEST(RunParts, TheFirstFailureIsRethrownAfterEveryPartReturned) {
  std::atomic<int> returned{0};
  try {
    RunParts(4, [&](size_t k) {
      if (k == 0) std::this_thread::yield();
      ++returned;
      if (k == 1 || k == 3) throw std::runtime_error("part " + std::to_string(k));
    });
    FAIL() << "nothing rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "part 1");
  }
  EXPECT_EQ(returned.load(), 4);
}

}  // namespace
}  // namespace vellumark::core
