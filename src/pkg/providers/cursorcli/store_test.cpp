// The chat store reader: schema errors and unreadable stores, the creation
// time and its stable fallback, JSON extraction from binary blobs, the
// reference scan and the ordering walk (stale roots, cycles, deep chains,
// stores written for resume), user-text markers and store paths.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/providers/cursorcli/builder.h"
#include "pkg/providers/cursorcli/provider.h"
#include "pkg/providers/cursorcli/store.h"
#include "pkg/providers/cursorcli/testutil_test.h"
#include "testing/testenv.h"

namespace vellumark::providers::cursorcli {
namespace {

using namespace testutil;
using testing::TempDir;
using testing::TestEnv;

// Sorted, for checks on which blobs are present and not on their sequence.
std::vector<int64_t> RowIDs(const std::vector<BlobRecord>& rs) {
  std::vector<int64_t> out;
  for (const auto& r : rs) out.push_back(r.RowID);
  std::sort(out.begin(), out.end());
  return out;
}
// Keeps the sequence given, for checks on conversation order.
std::vector<int64_t> Order(const std::vector<BlobRecord>& rs) {
  std::vector<int64_t> out;
  for (const auto& r : rs) out.push_back(r.RowID);
  return out;
}

// Each case prepares its own directory, named after the case, and names a part of the error text
// the read must give.
TEST(CursorStoreTest, UnreadableStoresFailWithTheirError) {
  TempDir t;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* error;  // substring
  };
  const std::vector<Case> cases = {
      {"no meta table", [](const fs::path& d) { WriteStore(d, {{User("hi")}}, "", "", false); },
       "invalid Cursor database: missing required table 'meta'"},
      {"blobs without data",
       [](const fs::path& d) {
         // The schema is written by hand here because the case needs a blobs table whose column is
         // not called data.
         fs::create_directories(d);
         sqlite3* db;
         sqlite3_open((d / "store.db").c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE blobs (id TEXT, other BLOB); CREATE TABLE meta (key TEXT, value TEXT)",
                      nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "invalid Cursor database: table 'blobs' missing required column 'data'"},
      {"zero bytes", [](const fs::path& d) { testing::WriteFile(d / "store.db", ""); },
       "invalid Cursor database: missing required table 'blobs'"},
      {"not sqlite", [](const fs::path& d) { testing::WriteFile(d / "store.db", std::string(4096, 'x')); },
       "failed to check for table blobs: file is not a database"},
      {"truncated",
       [](const fs::path& d) {
         // The 20000-byte blob makes the file far larger than the 1500 bytes kept below, so the
         // cut surely removes stored content.
         WriteStore(d, {{User("hi")}, {std::string(20000, 'z')}}, kMeta);
         fs::resize_file(d / "store.db", 1500);
       },
       "failed to"},
      {"a directory", [](const fs::path& d) { fs::create_directories(d / "store.db"); }, "failed to open database"},
      {"dangling link",
       [](const fs::path& d) {
         fs::create_directories(d);
         fs::create_symlink(d / "nowhere", d / "store.db");
       },
       "failed to open database"},
      // SQLite opens a leftover journal without O_NONBLOCK on every read.
      {"a named pipe as its journal",
       [](const fs::path& d) {
         WriteStore(d, {{User("hi")}}, kMeta);
         // With no writer on the pipe, a plain blocking open for reading would wait forever, which
         // is what the alarm below guards against.
         mkfifo((d / "store.db-journal").c_str(), 0644);
       },
       "store.db-journal is not a regular file (named pipe)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = t.path() / c.name;
    c.make(dir);
    // SIGALRM is not handled here, so its default action ends the test process after 60 seconds.
    alarm(60);  // a regression blocks: fail instead of hanging the suite
    auto r = ReadSessionData(dir.string());
    // Cancels the pending alarm so that it cannot fire during a later case.
    alarm(0);
    // Must be an ASSERT: the next line reads the error, which exists only when the read failed.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
}

TEST(CursorStoreTest, CreationTimeFromMetaOrAStableFallback) {
  TestEnv env;
  testing::ScopedTZ utc("UTC");
  TempDir t;
  WriteStore(t.path() / "ok", {{User("hi")}}, kMeta);
  auto ok = ReadSessionData((t.path() / "ok").string());
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // 1700000000 seconds after the epoch is this moment; the stored creation time is in
  // milliseconds.
  EXPECT_EQ(ok->CreatedAt, "2023-11-14T22:13:20Z");
  // Broken meta never fails the read, and the time it falls back to does not
  // move between reads (the history file name derives from it).
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", ""},
      {"", "zz-not-hex"},
      {"not json", ""},
      {R"({"createdAt":"1700000000000"})", ""},
      {R"({"createdAt":0})", ""},
      {R"({"createdAt":253402300800000})", ""},  // year 10000: past what the clock holds
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path d = t.path() / ("bad" + std::to_string(i));
    WriteStore(d, {{User("hi")}}, bad[i].first, bad[i].second);
    auto a = ReadSessionData(d.string());
    ASSERT_TRUE(a.ok()) << a.error().Text();
    // The second read is the point of the test: a fallback taken from the clock could differ
    // between the two.
    auto b = ReadSessionData(d.string());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a->CreatedAt, b->CreatedAt);
    // The message must still be read although its meta is unusable.
    EXPECT_EQ(a->Ordered.size(), 1u);
  }
}

// Covers where the JSON starts and ends within a blob, and which parser accepted it: strict is
// true for the strict parse and false when only the generic one would take the text.
TEST(CursorStoreTest, JSONExtraction) {
  struct Case {
    std::string data;
    std::string want;  // "" = none
    bool strict = true;
  };
  // The braces and the escaped quote sit inside a string, so a scan that merely counts braces or
  // stops at the first quote would end the object in the wrong place.
  const std::string obj = R"({"role":"user","content":[{"type":"text","text":"a } \" {"}]})";
  // Past the strict parse's nesting, up to the document parser's.
  const std::string deep = R"({"a":)" + std::string(600, '[') + std::string(600, ']') + "}";
  // Nesting marks the three outcomes: obj passes the strict parse, 600 nested arrays pass only the
  // generic one, and 1100 are refused by both. Invalid UTF-8 and bad escapes are refused, yet a
  // lone surrogate escape is accepted by the generic parser.
  const std::vector<Case> cases = {
      {obj, obj},
      {std::string("\x0a\x03\x01\x02\x03", 5) + obj + "\x00\xff trailing", obj},
      {"binary only \x01\x02", ""},
      {R"({"broken": } then {"role":"user"})", ""},
      {R"({"unterminated": "x)", ""},
      {"{ not a key-quote", ""},
      {"", ""},
      {"{\"", ""},
      {"\x12" + deep + "\x01", deep, false},
      {R"({"a":)" + std::string(1100, '[') + std::string(1100, ']') + "}", ""},
      {"{\"a\":\"bad \xff\"}", ""},
      {R"({"a":"cut \ud83d"})", R"({"a":"cut \ud83d"})", false},
      {R"({"a":"bad \x escape"})", ""},
      // Numbers beyond 64 bits are read by the generic parser; a malformed
      // one is not.
      {R"({"a":1e999})", R"({"a":1e999})", false},
      {"\x0a" R"({"a":[-1234567890123456789012345],"b":"x"})" "\x00", R"({"a":[-1234567890123456789012345],"b":"x"})", false},
      {R"({"a":01})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 40));
    std::string_view got;
    // Starts out false, so a true value can only come from the call.
    bool strict = false;
    const bool found = ExtractJSONFromBinary(c.data, got, &strict);
    // An empty want stands for a blob in which no JSON may be found.
    EXPECT_EQ(found, !c.want.empty());
    if (found) {
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(strict, c.strict);
    }
  }
}

