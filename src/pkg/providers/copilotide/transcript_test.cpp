// Chat files as the editors write them: every real file of the fixture
// folder laid out in a workspace (local and SSH-remote), the mutation-log
// replay byte for byte, and the bad files that must be skipped alone.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "pkg/encoding/json.h"
#include "pkg/log/capture.h"
#include "pkg/providers/copilotide/provider.h"
#include "pkg/providers/copilotide/store.h"
#include "pkg/providers/copilotide/transcript.h"
#include "pkg/providers/copilotide/testutil_test.h"
#include "pkg/spi/schema/schema.h"
#include "pkg/kit/turns.h"
#include "testing/sessions.h"

namespace vellumark::providers::copilotide {
namespace {

namespace fs = std::filesystem;
using encoding::Value;
using testutil::Storage;

// Storage is built from env.home(), so env must be declared before it; members are initialised in
// declaration order. The constructor drops user data directory overrides, which would otherwise
// carry over from one test to the next.
struct CopilotIDEStoreTest : ::testing::Test {
  vellumark::testing::TestEnv env;
  Storage storage{env.home()};
  vellumark::testing::RecordedLog rec{log::Level::Warn};
  CopilotIDEStoreTest() { ClearUserDataDirOverridesForTest(); }
  // The canonical form resolves symbolic links, so a temporary directory reached through a link
  // still compares equal to the paths the tests build. It throws if the project directory does not
  // exist.
  std::string Project() { return fs::canonical(env.project()).string(); }
};

// A parse failure is recorded as a non-fatal test failure and a default Value is returned, so the
// calling test runs on and may report further failures that follow from the first.
Value ParseOrDie(const std::string& text) {
  auto v = encoding::Parse(text);
  EXPECT_TRUE(v.ok()) << v.error().Text();
  return v.ok() ? *v : Value();
}

// The session record a fixture holds, as a plain JSON tree (logs replayed).
Value FixtureRecord(const fs::path& file) {
  std::string text = vellumark::testing::ReadFile(file);
  // The extension alone decides how the text is read. The replayed state is the tree before it is
  // turned into a VSCodeComposer, so fields the composer does not keep can still be compared.
  if (file.extension() == ".jsonl") {
    auto state = ReplayJSONL(text);
    EXPECT_TRUE(state.ok());
    return state.ok() ? *state : Value();
  }
  return ParseOrDie(text);
}

// Collects the content texts of messages whose role matches exactly, in session order. Exchanges
// and Messages are dereferenced without a check, so the session must already carry its data.
std::vector<std::string> Texts(const spi::AgentChatSession& s, const std::string& role) {
  std::vector<std::string> out;
  for (const auto& ex : *s.SessionData->Exchanges) {
    for (const auto& m : *ex.Messages) {
      if (m.Role != role) continue;
      for (const auto& c : m.Content) out.push_back(c.Text);
    }
  }
  return out;
}

// Each text gets a closing newline, which keeps neighbouring texts apart when the result is
// searched for a substring.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Every chat file goes through three checks per workspace URI: the provider's lists and sessions
// against the raw JSON record, a .json file against the same record wrapped as a log, and a
// resumed copy against the turns it was made from. A failure names the file and the URI through
// the two trace scopes.
TEST_F(CopilotIDEStoreTest, EveryRealChatFileReadsInLocalAndRemoteWorkspaces) {
  const fs::path dir = vellumark::testing::FixturesDir() / "copilot-vscode-chat";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path file = entry.path();
    // State files are recognised by name, either bare or behind a prefix ending in two
    // underscores. They leave the loop early and do not count towards the number of chat files
    // checked at the end.
    if (file.filename() == "state.json" || file.string().ends_with("__state.json")) {
      // Editing state: read through the loader as the editor stores it.
      fs::path ws = storage.AddFolder("state-ws", Project());
      Storage::WriteState(ws, "s1", vellumark::testing::ReadFile(file));
      EXPECT_TRUE(LoadStateFile(ws.string(), "s1").has_value()) << file;
      continue;
    }
    ++files;
    SCOPED_TRACE(file.filename().string());
    const Value record = FixtureRecord(file);
    // The ID comes from the record, not from the fixture's file name. The copy is then stored
    // under that ID, which is what the NativePath comparison below relies on.
    const std::string id = record.GetString("sessionId");
    const std::string ext = file.extension().string();
    // In the URI, %2B is an encoded plus sign, so the host part reads ssh-remote+build-host. Only
    // the last path element equals that of the local project, so finding the session here shows
    // that a remote folder can be matched without an equal full path.
    const std::string remote =
        "vscode-remote://ssh-remote%2Bbuild-host/home/dev/" + fs::path(Project()).filename().string();
    for (const std::string& uri : {vellumark::vscode::PathToFileURI(Project()), remote}) {
      SCOPED_TRACE(uri);
      // Wiping the storage root keeps the previous pass out of the counts below: its workspace and
      // the resumed session it wrote would otherwise make the lists longer than one.
      fs::remove_all(storage.root());
      fs::path ws = storage.AddWorkspace("ws-" + std::to_string(files), uri);
      Storage::WriteSession(ws, id + ext, vellumark::testing::ReadFile(file));
      rec.Clear();

      Provider p(VariantVSCode());
      EXPECT_TRUE(p.DetectAgent(Project(), false));
      auto list = p.ListAgentChatSessions(Project());
      ASSERT_TRUE(list.ok());
      ASSERT_EQ(list->size(), 1u);
      EXPECT_EQ((*list)[0].SessionID, id);
      // This list takes no project path, so it must find the same single session by going through
      // the storage, and report the file it came from.
      auto all = p.ListAllAgentChatSessions();
      ASSERT_TRUE(all.ok());
      ASSERT_EQ(all->size(), 1u);
      EXPECT_EQ((*all)[0].NativePath, (ws / "chatSessions" / (id + ext)).string());
      auto sessions = p.GetAgentChatSessions(Project(), false, nullptr);
      ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
      ASSERT_EQ(sessions->size(), 1u);
      const auto& s = (*sessions)[0];
      EXPECT_EQ(s.SessionID, id);
      // A real file has to load without a single warning; the first recorded message is printed
      // when one turns up.
      EXPECT_TRUE(rec.Records().empty()) << (rec.Records().empty() ? "" : rec.Records()[0].msg);

      const auto& requests = record.Find("requests")->AsArray();
      // Exchanges and requests must pair up one to one and in order. This is an ASSERT because the
      // loop below uses the same index for both.
      ASSERT_EQ(s.SessionData->Exchanges->size(), requests.size());
      const std::string users = Joined(Texts(s, "user"));
      const std::string agent = Joined(Texts(s, "agent"));
      for (size_t i = 0; i < requests.size(); ++i) {
        const Value& r = requests[i];
        const auto& ex = (*s.SessionData->Exchanges)[i];
        EXPECT_EQ(ex.ExchangeID, r.GetString("requestId"));
        EXPECT_EQ((*ex.Messages)[0].Content[0].Text, r.Find("message")->GetString("text"));
        // Every Markdown piece of the response reaches the agent text.
        for (const Value& item : r.Find("response")->AsArray()) {
          // Only items with a value and no kind are taken as Markdown. Empty pieces prove nothing,
          // since an empty string is found in any text, and pieces that open with a code fence are
          // not required to appear.
          if (item.Find("kind") || !item.Find("value")) continue;
          const std::string& md = item.Find("value")->AsString();
          if (md.empty() || md.rfind("```", 0) == 0) continue;
          EXPECT_NE(agent.find(md), std::string::npos) << md;
        }
        // Every shown invocation carries the name of a recorded call of its
        // request (the positional pass: the IDs never match).
        std::set<std::string> call_names;
        // Result, metadata and toolCallRounds may each be absent. The name set then stays empty
        // and the name check below is left out, while the count of tool messages is still
        // compared.
        if (const Value* meta = r.Find("result") ? r.Find("result")->Find("metadata") : nullptr) {
          if (const Value* rounds = meta->Find("toolCallRounds")) {
            for (const Value& round : rounds->AsArray()) {
              for (const Value& c : round.Find("toolCalls")->AsArray()) call_names.insert(c.GetString("name"));
            }
          }
        }
        int tools = 0;
        for (const auto& m : *ex.Messages) {
          if (!m.Tool) continue;
          ++tools;
          if (!call_names.empty()) { EXPECT_TRUE(call_names.count(m.Tool->Name)) << m.Tool->Name; }
        }
        // Hidden invocations must not become messages. With three serialized invocations of which
        // one is hidden, the exchange has to hold exactly two tool messages.
        int shown = 0;
        for (const Value& item : r.Find("response")->AsArray()) {
          if (item.GetString("kind") == "toolInvocationSerialized" && item.GetString("presentation") != "hidden") ++shown;
        }
        EXPECT_EQ(tools, shown);
      }
      (void)users;

      // A one-line snapshot log of the same record gives the same model.
      if (ext == ".json") {
        // The log copy lives in a workspace for an unrelated folder and is loaded by path, so it
        // does not depend on project matching.
        fs::path ws2 = storage.AddWorkspace("ws-log", "file:///elsewhere/other");
        // Compacting is needed because a log holds one record per line: a pretty-printed document
        // would be cut at its first line break and the snapshot line would not parse.
        Storage::WriteSession(ws2, id + ".jsonl",
                              "{\"kind\":0,\"v\":" + *encoding::Compact(vellumark::testing::ReadFile(file)) + "}\n");
        auto from_log = LoadSessionFile((ws2 / "chatSessions" / (id + ".jsonl")).string());
        auto from_doc = LoadSessionFile((ws / "chatSessions" / (id + ext)).string());
        ASSERT_TRUE(from_log.ok() && from_doc.ok());
        EXPECT_EQ(EncodeComposer(*from_log), EncodeComposer(*from_doc));
        // No editing state was written for this workspace, so std::nullopt stands for the same
        // input the provider had when it built the session compared here.
        auto a = ConvertToSessionData(VariantVSCode(), Project(), std::nullopt, *from_log);
        EXPECT_EQ(spi::schema::EncodeSessionData(*a.SessionData), spi::schema::EncodeSessionData(*s.SessionData));
        // Removed before the resume step, so that the session ID exists in one workspace again.
        fs::remove_all(ws2);
      }

      // Resumed into the same workspace and read back with the same turns.
      p.AppRunning = [] { return false; };
      // The resumed session has its own ID and file name, taken from the result. The target path
      // must fall in the workspace set up above, for the remote URI as well as for the local one.
      auto rs = p.ReconstructSession(*s.SessionData, {Project(), ""});
      ASSERT_TRUE(rs.ok()) << rs.error().Text();
      auto path = p.NativeSessionPath(Project(), rs->Filename);
      ASSERT_TRUE(path.ok()) << path.error().Text();
      EXPECT_EQ(*path, (ws / "chatSessions" / rs->Filename).string());
      vellumark::testing::WriteFile(*path, rs->Content);
      auto back = p.GetAgentChatSession(Project(), rs->SessionID, false);
      ASSERT_TRUE(back.ok()) << back.error().Text();
      ASSERT_TRUE(*back);
      // User turns are compared one by one, but agent texts as one joined string, so a different
      // split passes. Turns "a" and "b" give "a\n\nb\n\n", the same as a single turn "a\n\nb".
      auto want = kit::FlattenSessionData(s.SessionData.get(), "");
      auto got = kit::FlattenSessionData((*back)->SessionData.get(), "");
      std::vector<std::string> want_users, got_users;
      std::string want_agent, got_agent;
      // push_back returns void, so the other arm is cast to void to give both arms of the
      // conditional the same type.
      for (const auto& t : want) (t.Role == "user" ? want_users.push_back(t.Text) : (void)(want_agent += t.Text + "\n\n"));
      for (const auto& t : got) (t.Role == "user" ? got_users.push_back(t.Text) : (void)(got_agent += t.Text + "\n\n"));
      EXPECT_EQ(got_users, want_users);
      EXPECT_EQ(got_agent, want_agent);
    }
  }
  // Without a lower bound the test would pass on an empty fixture folder, where the loop body
  // never runs.
  EXPECT_GE(files, 2);
}

// Replays a recorded log twice: directly, to look into the resulting tree, and through the
// provider, to see that the same content reaches the session model.
TEST_F(CopilotIDEStoreTest, RealMutationLogReplaysEveryLine) {
  const fs::path file = vellumark::testing::FixturesDir() / "copilot-vscode-chat" /
                        "qiaolei81_copilot-session-viewer__chatSessions__test-vscode-session.jsonl";
  ReplayStats stats;
  auto state = ReplayJSONL(vellumark::testing::ReadFile(file), &stats);
  ASSERT_TRUE(state.ok()) << state.error().Text();
  // Zero skipped lines together with no warnings means that each update line of the log parsed and
  // could be applied.
  EXPECT_EQ(stats.skipped, 0);
  EXPECT_TRUE(rec.Records().empty());
  // A key path mixes object keys and list indexes; this one means requests[0]. The pointer leads
  // into *state, which therefore has to stay alive and unchanged while req is used.
  const Value* req = GetAtPath(*state, {Value("requests"), Value(0)});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Find("completionTokens")->AsInt(), 699);  // the later set wins
  std::set<std::string> kinds;
  for (const Value& item : req->Find("response")->AsArray()) kinds.insert(item.GetString("kind"));
  EXPECT_TRUE(kinds.count("thinking"));
  EXPECT_TRUE(kinds.count("toolInvocationSerialized"));

