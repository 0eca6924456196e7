// The store and the record reader: locating the store, listing sessions,
// reading logs with bad lines, headers, user-input classes and summaries.
#include "pkg/providers/copilotcli/store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "pkg/providers/copilotcli/testutil_test.h"
#include "testing/testenv.h"

namespace vellumark::providers::copilotcli {
namespace {

using namespace testutil;
using testing::TestEnv;

// Covers an unset variable, one of blanks only, an absolute path with blanks around it and a
// relative path, which is resolved against the working directory.
TEST(CopilotStoreTest, HomeAndRoot) {
  TestEnv env;
  fs::path cwd = fs::current_path();
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, (env.home() / ".copilot").string()},
      {"  \t", (env.home() / ".copilot").string()},
      {" /abs/home ", "/abs/home"},
      {"rel/home", (cwd / "rel/home").string()},
  };
  for (const auto& c : cases) {
    // An empty optional stands for an unset variable, which must give the same home as a value of
    // blanks.
    env.SetEnv("COPILOT_HOME", c.value);
    auto home = CopilotHome();
    ASSERT_TRUE(home.ok());
    EXPECT_EQ(*home, c.want) << c.value.value_or("<unset>");
    EXPECT_EQ(*SessionsRoot(), c.want + "/session-state");
  }
}

TEST(CopilotStoreTest, ValidSessionIDs) {
  // The bad ids are empty, lead out of a single directory level or contain a separator of either
  // kind.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/"}) EXPECT_FALSE(IsValidSessionID(bad)) << bad;
  // Dots are refused only as the exact names "." and "..", so "..." and "a.b" remain valid.
  for (const char* good : {"96ef38f0-9d09-45c3-8124-6448c36090ed", "x", "...", "a.b"}) {
    EXPECT_TRUE(IsValidSessionID(good)) << good;
  }
}

TEST(CopilotStoreTest, ListingSkipsWhatIsNotASession) {
  TestEnv env;
  // No store yet: nothing, no error.
  auto none = ListSessionFiles();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Capturing starts before the store is filled, so the check for skip messages below covers the
  // whole listing.
  LogCapture logs;
  fs::path old_log = PutSession(env, "old", Start("old", "/p"));
  fs::path new_log = PutSession(env, "new", Start("new", "/p"));
  auto past = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Both logs were just written and could carry nearly equal times. Moving one back two hours
  // makes the newest-first order certain.
  fs::last_write_time(old_log, past);
  testing::WriteFile(StoreRoot(env) / "a-file", "{}");                     // a file named like a session
  fs::create_directories(StoreRoot(env) / "no-log");                        // a directory without a log
  fs::create_directories(StoreRoot(env) / "log-is-dir" / "events.jsonl");   // a log that is a directory
  auto files = ListSessionFiles();
  ASSERT_TRUE(files.ok()) << files.error().Text();
  // Of the five entries in the store two remain. The plain file is dropped for not being a
  // directory, and the other two because they hold no regular log.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].SessionID, "new");
  EXPECT_EQ((*files)[0].Path, new_log.string());
  EXPECT_EQ((*files)[1].SessionID, "old");
  EXPECT_EQ((*files)[1].Size, static_cast<int64_t>(fs::file_size(old_log)));
  // A directory without a log is an ordinary case and must not be reported as unreadable.
  EXPECT_TRUE(logs.Find("Skipping unreadable Copilot CLI session").empty());

  // A store root that is a file.
  fs::remove_all(StoreRoot(env));
  // Now stat on the root succeeds, so the refusal comes from the directory check and not from a
  // system error.
  testing::WriteFile(StoreRoot(env), "not a directory");
  auto bad = ListSessionFiles();
  ASSERT_FALSE(bad.ok());
  const std::string root = StoreRoot(env).string();
  EXPECT_EQ(bad.error().Text(),
            "failed to list Copilot CLI sessions in " + root + ": " + root + " is not a directory");
}

