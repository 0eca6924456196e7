// Exchange assembly shared by the session builders: messages arrive in
// reading order, a user turn starts an exchange and everything else joins
// the open one. The rules that every agent's history relies on live here
// once: an exchange that ends without a message is dropped, and exchanges
// are named "<session>:<index>" in order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/spi/schema/schema.h"

namespace vellumark::kit {

class ExchangeAssembler {
 public:
  // Closes the open exchange and opens a new one starting at start_time.
  spi::schema::Exchange& Start(std::string start_time = {});
  // The open exchange; a new one starting at start_time when none is open.
  spi::schema::Exchange& Open(std::string start_time = {});
  // The open exchange, or null.
  spi::schema::Exchange* Current() { return open_ ? &*open_ : nullptr; }
  // The open exchange's messages (an exchange is opened when none is).
  std::vector<spi::schema::Message>& Messages() { return *Open().Messages; }
  // Keeps the open exchange when it holds a message, drops it otherwise;
  // true when it was kept.
  bool Close();
  // The exchanges kept so far; the open one joins them at Kept().size()
  // when it is kept.
  std::vector<spi::schema::Exchange>& Kept() { return done_; }
  // Closes the open exchange and hands back every kept one.
  std::vector<spi::schema::Exchange> Finish();

 private:
  std::vector<spi::schema::Exchange> done_;
  std::optional<spi::schema::Exchange> open_;
};

// Names every exchange "<session_id>:<index>"; `render`, when given, fills
// in the Markdown of every tool call.
void NumberExchanges(std::vector<spi::schema::Exchange>& exchanges, std::string_view session_id,
                     const std::function<void(spi::schema::ToolInfo&)>& render = {});

// Gives an exchange without a start time `start`, and one without an end
// time its start time.
void DefaultExchangeTimes(std::vector<spi::schema::Exchange>& exchanges, const std::string& start);

}  // namespace vellumark::kit
