/*
 * Stores raw API answers about cloud agents below one root directory and reads them back without
 * the network. RefreshAgent fetches an agent's runs, conversation and usage when its record
 * differs from the stored one, lets FetchMissingStreams complete the event captures, and writes
 * agent.json at the end as the mark of a finished refresh. Writers and readers share the path
 * helpers, which fix the layout. Mirrored data is written through WriteFileIfChanged, so a refresh
 * that brings nothing new leaves AgentDirFingerprint as it was. LoadAgentSnapshot joins one
 * agent's files into a single value.
 */
#include "pkg/providers/cursorcloud/mirror.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/git.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::cursorcloud {

namespace fs = std::filesystem;

namespace {

// A directory's entries in name order; an OSError when it cannot be opened
// (a read that fails part way keeps what was read).
core::Result<std::vector<kit::DirEntry>> ReadDir(const std::string& path) {
  return kit::ReadDirEntries(path, {.order = kit::DirOrder::kByName, .keep_read_on_failure = true});
}

// Creates the directory if needed. An existing file is kept when one of its lines, trimmed, is
// exactly "*"; otherwise the whole file is replaced by kGitignore, so a file with only "*.log"
// loses that line.
core::Error EnsureGitignore(const std::string& dir) {
  if (auto e = kit::MkdirAll(dir, 0755)) return e;
  std::string path = kit::JoinPath(dir, ".gitignore");
  if (auto cur = kit::ReadRegularFile(path)) {
    size_t start = 0;
    // The bound includes size(), because after a final newline start equals the size and substr
    // still accepts that position. In "# mine\n  *  \n" the second line starts at 7, its newline
    // is at 12, and "  *  " trims to "*".
    while (start <= cur->size()) {
      size_t nl = cur->find('\n', start);
      std::string_view line = std::string_view(*cur).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (core::TrimSpace(line) == "*") return {};
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return WriteFileIfChanged(path, kGitignore);
}

}  // namespace

// One matching repository is enough; an agent without repositories matches no origin.
bool AgentMatchesOrigin(const std::string& origin, const ApiAgent& agent) {
  for (const auto& r : agent.Repos) {
    if (RepoURLMatchesOrigin(origin, r.URL)) return true;
  }
  return false;
}

// Only `url` is normalised here, so `origin` must already have the form ProjectOrigin returns. The
// empty check keeps a project without a remote from matching a URL that normalises to nothing.
bool RepoURLMatchesOrigin(const std::string& origin, const std::string& url) {
  return !origin.empty() && kit::EqualFold(kit::NormalizeGitRemoteURL(url), origin);
}

core::Error WriteFileIfChanged(const std::string& path, std::string_view bytes) {
  // A file that is missing or cannot be read counts as different and is written.
  if (auto cur = kit::ReadRegularFile(path); cur && *cur == bytes) return {};
  if (auto e = kit::MkdirAll(kit::DirName(path), 0755)) return e;
  return kit::WriteFileAtomic(path, bytes, 0600);
}

bool WithinRetention(const ApiRun& run, core::SysTime now) {
  core::SysTime t;
  // A time that cannot be parsed counts as recent, so the stream is tried rather than given up.
  // Otherwise 23 hours ago passes, exactly 24 hours ago does not, and a time in the future passes
  // because the difference is negative.
  if (!encoding::ParseRFC3339(run.UpdatedAt, t)) return true;
  return now - t < std::chrono::hours(24);
}

std::string Mirror::AgentsDir() const { return kit::JoinPath(root_, "agents"); }
std::string Mirror::AgentDir(const std::string& id) const { return kit::JoinPath(AgentsDir(), id); }
std::string Mirror::AgentFile(const std::string& id) const { return kit::JoinPath(AgentDir(id), "agent.json"); }
std::string Mirror::RunsDir(const std::string& id) const { return kit::JoinPath(AgentDir(id), "runs"); }
std::string Mirror::RunFile(const std::string& id, const std::string& run) const {
  return kit::JoinPath(RunsDir(id), run + ".json");
}
// The ".jsonl" ending matters: directory scans pick run records by ".json", which
// "run-1.events.jsonl" does not end with.
std::string Mirror::EventsFile(const std::string& id, const std::string& run) const {
  return kit::JoinPath(RunsDir(id), run + ".events.jsonl");
}
std::string Mirror::PendingDir() const { return kit::JoinPath(root_, "pending"); }
std::string Mirror::PendingFile(const std::string& name) const {
  return kit::JoinPath(PendingDir(), kit::BaseName(name));
}

// `gitignore` wins when both flags are set; with neither, only the root is created. Guarding also
// creates `agents` and `pending`, since EnsureGitignore makes its directory first.
core::Error Mirror::EnsureRoot(bool gitignore, bool guard_subdirs) const {
  if (auto e = kit::MkdirAll(root_, 0755)) return e;
  if (gitignore) return EnsureGitignore(root_);
  if (guard_subdirs) {
    // The root is the project itself: a root-level ignore-all file would
    // hide the whole repository, so the raw transcripts are guarded where
    // they lie.
    if (auto e = EnsureGitignore(AgentsDir())) return e;
    return EnsureGitignore(PendingDir());
  }
  return {};
}

core::Error Mirror::WriteEvents(const std::string& agent_id, const std::string& run_id,
                                const std::vector<SseEvent>& events) const {
  // Everything is encoded before the file is touched, so an encoding error leaves the earlier
  // capture in place. The file is replaced as a whole, not appended to.
  auto bytes = EncodeEvents(events);
  if (!bytes) return bytes.error();
  return WriteFileIfChanged(EventsFile(agent_id, run_id), *bytes);
}

// `live` holds the ids of runs whose streams must not be replayed; null excludes none. Any error
// returned from here leaves agent.json as it was.
core::Error Mirror::RefreshAgent(const core::Context& ctx, ApiClient& client, const std::set<std::string>* live,
                                 core::SysTime now, const AgentRecord& rec) const {
  const std::string& id = rec.agent.ID;
  auto stored = ReadStoredAgent(id);
  // UpdatedAt is compared for equality only, not for which is later. A missing or undecodable
  // agent.json counts as changed.
  bool changed = !stored || stored->UpdatedAt != rec.agent.UpdatedAt;
  if (changed) {
    auto runs = client.ListRuns(ctx, id);
    if (!runs) return runs.error().Wrap("list runs");
    for (const auto& r : *runs) {
      if (auto e = WriteFileIfChanged(RunFile(id, r.run.ID), r.raw)) return e;
    }
    struct Doc {
      const char* file;
      const char* unavailable;
      const char* what;
      core::Result<std::string> (ApiClient::*fetch)(const core::Context&, const std::string&);
    } docs[] = {{"conversation.json", "Conversation unavailable for this agent", "fetch conversation",
                 &ApiClient::Conversation},
                {"usage.json", "Usage unavailable for this agent", "fetch usage", &ApiClient::Usage}};
    // Both documents share one error policy through the member pointer. A permanent API error is
    // logged and passed over, so agent.json is still written and the document is not requested
    // again until UpdatedAt changes. Any other error ends the refresh, and the next one starts
    // over.
    for (const auto& d : docs) {
      auto body = (client.*d.fetch)(ctx, id);
      if (!body) {
        if (!PermanentAPIError(body.error())) return body.error().Wrap(d.what);
        log::Warn(d.unavailable, {{"agentId", id}, {"error", body.error()}});
        continue;
      }
      if (auto e = WriteFileIfChanged(kit::JoinPath(AgentDir(id), d.file), *body)) return e;
    }
  }
  // Runs for unchanged agents too, because a run may still have a partial capture, for example
  // after being skipped as live. It reads the run files from disk, so it must come after they are
  // written.
  if (auto e = FetchMissingStreams(ctx, client, live, now, id)) return e;
  // Were this written earlier, a later failure would go unnoticed: the next refresh would find an
  // equal UpdatedAt and skip the documents still missing.
  if (changed) return WriteFileIfChanged(AgentFile(id), rec.raw);
  return {};
}

core::Error Mirror::FetchMissingStreams(const core::Context& ctx, ApiClient& client,
                                        const std::set<std::string>* live, core::SysTime now,
                                        const std::string& agent_id) const {
  auto entries = ReadDir(RunsDir(agent_id));
  // No runs directory means no runs have been stored, so there is nothing to replay.
  if (!entries) {
    if (kit::IsNotExist(entries.error())) return {};
    return entries.error();
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".json")) continue;
    std::string path = kit::JoinPath(RunsDir(agent_id), e.name);
    auto bytes = kit::ReadRegularFile(path);
    if (!bytes) return bytes.error();
    auto rec = DecodeRun(*bytes);
    if (!rec) {
      log::Warn("Skipping undecodable run", {{"path", path}, {"error", rec.error()}});
      continue;
    }
    const ApiRun& run = rec->run;
    // Skips runs that have not ended, runs in `live`, and runs last updated too long ago.
    if (!IsTerminal(run.Status) || (live && live->count(run.ID)) || !WithinRetention(run, now)) continue;
    auto events = ReadEventsFile(EventsFile(agent_id, run.ID));
    if (!events) return events.error();
    // A complete capture costs no request, which keeps repeated refreshes cheap.
    if (EventsAreWhole(*events)) continue;
    auto replayed = ReplayStream(ctx, client, agent_id, run.ID);
    if (!replayed) {
      // An expired stream cannot be completed later, so the partial capture stays and the next run
      // is handled. Other errors stop the loop.
      if (replayed.error().Is(ErrRunStreamExpired())) {
        log::Debug("Run stream expired; keeping partial capture", {{"agentId", agent_id}, {"runId", run.ID}});
        continue;
      }
      return replayed.error().Wrap(fmt::format("replay stream {}", run.ID));
    }
    // The replay begins at the start of the stream, so it replaces the partial capture instead of
    // extending it.
    if (auto e = WriteEvents(agent_id, run.ID, *replayed)) return e;
  }
  return {};
}

