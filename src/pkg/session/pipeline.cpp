#include "pkg/session/pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "pkg/analytics/analytics.h"
#include "pkg/cloud/cloud.h"
#include "pkg/log/log.h"
#include "pkg/redact/redact.h"
#include "pkg/session/files.h"
#include "pkg/session/statistics.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::session {

// ---- Session telemetry hook ----

namespace {
std::mutex g_telemetry_mu;
std::shared_ptr<SessionTelemetry> g_telemetry;
}  // namespace

void SetSessionTelemetry(std::shared_ptr<SessionTelemetry> telemetry) {
  std::lock_guard lk(g_telemetry_mu);
  g_telemetry = std::move(telemetry);
}

std::shared_ptr<SessionTelemetry> GetSessionTelemetry() {
  std::lock_guard lk(g_telemetry_mu);
  return g_telemetry;
}

// ---- Cloud upload target ----

namespace internal {
namespace {
std::mutex g_cloud_mu;
CloudSyncFunc g_cloud_sync;
}  // namespace

CloudSyncFunc SetCloudSyncForTesting(CloudSyncFunc fn) {
  std::lock_guard lk(g_cloud_mu);
  std::swap(g_cloud_sync, fn);
  return fn;
}
}  // namespace internal

namespace {

// Whether an upload would take a session's payload now: the session data
// JSON of a large session costs about as much as its Markdown to make, and
// a live save makes it on every change.
bool UploadTakesPayload() {
  {
    std::lock_guard lk(internal::g_cloud_mu);
    if (internal::g_cloud_sync) return true;
  }
  auto mgr = cloud::GetSyncManager();
  return mgr && mgr->enabled() && cloud::IsAuthenticated();
}

void SyncToCloud(const std::string& session_id, const std::string& file_path, const std::string& markdown,
                 const std::string& raw_data, const std::string& session_data_json, const std::string& agent_name,
                 const std::string& title, bool redact, bool debounce) {
  internal::CloudSyncFunc fn;
  {
    std::lock_guard lk(internal::g_cloud_mu);
    fn = internal::g_cloud_sync;
  }
  if (fn) {
    fn(session_id, file_path, markdown, raw_data, session_data_json, agent_name, title, redact, debounce);
  } else {
    cloud::SyncSessionToCloud(session_id, file_path, markdown, raw_data, session_data_json, agent_name, title,
                              redact, debounce);
  }
}

// A slug from a store becomes part of a file name: characters that could
// leave the history directory or break the name become "-".
std::string SafeSlug(std::string_view slug) {
  std::string out(slug);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '-';
  }
  return out;
}

