#include "pkg/session/statistics.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "pkg/encoding/calendar.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/session/files.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::session {

using encoding::Value;

// ---- Encoding ----

std::string EncodeStatisticsFile(const StatisticsFile& file) {
  std::string out;
  encoding::EncodeOptions opts;
  opts.indent = 2;
  encoding::Writer w(out, opts);
  w.BeginObject().Key("sessions").BeginObject();
  for (const auto& [id, s] : file.sessions) {
    w.Key(id).BeginObject();
    w.Key("user_message_count").Int(s.user_message_count);
    w.Key("agent_message_count").Int(s.agent_message_count);
    w.Key("start_timestamp").String(s.start_timestamp);
    w.Key("end_timestamp").String(s.end_timestamp);
    w.Key("markdown_size_bytes").Int(s.markdown_size_bytes);
    w.Key("provider").String(s.provider);
    w.Key("last_updated").String(s.last_updated);
    w.EndObject();
  }
  w.EndObject().EndObject();
  out += '\n';
  return out;
}

core::Result<StatisticsFile> DecodeStatisticsFile(std::string_view text) {
  auto parsed = encoding::Parse(text);
  if (!parsed.ok()) return parsed.error();
  StatisticsFile file;
  const Value& root = *parsed;
  if (root.IsNull()) return file;
  if (!root.IsObject()) {
    return core::Error::Format("json: cannot unmarshal {} into value of type StatisticsFile",
                               encoding::TypeName(root.type()));
  }
  const Value* sessions = root.Find("sessions");
  if (!sessions || sessions->IsNull()) return file;
  if (!sessions->IsObject()) {
    return core::Error::Format("json: cannot unmarshal {} into field sessions of type map",
                               encoding::TypeName(sessions->type()));
  }
  for (const auto& [id, entry] : sessions->AsObject()) {
    SessionStatistics s;
    if (!entry.IsNull()) {
      if (!entry.IsObject()) {
        return core::Error::Format("json: cannot unmarshal {} into session entry {}", encoding::TypeName(entry.type()),
                                   encoding::Quote(id));
      }
      encoding::Decoder d(entry);
      d.Int("user_message_count", s.user_message_count);
      d.Int("agent_message_count", s.agent_message_count);
      d.Str("start_timestamp", s.start_timestamp);
      d.Str("end_timestamp", s.end_timestamp);
      d.Int("markdown_size_bytes", s.markdown_size_bytes);
      d.Str("provider", s.provider);
      d.Str("last_updated", s.last_updated);
      if (!d.ok()) return core::Error::New(d.error());
    }
    file.sessions[id] = std::move(s);  // a later duplicate wins
  }
  return file;
}

// ---- Computing an entry ----

SessionStatistics ComputeSessionStatistics(const spi::schema::SessionData* data, std::string_view markdown,
                                           const std::string& provider_id, core::Clock* clock) {
  SessionStatistics s;
  s.markdown_size_bytes = static_cast<int64_t>(markdown.size());
  s.provider = provider_id;
  s.last_updated = encoding::FormatRFC3339((clock ? clock : core::RealClock())->Now(), true);
  if (!data) return s;
  if (data->Exchanges) {
    for (const auto& e : *data->Exchanges) {
      if (!e.Messages) continue;
      for (const auto& m : *e.Messages) {
        if (m.Role == "user") {
          ++s.user_message_count;
        } else {
          ++s.agent_message_count;
        }
      }
    }
  }
  bool has_exchange = data->Exchanges && !data->Exchanges->empty();
  if (has_exchange && !data->Exchanges->front().StartTime.empty()) {
    s.start_timestamp = data->Exchanges->front().StartTime;
  } else {
    s.start_timestamp = data->CreatedAt;
  }
  if (has_exchange && !data->Exchanges->back().EndTime.empty()) {
    s.end_timestamp = data->Exchanges->back().EndTime;
  } else if (!data->UpdatedAt.empty()) {
    s.end_timestamp = data->UpdatedAt;
  } else {
    s.end_timestamp = data->CreatedAt;
  }
  return s;
}

// ---- Lock file ----

namespace internal {

std::string NewLockToken() {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1) + 1;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return fmt::format("{}-{}-{}", static_cast<long>(getpid()), n, nanos);
}

