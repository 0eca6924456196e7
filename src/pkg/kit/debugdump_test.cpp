/*
 * Exercises the debug dump functions on a real file system and checks what they leave there: file
 * names, exact bytes, links and error texts. The fixture makes a fresh project the working
 * directory, because the default dump path is relative and would otherwise land wherever the tests
 * were started. A typical test resolves a directory with GetDebugDir, writes records or session
 * data into it, then lists and reads the result. The base directory override lives outside the
 * fixture, so it is reset around each fixture test.
 */
#include "pkg/kit/debugdump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "pkg/core/error.h"
#include "testing/testenv.h"

namespace vellumark::kit {
namespace {

using namespace vellumark::spi;

namespace fs = std::filesystem;
using vellumark::testing::ReadFile;
using vellumark::testing::WriteFile;

// Runs the test inside a fresh directory and restores the working directory
// and the debug directory override afterwards.
class DebugDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(env_.project());
    ResetDebugBaseDirForTest();
  }
  // Runs before env_ is destroyed, so the process has already left the project directory by then.
  void TearDown() override {
    fs::current_path(old_cwd_);
    ResetDebugBaseDirForTest();
  }
  // Sorted because directory iteration has no defined order. The order is by bytes, so "10.json"
  // would come before "2.json"; expected lists have to follow it.
  std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  vellumark::testing::TestEnv env_;
  fs::path old_cwd_;
};

// The accepted form is a decimal number from 1 up, without leading zeros, followed by exactly
// ".json" in lower case. A records dump deletes files with such names, so accepting too much here
// would delete files that are not records.
TEST(IsNumberedDebugFileTest, Table) {
  EXPECT_TRUE(IsNumberedDebugFile("1.json"));
  EXPECT_TRUE(IsNumberedDebugFile("7.json"));
  EXPECT_TRUE(IsNumberedDebugFile("12.json"));
  EXPECT_FALSE(IsNumberedDebugFile("0.json"));
  EXPECT_FALSE(IsNumberedDebugFile("01.json"));
  EXPECT_FALSE(IsNumberedDebugFile("session-data.json"));
  EXPECT_FALSE(IsNumberedDebugFile("1.json.bak"));
  EXPECT_FALSE(IsNumberedDebugFile(".json"));
  EXPECT_FALSE(IsNumberedDebugFile("1a.json"));
  EXPECT_FALSE(IsNumberedDebugFile("1.JSON"));
}

TEST_F(DebugDumpTest, DirectoryRule) {
  auto d = GetDebugDir("abc");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, ".vellumark/debug/abc");
  // An empty override counts as no override; it does not yield "/abc" or a bare "abc".
  SetDebugBaseDir("");
  EXPECT_EQ(*GetDebugDir("abc"), ".vellumark/debug/abc");
  SetDebugBaseDir("/tmp/d");
  EXPECT_EQ(*GetDebugDir("abc"), "/tmp/d/abc");
  // Hyphens inside an id are accepted, although an id that starts with one is refused.
  EXPECT_EQ(*GetDebugDir("0f8fad5b-d9cb-469f-a165-70867728950e"), "/tmp/d/0f8fad5b-d9cb-469f-a165-70867728950e");
}

