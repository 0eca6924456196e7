// A resume into an editor or into Cursor's terminal agent killed at each
// file-changing system call that touches the target's store, then run
// once more. A traced run lists the calls; strace kills a fresh copy of
// the same state at each of them in turn. After each kill, every file the
// editor or the agent owns still parses and keeps what it had, and no
// entry names a missing file; after the next run, the resume has gone
// through and nothing is left behind: no temporary file, no hot journal,
// no empty folder, no pending record, no duplicate backup, no chat file
// that no index names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "main/claudesession_test.h"
#include "pkg/encoding/json.h"
#include "pkg/providers/copilotide/testutil_test.h"
#include "pkg/providers/cursoride/testutil_test.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using providers::cursoride::testutil::EditorStore;
using providers::cursoride::testutil::Sqlite;
using testing::CanonicalProject;
using testing::Contains;
using testing::RunCLI;
using testing::TestEnv;

const std::string kSourceID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";
// A session the editor held before: it must keep its entries.
const std::string kKeptID = "4b4b4b4b-1111-4222-8333-444444444444";
const std::string kIndexKey = "chat.ChatSessionStore.index";
const std::string kKeptEntry = "\"" + kKeptID + "\":{\"sessionId\":\"" + kKeptID + "\",\"n\":2.50}";

// The file-changing calls a kill may hit (an open only when it creates).
constexpr const char* kChangingCalls =
    "openat,rename,renameat,renameat2,write,pwrite64,fsync,fdatasync,unlink,unlinkat,mkdir,mkdirat,rmdir,link,linkat,"
    "ftruncate";

// The nth call of one system call (counted as strace counts them for its
// kill: per process, per call name), and how the traced run made it.
struct KillPoint {
  std::string call;
  int nth = 0;
  std::string traced;
};

// The file a traced call acts on: its descriptor's path, else its first
// path argument (the working directory a call is relative to is neither).
std::string CallTarget(const std::string& line) {
  const size_t fd = line.find('<', line.find("AT_FDCWD<") == std::string::npos ? 0 : line.find('>') + 1);
  const size_t quote = line.find('"');
  if (fd != std::string::npos && (quote == std::string::npos || fd < quote)) {
    return line.substr(fd + 1, line.find('>', fd) - fd - 1);
  }
  if (quote == std::string::npos) return "";
  return line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
}

// The calls of the traced run that changed something under one of the
// roots. Calls that failed changed nothing, and SQLite's shared-memory
// index is rebuilt by every reader: a kill there is a kill before the
// next call. So is a kill before a flush: a killed process loses nothing
// it wrote. Of a row of calls on one file (SQLite writing its journal
// page by page, whose partial states its own recovery covers) the first
// and the last are kills that matter here. VELLUMARK_KILL_EVERY_CALL=1
// takes every call under the roots. The resume's writes end where it says
// it has reconstructed the session; what follows (the launch, the watch)
// depends on timing and is not counted the same in every run.
std::vector<KillPoint> KillPoints(const std::string& trace, const std::vector<std::string>& roots) {
  const char* every = std::getenv("VELLUMARK_KILL_EVERY_CALL");
  const bool all = every && std::string(every) == "1";
  std::vector<KillPoint> out;
  std::map<std::string, int> seen;
  std::string last_target;
  bool last_kept = true;
  for (const std::string& line : testing::Lines(trace)) {
    const size_t paren = line.find('(');
    if (paren == std::string::npos || paren == 0 || !std::isalpha(static_cast<unsigned char>(line[0]))) continue;
    const std::string call = line.substr(0, paren);
    const int nth = ++seen[call];
    if (call == "write" && Contains(line, "Reconstructed ")) break;
    if (std::none_of(roots.begin(), roots.end(), [&](const std::string& r) { return Contains(line, r); })) continue;
    if (call == "openat" && !Contains(line, "O_CREAT")) continue;
    if (!all && (Contains(line, ") = -1 ") || Contains(line, "-shm") || call == "fsync" || call == "fdatasync")) {
      continue;
    }
    const std::string target = CallTarget(line);
    KillPoint point{call, nth, line.substr(0, 220)};
    if (!all && target == last_target && !out.empty()) {
      // Within a row: keep only its last call, replacing the previous one
      // unless that opened the row.
      if (!last_kept) out.back() = point;
      else out.push_back(point);
      last_kept = false;
      continue;
    }
    out.push_back(point);
    last_target = target;
    last_kept = true;
  }
  return out;
}

