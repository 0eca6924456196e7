#include "pkg/providers/antigravitycli/provider.h"

#include <sys/stat.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/jobs.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::antigravitycli {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

std::optional<spi::AgentChatSession> ConvertConversation(const std::string& conversation_id,
                                                         const std::string& transcript_path,
                                                         const std::string& project_path,
                                                         const WorkspaceIndexes& indexes, bool debug_raw) {
  auto s = ParseTranscript(conversation_id, transcript_path, indexes.History(), indexes.Workspaces(), true, debug_raw);
  if (!s) {
    log::Debug("antigravity: skipping session", {{"conversationId", conversation_id}, {"error", s.error()}});
    return std::nullopt;
  }
  if (!SessionMatchesProject(*s, project_path)) return std::nullopt;
  return ConvertToAgentSession(std::move(*s), project_path, debug_raw);
}

namespace {

void PrintDetectionHelp() {
  log::UserMessage("No Antigravity CLI sessions found under ~/.gemini/antigravity-cli/brain yet.\n");
  log::UserMessage(
      "Run the Antigravity CLI (`agy`) inside this project to create a session, then rerun `vellumark sync "
      "antigravity`.\n");
}

}  // namespace

bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  auto convs = ListConversationFiles();
  if (!convs) {
    if (verbose) log::UserWarn("Antigravity CLI detection failed: {}\n", convs.error().Text());
    return false;
  }
  if (!convs->empty()) {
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
  }
  if (verbose) PrintDetectionHelp();
  return false;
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
  auto a = ConvertToAgentSession(std::move(*s), project_path, debug_raw);
  if (!a) return spi::SessionPtr();
  return spi::SessionPtr(std::make_shared<spi::AgentChatSession>(std::move(*a)));
}

core::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(const std::string& project_path,
                                                                                 bool debug_raw,
                                                                                 spi::ProgressCallback progress) {
  auto convs = ListConversationFiles();
  if (!convs) return convs.error();
  WorkspaceIndexes idx = LoadWorkspaceIndexes();
  std::vector<spi::AgentChatSession> out;
  const int total = static_cast<int>(convs->size());
  for (int i = 0; i < total; ++i) {
    const auto& c = (*convs)[i];
    if (auto a = ConvertConversation(c.conversation_id, c.path, project_path, idx, debug_raw)) {
      out.push_back(std::move(*a));
    }
    if (progress) progress(i + 1, total);
  }
  return out;
}

core::Result<std::vector<spi::SessionJob>> Provider::ListAgentChatSessionJobs(const std::string& project_path,
                                                                               const spi::SessionJobOptions& options,
                                                                               spi::ProgressCallback progress) {
  if (options.DebugRaw) return kit::DebugRawJobs(*this, project_path, std::move(progress));
  auto convs = ListConversationFiles();
  if (!convs) return convs.error();
  auto idx = std::make_shared<const WorkspaceIndexes>(LoadWorkspaceIndexes());
  auto gives_session = [&](size_t i) {
    const auto& c = (*convs)[i];
    auto s = ParseTranscript(c.conversation_id, c.path, idx->History(), idx->Workspaces(), false);
    if (!s) {
      log::Debug("antigravity: skipping session", {{"conversationId", c.conversation_id}, {"error", s.error()}});
      return false;
    }
    return SessionMatchesProject(*s, project_path) && HasExchanges(*s);
  };
  auto make = [&](size_t i) {
    const auto& c = (*convs)[i];
    spi::SessionJob job;
    job.SessionID = c.conversation_id;
    struct stat st;
    job.Weight = ::stat(c.path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    job.Build = [id = c.conversation_id, path = c.path, project_path, idx, raw = options.RawData]() {
      auto s = ParseTranscript(id, path, idx->History(), idx->Workspaces(), raw);
      if (!s) {
        log::Debug("antigravity: skipping session", {{"conversationId", id}, {"error", s.error()}});
        return std::optional<spi::AgentChatSession>();
      }
      if (!SessionMatchesProject(*s, project_path)) return std::optional<spi::AgentChatSession>();
      return ConvertToAgentSession(std::move(*s), project_path, false);
    };
    return job;
  };
  return kit::JobsOfCheckedItems(convs->size(), gives_session, make, progress);
}

core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  auto convs = ListConversationFiles();
  if (!convs) return convs.error();
  WorkspaceIndexes idx = LoadWorkspaceIndexes();
  auto summaries = LoadSummaries();
  std::vector<spi::SessionMetadata> out;
  for (const auto& c : *convs) {
    auto s = ParseTranscript(c.conversation_id, c.path, idx.History(), idx.Workspaces(), false);
    if (!s) {
      log::Debug("antigravity: failed to parse session", {{"conversationId", c.conversation_id}, {"error", s.error()}});
      continue;
    }
    if (!SessionMatchesProject(*s, project_path)) continue;
    auto md = SessionMetadataOf(*s, idx.History(), summaries ? &*summaries : nullptr);
    if (!md) {
      log::Debug("antigravity: skipping session with no user prompt", {{"conversationId", c.conversation_id}});
      continue;
    }
    out.push_back(std::move(*md));
  }
  return out;
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  auto convs = ListConversationFiles();
  if (!convs) return convs.error();
  WorkspaceIndexes idx = LoadWorkspaceIndexes();
  auto summaries = LoadSummaries();
  std::vector<spi::GlobalSessionRef> out;
  for (const auto& c : *convs) {
    auto s = ParseTranscript(c.conversation_id, c.path, idx.History(), idx.Workspaces(), false);
    if (!s) {
      log::Debug("antigravity: skipping session during global enumeration",
                 {{"conversationId", c.conversation_id}, {"error", s.error()}});
      continue;
    }
    auto md = SessionMetadataOf(*s, idx.History(), summaries ? &*summaries : nullptr);
    if (!md) continue;
    spi::GlobalSessionRef ref;
    ref.SessionID = md->SessionID;
    ref.CreatedAt = md->CreatedAt;
    ref.Slug = md->Slug;
    ref.Name = md->Name;
    ref.NativePath = c.path;
    ref.OriginCwd = s->workspace;
    out.push_back(std::move(ref));
  }
  return out;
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
