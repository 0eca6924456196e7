// The provider's settings, check and queries over a real mirror and the
// API stand-in, in a git repository whose origin names the agents' repo.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/providers/cursorcloud/provider.h"
#include "pkg/providers/cursorcloud/testutil_test.h"
#include "pkg/encoding/text.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/interrupt.h"

#include <thread>
#include "testing/testenv.h"

namespace vellumark::providers::cursorcloud {
namespace {

namespace fs = std::filesystem;
using cursorstandin::Answer;
using testutil::AgentJSON;
using testutil::API;
using testutil::kKey;
using testutil::RunJSON;

class CloudProviderTest : public ::testing::Test {
 protected:
  testing::TestEnv env;
  API api;
  // GoogleTest builds a new fixture for each test, so timings a test changes on this object do not
  // reach the next one.
  Provider p;
  std::string project;

  void SetUp() override {
    // The key and mirror directories are set through free functions and outlive a fixture, so they
    // are reset on both sides of a test.
    ResetSettingsForTest();
    // MirrorFor resolves links in the root it returns. The project path must be resolved too, or
    // the string comparisons with MirrorDir() fail where the temporary directory sits behind a
    // link.
    project = fs::canonical(env.project()).string();
    testutil::GitRepo(project);
    p.clientOptions = api.Options();
  }
  void TearDown() override { ResetSettingsForTest(); }

