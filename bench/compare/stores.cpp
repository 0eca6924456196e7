// Writes one small generated store for the byte compare of two binaries
// (bench/compare/compare.sh), from the seeded corpus generators:
//
//   vellumark_comparestores PROVIDER ROOT
//
// The store goes to ROOT/gen (fixed seeds and times, so every run writes
// the same bytes) and ROOT/scenario.env says how to run over it: the agent
// ID, the project to sync in and the store variables, where @GEN@ stands
// for the copy of ROOT/gen that each run gets (a resume writes into it).
// A HOME under @GEN@ means the store lives where the agent's default puts
// it under the user's home.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corpus/claude_corpus.h"
#include "corpus/codex_corpus.h"
#include "corpus/copilot_corpus.h"
#include "corpus/copilotide_corpus.h"
#include "corpus/cursor_corpus.h"
#include "corpus/cursorcloud_corpus.h"
#include "corpus/cursoride_corpus.h"
#include "corpus/droid_corpus.h"
#include "corpus/gemini_corpus.h"
#include "corpus/opencode_corpus.h"
#include "corpus/projectfiles_corpus.h"
#include "corpus/sessiondirs_corpus.h"
#include "corpus/unfiled_corpus.h"

namespace fs = std::filesystem;
using namespace vellumark::bench;

