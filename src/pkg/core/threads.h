// Work split into parts that run at once.
#pragma once

#include <cstddef>
#include <functional>

namespace vellumark::core {

// Runs part(0) .. part(n - 1) at once: part 0 on the calling thread, each
// other on a thread of its own. Returns once every part has returned; a
// part that threw is rethrown then (the lowest-numbered one that did).
void RunParts(size_t n, const std::function<void(size_t)>& part);

}  // namespace vellumark::core
