#include "pkg/providers/opencode/provider.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/spi/delivery.h"
#include "pkg/providers/opencode/builder.h"
#include "pkg/kit/paths.h"
#include "pkg/spi/readpass.h"

namespace vellumark::providers::opencode {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

namespace {

core::Result<SummaryList> ProjectSessionSummaries(const std::string& project_path) {
  auto canonical = CanonicalProjectPath(project_path);
  if (!canonical) return canonical.error();
  SummaryList list;
  core::Error err = WithDatabase([&](Database& db, const std::string&) -> core::Error {
    auto l = ListSessionSummaries(db, *canonical);
    if (!l) return l.error();
    list = std::move(*l);
    return {};
  });
  if (err) return err;
  return list;
}

}  // namespace

core::Result<std::string> CanonicalProjectPath(const std::string& path) {
  std::string p = path;
  if (core::TrimSpace(p).empty()) {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) {
      return core::Error::New(std::strerror(errno)).Wrap("failed to get current working directory");
    }
    p = buf;
  }
  auto c = kit::GetCanonicalPath(p);
  if (!c) return c.error().Wrap("failed to resolve project path " + p);
  return *c;
}

core::Result<bool> Provider::DetectSessions(const std::string& project_path) {
  auto list = ProjectSessionSummaries(project_path);
  if (!list) return list.error();
  for (const SessionSummary& s : list->Summaries) {
    if (!SummaryPrompt(s).empty()) return true;
  }
  return false;
}

void Provider::DetectionFailed(const std::string& project_path, const core::Error& err, bool verbose) {
  if (!err.Is(ErrDatabaseNotFound())) return FileStoreProvider::DetectionFailed(project_path, err, verbose);
  if (!verbose) return;
  auto path = GetDatabasePath();
  log::UserWarn("No OpenCode sessions were found for this directory.\n");
  log::UserMessage("OpenCode stores sessions in {}, which does not exist yet.\n\n", path ? *path : "");
  log::UserMessage("Run `opencode` in this directory once, then run this command again.\n");
}

void Provider::DetectionHelp(const std::string&) {
  log::UserWarn("No OpenCode sessions were found for this directory.\n");
  log::UserMessage("OpenCode records the directory each session starts in; none started here.\n");
  log::UserMessage("Start `opencode` from this directory so the provider can pick up its sessions.\n");
}

namespace {

// What a project's listing shares with its reads: connections kept across
// them (the listing's serves the first read), and the project's path.
struct ProjectRows {
  std::shared_ptr<ConnectionPool> pool;
  std::string root;
};

void WarnUnread(const std::string& id, const core::Error& err) {
  log::Warn("GetAgentChatSessions: Failed to read OpenCode session, skipping", {{"sessionId", id}, {"error", err}});
}

}  // namespace

core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse use) {
  auto canonical = CanonicalProjectPath(project_path);
  if (!canonical) return canonical.error();
  auto path = GetDatabasePath();
  if (!path) return path.error();
  auto rows = std::make_shared<ProjectRows>(ProjectRows{std::make_shared<ConnectionPool>(*path), *canonical});
  kit::StoreListing listing{.project = project_path};
  std::optional<SummaryList> list;
  core::Error err = rows->pool->With([&](Database& db) -> core::Error {
    // A whole read takes the IDs alone; the summaries (prompt candidates,
    // record counts, skipping by every record time) serve the rest.
    auto l = use == kit::StoreUse::kRead ? ListSessionIDs(db, *canonical) : ListSessionSummaries(db, *canonical);
    if (!l) return l.error();
    list = std::move(*l);
    return {};
  });
  if (err) {
    if (err.Is(ErrDatabaseNotFound())) return listing;
    return err;
  }
  for (SessionSummary& s : list->Summaries) {
    // The data is not summed by the listing: a record's typical size stands
    // in for it.
    const int64_t weight = std::max<int64_t>(s.MessageCount, 1) * 2048;
    listing.items.push_back({.path = *path,
                             .id = s.ID,
                             .weight = weight,
                             .data = std::make_shared<const SessionSummary>(std::move(s))});
  }
  listing.shared = std::move(rows);
  return listing;
}

kit::ItemProbe Provider::ProbeItem(const kit::StoreListing&, kit::StoreItem& item) {
  // The listing finds a candidate prompt or command for every session that
  // can build (it is the looser test); without one it builds to nothing. A
  // session whose candidate is unreadable keeps its job: a later record may
  // still give it a prompt.
  const auto& s = item.Data<SessionSummary>();
  return s.FirstUserData.empty() && s.FirstShellData.empty() ? kit::ItemProbe::kNone : kit::ItemProbe::kSession;
}

kit::ItemRead Provider::ReadItem(const kit::StoreListing& listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  const auto& rows = listing.Shared<ProjectRows>();
  std::optional<spi::AgentChatSession> out;
  core::Error err = rows.pool->With([&](Database& db) -> core::Error {
    if (!options.debug_raw) {
      // Built while read: no record is held past its row.
      auto session = ReadSession(db, item.id, rows.root, options.raw_data);
      if (!session) return session.error();
      out = std::move(*session);
      return {};
    }
    auto snap = ReadSessionSnapshot(db, item.id);
    if (!snap) return snap.error();
    out = ConvertSnapshot(snap->has_value() ? &**snap : nullptr, rows.root, true);
    return {};
  });
  if (err && !err.Is(ErrDatabaseNotFound())) WarnUnread(item.id, err);
  return {std::move(out)};
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto canonical = CanonicalProjectPath(project_path);
  if (!canonical) return canonical.error();
  std::optional<SessionSnapshot> snap;
  core::Error err = WithDatabase([&](Database& db, const std::string&) -> core::Error {
    auto s = ReadSessionSnapshot(db, session_id);
    if (!s) return s.error();
    snap = std::move(*s);
    return {};
  });
  if (err) {
    if (err.Is(ErrDatabaseNotFound())) return spi::SessionPtr();
    return err;
  }
  if (!snap) return spi::SessionPtr();
  // The index hands back the directory the session recorded: it names the
  // session's project even when it no longer exists or lies behind a link
  // that canonicalising resolves.
  const std::string& dir = snap->Session.Directory;
  const bool member = dir == *canonical || (!project_path.empty() && dir == project_path);
  if (!snap->Session.ParentID.empty() || !member) {
    log::Debug("GetAgentChatSession: Session is not a top-level session of this project",
               {{"sessionId", session_id}, {"directory", dir}, {"projectPath", *canonical}});
    return spi::SessionPtr();
  }
  // A read pass (reindex) reads session data only.
  return spi::ShareSession(ConvertSnapshot(&*snap, *canonical, debug_raw, spi::CurrentReadPass() == nullptr));
}

}  // namespace vellumark::providers::opencode
