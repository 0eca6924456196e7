/*
 * Answers the kit's file store for DeepSeek TUI: which session files belong to a project, and what
 * each one holds. Listings start from the files in the store and keep those whose workspace
 * matches the project. Each kept file is then either probed for exchanges or parsed and converted
 * to a session. A read by ID skips the listing and goes from the ID to a single file.
 */
#include "pkg/providers/deepseektui/provider.h"

#include <optional>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/spi/delivery.h"
#include "pkg/spi/readpass.h"

namespace vellumark::providers::deepseektui {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

// Filters in one pass, so the order of the store listing is kept.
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

// Returns at the first matching file instead of building the whole project list as
// ProjectSessionFiles does.
core::Result<bool> Provider::DetectSessions(const std::string& project_path) {
  auto files = ListSessionFiles();
  if (!files) return files.error();
  if (files->empty()) return false;
  if (project_path.empty()) return true;
  ProjectMatcher matcher(project_path);
  for (const auto& f : *files) {
    if (matcher.Matches(f.path)) return true;
  }
  return false;
}

void Provider::DetectionHelp(const std::string&) {
  log::UserMessage("No DeepSeek TUI sessions found under ~/.deepseek/sessions yet.\n");
  log::UserMessage("Run DeepSeek TUI inside this project to create a session, then rerun `vellumark sync deepseek`.\n");
}

core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse) {
  auto files = ProjectSessionFiles(project_path);
  if (!files) return files.error();
  kit::StoreListing listing{.project = project_path};
  for (auto& f : *files) {
    // The file is named by its session's ID.
    std::string id = f.file_name.substr(0, f.file_name.size() - 5);
    // Cutting five characters removes ".json", so "abc.json" gives the ID "abc". It relies on the
    // listing holding only names with that ending, as a shorter name would make the length wrap
    // around. The file size serves as the item's weight.
    listing.items.push_back({.path = std::move(f.path), .id = std::move(id), .weight = f.size});
  }
  return listing;
}

kit::ItemRead Provider::ReadItem(const kit::StoreListing&listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  auto s = ParseSessionFile(item.path, options.raw_data || options.debug_raw);
  if (!s) {
    log::Debug("deepseek: skipping session", {{"path", item.path}, {"error", s.error()}});
    return {.failed = true};
  }
  auto a = ConvertToAgentSession(std::move(*s), listing.project, options.debug_raw);
  // Debug output needs the raw text during conversion even when the caller did not ask for it, so
  // it is dropped only afterwards.
  if (a && !options.raw_data) a->RawData.clear();
  // An empty result here means the file was read but holds no session, which differs from the
  // failed flag above.
  return {std::move(a)};
}

// Parses without keeping raw text and stops short of conversion, since only the presence of
// exchanges matters here.
kit::ItemProbe Provider::ProbeItem(const kit::StoreListing&, kit::StoreItem& item) {
  auto s = ParseSessionFile(item.path, false);
  if (!s) {
    log::Debug("deepseek: skipping session", {{"path", item.path}, {"error", s.error()}});
    return kit::ItemProbe::kFailed;
  }
  return HasExchanges(*s) ? kit::ItemProbe::kSession : kit::ItemProbe::kNone;
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto path = FindSessionFileByID(session_id);
  if (!path) return path.error();
  // An empty path means that no file has this ID. That is a null session and not an error, as is a
  // file of another project below; an ID that fails its check was already returned as an error.
  if (path->empty()) return spi::SessionPtr();
  if (!core::TrimSpace(project_path).empty() && !SessionMentionsProject(*path, project_path)) {
    return spi::SessionPtr();
  }
  // A read pass (reindex) reads session data only.
  auto s = ParseSessionFile(*path, debug_raw || spi::CurrentReadPass() == nullptr);
  if (!s) return s.error();
  return spi::ShareSession(ConvertToAgentSession(std::move(*s), project_path, debug_raw));
}

}  // namespace vellumark::providers::deepseektui
