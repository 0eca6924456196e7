// The light scan behind `list` and machine-wide enumeration: the header,
// the entry IDs and parents, the session name and the first user text on
// the active branch; no session is built.
#include <sys/stat.h>

#include <cerrno>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/piagent/transcript.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::piagent {

std::string ScanName(const PiSessionScan& scan) {
  if (!scan.name.empty()) return scan.name;
  return kit::GenerateReadableName(scan.firstUserMessage);
}

core::Result<std::optional<PiSessionScan>> ScanPiSession(const std::string& path) {
  auto h = ReadHeader(path);
  if (!h) return h.error();
  if (!h->has_value()) return std::optional<PiSessionScan>();
  const SessionHeader& header = **h;
  if (auto bad = kit::ValidateSessionID(header.id)) {
    return bad.Wrap(fmt::format("pi: unsafe session id {} in {}", encoding::Quote(header.id), path));
  }
  auto scan = ReadScanEntries(path);
  if (!scan) return scan.error();
  if (scan->entries.empty()) return std::optional<PiSessionScan>();
  PiSessionScan out;
  for (const ScanEntry* e : LeafPathScanEntries(scan->entries)) {
    if (e->type == "message" && !e->firstUserText.empty()) {
      out.firstUserMessage = e->firstUserText;
      break;
    }
  }
  if (out.firstUserMessage.empty()) return std::optional<PiSessionScan>();
  out.sessionID = header.id;
  out.createdAt = header.timestamp;
  out.name = scan->name;
  out.cwd = header.cwd;
  return std::optional<PiSessionScan>(std::move(out));
}

core::Result<std::vector<spi::SessionMetadata>> Provider::ListAgentChatSessions(const std::string& project_path) {
  auto files = SessionFilesInProject(project_path);
  if (!files) return files.error();
  std::vector<spi::SessionMetadata> out;
  for (const auto& f : *files) {
    auto scan = ScanPiSession(f);
    if (!scan) {
      log::Debug("pi: skipping unreadable session file", {{"path", f}, {"error", scan.error()}});
      continue;
    }
    if (!scan->has_value()) continue;
    const PiSessionScan& s = **scan;
    out.push_back({s.sessionID, s.createdAt, kit::GenerateFilenameFromUserMessage(s.firstUserMessage), ScanName(s)});
  }
  return out;
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessions() {
  return ListAllAgentChatSessionsProgress(nullptr);
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessionsProgress(
    spi::ScanReporter* reporter) {
  auto root = PiSessionsRoot();
  if (!root) return root.error();
  struct stat st;
  if (::stat(root->path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<spi::GlobalSessionRef>{};
    return kit::NewOSError("stat", root->path, errno);
  }
  const std::string prefix = root->path.back() == '/' ? root->path : root->path + "/";
  const bool flat = root->flat;
  return spi::ScanSessionsInParallel(
      root->path, "pi", reporter,
      [prefix, flat](const std::string& path) -> core::Result<std::optional<spi::GlobalSessionRef>> {
        if (path.rfind(prefix, 0) != 0) return std::optional<spi::GlobalSessionRef>();
        std::string_view rel = std::string_view(path).substr(prefix.size());
        size_t slashes = std::count(rel.begin(), rel.end(), '/');
        if (slashes != (flat ? 0u : 1u)) return std::optional<spi::GlobalSessionRef>();
        auto scan = ScanPiSession(path);
        if (!scan) return scan.error();
        if (!scan->has_value()) return std::optional<spi::GlobalSessionRef>();
        const PiSessionScan& s = **scan;
        spi::GlobalSessionRef ref;
        ref.SessionID = s.sessionID;
        ref.CreatedAt = s.createdAt;
        ref.Slug = kit::GenerateFilenameFromUserMessage(s.firstUserMessage);
        ref.Name = ScanName(s);
        ref.NativePath = path;
        ref.OriginCwd = s.cwd;
        return std::optional<spi::GlobalSessionRef>(std::move(ref));
      });
}

}  // namespace vellumark::providers::piagent
