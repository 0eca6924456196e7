// Records of work in progress that a killed run must not leave half done.
// A writer that creates something in another program's store (a session
// folder, a chat file an index must name) first writes a record of what it
// is about to create, flushed to disk, and holds it locked for as long as it
// lives. Once the work is whole the record goes. A record that no living run
// holds was left by a run that died: the next run reads it and finishes or
// undoes exactly what it names, and nothing else.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace vellumark::kit {

// Where the records live: <home>/.vellumark/pending; empty without a home.
std::string PendingRecordsDir();

class PendingRecord {
 public:
  // Creates <dir>/<name> holding content (on disk before this returns),
  // locked until the record is done or dropped. Fails when it exists.
  static core::Result<PendingRecord> Create(const std::string& dir, const std::string& name,
                                            std::string_view content);
  PendingRecord() = default;
  PendingRecord(PendingRecord&& o) noexcept;
  PendingRecord& operator=(PendingRecord&& o) noexcept;
  PendingRecord(const PendingRecord&) = delete;
  PendingRecord& operator=(const PendingRecord&) = delete;
  // Releases the lock and keeps the record: the work was not finished, and
  // the next run settles it.
  ~PendingRecord();

  // The work is whole: the record is removed, and its folder once empty.
  void Done();

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// Hands every record of dir whose name starts with prefix and that no
// living run holds to settle, with its name and content (partial when its
// writer died writing it). The record is removed when settle returns true,
// and the folder once empty.
void SettlePendingRecords(const std::string& dir, std::string_view prefix,
                          const std::function<bool(const std::string& name, const std::string& content)>& settle);

}  // namespace vellumark::kit
