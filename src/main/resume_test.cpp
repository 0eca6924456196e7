// `resume --session` end to end on the real binary: a fake `claude` on a
// temporary PATH records how it was launched and continues the session in
// its store; the cloud stand-in serves sessions of "another machine".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/standinlogin_test.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/sessionindex/store.h"
#include "pkg/kit/uuid.h"
#include "testing/cli.h"
#include "testing/testenv.h"
#include "tools/cloudstandin/standin.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

const char* kFixture = "kvsankar_agent-history__real_sessions__claude__session-01.jsonl";
// The session ID that occurs inside the fixture's text. It also serves as the transcript's file
// name, and two tests search the text for it to put another ID in its place, so it must match the
// fixture exactly.
const std::string kFixtureID = "06090cb1-3e64-433a-bc7e-a621c0f596d2";
const std::string kCloudID = "c10d0000-4a5b-4c6d-8e7f-0123456789ab";
const std::string kProjectID = "ab12-cd34-ef56-0789";
// Ends up inside a single-quoted `printf` format and a JSON string in the fake agent's script, so
// it must stay free of percent signs, quotes and backslashes.
const char* kContinued = "continued by the resumed agent";

using testing::Contains;
using testing::Lines;

class ResumeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.Start());
    env.SetEnv("VELLUMARK_CLOUD_URL", cloud.URL());
  }

  // Symlinks are resolved because this path is compared with what `pwd` prints in the agent, and
  // because the store folder's name is derived from it.
  std::string Project() { return fs::canonical(env.project()).string(); }
  fs::path StoreFolder() {
    return env.home() / ".claude/projects" / providers::claudecode::EncodeProjectDirName(Project());
  }
  fs::path ArgsFile() { return env.root() / "agent-args"; }

  void PlaceFixture() {
    fs::create_directories(StoreFolder());
    // Overwriting matters when a test calls this again: it drops the line an earlier agent run
    // appended, so the next case starts from the plain fixture.
    fs::copy_file(testing::FixturesDir() / "claude-code" / kFixture, StoreFolder() / (kFixtureID + ".jsonl"),
                  fs::copy_options::overwrite_existing);
  }

  // A fake `claude` first on PATH. It records its arguments (one line per
  // run) and working directory; resumed, it appends a user message to the
  // session's transcript as Claude Code would, then exits with `code`.
  void InstallAgent(int code) {
    fs::path bin = env.root() / "bin";
    fs::create_directories(bin);
    // Arguments are logged before the version check, so probes land in the log too and AgentRuns()
    // has to filter them. The working directory is written only after that check, so a probe never
    // changes it. The parent is the last `"uuid":"X"` in the transcript: cut at the quotes, its
    // fourth field is X, and the leading quote in the pattern keeps `parentUuid` from matching.
    // Nothing is appended unless the store has a file named after the ID passed, so finding
    // kContinued proves that the transcript was in place before the launch.
    const std::string script =
        "#!/bin/sh\n"
        "echo \"$@\" >> '" + ArgsFile().string() + "'\n"
        "case \"$1\" in --version|-v|version) echo '2.0.31 (Claude Code)'; exit 0;; esac\n"
        "pwd > '" + (env.root() / "agent-cwd").string() + "'\n"
        "id=''\n"
        "while [ $# -gt 0 ]; do if [ \"$1\" = --resume ]; then id=\"$2\"; fi; shift; done\n"
        "f='" + StoreFolder().string() + "'/\"$id\".jsonl\n"
        "if [ -n \"$id\" ] && [ -f \"$f\" ]; then\n"
        "  parent=$(grep -o '\"uuid\":\"[^\"]*\"' \"$f\" | tail -n1 | cut -d'\"' -f4)\n"
        "  now=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)\n"
        "  printf '{\"parentUuid\":\"%s\",\"isSidechain\":false,\"type\":\"user\",\"message\":{\"role\":\"user\","
        "\"content\":\"" + std::string(kContinued) + "\"},\"uuid\":\"5e5e5e5e-0000-4000-8000-000000000001\","
        "\"timestamp\":\"%s\",\"userType\":\"external\",\"cwd\":\"%s\",\"sessionId\":\"%s\",\"version\":\"2.1.152\"}\\n' "
        "\"$parent\" \"$now\" \"$(pwd)\" \"$id\" >> \"$f\"\n"
        "fi\n"
        "exit " + std::to_string(code) + "\n";
    testing::WriteScript(bin / "claude", script);
    // PATH is replaced rather than extended, so a `claude` installed elsewhere on the machine is
    // not picked up through it. The two system folders stay because the script needs `grep`,
    // `tail`, `cut` and `date`.
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }

  // The arguments of the runs that were not the version probe.
  std::vector<std::string> AgentRuns() {
    std::vector<std::string> out;
    // The log exists only once the agent has been started, so a missing file means no runs.
    // Refusals relies on this empty result.
    if (!fs::exists(ArgsFile())) return out;
    for (const auto& l : Lines(testing::ReadFile(ArgsFile()))) {
      if (l != "--version" && l != "-v") out.push_back(l);
    }
    return out;
  }

  void LogIn() {
    cloud::WriteStandinLogin(cloud, env.home());
  }

  testing::RunResult Resume(std::vector<std::string> args) {
    args.insert(args.begin(), "resume");
    return testing::RunCLI(env, args, 120);
  }

  // The text of the single history file.
  std::string History() {
    std::string text;
    int files = 0;
    std::error_code ec;
    // With the error code, a missing directory gives an empty loop instead of an exception; the
    // count then stays 0 and the check below reports it.
    for (const auto& e : fs::directory_iterator(env.project() / ".vellumark/history", ec)) {
      files++;
      text = testing::ReadFile(e.path());
    }
    EXPECT_EQ(files, 1);
    return text;
  }

  // The conversation text the index holds for the session.
  std::string IndexedBody(const std::string& id) {
    auto path = sessionindex::DefaultPath();
    auto store = sessionindex::Store::OpenReader(*path);
    EXPECT_TRUE(store.ok()) << store.error().Text();
    // The check above only records a failure and carries on, so this return keeps a store that
    // failed to open from being dereferenced.
    if (!store.ok()) return "";
    auto row = (*store)->GetSession("claude", id);
    EXPECT_TRUE(row.ok() && row->has_value()) << id;
    auto body = (*store)->SessionBody("claude", id);
    return body.ok() ? *body : "";
  }

  TestEnv env;
  cloudstandin::Server cloud;
};

