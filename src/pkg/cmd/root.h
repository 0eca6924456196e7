// The root command, the pre-run step shared by every command, and the exit
// path (cloud shutdown, summary and link, side-channel shutdown, exit status).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/cli/cli.h"
#include "pkg/cloud/cloud.h"
#include "pkg/core/error.h"

namespace vellumark::cmd {

// The root command with its global flags bound to the process-wide switches.
std::unique_ptr<cli::Command> CreateRootCommand();
std::unique_ptr<cli::Command> CreateVersionCommand();
// Installs the `help [command]` command acting on the root.
void InstallHelpCommand(cli::Command& root);

// The pre-run step of every command.
core::Error PreRun(cli::Command& cmd, const std::vector<std::string>& args);

// Prints nothing for an agent's non-zero exit, else the default error report.
void QuietAgentExitErrorHandler(std::ostream& err, const core::Error& e);

// The cloud summary lines printed after uploads.
std::string CloudSummary(const cloud::CloudSyncStats& s);
// Summary and project link, when uploads were attempted and output is not silent.
void PrintCloudSummaryAndLink(const cloud::CloudSyncStats& s, std::ostream& out);

// Runs the normal exit steps (uploads, summary, log close).
void RunExitSteps(std::ostream& out);

// Maps a command error to the exit status, running the error-exit steps.
int HandleErrorExit(const core::Error& e, cli::Command* resolved, cli::Command& root, std::ostream& out,
                    std::ostream& err);

}  // namespace vellumark::cmd
