/*
 * Turns inotify records into named change events and hands them to a consumer through queued
 * streams. A reader thread polls the inotify descriptor, maps watch descriptors back to paths and
 * sends to the notifier's streams; two detached relay threads move the items on to the streams the
 * consumer reads. The watch maps and the closed and paused flags are shared under one mutex.
 * Closing runs on a helper thread, which wakes and joins the reader, while the caller waits for
 * that or for a timer, whichever comes first.
 */
#include "pkg/kit/fswatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::kit {

// Walks the table rather than the bits, so the table fixes the order of the names and bits without
// an entry add nothing: 5 gives "CREATE|REMOVE".
std::string FSOpString(uint32_t ops) {
  static const std::pair<FSOp, const char*> names[] = {
      {kOpCreate, "CREATE"}, {kOpWrite, "WRITE"}, {kOpRemove, "REMOVE"}, {kOpRename, "RENAME"}, {kOpChmod, "CHMOD"},
  };
  std::string out;
  for (auto [op, name] : names) {
    if (!(ops & op)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

// Like the three below, built on first use and shared from then on; callers recognise it with Is
// rather than by its text.
const core::Error& ErrEventOverflow() {
  static const core::Error e = core::Error::New("filesystem watcher: event queue overflow; events were lost");
  return e;
}
const core::Error& ErrWatcherClosed() {
  static const core::Error e = core::Error::New("filesystem watcher already closed");
  return e;
}
const core::Error& ErrNonExistentWatch() {
  static const core::Error e = core::Error::New("can't remove non-existent watch");
  return e;
}
const core::Error& ErrCloseTimedOut() {
  static const core::Error e = core::Error::New("timed out closing filesystem watcher");
  return e;
}

// ---- inotify ----

namespace {

// Opens, reads and closes are left out, so merely looking at a file produces no event.
constexpr uint32_t kAllEvents =
    IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF | IN_DELETE | IN_DELETE_SELF;

// Several kernel events stand behind one kind of change, because a change can hit the watched path
// itself or an entry in a watched directory. kOpRemove, for instance, asks for both IN_DELETE_SELF
// and IN_DELETE.
uint32_t MaskFor(uint32_t ops) {
  if (ops == 0) return kAllEvents;
  uint32_t m = 0;
  if (ops & kOpCreate) m |= IN_CREATE | IN_MOVED_TO;
  if (ops & kOpWrite) m |= IN_MODIFY;
  if (ops & kOpRemove) m |= IN_DELETE | IN_DELETE_SELF;
  if (ops & kOpRename) m |= IN_MOVE_SELF | IN_MOVED_FROM;
  if (ops & kOpChmod) m |= IN_ATTRIB;
  return m;
}

// The reverse of MaskFor. A rename inside a watched directory arrives as two records:
// IN_MOVED_FROM gives RENAME for the old name and IN_MOVED_TO gives CREATE for the new one. Masks
// with none of these bits give 0, which Dispatch skips.
uint32_t OpsFor(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kOpCreate;
  if (mask & (IN_DELETE_SELF | IN_DELETE)) ops |= kOpRemove;
  if (mask & IN_MODIFY) ops |= kOpWrite;
  if (mask & (IN_MOVE_SELF | IN_MOVED_FROM)) ops |= kOpRename;
  if (mask & IN_ATTRIB) ops |= kOpChmod;
  return ops;
}

}  // namespace

struct InotifyNotifier::Impl {
  int fd = -1;
  // An eventfd that Close writes to, so that a reader blocked in poll without a time-out wakes up.
  int wake_fd = -1;
  // Guards closed, paused and both maps.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool paused = false;
  std::map<int, std::string> by_wd;
  std::map<std::string, int> by_path;
  std::thread reader;
  std::shared_ptr<Chan<FSEvent>> events = std::make_shared<Chan<FSEvent>>();
  std::shared_ptr<Chan<core::Error>> errors = std::make_shared<Chan<core::Error>>();

  // Drops one watch from both maps; the caller holds mu. The path entry goes only if it still
  // points at this descriptor: when a path was added again and moved from descriptor 1 to 2,
  // Forget(1) must leave the entry for 2 alone.
  void Forget(int wd) {
    auto it = by_wd.find(wd);
    if (it == by_wd.end()) return;
    auto p = by_path.find(it->second);
    if (p != by_path.end() && p->second == wd) by_path.erase(p);
    by_wd.erase(it);
  }

  // Translates one read buffer of kernel events.
  void Dispatch(const char* buf, size_t len) {
    size_t off = 0;
    // Records vary in length: a 16-byte header followed by len bytes of name. A record with a
    // 16-byte name field moves off by 32, one without a name by 16.
    while (off + sizeof(inotify_event) <= len) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += sizeof(inotify_event) + ev->len;
      // An overflow record belongs to no watch, so it is handled before the descriptor is looked
      // up.
      if (ev->mask & IN_Q_OVERFLOW) {
        errors->Send(ErrEventOverflow());
        continue;
      }
      std::string name;
      {
        // The lock covers the map lookups and the removal of the watch, and is released before the
        // event is sent.
        std::lock_guard<std::mutex> lk(mu);
        auto it = by_wd.find(ev->wd);
        bool known = it != by_wd.end();
        if (known) name = it->second;
        // The kernel drops the watch of a deleted path by itself; a moved
        // path can no longer be named, so its watch is dropped too.
        if (known && (ev->mask & IN_MOVE_SELF)) inotify_rm_watch(fd, ev->wd);
        // The name was copied above, so the event that ends a watch still carries its path. The
        // IN_IGNORED record that follows then finds no entry.
        if (known && (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) Forget(ev->wd);
      }
      // A name is present only when the change concerns an entry of a watched directory; otherwise
      // the event keeps the watched path itself. The kernel pads the field with NULs, which
      // strnlen cuts off.
      if (ev->len > 0) {
        name += '/';
        name += std::string(ev->name, strnlen(ev->name, ev->len));
      }
      if (ev->mask & IN_IGNORED) continue;
      uint32_t ops = OpsFor(ev->mask);
      if (ops == 0) continue;
      events->Send(FSEvent{std::move(name), ops});
    }
  }

  void Read() {
    {
      std::unique_lock<std::mutex> lk(mu);
      // Waiting for closed as well lets Close end a reader that was never resumed.
      cv.wait(lk, [&] { return !paused || closed; });
    }
    // Aligned because Dispatch reads the headers in place through a cast pointer.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int rc = poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        errors->Send(NewOSError("poll", "", errno));
        break;
      }
      // Checked before the inotify descriptor, so closing wins over kernel events still queued.
      // The eventfd is never read and therefore stays readable, even if Close wrote to it before
      // poll began.
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) {
        // The descriptor is non-blocking, so a read that finds nothing returns EAGAIN and the loop
        // goes back to poll.
        if (errno == EINTR || errno == EAGAIN) continue;
        errors->Send(NewOSError("read", "", errno));
        break;
      }
      Dispatch(buf, static_cast<size_t>(n));
    }
    // The streams end once the reader stops.
    events->Close();
    errors->Close();
  }
};

