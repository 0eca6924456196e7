#include "pkg/providers/droidcli/provider.h"

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/droidcli/builder.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::droidcli {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

namespace {

// The listed files of the project, newest first (all of them for a blank
// project path).
core::Result<std::vector<SessionFile>> ProjectFiles(const std::string& project_path) {
  auto files = ListSessionFiles();
  if (!files) return files.error();
  if (core::TrimSpace(project_path).empty()) return files;
  std::vector<SessionFile> kept;
  ProjectMembership member(project_path);
  for (SessionFile& f : *files) {
    if (member.Contains(f.Path)) kept.push_back(std::move(f));
  }
  return kept;
}

}  // namespace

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

bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  auto files = ListSessionFiles();
  if (!files) {
    if (verbose) log::UserWarn("Factory Droid detection failed: {}", files.error().Text());
    return false;
  }
  if (!files->empty() && project_path.empty()) return true;
  ProjectMembership member(project_path);
  for (const SessionFile& f : *files) {
    if (member.Contains(f.Path)) return true;
  }
  if (verbose) {
    log::UserMessage("No Factory Droid sessions found under ~/.factory/sessions yet.\n");
    log::UserMessage("Run the Factory CLI inside this project to create a JSONL session, then rerun `vellumark sync droid`.\n");
  }
  return false;
}

core::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(const std::string& project_path,
                                                                                 bool debug_raw,
                                                                                 spi::ProgressCallback progress) {
  auto files = ProjectFiles(project_path);
  if (!files) return files.error();
  std::vector<spi::AgentChatSession> sessions;
  const int total = static_cast<int>(files->size());
  int done = 0;
  for (const SessionFile& f : *files) {
    auto parsed = ParseFactorySession(f.Path);
    if (!parsed) {
      log::Debug("droidcli: skipping session", {{"path", f.Path}, {"error", parsed.error()}});
    } else if (auto s = ConvertToAgentSession(&*parsed, project_path, debug_raw)) {
      sessions.push_back(std::move(*s));
    }
    ++done;
    if (progress) progress(done, total);
  }
  return sessions;
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  // The ID comes from outside (the command line, the index): it must not
  // reach the file system as a path.
  if (kit::ValidateSessionID(session_id)) return spi::SessionPtr();
  auto path = FindSessionFileByID(session_id);
  if (!path) return path.error();
  if (path->empty()) return spi::SessionPtr();
  if (!core::TrimSpace(project_path).empty() && !SessionMentionsProject(*path, project_path)) {
    return spi::SessionPtr();
  }
  auto parsed = ParseFactorySession(*path);
  if (!parsed) return parsed.error();
  auto s = ConvertToAgentSession(&*parsed, project_path, debug_raw);
  if (!s) return spi::SessionPtr();
  return std::make_shared<const spi::AgentChatSession>(std::move(*s));
}

core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  auto files = ProjectFiles(project_path);
  if (!files) return files.error();
  std::vector<spi::SessionMetadata> out;
  for (const SessionFile& f : *files) {
    auto parsed = ParseFactorySession(f.Path);
    if (!parsed) {
      log::Debug("Failed to extract session metadata", {{"path", f.Path}, {"error", parsed.error()}});
      continue;
    }
    if (parsed->Blocks.empty()) {
      log::Debug("Skipping empty session", {{"path", f.Path}});
      continue;
    }
    out.push_back({parsed->ID, parsed->CreatedAt, parsed->Slug, GenerateDroidSessionName(*parsed)});
  }
  return out;
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  auto files = ListSessionFiles();
  if (!files) return files.error();
  std::vector<spi::GlobalSessionRef> out;
  for (const SessionFile& f : *files) {
    auto parsed = ParseFactorySession(f.Path);
    if (!parsed) {
      log::Debug("reindex: failed to parse droid session", {{"path", f.Path}, {"error", parsed.error()}});
      continue;
    }
    if (parsed->Blocks.empty()) continue;
    // An ID from file contents names index rows and resume arguments.
    if (kit::ValidateSessionID(parsed->ID)) {
      log::Warn("droidcli: skipping session with an unsafe ID", {{"path", f.Path}});
      continue;
    }
    spi::GlobalSessionRef ref;
    ref.SessionID = parsed->ID;
    ref.CreatedAt = parsed->CreatedAt;
    ref.Slug = parsed->Slug;
    ref.Name = GenerateDroidSessionName(*parsed);
    ref.NativePath = f.Path;
    ref.OriginCwd = core::TrimSpace(parsed->WorkspaceRoot);
    out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace vellumark::providers::droidcli