  // An agent of this repository with one finished run and its events.
  void Seed(const std::string& id, const std::string& prompt, const std::string& repo = "https://github.com/Acme/Widgets.git") {
    api.server.PutAgent(AgentJSON(id, "2026-01-02T03:05:00Z", repo));
    // Drops the three characters of "bc-", so agent bc-a1 gets run-a1. The debug test relies on
    // these run names.
    std::string run = "run-" + id.substr(3);
    api.server.PutRun(id, RunJSON(run, id, "FINISHED", "2026-01-02T03:04:05.000Z", Recent()));
    // The prompt is pasted into the JSON unescaped, so callers must pass text without quotes or
    // backslashes. It becomes the session's name and, hyphenated, its slug.
    api.server.AddEvents(run, {{"1767225600000-0", "interaction_update",
                                R"({"type":"user-message-appended","userMessage":{"text":")" + prompt + R"("}})"},
                               {"1767225601000-0", "assistant", R"({"text":"On it."})"},
                               {"1767225602000-0", "done", "null"}});
  }
  static std::string Recent() { return encoding::FormatRFC3339Milli(std::chrono::system_clock::now()); }
  // The root used when neither directory setting is given. Tests that set one must not compare
  // against this.
  std::string MirrorDir() { return project + "/.vellumark/cursorcloud"; }
};

TEST_F(CloudProviderTest, SettingsAndMirrorRoot) {
  // A variable of blanks counts as unset, so the configured key is used, trimmed. Once the
  // variable holds a real key, it wins over the configured one.
  env.SetEnv("CURSOR_API_KEY", "   ");
  SetAPIKey("  from-config ");
  EXPECT_EQ(ResolveAPIKey().key, "from-config");
  EXPECT_EQ(ResolveAPIKey().source, "cursor_api_key");
  env.SetEnv("CURSOR_API_KEY", " env-key ");
  EXPECT_EQ(ResolveAPIKey().source, "CURSOR_API_KEY");

  auto loc = MirrorFor(project);
  EXPECT_EQ(loc.root, MirrorDir());
  EXPECT_TRUE(loc.inside);

  // The home directory is outside the project, so this root gets no ignore file.
  SetMirrorDir("~/mirrors/cc");
  EXPECT_EQ(MirrorFor(project).root, fs::canonical(env.home()).string() + "/mirrors/cc");
  EXPECT_FALSE(MirrorFor(project).inside);
  // The mirror directory set above is still in force here, so this also shows that the override
  // takes precedence over it.
  SetUserDataDirOverride(project + "/sub/m");
  EXPECT_TRUE(MirrorFor(project).inside);
  // A root equal to the project is not "inside": an ignore-all file there would hide the whole
  // project from git.
  SetUserDataDirOverride(project);
  loc = MirrorFor(project);
  EXPECT_FALSE(loc.inside);
  EXPECT_TRUE(loc.atProject);
  // A tilde followed by a user name is left as it stands; the "~/" form above is expanded.
  EXPECT_EQ(ExpandHome("~other/x"), "~other/x");

  // A root that does not exist yet, under a link, resolves through it.
  fs::create_directories(env.root() / "real");
  fs::create_directory_symlink(env.root() / "real", env.root() / "link");
  SetUserDataDirOverride((env.root() / "link/a/b").string());
  // The canonical call covers just the existing part, since it fails on a missing path; the
  // missing "/a/b" is then appended as text.
  EXPECT_EQ(MirrorFor(project).root, fs::canonical(env.root() / "real").string() + "/a/b");
}

// Follows one mirror through a refresh, a listing, two reads without a usable API and a
// machine-wide listing. The later steps depend on the files the first one wrote.
TEST_F(CloudProviderTest, SyncRefreshesAndListsOnlyThisRepository) {
  env.SetEnv("CURSOR_API_KEY", kKey);
  Seed("bc-a1", "add a parser");
  Seed("bc-b2", "other work", "https://github.com/acme/other");
  Seed("bc-c3", "ssh form", "git@github.com:acme/widgets.git");
  std::vector<std::pair<int, int>> steps;
  auto sessions = p.GetAgentChatSessions(project, false, [&](int d, int t) { steps.push_back({d, t}); });
  ASSERT_TRUE(sessions.ok());
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].SessionID, "bc-a1");
  EXPECT_EQ((*sessions)[0].Slug, "add-a-parser");
  // Progress makes two passes over the matching agents. The total is 2 and not 3 because bc-b2,
  // from another repository, is left out before counting.
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}, {1, 2}, {2, 2}}));
  EXPECT_FALSE(fs::exists(MirrorDir() + "/agents/bc-b2"));
  // Pins the ignore file by its length in bytes, so a change to its text needs a new number here.
  EXPECT_EQ(testing::ReadFile(MirrorDir() + "/.gitignore").size(), 94u);

  auto listed = p.ListAgentChatSessions(project).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Name, "add a parser");

  // Offline: no key, or a listing that fails, reads the mirror as it is.
  api.server.ClearRequests();
  env.SetEnv("CURSOR_API_KEY", std::nullopt);
  EXPECT_EQ(p.GetAgentChatSessions(project, false, nullptr)->size(), 2u);
  EXPECT_TRUE(api.server.Requests().empty());
  env.SetEnv("CURSOR_API_KEY", kKey);
  // A refused listing is not passed on as an error: the sessions mirrored earlier are still
  // returned.
  api.server.Script("GET", "/v1/agents", {Answer{401}});
  EXPECT_EQ(p.GetAgentChatSessions(project, false, nullptr)->size(), 2u);

  // Machine-wide: every repository under the root, the first URL as stored.
  fs::current_path(project);
  auto all = p.ListAllAgentChatSessions().value();
  ASSERT_EQ(all.size(), 2u);
  // Matching ignores the URL's form and letter case, but the reference keeps the URL as the agent
  // gave it. RecoverOriginCwds later bridges that difference.
  EXPECT_EQ(all[1].OriginRepoURL, "git@github.com:acme/widgets.git");
  EXPECT_EQ(all[0].NativePath, MirrorDir() + "/agents/bc-a1/agent.json");
  EXPECT_TRUE(all[0].Fingerprint.has_value());
  api.ExpectKeyNotLogged();
}

