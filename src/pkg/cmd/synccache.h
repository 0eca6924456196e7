// The no-change cache of `sync`.
//
// A first sync reads, threads, builds, renders and redacts every session of
// the project. When the provider can fingerprint what it reads (for Claude
// Code every transcript's size, modification time and inode) the results
// that the effects need are kept in the index database beside the
// fingerprint; a later run over an unchanged folder whose history files
// still hold what was written replays those effects without reading.
// Anything else (a changed transcript, a changed or missing history file or
// index row, other options) reads everything again; deleting the cache only
// costs speed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/session/statistics.h"
#include "pkg/sessionindex/store.h"
#include "pkg/spi/provider.h"

namespace vellumark::cmd {

// What stat tells of a history file. Any write to the file moves its
// change time, which no one can set back, and a replaced file has another
// inode: a file whose stamp is as recorded still holds what was written.
struct FileStamp {
  int64_t dev = 0, ino = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// One session's results as the effects need them.
struct CachedSession {
  std::string id, created_at, slug, digest;
  int64_t markdown_size = 0;
  std::optional<session::SessionStatistics> stats;
  // The history file's stamp, when it is known to hold `digest`'s text;
  // without one the file is read back and compared.
  std::optional<FileStamp> file;
  int64_t committed_ns = 0;  // when the run had the file as wanted; not kept
};

struct SyncCache {
  std::unique_ptr<sessionindex::Store> store;
  spi::SourceFingerprint fingerprint;
  std::string options;
  std::vector<CachedSession> sessions;  // filled by a full run, in order
  bool complete = true;                 // every session of the run succeeded
  // A replay read history files back and found them as written: their new
  // stamps are in the replayed sessions, to be kept (see SaveReplayStamps).
  bool restamped = false;
};

// Two independent 64-bit hashes of the text, in hex.
std::string Digest(std::string_view text);
int64_t RealTimeNs();
// The history file the session was written to (file names in UTC: the cache
// is never used with local times).
std::string HistoryPathOf(const CachedSession& cs, const std::string& history_dir);
// Stamps the history files of a full run. A file changed since the run had
// it as wanted carries a later change time and is left unstamped: the next
// run reads it back.
void StampHistoryFiles(std::vector<CachedSession>& sessions, const std::string& history_dir);
std::string EncodeCache(const SyncCache& c);
// Keeps the replayed sessions with the stamps their read-back gave
// (c.restamped): without them, every later run that finds the project
// unchanged read all those files back again.
core::Error SaveReplayStamps(SyncCache& c, const std::string& provider_id,
                             const std::vector<CachedSession>& replayed);
// The cache of this provider's project, when the run can use one: the
// provider fingerprints its sources, and no effect needs what the cache
// does not keep (the uploader's payload, debug dumps, telemetry spans, local
// times). `meanwhile`, when set, runs on this thread while the sources are
// fingerprinted on another, and before the cache's store is opened; it runs
// whether or not a cache is opened. With `replay_history_dir` and `replay`,
// *replay is set to the cached sessions when the sources, the history files
// and the index rows are as the run that cached them left them.
std::optional<SyncCache> OpenSyncCache(spi::Provider& provider, const std::string& provider_id,
                                       const std::string& project_path, bool debug_raw, bool uploads_possible,
                                       const std::function<void()>& meanwhile = nullptr,
                                       const std::string* replay_history_dir = nullptr,
                                       std::optional<std::vector<CachedSession>>* replay = nullptr);

}  // namespace vellumark::cmd
