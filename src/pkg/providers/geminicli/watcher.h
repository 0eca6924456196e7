// The live watcher of a project's Gemini chats. Gemini creates its
// directories lazily, so the watcher waits level by level (~/.gemini, tmp,
// the project directory, chats) on change notifications, then re-reads and
// delivers a session on every create or write of one of its chat files.
// There is one watcher per process: starting it again stops the running one
// first (its tasks are joined, not leaked).
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::geminicli {

// Starts watching the project (callback and workspace root stored); fails
// only when the hash directory cannot be computed:
// "failed to get gemini project dir: ...".
core::Error WatchGeminiProject(const std::string& project_path, spi::SessionCallback callback);
// Cancels the watcher and joins every task; the callback stays set.
void StopWatcher();
void SetWatcherCallback(spi::SessionCallback callback);
void SetWatcherDebugRaw(bool debug_raw);
void SetWatcherWorkspaceRoot(const std::string& root);

// Re-reads the session of a changed chat file (merging the other files of
// its short id, normalised as a listing reads it) and delivers it through
// the callback on the calling thread.
void ProcessSessionChange(const std::string& path);

// Waits until dir exists (create events in its parent); the context's error
// when it ends first.
core::Error WaitForDirectory(const core::Context& ctx, const std::string& dir, const std::string& label);

}  // namespace vellumark::providers::geminicli
