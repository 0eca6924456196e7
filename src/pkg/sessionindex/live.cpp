/*
 * Writes agent sessions into the session index as they come in, either at once on the caller's
 * thread or, between BeginBatch and EndBatch, through a bounded queue that one writer thread
 * empties. qmu_ guards the queue and its flags, mu_ the store and the times last written; where
 * both are held, qmu_ is taken first. A direct write is skipped when the session's time is
 * unchanged. Store failures are logged rather than returned, and a damaged store is replaced by a
 * new one and the write tried once more.
 */
#include "pkg/sessionindex/live.h"

#include <exception>

#include "pkg/log/log.h"
#include "pkg/sessionindex/body.h"
#include "pkg/sessionindex/reindex.h"
#include "pkg/utils/identity.h"

namespace vellumark::sessionindex {

namespace {
// Sessions waiting for the writer at most, and rows per transaction.
constexpr size_t kMaxQueued = 64;
constexpr size_t kBatchRowsMax = 256;
// Bodies of made rows waiting for the writer at most (one always fits):
// they hold the sessions' whole text.
constexpr size_t kMaxQueuedRowBytes = 32 << 20;
}  // namespace

LiveIndexer::LiveIndexer(std::unique_ptr<Store> store, std::string cwd, std::string project_id,
                         std::string project_name, std::string indexed_at, OpenMode mode)
    : store_(std::move(store)),
      cwd_(std::move(cwd)),
      project_id_(std::move(project_id)),
      project_name_(std::move(project_name)),
      indexed_at_(std::move(indexed_at)),
      mode_(mode) {}

// The caller must hold mu_. True means a new store is in place and the failed write can be tried
// again; once the old store is dropped, a failure leaves store_ null, so later writes return
// early.
bool LiveIndexer::ReplaceDamagedStore() {
  if (!store_ || !store_->Damaged()) return false;
  const std::string path = store_->Path();
  // Closing the last store of this process on the file sets it aside.
  (void)store_->Close();
  store_.reset();
  // The new index holds none of these sessions, so a remembered time would make a direct write
  // skip a session that is missing from it.
  last_seen_.clear();
  if (core::Error e = Store::SetAsideDamaged(path)) {
    log::Warn("live index: the index is damaged and open elsewhere; indexing stops", {{"error", e}});
    return false;
  }
  auto fresh = Store::Open(path, mode_);
  if (!fresh.ok()) {
    log::Warn("live index: cannot open a new index; indexing stops", {{"error", fresh.error()}});
    return false;
  }
  if (core::Error e = (*fresh)->LimitWriterMemory(kWriterPageCacheKiB)) {
    log::Debug("live index: cannot bound the writer's memory", {{"error", e}});
  }
  store_ = std::move(fresh).value();
  return true;
}

// Joins the writer thread too: destroying a std::thread that is still joinable ends the process.
LiveIndexer::~LiveIndexer() { Close(); }

Session LiveIndexer::MakeRow(const std::string& agent, const std::string& session_id, const std::string& created_at,
                             const std::string& slug, const spi::schema::SessionData& data, bool is_new) const {
  std::string updated = LastTimestamp(data);
  if (updated.empty()) updated = created_at;
  Session row;
  row.ProjectID = project_id_;
  row.ProjectName = project_name_;
  row.Agent = agent;
  row.SessionID = session_id;
  row.CreatedAt = created_at;
  row.UpdatedAt = std::move(updated);
  auto turns = CountTurns(data);
  row.UserTurns = turns.User;
  row.TotalTurns = turns.Total;
  row.Slug = slug;
  row.OriginCwd = cwd_;
  row.IndexVersion = kIndexVersion;
  row.IndexedAt = indexed_at_;
  row.Body = FlattenBody(data);
  row.IsNew = is_new;
  return row;
}

void LiveIndexer::Record(const std::string& agent, const spi::AgentChatSession& session) {
  if (!session.SessionData) return;
  {
    std::unique_lock<std::mutex> qlk(qmu_);
    if (batching_) {
      // The writer builds and writes the row; the session data is shared,
      // not copied. A full queue holds the caller back.
      qcv_.wait(qlk, [&] { return queue_.size() < kMaxQueued; });
      queue_.push_back({agent, session.SessionID, session.CreatedAt, session.Slug, session.SessionData});
      qcv_.notify_all();
      return;
    }
  }
  try {
    const auto& data = *session.SessionData;
    std::string updated = LastTimestamp(data);
    if (updated.empty()) updated = session.CreatedAt;

    std::lock_guard<std::mutex> lk(mu_);
    if (!store_) return;
    auto seen = last_seen_.find(session.SessionID);
    // An empty time proves nothing about a change, so such a session is written again each time.
    if (!updated.empty() && seen != last_seen_.end() && seen->second == updated) return;

    bool is_new = false;
    if (seen == last_seen_.end()) {
      auto exists = store_->Exists(agent, session.SessionID);
      // A failed lookup counts as not new.
      is_new = exists.ok() && !*exists;
    }
    Session row = MakeRow(agent, session.SessionID, session.CreatedAt, session.Slug, data, is_new);
    core::Error e = store_->Upsert(row);
    if (e && ReplaceDamagedStore()) e = store_->Upsert(row);
    if (e) {
      log::Debug("live index: upsert failed", {{"sessionId", session.SessionID}, {"error", e}});
      return;
    }
    // Set after the write succeeded, so a session whose write failed is tried again when it is
    // next recorded with the same time.
    last_seen_[session.SessionID] = std::move(updated);
  } catch (const std::exception& ex) {
    log::Debug("live index: upsert failed", {{"sessionId", session.SessionID}, {"error", ex.what()}});
  }
}

// The session must carry data: unlike Record, this does not check for null.
Session LiveIndexer::MakeRow(const std::string& agent, const spi::AgentChatSession& session) const {
  // The writer looks every row up itself, so whether it is new is not
  // asked here.
  return MakeRow(agent, session.SessionID, session.CreatedAt, session.Slug, *session.SessionData, false);
}

void LiveIndexer::RecordRow(Session row) {
  {
    std::unique_lock<std::mutex> qlk(qmu_);
    if (batching_) {
      const size_t bytes = row.Body.size();
      qcv_.wait(qlk, [&] {
        // With 30 MiB of bodies queued, a 4 MiB row waits, as 34 exceeds 32. A 50 MiB row would
        // never fit under the limit, so it goes in once the queue is empty.
        return queue_.size() < kMaxQueued && (queue_.empty() || queued_row_bytes_ + bytes <= kMaxQueuedRowBytes);
      });
      queued_row_bytes_ += bytes;
      Pending p;
      p.session_id = row.SessionID;
      p.row = std::move(row);
      queue_.push_back(std::move(p));
      qcv_.notify_all();
      return;
    }
  }
  try {
    std::lock_guard<std::mutex> lk(mu_);
    if (!store_) return;
    auto seen = last_seen_.find(row.SessionID);
    if (!row.UpdatedAt.empty() && seen != last_seen_.end() && seen->second == row.UpdatedAt) return;
    if (seen == last_seen_.end()) {
      auto exists = store_->Exists(row.Agent, row.SessionID);
      row.IsNew = exists.ok() && !*exists;
    }
    core::Error e = store_->Upsert(row);
    if (e && ReplaceDamagedStore()) e = store_->Upsert(row);
    if (e) {
      log::Debug("live index: upsert failed", {{"sessionId", row.SessionID}, {"error", e}});
      return;
    }
    last_seen_[row.SessionID] = row.UpdatedAt;
  } catch (const std::exception& ex) {
    log::Debug("live index: upsert failed", {{"sessionId", row.SessionID}, {"error", ex.what()}});
  }
}

// The future must be valid, since valid() is how the writer tells such an entry from the other
// kinds. Outside a batch the caller itself waits here for the row; an empty result writes nothing.
void LiveIndexer::RecordRowLater(std::future<std::optional<Session>> row) {
  {
    std::unique_lock<std::mutex> qlk(qmu_);
    if (batching_) {
      // Its body is not known yet; it is written alone once made.
      qcv_.wait(qlk, [&] { return queue_.size() < kMaxQueued; });
      Pending p;
      p.later = std::move(row);
      queue_.push_back(std::move(p));
      qcv_.notify_all();
      return;
    }
  }
  std::optional<Session> made = row.get();
  if (made) RecordRow(std::move(*made));
}

void LiveIndexer::WriterLoop() {
  for (;;) {
    std::vector<Pending> take;
    {
      std::unique_lock<std::mutex> qlk(qmu_);
      qcv_.wait(qlk, [&] { return !queue_.empty() || closing_; });
      // The wait also ends on closing_, but the thread leaves only when nothing is queued, so rows
      // queued before EndBatch are still taken.
      if (queue_.empty()) return;
      // A row still being made goes in a transaction of its own, so that
      // the rows before it are not held back while it is made.
      const bool later = queue_.front().later.valid();
      // A queue of row A, row B, a row still being made C and row D is taken as A and B, then C
      // alone, then D.
      while (!queue_.empty() && take.size() < kBatchRowsMax && (take.empty() || !queue_.front().later.valid())) {
        // The bytes are given back when the row is taken, not when it is written, so the bodies of
        // one take can be in memory on top of a full queue. The size must be read before the move
        // below.
        if (queue_.front().row) queued_row_bytes_ -= queue_.front().row->Body.size();
        take.push_back(std::move(queue_.front()));
        queue_.pop_front();
        if (later) break;
      }
    }
    // Callers waiting for room share this condition variable with the writer, hence notify_all.
    // The write itself runs without qmu_, so they can queue more meanwhile.
    qcv_.notify_all();
    WriteTaken(take);
  }
}

void LiveIndexer::WriteTaken(std::vector<Pending>& take) {
  std::vector<Session> rows;
  rows.reserve(take.size());
  try {
    // The upsert looks every row up itself, so whether it is new is not
    // asked here.
    for (auto& p : take) {
      if (p.later.valid()) {
        // Blocks until the row is made. If making it threw, the exception ends this take, which
        // holds no other row.
        std::optional<Session> made = p.later.get();
        if (made) rows.push_back(std::move(*made));
        continue;
      }
      if (p.row) {
        rows.push_back(std::move(*p.row));
        p.row.reset();
        continue;
      }
      rows.push_back(MakeRow(p.agent, p.session_id, p.created_at, p.slug, *p.data, false));
      // Lets go of the shared session data as soon as its text is in the row, before the rest of
      // the take is built.
      p.data.reset();
    }
    // Locked only after the rows are built, so that direct users of the store do not wait for a
    // future or for text being flattened.
    std::lock_guard<std::mutex> lk(mu_);
    if (!store_) return;
    // Only the rows' bodies are taken: their keys and times stay.
    core::Error e = store_->UpsertBatchNoTextWait(std::move(rows));
    if (e && ReplaceDamagedStore()) {
      // A row whose text the failed write took is left to the next full
      // pass rather than written without it.
      std::erase_if(rows, [](const Session& r) { return r.Body.empty(); });
      e = store_->UpsertBatchNoTextWait(std::move(rows));
    }
    if (e) {
      log::Debug("live index: upsert failed", {{"sessions", static_cast<int64_t>(rows.size())}, {"error", e}});
      return;
    }
    // Rows erased before the second try are not marked here, so a later direct write of them is
    // not skipped.
    for (const auto& row : rows) last_seen_[row.SessionID] = row.UpdatedAt;
  } catch (const std::exception& ex) {
    log::Debug("live index: upsert failed", {{"error", ex.what()}});
  }
}

void LiveIndexer::BeginBatch() {
  std::lock_guard<std::mutex> qlk(qmu_);
  if (batching_) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!store_) return;
  }
  batching_ = true;
  // Still true from an earlier EndBatch; left so, the new writer would quit at the first empty
  // queue.
  closing_ = false;
  writer_ = std::thread([this] { WriterLoop(); });
}

