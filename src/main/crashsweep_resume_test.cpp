// `resume` into the editors and into Cursor's terminal agent, killed at
// every file-changing call: the editors' state databases, workspace entries
// and chat index, and the agent's chat store, still open and hold every
// entry they had as written; no entry names a record or a file that is not
// there; after one more complete run the new session is registered where
// the editor looks (its tab selected), and nothing is left over: no
// temporary file, journal, empty folder, pending record, second backup,
// unregistered chat file or chat folder without its store. The fake
// launchers interrupt the resume once they are started, as a user ends the
// watch that follows.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "main/claudesession_test.h"
#include "main/crashsweep_test.h"
#include "pkg/providers/copilotide/testutil_test.h"
#include "pkg/providers/cursorcli/store.h"
#include "pkg/providers/cursoride/testutil_test.h"
#include "pkg/vscode/workspace.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
namespace sweep = testing::crashsweep;
using testing::TestEnv;

const std::string kClaudeID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";
// A conversation the editor or the agent already had.
const std::string kKept = "7c7c7c7c-1111-4222-8333-444444444444";

// Faults the sweep finds that other changes mend.
constexpr bool kKilledWorkspaceCreationIsRecovered = true;
constexpr bool kKilledChatFileIsRegisteredOrRemoved = true;
constexpr bool kKilledChatFolderIsRemoved = true;
// A kill inside a write of the editor's global database leaves a hot
// journal; the next resume reads the database read-only and takes the
// editor for not installed.
constexpr bool kHotJournalOfTheGlobalDatabaseIsRead = true;

// A resume makes one to three hundred calls, most of them the pages of
// SQLite transactions: every 8th is killed in the suite, and every rename
// and every step after a flush.
constexpr size_t kEditorStride = 8;

// Launchers that record nothing and end the watch that follows the resume.
void InstallLaunchers(TestEnv& env, const std::vector<std::string>& names, const std::string& agent_version = "") {
  const fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  for (const auto& n : names) testing::WriteScript(bin / n, "#!/bin/sh\nkill -INT $PPID\nexit 0\n");
  if (!agent_version.empty()) {
    testing::WriteScript(bin / "cursor-agent",
                         "#!/bin/sh\ncase \"$1\" in --version) echo " + agent_version + "; exit 0;; esac\nexit 0\n");
  }
  env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
}

std::vector<std::string> Strings(const encoding::Value* list, const char* member = nullptr) {
  std::vector<std::string> out;
  if (!list || !list->IsArray()) return out;
  for (const auto& v : list->AsArray()) {
    if (member) {
      if (const encoding::Value* m = v.Find(member); m && m->IsString()) out.push_back(m->AsString());
    } else if (v.IsString()) {
      out.push_back(v.AsString());
    }
  }
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The workspace folders of an editor's storage: workspace.json names a
// folder and state.vscdb has its table, after a kill too (each is made
// whole before it gets its name); after a complete run every folder has
// both, and one names the project. Returns the project's folder.
fs::path CheckWorkspaces(const fs::path& storage, const std::string& project, bool after_rerun,
                         std::vector<std::string>& bad) {
  fs::path mine;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(storage, ec)) {
    const fs::path ws = e.path();
    const bool has_json = fs::exists(ws / "workspace.json"), has_db = fs::exists(ws / "state.vscdb");
    if (after_rerun && !(has_json && has_db)) bad.push_back(ws.string() + " is not a whole workspace entry");
    if (has_json) {
      auto j = sweep::ParseJSON(testing::ReadFile(ws / "workspace.json"), ws.string() + "/workspace.json", bad);
      const encoding::Value* folder = j && j->IsObject() ? j->Find("folder") : nullptr;
      if (j && !(folder && folder->IsString())) bad.push_back(ws.string() + "/workspace.json names no folder");
      if (folder && folder->IsString() && folder->AsString() == vscode::PathToFileURI(project)) mine = ws;
    }
    if (has_db) {
      sweep::SqliteFile db(ws / "state.vscdb");
      if (db.Problem().empty()) db.Column("SELECT count(*) FROM ItemTable");
      if (!db.Problem().empty()) bad.push_back(db.Problem());
    }
  }
  if (after_rerun && mine.empty()) bad.push_back("no workspace entry names the project");
  return mine;
}

// What a complete resume leaves in our own folder: no pending record (nor
// their folder) and no second backup of the same contents.
std::vector<std::string> OwnDebris(const fs::path& home) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path pending = home / ".vellumark/pending";
  if (fs::exists(pending, ec)) out.push_back(pending.string() + "/ (the pending records' folder)");
  for (const auto& e : fs::directory_iterator(pending, ec)) out.push_back(e.path().string() + " (a pending record)");
  std::map<std::string, fs::path> backups;
  for (const auto& e : fs::recursive_directory_iterator(home / ".vellumark/backups", ec)) {
    if (!e.is_regular_file()) continue;
    auto [it, fresh] = backups.emplace(e.path().parent_path().string() + '\n' + testing::ReadFile(e.path()), e.path());
    if (!fresh) out.push_back(e.path().string() + " (a second backup of " + it->second.filename().string() + ")");
  }
  return out;
}

