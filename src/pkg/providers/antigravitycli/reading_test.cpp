// Transcripts, task logs, the history, log and project indexes, the summary
// database and the conversion, against stores laid out under a temporary
// home in the agent's formats.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/providers/antigravitycli/builder.h"
#include "pkg/providers/antigravitycli/provider.h"
#include "pkg/providers/antigravitycli/renderers.h"
#include "pkg/providers/antigravitycli/store.h"
#include "pkg/providers/antigravitycli/transcript.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::antigravitycli {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

const char* kConv = "0a1b2c3d-0000-4000-8000-00000000000a";
// Upper case here, while the project file in the index test writes the same ID in lower case, so
// the lookup has to ignore case.
const char* kProj = "ABCDEF01-2345-6789-ABCD-EF0123456789";

fs::path Root(TestEnv& env) { return env.home() / ".gemini/antigravity-cli"; }
fs::path Logs(TestEnv& env, const std::string& id) { return Root(env) / "brain" / id / ".system_generated/logs"; }

// Nine lines, of which eight are steps. Step 2 comes before step 1 to test the sorting, "not json"
// must be skipped, step 4 is user input that the user didn't write, and step 5 has neither content
// nor time.
std::string Steps() {
  return R"({"step_index":0,"source":"USER_EXPLICIT","type":"USER_INPUT","created_at":"2026-02-01T10:00:00Z","content":"<ADDITIONAL_METADATA>x</ADDITIONAL_METADATA><USER_REQUEST> Add a walrus counter </USER_REQUEST>Model Selection: from a to gemini-3.5-pro. ok"}
{"step_index":2,"type":"VIEW_FILE","created_at":"2026-02-01T10:00:03Z","content":"\tCreated At: now\nfile body\nYou can use the view_file tool to read specific sections if needed."}
{"step_index":1,"type":"PLANNER_RESPONSE","created_at":"2026-02-01T10:00:02Z","thinking":" hmm ","content":"Looking.","tool_calls":[{"name":"view_file","args":{"AbsolutePath":"file:///w/a.go"}},{"name":"run_command","args":{"CommandLine":"go test","Cwd":"/w"}}]}
not json
{"step_index":3,"type":"RUN_COMMAND","status":"running","created_at":"2026-02-01T10:00:04Z","content":"\t\tok\n\n\n\t\tdone"}
{"step_index":4,"source":"SYSTEM","type":"USER_INPUT","content":"ignored"}
{"step_index":5,"type":"CHECKPOINT"}
{"step_index":6,"source":"USER_EXPLICIT","type":"USER_INPUT","created_at":"2026-02-01T10:01:00Z","content":"second prompt"}
{"step_index":7,"type":"PLANNER_RESPONSE","created_at":"2026-02-01T10:01:05Z","content":"Answer"}
)";
}

