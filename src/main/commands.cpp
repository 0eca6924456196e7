#include "main/commands.h"

#include "pkg/cmd/root.h"

using namespace vellumark;

namespace {
config::Config g_config;
}  // namespace

const config::Config& GetConfig() { return g_config; }
void SetConfig(const config::Config& cfg) { g_config = cfg; }

void AddCommands(cli::Command& root) {
  root.AddCommand(cmd::CreateVersionCommand());
}