// Three ways to name the same local session must all end in one launch with the bare ID: the plain
// UUID, a session URI, and an agent name and ID with stray case and spaces. The first case exits
// with 3 to show that the agent's status becomes the command's own.
TEST_F(ResumeCommandTest, LocalSessionResumesInPlace) {
  PlaceFixture();
  struct Case {
    std::vector<std::string> args;
    int code;  // the agent's exit status, passed through
  } cases[] = {
      {{"claude", "--session", kFixtureID, "--no-cloud-sync"}, 3},
      {{"claude", "--session", "vellumark://projects/" + kProjectID + "/sessions/" + kFixtureID, "--no-cloud-sync"}, 0},
      {{" CLAUDE ", "--session", "  " + kFixtureID + " ", "--no-cloud-sync"}, 0},
  };
  for (const auto& c : cases) {
    // The ID sits second from the end, before `--no-cloud-sync`: index 2 of the four arguments.
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    // The agent appends to this log, and the check below expects exactly one run, so the previous
    // case's line has to go first.
    fs::remove(ArgsFile());
    // History() must read what this case wrote, not a file left by the one before.
    fs::remove_all(env.project() / ".vellumark/history");
    PlaceFixture();
    InstallAgent(c.code);
    auto r = Resume(c.args);
    ASSERT_EQ(r.status, c.code) << r.out << r.err;
    // A non-zero exit of the agent is passed on without being reported as an error of the command
    // itself.
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    EXPECT_TRUE(Contains(r.out, "\nResuming Claude Code session 06090...596d2 in place...\n")) << r.out;
    EXPECT_EQ(AgentRuns(), std::vector<std::string>{"--resume " + kFixtureID});
    EXPECT_EQ(testing::ReadFile(env.root() / "agent-cwd"), Project() + "\n");
    // What the resumed agent added is saved and indexed as under `run`.
    EXPECT_TRUE(Contains(History(), kContinued));
    EXPECT_TRUE(Contains(IndexedBody(kFixtureID), kContinued));
    // Native resume writes nothing into the store.
    EXPECT_EQ(std::distance(fs::directory_iterator(StoreFolder()), fs::directory_iterator()), 1);
  }
}

