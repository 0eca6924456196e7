// The side channels that every saving command (run, watch, sync) opens at
// its start and closes on every way out: the live session index and
// provenance tracking.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/session/hooks.h"

namespace vellumark::cmd {

// The command's own live index connection; closed when the scope ends.
// Its recorder is absent when the index cannot be opened (the command then
// saves without live index updates).
class LiveIndexScope {
 public:
  // project_path: the project the sessions belong to; origin: the working
  // directory recorded for them. bulk: the command writes many sessions at
  // once, so a missing index is built aside and appears when the scope ends.
  LiveIndexScope(const std::string& project_path, const std::string& origin, bool bulk = false);
  // No index: every call below does nothing.
  LiveIndexScope() = default;
  ~LiveIndexScope();
  LiveIndexScope(const LiveIndexScope&) = delete;
  LiveIndexScope& operator=(const LiveIndexScope&) = delete;

  const std::shared_ptr<session::LiveIndexRecorder>& recorder() const { return recorder_; }
  void Record(const std::string& provider_id, const spi::AgentChatSession& session) const {
    if (recorder_) recorder_->Record(provider_id, session);
  }
  // Rows recorded between these two are written in transactions of many
  // rows, in order (see sessionindex::LiveIndexer::BeginBatch).
  void BeginBatch() const;
  void EndBatch() const;
  // No row follows: a new index's full-text threads finish their part
  // while the command finishes the rest.
  void EndOfRows() const;
  // A session's row made ahead of its turn, on any thread (null without an
  // index), and its record in order: rows are made on sync's workers while
  // the writer writes earlier ones.
  struct Row;
  std::shared_ptr<Row> MakeRow(const std::string& provider_id, const spi::AgentChatSession& session) const;
  void RecordRow(std::shared_ptr<Row> row) const;
  // The session's row (unless `made` ahead) made on a task of its own,
  // which then frees the session and runs `after`; recorded now, in order.
  // The caller goes on meanwhile.
  void RecordSessionLater(const std::string& provider_id, spi::AgentChatSession session, std::shared_ptr<Row> made,
                          std::function<void()> after) const;
  // Ready once every row recorded so far is written (at once without an
  // index), so that a caller can keep new work from adding to the
  // writer's; a large text may still be being indexed.
  std::shared_future<void> RowsWritten() const;
  // The threads that tokenize the text of a new index (0 without an index,
  // or when its writer does; see sessionindex::Store::FullTextThreads).
  int FullTextThreads() const;

  class Recorder;

 private:
  std::shared_ptr<Recorder> indexer_;
  std::shared_ptr<session::LiveIndexRecorder> recorder_;
};

// Provenance tracking of the hidden --provenance switch: the engine and its
// file watcher below the project root, stopped when the scope ends.
class ProvenanceScope {
 public:
  ProvenanceScope() = default;
  ~ProvenanceScope();
  ProvenanceScope(const ProvenanceScope&) = delete;
  ProvenanceScope& operator=(const ProvenanceScope&) = delete;

  // Starts the engine when enabled; "failed to start provenance engine: ..."
  // when it cannot. Off: nothing is started and nothing fails.
  core::Error StartEngine(bool enabled);
  // Starts the file watcher below root for the engine (nothing without one).
  core::Error StartFSWatcher(const core::Context& ctx, const std::string& root);

  const std::shared_ptr<session::ProvenanceRecorder>& engine() const { return engine_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<session::ProvenanceRecorder> engine_;
  // Run in reverse order of start: the watcher stops before the engine.
  std::function<void()> stop_engine_, stop_watcher_;
};

}  // namespace vellumark::cmd
