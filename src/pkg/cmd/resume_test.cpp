// The resume launch options and the launch itself, with a scripted target
// agent over a real index, real history files and the cloud stand-in.
#include "pkg/cmd/resume.h"

#include <gtest/gtest.h>

#include "pkg/cmd/resume_testutil_test.h"
#include "pkg/cmd/state.h"
#include "pkg/kit/debugdump.h"

namespace vellumark::cmd::resumetest {
namespace {

// Runs `cmd` on args through the parser and returns the options it read.
ResumeLaunchOpts ReadOpts(std::unique_ptr<cli::Command> cmd, const cli::Args& args) {
  ResumeLaunchOpts got;
  // Replacing the command's own run means only the parsing and ReadResumeLaunchOpts happen;
  // nothing is resumed.
  cmd->run = [&](cli::Command& c, const cli::Args&) {
    got = ReadResumeLaunchOpts(c);
    return core::Error();
  };
  cli::Command root("vellumark", "");
  // Read before the move below, which leaves cmd null. The name leads the argument list so that
  // the root picks this subcommand.
  const std::string name = cmd->Name();
  root.AddCommand(std::move(cmd));
  cli::Args full = {name};
  full.insert(full.end(), args.begin(), args.end());
  std::ostringstream out, err;
  cli::Settings settings;
  settings.out = &out;
  settings.err = &err;
  auto r = cli::Execute(root, full, settings);
  EXPECT_FALSE(r.error) << r.error.Text();
  return got;
}

TEST(ReadResumeLaunchOptsTest, FromFlags) {
  testing::TestEnv env;
  // The dump directory outlives a single command, so it is cleared first; otherwise a leftover
  // value could satisfy the check after the launch options are read.
  kit::ResetDebugBaseDirForTest();
  auto& st = State();
  const Switches saved = st.sw;
  std::string cloud_url;
  const std::string debug_dir = (env.root() / "dumps").string();
  // All defaults are off or empty, so whatever reads as set below can only come from the
  // arguments.
  auto all = ReadOpts(CreateResumeCommand(&cloud_url, false, "", "", false, false),
                      {"--debug-dir", debug_dir, "--output-dir", "out", "--no-cloud-sync", "--provenance",
                       "--debug-raw", "--local-time-zone", "--no-redact-secrets", "--no-stats",
                       "--no-telemetry-prompts"});
  EXPECT_EQ(all.outputDir, "out");
  EXPECT_EQ(all.debugDir, debug_dir);
  EXPECT_TRUE(all.debugRaw);
  EXPECT_TRUE(all.noCloudSync);
  EXPECT_TRUE(all.provenance);
  // The values are positional, so reordering the fields of ProcessingOptions changes what is
  // checked here. Compared with the bare command's result further down, the first three stay the
  // same and the last five flip.
  EXPECT_EQ(all.processing, (session::ProcessingOptions{false, false, true, true, false, true, false, true}));
  // Raw dumps follow the debug directory.
  EXPECT_EQ(kit::DebugBaseDir(), debug_dir);
  st.sw = saved;

  // A command without these flags reads them as off.
  kit::ResetDebugBaseDirForTest();
  auto none = ReadOpts(std::make_unique<cli::Command>("bare", ""), {});
  EXPECT_EQ(none.outputDir, "");
  EXPECT_FALSE(none.provenance);
  EXPECT_FALSE(none.noCloudSync);
  // Flags that are off do not give all false: the fifth and seventh values are true here and false
  // when the flags are given.
  EXPECT_EQ(none.processing, (session::ProcessingOptions{false, false, true, false, true, false, true, false}));
  EXPECT_EQ(kit::DebugBaseDir(), "");
}

// A cross-agent launch: the target gets the reconstructed session and its
// default command, and every session it delivers is saved under its own ID.
TEST_F(ResumeTest, LaunchSavesUnderTheTargetAgent) {
  PlaceFixture();
  auto source = claude->GetAgentChatSession(Project(), kFixtureID, false);
  ASSERT_TRUE(source.ok() && *source);
  // The "s" directory in it does not exist yet; writing the reconstructed file has to create it.
  testing::TempDir target_store;
  auto target = std::make_shared<FakeProvider>("Fake Agent");
  target->native_dir = (target_store.path() / "s").string();
  // Differs from kFixtureID, so the resume check below can tell the reconstructed session from the
  // source one.
  const std::string new_id = "7d1c4b2e-0000-4000-8000-000000000002";
  target->reconstruct = [&](const spi::schema::SessionData&, const spi::ReconstructOptions&)
      -> core::Result<spi::ReconstructedSession> { return spi::ReconstructedSession{new_id, "n.json", "{}"}; };
  // The "unset" start value tells an empty command that was really passed from an agent that never
  // ran.
  std::string got_project, got_command = "unset", got_resume;
  target->exec = [&](const std::string& project, const std::string& command, const std::string& resume,
                     spi::SessionCallback deliver) {
    got_project = project;
    got_command = command;
    got_resume = resume;
    // The delivered session still carries kFixtureID, not new_id, which is why the index lookups
    // below use the fixture's ID.
    deliver(**source);
    return spi::NewAgentExitError("Fake Agent", 4);
  };

  // Differing agent IDs and a local source select reconstruction instead of resuming in place.
  // With the project given and no native path, the source is loaded by project and session ID.
  ResumePlan plan{claude, "claude", kFixtureID, Project(), "", target, "fake", false, kProjectID};
  ResumeLaunchOpts opts;
  opts.outputDir = (env.root() / "histories").string();
  opts.noCloudSync = true;
  opts.processing.IsAutosave = true;
  opts.processing.UseUTC = true;
  opts.processing.NoStats = true;
  core::Error err = LaunchResume(plan, Project(), opts);
  auto* exit = err.As<spi::AgentExitError>();
  ASSERT_TRUE(exit) << err.Text();
  EXPECT_EQ(exit->Code, 4);

  EXPECT_EQ(got_project, Project());
  EXPECT_EQ(got_command, "");
  EXPECT_EQ(got_resume, new_id);
  // The history file goes to the output directory...
  int files = 0;
  // The comparison adds 1 for a Markdown file and 0 for anything else.
  for (const auto& e : fs::directory_iterator(env.root() / "histories")) files += e.path().extension() == ".md";
  EXPECT_EQ(files, 1);
  // ...and the index files the session under the target agent.
  auto store = OpenIndex();
  ASSERT_TRUE(store);
  auto row = store->GetSession("fake", kFixtureID);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->OriginCwd, Project());
  // The same session ID under the source agent must find no row: the lookup succeeds but holds no
  // value.
  auto other = store->GetSession("claude", kFixtureID);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());

