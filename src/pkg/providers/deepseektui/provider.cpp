#include "pkg/providers/deepseektui/provider.h"

#include "pkg/core/strings.h"
#include "pkg/log/log.h"

namespace vellumark::providers::deepseektui {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

core::Result<std::vector<SessionFile>> ProjectSessionFiles(const std::string& project_path) {
  auto files = ListSessionFiles();
  if (!files) return files.error();
  if (core::TrimSpace(project_path).empty()) return files;
  std::vector<SessionFile> out;
  for (auto& f : *files) {
    if (SessionMentionsProject(f.path, project_path)) out.push_back(std::move(f));
  }
  return out;
}

bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  auto files = ListSessionFiles();
  if (!files) {
    if (verbose) log::UserWarn("DeepSeek TUI detection failed: {}\n", files.error().Text());
    return false;
  }
  if (!files->empty()) {
    if (project_path.empty()) return true;
    for (const auto& f : *files) {
      if (SessionMentionsProject(f.path, project_path)) return true;
    }
  }
  if (verbose) {
    log::UserMessage("No DeepSeek TUI sessions found under ~/.deepseek/sessions yet.\n");
    log::UserMessage("Run DeepSeek TUI inside this project to create a session, then rerun `vellumark sync deepseek`.\n");
  }
  return false;
}

core::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(const std::string& project_path,
                                                                                 bool debug_raw,
                                                                                 spi::ProgressCallback progress) {
  auto files = ProjectSessionFiles(project_path);
  if (!files) return files.error();
  std::vector<spi::AgentChatSession> out;
  const int total = static_cast<int>(files->size());
  int skipped = 0;
  for (int i = 0; i < total; ++i) {
    const std::string& path = (*files)[i].path;
    auto s = ParseSessionFile(path, true);
    if (!s) {
      ++skipped;
      log::Debug("deepseek: skipping session", {{"path", path}, {"error", s.error()}});
    } else if (auto a = ConvertToAgentSession(std::move(*s), project_path, debug_raw)) {
      out.push_back(std::move(*a));
    }
    if (progress) progress(i + 1, total);
  }
  if (skipped > 0) log::Info("deepseek: unreadable sessions skipped", {{"count", skipped}});
  return out;
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto path = FindSessionFileByID(session_id);
  if (!path) return path.error();
  if (path->empty()) return spi::SessionPtr();
  if (!core::TrimSpace(project_path).empty() && !SessionMentionsProject(*path, project_path)) {
    return spi::SessionPtr();
  }
  auto s = ParseSessionFile(*path, true);
  if (!s) return s.error();
  auto a = ConvertToAgentSession(std::move(*s), project_path, debug_raw);
  if (!a) return spi::SessionPtr();
  return spi::SessionPtr(std::make_shared<spi::AgentChatSession>(std::move(*a)));
}

}  // namespace vellumark::providers::deepseektui
