// libFuzzer driver; the target itself is in src/pkg/fuzzing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/fuzzing/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vellumark::fuzzing::Decoder(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
