/*
 * Presents Cursor cloud agents as chat sessions: it refreshes a local mirror from the API when a
 * key is available, then builds the sessions from what the mirror holds. Agents belong to a
 * project when one of their repositories matches its normalised git origin, so a project without
 * an origin remote has none. Failures to list or refresh agents are logged and the mirror is used
 * as it stands. The setters fill process-wide settings that must be in place before ResolveAPIKey
 * and MirrorFor read them. ListAgentChatSessions and ListAllAgentChatSessions work from disk
 * alone.
 */
#include "pkg/providers/cursorcloud/provider.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <fmt/core.h>

#include "pkg/analytics/analytics.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/git.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::cursorcloud {

namespace fs = std::filesystem;

namespace {

// Written once at start-up, read afterwards.
std::string g_apiKey, g_mirrorDir, g_override;

// The error_code form does not throw when the directory has been removed; callers get an empty
// string and must handle it.
std::string CurrentDir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// Falls back from the project path to the working directory, and to "." when even that is unknown,
// so the result is not empty.
std::string WorkspaceRootFor(const std::string& project_path) {
  if (!project_path.empty()) return project_path;
  std::string cwd = CurrentDir();
  return cwd.empty() ? "." : cwd;
}

// The mirror may not exist yet, so the nearest existing ancestor is canonicalised and the missing
// names are added back. With /link pointing to /data and nothing below it, /link/a/b becomes
// /data/a/b. RelativeToProject needs this form, because it compares the root with a canonical
// project path.
std::string CanonicalMirrorRoot(const std::string& root) {
  auto abs = kit::AbsPath(root);
  if (!abs) return kit::CleanPath(root);
  fs::path p(*abs);
  std::vector<std::string> missing;
  std::error_code ec;
  while (!fs::exists(p, ec)) {
    // Stops at the top of the file system, where taking the parent again would loop for ever. A
    // path whose existence cannot be determined counts as missing too.
    if (p == p.root_path() || p.parent_path() == p) return *abs;
    missing.push_back(p.filename().string());
    p = p.parent_path();
  }
  std::string out = kit::CanonicalizePathOrClean(p.string());
  // The names were collected from the deepest upwards, so they are joined in reverse.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = kit::JoinPath(out, *it);
  return out;
}

// "" when the root is inside the project, "." when it is the project itself,
// anything else when it lies outside.
std::string RelativeToProject(const std::string& root, const std::string& project_path) {
  // Without a project nothing can be inside it, and RelIsInside treats ".." as outside.
  if (project_path.empty()) return "..";
  std::string project = kit::CanonicalizePathOrClean(project_path);
  std::error_code ec;
  // This compares path text only and does not look at the disk, so both sides must already be
  // canonical. For the project /p, the root /p/x gives "x", /p gives "." and /q gives "../q".
  fs::path rel = fs::path(root).lexically_relative(project);
  if (rel.empty()) return "..";
  return rel.string();
}

// Only ".." itself and a leading "../" mean outside, so a directory named "..cache" within the
// project still counts as inside.
bool RelIsInside(const std::string& rel) {
  return rel != "." && rel != ".." && !rel.empty() && rel[0] != '/' && !rel.starts_with("../");
}

// One unreadable agent is logged and skipped so that it does not hide the others. Agents whose
// first refresh has not finished have no agent.json and are passed over silently.
std::vector<AgentSnapshot> MatchingSnapshots(const Mirror& m, const std::string& origin) {
  std::vector<AgentSnapshot> out;
  auto dirs = m.AgentDirs();
  if (!dirs) {
    log::Warn("Failed to read mirror", {{"path", m.root()}, {"error", dirs.error()}});
    return out;
  }
  for (const auto& d : *dirs) {
    auto snap = LoadAgentSnapshot(d);
    if (!snap) {
      log::Warn("Skipping unreadable mirrored agent", {{"path", d}, {"error", snap.error()}});
      continue;
    }
    if (!snap->has_value()) continue;
    if (AgentMatchesOrigin(origin, (*snap)->agent)) out.push_back(std::move(**snap));
  }
  return out;
}

// Returns nothing on purpose: each failure is logged, and the caller goes on with the mirror's
// present content.
void RefreshProject(const Provider& p, const core::Context& ctx, const MirrorLocation& loc, const std::string& origin,
                    const spi::ProgressCallback& progress) {
  ApiKey key = ResolveAPIKey();
  if (key.key.empty()) {
    log::Debug("No Cursor API key; reading the mirror only");
    return;
  }
  ApiClient client = p.NewClient(key.key);
  auto agents = client.ListAgents(ctx, 0);
  if (!agents) {
    log::Warn("Failed to list cloud agents; using the mirror only", {{"error", agents.error()}});
    return;
  }
  // These pointers refer to elements of `agents`, which must stay alive and unchanged until the
  // loop below ends.
  std::vector<const AgentRecord*> kept;
  for (const auto& a : *agents) {
    if (AgentMatchesOrigin(origin, a.agent)) kept.push_back(&a);
  }
  // Comes before Ensure, so a project that no agent worked on does not get a mirror directory.
  if (kept.empty()) return;
  if (auto e = loc.Ensure()) {
    log::Error("Failed to create mirror", {{"path", loc.root}, {"error", e}});
    return;
  }
  Mirror m(loc.root);
  int n = static_cast<int>(kept.size());
  // Counts from 1 because j is also the number reported. An agent that fails is logged and still
  // counted, so progress reaches n.
  for (int j = 1; j <= n; ++j) {
    const AgentRecord& rec = *kept[j - 1];
    log::Info("Refreshing cloud agent", {{"agentId", rec.agent.ID}, {"index", j}, {"total", n}});
    if (auto e = m.RefreshAgent(ctx, client, nullptr, std::chrono::system_clock::now(), rec)) {
      log::Error("Failed to refresh cloud agent", {{"agentId", rec.agent.ID}, {"error", e}});
    }
    if (progress) progress(j, n);
  }
}

constexpr const char* kKeyPage = "https://cursor.com/dashboard/api";
constexpr const char* kAgentsPage = "https://cursor.com/agents";

}  // namespace