namespace {

// One seed for every generator: the compare needs the same bytes each time, so changing it changes
// all the stores at once.
constexpr uint64_t kSeed = 7;
// A few dozen sessions: enough for sub-agents, images, tool calls and
// broken lines to turn up, small enough to run every provider in minutes.
constexpr uint64_t kStoreBytes = 3ull << 20;

// What a writer hands back and main puts into scenario.env, one line per value.
struct Scenario {
  // The same text as the writer's key in Writers().
  std::string agent;
  // Either an absolute path, which main creates if needed, or a path starting with @GEN@, which
  // lies inside the store and which main leaves alone.
  std::string project;
  std::vector<std::string> env;  // VAR=value, @GEN@ for the run's copy of the store
};

// The project with the most files under `dir` named after it, so that
// `sync` has many sessions to write.
std::string Busiest(const std::vector<std::pair<std::string, int>>& projects) {
  // Starting at -1 lets a project with a count of 0 still win over none. Only a greater count
  // replaces the best, so the first of equals stays: a=3, b=5, c=5 gives b. An empty list gives an
  // empty path.
  std::string best;
  int most = -1;
  for (const auto& [path, n] : projects) {
    if (n > most) best = path, most = n;
  }
  return best;
}

// Turns a path under gen into one that holds for any copy of it: with gen /tmp/r/gen,
// /tmp/r/gen/home becomes @GEN@/home. A path outside gen would come out with ".." parts and point
// out of the copy.
std::string Rel(const fs::path& gen, const std::string& path) {
  return "@GEN@/" + fs::relative(path, gen).string();
}

using Writer = std::function<Scenario(const fs::path& gen)>;

// The table of providers, keyed by the command-line name. A lambda writes its store only when
// called, so main can look names up and list them without touching the disk. Each one fills its
// generator's options, writes below gen and describes the result; a new provider needs one entry
// here.
const std::map<std::string, Writer>& Writers() {
  static const std::map<std::string, Writer> writers = {
      {"claude",
       [](const fs::path& gen) {
         ClaudeCorpusOptions o;
         o.seed = kSeed, o.total_bytes = kStoreBytes, o.giant_files = 0, o.sessions_per_project = 12;
         o.root = gen.string();
         auto c = WriteClaudeCorpus(o);
         // The generators have project types of their own, so each is cut down to a path and a
         // count for Busiest.
         std::vector<std::pair<std::string, int>> ps;
         for (const auto& p : c.projects) ps.emplace_back(p.path, p.sessions);
         // Only the store variable goes through Rel, as each run reads its own copy of the store;
         // the project keeps the absolute path the generator reported.
         return Scenario{"claude", Busiest(ps), {"CLAUDE_CONFIG_DIR=" + Rel(gen, c.config_dir)}};
       }},
      {"codex",
       [](const fs::path& gen) {
         CodexCorpusOptions o;
         // The cap of 40 << 10 is 40,960 bytes. A store of 3,145,728 bytes that keeps to it needs
         // at least 77 rollouts, enough to spread over three projects.
         o.seed = kSeed, o.total_bytes = kStoreBytes, o.projects = 3, o.max_file_bytes = 40 << 10;
         o.root = gen.string();
         auto c = WriteCodexCorpus(o);
         std::vector<std::pair<std::string, int>> ps;
         for (const auto& p : c.projects) ps.emplace_back(p.path, p.sessions);
         return Scenario{"codex", Busiest(ps), {"CODEX_HOME=" + Rel(gen, c.codex_home)}};
       }},
      {"copilot",
       [](const fs::path& gen) {
         CopilotCorpusOptions o;
         o.seed = kSeed, o.total_bytes = kStoreBytes, o.sessions_per_project = 12;
         o.root = gen.string();
         auto c = WriteCopilotCorpus(o);
         // These projects are bare paths without a count, so the first is taken; at() throws if
         // the corpus has none.
         return Scenario{"copilot", c.projects.at(0), {"COPILOT_HOME=" + Rel(gen, c.copilot_home)}};
       }},
      {"copilotide",
       [](const fs::path& gen) {
         CopilotIDECorpusOptions o;
         // The part below "home" has to stay in step with the HOME value returned at the end of
         // this writer, which is spelled by hand and not derived from this path.
         o.storage = (gen / "home/.config/Code/User/workspaceStorage").string();
         for (int i = 0; i < 3; ++i) {
           o.folders.push_back((gen / "work" / ("project-" + std::to_string(i))).string());
           // All three folders are made here, because main creates only the one returned as the
           // project.
           fs::create_directories(o.folders.back());
         }
         o.seed = kSeed, o.chats = 40, o.project_chats = 24, o.median_bytes = 24 << 10, o.largest_bytes = 400 << 10;
         WriteCopilotIDECorpus(o);
         return Scenario{"copilotide", o.folders[0], {"HOME=@GEN@/home"}};
       }},
      {"cursor",
       [](const fs::path& gen) {
         CursorCorpusOptions o;
         // Past its one 8 MB chat, a few dozen of tens of KB.
         o.seed = kSeed, o.total_bytes = 12ull << 20, o.chats_per_project = 16;
         o.root = gen.string();
         auto c = WriteCursorCorpus(o);
         return Scenario{"cursor", c.projects.at(0), {"HOME=" + Rel(gen, c.home)}};
       }},
      {"cursoride",
       [](const fs::path& gen) {
         CursorIDECorpusOptions o;
         // As with copilotide, the store goes under gen/home and the returned HOME names that
         // directory by hand; the two must change together.
         o.home = (gen / "home").string();
         o.seed = kSeed, o.composers = 40, o.bubbles = 24, o.large_every = 1000, o.workspaces = 3;
         o.project_composers = 24, o.varied = true;
         auto c = WriteCursorIDECorpus(o);
         return Scenario{"cursoride", c.project, {"HOME=@GEN@/home"}};
       }},
      // The cloud agents as their local mirror in the project: the project
      // travels with each run's copy of the store.
      {"cursorcloud",
       [](const fs::path& gen) {
         CursorCloudCorpusOptions o;
         o.root = gen.string();
         o.seed = kSeed, o.agents = 12, o.events = 120, o.big_events = 2000;
         auto c = WriteCursorCloudCorpus(o);
         // The project itself goes through Rel, so main does not create it, and no variable is
         // needed because the store is found inside the project.
         return Scenario{"cursorcloud", Rel(gen, c.project), {}};
       }},
      {"droid",
       [](const fs::path& gen) {
         DroidCorpusOptions o;
         o.seed = kSeed, o.total_bytes = 2 * kStoreBytes, o.projects = 2;
         o.root = gen.string();
         auto c = WriteDroidCorpus(o);
         std::vector<std::pair<std::string, int>> ps;
         // These counts are files, not sessions, and are narrowed to the int that Busiest
         // compares.
         for (const auto& p : c.projects) ps.emplace_back(p.path, static_cast<int>(p.files));
         const std::string project = Busiest(ps);
         fs::create_directories(project);
         return Scenario{"droid", project, {"HOME=" + Rel(gen, c.home)}};
       }},
      {"gemini",
       [](const fs::path& gen) {
         GeminiCorpusOptions o;
         o.seed = kSeed, o.total_bytes = 2 * kStoreBytes, o.projects = 2;
         o.root = gen.string();
         auto c = WriteGeminiCorpus(o);
         std::vector<std::pair<std::string, int>> ps;
         for (const auto& p : c.projects) ps.emplace_back(p.path, p.files);
         return Scenario{"gemini", Busiest(ps), {"HOME=" + Rel(gen, c.home)}};
       }},
      {"opencode",
       [](const fs::path& gen) {
         OpenCodeCorpusOptions o;
         o.path = (gen / "opencode.db").string();
         // A prefix for names, not a directory: the generator is given "work/project-" to build
         // its directory names on. The names it really used come back in c.directories.
         o.directory_prefix = (gen / "work" / "project-").string();
         o.seed = kSeed, o.sessions = 40, o.rows = 4000, o.directories = 3;
         auto c = WriteOpenCodeCorpus(o);
         for (const auto& d : c.directories) fs::create_directories(d);
         // The file name repeats the one set in o.path above; a rename has to touch both.
         return Scenario{"opencode", c.directories.at(0), {"OPENCODE_DB=@GEN@/opencode.db"}};
       }},
      {"pi",
       [](const fs::path& gen) {
         // Pi and qwen share this options type and differ in the writer called and in the variable
         // that points to the store.
         AgentCorpusOptions o;
         o.seed = kSeed, o.total_bytes = 2 * kStoreBytes, o.giant_files = 0, o.sessions_per_project = 24;
         o.root = gen.string();
         auto c = WritePiCorpus(o);
         std::vector<std::pair<std::string, int>> ps;
         for (const auto& p : c.projects) ps.emplace_back(p.path, p.sessions);
         return Scenario{"pi", Busiest(ps), {"PI_CODING_AGENT_DIR=" + Rel(gen, c.store)}};
       }},
      {"qwen",
       [](const fs::path& gen) {
         AgentCorpusOptions o;
         o.seed = kSeed, o.total_bytes = kStoreBytes, o.giant_files = 0, o.sessions_per_project = 12;
         o.root = gen.string();
         auto c = WriteQwenCorpus(o);
         std::vector<std::pair<std::string, int>> ps;
         for (const auto& p : c.projects) ps.emplace_back(p.path, p.sessions);
         return Scenario{"qwen", Busiest(ps), {"QWEN_HOME=" + Rel(gen, c.store)}};
       }},
      {"grok",
       [](const fs::path& gen) {
         SessionDirCorpusOptions o;
         o.seed = kSeed, o.total_bytes = kStoreBytes, o.giant_files = 0, o.sessions_per_project = 12;
         o.root = gen.string();
         auto c = WriteGrokCorpus(o);
         // The project path is written out here instead of being read from the corpus, so it
         // depends on how the generator names its work directories. The same goes for muse below.
         return Scenario{"grok", (gen / "work/project-0").string(), {"GROK_HOME=" + Rel(gen, c.store)}};
       }},
      {"muse",
       [](const fs::path& gen) {
         SessionDirCorpusOptions o;
         o.seed = kSeed, o.total_bytes = kStoreBytes, o.giant_files = 0, o.sessions_per_project = 12;
         o.root = gen.string();
         auto c = WriteMuseCorpus(o);
         return Scenario{"muse", (gen / "work/project-0").string(), {"XDG_DATA_HOME=" + Rel(gen, c.store)}};
       }},
      {"deepseek",
       [](const fs::path& gen) {
         DeepSeekCorpusOptions o;
         o.seed = kSeed, o.files = 40, o.median_bytes = 24 << 10, o.largest_bytes = 400 << 10, o.projects = 3;
         o.big_project_sessions = 24;
         o.root = gen.string();
         auto c = WriteDeepSeekCorpus(o);
         // The generator reports the project paths; all of them are created here, not just the
         // first one that main would make.
         for (const auto& p : c.projects) fs::create_directories(p);
         return Scenario{"deepseek", c.projects.at(0), {"HOME=" + Rel(gen, c.home)}};
       }},
      {"antigravity",
       [](const fs::path& gen) {
         AntigravityCorpusOptions o;
         o.seed = kSeed, o.conversations = 40, o.median_bytes = 24 << 10, o.log_bytes = 256 << 10;
         o.history_lines = 200, o.projects = 3;
         o.root = gen.string();
         auto c = WriteAntigravityCorpus(o);
         for (const auto& p : c.projects) fs::create_directories(p);
         return Scenario{"antigravity", c.projects.at(0), {"HOME=" + Rel(gen, c.home)}};
       }},
  };
  return writers;
}

}  // namespace

