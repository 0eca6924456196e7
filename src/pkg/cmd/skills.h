// The `skills` command: the cloud's skill library merged with what is
// installed here, review decisions, installs and mining runs, as ten
// subcommands with text and --json output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/cli/cli.h"
#include "pkg/skills/engine.h"

namespace vellumark::cmd {

// `cloud_url` is the process-wide setting behind the hidden --cloud-url.
std::unique_ptr<cli::Command> CreateSkillsCommand(std::string* cloud_url);

// Text forms of `list` and `install`, exposed for tests.
std::string RenderSkillsTable(const std::vector<skills::SkillView>& views);
std::string RenderInstallReport(const skills::InstallReport& r);
// The report's line about an earlier installation the lock no longer records.
std::string UntrackedLine(const skills::InstallReport& r);
std::string RenderRuns(const std::vector<cloud::Run>& runs);

}  // namespace vellumark::cmd
