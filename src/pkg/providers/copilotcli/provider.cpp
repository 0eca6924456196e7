/*
 * Answers the provider's read, list and detect calls from the event logs in the session store. A
 * request goes from the project path, made canonical, to the session files and their headers, and
 * a log is converted to the session model once its header has been read. ListProject stores file
 * and header together in the item, and ReadItem takes them from there without reading the header
 * again. Reads by ID apply the same project check as the listing, reads by path do not.
 */
#include "pkg/providers/copilotcli/provider.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/copilotcli/builder.h"
#include "pkg/providers/copilotcli/store.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::copilotcli {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

core::Result<std::string> CanonicalProjectPath(const std::string& project_path) {
  std::string path = project_path;
  // A path of nothing but white space counts as blank too. A working directory that does not fit
  // the buffer makes getcwd fail, which is returned as an error.
  if (core::TrimUnicodeSpace(path).empty()) {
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

// A log of the project, with the header its listing read.
struct ProjectSession {
  SessionFile File;
  SessionHeader Header;
};

}  // namespace

// A store that cannot be listed fails the whole call, while one unreadable header costs just that
// log. The listing keeps the project path as the caller gave it; the canonical form serves the
// membership check.
core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse) {
  auto project = CanonicalProjectPath(project_path);
  if (!project) return project.error();
  auto files = ListSessionFiles();
  if (!files) return files.error();
  kit::StoreListing listing{.project = project_path};
  for (SessionFile& f : *files) {
    auto header = ReadSessionHeader(f.Path, false);
    if (!header) {
      log::Debug("Skipping unreadable Copilot CLI session", {{"path", f.Path}, {"error", header.error()}});
      continue;
    }
    if (!BelongsToProject(*header, *project)) continue;
    // Path and ID are copied here because the next statement moves the file record away.
    kit::StoreItem item{.path = f.Path, .id = f.SessionID};
    item.data = std::make_shared<const ProjectSession>(ProjectSession{std::move(f), std::move(*header)});
    listing.items.push_back(std::move(item));
  }
  return listing;
}

// A failed conversion is marked on this one item and logged, so it is not reported as an error of
// the listing. The item's data must be the ProjectSession that ListProject stored.
kit::ItemRead Provider::ReadItem(const kit::StoreListing& listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  const auto& s = item.Data<ProjectSession>();
  auto converted = ConvertSession(s.File, s.Header, listing.project, options.debug_raw, false);
  if (!converted) {
    log::Warn("GetAgentChatSessions: Failed to read Copilot CLI session, skipping",
              {{"sessionId", s.File.SessionID}, {"error", converted.error()}});
    return {.failed = true};
  }
  return {std::move(*converted)};
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  // The ID becomes a directory name in the path built below, so it is checked before any path is
  // made. An ID such as "../session-state/mine" ends here as no session.
  if (!IsValidSessionID(session_id)) return spi::SessionPtr();
  auto project = CanonicalProjectPath(project_path);
  if (!project) return project.error();
  auto root = SessionsRoot();
  if (!root) return root.error();
  // Three outcomes: an error when the file cannot be looked at, an empty value when there is no
  // such log, otherwise the file record.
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
  return kit::ShareRead(std::move(converted));
}

// The caller named the log itself, so membership is not checked: a session started in another
// directory is returned as well.
core::Result<spi::SessionPtr> Provider::GetAgentChatSessionByPath(const std::string& native_path,
                                                                  const std::string& project_path, bool debug_raw) {
  auto file = StatSessionFile(native_path);
  if (!file) return file.error();
  if (!*file) return spi::SessionPtr();
  auto header = ReadSessionHeader((*file)->Path, false);
  if (!header) return header.error();
  auto converted = ConvertSession(**file, *header, project_path, debug_raw, false);
  return kit::ShareRead(std::move(converted));
}

// Goes through the converted listing, so a project whose logs hold no prompt counts as having no
// sessions.
core::Result<bool> Provider::DetectSessions(const std::string& project_path) {
  auto listed = ListAgentChatSessions(project_path);
  if (!listed) return listed.error();
  return !listed->empty();
}

void Provider::DetectionHelp(const std::string&) {
  log::UserWarn("No Copilot CLI sessions were found for this directory.\n");
  // The store's location is a detail of the guidance: if it cannot be resolved, that goes to the
  // log and the other two messages are still shown.
  if (auto root = SessionsRoot()) {
    log::UserMessage("Copilot CLI stores sessions in {} and records the directory each one starts in.\n", *root);
  } else {
    log::Warn("DetectAgent: Failed to resolve the Copilot CLI session store", {{"error", root.error()}});
  }
  log::UserMessage("Start `copilot` from this directory, then run this command again.\n");
}

}  // namespace vellumark::providers::copilotcli
