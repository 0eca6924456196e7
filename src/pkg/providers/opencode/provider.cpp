#include "pkg/providers/opencode/provider.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/opencode/builder.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/spi/readpass.h"
#include "pkg/spi/scan.h"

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

std::string FirstPromptText(const std::string& data) {
  if (data.empty()) return {};
  auto label = UserPromptLabel(data);
  if (!label) {
    log::Debug("firstPromptText: Unreadable OpenCode user record", {{"error", label.error()}});
    return {};
  }
  return *label;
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

std::string SummaryPrompt(const SessionSummary& s) {
  std::string prompt = FirstPromptText(s.FirstUserData);
  if (!prompt.empty() || s.FirstShellData.empty()) return prompt;
  auto v = encoding::Parse(s.FirstShellData);
  const encoding::Value* cmd = v && v->IsObject() ? v->Find("command") : nullptr;
  if (!v || !v->IsObject() || (cmd && !cmd->IsString() && !cmd->IsNull())) {
    log::Debug("summaryPrompt: Unreadable OpenCode shell record",
               {{"error", v ? std::string("command is not a string") : v.error().Text()}});
    return {};
  }
  return cmd && cmd->IsString() ? core::TrimSpace(cmd->AsString()) : std::string();
}

std::optional<spi::SessionMetadata> SummaryMetadata(const SessionSummary& s) {
  std::string prompt = SummaryPrompt(s);
  if (prompt.empty()) return std::nullopt;
  spi::SessionMetadata m;
  m.SessionID = s.ID;
  m.CreatedAt = FormatMillis(s.TimeCreated);
  m.Slug = kit::GenerateFilenameFromUserMessage(prompt);
  if (m.Slug.empty()) m.Slug = "opencode-session";
  m.Name = core::TrimSpace(s.Title);
  if (m.Name.empty()) m.Name = kit::GenerateReadableName(prompt);
  return m;
}

bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  auto list = ProjectSessionSummaries(project_path);
  if (!list) {
    if (list.error().Is(ErrDatabaseNotFound())) {
      if (verbose) {
        auto path = GetDatabasePath();
        log::UserWarn("No OpenCode sessions were found for this directory.\n");
        log::UserMessage("OpenCode stores sessions in {}, which does not exist yet.\n\n", path ? *path : "");
        log::UserMessage("Run `opencode` in this directory once, then run this command again.\n");
      }
      return false;
    }
    log::Warn("DetectAgent: Failed to read OpenCode sessions", {{"projectPath", project_path}, {"error", list.error()}});
    if (verbose) log::UserWarn("Could not read OpenCode sessions: {}\n", list.error().Text());
    return false;
  }
  for (const SessionSummary& s : list->Summaries) {
    if (!SummaryPrompt(s).empty()) return true;
  }
  if (verbose) {
    log::UserWarn("No OpenCode sessions were found for this directory.\n");
    log::UserMessage("OpenCode records the directory each session starts in; none started here.\n");
    log::UserMessage("Start `opencode` from this directory so the provider can pick up its sessions.\n");
  }
  return false;
}

core::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(const std::string& project_path,
                                                                                 bool debug_raw,
                                                                                 spi::ProgressCallback progress) {
  auto canonical = CanonicalProjectPath(project_path);
  if (!canonical) return canonical.error();
  std::vector<spi::AgentChatSession> out;
  core::Error err = WithDatabase([&](Database& db, const std::string&) -> core::Error {
    // The snapshot road (debug files) takes the summary listing, which
    // skips by every record time itself.
    auto list = debug_raw ? ListSessionSummaries(db, *canonical) : ListSessionIDs(db, *canonical);
    if (!list) return list.error();
    const int total = static_cast<int>(list->Summaries.size());
    int done = 0;
    for (const SessionSummary& s : list->Summaries) {
      if (!debug_raw) {
        // Built while read: no record is held past its row.
        auto session = ReadSession(db, s.ID, *canonical, true);
        if (!session) {
          log::Warn("GetAgentChatSessions: Failed to read OpenCode session, skipping",
                    {{"sessionId", s.ID}, {"error", session.error()}});
        } else if (*session) {
          out.push_back(std::move(**session));
        }
      } else if (auto snap = ReadSessionSnapshot(db, s.ID); !snap) {
        log::Warn("GetAgentChatSessions: Failed to read OpenCode session, skipping",
                  {{"sessionId", s.ID}, {"error", snap.error()}});
      } else if (auto session = ConvertSnapshot(snap->has_value() ? &**snap : nullptr, *canonical, debug_raw)) {
        out.push_back(std::move(*session));
      }
      ++done;
      if (progress) progress(done, total);
    }
    return {};
  });
  if (err && !err.Is(ErrDatabaseNotFound())) return err;
  return out;
}