void SetAPIKey(const std::string& key) { g_apiKey = core::TrimSpace(key); }
// A value that is blank after trimming leaves the setting empty, which MirrorFor reads as not
// configured.
void SetMirrorDir(const std::string& dir) { g_mirrorDir = ExpandHome(core::TrimSpace(dir)); }
void SetUserDataDirOverride(const std::string& dir) { g_override = ExpandHome(core::TrimSpace(dir)); }
// Clears only the stored settings; CURSOR_API_KEY in the environment still takes effect
// afterwards.
void ResetSettingsForTest() {
  g_apiKey.clear();
  g_mirrorDir.clear();
  g_override.clear();
}

// The environment comes before the stored key, and a variable holding only white space counts as
// unset. The second field names where the key came from, which Check shows when the key is
// rejected. With no key both fields are empty.
ApiKey ResolveAPIKey() {
  const char* env = std::getenv("CURSOR_API_KEY");
  std::string k = env ? core::TrimSpace(env) : std::string();
  if (!k.empty()) return {k, "CURSOR_API_KEY"};
  if (!g_apiKey.empty()) return {g_apiKey, "cursor_api_key"};
  return {};
}

std::string ExpandHome(const std::string& path) {
  return kit::ExpandTilde(path, kit::HomeDir(), {.bare = true, .backslash = true, .skip_separators = true});
}

// The override wins over the mirror directory, and without either the mirror lies below the
// project. At most one of `inside` and `atProject` is set: for the project /p, a configured /p/m
// is inside, /p is the project itself, and /q is neither.
MirrorLocation MirrorFor(const std::string& project_path) {
  const std::string& configured = !g_override.empty() ? g_override : g_mirrorDir;
  MirrorLocation loc;
  if (!configured.empty()) {
    loc.root = CanonicalMirrorRoot(configured);
    std::string rel = RelativeToProject(loc.root, project_path);
    loc.inside = RelIsInside(rel);
    loc.atProject = !project_path.empty() && rel == ".";
    return loc;
  }
  loc.root = kit::JoinPath({project_path, ".vellumark", "cursorcloud"});
  loc.inside = true;
  return loc;
}

