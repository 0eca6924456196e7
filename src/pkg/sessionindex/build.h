// Internal: a new index built in one go. When no index exists yet, its
// first writer fills a side file beside it without a journal or syncs, in
// large pages, and puts it in place with one rename when done: a kill
// leaves no index (and a side file the next build removes), never half of
// one. Other processes see the index appear whole.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::sessionindex::detail {

class FtsParts;

// The pragmas of every connection to a side file. The page size comes first:
// it is fixed by the first write.
const std::vector<std::string>& BuildPragmas();
// FTS5 leaf pages of the side file's table; a larger page means fewer pages
// to merge. Dropped from the table's stored settings before the file goes
// in place, so later writers use the default.
inline constexpr int kBuildFtsPageSize = 16000;

// Removes the index at `path` when it holds nothing (no row, no tombstone,
// no sync cache) and no connection of any process has it open, so that its
// first writer builds it aside as if it were missing: a search or listing
// before the first sync leaves such an index. True when removed. Nothing
// is touched while anyone is connected or a commit waits in its -wal.
bool RemoveEmptyIndex(const std::string& path);

class SideBuild {
 public:
  // A build of `path` when neither the index file nor a -wal is there;
  // null otherwise (or when the side file cannot be made). Removes side
  // files of `path` whose builder is gone.
  static std::shared_ptr<SideBuild> Begin(const std::string& path);
  // Removes the side file unless it was put in place.
  ~SideBuild();
  SideBuild(const SideBuild&) = delete;
  SideBuild& operator=(const SideBuild&) = delete;

  const std::string& path() const { return path_; }
  const std::string& side() const { return side_; }

  // A failed write: with no journal nothing was rolled back, so the side
  // file can no longer be trusted and is never put in place.
  void Poison(const core::Error& e);
  core::Error Poisoned();

  // Rows written without their conversation (by FingerprintKey): should the
  // build have to be merged into an index that appeared meanwhile, they
  // must not replace that index's texts.
  void NoteRow(const std::string& key, bool metadata_only);
  bool MetadataOnly(const std::string& key);

  // Syncs the side file and renames it to the index's path, unless a file
  // is there by now: true when in place, false when something is there.
  core::Result<bool> Place();
  // Removes the side file and its companions.
  void Discard();
  // Starts writing the side file's pages out without waiting, so that the
  // sync before the rename finds little left to write.
  void StartWriteback();
  // From here on StartWriteback syncs the side file on a thread of its own
  // (one sync at a time, the next once it returns): for a pass that writes
  // nothing else, whose final sync then finds little left to write and
  // commit. A pass that also writes other files (sync's history files)
  // keeps the plain writeback while it writes them: those syncs would hold
  // up its own writes.
  void SyncAsItGrows();
  // Waits that Place runs first (see Store::PublishAfter), and running them.
  void HoldPlacement(std::function<void()> wait);
  void AwaitHolds();

  // The threads that index the text of a new side file's rows (none: its
  // writer does); their index goes into the side file before it is put in
  // place. `start` makes them once the rows' text written so far reaches
  // the threads' threshold (FtsPartsFromBytes): for a small index they
  // cost more than they save, and its writer indexes all of it.
  // `threads`: how many threads `start` makes.
  void SetPartsStarter(std::function<std::unique_ptr<FtsParts>()> start, int threads);
  // The threads SetPartsStarter planned (0: none), whether started yet or
  // not.
  int PlannedPartThreads();
  // The threads, once `body_bytes` more of text is about to be written
  // (started now when the text written before reaches the threshold, or
  // when the largest of the new texts, `largest`, is a large one
  // (kFtsPartsForTextBytes): a thread indexes it while its writer goes on
  // with the next rows; then `started` is
  // set); null while the writer indexes the text itself.
  FtsParts* PartsFor(uint64_t body_bytes, uint64_t largest, bool& started);
  // A writer about to write rows of about `bytes` of text (an estimate):
  // once that reaches the threshold, the threads start with the next rows
  // instead of after the writer indexed that much.
  void ExpectText(uint64_t bytes);
  FtsParts* parts();
  // Once the parts are combined: stops them and removes their files on a
  // thread of its own, done when the returned future is.
  std::future<void> RemoveParts();

 private:
  SideBuild(std::string path, std::string side, int fd) : path_(std::move(path)), side_(std::move(side)), fd_(fd) {}
  // Starts writing the side file's pages out without waiting (the plain
  // mode of StartWriteback).
  void WriteOutNow();
  std::string path_, side_;
  // Held open with an exclusive flock for the life of the build: a live
  // builder's side file is never taken for a stale one.
  int fd_ = -1;
  bool placed_ = false;
  std::mutex mu_;
  core::Error poison_;
  std::unordered_set<std::string> metadata_only_;
  std::function<std::unique_ptr<FtsParts>()> start_parts_;
  int planned_threads_ = 0;
  std::vector<std::function<void()>> holds_;
  uint64_t written_ = 0;  // text bytes written before the threads started
  uint64_t expected_ = 0;  // text bytes announced by ExpectText
  std::unique_ptr<FtsParts> parts_;
  // SyncAsItGrows: the syncing thread, its signal, and the first failure,
  // which keeps the file from being put in place (the final sync on the
  // same descriptor no longer reports it).
  void StopSyncing();
  bool sync_as_it_grows_ = false;
  std::thread syncer_;
  std::condition_variable sync_cv_;
  bool sync_wanted_ = false, sync_stopped_ = false;
  int sync_errno_ = 0;
};

// Tests: the call that syncs a growing side file (null: fdatasync).
void SetGrowingSyncForTest(int (*sync)(int fd));

}  // namespace vellumark::sessionindex::detail
