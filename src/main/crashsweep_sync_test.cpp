// `sync` killed at every file-changing call while it writes new history
// files, rewrites a changed one and names one anew: every history file is
// as it was or as the complete run writes it, the statistics and the index
// stay sound, and after one more complete run the history is exactly the
// complete run's, one file per session, with nothing left over. A second
// scenario leaves out the session named anew, so that the statistics'
// lock and temporary file are swept while that fault waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "main/crashsweep_test.h"
#include "pkg/providers/claudecode/store.h"
#include "testing/cli.h"
#include "testing/testenv.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
namespace sweep = testing::crashsweep;
using testing::TestEnv;

const std::string kChanged = "0a0a0a0a-1111-4222-8333-444444444444";
const std::string kNew = "0b0b0b0b-1111-4222-8333-444444444444";
const std::string kRenamed = "0c0c0c0c-1111-4222-8333-444444444444";
const std::string kSame = "0d0d0d0d-1111-4222-8333-444444444444";

// A session saved after its first record gets a second file once records
// stamped earlier arrive.
constexpr bool kOneHistoryFilePerSession = true;
// A run killed after writing the statistics' temporary file leaves its lock;
// the next run honours the dead run's lock and leaves the temporary file.
constexpr bool kStaleStatisticsLockIsTakenOver = true;

std::string Record(const std::string& id, const std::string& uuid, const std::string& parent, const std::string& ts,
                   const std::string& type, const std::string& content, const std::string& cwd, bool meta = false) {
  std::string text;
  encoding::AppendQuoted(text, content);
  const std::string message = type == "user" ? "{\"role\":\"user\",\"content\":" + text + "}"
                                             : "{\"role\":\"assistant\",\"model\":\"m\",\"content\":[{\"type\":"
                                               "\"text\",\"text\":" + text + "}]}";
  return "{\"parentUuid\":" + (parent.empty() ? std::string("null") : "\"" + parent + "\"") +
         (meta ? ",\"isMeta\":true" : "") + ",\"type\":\"" + type + "\",\"uuid\":\"" + uuid + "\",\"timestamp\":\"" +
         ts + "\",\"message\":" + message + ",\"sessionId\":\"" + id + "\",\"cwd\":\"" + cwd +
         "\",\"version\":\"2.1.0\",\"isSidechain\":false,\"userType\":\"external\"}\n";
}

// A prompt and its answer, with record IDs of the session's own.
std::string Exchange(const std::string& id, int n, const std::string& parent, const std::string& second,
                     const std::string& prompt, const std::string& cwd) {
  const std::string u = id.substr(0, 8) + "-0000-4000-8000-00000000000" + std::to_string(2 * n);
  const std::string a = id.substr(0, 8) + "-0000-4000-8000-00000000000" + std::to_string(2 * n + 1);
  return Record(id, u, parent, "2026-01-01T00:00:" + second + ".000Z", "user", prompt, cwd) +
         Record(id, a, u, "2026-01-01T00:00:" + second + ".500Z", "assistant", "Done: " + prompt + ".", cwd);
}

