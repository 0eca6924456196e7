// Store records read straight from simdjson with one reused parser per
// thread, and their members decoded by the record rules: unknown keys are
// ignored, a known key of the wrong type makes the record undecodable, null
// leaves a field empty. Text simdjson refuses but the generic parser reads
// (invalid UTF-8, very large numbers) is read through the generic tree, so
// a record reads the same either way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/kit/store.h"

namespace vellumark::kit {

// A parsed document's text, for what its parse does not keep: whether an
// integer 0 was written "-0" (looked for once, when first asked).
class JSONText {
 public:
  explicit JSONText(std::string_view text) : text_(text) {}
  // A "-0" that ends there and follows what a value follows (a path such
  // as "project-0" does not count; the same text inside a string may,
  // which only sends the record to the slower road).
  bool MayHoldNegativeZero();

 private:
  std::string_view text_;
  int negative_zero_ = -1;  // unknown until asked
};

// A value inside the last parsed record (valid until the next Parse on the
// same thread), or none (an absent member).
class JSONNode {
 public:
  JSONNode() = default;
  explicit JSONNode(const encoding::Value* tree)
      : tree_(tree), type_(tree ? tree->type() : encoding::Type::Null) {}

  bool Exists() const { return tree_ || has_dom_; }
  // Null for none.
  encoding::Type type() const { return type_; }
  bool IsNull() const { return type() == encoding::Type::Null; }
  bool IsBool() const { return type() == encoding::Type::Bool; }
  bool IsNumber() const { return type() == encoding::Type::Number; }
  bool IsString() const { return type() == encoding::Type::String; }
  bool IsArray() const { return type() == encoding::Type::Array; }
  bool IsObject() const { return type() == encoding::Type::Object; }

  bool AsBool() const;
  // As encoding::Value answers them.
  bool IsIntegral() const;
  int64_t AsInt() const;
  double AsDouble() const;
  std::string_view AsString() const;

  // An object member; the later duplicate wins. None when absent or when
  // this is not an object.
  JSONNode Find(std::string_view key) const;
  // Calls f(JSONNode) for every element of an array, in order.
  template <typename F>
  void ForEachItem(F&& f) const {
    ForEachItemImpl(&f, [](void* ctx, const JSONNode& n) { (*static_cast<std::remove_reference_t<F>*>(ctx))(n); });
  }
  // Calls f(key, value) for every member of an object, in order, until f
  // answers false; false then. Nothing for a node of another type.
  template <typename F>
  bool EachMember(F&& f) const {
    return EachMemberImpl(&f, [](void* ctx, std::string_view k, const JSONNode& n) {
      return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(ctx))(k, n));
    });
  }
  // Calls f(item) for every element of an array until f answers false;
  // false then. Nothing for a node of another type.
  template <typename F>
  bool EachItem(F&& f) const {
    return EachItemImpl(&f, [](void* ctx, const JSONNode& n) {
      return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(ctx))(n));
    });
  }

  // Readers for decoders that give up (false) on a value of another type,
  // to fall back or word their own error. Null leaves out as it is.
  bool ReadStr(std::string& out) const;
  // Only an integer that fits int64 as written (not 2^63, not 1.0).
  bool ReadInt(int64_t& out) const;
  // Any number.
  bool ReadDouble(double& out) const;
  bool ReadBool(bool& out) const;

  // The generic value of this node exactly as encoding::Parse reads it;
  // false when that needs the record's text (a fractional number), which
  // JSONRecordParser::Tree gives.
  bool ToValue(encoding::Value& out) const;
  // The same with the document's text at hand, so that an integer 0 needs
  // the text only when it may have been written "-0".
  bool ToValue(encoding::Value& out, JSONText& text) const;
  // The value with numbers by their value: integers as their decimal text,
  // others as doubles. False only when nested deeper than max_depth levels
  // (this node the first).
  bool ToParsedValue(encoding::Value& out, int max_depth) const;
  // The value with numbers as built from their value: integers as
  // integers (encoding::Value(int64_t), or uint64_t past its range), others
  // as doubles. A node of the generic tree is copied as it is.
  encoding::Value ToNumericValue() const;
  // Compact JSON of this node as the fast parser writes it back (numbers
  // from their value, strings escaped by its rules).
  std::string Minified() const;

 private:
  friend struct JSONNodeAccess;
  void ForEachItemImpl(void* ctx, void (*fn)(void*, const JSONNode&)) const;
  bool EachMemberImpl(void* ctx, bool (*fn)(void*, std::string_view, const JSONNode&)) const;
  bool EachItemImpl(void* ctx, bool (*fn)(void*, const JSONNode&)) const;
  const encoding::Value* tree_ = nullptr;
  // Kept at construction: decoders ask for it at every member.
  encoding::Type type_ = encoding::Type::Null;
  bool has_dom_ = false;
  alignas(8) unsigned char dom_[16] = {};
};

