// Helpers for readers that take a JSON document straight into records with
// simdjson On-Demand and hand anything not plainly valid back to the
// generic decoder. Every helper is false where that decoder must judge.
// Includes simdjson: for .cpp files only.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vellumark::encoding::ondemand {

// Deeper than this, a passed-over member is left to the generic decoder.
inline constexpr int kMaxSkipDepth = 64;

// Unescapes the string whose content starts at p (after the opening quote)
// into out, replacing what out held. The document's UTF-8 has been checked
// already, and the parser's zeroed padding keeps reads past an escape in
// bounds. False for a raw control character, an unknown escape or a lone
// surrogate.
bool Unescape(const uint8_t* p, std::string& out);
bool ReadString(simdjson::ondemand::value v, std::string& out);
// A member's key: a view of the text itself when written without escapes
// (the usual case), else unescaped into scratch.
bool ReadKey(simdjson::ondemand::field& f, std::string& scratch, std::string_view& key);
// A member that is not modelled: passed over, but checked as fully as the
// generic decoder would check it, since a fault anywhere changes the outcome.
bool Skip(simdjson::ondemand::value v, int depth, std::string& scratch);
// A string member: a string, or null (left empty). Unescaped into the reused
// scratch, then copied once at its final size: grown in place, a text of a
// few KB would be reallocated many times.
bool StrField(simdjson::ondemand::value v, std::string& out, std::string& scratch);

// Calls on_member(index, value) for each member of o whose key match(key)
// knows (an index below 32), passing over the keys it does not (-1). False
// for a repeated known key, a key match refuses (-2), or anything on_member
// or the checks refuse.
template <class Match, class OnMember>
bool ForEachMember(simdjson::ondemand::object o, Match&& match, std::string& scratch, OnMember&& on_member) {
  uint32_t seen = 0;
  for (auto fr : o) {
    simdjson::ondemand::field f;
    if (std::move(fr).get(f)) return false;
    std::string_view key;
    if (!ReadKey(f, scratch, key)) return false;
    const int i = match(key);
    if (i == -2 || i >= 32) return false;
    if (i < 0) {
      if (!Skip(f.value(), 1, scratch)) return false;
      continue;
    }
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    if (!on_member(i, f.value())) return false;
  }
  return true;
}

}  // namespace vellumark::encoding::ondemand
