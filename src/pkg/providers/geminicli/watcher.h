// The live watcher of a project's Gemini chats. Gemini creates its
// directories lazily, so the watcher waits level by level (~/.gemini, tmp,
// the project directory, chats) on change notifications, then re-reads and
// delivers a session on every create or write of one of its chat files.
// Starting a watch again stops the running one first (its task is joined,
// not leaked).
#pragma once

#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/kit/storewatcher.h"

namespace vellumark::providers::geminicli {

struct GeminiSession;
class GeminiStore;

// One project's watch; the provider keeps one per run or watch.
class GeminiWatcher {
 public:
  GeminiWatcher();
  // Stops the watch.
  ~GeminiWatcher();
  GeminiWatcher(const GeminiWatcher&) = delete;
  GeminiWatcher& operator=(const GeminiWatcher&) = delete;

  // Starts watching the project (callback and workspace root stored),
  // ending a running watch first; fails only when the hash directory
  // cannot be computed: "failed to get gemini project dir: ...".
  core::Error Watch(const std::string& project_path, spi::SessionCallback callback);
  // Ends the watch and waits for its task; the callback stays set.
  void Stop();
  void SetCallback(spi::SessionCallback callback);
  void SetDebugRaw(bool debug_raw);
  void SetWorkspaceRoot(const std::string& root);

  // Re-reads the session of a changed chat file (merging the other files
  // of its short id, normalised as a listing reads it) and delivers it
  // through the callback on the calling thread.
  void ProcessSessionChange(const std::string& path);

 private:
  void Deliver(GeminiSession&& session);

  kit::SharedSink sink_;  // its project is the workspace root
  std::unique_ptr<GeminiStore> store_;
  std::unique_ptr<kit::StoreWatcher> watcher_;
};

// Waits until dir exists (create events in its parent); the context's error
// when it ends first.
core::Error WaitForDirectory(const core::Context& ctx, const std::string& dir, const std::string& label);

}  // namespace vellumark::providers::geminicli