TEST(AntigravityStore, TranscriptsTasksAndConversion) {
  TestEnv env;
  fs::create_directories(Logs(env, kConv));
  testing::WriteFile(Logs(env, kConv) / "transcript_full.jsonl", Steps());
  // The plain transcript is ignored while the full one exists.
  testing::WriteFile(Logs(env, kConv) / "transcript.jsonl", "{\"step_index\":0}\n");
  fs::path tasks = Root(env) / "brain" / kConv / ".system_generated/tasks";
  fs::create_directories(tasks);
  // The number in the name becomes the key, so 003 is read as 3, and the text is trimmed to
  // "PASS".
  testing::WriteFile(tasks / "task-003.log", "  PASS  \n");
  // No number in the name, so this log is left out of both task_outputs and task_logs.
  testing::WriteFile(tasks / "task-x.log", "no");
  // A conversation directory without a transcript and a plain file beside the directories must not
  // be listed, nor make the listing fail.
  fs::create_directories(Root(env) / "brain/empty-dir");
  testing::WriteFile(Root(env) / "brain/stray-file", "");

  auto convs = ListConversationFiles();
  ASSERT_TRUE(convs.ok());
  ASSERT_EQ(convs->size(), 1u);
  EXPECT_EQ((*convs)[0].path, (Logs(env, kConv) / "transcript_full.jsonl").string());

  auto s = ParseTranscript(kConv, (*convs)[0].path, nullptr, nullptr, true);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_EQ(s->steps.size(), 8u);  // the bad line skipped
  // Step 1 is the third line of the file, so finding it at position 1 proves the steps are ordered
  // by step_index.
  EXPECT_EQ(s->steps[1].step_index, 1);
  // Taken from "Model Selection: from a to gemini-3.5-pro. ok": the dot inside the version stays,
  // and the one ending the sentence does not.
  EXPECT_EQ(s->model, "gemini-3.5-pro");
  EXPECT_EQ(s->task_outputs, (std::map<int64_t, std::string>{{3, "PASS"}}));
  EXPECT_EQ(s->task_logs.size(), 1u);

  auto a = ConvertToAgentSession(*s, "/w", false);
  ASSERT_TRUE(a.has_value());
  const auto& d = *a->SessionData;
  EXPECT_EQ(d.Provider.ID, "antigravity-cli");
  EXPECT_EQ(a->Slug, "add-a-walrus-counter");
  // Steps 0 and 6 open the two exchanges. Step 4 is USER_INPUT too, but its source is SYSTEM, so
  // it opens none.
  ASSERT_EQ(d.Exchanges->size(), 2u);
  const auto& m = *(*d.Exchanges)[0].Messages;
  // The prompt, the planner's thinking and text as one message, and one message for each of its
  // two tool calls. The results of steps 2 and 3 go into those calls and add no messages.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].Content[0].Text, "Add a walrus counter");
  EXPECT_EQ(m[1].Content, (std::vector<spi::schema::ContentPart>{{"thinking", "hmm"}, {"text", "Looking."}}));
  // Conversation ID, step index of the planner, then the position of the call within that step, so
  // two calls of one step stay distinct.
  EXPECT_EQ(m[2].Tool->UseID, std::string(kConv) + ":1:0");
  EXPECT_EQ(m[2].PathHints, (std::vector<std::string>{"a.go"}));
  // Boilerplate and "Created At:" removed; the running command's task output added.
  EXPECT_EQ(m[2].Tool->Output.Find("content")->AsString(), "file body");
  // The two leading tabs go and the three newlines shrink to two. The log numbered 3 is then
  // appended to the result whose step_index is 3.
  EXPECT_EQ(m[3].Tool->Output.Find("content")->AsString(), "ok\n\ndone\n\nTask output:\nPASS");
  // The time of step 3. Steps 4 and 5 follow it but carry no time, so they leave the end as it
  // was.
  EXPECT_EQ((*d.Exchanges)[0].EndTime, "2026-02-01T10:00:04Z");
  // Exchanges are numbered from zero, so the second one ends in ":1".
  EXPECT_EQ((*d.Exchanges)[1].ExchangeID, std::string(kConv) + ":1");

  // Only the plain transcript: arguments given as JSON text are decoded.
  fs::remove(Logs(env, kConv) / "transcript_full.jsonl");
  // Every argument here is a string. "{\"k\":1}" must come back as an object and "42" as a number,
  // while "plain" isn't JSON and stays a string.
  testing::WriteFile(Logs(env, kConv) / "transcript.jsonl",
                     R"({"step_index":1,"type":"PLANNER_RESPONSE","tool_calls":[{"name":"x","args":{"a":"{\"k\":1}","b":"42","c":"plain"}}]})"
                     "\n");
  auto p = ParseTranscript(kConv, *ResolveTranscriptPath(kConv), nullptr, nullptr, false);
  ASSERT_TRUE(p.ok());
  const auto& args = p->steps[0].tool_calls[0].args;
  EXPECT_EQ(args.Find("a")->type(), encoding::Type::Object);
  EXPECT_EQ(args.Find("b")->type(), encoding::Type::Number);
  EXPECT_EQ(args.Find("c")->AsString(), "plain");
  // An ID that would climb out of the store, or that begins with a dash, is an error rather than
  // an empty path, so GetAgentChatSession reports it instead of returning a null session.
  EXPECT_FALSE(ResolveTranscriptPath("../x").ok());
  EXPECT_FALSE(ResolveTranscriptPath("-x").ok());
}

