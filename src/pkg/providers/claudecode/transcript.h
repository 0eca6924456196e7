// Reading one transcript file into records, with the two repairs applied
// while reading: summary lines are folded into a neighbouring record and
// sidechain records without a parent are linked to the record before them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/kit/store.h"
#include "pkg/providers/claudecode/jsondecode.h"
#include "pkg/providers/claudecode/records.h"

namespace vellumark::providers::claudecode {

// A transcript line that holds a JSON object, parsed into the reader's
// decoder when it is visited.
struct ObjectLine {
  int64_t number = 0;     // 1-based
  std::string_view text;  // without its line end
  uint64_t offset = 0;    // where the line starts in its file
};
// What the visitor made of the object: kit::LineUse::kKept for a record
// (counted in ReadStats::kept), kPassed for a line folded elsewhere.
using ObjectLineVisitor = std::function<kit::LineUse(const ObjectLine& line)>;

// The lines of one transcript, read with the rules of every read of one: a
// line over kMaxLineBytes, one that does not parse and one that holds a
// JSON value other than an object or null are skipped with a warning; blank
// lines and null are passed over. Each object goes to `visit` parsed into
// `dec` (only its top-level members with `top_only`). The counts are added
// to `stats`, also on failure ("failed to open file: ..." or "error reading
// line N: ...").
// `quiet`: nothing is logged (a file read again, whose read was logged).
core::Error ReadTranscriptObjects(const std::string& path, JSONDecoder& dec, bool top_only, kit::ReadStats& stats,
                                  const ObjectLineVisitor& visit, bool quiet = false);

// Whether a trimmed record's Data keeps a top-level member, by the record's
// type: what no step reads is carried in its kept encoding only.
bool DataKeepsMember(std::string_view type, std::string_view key);

// Reads transcripts one after another with one JSON parser.
class TranscriptReader {
 public:
  // Without kept encodings every record keeps its whole Data and the raw
  // data encodes it (the reference the kept encodings must equal).
  explicit TranscriptReader(bool keep_encodings = true) : keep_encodings_(keep_encodings) {}

  // Appends the records of the file to `out` in line order. On failure
  // ("failed to open file: ..." or "error reading line N: ...") nothing of
  // this file is left in `out`.
  core::Error ReadFile(const std::string& path, std::vector<JSONLRecord>& out);

  // Decodes one line (without its newline) that holds a JSON object into a
  // record, as ReadFile does before its repairs; false for any other line.
  // With `padded`, kit::kReadPadding readable bytes follow the line.
  bool DecodeRecord(std::string_view line, const std::string& path, int64_t line_no, JSONLRecord& out,
                    bool padded = false);
  // Records keep no encoding, and their Data leaves out what no step but
  // the raw data reads: for reads whose raw data will not be used.
  void DropUnreadMembers() {
    keep_encodings_ = false;
    trim_always_ = true;
  }

  // What the reads skipped and kept, over every file read; kept lines are
  // records (summaries are folded into them).
  const kit::ReadStats& stats() const { return stats_; }
  JSONDecoder& decoder() { return decoder_; }

 private:
  // Keeps the encoding of the line just decoded with the record.
  void KeepEncoding(JSONLRecord& rec, size_t line_size);
  // The record's Data from the line just parsed.
  Value BuildData(JSONLRecord& rec);

  static constexpr size_t kBlockBytes = 4u << 20;
  bool keep_encodings_;
  bool trim_always_ = false;
  JSONDecoder decoder_;
  std::string scratch_;                 // the encoding of the line being read
  std::shared_ptr<std::string> block_;  // the block being filled
  kit::ReadStats stats_;
};

// One-shot form of ReadFile (parseSessionFile).
core::Result<std::vector<JSONLRecord>> ParseSessionFile(const std::string& path);

}  // namespace vellumark::providers::claudecode
