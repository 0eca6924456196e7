// The package's three patterns, compiled once and only read afterwards,
// and the small text helpers the other files share.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vellumark::providers::droidcli {

// A whole <system-reminder> block, newlines included, as short as possible.
const re2::RE2& SystemReminderPattern();
// One code point outside [a-zA-Z0-9-].
const re2::RE2& SessionDirNamePattern();
// One ANSI control sequence.
const re2::RE2& AnsiEscapePattern();

}  // namespace vellumark::providers::droidcli
