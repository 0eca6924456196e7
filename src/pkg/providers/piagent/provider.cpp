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

bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  auto files = SessionFilesInProject(project_path);
  if (!files) {
    log::Debug("pi: DetectAgent error", {{"error", files.error()}});
    return false;
  }
  if (!files->empty()) return true;
  if (verbose) {
    log::UserMessage("No pi sessions found for this project yet.\n");
    if (auto dir = ProjectSessionDir(project_path)) log::UserMessage("Expected session directory: {}\n", *dir);
    log::UserMessage("Run pi inside this project to create a session, then rerun `vellumark sync pi`.\n");
  }
  return false;
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto files = SessionFilesInProject(project_path);
  if (!files) return files.error();
  for (const auto& f : *files) {
    auto h = ReadHeader(f);
    if (!h || !h->has_value() || (*h)->id != session_id) continue;
    auto cands = ProjectCandidates(project_path);
    if (!cands) return cands.error();
    auto s = ParseToAgentSession(f, cands->front(), debug_raw);
    if (!s) return s.error();
    return spi::SessionPtr(std::make_shared<spi::AgentChatSession>(std::move(*s)));
  }
  return spi::SessionPtr();
}

core::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(const std::string& project_path,
                                                                                 bool debug_raw,
                                                                                 spi::ProgressCallback progress) {
  auto c = ProjectSessionCandidates(project_path);
  if (!c) return c.error();
  // Files recorded for another project are left out before the full read.
  std::vector<std::string> selected;
  for (const auto& f : c->files) {
    auto h = ReadHeader(f);
    if (h && h->has_value() && !(*h)->cwd.empty()) {
      bool match = false;
      for (const auto& cand : c->candidates) match = match || (*h)->cwd == cand;
      if (!match) continue;
    }
    selected.push_back(f);
  }
  std::vector<spi::AgentChatSession> out;
  int skipped = 0;
  const int total = static_cast<int>(selected.size());
  for (int i = 0; i < total; ++i) {
    const std::string& f = selected[i];
    auto snap = ReadEntries(f);
    if (!snap) {
      ++skipped;
      log::Warn("pi: skipping session", {{"file", f}, {"error", snap.error()}});
    } else if (!HeaderBelongsToProject(f, snap->header ? &*snap->header : nullptr, c->candidates, c->flat)) {
      log::Warn("pi: skipping session with unassigned or changed project", {{"file", f}});
    } else if (auto s = AgentSession(std::move(*snap), f, c->candidates.front(), debug_raw); !s) {
      ++skipped;
      log::Warn("pi: skipping session", {{"file", f}, {"error", s.error()}});
    } else {
      out.push_back(std::move(*s));
    }
    if (progress) progress(i + 1, total);
  }
  if (skipped > 0) log::Info("pi: sessions skipped", {{"count", skipped}});
  return out;
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSessionByPath(const std::string& native_path,
                                                                  const std::string& project_path, bool debug_raw) {
  auto s = ParseToAgentSession(native_path, project_path, debug_raw);
  if (!s) return s.error();
  return spi::SessionPtr(std::make_shared<spi::AgentChatSession>(std::move(*s)));
}

}  // namespace vellumark::providers::piagent
