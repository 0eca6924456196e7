/*
 * Answers questions about Copilot chats by reading the editor's workspace storage, and launches
 * the editor to follow chats live. The project readers share one path: find the workspaces, gather
 * their chat files with CollectSessionSources, then let ForEachUniqueSession load them and drop
 * duplicates and empty copies before conversion. The single-session lookup and the machine-wide
 * listing walk the workspaces themselves, because they settle duplicates by other rules.
 * ExecAgentAndWatch opens the editor, waits for the project's workspace to appear and then runs
 * WatchAgent, restarting it after failures until interrupted. The readers keep no state between
 * calls.
 */
#include "pkg/providers/copilotide/provider.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "pkg/analytics/analytics.h"
#include "pkg/log/log.h"
#include "pkg/providers/copilotide/transcript.h"
#include "pkg/kit/interrupt.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::copilotide {

// Fills the replaceable hooks with their real implementations. The first two lambdas hold `this`,
// so they must not outlive the provider; its mutex member already rules out copying it. They read
// the `variant` member, since the parameter `v` has been moved from by then.
Provider::Provider(Variant v) : variant(std::move(v)) {
  FindWorkspaceForReconstruction = [this](const std::string& p) { return EnsureWorkspaceForReconstruction(variant, p); };
  AppRunning = [this] { return vscode::IsAppRunning(variant.Command); };
  StdinIsTerminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  // A last line without a newline still counts as read: getline fails at end of input just when it
  // could extract nothing.
  ReadLine = [](std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); };
}

std::shared_ptr<spi::Provider> NewProvider(const Variant& v) { return std::make_shared<Provider>(v); }

// Takes the first non-empty text of custom title, name and first request's message, then shortens
// it with GenerateReadableName. With an empty title and the name "Fix login", the name is used and
// the request text is ignored. A chat with none of the three gets an empty name.
std::string GenerateCopilotIDESessionName(const VSCodeComposer& c) {
  std::string first;
  // Requests may be absent as well as empty, and both leave `first` empty. Later requests are not
  // consulted.
  if (c.Requests && !c.Requests->empty()) first = (*c.Requests)[0].Message.Text;
  for (const std::string* s : std::initializer_list<const std::string*>{&c.CustomTitle, &c.Name, &first}) {
    if (!s->empty()) return kit::GenerateReadableName(*s);
  }
  return {};
}

namespace {

// Filled by position, so the order must stay that of the struct's fields: ID, creation time, slug,
// name. Both listings build their entries from this, which keeps a session's slug and name the
// same in either.
spi::SessionMetadata MetadataOf(const VSCodeComposer& c) {
  return {c.SessionID, FormatTimestamp(c.CreationDate), GenerateSlug(c), GenerateCopilotIDESessionName(c)};
}

}  // namespace

// Lists chat files without opening them, in workspace order and then file order. That order
// matters: ForEachUniqueSession keeps the first usable copy of a session. A workspace whose files
// cannot be listed is logged and skipped, so the others still count.
std::vector<Provider::SessionSource> Provider::CollectSessionSources(
    const std::vector<vscode::WorkspaceEntry>& workspaces) {
  std::vector<SessionSource> out;
  for (const auto& ws : workspaces) {
    auto files = LoadAllSessionFiles(ws.Dir);
    if (!files) {
      log::Warn("Failed to load session files from workspace", {{"workspaceID", ws.ID}, {"error", files.error()}});
      continue;
    }
    for (auto& f : *files) out.push_back({std::move(f), ws.Dir});
  }
  return out;
}

