// `check <agent>` through the real binary for the terminal agents, one row
// per agent and install state: a fake program first on a private PATH
// answers the version probe as told (or is missing, or may not run), and
// the report's words, version, location and exit status are checked. The
// PATH holds only the fake's folder and a few tools, so that no package
// manager of the machine answers a search for a missing agent.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::RunCLI;
using testing::TestEnv;

struct CheckCase {
  const char* agent;
  const char* state;
  const char* program;  // on PATH
  // Shell run for a version probe (--version, -v, -V, version); nullptr:
  // the program is not installed.
  const char* probe;
  bool executable;
  int status;
  // Words of the report on standard output, and of either stream; "{bin}"
  // stands for the fake's folder and "{root}" for the test's root.
  std::vector<std::string> out;
  std::vector<std::string> said{};
  std::vector<std::string> never{};  // on standard output
  // More of the machine, given the fake's folder.
  void (*setup)(TestEnv&, const fs::path& bin) = nullptr;
};

// Codex found through `brew --prefix` when it is not on PATH.
void BrewCellar(TestEnv& env, const fs::path& bin) {
  const fs::path cellar = env.root() / "cellar";
  fs::create_directories(cellar / "bin");
  testing::WriteScript(cellar / "bin/codex", "#!/bin/sh\necho 'codex-cli 0.50.0'\n");
  testing::WriteScript(bin / "brew", "#!/bin/sh\necho '" + cellar.string() + "'\n");
  testing::WriteScript(bin / "npm", "#!/bin/sh\nexit 1\n");
}

std::string Ready(const std::string& name) { return "✨ " + name + " is installed and ready! ✨"; }

const CheckCase kCases[] = {
    {"claude", "installed", "claude", "echo '2.0.31 (Claude Code)'; exit 0", true, 0,
     {Ready("Claude Code"), "  📦 Version: ", "  📍 Location: {bin}/claude\n",
      "\n🚀 Ready to sync your sessions! 💪\n   • vellumark run claude\n"}},
    {"claude", "missing", "claude", nullptr, true, 2, {"ℹ️  Claude Code not found."}},
    {"claude", "not executable", "claude", "echo '2.0.31 (Claude Code)'; exit 0", false, 2,
     {"❌ Claude Code check failed!"}},
    {"claude", "probe fails", "claude", "echo broken >&2; exit 1", true, 2, {"❌ Claude Code check failed!"}},
    // A probe that hangs is stopped by its time-out (the "hangs" step of KitLaunch.CheckStates in
    // kit_launch_test.cpp, with a short one); ended by a signal, it answers nothing either.
    {"claude", "probe killed", "claude", "kill -KILL $$", true, 2, {"❌ Claude Code check failed!"}},

    {"codex", "installed", "codex", "echo 'codex-cli 0.46.0'; exit 0", true, 0,
     {Ready("Codex CLI") + "\n\n  📦 Version: codex-cli 0.46.0\n"}},
    {"codex", "answers only -V", "codex",
     "if [ \"$1\" = --version ]; then echo \"error: unexpected argument '--version' found\" >&2; exit 2; fi\n"
     "echo 'codex-cli 0.46.0'; exit 0",
     true, 0, {"  📦 Version: codex-cli 0.46.0\n"}},
    {"codex", "missing, no brew or npm", "codex", nullptr, true, 2, {"ℹ️  Codex CLI not found."}},
    {"codex", "found through brew --prefix", "codex", nullptr, true, 0,
     {Ready("Codex CLI"), "  📍 Location: {root}/cellar/bin/codex\n"}, {}, {}, BrewCellar},

    {"gemini", "installed", "gemini", "echo '0.21.0'; exit 0", true, 0, {Ready("Gemini CLI"), "0.21.0", "{bin}/gemini"}},
    {"gemini", "missing", "gemini", nullptr, true, 2, {"Gemini CLI not found."}},
    {"gemini", "probe fails", "gemini", "echo 'node: bad option' >&2; exit 1", true, 2,
     {"Error output:\nnode: bad option\n"}},

    {"cursor", "installed", "cursor-agent", "echo 2025.10.02-abc; exit 0", true, 0,
     {Ready("Cursor CLI"), "  📦 Version: 2025.10.02-abc\n", "  📍 Location: {bin}/cursor-agent\n"}},
    {"cursor", "missing", "cursor-agent", nullptr, true, 2, {}, {"  🔍 Could not find Cursor CLI at: cursor-agent"}},
    {"cursor", "no output", "cursor-agent", "echo only-stderr >&2; exit 0", true, 2, {},
     {"  ⚠️  No version information from cursor-agent"}},
    {"cursor", "fails", "cursor-agent", "echo broken >&2; exit 4", true, 2, {}, {"  📋 Error details: broken"}},
    {"cursor", "not executable", "cursor-agent", "true", false, 2, {},
     {"  🔒 Permission denied when trying to run: "}},

    {"copilot", "installed", "copilot", "echo 'GitHub Copilot CLI 1.0.34.'; exit 0", true, 0,
     {Ready("Copilot CLI"), "  📦 Version: 1.0.34\n", "  📍 Location: {bin}/copilot\n"}},
    {"copilot", "missing", "copilot", nullptr, true, 2, {}, {"Copilot CLI could not be found."}},

    {"pi", "installed", "pi", "echo '1.2.3'; exit 0", true, 0, {Ready("Pi")}},
    {"qwen", "installed", "qwen", "echo '1.2.3'; exit 0", true, 0, {Ready("Qwen Code")}},
    {"grok", "installed", "grok", "echo 'grok 0.9.1'; exit 0", true, 0, {Ready("Grok Build")}},
    {"muse", "installed", "muse", "echo 'muse 0.4.2'; exit 0", true, 0, {Ready("Muse Code")}},
    {"deepseek", "installed", "deepseek", "echo 'deepseek-tui 0.9.0'; exit 0", true, 0, {Ready("DeepSeek TUI")}},
    {"antigravity", "installed", "agy", "echo 'agy 1.4.0'; exit 0", true, 0, {Ready("Antigravity CLI")}},
    {"opencode", "installed", "opencode", "echo '2.0.14'; exit 0", true, 0, {"2.0.14"}},
    // The answer's colour and carriage return are not shown.
    {"droid", "installed", "droid", "printf '\\033[32mdroid 0.22.3\\033[0m\\r\\n'; exit 0", true, 0, {"droid 0.22.3"},
     {}, {"\033[32mdroid"}},
};

