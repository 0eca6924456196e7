// Listing and machine-wide enumeration of Muse Code sessions.
#include <sys/stat.h>

#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/musecode/store.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::musecode {

core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  auto p = DefaultProjectPath(project_path);
  if (!p) return p.error();
  auto files = FindMuseSessions(*p);
  if (!files) return files.error();
  std::vector<spi::SessionMetadata> out;
  for (const auto& f : *files) {
    auto s = ParseSessionFile(f.Path, false, ReadUntil::kFirstPrompt);
    if (!s) {
      log::Warn("ListAgentChatSessions: Failed to parse session file, skipping", {{"file", f.Path}, {"error", s.error()}});
      continue;
    }
    auto meta = ExtractMuseSessionMetadata(*s);
    if (!meta) {
      log::Debug("ListAgentChatSessions: Skipping session with no user prompt", {{"sessionID", s->ID}});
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
  auto root = GetMuseSessionsDir();
  if (!root) return root.error();
  struct stat st;
  if (::stat(root->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<spi::GlobalSessionRef>{};
    return kit::NewOSError("stat", *root, errno).Wrap("failed to read Muse sessions directory");
  }
  using Ref = std::optional<spi::GlobalSessionRef>;
  return spi::ScanSessionsInParallel(*root, kRegistryID, reporter, [](const std::string& path) -> core::Result<Ref> {
    if (kit::BaseName(path) != "session.jsonl" || IsSubagentTranscript(path)) return Ref();
    auto s = ParseSessionFile(path, false, ReadUntil::kFirstPrompt);
    if (!s) return s.error();
    auto meta = ExtractMuseSessionMetadata(*s);
    if (!meta) return Ref();
    return Ref(spi::MakeGlobalSessionRef(std::move(*meta), path, s->WorkspaceRoot));
  });
}

}  // namespace vellumark::providers::musecode