// Dumps hold unredacted agent data: the default debug directory, inside the
// project, ignores its content when a dump creates it. A directory that
// exists already, and one the user named, are left as they are.
TEST_F(DebugDumpTest, CreatedDefaultDirectoryIgnoresItsContent) {
  schema::SessionData data;
  const std::vector<std::string> records = {R"({"a":1})"};
  struct Case {
    const char* name;
    bool exists_before;
    bool override_dir;
    bool session_data;  // the session-data dump, else numbered records
    bool ignored;
  };
  const Case cases[] = {
      {"records create it", false, false, false, true},
      {"session data creates it", false, false, true, true},
      {"existing directory", true, false, false, false},
      {"user's directory", false, true, true, false},
  };
  // Absolute, yet the same directory as the relative default, since the working directory is the
  // project.
  const fs::path root = env_.project() / ".vellumark/debug";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the directory made by one case would already exist for the next, and no later
    // case could show what creation does.
    fs::remove_all(env_.project() / ".vellumark");
    vellumark::testing::TempDir user_dir;
    ResetDebugBaseDirForTest();
    if (c.override_dir) SetDebugBaseDir(user_dir.path().string());
    // Creates the base directory but not "s1" below it: the base directory's earlier existence is
    // what decides whether an ignore file is written.
    if (c.exists_before) fs::create_directories(root);
    if (c.session_data) {
      // An Error converts to true when it holds a failure, so ASSERT_FALSE expects success.
      ASSERT_FALSE(WriteDebugSessionData("s1", &data));
    } else {
      ASSERT_FALSE(WriteDebugRecords(*GetDebugDir("s1"), records));
    }
    EXPECT_TRUE(fs::is_directory(c.override_dir ? user_dir.path() / "s1" : root / "s1"));
    if (c.ignored) {
      // The pattern "*" also matches the .gitignore itself, so git reports nothing from this
      // directory.
      EXPECT_EQ(ReadFile(root / ".gitignore"), "*\n");
    } else {
      EXPECT_FALSE(fs::exists(root / ".gitignore"));
      EXPECT_FALSE(fs::exists(user_dir.path() / ".gitignore"));
    }
  }
}

TEST_F(DebugDumpTest, UnsafeSessionIDsAreRefused) {
  // The explicit length 3 keeps the NUL byte in the id; built from the literal alone, the view
  // would end after "a". "a..b" is refused as well, although it would not climb out of a
  // directory.
  for (std::string_view id : std::initializer_list<std::string_view>{"", ".", "..", "../x", "a/b", "a\\b", "-rf", std::string_view("a\0b", 3), "a..b"}) {
    auto d = GetDebugDir(id);
    EXPECT_FALSE(d.ok()) << id;
    if (!d.ok()) {
      EXPECT_NE(d.error().As<core::ValidationError>(), nullptr);
    }
  }
  schema::SessionData data;
  // The id is checked before anything is created, so even the base directory must be missing
  // afterwards.
  EXPECT_FALSE(WriteDebugSessionData("../escape", &data).ok());
  EXPECT_FALSE(fs::exists(env_.project() / ".vellumark"));
}

TEST_F(DebugDumpTest, RecordsReplaceEarlierNumberedFiles) {
  std::string dir = *GetDebugDir("s1");
  std::vector<std::string> eight;
  // Each record holds its own number, so a file's content shows which record it came from.
  for (int i = 1; i <= 8; ++i) eight.push_back("{\"n\":" + std::to_string(i) + "}");
  ASSERT_TRUE(WriteDebugRecords(dir, eight).ok());
  WriteFile(fs::path(dir) / "session-data.json", "{}");
  WriteFile(fs::path(dir) / "notes.txt", "keep");
  // A directory with a numbered name. It lies beyond the eight records, so no dump here needs that
  // name, and clearing must pass over it.
  fs::create_directory(fs::path(dir) / "9.json");

  std::vector<std::string> five(eight.begin(), eight.begin() + 5);
  // Five records after eight: 6.json to 8.json have to go, or the directory would mix two dumps.
  ASSERT_TRUE(WriteDebugRecords(dir, five).ok());
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"1.json", "2.json", "3.json", "4.json", "5.json", "9.json",
                                                  "notes.txt", "session-data.json"}));
  // The exact text fixes an indent of two spaces and no newline at the end.
  EXPECT_EQ(ReadFile(fs::path(dir) / "5.json"), "{\n  \"n\": 5\n}");
  EXPECT_TRUE(fs::is_directory(fs::path(dir) / "9.json"));
}

