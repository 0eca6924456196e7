// Pi's reconstruction for resume. Its
// launch and check are rows of the terminal-agent kit's table
// (src/main/kit_launch_test.cpp).
#include <gtest/gtest.h>

#include "pkg/encoding/text.h"
#include "pkg/providers/piagent/transcript.h"
#include "pkg/providers/piagent/provider.h"
#include "pkg/providers/piagent/store.h"
#include "pkg/providers/piagent/watcher.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::piagent {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// Reconstructs a four-turn conversation with a note, reads the result back with ReadEntries, and
// then checks which file names the store accepts.
TEST(PiReconstructTest, FileNameContentAndPath) {
  TestEnv env;
  const std::string prompt = "make <b>bold</b> & go";
  // The same prompt and answer appear twice on purpose: the entry count below would be short if
  // equal turns were merged.
  const spi::schema::SessionData d = testing::Conversation(
      "src-1", "/recorded/root", {{"user", prompt}, {"agent", "done"}, {"user", prompt}, {"agent", "done"}});

  Provider p;
  auto rec = p.ReconstructSession(d, {"", "Moved here."});
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_TRUE(IsPiNativeFilename(rec->Filename)) << rec->Filename;
  // Drops the 6 characters of ".jsonl". The rest must be free of colons and dots, so the time in
  // the name cannot be a plain RFC 3339 string.
  std::string stem = rec->Filename.substr(0, rec->Filename.size() - 6);
  EXPECT_EQ(stem.find_first_of(":."), std::string::npos);
  // The last 43 characters are the underscore, a 36-character UUID and the 6 of ".jsonl", which
  // ties the file name to the session ID.
  EXPECT_EQ(rec->Filename.substr(rec->Filename.size() - 43), "_" + rec->SessionID + ".jsonl");
  EXPECT_NE(rec->Content.find("make <b>bold</b> & go"), std::string::npos);
  // Angle brackets and ampersands must be written as they are, not as Unicode escapes, so the
  // prompt reads the same in the raw file.
  EXPECT_EQ(rec->Content.find("\\u003c"), std::string::npos);
  std::string first_line = rec->Content.substr(0, rec->Content.find('\n'));
  // No project was given for this reconstruction, so the recorded root is used as the working
  // directory. The header keys are expected in alphabetical order.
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
  // Each entry names the one before it as parent and the first has none. A broken link would cut
  // the active branch short and lose the earlier turns on resume.
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(*snap->entries[i].parentId, snap->entries[i - 1].id);
  EXPECT_EQ(LeafPathEntries(snap->entries).size(), 5u);
  const std::string& t0 = snap->header->timestamp;
  const std::string& t1 = snap->entries[0].timestamp;
  // The length of a UTC time with milliseconds, such as 2026-05-26T16:18:32.363Z.
  EXPECT_EQ(t0.size(), 24u);
  encoding::SysTime at0, at1;
  ASSERT_TRUE(encoding::ParseRFC3339(t0, at0)) << t0;
  ASSERT_TRUE(encoding::ParseRFC3339(t1, at1)) << t1;
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(at1 - at0).count(), 1);  // the note, one second later

  // Only a plain "<time>_<uuid>.jsonl" name goes into the store.
  auto ok = p.NativeSessionPath(env.project().string(), rec->Filename);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (env.home() / ".pi/agent/sessions" / EncodeCwd(fs::canonical(env.project()).string()) / rec->Filename)
                     .string());
  // In turn: a step to the parent directory, a subdirectory, a missing time part, a wrong
  // extension, and a name whose last part is not a UUID.
  for (std::string bad : {"../x_" + rec->SessionID + ".jsonl", "a/b_" + rec->SessionID + ".jsonl",
                          rec->SessionID + ".jsonl", "x_" + rec->SessionID + ".json", std::string("-x_notauuid.jsonl")}) {
    EXPECT_FALSE(p.NativeSessionPath(env.project().string(), bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vellumark::providers::piagent
