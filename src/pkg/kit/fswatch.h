// File-system watching. FSWatcher wraps the platform's change notifier
// (inotify) in two ways: events and errors are queued without bound between
// the notifier and the consumer, so the notifier never waits for a slow
// consumer; and Close gives up after a time-out and abandons the notifier,
// so closing never hangs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/kit/chan.h"

namespace vellumark::kit {

// Kinds of change; an event may carry several.
enum FSOp : uint32_t {
  kOpCreate = 1u << 0,
  kOpWrite = 1u << 1,
  kOpRemove = 1u << 2,
  kOpRename = 1u << 3,
  kOpChmod = 1u << 4,
};
// "CREATE|WRITE" style names in the order create, write, remove, rename,
// chmod; "" for none.
std::string FSOpString(uint32_t ops);

struct FSEvent {
  std::string Name;  // the path the event concerns
  uint32_t Op = 0;   // FSOp bits
  bool Has(FSOp op) const { return (Op & op) != 0; }
  std::string OpString() const { return FSOpString(Op); }
};

// Errors reported on the Errors stream or by the operations.
const core::Error& ErrEventOverflow();      // the kernel's event queue overflowed; events were lost
const core::Error& ErrWatcherClosed();      // operation on a closed notifier
const core::Error& ErrNonExistentWatch();   // Remove of a path that is not watched
const core::Error& ErrCloseTimedOut();      // "timed out closing filesystem watcher"

struct WatchOptions {
  // Kinds of change to report; 0 means all.
  uint32_t Ops = 0;
  // Do not follow a symbolic link given as the path.
  bool NoFollow = false;
};

// The platform notifier as the watcher sees it. Events and Errors end
// (close) when the notifier is closed.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual core::Error Add(const std::string& path) = 0;
  virtual core::Error AddWith(const std::string& path, const WatchOptions& opts) = 0;
  virtual core::Error Remove(const std::string& path) = 0;
  virtual std::vector<std::string> WatchList() = 0;
  virtual core::Error Close() = 0;
  virtual std::shared_ptr<Chan<FSEvent>> Events() = 0;
  virtual std::shared_ptr<Chan<core::Error>> Errors() = 0;
};

struct InotifyOptions {
  // Test hook: the reader does not read the kernel queue until Resume, so
  // that a test can overflow it.
  bool StartPaused = false;
};

// inotify notifier. Watches are not recursive: a directory watch reports
// changes of its direct entries.
class InotifyNotifier : public Notifier {
 public:
  static core::Result<std::shared_ptr<InotifyNotifier>> New(InotifyOptions opts = {});
  ~InotifyNotifier() override;
  core::Error Add(const std::string& path) override;
  core::Error AddWith(const std::string& path, const WatchOptions& opts) override;
  core::Error Remove(const std::string& path) override;
  std::vector<std::string> WatchList() override;
  core::Error Close() override;
  std::shared_ptr<Chan<FSEvent>> Events() override;
  std::shared_ptr<Chan<core::Error>> Errors() override;
  void Resume();

  struct Impl;

 private:
  explicit InotifyNotifier(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct FSWatcherOptions {
  // How long Close waits for the notifier before abandoning it.
  std::chrono::nanoseconds CloseTimeout = std::chrono::seconds(5);
  core::Clock* Clock = nullptr;  // the real clock when null
};

class FSWatcher {
 public:
  // Wraps a notifier and starts the two relays.
  FSWatcher(std::shared_ptr<Notifier> notifier, FSWatcherOptions opts = {});
  // Closes the watcher when the owner has not.
  ~FSWatcher();
  FSWatcher(const FSWatcher&) = delete;
  FSWatcher& operator=(const FSWatcher&) = delete;

  // The notifier's operations, unchanged.
  core::Error Add(const std::string& path) { return notifier_->Add(path); }
  core::Error AddWith(const std::string& path, const WatchOptions& opts) { return notifier_->AddWith(path, opts); }
  core::Error Remove(const std::string& path) { return notifier_->Remove(path); }
  std::vector<std::string> WatchList() { return notifier_->WatchList(); }

  // Closes the notifier, waiting at most the close time-out; on time-out
  // logs a warning, abandons the notifier (both streams end) and returns
  // ErrCloseTimedOut.
  core::Error Close();

  // Relayed streams; they end after a close or an abandonment.
  const std::shared_ptr<Chan<FSEvent>>& Events() const { return events_; }
  const std::shared_ptr<Chan<core::Error>>& Errors() const { return errors_; }

 private:
  std::shared_ptr<Notifier> notifier_;
  FSWatcherOptions opts_;
  std::shared_ptr<Chan<FSEvent>> events_;
  std::shared_ptr<Chan<core::Error>> errors_;
  std::shared_ptr<Signal> abandoned_;
  bool close_called_ = false;
};

// A watcher over a new inotify notifier; the notifier's creation error is
// returned unchanged.
core::Result<std::unique_ptr<FSWatcher>> NewFSWatcher(FSWatcherOptions opts = {});

}  // namespace vellumark::kit
