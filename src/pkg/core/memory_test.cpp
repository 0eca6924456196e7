#include "pkg/core/memory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(VELLUMARK_TCMALLOC)
#include <gperftools/malloc_extension_c.h>
#endif

namespace vellumark::core {
namespace {

// Bytes of anonymous memory the process has mapped as huge pages.
int64_t AnonHugeBytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("AnonHugePages:", 0) == 0) return std::stoll(line.substr(14)) * 1024;
  }
  return -1;
}

// Huge page faults the kernel served with small pages instead (memory too
// fragmented), system-wide.
int64_t HugeFaultFallbacks() {
  std::ifstream in("/proc/vmstat");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "thp_fault_fallback") return value;
  }
  return 0;
}

// Bytes the allocator has taken from the system so far.
int64_t HeapBytes() {
#if defined(VELLUMARK_TCMALLOC)
  size_t n = 0;
  if (MallocExtension_GetNumericProperty("generic.heap_size", &n)) return static_cast<int64_t>(n);
#endif
  return 0;
}

bool KernelHugePagesOnAsk() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find("[madvise]") != std::string::npos;
}

// The heap grows while scopes come and go on several threads: every block,
// taken inside a scope or outside, keeps what was written to it, and
// (where the kernel gives huge pages on asking, and the allocator is ours)
// the memory taken inside scopes is mapped in huge pages.
TEST(HugeHeapScope, BlocksStayIntactAndComeInHugePages) {
  const int64_t huge_before = AnonHugeBytes();
  const int64_t fallbacks_before = HugeFaultFallbacks();
  const int64_t heap_before = HeapBytes();
  constexpr int kThreads = 4;
  std::vector<std::vector<std::unique_ptr<uint64_t[]>>> blocks(kThreads);
  std::vector<std::vector<size_t>> sizes(kThreads);
  auto fill = [&](int t) {
    // 16 MiB a thread in blocks of 1 KiB to 256 KiB, half of them in a scope.
    size_t total = 0;
    for (size_t k = 0; total < (size_t{16} << 20); ++k) {
      std::optional<HugeHeapScope> scope;
      if ((k / 64) % 2 == 0) scope.emplace();
      const size_t words = size_t{128} << (k % 9);
      auto b = std::make_unique<uint64_t[]>(words);
      for (size_t w = 0; w < words; ++w) b[w] = (static_cast<uint64_t>(t) << 56) ^ (k << 24) ^ w;
      blocks[t].push_back(std::move(b));
      sizes[t].push_back(words);
      total += words * sizeof(uint64_t);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(fill, t);
  for (auto& th : threads) th.join();
  const int64_t huge_after = AnonHugeBytes();
  const int64_t heap_grown = HeapBytes() - heap_before;
  for (int t = 0; t < kThreads; ++t) {
    for (size_t k = 0; k < blocks[t].size(); ++k) {
      // Blocks handed out twice would overwrite each other wholesale: a
      // word in every 64 shows it.
      for (size_t w = 0; w < sizes[t][k]; w += 64) {
        ASSERT_EQ(blocks[t][k][w], (static_cast<uint64_t>(t) << 56) ^ (k << 24) ^ w) << t << " " << k << " " << w;
      }
    }
  }
#if defined(VELLUMARK_TCMALLOC)
  if (huge_before < 0 || !KernelHugePagesOnAsk()) GTEST_SKIP() << "no huge pages on asking here";
  if (HugeFaultFallbacks() > fallbacks_before) GTEST_SKIP() << "the kernel had no huge pages to give";
  // Run after other tests, the heap may have had room for all of it.
  if (heap_grown < (int64_t{32} << 20)) GTEST_SKIP() << "the heap grew by " << heap_grown << " bytes only";
  EXPECT_GE(huge_after - huge_before, int64_t{8} << 20);
#else
  (void)huge_before;
  (void)huge_after;
  (void)fallbacks_before;
  (void)heap_grown;
#endif
}

// A new process, before any scope: the allocator's own tables, which it
// clears whole as it starts, are mapped in huge pages (where the kernel gives
// them on asking and had some to give).
TEST(HugeHeapScope, AllocatorTablesComeInHugePagesFromTheStart) {
#if defined(VELLUMARK_TCMALLOC)
  if (AnonHugeBytes() < 0 || !KernelHugePagesOnAsk()) GTEST_SKIP() << "no huge pages on asking here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the test program started again
  const std::string fallbacks = std::to_string(HugeFaultFallbacks());
  ::setenv("VELLUMARK_TEST_HUGE_FALLBACKS", fallbacks.c_str(), 1);
  EXPECT_EXIT(
      {
        const char* before = std::getenv("VELLUMARK_TEST_HUGE_FALLBACKS");
        if (before && HugeFaultFallbacks() > std::atoll(before)) std::_Exit(2);  // none to give
        std::_Exit(AnonHugeBytes() >= (int64_t{2} << 20) ? 0 : 1);
      },
      [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2); },
      "");
  ::unsetenv("VELLUMARK_TEST_HUGE_FALLBACKS");
#endif
}

}  // namespace
}  // namespace vellumark::core
