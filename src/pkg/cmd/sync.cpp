#include "pkg/cmd/sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/analytics/analytics.h"
#include "pkg/cloud/cloud.h"
#include "pkg/cmd/helpers.h"
#include "pkg/cmd/root.h"
#include "pkg/cmd/saving.h"
#include "pkg/cmd/sidechannels.h"
#include "pkg/cmd/state.h"
#include "pkg/cmd/synccache.h"
#include "pkg/config/config.h"
#include "pkg/log/log.h"
#include "pkg/redact/redact.h"
#include "pkg/session/files.h"
#include "pkg/session/flags.h"
#include "pkg/session/pipeline.h"
#include "pkg/session/statistics.h"
#include "pkg/sessionindex/store.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/core/clock.h"
#include "pkg/core/memory.h"
#include "pkg/registry/registry.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/ordered.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"
#include "pkg/utils/identity.h"
#include "pkg/utils/output.h"
#include "pkg/utils/release_check.h"
#include "pkg/core/strings.h"

using namespace vellumark;
using cmd::CachedSession;
using cmd::SyncCache;

namespace {

const char* kBoldGreen = "\033[1;32m";
const char* kBoldCyan = "\033[1;36m";
const char* kReset = "\033[0m";

// Local values of `sync`; the shared switches live in cmd::State().
struct SyncValues {
  std::vector<std::string> sessions;
  std::vector<std::string> providers;
  std::vector<std::string> user_data_dirs;
  bool debug_raw = false;
};

struct ProviderSyncCounts {
  int total = 0;
  int skipped = 0;
  int updated = 0;
  int created = 0;
  std::vector<std::pair<std::string, core::Error>> not_written;  // session ID, why
};

bool Silent() { return cmd::State().sw.silent; }

// Progress and results go straight to standard output, flushed so that the
// "\r" progress lines show while the work goes on.
void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A session ID or name from the command line or a store, fit for a message
// line: no escape sequences or control characters.
std::string Plain(std::string_view text) { return utils::StripControlCharacters(kit::StripANSI(text)); }

// Markdown for a terminal: escape sequences and control characters removed,
// line feeds and tabs kept.
std::string ForTerminal(std::string_view markdown) {
  std::string stripped = kit::StripANSI(markdown);
  std::string out;
  out.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(stripped[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) continue;
    if (c == 0xC2 && i + 1 < stripped.size()) {  // C1 controls in UTF-8
      unsigned char d = static_cast<unsigned char>(stripped[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string SyncExample(registry::Registry& reg) {
  std::string ex = "\n# Sync all agents with activity\nvellumark sync";
  auto ids = reg.ListIDs();
  if (!ids.empty()) {
    ex += "\n\n# Sync specific agent";
    for (const auto& id : ids) ex += "\nvellumark sync " + id;
  }
  ex +=
      "\n\n# Sync a specific session by UUID\nvellumark sync -s <session-id>"
      "\n\n# Sync multiple sessions\nvellumark sync -s <session-id-1> -s <session-id-2> -s <session-id-3>"
      "\n\n# Output session markdown to stdout without saving\nvellumark sync -s <session-id> --print"
      "\n\n# Output multiple sessions to stdout\nvellumark sync -s <session-id-1> -s <session-id-2> --print"
      "\n\n# Sync all sessions for the current directory, with console output\nvellumark sync --console"
      "\n\n# Sync all sessions for the current directory, with a log file\nvellumark sync --log";
  return ex;
}

// What the project set-up leaves for the rest of the run.
struct ProjectSetup {
  std::shared_ptr<utils::OutputPathConfig> paths;
  std::shared_ptr<session::StatisticsCollector> collector;  // provider ways only
};

void PreloadBulkSessionSizesIfNeeded(const utils::ProjectIdentityManager& mgr) {
  if (cmd::State().sw.no_cloud_sync || !cloud::IsAuthenticated()) return;
  auto pid = mgr.GetProjectID();
  if (!pid.ok()) {
    log::Warn("Cannot preload session sizes: failed to get project ID", {{"error", pid.error()}});
    return;
  }
  auto sm = cloud::GetSyncManager();
  if (!sm) {
    log::Warn("Cannot preload session sizes: sync manager is nil despite authentication");
    return;
  }
  cloud::PreloadSessionSizes(sm, *pid);
}

core::Result<ProjectSetup> SetUpProject(const std::string& cwd, bool provider_ways) {
  auto& st = cmd::State();
  auto oc = utils::NewOutputPathConfig(st.output_dir, st.debug_dir);
  if (!oc.ok()) return oc.error();
  ProjectSetup setup;
  setup.paths = *oc;
  cloud::SetVellumarkDir(setup.paths->GetVellumarkDir());
  auto mgr =
      utils::NewProjectIdentityManagerWithOverrides(cwd, setup.paths->GetVellumarkDir(), st.project_path, st.git_origin);
  cmd::EnsureProjectIdentity(mgr);
  if (!st.sw.no_cloud_sync && !st.sw.only_stats) cmd::CheckAndWarnAuthentication(st.sw.no_cloud_sync);
  if (auto e = utils::EnsureHistoryDirectoryExists(*setup.paths)) return e;
  session::RemoveWriteDebris(*setup.paths);
  if (provider_ways) {
    PreloadBulkSessionSizesIfNeeded(mgr);
    if (!st.sw.no_stats) setup.collector = session::SharedStatisticsCollector(setup.paths->GetStatisticsPath());
  }
  return setup;
}

// ---- The per-session step of the provider ways ----

struct StepContext {
  std::string display_name;
  std::string provider_id;
  bool debug_raw = false;
  bool use_utc = true;
  const cmd::LiveIndexScope* live_index = nullptr;
  session::StatisticsCollector* collector = nullptr;
  ProviderSyncCounts* counts = nullptr;
  std::string history_dir;
  const utils::OutputConfig* paths = nullptr;
  // False when the uploader will turn every session away (no manager,
  // cloud sync off, not logged in): its payload is then not built.
  bool uploads_possible = true;
  // The run fills the no-change cache.
  bool keep_digest = false;
};

bool UploadsPossible() {
  auto mgr = cloud::GetSyncManager();
  return mgr && mgr->enabled() && cloud::IsAuthenticated();
}

// The effects of a session whose history file is up to date and whose index
// row is current, as syncSessionStep has them for such a session.
void ReplaySessionStep(const CachedSession& cs, const StepContext& sc) {
  auto& sw = cmd::State().sw;
  if (cs.stats && sc.collector) {
    session::SessionStatistics st = *cs.stats;
    st.last_updated = encoding::FormatRFC3339(core::RealClock()->Now(), true);
    sc.collector->AddSessionStats(cs.id, std::move(st));
  }
  if (sw.only_stats) {
    sc.counts->skipped++;
    log::Info("Skipping local file write (only-stats mode)", {{"sessionId", cs.id}});
    return;
  }
  const std::string path = HistoryPathOf(cs, sc.history_dir);
  log::Info("Markdown file already exists with same content, skipping write", {{"sessionId", cs.id}, {"path", path}});
  sc.counts->skipped++;
  session::HandOverUnchangedUpload(cs.id, path, sc.display_name, !sw.no_redact_secrets);
}

// What a worker prepares of one session ahead of its turn: the pipeline's
// prepare half, which needs nothing of the sessions before it.
struct PreparedJob {
  spi::AgentChatSession session;
  session::PreparedSession prepared;
  std::string digest;  // of the markdown, for the no-change cache
  std::shared_ptr<cmd::LiveIndexScope::Row> index_row;  // made ahead
  bool row_recorded = false;  // handed to the writer by its worker already
};

// The prepare half of p.session, into p; `markdown_done` as in
// session::PrepareOptions.
void PrepareJob(PreparedJob& p, const StepContext& sc, int redact_threads = 1,
                std::function<void()> markdown_done = nullptr) {
  auto& sw = cmd::State().sw;
  session::PrepareOptions po;
  po.UseUTC = sc.use_utc;
  po.RedactSecrets = !sw.no_redact_secrets;
  po.RedactThreads = redact_threads;
  po.MarkdownDone = std::move(markdown_done);
  po.Statistics = !sw.no_stats && sc.collector;
  po.UploadPayload = sc.uploads_possible && !sw.only_stats;
  po.ProviderID = sc.provider_id;
  // New history files are written here, on the workers; the commit only
  // names them.
  if (!sw.only_cloud_sync && !sw.only_stats) po.StageHistoryDir = sc.history_dir;
  // A session built alone (its redaction spread over threads) digests its
  // Markdown beside its statistics and staged write, not after them.
  const bool digest_aside = sc.keep_digest && redact_threads > 1;
  if (digest_aside) po.MarkdownAside = [&p](const std::string& markdown) { p.digest = cmd::Digest(markdown); };
  p.prepared = session::PrepareSession(p.session, po);
  if (sc.keep_digest && !digest_aside && !p.prepared.RenderError) p.digest = cmd::Digest(p.prepared.Markdown);
}

// The pipeline's commit half for a provider's sessions: statistics
// buffered, --only-stats honoured, nothing printed per session, and a
// session that cannot be saved is logged and left uncounted.
session::CommitContext BulkCommitContext(const StepContext& sc) {
  auto& sw = cmd::State().sw;
  session::CommitContext cc;
  cc.ProviderID = sc.provider_id;
  cc.Config = sc.paths;
  cc.Processing.OnlyCloudSync = sw.only_cloud_sync;
  cc.Processing.DebugRaw = sc.debug_raw;
  cc.Processing.UseUTC = sc.use_utc;
  cc.Processing.NoTelemetryPrompts = sw.no_telemetry_prompts;
  cc.Processing.RedactSecrets = !sw.no_redact_secrets;
  cc.Processing.NoStats = sw.no_stats;
  cc.AgentName = sc.display_name;
  cc.Bulk = true;
  cc.Collector = sc.collector;
  cc.OnlyStats = sw.only_stats;
  cc.UploadPayload = sc.uploads_possible;
  return cc;
}

bool SyncSessionStep(PreparedJob& p, const session::CommitContext& cc, const StepContext& sc,
                     std::string* path = nullptr) {
  session::CommitResult r = session::CommitSession(core::Context::Background(), p.session, p.prepared, cc);
  if (path) *path = std::move(r.Path);
  switch (r.Outcome) {
    case session::CommitOutcome::kFailed:
      sc.counts->not_written.emplace_back(p.session.SessionID, r.Error);
      return false;
    case session::CommitOutcome::kSkipped:
      sc.counts->skipped++;
      break;
    case session::CommitOutcome::kUpdated:
      sc.counts->updated++;
      break;
    case session::CommitOutcome::kCreated:
      sc.counts->created++;
      break;
  }
  return true;
}

// ---- One provider's sessions ----

// Names on standard error, silent or not, each session whose history file
// was not written and each source file not read, with the cause; the run
// then fails.
core::Error ReportNotSynced(const std::string& name, int total,
                            const std::vector<std::pair<std::string, core::Error>>& not_written,
                            const std::vector<spi::UnreadSource>& unread) {
  if (not_written.empty() && unread.empty()) return {};
  std::string lines;
  for (const auto& [id, e] : not_written) {
    lines += fmt::format("❌ {} session {} not written: {}\n", name, Plain(id), Plain(e.Text()));
  }
  for (const auto& u : unread) {
    lines += fmt::format("❌ {} file {} not read, its sessions not synced: {}\n", name, Plain(u.Path),
                         Plain(u.Error.Text()));
  }
  std::fflush(stdout);
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  std::fflush(stderr);
  std::string what;
  if (!not_written.empty()) {
    what = fmt::format("{} of {} {} not written", not_written.size(), total, cmd::PluralSession(total));
  }
  if (!unread.empty()) {
    if (!what.empty()) what += ", ";
    what += fmt::format("{} {} not read", unread.size(), unread.size() == 1 ? "file" : "files");
  }
  return core::Error::New(name + ": " + what);
}

struct ProviderResult {
  int count = 0;
  core::Error error;
};

ProviderResult SyncProvider(spi::Provider& provider, const std::string& provider_id, const ProjectSetup& setup,
                            bool debug_raw, bool use_utc) {
  auto& sw = cmd::State().sw;
  auto cwd = cmd::WorkingDir();
  if (!cwd.ok()) return {0, cwd.error()};
  std::string project_path = utils::ResolveProjectPath(cmd::State().project_path, *cwd);
  // The history files written below go to the disk one by one while the
  // run goes on. The end of their flush, declared before the index so that
  // a new index is finished while the last of them go.
  kit::WrittenFilesFlusher history_flusher(setup.paths->GetHistoryDir());
  std::shared_future<void> history_flushed;
  std::optional<cmd::LiveIndexScope> live_index_scope;
  const std::string name = provider.Name();

  auto parsing_line = [&name](int done, int total) {
    return fmt::format("\rParsing {} sessions [{}/{}]", name, done, total);
  };
  spi::ProgressCallback progress;
  if (!Silent()) progress = [&parsing_line](int done, int total) { Out(parsing_line(done, total)); };
  // Sessions are listed first and built on the workers, several at a time;
  // their effects follow on this task in the listed order. Raw data is only
  // built for the uploader.
  const bool uploads_possible = UploadsPossible();
  spi::SessionJobOptions job_opts;
  job_opts.DebugRaw = debug_raw;
  job_opts.RawData = uploads_possible && !sw.only_stats;
  std::vector<spi::UnreadSource> unread;
  job_opts.Unread = &unread;
  // An unchanged project writes no index row, so its run does not open the
  // index's writer (opening and closing it took about 5 ms of 65). A missing
  // index is opened by the writer first, which builds it aside; the cache's
  // store then joins that build.
  std::optional<SyncCache> cache;
  std::optional<std::vector<CachedSession>> replay;
  auto open_cache = [&](const std::function<void()>& meanwhile) {
    const std::string history_dir = setup.paths->GetHistoryDir();
    cache = cmd::OpenSyncCache(provider, provider_id, project_path, debug_raw, uploads_possible, meanwhile,
                               &history_dir, &replay);
  };
  auto open_index = [&] {
    if (replay) {
      live_index_scope.emplace();
    } else {
      live_index_scope.emplace(project_path, project_path, /*bulk=*/true);
    }
  };
  if (sessionindex::IndexFileExists()) {
    open_cache(nullptr);
    open_index();
  } else if (spi::SessionWorkerCount() > 1) {
    // The new index is set up while the sources are fingerprinted (some
    // 7 and 12 ms of a first sync); the cache's store then joins its build.
    open_cache(open_index);
  } else {
    open_index();
    open_cache(nullptr);
  }
  const cmd::LiveIndexScope& live_index = *live_index_scope;
  std::vector<spi::SessionJob> listed;
  std::jthread prepare_redaction;
  if (replay) {
    log::Info("Project unchanged since the last sync, using its cached results",
              {{"provider", provider_id}, {"sessions", static_cast<int64_t>(replay->size())}});
    if (progress) {
      // The counts of a listing that is not made: written at once.
      const int total = cache->fingerprint.ProgressTotal;
      std::string lines;
      for (int i = 1; i <= total; ++i) lines += parsing_line(i, total);
      Out(lines);
    }
  } else {
    // The secret rules compile while the sessions are listed, instead of
    // holding every worker at the first session.
    if (!sw.no_redact_secrets) prepare_redaction = std::jthread([] { redact::PrepareDetector(); });
    // The files the fingerprint was just taken of are the ones read.
    if (cache) job_opts.Files = cache->fingerprint.Files;
    auto sessions = spi::ListSessionJobs(provider, project_path, job_opts, progress);
    if (!sessions.ok()) return {0, sessions.error().Wrap("failed to get sessions")};
    listed = std::move(sessions).value();
    // What was not read is read again next time.
    if (cache && !unread.empty()) cache->complete = false;
  }
  const size_t count = replay ? replay->size() : listed.size();
  auto save_cache = [&] {
    if (cache && replay) {
      if (core::Error e = SaveReplayStamps(*cache, provider_id, *replay)) {
        log::Debug("sync cache: not saved", {{"error", e}});
      }
      return;
    }
    if (!cache) return;
    if (cache->complete && !sw.only_stats) StampHistoryFiles(cache->sessions, setup.paths->GetHistoryDir());
    // The cache vouches for the history files: it is seen only once they
    // are on the disk.
    if (cache->complete && history_flushed.valid()) cache->store->PublishAfter([f = history_flushed] { f.wait(); });
    core::Error e = cache->complete ? cache->store->PutSyncCache(provider_id, cache->fingerprint.Key,
                                                                 {cache->fingerprint.Value, EncodeCache(*cache)})
                                    : cache->store->DeleteSyncCache(provider_id, cache->fingerprint.Key);
    if (e) log::Debug("sync cache: not saved", {{"error", e}});
  };
  if (count == 0) {
    save_cache();
    if (!Silent()) Out(fmt::format(", no non-empty sessions found for {}\n\n", name));
    return {0, ReportNotSynced(name, 0, {}, unread)};
  }

  const bool show_progress = !Silent() && !sw.only_stats;
  if (show_progress) Out(fmt::format("\nSyncing markdown files for {}", name));
  ProviderSyncCounts counts;
  counts.total = static_cast<int>(count);
  StepContext sc;
  sc.display_name = name;
  sc.provider_id = provider_id;
  sc.debug_raw = debug_raw;
  sc.use_utc = use_utc;
  sc.live_index = &live_index;
  sc.collector = setup.collector.get();
  sc.counts = &counts;
  sc.history_dir = setup.paths->GetHistoryDir();
  sc.paths = setup.paths.get();
  sc.uploads_possible = uploads_possible;
  sc.keep_digest = cache.has_value();

  if (replay) {
    // The counts go out unflushed until the end: the replay takes a few
    // milliseconds, and a flush each was about a tenth of such a run of
    // 2,000 sessions. Log lines on the console share the stream and its
    // order.
    for (size_t i = 0; i < replay->size(); ++i) {
      ReplaySessionStep((*replay)[i], sc);
      if (show_progress) {
        const std::string line = fmt::format("\rSyncing markdown files for {} [{}/{}]", name, i + 1, counts.total);
        std::fwrite(line.data(), 1, line.size(), stdout);
      }
    }
    if (show_progress) std::fflush(stdout);
  }

  // Sessions in flight are bounded by their input bytes: the largest one
  // alone, or a few small ones together.
  std::vector<spi::SessionJob>& jobs = listed;
  int64_t largest = 0;
  for (const auto& j : jobs) largest = std::max(largest, j.Weight);
  kit::OrderedOptions run;
  run.workers = sessionindex::ReadersBesideFullText(spi::SessionWorkerCount(), live_index.FullTextThreads());
  // The budget below bounds what is held; the window only has to let the
  // workers run past a slow session at the head of the line. Two jobs a
  // worker left most of them idle behind it while small sessions waited
  // for their turn (about three of eight busy through the many small
  // sessions of a large project).
  run.window = static_cast<size_t>(run.workers) * 16;
  // Half the largest session: that one is built alone, the way a one-thread
  // run holds it, and smaller ones share the rest.
  run.budget = std::max<int64_t>(largest / 2, 16 << 20);
  // A session heavier than the budget is built alone (peak memory follows
  // the largest session), and the next sessions start while the writer
  // writes its row.
  auto heavy = [&](size_t i) { return jobs[i].Weight > run.budget; };
  // Ready once the last heavy session's row is written: the next heavy one
  // is read only then, so that the writer's copies of the one body and the
  // records of the other are not held at the same time. Its text may still
  // be being indexed (one large text at a time): waiting for that too held
  // every heavy session back by that text's whole indexing, with most
  // cores idle (about a sixth of a first sync of 1 GiB, for 7 MiB more
  // peak memory). A lighter session before a heavy one is not waited for:
  // it is at most half as heavy, and the wait for its row held every
  // worker but the writer idle (some 20 ms of a first sync of 256 MiB,
  // with no higher peak).
  std::shared_future<void> large_written;
  // The job whose row goes to the writer next. Its worker hands the row
  // over as soon as the session is built, before rendering it: the one
  // writer sets the pace of the run and would otherwise wait for that
  // rendering (most of all for a session built alone, which starts only
  // once every earlier row is queued). Any other job's row is made on its
  // worker and recorded at its turn, so rows keep the job order. A heavy
  // session is the exception: its row waits for its turn too, by when its
  // Markdown and session are being freed: handed over early, the writer's
  // copies of its body were held beside both, at the run's peak.
  std::atomic<size_t> turn{0};
  // Large sessions are freed on tasks of their own, so that the next
  // sessions start meanwhile.
  std::vector<std::shared_future<void>> freeing;
  live_index.BeginBatch();
  const session::CommitContext cc = BulkCommitContext(sc);
  kit::RunOrdered<std::optional<PreparedJob>>(
      jobs.size(), run, [&](size_t i) { return jobs[i].Weight; },
      [&](size_t i) -> std::optional<PreparedJob> {
        // Set by the consumer before this job could start (a heavy job
        // starts with nothing else in flight).
        if (heavy(i) && large_written.valid()) large_written.wait();
        std::optional<core::HugeHeapScope> huge_heap;
        if (jobs[i].Weight >= core::kLargeSessionBytes) huge_heap.emplace();
        std::optional<spi::AgentChatSession> built;
        try {
          built = jobs[i].Build();
        } catch (const std::exception& e) {
          log::Error("Failed to build session", {{"sessionId", jobs[i].SessionID}, {"error", e.what()}});
        }
        // Each job is released once built; the store may be large.
        jobs[i].Build = nullptr;
        if (!built) return std::nullopt;
        const bool head = !heavy(i) && turn.load(std::memory_order_acquire) == i;
        if (head) live_index.RecordRow(live_index.MakeRow(provider_id, *built));
        PreparedJob p;
        p.session = std::move(*built);
        p.row_recorded = head;
        // A heavy session is built alone, and the job before one is the
        // last to start until it is consumed: the other workers are idle or
        // soon will be. Its Markdown is then scanned for secrets on that
        // many threads, and its index row is made beside its staged write,
        // not after it (a run held to one thread keeps to it). The row is
        // begun only once the Markdown is redacted: its body is then never
        // held beside the redaction's second copy of the Markdown.
        const bool alone = run.workers > 1 && (heavy(i) || (i + 1 < jobs.size() && heavy(i + 1)));
        if (!alone) {
          PrepareJob(p, sc);
          // The index row too is made here, so that the one writer only
          // writes, while the workers go on.
          if (!head) p.index_row = live_index.MakeRow(provider_id, p.session);
          return p;
        }
        std::future<std::shared_ptr<cmd::LiveIndexScope::Row>> row;
        std::function<void()> make_row;
        if (!head) {
          make_row = [&] {
            row = std::async(std::launch::async, [&] { return live_index.MakeRow(provider_id, p.session); });
          };
        }
        PrepareJob(p, sc, run.workers, std::move(make_row));
        if (row.valid()) {
          p.index_row = row.get();
        } else if (!head) {
          p.index_row = live_index.MakeRow(provider_id, p.session);
        }
        return p;
      },
      [&](size_t i, std::optional<PreparedJob>&& p) {
        std::string written;
        const int changed = counts.created + counts.updated;
        const bool ok = p && SyncSessionStep(*p, cc, sc, &written);
        if (counts.created + counts.updated > changed) history_flusher.Add(written);
        if (cache) {
          cache->complete = cache->complete && ok;
          if (ok) {
            const auto& s = p->session;
            CachedSession cs{s.SessionID, s.CreatedAt, s.Slug, p->digest,
                             static_cast<int64_t>(p->prepared.Markdown.size()), p->prepared.Stats, std::nullopt, 0};
            // Only the file this session was written to can be stamped: a
            // name taken by another session is read back next time.
            if (written == HistoryPathOf(cs, sc.history_dir)) cs.committed_ns = cmd::RealTimeNs();
            cache->sessions.push_back(std::move(cs));
          }
        }
        // Rows reach the writer in job order, whether the history file
        // could be written or not. Worker threads keep freed memory for
        // reuse; a large session's is handed back so that the next one
        // does not add to it.
        const bool large = jobs[i].Weight >= core::kLargeSessionBytes;
        std::shared_ptr<cmd::LiveIndexScope::Row> row;
        if (p && !p->row_recorded) row = std::move(p->index_row);
        std::shared_future<void> freed;
        if (p && large) {
          p->prepared = session::PreparedSession();
          freed = std::async(std::launch::async, [session = std::move(p->session)]() mutable {
                    session = spi::AgentChatSession();
                    core::ReleaseFreedMemory();
                  }).share();
          freeing.push_back(freed);
        }
        p.reset();
        live_index.RecordRow(std::move(row));
        if (heavy(i)) {
          // The next heavy session also waits until this one is freed.
          large_written = std::async(std::launch::deferred, [&live_index, freed] {
                            live_index.RowsWritten().wait();
                            if (freed.valid()) freed.wait();
                          }).share();
        }
        turn.store(i + 1, std::memory_order_release);
        if (show_progress) Out(fmt::format("\rSyncing markdown files for {} [{}/{}]", name, i + 1, counts.total));
      });
  for (auto& f : freeing) f.wait();
  // The last history files and the folder's entries reach the disk while
  // the writer writes the last rows and a new index is finished.
  if (counts.created + counts.updated > 0) {
    history_flushed = std::async(std::launch::async, [&history_flusher] {
                        if (auto e = history_flusher.Finish()) {
                          log::Warn("Failed to flush history files", {{"error", e}});
                        }
                      }).share();
  }
  live_index.EndBatch();
  // The index's threads finish while the cache is saved.
  live_index.EndOfRows();
  save_cache();

  if (!Silent() && !sw.only_cloud_sync && !sw.only_stats) {
    int processed = counts.skipped + counts.updated + counts.created;
    std::string s = "\n";
    s += fmt::format("\n{}✅ {} sync complete!{} 📊 {}{}{} {} processed\n", kBoldGreen, name, kReset, kBoldCyan,
                     processed, kReset, cmd::PluralSession(processed));
    s += "\n";
    s += fmt::format("  ⏭️ {}{} {} up to date (skipped){}\n", "\033[36m", counts.skipped,
                     cmd::PluralSession(counts.skipped), kReset);
    s += fmt::format("  ♻️ {}{} {} updated{}\n", "\033[33m", counts.updated, cmd::PluralSession(counts.updated), kReset);
    s += fmt::format("  ✨ {}{} new {} created{}\n", "\033[32m", counts.created, cmd::PluralSession(counts.created),
                     kReset);
    s += "\n";
    Out(s);
  }
  return {counts.total, ReportNotSynced(name, counts.total, counts.not_written, unread)};
}

void FlushStatistics(const ProjectSetup& setup) {
  if (!setup.collector) return;
  if (auto e = setup.collector->Flush()) {
    log::Warn("Failed to flush statistics", {{"error", e}});
    session::ReportStatisticsNotUpdated(e);
  }
}

void PrintStatisticsLine(const ProjectSetup& setup, int total) {
  if (cmd::State().sw.only_stats && !Silent() && total > 0) {
    Out(fmt::format("\n📊 Statistics collected: {}\n", setup.paths->GetStatisticsPath()));
  }
}

void TrackRunEnd(const std::string& provider, int total, const core::Error& last_error) {
  if (cmd::State().sw.only_stats) {
    analytics::TrackEvent("ext_sync_stats_complete", {{"provider", provider}, {"session_count", total}});
  }
  if (last_error) {
    analytics::TrackEvent("ext_sync_markdown_error",
                          {{"provider", provider}, {"error", last_error.Text()}, {"session_count", total}});
    // Gives the analytics client a moment to send the failure before exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  } else {
    analytics::TrackEvent("ext_sync_markdown_success", {{"provider", provider}, {"session_count", total}});
  }
}

// ---- All providers ----

core::Error SyncAllProviders(registry::Registry& reg, const SyncValues& v, const std::vector<std::string>& ids) {
  auto& sw = cmd::State().sw;
  const bool debug_raw = v.debug_raw;
  const bool use_utc = !sw.local_time_zone;
  auto cwd = cmd::WorkingDir();
  if (!cwd.ok()) return cwd.error();
  std::string project_path = utils::ResolveProjectPath(cmd::State().project_path, *cwd);

  std::vector<std::string> candidates = ids.empty() ? reg.ListIDs() : ids;
  std::vector<std::pair<std::string, std::shared_ptr<spi::Provider>>> active;
  for (const auto& id : candidates) {
    auto p = reg.Get(id);
    if (!p.ok()) {
      log::Warn("Failed to get provider", {{"id", id}, {"error", p.error()}});
      continue;
    }
    if ((*p)->DetectAgent(project_path, false)) active.emplace_back(id, *p);
  }

  if (active.empty()) {
    if (!Silent()) {
      Out("\n");
      log::UserWarn("No coding agent activity found for this project directory.\n\n");
      log::UserMessage("We checked for activity in '{}' from the following agents:\n", project_path);
      for (const auto& id : candidates) {
        auto p = reg.Get(id);
        if (p.ok()) log::UserMessage("- {}\n", (*p)->Name());
      }
      log::UserMessageText("\nBut didn't find any activity.\n\n");
      log::UserMessageText("To fix this:\n");
      log::UserMessageText("  1. Run 'vellumark run' to start the default agent in this directory\n");
      log::UserMessageText("  2. Run 'vellumark run <agent>' to start a specific agent in this directory\n");
      log::UserMessageText("  3. Or run the agent directly first, then try syncing again\n");
      Out("\n");
    }
    return {};
  }

  std::vector<std::string> names;
  for (const auto& [id, p] : active) names.push_back(p->Name());
  analytics::SetAgentProviders(names);
  auto setup = SetUpProject(*cwd, true);
  if (!setup.ok()) return setup.error();

  core::Error last_error;
  int total = 0;
  for (size_t i = 0; i < active.size(); i++) {
    auto p = reg.Get(active[i].first);
    if (!p.ok()) continue;
    if (!Silent()) Out(fmt::format("\nParsing {} sessions", (*p)->Name()));
    ProviderResult r = SyncProvider(**p, active[i].first, *setup, debug_raw, use_utc);
    if (r.error) {
      log::Error("Error syncing provider", {{"provider", active[i].first}, {"error", r.error}});
      last_error = r.error;
    }
    total += r.count;
    if (!Silent() && !sw.only_cloud_sync && !sw.only_stats && r.count > 0 && i + 1 < active.size()) {
      Out("────────────\n");
    }
  }
  FlushStatistics(*setup);
  PrintStatisticsLine(*setup, total);
  TrackRunEnd("all", total, last_error);
  return last_error;
}

// ---- One provider ----

core::Error SyncSingleProvider(registry::Registry& reg, const std::string& id, const SyncValues& v) {
  const bool debug_raw = v.debug_raw;
  const bool use_utc = !cmd::State().sw.local_time_zone;
  auto p = reg.Get(id);
  if (!p.ok()) {
    // Shown even when silent: it is the reason the command fails.
    std::string s = "❌ Provider '" + id + "' is not a valid provider implementation\n\n";
    auto ids = reg.ListIDs();
    if (!ids.empty()) {
      s += "The registered providers are:\n";
      for (const auto& rid : ids) {
        auto rp = reg.Get(rid);
        s += "  • " + rid + " - " + (rp.ok() ? (*rp)->Name() : rid) + "\n";
      }
      s += "\nExample: vellumark sync " + ids[0] + "\n";
    }
    Out(s);
    return p.error();
  }
  analytics::SetAgentProviders({(*p)->Name()});
  auto cwd = cmd::WorkingDir();
  if (!cwd.ok()) return cwd.error();
  std::string project_path = utils::ResolveProjectPath(cmd::State().project_path, *cwd);
  if (!(*p)->DetectAgent(project_path, true)) return {};

  auto setup = SetUpProject(*cwd, true);
  if (!setup.ok()) return setup.error();
  if (!Silent()) Out(fmt::format("\nParsing {} sessions", (*p)->Name()));
  ProviderResult r = SyncProvider(**p, id, *setup, debug_raw, use_utc);
  FlushStatistics(*setup);
  PrintStatisticsLine(*setup, r.count);
  TrackRunEnd(id, r.count, r.error);
  return r.error;
}

// ---- Named sessions ----

core::Error SyncSpecificSessions(cli::Command& c, const cli::Args& args, const SyncValues& v) {
  auto& sw = cmd::State().sw;
  const std::vector<std::string>& ids = v.sessions;
  if (ids.size() == 1) {
    log::Info("Running single session sync", {{"sessionId", ids[0]}});
  } else {
    log::Info("Running multiple session sync", {{"sessionCount", static_cast<int64_t>(ids.size())}});
  }
  const bool debug_raw = v.debug_raw;
  const bool use_utc = !sw.local_time_zone;
  const bool print = sw.print;
  auto cwd = cmd::WorkingDir();
  if (!cwd.ok()) return cwd.error();
  std::string project_path = utils::ResolveProjectPath(cmd::State().project_path, *cwd);

  std::optional<ProjectSetup> setup;
  std::unique_ptr<cmd::LiveIndexScope> live_index;
  if (!print) {
    auto s = SetUpProject(*cwd, false);
    if (!s.ok()) return s.error();
    setup = std::move(*s);
    live_index = std::make_unique<cmd::LiveIndexScope>(project_path, project_path);
  }

  auto& reg = registry::GetRegistry();
  std::shared_ptr<spi::Provider> given;
  if (!args.empty()) {
    auto p = reg.Get(args[0]);
    if (!p.ok()) {
      if (!print) Out("❌ Provider '" + Plain(args[0]) + "' not found\n");
      return p.error().Wrap("provider '" + args[0] + "' not found");
    }
    given = *p;
  }

  // Markdown printed to a terminal must not be able to steer it; piped
  // output stays byte for byte.
  const bool stdout_is_terminal = isatty(STDOUT_FILENO) == 1;
  int synced = 0, not_found = 0, failed = 0;
  core::Error last_error;
  bool printed_any = false;
  session::ProcessingOptions opts = session::ResolveProcessingOptions(c, false, true);
  // As in a whole provider's sync: the session data JSON (as long to make
  // as the Markdown for a large session) only for an uploader that takes it.
  const bool upload_payload = UploadsPossible();

  for (const auto& raw_id : ids) {
    std::string id = core::TrimSpace(raw_id);
    if (id.empty()) continue;
    spi::SessionPtr found;
    std::string provider_id;
    std::string provider_name;
    if (given) {
      provider_name = given->Name();
      auto r = given->GetAgentChatSession(project_path, id, debug_raw);
      if (!r.ok()) {
        if (!print) {
          Out(fmt::format("❌ Error getting session '{}' from {}: {}\n", Plain(id), provider_name,
                          Plain(r.error().Text())));
        }
        log::Error("Error getting session from provider",
                   {{"sessionId", id}, {"provider", provider_name}, {"error", r.error()}});
        failed++;
        last_error = r.error();
        continue;
      }
      if (!*r) {
        if (!print) Out(fmt::format("❌ Session '{}' not found in {}\n", Plain(id), provider_name));
        log::Warn("Session not found in provider", {{"sessionId", id}, {"provider", provider_name}});
        not_found++;
        continue;
      }
      found = *r;
      provider_id = args[0];
    } else {
      for (const auto& rid : reg.ListIDs()) {
        auto p = reg.Get(rid);
        if (!p.ok()) continue;
        auto r = (*p)->GetAgentChatSession(project_path, id, debug_raw);
        if (!r.ok()) {
          log::Debug("Error checking provider for session", {{"provider", rid}, {"sessionId", id}, {"error", r.error()}});
          continue;
        }
        if (*r) {
          found = *r;
          provider_id = rid;
          provider_name = (*p)->Name();
          break;
        }
      }
      if (!found) {
        if (!print) Out(fmt::format("❌ Session '{}' not found in any provider\n", Plain(id)));
        log::Warn("Session not found in any provider", {{"sessionId", id}});
        not_found++;
        continue;
      }
      if (!Silent() && !print) Out(fmt::format("✅ Found session '{}' for {}\n", Plain(id), provider_name));
    }

    if (print) {
      session::ValidateSessionData(*found, debug_raw);
      session::WriteDebugSessionData(*found, debug_raw);
      // The prepare half alone: printed instead of committed.
      session::PrepareOptions po;
      po.UseUTC = use_utc;
      po.RedactSecrets = !sw.no_redact_secrets;
      session::PreparedSession prepared = session::PrepareSession(*found, po);
      if (prepared.RenderError) {
        log::Error("Failed to generate markdown", {{"sessionId", id}, {"error", prepared.RenderError}});
        analytics::TrackEvent("ext_sync_markdown_error",
                              {{"session_id", id}, {"error", prepared.RenderError.Text()}, {"mode", "print"}});
        failed++;
        last_error = prepared.RenderError;
        continue;
      }
      std::string markdown = std::move(prepared.Markdown);
      if (stdout_is_terminal) markdown = ForTerminal(markdown);
      if (printed_any) Out("\n---\n\n");
      printed_any = true;
      Out(markdown);
      analytics::TrackEvent("ext_sync_markdown_success", {{"session_id", id}, {"mode", "print"}});
      synced++;
      continue;
    }

    auto r = session::ProcessSingleSession(core::Context::Background(), provider_id, found.get(), *setup->paths, opts,
                                           upload_payload);
    if (!r.ok()) {
      failed++;
      last_error = r.error();
      continue;
    }
    live_index->Record(provider_id, *found);
    synced++;
  }

  if (!print && !Silent() && ids.size() > 1) {
    std::string s = "\n📊 Session sync summary:\n";
    s += fmt::format("  ✅ {} {} successfully synced\n", synced, cmd::PluralSession(synced));
    if (not_found > 0) s += fmt::format("  ❌ {} {} not found\n", not_found, cmd::PluralSession(not_found));
    if (failed > 0) s += fmt::format("  ❌ {} {} failed with errors\n", failed, cmd::PluralSession(failed));
    s += "\n";
    Out(s);
  }
  if (failed > 0) return last_error;
  if (not_found > 0 && synced == 0) {
    return core::Error::New(fmt::format("{} {} not found", not_found, cmd::PluralSession(not_found)));
  }
  return {};
}

}  // namespace

namespace vellumark::cmd {

std::unique_ptr<cli::Command> CreateSyncCommand() {
  auto& reg = registry::GetRegistry();
  auto& st = cmd::State();
  auto c = std::make_unique<cli::Command>("sync [provider-id]", "Sync markdown files for terminal coding agent sessions");
  c->aliases = {"s"};
  c->args = cli::MaximumNArgs(1);
  c->long_help =
      "Create or update markdown files for the agent sessions in the current working directory.\n\nBy default, syncs "
      "all registered providers that have activity.\nProvide a specific agent ID to sync a specific provider.";
  std::string list = reg.GetProviderList();
  if (list != registry::kNoProvidersRegistered) c->long_help += "\n\nAvailable provider IDs: " + list + ".";
  c->example = SyncExample(reg);

  auto v = std::make_shared<SyncValues>();
  auto& f = c->Flags();
  f.StringSlice("session", 's', &v->sessions, {},
                "optional session IDs to sync (can be specified multiple times, provider-specific format)");
  f.Bool("print", 0, &st.sw.print, false, "output session markdown to stdout instead of saving (requires -s flag)");
  f.Bool("only-stats", 0, &st.sw.only_stats, false, "only update statistics, skip local markdown files and cloud sync");
  f.Bool("no-stats", 0, &st.sw.no_stats, false, "skip statistics entirely, do not read or write statistics.json");
  f.Bool("only-cloud-sync", 0, &st.sw.only_cloud_sync, st.sw.only_cloud_sync,
         "skip local markdown file saves, only upload to cloud (requires authentication)");
  f.Bool("no-cloud-sync", 0, &st.sw.no_cloud_sync, st.sw.no_cloud_sync, "disable cloud sync functionality");
  f.String("output-dir", 0, &st.output_dir, st.output_dir,
           "custom output directory for markdown files (default: ./.vellumark/history)");
  f.String("debug-dir", 0, &st.debug_dir, st.debug_dir,
           "custom output directory for debug data (default: ./.vellumark/debug)");
  f.String("config-dir", 0, &st.config_dir, st.config_dir,
           "custom directory for the project-level config.toml (default: ./.vellumark/cli)");
  f.Bool("local-time-zone", 0, &st.sw.local_time_zone, st.sw.local_time_zone,
         "use local timezone for file name and content timestamps (when not present: UTC)");
  f.Bool("no-redact-secrets", 0, &st.sw.no_redact_secrets, st.sw.no_redact_secrets,
         "disable redaction of API keys and tokens from saved markdown history and cloud-synced session data");
  f.Bool("no-telemetry-prompts", 0, &st.sw.no_telemetry_prompts, st.sw.no_telemetry_prompts,
         "exclude prompt text from telemetry spans, if telemetry is enabled");
  f.String("telemetry-endpoint", 0, &st.telemetry_endpoint, "",
           "Open Telemetry Protocol (OTLP) gRPC collector endpoint (default is off, e.g., localhost:4317)");
  f.String("telemetry-service-name", 0, &st.telemetry_service_name, "",
           "override the default service name for telemetry, if telemetry is enabled");
  f.String("cloud-url", 0, &st.cloud_url, "", "override the default cloud API base URL").hidden = true;
  f.Bool("debug-raw", 0, &v->debug_raw, false, "debug mode to output pretty-printed raw data files").hidden = true;
  cmd::AddProvidersFlag(*c, &v->providers);
  cmd::AddUserDataDirFlag(*c, &v->user_data_dirs);

  c->persistent_pre_run = [v](cli::Command& cmdref, const cli::Args& args) -> core::Error {
    if (auto e = cmd::PreRun(cmdref, args)) return e;
    auto& sw = cmd::State().sw;
    if (sw.print && v->sessions.empty()) {
      return core::NewValidationError("--print requires the -s/--session flag to specify which sessions to output");
    }
    if (sw.only_stats && !v->sessions.empty()) {
      return core::NewValidationError(
          "cannot use --only-stats with -s/--session. Use --only-stats without -s to collect statistics for all "
          "sessions");
    }
    if (!v->providers.empty() && !v->sessions.empty()) {
      return core::NewValidationError(
          "cannot use --providers with -s/--session. Session IDs already identify their provider");
    }
    return {};
  };
  c->run = [v](cli::Command& cmdref, const cli::Args& args) -> core::Error {
    config::EnsureDefaultProjectConfig(cmd::State().config_dir);
    registry::ApplyUserDataDirOverrides(v->user_data_dirs);
    if (!v->sessions.empty()) return SyncSpecificSessions(cmdref, args, *v);
    log::Info("Running sync command");
    auto& reg = registry::GetRegistry();
    auto ids = cmd::ResolveProviderIDs(reg, args, v->providers);
    if (!ids.ok()) return ids.error();
    if (ids->size() == 1) return SyncSingleProvider(reg, (*ids)[0], *v);
    return SyncAllProviders(reg, *v, *ids);
  };
  return c;
}

}  // namespace vellumark::cmd
