// The store, the project match, the conversion and the tool renderings,
// against session files written in the agent's own pretty-printed form.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/providers/deepseektui/builder.h"
#include "pkg/providers/deepseektui/provider.h"
#include "pkg/providers/deepseektui/renderers.h"
#include "pkg/providers/deepseektui/store.h"
#include "testing/testenv.h"

namespace vellumark::providers::deepseektui {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// Only forms the path; a test that needs the directory has to create it.
fs::path Sessions(TestEnv& env) { return env.home() / ".deepseek/sessions"; }

// Handles just quotes and backslashes, so `a"b` becomes `a\"b`. Control characters pass through
// unchanged and would make the JSON invalid.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A session file as DeepSeek TUI writes it: metadata first.
std::string SessionJSON(const std::string& id, const std::string& workspace, const std::string& messages) {
  // The spaces around created_at are deliberate: the conversion test expects them trimmed in the
  // session's CreatedAt but kept in an exchange's StartTime. The messages argument is inserted as
  // it stands and must be a JSON array.
  return "{\n  \"schema_version\": 1,\n  \"metadata\": {\n    \"id\": \"" + id +
         "\",\n    \"title\": \"t\",\n    \"created_at\": \" 2026-01-02T03:04:05.000001Z \",\n"
         "    \"updated_at\": \"2026-01-02T03:09:00.000000Z\",\n    \"message_count\": 4,\n"
         "    \"model\": \"deepseek-v4\",\n    \"workspace\": \"" + Escape(workspace) + "\",\n    \"mode\": \"agent\"\n  },\n"
         "  \"messages\": " + messages + ",\n  \"system_prompt\": \"\"\n}\n";
}

// Converts to two exchanges. The first has four messages: the prompt, the thinking with its text,
// the tool use, and "Done & <ok>". The result for t1 joins its tool use, while the one for "nope"
// matches no tool use and adds no message. The user message holding only turn_meta starts the
// second exchange, whose single message is "second".
const char* kConversation = R"([
    {"role": "user", "content": [{"type": "text", "text": "<turn_meta>mode=agent</turn_meta>"},
                                 {"type": "text", "text": "Fix the greeter module"}]},
    {"role": "assistant", "content": [{"type": "thinking", "thinking": " look first "},
                                      {"type": "tool_use", "id": "t1", "name": "read_file", "input": {"path": "src/a.go"}},
                                      {"type": "text", "text": "Reading."}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "line1\nline2"},
                                 {"type": "text", "text": "<turn_meta>x</turn_meta>"}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "nope", "content": "lost"}]},
    {"role": "assistant", "content": [{"type": "text", "text": "Done & <ok>"}]},
    {"role": "user", "content": [{"type": "text", "text": "<turn_meta>only</turn_meta>"}]},
    {"role": "assistant", "content": [{"type": "text", "text": "second"}]}
  ])";

TEST(DeepSeekStore, ListingAndLookup) {
  TestEnv env;
  // Before the store directory exists, listing and lookup both succeed with nothing found.
  EXPECT_TRUE(ListSessionFiles()->empty());
  EXPECT_EQ(*FindSessionFileByID("abc"), "");
  fs::create_directories(Sessions(env) / "sub.json");
  // Only regular files ending in lowercase ".json" are to be listed. The directory sub.json, the
  // uppercase ending, the .bak file and the name without the extension must all stay out.
  for (const char* n : {"abc.json", ".json", "notes.JSON", "x.json.bak", "release1.2"}) {
    testing::WriteFile(Sessions(env) / n, "{}");
  }
  auto files = ListSessionFiles();
  ASSERT_TRUE(files.ok());
  std::vector<std::string> names;
  for (auto& f : *files) names.push_back(f.file_name);
  // Listing order depends on file times, which are too close together here to rely on, so the
  // names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".json", "abc.json"}));

  // An ID works with or without its extension, and "release1.2" is found under its exact name
  // although the listing leaves it out. A well-formed ID without a file gives an empty path. An ID
  // that climbs, starts with a dash, holds a slash or is empty gives an error.
  struct Case {
    std::string id;
    std::string want;  // file name, "" for none, "!" for an error
  } cases[] = {{"abc", "abc.json"}, {"abc.json", "abc.json"}, {"release1.2", "release1.2"}, {"missing", ""},
               {"../x.y", "!"},     {"-rf", "!"},            {"a/b", "!"},                 {"", "!"}};
  for (const auto& c : cases) {
    auto p = FindSessionFileByID(c.id);
    if (c.want == "!") {
      EXPECT_FALSE(p.ok()) << c.id;
    } else {
      ASSERT_TRUE(p.ok()) << c.id << p.error().Text();
      EXPECT_EQ(*p, c.want.empty() ? "" : (Sessions(env) / c.want).string()) << c.id;
    }
  }
}