// What a check found wrong, one line each.
using Faults = std::vector<std::string>;

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::vector<fs::path> Children(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// A state database the editor would open: it has its table.
void CheckStateDB(const fs::path& db, Faults& faults) {
  if (!Exists(db)) return;
  if (Sqlite(db.string()).Count("SELECT count(*) FROM ItemTable") < 0) {
    faults.push_back(db.string() + " has no ItemTable");
  }
}

// workspace.json parses and names a folder.
void CheckWorkspaceJSON(const fs::path& file, Faults& faults) {
  if (!Exists(file)) return;
  auto v = encoding::Parse(testing::ReadFile(file));
  if (!v || !v->IsObject() || v->GetString("folder").empty()) faults.push_back(file.string() + " does not parse");
}

// The workspace entries of a storage directory, each whole when complete,
// and the one of the project.
fs::path CheckWorkspaces(const fs::path& storage, const std::string& project, bool complete, Faults& faults) {
  fs::path mine;
  for (const fs::path& ws : Children(storage)) {
    CheckWorkspaceJSON(ws / "workspace.json", faults);
    CheckStateDB(ws / "state.vscdb", faults);
    if (complete && !(Exists(ws / "workspace.json") && Exists(ws / "state.vscdb"))) {
      faults.push_back(ws.string() + " is not a whole workspace entry");
    }
    if (Exists(ws / "workspace.json") &&
        Contains(testing::ReadFile(ws / "workspace.json"), vscode::PathToFileURI(project) + "\"")) {
      mine = ws;
    }
  }
  if (complete && mine.empty()) faults.push_back("no workspace entry for the project");
  return mine;
}

// What a run leaves under root that no complete run may leave: temporary
// files, hot journals, empty folders.
void CheckNoDebris(const fs::path& root, Faults& faults) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".resume-") || Contains(name, ".tmp") || name.ends_with("-journal")) {
      faults.push_back("left behind: " + it->path().string());
    }
    if (it->is_directory() && fs::is_empty(it->path())) faults.push_back("empty folder: " + it->path().string());
  }
}

// ~/.vellumark's records and backups once a run went through.
void CheckOwnFiles(const fs::path& home, Faults& faults) {
  if (Exists(home / ".vellumark/pending")) {
    for (const fs::path& p : Children(home / ".vellumark/pending")) faults.push_back("pending record: " + p.string());
    faults.push_back("pending records folder left");
  }
  std::map<std::string, std::string> contents;
  for (const fs::path& p : Children(home / ".vellumark/backups/cursoride")) {
    auto [it, fresh] = contents.emplace(testing::ReadFile(p), p.string());
    if (!fresh) faults.push_back("duplicate backup: " + p.string() + " and " + it->second);
  }
}

// ---- The targets ----

struct Target {
  std::string name;
  std::string agent;
  std::vector<std::string> launchers;
  std::function<void(TestEnv&)> seed;
  // Where the kills fall: the target's store and our own records.
  std::function<std::vector<fs::path>(TestEnv&)> roots;
  // The invariants after a kill (complete=false) or a further run (true).
  std::function<void(TestEnv&, bool complete, Faults&)> check;
};

fs::path CopilotStorage(TestEnv& env) { return providers::copilotide::testutil::Storage(env.home()).root(); }

