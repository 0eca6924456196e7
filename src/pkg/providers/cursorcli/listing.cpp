// Listing rows and machine-wide references, each from a chat's meta record
// and first prompt; and the origin-directory recovery the index uses.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <unordered_map>

#include "pkg/log/log.h"
#include "pkg/providers/cursorcli/provider.h"
#include "pkg/providers/cursorcli/store.h"
#include "pkg/providers/cursorcli/transcript.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::cursorcli {

namespace {

// Metadata of a chat with a usable first prompt; none otherwise.
core::Result<std::optional<spi::SessionMetadata>> ExtractCursorSessionMetadata(const std::string& dir,
                                                                               const std::string& session_id) {
  // The result has three outcomes: an error when the store cannot be read, an empty optional when
  // no usable first prompt exists, and metadata otherwise. Callers must test both layers before
  // using the value.
  auto read = ReadSessionData(dir);
  if (!read) return read.error().Wrap("failed to read session data");
  std::string first = ExtractFirstUserMessage(read->Ordered);
  if (first.empty()) return std::optional<spi::SessionMetadata>();
  spi::SessionMetadata m;
  m.SessionID = session_id;
  m.CreatedAt = read->CreatedAt;
  // The slug and the readable name come from the same prompt, so both describe the chat's opening.
  m.Slug = kit::GenerateFilenameFromUserMessage(first);
  m.Name = kit::GenerateReadableName(first);
  return std::optional<spi::SessionMetadata>(std::move(m));
}

}  // namespace

std::optional<spi::SessionMetadata> Provider::ItemMetadata(const kit::StoreListing& listing,
                                                           kit::StoreItem& item) {
  // The listing's shared value is used as the project's hash directory, and the item ID names the
  // chat folder inside it.
  if (!HasStoreDB(listing.Shared<std::string>(), item.id)) {
    log::Debug("Skipping session without store.db", {{"sessionID", item.id}});
    return std::nullopt;
  }
  const std::string sdir = kit::DirName(item.path);
  auto m = ExtractCursorSessionMetadata(sdir, item.id);
  if (!m) {
    log::Warn("Failed to extract session metadata", {{"sessionID", item.id}, {"path", sdir}, {"error", m.error()}});
    return std::nullopt;
  }
  // An empty chat is an ordinary case and logged at debug level, unlike the read failure above;
  // the empty optional is then returned as it is.
  if (!*m) log::Debug("Skipping empty session", {{"sessionID", item.id}});
  return std::move(*m);
}

core::Result<kit::StoreListing> Provider::ListStore() {
  auto chats = GetCursorChatsDir();
  if (!chats) return chats.error();
  kit::StoreListing listing;
  auto projects = GetCursorSessionDirs(*chats);
  if (!projects) {
    struct stat st;
    // A chats directory that does not exist means no chats, so the empty listing is returned. The
    // stat call repeats the lookup to tell that case from other failures, and errno is read only
    // after it has failed.
    if (::stat(chats->c_str(), &st) != 0 && errno == ENOENT) return listing;
    return projects.error().Wrap("failed to read cursor chats directory");
  }
  for (const std::string& p : *projects) {
    const std::string hash_dir = kit::JoinPath(*chats, p);
    auto ids = GetCursorSessionDirs(hash_dir);
    // One unreadable project folder is passed over so that the others are still listed.
    if (!ids) continue;
    for (const std::string& id : *ids) {
      if (HasStoreDB(hash_dir, id)) listing.items.push_back({.path = kit::JoinPath({hash_dir, id, kStoreFile}), .id = id});
    }
  }
  return listing;
}

std::optional<spi::GlobalSessionRef> Provider::ItemRef(const kit::StoreListing&, const kit::StoreItem& item) {
  auto m = ExtractCursorSessionMetadata(kit::DirName(item.path), item.id);
  if (!m) {
    log::Warn("reindex: failed to extract cursor session metadata", {{"sessionID", item.id}, {"error", m.error()}});
    return std::nullopt;
  }
  if (!*m) return std::nullopt;
  return spi::MakeGlobalSessionRef(std::move(**m), item.path, "");
}

// No directory is worked out from a hash. Instead each candidate is hashed and the chats are
// matched against the results, so a chat whose directory is not among the candidates keeps an
// empty origin.
void RecoverOriginCwds(std::vector<spi::GlobalSessionRef>& refs, const std::vector<std::string>& candidates) {
  if (refs.empty() || candidates.empty()) return;
  std::unordered_map<std::string, std::string> by_hash;
  for (const std::string& c : candidates) {
    std::string h = ProjectHash(c);
    // If two candidates give the same hash, the later one replaces the earlier.
    if (!h.empty()) by_hash[h] = c;
  }
  for (spi::GlobalSessionRef& r : refs) {
    // An origin that is already known is never overwritten.
    if (!r.OriginCwd.empty()) continue;
    auto it = by_hash.find(CursorProjectHash(r.NativePath));
    if (it != by_hash.end()) r.OriginCwd = it->second;
  }
}

}  // namespace vellumark::providers::cursorcli