namespace {

// Whether the token ("<pid>-<counter>-<unix nanoseconds>") names a holder
// that is gone: no process has its pid, or the one that has it is a zombie
// or started after the lock was taken (the pid was reused). Anything that
// cannot be told (another token's form, /proc unreadable) is a live holder.
bool HolderIsGone(std::string_view token) {
  long long pid = 0, counter = 0, nanos = 0;
  char end = 0;
  const std::string t(token);
  if (std::sscanf(t.c_str(), "%lld-%lld-%lld%c", &pid, &counter, &nanos, &end) != 3 || pid <= 0) return false;
  if (pid == static_cast<long long>(getpid())) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  auto stat = ReadWholeFile(fmt::format("/proc/{}/stat", pid));
  auto boot = ReadWholeFile("/proc/stat");
  if (!stat.ok() || !boot.ok()) return false;
  // The fields after the command name: state is the first, start time (in
  // clock ticks since boot) the twentieth.
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return false;
  char state = 0;
  unsigned long long start_ticks = 0;
  constexpr const char* kStateAndStart = " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu";
  if (std::sscanf(stat->c_str() + paren + 1, kStateAndStart, &state, &start_ticks) != 2) return false;
  if (state == 'Z' || state == 'X') return true;
  const size_t btime = boot->find("\nbtime ");
  const long ticks = sysconf(_SC_CLK_TCK);
  if (btime == std::string::npos || ticks <= 0) return false;
  const long long boot_seconds = std::atoll(boot->c_str() + btime + 7);
  const long double started = static_cast<long double>(boot_seconds) + static_cast<long double>(start_ticks) / ticks;
  // Boot time is kept in whole seconds: two seconds of slack.
  return started > static_cast<long double>(nanos) / 1e9L + 2;
}

// Takes the lock at lock_path over when its holder is gone (HolderIsGone),
// at once rather than after the stale age. The check is made under an flock
// of the lock file: a holder keeps one while it holds the lock, so a holder
// whose pid means nothing here (another pid namespace) is still seen, and
// of two runs that find the same dead lock only one removes it.
bool TakeOverFromAGoneHolder(const std::string& lock_path) {
  int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT;  // gone meanwhile: try again at once
  bool taken = false;
  struct stat held {}, now {};
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
      lstat(lock_path.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev) {
    std::string token(static_cast<size_t>(std::min<off_t>(held.st_size, 64)), '\0');
    const ssize_t n = pread(fd, token.data(), token.size(), 0);
    if (n >= 0 && HolderIsGone(std::string_view(token).substr(0, static_cast<size_t>(n))) &&
        unlink(lock_path.c_str()) == 0) {
      log::Debug("Took over the statistics lock of a process that is gone", {{"path", lock_path}, {"token", token}});
      taken = true;
    }
  }
  close(fd);
  return taken;
}

// Creates the lock file with the token in it, or reports that it exists:
// the file appears whole (written aside, then named only where no file is),
// so that no lock is ever seen without its holder's token. The returned
// descriptor holds an flock on it while the lock is held.
core::Result<std::optional<int>> CreateLockFile(const std::string& lock_path, const std::string& token) {
  auto staged = kit::StagedFile::Write(lock_path, token, 0644, kit::Durability::kBatch);
  if (!staged.ok()) return staged.error();
  if (core::Error e = staged->PlaceNew(lock_path)) {
    if (kit::ErrnoOf(e) == EEXIST) return std::optional<int>();
    return e;
  }
  int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) flock(fd, LOCK_EX);
  return std::optional<int>(fd);
}

}  // namespace

core::Result<std::function<void()>> AcquireFileLock(const std::string& lock_path, const LockOptions& opts) {
  const std::string token = NewLockToken();
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  for (;;) {
    auto created = CreateLockFile(lock_path, token);
    if (!created.ok()) return created.error().Wrap("failed to create lock file");
    if (created->has_value()) {
      const int fd = **created;
      return std::function<void()>([lock_path, token, fd] {
        auto content = ReadWholeFile(lock_path);
        if (content.ok() && *content == token) unlink(lock_path.c_str());
        // The flock goes last: until the file is gone it marks a live holder.
        if (fd >= 0) close(fd);
      });
    }
    if (TakeOverFromAGoneHolder(lock_path)) continue;
    struct stat st;
    if (stat(lock_path.c_str(), &st) == 0) {
      if (std::chrono::system_clock::now() - kit::ModTime(st) > opts.stale_after) {
        if (unlink(lock_path.c_str()) == 0) {
          log::Debug("Removed stale statistics lock", {{"path", lock_path}});
          continue;
        }
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return core::Error::Format("statistics lock still held after {}: {}", encoding::FormatDuration(opts.timeout),
                                 lock_path);
    }
    std::this_thread::sleep_for(opts.retry);
  }
}

}  // namespace internal