// One planner step makes two calls, and the results arrive in another order. RUN_COMMAND goes to
// run_command although view_file is still waiting ahead of it. SOMETHING_NEW matches no call and
// falls to the one still pending, view_file. The late VIEW_FILE then finds nothing pending and
// must not overwrite "other".
TEST(AntigravityStore, ResultsGoToThePendingCallOfTheirType) {
  AgSession s;
  s.conversation_id = "c";
  s.created_at = "t0";
  auto step = [](int64_t i, std::string type, std::string content = "r") {
    TranscriptStep st;
    st.step_index = i;
    st.type = std::move(type);
    st.content = std::move(content);
    return st;
  };
  // The empty content keeps a text message out of the exchange, so messages 0 and 1 are the two
  // calls themselves.
  TranscriptStep planner = step(1, "PLANNER_RESPONSE", "");
  planner.tool_calls = {{"view_file", encoding::Value()}, {"run_command", encoding::Value()}};
  s.steps = {planner, step(2, "RUN_COMMAND", "shell out"), step(3, "SOMETHING_NEW", "other"), step(4, "VIEW_FILE")};
  auto ex = BuildExchanges(s, "/w");
  ASSERT_EQ(ex.size(), 1u);  // no user prompt: the planner opens it
  // None of the steps has a time, so the start falls back to the session's created_at.
  EXPECT_EQ(ex[0].StartTime, "t0");
  const auto& m = *ex[0].Messages;
  EXPECT_EQ(m[1].Tool->Output.Find("content")->AsString(), "shell out");
  EXPECT_EQ(m[0].Tool->Output.Find("content")->AsString(), "other");
}

