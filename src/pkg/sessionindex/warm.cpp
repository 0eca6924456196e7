/*
 * Brings the session index up to date on a thread of its own while the caller carries on.
 * StartIndexWarm starts the thread and returns a handle that shares a cancellable context with it.
 * The pass opens the index, lists the sessions once, indexes those of one project, calls back,
 * then selects again over all projects. Errors end as debug log lines, so the handle tells its
 * holder nothing but that the thread has ended.
 */
#include "pkg/sessionindex/warm.h"

#include "pkg/log/log.h"
#include "pkg/registry/registry.h"

namespace vellumark::sessionindex {

namespace {

// Stored fingerprints, or none (every session of the scope selected, none
// marked new) when they cannot be read.
std::pair<FingerprintMap, bool> ReadFingerprints(Store& store) {
  auto fps = store.Fingerprints();
  if (!fps.ok()) return {FingerprintMap{}, true};
  return {std::move(fps).value(), false};
}

}  // namespace

void WarmIndexInBackground(const core::Context& ctx, const std::string& index_path, const std::string& project_id,
                           const std::function<void()>& after_first, registry::Registry* registry,
                           const CwdRecoverer& cursor_recoverer) {
  auto opened = Store::Open(index_path);
  if (!opened.ok()) {
    log::Debug("warm: could not open index", {{"error", opened.error()}});
    return;
  }
  std::unique_ptr<Store> store = std::move(opened).value();
  // Declared after `store`, so it is destroyed first and closes the index while the Store still
  // exists, on early returns and exceptions too.
  struct Closer {
    Store* s;
    ~Closer() { (void)s->Close(); }
  } closer{store.get()};

  registry::Registry& reg = registry ? *registry : registry::GetRegistry();
  Enumeration e = EnumerateAll(reg, nullptr);
  RecoverOriginCwds(e, *store, cursor_recoverer ? cursor_recoverer : DefaultCursorCwdRecoverer());
  if (ctx.Done()) return;

  // Both passes select from this one listing and share the ID cache and the `indexed_at` stamp.
  Deduped d = DedupRefs(e);
  ProjectIDCache cache;
  std::string indexed_at = IndexedAtNow();
  NopReporter nop;

  {
    auto [stored, force] = ReadFingerprints(*store);
    Selection sel = SelectWork(d, stored, project_id, force, cache);
    if (core::Error err = ProcessWork(ctx, *store, std::move(sel.work), cache, indexed_at, WarmWorkerCount(), nop)) {
      log::Debug("warm: current-project pass failed", {{"error", err}});
    }
  }
  if (ctx.Done()) return;
  // Runs even when ProcessWork returned an error or had nothing to do; a cancelled context skips
  // it.
  if (after_first) after_first();

  // Read again: the rows of the first pass now count as unchanged.
  auto [stored, force] = ReadFingerprints(*store);
  Selection sel = SelectWork(d, stored, "", force, cache);
  if (core::Error err = ProcessWork(ctx, *store, std::move(sel.work), cache, indexed_at, WarmWorkerCount(), nop)) {
    log::Debug("warm: full pass failed", {{"error", err}});
  }
}

WarmHandle::~WarmHandle() {
  // Without the cancel, the join would last until both passes had finished.
  Cancel();
  Wait();
}

void WarmHandle::Cancel() { ctx_.Cancel(); }

void WarmHandle::Wait() {
  // Not joinable are the empty thread of a skipped warm and one already joined, so a second Wait
  // returns at once.
  if (th_.joinable()) th_.join();
}

std::unique_ptr<WarmHandle> StartIndexWarm(std::function<void()> post_warmed, const std::string& project_id,
                                           bool just_built, registry::Registry* registry,
                                           CwdRecoverer cursor_recoverer) {
  core::Context ctx = core::Context::Background().WithCancel();
  if (just_built) return std::make_unique<WarmHandle>(ctx, std::thread());
  auto path = DefaultPath();
  if (!path.ok()) {
    log::Debug("warm: no db path; skipping", {{"error", path.error()}});
    return std::make_unique<WarmHandle>(ctx, std::thread());
  }
  // Captures by value because this function returns while the thread runs; `registry` stays a bare
  // pointer, so its object must outlive the thread.
  std::thread th([ctx, p = *path, project_id, post = std::move(post_warmed), registry,
                  rec = std::move(cursor_recoverer)] {
    // An exception leaving a thread function would end the process through std::terminate.
    try {
      WarmIndexInBackground(ctx, p, project_id, post, registry, rec);
    } catch (const std::exception& ex) {
      log::Debug("warm: pass failed", {{"error", ex.what()}});
    } catch (...) {
      log::Debug("warm: pass failed", {{"error", "unknown exception"}});
    }
  });
  return std::make_unique<WarmHandle>(ctx, std::move(th));
}

}  // namespace vellumark::sessionindex
