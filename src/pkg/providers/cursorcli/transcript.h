// Reading one Cursor CLI chat's store.db (content-addressed blobs plus a
// hex-encoded meta record) into its creation time, slug and
// conversation-ordered JSON blobs; its raw data and debug dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::cursorcli {

// One JSON blob: Data is the raw JSON text of the message.
struct BlobRecord {
  int64_t RowID = 0;
  std::string ID;
  std::string Data;
  // Data passed the strict check (not deeply nested) and may be read by the
  // fast reader; anything else is read through the JSON tree.
  bool Strict = false;
};

struct SessionRead {
  std::string CreatedAt;  // RFC 3339, local zone
  std::string Slug;
  std::vector<BlobRecord> Ordered;
  std::vector<BlobRecord> Orphans;
};

// Reads <chat_dir>/store.db read-only.
core::Result<SessionRead> ReadSessionData(const std::string& chat_dir);

// Ids referenced from a blob's bytes, in first-seen order.
std::vector<std::string> ParseReferences(std::string_view data);
// The raw JSON object embedded in a blob; false when there is none. strict,
// when given, tells whether it also passed the strict check.
bool ExtractJSONFromBinary(std::string_view data, std::string_view& json, bool* strict = nullptr);

struct CursorBlob {
  BlobRecord Record;
  std::vector<std::string> References;
};
struct SortResult {
  std::vector<BlobRecord> Ordered;
  std::vector<BlobRecord> Orphans;
};
// Post-order walk from the blob with the most references (ties: larger
// rowid). root_order, when not empty, is the conversation order the root
// tree blob gives; it is used when no JSON blob holds a reference, and a
// blob comes as often as the root names it.
SortResult TopologicalSort(std::vector<CursorBlob> blobs, const std::vector<std::string>& root_order = {});

std::string StripUserQueryTags(std::string_view s);
std::string ExtractFirstUserMessage(const std::vector<BlobRecord>& records);
std::string ExtractSlugFromBlobs(const std::vector<BlobRecord>& records);

// The raw data delivered with a session: [{"rowid","id","data"}...], data
// embedded as JSON.
std::string EncodeBlobRecords(const std::vector<BlobRecord>& records);
core::Result<std::vector<BlobRecord>> DecodeBlobRecords(std::string_view raw);

// Debug dump names: "%d-%d.json" (index from 1, rowid) and
// "orphan-%d.json" (index 0).
std::string BlobDebugName(int index, int64_t rowid);
bool IsBlobDebugName(std::string_view name);
core::Error WriteDebugOutput(const std::string& session_id, const std::string& raw_data,
                             const std::vector<BlobRecord>& orphans);

// Lower-case hex of n bytes.
std::string HexOf(const unsigned char* p, size_t n);

}  // namespace vellumark::providers::cursorcli