// Checks the scan at the ends of its input, where an unsigned length calculation or a read of 32
// bytes could run past the data.
TEST(CursorStoreTest, ReferenceScanBounds) {
  const std::string id = BlobID("target");
  const std::string ref = PbRef(1, id);  // 34 bytes
  // One tag byte, one length byte and 32 raw hash bytes; the cases below depend on this size.
  ASSERT_EQ(ref.size(), 34u);
  struct Case {
    std::string data;
    std::vector<std::string> want;
  };
  // The fourth case is also 34 bytes long, but its leading "x" pushes the tag to offset 1 and
  // leaves 31 payload bytes, one too few.
  const std::vector<Case> cases = {
      {"", {}},
      {"\x0a\x20", {}},  // two bytes: n - 33 must not wrap
      {ref, {id}},       // tag at n - 34
      {"x" + ref.substr(0, 33), {}},
      {ref + ref, {id}},  // the repeat is listed once
      {"\x12\x20" + std::string(32, 'a'), {}},  // printable payload: no reference
  };
  for (const Case& c : cases) EXPECT_EQ(ParseReferences(c.data), c.want);
}

// Four stores test in turn a graph with a stale branch, blobs without references, a root named by
// meta, and an empty table.
TEST(CursorStoreTest, OrderingFollowsReferencesAndSurvivesBadGraphs) {
  TempDir t;
  const std::string u1 = User("first"), a1 = Assistant("one");
  // The links form the conversation: u2 points to u1 and a1, and a2 points to u2. The stale reply
  // hangs off u1 alone.
  const std::string u2 = Linked(User("second"), {u1, a1});
  const std::string a2 = Linked(Assistant("two"), {u2});
  const std::string stale = Linked(Assistant("stale branch"), {u1});
  // One of the two references names a blob that is not stored, which must not fail the read.
  const std::string tree = PbRef(1, BlobID(a2)) + PbRef(2, BlobID("missing"));
  // Inserted out of conversation order; the tree blob is never a message.
  WriteStore(t.path() / "c", {{a2}, {stale}, {tree}, {u1}, {a1}, {u2}}, kMeta);
  auto r = ReadSessionData((t.path() / "c").string());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // a2 (rowid 1) has 1 reference, u2 (6) has 2: the end blob is u2, so a2
  // and stale are orphans.
  EXPECT_EQ(Order(r->Ordered), (std::vector<int64_t>{4, 5, 6}));
  // The tree blob, rowid 3, shows up in neither list.
  EXPECT_EQ(RowIDs(r->Orphans), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r->Slug, "first");

  // No references: the largest rowid alone (the reader's rule) ...
  WriteStore(t.path() / "flat", {{User("a")}, {Assistant("b")}, {User("c")}}, kMeta);
  auto flat = ReadSessionData((t.path() / "flat").string());
  ASSERT_TRUE(flat.ok());
  // With no references to follow, the walk from rowid 3 reaches nothing else, and the other two
  // blobs become orphans.
  EXPECT_EQ(Order(flat->Ordered), (std::vector<int64_t>{3}));
  EXPECT_EQ(flat->Orphans.size(), 2u);
  // ... unless meta names a root whose field-1 references order them.
  const std::string x = User("x"), y = Assistant("y"), z = User("z");
  // The field-2 reference names a blob that is not stored and must not disturb the order given by
  // field 1.
  const std::string root = PbRef(1, BlobID(x)) + PbRef(1, BlobID(y)) + PbRef(1, BlobID(z)) + PbRef(2, BlobID("s"));
  const std::string meta = std::string(R"({"createdAt":1700000000000,"latestRootBlobId":")") + BlobID(root) + "\"}";
  WriteStore(t.path() / "rooted", {{z}, {root}, {y}, {x}}, meta);
  auto rooted = ReadSessionData((t.path() / "rooted").string());
  ASSERT_TRUE(rooted.ok());
  // Insertion made z rowid 1, root 2, y 3 and x 4, so the root's order x, y, z reads 4, 3, 1.
  EXPECT_EQ(Order(rooted->Ordered), (std::vector<int64_t>{4, 3, 1}));
  // The root blob itself is not reported as an orphan.
  EXPECT_TRUE(rooted->Orphans.empty());

  // An empty table: nothing, no error.
  WriteStore(t.path() / "empty", {}, kMeta);
  auto empty = ReadSessionData((t.path() / "empty").string());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Ordered.empty());
  EXPECT_EQ(empty->Slug, "");
}

