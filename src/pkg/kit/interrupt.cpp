/*
 * Keeps one process-wide context behind a mutex, so threads can set it or get a copy of the latest
 * one.
 */
#include "pkg/kit/interrupt.h"

#include <mutex>
#include <optional>

namespace vellumark::kit {

namespace {
std::mutex g_mu;
std::optional<core::Context> g_ctx;
}  // namespace

void SetInterruptContext(const core::Context& ctx) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_ctx = ctx;
}

core::Context InterruptContext() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_ctx ? *g_ctx : core::Context::Background();
}

}  // namespace vellumark::kit