// Returns the normalised form that RepoURLMatchesOrigin expects on its origin side; an empty
// result means there is no origin remote.
std::string ProjectOrigin(const std::string& project_path) {
  std::string url = kit::GitOriginURL(project_path);
  return url.empty() ? std::string() : kit::NormalizeGitRemoteURL(url);
}

core::Error NoProjectOriginError(const std::string& project_path) {
  return core::Error::Format("cursor cloud agents are matched by repository, and {} has no git origin remote",
                             core::TrimSpace(project_path));
}

// Built once on first use, so the returned reference stays valid and refers to the same object on
// every call.
const core::Error& ErrNoAPIKey() {
  static const core::Error e = core::Error::New(
      "no Cursor API key: set CURSOR_API_KEY or cursor_api_key under [providers] in ~/.vellumark/cli/config.toml");
  return e;
}

std::string MissingKeyMessage() {
  return fmt::format(
      "No Cursor API key is configured.\n\n"
      "• Create a key at {}\n"
      "• Then set the {} environment variable, or add it to ~/.vellumark/cli/config.toml:\n\n"
      "    [providers]\n"
      "    cursor_api_key = \"key_...\"\n",
      kKeyPage, "CURSOR_API_KEY");
}

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

// Fills in the working directory of references that have a repository URL but no directory. The
// first candidate with a matching origin wins, so the order of `candidates` matters; a reference
// without a match is left as it is.
void RecoverOriginCwds(std::vector<spi::GlobalSessionRef>& refs, const std::vector<std::string>& candidates) {
  // Each candidate's origin is read once, and only when a reference needs it.
  std::vector<std::pair<std::string, const std::string*>> origins;
  // A flag is needed because `origins` can stay empty after reading; testing for emptiness would
  // query every candidate again for each reference.
  bool read = false;
  for (spi::GlobalSessionRef& r : refs) {
    if (!core::TrimSpace(r.OriginCwd).empty() || core::TrimSpace(r.OriginRepoURL).empty()) continue;
    if (!read) {
      read = true;
      for (const std::string& c : candidates) {
        // Stores a pointer into `candidates`, which outlives the list. Candidates without an
        // origin are dropped here.
        if (std::string o = ProjectOrigin(c); !o.empty()) origins.emplace_back(std::move(o), &c);
      }
    }
    for (const auto& [origin, dir] : origins) {
      if (RepoURLMatchesOrigin(origin, r.OriginRepoURL)) {
        r.OriginCwd = *dir;
        break;
      }
    }
  }
}

