/*
 * Packs what a provider read for handing over, moving its by-value arguments into the shared
 * session or the reference.
 */
#include "pkg/spi/delivery.h"

#include <memory>

namespace vellumark::spi {

SessionPtr ShareSession(std::optional<AgentChatSession> session) {
  if (!session) return SessionPtr();
  return std::make_shared<const AgentChatSession>(std::move(*session));
}

// OriginRepoURL and Fingerprint are not parameters, so they come back empty and unset.
GlobalSessionRef MakeGlobalSessionRef(SessionMetadata meta, std::string native_path, std::string origin_cwd) {
  GlobalSessionRef ref;
  ref.SessionID = std::move(meta.SessionID);
  ref.CreatedAt = std::move(meta.CreatedAt);
  ref.Slug = std::move(meta.Slug);
  ref.Name = std::move(meta.Name);
  ref.NativePath = std::move(native_path);
  ref.OriginCwd = std::move(origin_cwd);
  return ref;
}

}  // namespace vellumark::spi