TEST_F(CloudProviderTest, OneSession) {
  env.SetEnv("CURSOR_API_KEY", kKey);
  Seed("bc-a1", "add a parser");
  Seed("bc-b2", "other work", "https://github.com/acme/other");
  // A suffix of 65 characters, letters beyond f, and a path that climbs out of the mirror. Such
  // ids give an empty result, not an error, and are turned away before a request is made.
  for (std::string bad : {"bc-" + std::string(65, 'a'), std::string("bc-xyz"), std::string("bc-../../etc")}) {
    EXPECT_EQ(p.GetAgentChatSession(project, bad, false).value(), nullptr) << bad;
  }
  EXPECT_TRUE(api.server.Requests().empty());
  // A well-formed id of another repository's agent also gives an empty result, and nothing of it
  // may be left in the mirror.
  EXPECT_EQ(p.GetAgentChatSession(project, "bc-b2", false).value(), nullptr);
  EXPECT_FALSE(fs::exists(MirrorDir() + "/agents/bc-b2"));
  auto s = p.GetAgentChatSession(project, "bc-a1", false).value();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SessionData->Provider.ID, "cursorcloud");
  EXPECT_EQ(s->SessionData->Provider.Version, "unknown");

  // By path: only an agent's record below an agents directory.
  std::string good = MirrorDir() + "/agents/bc-a1/agent.json";
  // Works because the read by id above has already put this record in the mirror.
  EXPECT_TRUE(p.GetAgentChatSessionByPath(good, project, false).value());
  fs::create_directories(env.root() / "elsewhere");
  // The copy has the same content as the accepted file, so its refusal can rest on the path alone.
  fs::copy_file(good, env.root() / "elsewhere/agent.json");
  // The second path has the right directory but the wrong file name. The third reduces to
  // agents/bc-a1/x/agent.json, one level too deep.
  for (std::string bad : {(env.root() / "elsewhere/agent.json").string(), MirrorDir() + "/agents/bc-a1/usage.json",
                          MirrorDir() + "/agents/bc-a1/../bc-a1/x/agent.json"}) {
    EXPECT_FALSE(p.GetAgentChatSessionByPath(bad, project, false).ok()) << bad;
  }
}

// The index rebuild files an agent under the known directory whose origin
// names its repository in any form or letter case, as `sync` matches it.
TEST_F(CloudProviderTest, RecoveringOriginsOfMirroredAgents) {
  // Three candidates: one whose origin is the gadgets repository, a plain directory that is not
  // set up as a repository, and the fixture's project.
  const std::string other = (env.root() / "other").string();
  testutil::GitRepo(other, "git@github.com:acme/gadgets.git");
  const std::string plain = (env.root() / "plain").string();
  fs::create_directories(plain);
  struct Case {
    const char* name;
    std::string repo, origin, want;
  };
  // The wanted directory is the last column. In the last row the repository matches the project,
  // yet "/kept" stays, because a directory already filled in is not replaced.
  const Case cases[] = {
      {"https against ssh, other case", "https://github.com/ACME/widgets", "", project},
      {"the other repository", "https://github.com/acme/gadgets.git", "", other},
      {"no known directory has it", "https://github.com/acme/nothing.git", "", ""},
      {"no repository", "", "", ""},
      {"a directory already known stays", "https://github.com/acme/widgets.git", "/kept", "/kept"},
  };
  std::vector<spi::GlobalSessionRef> refs;
  for (const auto& c : cases) {
    spi::GlobalSessionRef r;
    r.SessionID = c.name;
    r.OriginRepoURL = c.repo;
    r.OriginCwd = c.origin;
    refs.push_back(std::move(r));
  }
  // The plain directory comes first to show that a candidate without an origin is passed over and
  // does not end the search. References keep their order, so results are compared by index.
  RecoverOriginCwds(refs, {plain, other, project});
  for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(refs[i].OriginCwd, cases[i].want) << cases[i].name;
}