// Exits with 2 on a bad command line, before anything is deleted or written, and with 1 if
// scenario.env could not be opened.
int main(int argc, char** argv) {
  // The count is checked first, so argv[1] is read only when it is there.
  if (argc != 3 || !Writers().count(argv[1])) {
    std::fprintf(stderr, "usage: vellumark_comparestores PROVIDER ROOT\nproviders:");
    for (const auto& [name, w] : Writers()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  // Made absolute because the paths built from it end up in the store and in scenario.env, where
  // they must not depend on the directory this was started from.
  const fs::path root = fs::absolute(argv[2]);
  const fs::path gen = root / "gen";
  // Deletes everything under ROOT, not only gen, so a store or scenario.env from an earlier run
  // cannot mix with the new one. ROOT must be a directory kept for this purpose.
  fs::remove_all(root);
  fs::create_directories(gen);
  const Scenario s = Writers().at(argv[1])(gen);
  if (!s.project.starts_with("@GEN@")) fs::create_directories(s.project);
  // Written last, once the store is complete, since its values are known only after the writer has
  // returned.
  std::ofstream out(root / "scenario.env");
  out << "agent=" << s.agent << "\nproject=" << s.project << "\n";
  // Each value holds an "=" of its own, as in env=CODEX_HOME=@GEN@/..., so a reader has to split
  // at the first one only. A scenario without variables writes no env line.
  for (const auto& e : s.env) out << "env=" << e << "\n";
  return out ? 0 : 1;
}
