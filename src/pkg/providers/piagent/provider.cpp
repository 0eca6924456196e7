/*
 * Reads the sessions of one project by three routes: by ID, by path, and through a listing whose
 * items are handed one at a time to ReadItem. All of them parse with ReadEntries and build the
 * result with AgentSession. The by-ID and by-path reads return a parse error to the caller, while
 * ReadItem logs it and gives up only that item. ReadItem relies on the candidates and layout that
 * ListProject stores in the listing's shared part, which a kList listing does not carry.
 */
#include "pkg/providers/piagent/provider.h"

#include "pkg/log/log.h"
#include "pkg/providers/piagent/transcript.h"
#include "pkg/providers/piagent/store.h"

namespace vellumark::providers::piagent {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

core::Result<spi::AgentChatSession> ParseToAgentSession(const std::string& path, const std::string& workspace_fallback,
                                                        bool debug_raw) {
  auto snap = ReadEntries(path);
  if (!snap) return snap.error();
  return AgentSession(std::move(*snap), path, workspace_fallback, debug_raw);
}

core::Result<bool> Provider::DetectSessions(const std::string& project_path) {
  auto files = SessionFilesInProject(project_path);
  if (!files) return files.error();
  return !files->empty();
}

void Provider::DetectionFailed(const std::string&, const core::Error& err, bool) {
  log::Debug("pi: DetectAgent error", {{"error", err}});
}

void Provider::DetectionHelp(const std::string& project_path) {
  log::UserMessage("No pi sessions found for this project yet.\n");
  if (auto dir = ProjectSessionDir(project_path)) log::UserMessage("Expected session directory: {}\n", *dir);
  log::UserMessage("Run pi inside this project to create a session, then rerun `vellumark sync pi`.\n");
}

// A null pointer without an error means no header carried the ID. If two files carry it, the first
// in SessionFilesInProject order wins, and a failure to parse that one is returned rather than
// trying the next.
core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto files = SessionFilesInProject(project_path);
  if (!files) return files.error();
  for (const auto& f : *files) {
    auto h = ReadHeader(f);
    // The project's files can include some without a usable header, so a failed probe and an
    // absent header are both passed over like a different ID.
    if (!h || !h->has_value() || (*h)->id != session_id) continue;
    auto cands = ProjectCandidates(project_path);
    if (!cands) return cands.error();
    auto s = ParseToAgentSession(f, cands->front(), debug_raw);
    if (!s) return s.error();
    return spi::SessionPtr(std::make_shared<spi::AgentChatSession>(std::move(*s)));
  }
  return spi::SessionPtr();
}

core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse use) {
  kit::StoreListing listing{.project = project_path};
  if (use == kit::StoreUse::kList) {
    auto files = SessionFilesInProject(project_path);
    if (!files) return files.error();
    for (auto& f : *files) listing.items.push_back({.path = std::move(f)});
    return listing;
  }
  auto c = ProjectSessionCandidates(project_path);
  if (!c) return c.error();
  // Files recorded for another project are left out before the full read.
  for (auto& f : c->files) {
    auto h = ReadHeader(f);
    // A failed probe, a missing header or an empty cwd keeps the file listed; ReadItem decides
    // after the full read. With candidates /real and /link, a header naming /elsewhere is dropped
    // here.
    if (h && h->has_value() && !(*h)->cwd.empty()) {
      bool match = false;
      for (const auto& cand : c->candidates) match = match || (*h)->cwd == cand;
      if (!match) continue;
    }
    listing.items.push_back({.path = std::move(f)});
  }
  // This move must follow the loop, which still reads the candidates. The paths in files were
  // moved into the items, so users of the shared value may rely on candidates and flat only.
  listing.shared = std::make_shared<const SessionCandidates>(std::move(*c));
  return listing;
}

kit::ItemRead Provider::ReadItem(const kit::StoreListing&listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  const auto& c = listing.Shared<SessionCandidates>();
  const std::string& f = item.path;
  auto snap = ReadEntries(f);
  if (!snap) {
    log::Warn("pi: skipping session", {{"file", f}, {"error", snap.error()}});
    return {.failed = true};
  }
  // Membership is tested again on the header just read, since the file can change after the probe.
  // A mismatch gives an empty read that is not marked failed, unlike a parse error.
  if (!HeaderBelongsToProject(f, snap->header ? &*snap->header : nullptr, c.candidates, c.flat)) {
    log::Warn("pi: skipping session with unassigned or changed project", {{"file", f}});
    return {};
  }
  auto s = AgentSession(std::move(*snap), f, c.candidates.front(), options.debug_raw);
  if (!s) {
    log::Warn("pi: skipping session", {{"file", f}, {"error", s.error()}});
    return {.failed = true};
  }
  return {std::move(*s)};
}

// Membership is not tested here: project_path serves only as the workspace fallback, exactly as
// passed in.
core::Result<spi::SessionPtr> Provider::GetAgentChatSessionByPath(const std::string& native_path,
                                                                  const std::string& project_path, bool debug_raw) {
  auto s = ParseToAgentSession(native_path, project_path, debug_raw);
  if (!s) return s.error();
  return spi::SessionPtr(std::make_shared<spi::AgentChatSession>(std::move(*s)));
}

}  // namespace vellumark::providers::piagent