TEST(CopilotReaderTest, BadLinesAreSkippedWithTheirLineNumbers) {
  TestEnv env;
  LogCapture logs;
  // Corrupted, blank and oversized lines before session.start; line numbers
  // count every physical line.
  std::string oversized(kMaxLineBytes, 'x');  // one byte over with its newline
  // The lines are: 1 broken JSON, 2 blanks, 3 oversized, 4 session.start, 5 the prompt, 6 an
  // array, 7 the assistant message. The numbers expected in the log records below depend on this
  // order.
  std::string content = "{not json\n" "   \n" + oversized + "\n" + Start("s1", "/proj") +
                        Prompt("u1", "2026-01-01T00:00:01Z", "hello") + "[1,2]\n" +
                        Event("assistant.message", "a1", "t", "{\"content\":\"hi\"}");
  fs::path path = PutSession(env, "s1", content);
  std::vector<std::string> kinds;
  auto err = ReadEvents(path, false, [&](std::string_view kind, std::string_view, std::string_view,
                                          encoding::Value&, std::string_view line) {
    kinds.emplace_back(kind);
    // The visitor gets the line with its newline still attached.
    EXPECT_EQ(line.back(), '\n');
    return true;
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(kinds, (std::vector<std::string>{"session.start", "user.message", "assistant.message"}));
  auto corrupted = logs.Find("Skipping corrupted JSONL line");
  ASSERT_EQ(corrupted.size(), 2u);
  EXPECT_EQ(LogCapture::Attr(corrupted[0], "line"), "1");
  EXPECT_EQ(LogCapture::Attr(corrupted[1], "line"), "6");
  EXPECT_EQ(corrupted[0].level, log::Level::Warn);
  auto oversize = logs.Find("Skipping oversized Copilot CLI record");
  ASSERT_EQ(oversize.size(), 1u);
  EXPECT_EQ(LogCapture::Attr(oversize[0], "line"), "3");

  // The header need not be on the first physical line: bad lines before it are skipped here too.
  auto header = ReadSessionHeader(path.string(), false);
  ASSERT_TRUE(header.ok()) << header.error().Text();
  EXPECT_EQ(header->SessionID, "s1");
  EXPECT_EQ(header->Cwd, "/proj");
  EXPECT_EQ(header->CopilotVersion, "1.0.34");
  EXPECT_EQ(header->StartTime, "2026-04-23T17:08:08.893Z");
}

// Each line as the reader takes it: envelope keys by case (an exact key
// wins, else the later folded one), payloads cut to what each kind reads
// with numbers by value, refusals worded by the parser, a lone escaped
// surrogate read as U+FFFD, and invalid UTF-8 read by the generic parser,
// numbers kept as written.
TEST(CopilotReaderTest, EnvelopesAsRead) {
  TestEnv env;
  LogCapture logs;
  // The nesting limit lies between these two: 1000 arrays inside a payload are read, 1100 are
  // refused.
  const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
  const std::string too_deep = std::string(1100, '[') + std::string(1100, ']');
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"type":"assistant.message","id":"a","timestamp":"t","data":{"content":"hi <&>","outputTokens":12345678901234567,)"
       R"("telemetry":{"x":1},"toolRequests":[{"arguments":{"f":1.50,"e":1e3,"u":18446744073709551615}}]}})",
       R"(assistant.message|a|t|{"content":"hi <&>","outputTokens":12345678901234567,"toolRequests":[{"arguments":{"f":1.5,"e":1000,"u":18446744073709551615}}]})"},
      {R"({"TYPE":"user.message","type":"session.start","Type":"x","ID":"i","time\u017ftamp":"ts","Data":{"SessionID":"s","other":1}})",
       R"(session.start|i|ts|{"SessionID":"s"})"},
      {R"({"Type":"a","TYPE":"user.message","Data":{"content":"c","source":"user","extra":[1]},"DATA":{"content":"later"}})",
       R"(user.message|||{"content":"later"})"},
      {R"({"type":"user.message","data":{"content":"c","source":"user","extra":[1]},"DATA":{"content":"not this"}})",
       R"(user.message|||{"content":"c","source":"user"})"},
      {R"({"type":"tool.execution_complete","data":{"toolCallId":"c","Result":{"content":"out","detailedContent":"big"},"success":true,"extra":1}})",
       R"(tool.execution_complete|||{"toolCallId":"c","Result":{"content":"out"},"success":true})"},
      {R"({"type":"tool.execution_complete","data":{"result":"text","error":{"code":-0}}})",
       R"(tool.execution_complete|||{"result":"text","error":{"code":0}})"},
      {R"({"type":"user.message","data":[1,2.5,null]})", R"(user.message|||[1,2.5,null])"},
      {R"({"type":"system.notification","data":{"kept":-1.25}})", R"(system.notification|||{"kept":-1.25})"},
      {R"({"type":"hook.start","data":{"dropped":1}})", "hook.start|||null"},
      {R"({"type":null,"id":"i","timestamp":null})", "|i||null"},
      {R"({"type":"user.message","data":{"content":)" + deep_ok + "}}", "user.message|||{\"content\":" + deep_ok + "}"},
      {"\xef\xbb\xbf{\"type\":\"bom\"}",
       "error: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc."},
      {"{\"type\":\"crlf\"}\r", "crlf|||null"},
      {"{\"type\":\"assistant.message\",\"data\":{\"content\":\"caf\xff\",\"outputTokens\":12345678901234567,\"telemetry\":1}}",
       "assistant.message|||{\"content\":\"caf\xef\xbf\xbd\",\"outputTokens\":12345678901234568,\"telemetry\":1}"},
      {R"({"type":5})", "error: json: cannot unmarshal number into field type of type string"},
      {R"({"type":"x","id":{"a":1}})", "error: json: cannot unmarshal object into field id of type string"},
      {R"({"type":"x","timestamp":[]})", "error: json: cannot unmarshal array into field timestamp of type string"},
      {R"([1,2])", "error: json: cannot unmarshal array into record"},
      {R"(null)", "error: json: cannot unmarshal null into record"},
      {R"("s")", "error: json: cannot unmarshal string into record"},
      {R"({"type":"x"} x)",
       "error: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc."},
      {R"({"type":"user.message","data":{"content":"cut \ud83d","n":1.5}})", "user.message|||{\"content\":\"cut \xef\xbf\xbd\"}"},
      {R"({"type":"user.message","data":{"content":"bad \x escape"}})", "error: Problem while parsing a string"},
      {R"({"type":"x","data":)" + too_deep + "}",
       "error: The JSON document was too deep (too many nested objects and arrays)"},
      {"{\"type\":\"x\xff\",\"data\":5}", "x\xef\xbf\xbd|||5"},
      {"{\"type\":7,\"data\":\"\xff\"}", "error: json: cannot unmarshal number into field type of type string"},
      // Numbers beyond 64 bits are read by the generic parser; a malformed
      // number stays refused.
      {R"({"type":"assistant.message","id":"b","data":{"content":"big","outputTokens":1e999,"n":[-1234567890123456789012345]}})",
       R"(assistant.message|b||{"content":"big","outputTokens":null,"n":[-1.2345678901234568e+24]})"},
      {R"({"type":"user.message","data":{"content":"cut \ud83d","n":1e999}})", "user.message|||{\"content\":\"cut \xef\xbf\xbd\"}"},
      {R"({"type":"user.message","data":{"content":"c","n":01}})", "error: Problem while parsing a number"},
  };
  std::string content;
  // One case per line, so the case at index i is line i + 1 of the log. A case containing a
  // newline would shift the ones after it.
  for (const auto& c : cases) content += c.line + "\n";
  fs::path path = PutSession(env, "envelopes", content);
  // By line: what was read (the visitor sees the line's text), or why not.
  std::map<std::string, std::string> got;
  encoding::EncodeOptions o;
  // With HTML escaping on, the "<&>" of the first case would not come back as written.
  o.escape_html = false;
  ASSERT_FALSE(ReadEvents(
      path, false,
      [&](std::string_view kind, std::string_view id, std::string_view ts, encoding::Value& data, std::string_view l) {
        // The key drops the final newline and nothing else, so the case ending in a carriage
        // return still matches its own text.
        got[std::string(l.substr(0, l.size() - 1))] =
            std::string(kind) + "|" + std::string(id) + "|" + std::string(ts) + "|" + encoding::Encode(data, o);
        return true;
      },
      1u << 20, [](std::string_view kind) { return kind != "hook.start"; }));
  // Refused lines never reach the visitor, so their outcome is taken from the log. Line numbers
  // start at 1 and indexes at 0, hence the subtraction.
  for (const auto& r : logs.Find("Skipping corrupted JSONL line")) {
    got[cases[std::stoul(LogCapture::Attr(r, "line")) - 1].line] = "error: " + LogCapture::Attr(r, "error");
  }
  // A line that was neither visited nor logged yields an empty string here, which equals no
  // expected value, so a silent loss fails the test.
  for (const auto& c : cases) EXPECT_EQ(got[c.line], c.want) << c.line.substr(0, 60);
}

