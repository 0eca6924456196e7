// Shared pieces of the kit's tests.
#pragma once

#include <memory>
#include <vector>

#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace vellumark::kit::testutil {

// Records what is logged while it lives, in place of the default handler.
class LogCapture {
 public:
  LogCapture() : rec_(std::make_shared<log::RecordingHandler>()) { prev_ = log::SetDefault(rec_); }
  ~LogCapture() { log::SetDefault(prev_); }
  std::vector<log::Record> Records() { return rec_->Records(); }

 private:
  std::shared_ptr<log::RecordingHandler> rec_;
  std::shared_ptr<log::Handler> prev_;
};

}  // namespace vellumark::kit::testutil
