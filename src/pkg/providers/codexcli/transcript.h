// One rollout file read whole into records: every well-formed line decoded
// as a JSON object, in file order, with the trimmed lines kept as raw data
// when asked. Blank, over-long and malformed lines are skipped and counted
// with their true line numbers; a read error fails the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::codexcli {

using encoding::Value;
using Records = std::vector<Value>;

struct RolloutRead {
  Records records;
  std::string raw;  // empty unless collected
  // Skipped lines are those over the record limit and those that are not
  // a JSON object (Undecodable()); kept ones became records.
  kit::ReadStats counts;
};

// Files up to this size are read whole when the raw data is wanted: the raw
// data is then the file itself, compacted in place over dropped lines.
// Larger ones go line by line.
inline constexpr size_t kWholeReadMax = 512u << 20;
// Without raw data, files up to this size (one line buffer's worth) are read
// whole too and parsed where they lie; larger ones go line by line.
inline constexpr size_t kWholeReadRecordsMax = 1u << 20;

core::Result<RolloutRead> ReadCodexJSONL(const std::string& path, bool collect_raw,
                                         size_t whole_read_max = kWholeReadMax);
inline core::Result<RolloutRead> ReadSessionRecords(const std::string& path) { return ReadCodexJSONL(path, false); }
inline core::Result<RolloutRead> ReadSessionRawData(const std::string& path) { return ReadCodexJSONL(path, true); }
// Adds whole lines appended to the rollout at `path` (after the lines
// `read` counts) to `read`, raw data included, as ReadSessionRawData reads
// them.
void ContinueCodexJSONL(const std::string& path, std::string added, RolloutRead& read);

// The text of the first user message of the records ("" when none): an
// event_msg user_message, or an item_completed UserMessage item.
std::string FindFirstUserMessage(const Records& records);
// The user message one decoded record carries, or "".
std::string RecordUserMessage(const Value& record);

}  // namespace vellumark::providers::codexcli
