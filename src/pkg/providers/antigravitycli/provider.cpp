/*
 * Finds conversation transcripts and turns them into sessions, for one project, for the whole
 * store or for a single ID. ListConversations pairs the transcript files with one set of workspace
 * indexes, and ReadItem and ProbeItem take those indexes back out of the listing, so they need a
 * listing built there. Detection and the read by ID load the indexes themselves. A transcript that
 * fails to parse is skipped, except in the read by ID, which returns the error.
 */
#include "pkg/providers/antigravitycli/provider.h"

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::antigravitycli {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

std::optional<spi::AgentChatSession> ConvertConversation(const std::string& conversation_id,
                                                         const std::string& transcript_path,
                                                         const std::string& project_path,
                                                         const WorkspaceIndexes& indexes, bool debug_raw,
                                                         bool raw_data) {
  // ParseTranscript takes raw_data before debug_raw, the reverse of this function's own order.
  // Both are bools, so a swap would compile silently.
  auto s =
      ParseTranscript(conversation_id, transcript_path, indexes.History(), indexes.Workspaces(), raw_data, debug_raw);
  if (!s) {
    log::Debug("antigravity: skipping session", {{"conversationId", conversation_id}, {"error", s.error()}});
    return std::nullopt;
  }
  if (!SessionMatchesProject(*s, project_path)) return std::nullopt;
  return ConvertToAgentSession(std::move(*s), project_path, debug_raw);
}

// Works from cheap to costly: a blank project is satisfied by any conversation, then the indexes
// are asked for a workspace, and only if none overlaps are the transcripts parsed.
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
  // Second pass, for conversations that the indexes don't place in the project: the parsed session
  // itself may still match it.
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
  // An empty path is not an error: the caller gets a null session, as it does for a conversation
  // of another project.
  if (path->empty()) return spi::SessionPtr();
  WorkspaceIndexes idx = LoadWorkspaceIndexes();
  auto s = ParseTranscript(session_id, *path, idx.History(), idx.Workspaces(), true, debug_raw);
  if (!s) return s.error();
  // Only a session whose workspace is known can be refused. One without a workspace was asked for
  // by ID and is returned even when nothing ties it to the project.
  if (!core::TrimSpace(project_path).empty() && SessionWorkspaceKnown(*s) && !SessionMatchesProject(*s, project_path)) {
    return spi::SessionPtr();
  }
  return spi::ShareSession(ConvertToAgentSession(std::move(*s), project_path, debug_raw));
}

namespace {

// The indexes are read once here and shared by every item, instead of once per transcript. Without
// titles the summary database is not opened.
core::Result<kit::StoreListing> ListConversations(const std::string& project_path, bool titles) {
  auto convs = ListConversationFiles();
  if (!convs) return convs.error();
  auto idx = std::make_shared<ListingIndexes>();
  idx->workspaces = LoadWorkspaceIndexes();
  if (titles) idx->summaries = LoadSummaries();
  kit::StoreListing listing{.project = project_path, .shared = idx};
  for (auto& c : *convs) listing.items.push_back({.path = std::move(c.path), .id = std::move(c.conversation_id)});
  return listing;
}

}  // namespace

core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse use) {
  // Titles matter only to a listing, so other uses skip the summaries.
  return ListConversations(project_path, use == kit::StoreUse::kList);
}

kit::ItemRead Provider::ReadItem(const kit::StoreListing&listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  return {ConvertConversation(item.id, item.path, listing.project, listing.Shared<ListingIndexes>().workspaces,
                              options.debug_raw, options.raw_data)};
}

kit::ItemProbe Provider::ProbeItem(const kit::StoreListing& listing, kit::StoreItem& item) {
  const WorkspaceIndexes& idx = listing.Shared<ListingIndexes>().workspaces;
  auto s = ParseTranscript(item.id, item.path, idx.History(), idx.Workspaces(), false);
  if (!s) {
    log::Debug("antigravity: skipping session", {{"conversationId", item.id}, {"error", s.error()}});
    return kit::ItemProbe::kNone;
  }
  // Belonging to the project is not enough: a conversation that would give no exchanges is
  // reported as none, so no job is made for it.
  return SessionMatchesProject(*s, listing.project) && HasExchanges(*s) ? kit::ItemProbe::kSession
                                                                         : kit::ItemProbe::kNone;
}

// The empty project means the whole store. ItemRef relies on the titles loaded here.
core::Result<kit::StoreListing> Provider::ListStore() { return ListConversations("", true); }

}  // namespace vellumark::providers::antigravitycli
