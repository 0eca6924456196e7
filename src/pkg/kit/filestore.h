// The reading road of an agent whose sessions are files (or folders) of its
// store. The kit owns the loops every such provider shares: reading a
// project's sessions one after the other with progress, a session that
// cannot be read skipped (and counted) without hiding the others; the jobs
// of `sync` after a light read of each session; listing rows; the
// machine-wide enumeration. The backend says what is its own: how the
// project's sessions are found, how one is read, probed and listed, and its
// own log texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kit/terminalagent.h"
#include "pkg/spi/provider.h"
#include "pkg/kit/scan.h"

namespace vellumark::kit {

// One place of the store that may hold a session: a file, or a folder.
struct StoreItem {
  std::string path;
  // The session's ID when the listing knows it (a probe may set it).
  std::string id{};
  // Bytes a read of it takes (a job's weight); negative: the size of `path`.
  int64_t weight = -1;
  // For a store delivered newest first: the session's time, set by the hook
  // that read it.
  std::string updated{};
  // What the listing read of the item that reading it needs again (e.g. its
  // header); a job's copy of the item shares it.
  std::shared_ptr<const void> data{};

  template <typename T>
  const T& Data() const {
    return *static_cast<const T*>(data.get());
  }
};

// A read by ID or by path handed on: its failure, no session, or the
// session shared.
core::Result<spi::SessionPtr> ShareRead(core::Result<std::optional<spi::AgentChatSession>> read);

// The sessions of a project, or of the whole store, as the backend lists
// them.
struct StoreListing {
  // The project path the sessions are built for.
  std::string project;
  // In the order the sessions are delivered.
  std::vector<StoreItem> items{};
  // What the backend loaded once for every read of the listing.
  std::shared_ptr<const void> shared{};

  template <typename T>
  const T& Shared() const {
    return *static_cast<const T*>(shared.get());
  }
};

// What a project's listing is for: reading its sessions whole (with debug
// files: kReadDebug), a light read of each item that lists sync's jobs
// (kProbe), or listing rows.
enum class StoreUse { kRead, kReadDebug, kProbe, kList };

struct ItemReadOptions {
  bool debug_raw = false;
  // RawData is filled (only uploads use it).
  bool raw_data = true;
};

// What one read gave: a session, none, or a failure (logged by the backend
// and counted for the skipped line).
struct ItemRead {
  std::optional<spi::AgentChatSession> session{};
  bool failed = false;
};

// What the light read of an item found.
enum class ItemProbe { kSession, kNone, kFailed };

// How sync's jobs are listed: from sessions read up front, or after a
// light read of every item in turn or on the session workers.
enum class Probing { kNone, kInTurn, kOnWorkers };
// What DetectAgent tells, when asked to, about a store it could not list.
struct DetectFailureTexts {
  // Shown: the text, the error, then `end`; as a warning or a plain message.
  std::string text = {};
  std::string end = "\n";
  bool warning = true;
  // Also logged as a warning (with the project path and the error).
  std::string log = {};
};

struct StoreRules {
  Probing probing = Probing::kNone;
  // Logged (info, with the "count") after a pass that could not read some
  // items.
  const char* skipped_log = nullptr;
  // Sessions, jobs and listing rows are delivered newest first (by the
  // items' `updated`), sessions of the same time by their IDs or, without
  // `ties_by_id`, in the order of the listing.
  bool newest_first = false;
  bool ties_by_id = true;
  DetectFailureTexts detect_failed = {};
};

// A provider whose sessions the kit reads, lists and enumerates over its
// backend's hooks. Any spi method stays the provider's own to override.
class FileStoreProvider : public TerminalAgentProvider, public spi::SessionJobLister {
 public:
  // Whether the project has sessions (DetectSessions): a store that cannot
  // be listed answers no and is told as DetectionFailed says; none found
  // answers no with the agent's help.
  bool DetectAgent(const std::string& project_path, bool verbose) override;
  core::Result<std::vector<spi::AgentChatSession>> GetAgentChatSessions(const std::string& project_path,
                                                                        bool debug_raw,
                                                                        spi::ProgressCallback progress) override;
  // The project's sessions handed on one at a time, in listing order, each
  // as soon as it is read: a caller that drops them never holds a project.
  core::Error VisitProjectSessions(const std::string& project_path, bool debug_raw,
                                   const spi::ProgressCallback& progress,
                                   const std::function<void(const StoreItem&, spi::AgentChatSession&&)>& visit);
  // Debug files asked for, or no light read: the sessions read up front.
  core::Result<std::vector<spi::SessionJob>> ListAgentChatSessionJobs(const std::string& project_path,
                                                                      const spi::SessionJobOptions& options,
                                                                      spi::ProgressCallback progress) override;
  core::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(const std::string& project_path) override;
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessions() override;

 protected:
  // The machine-wide enumeration over ListStore and ItemRef, each reference
  // counted on the reporter.
  core::Result<std::vector<spi::GlobalSessionRef>> EnumerateStore(spi::ScanReporter* reporter);

  explicit FileStoreProvider(StoreRules rules = {}) : rules_(std::move(rules)) {}

  // DetectAgent's hooks: whether the project has a session, what is told of
  // a store that could not be listed (by default the rules' texts), and the
  // help shown (verbose only) when it has none.
  virtual core::Result<bool> DetectSessions(const std::string& project_path);
  virtual void DetectionFailed(const std::string& project_path, const core::Error& err, bool verbose);
  virtual void DetectionHelp(const std::string& project_path);

  // The project's sessions; an error fails the whole read.
  virtual core::Result<StoreListing> ListProject(const std::string& project_path, StoreUse use) = 0;
  // Reads and builds one session. The hooks that read an item may note on it
  // what they learnt (its ID, its time).
  virtual ItemRead ReadItem(const StoreListing& listing, StoreItem& item, const ItemReadOptions& options) = 0;
  // Whether the item gives exactly the session ReadItem would; may set its
  // ID. Runs on the session workers with Probing::kOnWorkers.
  virtual ItemProbe ProbeItem(const StoreListing& listing, StoreItem& item);
  // The listing row of an item; none (logged by the backend) to leave it
  // out. Needed unless the provider lists its rows itself.
  virtual std::optional<spi::SessionMetadata> ItemMetadata(const StoreListing& listing, StoreItem& item);
  // After a pass over a project's listing (sessions read, jobs listed or
  // rows listed): the backend's own closing lines.
  virtual void EndPass(const StoreListing& listing, StoreUse use);
  // The whole store for the machine-wide enumeration, and the reference of
  // one item of it (none to leave it out).
  virtual core::Result<StoreListing> ListStore();
  virtual std::optional<spi::GlobalSessionRef> ItemRef(const StoreListing& listing, const StoreItem& item);

 private:
  void LogSkipped(int skipped) const;
  StoreRules rules_;
};

// The root a machine-wide scan walks and how one of its files is scanned.
struct StoreScan {
  std::string root;
  std::string agent_label;
  // Wraps a failure to inspect the root; empty: not wrapped.
  std::string failure_context{};
  ScanFunc scan;
  // A root that cannot be looked at (not only a missing one) holds no
  // sessions either, instead of failing the scan.
  bool unreachable_is_empty = false;
};

// A file store enumerated by walking its root on the scan workers: a root
// that does not exist holds no sessions.
class TreeStoreProvider : public FileStoreProvider, public spi::ProgressEnumerator {
 public:
  using FileStoreProvider::FileStoreProvider;
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessions() override;
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessionsProgress(spi::ScanReporter* reporter) override;

 protected:
  virtual core::Result<StoreScan> Scan() = 0;
};

}  // namespace vellumark::kit