// Text from a store printed on a terminal: escape sequences and control
// characters removed.
std::string ForTerminal(std::string_view text) {
  std::string stripped = kit::StripANSI(text);
  std::string out;
  out.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(stripped[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls, U+0080..U+009F, are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < stripped.size() && static_cast<unsigned char>(stripped[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(stripped[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void PrintOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Lexical clean-up of a joined path: no "." elements, no doubled or
// trailing separators, ".." resolved where it can be.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

// ---- History file name ----

std::string FormatFilenameTimestamp(Seconds t, bool use_utc) {
  std::string out;
  internal::AppendInstant(out, t, use_utc, '_', '-');
  return out;
}

namespace {

std::string TimestampOf(const std::string& created_at, bool use_utc) {
  // January 1 of year 1, 00:00:00 UTC.
  Seconds t{std::chrono::seconds(-62135596800LL)};
  Seconds parsed;
  if (ParseTimeSeconds(created_at, parsed)) t = parsed;
  return FormatFilenameTimestamp(t, use_utc);
}

std::string BuildPath(const std::string& created_at, std::string_view slug, std::string_view suffix,
                      const std::string& history_dir, bool use_utc) {
  std::string name = TimestampOf(created_at, use_utc);
  if (!slug.empty()) {
    name += '-';
    name += SafeSlug(slug);
  }
  if (!suffix.empty()) {
    name += '-';
    name += SafeSlug(suffix);
  }
  name += ".md";
  return CleanPath(history_dir.empty() ? name : history_dir + "/" + name);
}

// The agent and session a history file names in its header comment
// ("<!-- <agent> Session <id> (<title>) -->", right after the title line);
// both empty when the text has no such header.
struct HeaderNames {
  std::string_view agent, id;
};
HeaderNames ParseHeader(std::string_view head) {
  size_t title = head.find("\n# ");
  if (title == std::string_view::npos) return {};
  size_t line = head.find("\n<!-- ", title + 1);
  if (line == std::string_view::npos) return {};
  size_t eol = head.find('\n', line + 1);
  std::string_view comment = head.substr(line + 1, eol == std::string_view::npos ? std::string_view::npos : eol - line - 1);
  constexpr std::string_view kOpen = "<!-- ", kSession = " Session ";
  size_t at = comment.find(kSession);
  if (at == std::string_view::npos) return {};
  std::string_view rest = comment.substr(at + kSession.size());
  size_t space = rest.find(' ');
  if (space == std::string_view::npos || rest.substr(space, 2) != " (") return {};
  return {comment.substr(kOpen.size(), at - kOpen.size()), rest.substr(0, space)};
}

// The first bytes of a regular file; none when it cannot be read (or is a
// symbolic link, unless links are followed).
std::optional<std::string> ReadHead(const std::string& path, bool follow_links) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string head(16384, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  head.resize(static_cast<size_t>(n));
  return head;
}

// Whether the history file at path is another session's: its header names
// a different session. A missing, unreadable, damaged or foreign file is not
// (the session's own damaged file is then rewritten as before).
bool HeldByOtherSession(const std::string& path, const spi::AgentChatSession& session) {
  auto head = ReadHead(path, true);
  if (!head) return false;
  std::string_view id = ParseHeader(*head).id;
  if (id.empty() || id == session.SessionID) return false;
  return !(session.SessionData && id == session.SessionData->SessionID);
}

// The agent and session named by a history file we wrote: our generator
// line, then the header; empty for any other file.
std::string OwnerKey(std::string_view agent, std::string_view id) {
  std::string key(agent);
  key += '\n';
  key += id;
  return key;
}
std::string OwnerOfHead(std::string_view head) {
  constexpr std::string_view kGenerated = "<!-- Generated by Vellumark, Markdown v";
  if (head.substr(0, kGenerated.size()) != kGenerated) return {};
  HeaderNames names = ParseHeader(head);
  return names.id.empty() ? std::string() : OwnerKey(names.agent, names.id);
}

// Whether the file at path is a history file we wrote for this very
// session: our generator line, then a header naming the same agent and
// session.
bool OwnFileOfSession(const std::string& path, const std::string& owner) {
  auto head = ReadHead(path, false);
  return head && OwnerOfHead(*head) == owner;
}

// The .md names of a history directory, kept current with what this
// process writes and removes, so that finding a session's earlier file
// costs no listing per session. The session each file names is read only
// once some session takes a name new to the directory (its earlier file,
// if any, can have any name: its creation time may have moved to another
// second), or is first saved by this process under a name it already had
// (a run killed between writing that file and removing the earlier one
// left both), and then only for files not read before.
struct DirListing {
  std::map<std::string, std::optional<std::string>> owner;     // base name -> OwnerOfHead, once read
  std::unordered_map<std::string, std::set<std::string>> named;  // owner -> base names
  std::set<std::string> saved;  // names this process has saved and searched for
  bool unread = false;
};

void Forget(DirListing& l, const std::string& name) {
  auto it = l.owner.find(name);
  if (it == l.owner.end()) return;
  if (it->second && !it->second->empty()) {
    auto n = l.named.find(*it->second);
    if (n != l.named.end() && n->second.erase(name) && n->second.empty()) l.named.erase(n);
  }
  l.owner.erase(it);
}

void Record(DirListing& l, const std::string& name, const std::string& owner) {
  Forget(l, name);
  l.owner.emplace(name, owner);
  if (!owner.empty()) l.named[owner].insert(name);
}

// Lists dir (again): names gone are forgotten, new ones are unread.
void ListDir(DirListing& l, const std::string& dir) {
  std::set<std::string> present;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.size() > 3 && name.substr(name.size() - 3) == ".md") present.emplace(name);
    }
    ::closedir(d);
  }
  std::vector<std::string> gone;
  for (const auto& [name, owner] : l.owner) {
    if (!present.count(name)) gone.push_back(name);
  }
  for (const auto& name : gone) Forget(l, name);
  for (auto& name : present) {
    if (l.owner.try_emplace(name).second) l.unread = true;
  }
}

void ReadOwners(DirListing& l, const std::string& dir) {
  if (!l.unread) return;
  for (auto& [name, owner] : l.owner) {
    if (owner) continue;
    auto head = ReadHead(kit::JoinPath(dir, name), false);
    owner = head ? OwnerOfHead(*head) : std::string();
    if (!owner->empty()) l.named[*owner].insert(name);
  }
  l.unread = false;
}

struct HistoryListing {
  std::mutex mu;
  std::unordered_map<std::string, DirListing> dirs;
};

HistoryListing& Listing() {
  static HistoryListing* l = new HistoryListing;  // used until exit
  return *l;
}

struct NameClaims {
  std::mutex mu;
  std::unordered_map<std::string, std::string> owner;    // path -> session ID
  std::unordered_map<std::string, std::string> claimed;  // session ID -> path
};

NameClaims& Claims() {
  static NameClaims* c = new NameClaims;  // used until exit
  return *c;
}

}  // namespace

std::string BuildSessionFilePath(const spi::AgentChatSession& session, const std::string& history_dir,
                                 bool use_utc) {
  return BuildPath(session.CreatedAt, session.Slug, {}, history_dir, use_utc);
}

std::string HistorySlug(const spi::AgentChatSession& session, bool redact_secrets) {
  if (!redact_secrets || session.Slug.empty() || !session.SessionData) return session.Slug;
  std::string first = kit::FirstUserMessageText(session.SessionData.get());
  redact::Redacted r = redact::RedactContent(first);
  if (r.count == 0) return session.Slug;
  return kit::GenerateFilenameFromUserMessage(r.text);
}

std::string UploadTitle(const spi::schema::SessionData* data, bool redact_secrets) {
  if (!redact_secrets) return kit::ReadableTitleFromSessionData(data);
  redact::Redacted r = redact::RedactContent(kit::FirstUserMessageText(data));
  return kit::GenerateReadableName(r.text);
}

std::string ResolveSessionFilePath(const spi::AgentChatSession& session, const std::string& history_dir,
                                   bool use_utc, bool redact_secrets) {
  const std::string slug = HistorySlug(session, redact_secrets);
  const std::string& id = session.SessionID;
  std::vector<std::string> candidates{BuildPath(session.CreatedAt, slug, {}, history_dir, use_utc)};
  if (!id.empty()) {
    std::string_view short_id = std::string_view(id).substr(0, 8);
    candidates.push_back(BuildPath(session.CreatedAt, slug, short_id, history_dir, use_utc));
    if (short_id.size() < id.size()) {
      std::string full = BuildPath(session.CreatedAt, slug, id, history_dir, use_utc);
      // Only a name that fits in one file-name component.
      size_t slash = full.rfind('/');
      size_t base_len = slash == std::string::npos ? full.size() : full.size() - slash - 1;
      if (base_len <= 255) candidates.push_back(std::move(full));
    }
  }
  NameClaims& claims = Claims();
  std::lock_guard lk(claims.mu);
  std::string chosen = candidates.back();
  for (const auto& c : candidates) {
    auto it = claims.owner.find(c);
    if (it != claims.owner.end()) {
      if (it->second == id) {
        chosen = c;
        break;
      }
      continue;  // another session of this run has it
    }
    if (HeldByOtherSession(c, session)) continue;
    chosen = c;
    break;
  }
  auto prev = claims.claimed.find(id);
  if (prev != claims.claimed.end() && prev->second != chosen) {
    auto o = claims.owner.find(prev->second);
    if (o != claims.owner.end() && o->second == id) claims.owner.erase(o);
  }
  claims.claimed[id] = chosen;
  claims.owner[chosen] = id;
  if (chosen != candidates.front()) {
    log::Info("History file name taken by another session, adding a suffix",
              {{"sessionId", id}, {"path", chosen}});
  }
  return chosen;
}

void RemoveEarlierHistoryFiles(const spi::AgentChatSession& session, const std::string& path, bool use_utc,
                               bool created, bool relist) {
  if (!session.SessionData) return;
  const std::string dir = kit::DirName(path);
  const std::string name = kit::BaseName(path);
  const std::string stamp = TimestampOf(session.CreatedAt, use_utc);
  const std::string owner = OwnerKey(session.SessionData->Provider.Name, session.SessionData->SessionID);
  std::set<std::string> candidates;
  HistoryListing& hl = Listing();
  std::lock_guard lk(hl.mu);
  auto [at, listed_now] = hl.dirs.try_emplace(dir);
  DirListing& l = at->second;
  // A name first met in a listing made just now is an old one.
  const bool new_name = created || (!listed_now && !l.owner.count(name));
  const bool first_save = l.saved.insert(name).second;
  // Another process may have written the session's earlier file since the
  // directory was listed.
  if (listed_now || (new_name && relist)) ListDir(l, dir);
  Record(l, name, owner);
  // The same timestamp: the name without a slug from before the first
  // prompt arrived (cheap, so looked for on every save).
  for (auto it = l.owner.lower_bound(stamp); it != l.owner.end() && it->first.compare(0, stamp.size(), stamp) == 0;
       ++it) {
    if (it->first == name || it->first.size() <= stamp.size()) continue;
    char next = it->first[stamp.size()];
    if (next == '-' || next == '.') candidates.insert(it->first);
  }
  if (new_name || first_save) {
    ReadOwners(l, dir);
    if (auto n = l.named.find(owner); n != l.named.end()) candidates.insert(n->second.begin(), n->second.end());
    candidates.erase(name);
  }
  for (const auto& c : candidates) {
    const std::string other = kit::JoinPath(dir, c);
    if (!OwnFileOfSession(other, owner)) continue;
    if (::unlink(other.c_str()) != 0) {
      if (errno != ENOENT) {
        log::Warn("Could not remove the session's earlier history file",
                  {{"sessionId", session.SessionID}, {"path", other}, {"error", kit::NewOSError("remove", other, errno)}});
        continue;
      }
    } else {
      log::Info("Removed the session's history file left under an earlier name",
                {{"sessionId", session.SessionID}, {"path", other}});
    }
    Forget(l, c);
  }
}

void RemoveWriteDebris(const utils::OutputConfig& config) {
  const std::string history = config.GetHistoryDir();
  int n = kit::RemoveStaleTempFiles(history, {".md"});
  // The project identity file beside the statistics is written the same way.
  n += kit::RemoveStaleTempFiles(config.GetVellumarkDir(), {"project.json"});
  // The statistics temp file has a fixed name and is only written under the
  // statistics lock: remove a leftover one while holding that lock.
  const std::string stats = kit::JoinPath(config.GetVellumarkDir(), kStatisticsFileName);
  struct stat st;
  if (::lstat((stats + ".tmp").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    LockOptions quick;
    quick.timeout = std::chrono::milliseconds(100);
    if (auto release = internal::AcquireFileLock(stats + ".lock", quick); release.ok()) {
      if (::unlink((stats + ".tmp").c_str()) == 0) ++n;
      (*release)();
    }
  }
  if (n > 0) log::Info("Removed partial files left by an interrupted run", {{"count", n}});
}

// ---- Debug-raw steps ----

bool ValidateSessionData(const spi::AgentChatSession& session, bool debug_raw) {
  if (!debug_raw || !session.SessionData) return true;
  if (session.SessionData->Validate()) return true;
  log::Warn("SessionData failed schema validation, proceeding anyway", {{"sessionId", session.SessionID}});
  return false;
}

void WriteDebugSessionData(const spi::AgentChatSession& session, bool debug_raw) {
  if (!debug_raw || !session.SessionData) return;
  if (core::Error e = kit::WriteDebugSessionData(session.SessionID, session.SessionData.get())) {
    log::Warn("Failed to write debug session data", {{"sessionId", session.SessionID}, {"error", e}});
  }
}

// ---- The pipeline ----

PreparedSession PrepareSession(const spi::AgentChatSession& session, const PrepareOptions& opts) {
  PreparedSession p;
  auto rendered = GenerateMarkdownFromAgentSession(session.SessionData.get(), opts.UseUTC);
  if (!rendered.ok()) {
    p.RenderError = rendered.error();
    return p;
  }
  p.Markdown = std::move(rendered).value();
  if (opts.RedactSecrets) {
    // Moved in: a text without secrets is kept as is, not copied.
    redact::Redacted r = redact::RedactContent(std::move(p.Markdown), opts.RedactThreads);
    p.Markdown = std::move(r.text);
    p.RedactedCount = r.count;
  }
  if (opts.MarkdownDone) opts.MarkdownDone();
  // Declared after p: joined before p is gone on every way out.
  std::future<void> aside;
  if (opts.MarkdownAside) {
    aside = std::async(std::launch::async, [&opts, &markdown = p.Markdown] { opts.MarkdownAside(markdown); });
  }
  if (opts.Statistics) p.Stats = ComputeSessionStatistics(session.SessionData.get(), p.Markdown, opts.ProviderID);
  if (opts.UploadPayload) p.SessionJSON = session.SessionDataJSON();
  if (!opts.StageHistoryDir.empty()) {
    // Only under the name a new session's file most likely gets: an
    // existing file is compared and written by the commit half as before.
    const std::string likely =
        BuildPath(session.CreatedAt, HistorySlug(session, opts.RedactSecrets), {}, opts.StageHistoryDir, opts.UseUTC);
    struct stat st;
    if (lstat(likely.c_str(), &st) != 0 && errno == ENOENT) {
      auto staged = kit::StagedFile::Write(likely, p.Markdown, 0644, kit::Durability::kBatch);
      // Not staged: the commit half writes it and reports what fails.
      if (staged.ok()) p.Staged = std::make_shared<kit::StagedFile>(std::move(staged).value());
    }
  }
  if (aside.valid()) aside.get();
  return p;
}

void HandOverUnchangedUpload(const std::string& session_id, const std::string& path, const std::string& agent_name,
                             bool redact) {
  SyncToCloud(session_id, path, "", "", "", agent_name, "", redact, false);
}

namespace {

const std::string& AgentNameOf(const spi::AgentChatSession& session, const CommitContext& cc) {
  return !cc.AgentName.empty() || !session.SessionData ? cc.AgentName : session.SessionData->Provider.Name;
}

// Session telemetry: the one place where the session span starts; it is
// finished (metrics recorded, span ended) when the scope ends, on every
// way out.
class SessionSpan {
 public:
  SessionSpan(const core::Context& ctx, const std::string& agent_name, const spi::AgentChatSession& session,
              const ProcessingOptions& opts)
      : start_(std::chrono::steady_clock::now()) {
    if (auto telemetry = GetSessionTelemetry()) {
      span_ = telemetry->Start(ctx, agent_name, session, opts.NoTelemetryPrompts, opts.RedactSecrets);
    }
  }
  ~SessionSpan() {
    if (span_) span_->Finish(std::chrono::steady_clock::now() - start_);
  }
  SessionSpan(const SessionSpan&) = delete;
  SessionSpan& operator=(const SessionSpan&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<SessionTelemetrySpan> span_;
};

// The commit half after the span, validation and debug dump.
CommitResult CommitPrepared(const spi::AgentChatSession& session, const PreparedSession& prepared,
                            const CommitContext& cc) {
  const ProcessingOptions& opts = cc.Processing;
  const std::string& agent_name = AgentNameOf(session, cc);
  CommitResult result;
  auto fail = [&](core::Error e) {
    result.Outcome = CommitOutcome::kFailed;
    result.Error = std::move(e);
    return result;
  };

  if (prepared.RenderError) {
    log::Error("Failed to generate markdown from SessionData",
               {{"sessionId", session.SessionID}, {"error", prepared.RenderError}});
    if (cc.Bulk) {
      analytics::TrackEvent("ext_sync_markdown_error",
                            {{"session_id", session.SessionID}, {"error", prepared.RenderError.Text()}});
    }
    return fail(prepared.RenderError.Wrap("failed to generate markdown"));
  }
  const std::string& markdown = prepared.Markdown;

  if (prepared.Stats) {
    if (cc.Bulk) {
      if (cc.Collector) cc.Collector->AddSessionStats(session.SessionID, *prepared.Stats);
    } else {
      auto collector = SharedStatisticsCollector(kit::JoinPath(cc.Config->GetVellumarkDir(), kStatisticsFileName));
      collector->AddSessionStats(session.SessionID, *prepared.Stats);
      if (core::Error e = collector->Flush()) {
        log::Warn("Failed to collect session statistics", {{"sessionId", session.SessionID}, {"error", e}});
        if (opts.ShowOutput) ReportStatisticsNotUpdated(e);
      }
    }
  }
  if (cc.OnlyStats) {
    log::Info("Skipping local file write (only-stats mode)", {{"sessionId", session.SessionID}});
    result.Outcome = CommitOutcome::kSkipped;
    return result;
  }

  const std::string path = ResolveSessionFilePath(session, cc.Config->GetHistoryDir(), opts.UseUTC, opts.RedactSecrets);
  result.Path = path;
  const bool show = opts.ShowOutput && !log::IsSilent();
  if (show) PrintOut("Processing session " + ForTerminal(session.SessionID) + "...");

  internal::FileComparison existing = internal::CompareFileContent(path, markdown);
  const bool up_to_date = existing.exists && existing.equal;
  if (up_to_date) {
    log::Info("Markdown file already exists with same content, skipping write",
              {{"sessionId", session.SessionID}, {"path", path}});
  }

  std::string status;
  if (opts.OnlyCloudSync) {
    log::Info("Skipping local file write (only-cloud-sync mode)", {{"sessionId", session.SessionID}});
    status = "synced to cloud only";
    result.Outcome = CommitOutcome::kSkipped;
  } else {
    if (!up_to_date) {
      if (core::Error e = utils::EnsureHistoryDirectoryExists(*cc.Config)) {
        if (cc.Bulk) log::Error("Failed to ensure history directory", {{"error", e}});
        return fail(e.Wrap("failed to ensure history directory"));
      }
      // A bulk run flushes the directory once after its sessions.
      const kit::Durability durability = cc.Bulk ? kit::Durability::kBatch : kit::Durability::kEach;
      if (core::Error e = prepared.Staged && durability == kit::Durability::kBatch
                              ? prepared.Staged->Place(path)
                              : kit::WriteFileAtomic(path, markdown, 0644, durability)) {
        if (cc.Bulk) log::Error("Error writing markdown file", {{"sessionId", session.SessionID}, {"error", e}});
        analytics::TrackEvent(opts.IsAutosave ? "ext_autosave_error" : "ext_sync_markdown_error",
                              {{"session_id", session.SessionID},
                               {"error", e.Text()},
                               {"only_cloud_sync", opts.OnlyCloudSync}});
        return fail(e.Wrap("error writing markdown file"));
      }
      const char* event = opts.IsAutosave ? (existing.exists ? "ext_autosave_success" : "ext_autosave_new")
                                          : (existing.exists ? "ext_sync_markdown_success" : "ext_sync_markdown_new");
      analytics::TrackEvent(event, {{"session_id", session.SessionID},
                                    {"only_cloud_sync", opts.OnlyCloudSync},
                                    {"redaction_enabled", opts.RedactSecrets},
                                    {"redacted_count", prepared.RedactedCount}});
      log::Info("Successfully wrote file", {{"sessionId", session.SessionID}, {"path", path}});
    }
    // A bulk run is short and lists the directory once; a live one lists it
    // again when a session takes a new name.
    RemoveEarlierHistoryFiles(session, path, opts.UseUTC, /*created=*/!existing.exists, /*relist=*/!cc.Bulk);
    status = up_to_date ? "up to date (skipped)" : (existing.exists ? "updated" : "created");
    result.Outcome = up_to_date        ? CommitOutcome::kSkipped
                     : existing.exists ? CommitOutcome::kUpdated
                                       : CommitOutcome::kCreated;
  }

  // Handed over in every case but an unchanged live save, so that the
  // uploader reports why it skips.
  if (opts.OnlyCloudSync || !up_to_date || !opts.IsAutosave) {
    if (cc.UploadPayload) {
      SyncToCloud(session.SessionID, path, markdown, session.RawData, prepared.SessionJSON, agent_name,
                  UploadTitle(session.SessionData.get(), opts.RedactSecrets), opts.RedactSecrets, opts.IsAutosave);
    } else {
      SyncToCloud(session.SessionID, path, markdown, "", "", agent_name, "", opts.RedactSecrets, opts.IsAutosave);
    }
  }

  if (show) PrintOut(" " + status + "\n\n");
  return result;
}

}  // namespace

CommitResult CommitSession(const core::Context& ctx, const spi::AgentChatSession& session,
                           const PreparedSession& prepared, const CommitContext& cc) {
  SessionSpan span(ctx, AgentNameOf(session, cc), session, cc.Processing);
  ValidateSessionData(session, cc.Processing.DebugRaw);
  WriteDebugSessionData(session, cc.Processing.DebugRaw);
  return CommitPrepared(session, prepared, cc);
}

core::Result<int64_t> ProcessSingleSession(const core::Context& ctx, const std::string& provider_id,
                                           const spi::AgentChatSession* session, const utils::OutputConfig& config,
                                           const ProcessingOptions& opts, bool upload_payload) {
  if (!session || !session->SessionData) return core::Error::New("session or session data is nil");
  PrepareOptions po;
  po.UseUTC = opts.UseUTC;
  po.RedactSecrets = opts.RedactSecrets;
  po.Statistics = !opts.NoStats;
  po.UploadPayload = upload_payload;
  po.ProviderID = provider_id;
  CommitContext cc;
  cc.ProviderID = provider_id;
  cc.Config = &config;
  cc.Processing = opts;
  cc.UploadPayload = upload_payload;
  // The span covers the rendering too, and the checks come before it.
  SessionSpan span(ctx, AgentNameOf(*session, cc), *session, opts);
  ValidateSessionData(*session, opts.DebugRaw);
  WriteDebugSessionData(*session, opts.DebugRaw);
  const PreparedSession prepared = PrepareSession(*session, po);
  CommitResult r = CommitPrepared(*session, prepared, cc);
  if (r.Outcome == CommitOutcome::kFailed) return r.Error;
  return static_cast<int64_t>(prepared.Markdown.size());
}

// ---- Autosave callback ----

AutosaveCallback NewAutosaveCallback(AutosaveDeps deps) {
  if (!deps.Config) deps.Config = std::make_shared<utils::OutputPathConfig>();
  return [deps = std::move(deps)](const std::string& provider_id, const spi::AgentChatSession* session) {
    if (!session) return;
    // Runs on a provider's watcher task: nothing may escape to it.
    try {
      bool existed = false;
      if (deps.OnSaved) {
        struct stat st;
        std::string path = ResolveSessionFilePath(*session, deps.Config->GetHistoryDir(), deps.Processing.UseUTC,
                                                  deps.Processing.RedactSecrets);
        existed = stat(path.c_str(), &st) == 0;
      }
      auto bytes =
          ProcessSingleSession(deps.Ctx, provider_id, session, *deps.Config, deps.Processing, UploadTakesPayload());
      if (!bytes.ok()) {
        log::Error("Failed to process session update",
                   {{"sessionId", session->SessionID}, {"provider", provider_id}, {"error", bytes.error()}});
        return;
      }
      if (deps.LiveIndex) deps.LiveIndex->Record(provider_id, *session);
      if (deps.Provenance) deps.Provenance->ProcessEvents(deps.Ctx, *session);
      if (deps.OnSaved) deps.OnSaved(provider_id, *session, existed, *bytes);
    } catch (const std::exception& e) {
      log::Error("Failed to process session update",
                 {{"sessionId", session->SessionID}, {"provider", provider_id}, {"error", e.what()}});
    } catch (...) {
      log::Error("Failed to process session update",
                 {{"sessionId", session->SessionID}, {"provider", provider_id}, {"error", "unknown exception"}});
    }
  };
}

}  // namespace vellumark::session
