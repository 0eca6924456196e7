/*
 * Reads the fixture manifest, lists a folder's files by suffix and hashes a file with OpenSSL. The
 * listing turns to the manifest only when it finds nothing, to tell a folder that should have
 * files from one that has none. Problems go through gtest's ADD_FAILURE, which fails the running
 * test but lets the function go on.
 */
#include "testing/fixtures.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/testenv.h"

namespace vellumark::testing {

namespace fs = std::filesystem;

std::vector<FixtureEntry> FixtureManifest() {
  std::vector<FixtureEntry> out;
  std::ifstream in(FixturesDir() / "MANIFEST.jsonl");
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty()) continue;
    // With exceptions off, bad JSON comes back as a discarded value, so the lines after it are
    // still read.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("file") || !j.contains("size") || !j.contains("sha256")) {
      ADD_FAILURE() << "MANIFEST.jsonl line " << n << " is not a fixture entry: " << line;
      continue;
    }
    out.push_back({j["file"].get<std::string>(), j["size"].get<uint64_t>(), j["sha256"].get<std::string>()});
  }
  return out;
}

std::vector<fs::path> FixtureFiles(const std::string& folder, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives an empty range instead of throwing, which
  // leads to the manifest check below.
  for (const auto& e : fs::directory_iterator(FixturesDir() / folder, ec)) {
    if (e.is_regular_file() && e.path().filename().string().ends_with(suffix)) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  if (out.empty()) {
    for (const auto& entry : FixtureManifest()) {
      if (entry.file.starts_with(folder + "/") && entry.file.ends_with(suffix)) {
        ADD_FAILURE() << "no " << suffix << " file read in " << (FixturesDir() / folder) << ", though the manifest lists "
                      << entry.file;
        break;
      }
    }
  }
  return out;
}

std::string FileSHA256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The last, short read fails yet has gcount() > 0, so its bytes are hashed too: 70000 bytes go
  // in as 65536 and then 4464, and the next read gets 0 and ends the loop.
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace vellumark::testing
