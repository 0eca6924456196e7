// statistics.json: one entry per session (message counts, time span,
// Markdown size, provider, last update) beside the history files. Several
// processes update it at once, so every flush merges under an exclusive lock
// file and replaces the file through a temporary file and a rename.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/schema/schema.h"
#include "pkg/utils/output.h"

namespace vellumark::session {

inline constexpr const char* kStatisticsFileName = "statistics.json";

// One session's entry; members are written in this order.
struct SessionStatistics {
  int64_t user_message_count = 0;
  int64_t agent_message_count = 0;
  std::string start_timestamp;
  std::string end_timestamp;
  int64_t markdown_size_bytes = 0;
  std::string provider;
  std::string last_updated;
  bool operator==(const SessionStatistics&) const = default;
};

// The file: session ID to entry, written in ascending byte order of the IDs.
struct StatisticsFile {
  std::map<std::string, SessionStatistics> sessions;
};

// Waiting rules for the lock file.
struct LockOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);      // give up after
  std::chrono::nanoseconds stale_after = std::chrono::seconds(30); // a crashed holder's lock
  std::chrono::nanoseconds retry = std::chrono::milliseconds(10);
};

// Buffers entries for one statistics file and writes them on Flush.
class StatisticsCollector {
 public:
  explicit StatisticsCollector(std::string path);

  const std::string& Path() const { return path_; }
  // Buffers the entry, replacing an earlier one of the same session.
  void AddSessionStats(const std::string& session_id, SessionStatistics stats);
  // Merges every buffered entry into the file. Nothing buffered: no file
  // is touched. On failure the entries stay buffered for the next flush.
  core::Error Flush();

  // Tests shorten the lock waits.
  void SetLockOptions(const LockOptions& opts);

 private:
  const std::string path_;
  std::mutex mu_;
  std::map<std::string, SessionStatistics> pending_;
  LockOptions lock_opts_;
};

// Tells the user on standard error that statistics.json was not updated and
// why (a failed Flush), so that a lock that could not be taken is not a
// silent success.
void ReportStatisticsNotUpdated(const core::Error& err);

// The process's one collector for a statistics file path (the exact text).
std::shared_ptr<StatisticsCollector> SharedStatisticsCollector(const std::string& path);

// The entry of a session. clock: the time of last_updated (real time when null).
SessionStatistics ComputeSessionStatistics(const spi::schema::SessionData* data, std::string_view markdown,
                                           const std::string& provider_id, core::Clock* clock = nullptr);

// Adds the session's entry to the collector of <base dir>/statistics.json and
// flushes it.
core::Error CollectSessionStatistics(const std::string& provider_id, const spi::AgentChatSession& session,
                                     std::string_view markdown, const utils::OutputConfig& config);

// The file's JSON text (two-space indent, final line feed) and its reading.
std::string EncodeStatisticsFile(const StatisticsFile& file);
core::Result<StatisticsFile> DecodeStatisticsFile(std::string_view text);

namespace internal {

// Creates lock_path exclusively and returns its release function, which
// removes the file only while it still holds this holder's token.
core::Result<std::function<void()>> AcquireFileLock(const std::string& lock_path, const LockOptions& opts = {});

// "<pid>-<counter>-<unix nanoseconds>", the counter counting from 1.
std::string NewLockToken();

}  // namespace internal

}  // namespace vellumark::session
