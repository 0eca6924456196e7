#include "pkg/providers/copilotide/watcher.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/providers/copilotide/builder.h"
#include "pkg/kit/eventloop.h"
#include "pkg/kit/fswatch.h"
#include "pkg/kit/oserror.h"

namespace vellumark::providers::copilotide {

namespace {

struct fileSignature {
  int64_t size = 0;
  int64_t modNs = 0;
  bool operator==(const fileSignature&) const = default;
};

// Bounded queue between the loop and the delivery thread; a send waits for
// room until the context ends.
class deliveryQueue {
 public:
  deliveryQueue(size_t cap, const core::Context& ctx) : cap_(cap), ctx_(ctx) {
    cb_ = ctx_.OnCancel([this] {
      std::lock_guard<std::mutex> lk(mu_);
      cv_.notify_all();
    });
  }
  ~deliveryQueue() { ctx_.RemoveCallback(cb_); }

  bool Send(spi::AgentChatSession s) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return q_.size() < cap_ || ctx_.Done(); });
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(s));
    cv_.notify_all();
    return true;
  }
  std::optional<spi::AgentChatSession> Recv() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    auto s = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return s;
  }
  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  size_t cap_;
  core::Context ctx_;
  uint64_t cb_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<spi::AgentChatSession> q_;
  bool closed_ = false;
};

bool IsSessionFile(const std::string& p) {
  auto ends = [&](std::string_view s) { return p.size() >= s.size() && p.compare(p.size() - s.size(), s.size(), s) == 0; };
  return ends(".json") || ends(".jsonl");
}

bool StatSig(const std::string& path, fileSignature& sig, core::Error& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = kit::NewOSError("stat", path, errno);
    return false;
  }
  sig.size = st.st_size;
  sig.modNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

class chatWatcher {
 public:
  chatWatcher(const core::Context& ctx, const Variant& v, std::string ws, std::string project, bool debug_raw,
              const WatcherOptions& opts, deliveryQueue& q)
      : ctx_(ctx), v_(v), ws_(std::move(ws)), project_(std::move(project)), debug_raw_(debug_raw), opts_(opts), q_(q) {}

  // Success or failure of one file's processing.
  bool process(const std::string& path) {
    fileSignature cur;
    core::Error err;
    if (!StatSig(path, cur, err)) {
      sigs_.erase(path);
      log::Debug("Session file not statable", {{"path", path}, {"error", err}});
      return false;
    }
    auto it = sigs_.find(path);
    const bool known = it != sigs_.end();
    if (known && it->second == cur) return true;
    auto c = LoadSessionFile(path);
    if (!c) {
      log::Warn("Failed to load session file", {{"path", path}, {"error", c.error()}});
      return false;
    }
    log::Info(known ? "Session updated" : "New session detected", {{"sessionId", c->SessionID}, {"name", c->Name}});
    auto state = LoadStateFile(ws_, c->SessionID);
    if (IsEmptySession(*c, state)) {
      sigs_[path] = cur;
      log::Debug("Skipping empty session (no chat or editing activity)", {{"sessionId", c->SessionID}});
      return true;
    }
    spi::AgentChatSession s = ConvertToSessionData(v_, project_, state, *c);
    if (debug_raw_) {
      if (auto derr = WriteDebugFiles(*c, c->SessionID)) log::Warn("Failed to write debug files", {{"error", derr}});
    }
    log::Info("Queueing callback for session", {{"sessionId", s.SessionID}, {"slug", s.Slug}});
    if (!q_.Send(std::move(s))) return true;  // stopped while the queue was full
    sigs_[path] = cur;
    return true;
  }

  void ProcessStamped(const std::string& path, core::Clock* clock) {
    if (process(path)) last_[path] = clock->Steady();
  }

  bool DueForReread(const std::string& path, std::chrono::steady_clock::time_point now) const {
    auto it = last_.find(path);
    return it == last_.end() || now - it->second >= opts_.Debounce;
  }

  const core::Context& ctx_;
  const Variant& v_;
  std::string ws_, project_;
  bool debug_raw_;
  WatcherOptions opts_;
  deliveryQueue& q_;
  std::map<std::string, fileSignature> sigs_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
  std::set<std::string> pending_;
};

bool DirExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

core::Error WaitForChatSessionsDir(const core::Context& ctx, kit::EventLoop& loop, kit::FSWatcher& fs,
                                   const std::string& ws, const std::string& chat_dir) {
  if (auto err = fs.Add(ws)) return err.Wrap("failed to watch workspace directory");
  struct remover {
    kit::FSWatcher& fs;
    const std::string& ws;
    ~remover() {
      if (auto err = fs.Remove(ws)) log::Warn("Failed to stop watching workspace directory", {{"error", err}});
    }
  } guard{fs, ws};
  log::Info("chatSessions directory does not exist yet; waiting for the first Copilot chat", {{"path", chat_dir}});
  for (;;) {
    if (DirExists(chat_dir)) return {};
    kit::LoopItem item = loop.Next();
    switch (item.kind) {
      case kit::LoopItem::Kind::Cancelled:
        return {};
      case kit::LoopItem::Kind::Error:
        log::Warn("Watcher error while waiting for chatSessions directory", {{"error", item.error}});
        break;
      case kit::LoopItem::Kind::EventsClosed:
        return core::Error::New("watcher events channel closed");
      case kit::LoopItem::Kind::ErrorsClosed:
        return core::Error::New("watcher errors channel closed");
      default:
        break;
    }
    if (ctx.Done()) return {};
  }
}

}  // namespace