// Records given as text are laid out anew but not re-encoded. "z" stays before "a", 1.50 keeps its
// zero and the escape stays an escape; a round trip through numbers and sorted maps would lose
// these.
TEST_F(DebugDumpTest, RawRecordsKeepOrderLiteralsAndEscapes) {
  std::string dir = *GetDebugDir("raw");
  ASSERT_TRUE(WriteDebugRecords(dir, std::vector<std::string>{R"({"z":1.50,"a":"x\u003cy","b":[]})"}).ok());
  EXPECT_EQ(ReadFile(fs::path(dir) / "1.json"), "{\n  \"z\": 1.50,\n  \"a\": \"x\\u003cy\",\n  \"b\": []\n}");
  struct stat st;
  ASSERT_EQ(stat((fs::path(dir) / "1.json").c_str(), &st), 0);
  // Group and other write bits are masked out on both sides, so 0644, 0664 and 0666 pass, while an
  // execute bit or a missing read bit fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0022, 0644u & ~0022u);
}

TEST_F(DebugDumpTest, MapsAreSortedAndTableRowsOrdered) {
  std::string dir = *GetDebugDir("maps");
  encoding::Value m = encoding::Value::NewObject();
  // Set in the order b, a and expected as a, b: keys of built values are sorted, unlike those of
  // raw text.
  m.Set("b", "<&>");
  m.Set("a", encoding::Value(int64_t{1}));
  ASSERT_TRUE(WriteDebugRecords(dir, std::vector<encoding::Value>{m, encoding::Value("text")}).ok());
  EXPECT_EQ(ReadFile(fs::path(dir) / "1.json"), "{\n  \"a\": 1,\n  \"b\": \"\\u003c\\u0026\\u003e\"\n}");
  EXPECT_EQ(ReadFile(fs::path(dir) / "2.json"), "\"text\"");

  // The outer keys keep the fixed order table, row, which sorting would reverse; the keys inside
  // the row are still sorted.
  ASSERT_TRUE(WriteDebugRecords(dir, std::vector<DebugTableRow>{{"message", m}}).ok());
  EXPECT_EQ(ReadFile(fs::path(dir) / "1.json"),
            "{\n  \"table\": \"message\",\n  \"row\": {\n    \"a\": 1,\n    \"b\": \"\\u003c\\u0026\\u003e\"\n  }\n}");
  // The one-row dump also cleared the second file of the dump before it.
  EXPECT_FALSE(fs::exists(fs::path(dir) / "2.json"));
}

TEST_F(DebugDumpTest, JSONLBlankLinesSkipped) {
  std::string dir = *GetDebugDir("jsonl");
  // Numbers count records, not lines: the object on line four becomes 2.json. A line of spaces
  // counts as blank.
  ASSERT_TRUE(WriteDebugJSONL(dir, "{\"a\":1}\n\n   \n{\"b\":2}\n").ok());
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"1.json", "2.json"}));
  EXPECT_EQ(ReadFile(fs::path(dir) / "2.json"), "{\n  \"b\": 2\n}");

  // Empty input succeeds and still clears the earlier files, leaving an empty directory.
  ASSERT_TRUE(WriteDebugJSONL(dir, "").ok());
  EXPECT_TRUE(Names(dir).empty());
}

TEST_F(DebugDumpTest, InvalidJSONLineStopsTheDump) {
  std::string dir = *GetDebugDir("bad");
  core::Error e = WriteDebugJSONL(dir, "{\"a\":1}\nnot json\n{\"c\":3}");
  ASSERT_FALSE(e.ok());
  std::string path = (fs::path(dir) / "2.json").string();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The parser's own message after it is left open.
  EXPECT_EQ(e.Text().rfind("format debug file " + path + ": ", 0), 0u) << e.Text();
  // The record before the bad line stays, the bad one leaves no empty file, and the third is not
  // reached.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"1.json"}));
}