TEST(CopilotReaderTest, RecordAtTheLimitIsRead) {
  TestEnv env;
  // {"type":"x","data":{"t":"<pad>"},"id":"i","timestamp":"t"} + "\n" = limit
  const std::string head = "{\"type\":\"x\",\"data\":{\"t\":\"";
  const std::string tail = "\"},\"id\":\"i\",\"timestamp\":\"t\"}";
  // The padding is the limit less the head, the tail and one byte for the newline, which counts
  // towards the length. The limit is therefore inclusive: exactly kMaxLineBytes is read, one byte
  // more is skipped.
  std::string line = head + std::string(kMaxLineBytes - head.size() - tail.size() - 1, 'a') + tail + "\n";
  ASSERT_EQ(line.size(), kMaxLineBytes);
  fs::path path = PutSession(env, "big", line + Start("big", "/p"));
  int seen = 0;
  size_t first_size = 0;
  ASSERT_FALSE(ReadEvents(path, false, [&](std::string_view, std::string_view, std::string_view, encoding::Value&,
                                           std::string_view l) {
    // The increment after the comparison makes this true for the first record alone.
    if (seen++ == 0) first_size = l.size();
    return true;
  }));
  // The record after the largest possible one must arrive as well, so the reader has to find the
  // next line start correctly.
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(first_size, kMaxLineBytes);
}

