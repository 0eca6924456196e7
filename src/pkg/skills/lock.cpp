#include "pkg/skills/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "pkg/core/memory.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/kit/paths.h"
#include "pkg/skills/agents.h"
#include "pkg/skills/internal.h"
#include "pkg/skills/store.h"

namespace vellumark::skills {
namespace {

namespace fs = std::filesystem;

std::function<std::chrono::system_clock::time_point()>& Clock() {
  static std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  return now;
}

core::Error Errno(const std::string& what, const std::string& path, int err) {
  return core::Error::Format("{} {}: {}", what, path, std::strerror(err));
}

// The whole file; nullopt when it does not exist.
core::Result<std::optional<std::string>> ReadRaw(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Errno("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Errno("read", path, EISDIR);
  }
  std::string out;
  // Read into place: a lock of other tools' skills runs to megabytes. The
  // room after it lets the listing reader parse it without a padded copy.
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  out.reserve(size + internal::kParseRoom);
  // A lock of a megabyte costs more in page faults than in reading.
  if (out.capacity() >= core::kMapAtOnceBytes) core::MapPagesNow(out.data(), out.capacity());
  out.resize(size);
  size_t len = 0;
  for (;;) {
    // Once the expected size is in, a small read tells whether the file grew.
    char more[4096];
    const bool full = len == out.size();
    ssize_t n = full ? ::read(fd, more, sizeof more) : ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Errno("read", path, e);
    }
    if (n == 0) break;
    if (full) out.append(more, static_cast<size_t>(n));
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// Decodes one entry. A writer (`keep_raw`) keeps the entry's text to write
// back; a reader that never writes back keeps nothing else.
LockEntry DecodeEntry(std::string_view text, bool keep_raw) {
  LockEntry e;
  if (keep_raw) e.Raw = std::string(text);
  auto v = encoding::Parse(text);
  if (!v.ok() || !v->IsObject()) return e;
  encoding::Decoder d(*v, false, true);
  LockEntry m;
  d.Str("source", m.Source);
  d.Str("sourceType", m.SourceType);
  d.Str("sourceUrl", m.SourceURL);
  d.Str("skillFolderHash", m.SkillFolderHash);
  d.Str("installedAt", m.InstalledAt);
  d.Str("updatedAt", m.UpdatedAt);
  d.Str("vellumarkScope", m.Scope);
  d.Str("vellumarkProjectPath", m.ProjectPath);
  d.Str("vellumarkCanonicalPath", m.CanonicalPath);
  d.Strs("vellumarkAgents", m.Agents);
  d.Str("vellumarkClusterKey", m.ClusterKey);
  d.Str("vellumarkFingerprint", m.Fingerprint);
  d.Str("vellumarkContentSha", m.ContentSha);
  // An entry we cannot read is kept as it is and never treated as ours.
  if (!d.ok()) return e;
  m.Raw = std::move(e.Raw);
  return m;
}

// Parses lock text. `carried` is false when some of the content cannot be
// written back (the caller then keeps a backup before replacing the file).
// Members are taken as their text, so what we do not change is written back
// as it was read.
LockFile ParseLock(std::string_view text, bool& carried, bool keep_raw = true) {
  carried = true;
  LockFile lock = EmptyLock();
  auto top = encoding::RawMembers(text);
  if (!top.ok()) {
    carried = false;
    return lock;
  }
  std::string_view skills;
  bool skills_null = false;
  for (const auto& m : *top) {
    if (m.key == "version") {
      auto v = encoding::Parse(m.value);
      if (v.ok() && v->IsNumber() && v->IsIntegral()) {
        lock.Version = v->AsInt();
        lock.VersionText = std::string(m.value);
      } else if (m.value != "null") {
        carried = false;
      }
    } else if (m.key == "skills") {
      const bool object = m.value.front() == '{';
      skills = object ? m.value : std::string_view();
      skills_null = m.value == "null";
      if (!object && !skills_null) carried = false;
    }
  }
  if (lock.Version < 3 || skills_null) {
    carried = false;
    return EmptyLock();
  }
  if (!skills.empty()) {
    auto entries = encoding::RawMembers(skills);
    if (entries.ok()) {
      for (const auto& m : *entries) {
        lock.Skills[m.key] = DecodeEntry(m.value, keep_raw);
        if (keep_raw) lock.SkillKeyTexts[m.key] = std::string(m.key_text);
      }
    }
  }
  for (const auto& m : *top) {
    if (m.key != "version" && m.key != "skills") lock.Extra[m.key] = std::string(m.value);
    lock.KeyTexts[m.key] = std::string(m.key_text);
  }
  return lock;
}

std::string NowText() { return encoding::FormatRFC3339(Clock()(), true); }

constexpr const char* kTempPrefix = ".skill-lock.json.tmp-";

// Guards held by this thread: a nested hold takes no second flock, which
// would wait on the first for ever.
thread_local int guard_depth = 0;

core::Error WriteAtomic(const std::string& path, const std::string& bytes) {
  fs::path dir = fs::path(path).parent_path();
  std::string tmpl = (dir.empty() ? std::string(".") : dir.string()) + "/" + kTempPrefix + "XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Errno("create temporary file in", dir.string(), errno);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return Errno("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Errno("write", path, e);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Errno("write", path, e);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Errno("rename", path, e);
  }
  return {};
}

// Read, change and write the lock under the change guard. A file whose
// content cannot be carried over is copied aside before it is replaced.
core::Error Mutate(const std::function<bool(LockFile&)>& change, const std::string& path = LockPath()) {
  LockGuard guard;
  if (auto e = guard.Acquire()) return e;
  auto raw = ReadRaw(path);
  if (!raw.ok()) return raw.error();
  bool carried = true;
  LockFile lock = raw->has_value() ? ParseLock(**raw, carried) : EmptyLock();
  if (!change(lock)) return {};
  if (raw->has_value() && !carried && !core::TrimSpace(**raw).empty()) {
    // A run killed after its copy but before the lock left the copy: it is
    // kept once, not again under the next free name.
    std::string backup = path + ".bak";
    bool kept = false;
    for (int i = 1; !kept && fs::exists(backup); ++i) {
      auto old = ReadRaw(backup);
      kept = old.ok() && old->has_value() && **old == **raw;
      if (!kept) backup = fmt::format("{}.bak{}", path, i);
    }
    if (!kept)
      if (auto e = WriteAtomic(backup, **raw)) return e.Wrap("keeping a copy of the unreadable skill lock");
  }
  return WriteAtomic(path, EncodeLock(lock));
}

}  // namespace

core::Error LockGuard::Acquire() {
  if (held_) return {};
  if (guard_depth > 0) {
    ++guard_depth;
    held_ = true;
    return {};
  }
  std::string lock_path = LockPath();
  fs::path dir = fs::path(lock_path).parent_path();
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) return core::Error::Format("mkdir {}: {}", dir.string(), ec.message());
  std::string guard = lock_path + ".lock";
  fd_ = ::open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return Errno("open", guard, errno);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(fd_);
      fd_ = -1;
      return Errno("lock", guard, e);
    }
  }
  guard_depth = 1;
  held_ = true;
  // Our temporary lock files that a killed run left: no run of ours can be
  // writing one while we hold the guard.
  RemoveWithPrefix(dir.string(), kTempPrefix);
  return {};
}

