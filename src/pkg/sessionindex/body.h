// What a session contributes to its index row besides its metadata: the
// searchable conversation text, the turn counts and the last activity time.
// Shared by every writer (reindex, warm pass, live indexer) so that a
// session's row does not depend on which writer wrote it.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/spi/schema/schema.h"

namespace vellumark::sessionindex {

// The conversation turns (as reconstruction flattens them, without a
// migration note) joined by blank lines; roles are not included.
std::string FlattenBody(const spi::schema::SessionData& data);

struct TurnCounts {
  int64_t User = 0;   // messages whose role is "user"
  int64_t Total = 0;  // all messages
  bool operator==(const TurnCounts&) const = default;
};
TurnCounts CountTurns(const spi::schema::SessionData& data);

// Timestamp of the last message, in exchange and message order, that has
// one; "" when none does.
std::string LastTimestamp(const spi::schema::SessionData& data);

}  // namespace vellumark::sessionindex
