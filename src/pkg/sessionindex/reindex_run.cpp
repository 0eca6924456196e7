// The `reindex` pass: enumeration with its scan display, selection by
// fingerprint, the pool with its indexing display, the summary and the
// completion event.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "pkg/analytics/analytics.h"
#include "pkg/log/log.h"
#include "pkg/sessionindex/progress.h"
#include "pkg/sessionindex/reindex.h"
#include "pkg/registry/registry.h"

namespace vellumark::sessionindex {

namespace {

// Write end of the live scope's pipe, or -1 when no scope listens. A signal handler gets no user
// argument, so the descriptor has to be global, and with a single slot only one scope can be
// served at a time.
std::atomic<int> g_signal_pipe{-1};

// Runs in signal context, so it keeps to an atomic load and write(), which may be called there.
// write() can change errno under the interrupted code, hence the save and restore.
void OnSignal(int) {
  int fd = g_signal_pipe.load();
  if (fd < 0) return;
  char c = 1;
  int saved = errno;
  (void)!write(fd, &c, 1);
  errno = saved;
}

// While it lives, SIGINT and SIGTERM cancel `ctx` instead of ending the
// process. The handler only writes a byte to a pipe; a thread of its own
// turns that into the cancellation. The previous handlers come back when
// the scope ends.
class SignalCancelScope {
 public:
  explicit SignalCancelScope(const core::Context& ctx) {
    // Without a pipe the scope does nothing: signals keep their present handling, and the
    // destructor sees -1 and returns.
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    // Published before the handlers are installed, so that the first signal already finds the
    // pipe.
    g_signal_pipe.store(fds_[1]);
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls that support it resume after the signal, instead of failing
    // with EINTR in the middle of the pass.
    sa.sa_flags = SA_RESTART;
    installed_ = sigaction(SIGINT, &sa, &old_int_) == 0 && sigaction(SIGTERM, &sa, &old_term_) == 0;
    int rfd = fds_[0];
    // Started last, when the saved handlers that Restore() puts back are filled in. The thread
    // holds its own copy of `ctx`.
    th_ = std::thread([this, rfd, ctx] {
      for (;;) {
        char c = 0;
        ssize_t n = read(rfd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // A 1 comes from the handler and a 0 from the destructor. End of file or a read error also
        // ends the thread.
        if (n != 1 || c == 0) return;
        ctx.Cancel();
        // A second signal gets the previous handling, so that a pass that
        // does not stop can still be ended.
        Restore();
      }
    });
  }
  // The order matters: the handlers go back first, then the pipe is withdrawn, then the 0 byte
  // wakes the thread out of its read. The descriptors are closed only after the join, since the
  // thread still reads from one of them.
  ~SignalCancelScope() {
    if (fds_[1] < 0) return;
    Restore();
    g_signal_pipe.store(-1);
    char c = 0;
    (void)!write(fds_[1], &c, 1);
    if (th_.joinable()) th_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  SignalCancelScope(const SignalCancelScope&) = delete;
  SignalCancelScope& operator=(const SignalCancelScope&) = delete;

 private:
  // May run twice, on the thread after a signal and again in the destructor; the second run sets
  // the same handlers again.
  void Restore() {
    if (!installed_) return;
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }

  int fds_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction old_int_ = {}, old_term_ = {};
  std::thread th_;
};

// Flushed at once, so that a line shows before the long step that follows it.
void Print(std::FILE* out, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Steps that find damage jump back to the top of the loop through `continue`. Finding no sessions,
// or none that changed, is a success and returns early without a summary or an event.
core::Error RunReindex(const ReindexOptions& opts) {
  auto start = std::chrono::steady_clock::now();
  std::FILE* out = opts.out ? opts.out : stderr;
  registry::Registry& reg = opts.registry ? *opts.registry : registry::GetRegistry();

  // Cancelling does not make ProcessWork fail: it stops handing out work and returns normally, so
  // an interrupted pass still closes the index and prints its summary.
  core::Context ctx = core::Context::Background().WithCancel();
  SignalCancelScope signals(ctx);

  auto path = DefaultPath();
  if (!path.ok()) return path.error();
  std::unique_ptr<Store> store;
  // Refers to the pointer rather than the store, so it closes whichever store is open on return,
  // also one opened after a restart. It is declared after `store` and therefore runs before that
  // is destroyed.
  struct Closer {
    std::unique_ptr<Store>& s;
    ~Closer() {
      if (!s) return;
      if (core::Error e = s->Close()) log::Warn("reindex: closing the index failed", {{"error", e}});
    }
  } closer{store};
  auto open = [&]() -> core::Error {
    // A new index is built aside and appears whole when the pass ends.
    auto opened = Store::Open(*path, OpenMode::kBuildIfMissing);
    if (!opened.ok()) return opened.error().Wrap("opening restore index");
    store = std::move(opened).value();
    if (core::Error e = store->LimitWriterMemory(kWriterPageCacheKiB)) {
      log::Debug("reindex: cannot bound the writer's memory", {{"error", e}});
    }
    // The pass writes nothing but the index.
    store->SyncWhileBuilding();
    return {};
  };
  if (core::Error e = open()) return e;
  // A file found damaged by any step is set aside and the pass starts over
  // on a new index, once.
  bool set_aside = false;
  // True means that a new, empty index is open and the caller must start over. After false,
  // `store` may be null, if the file could not be set aside or the new one not opened; callers
  // that go on must check.
  auto set_aside_damaged = [&]() -> bool {
    if (set_aside || !store->Damaged()) return false;
    set_aside = true;
    (void)store->Close();
    // Our own handle has to be gone before the file is set aside.
    store.reset();
    if (core::Error e = Store::SetAsideDamaged(*path)) {
      log::Warn("reindex: the index is damaged and open elsewhere", {{"error", e}});
      return false;
    }
    return !open();
  };

  DisplayOptions display;
  display.out = out;
  // Done once, outside the loop: a restart reuses these lists and does not scan the agents again.
  Enumeration e = EnumerateAll(reg, &display);
  Deduped d;
  ProjectIDCache cache;
  std::optional<ReindexProgress> progress;
  Selection sel;
  int64_t selected = 0;
  bool force = opts.force;
  for (;;) {
    // Comes before DedupRefs, so that the chosen listings carry the recovered directories. It
    // takes known directories from the store and so runs again after a restart.
    RecoverOriginCwds(e, *store, opts.cursor_recoverer ? opts.cursor_recoverer : DefaultCursorCwdRecoverer());
    d = DedupRefs(e);
    FingerprintMap stored;
    if (!force) {
      auto fps = store->Fingerprints();
      if (!fps.ok() && set_aside_damaged()) {
        force = true;
        continue;
      }
      // A null store means that recovery itself failed and nothing can be written. With the store
      // still open, unreadable fingerprints only cost a full re-index.
      if (!store) return fps.error().Wrap("reading restore index");
      if (!fps.ok()) {
        log::Warn("reindex: could not load fingerprints, re-indexing all", {{"error", fps.error()}});
        force = true;
      } else {
        stored = std::move(fps).value();
      }
    }
    sel = SelectWork(d, stored, "", force, cache);
    stored.clear();

    // `progress` is empty until the first attempt reaches the pool, so a restart after a failed
    // write does not print the count again.
    if (!progress) {
      if (d.order.empty()) {
        Print(out, "No agent sessions found to index.\n");
        return {};
      }
      Print(out, fmt::format("✓   Found {} sessions  ·  {}\n", d.order.size(), SummarizeCounts(e.ids, d.found)));
    }
    if (sel.work.empty()) {
      Print(out, fmt::format("✓   All {} sessions already up to date.  ({:.1f}s)\n", d.order.size(),
                             SecondsSince(start)));
      return {};
    }
    if (sel.unchanged > 0) {
      Print(out, fmt::format("    {} unchanged · indexing {}…\n\n", sel.unchanged, sel.work.size()));
    } else {
      Print(out, "\n");
    }

    // Replaces the display of a failed attempt, so TotalDone() covers the last attempt only.
    progress.emplace(e.ids, sel.selected, display);
    progress->Begin();
    std::string indexed_at = IndexedAtNow();
    const int workers = ReadersBesideFullText(ReindexWorkerCount(), store->FullTextThreads());
    // Counted before the list is moved away on the next line.
    selected = static_cast<int64_t>(sel.work.size());
    core::Error err = ProcessWork(ctx, *store, std::move(sel.work), cache, indexed_at, workers, *progress);
    progress->End();
    if (err && set_aside_damaged()) {
      // The rows written so far went with the damaged file, so everything is selected again.
      force = true;
      continue;
    }
    if (err) return err.Wrap("writing restore index");
    break;
  }
  // Both counts need the open store, so they are read before Close(). A failed count shows as 0
  // and does not fail the pass.
  auto projects = store->ProjectCount(kUnknownProject);
  auto unattributed = store->UnattributedCount(kUnknownProject);
  // Closed here and not left to `closer`, which would only log a failure; here it reaches the
  // caller.
  if (core::Error e = store->Close()) return e.Wrap("writing restore index");
  SummaryFigures f;
  f.index_path = *path;
  f.seconds = SecondsSince(start);
  f.indexed = progress->TotalDone();
  f.unchanged = sel.unchanged;
  f.projects = projects.ok() ? *projects : 0;
  f.unattributed = unattributed.ok() ? *unattributed : 0;
  PrintReindexSummary(out, e.ids, d.found, f);

  // `sessions` is the number selected, which after a cancellation can exceed the number indexed in
  // the summary. The duration is in whole milliseconds: 1.5 s is sent as 1500.
  analytics::TrackEvent("ext_reindex_completed",
                        {{"sessions", encoding::Value(selected)},
                         {"unchanged", encoding::Value(sel.unchanged)},
                         {"projects", encoding::Value(f.projects)},
                         {"unattributed", encoding::Value(f.unattributed)},
                         {"duration_ms", encoding::Value(static_cast<int64_t>(f.seconds * 1000))}});
  return {};
}

}  // namespace vellumark::sessionindex
