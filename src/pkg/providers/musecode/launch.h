// Launching Muse Code for the user: the command (a custom command line or
// `muse`), the "resume <id>" subcommand for a resumed session, a relative
// XDG_DATA_HOME passed on absolute, and the two live entry points.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::musecode {

struct MuseCommand {
  std::string program;
  std::vector<std::string> args;
};

MuseCommand ParseMuseCommand(const std::string& custom_command);
MuseCommand ParseMuseRunCommand(const std::string& custom_command, const std::string& resume_session_id);
core::Error ExecuteMuse(const std::string& project_path, const std::string& custom_command,
                        const std::string& resume_session_id);

}  // namespace vellumark::providers::musecode
