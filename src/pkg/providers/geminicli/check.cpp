/*
 * Supplies Gemini CLI's names, install advice and settings to the shared agent check. One help
 * record feeds both the message builder and the check that the provider returns.
 */
#include "pkg/providers/geminicli/check.h"

#include <fmt/core.h>

#include "pkg/providers/geminicli/launch.h"
#include "pkg/providers/geminicli/provider.h"
#include "pkg/kit/agentcheck.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::geminicli {

namespace {

const kit::AgentCheckHelp& Help() {
  // Built once, on the first call, and kept until the program ends, so callers may hold its
  // address.
  static const kit::AgentCheckHelp help{
      kAgentName,
      "gemini",
      "Some package managers install",
      {fmt::format("Install Gemini CLI from {}", kGetStartedURL),
       "Ensure `gemini` is on your PATH or pass a custom command via `vellumark check gemini -c \"path/to/gemini\"`."},
      "dependencies"};
  return help;
}

}  // namespace

std::string BuildGeminiCheckErrorMessage(const std::string& error_type, const std::string& command, bool custom,
                                         const std::string& error_output) {
  return kit::BuildAgentCheckMessage(Help(), error_type, command, custom, error_output);
}

kit::AgentCheck Provider::InstallCheck(const std::string&) const {
  kit::AgentCheck a = kit::CheckFor(GeminiAgent(), kRegistryID);
  a.CustomWhenNonEmpty = true;
  // A failed run names the resolved executable; a failed lookup the command
  // as given.
  a.NameResolvedProgram = true;
  // The check stores a pointer, not a copy; this works because Help() returns a static object.
  a.Help = &Help();
  a.EmptyVersion = "";
  return a;
}

}  // namespace vellumark::providers::geminicli