void CheckCopilot(TestEnv& env, bool complete, bool kept, Faults& faults) {
  const fs::path mine = CheckWorkspaces(CopilotStorage(env), CanonicalProject(env), complete, faults);
  if (mine.empty() || !Exists(mine / "state.vscdb")) return;
  auto index = Sqlite((mine / "state.vscdb").string()).Get("ItemTable", kIndexKey);
  std::set<std::string> named;
  if (index) {
    auto v = encoding::Parse(*index);
    const encoding::Value* entries = v && v->IsObject() ? v->Find("entries") : nullptr;
    if (!entries || !entries->IsObject()) {
      faults.push_back("the chat index does not parse: " + *index);
      return;
    }
    for (const auto& [id, entry] : entries->AsObject()) {
      named.insert(id);
      const fs::path chats = mine / "chatSessions";
      if (!Exists(chats / (id + ".jsonl")) && !Exists(chats / (id + ".json"))) {
        faults.push_back("the chat index names a missing file: " + id);
      }
    }
    if (kept && !Contains(*index, kKeptEntry)) faults.push_back("the chat index lost an entry: " + *index);
  } else if (kept) {
    faults.push_back("the chat index is gone");
  }
  if (!complete) return;
  if (named.size() < (kept ? 2u : 1u)) faults.push_back("no resumed chat in the index");
  for (const fs::path& f : Children(mine / "chatSessions")) {
    const std::string stem = f.stem().string();
    if (!named.count(stem)) faults.push_back("a chat file that no index names: " + f.string());
  }
}

Target CopilotTarget(bool existing) {
  Target t;
  t.name = existing ? "copilotide_existing_workspace" : "copilotide_new_workspace";
  t.agent = "copilotide";
  t.launchers = {"code", "codium"};
  t.seed = [existing](TestEnv& env) {
    providers::copilotide::testutil::Storage storage(env.home());
    storage.Create();
    if (!existing) return;
    const fs::path ws = storage.AddFolder("ws-project", CanonicalProject(env));
    providers::copilotide::testutil::Storage::WriteSession(
        ws, kKeptID + ".json",
        providers::copilotide::testutil::SessionJSON(kKeptID, providers::copilotide::testutil::Request("r1", "q", "")));
    Sqlite((ws / "state.vscdb").string()).Put("ItemTable", kIndexKey, "{\"version\":1,\"entries\":{" + kKeptEntry + "}}");
  };
  t.roots = [](TestEnv& env) { return std::vector<fs::path>{CopilotStorage(env)}; };
  t.check = [existing](TestEnv& env, bool complete, Faults& faults) {
    CheckCopilot(env, complete, existing, faults);
  };
  return t;
}

fs::path CursorUser(TestEnv& env) { return env.home() / ".config/Cursor/User"; }

// Whether the global database holds the composer.
bool HasComposer(Sqlite& g, const std::string& id) {
  return g.Count("SELECT count(*) FROM cursorDiskKV WHERE key = 'composerData:" + id + "'") == 1;
}

// The composer ids of a stored list: the "composerId" of each object, or
// each text.
std::vector<std::string> ComposerIDs(const encoding::Value* list) {
  std::vector<std::string> out;
  if (!list || !list->IsArray()) return out;
  for (const encoding::Value& e : list->AsArray()) {
    out.push_back(e.IsObject() ? e.GetString("composerId") : e.IsString() ? e.AsString() : std::string());
  }
  return out;
}

