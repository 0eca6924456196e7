#include "pkg/providers/antigravitycli/provider.h"

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/paths.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::antigravitycli {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

std::optional<spi::AgentChatSession> ConvertConversation(const std::string& conversation_id,
                                                         const std::string& transcript_path,
                                                         const std::string& project_path,
                                                         const WorkspaceIndexes& indexes, bool debug_raw,
                                                         bool raw_data) {
  auto s =
      ParseTranscript(conversation_id, transcript_path, indexes.History(), indexes.Workspaces(), raw_data, debug_raw);
  if (!s) {
    log::Debug("antigravity: skipping session", {{"conversationId", conversation_id}, {"error", s.error()}});
    return std::nullopt;
  }
  if (!SessionMatchesProject(*s, project_path)) return std::nullopt;
  return ConvertToAgentSession(std::move(*s), project_path, debug_raw);
}

core::Result<bool> Provider::DetectSessions(const std::string& project_path) {
  auto convs = ListConversationFiles();
  if (!convs) return convs.error();
  if (convs->empty()) return false;
  if (core::TrimSpace(project_path).empty()) return true;
  WorkspaceIndexes idx = LoadWorkspaceIndexes();
  for (const auto& c : *convs) {
    std::string ws = ResolveSessionWorkspace(c.conversation_id, idx.History(), idx.Workspaces());
    if (!ws.empty() && WorkspacesOverlap(ws, project_path)) return true;
  }
  for (const auto& c : *convs) {
    auto s = ParseTranscript(c.conversation_id, c.path, idx.History(), idx.Workspaces(), false);
    if (s && SessionMatchesProject(*s, project_path)) return true;
  }
  return false;
}

void Provider::DetectionHelp(const std::string&) {
  log::UserMessage("No Antigravity CLI sessions found under ~/.gemini/antigravity-cli/brain yet.\n");
  log::UserMessage(
      "Run the Antigravity CLI (`agy`) inside this project to create a session, then rerun `vellumark sync "
      "antigravity`.\n");
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto path = ResolveTranscriptPath(session_id);
  if (!path) return path.error();
  if (path->empty()) return spi::SessionPtr();
  WorkspaceIndexes idx = LoadWorkspaceIndexes();
  auto s = ParseTranscript(session_id, *path, idx.History(), idx.Workspaces(), true, debug_raw);
  if (!s) return s.error();
  if (!core::TrimSpace(project_path).empty() && SessionWorkspaceKnown(*s) && !SessionMatchesProject(*s, project_path)) {
    return spi::SessionPtr();
  }
  return spi::ShareSession(ConvertToAgentSession(std::move(*s), project_path, debug_raw));
}

namespace {

// What every read of a listing shares: the workspace indexes, and the
// titles for listing rows.
struct Indexes {
  WorkspaceIndexes workspaces;
  std::optional<SummaryIndex> summaries;
};

core::Result<kit::StoreListing> ListConversations(const std::string& project_path, bool titles) {
  auto convs = ListConversationFiles();
  if (!convs) return convs.error();
  auto idx = std::make_shared<Indexes>();
  idx->workspaces = LoadWorkspaceIndexes();
  if (titles) idx->summaries = LoadSummaries();
  kit::StoreListing listing{.project = project_path, .shared = idx};
  for (auto& c : *convs) listing.items.push_back({.path = std::move(c.path), .id = std::move(c.conversation_id)});
  return listing;
}

}  // namespace

core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse use) {
  return ListConversations(project_path, use == kit::StoreUse::kList);
}

kit::ItemRead Provider::ReadItem(const kit::StoreListing&listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  return {ConvertConversation(item.id, item.path, listing.project, listing.Shared<Indexes>().workspaces,
                              options.debug_raw, options.raw_data)};
}

kit::ItemProbe Provider::ProbeItem(const kit::StoreListing& listing, kit::StoreItem& item) {
  const WorkspaceIndexes& idx = listing.Shared<Indexes>().workspaces;
  auto s = ParseTranscript(item.id, item.path, idx.History(), idx.Workspaces(), false);
  if (!s) {
    log::Debug("antigravity: skipping session", {{"conversationId", item.id}, {"error", s.error()}});
    return kit::ItemProbe::kNone;
  }
  return SessionMatchesProject(*s, listing.project) && HasExchanges(*s) ? kit::ItemProbe::kSession
                                                                         : kit::ItemProbe::kNone;
}

std::optional<spi::SessionMetadata> Provider::ItemMetadata(const kit::StoreListing& listing,
                                                           kit::StoreItem& item) {
  const Indexes& idx = listing.Shared<Indexes>();
  auto s = ParseTranscript(item.id, item.path, idx.workspaces.History(), idx.workspaces.Workspaces(), false);
  if (!s) {
    log::Debug("antigravity: failed to parse session", {{"conversationId", item.id}, {"error", s.error()}});
    return std::nullopt;
  }
  if (!SessionMatchesProject(*s, listing.project)) return std::nullopt;
  auto md = SessionMetadataOf(*s, idx.workspaces.History(), idx.summaries ? &*idx.summaries : nullptr);
  if (!md) log::Debug("antigravity: skipping session with no user prompt", {{"conversationId", item.id}});
  return md;
}

core::Result<kit::StoreListing> Provider::ListStore() { return ListConversations("", true); }

std::optional<spi::GlobalSessionRef> Provider::ItemRef(const kit::StoreListing& listing, const kit::StoreItem& item) {
  const Indexes& idx = listing.Shared<Indexes>();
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
    if (!core::TrimSpace(r.OriginCwd).empty() || r.NativePath.empty()) continue;
    auto s = ParseTranscript(r.SessionID, r.NativePath, nullptr, nullptr, false);
    if (!s) continue;
    std::vector<std::string> paths = CollectToolPaths(s->steps);
    if (paths.empty()) continue;
    for (auto& p : paths) p = kit::CanonicalizePathOrClean(p);
    if (roots.empty()) {
      for (const std::string& c : candidates) roots.push_back(kit::CanonicalizePathOrClean(c));
    }
    size_t best = candidates.size(), best_hits = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      size_t hits = 0;
      for (const auto& p : paths) hits += CanonicalPathWithin(p, roots[i]) ? 1 : 0;
      if (hits == 0) continue;
      if (best == candidates.size() || hits > best_hits ||
          (hits == best_hits && roots[i].size() > roots[best].size())) {
        best = i;
        best_hits = hits;
      }
    }
    if (best < candidates.size()) r.OriginCwd = candidates[best];
  }
}

}  // namespace vellumark::providers::antigravitycli
