// Listing rows and machine-wide references: each file parsed, named by its
// title or first user block.
#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/droidcli/provider.h"
#include "pkg/providers/droidcli/store.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/slug.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::droidcli {

// A blank title counts as none, and blank user blocks are passed over: with title " " and user
// texts " " and "fix the build", the name comes from the last. With no such text the name is
// empty.
std::string GenerateDroidSessionName(const Session& session) {
  std::string title = core::TrimSpace(session.Title);
  if (!title.empty()) return kit::GenerateReadableName(title);
  for (const Block& b : session.Blocks) {
    if (b.Role != "user") continue;
    std::string text = core::TrimSpace(b.Text);
    if (!text.empty()) return kit::GenerateReadableName(text);
  }
  return {};
}

// A file that cannot be parsed or has no blocks is logged at debug level and answered with
// nullopt, not with an error.
std::optional<spi::SessionMetadata> Provider::ItemMetadata(const kit::StoreListing&, kit::StoreItem& item) {
  auto parsed = ParseFactorySession(item.path);
  if (!parsed) {
    log::Debug("Failed to extract session metadata", {{"path", item.path}, {"error", parsed.error()}});
    return std::nullopt;
  }
  if (parsed->Blocks.empty()) {
    log::Debug("Skipping empty session", {{"path", item.path}});
    return std::nullopt;
  }
  return spi::SessionMetadata{parsed->ID, parsed->CreatedAt, parsed->Slug, GenerateDroidSessionName(*parsed)};
}

// Collects paths only, for all projects; the contents are parsed later, when ItemMetadata or
// ItemRef gets an item.
core::Result<kit::StoreListing> Provider::ListStore() {
  auto files = ListSessionFiles();
  if (!files) return files.error();
  kit::StoreListing listing;
  for (SessionFile& f : *files) listing.items.push_back({.path = std::move(f.Path)});
  return listing;
}

// Parses the file afresh and, unlike ItemMetadata, also checks the ID before building anything
// from it.
std::optional<spi::GlobalSessionRef> Provider::ItemRef(const kit::StoreListing&, const kit::StoreItem& item) {
  auto parsed = ParseFactorySession(item.path);
  if (!parsed) {
    log::Debug("reindex: failed to parse droid session", {{"path", item.path}, {"error", parsed.error()}});
    return std::nullopt;
  }
  if (parsed->Blocks.empty()) return std::nullopt;
  // An ID from file contents names index rows and resume arguments.
  if (kit::ValidateSessionID(parsed->ID)) {
    log::Warn("droidcli: skipping session with an unsafe ID", {{"path", item.path}});
    return std::nullopt;
  }
  spi::SessionMetadata meta{parsed->ID, parsed->CreatedAt, parsed->Slug, GenerateDroidSessionName(*parsed)};
  // The workspace root comes from the session's contents, not from the directory the file lies in.
  return spi::MakeGlobalSessionRef(std::move(meta), item.path, core::TrimSpace(parsed->WorkspaceRoot));
}

}  // namespace vellumark::providers::droidcli
