// How one OpenCode session is read from the store: its session row and its
// message rows (by seq) in one read transaction, either held whole as a
// snapshot or handed over row by row; a message row written as raw data,
// and rows as JSON objects.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/opencode/store.h"

struct sqlite3_stmt;

namespace vellumark::providers::opencode {

// One column of a row as SQLite gave it: blobs as text, and the message's
// data held as raw JSON when it is valid JSON.
struct Column {
  std::string Name;
  encoding::Value Value;
};
using Row = std::vector<Column>;

struct SessionRecord {
  std::string ID, ParentID, Directory, Title, Version;
  int64_t TimeCreated = 0;
  int64_t TimeUpdated = 0;
  Row Columns;
};

struct MessageRecord {
  std::string ID, Type;
  int64_t Seq = 0;
  int64_t TimeCreated = 0;
  int64_t TimeUpdated = 0;
  // The bytes of the data document.
  std::string Data;
  // Data is valid JSON; DataCompact holds its compact form when that
  // differs from Data (OpenCode writes compact JSON, so it is mostly empty).
  bool DataIsJSON = false;
  std::string DataCompact;
  // Data passed the strict check (valid UTF-8 too, not deeply nested) and
  // its buffer is padded for the fast reader, which may then read it in
  // place; anything else goes through the JSON tree.
  bool DataStrict = false;
  // Every column but data (which the raw data writes from Data).
  Row Columns;
  int DataColumn = -1;  // the position of data among the columns, -1 when absent
};

struct SessionSnapshot {
  SessionRecord Session;
  std::vector<MessageRecord> Messages;
};

// The session and its records (by seq) in one read transaction; none when
// no session has the ID. Without columns, records keep only what building
// reads (no raw row, no compact form, and data that is not strictly valid
// JSON is judged by the tree decoder alone): for reads that make no raw data.
core::Result<std::optional<SessionSnapshot>> ReadSessionSnapshot(Database& db, const std::string& session_id,
                                                                 bool with_columns = true);

// The message row being read by ReadSessionRows, written as one line of
// raw data while it is current.
class RawRow {
 public:
  RawRow(sqlite3_stmt* st, const std::vector<std::string>& names, int data_col);
  // Appends {"table":"session_message","row":{...}} and a line feed. A text
  // data column is written from `data`: as is when data_json, else as a
  // JSON string; any other data value as the row holds it.
  void Append(std::string& out, std::string_view data, bool data_json) const;

 private:
  sqlite3_stmt* st_;
  // Each column's key as written (`"name":`, after a comma but for the first).
  std::vector<std::string> keys_;
  int data_col_;
};

enum class RowsRead {
  kNoSession,
  kRead,
  // A record's time_updated is text: the summary listing skips the session.
  kUnreadableTime,
};

// What ReadSessionSnapshot reads, in the same transaction and order, handed
// over row by row instead of held: on_session gets the session row (with
// its columns), then on_message each message row. The record is reused from
// row to row and valid during the call only: Data is padded but unchecked
// (DataIsJSON, DataStrict and DataCompact stay unset, Columns empty), and
// DataColumn is -1 when the data column is not text.
core::Result<RowsRead> ReadSessionRows(Database& db, const std::string& session_id,
                                       const std::function<void(const SessionRecord&)>& on_session,
                                       const std::function<void(MessageRecord&, const RawRow&)>& on_message);

// The whole row as a JSON object (for tests and debug dumps).
encoding::Value RowObject(const MessageRecord& m);
encoding::Value RowObject(const SessionRecord& s);

}  // namespace vellumark::providers::opencode
