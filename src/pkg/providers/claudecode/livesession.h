// The read state of watched sessions, kept between changes: a session's
// threaded records, each transcript's read offset and line count, and the
// uuids read. A change that only appends records to a session (each
// threading after the records read, under a parent of the session, with its
// session ID) reads just the appended lines; anything else (a rewritten,
// replaced or truncated transcript, a new transcript, a summary, a record
// that starts a thread, a duplicate uuid, a record ordered before the last
// one, a partial or undecodable line) is read again in full, as the
// folder-wide parse reads it.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kit/appended.h"
#include "pkg/providers/claudecode/records.h"

namespace vellumark::providers::claudecode {

// How a LiveSessions::Read was served.
enum class LiveRead : uint8_t { kFull, kAppended };

class LiveSessions {
 public:
  // Read state is kept for this many sessions (the most recently read).
  explicit LiveSessions(size_t max_sessions = 4) : max_sessions_(max_sessions) {}

  // The records of the session in record order, as JSONLParser::
  // ParseSingleSession threads them from the folder's transcripts of that
  // session ID, after `changed_file` changed; empty when no record of the
  // session is left. Fails only as the folder's parse fails.
  core::Result<std::vector<JSONLRecord>> Read(const std::string& folder, const std::string& session_id,
                                              const std::string& changed_file, LiveRead* how = nullptr);
  // Drops every session's read state.
  void Clear();

 private:
  struct File {
    std::string path;
    kit::ReadMark read;     // where the read ended
    int64_t lines = 0;      // physical lines read
    bool anchored = false;  // a record with a uuid member was read
  };
  struct State {
    std::string folder, session_id;
    std::vector<File> files;
    std::vector<JSONLRecord> records;            // the session's, threaded
    std::unordered_set<std::string> uuids;       // every record read
    std::unordered_set<std::string> own_uuids;   // the session's records
  };

  core::Result<std::vector<JSONLRecord>> ReadFull(const std::string& folder, const std::string& session_id);
  // The appended records, or false when the change needs a full read.
  bool ReadAppended(State& st, const std::string& changed_file);
  State* Find(const std::string& folder, const std::string& session_id);

  size_t max_sessions_;
  std::mutex mu_;
  std::list<State> states_;  // most recently read first
};

}  // namespace vellumark::providers::claudecode
