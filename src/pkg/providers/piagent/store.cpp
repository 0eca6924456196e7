/*
 * Works out where sessions live from the environment, turns a project path into the directory name
 * used under that root, and decides which .jsonl files belong to the project.
 * SessionFilesInProject runs the whole path: ProjectSessionCandidates gathers the root, the
 * project's paths and the files, then each file's header is probed for its recorded working
 * directory. Whether the root is flat travels with the result, because it decides both which
 * directories are listed and how a file without a usable header is judged. No state is kept
 * between calls, so a changed environment takes effect at the next one.
 */
#include "pkg/providers/piagent/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::piagent {

namespace {

// Bounds what a listing spends on one file. A header object longer than this is cut here and then
// fails to parse.
constexpr size_t kHeaderProbeBytes = 1u << 20;

// The extent of the first JSON value in the text (after leading white
// space): a whole object or array by bracket matching outside strings, else
// up to the next white space. Empty when the value is not complete.
std::string_view FirstJSONValue(std::string_view text, bool* complete) {
  *complete = false;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return {};
  const size_t start = i;
  if (text[i] != '{' && text[i] != '[') {
    // A bare scalar has no closing mark, so only white space after it proves that it ended.
    // Without that the caller reads on until the end of the file or the probe limit.
    size_t end = text.find_first_of(" \t\r\n", i);
    *complete = end != std::string_view::npos;
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  }
  // Both bracket kinds share one counter: {"a":[1]} goes 1, 2, 1, 0 and ends at the last brace.
  // Mismatched pairs are not noticed here but left to the parser.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string and expose brackets
        // inside it to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        *complete = true;
        return text.substr(start, i + 1 - start);
      }
    }
  }
  return text.substr(start);  // incomplete: the parser reports it
}

}  // namespace

// Only the last choice can fail: with either variable set, the function returns before an
// undefined home directory becomes an error.
core::Result<SessionsRoot> PiSessionsRoot() {
  if (std::string dir = core::TrimmedEnv("PI_CODING_AGENT_SESSION_DIR"); !dir.empty()) {
    return SessionsRoot{kit::ExpandTilde(dir, kit::HomeDir()), true};
  }
  if (std::string dir = core::TrimmedEnv("PI_CODING_AGENT_DIR"); !dir.empty()) {
    return SessionsRoot{kit::JoinPath(kit::ExpandTilde(dir, kit::HomeDir()), "sessions"), false};
  }
  auto home = kit::KnownHomeDir("pi: cannot resolve home dir: $HOME is not defined");
  if (!home) return home.error();
  return SessionsRoot{kit::JoinPath({*home, ".pi", "agent", "sessions"}), false};
}

// The encoding cannot be reversed: "/w/a/b" and "/w/a-b" both give "--w-a-b--". Just one leading
// separator is dropped, and a colon counts as one further on, so "C:\x" becomes "--C--x--".
std::string EncodeCwd(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) path.remove_prefix(1);
  std::string out = "--";
  out.reserve(path.size() + 4);
  for (char c : path) out.push_back(c == '/' || c == '\\' || c == ':' ? '-' : c);
  out += "--";
  return out;
}

core::Result<std::vector<std::string>> ProjectCandidates(const std::string& project_path) {
  std::string p = core::TrimSpace(project_path);
  if (p.empty()) {
    // A blank path stands for the current working directory.
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return kit::NewOSError("getwd", "", errno).Wrap("pi: cannot get working dir");
    p = buf;
  }
  auto abs = kit::AbsPath(p);
  if (!abs) return abs.error().Wrap("pi: cannot resolve " + p);
  auto canon = kit::GetCanonicalPath(*abs);
  if (!canon) return canon.error().Wrap("pi: canonicalizing project path " + *abs);
  // The canonical path must stay first: ProjectSessionDir and the watcher take front() as the
  // project's path. A successful result is never empty.
  std::vector<std::string> out{*canon};
  if (*canon != *abs) out.push_back(*abs);
  return out;
}

core::Result<std::string> ProjectSessionDir(const std::string& project_path) {
  auto root = PiSessionsRoot();
  if (!root) return root.error();
  // With a flat root the project path is not resolved at all, so a bad path causes no error here.
  if (root->flat) return root->path;
  auto cands = ProjectCandidates(project_path);
  if (!cands) return cands.error();
  return kit::JoinPath(root->path, EncodeCwd(cands->front()));
}

core::Result<std::vector<std::string>> JsonlFilesInDir(const std::string& dir) {
  auto names = kit::ListDirNames(dir, kit::DirNames::kNonFolders, ".jsonl");
  if (!names) {
    // Only absence counts as an empty listing. Other errors go up, so that an unreadable directory
    // is not taken for a project without sessions.
    if (kit::IsNotExist(names.error())) return std::vector<std::string>{};
    return names.error().Wrap("pi: reading session dir " + dir);
  }
  std::vector<std::string> out;
  out.reserve(names->size());
  for (auto& n : *names) out.push_back(kit::JoinPath(dir, n));
  return out;
}

