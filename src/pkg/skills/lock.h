// The skill lock file shared with other skill tools: which skills are
// installed, by name. Other tools' entries, members we do not model,
// unknown top-level members, the version and every key read are written
// back as read.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

namespace vellumark::skills {

inline constexpr const char* kSourceType = "vellumark-cloud";

struct LockEntry {
  std::string Source;
  std::string SourceType;
  std::string SourceURL;
  std::string SkillFolderHash;
  std::string InstalledAt;
  std::string UpdatedAt;
  std::string Scope;
  std::string ProjectPath;
  std::string CanonicalPath;
  std::vector<std::string> Agents;
  std::string ClusterKey;
  std::string Fingerprint;
  std::string ContentSha;
  // The entry's JSON text exactly as read; written back unchanged until the
  // entry is replaced, so other tools' members survive our rewrites byte
  // for byte (their numbers and escapes included).
  std::optional<std::string> Raw;

  bool IsVellumark() const { return SourceType == kSourceType; }
};

struct LockFile {
  int64_t Version = 3;
  // "version" as written when read; written back instead of Version, so
  // that a version beyond int64 keeps its digits.
  std::string VersionText;
  std::map<std::string, LockEntry> Skills;
  // Top-level members we do not model, as their JSON text.
  std::map<std::string, std::string> Extra;
  // The keys read, as written (JSON text with their escapes), by name: of
  // the top-level members and of the skills. A key we read is written back
  // as it was; only a new one is written by us.
  std::map<std::string, std::string> KeyTexts;
  std::map<std::string, std::string> SkillKeyTexts;
};

LockFile EmptyLock();
// $XDG_STATE_HOME/skills/.skill-lock.json, else ~/.agents/.skill-lock.json.
std::string LockPath();

core::Result<LockFile> ReadLock();
// The bytes of a lock document: two-space indent, map keys in byte order,
// entry members in their fixed order, no final newline.
std::string EncodeLock(const LockFile& lock);
// Writes the entry's members (no braces) in their fixed order.
void WriteEntryMembers(encoding::Writer& w, const LockEntry& e);

core::Error UpsertLockEntry(const std::string& key, LockEntry entry);
core::Result<bool> RemoveLockEntry(const std::string& key);
core::Result<std::optional<LockEntry>> GetLockEntry(const std::string& key);
// Our entries, for reading only: they come without Raw.
core::Result<std::map<std::string, LockEntry>> VellumarkLockEntries();

// Holds the change guard of the lock for a whole operation, so that an
// install or uninstall (files and lock together) never interleaves with
// another one. Nests on one thread: the lock changes made while it is held
// take it again without waiting. The first hold of a thread removes the
// lock's temporary files that a killed run left.
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard();
  core::Error Acquire();
  void Release();

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Installs and uninstalls under way, beside the lock: what a run is about to
// change, recorded before its first change and dropped once it is done. A
// run killed in between leaves the record, and the next install or
// uninstall finishes or undoes the work from it.
struct PendingRecord {
  // An install: the entry it is about to write. An uninstall: the entry it
  // removes.
  LockEntry Entry;
  bool Uninstall = false;
  // What an install writes that did not exist when it was recorded, in the
  // order it is made: the skill directory and agent entries (Created), and
  // the folders made to hold them (CreatedDirs). Only these, and its staging
  // folders, may be taken away when the install is undone.
  std::vector<std::string> Created;
  std::vector<std::string> CreatedDirs;
};
std::string PendingPath();
core::Result<std::map<std::string, PendingRecord>> PendingRecords();
core::Result<std::optional<PendingRecord>> GetPendingRecord(const std::string& key);
// Records (or with nullopt drops) the key's pending work; the file goes away
// with its last record.
core::Error SetPendingRecord(const std::string& key, const std::optional<PendingRecord>& record);

// Puts an entry back under its key as it was read (its text kept), for a
// removal that could not be completed.
core::Error RestoreLockEntry(const std::string& key, const LockEntry& entry);

// Time source for installedAt/updatedAt (tests pin it).
void SetLockClockForTest(std::function<std::chrono::system_clock::time_point()> now);

}  // namespace vellumark::skills
