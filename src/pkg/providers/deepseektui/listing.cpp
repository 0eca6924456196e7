// Listing and machine-wide enumeration: metadata only, one file at a time.
#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/deepseektui/provider.h"
#include "pkg/kit/oserror.h"

namespace vellumark::providers::deepseektui {

core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  auto files = ProjectSessionFiles(project_path);
  if (!files) return files.error();
  std::vector<spi::SessionMetadata> out;
  for (const auto& f : *files) {
    auto md = ExtractSessionMetadata(f.path);
    if (!md) {
      log::Debug("deepseek: failed to extract session metadata", {{"path", f.path}, {"error", md.error()}});
    } else if (!md->has_value()) {
      log::Debug("deepseek: skipping empty session", {{"path", f.path}});
    } else {
      out.push_back(std::move(**md));
    }
  }
  return out;
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  auto files = ListSessionFiles();
  if (!files) {
    if (kit::IsNotExist(files.error())) return std::vector<spi::GlobalSessionRef>();
    return files.error();
  }
  std::vector<spi::GlobalSessionRef> out;
  for (const auto& f : *files) {
    auto md = ExtractSessionMetadata(f.path);
    if (!md) {
      log::Debug("reindex: failed to extract deepseek session metadata", {{"path", f.path}, {"error", md.error()}});
      continue;
    }
    if (!md->has_value()) continue;
    spi::GlobalSessionRef ref;
    ref.SessionID = (*md)->SessionID;
    ref.CreatedAt = (*md)->CreatedAt;
    ref.Slug = (*md)->Slug;
    ref.Name = (*md)->Name;
    ref.NativePath = f.path;
    ref.OriginCwd = ExtractWorkspaceFast(f.path);
    out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace vellumark::providers::deepseektui