// Checks in order of cost: the custom command, then the key, then one API request. The first
// failure ends the check.
spi::CheckResult Provider::Check(const std::string& custom_command) {
  bool custom = !custom_command.empty();
  log::Info("Check: verifying Cursor Cloud Agent access", {{"customCommand", custom}});
  analytics::CheckAttempt attempt;
  attempt.provider = kProviderID;
  attempt.custom_command = custom;
  attempt.command_path = custom_command;
  attempt.version_flag = "GET /v1/me";
  spi::CheckResult r;
  // Logs, reports and fills the result in one place. The type is moved only after its last use in
  // logging and tracking. A cancelled probe is not tracked, since it says nothing about the
  // provider.
  auto fail = [&](std::string type, const std::string& error, std::string message) {
    log::Info("Check: failed", {{"errorType", type}, {"error", error}});
    if (!kit::ProbesCancelled()) analytics::TrackCheckFailure(type, error, "", attempt);
    r.Success = false;
    r.ErrorType = std::move(type);
    r.ErrorMessage = std::move(message);
    return r;
  };
  if (custom) {
    // The command is only looked up, not run; its first word is the program and the rest are
    // arguments.
    auto words = kit::SplitCommandLine(custom_command);
    if (words.empty()) return fail("not_found", "empty command", "The custom command is empty.\n");
    auto found = kit::LookPathForCheck(words[0]);
    if (!found) {
      return fail(kit::ClassifyCheckError(found.error()), found.error().Text(),
                  fmt::format("Could not find the dashboard opener: {}\n\n"
                              "• cursorcloud_cmd (or -c) is the command run cursorcloud uses to open the agent's page "
                              "on cursor.com.\n"
                              "• Check the path, or remove the setting to use the system URL opener.\n",
                              words[0]));
    }
    // Set before the API request so that a later failure is also reported with the resolved path.
    attempt.resolved_path = *found;
  }
  ApiKey key = ResolveAPIKey();
  if (key.key.empty()) return fail("not_found", "no API key configured", MissingKeyMessage());
  ApiClient client = NewClient(key.key);
  // The request ends with the screen that asked for the check, if any.
  auto ctx = kit::ProbeContext().WithTimeout(std::chrono::seconds(30));
  auto label = client.Me(ctx);
  ctx.Cancel();
  if (!label) {
    // The pointer is null when the error is not an API error, such as one without an HTTP status.
    // Only 401 and 403 are blamed on the key; the rest are reported as the API being out of reach.
    const ApiError* a = AsAPIError(label.error());
    if (a && (a->Status == 401 || a->Status == 403)) {
      return fail("permission_denied", label.error().Text(),
                  fmt::format("Cursor rejected the API key from {} (HTTP {}).\n\n"
                              "• Create a new key at {} and set {} or cursor_api_key under [providers] in "
                              "~/.vellumark/cli/config.toml.\n",
                              key.source, a->Status, kKeyPage, "CURSOR_API_KEY"));
    }
    return fail("unknown", label.error().Text(),
                fmt::format("Could not reach the Cursor Cloud Agents API ({}).\n\nError: {}\n\n"
                            "• Accounts on Privacy Mode (Legacy) cannot use cloud agents; switch to standard Privacy "
                            "Mode.\n• Check your network connection and try again.\n",
                            "GET /v1/me", label.error().Text()));
  }
  std::string location = client.BaseURL();
  // An empty label is a valid answer and leaves the location as the bare base URL.
  if (!label->empty()) location = fmt::format("{} (key {})", location, encoding::Quote(*label));
  log::Info("Check: succeeded", {{"keySource", key.source}, {"location", location}});
  analytics::TrackCheckSuccess("", attempt);
  r.Success = true;
  r.Location = location;
  return r;
}

// Asks the mirror first, so a project with a stored matching agent needs no request. Otherwise,
// given a key, it fetches one page of agents within 30 seconds. A failed request is logged and
// counts as nothing found.
bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  ApiKey key = ResolveAPIKey();
  std::string origin = ProjectOrigin(project_path);
  bool found = false;
  if (!origin.empty()) {
    found = !Mirror(MirrorFor(project_path).root).MatchingAgentIDs(origin).empty();
    if (!found && !key.key.empty()) {
      ApiClient client = NewClient(key.key);
      auto ctx = core::Context::Background().WithTimeout(std::chrono::seconds(30));
      auto page = client.ListAgentPage(ctx, "");
      ctx.Cancel();
      if (!page) {
        log::Warn("DetectAgent: listing cloud agents failed", {{"error", page.error()}});
      } else {
        for (const auto& a : page->agents) found = found || AgentMatchesOrigin(origin, a.agent);
      }
    }
  }
  // The explanations below are only for a verbose search that found nothing.
  if (found || !verbose) return found;
  log::UserWarn("\nNo Cursor Cloud Agents were found for this project.\n");
  // The missing key is reported first, so with neither key nor origin the user sees only that
  // message.
  if (key.key.empty()) {
    log::UserMessage("{}\n", MissingKeyMessage());
  } else if (!origin.empty()) {
    log::UserMessage(
        "Cloud agents are matched to a project by repository URL. None of your agents worked on {}.\n"
        "Start one with vellumark run cursorcloud, or launch one at {} for this repository, then sync again.\n\n",
        origin, kAgentsPage);
  } else {
    log::UserMessage(
        "Cloud agents are matched to a project by its git origin URL, and this directory has no origin remote.\n"
        "Run Vellumark from a clone of the repository the cloud agents worked on.\n\n");
  }
  return false;
}

