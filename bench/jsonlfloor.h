// The floor printed beside a JSONL reader's figure: simdjson alone over the
// same files, line by line (a file of one document parses as one line).
#pragma once

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "benchutil.h"

namespace vellumark::bench {

inline double BareJSONLParseMBps(const std::vector<std::string>& files) {
  simdjson::dom::parser parser;
  std::string buf;
  uint64_t bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary | std::ios::ate);
    size_t size = static_cast<size_t>(in.tellg());
    in.seekg(0);
    buf.resize(size + simdjson::SIMDJSON_PADDING);
    in.read(buf.data(), static_cast<std::streamsize>(size));
    bytes += size;
    size_t pos = 0;
    while (pos < size) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', size - pos));
      size_t end = nl ? static_cast<size_t>(nl - buf.data()) : size;
      if (end > pos) {
        auto doc = parser.parse(buf.data() + pos, end - pos, false);
        benchmark::DoNotOptimize(doc);
      }
      pos = end + 1;
    }
  }
  return bytes / kMB / SecondsSince(t0);
}

}  // namespace vellumark::bench