core::Result<std::vector<SseEvent>> ReplayStream(const core::Context& ctx, ApiClient& client,
                                                 const std::string& agent_id, const std::string& run_id) {
  auto stream = client.OpenStream(ctx, agent_id, run_id, "");
  if (!stream) return stream.error();
  std::vector<SseEvent> out;
  // The callback stores the "done" event before returning false, so the result includes it. On an
  // error the collected events are dropped, and the stream is closed on both paths.
  core::Error err = ReadSSE([&](char* buf, size_t n) { return (*stream)->Read(buf, n); }, agent_id + "/" + run_id,
                            [&](const std::string& id, const std::string& ev, const std::string& data) {
                              out.push_back({id, ev, data});
                              return ev != "done";
                            });
  (*stream)->Close();
  if (err) return err;
  return out;
}

// Missing, unreadable and undecodable records all give nullopt: RefreshAgent then fetches again,
// and MatchingAgentIDs leaves the agent out.
std::optional<ApiAgent> Mirror::ReadStoredAgent(const std::string& agent_id) const {
  auto bytes = kit::ReadRegularFile(AgentFile(agent_id));
  if (!bytes) return std::nullopt;
  auto rec = DecodeAgent(*bytes);
  if (!rec) return std::nullopt;
  return std::move(rec->agent);
}