// An agent that recorded its session ID in upper case: the row is found
// however the ID is typed, and the agent gets the ID as recorded.
TEST_F(ResumeCommandTest, UpperCaseSessionIDResumes) {
  std::string upper = kFixtureID;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  fs::create_directories(StoreFolder());
  std::string text = testing::ReadFile(testing::FixturesDir() / "claude-code" / kFixture);
  // The search goes on from the spot just replaced. It cannot match there again, since the ID
  // contains letters and its upper-case form differs.
  for (size_t at = text.find(kFixtureID); at != std::string::npos; at = text.find(kFixtureID, at)) {
    text.replace(at, kFixtureID.size(), upper);
  }
  testing::WriteFile(StoreFolder() / (upper + ".jsonl"), text);
  for (const std::string& typed : {kFixtureID, upper, "vellumark://projects/" + kProjectID + "/sessions/" + upper}) {
    SCOPED_TRACE(typed);
    fs::remove(ArgsFile());
    InstallAgent(0);
    auto r = Resume({"claude", "--session", typed, "--no-cloud-sync"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(AgentRuns(), std::vector<std::string>{"--resume " + upper});
  }
}

TEST_F(ResumeCommandTest, CloudSessionIsReconstructedThenLaunched) {
  // The session-data document another machine uploaded.
  PlaceFixture();
  // The provider reads the fixture from the local store, and its session data becomes the document
  // the cloud will serve.
  auto source = providers::claudecode::NewProvider()->GetAgentChatSession(Project(), kFixtureID, false);
  ASSERT_TRUE(source.ok() && *source);
  std::string doc = (*source)->SessionDataJSON();
  // Each search starts over at the beginning; the loop ends because the new ID does not contain
  // the old one.
  for (size_t at; (at = doc.find(kFixtureID)) != std::string::npos;) doc.replace(at, kFixtureID.size(), kCloudID);
  // With the local store gone, the session can come only from the cloud.
  fs::remove_all(StoreFolder());
  cloudstandin::StoredSession s;
  s.id = "srv-1";
  s.project_id = kProjectID;
  s.session_id = kCloudID;
  s.project_name = "demo";
  s.agent_name = "Claude Code";
  s.session_data = doc;
  s.owner_email = "dev@example.com";
  s.created_at = "2025-03-01T10:00:00Z";
  s.updated_at = "2025-03-01T11:00:00Z";
  cloud.PutSession(s);
  LogIn();
  InstallAgent(0);

  // Unlike the local cases this leaves cloud sync on, because the upload is checked at the end.
  auto r = Resume({"claude", "--session", "vellumark://projects/" + kProjectID + "/sessions/" + kCloudID});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out,
                       "\nFetching Claude Code session c10d0...789ab from Vellumark Cloud...\n"
                       "Reconstructed cloud Claude Code session into Claude Code as "))
      << r.out;
  auto runs = AgentRuns();
  ASSERT_EQ(runs.size(), 1u);
  // rfind with position 0 is a starts-with test. The prefix is 9 characters long, so substr(9)
  // below leaves just the ID.
  ASSERT_EQ(runs[0].rfind("--resume ", 0), 0u) << runs[0];
  const std::string new_id = runs[0].substr(9);
  EXPECT_TRUE(kit::IsCanonicalUUID(new_id)) << new_id;
  // The reconstructed session gets an ID of its own; the cloud ID survives only as the recorded
  // source, checked below.
  EXPECT_NE(new_id, kCloudID);

  // The transcript was placed in the project's store and continued there.
  std::string transcript = testing::ReadFile(StoreFolder() / (new_id + ".jsonl"));
  EXPECT_TRUE(Contains(transcript, "\"vellumarkSourceSessionId\":\"" + kCloudID + "\"")) << transcript.substr(0, 300);
  EXPECT_TRUE(Contains(transcript, kContinued));
  EXPECT_TRUE(Contains(History(), kContinued));
  EXPECT_TRUE(Contains(IndexedBody(new_id), kContinued));
  // Saved sessions are uploaded as under `run`.
  auto uploaded = cloud.Sessions();
  EXPECT_TRUE(std::any_of(uploaded.begin(), uploaded.end(),
                          [&](const cloudstandin::StoredSession& u) { return u.session_id == new_id; }));
}