core::Error WatchChatSessions(const core::Context& ctx, const Variant& variant, const std::string& workspace_dir,
                              const std::string& project_path, bool debug_raw, spi::SessionCallback callback,
                              const WatcherOptions& opts) {
  const std::string chat_dir = GetChatSessionsPath(workspace_dir);
  log::Info("Starting Copilot watcher",
            {{"app", variant.AppName}, {"workspaceDir", workspace_dir}, {"chatSessionsPath", chat_dir}});
  auto fs = kit::NewFSWatcher();
  if (!fs) return fs.error().Wrap("failed to create watcher");
  core::Clock* clock = opts.Clock ? opts.Clock : core::RealClock();

  deliveryQueue queue(opts.QueueCapacity == 0 ? 64 : opts.QueueCapacity, ctx);
  std::thread delivery([&] {
    while (auto s = queue.Recv()) spi::DeliverSession("Copilot watcher", callback, &*s);
  });
  kit::EventLoop loop(ctx, clock);
  loop.Watch(**fs);
  uint64_t safety = 0, trailing = 0;
  bool tickers = false;

  auto finish = [&](core::Error result) {
    if (tickers) {
      loop.StopTicker(safety);
      loop.StopTicker(trailing);
    }
    queue.Close();
    delivery.join();
    if (auto err = (*fs)->Close()) log::Warn("Failed to close watcher", {{"error", err}});
    return result;
  };

  const bool existed = DirExists(chat_dir);
  if (!existed) {
    if (auto err = WaitForChatSessionsDir(ctx, loop, **fs, workspace_dir, chat_dir)) return finish(err);
    if (ctx.Done()) return finish({});
  }
  if (auto err = (*fs)->Add(chat_dir)) return finish(err.Wrap("failed to watch directory"));
  log::Info("Watching chatSessions directory", {{"path", chat_dir}});

  chatWatcher w(ctx, variant, workspace_dir, project_path, debug_raw, opts, queue);
  safety = loop.AddTicker(opts.SafetyScan);
  trailing = loop.AddTicker(opts.TrailingTick);
  tickers = true;

  auto files = LoadAllSessionFiles(workspace_dir);
  if (!files) {
    log::Warn("Failed to load existing sessions", {{"error", files.error()}});
  } else if (existed) {
    for (const auto& f : *files) {
      fileSignature sig;
      core::Error err;
      if (!StatSig(f, sig, err)) {
        log::Warn("Failed to stat session file", {{"path", f}, {"error", err}});
        continue;
      }
      w.sigs_[f] = sig;
      log::Debug("Tracked existing session file", {{"path", f}});
    }
  } else {
    for (const auto& f : *files) w.process(f);
  }

  for (;;) {
    kit::LoopItem item = loop.Next();
    switch (item.kind) {
      case kit::LoopItem::Kind::Cancelled:
        log::Info("Watcher context canceled, stopping");
        return finish({});
      case kit::LoopItem::Kind::Error:
        log::Warn("Watcher error", {{"error", item.error}});
        break;
      case kit::LoopItem::Kind::ErrorsClosed:
        return finish(core::Error::New("watcher errors channel closed"));
      case kit::LoopItem::Kind::EventsClosed:
        return finish(core::Error::New("watcher events channel closed"));
      case kit::LoopItem::Kind::Tick: {
        auto now = clock->Steady();
        if (item.id == safety) {
          auto all = LoadAllSessionFiles(workspace_dir);
          if (!all) {
            log::Warn("Safety-net scan failed", {{"error", all.error()}});
            break;
          }
          log::Debug("Safety-net scan", {{"files", all->size()}});
          for (const auto& f : *all) {
            if (!w.DueForReread(f, now)) continue;
            w.pending_.erase(f);
            w.ProcessStamped(f, clock);
          }
        } else if (item.id == trailing) {
          std::vector<std::string> due;
          for (const auto& p : w.pending_) {
            if (w.DueForReread(p, now)) due.push_back(p);
          }
          for (const auto& p : due) {
            w.pending_.erase(p);
            log::Debug("Trailing re-read of debounced file", {{"path", p}});
            w.ProcessStamped(p, clock);
          }
        }
        break;
      }
      case kit::LoopItem::Kind::Event: {
        const auto& ev = item.event;
        if (!IsSessionFile(ev.Name)) break;
        if (!ev.Has(kit::kOpCreate) && !ev.Has(kit::kOpWrite)) break;
        auto now = clock->Steady();
        if (!w.DueForReread(ev.Name, now)) {
          w.pending_.insert(ev.Name);
          log::Debug("Debouncing rapid event, scheduled trailing re-read", {{"path", ev.Name}});
          break;
        }
        log::Debug("File event detected", {{"path", ev.Name}, {"op", ev.OpString()}});
        if (w.process(ev.Name)) w.last_[ev.Name] = now;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace vellumark::providers::copilotide