class JSONRecordParser {
 public:
  JSONRecordParser();
  ~JSONRecordParser();
  JSONRecordParser(const JSONRecordParser&) = delete;
  JSONRecordParser& operator=(const JSONRecordParser&) = delete;

  // Parses one record; its nodes stay valid until the next Parse. The error
  // is encoding::Parse's for the same text.
  core::Error Parse(std::string_view text);
  JSONNode Root() const;
  // The whole record as encoding::Parse reads it (parsed again on demand).
  core::Result<encoding::Value> Tree() const;

  // The calling thread's parser.
  static JSONRecordParser& ForThread();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Matches an object's member keys to a record's field names: an exact
// match first, else one that differs only in ASCII case. A field set by
// its exact key keeps that value (a later key of another case is
// skipped); otherwise the later duplicate wins. Up to 32 fields.
class FoldedFields {
 public:
  explicit FoldedFields(std::span<const std::string_view> names) : names_(names) {}
  // The field's index, or -1 for an unknown key or one to skip.
  int Match(std::string_view key);

 private:
  std::span<const std::string_view> names_;
  uint32_t exact_ = 0;
};

// Matches member keys to field names for a fast reader that leaves what it
// cannot settle alone to a tree decoder: a name's exact key, the first
// time, gives its index; a key seen before gives kUnsure, and so, when the
// tree matches keys without regard to case (folded), does a key that
// differs from a name only in ASCII case or holds a byte past ASCII (which
// Unicode folding might match). Any other key is -1. Up to 32 fields.
class UniqueFields {
 public:
  static constexpr int kUnsure = -2;
  UniqueFields(std::span<const std::string_view> names, bool folded) : names_(names), folded_(folded) {}
  int Match(std::string_view key);

 private:
  std::span<const std::string_view> names_;
  bool folded_;
  uint32_t seen_ = 0;
};

// Decodes members: the first failure is kept and makes the record
// undecodable.
struct RecordFields {
  std::string err;
  bool ok() const { return err.empty(); }
  void Fail(std::string_view key, const JSONNode& v, std::string_view want);
  // A string member; absent or null leaves out as it is.
  void Str(const JSONNode& obj, std::string_view key, std::string& out);
  // A string member only checked (an ignored field that must still be a
  // string).
  void CheckStr(const JSONNode& obj, std::string_view key);
  // An integral number member; `want` names the type in the failure.
  void Int(const JSONNode& obj, std::string_view key, int64_t& out, std::string_view want = "int");
  // An object or array member; none when absent, null or of another type
  // (the last a failure).
  JSONNode Obj(const JSONNode& obj, std::string_view key);
  JSONNode Arr(const JSONNode& obj, std::string_view key);
};

// A JSONL file read line by line with a large buffer. Blank lines are
// passed over; a line longer than the cap or one that is no JSON is
// reported and skipped; every other line is parsed and handed on.
struct JSONLinesReader {
  size_t cap = 64u << 20;
  // Names the file in a read error: "read <label> line <n>: <cause>".
  std::string label;
  std::function<void(int64_t line)> oversized;
  std::function<void(int64_t line, const core::Error& err)> malformed;
  // Answers what it made of the line: kSkipped counts a record the caller
  // cannot use as skipped, kStop stops. The line has its line end, if any;
  // the node is valid until the call returns.
  std::function<LineUse(int64_t line, std::string_view text, const JSONNode& record)> visit;

  // Skipped: oversized and malformed lines and those the visitor skipped.
  // Bytes of the lines read.
  ReadStats stats;
  int64_t bytes = 0;

  // Reads from fd (closed at the end).
  core::Error Read(int fd);
};

}  // namespace vellumark::kit