TEST(AntigravityIndexes, HistoryLogsProjectsAndSummaries) {
  TestEnv env;
  fs::create_directories(Root(env) / "log");
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001", b = "bbbbbbbb-0000-4000-8000-000000000002",
                    c = "cccccccc-0000-4000-8000-000000000003";
  const std::string q = "11111111-2222-3333-4444-555555555555";
  // Order matters in this log. The first conversation is created before its project is named and
  // the second appears after it, yet both belong to kProj. The later line naming the other project
  // affects the third conversation only.
  testing::WriteFile(Root(env) / "log/1.log", "Created conversation " + a + "\nConversation using project ID: " +
                                                  kProj + "\nconversationID=\"" + b + "\"\n" +
                                                  "project: using project w (id=" + q + ")\n" +
                                                  "Print mode: conversation=" + c + "\n");
  // This log names no project. Its conversation must be missing from the index, which also shows
  // that the project of 1.log isn't carried over into another file.
  testing::WriteFile(Root(env) / "log/2.log", "Created conversation dddddddd-0000-4000-8000-000000000004\n");
  fs::create_directories(env.home() / ".gemini/config/projects");
  testing::WriteFile(env.home() / ".gemini/config/projects/p.json",
                     std::string(R"({"id":")") + "abcdef01-2345-6789-abcd-ef0123456789" +
                         R"(","projectResources":{"resources":[{"gitFolder":{"folderUri":""},"folderUri":"file:///work/proj"}]}})");
  // There is no id inside, so the file name without .json serves as the ID, and with no resources
  // the name field supplies the path.
  testing::WriteFile(env.home() / ".gemini/config/projects" / (q + ".json"), R"({"name":"/work/other"})");
  // Malformed JSON must cost only this file, not the other two projects.
  testing::WriteFile(env.home() / ".gemini/config/projects/bad.json", "{");
  // History: a later line wins; a huge line is skipped, not fatal.
  std::string history = "{\"conversationId\":\"" + a + "\",\"workspace\":\"/old\"}\n" + "{\"conversationId\":\"" + a +
                        "\",\"workspace\":\"/hist\",\"timestamp\":999}\n" + "{\"display\":\"" +
                        std::string((64 << 20) + 10, 'x') + "\"}\nnot json\n";
  // The display text alone is 67,108,874 bytes, ten more than 64 MiB. It comes after the useful
  // lines, and both of those must survive it.
  testing::WriteFile(Root(env) / "history.jsonl", history);

  auto idx = LoadWorkspaceIndexes();
  ASSERT_TRUE(idx.history.has_value());
  ASSERT_TRUE(idx.workspaces.has_value());
  EXPECT_EQ(idx.history->at(a).workspace, "/hist");
  EXPECT_EQ(*idx.workspaces, (ConversationWorkspaceIndex{{a, "/work/proj"}, {b, "/work/proj"}, {c, "/work/other"}}));
  // The history says /hist and the logs say /work/proj: the history wins.
  EXPECT_EQ(ResolveSessionWorkspace(a, idx.History(), idx.Workspaces()), "/hist");
  // This one has no history line, so the log index answers.
  EXPECT_EQ(ResolveSessionWorkspace(b, idx.History(), idx.Workspaces()), "/work/proj");
  // Milliseconds are cut to whole seconds, not rounded: 999 stays in second zero.
  EXPECT_EQ(MsEpochToRFC3339(999), "1970-01-01T00:00:00Z");
  // Zero means no timestamp and gives an empty string instead of 1970.
  EXPECT_EQ(MsEpochToRFC3339(0), "");
  // Past 2262 the instant is still written, not wrapped round to 1816.
  EXPECT_EQ(MsEpochToRFC3339(253402300800000), "10000-01-01T00:00:00Z");

  // Summaries: a NULL title skips the row; a blank title falls back to the preview.
  sqlite3* db = nullptr;
  // The connection stays open past the first read because it holds the lock for the second one.
  ASSERT_EQ(sqlite3_open((Root(env) / "conversation_summaries.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT);"
                         "INSERT INTO conversation_summaries VALUES (' x ', ' ', 'the preview');"
                         "INSERT INTO conversation_summaries VALUES ('y', NULL, 'p');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Held locked by a writer: the reader gives up after its busy time-out
  // instead of failing the listing.
  auto s = LoadSummaries();
  ASSERT_TRUE(s.has_value());
  // Row y is dropped for its NULL title. The remaining ID, ' x ', is trimmed, which is why the
  // lookup below uses "x".
  EXPECT_EQ(s->size(), 1u);
  EXPECT_EQ(BestName(s->at("x")), "the preview");
  // The open exclusive transaction keeps other connections from reading. The DELETE is rolled back
  // below, so the rows aren't really lost.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; DELETE FROM conversation_summaries;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto locked = LoadSummaries();
  // Only the presence of a result is checked. What it holds under a lock is left open.
  EXPECT_TRUE(locked.has_value());
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // Written after the connection is closed, so that SQLite no longer has the file open when its
  // bytes are replaced.
  testing::WriteFile(Root(env) / "conversation_summaries.db", "not a database");
  auto corrupt = LoadSummaries();
  ASSERT_TRUE(corrupt.has_value());
  // A database that is there but can't be read gives an empty map, not nullopt.
  EXPECT_TRUE(corrupt->empty());
  // A named pipe in its place or as its journal is not waited on (SQLite
  // opens both without O_NONBLOCK).
  const std::filesystem::path summaries = Root(env) / "conversation_summaries.db";
  // In the first round the pipe is the database itself. In the second the database is an empty
  // regular file and the pipe sits where SQLite looks for a rollback journal.
  for (const std::filesystem::path& pipe : {summaries, std::filesystem::path(summaries.string() + "-journal")}) {
    SCOPED_TRACE(pipe.string());
    // Clears what the previous step or round left behind: mkfifo fails if the path already exists.
    std::filesystem::remove(summaries);
    if (pipe != summaries) testing::WriteFile(summaries, "");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    alarm(60);  // a regression blocks: fail instead of hanging the suite
    auto loaded = LoadSummaries();
    // Cancels the pending alarm, which would otherwise end the process during a later test.
    alarm(0);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->empty());
    std::filesystem::remove(pipe);
  }
}

// The index rebuild files a conversation whose store names no workspace
// under the known project its tool calls touch most; the deeper project of
// two nested ones on a tie.
TEST(AntigravityIndexes, RecoveringOriginsFromToolPaths) {
  TestEnv env;
  // Writes a conversation with one prompt and one planner step that views each given path. The
  // returned reference has no OriginCwd, which is what makes RecoverOriginCwds look at it.
  auto transcript = [&](const std::string& id, std::vector<std::string> paths) {
    std::string calls;
    for (const auto& p : paths) {
      if (!calls.empty()) calls += ",";
      calls += R"({"name":"view_file","args":{"AbsolutePath":")" + p + R"("}})";
    }
    fs::create_directories(Logs(env, id));
    testing::WriteFile(Logs(env, id) / "transcript_full.jsonl",
                       R"({"step_index":0,"source":"USER_EXPLICIT","type":"USER_INPUT","content":"look"})"
                       "\n"
                       R"({"step_index":1,"type":"PLANNER_RESPONSE","content":"ok","tool_calls":[)" +
                           calls + "]}\n");
    spi::GlobalSessionRef r;
    r.SessionID = id;
    r.NativePath = (Logs(env, id) / "transcript_full.jsonl").string();
    return r;
  };
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string want;
  };
  // Hits are counted against /w/app, /w/lib and /w/lib/sub in that order. "Most paths win" scores
  // 1, 2 and 0. The nested case scores 0, 1 and 1, and the longer root takes the tie. The last two
  // cases score nothing, so the directory stays empty.
  const Case cases[] = {
      {"inside one project", {"/w/app/main.go"}, "/w/app"},
      {"most paths win", {"/w/app/a.go", "/w/lib/b.go", "/w/lib/c.go"}, "/w/lib"},
      {"nested projects: the deeper one", {"/w/lib/sub/x.go"}, "/w/lib/sub"},
      {"outside every project", {"/elsewhere/x.go"}, ""},
      {"no tool paths", {}, ""},
  };
  std::vector<spi::GlobalSessionRef> refs;
  int n = 0;
  // The index fills the last digit of the ID, so the IDs keep their length for up to ten cases.
  for (const auto& c : cases) refs.push_back(transcript("0a1b2c3d-0000-4000-8000-00000000010" + std::to_string(n++), c.paths));
  // Its only path lies in /w/app but its directory is preset to /w/lib. Had the recovery not
  // skipped it, it would have changed to /w/app.
  spi::GlobalSessionRef known = transcript("0a1b2c3d-0000-4000-8000-000000000200", {"/w/app/x.go"});
  known.OriginCwd = "/w/lib";
  refs.push_back(known);
  RecoverOriginCwds(refs, {"/w/app", "/w/lib", "/w/lib/sub"});
  // refs holds the cases in their order with the known conversation after them, so this loop stops
  // before the last one.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(refs[i].OriginCwd, cases[i].want) << cases[i].name;
  EXPECT_EQ(refs.back().OriginCwd, "/w/lib") << "a workspace from the store stays";
}