TEST_F(CloudProviderTest, Check) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::string custom;
    std::vector<Answer> answers;
    bool ok;
    std::string type, location, message_start;
  } cases[] = {
      {"blank custom command", kKey, "   ", {}, false, "not_found", "", "The custom command is empty.\n"},
      {"missing opener", kKey, "no-such-opener --new", {}, false, "not_found", "",
       "Could not find the dashboard opener: no-such-opener\n\n"},
      {"no key", std::nullopt, "", {}, false, "not_found", "", "No Cursor API key is configured.\n\n"},
      {"rejected", kKey, "", {Answer{401}}, false, "permission_denied", "",
       "Cursor rejected the API key from CURSOR_API_KEY (HTTP 401).\n\n"},
      {"server error", kKey, "", std::vector<Answer>(5, Answer{500}), false, "unknown", "",
       "Could not reach the Cursor Cloud Agents API (GET /v1/me).\n\nError: cursor api: HTTP 500\n"},
      {"ok", kKey, "", {}, true, "", "", ""},
  };
  for (auto& c : cases) {
    env.SetEnv("CURSOR_API_KEY", c.key);
    api.server.Script("GET", "/v1/me", c.answers);
    auto r = p.Check(c.custom);
    EXPECT_EQ(r.Success, c.ok) << c.name;
    EXPECT_EQ(r.ErrorType, c.type) << c.name;
    // Compares the opening of the message, so the advice that follows it can be reworded freely.
    EXPECT_EQ(r.ErrorMessage.substr(0, c.message_start.size()), c.message_start) << c.name;
    // The message may name where the key came from, as the rejected row does, but must not contain
    // the key.
    EXPECT_EQ(r.ErrorMessage.find(kKey), std::string::npos) << c.name;
    if (c.ok) { EXPECT_EQ(r.Location, api.server.URL() + " (key \"ci key\")"); }
  }
  api.ExpectKeyNotLogged();
}

TEST_F(CloudProviderTest, ReconstructAndPendingResumes) {
  spi::schema::SessionData sd;
  sd.Provider.ID = "claude";
  sd.SessionID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";
  spi::schema::Exchange ex;
  spi::schema::Message m;
  m.Role = "user";
  m.Content.push_back({"text", "hello"});
  ex.Messages = std::vector<spi::schema::Message>{m};
  sd.Exchanges = std::vector<spi::schema::Exchange>{ex};
  auto r = p.ReconstructSession(sd, {project, "Migrated."});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Filename, r->SessionID + ".json");
  // The id is a placeholder for a prepared record: no cloud agent exists until that record is
  // resumed.
  EXPECT_EQ(r->SessionID.rfind("pending-", 0), 0u);
  auto doc = encoding::Parse(r->Content).value();
  EXPECT_EQ(doc.Find("sourceAgentId"), nullptr);
  // The notice from the options comes before the conversation, as an agent turn, so it counts
  // towards the size limit below.
  EXPECT_EQ(doc.GetString("prompt"), std::string(kResumedPrompt) + "\n\n## Agent\n\nMigrated.\n\n## User\n\nhello");

  // The size limit counts characters: the prompt above plus filler.
  size_t base = encoding::RuneCount(doc.GetString("prompt"));
  (*sd.Exchanges)[0].Messages->at(0).Content[0].Text = std::string(1000000 - (base - 5), 'x');
  // The filler replaces the 5 characters of "hello". If base were 200, 195 other characters plus
  // 999,805 of filler make exactly 1,000,000, which is still accepted.
  EXPECT_TRUE(p.ReconstructSession(sd, {project, "Migrated."}).ok());
  (*sd.Exchanges)[0].Messages->at(0).Content[0].Text += "é";
  // The added letter takes two bytes in UTF-8 but counts once, so the total is 1,000,001 and not
  // 1,000,002.
  EXPECT_EQ(p.ReconstructSession(sd, {project, "Migrated."}).error().Text(),
            "this session is too large to resume in a Cursor Cloud Agent: it has 1,000,001 characters, and the limit "
            "is 1,000,000 characters");
  sd.Provider.ID = "cursorcloud";
  sd.SessionID = "bc-a1";
  auto own = p.ReconstructSession(sd, {project, "Migrated."});
  ASSERT_TRUE(own.ok());
  // A session that came from this provider records its agent's id; the one from another provider
  // above had no such field.
  EXPECT_EQ(encoding::Parse(own->Content)->GetString("sourceAgentId"), "bc-a1");

  // Directory parts are dropped from the file name, so the result stays directly under the pending
  // directory.
  EXPECT_EQ(p.NativeSessionPath(project, "pending-../../evil.json").value(), MirrorDir() + "/pending/evil.json");
  EXPECT_FALSE(p.NativeSessionPath(project, "notes.json").ok());
  EXPECT_EQ(p.ResumeTargetNote("cursorcloud"), "");
  EXPECT_EQ(p.ResumeTargetNote("claude"), "starts a new paid cloud run");
}

