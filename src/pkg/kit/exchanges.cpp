/*
 * Collects messages into one open exchange at a time, moves it to the kept list on close, then
 * numbers the finished list and fills its missing times.
 */
#include "pkg/kit/exchanges.h"

#include <fmt/core.h>

namespace vellumark::kit {

spi::schema::Exchange& ExchangeAssembler::Start(std::string start_time) {
  Close();
  return Open(std::move(start_time));
}

spi::schema::Exchange& ExchangeAssembler::Open(std::string start_time) {
  if (!open_) {
    open_.emplace();
    open_->StartTime = std::move(start_time);
    // Close and Messages dereference this optional unchecked, so it must be set from the start.
    open_->Messages.emplace();
  }
  return *open_;
}

bool ExchangeAssembler::Close() {
  const bool keep = open_ && !open_->Messages->empty();
  if (keep) done_.push_back(std::move(*open_));
  // References from Start or Open end here, even when the exchange was kept.
  open_.reset();
  return keep;
}

std::vector<spi::schema::Exchange> ExchangeAssembler::Finish() {
  Close();
  return std::move(done_);
}

void NumberExchanges(std::vector<spi::schema::Exchange>& exchanges, std::string_view session_id,
                     const std::function<void(spi::schema::ToolInfo&)>& render) {
  for (size_t i = 0; i < exchanges.size(); ++i) {
    exchanges[i].ExchangeID = fmt::format("{}:{}", session_id, i);
    // Comes after the ID is set, so exchanges skipped here are still numbered.
    if (!render || !exchanges[i].Messages) continue;
    for (auto& m : *exchanges[i].Messages) {
      if (m.Tool) render(*m.Tool);
    }
  }
}

void DefaultExchangeTimes(std::vector<spi::schema::Exchange>& exchanges, const std::string& start) {
  for (auto& ex : exchanges) {
    if (ex.StartTime.empty()) ex.StartTime = start;
    // Runs second so that an exchange lacking both times ends at the default too: with start "s"
    // it gets "s" and "s".
    if (ex.EndTime.empty()) ex.EndTime = ex.StartTime;
  }
}

}  // namespace vellumark::kit
