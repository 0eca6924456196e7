// The background warm pass of the session browser: while the browser is
// open, the reindex machinery brings the index up to date, first for the
// current project (then the browser is told, so it can reload), then for
// all projects. It prints nothing and only logs its failures.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/core/context.h"
#include "pkg/sessionindex/reindex.h"

namespace vellumark::sessionindex {

// Runs both passes on the calling task. `after_first` (may be empty) runs
// once after the current project's pass unless `ctx` was cancelled by then.
// `registry` null means the built-in registry; no `cursor_recoverer` means
// DefaultCursorCwdRecoverer().
void WarmIndexInBackground(const core::Context& ctx, const std::string& index_path, const std::string& project_id,
                           const std::function<void()>& after_first, registry::Registry* registry = nullptr,
                           const CwdRecoverer& cursor_recoverer = {});

// A running warm pass. Cancel stops handing out work (items already taken
// are finished and written, no later pass starts); Wait returns once the
// pass has closed its index. Destruction cancels and waits.
class WarmHandle {
 public:
  WarmHandle() = default;
  WarmHandle(core::Context ctx, std::thread th) : ctx_(std::move(ctx)), th_(std::move(th)) {}
  ~WarmHandle();
  WarmHandle(const WarmHandle&) = delete;
  WarmHandle& operator=(const WarmHandle&) = delete;
  void Cancel();
  void Wait();

 private:
  core::Context ctx_ = core::Context::Background().WithCancel();
  std::thread th_;
};

// Starts the warm pass for the browser unless the index was just built by a
// full reindex. `post_warmed` is called once from the warm task after the
// first pass; it must drop the message (without blocking) when the browser
// has already ended.
std::unique_ptr<WarmHandle> StartIndexWarm(std::function<void()> post_warmed, const std::string& project_id,
                                           bool just_built, registry::Registry* registry = nullptr,
                                           CwdRecoverer cursor_recoverer = {});

}  // namespace vellumark::sessionindex