void LiveIndexer::EndBatch() {
  {
    std::lock_guard<std::mutex> qlk(qmu_);
    if (!batching_) return;
    batching_ = false;
    closing_ = true;
  }
  qcv_.notify_all();
  // Joined without qmu_, which the writer needs to empty the queue; holding it here would
  // deadlock.
  if (writer_.joinable()) writer_.join();
}

void LiveIndexer::EndOfRows() {
  // Waits for a batch being written, so the call does not land in the middle of one.
  std::lock_guard<std::mutex> lk(mu_);
  if (store_) store_->EndOfRows();
}

void LiveIndexer::Close() {
  // Must come before mu_ is taken and the store closed: the writer locks mu_ for its last batches
  // and needs the store open. A second Close finds no store and returns.
  EndBatch();
  std::lock_guard<std::mutex> lk(mu_);
  if (!store_) return;
  if (core::Error e = store_->Close()) log::Debug("live index: close failed", {{"error", e}});
  store_.reset();
}

int LiveIndexer::FullTextThreads() {
  std::lock_guard<std::mutex> lk(mu_);
  return store_ ? store_->FullTextThreads() : 0;
}

// Returns null when there is no index path or the store does not open, so callers must check. A
// project that cannot be identified is no failure: its rows get kUnknownProject and an empty name.
std::unique_ptr<LiveIndexer> NewLiveIndexerForAgent(const std::string& project_path, const std::string& origin_cwd,
                                                    OpenMode mode) {
  auto path = DefaultPath();
  if (!path.ok()) {
    log::Debug("live index: no db path; real-time indexing disabled", {{"error", path.error()}});
    return nullptr;
  }
  auto store = Store::Open(*path, mode);
  if (!store.ok()) {
    log::Debug("live index: cannot open index; real-time indexing disabled", {{"error", store.error()}});
    return nullptr;
  }
  if (core::Error e = (*store)->LimitWriterMemory(kWriterPageCacheKiB)) {
    log::Debug("live index: cannot bound the writer's memory", {{"error", e}});
  }
  std::string id = kUnknownProject, name;
  auto project = utils::ComputeProjectID(project_path);
  if (project.ok() && !project->ID.empty()) {
    id = project->ID;
    name = project->Name;
  }
  // The time is taken once here, so rows built by this indexer's MakeRow carry the same IndexedAt.
  return std::make_unique<LiveIndexer>(std::move(store).value(), origin_cwd, std::move(id), std::move(name),
                                       IndexedAtNow(), mode);
}

std::unique_ptr<LiveIndexer> NewLiveIndexer(const std::string& project_path) {
  return NewLiveIndexerForAgent(project_path, project_path);
}

}  // namespace vellumark::sessionindex