TEST(CopilotReaderTest, InvalidUTF8BecomesReplacementCharacters) {
  TestEnv env;
  // The byte C3 opens a two-byte sequence, but a blank follows it. The lone byte becomes U+FFFD
  // (EF BF BD) and the blank survives.
  fs::path path = PutSession(env, "u", Start("u", "/p") + Prompt("u1", "t", "caf\xC3 ok"));
  std::string content;
  ASSERT_FALSE(ReadEvents(path, false, [&](std::string_view kind, auto, auto, encoding::Value& data, auto) {
    if (kind == "user.message") content = data.GetString("content");
    return true;
  }));
  EXPECT_EQ(content, "caf\xEF\xBF\xBD ok");
}

TEST(CopilotReaderTest, UnfinishedLastLine) {
  TestEnv env;
  // A broken last line is quiet, at Debug, only if it lacks its newline and the caller tolerates
  // that, since such a line may still be being written. With a newline the line is complete, so
  // the third case warns despite the tolerance.
  struct Case {
    std::string tail;
    bool tolerate;
    log::Level level;
  } cases[] = {
      {"{\"type\":\"user.mess", true, log::Level::Debug},
      {"{\"type\":\"user.mess", false, log::Level::Warn},
      {"{\"type\":\"user.mess\n", true, log::Level::Warn},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    fs::path path = PutSession(env, "p", Start("p", "/x") + c.tail);
    int n = 0;
    ASSERT_FALSE(ReadEvents(path, c.tolerate, [&](auto, auto, auto, auto&, auto) { return ++n, true; }));
    // The start record before the broken tail is still delivered, and the read as a whole
    // succeeds.
    EXPECT_EQ(n, 1);
    auto found = logs.Find("Skipping corrupted JSONL line");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, c.level) << c.tail << " tolerate=" << c.tolerate;
  }
}

