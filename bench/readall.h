// Reading every project of a provider in a Google Benchmark loop; apart from
// benchutil.h, which the side-by-side store runner shares without Google
// Benchmark.
#pragma once

#include <cstddef>

#include <benchmark/benchmark.h>

namespace vellumark::bench {

// Reads every project's sessions once, counting them; false (and the
// benchmark skipped with the error) when a read fails.
template <typename Provider, typename Projects>
bool ReadEveryProject(benchmark::State& state, Provider& provider, const Projects& projects, size_t& sessions) {
  for (const auto& p : projects) {
    auto got = provider.GetAgentChatSessions(p.path, false, nullptr);
    if (!got.ok()) {
      state.SkipWithError(got.error().Text().c_str());
      return false;
    }
    sessions += got->size();
    benchmark::DoNotOptimize(got->data());
  }
  return true;
}

}  // namespace vellumark::bench
