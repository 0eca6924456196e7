/*
 * Turns a backend's listing of store items into sessions, jobs, metadata rows or machine-wide
 * references. A pass over a project asks ListProject for the items, hands them one by one to
 * ReadItem, ProbeItem or ItemMetadata, calls EndPass and then sorts if the rules say newest first.
 * The hooks write an item's time and ID onto the StoreItem, so those fields count once the hook
 * has run. A failed listing ends the pass at once, without EndPass; a failed item costs just
 * itself. TreeStoreProvider enumerates differently: it checks a root directory and scans it in
 * parallel.
 */
#include "pkg/kit/filestore.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "pkg/kit/ordered.h"
#include "pkg/kit/oserror.h"
#include "pkg/log/log.h"
#include "pkg/spi/delivery.h"

namespace vellumark::kit {

using spi::AgentChatSession;
using spi::GlobalSessionRef;
using spi::ProgressCallback;
using spi::SessionJob;
using spi::SessionMetadata;

namespace {

// Puts sessions, jobs or rows newest first by the times of their items
// (`at`, one per result), those of the same time by their session IDs or,
// without `by_id`, as they came.
template <typename T>
void NewestFirst(std::vector<T>& out, const std::vector<std::string>& at, bool by_id) {
  // Indices are sorted instead of the elements, because the times sit in a parallel vector that
  // must stay aligned while comparing. With times 2024, 2025, 2024 and IDs Z, Y, X the order
  // becomes 1, 2, 0 by ID, or 1, 0, 2 without.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // Times compare as text, so a backend must use one format whose text order is its time order.
    // An item without a time goes last.
    if (at[a] != at[b]) return at[a] > at[b];
    // Without `by_id` this is false both ways, which the stable sort takes as equal and keeps the
    // incoming order.
    return by_id && out[a].SessionID < out[b].SessionID;
  });
  std::vector<T> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  out = std::move(sorted);
}

// A path that cannot be inspected weighs 0 instead of failing the listing. For a folder this is
// the size of the directory entry, not of the files inside, so a backend with folder sessions sets
// `weight` itself.
int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

core::Result<spi::SessionPtr> ShareRead(core::Result<std::optional<spi::AgentChatSession>> read) {
  if (!read) return read.error();
  return spi::ShareSession(std::move(*read));
}

// Failure is checked first, since `*found` has a value only after a successful detection. An error
// and a plain no both return false and differ in what is told.
bool FileStoreProvider::DetectAgent(const std::string& project_path, bool verbose) {
  auto found = DetectSessions(project_path);
  if (!found) {
    DetectionFailed(project_path, found.error(), verbose);
    return false;
  }
  if (*found) return true;
  if (verbose) DetectionHelp(project_path);
  return false;
}

core::Result<bool> FileStoreProvider::DetectSessions(const std::string&) { return false; }

void FileStoreProvider::DetectionFailed(const std::string& project_path, const core::Error& err, bool verbose) {
  const DetectFailureTexts& t = rules_.detect_failed;
  // The log line does not depend on `verbose`; the user's text below does.
  if (!t.log.empty()) log::Warn(t.log, {{"projectPath", project_path}, {"error", err}});
  if (!verbose || t.text.empty()) return;
  if (t.warning) {
    log::UserWarn("{}{}{}", t.text, err.Text(), t.end);
  } else {
    log::UserMessage("{}{}{}", t.text, err.Text(), t.end);
  }
}

void FileStoreProvider::DetectionHelp(const std::string&) {}

void FileStoreProvider::LogSkipped(int skipped) const {
  // A null `skipped_log` keeps the count silent.
  if (skipped > 0 && rules_.skipped_log) log::Info(rules_.skipped_log, {{"count", skipped}});
}