void CheckCursorIDE(TestEnv& env, bool complete, Faults& faults) {
  Sqlite g((CursorUser(env) / "globalStorage/state.vscdb").string());
  auto parsed = [&](const std::string& key) {
    auto raw = g.Get("ItemTable", key);
    auto v = raw ? encoding::Parse(*raw) : core::Result<encoding::Value>(core::Error::New("missing"));
    if (!v || !v->IsObject()) {
      faults.push_back(key + " does not parse: " + raw.value_or("(none)"));
      return encoding::Value::NewObject();
    }
    return std::move(*v);
  };
  const encoding::Value headers = parsed("composer.composerHeaders");
  const std::vector<std::string> listed = ComposerIDs(headers.Find("allComposers"));
  if (std::find(listed.begin(), listed.end(), "kept") == listed.end()) faults.push_back("a composer header was lost");
  for (const std::string& id : listed) {
    if (!HasComposer(g, id)) faults.push_back("a header names a missing composer: " + id);
  }
  const encoding::Value membership = parsed("glass.localAgentProjectMembership.v1");
  if (membership.GetString("kept") != "p0") faults.push_back("a sidebar membership was lost");
  for (const auto& [id, project] : membership.AsObject()) {
    if (!HasComposer(g, id)) faults.push_back("a membership names a missing composer: " + id);
  }
  const fs::path mine = CheckWorkspaces(CursorUser(env) / "workspaceStorage", CanonicalProject(env), complete, faults);
  if (mine.empty() || !Exists(mine / "state.vscdb")) return;
  std::vector<std::string> selected;
  if (auto raw = Sqlite((mine / "state.vscdb").string()).Get("ItemTable", "composer.composerData")) {
    auto v = encoding::Parse(*raw);
    if (!v || !v->IsObject()) faults.push_back("composer.composerData does not parse: " + *raw);
    if (v && v->IsObject()) selected = ComposerIDs(v->Find("selectedComposerIds"));
  }
  for (const std::string& id : selected) {
    if (!HasComposer(g, id)) faults.push_back("a selected tab names a missing composer: " + id);
  }
  // The composer written last is listed first, and its tab is selected.
  if (complete && (listed.empty() || listed[0] == "kept" ||
                   std::find(selected.begin(), selected.end(), listed[0]) == selected.end())) {
    faults.push_back("the resumed composer is not the workspace's selected tab");
  }
}

Target CursorIDETarget() {
  Target t;
  t.name = "cursoride";
  t.agent = "cursoride";
  t.launchers = {"cursor"};
  t.seed = [](TestEnv& env) {
    EditorStore store(env.home(), true);
    store.AddHeaders("kept", {{"u1", 1, "old question", ""}});
    Sqlite g(store.GlobalDB());
    g.Put("ItemTable", "composer.composerHeaders", "{\"allComposers\":[{\"composerId\":\"kept\"}],\"other\":1}");
    g.Put("ItemTable", "glass.localAgentProjectMembership.v1", "{\"kept\":\"p0\"}");
  };
  t.roots = [](TestEnv& env) {
    return std::vector<fs::path>{CursorUser(env), env.home() / ".vellumark/backups", env.root() / "tmp"};
  };
  t.check = [](TestEnv& env, bool complete, Faults& faults) { CheckCursorIDE(env, complete, faults); };
  return t;
}

void CheckCursorCLI(TestEnv& env, bool complete, Faults& faults) {
  size_t stores = 0;
  for (const fs::path& project : Children(env.home() / ".cursor/chats")) {
    for (const fs::path& chat : Children(project)) {
      if (!Exists(chat / "store.db")) {
        if (complete) faults.push_back("a chat folder without its store: " + chat.string());
        continue;
      }
      ++stores;
      if (Sqlite((chat / "store.db").string()).Count("SELECT count(*) FROM meta") != 1) {
        faults.push_back("a chat store without its meta row: " + chat.string());
      }
    }
  }
  if (complete && stores == 0) faults.push_back("no resumed chat store");
}

Target CursorCLITarget() {
  Target t;
  t.name = "cursor";
  t.agent = "cursor";
  t.seed = [](TestEnv& env) {
    // The terminal agent answers its version probe, then "runs" and exits.
    testing::WriteScript(env.root() / "bin/cursor-agent",
                         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 2025.10.02-abc; exit 0; }\n"
                         "echo \"$@\" >> '" + (env.root() / "cursor-agent-args").string() + "'\n");
  };
  t.roots = [](TestEnv& env) { return std::vector<fs::path>{env.home() / ".cursor"}; };
  t.check = [](TestEnv& env, bool complete, Faults& faults) { CheckCursorCLI(env, complete, faults); };
  return t;
}

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