// A walk that recursed once per reference could exhaust the stack at this depth, and one that did
// not remember visited blobs would never leave the cycle.
TEST(CursorStoreTest, WalkIsIterativeAndCycleSafe) {
  // A 100,000-deep chain and a cycle, straight through the sort.
  std::vector<CursorBlob> chain;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    CursorBlob b;
    b.Record.RowID = i + 1;
    b.Record.ID = "id" + std::to_string(i);
    // Each blob points back to the one before it; the first has no reference and so must come out
    // first.
    if (i > 0) b.References = {"id" + std::to_string(i - 1)};
    chain.push_back(std::move(b));
  }
  // This repeats the reference the last blob already has. Its count becomes 2 against at most 1
  // elsewhere, which makes it the start of the walk.
  chain.back().References.push_back("id" + std::to_string(n - 2));  // end blob: most references
  SortResult s = TopologicalSort(std::move(chain));
  ASSERT_EQ(s.Ordered.size(), static_cast<size_t>(n));
  EXPECT_EQ(s.Ordered.front().RowID, 1);
  EXPECT_EQ(s.Ordered.back().RowID, n);

  std::vector<CursorBlob> cycle(3);
  for (int i = 0; i < 3; ++i) {
    cycle[i].Record.RowID = i + 1;
    cycle[i].Record.ID = "c" + std::to_string(i);
    // The references run c0 to c1 to c2 and back to c0, so no blob is free of references.
    cycle[i].References = {"c" + std::to_string((i + 1) % 3)};
  }
  SortResult c = TopologicalSort(std::move(cycle));
  // Compared as a set: a cycle has no natural first blob, and the test only asks that each appears
  // once.
  EXPECT_EQ(RowIDs(c.Ordered), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(c.Orphans.empty());
}

