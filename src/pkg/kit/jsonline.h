// One line of a JSONL store decoded into a generic JSON value, with one
// parser reused for every line of a read. Members are read straight from the
// parsed line; only what is asked for is copied out. The same pass can give
// the line's compact encoding with sorted keys, copying string tokens from
// the line where they are already in that form instead of escaping every
// string again, and a large line read only for its top-level members is
// checked without the parser.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"

namespace vellumark::kit {

// Objects become objects, arrays arrays, numbers 64-bit floats (integers
// that a float holds exactly stay integers), strings and booleans as they
// are. Invalid UTF-8 inside strings becomes U+FFFD instead of an error, a
// lone escaped surrogate U+FFFD, and numbers beyond 64 bits are read as the
// generic parser reads them; the nesting limit is encoding::kMaxDepth.
class JSONLineParser {
 public:
  JSONLineParser();
  ~JSONLineParser();
  JSONLineParser(const JSONLineParser&) = delete;
  JSONLineParser& operator=(const JSONLineParser&) = delete;

  // Parses one line. The parsed form stays until the next Parse; the line
  // must stay alive as long. With `padded`, kReadPadding readable bytes
  // follow the line, and it is parsed where it is instead of copied.
  core::Error Parse(std::string_view text, bool padded = false);
  // Parses one line for its top-level members only: RootType, TopString,
  // TopTrue and Top answer as after Parse; Build and Encode must not be
  // called. The line is checked and read without the parser, which would
  // build all of it (and whose working memory is many times the line);
  // what that check is not sure of goes through Parse, so the same lines
  // are accepted with the same errors.
  core::Error ParseTop(std::string_view text, bool padded = false);
  // A top-level member: its key and its value's text as written.
  struct TopMember {
    std::string_view key;
    std::string_view json;
  };
  // The top-level members in line order, when ParseTop read the line without
  // the parser (only then are their places known); none otherwise.
  void ScannedMembers(std::vector<TopMember>& out) const;
  // The JSON type of the parsed value.
  encoding::Type RootType() const;
  // A top-level string member of the parsed object ("" when absent or not a
  // string).
  std::string_view TopString(std::string_view key) const;
  // True when a top-level member is the boolean true.
  bool TopTrue(std::string_view key) const;
  // What a top-level member holds (the later duplicate wins).
  enum class TopKind : uint8_t { kAbsent, kNull, kString, kOther };
  TopKind Top(std::string_view key) const;
  // What Top, TopString and TopTrue answer for one key.
  struct TopValue {
    TopKind kind = TopKind::kAbsent;
    std::string_view text;  // a string's text, else empty
    bool is_true = false;
  };
  // The answers for up to kMaxTopKeys keys at once, out[i] for keys[i], from
  // one walk over the members: a reader asking about several keys of every
  // line would otherwise compare each key with every member.
  static constexpr size_t kMaxTopKeys = 16;
  void TopValues(std::span<const std::string_view> keys, std::span<TopValue> out) const;
  // Answers true for a member that is to be left out: the keys leading to
  // its object from the root (through objects only; members of objects
  // inside arrays are always kept), its key, and whether its value is an
  // object or array.
  using MemberFilter =
      std::function<bool(const std::vector<std::string_view>& path, std::string_view key, bool container)>;
  // The parsed value, without the members `drop` picks: those are never
  // copied at all. A line only the generic parser reads is built whole.
  encoding::Value Build(const MemberFilter& drop = nullptr);
  // Parse and Build in one.
  core::Result<encoding::Value> Decode(std::string_view text);
  // Appends the compact encoding with sorted keys and HTML escaping of the
  // parsed value, whole (exactly what encoding::Encode writes for it with
  // sort_keys and escape_html), copying string tokens from the line where
  // they are already in that form. False when the line took the generic
  // parser's road: the caller then encodes the value itself.
  bool Encode(std::string& out);
  // Releases the parser's buffers once they grew for a large line, so that
  // one such line does not keep its working memory for the whole read.
  // Cheap otherwise: readers call it after every line.
  void Trim();

 private:
  // TopValues for at most kMaxTopKeys keys and as many answers.
  void TopValuesOnce(std::span<const std::string_view> keys, std::span<TopValue> out) const;
  // The nodes and raw string tokens of the parsed line, made once for Encode.
  void LoadNodes();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends a raw JSON string token's content (between the quotes, valid
// UTF-8) in quotes the way the encoding layer writes that string with HTML
// escaping: <, >, &, U+2028 and U+2029 are escaped, everything else is
// copied. False, with `out` unchanged, when the token holds an escape the
// encoder would not write (such as \/ or \u00e9): the string must then be
// encoded from its value.
bool AppendCanonicalString(std::string& out, std::string_view raw);

}  // namespace vellumark::kit
