/*
 * Turns a resume request into a Cursor Cloud Agent, opens that agent's page and then polls for
 * activity until the context ends or a fatal error comes. A resume takes one of three paths:
 * reopen the agent itself, start a new agent with the earlier conversation as its prompt, or start
 * a fresh one. Sessions prepared beforehand pass through a small JSON file: ReconstructSession
 * builds its content and name, NativeSessionPath says where it goes, and a later ExecAgentAndWatch
 * reads and removes it. Both sides must agree on the "pending-" prefix, the file name and the JSON
 * keys.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <locale>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursorcloud/provider.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/git.h"
#include "pkg/kit/interrupt.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/uuid.h"

extern char** environ;

namespace vellumark::providers::cursorcloud {

namespace {

// Counted in characters, not bytes, and inclusive: a prompt of exactly this length passes.
constexpr size_t kResumeLimit = 1000000;
constexpr const char* kMigrationNote = "Resumed from an earlier Cursor Cloud Agent session via Vellumark.";
// Marks the ids and file names of prepared resumes. ResumeTarget cuts it off by its length of 8,
// so a change here needs a change there.
constexpr const char* kPendingPrefix = "pending-";

// The content of a prepared resume file. An empty sourceAgentId means there is no agent to reopen,
// so the prompt goes straight to a new one.
struct PendingResume {
  std::string sourceAgentId, name, prompt;
};

std::string AgentPageURL(const std::string& id) { return std::string(kWebBase) + "/agents/" + id; }

// Puts a comma wherever the number of digits still to come is a multiple of three. For 1234567
// that is before index 1 (6 left) and index 4 (3 left), giving 1,234,567; the test on i keeps a
// comma from leading 123456.
std::string CommaGroups(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Falls back to the working directory for an empty project path, and to "." when getcwd fails, for
// example because the path does not fit the buffer.
std::string WorkspaceRootFor(const std::string& project_path) {
  if (!project_path.empty()) return project_path;
  char buf[4096];
  if (getcwd(buf, sizeof buf)) return buf;
  return ".";
}

// Runs the opener with the address as its last argument, with no standard
// stream attached, and waits for it.
core::Error OpenURL(const std::string& custom_command, const std::string& url) {
  auto words = kit::SplitCommandLine(custom_command);
  if (words.empty()) words = {"xdg-open"};
  log::Info("ExecAgentAndWatch: opening agent page", {{"command", words[0]}, {"url", url}});
  // The address must be added before the pointers are collected: growing the vector later could
  // move the strings and leave argv pointing at freed memory.
  words.push_back(url);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The opener gets /dev/null for input, output and errors, so it can neither read from the
  // terminal nor write between this program's messages.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned program inherits the caller's blocked signals. The empty mask starts the opener with
  // none blocked, so that an interrupt can reach it whatever this thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, words[0].c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno, hence strerror on rc.
  if (rc != 0) return core::Error::Format("exec: \"{}\": {}", words[0], std::strerror(rc));
  int status = 0;
  // A signal handled here can cut the wait short with EINTR; waiting again is what collects the
  // child's status.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return core::Error::Format("signal: {}", strsignal(WTERMSIG(status)));
  return core::Error::Format("exit status {}", WEXITSTATUS(status));
}

// Status and code alone could also stand for another invalid field, so the message text is matched
// too. It decides whether LaunchSession makes a second launch request.
bool IsUnknownBranch(const core::Error& err) {
  const ApiError* a = AsAPIError(err);
  return a && a->Status == 400 && a->Code == "validation_error" && a->Message.starts_with("Branch ") &&
         a->Message.find("does not exist") != std::string::npos;
}

// Finds or starts the agent for one resume request. It holds the provider and the client by
// reference, so both must outlive it, while the context and the project path are its own copies.
class Launcher {
 public:
  Launcher(const Provider& p, const core::Context& ctx, ApiClient& client, std::string project)
      : p_(p), ctx_(ctx), client_(client), project_(std::move(project)) {}

  // Polls until the first listed run has left CREATING. It returns no error: a failed listing, the
  // timeout and a cancelled context all end the wait, and the caller goes on with the agent it has
  // already launched.
  void WaitForRunStart(const std::string& agent_id) {
    log::UserMessage("Waiting for the Cursor Cloud Agent to start...\n");
    core::Clock* clock = core::RealClock();
    auto deadline = clock->Steady() + p_.runStartTimeout;
    for (;;) {
      auto runs = client_.ListRuns(ctx_, agent_id);
      if (!runs) {
        log::Warn("waitForRunStart: could not read the agent's runs; opening its page anyway",
                  {{"agentID", agent_id}, {"error", runs.error()}});
        return;
      }
      if (!runs->empty() && (*runs)[0].run.Status != "CREATING") {
        log::Info("waitForRunStart: run started", {{"agentID", agent_id}, {"status", (*runs)[0].run.Status}});
        return;
      }
      // Checked after the listing, so the runs are read at least once even with a timeout of zero.
      if (clock->Steady() >= deadline) {
        log::Warn("waitForRunStart: run still being created; opening its page anyway",
                  {{"agentID", agent_id}, {"timeout", p_.runStartTimeout}});
        return;
      }
      if (SleepContext(ctx_, p_.runStartPoll, clock)) return;
    }
  }

  // Launches on the project's origin, from the branch checked out locally. The agent works from
  // the remote repository, so a project without an origin is refused before any request is made.
  core::Result<ApiAgent> LaunchSession(const std::string& name, const std::string& prompt) {
    std::string origin = ProjectOrigin(project_);
    if (origin.empty()) return NoProjectOriginError(project_);
    std::string repo = "https://" + origin;
    std::string branch = kit::GitHeadBranch(project_);
    log::Info("launchSession: launching",
              {{"repo", repo}, {"branch", branch}, {"promptChars", static_cast<long long>(prompt.size())}});
    auto agent = client_.LaunchAgent(ctx_, name, prompt, {{repo, branch}});
    // A branch that exists only locally is the one failure that gets a second try, this time with
    // an empty branch, which leaves the choice to the default one. Other errors are returned as
    // they are, so that a launch is not repeated blindly.
    if (!agent && !branch.empty() && IsUnknownBranch(agent.error())) {
      log::UserWarn(
          "Branch {} is not on {}, so the agent starts from the default branch. Push the branch to start from it.",
          branch, origin);
      branch.clear();
      agent = client_.LaunchAgent(ctx_, name, prompt, {{repo, ""}});
    }
    if (!agent) return agent.error();
    log::Info("launchSession: launched", {{"agentID", agent->ID}, {"branch", branch}});
    WaitForRunStart(agent->ID);
    return agent;
  }

  core::Result<std::string> LaunchCopy(const std::string& name, const std::string& prompt) {
    // The size is checked before the message about a paid run and before the launch, so a session
    // that is too long starts nothing.
    if (auto e = CheckResumeSize(prompt)) return e;
    log::UserMessage("Starting a new Cursor Cloud Agent with the session so far. This is a new paid cloud run.\n");
    auto agent = LaunchSession(name, prompt);
    if (!agent) return agent.error().Wrap("could not start a Cursor Cloud Agent");
    return agent->ID;
  }

  // Whether the agent was reopened.
  core::Result<bool> ReopenAgent(const std::string& agent_id) {
    // False means that the agent can't be used for this project (it is gone, or belongs to another
    // repository), and callers then start a copy. An error means that this could not be settled,
    // or that unarchiving failed; callers stop there instead of paying for a second agent.
    auto rec = client_.GetAgent(ctx_, agent_id);
    if (!rec) {
      if (const ApiError* a = AsAPIError(rec.error()); a && a->Status == 404) {
        log::Info("reopenAgent: agent no longer exists", {{"agentID", agent_id}});
        return false;
      }
      return rec.error();
    }
    // This comes before unarchiving, so an agent of another repository is left as it was.
    if (rec->agent.ID != agent_id || !AgentMatchesOrigin(ProjectOrigin(project_), rec->agent)) {
      std::string repos;
      for (const auto& r : rec->agent.Repos) repos += (repos.empty() ? "" : " ") + r.URL;
      log::Info("reopenAgent: agent is on another repository", {{"agentID", agent_id}, {"repos", "[" + repos + "]"}});
      return false;
    }
    if (rec->agent.Status == "ARCHIVED") {
      if (auto e = client_.UnarchiveAgent(ctx_, agent_id)) {
        return e.Wrap(fmt::format("could not unarchive Cursor Cloud Agent {}", agent_id));
      }
      log::UserMessage("Unarchived Cursor Cloud Agent {} to resume it.\n", agent_id);
    }
    log::Info("reopenAgent: reopening", {{"agentID", agent_id}});
    return true;
  }

  // Prefers the agent itself, whose id is returned unchanged. Otherwise the session is rebuilt
  // from the local mirror and sent as the prompt of a new agent; without a usable mirrored session
  // there is nothing to send, and the resume fails.
  core::Result<std::string> ResumeAgent(const std::string& agent_id) {
    auto reopened = ReopenAgent(agent_id);
    if (!reopened) return reopened.error();
    if (*reopened) return agent_id;
    auto snap = LoadAgentSnapshot(Mirror(MirrorFor(project_).root).AgentDir(agent_id));
    if (!snap) return snap.error();
    std::shared_ptr<spi::schema::SessionData> sd;
    if (snap->has_value()) sd = BuildSessionData(**snap, WorkspaceRootFor(project_)).first;
    if (!sd) {
      return core::Error::Format(
          "cursor cloud agent {} can't be reopened here, and Vellumark has no copy of its session to start a new "
          "agent from",
          agent_id);
    }
    spi::ReconstructOptions opts;
    opts.MigrationNote = kMigrationNote;
    auto turns = kit::PrepareTurns(sd.get(), opts);
    if (!turns) return turns.error();
    return LaunchCopy(kit::ResumedSessionTitle(sd.get()), ResumePrompt(*turns));
  }

  // Reads the prepared file, removes it, and only then decodes and acts on it. A resume that fails
  // after the removal must be prepared again.
  core::Result<std::string> ResumePending(const std::string& pending_id) {
    Mirror m(MirrorFor(project_).root);
    std::string path = m.PendingFile(pending_id + ".json");
    auto fd = kit::OpenRegularFile(path);
    if (!fd) return fd.error().Wrap("read the prepared resume");
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(*fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    // Saved at once, because close and unlink below may overwrite errno. The loop ends with n at 0
    // for the end of the file and below 0 for an error.
    int read_errno = n < 0 ? errno : 0;
    ::close(*fd);
    // Used at most once, even when it cannot be decoded.
    if (::unlink(path.c_str()) != 0) {
      log::Warn("resumePending: could not remove the prepared resume",
                {{"path", path}, {"error", core::Error::New(std::strerror(errno))}});
    }
    // Reported only after the file is closed and removed; the partly read bytes are never decoded.
    if (read_errno) return core::Error::New(std::strerror(read_errno)).Wrap("read the prepared resume");
    auto v = encoding::Parse(bytes);
    PendingResume rec;
    if (!v) return v.error().Wrap("decode the prepared resume");
    if (!v->IsObject()) return core::Error::New("decode the prepared resume: not a JSON object");
    encoding::Decoder d(*v);
    d.Str("sourceAgentId", rec.sourceAgentId);
    d.Str("name", rec.name);
    d.Str("prompt", rec.prompt);
    if (!d.ok()) return core::Error::New("decode the prepared resume: " + d.error());
    if (!rec.sourceAgentId.empty()) {
      // The id comes from a file, so its form is checked before it is used in a request.
      if (!ValidAgentID(rec.sourceAgentId)) {
        return core::Error::Format("decode the prepared resume: {} is not a Cursor Cloud Agent id",
                                   encoding::Quote(rec.sourceAgentId));
      }
      auto reopened = ReopenAgent(rec.sourceAgentId);
      if (!reopened) return reopened.error();
      // A reopened agent already has its conversation, so the prepared prompt is not sent. The
      // prompt serves when the agent can't be reopened.
      if (*reopened) return rec.sourceAgentId;
    }
    return LaunchCopy(rec.name, rec.prompt);
  }

  // Sorts the id by form: "pending-" plus a UUID is a prepared resume, a valid agent id is
  // resumed, an empty string starts a fresh agent, and anything else is an error. An unknown id
  // thus never leads to a new agent by accident.
  core::Result<std::string> ResumeTarget(const std::string& resume_id) {
    if (resume_id.size() >= 8 && resume_id.starts_with(kPendingPrefix)) {
      // Only our own record names: the ID becomes a file name.
      if (!kit::IsCanonicalUUID(std::string_view(resume_id).substr(8))) {
        return core::Error::Format("{} is not a prepared Cursor Cloud Agent resume", encoding::Quote(resume_id));
      }
      return ResumePending(resume_id);
    }
    if (ValidAgentID(resume_id)) return ResumeAgent(resume_id);
    if (!resume_id.empty()) return core::Error::Format("{} is not a Cursor Cloud Agent id", encoding::Quote(resume_id));
    auto agent = LaunchSession(kFreshAgentName, kStartedPrompt);
    if (!agent) return agent.error().Wrap("could not start a Cursor Cloud Agent");
    return agent->ID;
  }

 private:
  const Provider& p_;
  core::Context ctx_;
  ApiClient& client_;
  std::string project_;
};

}  // namespace

// Counts characters, so a text with many multi-byte letters is not refused for its byte length.
// 1,000,000 passes and 1,000,001 fails, with both numbers shown in grouped form.
core::Error CheckResumeSize(const std::string& prompt) {
  size_t n = encoding::RuneCount(prompt);
  if (n <= kResumeLimit) return {};
  return core::Error::Format(
      "this session is too large to resume in a Cursor Cloud Agent: it has {} characters, and the limit is {} "
      "characters",
      CommaGroups(n), CommaGroups(kResumeLimit));
}

// Writes the turns in order below the introduction, each under its own heading: a user turn "hi"
// adds "## User", a blank line and "hi". Any role other than "agent" is headed "User".
std::string ResumePrompt(const std::vector<kit::Turn>& turns) {
  std::string out = kResumedPrompt;
  for (const auto& t : turns) out += fmt::format("\n\n## {}\n\n{}", t.Role == "agent" ? "Agent" : "User", t.Text);
  return out;
}

core::Error Provider::ExecAgentAndWatch(const std::string& project_path, const std::string& custom_command,
                                        const std::string& resume_session_id, bool debug_raw,
                                        spi::SessionCallback callback) {
  log::Info("ExecAgentAndWatch: starting", {{"projectPath", project_path},
                                             {"customCommand", custom_command},
                                             {"resumeSessionID", resume_session_id},
                                             {"debugRaw", debug_raw}});
  core::Context ctx = kit::InterruptContext().WithCancel();
  ApiKey key = ResolveAPIKey();
  // Starts out as the missing-key error, so without a key the block below is skipped and the error
  // path after it reports the right cause.
  core::Result<std::string> target = ErrNoAPIKey();
  if (!key.key.empty()) {
    ApiClient client = NewClient(key.key);
    Launcher l(*this, ctx, client, project_path);
    target = l.ResumeTarget(resume_session_id);
  }
  if (!target) {
    log::Error("ExecAgentAndWatch: no agent to open", {{"resumeSessionID", resume_session_id}, {"error", target.error()}});
    ctx.Cancel();
    return target.error();
  }
  std::string url = AgentPageURL(*target);
  // A page that can't be opened is no reason to stop: the agent exists by now, so the user gets
  // its address and the watch starts all the same.
  if (auto e = OpenURL(custom_command, url)) {
    log::Warn("ExecAgentAndWatch: opening the agent page failed", {{"url", url}, {"error", e}});
    log::UserWarn("Could not open {} ({}). Open it in a browser; watching for Cursor Cloud Agent activity — press "
                  "Ctrl-C to stop.",
                  url, e.Text());
  } else {
    log::UserMessage("Opened {} — watching for Cursor Cloud Agent activity, press Ctrl-C to stop.\n", url);
  }
  core::Error err = WatchAgent(ctx, project_path, debug_raw, std::move(callback));
  // Ctrl-C is the normal way to end the watch, so a cancelled or expired context counts as
  // success. Other errors reach the caller.
  if (err.Is(core::ErrCanceled()) || err.Is(core::ErrDeadlineExceeded())) err = {};
  log::Info("ExecAgentAndWatch: exiting", {{"error", err}});
  ctx.Cancel();
  return err;
}

// Checks the key and the origin before it starts the watcher, then blocks until a fatal error or
// the end of the context. Unlike ExecAgentAndWatch, it returns the context's own error on
// cancellation, and its callers must expect that.
core::Error Provider::WatchAgent(const core::Context& ctx, const std::string& project_path, bool debug_raw,
                                 spi::SessionCallback callback) {
  log::Info("WatchAgent: starting Cursor Cloud Agent polling", {{"projectPath", project_path}, {"debugRaw", debug_raw}});
  ApiKey key = ResolveAPIKey();
  if (key.key.empty()) {
    log::Info("WatchAgent: no API key configured");
    return ErrNoAPIKey();
  }
  std::string origin = ProjectOrigin(project_path);
  if (origin.empty()) {
    log::Info("WatchAgent: project has no git origin", {{"projectPath", project_path}});
    return NoProjectOriginError(project_path);
  }
  CloudWatcher w(project_path, origin, NewClient(key.key), debug_raw, std::move(callback), watcherOptions);
  w.Start(ctx);
  log::Info("WatchAgent: polling", {{"origin", origin},
                                    {"keySource", key.source},
                                    {"mirror", w.MirrorRoot()},
                                    {"interval", watcherOptions.pollInterval}});
  core::Error fatal = w.WaitFatal(ctx);
  core::Error result;
  if (fatal) {
    log::Error("WatchAgent: the API refused the agent listing; stopping", {{"error", fatal}});
    result = fatal;
  } else {
    log::Info("WatchAgent: context cancelled, stopping");
    result = ctx.Err();
  }
  // Reached on both paths, so the watcher is stopped before its result is handed back.
  w.Stop();
  log::Info("WatchAgent: stopped");
  return result;
}

// Prepares a resume without contacting the API: the result is a file name and its JSON content,
// and an agent is reopened or launched when the pending id is resumed.
core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  PendingResume rec;
  rec.name = kit::ResumedSessionTitle(&session);
  rec.prompt = ResumePrompt(*turns);
  // A session of this provider keeps its agent id, and its size is not checked here, since
  // reopening sends no prompt; LaunchCopy checks it if a copy is needed after all. For other
  // sessions a copy is the only way, so an oversized prompt fails now.
  if (session.Provider.ID == kProviderID && ValidAgentID(session.SessionID)) {
    rec.sourceAgentId = session.SessionID;
  } else if (auto e = CheckResumeSize(rec.prompt)) {
    return e;
  }
  std::string out;
  encoding::Writer w(out);
  w.BeginObject();
  if (!rec.sourceAgentId.empty()) w.Key("sourceAgentId").String(rec.sourceAgentId);
  w.Key("name").String(rec.name);
  w.Key("prompt").String(rec.prompt);
  w.EndObject();
  spi::ReconstructedSession r;
  r.SessionID = std::string(kPendingPrefix) + kit::NewUUID();
  // ResumePending rebuilds this name from the session id by adding ".json", so the two must stay
  // in step.
  r.Filename = r.SessionID + ".json";
  r.Content = std::move(out);
  return r;
}

// Gives the path under the project's mirror where ResumePending later looks for the file. The
// mirror location is ensured first, and a failure there is returned instead of a path.
core::Result<std::string> Provider::NativeSessionPath(const std::string& project_path, const std::string& file_name) {
  if (!file_name.starts_with(kPendingPrefix)) {
    return core::Error::Format("{} is not a pending Cursor Cloud Agent resume", encoding::Quote(file_name));
  }
  MirrorLocation loc = MirrorFor(project_path);
  if (auto e = loc.Ensure()) return e;
  return Mirror(loc.root).PendingFile(file_name);
}

}  // namespace vellumark::providers::cursorcloud
