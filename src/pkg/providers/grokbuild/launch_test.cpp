// Watching and reconstructing Grok Build: sessions written while the
// watcher runs on real inotify. Its launch and check are rows of the
// terminal-agent kit's table (src/main/kit_launch_test.cpp).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>

#include "pkg/encoding/json.h"
#include "pkg/log/capture.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/providers/grokbuild/watcher.h"
#include "pkg/kit/turns.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::grokbuild {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestEnv;

constexpr const char* kLaunchedID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Writes sessions into the folder where Grok would keep those of the test project. It holds a
// reference to the environment, which must outlive it.
struct Project {
  TestEnv& env;
  fs::path group;
  explicit Project(TestEnv& e)
      : env(e), group(e.home() / ".grok/sessions" / EncodeCwdDirname(fs::canonical(e.project()).string())) {}
  // Appends one prompt and one answer, so a second call with the same ID lets the transcript grow.
  // With summary set to false the session does not yet name its directory.
  fs::path Write(const std::string& id, const std::string& prompt, bool summary = true) {
    fs::path dir = group / id;
    fs::create_directories(dir);
    if (summary) {
      testing::WriteFile(dir / "summary.json",
                         R"({"info":{"cwd":")" + fs::canonical(env.project()).string() + R"("},"created_at":"2026-01-01T00:00:00Z"})");
    }
    // The stream is a temporary and closes at the end of the statement, so both lines are on disk
    // before the function returns.
    std::ofstream(dir / "chat_history.jsonl", std::ios::app)
        << R"({"type":"user","content":"<user_query>)" << prompt << R"(</user_query>"})" << "\n"
        << R"({"type":"assistant","content":"ok"})" << "\n";
    return dir;
  }
};

// Follows a session through the watcher's life: old ones form the baseline, a new one is held
// until it can be placed, and the stop delivers what is still pending.
TEST(GrokWatcherTest, BaselineSettleAndFinalSweep) {
  TestEnv env;
  Project p(env);
  // Written before the start, so it belongs to the baseline; the counts below show that it is not
  // delivered.
  p.Write("11111111-1111-4111-8111-111111111111", "old");
  testing::DeliveredSessions sink;
  WatcherOptions opts;
  // A short settle time keeps the test quick.
  opts.Settle = 50ms;
  // Recording begins before the start so that the waiting message cannot be missed.
  vellumark::testing::RecordedLog rec;
  GrokWatcher w;
  ASSERT_FALSE(w.Start(env.project().string(), sink.Callback(), opts));
  // A new session without a summary waits (the watcher says so); once it
  // names its cwd it is sent.
  fs::path dir = p.Write(kLaunchedID, "new", false);
  EXPECT_TRUE(rec.WaitFor("Grok watcher: waiting for session metadata"));
  // Checked after the log line was seen, so the zero means the session was held back and not
  // merely unnoticed.
  EXPECT_EQ(sink.Count(), 0u);
  testing::WriteFile(dir / "summary.json",
                     R"({"info":{"cwd":")" + fs::canonical(env.project()).string() + R"("},"created_at":"2026-01-01T00:00:00Z"})");
  EXPECT_TRUE(testing::WaitUntil([&] { return sink.Count() > 0; }));
  ASSERT_EQ(sink.Count(), 1u);
  EXPECT_EQ(sink.IDs()[0], kLaunchedID);
  // A write just before the stop is delivered by the final sweep.
  p.Write(kLaunchedID, "more");
  w.Stop();
  // The same session is delivered a second time because its transcript grew.
  EXPECT_EQ(sink.Count(), 2u);
  EXPECT_EQ(w.Parses() > 0, true);
}

TEST(GrokWatcherTest, SecondStartStopsTheFirst) {
  TestEnv env;
  Project p(env);
  testing::DeliveredSessions first, second;
  GrokWatcher w;
  ASSERT_FALSE(w.Start(env.project().string(), first.Callback()));
  // Starting again on a running watcher must end the first watch, so the first callback receives
  // nothing from the write that follows.
  ASSERT_FALSE(w.Start(env.project().string(), second.Callback()));
  p.Write(kLaunchedID, "x");
  // The stop makes the final sweep, so the counts need no waiting.
  w.Stop();
  EXPECT_EQ(first.Count(), 0u);
  EXPECT_EQ(second.Count(), 1u);
}

