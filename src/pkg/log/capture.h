// Capturing what the logger and the user messages say, for tests: kept
// apart from log.h so that the code that only logs does not parse the
// locking and callback headers.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "pkg/log/log.h"

namespace vellumark::log {

// Keeps records in memory; for tests.
class RecordingHandler : public Handler {
 public:
  explicit RecordingHandler(Level min = Level::Debug) : min_(min) {}
  bool Enabled(Level l) const override { return l >= min_; }
  std::string Handle(const Record& r) override;
  std::shared_ptr<Handler> WithAttrs(const Attrs&) override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return nullptr; }
  std::vector<Record> Records();
  // Records whose message equals msg.
  std::vector<Record> Find(std::string_view msg);
  void Clear();

 private:
  Level min_;
  std::mutex mu_;
  std::vector<Record> records_;
};

// Sinks for user messages; tests redirect them. Defaults to stderr.
void SetUserMessageSink(std::function<void(std::string_view)> sink);

}  // namespace vellumark::log