void LockGuard::Release() {
  if (held_) --guard_depth;
  held_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LockGuard::~LockGuard() { Release(); }

void SetLockClockForTest(std::function<std::chrono::system_clock::time_point()> now) {
  Clock() = now ? std::move(now) : [] { return std::chrono::system_clock::now(); };
}

LockFile EmptyLock() { return LockFile{}; }

std::string LockPath() {
  const char* st = std::getenv("XDG_STATE_HOME");
  std::string state = st ? core::TrimSpace(st) : std::string();
  if (!state.empty()) return JoinPath(state, "skills/.skill-lock.json");
  return JoinPath(kit::HomeDir(), ".agents/.skill-lock.json");
}

core::Result<LockFile> ReadLock() {
  auto raw = ReadRaw(LockPath());
  if (!raw.ok()) return raw.error();
  if (!raw->has_value()) return EmptyLock();
  bool carried = true;
  return ParseLock(**raw, carried);
}

void WriteEntryMembers(encoding::Writer& w, const LockEntry& e) {
  w.Key("source").String(e.Source);
  w.Key("sourceType").String(e.SourceType);
  w.Key("sourceUrl").String(e.SourceURL);
  w.Key("skillFolderHash").String(e.SkillFolderHash);
  w.Key("installedAt").String(e.InstalledAt);
  w.Key("updatedAt").String(e.UpdatedAt);
  if (!e.Scope.empty()) w.Key("vellumarkScope").String(e.Scope);
  if (!e.ProjectPath.empty()) w.Key("vellumarkProjectPath").String(e.ProjectPath);
  if (!e.CanonicalPath.empty()) w.Key("vellumarkCanonicalPath").String(e.CanonicalPath);
  if (!e.Agents.empty()) {
    w.Key("vellumarkAgents").BeginArray();
    for (const auto& a : e.Agents) w.String(a);
    w.EndArray();
  }
  if (!e.ClusterKey.empty()) w.Key("vellumarkClusterKey").String(e.ClusterKey);
  if (!e.Fingerprint.empty()) w.Key("vellumarkFingerprint").String(e.Fingerprint);
  if (!e.ContentSha.empty()) w.Key("vellumarkContentSha").String(e.ContentSha);
}

std::string EncodeLock(const LockFile& lock) {
  std::string out;
  encoding::EncodeOptions opts;
  opts.indent = 2;
  encoding::Writer w(out, opts);
  std::map<std::string, int> order;  // byte order of every top-level member
  for (const auto& [k, v] : lock.Extra) order[k] = 0;
  order["version"] = 1;
  order["skills"] = 2;
  // A key as it was read, else as we write it.
  auto key = [&w](const std::map<std::string, std::string>& texts, const std::string& name) {
    auto it = texts.find(name);
    if (it != texts.end()) {
      w.RawKey(it->second);
    } else {
      w.Key(name);
    }
  };
  w.BeginObject();
  for (const auto& [k, which] : order) {
    key(lock.KeyTexts, k);
    if (which == 0) {
      w.RawValue(lock.Extra.at(k));
    } else if (which == 1) {
      if (lock.VersionText.empty()) {
        w.Int(lock.Version);
      } else {
        w.RawValue(lock.VersionText);
      }
    } else {
      w.BeginObject();
      for (const auto& [name, e] : lock.Skills) {
        key(lock.SkillKeyTexts, name);
        if (e.Raw) {
          w.RawValue(*e.Raw);
        } else {
          w.BeginObject();
          WriteEntryMembers(w, e);
          w.EndObject();
        }
      }
      w.EndObject();
    }
  }
  w.EndObject();
  return out;
}

core::Error UpsertLockEntry(const std::string& key, LockEntry entry) {
  return Mutate([&](LockFile& lock) {
    std::string now = NowText();
    entry.UpdatedAt = now;
    entry.InstalledAt = now;
    if (auto it = lock.Skills.find(key); it != lock.Skills.end() && !it->second.InstalledAt.empty())
      entry.InstalledAt = it->second.InstalledAt;
    entry.Raw.reset();
    lock.Skills[key] = std::move(entry);
    return true;
  });
}

core::Result<bool> RemoveLockEntry(const std::string& key) {
  bool removed = false;
  auto e = Mutate([&](LockFile& lock) {
    removed = lock.Skills.erase(key) > 0;
    return removed;
  });
  if (e) return e;
  return removed;
}

core::Result<std::optional<LockEntry>> GetLockEntry(const std::string& key) {
  auto lock = ReadLock();
  if (!lock.ok()) return lock.error();
  auto it = lock->Skills.find(key);
  if (it == lock->Skills.end()) return std::optional<LockEntry>();
  return std::optional<LockEntry>(it->second);
}

core::Error RestoreLockEntry(const std::string& key, const LockEntry& entry) {
  return Mutate([&](LockFile& lock) {
    lock.Skills[key] = entry;
    return true;
  });
}

std::string PendingPath() { return LockPath() + ".pending"; }

namespace {

// The pending file is ours alone: a lock-shaped document whose entries carry
// what the work recorded besides the lock entry.
std::map<std::string, PendingRecord> ParsePending(std::string_view text) {
  std::map<std::string, PendingRecord> out;
  auto top = encoding::RawMembers(text);
  if (!top.ok()) return out;
  for (const auto& m : *top) {
    if (m.key != "skills" || m.value.front() != '{') continue;
    auto entries = encoding::RawMembers(m.value);
    if (!entries.ok()) continue;
    for (const auto& e : *entries) {
      PendingRecord r;
      r.Entry = DecodeEntry(e.value, false);
      if (auto v = encoding::Parse(e.value); v.ok() && v->IsObject()) {
        encoding::Decoder d(*v);
        d.Bool("vellumarkUninstall", r.Uninstall);
        d.Strs("vellumarkCreated", r.Created);
        d.Strs("vellumarkCreatedDirs", r.CreatedDirs);
      }
      out[e.key] = std::move(r);
    }
  }
  return out;
}

std::string EncodePending(const std::map<std::string, PendingRecord>& records) {
  std::string out;
  encoding::EncodeOptions opts;
  opts.indent = 2;
  encoding::Writer w(out, opts);
  auto strings = [&](const char* key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("skills").BeginObject();
  for (const auto& [k, r] : records) {
    w.Key(k).BeginObject();
    WriteEntryMembers(w, r.Entry);
    if (r.Uninstall) w.Key("vellumarkUninstall").Bool(true);
    strings("vellumarkCreated", r.Created);
    strings("vellumarkCreatedDirs", r.CreatedDirs);
    w.EndObject();
  }
  w.EndObject();
  w.Key("version").Int(3);
  w.EndObject();
  return out;
}

}  // namespace

core::Result<std::map<std::string, PendingRecord>> PendingRecords() {
  auto raw = ReadRaw(PendingPath());
  if (!raw.ok()) return raw.error();
  if (!raw->has_value()) return std::map<std::string, PendingRecord>();
  return ParsePending(**raw);
}

core::Result<std::optional<PendingRecord>> GetPendingRecord(const std::string& key) {
  auto all = PendingRecords();
  if (!all.ok()) return all.error();
  auto it = all->find(key);
  if (it == all->end()) return std::optional<PendingRecord>();
  return std::optional<PendingRecord>(std::move(it->second));
}

core::Error SetPendingRecord(const std::string& key, const std::optional<PendingRecord>& record) {
  LockGuard guard;
  if (auto e = guard.Acquire()) return e;
  std::string path = PendingPath();
  auto all = PendingRecords();
  if (!all.ok()) return all.error();
  if (record) {
    (*all)[key] = *record;
  } else if (all->erase(key) == 0) {
    return {};
  }
  if (all->empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno("remove", path, errno);
    return {};
  }
  return WriteAtomic(path, EncodePending(*all));
}

namespace internal {

std::map<std::string, LockEntry> OurEntries(std::string_view text) {
  bool carried = true;
  LockFile lock = ParseLock(text, carried, false);
  std::map<std::string, LockEntry> out;
  for (auto& [k, e] : lock.Skills)
    if (e.IsVellumark()) out.emplace(k, std::move(e));
  return out;
}

}  // namespace internal

core::Result<std::map<std::string, LockEntry>> VellumarkLockEntries() {
  // Read only: the entries are never written back from here, so the text
  // can be read without keeping other tools' members.
  auto raw = ReadRaw(LockPath());
  if (!raw.ok()) return raw.error();
  std::map<std::string, LockEntry> out;
  if (!raw->has_value()) return out;
  if (internal::OurEntriesFast(**raw, out)) return out;
  return internal::OurEntries(**raw);
}

}  // namespace vellumark::skills
