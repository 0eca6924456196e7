/*
 * Each accessor compiles its pattern on the first call and then returns that same static object,
 * whose initialisation C++ makes thread-safe.
 */
#include "pkg/providers/droidcli/patterns.h"

#include <re2/re2.h>

namespace vellumark::providers::droidcli {

const re2::RE2& SystemReminderPattern() {
  static const re2::RE2 re("(?s)<system-reminder>.*?</system-reminder>");
  return re;
}

const re2::RE2& SessionDirNamePattern() {
  static const re2::RE2 re("[^a-zA-Z0-9-]");
  return re;
}

const re2::RE2& AnsiEscapePattern() {
  static const re2::RE2 re("\\x1b\\[[0-9;]*[A-Za-z]");
  return re;
}

}  // namespace vellumark::providers::droidcli
