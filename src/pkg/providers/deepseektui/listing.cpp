// Listing rows and machine-wide references: metadata only, one file at a
// time.
#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/deepseektui/provider.h"
#include "pkg/kit/oserror.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::deepseektui {

// An unreadable file and an empty session both come back as no row, and only the log tells them
// apart. The Result wraps an optional, so the final move hands on that inner optional, which may
// be empty.
std::optional<spi::SessionMetadata> Provider::ItemMetadata(const kit::StoreListing&, kit::StoreItem& item) {
  auto md = ExtractSessionMetadata(item.path);
  if (!md) {
    log::Debug("deepseek: failed to extract session metadata", {{"path", item.path}, {"error", md.error()}});
    return std::nullopt;
  }
  if (!md->has_value()) log::Debug("deepseek: skipping empty session", {{"path", item.path}});
  return std::move(*md);
}

core::Result<kit::StoreListing> Provider::ListStore() {
  auto files = ListSessionFiles();
  if (!files) {
    // A store that does not exist counts as an empty listing; other errors go to the caller.
    if (kit::IsNotExist(files.error())) return kit::StoreListing{};
    return files.error();
  }
  kit::StoreListing listing;
  for (auto& f : *files) listing.items.push_back({.path = std::move(f.path)});
  return listing;
}

std::optional<spi::GlobalSessionRef> Provider::ItemRef(const kit::StoreListing&, const kit::StoreItem& item) {
  auto md = ExtractSessionMetadata(item.path);
  if (!md) {
    log::Debug("reindex: failed to extract deepseek session metadata", {{"path", item.path}, {"error", md.error()}});
    return std::nullopt;
  }
  if (!md->has_value()) return std::nullopt;
  // The double dereference goes through the Result and then the optional, so both checks above
  // must come first. The workspace is read from the file separately.
  return spi::MakeGlobalSessionRef(std::move(**md), item.path, ExtractWorkspaceFast(item.path));
}

}  // namespace vellumark::providers::deepseektui
