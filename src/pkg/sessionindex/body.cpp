#include "pkg/sessionindex/body.h"

#include "pkg/spi/turns.h"

namespace vellumark::sessionindex {

std::string FlattenBody(const spi::schema::SessionData& data) {
  auto turns = spi::FlattenSessionData(&data, "");
  size_t n = 0;
  for (const auto& t : turns) n += t.Text.size() + 2;
  std::string out;
  out.reserve(n);
  for (const auto& t : turns) {
    if (t.Text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t.Text;
  }
  return out;
}

TurnCounts CountTurns(const spi::schema::SessionData& data) {
  TurnCounts c;
  if (!data.Exchanges) return c;
  for (const auto& ex : *data.Exchanges) {
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) {
      ++c.Total;
      if (m.Role == "user") ++c.User;
    }
  }
  return c;
}

std::string LastTimestamp(const spi::schema::SessionData& data) {
  std::string last;
  if (!data.Exchanges) return last;
  for (const auto& ex : *data.Exchanges) {
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) {
      if (!m.Timestamp.empty()) last = m.Timestamp;
    }
  }
  return last;
}

}  // namespace vellumark::sessionindex
