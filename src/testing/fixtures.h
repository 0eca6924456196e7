// The shared agent fixtures as their manifest lists them, and the files of
// one agent's folder for tests that read every one of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellumark::testing {

struct FixtureEntry {
  std::string file;  // relative to FixturesDir(), e.g. "claude-code/x.jsonl"
  uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

// Every line of FixturesDir()/MANIFEST.jsonl; a line that does not parse
// is a test failure.
std::vector<FixtureEntry> FixtureManifest();

// The regular files directly in FixturesDir()/folder whose names end with
// suffix, sorted. When the manifest lists files of that folder, none found
// is a test failure: a loop over no files would pass having read nothing.
std::vector<std::filesystem::path> FixtureFiles(const std::string& folder, const std::string& suffix);

// Lower-case hex SHA-256 of a file's bytes.
std::string FileSHA256(const std::filesystem::path& file);

}  // namespace vellumark::testing
