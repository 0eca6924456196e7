/*
 * Answers the provider calls from the editor's global database. Most project calls follow one
 * path: find the project's workspaces, collect their composer IDs, load those records and convert
 * them. The job listing instead reads outlines first and defers the bubbles to each job, while the
 * global listing starts from the database and works out each composer's project. Watching waits
 * for a workspace to appear, then runs a watcher until the context ends. Composers are put in ID
 * order wherever several are returned.
 */
#include "pkg/providers/cursoride/provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/core.h>

#include "pkg/analytics/analytics.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursoride/store.h"
#include "pkg/providers/cursoride/transcript.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/interrupt.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/spi/readpass.h"

namespace vellumark::providers::cursoride {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

namespace {

// What both listings need from a composer. `created` is empty when the record has no usable time,
// and `name` is empty when no text yields one.
struct Metadata {
  std::string id, created, slug, name;
};

// The ID is a separate argument because the project listing passes the record's own ID and the
// global listing passes the map key.
Metadata ExtractCursorIDESessionMetadata(const std::string& id, const ComposerData& c) {
  Metadata m;
  m.id = id;
  m.created = CreationTime(c);
  m.slug = GenerateSlug(c);
  m.name = GenerateCursorIDESessionName(c);
  return m;
}

// Each step needs the one before it: database path, then IDs, then records. Errors are wrapped
// with the step that failed, so the caller can pass them on as they are.
core::Result<ComposerMap> LoadProjectComposers(const std::string& project_path,
                                               const std::vector<vscode::WorkspaceEntry>& workspaces) {
  auto global = GetGlobalDatabasePath();
  if (!global) return global.error().Wrap("failed to get global database path");
  auto ids = FindProjectComposerIDs(*global, project_path, workspaces);
  if (!ids) return ids.error().Wrap("failed to load composer IDs");
  // A workspace without composers is a normal state: the result is an empty map, not an error, and
  // no batch load is run.
  if (ids->empty()) {
    log::Debug("No composers found for project");
    return ComposerMap{};
  }
  auto loaded = LoadComposerDataBatch(*global, *ids);
  if (!loaded) return loaded.error().Wrap("failed to load composer data");
  log::Debug("Loaded composers from global database", {{"count", loaded->size()}});
  return loaded;
}

// A project's composers for its sessions: its workspaces, then the records.
core::Result<ComposerMap> LoadSessionComposers(const std::string& project_path) {
  auto ws = FindAllWorkspacesForProject(project_path);
  if (!ws) return ws.error().Wrap("failed to find workspace for project");
  log::Info("Found workspaces for project", {{"workspaceCount", ws->size()}, {"projectPath", project_path}});
  return LoadProjectComposers(project_path, *ws);
}

// Composers by id, each for the taking.
std::vector<std::pair<std::string, ComposerData*>> SortedForSessions(ComposerMap& m) {
  std::vector<std::pair<std::string, ComposerData*>> out;
  out.reserve(m.size());
  for (auto& kv : m) out.emplace_back(kv.first, &kv.second);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// One composer as a session, or none (empty, or not convertible: logged).
std::optional<spi::AgentChatSession> ConvertForSession(const std::string& id, ComposerData&& c,
                                                       const std::string& project_path, bool raw_data, bool debug_raw) {
  if (c.Conversation.empty()) {
    log::Debug("Skipping composer with no conversation", {{"composerID", id}});
    return std::nullopt;
  }
  auto s = ConvertComposer(std::move(c), project_path, raw_data || debug_raw);
  if (!s) {
    log::Warn("Failed to convert composer to session", {{"composerID", id}, {"error", s.error()}});
    return std::nullopt;
  }
  if (debug_raw) {
    // A failed debug write costs only the debug file; the session is still returned.
    if (auto err = WriteDebugOutput(*s)) {
      log::Warn("Failed to write debug output", {{"sessionID", s->SessionID}, {"error", err}});
    }
  }
  if (!raw_data) s->RawData.clear();
  return std::move(*s);
}

// Composers in a stable order (by id), so output does not depend on hashing.
std::vector<const std::pair<const std::string, ComposerData>*> Sorted(const ComposerMap& m) {
  std::vector<const std::pair<const std::string, ComposerData>*> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace

// A title that gives no readable name falls through to the first non-empty user message. Unlike
// the slug there is no fallback to the ID, so the result can be empty.
std::string GenerateCursorIDESessionName(const ComposerData& c) {
  if (!c.Name.empty()) {
    std::string n = kit::GenerateReadableName(c.Name);
    if (!n.empty()) return n;
  }
  for (const auto& b : c.Conversation) {
    if (b.Type == 1 && !b.Text.empty()) return kit::GenerateReadableName(b.Text);
  }
  return {};
}

// Writes `RawData` as it stands, so the session must have been converted with raw data on. An
// empty error means success.
core::Error WriteDebugOutput(const spi::AgentChatSession& s) {
  auto dir = kit::GetDebugDir(s.SessionID);
  if (!dir) return dir.error();
  if (auto err = kit::MkdirAll(*dir, 0755)) return err.Wrap("failed to create debug directory");
  if (auto err = kit::WriteFileAtomic(kit::JoinPath(*dir, "raw-composer.json"), s.RawData, 0644)) {
    return err.Wrap("failed to write raw composer data");
  }
  log::Debug("Wrote debug output", {{"sessionID", s.SessionID}, {"path", *dir}});
  return {};
}

// Goes from the outside in: locate the database, open it as a plain file, then probe it as a
// database. Each stage has its own message, so the user can tell a missing file from an unreadable
// one.
spi::CheckResult Provider::Check(const std::string&) {
  log::Debug("Check: Checking Cursor IDE installation");
  spi::CheckResult r;
  analytics::CheckAttempt attempt;
  attempt.provider = kRegistryID;
  auto path = GetGlobalDatabasePath();
  if (!path) {
    r.ErrorType = kit::ClassifyCheckError(path.error());
    r.ErrorMessage = "Cannot locate Cursor IDE global database: " + path.error().Text();
    analytics::TrackCheckFailure(r.ErrorType, path.error().Text(), "", attempt);
    return r;
  }
  // Set before the remaining stages, so that a failure there still reports which file was meant.
  r.Location = *path;
  attempt.location = *path;
  // Fills the shared result, records the failure and returns a copy, which lets each later stage
  // fail in a single statement.
  auto fail = [&](const std::string& prefix, const core::Error& err) {
    r.ErrorType = kit::ClassifyCheckError(err);
    r.ErrorMessage = prefix + err.Text();
    analytics::TrackCheckFailure(r.ErrorType, err.Text(), "", attempt);
    return r;
  };
  // Readable at all? Anything but a regular file is the database open's to refuse.
  if (auto fd = kit::OpenRegularFile(*path)) {
    if (::close(*fd) != 0) log::Warn("Failed to close database file during check", {{"error", std::strerror(errno)}});
  } else if (!kit::IsNotRegularFile(fd.error())) {
    return fail("Cannot read Cursor IDE global database: ", fd.error());
  }
  // Filled in by the probe, and read only when it fails, to choose between the "open" and "read"
  // messages.
  bool opened = false;
  if (auto err = ProbeDatabase(*path, &opened)) {
    return fail(opened ? "Cannot read Cursor IDE global database: " : "Failed to open global database: ", err);
  }
  log::Debug("Cursor IDE check successful", {{"dbPath", *path}});
  analytics::TrackCheckSuccess("", attempt);
  r.Success = true;
  return r;
}

// Stops at composer IDs and loads no records, so a composer with an empty conversation still
// counts as activity. Lookup failures give false, as no activity does; `verbose` explains only the
// two cases the user can act on.
bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  log::Debug("DetectAgent: Checking for Cursor IDE activity", {{"projectPath", project_path}});
  auto global = GetGlobalDatabasePath();
  if (!global) {
    log::Debug("Global database not found");
    return false;
  }
  auto ws = FindAllWorkspacesForProject(project_path);
  if (!ws) {
    log::Debug("No workspace found for project");
    if (verbose) {
      std::cout << "\n❌ No Cursor IDE workspace found for this project\n"
                << "  • Project path: " << project_path << "\n"
                << "  • Global database: " << *global << "\n"
                << "  • Cursor IDE needs to be opened in this directory at least once\n\n";
    }
    return false;
  }
  auto ids = FindProjectComposerIDs(*global, project_path, *ws);
  if (!ids) {
    log::Debug("Failed to load composer IDs");
    return false;
  }
  if (!ids->empty()) {
    log::Debug("Cursor IDE activity detected", {{"workspaceCount", ws->size()}, {"composerCount", ids->size()}});
    return true;
  }
  log::Debug("No composers found in any matching workspace");
  // The workspace exists but lists no composers, which calls for different advice than a project
  // the editor has not opened.
  if (verbose) {
    std::cout << "\n⚠️  Cursor IDE workspace found but no conversations yet\n"
              << "  • Workspaces found: " << ws->size() << "\n"
              << "  • Use Cursor IDE's Composer feature to create conversations\n\n";
  }
  return false;
}

// Loads the project's composers in one batch and converts them one after another. Raw data is kept
// in each session. A missing workspace is an error here, whereas ListAgentChatSessions returns an
// empty list for it.
core::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(const std::string& project_path,
                                                                                 bool debug_raw,
                                                                                 spi::ProgressCallback progress) {
  log::Info("GetAgentChatSessions: Loading Cursor IDE sessions", {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  auto composers = LoadSessionComposers(project_path);
  if (!composers) return composers.error();
  std::vector<spi::AgentChatSession> out;
  const int total = static_cast<int>(composers->size());
  int done = 0;
  for (auto& [id, c] : SortedForSessions(*composers)) {
    // Moves the composer out, so its map entry is spent afterwards. A composer that gives no
    // session is left out without stopping the loop.
    if (auto s = ConvertForSession(id, std::move(*c), project_path, true, debug_raw)) out.push_back(std::move(*s));
    ++done;
    // `done` also counts composers that gave no session, so progress reaches `total` even when
    // some are skipped.
    if (progress) progress(done, total);
  }
  log::Info("Converted sessions", {{"totalComposers", total}, {"sessionCount", out.size()}});
  return out;
}

// Takes the same steps as GetAgentChatSessions as far as the IDs, but returns work to be done
// instead of finished sessions. Progress here measures the listing, not the later builds.
core::Result<std::vector<spi::SessionJob>> Provider::ListAgentChatSessionJobs(const std::string& project_path,
                                                                              const spi::SessionJobOptions& options,
                                                                              spi::ProgressCallback progress) {
  log::Info("GetAgentChatSessions: Loading Cursor IDE sessions",
            {{"projectPath", project_path}, {"debugRaw", options.DebugRaw}});
  auto ws = FindAllWorkspacesForProject(project_path);
  if (!ws) return ws.error().Wrap("failed to find workspace for project");
  log::Info("Found workspaces for project", {{"workspaceCount", ws->size()}, {"projectPath", project_path}});
  auto global = GetGlobalDatabasePath();
  if (!global) return global.error().Wrap("failed to get global database path");
  auto ids = FindProjectComposerIDs(*global, project_path, *ws);
  if (!ids) return ids.error().Wrap("failed to load composer IDs");
  // The listing reads the composer records and the bubbles' keys; each job
  // then reads its own composer's bubbles, so a project's sessions are never
  // all in memory at once.
  auto outlines = LoadComposerOutlines(*global, *ids);
  if (!outlines) return outlines.error().Wrap("failed to load composer data");
  std::vector<std::string> order;
  order.reserve(outlines->size());
  for (const auto& kv : *outlines) order.push_back(kv.first);
  std::sort(order.begin(), order.end());
  // One loader serves the whole list. Each job holds a share of it, so it lives until the last job
  // is gone, whatever order they run in.
  auto loader = std::make_shared<ComposerLoader>(*global);
  std::vector<spi::SessionJob> jobs;
  const int total = static_cast<int>(order.size());
  int done = 0;
  for (const auto& id : order) {
    const ComposerOutline& o = outlines->at(id);
    ++done;
    // Judged from the outline alone, so that an empty composer does not become a job.
    if (!o.HasConversation) {
      log::Debug("Skipping composer with no conversation", {{"composerID", id}});
    } else {
      spi::SessionJob job;
      job.SessionID = id;
      // Bubble values are not read yet: a few kilobytes each is their usual size.
      job.Weight = o.RecordBytes + static_cast<int64_t>(o.BubbleRows) * 4096;
      // Captures by value because the job runs after this function has returned and its locals are
      // gone. A load failure is logged and gives no session, leaving the other jobs unaffected.
      job.Build = [id, loader, project_path, options]() -> std::optional<spi::AgentChatSession> {
        auto loaded = loader->Load(id);
        if (!loaded) {
          log::Warn("Failed to load composer", {{"composerID", id}, {"error", loaded.error()}});
          return std::nullopt;
        }
        auto it = loaded->find(id);
        // The load can succeed without returning this composer; that too means no session.
        if (it == loaded->end()) return std::nullopt;
        // Checks for an empty conversation again, now on the bubbles actually loaded and not on
        // the outline.
        return ConvertForSession(id, std::move(it->second), project_path, options.RawData, options.DebugRaw);
      };
      jobs.push_back(std::move(job));
    }
    if (progress) progress(done, total);
  }
  return jobs;
}

// A null pointer means the project has no such session: no workspace, an ID that is not its own,
// no record, or no conversation. Errors are kept for lookups, loads and conversions that failed.
core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  log::Debug("GetAgentChatSession: Loading single session",
             {{"projectPath", project_path}, {"sessionID", session_id}, {"debugRaw", debug_raw}});
  auto ws = FindAllWorkspacesForProject(project_path);
  if (!ws) {
    log::Debug("No workspace found for project");
    return spi::SessionPtr{};
  }
  auto global = GetGlobalDatabasePath();
  if (!global) return global.error().Wrap("failed to get global database path");
  auto ids = FindProjectComposerIDs(*global, project_path, *ws);
  if (!ids) return ids.error().Wrap("failed to load composer IDs");
  // The database is shared between projects, so membership is tested before loading. Without this,
  // the ID of another project's session would be returned under this project's path.
  if (std::find(ids->begin(), ids->end(), session_id) == ids->end()) {
    log::Debug("Session ID not associated with this project",
               {{"sessionID", session_id}, {"projectComposerCount", ids->size()}});
    return spi::SessionPtr{};
  }
  auto loaded = LoadComposerDataBatch(*global, {session_id});
  if (!loaded) return loaded.error().Wrap("failed to load composer data");
  auto it = loaded->find(session_id);
  if (it == loaded->end()) {
    log::Warn("Composer not found in global database despite being in workspace", {{"sessionID", session_id}});
    return spi::SessionPtr{};
  }
  if (it->second.Conversation.empty()) {
    log::Debug("Skipping composer with no conversation", {{"composerID", session_id}});
    return spi::SessionPtr{};
  }
  // A read pass (reindex) reads session data only: no raw data.
  auto s = ConvertComposer(std::move(it->second), project_path, debug_raw || spi::CurrentReadPass() == nullptr);
  if (!s) return s.error().Wrap("failed to convert composer to session");
  if (debug_raw) {
    if (auto err = WriteDebugOutput(*s)) log::Warn("Failed to write debug output", {{"sessionID", s->SessionID}, {"error", err}});
  }
  log::Debug("Successfully loaded single session", {{"sessionID", s->SessionID}, {"slug", s->Slug}});
  return std::make_shared<const spi::AgentChatSession>(std::move(*s));
}

// Loads full records but converts none: ID, time, slug and name come straight from the composer. A
// project without a workspace has an empty list, while a failed load is an error.
core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  log::Debug("ListAgentChatSessions: Loading Cursor IDE session list");
  std::vector<spi::SessionMetadata> out;
  auto ws = FindAllWorkspacesForProject(project_path);
  if (!ws) {
    log::Debug("No workspace found for project");
    return out;
  }
  log::Debug("Found workspaces for project", {{"workspaceCount", ws->size()}});
  auto composers = LoadProjectComposers(project_path, *ws);
  if (!composers) return composers.error();
  for (const auto* kv : Sorted(*composers)) {
    if (kv->second.Conversation.empty()) {
      log::Debug("Skipping composer with no conversation", {{"composerID", kv->first}});
      continue;
    }
    Metadata m = ExtractCursorIDESessionMetadata(kv->second.ComposerID, kv->second);
    out.push_back({m.id, m.created, m.slug, m.name});
  }
  log::Info("Listed Cursor IDE sessions", {{"totalComposers", composers->size()}, {"sessionCount", out.size()}});
  return out;
}

// A composer's project is looked for in three places, in this order: the workspace index by the ID
// in the record, the path stored in the record, and the index by composer. The first non-empty
// answer wins, and a composer with none is left out, since its reference would have no directory.
core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  log::Debug("ListAllAgentChatSessions: enumerating all Cursor IDE sessions");
  auto idx = ScanAllWorkspacePaths();
  if (!idx) return idx.error().Wrap("failed to scan workspaces");
  auto global = GetGlobalDatabasePath();
  if (!global) return global.error().Wrap("failed to get global database path");
  auto all = LoadAllComposerData(*global, true);
  if (!all) return all.error().Wrap("failed to load composer metadata");
  std::vector<spi::GlobalSessionRef> out;
  for (const auto* kv : Sorted(*all)) {
    const ComposerData& c = kv->second;
    std::string project;
    if (c.WorkspaceIdentifier) {
      auto it = idx->ByWorkspaceID.find(c.WorkspaceIdentifier->ID);
      // An indexed workspace with an empty path counts as not found, so the record's own path gets
      // its turn.
      if (it != idx->ByWorkspaceID.end() && !it->second.empty()) {
        project = it->second;
      } else if (c.WorkspaceIdentifier->FsPath) {
        project = *c.WorkspaceIdentifier->FsPath;
      }
    }
    if (project.empty()) {
      auto it = idx->ByComposer.find(kv->first);
      if (it != idx->ByComposer.end()) project = it->second;
    }
    if (project.empty()) {
      log::Debug("Composer has no known project association", {{"composerID", kv->first}});
      continue;
    }
    // Headers alone are enough to be listed. Such a composer has no message text to draw on, so
    // its slug comes from its name or its ID.
    if (c.Conversation.empty() && !c.HasHeaders()) {
      log::Debug("Skipping empty composer", {{"composerID", kv->first}});
      continue;
    }
    Metadata m = ExtractCursorIDESessionMetadata(kv->first, c);
    spi::GlobalSessionRef ref;
    ref.SessionID = kv->first;
    ref.CreatedAt = m.created;
    ref.Slug = m.slug;
    ref.Name = m.name;
    // The same database for each reference; only the session ID tells them apart.
    ref.NativePath = *global;
    ref.OriginCwd = project;
    out.push_back(std::move(ref));
  }
  log::Info("Listed all Cursor IDE sessions", {{"count", out.size()}});
  return out;
}

// Blocks until the context ends and then returns an empty error. A real error comes back only when
// the watcher cannot be created; a missing workspace is waited for.
core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  log::Info("WatchAgent: Starting Cursor IDE activity monitoring", {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  bool logged = false;
  // Polls because the workspace may appear only once the editor opens the project. The flag keeps
  // the log to one line however long that takes, and a context that ends during the pause is a
  // clean stop.
  while (!FindWorkspaceForProject(project_path)) {
    if (!logged) {
      log::Info("No Cursor workspace for project yet; waiting for it to be opened", {{"projectPath", project_path}});
      logged = true;
    }
    if (ctx.WaitFor(workspacePoll)) return {};
  }
  WatcherOptions opts = watcherOptions;
  auto w = NewCursorIDEWatcher(project_path, debug_raw, std::move(callback), opts);
  if (!w) return w.error().Wrap("failed to create watcher");
  (*w)->Start();
  // The watcher works between Start and Stop while this thread sleeps. Stop has to come before the
  // return, which destroys the watcher.
  ctx.Wait();
  (*w)->Stop();
  log::Info("WatchAgent: Stopped Cursor IDE activity monitoring");
  return {};
}

// Opens the project in the editor and watches it until interrupted. The resume ID only prints a
// hint; it is not handed to the editor. Failing to open is not fatal either, as the user can open
// the project by hand while the watch runs.
core::Error Provider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        spi::SessionCallback callback) {
  if (!resume_session_id.empty()) {
    std::cerr << "\nSession is ready in the Cursor IDE. Open the Agents panel to find it." << std::endl;
  }
  if (auto err = vscode::OpenApp(kAgentName, "cursor", custom_command, project_path)) {
    log::Debug("Could not open Cursor IDE automatically", {{"error", err}});
    std::cerr << "Open Cursor IDE manually in: " << project_path << std::endl;
    // Only a missing shell command has a remedy worth printing; other failures get just the
    // request to open the editor manually.
    if (err.Is(vscode::ErrShellCommandNotInstalled())) {
      std::cerr << "To let Vellumark open the project for you, install Cursor's shell command:" << std::endl
                << "open the command palette in Cursor (Cmd/Ctrl+Shift+P) and run \"Shell Command: Install 'cursor' "
                   "command\"."
                << std::endl;
    }
  }
  std::cerr << "Watching Cursor IDE sessions in this project — press Ctrl-C to stop." << std::endl;
  // The command's own signal context: Ctrl-C ends the watch, and `run`
  // reports a clean end as it does for an agent that exits normally.
  core::Context ctx = kit::InterruptContext();
  bool told = false;
  for (;;) {
    // `callback` is copied on each round, because WatchAgent moves its own copy into the watcher
    // and a retry needs it intact.
    core::Error err = WatchAgent(ctx, project_path, debug_raw, callback);
    // The context is checked along with the error, so a failure that coincides with Ctrl-C still
    // ends as a clean stop.
    if (ctx.Done() || !err) return {};
    // Told once; later retries go only to the debug log.
    if (!told) {
      std::cerr << "Waiting for Cursor to open this project..." << std::endl;
      told = true;
    }
    log::Debug("Cursor IDE watcher not ready, retrying", {{"error", err}});
    if (ctx.WaitFor(retryDelay)) return {};
  }
}

// Builds a path and touches no file. With TMPDIR unset or empty, "a.json" gives
// "/tmp/vellumark-cursor-a.json". The project path is not used, so equal file names from two
// projects give the same path.
core::Result<std::string> Provider::NativeSessionPath(const std::string&, const std::string& file_name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  return kit::CleanPath(kit::JoinPath(dir, "vellumark-cursor-" + file_name));
}

}  // namespace vellumark::providers::cursoride
