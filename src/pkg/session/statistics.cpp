#include "pkg/session/statistics.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

core::Result<std::function<void()>> AcquireFileLock(const std::string& lock_path, const LockOptions& opts) {
  const std::string token = NewLockToken();
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  for (;;) {
    int fd = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // A failed write leaves an empty lock; it still excludes others and
      // is taken over once stale.
      [[maybe_unused]] ssize_t n = write(fd, token.data(), token.size());
      close(fd);
      return std::function<void()>([lock_path, token] {
        auto content = ReadWholeFile(lock_path);
        if (content.ok() && *content == token) unlink(lock_path.c_str());
      });
    }
    int err = errno;
    if (err != EEXIST) {
      return kit::NewOSError("open", lock_path, err).Wrap("failed to create lock file");
    }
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