TEST(AntigravityRender, ToolMarkdown) {
  // Some expectations are about what is left out: toolAction and toolSummary show nothing, text
  // around a diff block is dropped, and so is the text after the JSON list of manage_subagents.
  // The write_to_file input uses the raw string delimiter j because its code contains )" and would
  // end a plain raw string early.
  struct Case {
    std::string name, input, output, want;
  } cases[] = {
      {"view_file", R"({"AbsolutePath":"file:///w/a.go"})", "", "Path: `/w/a.go`"},
      {"write_to_file", R"j({"TargetFile":"/w/x.py","CodeContent":"print(1)"})j", "",
       "Path: `/w/x.py`\n\n```python\nprint(1)\n```"},
      {"run_command", R"({"Cwd":"/w"})", "", "Directory: `/w`"},
      {"list_permissions", "{}", "one", "Output: one"},
      {"other", R"({"toolAction":"a","toolSummary":"b"})", "", ""},
      {"other", "{}", "x [diff_block_start]\n-a\n+b\n[diff_block_end] y", "Output:\n```diff\n-a\n+b\n```"},
      {"manage_subagents", "{}",
       "Two running.\n[{\"spec\":{\"role\":\"Fixer\",\"typeName\":\"coder\"},\"result\":{\"conversationId\":\"c1\"}}]\nthen text",
       "Output: Two running.\n- **Fixer** (`coder`) — conversation `c1`"},
      {"invoke_subagent", R"({"Subagents":[{"TypeName":"coder","Model":"m","Prompt":" go "}]})", "",
       "Invoking 1 subagent(s):\n- **coder** (model `m`): go"},
      {"schedule", R"({"DurationSeconds":30,"TimerCondition":"idle","Prompt":"ping"})", "",
       "Timer: 30s (condition: `idle`)\n\nPrompt: ping"},
  };
  for (const auto& c : cases) {
    spi::schema::ToolInfo t;
    t.Name = c.name;
    // The parse result is dereferenced unchecked, so every input in the table must be valid JSON.
    t.Input = *encoding::Parse(c.input);
    // With an empty output the field stays unset, as for a call whose result hasn't arrived,
    // rather than holding an object with empty content.
    if (!c.output.empty()) {
      t.Output = encoding::Value::NewObject();
      t.Output.Set("content", c.output);
    }
    EXPECT_EQ(FormatToolCall(&t), c.want) << c.name << " " << c.input;
  }
}

// The jobs come from a light probe and the full list from complete reads. Both must choose the
// same conversations in the same order, or sync would differ from a direct read.
TEST(AntigravityJobs, SameSessionsAsGetAgentChatSessions) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  auto user = [](const std::string& source, const std::string& content) {
    return R"({"step_index":0,"type":"USER_INPUT","source":")" + source + R"(","content":")" + content + "\"}\n";
  };
  const std::string call = R"({"step_index":1,"type":"PLANNER_RESPONSE","tool_calls":[{"name":"view_file","args":{"AbsolutePath":")" +
                           project + R"(/a.go"}}]})" + "\n";
  const std::string result = R"({"step_index":2,"type":"VIEW_FILE","content":"body"})" "\n";
  // Seven conversations, of which the first three are sessions. "Wrappers only" has nothing left
  // once its metadata tag is removed, "system input" has no prompt by the user, "corrupt" has no
  // valid line, and "elsewhere" touches only paths outside the project.
  struct Conv {
    std::string id, text;
  } convs[] = {
      {"prompt", user("USER_EXPLICIT", "hi") + call + result},
      {"call only", call + result},
      {"reply only", R"({"step_index":1,"type":"PLANNER_RESPONSE","thinking":"t","tool_calls":[{"name":"run_command","args":{"Cwd":")" +
                         project + "\"}}]}\n"},
      {"wrappers only", user("USER_EXPLICIT", "<ADDITIONAL_METADATA>x</ADDITIONAL_METADATA>") +
                            R"({"step_index":1,"type":"PLANNER_RESPONSE","content":" ","tool_calls":[]})" "\n" + result},
      {"system input", user("SYSTEM", "hi") + result},
      {"corrupt", "not json\n"},
      {"elsewhere", user("USER_EXPLICIT", "hi") +
                        R"({"step_index":1,"type":"PLANNER_RESPONSE","content":"x","tool_calls":[{"name":"view_file","args":{"AbsolutePath":"/elsewhere/a"}}]})" "\n"},
  };
  std::string history;
  for (const auto& c : convs) {
    fs::create_directories(Logs(env, c.id));
    testing::WriteFile(Logs(env, c.id) / "transcript_full.jsonl", c.text);
    // "elsewhere" is left out on purpose: a history line would place it in the project, and its
    // tool path would no longer decide.
    if (c.id != "elsewhere") history += R"({"conversationId":")" + c.id + R"(","workspace":")" + project + "\"}\n";
  }
  // The history places the conversations without tool paths in the project.
  testing::WriteFile(Root(env) / "history.jsonl", history);
  Provider p;
  auto all = p.GetAgentChatSessions(project, false, nullptr);
  ASSERT_TRUE(all.ok()) << all.error().Text();
  ASSERT_EQ(all->size(), 3u);  // prompt, call only, reply only
  for (bool raw : {true, false}) {
    spi::SessionJobOptions o;
    o.RawData = raw;
    int steps = 0, total = 0;
    // The callback keeps the last values reported, so the checks below see the final state of the
    // progress.
    auto jobs = p.ListAgentChatSessionJobs(project, o, [&](int done, int t) { steps = done, total = t; });
    ASSERT_TRUE(jobs.ok()) << jobs.error().Text();
    // Progress counts every transcript probed, including the four that yield no job.
    EXPECT_EQ(steps, 7);
    EXPECT_EQ(total, 7);
    ASSERT_EQ(jobs->size(), all->size()) << raw;
    // Jobs and sessions are compared by position, so a difference in order fails here too.
    for (size_t i = 0; i < jobs->size(); ++i) {
      auto s = (*jobs)[i].Build();
      ASSERT_TRUE(s.has_value()) << (*all)[i].SessionID;
      testing::ExpectSameSession(*s, (*all)[i], raw);
    }
  }
}

