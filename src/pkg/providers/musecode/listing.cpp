// Listing rows and the machine-wide scan of one Muse Code session log.
#include "pkg/log/log.h"
#include "pkg/providers/musecode/provider.h"
#include "pkg/providers/musecode/store.h"
#include "pkg/kit/paths.h"
#include "pkg/spi/delivery.h"

namespace vellumark::providers::musecode {

// Reading stops at the first user prompt, which is enough for the row's ID, time, slug and name. A
// log that cannot be parsed costs only its own row.
std::optional<spi::SessionMetadata> Provider::ItemMetadata(const kit::StoreListing&, kit::StoreItem& item) {
  auto s = ParseSessionFile(item.path, false, ReadUntil::kFirstPrompt);
  if (!s) {
    log::Warn("ListAgentChatSessions: Failed to parse session file, skipping", {{"file", item.path}, {"error", s.error()}});
    return std::nullopt;
  }
  auto meta = ExtractMuseSessionMetadata(*s, &unsafe_ids_);
  if (!meta) log::Debug("ListAgentChatSessions: Skipping session with no user prompt", {{"sessionID", s->ID}});
  return meta;
}

// The callback holds `this` and counts into unsafe_ids_, so the provider must outlive the returned
// scan.
core::Result<kit::StoreScan> Provider::Scan() {
  auto root = GetMuseSessionsDir();
  if (!root) return root.error();
  using Ref = std::optional<spi::GlobalSessionRef>;
  return kit::StoreScan{*root, kRegistryID, "failed to read Muse sessions directory",
                        [this](const std::string& path) -> core::Result<Ref> {
                          // An empty Ref means the file is no session to list, while an error
                          // below means it could not be read. Subagent transcripts share the file
                          // name, so the name test alone would let them in.
                          if (kit::BaseName(path) != "session.jsonl" || IsSubagentTranscript(path)) return Ref();
                          auto s = ParseSessionFile(path, false, ReadUntil::kFirstPrompt);
                          if (!s) return s.error();
                          auto meta = ExtractMuseSessionMetadata(*s, &unsafe_ids_);
                          if (!meta) return Ref();
                          return Ref(spi::MakeGlobalSessionRef(std::move(*meta), path, s->WorkspaceRoot));
                        }};
}

}  // namespace vellumark::providers::musecode
