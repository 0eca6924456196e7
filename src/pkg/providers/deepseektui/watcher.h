// The DeepSeek TUI store watcher, on the kit's watch of a folder of session
// files. Sessions that exist when it starts are seeded as known; every
// create or write of a session file in the sessions directory re-reads that
// file and delivers the project's session when its modification time has
// advanced. While the store does not exist yet the watch sits on the home
// directory (or its nearest existing ancestor) and moves down as
// `.deepseek` and `sessions` appear, scanning at each step.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::deepseektui {

// Session file path to the modification time last delivered or seeded.
using KnownSessions = kit::KnownFiles;

// The store as the kit's session-file steps see it.
const kit::SessionFileStore& SessionFiles();

void SeedProcessedSessions(KnownSessions& known);
// Delivers every file of the project that is new or changed against `known`.
core::Error ScanAndProcessSessions(const std::string& project_path, bool debug_raw,
                                   const spi::SessionCallback& callback, KnownSessions& known);
// Runs until the context is cancelled (its error) or the events end.
core::Error WatchSessions(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                          const spi::SessionCallback& callback);

}  // namespace vellumark::providers::deepseektui