TEST_F(DebugDumpTest, PrepareNeverLeavesTheDirectory) {
  // A numbered symbolic link pointing outside is removed; its target stays.
  vellumark::testing::TempDir outside;
  WriteFile(outside.path() / "7.json", "precious");
  std::string dir = *GetDebugDir("links");
  fs::create_directories(dir);
  fs::create_symlink(outside.path() / "7.json", fs::path(dir) / "7.json");
  // If links were followed, this one would look like a directory and be kept, as a real 9.json
  // directory is. The link itself has to be judged and removed.
  fs::create_directory_symlink(outside.path(), fs::path(dir) / "8.json");
  ASSERT_TRUE(WriteDebugRecords(dir, std::vector<std::string>{"{}"}).ok());
  EXPECT_EQ(ReadFile(outside.path() / "7.json"), "precious");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"1.json"}));
  EXPECT_EQ(Names(outside.path()), (std::vector<std::string>{"7.json"}));

  // A session-data.json link is replaced, not written through.
  fs::create_symlink(outside.path() / "7.json", fs::path(dir) / "session-data.json");
  schema::SessionData data;
  data.SessionID = "links";
  ASSERT_TRUE(WriteDebugSessionData("links", &data).ok());
  EXPECT_EQ(ReadFile(outside.path() / "7.json"), "precious");
  // Writing through the link would have overwritten 7.json outside; a regular file now stands in
  // its place.
  EXPECT_FALSE(fs::is_symlink(fs::path(dir) / "session-data.json"));
}

TEST_F(DebugDumpTest, PrepareWithSelector) {
  std::string dir = (env_.root() / "sel").string();
  // The directory does not exist yet, so this call shows that preparing creates it.
  ASSERT_TRUE(PrepareDebugDir(dir, [](std::string_view) { return true; }).ok());
  WriteFile(fs::path(dir) / "a.txt", "");
  WriteFile(fs::path(dir) / "b.log", "");
  // Matches the selector below but is a directory, so it stays.
  fs::create_directory(fs::path(dir) / "c.txt");
  ASSERT_TRUE(PrepareDebugDir(dir, [](std::string_view n) { return n.ends_with(".txt"); }).ok());
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"b.log", "c.txt"}));

  // A file that vanishes while the directory is read is not a failure.
  WriteFile(fs::path(dir) / "gone.txt", "");
  // The selector deletes the entry it is asked about, so gone.txt is already missing when it is
  // chosen for removal. b.log and the empty directory c.txt vanish the same way, hence the empty
  // list.
  ASSERT_TRUE(PrepareDebugDir(dir, [&](std::string_view n) {
                fs::remove(fs::path(dir) / std::string(n));
                return n == "gone.txt";
              }).ok());
  EXPECT_EQ(Names(dir), (std::vector<std::string>{}));

  WriteFile(env_.root() / "file", "");
  // A regular file occupies the path, so creating the directory fails and the error names that
  // step.
  core::Error e = PrepareDebugDir((env_.root() / "file").string(), nullptr);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Text().rfind("create debug directory " + (env_.root() / "file").string() + ": ", 0), 0u) << e.Text();
}

TEST_F(DebugDumpTest, SessionData) {
  // Null data is refused before any directory is made.
  EXPECT_EQ(WriteDebugSessionData("abc", nullptr).Text(), "sessionData is nil");
  EXPECT_FALSE(fs::exists(env_.project() / ".vellumark"));

  std::string dir = *GetDebugDir("abc");
  ASSERT_TRUE(WriteDebugRecords(dir, std::vector<std::string>{"{}", "{}"}).ok());
  schema::SessionData data;
  data.SessionID = "abc";
  data.Provider = {"claude-code", "Claude Code", "unknown"};
  data.WorkspaceRoot = "/w<x>";
  ASSERT_TRUE(WriteDebugSessionData("abc", &data).ok());
  std::string text = ReadFile(fs::path(dir) / "session-data.json");
  auto compact = encoding::Compact(text);
  ASSERT_TRUE(compact.ok());
  // Compacting undoes the indentation, so the file must hold just what the encoder produces, with
  // the same fields, order and escapes.
  EXPECT_EQ(*compact, schema::EncodeSessionData(data));
  EXPECT_NE(text.find("\n  \""), std::string::npos);
  EXPECT_NE(text.find("\\u003cx\\u003e"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // Nothing is cleared before writing the session data.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"1.json", "2.json", "session-data.json"}));

  // The override applies from the next call on, and both missing levels, "dbg" and "abc", are
  // created.
  SetDebugBaseDir((env_.root() / "dbg").string());
  ASSERT_TRUE(WriteDebugSessionData("abc", &data).ok());
  EXPECT_TRUE(fs::exists(env_.root() / "dbg" / "abc" / "session-data.json"));
}

}  // namespace
}  // namespace vellumark::kit
