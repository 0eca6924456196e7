// Threading: all transcripts of a project folder are read, each record is
// kept once, records are linked into threads by their parent links, threads
// are gathered by session ID and every session's records are ordered.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/claudecode/records.h"
#include "pkg/providers/claudecode/transcript.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::claudecode {

// The error of ParseSingleSession when no session has the asked ID.
struct NoSessionError : core::ErrorDetail {
  std::string SessionID;
  explicit NoSessionError(std::string id) : SessionID(std::move(id)) {}
  std::string Text() const override { return "no session found for UUID " + SessionID; }
};

// Record order: timestamp text, then file path, then line (bytes compared).
bool RecordLess(const JSONLRecord& a, const JSONLRecord& b);

class JSONLParser {
 public:
  JSONLParser() = default;

  core::Error ParseProjectSessions(const std::string& folder);
  core::Error ParseProjectSessionsWithProgress(const std::string& folder, const spi::ProgressCallback& progress);
  // Reads only the transcripts whose session ID is `session_id`.
  core::Error ParseProjectSessionsForSession(const std::string& folder, const std::string& session_id);
  // ParseProjectSessionsForSession, then keeps the sessions with that ID;
  // fails with NoSessionError when none is left.
  core::Error ParseSingleSession(const std::string& folder, const std::string& session_id);

  // The first held session with that ID, or nullptr.
  Session* FindSession(std::string_view session_id);
  std::vector<Session>& Sessions() { return sessions_; }
  // Lines seen and skipped by the last parse.
  const kit::ReadStats& Stats() const { return stats_; }
  // Whether records keep their encoding from the parse (the default).
  void SetKeepEncodings(bool keep) { keep_encodings_ = keep; }

 private:
  core::Error Parse(const std::string& folder, const std::string& filter, const spi::ProgressCallback* progress);

  std::vector<Session> sessions_;
  kit::ReadStats stats_;
  bool keep_encodings_ = true;
};

// Time spent in the threading steps, for the parser's timing logs.
struct ThreadTimings {
  std::chrono::nanoseconds dedup{0}, dag{0}, flatten{0};
};

// What threading reads of one record. The views must outlive the call.
struct ThreadKey {
  std::string_view uuid;  // empty: the record cannot thread and is dropped
  std::string_view ts;    // timestamp text; empty when absent or not a string
  std::string_view session_id;
  bool has_session_id = false;  // sessionId is a string (of any length)
  enum class Parent : uint8_t { kRoot, kChild, kDropped } parent_kind = Parent::kRoot;
  std::string_view parent;  // the parent key of a child
  uint32_t file_rank = 0;   // the file's place among the files sorted by path bytes
  int64_t line = 0;
};
// One session: its ID (a view into the keys) and its records' indices in
// record order.
struct ThreadedGroup {
  std::string_view session_id;
  std::vector<uint32_t> records;
  // The root of the group's first thread: groups come in the record order
  // of these.
  uint32_t first_root = 0;
};
// The de-duplication, thread building, merging and ordering steps of a
// parse over the keys of records in read order.
std::vector<ThreadedGroup> ThreadKeys(const std::vector<ThreadKey>& keys, ThreadTimings* timings = nullptr);
// The same over keys held elsewhere.
std::vector<ThreadedGroup> ThreadKeys(const std::vector<const ThreadKey*>& keys, ThreadTimings* timings = nullptr);
// Each file's rank among the files sorted by their path bytes.
std::vector<uint32_t> RankFiles(const std::vector<std::string_view>& files);

// Threads records (already read, in read order) into sessions: the
// de-duplication, thread building, merging and ordering steps of a parse.
std::vector<Session> ThreadRecords(std::vector<JSONLRecord> records, ThreadTimings* timings = nullptr);

// "%.0f nanoseconds" ... "%.1f minutes" for the parser's timing logs.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vellumark::providers::claudecode
