// How one Copilot chat is read: its chat file (a whole .json session, or a
// .jsonl log replayed), by path or by ID, and its editing state; debug
// copies of what was read.
// A .jsonl log is replayed (ReplayJSONL), not read on the kit's record
// loop: a bad snapshot line fails the file, later lines update it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/copilotide/records.h"

namespace vellumark::providers::copilotide {

const core::Error& ErrSessionNotFound();

core::Result<VSCodeComposer> LoadSessionFile(const std::string& path);
core::Result<VSCodeComposer> LoadSessionByID(const std::string& workspace_dir, const std::string& session_id);
std::optional<VSCodeStateFile> LoadStateFile(const std::string& workspace_dir, const std::string& session_id);
bool HasEditingActivity(const std::optional<VSCodeStateFile>& state);
// No requests and no editing: never listed or delivered.
bool IsEmptySession(const VSCodeComposer& c, const std::optional<VSCodeStateFile>& state);
core::Error WriteDebugFiles(const VSCodeComposer& c, const std::string& session_id);

// Replay of a mutation log.
struct ReplayStats {
  int skipped = 0;  // update lines that were broken or could not be applied
};
core::Error ParseJSONL(std::string_view content, VSCodeComposer& out, ReplayStats* stats = nullptr);
core::Result<encoding::Value> ReplayJSONL(std::string_view content, ReplayStats* stats = nullptr);
core::Error SetAtPath(encoding::Value& root, const encoding::Array& path, encoding::Value value);
const encoding::Value* GetAtPath(const encoding::Value& root, const encoding::Array& path);
core::Error AppendUpdate(encoding::Value& root, const encoding::Array& path, encoding::Value value);
core::Error ApplyUpdate(encoding::Value& root, const encoding::Array& path, encoding::Value value);

}  // namespace vellumark::providers::copilotide
