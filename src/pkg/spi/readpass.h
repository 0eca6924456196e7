// A machine-wide read pass (a reindex) and what providers keep for it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vellumark::spi {

// A pass over many sessions of the machine (a reindex). While a thread
// works for a pass, providers may keep what they list of a folder for the
// rest of the pass instead of listing it for every session, and they need
// not build raw data (a pass reads session data only).
class ReadPass {
 public:
  // The value kept under `key`, made by `make` the first time it is asked;
  // callers that ask while it is being made wait for it. `make` must not
  // ask for its own key.
  std::shared_ptr<const void> Memo(const std::string& key, const std::function<std::shared_ptr<const void>()>& make);

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<const void> value;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> memo_;
};
// Makes `pass` the calling thread's pass while the scope lives.
class ReadPassScope {
 public:
  explicit ReadPassScope(ReadPass* pass);
  ~ReadPassScope();
  ReadPassScope(const ReadPassScope&) = delete;
  ReadPassScope& operator=(const ReadPassScope&) = delete;

 private:
  ReadPass* prev_;
};
// The calling thread's pass, or null.
ReadPass* CurrentReadPass();

}  // namespace vellumark::spi