TEST(GrokReconstructTest, RoundTripAndPlaces) {
  TestEnv env;
  Provider prov;
  // The prompt contains the closing tag of the wrapper that Grok puts around prompts, which must
  // not cut the text short when it is read back.
  const std::string prompt = "use <b> & </user_query> here";
  const spi::schema::SessionData data =
      testing::Conversation("src-1", env.project().string(), {{"user", prompt}, {"agent", "done"}, {"user", prompt}});
  auto rec = prov.ReconstructSession(data, {env.project().string(), ""});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->Filename, rec->SessionID + "/chat_history.jsonl");
  // Prompt indexes count from zero, so the second user turn has index 1.
  EXPECT_NE(rec->Content.find("\"prompt_index\":1"), std::string::npos);
  EXPECT_NE(rec->Content.find("use <b> & </user_query> here"), std::string::npos);

  // Four names that do not fit: a folder that is no session ID, another file name, an extra folder
  // level, and no folder at all.
  for (std::string bad : {std::string("x/chat_history.jsonl"), std::string(kLaunchedID) + "/other.jsonl", "a/" + std::string(kLaunchedID) + "/chat_history.jsonl",
                          std::string("chat_history.jsonl")}) {
    auto r = prov.NativeSessionPath(env.project().string(), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().Text().find("invalid Grok reconstructed filename"), std::string::npos);
  }
  auto path = prov.NativeSessionPath(env.project().string(), rec->Filename);
  ASSERT_TRUE(path.ok()) << path.error().Text();
  fs::path sdir = fs::path(*path).parent_path();
  struct stat st;
  // Asking for the path has already created the session folder and its summary, both open to the
  // owner alone.
  ASSERT_EQ(::stat((sdir / "summary.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string summary = testing::ReadFile(sdir / "summary.json");
  EXPECT_NE(summary.find("\"session_summary\": \"Resumed session\""), std::string::npos) << summary;
  // A second call keeps the summary written by the first.
  testing::WriteFile(sdir / "summary.json", summary + " ");
  // The added space marks the file, so a rewrite by the second call would show.
  ASSERT_TRUE(prov.NativeSessionPath(env.project().string(), rec->Filename).ok());
  EXPECT_EQ(testing::ReadFile(sdir / "summary.json"), summary + " ");

  testing::WriteFile(*path, rec->Content);
  auto back = prov.GetAgentChatSession(env.project().string(), rec->SessionID, false);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // The call can succeed without finding a session, so the pointer is checked before it is used.
  ASSERT_TRUE(*back);
  auto turns = kit::FlattenSessionData((*back)->SessionData.get(), "");
  auto orig = kit::FlattenSessionData(&data, "");
  // A fatal check, because the loop below indexes both lists by the same counter.
  ASSERT_EQ(turns.size(), orig.size());
  for (size_t i = 0; i < turns.size(); ++i) {
    EXPECT_EQ(turns[i].Role, orig[i].Role);
    EXPECT_EQ(turns[i].Text, orig[i].Text);
  }
}

// A resume killed while writing the summary (here by the file-size limit,
// part-way through it) leaves no partial summary.json: the next resume
// writes a whole one and Grok's session reads back.
TEST(GrokReconstructTest, KilledSummaryWriteLeavesNoPartialSummary) {
  TestEnv env;
  Provider prov;
  const spi::schema::SessionData data = testing::Conversation("src-1", env.project().string(), {{"user", "hi"}, {"agent", "ok"}});
  // Rebuilt before the fork, so that parent and child work on the same session ID and folder.
  auto rec = prov.ReconstructSession(data, {env.project().string(), ""});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writing a file past 64 bytes raises SIGXFSZ, whose default action kills the process, here in
    // the middle of the summary.
    struct rlimit lim {64, 64};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    (void)prov.NativeSessionPath(env.project().string(), rec->Filename);
    // Reached when the limit did not strike. It leaves at once, without the parent's exit
    // handlers, and the signal check below then fails.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Proves that the child died from the size limit, as the rest of the test means nothing
  // otherwise.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

  // The second attempt runs in the parent, where no limit applies, on the folder the child left
  // behind.
  auto path = prov.NativeSessionPath(env.project().string(), rec->Filename);
  ASSERT_TRUE(path.ok()) << path.error().Text();
  const fs::path summary = fs::path(*path).parent_path() / "summary.json";
  auto parsed = encoding::Parse(testing::ReadFile(summary));
  // Parsing the whole file tells a complete summary from a truncated one.
  ASSERT_TRUE(parsed.ok()) << testing::ReadFile(summary);
  struct stat st;
  ASSERT_EQ(::stat(summary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  testing::WriteFile(*path, rec->Content);
  auto back = prov.GetAgentChatSession(env.project().string(), rec->SessionID, false);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_TRUE(*back);
}

}  // namespace
}  // namespace vellumark::providers::grokbuild
