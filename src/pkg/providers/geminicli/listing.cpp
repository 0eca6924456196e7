// Listing rows of a project and the machine-wide enumeration behind the
// session index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/geminicli/builder.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/providers/geminicli/parser.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::geminicli {

namespace {

// The listing row of a record: from its first user message with text; none
// when it has no such message.
std::optional<spi::SessionMetadata> ExtractGeminiSessionMetadata(const GeminiSession& s) {
  // Messages is optional, and a record without it ends up at the same "empty session" result as
  // one with no usable message.
  if (s.Messages) {
    for (const auto& m : *s.Messages) {
      if (m.Type != "user") continue;
      std::string text = MsgContent(m);
      // A user message without text does not name the session; the search goes on to the next one.
      if (text.empty()) continue;
      spi::SessionMetadata row;
      row.SessionID = s.ID;
      row.CreatedAt = SessionCreatedAt(s);
      row.Slug = kit::GenerateFilenameFromUserMessage(text);
      // The text can yield no slug at all, and a row must still have one.
      if (row.Slug.empty()) row.Slug = kDefaultSlug;
      row.Name = kit::GenerateReadableName(text);
      return row;
    }
  }
  log::Debug("Skipping empty session", {{"sessionID", s.ID}});
  return std::nullopt;
}

// A file that is missing or cannot be read gives an empty string, the value RecoverOriginCwds
// later takes as "origin still unknown".
std::string ReadProjectRoot(const std::string& dir) {
  std::string path = dir + "/.project_root";
  // Reading is limited to 1,048,575 bytes. Trimming the result keeps a trailing newline out of the
  // path.
  auto text = kit::ReadRegularFile(path, {.max_bytes = (1 << 20) - 1});
  if (!text) return {};
  return std::string(core::TrimUnicodeSpace(*text));
}

}  // namespace

std::optional<spi::SessionMetadata> ListingRow(const GeminiSession& s) {
  // ValidateSessionID yields a true value when the ID is bad, so this branch is the refusal.
  if (kit::ValidateSessionID(s.ID)) {
    log::Warn("Skipping Gemini session with an unsafe ID", {{"sessionId", s.ID}, {"file", s.FilePath}});
    return std::nullopt;
  }
  return ExtractGeminiSessionMetadata(s);
}

// Rows come folder by folder, newest first within each folder, not sorted across the machine. A
// folder whose chats cannot be listed is skipped, while a failure to list the tmp directory itself
// fails the call.
core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  auto tmp = GetGeminiTmpDir();
  if (!tmp) return tmp.error();
  std::vector<spi::GlobalSessionRef> out;
  auto names = kit::ListDirNames(*tmp, kit::DirNames::kFolders);
  if (!names) {
    // No tmp directory simply means there are no sessions, so the result is an empty list and not
    // an error.
    if (kit::IsNotExist(names.error())) return out;
    return names.error().Wrap("failed to read Gemini tmp directory");
  }
  for (const auto& name : *names) {
    const std::string dir = kit::JoinPath(*tmp, name);
    const std::string origin = ReadProjectRoot(dir);
    auto groups = GroupChatFiles(dir);
    if (!groups) {
      log::Debug("reindex: failed to find gemini sessions", {{"dir", dir}, {"error", groups.error()}});
      continue;
    }
    struct Row {
      std::string last_updated;
      spi::SessionMetadata meta;
      std::string path;
    };
    std::vector<Row> rows;
    // Only the few fields a row needs are kept; each session is freed after its visit, so the
    // messages of all sessions are never held together.
    ReadChatGroups(*groups, [&](GeminiSession&& s) {
      if (auto meta = ListingRow(s)) rows.push_back({s.LastUpdated, std::move(*meta), s.FilePath});
    });
    // Times are compared as text, which follows time order as long as they share one format. Rows
    // with equal times keep the order of the groups.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.last_updated > b.last_updated; });
    for (auto& r : rows) {
      spi::GlobalSessionRef ref;
      ref.SessionID = std::move(r.meta.SessionID);
      ref.CreatedAt = std::move(r.meta.CreatedAt);
      ref.Slug = std::move(r.meta.Slug);
      ref.Name = std::move(r.meta.Name);
      ref.NativePath = std::move(r.path);
      ref.OriginCwd = origin;
      out.push_back(std::move(ref));
    }
  }
  return out;
}

namespace {

// Uppercase digits are refused because the name is afterwards looked up in by_hash exactly as
// written.
bool IsProjectHash(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The folder name cannot be turned back into a path, so the candidates are hashed and matched
// against it. References that already have an origin are left alone.
void RecoverOriginCwds(std::vector<spi::GlobalSessionRef>& refs, const std::vector<std::string>& candidates) {
  // Hashing canonicalises each candidate: done once, and only when a
  // reference needs it.
  std::unordered_map<std::string, std::string> by_hash;
  bool hashed = false;
  for (spi::GlobalSessionRef& r : refs) {
    if (!core::TrimSpace(r.OriginCwd).empty() || r.NativePath.empty()) continue;
    // <tmp>/<project dir>/chats/<chat file>
    const std::string dir = kit::BaseName(kit::DirName(kit::DirName(r.NativePath)));
    if (!IsProjectHash(dir)) continue;
    if (!hashed) {
      // Set before the loop so that candidates that all fail to hash are not tried again for the
      // next reference.
      hashed = true;
      for (const std::string& c : candidates) {
        auto h = HashProjectPath(c);
        // A candidate that cannot be hashed is passed over, and when two share a hash the earlier
        // one wins.
        if (h.ok()) by_hash.emplace(*h, c);
      }
    }
    // Without a match the origin stays blank.
    if (auto it = by_hash.find(dir); it != by_hash.end()) r.OriginCwd = it->second;
  }
}

}  // namespace vellumark::providers::geminicli
