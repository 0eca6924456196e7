#include "pkg/cmd/sidechannels.h"

#include <future>

#include "pkg/log/log.h"
#include "pkg/provenance/agentevents.h"
#include "pkg/sessionindex/live.h"

namespace vellumark::cmd {

// The pipeline's view of the command's live indexer.
class LiveIndexScope::Recorder : public session::LiveIndexRecorder {
 public:
  explicit Recorder(std::unique_ptr<sessionindex::LiveIndexer> indexer) : indexer_(std::move(indexer)) {}
  void Record(const std::string& provider_id, const spi::AgentChatSession& session) override {
    indexer_->Record(provider_id, session);
  }
  void Close() { indexer_->Close(); }
  void BeginBatch() { indexer_->BeginBatch(); }
  void EndBatch() { indexer_->EndBatch(); }
  void EndOfRows() { indexer_->EndOfRows(); }
  sessionindex::LiveIndexer& indexer() { return *indexer_; }

 private:
  std::unique_ptr<sessionindex::LiveIndexer> indexer_;
};

LiveIndexScope::LiveIndexScope(const std::string& project_path, const std::string& origin, bool bulk) {
  auto indexer = sessionindex::NewLiveIndexerForAgent(
      project_path, origin, bulk ? sessionindex::OpenMode::kBuildIfMissing : sessionindex::OpenMode::kIncremental);
  if (!indexer) return;
  indexer_ = std::make_shared<Recorder>(std::move(indexer));
  recorder_ = indexer_;
}

// Closing ends the connection even while a watcher task still holds the
// recorder: its later Record calls do nothing.
LiveIndexScope::~LiveIndexScope() {
  if (indexer_) indexer_->Close();
}

void LiveIndexScope::BeginBatch() const {
  if (indexer_) indexer_->BeginBatch();
}

void LiveIndexScope::EndBatch() const {
  if (indexer_) indexer_->EndBatch();
}

void LiveIndexScope::EndOfRows() const {
  if (indexer_) indexer_->EndOfRows();
}

struct LiveIndexScope::Row {
  sessionindex::Session row;
};

std::shared_ptr<LiveIndexScope::Row> LiveIndexScope::MakeRow(const std::string& provider_id,
                                                             const spi::AgentChatSession& session) const {
  if (!indexer_ || !session.SessionData) return nullptr;
  try {
    return std::make_shared<Row>(Row{indexer_->indexer().MakeRow(provider_id, session)});
  } catch (const std::exception& ex) {
    log::Debug("live index: row not made", {{"sessionId", session.SessionID}, {"error", ex.what()}});
    return nullptr;
  }
}

void LiveIndexScope::RecordRow(std::shared_ptr<Row> row) const {
  if (indexer_ && row) indexer_->indexer().RecordRow(std::move(row->row));
}

void LiveIndexScope::RecordSessionLater(const std::string& provider_id, spi::AgentChatSession session,
                                        std::shared_ptr<Row> made, std::function<void()> after) const {
  auto task = [indexer = indexer_, provider_id, session = std::move(session), made = std::move(made),
               after = std::move(after)]() mutable {
    std::optional<sessionindex::Session> row;
    try {
      if (made) {
        row = std::move(made->row);
      } else if (indexer && session.SessionData) {
        row = indexer->indexer().MakeRow(provider_id, session);
      }
    } catch (const std::exception& ex) {
      log::Debug("live index: row not made", {{"sessionId", session.SessionID}, {"error", ex.what()}});
    }
    session = spi::AgentChatSession();
    if (after) after();
    return row;
  };
  if (!indexer_) {
    task();
    return;
  }
  indexer_->indexer().RecordRowLater(std::async(std::launch::async, std::move(task)));
}

int LiveIndexScope::FullTextThreads() const { return indexer_ ? indexer_->indexer().FullTextThreads() : 0; }

std::shared_future<void> LiveIndexScope::RowsWritten() const {
  auto reached = std::make_shared<std::promise<void>>();
  std::shared_future<void> written = reached->get_future().share();
  if (!indexer_) {
    reached->set_value();
    return written;
  }
  // The writer takes a row still being made in order, after every row
  // before it is written: this one is made when it gets there, and is none.
  // A large text may still be being indexed then, on a thread that has
  // it whole (the writer's own copies of it are gone): the next heavy
  // session is read and rendered meanwhile, and the writer hands the next
  // large text over only once that one is indexed.
  sessionindex::LiveIndexer* indexer = &indexer_->indexer();
  indexer->RecordRowLater(std::async(std::launch::deferred, [reached]() -> std::optional<sessionindex::Session> {
    reached->set_value();
    return std::nullopt;
  }));
  return written;
}

struct ProvenanceScope::State {
  std::shared_ptr<provenance::Engine> engine;
};

ProvenanceScope::~ProvenanceScope() {
  if (stop_watcher_) stop_watcher_();
  engine_.reset();
  if (stop_engine_) stop_engine_();
}

core::Error ProvenanceScope::StartEngine(bool enabled) {
  state_ = std::make_shared<State>();
  if (auto err = provenance::StartEngine(enabled, &state_->engine, &stop_engine_)) return err;
  engine_ = state_->engine;
  return {};
}

core::Error ProvenanceScope::StartFSWatcher(const core::Context& ctx, const std::string& root) {
  if (!state_ || !state_->engine) return {};
  return provenance::StartFSWatcher(ctx, state_->engine, root, &stop_watcher_);
}

}  // namespace vellumark::cmd
