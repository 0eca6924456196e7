// A store that keeps a session a file, watched live. The store says what is
// its own: its name in log lines, how its files are listed, which belong to
// the project, how one is read into a session, and where its folder is. The
// kit does the rest: the known files with the stamp of each last
// delivered (or found at the start), the first pass that takes every file
// there as known, a sweep that delivers what is new or changed, one file's
// read on a notification, and a watch that follows the folder down from its
// nearest existing level and sweeps again at each step.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/storewatcher.h"
#include "pkg/spi/provider.h"

namespace vellumark::kit {

// Whether dir is target itself or a folder above it.
bool OnTheWay(const std::string& dir, const std::string& target);

// Hands a session to the callback (none: nothing); what the callback throws
// is logged at error level as `panic_log` with the session's ID.
void DeliverNamed(const std::string& panic_log, const spi::SessionCallback& callback,
                  const spi::AgentChatSession& session);

// Hands over what one check of a store found, once the check is done (its
// reads closed), in order: "<label>: Delivering session update" is logged
// for each, then "<label>: Check complete" with their number.
void DeliverChecked(const std::string& label, const std::string& trigger, const spi::SessionCallback& callback,
                    const std::vector<spi::AgentChatSession>& found);

// The nearest level at or above a path that exists, as a store that is not
// there yet is watched from.
struct ExistingLevel {
  // Found: that level and what it is. Not found: the level whose look
  // failed for another reason than absence (Errno), or the top, where the
  // climb ended.
  bool Found = false;
  std::string Path;
  struct stat St {};
  int Errno = 0;
};
// With dirs_only, a level that is no directory is climbed past.
ExistingLevel NearestExistingLevel(std::string path, bool dirs_only);

struct ListedFile {
  std::string Path;
  FileStamp Stamp;
};

// Session file path to the stamp last delivered or found at the start.
class KnownFiles {
 public:
  // Known while the recorded time is not older than the file's; with
  // sizes, the size must be the same too (an append within one tick of
  // the file system's clock leaves the time unchanged).
  bool Known(const std::string& path, const FileStamp& now, bool sizes) const;
  void Remember(const std::string& path, const FileStamp& stamp) { files_[path] = stamp; }
  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, FileStamp> files_;
};

// What a store of session files is.
struct SessionFileStore {
  // The prefix of its log lines ("<label>: skipping session") and of its
  // deliveries.
  std::string Label;
  // What its files are called in the seeding lines.
  std::string Kind = "sessions";
  // Whether a changed size alone makes a file changed.
  bool CompareSizes = false;
  // Every session file, in the order a sweep delivers them.
  std::function<core::Result<std::vector<ListedFile>>()> List;
  // Whether one file belongs to a (non-empty) project; unset: every file.
  std::function<bool(const std::string& path, const std::string& project)> Belongs;
  // The same rule for one sweep over many files, set up once; unset:
  // Belongs.
  std::function<std::function<bool(const std::string& path)>(const std::string& project)> Matcher;
  // One file read and built; an error is logged and the file is read again
  // on its next change, as it is when nothing results.
  std::function<core::Result<std::optional<spi::AgentChatSession>>(const std::string& path, const std::string& project,
                                                                   bool debug_raw)>
      Read;
};

// Where sessions go: the project they must belong to ("" for every
// project), the debug switch and the callback.
struct SessionSink {
  std::string Project;
  bool DebugRaw = false;
  spi::SessionCallback Callback;
};

// The sink of a watcher whose run or watch sets its parts while the
// watcher's task delivers: each part set on its own, all read together.
class SharedSink {
 public:
  // With `logged`, each change of the callback or the debug switch is
  // logged, as the watchers whose setters were called from outside did.
  explicit SharedSink(bool logged = false) : logged_(logged) {}
  void SetCallback(spi::SessionCallback callback);
  void ClearCallback();
  void SetDebugRaw(bool debug_raw);
  void SetProject(std::string project);
  SessionSink Get() const;
  spi::SessionCallback Callback() const;
  bool DebugRaw() const;
  std::string Project() const;

 private:
  const bool logged_;
  mutable std::shared_mutex mu_;
  SessionSink sink_;
};

// Records every listed file as known, so that what exists is delivered only
// once it changes. A failed listing is logged and leaves the table as it is.
void SeedKnownFiles(const SessionFileStore& store, KnownFiles& known);
// Delivers every listed file of the project that is new or changed; fails
// only when the listing does.
core::Error SweepSessionFiles(const SessionFileStore& store, const SessionSink& sink, KnownFiles& known);
// Delivers one file when it is new or changed and belongs to the project.
void ProcessSessionFile(const SessionFileStore& store, const std::string& path, const SessionSink& sink,
                        KnownFiles& known);

// The texts of a watch that its store words its own way.
struct SessionFolderTexts {
  // The line logged as each watch is placed: for the folder itself, for
  // the level above it, and for any level higher up.
  std::string WatchingFolder, WatchingParent, WatchingHigher;
  // A created session file or a write to it ("<label>: json file event").
  std::string FileEvent;
  // Placing the watches again after a level appeared failed.
  std::string RewatchFailed;
  // The sweep after a level appeared failed.
  std::string SweepFailed;
  // A created path could not be looked at: logged, and the event is taken
  // as a file's; empty: the event is dropped.
  std::string StatFailed;
};

// The watch of a folder of session files: the known files are seeded, the
// folder is watched (or its nearest existing level, moving down as levels
// appear, with a sweep at each step), and every create or write of a
// session file is read and delivered when new or changed.
class SessionFolderWatch : public StoreBackend {
 public:
  SessionFolderWatch(const SessionFileStore& store, std::string folder, std::string suffix, SessionFolderTexts texts,
                     SessionSink sink);

  core::Error Setup(StoreWatcher& w) override;
  void OnEvent(StoreWatcher& w, const FSEvent& ev) override;
  void OnError(StoreWatcher& w, const core::Error& err) override;

 protected:
  // Places the watches the store needs now: the folder's (WatchFolder)
  // once it is there, else the nearest existing level above it.
  core::Error PlaceWatches(StoreWatcher& w);
  // Whether a level on the way to the folder, or the folder, is there.
  virtual bool LevelThere(const std::string& path) const;
  // The folder is there: watches it (and what else in it the store needs).
  virtual core::Error WatchFolder(StoreWatcher& w);
  // A directory was created in a watched one: a level on the way to the
  // folder is followed down and swept.
  virtual void NewDirectory(StoreWatcher& w, const std::string& dir);
  // Whether a created or written path is a session file.
  virtual bool IsSessionFile(const std::string& path) const;
  // A session file was created or written: read and delivered when new or
  // changed.
  virtual void SessionFileChanged(StoreWatcher& w, const FSEvent& ev);
  // A created path could not be looked at: whether the event still counts
  // as a file's (with a StatFailed text, logged and yes).
  virtual bool KeepUnexamined(const std::string& path);
  // Delivers what is new or changed; a failure is logged.
  virtual void Sweep();
  // Places the watches again; a failure is logged.
  void Rewatch(StoreWatcher& w);
  // Rewatch, then Sweep: files may have been written before the new
  // watches existed.
  void Follow(StoreWatcher& w);

  const SessionFileStore& store_;
  const std::string folder_, suffix_;
  const SessionFolderTexts texts_;
  const SessionSink sink_;
  KnownFiles known_;
};

// Runs a watch until ctx ends (its error) or the notifier's streams end;
// `agent` is named when nothing can be saved live.
core::Error RunSessionWatch(const core::Context& ctx, StoreBackend& backend, const std::string& label,
                            const std::string& agent);

}  // namespace vellumark::kit