core::Result<std::vector<spi::SessionJob>> Provider::ListAgentChatSessionJobs(const std::string& project_path,
                                                                               const spi::SessionJobOptions& options,
                                                                               spi::ProgressCallback progress) {
  if (options.DebugRaw) {
    // Debug files are written as GetAgentChatSessions writes them.
    auto sessions = GetAgentChatSessions(project_path, true, std::move(progress));
    if (!sessions) return sessions.error();
    return spi::SessionsAsJobs(std::move(sessions).value());
  }
  auto canonical = CanonicalProjectPath(project_path);
  if (!canonical) return canonical.error();
  auto path = GetDatabasePath();
  if (!path) return path.error();
  // The listing's connection serves the first job too.
  auto pool = std::make_shared<ConnectionPool>(*path);
  std::optional<SummaryList> list;
  core::Error list_err = pool->With([&](Database& db) -> core::Error {
    auto l = ListSessionSummaries(db, *canonical);
    if (!l) return l.error();
    list = std::move(*l);
    return {};
  });
  if (list_err) {
    if (list_err.Is(ErrDatabaseNotFound())) return std::vector<spi::SessionJob>{};
    return list_err;
  }
  std::vector<spi::SessionJob> jobs;
  const int total = static_cast<int>(list->Summaries.size());
  int done = 0;
  for (const SessionSummary& s : list->Summaries) {
    ++done;
    if (progress) progress(done, total);
    // The listing finds a candidate prompt or command for every session
    // that can build (it is the looser test); without one it builds to
    // nothing. A session whose candidate is unreadable keeps its job: a
    // later record may still give it a prompt.
    if (s.FirstUserData.empty() && s.FirstShellData.empty()) continue;
    spi::SessionJob job;
    job.SessionID = s.ID;
    // The data is not summed by the listing: a record's typical size stands
    // in for it.
    job.Weight = std::max<int64_t>(s.MessageCount, 1) * 2048;
    job.Build = [pool, id = s.ID, root = *canonical, raw = options.RawData]() -> std::optional<spi::AgentChatSession> {
      std::optional<spi::AgentChatSession> out;
      core::Error err = pool->With([&](Database& db) -> core::Error {
        auto session = ReadSession(db, id, root, raw);
        if (!session) return session.error();
        out = std::move(*session);
        return {};
      });
      if (err && !err.Is(ErrDatabaseNotFound())) {
        log::Warn("GetAgentChatSessions: Failed to read OpenCode session, skipping", {{"sessionId", id}, {"error", err}});
      }
      return out;
    };
    jobs.push_back(std::move(job));
  }
  return jobs;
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
  auto s = ConvertSnapshot(&*snap, *canonical, debug_raw, spi::CurrentReadPass() == nullptr);
  if (!s) return spi::SessionPtr();
  return std::make_shared<const spi::AgentChatSession>(std::move(*s));
}

core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  auto list = ProjectSessionSummaries(project_path);
  if (!list) {
    if (list.error().Is(ErrDatabaseNotFound())) return std::vector<spi::SessionMetadata>{};
    return list.error();
  }
  std::vector<spi::SessionMetadata> out;
  for (const SessionSummary& s : list->Summaries) {
    if (auto m = SummaryMetadata(s)) out.push_back(std::move(*m));
  }
  return out;
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  return ListAllAgentChatSessionsProgress(nullptr);
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessionsProgress(
    spi::ScanReporter* reporter) {
  std::vector<spi::GlobalSessionRef> out;
  core::Error err = WithDatabase([&](Database& db, const std::string& path) -> core::Error {
    auto list = ListSessionSummaries(db, "");
    if (!list) return list.error();
    if (list->Skipped > 0) {
      log::Warn("Skipped unreadable OpenCode session rows", {{"count", list->Skipped}, {"path", path}});
    }
    for (const SessionSummary& s : list->Summaries) {
      auto m = SummaryMetadata(s);
      if (!m) continue;
      // The ID names index rows and becomes a resume argument.
      if (kit::ValidateSessionID(s.ID)) {
        log::Warn("Skipping OpenCode session with an unsafe ID", {{"path", path}});
        continue;
      }
      spi::GlobalSessionRef ref;
      ref.SessionID = m->SessionID;
      ref.CreatedAt = m->CreatedAt;
      ref.Slug = m->Slug;
      ref.Name = m->Name;
      ref.NativePath = path;
      ref.OriginCwd = s.Directory;
      ref.Fingerprint = spi::SessionFingerprint{s.MessageCount, std::max(s.TimeUpdated, s.LastMessageUpdate)};
      out.push_back(std::move(ref));
      spi::ScanReporter::Add(reporter, 1);
    }
    return {};
  });
  if (err && !err.Is(ErrDatabaseNotFound())) return err;
  return out;
}

}  // namespace vellumark::providers::opencode