TEST(CursorStoreTest, UserQueryMarkersAndFirstMessage) {
  // Tags are removed only as a pair, with one newline next to each; inner spaces stay. Text
  // without the pair comes back untouched, outer spaces included.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<user_query>\nword\n</user_query>", "word"},
      {"  <user_query>word</user_query>\n", "word"},
      {"<user_query></user_query>", ""},
      {"<user_query>", "<user_query>"},
      {"  plain  ", "  plain  "},
      {"<user_query>\n  spaced  \n</user_query>", "  spaced  "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripUserQueryTags(in), want) << in;

  std::vector<BlobRecord> rs = {
      {1, "a", R"({"role":"user","content":[{"type":"text","text":"<user_info>os</user_info>"}]})"},
      {2, "b", R"({"role":"assistant","content":[{"type":"text","text":"hello"}]})"},
      {3, "c", R"({"role":"user","content":[{"type":"text","text":"<user_query>\nFix the parser\n</user_query>"}]})"},
  };
  // Row 1 is a user message too, but it holds only the <user_info> block, so the first real
  // question is in row 3, with its markers removed.
  EXPECT_EQ(ExtractFirstUserMessage(rs), "Fix the parser");
  EXPECT_EQ(ExtractSlugFromBlobs(rs), "fix-the-parser");
}

// Text cut inside a surrogate pair (written as a lone escape) is read as
// U+FFFD, as the generic parser reads it, not skipped as a blob without
// JSON; a blob with invalid UTF-8 still is.
TEST(CursorStoreTest, TextCutInsideAPairIsRead) {
  TestEnv env;
  // The doubled backslash puts the escape itself into the JSON text: a lone high surrogate in the
  // first message, a lone low one in the second.
  const std::string u = User("Fix the cut \\ud83d emoji"), a = Assistant("Done \\udc00");
  const std::string bad = Assistant("bad \xff byte");
  // The bad blob is linked last, so it would extend the conversation to three messages if it were
  // read.
  WriteStore(HashDir(env) / "chat", {{u}, {Linked(a, {u})}, {Linked(bad, {a})}}, kMeta);
  auto read = ReadSessionData((HashDir(env) / "chat").string());
  ASSERT_TRUE(read.ok()) << read.error().Text();
  ASSERT_EQ(read->Ordered.size(), 2u);
  // Data is the JSON alone, without the reference bytes Linked added, and its escape is still
  // unresolved at this stage.
  EXPECT_EQ(read->Ordered[1].Data, a);
  auto s = GenerateAgentSession(read->Ordered, "/ws", "chat", read->CreatedAt, read->Slug);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_EQ(s->Exchanges->size(), 1u);
  const auto& messages = *(*s->Exchanges)[0].Messages;
  ASSERT_EQ(messages.size(), 2u);
  // These three bytes are U+FFFD in UTF-8; the replacement happens when the session is generated.
  EXPECT_EQ(messages[0].Content[0].Text, "Fix the cut \xef\xbf\xbd emoji");
  EXPECT_EQ(messages[1].Content[0].Text, "Done \xef\xbf\xbd");
  auto raw = DecodeBlobRecords(EncodeBlobRecords(read->Ordered));
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  // The raw data round trip replaces the lone escape as well, so the decoded record holds the
  // character and not the escape.
  EXPECT_EQ((*raw)[0].Data, User("Fix the cut \xef\xbf\xbd emoji"));
}

