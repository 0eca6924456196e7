// Internals of the skills package shared with its tests: the two roads that
// read our entries out of lock text for listing.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/skills/lock.h"

namespace vellumark::skills::internal {

// Zeroed room the fast reader needs after the text; a text read with this
// much spare capacity is parsed in place.
inline constexpr size_t kParseRoom = 64;

// Our entries in lock text, through the generic tree and record decoder
// (the reference, and the road for anything the fast reader leaves).
std::map<std::string, LockEntry> OurEntries(std::string_view text);

// Our entries read straight from the text, without a tree: true with them
// in out; false, out untouched, when the text needs the generic road (which
// then gives its own outcome). The text may gain zeroed room after its end
// for the parser; its content is not changed.
bool OurEntriesFast(std::string& text, std::map<std::string, LockEntry>& out);

}  // namespace vellumark::skills::internal
