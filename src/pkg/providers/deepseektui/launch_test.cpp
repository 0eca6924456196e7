// Watching and resuming: real inotify on the test's home. The launch and
// check are rows of the terminal-agent kit's table
// (src/main/kit_launch_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "pkg/providers/deepseektui/provider.h"
#include "pkg/providers/deepseektui/watcher.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::deepseektui {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// The arguments are pasted in without escaping, so they must hold no quote or backslash. Metadata
// stands before the messages, which lets the workspace be found in the head of the file.
std::string Session(const std::string& id, const std::string& workspace, const std::string& prompt) {
  return "{\n  \"metadata\": {\n    \"id\": \"" + id + "\",\n    \"created_at\": \"2026-01-01T00:00:00.000000Z\",\n"
         "    \"workspace\": \"" + workspace + "\"\n  },\n  \"messages\": [\n"
         "    {\"role\": \"user\", \"content\": [{\"type\": \"text\", \"text\": \"" + prompt + "\"}]}\n  ]\n}\n";
}

TEST(DeepSeekWatch, StoreCreatedFromNothing) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  // Each step of the store is created once the watcher says it watches the
  // step above.
  testing::RecordedLog log;
  // The provider and the delivery record are declared before the watch, so they are destroyed
  // after it and outlive the background work that uses them.
  Provider p;
  testing::DeliveredSessions got;
  testing::BackgroundWatch watch(p, project, got);
  EXPECT_TRUE(log.WaitFor("deepseek: watching home for .deepseek creation"));
  fs::create_directories(env.home() / ".deepseek");
  EXPECT_TRUE(log.WaitFor("deepseek: watching .deepseek for sessions creation"));
  // A .json beside the sessions directory is not a session.
  testing::WriteFile(env.home() / ".deepseek/config.json", Session("stray", project, "hello"));
  fs::create_directories(env.home() / ".deepseek/sessions");
  EXPECT_TRUE(log.WaitFor("deepseek: watching sessions directory"));
  // The session is written under a name without .json and then renamed, so the watcher meets it
  // complete and has to notice a rename as well as a plain write.
  testing::WriteFile(env.home() / ".deepseek/sessions/tmp", Session("s1", project, "hello"));
  fs::rename(env.home() / ".deepseek/sessions/tmp", env.home() / ".deepseek/sessions/s1.json");
  // This file sits in the right directory but names another workspace, so the project match has to
  // hold it back.
  testing::WriteFile(env.home() / ".deepseek/sessions/other.json", Session("other", "/elsewhere", "hello"));
  // Only s1 is waited for. The zero counts are checked after Stop, because an absence means little
  // while the watch can still deliver.
  EXPECT_TRUE(testing::WaitUntil([&] { return got.Count("s1") > 0; }));
  EXPECT_TRUE(watch.Stop().Is(core::ErrCanceled()));
  EXPECT_EQ(got.Count("stray"), 0u);
  EXPECT_EQ(got.Count("other"), 0u);
}

// Compares the reconstructed file byte for byte, then stores it and reads it back through the
// provider, so writer and reader are held to the same format.
TEST(DeepSeekResume, ReconstructedFileReadsBack) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  // The source session belongs to /elsewhere while the options name the test project. The expected
  // file carries the project, so the option wins over the session's own workspace.
  spi::schema::SessionData src =
      testing::Conversation("src-1", "/elsewhere", {{"user", "Fix <b> & go"}, {"agent", "done"}});
  src.Slug = "slug";
  spi::ReconstructOptions opts{project, ""};
  // 6000007 microseconds are 6 seconds and 7 microseconds, so the stamp ends in 05:00:06.000007.
  // The small remainder shows that the fraction is padded to six digits.
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5) +
           std::chrono::microseconds(6000007);
  auto r = Reconstruct(src, opts, t);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The new ID is random and so is taken from the result. The rest is fixed: two-space indent,
  // `<b> & go` left unescaped, and the agent role written as "assistant".
  const std::string want =
      "{\n  \"schema_version\": 1,\n  \"system_prompt\": \"\",\n  \"metadata\": {\n"
      "    \"created_at\": \"2026-03-04T05:00:06.000007Z\",\n    \"id\": \"" + r->SessionID + "\",\n"
      "    \"message_count\": 2,\n    \"mode\": \"agent\",\n    \"model\": \"\",\n    \"title\": \"Fix <b> & go\",\n"
      "    \"total_tokens\": 0,\n    \"updated_at\": \"2026-03-04T05:00:06.000007Z\",\n"
      "    \"vellumarkSourceSessionId\": \"src-1\",\n    \"workspace\": \"" + project + "\"\n  },\n"
      "  \"messages\": [\n    {\n      \"content\": [\n        {\n          \"text\": \"Fix <b> & go\",\n"
      "          \"type\": \"text\"\n        }\n      ],\n      \"role\": \"user\"\n    },\n"
      "    {\n      \"content\": [\n        {\n          \"text\": \"done\",\n          \"type\": \"text\"\n"
      "        }\n      ],\n      \"role\": \"assistant\"\n    }\n  ]\n}\n";
  EXPECT_EQ(r->Content, want);
  EXPECT_EQ(r->Filename, r->SessionID + ".json");

  Provider p;
  auto path = p.NativeSessionPath("", r->Filename);
  ASSERT_TRUE(path.ok());
  testing::WriteFile(*path, r->Content);
  // The lookup finds the file by its ID and accepts it only because the workspace written into it
  // is this project.
  auto back = p.GetAgentChatSession(project, r->SessionID, false);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_TRUE(*back);
  // The user turn and the reply after it form one exchange of two messages.
  EXPECT_EQ((*back)->SessionData->Exchanges->size(), 1u);
  EXPECT_EQ((*(*back)->SessionData->Exchanges)[0].Messages->size(), 2u);
  // The refused names are, in turn, a climb out of the store, a leading dash, a path separator and
  // a wrong extension.
  for (const char* bad : {"../x.json", "-x.json", "a/b.json", "x.txt"}) EXPECT_FALSE(p.NativeSessionPath("", bad).ok());

  spi::schema::SessionData empty;
  // With neither messages nor a note there is nothing to write and the call fails. The same empty
  // session with a note succeeds, and the file then holds an assistant message.
  EXPECT_EQ(Reconstruct(empty, {}, t).error().Text(), "session has no content to reconstruct");
  auto note = Reconstruct(empty, {"", "moved here"}, t);
  ASSERT_TRUE(note.ok());
  EXPECT_NE(note->Content.find("\"role\": \"assistant\""), std::string::npos);
}

}  // namespace
}  // namespace vellumark::providers::deepseektui
