// Listing rows and the machine-wide scan: each reads a log's listing
// summary, not the whole log.
#include "pkg/log/log.h"
#include "pkg/providers/copilotcli/provider.h"
#include "pkg/providers/copilotcli/store.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::copilotcli {

// An unreadable log costs only its own row: the error goes to the debug log and the listing
// continues. The result can also be empty for a readable log, when its summary yields no metadata.
std::optional<spi::SessionMetadata> Provider::ItemMetadata(const kit::StoreListing&, kit::StoreItem& item) {
  auto summary = ReadSessionSummary(item.path);
  if (!summary) {
    log::Debug("ListAgentChatSessions: Skipping unreadable session", {{"path", item.path}, {"error", summary.error()}});
    return std::nullopt;
  }
  return summary->Metadata(item.id);
}

namespace {

// Only <root>/<session>/events.jsonl is a session; logs nested deeper
// belong to something else.
core::Result<std::optional<spi::GlobalSessionRef>> ScanLog(const std::string& store, const std::string& path) {
  // With the store at /s, /s/abc/events.jsonl passes because two steps up give /s, while
  // /s/abc/sub/events.jsonl gives /s/abc and is ignored. The comparison is textual, so both paths
  // must be spelled alike.
  if (kit::BaseName(path) != kEventsFile || kit::DirName(kit::DirName(path)) != store) {
    return std::optional<spi::GlobalSessionRef>();
  }
  auto summary = ReadSessionSummary(path);
  if (!summary) {
    // A file in another format is simply no session; other read errors are passed to the caller.
    if (summary.error().Is(ErrNotCopilotTranscript())) return std::optional<spi::GlobalSessionRef>();
    return summary.error();
  }
  const std::string id = kit::BaseName(kit::DirName(path));
  auto m = summary->Metadata(id);
  if (!m) return std::optional<spi::GlobalSessionRef>();
  spi::GlobalSessionRef ref;
  ref.SessionID = id;
  ref.CreatedAt = m->CreatedAt;
  ref.Slug = m->Slug;
  ref.Name = m->Name;
  ref.NativePath = path;
  // The working directory comes from the log's header, unlike the fields above, which come from
  // the metadata.
  ref.OriginCwd = summary->Header.Cwd;
  return std::optional<spi::GlobalSessionRef>(std::move(ref));
}

}  // namespace

core::Result<kit::StoreScan> Provider::Scan() {
  auto root = SessionsRoot();
  if (!root) return root.error();
  // The callback keeps its own copy of the root, since the local variable is gone by the time the
  // scan runs.
  return kit::StoreScan{.root = *root,
                        .agent_label = kAgentName,
                        .scan = [store = *root](const std::string& path) { return ScanLog(store, path); },
                        .unreachable_is_empty = true};
}

}  // namespace vellumark::providers::copilotcli
