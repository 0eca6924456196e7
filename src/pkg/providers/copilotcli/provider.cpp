#include "pkg/providers/copilotcli/provider.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/providers/copilotcli/builder.h"
#include "pkg/providers/copilotcli/store.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/spi/scan.h"

namespace vellumark::providers::copilotcli {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

core::Result<std::string> CanonicalProjectPath(const std::string& project_path) {
  std::string path = project_path;
  if (kit::TrimUnicodeSpace(path).empty()) {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) {
      return core::Error::New(std::string("failed to get current working directory: getwd: ") +
                              std::strerror(errno));
    }
    path = buf;
  }
  auto canonical = kit::GetCanonicalPath(path);
  if (!canonical) {
    return canonical.error().WrapAs(
        fmt::format("failed to resolve project path {}: {}", path, canonical.error().Text()));
  }
  return *canonical;
}

namespace {

struct projectSession {
  sessionFile File;
  sessionHeader Header;
};

core::Result<std::vector<projectSession>> ProjectSessions(const std::string& project_path) {
  auto project = CanonicalProjectPath(project_path);
  if (!project) return project.error();
  auto files = ListSessionFiles();
  if (!files) return files.error();
  std::vector<projectSession> out;
  for (sessionFile& f : *files) {
    auto header = ReadSessionHeader(f.Path, false);
    if (!header) {
      log::Debug("Skipping unreadable Copilot CLI session", {{"path", f.Path}, {"error", header.error()}});
      continue;
    }
    if (BelongsToProject(*header, *project)) out.push_back({std::move(f), std::move(*header)});
  }
  return out;
}

}  // namespace

core::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(const std::string& project_path,
                                                                                 bool debug_raw,
                                                                                 spi::ProgressCallback progress) {
  auto sessions = ProjectSessions(project_path);
  if (!sessions) return sessions.error();
  std::vector<spi::AgentChatSession> out;
  const int total = static_cast<int>(sessions->size());
  int done = 0;
  for (const projectSession& s : *sessions) {
    auto converted = ConvertSession(s.File, s.Header, project_path, debug_raw, false);
    if (!converted) {
      log::Warn("GetAgentChatSessions: Failed to read Copilot CLI session, skipping",
                {{"sessionId", s.File.SessionID}, {"error", converted.error()}});
    } else if (*converted) {
      out.push_back(std::move(**converted));
    }
    ++done;
    if (progress) progress(done, total);
  }
  return out;
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  if (!IsValidSessionID(session_id)) return spi::SessionPtr();
  auto project = CanonicalProjectPath(project_path);
  if (!project) return project.error();
  auto root = SessionsRoot();
  if (!root) return root.error();
  auto file = StatSessionFile(*root + "/" + session_id + "/" + kEventsFile);
  if (!file) return file.error();
  if (!*file) return spi::SessionPtr();
  auto header = ReadSessionHeader((*file)->Path, false);
  if (!header) return header.error();
  if (!BelongsToProject(*header, *project)) {
    log::Debug("GetAgentChatSession: Session was not started in this project",
               {{"sessionId", session_id}, {"cwd", header->Cwd}, {"projectPath", *project}});
    return spi::SessionPtr();
  }
  auto converted = ConvertSession(**file, *header, *project, debug_raw, false);
  if (!converted) return converted.error();
  if (!*converted) return spi::SessionPtr();
  return spi::SessionPtr(std::make_shared<const spi::AgentChatSession>(std::move(**converted)));
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSessionByPath(const std::string& native_path,
                                                                  const std::string& project_path, bool debug_raw) {
  auto file = StatSessionFile(native_path);
  if (!file) return file.error();
  if (!*file) return spi::SessionPtr();
  auto header = ReadSessionHeader((*file)->Path, false);
  if (!header) return header.error();
  auto converted = ConvertSession(**file, *header, project_path, debug_raw, false);
  if (!converted) return converted.error();
  if (!*converted) return spi::SessionPtr();
  return spi::SessionPtr(std::make_shared<const spi::AgentChatSession>(std::move(**converted)));
}

bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  auto listed = ListAgentChatSessions(project_path);
  if (!listed) {
    log::Warn("DetectAgent: Failed to read Copilot CLI sessions",
              {{"projectPath", project_path}, {"error", listed.error()}});
    if (verbose) log::UserWarn("Could not read Copilot CLI sessions: {}\n", listed.error().Text());
    return false;
  }
  if (!listed->empty()) return true;
  if (verbose) {
    log::UserWarn("No Copilot CLI sessions were found for this directory.\n");
    if (auto root = SessionsRoot()) {
      log::UserMessage("Copilot CLI stores sessions in {} and records the directory each one starts in.\n", *root);
    } else {
      log::Warn("DetectAgent: Failed to resolve the Copilot CLI session store", {{"error", root.error()}});
    }
    log::UserMessage("Start `copilot` from this directory, then run this command again.\n");
  }
  return false;
}

core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  auto sessions = ProjectSessions(project_path);
  if (!sessions) return sessions.error();
  std::vector<spi::SessionMetadata> out;
  for (const projectSession& s : *sessions) {
    auto summary = ReadSessionSummary(s.File.Path);
    if (!summary) {
      log::Debug("ListAgentChatSessions: Skipping unreadable session",
                 {{"path", s.File.Path}, {"error", summary.error()}});
      continue;
    }
    if (auto m = summary->metadata(s.File.SessionID)) out.push_back(std::move(*m));
  }
  return out;
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  return ListAllAgentChatSessionsProgress(nullptr);
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessionsProgress(
    spi::ScanReporter* reporter) {
  auto root = SessionsRoot();
  if (!root) return root.error();
  if (::access(root->c_str(), F_OK) != 0 && errno == ENOENT) return std::vector<spi::GlobalSessionRef>();
  const std::string store = *root;
  return spi::ScanSessionsInParallel(
      store, kAgentName, reporter,
      [store](const std::string& path) -> core::Result<std::optional<spi::GlobalSessionRef>> {
        // Only <root>/<session>/events.jsonl is a session; logs nested
        // deeper belong to something else.
        if (kit::BaseName(path) != kEventsFile || kit::DirName(kit::DirName(path)) != store) {
          return std::optional<spi::GlobalSessionRef>();
        }
        auto summary = ReadSessionSummary(path);
        if (!summary) {
          if (summary.error().Is(ErrNotCopilotTranscript())) return std::optional<spi::GlobalSessionRef>();
          return summary.error();
        }
        const std::string id = kit::BaseName(kit::DirName(path));
        auto m = summary->metadata(id);
        if (!m) return std::optional<spi::GlobalSessionRef>();
        spi::GlobalSessionRef ref;
        ref.SessionID = id;
        ref.CreatedAt = m->CreatedAt;
        ref.Slug = m->Slug;
        ref.Name = m->Name;
        ref.NativePath = path;
        ref.OriginCwd = summary->Header.Cwd;
        return std::optional<spi::GlobalSessionRef>(std::move(ref));
      });
}

}  // namespace vellumark::providers::copilotcli
