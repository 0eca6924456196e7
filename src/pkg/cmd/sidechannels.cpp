#include "pkg/cmd/sidechannels.h"

namespace vellumark::cmd {

// The live session indexer is not part of this build yet: until it is, the
// scope opens nothing and sessions are saved without live index updates.
// Opening it (with project_path and origin) and closing it belong here.
LiveIndexScope::LiveIndexScope(const std::string& project_path, const std::string& origin) {
  (void)project_path;
  (void)origin;
}

LiveIndexScope::~LiveIndexScope() { recorder_.reset(); }

ProvenanceScope::~ProvenanceScope() { engine_.reset(); }

// Provenance tracking is not part of this build: asking for it must fail
// loudly rather than run without the tracking the user asked for.
core::Error ProvenanceScope::StartEngine(bool enabled) {
  if (!enabled) return {};
  return core::Error::New("provenance tracking is not available in this build")
      .Wrap("failed to start provenance engine");
}

core::Error ProvenanceScope::StartFSWatcher(const core::Context& ctx, const std::string& root) {
  (void)ctx;
  (void)root;
  return {};
}

}  // namespace vellumark::cmd
