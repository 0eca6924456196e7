// The light scan behind `list` and the machine-wide scan: the header,
// the entry IDs and parents, the session name and the first user text on
// the active branch; no session is built.
#include <algorithm>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/piagent/transcript.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/slug.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::piagent {

// An explicit session name wins over one derived from the first user text.
std::string ScanName(const PiSessionScan& scan) {
  if (!scan.name.empty()) return scan.name;
  return kit::GenerateReadableName(scan.firstUserMessage);
}

// Has three outcomes: an error for an unreadable file or an unacceptable ID, an empty result for a
// file that holds no session worth listing, and a filled scan. The header is read first, so a file
// without one is dismissed before its entries are scanned.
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
  // The path runs from the root to the leaf, so the first hit is the earliest user text on the
  // active branch. Text found only on an abandoned branch is ignored.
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

namespace {

spi::SessionMetadata ScanMetadata(const PiSessionScan& s) {
  return {s.sessionID, s.createdAt, kit::GenerateFilenameFromUserMessage(s.firstUserMessage), ScanName(s)};
}

}  // namespace

std::optional<spi::SessionMetadata> Provider::ItemMetadata(const kit::StoreListing&, kit::StoreItem& item) {
  auto scan = ScanPiSession(item.path);
  // A failure hides this one file from the listing and leaves a debug log, whereas Scan below
  // hands the error to its caller.
  if (!scan) {
    log::Debug("pi: skipping unreadable session file", {{"path", item.path}, {"error", scan.error()}});
    return std::nullopt;
  }
  if (!scan->has_value()) return std::nullopt;
  return ScanMetadata(**scan);
}

core::Result<kit::StoreScan> Provider::Scan() {
  auto root = PiSessionsRoot();
  if (!root) return root.error();
  // The trailing slash keeps a sibling out: with root "/a/sessions", the path
  // "/a/sessions-old/x.jsonl" does not match.
  const std::string prefix = root->path.back() == '/' ? root->path : root->path + "/";
  const bool flat = root->flat;
  using Ref = std::optional<spi::GlobalSessionRef>;
  // The callback holds its own copies of the prefix and layout flag, because it is used after this
  // function's locals are gone.
  return kit::StoreScan{root->path, "pi", "", [prefix, flat](const std::string& path) -> core::Result<Ref> {
                          if (!path.starts_with(prefix)) return Ref();
                          std::string_view rel = std::string_view(path).substr(prefix.size());
                          size_t slashes = std::count(rel.begin(), rel.end(), '/');
                          // A flat store has its files directly under the root, and the default
                          // one has exactly one project directory between. So "proj/x.jsonl"
                          // counts only in the default layout, "x.jsonl" only in the flat one, and
                          // deeper files in neither.
                          if (slashes != (flat ? 0u : 1u)) return Ref();
                          auto scan = ScanPiSession(path);
                          if (!scan) return scan.error();
                          if (!scan->has_value()) return Ref();
                          return Ref(spi::MakeGlobalSessionRef(ScanMetadata(**scan), path, (*scan)->cwd));
                        }};
}

}  // namespace vellumark::providers::piagent
