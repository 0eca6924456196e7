#include "pkg/sessionindex/live.h"

#include <exception>

#include "pkg/log/log.h"
#include "pkg/sessionindex/body.h"
#include "pkg/sessionindex/reindex.h"
#include "pkg/utils/identity.h"

namespace vellumark::sessionindex {

namespace {
// A batch is written once it holds this many rows or body bytes.
constexpr size_t kLiveBatchRows = 500;
constexpr size_t kLiveBatchBytes = 64u << 20;
}  // namespace

LiveIndexer::LiveIndexer(std::unique_ptr<Store> store, std::string cwd, std::string project_id,
                         std::string project_name, std::string indexed_at)
    : store_(std::move(store)),
      cwd_(std::move(cwd)),
      project_id_(std::move(project_id)),
      project_name_(std::move(project_name)),
      indexed_at_(std::move(indexed_at)) {}

LiveIndexer::~LiveIndexer() { Close(); }

void LiveIndexer::Record(const std::string& agent, const spi::AgentChatSession& session) {
  if (!session.SessionData) return;
  try {
    const auto& data = *session.SessionData;
    std::string updated = LastTimestamp(data);
    if (updated.empty()) updated = session.CreatedAt;

    std::lock_guard<std::mutex> lk(mu_);
    if (!store_) return;
    auto seen = last_seen_.find(session.SessionID);
    if (!updated.empty() && seen != last_seen_.end() && seen->second == updated) return;

    bool is_new = false;
    if (batching_) {
      // A second row for a session still queued: the first is written
      // first, so the row lookup below sees it.
      for (const auto& q : queued_) {
        if (q.Agent == agent && q.SessionID == session.SessionID) {
          FlushLocked();
          seen = last_seen_.find(session.SessionID);
          break;
        }
      }
    }
    if (seen == last_seen_.end()) {
      auto exists = store_->Exists(agent, session.SessionID);
      is_new = exists.ok() && !*exists;
    }

    Session row;
    row.ProjectID = project_id_;
    row.ProjectName = project_name_;
    row.Agent = agent;
    row.SessionID = session.SessionID;
    row.CreatedAt = session.CreatedAt;
    row.UpdatedAt = updated;
    auto turns = CountTurns(data);
    row.UserTurns = turns.User;
    row.TotalTurns = turns.Total;
    row.Slug = session.Slug;
    row.OriginCwd = cwd_;
    row.IndexVersion = kIndexVersion;
    row.IndexedAt = indexed_at_;
    row.Body = FlattenBody(data);
    row.IsNew = is_new;

    if (batching_) {
      queued_bytes_ += row.Body.size();
      queued_.push_back(std::move(row));
      if (queued_.size() >= kLiveBatchRows || queued_bytes_ >= kLiveBatchBytes) FlushLocked();
      return;
    }
    if (core::Error e = store_->Upsert(row)) {
      log::Debug("live index: upsert failed", {{"sessionId", session.SessionID}, {"error", e}});
      return;
    }
    last_seen_[session.SessionID] = std::move(updated);
  } catch (const std::exception& ex) {
    log::Debug("live index: upsert failed", {{"sessionId", session.SessionID}, {"error", ex.what()}});
  }
}

void LiveIndexer::FlushLocked() {
  if (queued_.empty() || !store_) return;
  if (core::Error e = store_->UpsertBatch(queued_)) {
    log::Debug("live index: upsert failed", {{"sessions", static_cast<int64_t>(queued_.size())}, {"error", e}});
  } else {
    for (const auto& row : queued_) last_seen_[row.SessionID] = row.UpdatedAt;
  }
  queued_.clear();
  queued_bytes_ = 0;
}

void LiveIndexer::BeginBatch() {
  std::lock_guard<std::mutex> lk(mu_);
  batching_ = true;
}

void LiveIndexer::EndBatch() {
  std::lock_guard<std::mutex> lk(mu_);
  try {
    FlushLocked();
  } catch (const std::exception& ex) {
    log::Debug("live index: upsert failed", {{"error", ex.what()}});
  }
  batching_ = false;
}

void LiveIndexer::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  try {
    FlushLocked();
  } catch (const std::exception& ex) {
    log::Debug("live index: upsert failed", {{"error", ex.what()}});
  }
  batching_ = false;
  if (!store_) return;
  if (core::Error e = store_->Close()) log::Debug("live index: close failed", {{"error", e}});
  store_.reset();
}

std::unique_ptr<LiveIndexer> NewLiveIndexerForAgent(const std::string& project_path, const std::string& origin_cwd) {
  auto path = DefaultPath();
  if (!path.ok()) {
    log::Debug("live index: no db path; real-time indexing disabled", {{"error", path.error()}});
    return nullptr;
  }
  auto store = Store::Open(*path);
  if (!store.ok()) {
    log::Debug("live index: cannot open index; real-time indexing disabled", {{"error", store.error()}});
    return nullptr;
  }
  std::string id = kUnknownProject, name;
  auto project = utils::ComputeProjectID(project_path);
  if (project.ok() && !project->ID.empty()) {
    id = project->ID;
    name = project->Name;
  }
  return std::make_unique<LiveIndexer>(std::move(store).value(), origin_cwd, std::move(id), std::move(name),
                                       IndexedAtNow());
}

std::unique_ptr<LiveIndexer> NewLiveIndexer(const std::string& project_path) {
  return NewLiveIndexerForAgent(project_path, project_path);
}

}  // namespace vellumark::sessionindex
