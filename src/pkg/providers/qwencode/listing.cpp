// Listing and machine-wide enumeration: metadata-only reads that keep no
// records, so many chats stay cheap to list.
#include <sys/stat.h>

#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/providers/qwencode/provider.h"
#include "pkg/providers/qwencode/store.h"
#include "pkg/kit/oserror.h"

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
    if (!SessionBelongsToProject(s.Cwd, *project)) continue;
    auto meta = ExtractQwenSessionMetadata(s);
    if (!meta) {
      log::Debug("Skipping empty session", {{"sessionID", s.ID}});
      continue;
    }
    out.push_back(std::move(*meta));
  }
  return out;
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  return ListAllAgentChatSessionsProgress(nullptr);
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessionsProgress(
    spi::ScanReporter* reporter) {
  auto projects = GetQwenProjectsDir();
  if (!projects) return projects.error();
  struct stat st;
  if (::stat(projects->c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<spi::GlobalSessionRef>{};
    return kit::NewOSError("stat", *projects, errno).Wrap("failed to read Qwen projects directory");
  }
  const std::string root = *projects;
  return spi::ScanSessionsInParallel(
      root, "qwen", reporter, [root](const std::string& path) -> core::Result<std::optional<spi::GlobalSessionRef>> {
        if (!IsProjectTranscriptPath(path, root)) return std::optional<spi::GlobalSessionRef>();
        struct stat ls;
        if (::lstat(path.c_str(), &ls) != 0) {
          if (errno == ENOENT) return std::optional<spi::GlobalSessionRef>();
          return kit::NewOSError("lstat", path, errno);
        }
        if (!S_ISREG(ls.st_mode)) return std::optional<spi::GlobalSessionRef>();
        auto s = ParseSessionFile(path, true);
        if (!s) return s.error();
        auto meta = ExtractQwenSessionMetadata(*s);
        if (!meta) return std::optional<spi::GlobalSessionRef>();
        spi::GlobalSessionRef ref;
        ref.SessionID = meta->SessionID;
        ref.CreatedAt = meta->CreatedAt;
        ref.Slug = meta->Slug;
        ref.Name = meta->Name;
        ref.NativePath = path;
        ref.OriginCwd = s->Cwd;
        return std::optional<spi::GlobalSessionRef>(std::move(ref));
      });
}

}  // namespace vellumark::providers::qwencode
