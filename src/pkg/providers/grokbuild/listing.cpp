// Listing and machine-wide enumeration: first-query reads that stop at the
// first prompt and skip the side files, so many sessions stay cheap.
#include <sys/stat.h>

#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::grokbuild {

core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  auto p = DefaultProjectPath(project_path);
  if (!p) return p.error();
  auto group = ResolveGrokProjectDir(*p);
  if (!group) return group.error();
  auto sessions = FindSessions(*group, true);
  if (!sessions) return sessions.error();
  std::vector<spi::SessionMetadata> out;
  for (const auto& s : *sessions) {
    if (auto m = ExtractSessionMetadata(s)) out.push_back(std::move(*m));
  }
  return out;
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  return ListAllAgentChatSessionsProgress(nullptr);
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessionsProgress(
    spi::ScanReporter* reporter) {
  auto sessions = GetGrokSessionsDir();
  if (!sessions) return sessions.error();
  struct stat st;
  if (::stat(sessions->c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<spi::GlobalSessionRef>{};
    return kit::NewOSError("stat", *sessions, errno).Wrap("failed to read Grok sessions directory");
  }
  const std::string root = kit::CleanPath(*sessions);
  using Ref = std::optional<spi::GlobalSessionRef>;
  return spi::ScanSessionsInParallel(root, kRegistryID, reporter, [root](const std::string& path) -> core::Result<Ref> {
    if (kit::BaseName(path) != "chat_history.jsonl") return Ref();
    const std::string clean = kit::CleanPath(path);
    if (clean.size() <= root.size() + 1 || clean.compare(0, root.size(), root) != 0 || clean[root.size()] != '/') {
      return Ref();
    }
    // <group>/<uuid>/chat_history.jsonl: nothing shallower or deeper.
    std::string_view rel = std::string_view(clean).substr(root.size() + 1);
    size_t a = rel.find('/');
    if (a == std::string_view::npos) return Ref();
    size_t b = rel.find('/', a + 1);
    if (b == std::string_view::npos || rel.find('/', b + 1) != std::string_view::npos) return Ref();
    if (rel.substr(0, a) == ".." || !IsSessionUUID(rel.substr(a + 1, b - a - 1))) return Ref();
    auto s = ParseSessionDir(kit::DirName(clean), true);
    if (!s) return s.error();
    if (s->IsSubagent()) return Ref();
    auto meta = ExtractSessionMetadata(*s);
    if (!meta) return Ref();
    std::string cwd = s->Cwd.empty() ? DecodeCwdDirname(kit::DirName(kit::DirName(clean))).first : s->Cwd;
    return Ref(spi::MakeGlobalSessionRef(std::move(*meta), path, std::move(cwd)));
  });
}

}  // namespace vellumark::providers::grokbuild