core::Error FileStoreProvider::VisitProjectSessions(
    const std::string& project_path, bool debug_raw, const spi::ProgressCallback& progress,
    const std::function<void(const StoreItem&, spi::AgentChatSession&&)>& visit) {
  const StoreUse use = debug_raw ? StoreUse::kReadDebug : StoreUse::kRead;
  auto listing = ListProject(project_path, use);
  if (!listing) return listing.error();
  int skipped = 0;
  const int total = static_cast<int>(listing->items.size());
  for (int i = 0; i < total; ++i) {
    // Taken by non-const reference: ReadItem may set the time that `visit` then reads from the
    // same item.
    StoreItem& item = listing->items[i];
    ItemRead read = ReadItem(*listing, item, {.debug_raw = debug_raw, .raw_data = true});
    // An item that holds no session is neither failed nor visited, so it does not enter the
    // skipped count.
    if (read.failed) ++skipped;
    if (read.session) visit(item, std::move(*read.session));
    // Progress counts items, not sessions, and so reaches `total` even when some are skipped. An
    // empty listing reports no step.
    if (progress) progress(i + 1, total);
  }
  LogSkipped(skipped);
  EndPass(*listing, use);
  return {};
}

core::Result<std::vector<spi::AgentChatSession>> FileStoreProvider::GetAgentChatSessions(const std::string& project_path,
                                                                                   bool debug_raw,
                                                                                   spi::ProgressCallback progress) {
  std::vector<spi::AgentChatSession> out;
  std::vector<std::string> at;
  auto err = VisitProjectSessions(project_path, debug_raw, progress, [&](const StoreItem& item, spi::AgentChatSession&& s) {
    // Both vectors grow together, as NewestFirst looks up the time of `out[i]` in `at[i]`.
    out.push_back(std::move(s));
    at.push_back(item.updated);
  });
  if (err) return err;
  if (rules_.newest_first) NewestFirst(out, at, rules_.ties_by_id);
  return out;
}

ItemProbe FileStoreProvider::ProbeItem(const StoreListing&, StoreItem&) { return ItemProbe::kSession; }

core::Result<std::vector<spi::SessionJob>> FileStoreProvider::ListAgentChatSessionJobs(const std::string& project_path,
                                                                                 const spi::SessionJobOptions& options,
                                                                                 spi::ProgressCallback progress) {
  // Here the full read does the skipped line, EndPass and sorting, so nothing of that is repeated
  // for the jobs.
  if (options.DebugRaw || rules_.probing == Probing::kNone) {
    auto sessions = GetAgentChatSessions(project_path, options.DebugRaw, std::move(progress));
    if (!sessions) return sessions.error();
    return spi::SessionsAsJobs(std::move(sessions).value());
  }
  auto listed = ListProject(project_path, StoreUse::kProbe);
  if (!listed) return listed.error();
  // Jobs build from the listing after this call has returned.
  auto listing = std::make_shared<StoreListing>(std::move(listed).value());
  const size_t count = listing->items.size();
  // Atomic because probes may run on several workers at once. The vectors below have no lock: they
  // rely on the second function being called one index at a time.
  std::atomic<int> skipped{0};
  std::vector<spi::SessionJob> jobs;
  std::vector<std::string> at;
  OrderedOptions run;
  run.workers = rules_.probing == Probing::kOnWorkers ? spi::SessionWorkerCount() : 1;
  run.window = 256;
  RunOrdered<bool>(
      count, run, nullptr,
      [&](size_t i) {
        // A probe writes to its own item alone, so workers share the listing without a lock.
        ItemProbe probe = ProbeItem(*listing, listing->items[i]);
        if (probe == ItemProbe::kFailed) skipped.fetch_add(1);
        return probe == ItemProbe::kSession;
      },
      [&](size_t i, bool&& gives) {
        if (gives) {
          // Read after the probe, which may have filled in `id` and `updated`.
          const StoreItem& item = listing->items[i];
          spi::SessionJob job;
          job.SessionID = item.id;
          // A weight of 0 is kept as given; a negative one asks for the file's size.
          job.Weight = item.weight >= 0 ? item.weight : SizeOf(item.path);
          // A failed build was counted by the light read already.
          job.Build = [this, listing, i, raw = options.RawData] {
            // Each build works on a copy, so what ReadItem notes does not change the shared
            // listing and builds cannot disturb one another. The job holds the listing alive but
            // only a bare pointer to the provider, which must outlive it.
            StoreItem item = listing->items[i];
            return ReadItem(*listing, item, {.debug_raw = false, .raw_data = raw}).session;
          };
          jobs.push_back(std::move(job));
          at.push_back(item.updated);
        }
        if (progress) progress(static_cast<int>(i) + 1, static_cast<int>(count));
      });
  LogSkipped(skipped.load());
  // Runs before the jobs are built, so closing lines can speak of the probes but not of the
  // builds.
  EndPass(*listing, StoreUse::kProbe);
  if (rules_.newest_first) NewestFirst(jobs, at, rules_.ties_by_id);
  return jobs;
}