// Checks that a file belongs to a project only when its workspace is the same directory once links
// are resolved, and that the workspace is taken from the metadata ahead of the conversation.
TEST(DeepSeekStore, ProjectMatchByWorkspace) {
  TestEnv env;
  const std::string project = fs::canonical(env.project()).string();
  fs::create_directories(env.project() / "sub");
  fs::create_symlink(env.project(), env.root() / "link");
  const std::string msgs = "[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}]";
  // The message text is 2 << 20, or 2097152, characters without a line break, so a reader that
  // went line by line would have to take in the whole file to see the workspace.
  std::string compact = "{\"metadata\":{\"id\":\"c\",\"workspace\":\"" + project + "\"},\"messages\":[" +
                        "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"" +
                        std::string(2 << 20, 'x') + "\"}]}]}";
  struct Case {
    std::string name, text;
    bool match;
  } cases[] = {
      {"plain", SessionJSON("a", project, msgs), true},
      {"symlink", SessionJSON("b", (env.root() / "link").string(), msgs), true},
      {"subdir", SessionJSON("c", project + "/sub", msgs), false},
      {"parent", SessionJSON("d", fs::path(project).parent_path().string(), msgs), false},
      // One line of 2 MiB: the head is still read up to "messages".
      {"compact", compact, true},
      // Escapes are decoded before the comparison.
      {"escaped", "{\"metadata\":{\"workspace\":\"" + Escape(project).insert(1, "\\u002f").erase(0, 1) +
                      "\"},\"messages\":[]}", true},
      {"after messages", "{\"messages\":[],\"metadata\":{\"workspace\":\"" + project + "\"}}", false},
      {"in a message", "{\"messages\":[{\"text\":\"\\\"workspace\\\": \\\"" + project + "\\\"\"}]}", false},
      // "messages" as a value (a title) is not where the conversation starts.
      {"titled messages", "{\"metadata\":{\"title\":\"messages\",\"mode\": \"messages\" ,\"workspace\":\"" +
                              project + "\"},\"messages\" :[]}", true},
  };
  for (const auto& c : cases) {
    fs::path f = env.root() / (c.name + ".json");
    testing::WriteFile(f, c.text);
    EXPECT_EQ(SessionMentionsProject(f.string(), project), c.match) << c.name;
    // A blank project matches no file here, unlike in ProjectSessionFiles, where a blank path
    // selects all of them.
    EXPECT_FALSE(SessionMentionsProject(f.string(), "  ")) << c.name;
  }
  // Works on a fragment of text: the escapes are decoded, while a value that is not a string, or a
  // string that never closes, gives an empty result.
  EXPECT_EQ(MatchWorkspace(R"("workspace": "C:\\x \"q\"")"), "C:\\x \"q\"");
  EXPECT_EQ(MatchWorkspace(R"("workspace": 3)"), "");
  EXPECT_EQ(MatchWorkspace(R"("workspace": "open)"), "");
}

TEST(DeepSeekStore, BadFilesAreUnreadable) {
  TestEnv env;
  // Covers cut-off JSON, a number where the ID should be a string, a tool result whose content is
  // an object, and an array at the top level. Each must fail as a whole instead of giving a
  // half-filled record.
  struct Case {
    std::string name, text;
  } cases[] = {{"not json", "{"}, {"wrong type", "{\"metadata\":{\"id\":5}}"},
               {"result object", R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":{}}]}]})"},
               {"array", "[]"}};
  for (const auto& c : cases) {
    fs::path f = env.root() / "bad.json";
    testing::WriteFile(f, c.text);
    auto s = ParseSessionFile(f.string(), false);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().Text().find("deepseek: cannot parse session file " + f.string()), std::string::npos);
  }
  // A missing file fails with the read message and not the parse message, so the two causes can be
  // told apart.
  auto missing = ParseSessionFile((env.root() / "none.json").string(), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("deepseek: cannot read session file"), std::string::npos);
  // Keys match whatever their case; unknown keys are ignored.
  testing::WriteFile(env.root() / "case.json", R"({"METADATA":{"Id":"x"},"extra":[1],"Messages":[]})");
  auto s = ParseSessionFile((env.root() / "case.json").string(), true);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->metadata.id, "x");
  // With the raw flag set, the file's text is kept exactly, including the odd key case and the
  // unknown key.
  EXPECT_EQ(s->raw, R"({"METADATA":{"Id":"x"},"extra":[1],"Messages":[]})");
}

