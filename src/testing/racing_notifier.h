// A real notifier whose Add first creates a directory: the directory
// appears just before the watch on `when` is placed, the way a store made
// in one go races a watcher moving down to it. inotify reports nothing for
// it on the new watch.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/kit/fswatch.h"

namespace vellumark::testing {

class RacingNotifier : public kit::Notifier {
 public:
  RacingNotifier(std::shared_ptr<kit::Notifier> real, std::string when, std::string then_create)
      : real_(std::move(real)), when_(std::move(when)), then_create_(std::move(then_create)) {}
  core::Error Add(const std::string& path) override {
    if (path == when_) std::filesystem::create_directories(then_create_);
    return real_->Add(path);
  }
  core::Error AddWith(const std::string& path, const kit::WatchOptions& opts) override {
    return real_->AddWith(path, opts);
  }
  core::Error Remove(const std::string& path) override { return real_->Remove(path); }
  std::vector<std::string> WatchList() override { return real_->WatchList(); }
  core::Error Close() override { return real_->Close(); }
  std::shared_ptr<kit::Chan<kit::FSEvent>> Events() override { return real_->Events(); }
  std::shared_ptr<kit::Chan<core::Error>> Errors() override { return real_->Errors(); }

 private:
  std::shared_ptr<kit::Notifier> real_;
  std::string when_, then_create_;
};

}  // namespace vellumark::testing