// Calls `fn` once per session ID, with the first copy that loads and has content. If an ID is
// empty in the first workspace and filled in the second, `fn` gets the second. Files that fail to
// load are logged and passed over. The session and state are handed over mutable and live just for
// that call, so `fn` may move out of them but must not keep references.
void Provider::ForEachUniqueSession(
    const std::vector<SessionSource>& sources,
    const std::function<void(const SessionSource&, VSCodeComposer&, std::optional<VSCodeStateFile>&)>& fn) {
  std::unordered_set<std::string> taken;
  for (const auto& src : sources) {
    auto c = LoadSessionFile(src.file);
    if (!c) {
      log::Warn("Failed to load session", {{"file", src.file}, {"error", c.error()}});
      continue;
    }
    // Tested before the state file is read, which spares that work for a duplicate.
    if (taken.count(c->SessionID)) continue;
    auto state = LoadStateFile(src.workspaceDir, c->SessionID);
    if (IsEmptySession(*c, state)) {
      log::Debug("Skipping empty session (no chat or editing activity)", {{"sessionId", c->SessionID}});
      continue;
    }
    // Marked after the emptiness test, or an empty copy would block a filled one found later.
    // Marked before the call, because `fn` may change or move the session, its ID included.
    taken.insert(c->SessionID);
    fn(src, *c, state);
  }
}

// The custom command is ignored: the check passes if the workspace storage can be accessed,
// whether or not the editor's shell command works. The storage path is reported in both outcomes,
// so a failure also shows where it looked.
spi::CheckResult Provider::Check(const std::string&) {
  log::Debug("Check: Checking Copilot installation", {{"app", variant.AppName}});
  auto [root, err] = CheckWorkspaceStorage(variant);
  spi::CheckResult r;
  analytics::CheckAttempt attempt;
  attempt.provider = variant.ID;
  if (err) {
    r.Success = false;
    r.Location = root;
    r.ErrorType = kit::ClassifyCheckError(err);
    r.ErrorMessage = fmt::format("Cannot access {} workspace storage: {}", variant.AppName, err.Text());
    analytics::TrackCheckFailure(r.ErrorType, err.Text(), "", attempt);
    return r;
  }
  r.Success = true;
  r.Location = root;
  attempt.location = root;
  analytics::TrackCheckSuccess("", attempt);
  log::Debug("Copilot check successful", {{"app", variant.AppName}, {"storagePath", root}});
  return r;
}

// Counts chat files without loading them, so a project holding nothing but empty chats is still
// detected although the listings would leave those chats out. A failed workspace lookup gives
// false, not an error. `verbose` affects just the help printed to stdout, never the result.
bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  log::Debug("DetectAgent: Checking for Copilot activity", {{"app", variant.AppName}, {"projectPath", project_path}});
  auto ws = FindAllWorkspacesForProject(variant, project_path);
  if (!ws) {
    log::Debug("No workspace found for project", {{"projectPath", project_path}, {"error", ws.error()}});
    if (verbose) {
      std::cout << fmt::format("\n❌ No {} Copilot workspace found for this project\n", variant.AppName)
                << fmt::format("  • Project path: {}\n", project_path)
                << fmt::format("  • Workspace storage: {}\n", GetWorkspaceStoragePath(variant))
                << fmt::format("  • {} needs to be opened in this directory at least once\n", variant.AppName) << "\n";
    }
    return false;
  }
  size_t count = 0;
  for (const auto& e : *ws) {
    auto files = LoadAllSessionFiles(e.Dir);
    // A workspace whose files cannot be listed adds nothing to the count and does not stop the
    // search.
    if (files) count += files->size();
  }
  if (count > 0) {
    log::Debug("Copilot activity detected", {{"app", variant.AppName}, {"sessionCount", count}});
    return true;
  }
  log::Debug("No chat sessions found in any workspace");
  if (verbose) {
    std::cout << fmt::format("\n❌ No {} Copilot chat sessions found\n", variant.AppName)
              << fmt::format("  • Workspaces found: {}\n", ws->size())
              << fmt::format("  • Create at least one chat session in {} Copilot\n", variant.AppName) << "\n";
  }
  return false;
}