core::Result<std::vector<spi::SessionMetadata>> FileStoreProvider::ListAgentChatSessions(const std::string& project_path) {
  auto listing = ListProject(project_path, StoreUse::kList);
  if (!listing) return listing.error();
  std::vector<spi::SessionMetadata> out;
  std::vector<std::string> at;
  for (StoreItem& item : listing->items) {
    // An item without a row is dropped without being counted; the hook reports it if needed.
    if (auto meta = ItemMetadata(*listing, item)) {
      out.push_back(std::move(*meta));
      at.push_back(item.updated);
    }
  }
  EndPass(*listing, StoreUse::kList);
  if (rules_.newest_first) NewestFirst(out, at, rules_.ties_by_id);
  return out;
}

std::optional<spi::SessionMetadata> FileStoreProvider::ItemMetadata(const StoreListing&, StoreItem&) {
  return std::nullopt;
}

void FileStoreProvider::EndPass(const StoreListing&, StoreUse) {}

core::Result<StoreListing> FileStoreProvider::ListStore() { return StoreListing{}; }

std::optional<spi::GlobalSessionRef> FileStoreProvider::ItemRef(const StoreListing&, const StoreItem&) {
  return std::nullopt;
}

core::Result<std::vector<spi::GlobalSessionRef>> FileStoreProvider::ListAllAgentChatSessions() {
  return EnumerateStore(nullptr);
}

core::Result<std::vector<spi::GlobalSessionRef>> FileStoreProvider::EnumerateStore(spi::ScanReporter* reporter) {
  auto listing = ListStore();
  if (!listing) return listing.error();
  std::vector<spi::GlobalSessionRef> out;
  for (const StoreItem& item : listing->items) {
    if (auto ref = ItemRef(*listing, item)) {
      out.push_back(std::move(*ref));
      // The reporter is null when the call came from ListAllAgentChatSessions.
      spi::ScanReporter::Add(reporter, 1);
    }
  }
  return out;
}

core::Result<std::vector<spi::GlobalSessionRef>> TreeStoreProvider::ListAllAgentChatSessions() {
  return ListAllAgentChatSessionsProgress(nullptr);
}

core::Result<std::vector<spi::GlobalSessionRef>> TreeStoreProvider::ListAllAgentChatSessionsProgress(
    spi::ScanReporter* reporter) {
  auto scan = Scan();
  if (!scan) return scan.error();
  struct stat st;
  if (::stat(scan->root.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a file, so the root cannot exist either. Both
    // cases are an empty store, not an error.
    if (errno == ENOENT || errno == ENOTDIR || scan->unreachable_is_empty) return std::vector<spi::GlobalSessionRef>{};
    core::Error err = NewOSError("stat", scan->root, errno);
    if (scan->failure_context.empty()) return err;
    return err.Wrap(scan->failure_context);
  }
  return ScanSessionsInParallel(scan->root, scan->agent_label, reporter, scan->scan);
}

}  // namespace vellumark::kit