// Returns full paths, not ids. A mirror without an agents directory gives an empty list, and
// entries such as the .gitignore file are passed over.
core::Result<std::vector<std::string>> Mirror::AgentDirs() const {
  auto entries = ReadDir(AgentsDir());
  if (!entries) {
    if (kit::IsNotExist(entries.error())) return std::vector<std::string>{};
    return entries.error();
  }
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (e.is_dir && ValidAgentID(e.name)) out.push_back(kit::JoinPath(AgentsDir(), e.name));
  }
  return out;
}

std::vector<std::string> Mirror::MatchingAgentIDs(const std::string& origin) const {
  auto dirs = AgentDirs();
  if (!dirs) {
    log::Warn("Failed to read mirror", {{"path", root_}, {"error", dirs.error()}});
    return {};
  }
  std::vector<std::string> out;
  for (const auto& d : *dirs) {
    std::string id = kit::BaseName(d);
    auto a = ReadStoredAgent(id);
    if (a && AgentMatchesOrigin(origin, *a)) out.push_back(id);
  }
  return out;
}

// Best effort: whatever cannot be read or decoded is skipped without a log line. The run id comes
// from the record, not from its file name.
std::vector<LiveRun> Mirror::UnfinishedRuns(const std::string& origin) const {
  std::vector<LiveRun> out;
  for (const auto& id : MatchingAgentIDs(origin)) {
    auto entries = ReadDir(RunsDir(id));
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.is_dir || !e.name.ends_with(".json")) continue;
      auto bytes = kit::ReadRegularFile(kit::JoinPath(RunsDir(id), e.name));
      if (!bytes) continue;
      auto rec = DecodeRun(*bytes);
      if (!rec) continue;
      if (rec->run.Status == "CREATING" || rec->run.Status == "RUNNING") out.push_back({id, rec->run.ID});
    }
  }
  return out;
}

