/*
 * Turns the text a user gives for a session into an index row, and that row plus a target agent
 * into a ResumePlan. ParseSessionURI reduces the text to IDs and an optional origin;
 * ResolveSessionURI then looks in the local store and asks the cloud when that finds nothing, with
 * CloudToSessions giving cloud results the same row type. ResumePlanFromSession checks both agents
 * and picks the local or the cloud copy as source. The store has to be open beforehand, which
 * OpenOrBuildResumeIndex provides.
 */
#include "pkg/cmd/sessionuri.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/cmd/helpers.h"
#include "pkg/cmd/state.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/sessionindex/reindex.h"
#include "pkg/registry/registry.h"
#include "pkg/kit/paths.h"
#include "pkg/utils/identity.h"

namespace vellumark::cmd {
namespace {

constexpr const char* kLoginToResume =
    "Log into Vellumark Cloud (vellumark login) to resume sessions from your other machines.";

const char* FormName(const ParsedSessionURI& p) {
  // The origin is tested first because a permalink carries a project ID as well. The "uuid" label
  // also covers the bare IDs that are not UUIDs.
  if (!p.origin.empty()) return "permalink";
  if (!p.projectID.empty()) return "vellumark";
  return "uuid";
}

}  // namespace

std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    // Without a further slash the segment runs to the end, start becomes size + 1 and the loop
    // stops. Empty stretches are skipped, so "/a//b/" gives "a" and "b".
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

SessionPathMatch MatchSessionPath(const std::vector<std::string>& segments) {
  SessionPathMatch m;
  // Indexes 0 to 3 are read below. Segments after the fourth are ignored, so a link to a page
  // beneath the session still names it. The fixed words must be lower case; the IDs are lowered
  // after they match.
  if (segments.size() < 4) return m;
  if (segments[0] != "projects" || segments[2] != "sessions") return m;
  if (!MatchesProjectID(segments[1]) || !MatchesSessionID(segments[3])) return m;
  m.ok = true;
  m.projectID = core::ASCIILower(segments[1]);
  m.sessionID = core::ASCIILower(segments[3]);
  return m;
}

core::Result<ParsedSessionURI> ParseSessionURI(std::string_view raw) {
  std::string_view value = core::TrimASCIISpace(raw);
  if (value.empty()) return core::NewValidationError("--session requires a session URI or UUID");
  // Bare IDs are recognised before URL parsing, which would find no scheme in them and end in the
  // "unsupported" refusal.
  if (value.find("://") == std::string_view::npos && MatchesSessionID(std::string(value))) {
    ParsedSessionURI p;
    p.sessionID = core::ASCIILower(value);
    return p;
  }
  // OpenCode's session IDs are not UUIDs and their random part is case
  // sensitive: taken as written.
  static const RE2 opencode_id("ses_[0-9a-f]{12}[0-9A-Za-z]{14}");
  // FullMatch anchors both ends, so an ID has exactly 4 + 12 + 14 = 30 characters; a longer or
  // shorter one falls through to the checks below.
  if (RE2::FullMatch(value, opencode_id)) {
    ParsedSessionURI p;
    p.sessionID = std::string(value);
    return p;
  }
  // Cursor cloud agents are named by "bc-" and up to 64 characters of hex
  // digits and hyphens, taken as written.
  static const RE2 cloud_agent_id("bc-[0-9A-Fa-f-]{1,64}");
  if (RE2::FullMatch(value, cloud_agent_id)) {
    ParsedSessionURI p;
    p.sessionID = std::string(value);
    return p;
  }
  auto url = kit::ParseURL(value, {.check_port = true});
  if (!url.ok()) {
    return core::NewValidationError(
        fmt::format("invalid session URI {}: {}", encoding::Quote(value), url.error().Text()));
  }
  const std::string scheme = core::ASCIILower(url->scheme);
  if (scheme == "vellumark") {
    SessionPathMatch m = MatchSessionPath(PathSegments(url->host + url->path));
    if (!m.ok) {
      return core::NewValidationError(
          fmt::format("invalid vellumark: URI {} — expected vellumark://projects/{{projectId}}/sessions/{{sessionId}}",
                      encoding::Quote(value)));
    }
    return ParsedSessionURI{m.projectID, m.sessionID, ""};
  }
  if (scheme == "https" || scheme == "http") {
    SessionPathMatch m = MatchSessionPath(PathSegments(url->path));
    if (!m.ok) {
      return core::NewValidationError(fmt::format(
          "invalid session URL {} — expected /projects/{{projectId}}/sessions/{{sessionId}}", encoding::Quote(value)));
    }
    return ParsedSessionURI{m.projectID, m.sessionID, scheme + "://" + url->host};
  }
  return core::NewValidationError(fmt::format(
      "unsupported session URI {} — use vellumark://projects/{{projectId}}/sessions/{{sessionId}}, a cloud "
      "permalink, or a session UUID",
      encoding::Quote(value)));
}

core::Result<std::optional<cloud::CloudSession>> FindCloudSessionInProject(const std::string& project_id,
                                                                           const std::string& session_id) {
  if (project_id.empty()) return std::optional<cloud::CloudSession>();
  auto sessions = cloud::ListCloudSessions(project_id);
  if (!sessions.ok()) return sessions.error();
  for (auto& s : *sessions) {
    // Parsed UUIDs are lower case while the cloud may hold the ID in upper case, hence the
    // case-blind comparison. The listing is local to this function, so the match can be moved out.
    if (core::ASCIIEqualFold(s.ClientID, session_id)) return std::optional<cloud::CloudSession>(std::move(s));
  }
  return std::optional<cloud::CloudSession>();
}

core::Result<std::optional<CloudSessionFound>> FindCloudSessionAnywhere(const std::string& session_id) {
  auto projects = cloud::ListCloudProjects();
  if (!projects.ok()) return projects.error();
  for (auto& p : *projects) {
    for (auto& s : p.Sessions) {
      if (!core::ASCIIEqualFold(s.ClientID, session_id)) continue;
      CloudSessionFound found;
      // The project ID has to be copied before the session is moved on the next line.
      found.projectID = s.ProjectID.empty() ? p.ID : s.ProjectID;
      found.session = std::move(s);
      return std::optional<CloudSessionFound>(std::move(found));
    }
  }
  return std::optional<CloudSessionFound>();
}

core::Error MapCloudResumeErr(const core::Error& e) {
  if (!e) return {};
  if (cloud::IsAuthenticationFailed(e)) return core::NewValidationError(kLoginToResume);
  return e;
}

std::vector<sessionindex::Session> CloudToSessions(const std::vector<cloud::CloudSession>& sessions,
                                                   const AgentIDByName& agent_id_by_name) {
  // Returns the first text that isn't empty, so the order of the arguments is the order of
  // preference; all empty gives an empty string.
  auto first = [](std::initializer_list<const std::string*> texts) {
    for (const std::string* t : texts) {
      if (!t->empty()) return *t;
    }
    return std::string();
  };
  std::vector<sessionindex::Session> rows;
  rows.reserve(sessions.size());
  for (const auto& cs : sessions) {
    // The lookup is by exact display name, case included. A miss drops this session and leaves the
    // others in place.
    auto agent = agent_id_by_name.find(cs.Metadata.AgentName);
    if (agent == agent_id_by_name.end()) {
      log::Debug("cloud resume: skipping session with unknown agent",
                 {{"agentName", cs.Metadata.AgentName}, {"sessionId", cs.ClientID}});
      continue;
    }
    sessionindex::Session row;
    row.ProjectID = cs.ProjectID;
    row.Agent = agent->second;
    row.SessionID = cs.ClientID;
    row.CreatedAt = first({&cs.StartedAt, &cs.CreatedAt});
    // The start time ranks above the record's own update time: started on 2 January, updated on 3
    // January and without an end, a session gets 2 January here.
    row.UpdatedAt = first({&cs.EndedAt, &cs.StartedAt, &cs.UpdatedAt});
    row.Name = first({&cs.Metadata.Title, &cs.Name});
    row.DeviceID = cs.Metadata.DeviceID;
    row.MachineName = cs.Metadata.MachineName;
    row.Owner = sessionindex::Owner{cs.Owner.OwnerID, cs.Owner.OwnerName, cs.Owner.OwnerEmail};
    row.IsCloud = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

core::Result<sessionindex::Session> ResolveSessionURI(std::string_view raw, sessionindex::Store& store,
                                                      const AgentIDByName& agent_id_by_name) {
  auto parsed = ParseSessionURI(raw);
  if (!parsed.ok()) return parsed.error();
  const ParsedSessionURI& p = *parsed;
  const std::string short_id = ShortID(p.sessionID);
  log::Debug("resolving session URI", {{"form", FormName(p)}, {"project", p.projectID}, {"session", short_id}});

  // The project of a URI is not consulted locally: the same session may be
  // filed under another project on this machine.
  auto local = store.GetSessionByID(p.sessionID);
  // A failed local lookup ends the resolution; it isn't taken as "not found", so the cloud is not
  // asked.
  if (!local.ok()) return local.error().Wrap("looking up session locally");
  if (local->has_value()) {
    log::Debug("session URI resolved in local index", {{"agent", (*local)->Agent}, {"project", (*local)->ProjectID}});
    return std::move(**local);
  }

  log::Debug("session not in local index, checking Vellumark Cloud", {{"session", short_id}});
  // Bare IDs and vellumark: URIs have no origin and skip this. The check precedes the login check,
  // so a link to another host gets this message even when logged out, and no listing is requested.
  if (!p.origin.empty()) {
    const std::string base = cloud::GetAPIBaseURL();
    if (!core::ASCIIEqualFold(p.origin, base)) {
      return core::NewValidationError(
          fmt::format("This link points at {}, but the CLI is configured for {}. Pass --cloud-url {} if this is "
                      "intentional.",
                      p.origin, base, p.origin));
    }
  }
  if (!cloud::IsAuthenticated()) return core::NewValidationError(kLoginToResume);

  std::optional<cloud::CloudSession> found;
  std::string project_id = p.projectID;
  // A known project needs one project's listing. A bare ID has to be searched across the projects,
  // and the project ID then comes from the match.
  if (!p.projectID.empty()) {
    auto r = FindCloudSessionInProject(p.projectID, p.sessionID);
    if (!r.ok()) return MapCloudResumeErr(r.error());
    found = std::move(*r);
  } else {
    auto r = FindCloudSessionAnywhere(p.sessionID);
    if (!r.ok()) return MapCloudResumeErr(r.error());
    if (r->has_value()) {
      found = std::move((*r)->session);
      project_id = (*r)->projectID;
    }
  }
  if (!found) {
    log::Debug("session URI not found locally or in cloud", {{"session", short_id}});
    return core::NewValidationError(
        fmt::format("Resumable session {} not found locally or in Vellumark Cloud", short_id));
  }
  auto rows = CloudToSessions({*found}, agent_id_by_name);
  // One session went in, and CloudToSessions drops a session just for an unknown agent, so an
  // empty result means that. The agent name comes from the cloud and is quoted before it is shown.
  if (rows.empty()) {
    return core::NewValidationError(fmt::format("session {} is from an agent this CLI doesn't know ({})", short_id,
                                                encoding::Quote(found->Metadata.AgentName)));
  }
  sessionindex::Session row = std::move(rows.front());
  // The project the session was looked up under replaces the one in the cloud record, which may be
  // empty.
  if (!project_id.empty()) row.ProjectID = project_id;
  log::Debug("session URI resolved from cloud", {{"agent", row.Agent}, {"project", row.ProjectID}});
  return row;
}

DirProject ProjectOfDir(const std::string& dir) {
  // The fallback is set first and replaced when a non-empty ID can be computed. Without one,
  // "/work/app" is filed under the unknown project with the name "app".
  DirProject p{sessionindex::kUnknownProject, std::filesystem::path(dir).filename().string()};
  if (auto id = utils::ComputeProjectID(dir); id.ok() && !id->ID.empty()) p = {id->ID, id->Name};
  return p;
}

core::Result<ResumeIndex> OpenOrBuildResumeIndex(const std::string& project_id) {
  auto path = sessionindex::DefaultPath();
  if (!path.ok()) return path.error();
  struct stat st;
  // A failing stat is treated as a missing index and leads to the rebuild. A file that exists but
  // can't be opened returns its error instead.
  if (::stat(path->c_str(), &st) == 0) {
    auto store = sessionindex::Store::OpenReader(*path);
    if (!store.ok()) return store.error();
    auto count = (*store)->Count();
    bool usable = count.ok() && *count > 0;
    // Listing the project reads rows that the count may not touch, which can bring damage to
    // light. A listing that fails without the store being marked damaged leaves the index in use.
    if (usable && !project_id.empty()) usable = (*store)->ListByProject(project_id).ok() || !(*store)->Damaged();
    if (usable) return ResumeIndex{std::move(*store), false};
    // Closing a damaged file sets it aside; the pass below rebuilds it.
    (void)(*store)->Close();
  }
  if (auto e = sessionindex::RunReindex(sessionindex::ReindexOptions{})) return e;
  // The rebuild writes to the default path, so the same path is opened again. The result isn't
  // counted: an index that is still empty is returned as rebuilt.
  auto store = sessionindex::Store::OpenReader(*path);
  if (!store.ok()) return store.error();
  return ResumeIndex{std::move(*store), true};
}

AgentIDByName AgentIDByNameFromRegistry(registry::Registry& reg) {
  AgentIDByName out;
  std::vector<std::string> ids = reg.ListIDs();
  // Agents may share a display name, and the later assignment wins. Sorting makes the winner
  // independent of the registry's order: of "alpha" and "zalpha", the name maps to "zalpha".
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    auto p = reg.Get(id);
    if (!p.ok()) continue;
    out[(*p)->Name()] = id;
  }
  return out;
}

ResumeSource ResumeSourceForSession(sessionindex::Store& store, const sessionindex::Session& row) {
  if (!row.IsCloud) return ResumeSource{false, row.OriginCwd, row.NativePath};
  // Looks for the same agent and session ID on this machine. A lookup error counts like a miss,
  // and the cloud row is used as it stands.
  auto local = store.GetSession(row.Agent, row.SessionID);
  if (local.ok() && local->has_value()) return ResumeSource{false, (*local)->OriginCwd, (*local)->NativePath};
  return ResumeSource{true, row.OriginCwd, row.NativePath};
}

core::Result<ResumePlan> ResumePlanFromSession(registry::Registry& reg, sessionindex::Store& store,
                                               const sessionindex::Session& row, const std::string& target_id) {
  auto from = reg.Get(row.Agent);
  if (!from.ok()) {
    return from.error().WrapAs(
        fmt::format("unknown source agent {}: {}", encoding::Quote(row.Agent), from.error().Text()));
  }
  auto to = reg.Get(target_id);
  if (!to.ok()) {
    return core::NewValidationError(
        fmt::format("unknown agent {}. Valid agents: {}", encoding::Quote(target_id), reg.GetProviderList()));
  }
  // An error here means the agent can't serve as a target; a result without Success means it isn't
  // installed. The two get different messages.
  auto checked = spi::CheckResumeTarget(**to);
  if (!checked.ok())
    return checked.error().Wrap(fmt::format("agent {} cannot be a resume target", encoding::Quote(target_id)));
  if (!checked->Success) {
    return core::NewValidationError(
        fmt::format("agent {} is not installed, so it can't be a resume target.", encoding::Quote(target_id)));
  }
  // Decided after the agent checks, so a refused plan doesn't query the store.
  ResumeSource src = ResumeSourceForSession(store, row);
  ResumePlan plan;
  plan.from = *from;
  plan.fromID = row.Agent;
  plan.sessionID = row.SessionID;
  plan.fromCwd = src.cwd;
  plan.fromNativePath = src.nativePath;
  plan.to = *to;
  plan.toID = target_id;
  plan.fromCloud = src.fromCloud;
  plan.projectID = row.ProjectID;
  return plan;
}

}  // namespace vellumark::cmd