core::Result<std::shared_ptr<InotifyNotifier>> InotifyNotifier::New(InotifyOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl->fd < 0) return NewOSError("inotify_init1", "", errno);
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(impl->fd);
    return NewOSError("eventfd", "", err);
  }
  impl->paused = opts.StartPaused;
  // Started last, once both descriptors and the paused flag are set. The thread holds a plain
  // pointer to the Impl, so it does not keep it alive; Close joins it before the descriptors go.
  impl->reader = std::thread([raw = impl.get()] { raw->Read(); });
  return std::shared_ptr<InotifyNotifier>(new InotifyNotifier(std::move(impl)));
}

InotifyNotifier::~InotifyNotifier() { Close(); }

core::Error InotifyNotifier::Add(const std::string& path) { return AddWith(path, {}); }

core::Error InotifyNotifier::AddWith(const std::string& path, const WatchOptions& opts) {
  std::string name = CleanPath(path);
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->closed) return ErrWatcherClosed();
  uint32_t mask = MaskFor(opts.Ops);
  if (opts.NoFollow) mask |= IN_DONT_FOLLOW;
  // Without IN_MASK_ADD a second add would replace the kernel's mask. With it, adding a path first
  // for writes and then for removals reports both.
  if (impl_->by_path.count(name)) mask |= IN_MASK_ADD;
  int wd = inotify_add_watch(impl_->fd, name.c_str(), mask);
  if (wd < 0) return NewOSError("inotify_add_watch", name, errno);
  // A path can reach an inode that is already watched under another name;
  // the newest name is the one events report.
  impl_->Forget(wd);
  impl_->by_wd[wd] = name;
  impl_->by_path[name] = wd;
  return {};
}

core::Error InotifyNotifier::Remove(const std::string& path) {
  std::string name = CleanPath(path);
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->closed) return {};
  auto it = impl_->by_path.find(name);
  if (it == impl_->by_path.end()) return ErrNonExistentWatch().WrapAs(ErrNonExistentWatch().Text() + ": " + name);
  int wd = it->second;
  impl_->Forget(wd);
  // EINVAL means the kernel has already dropped the watch, for example because the file was
  // deleted, so the removal counts as done.
  if (inotify_rm_watch(impl_->fd, wd) != 0 && errno != EINVAL) {
    return NewOSError("inotify_rm_watch", name, errno);
  }
  return {};
}

std::vector<std::string> InotifyNotifier::WatchList() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<std::string> out;
  if (impl_->closed) return out;
  for (auto& [p, wd] : impl_->by_path) out.push_back(p);
  return out;
}

core::Error InotifyNotifier::Close() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // A repeated close succeeds without touching the descriptors, which lets the destructor call
    // Close unconditionally.
    if (impl_->closed) return {};
    impl_->closed = true;
    uint64_t one = 1;
    if (write(impl_->wake_fd, &one, sizeof one) < 0) {
      // The reader then ends on the next kernel event or never; closing the
      // descriptors below still releases the watches.
    }
  }
  impl_->cv.notify_all();
  if (impl_->reader.joinable()) {
    // A thread cannot join itself, so a close made from the reader detaches it instead.
    if (impl_->reader.get_id() == std::this_thread::get_id()) {
      impl_->reader.detach();
    } else {
      impl_->reader.join();
    }
  }
  // The descriptors are closed after the join, so that the reader does not poll a number the
  // system may have reused.
  std::lock_guard<std::mutex> lk(impl_->mu);
  close(impl_->fd);
  close(impl_->wake_fd);
  impl_->by_wd.clear();
  impl_->by_path.clear();
  return {};
}

