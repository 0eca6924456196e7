// Listing rows and machine-wide references, from a light parse of each
// transcript (no raw data); and the origin-directory recovery the index
// uses.
#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/providers/antigravitycli/store.h"
#include "pkg/kit/paths.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::antigravitycli {

// Another project's conversation is dropped without a log line, while a parse failure or a missing
// user prompt is logged. Each case gives nullopt, so one bad transcript costs only its own row.
std::optional<spi::SessionMetadata> Provider::ItemMetadata(const kit::StoreListing& listing,
                                                           kit::StoreItem& item) {
  const ListingIndexes& idx = listing.Shared<ListingIndexes>();
  auto s = ParseTranscript(item.id, item.path, idx.workspaces.History(), idx.workspaces.Workspaces(), false);
  if (!s) {
    log::Debug("antigravity: failed to parse session", {{"conversationId", item.id}, {"error", s.error()}});
    return std::nullopt;
  }
  if (!SessionMatchesProject(*s, listing.project)) return std::nullopt;
  // The summaries are optional: ListConversations loads them only when titles are wanted, and a
  // null pointer stands for their absence.
  auto md = SessionMetadataOf(*s, idx.workspaces.History(), idx.summaries ? &*idx.summaries : nullptr);
  if (!md) log::Debug("antigravity: skipping session with no user prompt", {{"conversationId", item.id}});
  return md;
}

// Unlike ItemMetadata there is no project check, because ListStore builds its listing with an
// empty project and wants every workspace.
std::optional<spi::GlobalSessionRef> Provider::ItemRef(const kit::StoreListing& listing, const kit::StoreItem& item) {
  const ListingIndexes& idx = listing.Shared<ListingIndexes>();
  auto s = ParseTranscript(item.id, item.path, idx.workspaces.History(), idx.workspaces.Workspaces(), false);
  if (!s) {
    log::Debug("antigravity: skipping session during global enumeration",
               {{"conversationId", item.id}, {"error", s.error()}});
    return std::nullopt;
  }
  auto md = SessionMetadataOf(*s, idx.workspaces.History(), idx.summaries ? &*idx.summaries : nullptr);
  if (!md) return std::nullopt;
  return spi::MakeGlobalSessionRef(std::move(*md), item.path, s->workspace);
}

void RecoverOriginCwds(std::vector<spi::GlobalSessionRef>& refs, const std::vector<std::string>& candidates) {
  // Every path is made canonical once (that walks its directories), not
  // once per comparison.
  std::vector<std::string> roots;
  for (spi::GlobalSessionRef& r : refs) {
    // A directory that is already known is left alone, and without a transcript path there is
    // nothing to parse.
    if (!core::TrimSpace(r.OriginCwd).empty() || r.NativePath.empty()) continue;
    // No indexes are passed, since only the paths named by the tool calls are used here.
    auto s = ParseTranscript(r.SessionID, r.NativePath, nullptr, nullptr, false);
    if (!s) continue;
    std::vector<std::string> paths = CollectToolPaths(s->steps);
    if (paths.empty()) continue;
    for (auto& p : paths) p = kit::CanonicalizePathOrClean(p);
    // Filled on the first reference that needs it and kept for the rest. roots[i] is the canonical
    // form of candidates[i], so both must keep the same order.
    if (roots.empty()) {
      for (const std::string& c : candidates) roots.push_back(kit::CanonicalizePathOrClean(c));
    }
    // candidates.size() stands for "no match yet".
    size_t best = candidates.size(), best_hits = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      size_t hits = 0;
      for (const auto& p : paths) hits += CanonicalPathWithin(p, roots[i]) ? 1 : 0;
      if (hits == 0) continue;
      // For /w/lib/sub/x.go, the roots /w/lib and /w/lib/sub score one hit each, and the longer
      // root wins. With equal hits and equal length the earlier candidate stays.
      if (best == candidates.size() || hits > best_hits ||
          (hits == best_hits && roots[i].size() > roots[best].size())) {
        best = i;
        best_hits = hits;
      }
    }
    // The candidate is stored as the caller spelled it, not in its canonical form.
    if (best < candidates.size()) r.OriginCwd = candidates[best];
  }
}

}  // namespace vellumark::providers::antigravitycli
