// Listing rows and the machine-wide scan: first-query reads that stop at the
// first prompt and skip the side files, so many sessions stay cheap.
#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/uuid.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::grokbuild {

// Fills one listing row from a light read and hands the item its update time. An unreadable
// session, or one without a first query, gives no row.
std::optional<spi::SessionMetadata> Provider::ItemMetadata(const kit::StoreListing&, kit::StoreItem& item) {
  auto s = ReadListedSession(item.path, true, {});
  if (!s) return std::nullopt;
  item.updated = s->UpdatedAt;
  return ExtractSessionMetadata(*s);
}

core::Result<kit::StoreScan> Provider::Scan() {
  auto sessions = GetGrokSessionsDir();
  if (!sessions) return sessions.error();
  const std::string root = kit::CleanPath(*sessions);
  using Ref = std::optional<spi::GlobalSessionRef>;
  auto scan = [root](const std::string& path) -> core::Result<Ref> {
    if (kit::BaseName(path) != "chat_history.jsonl") return Ref();
    const std::string clean = kit::CleanPath(path);
    // The path must lie below root with a slash right after it: for root /s, the path /s2/g is
    // turned away because its character at index 2 is not a slash.
    if (clean.size() <= root.size() + 1 || clean.compare(0, root.size(), root) != 0 || clean[root.size()] != '/') {
      return Ref();
    }
    // <group>/<uuid>/chat_history.jsonl: nothing shallower or deeper.
    std::string_view rel = std::string_view(clean).substr(root.size() + 1);
    size_t a = rel.find('/');
    if (a == std::string_view::npos) return Ref();
    // For a group named g, a is 1 and b is 38, so the 36 characters between them are checked as
    // the UUID.
    size_t b = rel.find('/', a + 1);
    if (b == std::string_view::npos || rel.find('/', b + 1) != std::string_view::npos) return Ref();
    if (rel.substr(0, a) == ".." || !kit::IsCanonicalUUID(rel.substr(a + 1, b - a - 1))) return Ref();
    auto s = ParseSessionDir(kit::DirName(clean), true);
    // A failed read is returned as an error, while an empty Ref means the path is no session to
    // report.
    if (!s) return s.error();
    if (s->IsSubagent()) return Ref();
    auto meta = ExtractSessionMetadata(*s);
    if (!meta) return Ref();
    // Without a working directory from the session, two steps up reach the group directory, which
    // is decoded instead.
    std::string cwd = s->Cwd.empty() ? DecodeCwdDirname(kit::DirName(kit::DirName(clean))).first : s->Cwd;
    return Ref(spi::MakeGlobalSessionRef(std::move(*meta), path, std::move(cwd)));
  };
  return kit::StoreScan{root, kRegistryID, "failed to read Grok sessions directory", scan};
}

}  // namespace vellumark::providers::grokbuild
