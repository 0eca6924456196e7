/*
 * Runs numbered parts on threads and holds back their exceptions until all are joined.
 */
#include "pkg/core/threads.h"

#include <exception>
#include <thread>
#include <vector>

namespace vellumark::core {

void RunParts(size_t n, const std::function<void(size_t)>& part) {
  if (n == 0) return;
  std::vector<std::exception_ptr> errors(n);
  auto run = [&](size_t k) {
    try {
      part(k);
    } catch (...) {
      // An exception leaving a thread's function would end the program. Each part writes only its
      // own slot, so no lock is needed.
      errors[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n - 1);
  for (size_t k = 1; k < n; ++k) threads.emplace_back(run, k);
  run(0);
  for (auto& t : threads) t.join();
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace vellumark::core