// The agent record must decode, while an undecodable conversation, usage or run is left out. A run
// or events file that cannot be read fails the whole load.
core::Result<std::optional<AgentSnapshot>> LoadAgentSnapshot(const std::string& dir) {
  std::string agent_path = kit::JoinPath(dir, "agent.json");
  auto raw = kit::ReadRegularFile(agent_path);
  if (!raw) {
    if (kit::IsNotExist(raw.error())) return std::optional<AgentSnapshot>{};
    return raw.error();
  }
  auto rec = DecodeAgent(*raw);
  if (!rec) return rec.error().Wrap(agent_path);
  AgentSnapshot s;
  s.dir = dir;
  s.agentRaw = std::move(rec->raw);
  s.agent = std::move(rec->agent);
  std::string conv_path = kit::JoinPath(dir, "conversation.json");
  if (auto conv = kit::ReadRegularFile(conv_path)) {
    // Decoding comes first so that the raw text and the decoded value are either both set or both
    // empty.
    if (auto c = DecodeV0Conversation(*conv)) {
      s.conversationRaw = std::move(*conv);
      s.conversation = std::move(*c);
    } else {
      log::Warn("Ignoring undecodable conversation", {{"path", conv_path}, {"error", c.error()}});
    }
  }
  if (auto usage = kit::ReadRegularFile(kit::JoinPath(dir, "usage.json")); usage && ValidJSON(*usage)) s.usageRaw = std::move(*usage);
  std::string runs_dir = kit::JoinPath(dir, "runs");
  auto entries = ReadDir(runs_dir);
  if (!entries && !kit::IsNotExist(entries.error())) return entries.error();
  if (entries) {
    for (const auto& e : *entries) {
      if (e.is_dir || !e.name.ends_with(".json")) continue;
      std::string path = kit::JoinPath(runs_dir, e.name);
      auto bytes = kit::ReadRegularFile(path);
      if (!bytes) return bytes.error();
      auto run = DecodeRun(*bytes);
      if (!run) {
        log::Warn("Skipping undecodable run", {{"path", path}, {"error", run.error()}});
        continue;
      }
      // The events are found by the id inside the record, so a.json holding run-c reads
      // run-c.events.jsonl.
      auto events = ReadEventsFile(kit::JoinPath(runs_dir, run->run.ID + ".events.jsonl"));
      if (!events) return events.error();
      s.runs.push_back({std::move(run->raw), std::move(run->run), std::move(*events)});
    }
  }
  // Directory order follows file names, so runs are put in order of creation here, with the id
  // deciding between equal times.
  std::stable_sort(s.runs.begin(), s.runs.end(), [](const RunSnapshot& a, const RunSnapshot& b) {
    if (a.run.CreatedAt != b.run.CreatedAt) return a.run.CreatedAt < b.run.CreatedAt;
    return a.run.ID < b.run.ID;
  });
  return std::optional<AgentSnapshot>(std::move(s));
}

// Files of 10 and 20 bytes modified at 5 and 9 give size 30 and time 9. If the directory cannot be
// opened the default value is returned, and an error during the walk ends it with what was summed
// so far.
spi::SessionFingerprint AgentDirFingerprint(const std::string& dir) {
  spi::SessionFingerprint fp;
  std::error_code ec;
  // Its own walk: every non-folder at any depth, links by lstat as themselves;
  // a sum and a maximum need no order.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    // Directories are left out because adding or renaming an entry changes their own time. A file
    // that vanishes before lstat is skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    fp.Size += st.st_size;
    fp.Mtime = std::max(fp.Mtime, kit::ModNanos(st));
  }
  return fp;
}

}  // namespace vellumark::providers::cursorcloud
