// Reading one Pi session file: its lines (oversized, blank and broken ones
// skipped and counted), the header and the entries with legacy IDs for
// files written before entries had IDs, the light listing read, and the
// active branch: the path from the last entry back to the root.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::piagent {

// Lines longer than this (newline included) are skipped, never held.
inline constexpr size_t kMaxLineBytes = 64u << 20;

struct Entry {
  std::string type;
  std::string id;
  std::optional<std::string> parentId;
  std::string timestamp;
  std::string summary;
  std::string name;
  encoding::Value message;  // the undecoded envelope; null when absent
  bool hasMessage = false;
  std::string file;
  int64_t line = 0;
};

// Lines read and skipped (oversized or not decodable) by one read.
using kit::ReadStats;

struct SessionSnapshot {
  std::optional<SessionHeader> header;
  std::vector<Entry> entries;
  // The header line and every accepted entry line, bytes as read with
  // their terminators, one after the other; rawSpans marks each line.
  std::string raw;
  std::vector<std::pair<size_t, size_t>> rawSpans;  // offset, length
  ReadStats stats;

  std::string_view RawRecord(size_t i) const {
    return std::string_view(raw).substr(rawSpans[i].first, rawSpans[i].second);
  }
  void AddRaw(std::string_view line) {
    rawSpans.emplace_back(raw.size(), line.size());
    raw.append(line);
  }
};

struct ScanEntry {
  std::string id;
  std::optional<std::string> parentId;
  std::string type;
  std::string firstUserText;
};

struct ScanResult {
  std::vector<ScanEntry> entries;
  std::string name;  // the last "session_info" name, trimmed
};

// Calls visit for every non-blank line (untrimmed bytes and 1-based physical
// line number); an error from visit ends the read.
core::Error ReadRecordLines(const std::string& path,
                            const std::function<core::Error(std::string_view line, int64_t number)>& visit,
                            ReadStats* stats = nullptr);

// Decodes one trimmed entry line; none (with a warning) when it is not
// accepted. Entries without an ID get "legacy-N" chained to the previous.
std::optional<Entry> DecodeEntry(std::string_view trimmed, const std::string& file, const std::string& prev_id,
                                 size_t accepted, int64_t line_number);

core::Result<SessionSnapshot> ReadEntries(const std::string& path);
core::Result<ScanResult> ReadScanEntries(const std::string& path);

// The active branch, root first. Callers pass a non-empty list.
std::vector<const Entry*> LeafPathEntries(const std::vector<Entry>& entries);
std::vector<const ScanEntry*> LeafPathScanEntries(const std::vector<ScanEntry>& entries);

std::string FirstUserText(const Entry& e);
// A string content trimmed, else the first non-blank text block trimmed.
std::string UserContentString(const encoding::Value& content);
// "User ran a shell command:\n\n" and the command in a bash fence.
std::string BashExecutionCommandText(std::string_view command);

}  // namespace vellumark::providers::piagent