// Each case must exit with 1, print the expected message and never start the agent. The fixture
// stays in the local store throughout, so the last case fails for want of the agent and not of the
// session.
TEST_F(ResumeCommandTest, Refusals) {
  PlaceFixture();
  const std::string unknown = "0f9a3b2c-1d4e-4f5a-8b6c-7d8e9f0a1b2c";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool logged_in;
    bool installed;
    // A fragment that must occur in stderr, not the whole output.
    std::string err;
  } cases[] = {
      // Without a terminal the browser cannot open.
      {"no session", {}, false, true, "resume picker failed: standard input is not a terminal"},
      {"no agent for the session", {"--session", kFixtureID}, false, true,
       "resume picker failed: standard input is not a terminal"},
      {"two agents", {"a", "b"}, false, true, "accepts at most 1 arg(s), received 2"},
      {"unknown agent", {"Nope", "--session", kFixtureID}, false, true,
       "unknown agent \"nope\". Valid agents: antigravity (Antigravity CLI), claude (Claude Code)"},
      {"malformed", {"--session", "projects/x"}, false, true,
       "unsupported session URI \"projects/x\" — use vellumark://projects/{projectId}/sessions/{sessionId}, a cloud "
       "permalink, or a session UUID"},
      {"option-like", {"--session=vellumark://projects/" + kProjectID + "/sessions/-rf"}, false, true,
       "invalid vellumark: URI \"vellumark://projects/" + kProjectID + "/sessions/-rf\""},
      {"unknown, logged out", {"--session", unknown}, false, true,
       "Log into Vellumark Cloud (vellumark login) to resume sessions from your other machines."},
      {"unknown, logged in", {"--session", unknown}, true, true,
       "Resumable session 0f9a3...a1b2c not found locally or in Vellumark Cloud"},
      {"foreign link", {"--session", "https://evil.example/projects/" + kProjectID + "/sessions/" + unknown}, true,
       true,
       "This link points at https://evil.example, but the CLI is configured for " + cloud.URL() +
           ". Pass --cloud-url https://evil.example if this is intentional."},
      {"agent missing", {"claude", "--session", kFixtureID}, false, false,
       "agent \"claude\" is not installed, so it can't be a resume target."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ArgsFile());
    // Removing the login left by an earlier case is what makes a case logged out.
    fs::remove(env.home() / ".vellumark/cli/auth.json");
    if (c.logged_in) LogIn();
    if (c.installed) {
      InstallAgent(0);
    } else {
      // An emptied folder stands for a missing agent. This works because PATH still points at it
      // from an earlier InstallAgent() call, so a case without the agent must come after one with
      // it.
      fs::remove_all(env.root() / "bin");
      fs::create_directories(env.root() / "bin");
    }
    auto r = Resume(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    // Version probes are filtered out, so a refusal may still have asked the agent for its
    // version.
    EXPECT_TRUE(AgentRuns().empty());
  }
}

}  // namespace
}  // namespace vellumark