  fs::path ws = storage.AddFolder("ws", Project());
  Storage::WriteSession(ws, "0885a5a2-5c49-4a15-b22a-15d9ec401050.jsonl", vellumark::testing::ReadFile(file));
  Provider p(VariantVSCode());
  auto sessions = p.GetAgentChatSessions(Project(), false, nullptr);
  ASSERT_TRUE(sessions.ok());
  ASSERT_EQ(sessions->size(), 1u);
  const auto& ex = (*(*sessions)[0].SessionData->Exchanges)[0];
  EXPECT_EQ((*ex.Messages)[0].Content[0].Text, req->Find("message")->GetString("text"));
  std::vector<std::string> tools;
  for (const auto& m : *ex.Messages) {
    if (m.Tool) tools.push_back(m.Tool->Name);
  }
  // Comparing vectors fixes the order and the number of tool messages, not just the names that
  // occur.
  EXPECT_EQ(tools, (std::vector<std::string>{"manage_todo_list", "runSubagent"}));
}

TEST(CopilotIDEReplayTest, SetAppendAndTheirErrors) {
  // The starting tree for each case: a list of two objects, a text and an empty object, so that a
  // path can run into each of these types.
  const Value base = ParseOrDie(R"({"requests":[{"a":1},{"b":2}],"title":"t","obj":{}})");
  struct Case {
    const char* name;
    // Chooses the operation as in a log line: 1 calls ApplyUpdate, which sets a value, and 2 calls
    // AppendUpdate. Path and value are JSON texts.
    int kind;
    const char* path;
    const char* value;
    const char* want;  // the state after, or the error text
    bool fails;
  };
  // A list may grow only at its end: with two requests, index 2 adds a third, while index 3 would
  // leave a gap and is refused. Missing parents are created on the way, as a list when the next
  // segment is an index and as an object when it is a key. Appending falls back to setting when
  // the target is missing or not a list, or when the value is not a list.
  const Case cases[] = {
      {"index equal to length appends", 1, R"(["requests",2,"result"])", "5",
       R"({"requests":[{"a":1},{"b":2},{"result":5}],"title":"t","obj":{}})", false},
      {"index beyond length", 1, R"(["requests",3,"result"])", "5", "array index 3 out of range (length 2)", true},
      {"missing list is created", 1, R"(["missing",0,"message","text"])", "\"x\"",
       R"({"requests":[{"a":1},{"b":2}],"title":"t","obj":{},"missing":[{"message":{"text":"x"}}]})", false},
      {"fractional index", 1, R"(["requests",1.5])", "1", "invalid array index in key path: 1.5", true},
      {"negative index", 1, R"(["requests",-1])", "1", "invalid array index in key path: -1", true},
      {"key below a text", 1, R"(["title","x"])", "1", "cannot set key \"x\" on non-object value of type string", true},
      {"index below an object", 1, R"(["obj",0])", "1", "cannot index into non-array value of type object", true},
      {"boolean segment", 1, R"([true])", "1", "unsupported key path segment of type bool: true", true},
      {"append to a list", 2, R"(["requests"])", R"([{"c":3}])",
       R"({"requests":[{"a":1},{"b":2},{"c":3}],"title":"t","obj":{}})", false},
      {"append to a missing path", 2, R"(["obj","list"])", R"([1])",
       R"({"requests":[{"a":1},{"b":2}],"title":"t","obj":{"list":[1]}})", false},
      {"append over a text", 2, R"(["title"])", R"([1,2])", R"({"requests":[{"a":1},{"b":2}],"title":[1,2],"obj":{}})",
       false},
      {"append of a non-list sets", 2, R"(["title"])", R"("u")", R"({"requests":[{"a":1},{"b":2}],"title":"u","obj":{}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so no case sees another's changes and base remains the
    // reference for the failing ones.
    Value state = base;
    Value path = ParseOrDie(c.path);
    core::Error err = c.kind == 1 ? ApplyUpdate(state, path.AsArray(), ParseOrDie(c.value))
                                  : AppendUpdate(state, path.AsArray(), ParseOrDie(c.value));
    if (c.fails) {
      EXPECT_EQ(err.Text(), c.want);
      // A refused update must leave the tree exactly as it was, since replay carries on with that
      // tree after skipping the line.
      EXPECT_EQ(encoding::Encode(state), encoding::Encode(base));  // nothing changed
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(encoding::Encode(state), c.want);
    }
  }
  // Key paths are walked without recursion, and one deeper than any reader
  // accepts is refused without a change.
  Value deep;
  // A path of exactly kMaxDepth keys is still accepted. It starts from a default Value, so each
  // level below has to be created.
  encoding::Array long_path(encoding::kMaxDepth, Value("k"));
  EXPECT_FALSE(SetAtPath(deep, long_path, Value(1)));
  EXPECT_TRUE(GetAtPath(deep, long_path) && GetAtPath(deep, long_path)->AsInt() == 1);
  Value before = deep;
  // Both setters must refuse this length up front; the comparison with the saved copy shows that
  // neither built part of the path first.
  encoding::Array too_long(200000, Value("k"));
  EXPECT_EQ(SetAtPath(deep, too_long, Value(2)).Text(), "key path too long (200000 elements)");
  EXPECT_EQ(AppendUpdate(deep, too_long, *encoding::Parse("[1]")).Text(), "key path too long (200000 elements)");
  EXPECT_TRUE(deep == before);
}

// Feeds whole logs to ParseJSONL. The first line decides whether the log can be read at all,
// whereas a bad later line costs only itself, one count in skipped and one warning.
TEST(CopilotIDEReplayTest, LinesAndTheirWarnings) {
  vellumark::testing::RecordedLog rec{log::Level::Warn};
  const std::string snap = R"({"kind":0,"v":{"sessionId":"s","requests":[]}})";
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // "" for success
    int skipped;
    size_t requests;
  };
  // The case with skipped 3 counts the blank line between records, the unparsable line and the
  // line whose kind is a text; the append after them still applies, giving one request. Blank
  // lines at the ends are trimmed and not counted. A first line without kind passes as a snapshot,
  // and an empty key path is no skip. A value of the wrong type, such as 1.5 for an integer field,
  // is stored by the replay and fails only when the tree becomes a composer.
  const Case cases[] = {
      {"snapshot only", "\n\n" + snap + "\n\n", "", 0, 0},
      {"set and append", snap + "\n" + R"({"kind":2,"k":["requests"],"v":[{"requestId":"r"}]})" + "\n" +
                             R"({"kind":1,"k":["requests",0,"message"],"v":{"text":"hi"}})",
       "", 0, 1},
      {"blank and broken lines skipped", snap + "\n\n{oops\n" + R"({"kind":"1"})" + "\n" + R"({"kind":2,"k":["requests"],"v":[{}]})",
       "", 3, 1},
      {"unknown and second snapshot kinds", snap + "\n" + R"({"kind":3,"k":["x"],"v":1})" + "\n" + snap, "", 2, 0},
      {"empty key path does nothing", snap + "\n" + R"({"kind":1,"k":[],"v":{"sessionId":"other"}})", "", 0, 0},
      {"first line of another kind", R"({"kind":1,"k":["a"],"v":1})", "expected kind:0 in first line, got kind:1", 0, 0},
      {"first line without kind", R"({"v":{"sessionId":"s"}})", "", 0, 0},
      {"empty file", " \n\t", "empty JSONL file", 0, 0},
      // The file's ends lose every ASCII space byte, \v and \f too.
      {"empty file of other spaces", "\v\f\r", "empty JSONL file", 0, 0},
      {"spaces around the log", "\v\f \r\n" + snap + "\n" + R"({"kind":2,"k":["requests"],"v":[{}]})" + "\n\t\v\f",
       "", 0, 1},
      {"first line without v", R"({"kind":0})", "failed to parse initial state in first JSONL line: missing v", 0, 0},
      {"wrong-typed field after replay", snap + "\n" + R"({"kind":1,"k":["creationDate"],"v":1.5})",
       "failed to parse updated session: json: cannot unmarshal number 1.5 into field creationDate of type int64", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    VSCodeComposer out;
    ReplayStats stats;
    core::Error err = ParseJSONL(c.content, out, &stats);
    // An empty error text marks a case that must succeed.
    if (*c.error) {
      EXPECT_EQ(err.Text(), c.error);
      // On failure the output stays untouched. That matters most for the wrong-typed case, where
      // the replayed tree already held the session ID "s".
      EXPECT_EQ(out.SessionID, "");
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(stats.skipped, c.skipped);
    EXPECT_EQ(rec.Records().size(), static_cast<size_t>(c.skipped));
    EXPECT_EQ(out.RequestCount(), c.requests);
  }
}

// One readable chat sits among five files that each fail in a different way, and none of them may
// keep it from being delivered. The second half covers lookup by ID.
TEST_F(CopilotIDEStoreTest, BadFilesAreSkippedAloneAndJsonlWinsByID) {
  fs::path ws = storage.AddFolder("ws", Project());
  const std::string good = testutil::SessionJSON("good", testutil::Request("r1", "hello", R"({"value":"hi"})"));
  Storage::WriteSession(ws, "good.json", good);
  Storage::WriteSession(ws, "typed.json", R"({"sessionId":"typed","creationDate":"yesterday"})");
  Storage::WriteSession(ws, "empty.jsonl", "");
  Storage::WriteSession(ws, "kind.jsonl", R"({"kind":2,"k":["requests"],"v":[]})");
  Storage::WriteSession(ws, "nov.jsonl", R"({"kind":0})");
  // The file name is harmless but the session ID inside contains path steps. Such a file has to be
  // refused with the same warning as the broken ones.
  Storage::WriteSession(ws, "unsafe.json", testutil::SessionJSON("../../escape", testutil::Request("r", "x", "")));
  Storage::WriteSession(ws, "notes.txt", "ignored");
  // A directory whose name ends like a chat file, to show that the listing looks at the entry's
  // type as well as its name.
  fs::create_directories(ws / "chatSessions" / "dir.json");
  auto files = LoadAllSessionFiles(ws.string());
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->size(), 6u);  // no directory, no .txt

  Provider p(VariantVSCode());
  auto sessions = p.GetAgentChatSessions(Project(), false, nullptr);
  ASSERT_TRUE(sessions.ok());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].SessionID, "good");
  // Five of the six listed files fail: typed, empty, kind, nov and unsafe, with one warning for
  // each.
  EXPECT_EQ(rec.Find("Failed to load session").size(), 5u);

  // Both forms of one ID: by ID the log is read, and its failure returned.
  Storage::WriteSession(ws, "good.jsonl", "{broken");
  auto by_id = LoadSessionByID(ws.string(), "good");
  ASSERT_FALSE(by_id.ok());
  // Only the start of the message is compared, since the rest is the parser's own wording. The
  // readable good.json beside the log is not used as a fallback.
  EXPECT_EQ(by_id.error().Text().rfind("failed to parse JSONL: failed to parse first JSONL line", 0), 0u);
  auto missing = LoadSessionByID(ws.string(), "nope");
  ASSERT_FALSE(missing.ok());
  // The error carries the ID in its text and still matches the shared sentinel, so callers can
  // tell a missing chat from an unreadable one.
  EXPECT_TRUE(missing.error().Is(ErrSessionNotFound()));
  EXPECT_EQ(missing.error().Text(), "session not found: nope");
}