// Resuming a prepared record deletes its file, so an id that got past the check could remove
// something else.
TEST_F(CloudProviderTest, PendingIDsAreCheckedBeforeAnyFileAccess) {
  env.SetEnv("CURSOR_API_KEY", kKey);
  fs::create_directories(MirrorDir() + "/pending");
  testing::WriteFile(env.project() / "victim.json", "keep me");
  testing::WriteFile(MirrorDir() + "/pending/pending-x.json", "keep me too");
  // The second id names a file that does exist, and is still refused because what follows the
  // prefix is not shaped like a UUID, as in the accepted id further down.
  for (std::string id : {"pending-../../../victim", "pending-x", "pending-"}) {
    auto err = p.ExecAgentAndWatch(project, "true", id, false, [](const spi::AgentChatSession&) {});
    EXPECT_NE(err.Text().find("is not a"), std::string::npos) << id << ": " << err.Text();
  }
  EXPECT_TRUE(fs::exists(env.project() / "victim.json"));
  EXPECT_TRUE(fs::exists(MirrorDir() + "/pending/pending-x.json"));
  EXPECT_TRUE(api.server.Requests().empty());

  // A real record is read once and removed, even when it does not decode.
  std::string id = "pending-0f0e0d0c-0b0a-4908-8706-050403020100";
  // The record is removed even though decoding fails, so the same id cannot be used a second time.
  testing::WriteFile(MirrorDir() + "/pending/" + id + ".json", "{not json");
  auto err = p.ExecAgentAndWatch(project, "true", id, false, [](const spi::AgentChatSession&) {});
  EXPECT_EQ(err.Text().rfind("decode the prepared resume: ", 0), 0u) << err.Text();
  EXPECT_FALSE(fs::exists(MirrorDir() + "/pending/" + id + ".json"));
}

TEST_F(CloudProviderTest, DebugOutput) {
  env.SetEnv("CURSOR_API_KEY", kKey);
  kit::ResetDebugBaseDirForTest();
  kit::SetDebugBaseDir((env.root() / "debug").string());
  Seed("bc-a1", "add a parser");
  api.server.PutRun("bc-a1", RunJSON("run-a2", "bc-a1", "FINISHED", "2026-01-02T03:06:00.000Z", Recent()));
  // This run has nothing but its closing event, and still gets a debug file of its own.
  api.server.AddEvents("run-a2", {{"1767225700000-0", "done", "null"}});
  auto dir = kit::GetDebugDir("bc-a1").value();
  fs::create_directories(dir);
  testing::WriteFile(fs::path(dir) / "1.json", "{}");
  // A leftover under the provider's own naming pattern, which the next write must clear away;
  // 1.json does not fit the pattern and must survive.
  testing::WriteFile(fs::path(dir) / "run-9-run-abc.json", "{}");
  ASSERT_TRUE(p.GetAgentChatSessions(project, true, nullptr).ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.json", "agent.json", "run-1-run-a1.json", "run-2-run-a2.json"}));
  EXPECT_EQ(testing::ReadFile(fs::path(dir) / "run-2-run-a2.json").substr(0, 12), "{\n  \"run\": {");
  kit::ResetDebugBaseDirForTest();
}

}  // namespace
}  // namespace vellumark::providers::cursorcloud