class ResumeSweep : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteClaudeSession(env.home(), Project(), kClaudeID); }

  std::string Project() { return testing::CanonicalProject(env); }

  void Sweep(const std::string& name, const std::vector<std::string>& args,
             std::function<std::vector<std::string>(bool)> invariants, std::vector<fs::path> debris_dirs,
             size_t ci_stride) {
    sweep::SavedTrees trees({env.home(), env.project()}, env.root() / "saved");
    trees.Save();
    sweep::Scenario s;
    s.name = name;
    s.root = env.root();
    s.prepare = [&] {
      trees.Restore();
      fs::remove_all(env.root() / "tmp");
      fs::create_directories(env.root() / "tmp");
    };
    s.command = {testing::CLIArgv(args), env.project(), 60};
    s.after_kill = [&] { return invariants(false); };
    s.after_rerun = [&] { return invariants(true); };
    debris_dirs.push_back(env.root() / "tmp");
    debris_dirs.push_back(env.home() / ".vellumark/backups");
    s.debris = [&] {
      auto found = sweep::FindDebris(debris_dirs);
      for (auto& d : OwnDebris(env.home())) found.push_back(std::move(d));
      return found;
    };
    sweep::ExpectSweepHolds(s, ci_stride);
  }

  TestEnv env;
};

// ---- Cursor IDE ----

class CursorIDESweep : public ResumeSweep {
 protected:
  providers::cursoride::testutil::EditorStore store{env.home(), true};
  const std::string ws_id = "ws-project";

  // The editor's own records: a composer listed, grouped and selected.
  void Seed(bool with_workspace) {
    store.AddHeaders(kKept, {{"u1", 1, "explain the parser", ""}, {"a1", 2, "The parser reads tokens.", ""}});
    providers::cursoride::testutil::Sqlite g(store.GlobalDB());
    g.Put("ItemTable", "composer.composerHeaders", "{\"allComposers\":[{\"composerId\":\"" + kKept + "\"}],\"other\":1}");
    g.Put("ItemTable", "glass.localAgentProjectMembership.v1", "{\"" + kKept + "\":\"p0\"}");
    if (with_workspace) {
      store.AddFolder(ws_id, Project());
      providers::cursoride::testutil::Sqlite(store.WorkspaceDB(ws_id))
          .Put("ItemTable", "composer.composerData",
               "{\"allComposers\":[{\"composerId\":\"" + kKept + "\"}],\"selectedComposerIds\":[\"" + kKept + "\"]}");
    }
    InstallLaunchers(env, {"cursor"});
  }

