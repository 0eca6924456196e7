/*
 * Finds the directory that holds a project's Grok sessions. The store root comes from the
 * environment or the home directory, and the sessions directory below it has one group directory
 * per working directory. To resolve a project, each group's name is decoded back to a path, with a
 * ".cwd" file as fallback, and compared with the project in canonical form. When nothing matches,
 * the error lists the working directories that were found. The file also holds the time normalizer
 * that the transcript and side file readers share.
 */
#include "pkg/providers/grokbuild/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "pkg/core/home.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::grokbuild {

core::Result<std::string> GetGrokHome() {
  const char* raw = std::getenv("GROK_HOME");
  std::string v = raw ? core::TrimSpace(raw) : std::string();
  // A GROK_HOME that is unset, empty or only white space falls through to the home directory.
  if (!v.empty()) {
    auto abs = kit::AbsPath(v);
    if (!abs) return abs.error().Wrap("failed to resolve GROK_HOME");
    return *abs;
  }
  auto home = kit::KnownHomeDir("failed to get user home directory: $HOME is not defined", core::HomeLookup::kEnvOnly);
  if (!home) return home.error();
  return kit::JoinPath(*home, ".grok");
}

core::Result<std::string> GetGrokSessionsDir() {
  auto home = GetGrokHome();
  if (!home) return home.error();
  return kit::JoinPath(*home, "sessions");
}

std::string EncodeCwdDirname(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Only a capacity hint: a path made up of escaped bytes grows to three times its length, and the
  // string then reallocates.
  out.reserve(path.size() * 2);
  // The byte must be unsigned: with a signed char, bytes from 0x80 up would give a negative index
  // into kHex. "/a b" becomes "%2Fa%20b", as '/' is 0x2F, with high digit 2 and low digit 15.
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The value -1 marks a character that is no hex digit; PathUnescape relies on it being negative.
  return -1;
}

bool PathUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the '%': in "%2F" the last index is 2 and the size 3, which
    // passes, while "%2" is refused.
    if (i + 2 >= s.size()) return false;
    int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For "2F" this is 2 * 16 + 15 = 47, the '/' character.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

std::pair<std::string, bool> DecodeCwdDirname(const std::string& group_dir) {
  std::string decoded;
  if (PathUnescape(kit::BaseName(group_dir), decoded)) {
    if (!decoded.empty() && decoded[0] == '/') return {decoded, true};
    // Accepts a drive path such as "C:\x" or "C:/x". The size test comes first so that indexes 1
    // and 2 exist.
    if (decoded.size() > 2 && decoded[1] == ':' && (decoded[2] == '\\' || decoded[2] == '/')) return {decoded, true};
  }
  // Reached when the name has a bad escape or decodes to something other than an absolute path.
  const std::string cwd_file = kit::JoinPath(group_dir, ".cwd");
  if (auto text = kit::ReadRegularFile(cwd_file, {.max_bytes = (1 << 20) - 1})) {
    std::string v = core::TrimSpace(*text);
    if (!v.empty()) return {v, true};
  }
  return {"", false};
}

core::Result<std::string> ResolveGrokProjectDir(const std::string& project_path) {
  auto project = kit::ProjectOrWorkingDir(project_path);
  if (!project) return project.error();
  auto sessions = GetGrokSessionsDir();
  if (!sessions) return sessions.error();
  struct stat st;
  if (::stat(sessions->c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a directory, so it is reported as a missing
    // store too. Other errors keep their system cause.
    if (errno == ENOENT || errno == ENOTDIR) {
      return core::Error::Make<GrokPathError>(
          "sessions_missing", *sessions, std::vector<std::string>{},
          fmt::format("Grok sessions directory {} not found. Run Grok Build at least once, or verify GROK_HOME.",
                      encoding::Quote(*sessions)));
    }
    return kit::NewOSError("stat", *sessions, errno)
        .Wrap(fmt::format("failed to read Grok sessions directory {}", encoding::Quote(*sessions)));
  }
  // Both sides of the comparison go through the same canonicalization, so different spellings of
  // one directory can match.
  const std::string canonical = kit::CanonicalizePathOrClean(*project);
  auto names = kit::ListDirNames(*sessions);
  if (!names) {
    return names.error().Wrap(fmt::format("failed to read Grok sessions directory {}", encoding::Quote(*sessions)));
  }
  std::vector<std::string> known;
  for (const auto& n : *names) {
    const std::string group = kit::JoinPath(*sessions, n);
    struct stat gs;
    // stat follows links, so a link to a directory counts as a group. Entries that cannot be
    // examined are passed over.
    if (::stat(group.c_str(), &gs) != 0 || !S_ISDIR(gs.st_mode)) continue;
    auto [cwd, found] = DecodeCwdDirname(group);
    if (!found) continue;
    known.push_back(cwd);
    if (kit::CanonicalizePathOrClean(cwd) == canonical) {
      log::Debug("ResolveGrokProjectDir: matched project group directory", {{"projectPath", *project}, {"groupDir", group}});
      return group;
    }
  }
  // Sorted by path for the message and KnownCwds, since the scan order follows the encoded names.
  std::sort(known.begin(), known.end());
  std::string list;
  for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
  if (list.empty()) list = "(none discovered)";
  return core::Error::Make<GrokPathError>(
      "project_missing", *sessions, known,
      fmt::format("No Grok Build data found for {}. Projects with Grok sessions: {}. Start a Grok Build session in "
                  "your repo to create it.",
                  encoding::Quote(*project), list));
}

std::string NormalizeTime(std::string_view text) {
  std::string t = core::TrimSpace(text);
  if (t.empty()) return {};
  encoding::SysTime tp;
  if (!encoding::ParseRFC3339(t, tp)) return {};
  return encoding::FormatRFC3339Milli(tp, true);
}

}  // namespace vellumark::providers::grokbuild
