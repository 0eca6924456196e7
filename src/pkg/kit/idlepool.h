#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace vellumark::kit {

// Things kept open between calls from any thread (a store's read-only
// connections): a caller takes one, or none when all are in use, and puts
// it back only when it is still good, so a failed one is simply dropped.
template <class T>
class IdlePool {
 public:
  std::unique_ptr<T> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<T> item = std::move(idle_.back());
    idle_.pop_back();
    return item;
  }
  void Put(std::unique_ptr<T> item) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(item));
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace vellumark::kit