// Runs each state file through LoadStateFile and HasEditingActivity together, so a file that fails
// to load has to come out as no activity.
TEST_F(CopilotIDEStoreTest, EditingStateDecidesEmptiness) {
  fs::path ws = storage.AddFolder("ws", Project());
  struct Case {
    const char* name;
    const char* state;  // nullptr: no file
    bool activity;
    bool warned;
  };
  // Operations in the timeline or entries in the recent snapshot count as activity; a pending
  // snapshot alone does not. In a snapshot list one filled element is enough. A wrong type in
  // linearHistory rejects the whole file, so its timeline operation is not seen. A missing file is
  // normal and gives no warning.
  const Case cases[] = {
      {"no file", nullptr, false, false},
      {"timeline operations", R"({"version":2,"timeline":{"operations":[{"type":"create"}]}})", true, false},
      {"empty timeline", R"({"version":2,"timeline":{"operations":[]}})", false, false},
      {"snapshot object", R"({"recentSnapshot":{"entries":[{"resource":"file:///a"}]}})", true, false},
      {"snapshot list", R"({"recentSnapshot":[{"entries":[]},{"entries":[{"resource":"x"}]}]})", true, false},
      {"pending only", R"({"pendingSnapshot":{"entries":[{"resource":"x"}]}})", false, false},
      {"linearHistory of wrong type", R"({"linearHistory":5,"timeline":{"operations":[{}]}})", false, true},
      {"not JSON", "{", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    // Clears the state of the previous case; otherwise the case without a file would read an old
    // one.
    fs::remove_all(ws / "chatEditingSessions");
    if (c.state) Storage::WriteState(ws, "s", c.state);
    auto st = LoadStateFile(ws.string(), "s");
    EXPECT_EQ(HasEditingActivity(st), c.activity);
    EXPECT_EQ(!rec.Records().empty(), c.warned);
  }
}

}  // namespace
}  // namespace vellumark::providers::copilotide