// The raw data is the kept lines as read: blank, corrupt and oversized lines
// are left out, everything else keeps its bytes (CR, trailing spaces, a last
// line without a newline).
TEST(AntigravityStore, RawDataIsTheKeptLines) {
  TestEnv env;
  fs::create_directories(Logs(env, kConv));
  const fs::path file = Logs(env, kConv) / "transcript_full.jsonl";
  // Ends in two spaces, CR and LF, four bytes that the raw data must keep.
  const std::string a = "{\"step_index\":1,\"type\":\"PLANNER_RESPONSE\",\"content\":\"x\"}  \r\n";
  // Has the lower step_index but is written second, and has no final newline. The steps are
  // therefore reordered while the raw data stays in file order.
  const std::string b = "{\"step_index\":0,\"type\":\"USER_INPUT\",\"source\":\"USER_EXPLICIT\",\"content\":\"hi\"}";
  struct Case {
    std::string name, text, raw;
    size_t steps;
  } cases[] = {
      {"all kept", a + b, a + b, 2},
      {"blank and corrupt lines", "\n" + a + "   \nnot json\n{\"step_index\":\"x\"}\n" + b, a + b, 2},
      {"empty", "", "", 0},
  };
  // The second case also holds a line that is valid JSON with a string as step_index: it counts as
  // corrupt, like "not json". An empty file is a successful parse with no steps.
  for (const auto& c : cases) {
    testing::WriteFile(file, c.text);
    for (bool raw : {true, false}) {
      auto s = ParseTranscript(kConv, file.string(), nullptr, nullptr, raw);
      ASSERT_TRUE(s.ok()) << c.name;
      EXPECT_EQ(s->steps.size(), c.steps) << c.name;
      EXPECT_EQ(s->raw_data, raw ? c.raw : "") << c.name;
      if (!s->steps.empty()) { EXPECT_EQ(s->steps.front().step_index, 0) << c.name; }
      for (const auto& st : s->steps) EXPECT_EQ(st.raw_record, "") << c.name;
    }
  }
  // Each step's own line is kept for debug files only.
  testing::WriteFile(file, a + b);
  auto s = ParseTranscript(kConv, file.string(), nullptr, nullptr, true, true);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->steps.size(), 2u);
  // Step 0 sorts to the front, so the first record is the second line of the file.
  EXPECT_EQ(s->steps[0].raw_record, b);
  // Subtracting 4 takes off the two spaces and the CR LF: a step's own record is trimmed, unlike
  // the session's raw data.
  EXPECT_EQ(s->steps[1].raw_record, a.substr(0, a.size() - 4));
  // A file that doesn't exist is an error, whereas the empty file above is not.
  EXPECT_FALSE(ParseTranscript(kConv, (env.root() / "none.jsonl").string(), nullptr, nullptr, true).ok());
}

