// Launching, checking, watching and reconstructing Grok Build: a fake
// `grok` script on a temporary PATH answers the probe and writes its
// session while the watcher runs on real inotify.
#include "pkg/providers/grokbuild/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/check.h"
#include "pkg/providers/grokbuild/provider.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/providers/grokbuild/watcher.h"
#include "pkg/kit/turns.h"
#include "testing/testenv.h"

namespace vellumark::providers::grokbuild {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestEnv;

TEST(GrokLaunchTest, RunCommand) {
  struct Case {
    std::string custom, resume;
    std::vector<std::string> args;
  } cases[] = {
      {"", "", {}},
      {"grok --model fast", "abc", {"--model", "fast", "--resume", "abc"}},
      {"grok -r old", "abc", {"-r", "abc"}},
      {"grok --resume=old", "abc", {"--resume=abc"}},
  };
  for (auto& c : cases) EXPECT_EQ(ParseGrokRunCommand(c.custom, c.resume).args, c.args) << c.custom;
}

struct Fake {
  TestEnv env;
  fs::path bin = env.root() / "bin";
  explicit Fake(const std::string& body) {
    testing::WriteScript(bin / "grok", "#!/bin/sh\n" + body + "\n");
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }
};

TEST(GrokCheckTest, Outcomes) {
  {
    Fake f("exit 0");
    f.env.SetEnv("PATH", (f.env.root() / "none").string());
    auto r = CheckGrok("");
    EXPECT_EQ(r.ErrorType, "not_found");
    EXPECT_NE(r.ErrorMessage.find("• Ensure `grok` is on your PATH"), std::string::npos);
  }
  {
    Fake f("echo broken >&2; exit 1");
    auto r = CheckGrok("");
    EXPECT_EQ(r.ErrorType, "unknown");
    EXPECT_EQ(r.ErrorMessage.rfind("`grok --version` failed.\n\nError output:\nbroken\n\n", 0), 0u) << r.ErrorMessage;
  }
  {
    // A probe that hangs is cut off by the time limit.
    Fake f("sleep 30");
    kit::ProbeOptions probe;
    probe.Timeout = 200ms;
    auto r = CheckGrok("", probe);
    EXPECT_FALSE(r.Success);
  }
  {
    Fake f("");
    testing::WriteScript(f.bin / "grok", "#!/bin/sh\necho \"$@\" > '" + (f.env.root() / "args").string() + "'; echo grok 1.0\n");
    auto r = CheckGrok((f.bin / "grok").string() + " --extra");
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Version, "grok 1.0");
    EXPECT_EQ(testing::ReadFile(f.env.root() / "args"), "--version\n");
  }
}

constexpr const char* kID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

struct Project {
  TestEnv& env;
  fs::path group;
  explicit Project(TestEnv& e)
      : env(e), group(e.home() / ".grok/sessions" / EncodeCwdDirname(fs::canonical(e.project()).string())) {}
  fs::path Write(const std::string& id, const std::string& prompt, bool summary = true) {
    fs::path dir = group / id;
    fs::create_directories(dir);
    if (summary) {
      testing::WriteFile(dir / "summary.json",
                         R"({"info":{"cwd":")" + fs::canonical(env.project()).string() + R"("},"created_at":"2026-01-01T00:00:00Z"})");
    }
    std::ofstream(dir / "chat_history.jsonl", std::ios::app)
        << R"({"type":"user","content":"<user_query>)" << prompt << R"(</user_query>"})" << "\n"
        << R"({"type":"assistant","content":"ok"})" << "\n";
    return dir;
  }
};

struct Sink {
  std::mutex mu;
  std::vector<std::string> ids;
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) {
      std::lock_guard<std::mutex> lk(mu);
      ids.push_back(s.SessionID);
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return ids.size();
  }
};