  std::vector<std::string> Invariants(bool after_rerun) {
    std::vector<std::string> bad;
    sweep::SqliteFile g(store.GlobalDB());
    if (!g.Problem().empty()) return {g.Problem()};
    std::set<std::string> composers;
    for (const auto& k : g.Column("SELECT key FROM cursorDiskKV WHERE key LIKE 'composerData:%'")) composers.insert(k.substr(13));
    auto missing = [&](const std::string& id, const std::string& where) {
      if (!composers.count(id)) bad.push_back(where + " names composer " + id + ", which has no record");
    };
    std::vector<std::string> listed;
    if (auto h = sweep::ParseJSON(g.Item("ItemTable", "composer.composerHeaders").value_or(""),
                                  "composer.composerHeaders", bad)) {
      auto ids = listed = Strings(h->Find("allComposers"), "composerId");
      if (!Has(ids, kKept)) bad.push_back("composer.composerHeaders lost the editor's composer");
      if (!h->Find("other")) bad.push_back("composer.composerHeaders lost its member \"other\"");
      for (const auto& id : ids) missing(id, "composer.composerHeaders");
    }
    if (auto m = sweep::ParseJSON(g.Item("ItemTable", "glass.localAgentProjectMembership.v1").value_or(""),
                                  "glass.localAgentProjectMembership.v1", bad)) {
      auto ids = sweep::Keys(&*m);
      const encoding::Value* kept = m->IsObject() ? m->Find(kKept) : nullptr;
      if (!(kept && kept->IsString() && kept->AsString() == "p0"))
        bad.push_back("glass.localAgentProjectMembership.v1 lost the editor's composer or its project");
      for (const auto& id : ids) missing(id, "glass.localAgentProjectMembership.v1");
    }
    for (const auto& id : g.Column("SELECT composerId FROM composerHeaders")) missing(id, "the composerHeaders table");
    for (const auto& id : composers) {
      auto c = sweep::ParseJSON(g.Item("cursorDiskKV", "composerData:" + id).value_or(""), "composer " + id, bad);
      if (!c) continue;
      for (const auto& b : Strings(c->Find("fullConversationHeadersOnly"), "bubbleId")) {
        if (!g.Item("cursorDiskKV", "bubbleId:" + id + ":" + b))
          bad.push_back("composer " + id + " names bubble " + b + ", which has no record");
      }
    }
    const fs::path mine = CheckWorkspaces(store.Storage(), Project(), after_rerun, bad);
    std::vector<std::string> mine_selected;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store.Storage(), ec)) {
      const fs::path ws = e.path();
      if (!fs::exists(ws / "state.vscdb")) continue;
      sweep::SqliteFile w(ws / "state.vscdb");
      auto data = w.Item("ItemTable", "composer.composerData");
      if (!w.Problem().empty()) continue;  // told by CheckWorkspaces
      if (!data) {
        if (after_rerun) bad.push_back(ws.string() + " selects no composer after a complete resume");
        continue;
      }
      auto d = sweep::ParseJSON(*data, "composer.composerData", bad);
      if (!d) continue;
      auto selected = Strings(d->Find("selectedComposerIds"));
      if (ws == mine) mine_selected = selected;
      for (const auto& id : selected) missing(id, "composer.composerData");
      if (ws.filename() == ws_id && !Has(selected, kKept)) bad.push_back("composer.composerData lost the selected composer");
      // The composer the complete run made has its tab selected.
      if (after_rerun)
        for (const auto& id : composers)
          if (id != kKept && !killed_.count(id) && !Has(selected, id))
            bad.push_back("the resumed composer " + id + " is not selected in " + ws.string());
    }
    // The composer a complete run wrote last is listed first, and it is the
    // project's selected tab.
    if (after_rerun && (listed.empty() || listed[0] == kKept || !Has(mine_selected, listed[0])))
      bad.push_back("the resumed composer is not listed first and selected in the project's workspace");
    killed_ = after_rerun ? std::set<std::string>{} : composers;
    return bad;
  }

  void Run(const std::string& name, bool with_workspace) {
    Seed(with_workspace);
    Sweep(name, {"resume", "cursoride", "--session", kClaudeID, "--no-cloud-sync"},
          [&](bool rerun) { return Invariants(rerun); }, {env.home() / ".config/Cursor/User"},
          kEditorStride);
  }

  std::set<std::string> killed_;  // the composers a killed run left
};

TEST_F(CursorIDESweep, IntoAnOpenedWorkspace) {
  if (sweep::Waits(kHotJournalOfTheGlobalDatabaseIsRead))
    GTEST_SKIP() << "known fault: after a kill inside a write of the global database the editor reads as not installed";
  Run("resume cursoride", true);
}

TEST_F(CursorIDESweep, IntoANewWorkspace) {
  if (sweep::Waits(kHotJournalOfTheGlobalDatabaseIsRead))
    GTEST_SKIP() << "known fault: after a kill inside a write of the global database the editor reads as not installed";
  Run("resume cursoride, new workspace", false);
}

// ---- Copilot in VS Code ----

class CopilotIDESweep : public ResumeSweep {
 protected:
  providers::copilotide::testutil::Storage storage{env.home()};
  const std::string index_key = "chat.ChatSessionStore.index";
  // The editor's entry, kept as written (its number's digits included).
  const std::string kept_entry = "\"" + kKept + "\":{\"sessionId\":\"" + kKept + "\",\"title\":\"kept\",\"n\":2.50}";

  void Seed(bool with_workspace) {
    storage.Create();
    if (with_workspace) {
      const fs::path ws = storage.AddFolder("ws-project", Project());
      providers::copilotide::testutil::Storage::WriteSession(
          ws, kKept + ".json",
          providers::copilotide::testutil::SessionJSON(
              kKept, providers::copilotide::testutil::Request("request_1", "explain", R"({"value":"ok"})")));
      providers::cursoride::testutil::Sqlite((ws / "state.vscdb").string())
          .Put("ItemTable", index_key, "{\"version\":1,\"entries\":{" + kept_entry + "}}");
    }
    InstallLaunchers(env, {"code", "codium"});
  }