TEST(AntigravityConvert, ResultCleaning) {
  const std::string view_hint = "You can use the view_file tool to read specific sections if needed.";
  const std::string run_hint =
      "If relevant, proactively run terminal commands to execute this code for the USER. Don't ask for permission.";
  // In "boilerplate revealed" the run hint sits ten characters into the view hint, so the view
  // hint exists only after the run hint is removed, and a single pass in the wrong order would
  // miss it. The spaces on both sides remain, hence two between x and y. For a command, the tabs
  // common to its non-blank lines go: with two shared, a line with three keeps one. Another type
  // loses only the tabs at the very start.
  struct Case {
    std::string name, type, content, want;
  } cases[] = {
      {"blank", "VIEW_FILE", " \n\t ", ""},
      {"blank lines collapse", "VIEW_FILE", "a\n\n \n\nb\n", "a\n\nb"},
      {"time lines and the ends", "VIEW_FILE", "  \n\tCreated At: x\n  lead\nCompleted At: y\ntrail  \n", "lead\ntrail"},
      {"boilerplate", "VIEW_FILE", "body\n" + view_hint, "body"},
      // Removing one phrase can join the halves of another.
      {"boilerplate revealed", "VIEW_FILE", "x " + view_hint.substr(0, 10) + run_hint + view_hint.substr(10) + " y",
       "x  y"},
      {"shared tabs of a command", "RUN_COMMAND", "\t\tline1\n\t\t\tline2\n\n\t\tline3", "line1\n\tline2\n\nline3"},
      {"tabs kept elsewhere", "VIEW_FILE", "\t\tline1\n\t\tline2", "line1\n\t\tline2"},
      {"command with a time line", "RUN_COMMAND", "\tCompleted At: z\n\tok\n\t\tmore", "ok\n\tmore"},
  };
  // Only type and content are set: the type alone decides whether shared tabs are removed.
  for (const auto& c : cases) {
    TranscriptStep st;
    st.type = c.type;
    st.content = c.content;
    EXPECT_EQ(CleanResultContent(st), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vellumark::providers::antigravitycli