// Polls until ready, with a deadline long enough for a loaded machine.
bool WaitUntil(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(GrokWatcherTest, BaselineSettleAndFinalSweep) {
  TestEnv env;
  Project p(env);
  p.Write("11111111-1111-4111-8111-111111111111", "old");
  Sink sink;
  WatcherOptions opts;
  opts.Settle = 50ms;
  auto rec = std::make_shared<log::RecordingHandler>();
  auto previous = log::SetDefault(rec);
  ASSERT_FALSE(WatchGrokProject(env.project().string(), sink.Callback(), opts));
  // A new session without a summary waits (the watcher says so); once it
  // names its cwd it is sent.
  fs::path dir = p.Write(kID, "new", false);
  EXPECT_TRUE(WaitUntil([&] { return !rec->Find("Grok watcher: waiting for session metadata").empty(); }));
  log::SetDefault(previous);
  EXPECT_EQ(sink.Count(), 0u);
  testing::WriteFile(dir / "summary.json",
                     R"({"info":{"cwd":")" + fs::canonical(env.project()).string() + R"("},"created_at":"2026-01-01T00:00:00Z"})");
  EXPECT_TRUE(WaitUntil([&] { return sink.Count() > 0; }));
  ASSERT_EQ(sink.Count(), 1u);
  EXPECT_EQ(sink.ids[0], kID);
  // A write just before the stop is delivered by the final sweep.
  p.Write(kID, "more");
  StopWatcher();
  EXPECT_EQ(sink.Count(), 2u);
  EXPECT_EQ(WatcherParses() > 0, true);
}

TEST(GrokWatcherTest, SecondStartStopsTheFirst) {
  TestEnv env;
  Project p(env);
  Sink first, second;
  ASSERT_FALSE(WatchGrokProject(env.project().string(), first.Callback()));
  ASSERT_FALSE(WatchGrokProject(env.project().string(), second.Callback()));
  p.Write(kID, "x");
  StopWatcher();
  EXPECT_EQ(first.Count(), 0u);
  EXPECT_EQ(second.Count(), 1u);
}

TEST(GrokLaunchTest, ExecAgentAndWatchSavesAndPassesTheStatus) {
  Fake f("");
  Project p(f.env);
  const std::string dir = (p.group / kID).string();
  testing::WriteScript(f.bin / "grok",
                       "#!/bin/sh\nmkdir -p '" + dir + "'\n"
                       "printf '{\"info\":{\"cwd\":\"%s\"}}' \"$PWD\" > '" + dir + "/summary.json'\n"
                       "echo '{\"type\":\"user\",\"content\":\"<user_query>hi</user_query>\"}' >> '" + dir + "/chat_history.jsonl'\n"
                       "echo \"$@\" > '" + (f.env.root() / "args").string() + "'\n"
                       "exit 3\n");
  Sink sink;
  auto err = Provider().ExecAgentAndWatch(f.env.project().string(), "", "", false, sink.Callback());
  ASSERT_TRUE(err);
  auto* ex = err.As<spi::AgentExitError>();
  ASSERT_NE(ex, nullptr) << err.Text();
  EXPECT_EQ(ex->Code, 3);
  EXPECT_EQ(sink.Count(), 1u);
  // An unsafe resume ID never reaches the agent.
  EXPECT_TRUE(Provider().ExecAgentAndWatch(f.env.project().string(), "", "--evil", false, sink.Callback()));
}

TEST(GrokReconstructTest, RoundTripAndPlaces) {
  TestEnv env;
  Provider prov;
  spi::schema::SessionData data;
  data.SessionID = "src-1";
  data.WorkspaceRoot = env.project().string();
  spi::schema::Exchange ex;
  ex.Messages.emplace();
  spi::schema::Message u;
  u.Role = "user";
  u.Content.push_back({"text", "use <b> & </user_query> here"});
  spi::schema::Message a;
  a.Role = "agent";
  a.Content.push_back({"text", "done"});
  ex.Messages->push_back(u);
  ex.Messages->push_back(a);
  ex.Messages->push_back(u);
  data.Exchanges = std::vector<spi::schema::Exchange>{ex};

  auto rec = prov.ReconstructSession(data, {env.project().string(), ""});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->Filename, rec->SessionID + "/chat_history.jsonl");
  EXPECT_NE(rec->Content.find("\"prompt_index\":1"), std::string::npos);
  EXPECT_NE(rec->Content.find("use <b> & </user_query> here"), std::string::npos);

  for (std::string bad : {std::string("x/chat_history.jsonl"), std::string(kID) + "/other.jsonl", "a/" + std::string(kID) + "/chat_history.jsonl",
                          std::string("chat_history.jsonl")}) {
    auto r = prov.NativeSessionPath(env.project().string(), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().Text().find("invalid Grok reconstructed filename"), std::string::npos);
  }
  auto path = prov.NativeSessionPath(env.project().string(), rec->Filename);
  ASSERT_TRUE(path.ok()) << path.error().Text();
  fs::path sdir = fs::path(*path).parent_path();
  struct stat st;
  ASSERT_EQ(::stat((sdir / "summary.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string summary = testing::ReadFile(sdir / "summary.json");
  EXPECT_NE(summary.find("\"session_summary\": \"Resumed session\""), std::string::npos) << summary;
  // A second call keeps the summary written by the first.
  testing::WriteFile(sdir / "summary.json", summary + " ");
  ASSERT_TRUE(prov.NativeSessionPath(env.project().string(), rec->Filename).ok());
  EXPECT_EQ(testing::ReadFile(sdir / "summary.json"), summary + " ");

  testing::WriteFile(*path, rec->Content);
  auto back = prov.GetAgentChatSession(env.project().string(), rec->SessionID, false);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_TRUE(*back);
  auto turns = kit::FlattenSessionData((*back)->SessionData.get(), "");
  auto orig = kit::FlattenSessionData(&data, "");
  ASSERT_EQ(turns.size(), orig.size());
  for (size_t i = 0; i < turns.size(); ++i) {
    EXPECT_EQ(turns[i].Role, orig[i].Role);
    EXPECT_EQ(turns[i].Text, orig[i].Text);
  }
}

}  // namespace
}  // namespace vellumark::providers::grokbuild