std::string Placed(std::string text, TestEnv& env, const fs::path& bin) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"{bin}", bin.string()}, {"{root}", env.root().string()}}) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  return text;
}

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.agent << ", " << c.state; }

class CheckAgent : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckAgent, ReportsTheInstallState) {
  const CheckCase& c = GetParam();
  TestEnv env;
  const fs::path bin = env.root() / "bin";
  const fs::path tools = env.root() / "tools";
  fs::create_directories(bin);
  fs::create_directories(tools);
  for (const char* t : {"sh", "cat", "echo", "env"}) {
    for (const char* d : {"/usr/bin/", "/bin/"}) {
      if (fs::exists(std::string(d) + t)) {
        fs::create_symlink(std::string(d) + t, tools / t);
        break;
      }
    }
  }
  env.SetEnv("PATH", bin.string() + ":" + tools.string());
  if (c.probe) {
    testing::WriteScript(bin / c.program, std::string("#!/bin/sh\ncase \"$1\" in --version|-v|-V|version)\n") + c.probe +
                                              "\n;; esac\nexit 0\n");
    if (!c.executable) fs::permissions(bin / c.program, fs::perms::owner_read | fs::perms::owner_write);
  }
  if (c.setup) c.setup(env, bin);
  auto r = RunCLI(env, {"check", c.agent}, 100);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  for (const auto& t : c.out) EXPECT_TRUE(Contains(r.out, Placed(t, env, bin))) << Placed(t, env, bin) << "\n" << r.out;
  for (const auto& t : c.said) EXPECT_TRUE(Contains(r.out + r.err, Placed(t, env, bin))) << r.out << r.err;
  for (const auto& t : c.never) EXPECT_FALSE(Contains(r.out, t)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Agents, CheckAgent, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<CheckCase>& i) {
  std::string name = std::string(i.param.agent) + "_" + i.param.state;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

}  // namespace
}  // namespace vellumark