// Fake editor launchers: each records its arguments and then interrupts
// the command that started it, which otherwise watches until Ctrl-C (its
// interrupt is taken from before the launch; a second one would kill it).
void InstallLaunchers(TestEnv& env, const std::vector<std::string>& names) {
  const fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  for (const auto& name : names) {
    testing::WriteScript(bin / name, "#!/bin/sh\necho \"$@\" >> '" + (env.root() / (name + "-args")).string() +
                                         "'\nkill -INT $PPID\n");
  }
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

// A copy of what the runs change, put back before each kill.
void CopyTree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

class ResumeKillTest : public ::testing::TestWithParam<Target> {
 protected:
  std::vector<std::string> Resume() {
    return testing::CLIArgv({"resume", GetParam().agent, "--session", kSourceID, "--no-cloud-sync"});
  }
  std::string Failures(const Faults& faults) {
    std::string out;
    for (const auto& f : faults) out += "\n  " + f;
    return out;
  }
  TestEnv env;
};

TEST_P(ResumeKillTest, EveryStoreWriteKilledThenRunAgain) {
  if (testing::RunProcess({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  const Target& t = GetParam();
  InstallLaunchers(env, t.launchers);
  testing::WriteClaudeSession(env.home(), CanonicalProject(env), kSourceID);
  t.seed(env);
  // The index exists, so the resume reads it instead of building it.
  auto reindex = RunCLI(env, {"reindex"});
  ASSERT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  // Every run starts from the same files: the kills count calls, and a
  // file that one run creates (the project's identity) is not made again.
  const std::vector<fs::path> changed = {env.home(), env.root() / "tmp", env.project() / ".vellumark"};
  const fs::path saved = env.root() / "saved";
  for (const fs::path& p : changed) {
    if (Exists(p)) CopyTree(p, saved / p.filename());
  }
  auto restore = [&] {
    for (const fs::path& p : changed) {
      fs::remove_all(p);
      if (Exists(saved / p.filename())) CopyTree(saved / p.filename(), p);
    }
  };
  restore();
  std::vector<std::string> roots;
  for (const fs::path& r : t.roots(env)) roots.push_back(fs::weakly_canonical(r).string());
  roots.push_back(fs::weakly_canonical(env.home()).string() + "/.vellumark/pending");

  // One whole run, traced: where a kill can fall.
  const fs::path trace = env.root() / "trace";
  std::vector<std::string> traced = {"strace", "-o", trace.string(), "-qq", "-yy", "-e",
                                     std::string("trace=") + kChangingCalls, "--"};
  for (const auto& a : Resume()) traced.push_back(a);
  auto whole = testing::RunProcess(traced, "", env.project(), 120);
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const std::vector<KillPoint> points = KillPoints(testing::ReadFile(trace), roots);
  ASSERT_FALSE(points.empty()) << testing::ReadFile(trace);
  RecordProperty("kill_points", static_cast<int>(points.size()));
  Faults whole_faults;
  t.check(env, true, whole_faults);
  ASSERT_TRUE(whole_faults.empty()) << "after a run without a kill:" << Failures(whole_faults);

  for (const KillPoint& p : points) {
    SCOPED_TRACE("killed at " + p.call + " #" + std::to_string(p.nth) + ": " + p.traced);
    restore();
    std::vector<std::string> killed = {"strace", "-o", "/dev/null", "-qq", "-e", "trace=" + p.call, "-e",
                                       "inject=" + p.call + ":signal=SIGKILL:when=" + std::to_string(p.nth), "--"};
    for (const auto& a : Resume()) killed.push_back(a);
    auto k = testing::RunProcess(killed, "", env.project(), 120);
    ASSERT_NE(k.status, 0) << "the kill point was never reached\n" << k.out << k.err;
    Faults after_kill;
    t.check(env, false, after_kill);
    EXPECT_TRUE(after_kill.empty()) << "after the kill:" << Failures(after_kill);

    auto again = testing::RunProcess(Resume(), "", env.project(), 120);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    Faults after_run;
    t.check(env, true, after_run);
    for (const fs::path& r : t.roots(env)) CheckNoDebris(r, after_run);
    CheckOwnFiles(env.home(), after_run);
    EXPECT_TRUE(after_run.empty()) << "after the next run:" << Failures(after_run);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, ResumeKillTest,
                         ::testing::Values(CopilotTarget(false), CopilotTarget(true), CursorIDETarget(),
                                           CursorCLITarget()),
                         [](const ::testing::TestParamInfo<Target>& i) { return i.param.name; });

}  // namespace
}  // namespace vellumark
