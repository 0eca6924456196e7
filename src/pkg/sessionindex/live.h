// Keeping the index current between reindex runs: the commands that save
// sessions (run, watch, sync, resumed agents) each hold one LiveIndexer with
// its own connection for the life of the command and record every session
// they deliver.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/sessionindex/store.h"
#include "pkg/spi/provider.h"

namespace vellumark::sessionindex {

class LiveIndexer {
 public:
  LiveIndexer(std::unique_ptr<Store> store, std::string cwd, std::string project_id, std::string project_name,
              std::string indexed_at);
  ~LiveIndexer();
  LiveIndexer(const LiveIndexer&) = delete;
  LiveIndexer& operator=(const LiveIndexer&) = delete;

  // Writes the session's row unless its last activity time is the one
  // already written by this indexer. Never fails towards the caller; safe
  // from several tasks at once (the whole call runs under one lock).
  void Record(const std::string& agent, const spi::AgentChatSession& session);
  // From here on rows are written in transactions of many rows (in the
  // order recorded) instead of one each, until EndBatch. Rows still queued
  // are written by EndBatch and Close.
  void BeginBatch();
  void EndBatch();
  // Closes the connection; later Record calls do nothing. Idempotent.
  void Close();

  const std::string& cwd() const { return cwd_; }
  const std::string& projectID() const { return project_id_; }
  const std::string& projectName() const { return project_name_; }
  const std::string& indexedAt() const { return indexed_at_; }

 private:
  std::mutex mu_;
  std::unique_ptr<Store> store_;
  std::string cwd_;
  std::string project_id_;
  std::string project_name_;
  std::string indexed_at_;
  // Session ID to the UpdatedAt last written successfully.
  std::unordered_map<std::string, std::string> last_seen_;
  // Rows recorded in batch mode and not yet written.
  bool batching_ = false;
  std::vector<Session> queued_;
  size_t queued_bytes_ = 0;
  void FlushLocked();
};

// The indexer for sessions of `project_path` that ran in `origin_cwd`; null
// when the index cannot be used (logged at debug level only).
std::unique_ptr<LiveIndexer> NewLiveIndexerForAgent(const std::string& project_path, const std::string& origin_cwd);
// The same with the project path as origin.
std::unique_ptr<LiveIndexer> NewLiveIndexer(const std::string& project_path);

}  // namespace vellumark::sessionindex
