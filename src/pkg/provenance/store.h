// The provenance event store: file events seen on disk and agent events
// (file-writing tool calls) in one SQLite table per user, each row marked
// with its partner once matched. Every process of the system shares the
// file (write-ahead logging, a 15 s busy wait).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellumark::provenance {

struct FileEvent {
  std::string ID;
  std::string Path;
  std::string ChangeType;  // create, modify, delete, rename
  core::SysTime Timestamp{};
  core::Error Validate() const;
};

struct AgentEvent {
  std::string ID;
  std::string FilePath;
  std::string ChangeType;  // create, edit, write, delete
  core::SysTime Timestamp{};
  std::string SessionID;
  std::string ExchangeID;
  std::string MessageID;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  core::Error Validate() const;
};

struct ProvenanceRecord {
  std::string FilePath;
  std::string ChangeType;
  core::SysTime Timestamp{};
  std::string SessionID;
  std::string ExchangeID;
  std::string AgentType;
  std::string AgentModel;
  std::string MessageID;
  std::string ActorHost;
  std::string ActorUsername;
  core::SysTime MatchedAt{};
};

inline constexpr const char* kFileEventType = "file_event";
inline constexpr const char* kAgentEventType = "agent_event";

struct UnmatchedEvent {
  std::string ID;
  std::string Type;
  std::string FilePath;  // as stored (normalised)
  core::SysTime Timestamp{};
  std::string Payload;
};

// Backslashes become "/", and a "/" is put in front of a relative path.
std::string NormalizePath(std::string_view path);

// The payload JSON of an event (keys in field order, RFC 3339 time) and back.
std::string EncodePayload(const FileEvent& e);
std::string EncodePayload(const AgentEvent& e);
core::Result<FileEvent> DecodeFileEvent(std::string_view payload);
core::Result<AgentEvent> DecodeAgentEvent(std::string_view payload);

// ~/.vellumark/provenance/provenance.db
core::Result<std::string> DefaultDBPath();

class Store {
 public:
  static core::Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  core::Error Close();

  core::Error PushFileEvent(const FileEvent& e);
  core::Error PushAgentEvent(const AgentEvent& e);
  core::Result<std::vector<UnmatchedEvent>> QueryUnmatchedAgentEvents(core::SysTime from, core::SysTime to);
  core::Result<std::vector<UnmatchedEvent>> QueryUnmatchedFileEvents(core::SysTime from, core::SysTime to);
  // Marks both rows; only rows still unmatched are marked. taken says that
  // one of them had been matched meanwhile (nothing is then changed).
  core::Error SetMatchedWith(const std::string& file_id, const std::string& agent_id, bool* taken = nullptr);
  // The partner a row is marked with: nullopt for none; "" for no such row.
  core::Result<std::optional<std::string>> MatchedWith(const std::string& id);

  // Runs fn inside one write transaction (BEGIN IMMEDIATE ... COMMIT), rolled
  // back when fn fails. The store's lock is held throughout, so one push's
  // query, choice and marking are never interleaved with another's.
  core::Error WriteTransaction(const std::function<core::Error()>& fn);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  core::Error Exec(const char* sql);
  core::Error Insert(const std::string& id, const char* type, const std::string& path, core::SysTime t,
                     const std::string& payload);
  core::Result<std::vector<UnmatchedEvent>> QueryUnmatched(const char* type, core::SysTime from, core::SysTime to);

  std::recursive_mutex mu_;
  sqlite3* db_ = nullptr;
  // Statements prepared once, keyed by their text constant.
  std::map<const char*, struct sqlite3_stmt*> stmts_;
  int tx_depth_ = 0;
};

}  // namespace vellumark::provenance