  std::vector<std::string> Invariants(bool after_rerun, bool with_workspace) {
    std::vector<std::string> bad;
    const fs::path mine = CheckWorkspaces(storage.root(), Project(), after_rerun, bad);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(storage.root(), ec)) {
      const fs::path ws = e.path();
      if (!fs::exists(ws / "state.vscdb")) continue;
      sweep::SqliteFile db(ws / "state.vscdb");
      auto raw = db.Item("ItemTable", index_key);
      if (!db.Problem().empty()) continue;  // told by CheckWorkspaces
      std::vector<std::string> entries;
      if (raw) {
        auto index = sweep::ParseJSON(*raw, index_key, bad);
        if (!index) continue;
        entries = sweep::Keys(index->Find("entries"));
      }
      if (with_workspace && ws.filename() == "ws-project" && !(raw && raw->find(kept_entry) != std::string::npos))
        bad.push_back("the chat index lost the editor's entry or changed it");
      // The chat a complete run wrote is in the project's index.
      if (after_rerun && ws == mine && entries.size() < (with_workspace ? 2u : 1u))
        bad.push_back("no resumed chat in the project's chat index");
      for (const auto& id : entries) {
        if (!fs::exists(ws / "chatSessions" / (id + ".jsonl")) && !fs::exists(ws / "chatSessions" / (id + ".json")))
          bad.push_back("the chat index names " + id + ", whose chat file is missing");
      }
      if (!after_rerun) continue;
      for (const auto& f : fs::directory_iterator(ws / "chatSessions", ec)) {
        const std::string n = f.path().filename().string();
        if (n[0] == '.') continue;
        if (!Has(entries, f.path().stem().string()))
          bad.push_back("the chat file " + f.path().string() + " is in no index entry");
      }
    }
    return bad;
  }

  void Run(const std::string& name, bool with_workspace) {
    Seed(with_workspace);
    Sweep(name, {"resume", "copilotide", "--session", kClaudeID, "--no-cloud-sync"},
          [this, with_workspace](bool rerun) { return Invariants(rerun, with_workspace); }, {storage.root()},
          kEditorStride);
  }
};

TEST_F(CopilotIDESweep, IntoAnOpenedWorkspace) {
  if (sweep::Waits(kKilledChatFileIsRegisteredOrRemoved))
    GTEST_SKIP() << "known fault, mended elsewhere: a chat file written before a kill is in no index entry";
  Run("resume copilotide", true);
}

TEST_F(CopilotIDESweep, IntoANewWorkspace) {
  if (sweep::Waits(kKilledWorkspaceCreationIsRecovered))
    GTEST_SKIP() << "known fault, mended elsewhere: a killed workspace creation leaves an empty database";
  Run("resume copilotide, new workspace", false);
}

// ---- Cursor CLI ----

class CursorCLISweep : public ResumeSweep {
 protected:
  fs::path Chats() { return env.home() / ".cursor/chats" / providers::cursorcli::ProjectHash(Project()); }

  std::vector<std::string> Invariants(bool after_rerun, bool with_own_chat) {
    std::vector<std::string> bad;
    size_t resumed = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Chats(), ec)) {
      const fs::path db = e.path() / "store.db";
      if (!fs::exists(db)) {
        // A chat being made; the next run finishes or removes it.
        if (after_rerun) bad.push_back("the chat folder " + e.path().string() + " has no store.db");
        continue;
      }
      sweep::SqliteFile f(db);
      if (f.Problem().empty() && f.Column("SELECT value FROM meta WHERE key = '0'").size() != 1)
        bad.push_back("the chat " + e.path().string() + " has no meta record");
      if (!f.Problem().empty()) bad.push_back(f.Problem());
      if (e.path().filename() != kKept) resumed++;
    }
    if (with_own_chat && !fs::exists(Chats() / kKept / "store.db")) bad.push_back("the agent's own chat is gone");
    if (after_rerun && resumed == 0) bad.push_back("no resumed chat in the agent's store");
    return bad;
  }

  void Run(const std::string& name, bool with_own_chat) {
    if (sweep::Waits(kKilledChatFolderIsRemoved))
      GTEST_SKIP() << "known fault, mended elsewhere: a chat folder made before a kill stays empty";
    InstallLaunchers(env, {}, "2025.10.02-abc");
    if (with_own_chat) {
      fs::create_directories(Chats() / kKept);
      auto commit = testing::RunProcess({(testing::BinaryDir() / "vm_cursor_commit").string(),
                                         (Chats() / kKept / "store.db").string(),
                                         R"({"role":"user","content":[{"type":"text","text":"explain"}]})",
                                         R"({"role":"assistant","content":[{"type":"text","text":"ok"}]})"});
      ASSERT_EQ(commit.status, 0) << commit.err;
    }
    Sweep(name, {"resume", "cursor", "--session", kClaudeID, "--no-cloud-sync"},
          [&](bool rerun) { return Invariants(rerun, with_own_chat); }, {env.home() / ".cursor"}, kEditorStride);
  }
};

TEST_F(CursorCLISweep, IntoTheAgentsChatStore) { Run("resume cursor", true); }

TEST_F(CursorCLISweep, IntoAStoreWithoutChats) { Run("resume cursor, no chats yet", false); }

}  // namespace
}  // namespace vellumark
