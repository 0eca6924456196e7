/*
 * Defines the command's help, its --force flag and its action, which hands the flag's value to
 * sessionindex::RunReindex and returns that call's error as the command's own.
 */
#include "pkg/cmd/reindex.h"

#include "pkg/sessionindex/reindex.h"

namespace vellumark::cmd {

std::unique_ptr<cli::Command> CreateReindexCommand() {
  auto c = std::make_unique<cli::Command>("reindex", "Rebuild the restore index of all known agent sessions");
  c->long_help =
      "Rebuild the restore index used by 'vellumark resume'.\n\n"
      "'reindex' enumerates every session across all installed agents and projects and writes a searchable index "
      "to ~/.vellumark/sessions.db. It is incremental: a session whose native file is unchanged since it was last "
      "indexed is skipped, so re-runs are fast. Use --force to re-index everything regardless. The index is a "
      "derived cache: it is safe to delete.";
  c->args = cli::NoArgs();
  // Flag parsing writes through the raw pointer after this function has returned, so the captured
  // shared pointer keeps the value alive for as long as the action exists.
  auto force = std::make_shared<bool>(false);
  c->Flags().Bool("force", 0, force.get(), false, "re-index every session even if unchanged");
  c->run = [force](cli::Command&, const cli::Args&) -> core::Error {
    sessionindex::ReindexOptions opts;
    opts.force = *force;
    return sessionindex::RunReindex(opts);
  };
  return c;
}

}  // namespace vellumark::cmd
