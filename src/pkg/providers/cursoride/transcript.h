// Reading the Cursor editor's state databases (transcript.cpp), read-only.
// The global database (<user-data>/User/globalStorage/state.vscdb, table
// cursorDiskKV) holds every composer ("composerData:<id>"), bubble
// ("bubbleId:<c>:<b>") and header page ("composerConvHeaders:<c>:<suffix>");
// each workspace's state.vscdb (table ItemTable) lists the composers shown
// in it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kit/idlepool.h"
#include "pkg/providers/cursoride/records.h"

namespace vellumark::providers::cursoride {

// How long a connection waits for the editor's lock before the call fails
// ("database is locked"); tests shorten it.
extern std::chrono::milliseconds databaseBusyTimeout;

using ComposerMap = std::unordered_map<std::string, ComposerData>;

// Checks that the database opens read-only and answers a query; `opened`
// tells a failed open from a failed query.
core::Error ProbeDatabase(const std::string& path, bool* opened = nullptr);
core::Result<std::vector<std::string>> LoadWorkspaceComposerIDs(const std::string& workspace_db);
core::Result<ComposerMap> LoadComposerDataBatch(const std::string& global_db, const std::vector<std::string>& ids);
// What listing a project's sessions needs before any bubble is read: for
// each composer found, whether its conversation will hold a bubble (a stored
// bubble row that fails to decode is not foreseen) and about how much there
// is to read.
struct ComposerOutline {
  bool HasConversation = false;
  size_t BubbleRows = 0;
  int64_t RecordBytes = 0;
};
using ComposerOutlines = std::unordered_map<std::string, ComposerOutline>;
core::Result<ComposerOutlines> LoadComposerOutlines(const std::string& global_db, const std::vector<std::string>& ids);
// Loads composers one at a time, as LoadComposerDataBatch loads one, over
// read-only connections kept open between calls (one per caller at a time).
class ComposerLoader {
 public:
  explicit ComposerLoader(std::string global_db);
  ~ComposerLoader();
  ComposerLoader(const ComposerLoader&) = delete;
  ComposerLoader& operator=(const ComposerLoader&) = delete;
  core::Result<ComposerMap> Load(const std::string& id);

 private:
  struct Conn;
  std::string path_;
  kit::IdlePool<Conn> idle_;
};

core::Result<ComposerMap> LoadAllComposerData(const std::string& global_db, bool with_header_pages);

// Composer ids per statement when loading by id.
inline constexpr size_t kComposerChunk = 200;

}  // namespace vellumark::providers::cursoride