core::Result<SessionCandidates> ProjectSessionCandidates(const std::string& project_path) {
  auto root = PiSessionsRoot();
  if (!root) return root.error();
  auto cands = ProjectCandidates(project_path);
  if (!cands) return cands.error();
  SessionCandidates out;
  out.flat = root->flat;
  out.candidates = *cands;
  std::vector<std::string> dirs;
  if (root->flat) {
    dirs.push_back(root->path);
  } else {
    for (const auto& c : *cands) dirs.push_back(kit::JoinPath(root->path, EncodeCwd(c)));
  }
  // Two candidates can encode to the same directory name, which would list its files twice. The
  // set keeps the first occurrence, so files found under the canonical path come first.
  std::set<std::string> seen;
  for (const auto& d : dirs) {
    auto files = JsonlFilesInDir(d);
    if (!files) return files.error();
    for (auto& f : *files) {
      if (seen.insert(f).second) out.files.push_back(std::move(f));
    }
  }
  return out;
}

bool HeaderBelongsToProject(const std::string& path, const SessionHeader* header,
                            const std::vector<std::string>& candidates, bool flat) {
  // Without a recorded directory, the file's location has to decide: a per-project directory
  // already ties it to the project, a flat root says nothing.
  if (!header || header->cwd.empty()) return !flat;
  for (const auto& c : candidates) {
    // Paths are compared as plain strings, so even a trailing slash in the header prevents a
    // match.
    if (header->cwd == c) return true;
  }
  log::Debug("pi: skipping session file recorded for another project", {{"path", path}, {"cwd", header->cwd}});
  return false;
}

bool SessionFileBelongsToProject(const std::string& path, const std::vector<std::string>& candidates, bool flat) {
  auto header = ReadHeader(path);
  if (!header) {
    if (flat) log::Debug("pi: skipping unreadable session file", {{"path", path}, {"error", header.error()}});
    // A file that cannot be read is judged like one without a header: kept in a per-project
    // directory, left out of a flat root.
    return !flat;
  }
  return HeaderBelongsToProject(path, header->has_value() ? &**header : nullptr, candidates, flat);
}

core::Result<std::vector<std::string>> SessionFilesInProject(const std::string& project_path) {
  auto c = ProjectSessionCandidates(project_path);
  if (!c) return c.error();
  std::vector<std::string> out;
  for (auto& f : c->files) {
    if (SessionFileBelongsToProject(f, c->candidates, c->flat)) out.push_back(std::move(f));
  }
  return out;
}

core::Result<std::optional<SessionHeader>> ReadHeader(const std::string& path) {
  auto opened = kit::OpenRegularFile(path, "open");
  if (!opened) return opened.error();
  // The descriptor is closed by hand on the read error path and after the loop; a new early return
  // in between must close it too.
  const int fd = *opened;
  // Read in steps until the first value is complete, at most the probe
  // limit: most headers sit in the first few hundred bytes.
  std::string buf;
  std::string_view value;
  bool complete = false, eof = false;
  size_t step = 16u << 10;
  while (!complete && !eof && buf.size() < kHeaderProbeBytes) {
    size_t got = buf.size();
    buf.resize(std::min(kHeaderProbeBytes, got + step));
    // Doubling the step lets the buffer grow to 16, 48, 112, 240, 496, 1008 and finally 1024 KiB,
    // which limits how often the scan starts over from the first byte.
    step *= 2;
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, since close may overwrite errno.
        int code = errno;
        ::close(fd);
        return kit::NewOSError("read", path, code).Wrap("pi: parsing session header of " + path);
      }
      if (n == 0) {
        eof = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    // Cuts off the unfilled tail, whose zero bytes would otherwise be scanned as file content.
    buf.resize(got);
    // The view points into buf, which may move when it is resized, so it is taken anew after each
    // fill and buf stays untouched from the last one on.
    value = FirstJSONValue(buf, &complete);
  }
  ::close(fd);
  if (value.empty()) return std::optional<SessionHeader>();
  auto parsed = encoding::Parse(value);
  if (!parsed) return parsed.error().Wrap("pi: parsing session header of " + path);
  if (!parsed->IsObject()) {
    return core::Error::Format("pi: parsing session header of {}: json: cannot unmarshal {} into a session header",
                               path, encoding::TypeName(parsed->type()));
  }
  encoding::Decoder d(*parsed);
  SessionHeader h;
  d.Str("type", h.type);
  d.Int("version", h.version);
  d.Str("id", h.id);
  d.Str("timestamp", h.timestamp);
  d.Str("cwd", h.cwd);
  if (!d.ok()) return core::Error::New(d.error()).Wrap("pi: parsing session header of " + path);
  // A well-formed object of another kind is "no header" rather than an error, unlike broken JSON
  // or a field of the wrong type above.
  if (h.type != "session" || h.id.empty()) return std::optional<SessionHeader>();
  return std::optional<SessionHeader>(std::move(h));
}

}  // namespace vellumark::providers::piagent
