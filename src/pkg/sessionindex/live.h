// Keeping the index current between reindex runs: the commands that save
// sessions (run, watch, sync, resumed agents) each hold one LiveIndexer with
// its own connection for the life of the command and record every session
// they deliver.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/sessionindex/store.h"
#include "pkg/spi/provider.h"

namespace vellumark::sessionindex {

class LiveIndexer {
 public:
  // `mode`: how a new index is made should the store's file be found
  // damaged and set aside.
  LiveIndexer(std::unique_ptr<Store> store, std::string cwd, std::string project_id, std::string project_name,
              std::string indexed_at, OpenMode mode = OpenMode::kIncremental);
  ~LiveIndexer();
  LiveIndexer(const LiveIndexer&) = delete;
  LiveIndexer& operator=(const LiveIndexer&) = delete;

  // Writes the session's row unless its last activity time is the one
  // already written by this indexer. Never fails towards the caller; safe
  // from several tasks at once (the whole call runs under one lock).
  void Record(const std::string& agent, const spi::AgentChatSession& session);
  // The row Record would write for the session, made on any thread (it
  // reads nothing that changes), so that a caller's workers make rows while
  // the writer writes earlier ones.
  Session MakeRow(const std::string& agent, const spi::AgentChatSession& session) const;
  // Record of a row made by MakeRow: in batch mode it is queued as it is
  // (its body moved, not copied) and written in order; outside a batch it
  // is written at once unless its last activity time is already written.
  void RecordRow(Session row);
  // RecordRow of a row another task is still making (none: nothing is
  // written): rows recorded after it wait for it, so the writer still
  // writes them in the order recorded.
  void RecordRowLater(std::future<std::optional<Session>> row);
  // From here on, until EndBatch, Record hands the session to a writer
  // task that builds the rows and writes them in transactions of many rows,
  // in the order recorded. EndBatch and Close wait for every row. A large
  // text may still be being indexed once its row is written (the writer
  // goes on with the next rows meanwhile).
  void BeginBatch();
  void EndBatch();
  // No row follows the batch ended last (see Store::EndOfRows).
  void EndOfRows();
  // Closes the connection; later Record calls do nothing. Idempotent.
  void Close();
  // Store::FullTextThreads of the index written to (0 once closed).
  int FullTextThreads();

  const std::string& cwd() const { return cwd_; }
  const std::string& ProjectID() const { return project_id_; }
  const std::string& ProjectName() const { return project_name_; }
  const std::string& IndexedAt() const { return indexed_at_; }

 private:
  std::mutex mu_;
  std::unique_ptr<Store> store_;
  std::string cwd_;
  std::string project_id_;
  std::string project_name_;
  std::string indexed_at_;
  OpenMode mode_;
  // Session ID to the UpdatedAt last written successfully.
  std::unordered_map<std::string, std::string> last_seen_;
  // Batch mode: sessions waiting for the writer task, in order.
  struct Pending {
    std::string agent, session_id, created_at, slug;
    std::shared_ptr<const spi::schema::SessionData> data;
    std::optional<Session> row{};  // made by the caller; data is then empty
    std::future<std::optional<Session>> later{};  // being made by another task
  };
  Session MakeRow(const std::string& agent, const std::string& session_id, const std::string& created_at,
                  const std::string& slug, const spi::schema::SessionData& data, bool is_new) const;
  // After a failed write: when the store's file is damaged, sets it aside
  // and opens a new index in its place (true), or, while another store of
  // this process has the file open, stops indexing (the file is set aside
  // once the last store on it closes). Called under mu_.
  bool ReplaceDamagedStore();
  void WriterLoop();
  void WriteTaken(std::vector<Pending>& take);
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Pending> queue_;
  size_t queued_row_bytes_ = 0;  // bodies of the made rows in queue_
  bool batching_ = false, closing_ = false;
  std::thread writer_;
};

// The indexer for sessions of `project_path` that ran in `origin_cwd`; null
// when the index cannot be used (logged at debug level only). `mode` says
// how a missing index is made (a first sync builds it aside).
std::unique_ptr<LiveIndexer> NewLiveIndexerForAgent(const std::string& project_path, const std::string& origin_cwd,
                                                    OpenMode mode = OpenMode::kIncremental);
// The same with the project path as origin.
std::unique_ptr<LiveIndexer> NewLiveIndexer(const std::string& project_path);

}  // namespace vellumark::sessionindex