namespace vellumark::providers::cursorcloud {
namespace {

// `run`: the launch body by branch state, the retry without an unknown
// branch, and the page opened by the configured opener; ended by the
// interrupt context as Ctrl-C ends it.
TEST_F(CloudProviderTest, LaunchByBranchState) {
  env.SetEnv("CURSOR_API_KEY", kKey);
  // Shortens the default one-second wait between polls for the run's start.
  p.runStartPoll = std::chrono::milliseconds(1);
  fs::path opened = env.root() / "opened";
  // The script appends its arguments to a file. The file's appearance tells the test that the page
  // was opened, and its text shows how the opener was called.
  testing::WriteScript(env.root() / "opener", "#!/bin/sh\necho \"$@\" >> '" + opened.string() + "'\n");
  struct Case {
    const char* name;
    std::string branch;  // "" : detached head
    bool unknown;
    std::vector<std::string> refs;  // startingRef of each launch, "-" for none
  } cases[] = {
      {"pushed branch", "main", false, {"main"}},
      {"unpushed branch", "wip", true, {"wip", "-"}},
      {"detached head", "", false, {"-"}},
  };
  for (const auto& c : cases) {
    testutil::GitRepo(project, "git@github.com:acme/widgets.git", c.branch);
    api.server.ClearRequests();
    fs::remove(opened);
    if (c.unknown) {
      // Refuses the first launch for its unknown branch. The provider must then post again without
      // startingRef, which gives the two entries "wip" and "-".
      api.server.Script("POST", "/v1/agents",
                        {Answer{400, {}, R"({"error":{"code":"validation_error","message":"Branch wip does not exist"}})"}});
    }
    auto ctx = core::Context::Background().WithCancel();
    // Must be in place before the thread starts, so that the run ends with this context and not
    // with a real Ctrl-C.
    kit::SetInterruptContext(ctx);
    core::Error err;
    // The call watches until interrupted, so it runs on its own thread while the test waits for
    // the opener.
    std::thread t([&] {
      err = p.ExecAgentAndWatch(project, (env.root() / "opener").string() + " --flag", "", false,
                                [](const spi::AgentChatSession&) {});
    });
    // Waits at most 2000 times 5 ms, about 10 seconds, so a page that is not opened ends in failed
    // checks and not an endless wait.
    for (int i = 0; i < 2000 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.Cancel();
    // The thread writes err, so it may be read only after the join.
    t.join();
    // Puts back a live context; the cancelled one would end a later run at once.
    kit::SetInterruptContext(core::Context::Background());
    // An interrupt is the normal end of a run and is not reported as an error.
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    std::vector<std::string> refs;
    for (const auto& r : api.server.RequestsTo("POST", "/v1/agents")) {
      auto body = encoding::Parse(r.body).value();
      const auto& repo = body.Find("repos")->AsArray().at(0);
      // The origin is in ssh form, but the API is sent the https form without ".git".
      EXPECT_EQ(repo.GetString("url"), "https://github.com/acme/widgets") << c.name;
      refs.push_back(repo.Find("startingRef") ? repo.GetString("startingRef") : "-");
    }
    EXPECT_EQ(refs, c.refs) << c.name;
    // Arguments in the custom command keep their place, and the page's address is added after
    // them.
    EXPECT_EQ(testing::ReadFile(opened).rfind("--flag https://cursor.com/agents/bc-", 0), 0u) << c.name;
  }
}

}  // namespace
}  // namespace vellumark::providers::cursorcloud
