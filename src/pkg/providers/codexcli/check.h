// The Codex CLI install check: the command as chosen, a PATH lookup, a
// version probe that tries "--version" and then "-V", and a help text for
// each kind of failure.
#pragma once

#include <string>

#include "pkg/core/error.h"
#include "pkg/kit/launch.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::codexcli {

// "codex CLI version command produced no output".
const core::Error& ErrNoVersionOutput();

struct VersionProbe {
  std::string version;
  std::string flag;
  std::string stderr_text;
  core::Error err;
};
VersionProbe RunCodexVersionCommand(const std::string& path, const kit::ProbeOptions& opts = {});

// "no_output" for ErrNoVersionOutput, else the shared classes.
std::string ClassifyCheckError(const core::Error& err);
std::string BuildCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom_command,
                                   const std::string& stderr_text);

spi::CheckResult CheckCodex(const std::string& custom_command, const kit::ProbeOptions& probe = {});

}  // namespace vellumark::providers::codexcli