TEST(CopilotReaderTest, HeaderFailures) {
  TestEnv env;
  // The first three logs have no header where one is due: another kind comes first, the log is
  // empty, or no line can be read. The last two do have a session.start, but with a string as
  // context and a number as sessionId, which is a different error.
  struct Case {
    std::string content;
    std::string err;  // empty: errNotCopilotTranscript
  } cases[] = {
      {Prompt("u", "t", "first"), ""},
      {"", ""},
      {"\n\n{oops\n", ""},
      {Event("session.start", "s", "t", "{\"context\":\"nope\"}"), "malformed session.start record: "},
      {Event("session.start", "s", "t", "{\"sessionId\":7}"), "malformed session.start record: "},
  };
  for (const auto& c : cases) {
    fs::path path = PutSession(env, "h", c.content);
    auto h = ReadSessionHeader(path, true);
    ASSERT_FALSE(h.ok()) << c.content;
    // The sentinel is matched with Is. For malformed headers only the fixed prefix is compared,
    // leaving the detail after it free.
    if (c.err.empty()) {
      EXPECT_TRUE(h.error().Is(ErrNotCopilotTranscript())) << h.error().Text();
    } else {
      EXPECT_EQ(h.error().Text().substr(0, c.err.size()), c.err);
    }
  }
  // Keys match without regard to letter case.
  fs::path path = PutSession(env, "h", "{\"TYPE\":\"session.start\",\"Data\":{\"SessionID\":\"h\",\"CONTEXT\":"
                                       "{\"Cwd\":\"/w\"}},\"id\":\"1\",\"timestamp\":\"t\"}\n");
  auto h = ReadSessionHeader(path, false);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(h->Cwd, "/w");
  EXPECT_TRUE(BelongsToProject(*h, "/w"));
  // The directory is compared as text, so a trailing slash already makes a different project.
  EXPECT_FALSE(BelongsToProject(*h, "/w/"));
  // A header without a directory belongs to no project, even when the project path is empty too.
  EXPECT_FALSE(BelongsToProject(SessionHeader{}, ""));
}

TEST(CopilotInputTest, Classes) {
  const std::string cross = "<cross_session_message>\nfrom_session_id: abc\n</cross_session_message>";
  // An empty source and "user" both count as typed input. The notification wrapper is checked
  // ahead of the source: from agent-1 it is skipped, where plain text from agent-task is a
  // sidechain. A cross-session message shows by a marker that is in the transformed text but not
  // in the typed one.
  struct Case {
    std::string content, source, transformed;
    UserMessageClass want;
  } cases[] = {
      {"  ", "", "", UserMessageClass::skip},
      {" <system_notification>done</system_notification> ", "user", "", UserMessageClass::skip},
      {"<system_notification>x</system_notification>", "agent-1", "", UserMessageClass::skip},
      {"do it", "agent-task", "", UserMessageClass::sidechain},
      {"do it", "", "do it", UserMessageClass::prompt},
      {"do it", "user", "<x>do it</x>", UserMessageClass::prompt},
      {"hi", "user", "hi\n" + cross, UserMessageClass::crossSession},
      // The typed text itself naming the marker is not a cross-session message.
      {"<cross_session_message>", "", "<cross_session_message>", UserMessageClass::prompt},
      {"auto", "autopilot", "", UserMessageClass::skip},
      {"skill", "skill-lint", "", UserMessageClass::skip},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyUserMessage(c.content, c.source, c.transformed), c.want) << c.content << "/" << c.source;
  }
}