  // Events flushes the client before it reads the requests, so it has to come after the launch.
  auto activated = Events("ext_resume_activated");
  ASSERT_EQ(activated.size(), 1u);
  for (const char* prop : {"\"from_provider\":\"claude\"", "\"to_provider\":\"fake\"", "\"cross_agent\":true",
                           "\"via\":\"picker\"", "\"from_cloud\":false"}) {
    EXPECT_NE(activated[0].find(prop), std::string::npos) << prop << " in " << activated[0];
  }
}

// The fixture clears the cached authentication and this test never calls LogIn, so the launch
// finds no login.
TEST_F(ResumeTest, LaunchRefusesOnlyCloudSyncWithoutLogin) {
  auto target = std::make_shared<FakeProvider>("Fake Agent");
  bool launched = false;
  target->exec = [&](const std::string&, const std::string&, const std::string&, spi::SessionCallback) {
    launched = true;
    return core::Error();
  };
  ResumePlan plan{claude, "claude", kFixtureID, Project(), "", target, "fake", false, kProjectID};
  ResumeLaunchOpts opts;
  opts.processing.OnlyCloudSync = true;
  core::Error err = LaunchResume(plan, Project(), opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "--only-cloud-sync requires authentication. Please run 'vellumark login' first");
  EXPECT_FALSE(launched);
  // The fake records its options on entry to ReconstructSession, so an empty list shows the
  // refusal came before any reconstruction, not just before the agent started.
  EXPECT_TRUE(target->seen_options.empty());
}

}  // namespace
}  // namespace vellumark::cmd::resumetest
