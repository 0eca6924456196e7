// Claude Code's transcript record and threaded session, shared by the
// reader, the threading, the session builder and the watcher.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/json.h"

namespace vellumark::providers::claudecode {

using encoding::Value;

// A record's kept encoding. Records read together share blocks of these
// encodings: one allocation holds many records' texts and goes back to the
// system as a whole once all of them are released, instead of leaving
// record-sized holes between the records' other data. A changed encoding is
// owned by its record.
class RawText {
 public:
  RawText() = default;
  RawText(std::string owned) : owned_(std::move(owned)) {}  // NOLINT(google-explicit-constructor)
  RawText(std::shared_ptr<const std::string> block, std::string_view view)
      : block_(std::move(block)), view_(view) {}

  bool empty() const { return view().empty(); }
  size_t size() const { return view().size(); }
  std::string_view view() const { return block_ ? view_ : std::string_view(owned_); }
  // The text to change in place (copied out of its block first).
  std::string& Mutable() {
    if (block_) {
      owned_.assign(view_);
      block_.reset();
      view_ = {};
    }
    return owned_;
  }
  void Clear() {
    block_.reset();
    view_ = {};
    std::string().swap(owned_);
  }

 private:
  std::shared_ptr<const std::string> block_;
  std::string_view view_;  // into *block_
  std::string owned_;
};

// One decoded transcript line. Records are moved, not copied, from step to
// step, so a repair written by one step is seen by the next.
//
// Data is the line's JSON object, with one economy: members that no step of
// the provider reads are left out of Data when the whole record is kept in
// RawJSON (Trimmed is then set). Data keeps type, uuid, parentUuid,
// sessionId, timestamp, isSidechain, isMeta and cwd; user and assistant
// records also keep message (with its content, model and usage, whose four
// token counts stay), and assistant records their toolUseResult. Everything
// else (file-history snapshots, hook progress, the tool output that user
// records repeat in toolUseResult, agent versions, request IDs) is carried
// in RawJSON only: transcripts hold such parts in large amounts.
struct JSONLRecord {
  Value Data;
  std::string File;  // path as the folder walk produced it
  int64_t Line = 0;  // 1-based physical line number
  // The whole record's compact encoding with sorted keys and HTML escaping,
  // made while reading, so the raw data need not encode it again. Empty
  // when not made; whoever changes Data of an untrimmed record clears it,
  // and a trimmed record's is always kept up to date (SetRecordMember).
  RawText RawJSON;
  bool Trimmed = false;
};

// The top-level members that the provider reads, found in one pass over a
// record's members (the later duplicate wins, as for Find). The pointers
// stay valid while no top-level member is added or removed.
struct RecordFields {
  const Value* type = nullptr;
  const Value* uuid = nullptr;
  const Value* parentUuid = nullptr;
  const Value* sessionId = nullptr;
  const Value* timestamp = nullptr;
  const Value* isSidechain = nullptr;
  const Value* isMeta = nullptr;
  const Value* cwd = nullptr;
  const Value* message = nullptr;
  const Value* toolUseResult = nullptr;

  static RecordFields Of(const Value& data);
  // The member's text when it is a string, else empty.
  static std::string_view Str(const Value* v) { return v && v->IsString() ? std::string_view(v->AsString()) : std::string_view(); }
  // True only for the boolean true.
  static bool True(const Value* v) { return v && v->IsBool() && v->AsBool(); }
};

// Sets a top-level member of the record: in Data, and in RawJSON when the
// record has one.
void SetRecordMember(JSONLRecord& record, std::string_view key, Value value);

// A step of a path into a record: a member key or an array index.
struct PathStep {
  std::string_view key;
  size_t index = 0;
  bool is_index = false;
  PathStep(std::string_view k) : key(k) {}  // NOLINT(google-explicit-constructor)
  PathStep(const char* k) : key(k) {}        // NOLINT(google-explicit-constructor)
  PathStep(size_t i) : index(i), is_index(true) {}  // NOLINT(google-explicit-constructor)
};
// Sets a member of the object at the path in the record's RawJSON, after
// the caller changed Data the same way (the RawJSON is dropped when the
// path does not lead to an object there).
void SetRawMember(JSONLRecord& record, std::initializer_list<PathStep> path, std::string_view key,
                  const Value& value);
// The whole record as indented JSON with sorted keys (two blanks per level).
std::string IndentedRecord(const JSONLRecord& record);

// One session of a project folder: its ID and its records in record order.
struct Session {
  std::string SessionUuid;
  std::vector<JSONLRecord> Records;
};

// ---- Typed reads of record members. A JSON null counts as absent. ----

// The member when it is a string, else nullptr.
inline const std::string* StrField(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v && v->IsString() ? &v->AsString() : nullptr;
}
// The member's text when it is a string, else empty.
inline std::string_view StrOr(const Value& obj, std::string_view key) {
  const std::string* s = StrField(obj, key);
  return s ? std::string_view(*s) : std::string_view();
}
// True only when the member is the boolean true.
inline bool IsTrue(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v && v->IsBool() && v->AsBool();
}
// The member when it is an object, else nullptr.
inline const Value* ObjField(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v && v->IsObject() ? v : nullptr;
}
// The member when it is an array, else nullptr.
inline const Value* ArrField(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v && v->IsArray() ? v : nullptr;
}

}  // namespace vellumark::providers::claudecode
