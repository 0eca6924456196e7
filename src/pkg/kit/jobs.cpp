/*
 * Makes session jobs in two ways: by checking items on worker threads and making jobs of the
 * accepted ones, or from sessions the provider has loaded in full.
 */
#include "pkg/kit/jobs.h"

#include "pkg/kit/ordered.h"

namespace vellumark::kit {

std::vector<SessionJob> JobsOfCheckedItems(size_t count, const std::function<bool(size_t)>& gives_session,
                                           const std::function<SessionJob(size_t)>& make,
                                           const ProgressCallback& progress) {
  std::vector<SessionJob> jobs;
  OrderedOptions run;
  run.workers = SessionWorkerCount();
  run.window = 256;
  RunOrdered<bool>(count, run, nullptr, gives_session, [&](size_t i, bool&& gives) {
    // This runs on the calling thread, so jobs needs no lock.
    if (gives) jobs.push_back(make(i));
    // Rejected items count as well: three items report 1, 2 and 3 of 3.
    if (progress) progress(static_cast<int>(i) + 1, static_cast<int>(count));
  });
  return jobs;
}

core::Result<std::vector<SessionJob>> DebugRawJobs(Provider& provider, const std::string& project_path,
                                                   ProgressCallback progress) {
  auto sessions = provider.GetAgentChatSessions(project_path, true, std::move(progress));
  if (!sessions) return sessions.error();
  return SessionsAsJobs(std::move(sessions).value());
}

}  // namespace vellumark::kit
