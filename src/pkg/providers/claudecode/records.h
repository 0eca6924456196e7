// Claude Code's transcript record and threaded session, shared by the
// reader, the threading, the session builder and the watcher.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/json.h"

namespace vellumark::providers::claudecode {

using encoding::Value;

// One decoded transcript line. Data is the line's JSON object; copies of a
// record share that object (repairs written by one step are seen by all).
struct JSONLRecord {
  Value Data;
  std::string File;  // path as the folder walk produced it
  int64_t Line = 0;  // 1-based physical line number
};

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
