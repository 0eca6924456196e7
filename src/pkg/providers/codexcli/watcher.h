// The live watcher of Codex's date tree, one per process, run by the
// kit's store watcher. It watches the sessions root, the year, month and
// day directories that can hold sessions of the last seven days, and a
// resumed session's day directory; every Create or Write of a rollout
// re-reads that rollout and delivers the project's session through the
// process-wide callback. While the sessions
// root does not exist yet, its nearest existing ancestor is watched and the
// watch moves down as the directories appear.
#pragma once

#include <optional>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::codexcli {

void SetWatcherCallback(spi::SessionCallback callback);
void ClearWatcherCallback();
spi::SessionCallback GetWatcherCallback();
void SetWatcherDebugRaw(bool debug_raw);
bool GetWatcherDebugRaw();

// Starts the watcher task for the project (pinning the resumed session's
// day directory when an ID is given). Fails when another Codex watch runs
// in this process.
core::Error WatchForCodexSessions(const std::string& project_path, const std::string& resume_session_id);
core::Error StartCodexSessionWatcher(const std::string& project_path, const std::string& sessions_root,
                                     const std::string& pinned_day_dir);
// Signals the task to stop and waits until it has ended. No-op when none runs.
void StopWatcher();
// Whether a watcher task is running.
bool WatcherRunning();

// Reads the changed rollout, or every rollout of the directory, and delivers
// the project's sessions that have a user message.
void ScanCodexSessions(const std::string& project_path, const std::string& session_dir,
                       const std::optional<std::string>& changed_file);
core::Error ProcessCodexSessionFile(const std::string& file, const std::string& project_path,
                                    const std::string& normalized_project, const spi::SessionCallback& callback);

// "year", "month", "day" or "" by the lengths of the path's parts below root.
std::string DirType(const std::string& path, const std::string& root);
bool DirInWatchScope(const std::string& dir, const std::string& root, const std::string& pinned_day_dir,
                     core::SysTime now);

}  // namespace vellumark::providers::codexcli