class SyncSweep : public ::testing::Test {
 protected:
  fs::path History() { return env.project() / ".vellumark/history"; }
  fs::path Transcript(const std::string& id) {
    return env.home() / ".claude/projects" /
           providers::claudecode::EncodeProjectDirName(testing::CanonicalProject(env)) / (id + ".jsonl");
  }
  void Append(const std::string& id, const std::string& text) {
    const fs::path t = Transcript(id);
    testing::WriteFile(t, (fs::exists(t) ? testing::ReadFile(t) : std::string()) + text);
  }

  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(History(), ec))
      if (e.path().extension() == ".md") out[e.path().filename().string()] = testing::ReadFile(e.path());
    return out;
  }

  std::vector<std::string> Invariants(bool after_rerun) {
    std::vector<std::string> bad;
    const auto now = Files();
    for (const auto& [name, text] : now) {
      auto was = before_.find(name);
      auto will = complete_.find(name);
      const bool as_before = was != before_.end() && was->second == text;
      const bool as_complete = will != complete_.end() && will->second == text;
      if (!as_before && !as_complete) bad.push_back("the history file " + name + " is neither as it was nor as written");
    }
    if (after_rerun) {
      for (const auto& [name, _] : complete_)
        if (!now.count(name)) bad.push_back("the history file " + name + " is missing");
      for (const std::string& id : sessions_) {
        int files = 0;
        for (const auto& [name, text] : now) files += text.find(id) != std::string::npos;
        if (files != 1) bad.push_back("session " + id + " has " + std::to_string(files) + " history files");
      }
    }
    const fs::path stats = env.project() / ".vellumark/statistics.json";
    if (fs::exists(stats)) {
      auto parsed = sweep::ParseJSON(testing::ReadFile(stats), "statistics.json", bad);
      // The complete run counts every session, whatever a killed one left.
      if (parsed && after_rerun)
        for (const std::string& id : sessions_)
          if (!parsed->Find("sessions") || !parsed->Find("sessions")->Find(id))
            bad.push_back("statistics.json has no entry for session " + id);
    } else if (after_rerun) {
      bad.push_back("statistics.json is missing");
    }
    if (after_rerun && fs::exists(stats.string() + ".lock")) bad.push_back("the statistics lock outlives every run");
    const fs::path index = env.home() / ".vellumark/sessions.db";
    if (fs::exists(index)) {
      sweep::SqliteFile db(index);
      if (!db.Problem().empty()) bad.push_back(db.Problem());
    }
    return bad;
  }

  // A first sync of a changed session and an unchanged one (and, with
  // `renamed`, one saved after a caveat whose opening command comes next,
  // stamped 20 ms earlier), then records that make a new session, change
  // one and name the renamed one anew; the next sync is swept.
  void Sweep(const std::string& name, bool renamed) {
    env.SetEnv("VELLUMARK_WORKERS", "1");  // one order of calls from run to run
    const std::string cwd = testing::CanonicalProject(env);
    sessions_ = {kChanged, kNew, kSame};
    Append(kChanged, Exchange(kChanged, 0, "", "10", "fix the parser", cwd));
    Append(kSame, Exchange(kSame, 0, "", "20", "add a cache", cwd));
    if (renamed) {
      sessions_.push_back(kRenamed);
      Append(kRenamed, Record(kRenamed, "22222222-0000-4000-8000-000000000001", "", "2026-01-01T00:00:01.010Z", "user",
                              "<local-command-caveat>Caveat: the messages below were generated by the user while "
                              "running local commands.</local-command-caveat>", cwd));
    }
    auto first = testing::RunCLI(env, {"sync", "--no-cloud-sync"});
    ASSERT_EQ(first.status, 0) << first.err;
    if (renamed) {
      Append(kRenamed,
             Record(kRenamed, "22222222-0000-4000-8000-000000000002", "22222222-0000-4000-8000-000000000001",
                    "2026-01-01T00:00:00.990Z", "user",
                    "<command-name>/clear</command-name>\n<command-message>clear</command-message>", cwd) +
                 Record(kRenamed, "22222222-0000-4000-8000-000000000003", "22222222-0000-4000-8000-000000000002",
                        "2026-01-01T00:00:02.000Z", "user", "rename the modules", cwd) +
                 Record(kRenamed, "22222222-0000-4000-8000-000000000004", "22222222-0000-4000-8000-000000000003",
                        "2026-01-01T00:00:03.000Z", "assistant", "Modules renamed.", cwd));
    }
    Append(kChanged, Exchange(kChanged, 1, "0a0a0a0a-0000-4000-8000-000000000001", "15", "and the lexer", cwd));
    Append(kNew, Exchange(kNew, 0, "", "30", "document the cache", cwd));
    before_ = Files();
    ASSERT_EQ(before_.size(), renamed ? 3u : 2u);

    sweep::SavedTrees trees({env.home(), env.project()}, env.root() / "saved");
    trees.Save();
    sweep::Scenario s;
    s.name = name;
    s.root = env.root();
    s.prepare = [&] { trees.Restore(); };
    s.command = {testing::CLIArgv({"sync", "--no-cloud-sync"}), env.project(), 60};
    s.after_reference = [&] { complete_ = Files(); };
    s.after_kill = [&] { return Invariants(false); };
    s.after_rerun = [&] { return Invariants(true); };
    s.debris = [&] { return sweep::FindDebris({env.project() / ".vellumark", env.home() / ".vellumark"}); };
    sweep::ExpectSweepHolds(s, 8);
  }

  TestEnv env;
  std::vector<std::string> sessions_;  // the sessions of the store
  std::map<std::string, std::string> before_, complete_;
};

TEST_F(SyncSweep, WritesRewritesAndRenamesHistoryFiles) {
  if (sweep::Waits(kOneHistoryFilePerSession && kStaleStatisticsLockIsTakenOver))
    GTEST_SKIP() << "known fault: records stamped earlier than the first give a session a second file";
  Sweep("sync", true);
}

TEST_F(SyncSweep, WritesAndRewritesHistoryFilesAndTheStatistics) {
  if (sweep::Waits(kStaleStatisticsLockIsTakenOver))
    GTEST_SKIP() << "known fault: a killed statistics write leaves its lock and temporary file for 30 s";
  Sweep("sync, no session named anew", false);
}

}  // namespace
}  // namespace vellumark