// Writes the snapshot's raw JSON in indented form, one file per document and one per run with its
// events. The first failure stops it, and files already written remain.
core::Error WriteDebugOutput(const AgentSnapshot& s) {
  auto dir = kit::GetDebugDir(s.agent.ID);
  if (!dir) return dir.error();
  // Matches the run files written below, such as run-1-run-1a2b.json: a number from 1 without
  // leading zeros, then the run id. If the naming below changes, this pattern must change with it.
  static const std::regex runFile(R"(^run-[1-9][0-9]*-run-[0-9A-Fa-f-]+\.json$)");
  auto owns = [](std::string_view name) {
    return name == "agent.json" || name == "usage.json" || name == "conversation.json" ||
           std::regex_match(name.begin(), name.end(), runFile);
  };
  if (auto e = kit::PrepareDebugDir(*dir, owns)) return e;
  auto write = [&](const std::string& name, const std::string& raw) -> core::Error {
    // Indenting parses the text, so a document that is not valid JSON fails here, before its file
    // is written.
    auto indented = encoding::Indent(raw, 2);
    if (!indented) return indented.error().Wrap(fmt::format("format debug file {}", name));
    std::string path = kit::JoinPath(*dir, name);
    if (auto e = kit::WriteFileAtomic(path, *indented, 0644)) return e.Wrap(fmt::format("write debug file {}", path));
    return {};
  };
  if (auto e = write("agent.json", s.agentRaw)) return e;
  if (s.conversationRaw) {
    if (auto e = write("conversation.json", *s.conversationRaw)) return e;
  }
  if (s.usageRaw) {
    if (auto e = write("usage.json", *s.usageRaw)) return e;
  }
  for (size_t i = 0; i < s.runs.size(); ++i) {
    // Joins the run and its events into one JSON document by hand. A run that cannot be compacted
    // becomes null, so the document keeps its shape.
    std::string doc = "{\"run\":" + encoding::Compact(s.runs[i].runRaw).value_or("null") + ",\"events\":[";
    for (size_t j = 0; j < s.runs[i].events.size(); ++j) {
      if (j) doc += ',';
      AppendEventLine(doc, s.runs[i].events[j]);
      // AppendEventLine ends each event with a newline; removing it lets the comma or the closing
      // bracket follow directly, as in [{...},{...}].
      doc.pop_back();
    }
    doc += "]}";
    // The number is the position in the snapshot's creation order, starting at 1.
    if (auto e = write(fmt::format("run-{}-{}.json", i + 1, s.runs[i].run.ID), doc)) return e;
  }
  return {};
}

// Returns null when the agent has no recorded prompt yet or its raw data cannot be built, so
// callers must test the result. A debug write that fails is logged and does not cost the session.
std::shared_ptr<spi::AgentChatSession> ConvertSnapshot(const AgentSnapshot& s, const std::string& project_path,
                                                       bool debug_raw) {
  auto [sd, first] = BuildSessionData(s, WorkspaceRootFor(project_path));
  if (!sd) {
    log::Debug("Skipping cloud agent with no recorded prompt yet", {{"agentId", s.agent.ID}});
    return nullptr;
  }
  auto raw = BuildRawData(s);
  if (!raw) {
    log::Error("Failed to build raw data", {{"sessionId", s.agent.ID}, {"error", raw.error()}});
    return nullptr;
  }
  if (debug_raw) {
    if (auto e = WriteDebugOutput(s)) {
      // The directory is looked up again only for the log. That lookup may be the very step that
      // failed, in which case the path is logged as empty.
      auto dir = kit::GetDebugDir(s.agent.ID);
      log::Warn("Failed to write debug output",
                {{"sessionId", s.agent.ID}, {"path", dir ? *dir : std::string()}, {"error", e}});
    }
  }
  auto out = std::make_shared<spi::AgentChatSession>();
  out->SessionID = s.agent.ID;
  out->CreatedAt = s.agent.CreatedAt;
  out->Slug = sd->Slug;
  out->SessionData = sd;
  out->RawData = std::move(*raw);
  return out;
}

