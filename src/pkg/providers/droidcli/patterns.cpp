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

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vellumark::providers::droidcli
