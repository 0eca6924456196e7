#include "pkg/skills/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/core.h>

#include "pkg/encoding/text.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/uuid.h"

namespace vellumark::skills {
namespace {

namespace fs = std::filesystem;

std::function<int(const char*, const char*)>& SymlinkFn() {
  static std::function<int(const char*, const char*)> fn = [](const char* t, const char* l) {
    return ::symlink(t, l);
  };
  return fn;
}

core::Error Errno(const std::string& what, const std::string& path, int err) {
  return core::Error::Format("{} {}: {}", what, path, std::strerror(err));
}

core::Error MkdirAll(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return core::Error::Format("mkdir {}: {}", path, ec.message());
  return {};
}

// Set on every SKILL.md we write, holding the skill's name: a copy of ours
// that the lock no longer records (installed elsewhere since, or older) is
// known as ours by it, and a folder without it is not.
constexpr const char* kMarkAttr = "user.vellumark.skill";

// Marks the open file as written by us for the skill. A file system without
// extended attributes keeps no mark; such a copy is then replaced only while
// it holds exactly the content being installed.
void Mark(int fd, const std::string& key) { (void)::fsetxattr(fd, kMarkAttr, key.data(), key.size(), 0); }

std::optional<std::string> MarkOf(const std::string& path) {
  char buf[1024];
  ssize_t n = ::lgetxattr(path.c_str(), kMarkAttr, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

core::Error CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open", src, errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Errno("open", dst, e);
  }
  char buf[65536];
  core::Error err;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errno("read", src, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = Errno("write", dst, errno);
        break;
      }
      off += w;
    }
    if (err) break;
  }
  if (!err)
    if (auto mark = MarkOf(src)) Mark(out, *mark);  // a copy of our SKILL.md is ours too
  if (::close(out) != 0 && !err) err = Errno("close", dst, errno);
  ::close(in);
  return err;
}

core::Error CopyDir(const std::string& src, const std::string& dst) {
  if (auto e = MkdirAll(dst)) return e;
  std::vector<std::string> names;
  DIR* d = ::opendir(src.c_str());
  if (!d) return Errno("open", src, errno);
  while (struct dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string s = src + "/" + n, t = dst + "/" + n;
    struct stat st {};
    bool dir = ::lstat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (auto e = dir ? CopyDir(s, t) : CopyFile(s, t)) return e;
  }
  return {};
}

bool Exists(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

// Whether the link at `path` points at `dir` (relative targets resolved
// against the link's own directory).
bool LinksTo(const std::string& path, const std::string& dir) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return false;
  std::string resolved = target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  return CleanPath(resolved) == CleanPath(dir);
}