// Returns the first copy with content among the project's workspaces, else the first empty copy,
// else a null pointer. No workspace or an unknown ID is therefore success with null, while an
// invalid ID or a chat file that cannot be loaded is an error. Unlike the listings, this can
// return an empty session, since the caller asked for it by ID.
core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  log::Debug("GetAgentChatSession", {{"projectPath", project_path}, {"sessionID", session_id}, {"debugRaw", debug_raw}});
  // The ID names a file below chatSessions: nothing that could leave it.
  if (auto err = kit::ValidateSessionID(session_id)) return err;
  auto ws = FindAllWorkspacesForProject(variant, project_path);
  if (!ws) {
    log::Debug("No workspace found for project", {{"projectPath", project_path}, {"error", ws.error()}});
    return spi::SessionPtr{};
  }
  std::optional<spi::AgentChatSession> first_empty;
  std::optional<VSCodeComposer> first_empty_raw;
  for (const auto& e : *ws) {
    auto c = LoadSessionByID(e.Dir, session_id);
    if (!c) {
      // Not found in this workspace means trying the next. Any other load error ends the whole
      // lookup, even when an empty copy is already in hand.
      if (c.error().Is(ErrSessionNotFound())) {
        log::Debug("Session not found in workspace", {{"sessionID", session_id}, {"workspace", e.ID}});
        continue;
      }
      return c.error().Wrap("failed to load session");
    }
    auto state = LoadStateFile(e.Dir, c->SessionID);
    // Converted before the emptiness test because an empty copy may become the result as well.
    spi::AgentChatSession s = ConvertToSessionData(variant, project_path, state, *c);
    if (!IsEmptySession(*c, state)) {
      if (debug_raw) {
        // Debug output is a side product: a failed write is logged and the session is still
        // returned.
        if (auto err = WriteDebugFiles(*c, c->SessionID)) log::Warn("Failed to write debug files", {{"error", err}});
      }
      return std::make_shared<const spi::AgentChatSession>(std::move(s));
    }
    log::Debug("Session copy has no content, checking remaining workspaces",
               {{"sessionID", session_id}, {"workspace", e.ID}});
    // The converted and the raw form are stored together, so a set `first_empty` guarantees that
    // `first_empty_raw` is set too. The raw one is needed for the debug files written after the
    // loop.
    if (!first_empty) {
      first_empty = std::move(s);
      first_empty_raw = std::move(*c);
    }
  }
  if (!first_empty) return spi::SessionPtr{};
  if (debug_raw) {
    if (auto err = WriteDebugFiles(*first_empty_raw, first_empty_raw->SessionID)) {
      log::Warn("Failed to write debug files", {{"error", err}});
    }
  }
  return std::make_shared<const spi::AgentChatSession>(std::move(*first_empty));
}

