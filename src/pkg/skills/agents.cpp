/*
 * Builds the table of known agents from the user's host directories and answers lookups on it.
 * Registry resolves the home and environment roots, then fills the table; detection, name lookup
 * and listing start from a fresh table, so a changed environment variable shows at the next call.
 * Paths go through JoinPath and CleanPath, which work on the text alone, while DirExists asks the
 * file system.
 */
#include "pkg/skills/agents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "pkg/core/strings.h"
#include "pkg/kit/paths.h"

namespace vellumark::skills {
namespace {

struct HostPaths {
  std::string home, config, codex, claude;
};

// A variable that is set but blank counts as unset, and surrounding spaces are dropped: " /x "
// gives "/x".
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v) {
    std::string t = core::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return fallback;
}

HostPaths ResolveHostPaths() {
  HostPaths h;
  // Home comes first, since the three defaults below are built from it.
  h.home = kit::HomeDir();
  h.config = EnvOr("XDG_CONFIG_HOME", JoinPath(h.home, ".config"));
  h.codex = EnvOr("CODEX_HOME", JoinPath(h.home, ".codex"));
  h.claude = EnvOr("CLAUDE_CONFIG_DIR", JoinPath(h.home, ".claude"));
  return h;
}

// The rows are positional and follow the field order of Agent. Reordering those fields would shift
// the values without a compile error, as all of them are strings.
std::vector<Agent> BuildRegistry(const HostPaths& h) {
  auto home = [&](const char* rel) { return JoinPath(h.home, rel); };
  auto cfg = [&](const char* rel) { return JoinPath(h.config, rel); };
  return {
      {"amp", "Amp", ".agents/skills", cfg("agents/skills"), cfg("amp"), ""},
      {"antigravity", "Antigravity", ".agents/skills", home(".gemini/config/skills"), home(".gemini/antigravity-cli"), ""},
      {"claude-code", "Claude Code", ".claude/skills", JoinPath(h.claude, "skills"), CleanPath(h.claude), ""},
      {"cline", "Cline", ".agents/skills", home(".agents/skills"), home(".cline"), ""},
      {"codex", "Codex", ".agents/skills", JoinPath(h.codex, "skills"), CleanPath(h.codex), ""},
      {"cursor", "Cursor", ".agents/skills", home(".cursor/skills"), home(".cursor"), ""},
      {"deepseek", "DeepSeek TUI", ".agents/skills", home(".codewhale/skills"), home(".codewhale"), home(".deepseek")},
      {"droid", "Droid", ".factory/skills", home(".factory/skills"), home(".factory"), ""},
      {"gemini", "Gemini CLI", ".gemini/skills", home(".gemini/skills"), home(".gemini"), ""},
      {"github-copilot", "GitHub Copilot", ".agents/skills", home(".copilot/skills"), home(".copilot"), ""},
      {"goose", "Goose", ".goose/skills", cfg("goose/skills"), cfg("goose"), ""},
      {"kilocode", "Kilo Code", ".kilocode/skills", home(".kilocode/skills"), home(".kilocode"), ""},
      {"opencode", "OpenCode", ".agents/skills", cfg("opencode/skills"), cfg("opencode"), ""},
      {"pi", "Pi", ".pi/skills", home(".pi/agent/skills"), home(".pi/agent"), ""},
      {"qwen-code", "Qwen Code", ".qwen/skills", home(".qwen/skills"), home(".qwen"), ""},
      {"roo", "Roo Code", ".roo/skills", home(".roo/skills"), home(".roo"), ""},
      {"windsurf", "Windsurf", ".windsurf/skills", home(".codeium/windsurf/skills"), home(".codeium/windsurf"), ""},
  };
}

}  // namespace

// Splits at slashes and keeps a stack of segments. A ".." pops a normal segment; with none left it
// is dropped under a root and kept in a relative path: "/a/../../b" gives "/b", "a/../../b" gives
// "../b".
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The `<=` allows a last pass at the end of the string after a trailing slash, where substr
  // yields an empty segment that is skipped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Reached when a relative path cancels out, as "a/.." does.
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // Joining an empty `a` with a slash would turn "x" into the absolute "/x".
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

bool DirExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Cleaned first, so that a spelling such as "./.agents/skills/" would match as well.
bool Universal(const Agent& a) { return CleanPath(a.ProjectDir) == kSharedProjectDir; }

bool Detected(const Agent& a) {
  if (!a.ConfigDir.empty() && DirExists(a.ConfigDir)) return true;
  return !a.ConfigDirFallback.empty() && DirExists(a.ConfigDirFallback);
}

std::vector<Agent> Registry() { return BuildRegistry(ResolveHostPaths()); }

std::vector<Agent> DetectedAgents() {
  std::vector<Agent> out;
  for (auto& a : Registry())
    if (Detected(a)) out.push_back(std::move(a));
  std::stable_sort(out.begin(), out.end(), [](const Agent& x, const Agent& y) { return x.Name < y.Name; });
  return out;
}

std::pair<Agent, bool> FindAgent(const std::string& name) {
  std::string want = core::ASCIILower(core::TrimSpace(name));
  for (auto& a : Registry())
    if (core::ASCIILower(a.Name) == want) return {std::move(a), true};
  // Callers must test the flag; the Agent beside false is blank.
  return {Agent{}, false};
}

std::vector<std::string> AgentNames() {
  std::vector<std::string> out;
  for (auto& a : Registry()) out.push_back(a.Name);
  return out;
}

}  // namespace vellumark::skills
