// Reading one transcript file into records, with the two repairs applied
// while reading: summary lines are folded into a neighbouring record and
// sidechain records without a parent are linked to the record before them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/claudecode/jsondecode.h"
#include "pkg/providers/claudecode/records.h"

namespace vellumark::providers::claudecode {

// What a read skipped, summed over every file read by one reader.
struct ReadStats {
  int64_t files = 0;
  int64_t lines = 0;       // physical lines seen
  int64_t bytes = 0;       // bytes of the lines seen
  int64_t records = 0;     // records produced (summaries excluded)
  int64_t corrupted = 0;   // lines that are not a JSON object
  int64_t oversized = 0;   // lines over the 64 MiB limit
};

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
  bool DecodeRecord(std::string_view line, const std::string& path, int64_t line_no, JSONLRecord& out);
  // Records keep no encoding, and their Data leaves out what no step but
  // the raw data reads: for reads whose raw data will not be used.
  void DropUnreadMembers() {
    keep_encodings_ = false;
    trim_always_ = true;
  }

  const ReadStats& stats() const { return stats_; }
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
  ReadStats stats_;
};

// One-shot form of ReadFile (parseSessionFile).
core::Result<std::vector<JSONLRecord>> ParseSessionFile(const std::string& path);

}  // namespace vellumark::providers::claudecode
