// Launching and checking Pi, and reconstruction for resume: a fake `pi`
// script on a temporary PATH answers the version probe and writes its
// session file while the watcher runs.
#include "pkg/providers/piagent/launch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/providers/piagent/check.h"
#include "pkg/providers/piagent/transcript.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/providers/piagent/watcher.h"
#include "pkg/kit/launch.h"
#include "testing/testenv.h"

namespace vellumark::providers::piagent {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

std::vector<std::string> Words(std::initializer_list<const char*> w) { return {w.begin(), w.end()}; }

TEST(PiLaunchTest, RunCommand) {
  TestEnv env;
  struct Case {
    std::string custom, resume, program;
    std::vector<std::string> args;
  } cases[] = {
      {"", "", "pi", {}},
      {"  ", " abc ", "pi", Words({"--session-id", "abc"})},
      {"'/opt/my pi' --model x", "abc", "/opt/my pi", Words({"--model", "x", "--session-id", "abc"})},
      {"pi --session-id=old", "new", "pi", Words({"--session-id=new"})},
      {"pi --session-id --model m", "new", "pi", Words({"--session-id", "new", "--model", "m"})},
      {"pi -- extra", "id", "pi", Words({"--session-id", "id", "--", "extra"})},
      {"~/bin/pi", "", (env.home() / "bin/pi").string(), {}},
  };
  for (auto& c : cases) {
    PiCommand pc = ParsePiRunCommand(c.custom, c.resume);
    EXPECT_EQ(pc.program, c.program) << c.custom;
    EXPECT_EQ(pc.args, c.args) << c.custom;
  }
}

struct Fake {
  TestEnv env;
  fs::path bin = env.root() / "bin";
  explicit Fake(const std::string& body) {
    testing::WriteScript(bin / "pi", "#!/bin/sh\n" + body + "\n");
    env.SetEnv("PATH", bin.string() + ":/usr/bin:/bin");
  }
};

TEST(PiCheckTest, Outcomes) {
  {
    Fake f("exit 0");
    f.env.SetEnv("PATH", (f.env.root() / "empty").string());
    auto r = CheckPi("");
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ErrorType, "not_found");
    EXPECT_NE(r.ErrorMessage.find("• Re-run `vellumark check pi` after installation.\n"), std::string::npos);
    r = CheckPi("~/bin/pi");
    EXPECT_EQ(r.ErrorType, "not_found");
    EXPECT_NE(r.ErrorMessage.find("• Provided command: ~/bin/pi\n"), std::string::npos) << r.ErrorMessage;
  }
  {
    Fake f("echo oops >&2; exit 1");
    auto r = CheckPi("");
    EXPECT_EQ(r.ErrorType, "unknown");
    EXPECT_EQ(r.Location, (f.bin / "pi").string());
    EXPECT_EQ(r.ErrorMessage, "`pi --version` failed.\n\nError output:\noops\n\nRun `pi --version` manually to diagnose, then retry.");
  }
  {
    Fake f("echo \"$@\" > \"$(dirname \"$0\")/args\"; exit 0");
    auto r = CheckPi("'" + (f.bin / "pi").string() + "' --profile x");
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Version, "unknown");
    EXPECT_EQ(testing::ReadFile(f.bin / "args"), "--profile x --version\n");
  }
  {
    Fake f("echo 0.9.1 >&2");
    EXPECT_EQ(CheckPi("").Version, "0.9.1");
  }
  {
    // A probe that never answers is ended by the time limit.
    Fake f("exec sleep 30");
    kit::ProbeOptions quick;
    quick.Timeout = std::chrono::milliseconds(200);
    auto start = std::chrono::steady_clock::now();
    auto r = CheckPi("", quick);
    EXPECT_FALSE(r.Success);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

struct Deliveries {
  std::mutex mu;
  std::vector<spi::AgentChatSession> got;
  spi::SessionCallback cb() {
    return [this](const spi::AgentChatSession& s) {
      std::lock_guard<std::mutex> lk(mu);
      got.push_back(s);
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return got.size();
  }
};

TEST(PiLaunchTest, ExecAgentAndWatchDeliversTheLastWritesAndPassesTheExitStatus) {
  Fake f("");
  std::string cwd = fs::canonical(f.env.project()).string();
  fs::path store = f.env.root() / "store";
  f.env.SetEnv("PI_CODING_AGENT_DIR", "rel-agent");  // relative: reaches the agent absolute
  fs::path dir = f.env.project() / "rel-agent/sessions" / EncodeCwd(cwd);
  std::string header = R"({"type":"session","version":3,"id":"live-1","timestamp":"t","cwd":")" + cwd + "\"}";
  std::string entry = R"({"type":"message","id":"a","parentId":null,"timestamp":"t","message":{"role":"user","content":"hello"}})";
  testing::WriteScript(f.bin / "pi", "#!/bin/sh\n"
                                     "echo \"$PI_CODING_AGENT_DIR\" > '" + (f.env.root() / "env").string() + "'\n"
                                     "echo \"$@\" > '" + (f.env.root() / "args").string() + "'\n"
                                     "mkdir -p '" + dir.string() + "'\n"
                                     "printf '%s\\n' '" + header + "' '" + entry + "' > '" + (dir / "s.jsonl").string() + "'\n"
                                     "exit 3\n");
  // Relative store variables resolve against the directory vellumark runs in.
  fs::path was = fs::current_path();
  fs::current_path(f.env.project());
  struct Back {
    fs::path p;
    ~Back() { fs::current_path(p); }
  } back{was};
  Deliveries d;
  core::Error err = Provider().ExecAgentAndWatch(f.env.project().string(), "", " live-1 ", false, d.cb());
  ASSERT_TRUE(err);
  auto* exit = err.As<spi::AgentExitError>();
  ASSERT_NE(exit, nullptr) << err.Text();
  EXPECT_EQ(exit->Code, 3);
  EXPECT_EQ(err.Text(), "Pi exited with status 3");
  ASSERT_GE(d.size(), 1u);
  EXPECT_EQ(d.got.back().SessionID, "live-1");
  EXPECT_EQ(testing::ReadFile(f.env.root() / "env"), (f.env.project() / "rel-agent").string() + "\n");
  EXPECT_EQ(testing::ReadFile(f.env.root() / "args"), "--session-id live-1\n");

  // A blank resume ID starts nothing.
  fs::remove(f.env.root() / "args");
  err = Provider().ExecAgentAndWatch(f.env.project().string(), "", "   ", false, d.cb());
  EXPECT_EQ(err.Text(), "pi: resume session id is empty after trimming whitespace");
  EXPECT_FALSE(fs::exists(f.env.root() / "args"));
}

TEST(PiLaunchTest, OneWatcherPerProcess) {
  TestEnv env;
  auto first = StartProjectWatcher(env.project().string());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  Deliveries d;
  core::Error err = Provider().ExecAgentAndWatch(env.project().string(), "", "", false, d.cb());
  EXPECT_EQ(err.Text(), "pi: failed to start session watcher: pi: a session watcher is already running");
  StopWatcher(*first);
  auto again = StartProjectWatcher(env.project().string());
  ASSERT_TRUE(again.ok());
  StopWatcher(*again);
}

TEST(PiReconstructTest, FileNameContentAndPath) {
  TestEnv env;
  spi::schema::SessionData d;
  d.SessionID = "src-1";
  d.WorkspaceRoot = "/recorded/root";
  spi::schema::Exchange ex;
  ex.Messages.emplace();
  spi::schema::Message u;
  u.Role = "user";
  u.Content.push_back({"text", "make <b>bold</b> & go"});
  spi::schema::Message a;
  a.Role = "agent";
  a.Content.push_back({"text", "done"});
  ex.Messages->push_back(u);
  ex.Messages->push_back(a);
  ex.Messages->push_back(u);
  ex.Messages->push_back(a);
  d.Exchanges = std::vector<spi::schema::Exchange>{ex};

  Provider p;
  auto rec = p.ReconstructSession(d, {"", "Moved here."});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_TRUE(IsPiNativeFilename(rec->Filename)) << rec->Filename;
  std::string stem = rec->Filename.substr(0, rec->Filename.size() - 6);
  EXPECT_EQ(stem.find_first_of(":."), std::string::npos);
  EXPECT_EQ(rec->Filename.substr(rec->Filename.size() - 43), "_" + rec->SessionID + ".jsonl");
  EXPECT_NE(rec->Content.find("make <b>bold</b> & go"), std::string::npos);
  EXPECT_EQ(rec->Content.find("\\u003c"), std::string::npos);
  std::string first_line = rec->Content.substr(0, rec->Content.find('\n'));
  EXPECT_EQ(first_line.rfind(R"({"cwd":"/recorded/root","id":")", 0), 0u) << first_line;
  EXPECT_NE(first_line.find(R"("type":"session","vellumarkSourceSessionId":"src-1","version":3})"), std::string::npos);

  fs::path file = env.root() / rec->Filename;
  testing::WriteFile(file, rec->Content);
  auto snap = ReadEntries(file.string());
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->header->version, 3);
  ASSERT_EQ(snap->entries.size(), 5u);  // the note, then four turns
  EXPECT_EQ(snap->entries[0].message.GetString("role"), "assistant");
  EXPECT_FALSE(snap->entries[0].parentId);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(*snap->entries[i].parentId, snap->entries[i - 1].id);
  EXPECT_EQ(LeafPathEntries(snap->entries).size(), 5u);
  const std::string& t0 = snap->header->timestamp;
  const std::string& t1 = snap->entries[0].timestamp;
  EXPECT_EQ(t0.size(), 24u);
  EXPECT_EQ(t1.substr(0, 17), t0.substr(0, 17));  // one second later (same minute unless at :59)

  // Only a plain "<time>_<uuid>.jsonl" name goes into the store.
  auto ok = p.NativeSessionPath(env.project().string(), rec->Filename);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (env.home() / ".pi/agent/sessions" / EncodeCwd(fs::canonical(env.project()).string()) / rec->Filename)
                     .string());
  for (std::string bad : {"../x_" + rec->SessionID + ".jsonl", "a/b_" + rec->SessionID + ".jsonl",
                          rec->SessionID + ".jsonl", "x_" + rec->SessionID + ".json", std::string("-x_notauuid.jsonl")}) {
    EXPECT_FALSE(p.NativeSessionPath(env.project().string(), bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vellumark::providers::piagent