// Problems with the API or the mirror shorten the list rather than producing an error. Progress
// runs through twice: once over the agents refreshed, then over the snapshots converted, each with
// its own total.
core::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(const std::string& project_path,
                                                                                 bool debug_raw,
                                                                                 spi::ProgressCallback progress) {
  std::vector<spi::AgentChatSession> out;
  std::string origin = ProjectOrigin(project_path);
  if (origin.empty()) {
    log::Debug("GetAgentChatSessions: project has no git origin; no cloud agents can match",
               {{"projectPath", project_path}});
    return out;
  }
  MirrorLocation loc = MirrorFor(project_path);
  RefreshProject(*this, core::Context::Background(), loc, origin, progress);
  // Reads the whole mirror, not just what was refreshed, so agents stored earlier are included
  // even when the API no longer lists them or no key is set.
  auto snaps = MatchingSnapshots(Mirror(loc.root), origin);
  int n = static_cast<int>(snaps.size());
  for (int i = 0; i < n; ++i) {
    if (auto s = ConvertSnapshot(snaps[i], project_path, debug_raw)) out.push_back(std::move(*s));
    if (progress) progress(i + 1, n);
  }
  return out;
}

// A null session without an error means that no such agent belongs to this project. Errors are
// kept for a mirror that cannot be created or read.
core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  std::string origin = ProjectOrigin(project_path);
  // The id becomes a directory name in the mirror, so its form is checked before a path is built
  // from it.
  if (!ValidAgentID(session_id) || origin.empty()) return spi::SessionPtr();
  MirrorLocation loc = MirrorFor(project_path);
  Mirror m(loc.root);
  ApiKey key = ResolveAPIKey();
  if (!key.key.empty()) {
    ApiClient client = NewClient(key.key);
    auto ctx = core::Context::Background();
    auto rec = client.GetAgent(ctx, session_id);
    if (!rec) {
      // A 404 ends the lookup even if the mirror still holds a copy. Other failures, such as a
      // lost connection, fall through to the stored copy.
      if (const ApiError* a = AsAPIError(rec.error()); a && a->Status == 404) return spi::SessionPtr();
      log::Warn("GetAgentChatSession: fetch failed; using the mirror", {{"sessionId", session_id}, {"error", rec.error()}});
    } else {
      // The answer must be the agent asked for: its id names the mirror files.
      if (rec->agent.ID != session_id || !AgentMatchesOrigin(origin, rec->agent)) return spi::SessionPtr();
      // Must come before the refresh, so that the mirror location is prepared before transcripts
      // are written there.
      if (auto e = loc.Ensure()) return e;
      // After a failed refresh the earlier copy is still served. For an agent never stored before
      // there is no agent.json, so the result is null.
      if (auto e = m.RefreshAgent(ctx, client, nullptr, std::chrono::system_clock::now(), *rec)) {
        log::Error("GetAgentChatSession: refresh failed", {{"sessionId", session_id}, {"error", e}});
      }
    }
  }
  auto snap = LoadAgentSnapshot(m.AgentDir(session_id));
  if (!snap) return snap.error();
  // The origin is checked again because without a key, or after a failed request, nothing above
  // has compared it.
  if (!snap->has_value() || !AgentMatchesOrigin(origin, (*snap)->agent)) return spi::SessionPtr();
  return spi::SessionPtr(ConvertSnapshot(**snap, project_path, debug_raw));
}