// Raw data read back for debug dumps: records as written, data compact,
// the first of a repeated key, and refusals worded as before.
TEST(CursorStoreTest, RawDataReadsBack) {
  const std::vector<BlobRecord> written = {
      {7, "a", R"({"role":"user","content":[{"type":"text","text":"\u00e9 <&>"}]})"},
      {9, "b", R"({"n":1.50,"z":-0,"u":18446744073709551615})"},
  };
  auto back = DecodeBlobRecords(EncodeBlobRecords(written));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].RowID, 7);
  EXPECT_EQ((*back)[0].ID, "a");
  // The escaped letter comes back as the character itself, while '<', '&' and '>' are left
  // unescaped.
  EXPECT_EQ((*back)[0].Data, "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\u00e9 <&>\"}]}");
  // Numbers are rewritten in short form, 1.50 as 1.5 and -0 as 0, but the largest unsigned 64-bit
  // integer must keep all its digits.
  EXPECT_EQ((*back)[1].Data, R"({"n":1.5,"z":0,"u":18446744073709551615})");

  // An empty err means decoding must succeed and data is then compared. Keys may come in any
  // order, and a null data value counts as present. The rowid must be an integer that fits in a
  // signed 64-bit value: 1.0 is refused, and so is 9223372036854775808, one past the maximum.
  struct Case {
    std::string raw, err, data;
  } cases[] = {
      {R"([{"rowid":1,"id":"x","data":null,"rowid":2,"data":[1]}])", "", "null"},
      {R"([{"data":{ "k" : [ 1 , 2 ] },"id":"x","rowid":3}])", "", R"({"k":[1,2]})"},
      {R"({"rowid":1})", "raw data is not an array", ""},
      {R"([{"rowid":1.0,"id":"x","data":1}])", "raw data record lacks rowid, id or data", ""},
      {R"([{"rowid":1,"id":null,"data":1}])", "raw data record lacks rowid, id or data", ""},
      {R"([{"rowid":1,"id":"x"}])", "raw data record lacks rowid, id or data", ""},
      {R"([{"rowid":9223372036854775808,"id":"x","data":1}])", "raw data record lacks rowid, id or data", ""},
      {R"([7])", "raw data record lacks rowid, id or data", ""},
      {R"([{"rowid":1,)", "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.", ""},
      {"[\"\xff\"]", "The input is not valid UTF-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = DecodeBlobRecords(c.raw);
    ASSERT_EQ(got.ok() ? "" : got.error().Text(), c.err);
    if (got.ok()) { EXPECT_EQ(got->front().Data, c.data); }
  }
}

TEST(CursorStoreTest, PathsHashesAndDebugNames) {
  TestEnv env;
  const fs::path real = env.project() / "Repo";
  fs::create_directories(real);
  fs::create_symlink(real, env.root() / "link");
  const std::string h = ProjectHash(real.string());
  EXPECT_TRUE(IsMD5Hex(h));
  // Reaching the project through a link must lead to the same chats.
  EXPECT_EQ(ProjectHash((env.root() / "link").string()), h);
  // The sub directory does not exist; the dot segments have to be cleaned from the text before the
  // path is resolved.
  EXPECT_EQ(ProjectHash((real / "." / "sub" / "..").string()), h);

  std::vector<spi::GlobalSessionRef> refs(4);
  refs[0].NativePath = "/h/.cursor/chats/" + h + "/id/store.db";
  // Right length but uppercase, so IsMD5Hex refuses it; the next one is simply too short. Neither
  // can be matched to a project.
  refs[1].NativePath = "/h/.cursor/chats/" + std::string(32, 'A') + "/id/store.db";
  refs[2].NativePath = "/h/.cursor/chats/abc/id/store.db";
  refs[3].NativePath = refs[0].NativePath;
  refs[3].OriginCwd = "/kept";
  // The hash cannot be reversed, so a directory is recovered by hashing the candidates and
  // comparing; "/elsewhere" does not match.
  RecoverOriginCwds(refs, {"/elsewhere", real.string()});
  EXPECT_EQ(refs[0].OriginCwd, real.string());
  EXPECT_EQ(refs[1].OriginCwd, "");
  EXPECT_EQ(refs[2].OriginCwd, "");
  // A directory that is already known wins, even though this reference has the same store path as
  // the first.
  EXPECT_EQ(refs[3].OriginCwd, "/kept");

  // Numbers must be written plainly: leading zeros, signs, a first number of zero, missing digits
  // and any other ending are refused.
  for (const char* yes : {"1-5.json", "3-7.json", "orphan-2.json"}) EXPECT_TRUE(IsBlobDebugName(yes)) << yes;
  for (const char* no : {"01-5.json", "+1-5.json", "0-5.json", "notes.json", "session-data.json", "1-5.jsonx",
                         "orphan-.json", "1--5.json"}) {
    EXPECT_FALSE(IsBlobDebugName(no)) << no;
  }
}

TEST(CursorStoreTest, PathsWithURICharactersOpenTheRightFile) {
  // '?', '#' and '%' in a directory name must not turn into URI options.
  TempDir t;
  // Taken as a URI without escaping, this would end the path at "a" and pass mode=rwc, which lets
  // SQLite create a file there.
  const fs::path dir = t.path() / "a?mode=rwc&x#y%20z";
  WriteStore(dir, {{User("the right file")}}, kMeta);
  auto r = ReadSessionData(dir.string());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(ExtractFirstUserMessage(r->Ordered), "the right file");
  // Shows that no stray database was created at the cut-off path.
  EXPECT_FALSE(fs::exists(t.path() / "a"));
}

}  // namespace
}  // namespace vellumark::providers::cursorcli
