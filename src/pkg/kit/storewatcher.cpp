#include "pkg/kit/storewatcher.h"

#include <sys/stat.h>

#include "pkg/log/log.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/paths.h"

namespace vellumark::kit {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void WarnNotSavedLive(std::string_view agent, const core::Error& err) {
  log::UserWarn("{} sessions are not saved live: {}", agent, err.Text());
}

StoreWatcher::StoreWatcher(StoreBackend& backend, StoreWatcherOptions opts)
    : backend_(backend), opts_(std::move(opts)), clock_(opts_.Clock ? opts_.Clock : core::RealClock()) {}

StoreWatcher::~StoreWatcher() { Stop(); }

core::Error StoreWatcher::Open(const core::Context& ctx) {
  ctx_ = ctx;
  FSWatcherOptions fo;
  fo.Clock = clock_;
  fo.CloseTimeout = opts_.CloseTimeout;
  if (opts_.NewNotifier) {
    fs_ = std::make_unique<FSWatcher>(opts_.NewNotifier(), fo);
  } else {
    auto created = NewFSWatcher(fo);
    if (!created) {
      return opts_.CreateFailedContext.empty() ? created.error() : created.error().Wrap(opts_.CreateFailedContext);
    }
    fs_ = std::move(*created);
  }
  watched_.clear();
  return {};
}

core::Error StoreWatcher::Run(const core::Context& ctx) {
  if (auto err = Open(ctx)) return err;
  if (auto err = backend_.Setup(*this)) {
    // Nothing would be saved, yet the watch goes on as if it were: say so.
    if (!opts_.SetupFailedLog.empty()) log::Debug(opts_.SetupFailedLog, {{"error", err}});
    if (!opts_.AgentName.empty()) WarnNotSavedLive(opts_.AgentName, err);
  }
  return Loop();
}

core::Error StoreWatcher::Loop() {
  EventLoop loop(ctx_, clock_);
  Debouncer settle(loop, opts_.Settle);
  loop_ = &loop;
  settle_ = &settle;
  loop.Watch(*fs_);
  uint64_t reconcile = 0;
  if (opts_.Reconcile.count() > 0) reconcile = loop.AddTicker(opts_.Reconcile);
  EventLoop::Handlers h;
  h.OnEvent = [&](const FSEvent& ev) { backend_.OnEvent(*this, ev); };
  h.OnError = [&](const core::Error& err) { backend_.OnError(*this, err); };
  h.OnTick = [&](uint64_t id) {
    if (id == reconcile) backend_.OnReconcile(*this);
  };
  h.OnTimer = [&](uint64_t id) {
    if (auto key = settle.TakeFired(id)) backend_.OnSettled(*this, *key);
  };
  h.OnEventsClosed = [&] {
    backend_.OnClosed(*this, true);
    return false;
  };
  h.OnErrorsClosed = [&] {
    backend_.OnClosed(*this, false);
    return false;
  };
  finish_ = false;
  backend_.OnStart(*this);
  core::Error err = finish_ ? core::Error() : loop.Run(h);
  backend_.OnStop(*this);
  settle_ = nullptr;
  loop_ = nullptr;
  fs_->Close();
  return err;
}

void StoreWatcher::Launch(std::function<core::Error()> body) {
  task_ = std::thread([this, body = std::move(body)] {
    core::Error err = body();
    std::lock_guard lk(mu_);
    result_ = std::move(err);
    done_ = true;
    done_cv_.notify_all();
  });
}

void StoreWatcher::Start(const core::Context& ctx) {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  task_ctx_ = ctx.WithCancel();
  Launch([this, c = task_ctx_] { return Run(c); });
}

core::Error StoreWatcher::StartAfterSetup(const core::Context& ctx) {
  std::lock_guard lk(mu_);
  if (started_) return {};
  core::Context c = ctx.WithCancel();
  core::Error err = Open(c);
  if (!err) err = backend_.Setup(*this);
  if (err) {
    c.Cancel();
    if (fs_) fs_->Close();
    return err;
  }
  started_ = true;
  task_ctx_ = c;
  Launch([this] { return Loop(); });
  return {};
}

core::Error StoreWatcher::Stop() {
  std::thread task;
  {
    std::lock_guard lk(mu_);
    if (!started_) return {};
    if (!stopped_) {
      stopped_ = true;
      task_ctx_.Cancel();
      task = std::move(task_);
    }
  }
  if (task.joinable()) task.join();
  std::lock_guard lk(mu_);
  // Ending because it was stopped is no failure.
  if (result_.Is(core::ErrCanceled())) return {};
  return result_;
}

bool StoreWatcher::Wait(const core::Context& ctx) {
  uint64_t id = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    done_cv_.notify_all();
  });
  bool done;
  {
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [&] { return done_ || ctx.Done(); });
    done = done_;
  }
  ctx.RemoveCallback(id);
  return done;
}

void StoreWatcher::Finish() {
  finish_ = true;
  if (loop_) loop_->Stop();
}

core::Error StoreWatcher::Watch(const std::string& path) {
  // Added again even when known: a directory removed and made anew lost
  // its watch, and adding a watched one changes nothing.
  if (auto err = fs_->Add(path)) return err;
  watched_.insert(path);
  return {};
}

core::Result<std::string> StoreWatcher::WatchDeepest(const std::string& target,
                                                     const std::function<void(const std::string&)>& placed,
                                                     const std::function<bool(const std::string&)>& exists) {
  auto there = [&](const std::string& p) { return exists ? exists(p) : IsDirectory(p); };
  for (;;) {
    std::string dir = target;
    while (!there(dir)) {
      std::string up = DirName(dir);
      if (up == dir || up.empty() || up == ".") return std::string();
      dir = std::move(up);
    }
    if (auto err = Watch(dir)) return err;
    if (placed) placed(dir);
    if (dir == target) return dir;
    const std::string below = target.substr(0, target.find('/', dir.size() + 1));
    if (!there(below)) return dir;
  }
}

void StoreWatcher::Settle(const std::string& key) {
  if (settle_) settle_->Touch(key);
}

bool StoreWatcher::CancelSettle(const std::string& key) { return settle_ && settle_->Cancel(key); }

bool StoreWatcher::Changed(const std::string& path, const FileStamp& now) const {
  auto it = stamps_.find(path);
  return it == stamps_.end() || !(it->second == now);
}

}  // namespace vellumark::kit