// Whether the directory holds nothing but a regular SKILL.md: the shape of
// everything we write.
bool OnlySkillFile(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool only = true;
  while (struct dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != ".." && n != "SKILL.md") only = false;
  }
  ::closedir(d);
  struct stat st {};
  return only && ::lstat((dir + "/SKILL.md").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the directory holds nothing but a SKILL.md of exactly this
// content: replacing it loses nothing (an earlier installation of ours
// that the lock no longer records, for one).
bool HoldsOnly(const std::string& dir, const std::string& content) {
  if (!OnlySkillFile(dir)) return false;
  std::string md = dir + "/SKILL.md";
  struct stat st {};
  if (::lstat(md.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != content.size()) return false;
  int fd = ::open(md.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string got(content.size(), '\0');
  size_t off = 0;
  while (off < got.size()) {
    ssize_t n = ::read(fd, got.data() + off, got.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return off == got.size() && got == content;
}

// Whether the directory holds nothing but a SKILL.md we wrote for this skill.
bool WrittenByUsFor(const std::string& dir, const std::string& key) {
  return OnlySkillFile(dir) && MarkOf(dir + "/SKILL.md") == key;
}

// The folders above `dir` (itself included) that do not exist yet, outermost
// first: the ones creating it makes.
std::vector<std::string> MissingDirs(const std::string& dir) {
  std::vector<std::string> out;
  struct stat st {};
  for (fs::path p = CleanPath(dir); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    out.push_back(p.string());
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

void SetSymlinkForTest(std::function<int(const char*, const char*)> fn) {
  SymlinkFn() = fn ? std::move(fn) : [](const char* t, const char* l) { return ::symlink(t, l); };
}

std::string SanitizeName(const std::string& name) {
  std::string valid = encoding::ToValidUTF8(name);
  std::string out;
  bool in_run = false;
  auto emit = [&](char c) {
    out += c;
    in_run = false;
  };
  auto other = [&] {
    if (!in_run) out += '-';
    in_run = true;
  };
  for (size_t i = 0; i < valid.size();) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c < 0x80) {
      char l = static_cast<char>(std::tolower(c));
      if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '.' || l == '_') {
        emit(l);
      } else {
        other();
      }
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::string_view cp(valid.data() + i, std::min(len, valid.size() - i));
    i += cp.size();
    // The only non-ASCII letters whose lower case is ASCII: KELVIN SIGN
    // (k) and capital I with dot (i followed by a combining dot).
    if (cp == "\xE2\x84\xAA") {
      emit('k');
    } else if (cp == "\xC4\xB0") {
      emit('i');
      other();
    } else {
      other();
    }
  }
  size_t b = out.find_first_not_of(".-");
  if (b == std::string::npos) return "unnamed-skill";
  size_t e = out.find_last_not_of(".-");
  out = out.substr(b, e - b + 1);
  if (out.size() >= 256) out.resize(255);
  return out.empty() ? "unnamed-skill" : out;
}

std::string CanonicalSkillsDir(bool global, const std::string& project_dir) {
  return JoinPath(global ? kit::HomeDir() : project_dir, kSharedProjectDir);
}

bool NeedsOwnEntry(const Agent& a, bool global) {
  if (!Universal(a)) return true;
  return global && !a.GlobalDir.empty() && a.GlobalDir != CanonicalSkillsDir(true, "");
}

std::string AgentBaseDir(const Agent& a, bool global, const std::string& project_dir) {
  if (global) {
    if (!a.GlobalDir.empty()) return a.GlobalDir;
    return Universal(a) ? CanonicalSkillsDir(true, "") : "";
  }
  if (Universal(a)) return CanonicalSkillsDir(false, project_dir);
  return JoinPath(project_dir, a.ProjectDir);
}

bool PathWithin(const std::string& base, const std::string& target) {
  std::string b = CleanPath(base), t = CleanPath(target);
  if (b == t) return true;
  if (b == "/") return t.size() > 1 && t[0] == '/';
  return t.size() > b.size() && t.compare(0, b.size(), b) == 0 && t[b.size()] == '/';
}

core::Error RemovePath(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Errno("lstat", path, errno);
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return core::Error::Format("remove {}: {}", path, ec.message());
  return {};
}

namespace {

constexpr const char* kStagingPrefix = ".vellumark-staging-";

// Puts what was built at `staged` (beside `dst`) at `dst`, swapping it with
// what is there, so that readers (and a run killed at any point) see the old
// entry or the new one whole, never a part of either and never nothing.
core::Error Place(const std::string& staged, const std::string& dst) {
  struct stat st {};
  if (!Exists(dst, &st)) {
    if (::rename(staged.c_str(), dst.c_str()) != 0) return Errno("rename", dst, errno);
    return {};
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE) == 0)
    return RemovePath(staged);  // now the old one
  if (errno != EINVAL && errno != ENOSYS) return Errno("rename", dst, errno);
  // A file system without the swap: the old one goes first.
  if (auto e = RemovePath(dst)) return e;
  if (::rename(staged.c_str(), dst.c_str()) != 0) return Errno("rename", dst, errno);
  return {};
}

// A new staging directory in `dir`, readable as a skill directory is.
core::Result<std::string> MakeStagingDir(const std::string& dir) {
  std::string staged = dir + "/" + kStagingPrefix + "XXXXXX";
  if (!::mkdtemp(staged.data())) return Errno("create directory in", dir, errno);
  if (::chmod(staged.c_str(), 0755) != 0) {
    int e = errno;
    (void)RemovePath(staged);
    return Errno("chmod", staged, e);
  }
  return staged;
}

}  // namespace

core::Error LinkOrCopy(const std::string& src, const std::string& dst) {
  std::string parent = fs::path(dst).parent_path().string();
  if (auto e = MkdirAll(parent)) return e;
  std::string target = src;
  if (fs::path(src).is_absolute() == fs::path(parent).is_absolute()) {
    fs::path rel = fs::path(CleanPath(src)).lexically_relative(CleanPath(parent));
    if (!rel.empty()) target = rel.string();
  }
  // Built beside the entry, then put in its place.
  std::string staged;
  for (int tries = 0;; ++tries) {
    staged = parent + "/" + kStagingPrefix + kit::NewUUID().substr(0, 8);
    if (SymlinkFn()(target.c_str(), staged.c_str()) == 0) break;
    if (errno == EEXIST && tries < 8) continue;
    auto dir = MakeStagingDir(parent);
    if (!dir.ok()) return dir.error();
    staged = *dir;
    if (auto e = CopyDir(src, staged)) {
      (void)RemovePath(staged);
      return e;
    }
    break;
  }
  if (auto e = Place(staged, dst)) {
    (void)RemovePath(staged);
    return e;
  }
  return {};
}

std::vector<std::string> OwnedPaths(const std::string& name, const LockEntry& entry) {
  std::vector<std::string> out;
  bool global = entry.Scope == "global";
  if (!global && !fs::path(entry.ProjectPath).is_absolute()) return out;
  std::string dir_name = SanitizeName(name);
  for (const auto& an : entry.Agents) {
    auto [agent, found] = FindAgent(an);
    if (!found || !NeedsOwnEntry(agent, global)) continue;
    std::string base = AgentBaseDir(agent, global, entry.ProjectPath);
    if (!base.empty()) out.push_back(JoinPath(base, dir_name));
  }
  std::string store = CanonicalSkillsDir(global, entry.ProjectPath);
  if (!entry.CanonicalPath.empty() && PathWithin(store, entry.CanonicalPath) &&
      CleanPath(entry.CanonicalPath) != CleanPath(store)) {
    out.push_back(CleanPath(entry.CanonicalPath));
  } else {
    out.push_back(JoinPath(store, dir_name));
  }
  return out;
}

core::Result<DiskPlan> PlanSkillInstall(const std::string& name, const std::string& content, bool global,
                                        const std::string& project_dir, const std::vector<Agent>& targets,
                                        const std::vector<LockEntry>& owners, const std::set<std::string>& others) {
  DiskPlan plan;
  std::string dir_name = SanitizeName(name);
  plan.Store = CanonicalSkillsDir(global, project_dir);
  plan.SkillDir = JoinPath(plan.Store, dir_name);
  if (!PathWithin(plan.Store, plan.SkillDir) || CleanPath(plan.Store) == plan.SkillDir)
    return core::Error::Format("invalid skill name {}: path traversal", encoding::Quote(name));

  std::set<std::string> owned;
  for (const auto& o : owners)
    for (auto& p : OwnedPaths(name, o)) owned.insert(p);
  // Something already at a path we would replace must be ours.
  auto check = [&](const std::string& path) -> core::Error {
    struct stat st {};
    if (!Exists(path, &st)) return {};
    plan.Existing.push_back(path);
    if (owned.count(CleanPath(path))) return {};
    if (S_ISLNK(st.st_mode) && LinksTo(path, plan.SkillDir)) return {};
    if (S_ISDIR(st.st_mode) && !others.count(CleanPath(path)) &&
        (HoldsOnly(path, content) || WrittenByUsFor(path, name)))
      return {};
    return core::Error::Format("{} already exists and was not installed by vellumark; remove it or rename the skill",
                               path);
  };

  std::set<std::string> planned;
  for (const auto& a : targets) {
    if (NeedsOwnEntry(a, global)) {
      std::string first = a.ProjectDir.substr(0, a.ProjectDir.find('/'));
      std::string base;
      if (!global && !DirExists(JoinPath(project_dir, first))) {
        plan.Skipped.push_back(a.Name);
        continue;
      }
      if ((base = AgentBaseDir(a, global, project_dir)).empty()) {
        plan.Skipped.push_back(a.Name);
        continue;
      }
      std::string path = JoinPath(base, dir_name);
      // An agent whose directory is the store reads the skill there.
      if (path != plan.SkillDir && planned.insert(path).second) {
        if (auto e = check(path)) return e;
        plan.Entries.push_back({a.DisplayName, path});
      }
    }
    plan.Installed.push_back(a.Name);
  }
  if (auto e = check(plan.SkillDir)) return e;

  plan.Key = name;
  auto absent = [&](const std::string& p) {
    return std::find(plan.Existing.begin(), plan.Existing.end(), p) == plan.Existing.end();
  };
  auto note_dirs = [&](const std::string& dir) {
    for (auto& d : MissingDirs(dir))
      if (std::find(plan.CreatedDirs.begin(), plan.CreatedDirs.end(), d) == plan.CreatedDirs.end())
        plan.CreatedDirs.push_back(std::move(d));
  };
  note_dirs(plan.Store);
  if (absent(plan.SkillDir)) plan.Created.push_back(plan.SkillDir);
  for (const auto& t : plan.Entries) {
    note_dirs(fs::path(t.Path).parent_path().string());
    if (absent(t.Path)) plan.Created.push_back(t.Path);
  }
  return plan;
}

namespace {

core::Error WriteNewFile(const std::string& path, const std::string& content, const std::string& key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Errno("open", path, errno);
  core::Error err;
  for (size_t off = 0; off < content.size() && !err;) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = Errno("write", path, errno);
    else off += static_cast<size_t>(n);
  }
  if (!err) Mark(fd, key);
  if (!err && ::fsync(fd) != 0) err = Errno("write", path, errno);
  if (::close(fd) != 0 && !err) err = Errno("close", path, errno);
  return err;
}

}  // namespace

void RemoveWithPrefix(const std::string& dir, std::string_view prefix) {
  std::string d = dir.empty() ? std::string(".") : dir;
  DIR* h = ::opendir(d.c_str());
  if (!h) return;
  std::vector<std::string> found;
  while (struct dirent* ent = ::readdir(h)) {
    if (std::string_view(ent->d_name).substr(0, prefix.size()) == prefix) found.emplace_back(ent->d_name);
  }
  ::closedir(h);
  for (const auto& n : found) (void)RemovePath(d + "/" + n);
}

void RemoveStaging(const std::string& dir) { RemoveWithPrefix(dir, kStagingPrefix); }

std::vector<std::string> StagingDirs(const std::string& name, const LockEntry& entry) {
  std::vector<std::string> out;
  for (const auto& p : OwnedPaths(name, entry)) {
    std::string dir = fs::path(p).parent_path().string();
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
  }
  return out;
}

core::Error UndoCreated(const std::vector<std::string>& created, const std::vector<std::string>& dirs,
                        const std::string& skill_dir, const std::set<std::string>& keep) {
  core::Error first;
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    const std::string p = CleanPath(*it);
    struct stat st {};
    if (keep.count(p) || !Exists(p, &st)) continue;
    // Only what has the shape we gave it: a link to the skill, or a folder
    // of one SKILL.md.
    bool ours = S_ISLNK(st.st_mode) ? LinksTo(p, skill_dir) : S_ISDIR(st.st_mode) && OnlySkillFile(p);
    if (ours)
      if (auto e = RemovePath(p); e && !first) first = e;
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    if (!keep.count(CleanPath(*it))) (void)::rmdir(it->c_str());  // only when empty
  return first;
}

core::Error ApplySkillInstall(const DiskPlan& plan, const std::string& content) {
  // A failure takes away what this install created and leaves what it
  // replaced.
  auto fail = [&](core::Error e) {
    (void)UndoCreated(plan.Created, plan.CreatedDirs, plan.SkillDir, {});
    return e;
  };
  if (auto e = MkdirAll(plan.Store)) return fail(e.Wrap("creating skill directory"));
  auto staged = MakeStagingDir(plan.Store);
  if (!staged.ok()) return fail(staged.error().Wrap("creating skill directory"));
  if (auto e = WriteNewFile(*staged + "/SKILL.md", content, plan.Key)) {
    (void)RemovePath(*staged);
    return fail(e.Wrap("writing SKILL.md"));
  }
  if (auto e = Place(*staged, plan.SkillDir)) {
    (void)RemovePath(*staged);
    return fail(e.Wrap("creating skill directory"));
  }
  for (const auto& t : plan.Entries)
    if (auto e = LinkOrCopy(plan.SkillDir, t.Path)) return fail(e.Wrap(fmt::format("installing for {}", t.Agent)));
  return {};
}

core::Error RemoveSkillFromDisk(const std::string& name, const LockEntry& entry) {
  bool global = entry.Scope == "global";
  if (!global && !fs::path(entry.ProjectPath).is_absolute())
    return core::Error::Format("refusing to remove {}: its lock entry records no absolute project directory ({})",
                               encoding::Quote(name), encoding::Quote(entry.ProjectPath));
  std::vector<std::string> paths = OwnedPaths(name, entry);
  core::Error first;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Agent entries come first, so the first failure is an agent's if any.
    if (auto e = RemovePath(paths[i]); e && !first) first = e;
  }
  return first;
}

}  // namespace vellumark::skills
