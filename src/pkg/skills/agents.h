// The coding agents that skills are installed for: where each looks for
// skills in a project and for the user, and how to tell it is installed.
// These names are the skills vocabulary, not provider IDs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vellumark::skills {

struct Agent {
  std::string Name;
  std::string DisplayName;
  std::string ProjectDir;         // relative to a project root
  std::string GlobalDir;          // the user's skill directory
  std::string ConfigDir;          // exists when the agent is installed
  std::string ConfigDirFallback;  // a second such directory, or ""
};

// The shared project store that universal agents read directly.
inline constexpr const char* kSharedProjectDir = ".agents/skills";

bool Universal(const Agent& a);
bool Detected(const Agent& a);
// True when a status query of the path (following links) reports a directory.
bool DirExists(const std::string& path);

// The seventeen agents in name order; the host roots (home, XDG_CONFIG_HOME,
// CODEX_HOME, CLAUDE_CONFIG_DIR) are resolved on every call.
std::vector<Agent> Registry();
std::vector<Agent> DetectedAgents();
// Trimmed, case-insensitive match on Name only.
std::pair<Agent, bool> FindAgent(const std::string& name);
std::vector<std::string> AgentNames();

// Lexical path join and cleaning ("a//b/../c" -> "a/c").
std::string JoinPath(const std::string& a, const std::string& b);
std::string CleanPath(const std::string& p);

}  // namespace vellumark::skills
