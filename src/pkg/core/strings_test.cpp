#include "pkg/core/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumark::core {
namespace {

// The narrower trims leave what they do not name: \v and \f count as
// ASCII space, not as JSON space, and no Unicode space is taken by either.
TEST(Strings, ASCIIAndJSONTrims) {
  struct Case {
    std::string in, ascii, json;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {" \v{\"a\": 1}\f\r\n", "{\"a\": 1}", "\v{\"a\": 1}\f"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {"a b", "a b", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimJSONSpace(c.in), c.json) << c.in;
  }
}

}  // namespace
}  // namespace vellumark::core
