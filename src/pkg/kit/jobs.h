// Listing a project's sessions as jobs when whether a file gives a session
// is only known by reading it: a first pass reads every file on the session
// workers without keeping anything, and each job reads its file again and
// builds it alone, so that `sync` holds one session at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::kit {

using namespace vellumark::spi;

// The jobs of the items that `gives_session` accepts, made by `make` in item
// order; `gives_session` runs on SessionWorkerCount() threads, `make` and
// progress (one step an item, as GetAgentChatSessions reports them) on the
// calling thread.
std::vector<SessionJob> JobsOfCheckedItems(size_t count, const std::function<bool(size_t)>& gives_session,
                                           const std::function<SessionJob(size_t)>& make,
                                           const ProgressCallback& progress);

// With debug files asked for, they are written for every session up front,
// as GetAgentChatSessions does: its sessions become the jobs.
core::Result<std::vector<SessionJob>> DebugRawJobs(Provider& provider, const std::string& project_path,
                                                   ProgressCallback progress);

}  // namespace vellumark::kit