// Converts the project's sessions in full. A failed workspace lookup is an error here, whereas
// ListAgentChatSessions answers it with an empty list.
core::Result<std::vector<spi::AgentChatSession>> Provider::GetAgentChatSessions(const std::string& project_path,
                                                                                 bool debug_raw,
                                                                                 spi::ProgressCallback progress) {
  log::Debug("GetAgentChatSessions", {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  auto ws = FindAllWorkspacesForProject(variant, project_path);
  if (!ws) return ws.error().Wrap("failed to find workspace");
  auto sources = CollectSessionSources(*ws);
  std::vector<spi::AgentChatSession> out;
  // Counts files, not sessions, as duplicates and empty chats are not known until loaded. With
  // five files, one a duplicate and one empty, the last progress call reports 3 of 5.
  const int total = static_cast<int>(sources.size());
  ForEachUniqueSession(sources, [&](const SessionSource&, VSCodeComposer& c, std::optional<VSCodeStateFile>& state) {
    out.push_back(ConvertToSessionData(variant, project_path, state, c));
    if (debug_raw) {
      if (auto err = WriteDebugFiles(c, c.SessionID)) log::Warn("Failed to write debug files", {{"error", err}});
    }
    if (progress) progress(static_cast<int>(out.size()), total);
  });
  log::Debug("Loaded sessions", {{"count", out.size()}});
  return out;
}

// Loads the same files through the same filter as GetAgentChatSessions but keeps just the
// metadata. Neither a missing workspace nor a lack of chat files is an error; both give an empty
// list.
core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  log::Debug("ListAgentChatSessions: Loading Copilot session list",
             {{"app", variant.AppName}, {"projectPath", project_path}});
  std::vector<spi::SessionMetadata> out;
  auto ws = FindAllWorkspacesForProject(variant, project_path);
  if (!ws) {
    log::Debug("No workspace found for project", {{"projectPath", project_path}, {"error", ws.error()}});
    return out;
  }
  log::Debug("Found workspaces for project", {{"workspaceCount", ws->size()}});
  auto sources = CollectSessionSources(*ws);
  if (sources.empty()) {
    log::Debug("No session files found in any workspace");
    return out;
  }
  log::Debug("Loaded session files from all workspaces", {{"count", sources.size()}});
  ForEachUniqueSession(sources, [&](const SessionSource&, VSCodeComposer& c, std::optional<VSCodeStateFile>&) {
    out.push_back(MetadataOf(c));
  });
  log::Info("Listed Copilot sessions",
            {{"app", variant.AppName}, {"totalFiles", sources.size()}, {"sessionCount", out.size()}});
  return out;
}

// Walks all folders of the editor's workspace storage rather than one project's. Folders without
// readable metadata, a URI or a local path are skipped, and an empty storage path gives an empty
// list. Failing to read the storage directory itself is the one error returned.
core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  log::Debug("ListAllAgentChatSessions: enumerating all Copilot sessions", {{"app", variant.AppName}});
  std::vector<spi::GlobalSessionRef> out;
  std::string storage = GetWorkspaceStoragePath(variant);
  if (storage.empty()) return out;
  auto dirs = kit::ListDirNames(storage, kit::DirNames::kFolders);
  if (!dirs) {
    // Said with the system's own capitalised text, as this message always was.
    return core::Error::New(fmt::format("open {}: {}", storage, std::strerror(kit::ErrnoOf(dirs.error()))))
        .Wrap("failed to read workspace storage directory");
  }
  // Maps a session ID to its position in `out`. An index stays valid when the vector grows, which
  // a pointer or reference to an element would not.
  std::unordered_map<std::string, size_t> by_id;
  for (const auto& name : *dirs) {
    const std::string ws = kit::JoinPath(storage, name);
    auto meta = vscode::ReadWorkspaceJSON(GetWorkspaceMetadataPath(ws));
    if (!meta) {
      log::Debug("Skipping workspace directory (no valid workspace.json)", {{"workspaceDir", ws}, {"error", meta.error()}});
      continue;
    }
    const std::string uri = meta->PrimaryURI();
    if (uri.empty()) continue;
    auto local = vscode::URIToPath(uri);
    if (!local) {
      log::Debug("Skipping workspace directory (invalid URI)", {{"workspaceDir", ws}, {"uri", uri}, {"error", local.error()}});
      continue;
    }
    auto files = LoadAllSessionFiles(ws);
    if (!files) {
      log::Debug("No chat sessions in workspace", {{"workspaceDir", ws}, {"error", files.error()}});
      continue;
    }
    for (const auto& f : *files) {
      auto c = LoadSessionFile(f);
      if (!c) {
        log::Warn("Failed to load session file", {{"file", f}, {"error", c.error()}});
        continue;
      }
      auto state = LoadStateFile(ws, c->SessionID);
      if (IsEmptySession(*c, state)) {
        log::Debug("Skipping empty session", {{"sessionId", c->SessionID}});
        continue;
      }
      // The first copy found is kept unless it is not a .jsonl file and this one is. So a.json
      // followed by a.jsonl ends with a.jsonl, the reverse order also keeps a.jsonl, and of two
      // .jsonl copies the first stays. Empty copies were dropped above and cannot displace
      // anything.
      auto it = by_id.find(c->SessionID);
      if (it != by_id.end()) {
        // Machine-wide the mutation log is the live copy.
        if (out[it->second].NativePath.ends_with(".jsonl") || !f.ends_with(".jsonl")) continue;
      }
      spi::SessionMetadata m = MetadataOf(*c);
      spi::GlobalSessionRef ref;
      ref.SessionID = m.SessionID;
      ref.CreatedAt = m.CreatedAt;
      ref.Slug = m.Slug;
      ref.Name = m.Name;
      ref.NativePath = f;
      ref.OriginCwd = *local;
      if (it != by_id.end()) {
        // Overwritten in place, so the session keeps its position in the list and the stored index
        // needs no update.
        out[it->second] = std::move(ref);
      } else {
        // The size is taken before the push and is therefore the index the new entry will get;
        // swapping the two lines would put it off by one.
        by_id.emplace(c->SessionID, out.size());
        out.push_back(std::move(ref));
      }
    }
  }
  log::Info("Listed all Copilot sessions", {{"app", variant.AppName}, {"count", out.size()}});
  return out;
}

