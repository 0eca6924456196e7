// Internal: the full-text index of a new index built on several cores.
// Tokenizing is most of a full-text insert and FTS5 does it on the writing
// connection only, so each of a few threads fills a table of its own (same
// columns, no stored text) in a file of its own, and their finished
// segments are then copied into the index's table as they are: rowids,
// per-row sizes and totals come out as one writer would have made them,
// only split over more segments. That copy writes FTS5's own records
// (segment ids, the structure and totals records), so it is used only with
// the SQLite release whose layout it was written for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::sessionindex::detail {

class Conn;

// Whether this process's SQLite writes FTS5 records as the combining step
// reads and writes them.
bool FtsPartsSupported();
// Tests: the SQLite version number the check sees (0: the real one).
void SetFtsPartsVersionForTest(int version);

// Text bytes a new index's writer indexes itself before threads take over:
// below it, starting them, combining their parts and the threads' own
// memory cost more than they save (a first sync of a few hundred small
// sessions).
uint64_t FtsPartsFromBytes();
// Tests: another threshold (negative: the real one).
void SetFtsPartsFromBytesForTest(int64_t bytes);
// A text this large is indexed from its caller's memory while the caller
// waits (it is not copied).
inline constexpr uint64_t kFtsLargeTextBytes = 8u << 20;
// A text this large starts the threads however little was written before
// it: the writer tokenizing it itself (about a twentieth of a second) held
// back every row after it, and a large session read only once they are
// written.
inline constexpr uint64_t kFtsPartsForTextBytes = 4u << 20;

// The files of the parts of a build whose side file is `side`.
std::vector<std::string> FtsPartFiles(const std::string& side);

class FtsParts {
 public:
  struct Setting {
    std::string key;
    int64_t value = 0;
  };
  // `count` threads, each writing the part file `side`-part<k> (removed
  // first), with the given FTS5 settings (page size, merge level).
  static core::Result<std::unique_ptr<FtsParts>> Start(const std::string& side, int count,
                                                       std::vector<Setting> settings);
  // The settings of a build's parts: leaves of `page_size` bytes, and no
  // merging while a part grows. Each part is merged into one segment when
  // the build ends, so merging its segments as they came only did that
  // work over again (about a tenth of the threads' time); a part that
  // flushes very often still merges its first level at kPartCrisisMerge.
  static std::vector<Setting> BuildSettings(int64_t page_size);
  // Stops the threads and removes the part files.
  ~FtsParts();
  FtsParts(const FtsParts&) = delete;
  FtsParts& operator=(const FtsParts&) = delete;

  // Indexes a row's searchable columns under `rowid` on one of the threads
  // (the one that had the rowid before, if any; else the one with the
  // least text still to index). Waits while the texts queued for all
  // threads exceed a budget. A failure of a thread is returned by this or
  // a later call.
  core::Error Add(int64_t rowid, std::string_view name, std::string_view body);
  // As above, moving the body in instead of copying it (a large one stays
  // the caller's, who waits as above).
  core::Error AddOwned(int64_t rowid, std::string_view name, std::string&& body);
  // As AddOwned, but a large body is moved in too, and the caller goes on
  // while a thread indexes it (WaitIndexed waits for it).
  core::Error HandOver(int64_t rowid, std::string_view name, std::string&& body);
  // Takes a row out again, given the texts it was added with; on the
  // thread that has it, after what that thread was given before.
  core::Error Remove(int64_t rowid, std::string_view name, std::string_view body);
  // Whether `rowid` was handed to the threads (its removal goes to them too).
  bool Owns(int64_t rowid);
  // Copies the parts' index into `table` of `target`, whose content and
  // per-row sizes must not hold these rows yet (content is the caller's):
  // each part as soon as it has written its last row and merged, then the
  // table's structure and totals. Segments `target` holds already (rows its
  // writer indexed before the threads started, and their deletions) are
  // kept as older than all of the parts'. A transaction on `target` for
  // each part (several for a large part when `copied` is set) and one for
  // the records: a failure part way leaves a file to be discarded, as a
  // failed build's is. `target` must not have read the table's index
  // before (FTS5 would keep a stale copy of its layout). `copied`, when
  // set, runs after each of a part's transactions (to start writing out
  // what they wrote).
  core::Error CombineInto(Conn& target, const std::string& table, const std::function<void()>& copied = nullptr);
  // Waits until every row given to the threads so far is indexed; returns
  // a thread's failure.
  core::Error WaitIndexed();
  // No row follows: each thread merges its segments once it has indexed
  // what it was given, without waiting for CombineInto. A row queued after
  // this fails.
  void Seal();
  // Waits until fewer than `n` large texts handed over are still being
  // indexed; returns a thread's failure.
  core::Error WaitHandedBelow(size_t n);

 private:
  struct Row {
    int64_t rowid = 0;
    bool remove = false;
    // The texts: copies, or (for a large text, whose caller waits until
    // it is indexed) the caller's own.
    bool borrowed = false;
    // A large body handed over: the thread frees it, and the budget of
    // queued copies does not count it.
    bool handed = false;
    std::string name_copy, body_copy;
    std::string_view name_view, body_view;
    // A borrowed body taken as a whole string (AddOwned): bound as the
    // terminated text it is, so SQLite reads it in place.
    const std::string* body_string = nullptr;
    std::string_view name() const { return borrowed ? name_view : name_copy; }
    std::string_view body() const { return borrowed ? body_view : body_copy; }
  };
  struct Part {
    std::string file;
    std::unique_ptr<Conn> conn;
    std::deque<Row> queue;
    uint64_t assigned = 0;  // bytes handed to this part so far
    uint64_t pending = 0;   // of those, bytes not indexed yet
    uint64_t queued = 0, done = 0;  // rows handed over and written
    bool busy = false;
    bool ended = false;  // its thread merged its segments and committed
    core::Error err;
    std::condition_variable work_cv;  // rows queued for this part, or closing
    std::thread thread;
  };
  FtsParts() = default;
  void Run(Part& p);
  // Waits for a part's thread to end (after its last row and its merge)
  // and closes its file; returns the thread's failure.
  core::Error Finish(Part& p);
  void Stop();
  // Waits under `lk` (on mu_) until `ready`, then returns a thread's failure.
  core::Error WaitUntil(std::unique_lock<std::mutex>& lk, const std::function<bool()>& ready);
  // With `take`, a body that is not large (any body with `hand_over`) is
  // moved out of *take.
  core::Error Queue(int64_t rowid, std::string_view name, std::string_view body, bool remove, std::string* take,
                    bool hand_over = false);

  std::vector<std::unique_ptr<Part>> parts_;
  std::mutex mu_;
  std::condition_variable room_cv_;
  int room_waiters_ = 0;  // callers waiting on room_cv_
  uint64_t queued_bytes_ = 0;
  // The part each rowid went to (1-based): a rowid given again after its
  // removal, and the removal itself, go where it is.
  std::unordered_map<int64_t, size_t> owner_;
  bool closing_ = false;
  size_t handed_pending_ = 0;  // large texts handed over and not indexed yet
};

}  // namespace vellumark::sessionindex::detail
