/*
 * Makes random UUID text from 16 bytes and checks whether a text has the UUID layout.
 */
#include "pkg/kit/uuid.h"

#include <sys/random.h>

#include <cstdint>
#include <random>

namespace vellumark::kit {

std::string NewUUID() {
  uint8_t b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so each call continues where the last one
  // stopped.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof b) {  // no kernel randomness: still unique enough per process
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  // Sets version 4 and the variant bits: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

// Checks length, dashes and digits only; version and variant are not looked at.
bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace vellumark::kit