std::shared_ptr<Chan<FSEvent>> InotifyNotifier::Events() { return impl_->events; }
std::shared_ptr<Chan<core::Error>> InotifyNotifier::Errors() { return impl_->errors; }

void InotifyNotifier::Resume() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->paused = false;
  }
  impl_->cv.notify_all();
}

// ---- FSWatcher ----

namespace {

// Moves items from the notifier's stream to the public one without ever
// making the notifier wait. When the input ends the output ends too, and
// items not yet taken are dropped. When the watcher is abandoned the output
// ends and the input is drained until the notifier finishes.
template <typename T>
void StartRelay(std::shared_ptr<Chan<T>> in, std::shared_ptr<Chan<T>> out, std::shared_ptr<Signal> abandoned) {
  std::thread([in = std::move(in), out = std::move(out), abandoned = std::move(abandoned)] {
    auto waker = std::make_shared<Waker>();
    in->Subscribe(waker);
    abandoned->Subscribe(waker);
    for (;;) {
      // Tested before each item, so a steady flow of input cannot hold off an abandonment.
      if (abandoned->Raised()) {
        // The consumer's stream ends before the drain starts, because the drain lasts until the
        // notifier closes its side.
        out->CloseDiscard();
        in->Unsubscribe(waker);
        abandoned->Unsubscribe(waker);
        while (in->Recv()) {
        }
        return;
      }
      T item;
      RecvStatus st = in->TryRecv(item);
      if (st == RecvStatus::Item) {
        out->Send(std::move(item));
        continue;
      }
      if (st == RecvStatus::Closed) {
        out->CloseDiscard();
        in->Unsubscribe(waker);
        abandoned->Unsubscribe(waker);
        return;
      }
      waker->Wait();
    }
  }).detach();
}

// Shared by Close, its helper thread and the timer callback. It is held by shared_ptr because the
// helper may report long after Close has timed out and returned.
struct CloseOutcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool timed_out = false;
  core::Error err;
};

}  // namespace

FSWatcher::FSWatcher(std::shared_ptr<Notifier> notifier, FSWatcherOptions opts)
    : notifier_(std::move(notifier)),
      opts_(opts),
      events_(std::make_shared<Chan<FSEvent>>()),
      errors_(std::make_shared<Chan<core::Error>>()),
      abandoned_(std::make_shared<Signal>()) {
  if (!opts_.Clock) opts_.Clock = core::RealClock();
  StartRelay(notifier_->Events(), events_, abandoned_);
  StartRelay(notifier_->Errors(), errors_, abandoned_);
}

FSWatcher::~FSWatcher() {
  // A watcher that was already closed is not closed again, so a hanging notifier costs the owner
  // one time-out and not two.
  if (!close_called_) Close();
}

core::Error FSWatcher::Close() {
  close_called_ = true;
  auto outcome = std::make_shared<CloseOutcome>();
  // The thread keeps its own reference to the notifier, which therefore outlives this watcher if
  // its Close hangs.
  std::thread([notifier = notifier_, outcome] {
    core::Error err = notifier->Close();
    {
      std::lock_guard<std::mutex> lk(outcome->mu);
      outcome->done = true;
      outcome->err = std::move(err);
    }
    outcome->cv.notify_all();
  }).detach();
  auto timer = opts_.Clock->AfterFunc(opts_.CloseTimeout, [outcome] {
    {
      std::lock_guard<std::mutex> lk(outcome->mu);
      outcome->timed_out = true;
    }
    outcome->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(outcome->mu);
  outcome->cv.wait(lk, [&] { return outcome->done || outcome->timed_out; });
  bool done = outcome->done;
  core::Error err = outcome->err;
  // Unlocked before the timer is stopped, since the timer callback takes the same mutex.
  lk.unlock();
  timer->Stop();
  // Completion is tested first, so a close that finishes just as the timer fires counts as done.
  if (done) {
    // The relays may still hold an event taken before the close: end the
    // streams here, so that nothing arrives once Close has returned.
    events_->CloseDiscard();
    errors_->CloseDiscard();
    return err;
  }
  log::Warn("Timed out closing filesystem watcher; abandoning it", {{"timeout", opts_.CloseTimeout}});
  // Tells both relays to end the public streams and to go on draining the notifier.
  abandoned_->Raise();
  return ErrCloseTimedOut();
}

core::Result<std::unique_ptr<FSWatcher>> NewFSWatcher(FSWatcherOptions opts) {
  auto notifier = InotifyNotifier::New();
  if (!notifier.ok()) return notifier.error();
  return std::make_unique<FSWatcher>(std::move(*notifier), opts);
}

}  // namespace vellumark::kit