TEST(CopilotInputTest, UnfamiliarSourceWarnedOncePerProcess) {
  // Warnings are remembered for the whole process, so mystery-source must not be used by a test
  // that may run earlier; the warning would then be spent before this capture begins.
  LogCapture logs;
  std::vector<std::thread> threads;
  // Eight threads make 50 calls each, so 400 concurrent calls must leave a single warning.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 50; ++j) ClassifyUserMessage("x", "mystery-source", "x");
    });
  }
  for (auto& t : threads) t.join();
  // The source "system" is a known one that is not the user, so it is reported at Debug under a
  // different message.
  ClassifyUserMessage("x", "system", "x");
  EXPECT_EQ(logs.Find("Not rendering Copilot CLI input from an unfamiliar source").size(), 1u);
  auto machinery = logs.Find("Not rendering Copilot CLI input from a non-user source");
  ASSERT_EQ(machinery.size(), 1u);
  EXPECT_EQ(machinery[0].level, log::Level::Debug);
}

TEST(CopilotInputTest, CrossSessionText) {
  // The id is trimmed, giving s-42. An empty id, an id line standing before the marker and a text
  // without any marker lead to the wording that names no session.
  struct Case {
    std::string transformed;
    std::string want;
  } cases[] = {
      {"body\n<cross_session_message>\n  from_session_id:  s-42 \n</cross_session_message>",
       "_Message from Copilot session `s-42`:_\n\nhello"},
      {"<cross_session_message>\nfrom_session_id:\n</cross_session_message>",
       "_Message from another Copilot session:_\n\nhello"},
      {"from_session_id: before\n<cross_session_message>\n</cross_session_message>",
       "_Message from another Copilot session:_\n\nhello"},
      {"no marker", "_Message from another Copilot session:_\n\nhello"},
  };
  // The typed text is trimmed as well: "  hello\n" appears as "hello".
  for (const auto& c : cases) EXPECT_EQ(SessionMessageText("  hello\n", "", c.transformed), c.want);
}

TEST(CopilotSummaryTest, NameSlugAndFailures) {
  TestEnv env;
  // The first user message comes from a helper agent and is a sidechain, so the name has to come
  // from the second.
  fs::path p = PutSession(env, "s", Start("s", "/p") + Prompt("u0", "t", "from a helper", "agent-x") +
                                        Prompt("u1", "t", "  Fix the #1 login bug & more please\n"));
  auto s = ReadSessionSummary(p);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // The summary keeps the prompt untouched, with its blanks and newline; trimming is left to the
  // readable name below.
  EXPECT_EQ(s->Name, "  Fix the #1 login bug & more please\n");
  auto m = s->Metadata("s");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SessionID, "s");
  EXPECT_EQ(m->CreatedAt, "2026-04-23T17:08:08.893Z");
  // The sign # is spelled out as "hash", and the slug stops after four words: fix, the, hash, 1.
  EXPECT_EQ(m->Slug, "fix-the-hash-1");
  EXPECT_EQ(m->Name, "Fix the #1 login bug & more please");

  // Only sidechain or skipped input: no name, not listed.
  p = PutSession(env, "q", Start("q", "/p", "1", "") + Prompt("u", "t", "sub", "agent-1") + Prompt("v", "t", " "));
  s = ReadSessionSummary(p);
  // Reading succeeds without a prompt, since the header is valid. It is the metadata that comes
  // back empty.
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->Metadata("q"));

  // A prompt of symbols only still gets a slug.
  p = PutSession(env, "r", Start("r", "/p", "1", "") + Prompt("u", "t", "???"));
  m = ReadSessionSummary(p)->Metadata("r");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Slug, "copilot-session");
  // This log has no start time in its header, so the fallback to the record's timestamp is what
  // appears here.
  EXPECT_EQ(m->CreatedAt, "2026-04-23T17:08:08.908Z");  // the header record's own time

  p = PutSession(env, "n", Prompt("u", "t", "no header"));
  // A user message as the first record fails header decoding, and that error is handed on
  // unchanged.
  EXPECT_TRUE(ReadSessionSummary(p).error().Is(ErrNotCopilotTranscript()));
}

}  // namespace
}  // namespace vellumark::providers::copilotcli