// Blocks until the watcher ends or the context is done. Any failed workspace lookup is treated as
// not opened yet and tried again after `workspacePoll`, two seconds by default. Being cancelled
// during that wait returns no error; after it, the result is whatever WatchChatSessions returns.
core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  log::Debug("WatchAgent", {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  bool logged = false;
  for (;;) {
    auto ws = FindWorkspaceForProject(variant, project_path, false);
    // Moving the callback inside the loop works because this statement returns, so no later turn
    // can use it.
    if (ws) return WatchChatSessions(ctx, variant, ws->Dir, project_path, debug_raw, std::move(callback), watcherOptions);
    if (!logged) {
      log::Info("No workspace for project yet; waiting for it to be opened",
                {{"app", variant.AppName}, {"projectPath", project_path}});
      logged = true;
    }
    if (ctx.WaitFor(workspacePoll)) return {};
  }
}

// Failing to open the editor does not end the run: the user is told to open it by hand and
// watching goes on. The resume ID is used just to decide whether the first message is printed.
// User messages go to stderr.
core::Error Provider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        spi::SessionCallback callback) {
  const std::string& app = variant.AppName;
  if (!resume_session_id.empty()) {
    std::cerr << fmt::format("\nSession is ready — it will appear in {}'s Chat panel.\n", app) << std::flush;
  }
  if (auto err = vscode::OpenApp(app, variant.Command, custom_command, project_path)) {
    log::Debug("Could not open the IDE automatically", {{"app", app}, {"error", err}});
    std::cerr << fmt::format("Open {} manually in: {}\n", app, project_path);
    if (err.Is(vscode::ErrShellCommandNotInstalled())) {
      std::cerr << fmt::format("To let Vellumark open the project for you, install the `{}` shell command:\n",
                               variant.Command)
                << fmt::format(
                       "open the command palette in {} (Cmd/Ctrl+Shift+P) and run \"Shell Command: Install '{}' "
                       "command in PATH\".\n",
                       app, variant.Command);
    }
  }
  std::cerr << fmt::format("Watching {} Copilot sessions in this project — press Ctrl-C to stop.\n", app) << std::flush;
  core::Context ctx = kit::InterruptContext();
  bool waited = false;
  // WatchAgent could wait for the workspace as well, but it merely logs that. Waiting here first
  // lets the user see on the terminal why nothing is being saved yet and when that changes.
  while (!FindWorkspaceForProject(variant, project_path, false)) {
    if (!waited) {
      std::cerr << fmt::format("Waiting for {} to open this project...\n", app) << std::flush;
      waited = true;
    }
    if (ctx.WaitFor(workspacePoll)) return {};
  }
  if (waited) std::cerr << fmt::format("{} opened the project — auto-saving Copilot chats.\n", app) << std::flush;
  for (;;) {
    // The callback is passed as a copy because WatchAgent moves its own parameter away; moving it
    // here would leave nothing for a retry.
    core::Error err = WatchAgent(ctx, project_path, debug_raw, callback);
    // A watcher that ends without error finishes the run, and an error that arrives once the
    // context is done is dropped as part of stopping. Other errors lead to a new attempt after
    // `retryDelay`, five seconds by default, with no limit on attempts.
    if (!err || ctx.Done()) return {};
    log::Debug("Copilot watcher failed, retrying", {{"app", app}, {"error", err}});
    if (ctx.WaitFor(retryDelay)) return {};
  }
}

}  // namespace vellumark::providers::copilotide