// Reads from disk without a refresh; `project_path` only supplies the workspace root for the
// conversion.
core::Result<spi::SessionPtr> Provider::GetAgentChatSessionByPath(const std::string& native_path,
                                                                  const std::string& project_path, bool debug_raw) {
  // Only an agent's record below a mirror's agents directory names a session;
  // any other path would make us read whatever directory it points at.
  std::string clean = kit::CleanPath(native_path);
  std::string dir = kit::DirName(clean);
  // For /m/agents/bc-a1/agent.json the three parts tested are "agent.json", "bc-a1" and "agents".
  // Cleaning the path first removes any ".." that would make these names misleading.
  if (kit::BaseName(clean) != "agent.json" || !ValidAgentID(kit::BaseName(dir)) ||
      kit::BaseName(kit::DirName(dir)) != "agents") {
    return core::Error::Format("{} is not a mirrored Cursor Cloud Agent record", encoding::Quote(native_path));
  }
  auto snap = LoadAgentSnapshot(dir);
  if (!snap) return snap.error();
  if (!snap->has_value()) return spi::SessionPtr();
  return spi::SessionPtr(ConvertSnapshot(**snap, project_path, debug_raw));
}

// Needs no key and makes no request, so it shows the mirror as the last refresh left it. Agents
// without a recorded prompt are left out.
core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  std::vector<spi::SessionMetadata> out;
  std::string origin = ProjectOrigin(project_path);
  if (origin.empty()) return out;
  for (const auto& s : MatchingSnapshots(Mirror(MirrorFor(project_path).root), origin)) {
    auto [sd, first] = BuildSessionData(s, WorkspaceRootFor(project_path));
    if (!sd) continue;
    out.push_back({s.agent.ID, s.agent.CreatedAt, sd->Slug, SessionName(first, s.agent)});
  }
  return out;
}

// Has no project to go by, so it covers all agents in the configured mirror, or in the one below
// the working directory, whatever their origin. Unlike the listing for one project, it returns an
// error when the agents directory cannot be read.
core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  std::vector<spi::GlobalSessionRef> out;
  std::string root;
  const std::string& configured = !g_override.empty() ? g_override : g_mirrorDir;
  std::string cwd = CurrentDir();
  if (!configured.empty()) {
    root = CanonicalMirrorRoot(configured);
  } else {
    // The working directory is required only here, where the default mirror depends on it; with a
    // configured mirror an unknown one is replaced by "." below.
    if (cwd.empty()) {
      log::Warn("ListAllAgentChatSessions: cannot resolve working directory",
                {{"error", core::Error::New("getwd failed")}});
      return out;
    }
    root = kit::JoinPath({kit::CanonicalizePathOrClean(cwd), ".vellumark", "cursorcloud"});
  }
  Mirror m(root);
  auto dirs = m.AgentDirs();
  if (!dirs) return dirs.error();
  for (const auto& d : *dirs) {
    auto snap = LoadAgentSnapshot(d);
    if (!snap) {
      log::Warn("reindex: skipping unreadable mirrored agent", {{"path", d}, {"error", snap.error()}});
      continue;
    }
    if (!snap->has_value()) continue;
    const AgentSnapshot& s = **snap;
    auto [sd, first] = BuildSessionData(s, cwd.empty() ? "." : cwd);
    if (!sd) continue;
    spi::GlobalSessionRef ref;
    ref.SessionID = s.agent.ID;
    ref.CreatedAt = s.agent.CreatedAt;
    ref.Slug = sd->Slug;
    ref.Name = SessionName(first, s.agent);
    ref.NativePath = kit::JoinPath(d, "agent.json");
    // Only the first repository is recorded. No working directory is set, and RecoverOriginCwds
    // can later find one from this URL.
    ref.OriginRepoURL = s.agent.Repos.empty() ? std::string() : s.agent.Repos[0].URL;
    // Covers the agent's whole directory, so newly stored events change it even when agent.json
    // stays the same.
    ref.Fingerprint = AgentDirFingerprint(d);
    out.push_back(std::move(ref));
  }
  return out;
}

// The note is empty when the source is this provider itself, and warns about the cost for a
// session coming from any other.
std::string Provider::ResumeTargetNote(const std::string& source_agent_id) {
  return source_agent_id == kProviderID ? "" : "starts a new paid cloud run";
}

}  // namespace vellumark::providers::cursorcloud
