/*
 * Finds Droid's session files and turns them into sessions for delivery. Reading a project takes
 * two steps: ListProject picks the files, and ReadItem parses and converts one of them.
 * GetAgentChatSession goes from an ID to a single file instead, then parses and converts it the
 * same way.
 */
#include "pkg/providers/droidcli/provider.h"

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/droidcli/builder.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::droidcli {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

core::Result<bool> Provider::DetectSessions(const std::string& project_path) {
  auto files = ListSessionFiles();
  if (!files) return files.error();
  // With no project given, one session file of any project is enough, so the membership check is
  // skipped.
  if (!files->empty() && project_path.empty()) return true;
  ProjectMembership member(project_path);
  for (const SessionFile& f : *files) {
    if (member.Contains(f.Path)) return true;
  }
  return false;
}

void Provider::DetectionHelp(const std::string&) {
  log::UserMessage("No Factory Droid sessions found under ~/.factory/sessions yet.\n");
  log::UserMessage("Run the Factory CLI inside this project to create a JSONL session, then rerun `vellumark sync droid`.\n");
}

core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse) {
  auto files = ListSessionFiles();
  if (!files) return files.error();
  kit::StoreListing listing{.project = project_path};
  // Newest first; all of them for a blank project path.
  std::optional<ProjectMembership> member;
  if (!core::TrimSpace(project_path).empty()) member.emplace(project_path);
  for (SessionFile& f : *files) {
    if (!member || member->Contains(f.Path)) listing.items.push_back({.path = std::move(f.Path)});
  }
  return listing;
}

kit::ItemRead Provider::ReadItem(const kit::StoreListing&listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  auto parsed = ParseFactorySession(item.path);
  if (!parsed) {
    log::Debug("droidcli: skipping session", {{"path", item.path}, {"error", parsed.error()}});
    return {};
  }
  // Passed by pointer because the conversion moves the raw data out of parsed.
  return {ConvertToAgentSession(&*parsed, listing.project, options.debug_raw)};
}

// A malformed ID, an unknown one and a session of another project all give an empty pointer, while
// failures to look up or parse are returned as errors.
core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  // The ID comes from outside (the command line, the index): it must not
  // reach the file system as a path.
  if (kit::ValidateSessionID(session_id)) return spi::SessionPtr();
  auto path = FindSessionFileByID(session_id);
  if (!path) return path.error();
  if (path->empty()) return spi::SessionPtr();
  // Comes before the parse, so a session of another project is not converted. A blank project path
  // accepts any session.
  if (!core::TrimSpace(project_path).empty() && !SessionMentionsProject(*path, project_path)) {
    return spi::SessionPtr();
  }
  auto parsed = ParseFactorySession(*path);
  if (!parsed) return parsed.error();
  return spi::ShareSession(ConvertToAgentSession(&*parsed, project_path, debug_raw));
}

}  // namespace vellumark::providers::droidcli
