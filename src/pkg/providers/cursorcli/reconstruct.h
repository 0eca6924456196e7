// A session of the model written as a new Cursor CLI chat store for resume:
// compact JSON message blobs, the tree blobs that order them, and the meta
// record, as the bytes of a fresh store.db.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace vellumark::providers::cursorcli {

// Lowercase hex SHA-256.
std::string BlobID(std::string_view data);
// A length-delimited field holding the 32 raw bytes of a blob id.
std::string PbRef(int field, const std::string& hex_id);
// A length-delimited field with the payload.
std::string PbField(int field, std::string_view payload);
// The store's bytes, holding every blob and the meta row "0".
core::Result<std::string> BuildStoreDB(const std::map<std::string, std::string>& blobs, const std::string& meta_hex);

}  // namespace vellumark::providers::cursorcli
