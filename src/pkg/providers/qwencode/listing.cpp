// Listing and the machine-wide scan: metadata-only reads that keep no
// records, so many chats stay cheap to list.
#include <sys/stat.h>

#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/kit/oserror.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::qwencode {

core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  auto project = DefaultProjectPath(project_path);
  if (!project) return project.error();
  auto dir = ResolveQwenProjectDir(*project);
  if (!dir) return dir.error();
  auto sessions = FindSessions(*dir, true, nullptr);
  if (!sessions) return sessions.error();
  std::vector<spi::SessionMetadata> out;
  for (const auto& s : *sessions) {
    // Lying in the project's directory is not enough: a chat there can record another working
    // directory, and that record decides.
    if (!SessionBelongsToProject(s.Cwd, *project)) continue;
    auto meta = ExtractQwenSessionMetadata(s);
    // No metadata comes back for a chat without a real user prompt or with an unsafe ID; either is
    // left out and the listing goes on.
    if (!meta) {
      log::Debug("Skipping empty session", {{"sessionID", s.ID}});
      continue;
    }
    out.push_back(std::move(*meta));
  }
  return out;
}

// Reads no chat itself: it returns the root and a callback that turns one path into a reference,
// nothing, or an error. The callback holds its own copy of the root, so it stays usable after this
// method returns.
core::Result<kit::StoreScan> Provider::Scan() {
  auto projects = GetQwenProjectsDir();
  if (!projects) return projects.error();
  const std::string root = *projects;
  using Ref = std::optional<spi::GlobalSessionRef>;
  auto scan = [root](const std::string& path) -> core::Result<Ref> {
    if (!IsProjectTranscriptPath(path, root)) return Ref();
    struct stat ls;
    // lstat does not follow links, so a symbolic link is passed over like a directory. A file that
    // vanished since it was found counts as nothing.
    if (::lstat(path.c_str(), &ls) != 0) {
      if (errno == ENOENT) return Ref();
      return kit::NewOSError("lstat", path, errno);
    }
    if (!S_ISREG(ls.st_mode)) return Ref();
    auto s = ParseSessionFile(path, true);
    if (!s) return s.error();
    auto meta = ExtractQwenSessionMetadata(*s);
    if (!meta) return Ref();
    return Ref(spi::MakeGlobalSessionRef(std::move(*meta), path, s->Cwd));
  };
  return kit::StoreScan{root, "qwen", "failed to read Qwen projects directory", scan};
}

}  // namespace vellumark::providers::qwencode
