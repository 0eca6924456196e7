// The live watcher, on the kit's watch of a folder of session files:
// follows ~/.factory/sessions (and its missing parents into existence),
// re-reads a session file on every creation or write that changed its size
// or modification time, and hands the converted session to the callback
// from the watcher's task. Its own rules: with a project, only the
// project's directory is watched (the sessions root until that appears);
// without, every directory of the root; and a ".jsonl" file is read in any
// watched directory.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/sessionfiles.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::droidcli {

// The size and modification time of the version last delivered (or found
// at start). Both count: an append within one tick of the file system's
// clock leaves the time unchanged.
using ProcessedTable = kit::KnownFiles;

// The store as the kit's session-file steps see it.
const kit::SessionFileStore& SessionFiles();

// Every listed file with its stamp.
ProcessedTable SeedProcessedSessions();

// Delivers every listed session of the project that is new or changed.
core::Error ScanAndProcessSessions(const std::string& project_path, bool debug_raw,
                                   const spi::SessionCallback& callback, ProcessedTable& table);

// Watches until the context ends (returns its error) or the notifier's
// queues close (no error).
core::Error WatchSessions(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                          const spi::SessionCallback& callback);

}  // namespace vellumark::providers::droidcli
