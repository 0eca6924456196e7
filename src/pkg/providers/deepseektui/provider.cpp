#include "pkg/providers/deepseektui/provider.h"

#include <atomic>
#include <optional>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/jobs.h"

namespace vellumark::providers::deepseektui {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

core::Result<std::vector<SessionFile>> ProjectSessionFiles(const std::string& project_path) {
  auto files = ListSessionFiles();
  if (!files) return files.error();
  if (core::TrimSpace(project_path).empty()) return files;
  std::vector<SessionFile> out;
  ProjectMatcher matcher(project_path);
  for (auto& f : *files) {
    if (matcher.Matches(f.path)) out.push_back(std::move(f));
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
    ProjectMatcher matcher(project_path);
    for (const auto& f : *files) {
      if (matcher.Matches(f.path)) return true;
    }
  }
  if (verbose) {
    log::UserMessage("No DeepSeek TUI sessions found under ~/.deepseek/sessions yet.\n");
    log::UserMessage("Run DeepSeek TUI inside this project to create a session, then rerun `vellumark sync deepseek`.\n");
  }
  return false;
}

namespace {

// Counts the files of one read that could not be decoded and says so once,
// when the read is over.
struct SkipTally {
  std::atomic<int> skipped{0};
  ~SkipTally() {
    if (int n = skipped.load()) log::Info("deepseek: unreadable sessions skipped", {{"count", n}});
  }
};

std::optional<spi::AgentChatSession> BuildSession(const std::string& path, const std::string& project_path,
                                                  bool debug_raw, bool raw_data, SkipTally* tally) {
  auto s = ParseSessionFile(path, raw_data || debug_raw);
  if (!s) {
    if (tally) tally->skipped.fetch_add(1);
    log::Debug("deepseek: skipping session", {{"path", path}, {"error", s.error()}});
    return std::nullopt;
  }
  auto a = ConvertToAgentSession(std::move(*s), project_path, debug_raw);
  if (a && !raw_data) a->RawData.clear();
  return a;
}

}  // namespace

core::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(const std::string& project_path,
                                                                                 bool debug_raw,
                                                                                 spi::ProgressCallback progress) {
  auto files = ProjectSessionFiles(project_path);
  if (!files) return files.error();
  std::vector<spi::AgentChatSession> out;
  const int total = static_cast<int>(files->size());
  SkipTally tally;
  for (int i = 0; i < total; ++i) {
    if (auto a = BuildSession((*files)[i].path, project_path, debug_raw, true, &tally)) out.push_back(std::move(*a));
    if (progress) progress(i + 1, total);
  }
  return out;
}

core::Result<std::vector<spi::SessionJob>> Provider::ListAgentChatSessionJobs(const std::string& project_path,
                                                                               const spi::SessionJobOptions& options,
                                                                               spi::ProgressCallback progress) {
  if (options.DebugRaw) return kit::DebugRawJobs(*this, project_path, std::move(progress));
  auto files = ProjectSessionFiles(project_path);
  if (!files) return files.error();
  SkipTally tally;
  auto gives_session = [&](size_t i) {
    auto s = ParseSessionFile((*files)[i].path, false);
    if (!s) {
      tally.skipped.fetch_add(1);
      log::Debug("deepseek: skipping session", {{"path", (*files)[i].path}, {"error", s.error()}});
      return false;
    }
    return HasExchanges(*s);
  };
  auto make = [&](size_t i) {
    SessionFile& f = (*files)[i];
    spi::SessionJob job;
    // The file is named by its session's ID.
    job.SessionID = f.file_name.substr(0, f.file_name.size() - 5);
    job.Weight = f.size;
    job.Build = [path = std::move(f.path), project_path, raw = options.RawData]() {
      // Its file was counted by the listing already.
      return BuildSession(path, project_path, false, raw, nullptr);
    };
    return job;
  };
  return kit::JobsOfCheckedItems(files->size(), gives_session, make, progress);
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto path = FindSessionFileByID(session_id);
  if (!path) return path.error();
  if (path->empty()) return spi::SessionPtr();
  if (!core::TrimSpace(project_path).empty() && !SessionMentionsProject(*path, project_path)) {
    return spi::SessionPtr();
  }
  // A read pass (reindex) reads session data only.
  auto s = ParseSessionFile(*path, debug_raw || spi::CurrentReadPass() == nullptr);
  if (!s) return s.error();
  auto a = ConvertToAgentSession(std::move(*s), project_path, debug_raw);
  if (!a) return spi::SessionPtr();
  return spi::SessionPtr(std::make_shared<spi::AgentChatSession>(std::move(*a)));
}

}  // namespace vellumark::providers::deepseektui