TEST(DeepSeekConvert, ExchangesToolResultsAndTurnMeta) {
  TestEnv env;
  // Decodes straight from a string, so the conversion is tested without the store or its project
  // match.
  auto s = DecodeSession(SessionJSON("s1", "/w", kConversation));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  auto a = ConvertToAgentSession(*s, "", false);
  ASSERT_TRUE(a.has_value());
  const auto& d = *a->SessionData;
  EXPECT_EQ(d.Provider.ID, "deepseek-tui");
  EXPECT_EQ(d.CreatedAt, "2026-01-02T03:04:05.000001Z");
  // The slug comes from the first real prompt; the turn_meta part before it is passed over.
  EXPECT_EQ(a->Slug, "fix-the-greeter-module");
  ASSERT_EQ(d.Exchanges->size(), 2u);
  const auto& e0 = (*d.Exchanges)[0];
  // An exchange's ID is the session's ID, a colon and the position counted from zero.
  EXPECT_EQ(e0.ExchangeID, "s1:0");
  ASSERT_EQ(e0.Messages->size(), 4u);
  EXPECT_EQ((*e0.Messages)[0].Content, (std::vector<spi::schema::ContentPart>{{"text", "Fix the greeter module"}}));
  // Text and thinking first, the tool use after them.
  EXPECT_EQ((*e0.Messages)[1].Content,
            (std::vector<spi::schema::ContentPart>{{"thinking", "look first"}, {"text", "Reading."}}));
  // The output arrived in a later user message but is shown with the call that asked for it. That
  // user message becomes no message of its own, which is why the next entry is already the agent's
  // reply.
  const auto& tool = *(*e0.Messages)[2].Tool;
  EXPECT_EQ(tool.Type, "read");
  EXPECT_EQ(*tool.FormattedMarkdown, "Path: `src/a.go`\n\nOutput:\n```text\nline1\nline2\n```");
  EXPECT_EQ((*e0.Messages)[2].PathHints, (std::vector<std::string>{"src/a.go"}));
  EXPECT_EQ((*e0.Messages)[3].Content[0].Text, "Done & <ok>");
  EXPECT_EQ((*e0.Messages)[3].Timestamp, "2026-01-02T03:09:00.000000Z");
  // A turn_meta-only user message opens an exchange without a user message.
  const auto& e1 = (*d.Exchanges)[1];
  ASSERT_EQ(e1.Messages->size(), 1u);
  EXPECT_EQ((*e1.Messages)[0].Role, "agent");
  EXPECT_EQ(e1.StartTime, " 2026-01-02T03:04:05.000001Z ");

  // No conversational exchange at all: nothing delivered.
  for (const char* msgs :
       {"[]", R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"r"}]}])",
        R"([{"role":"user","content":[{"type":"text","text":"<turn_meta>m</turn_meta>"}]}])"}) {
    // The inputs are no messages, a tool result without its tool use, and a user message of
    // turn_meta alone. Each decodes without error, so the empty result comes from the conversion.
    auto e = DecodeSession(SessionJSON("s2", "/w", msgs));
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(ConvertToAgentSession(*e, "", false).has_value()) << msgs;
  }
}

TEST(DeepSeekRender, ToolMarkdown) {
  struct Case {
    std::string name, input, output, want;
  } cases[] = {
      {"read_file", R"({"path":"a.txt","limit":50})", "", "Path: `a.txt`\nLines: offset 0, limit 50"},
      {"read_file", R"({"file_path":"","path":"a.txt"})", "", "```json\n{\n  \"file_path\": \"\",\n  \"path\": \"a.txt\"\n}\n```"},
      {"Exec-Shell", R"({"command":"ls","workdir":"/w"})", "ok", "Directory: `/w`\n\n`ls`\n\nOutput: ok"},
      {"edit_file", R"({"old_str":"a","new_str":"b"})", "", "```diff\n-a\n+b\n```"},
      {"todo_write", R"({"todos":[{"status":"in_progress"}]})", "", "Todo List:\n- [⚡] (no description)"},
      {"update_plan", R"({"todos":[],"plan":[{"status":"completed","content":"x"}]})", "", "Todo List:\n- [x] x"},
      {"todo_write", R"({"todos":["a","b"]})", "", "Todo List:"},
      {"note", "{}", "", ""},
      {"note", "{}", "a ``` b\nc", "Output:\n````text\na ``` b\nc\n````"},
  };
  for (const auto& c : cases) {
    spi::schema::ToolInfo t;
    t.Name = c.name;
    t.Input = *encoding::Parse(c.input);
    // For an empty output the field is left unset, which stands for a call without a result and
    // not for a result with empty text.
    if (!c.output.empty()) {
      t.Output = encoding::Value::NewObject();
      t.Output.Set("content", c.output);
    }
    EXPECT_EQ(FormatToolCall(&t), c.want) << c.name << " " << c.input;
  }
  // Classification is case-sensitive: "Read_File" is generic, while "read_file" is a read in the
  // conversion test.
  EXPECT_EQ(ClassifyToolType("Read_File"), "generic");
  // Under /w, "/w/a" becomes "a" and its repeat in file_path is dropped. The working directory
  // itself becomes ".", and "b" comes from the touch command.
  EXPECT_EQ(ExtractPathHints(*encoding::Parse(R"({"path":"/w/a","file_path":"/w/a","command":"touch b","workdir":"/w"})"),
                             "/w"),
            (std::vector<std::string>{"a", ".", "b"}));
}

}  // namespace
}  // namespace vellumark::providers::deepseektui