// ---- Collector ----

StatisticsCollector::StatisticsCollector(std::string path) : path_(std::move(path)) {}

void StatisticsCollector::SetLockOptions(const LockOptions& opts) {
  std::lock_guard lk(mu_);
  lock_opts_ = opts;
}

void StatisticsCollector::AddSessionStats(const std::string& session_id, SessionStatistics stats) {
  std::lock_guard lk(mu_);
  pending_[session_id] = std::move(stats);
  log::Debug("Buffered session statistics", {{"sessionId", session_id}});
}

namespace {

core::Error WriteTemp(const std::string& tmp, const std::string& data) {
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kit::NewOSError("open", tmp, errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return kit::NewOSError("write", tmp, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // On disk before the rename replaces the old file.
  if (fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    int err = errno;
    close(fd);
    return kit::NewOSError("fsync", tmp, err);
  }
  if (close(fd) != 0) return kit::NewOSError("close", tmp, errno);
  return {};
}

// A statistics file that cannot be read as one is renamed beside it rather
// than overwritten, so that a damaged file can still be looked at or mended.
core::Error KeepCorruptFileAside(const std::string& path) {
  // <path>.corrupt-20250601T140322.123456789Z
  const encoding::CivilTime now = encoding::CivilOf(std::chrono::system_clock::now(), encoding::Zone::kUTC);
  std::string aside =
      fmt::format("{}.corrupt-{}.{:09d}Z", path, encoding::FormatCivil(now, "%Y%m%dT%H%M%S"), now.nanos);
  if (rename(path.c_str(), aside.c_str()) != 0) return kit::NewOSError("rename", path, errno);
  log::Warn("Kept unreadable statistics file aside", {{"path", aside}});
  return {};
}

}  // namespace

core::Error StatisticsCollector::Flush() {
  std::lock_guard lk(mu_);
  if (pending_.empty()) return {};

  auto release = internal::AcquireFileLock(path_ + ".lock", lock_opts_);
  if (!release.ok()) return release.error().Wrap("failed to lock statistics file");
  struct Releaser {
    std::function<void()>& fn;
    ~Releaser() { fn(); }
  } releaser{*release};

  StatisticsFile file;
  auto content = internal::ReadWholeFile(path_);
  if (content.ok()) {
    auto decoded = DecodeStatisticsFile(*content);
    if (decoded.ok()) {
      file = std::move(*decoded);
    } else {
      log::Warn("Failed to parse existing statistics.json, starting fresh", {{"error", decoded.error()}});
      if (core::Error e = KeepCorruptFileAside(path_)) {
        return e.Wrap("failed to keep unreadable statistics file aside");
      }
    }
  } else if (!kit::IsNotExist(content.error())) {
    return content.error().Wrap("failed to read statistics file");
  }

  for (const auto& [id, s] : pending_) file.sessions[id] = s;
  std::string data = EncodeStatisticsFile(file);

  const std::string tmp = path_ + ".tmp";
  if (core::Error e = WriteTemp(tmp, data)) return e.Wrap("failed to write temp statistics file");
  if (rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return kit::NewOSError("rename", tmp, err).Wrap("failed to rename temp statistics file");
  }
  log::Debug("Flushed session statistics", {{"count", pending_.size()}, {"path", path_}});
  pending_.clear();
  return {};
}

void ReportStatisticsNotUpdated(const core::Error& err) {
  std::string line = fmt::format("⚠️  {} was not updated: {}\n", kStatisticsFileName, err.Text());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::shared_ptr<StatisticsCollector> SharedStatisticsCollector(const std::string& path) {
  static std::mutex mu;
  static auto* collectors = new std::map<std::string, std::shared_ptr<StatisticsCollector>>();
  std::lock_guard lk(mu);
  auto& c = (*collectors)[path];
  if (!c) c = std::make_shared<StatisticsCollector>(path);
  return c;
}

core::Error CollectSessionStatistics(const std::string& provider_id, const spi::AgentChatSession& session,
                                     std::string_view markdown, const utils::OutputConfig& config) {
  auto collector = SharedStatisticsCollector(kit::JoinPath(config.GetVellumarkDir(), kStatisticsFileName));
  collector->AddSessionStats(session.SessionID,
                             ComputeSessionStatistics(session.SessionData.get(), markdown, provider_id));
  return collector->Flush();
}

}  // namespace vellumark::session
