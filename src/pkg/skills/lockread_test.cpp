// Our lock entries read straight from the text must be those the generic
// tree and record decoder give, and every lock the fast reader cannot take
// as plainly valid must be left to the generic road.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/skills/internal.h"
#include "pkg/skills/lock.h"
#include "testing/testenv.h"

namespace vellumark::skills {
namespace {

using Entries = std::map<std::string, LockEntry>;

// Turns an entry into plain strings, so that EXPECT_EQ can compare two entries and print the
// member that differs. Raw counts only as set or not set, because the fast reader leaves it unset
// and a reader that filled it would give another list. A member added to LockEntry must be added
// here as well, or a difference in it goes unnoticed.
std::vector<std::string> Fields(const LockEntry& e) {
  std::vector<std::string> f = {e.Source,
                                e.SourceType,
                                e.SourceURL,
                                e.SkillFolderHash,
                                e.InstalledAt,
                                e.UpdatedAt,
                                e.Scope,
                                e.ProjectPath,
                                e.CanonicalPath,
                                e.ClusterKey,
                                e.Fingerprint,
                                e.ContentSha,
                                e.Raw ? "raw" : "no raw"};
  // The agents come last because their number varies; the marker parts them from the thirteen
  // fixed strings. kOurs gives 13 + 1 + 2 = 16 strings.
  f.push_back("agents:");
  f.insert(f.end(), e.Agents.begin(), e.Agents.end());
  return f;
}

// Compares by name only: a std::map iterates in key order, so the order of the entries in the text
// plays no part.
std::map<std::string, std::vector<std::string>> Flat(const Entries& entries) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, e] : entries) out[k] = Fields(e);
  return out;
}

// Sets all thirteen members that the fast reader matches, with two agents, so a key that is no
// longer matched shows up as an empty field.
const std::string kOurs =
    R"({"source":"vellumark-cloud","sourceType":"vellumark-cloud","sourceUrl":"https://c.example/skills/lint",)"
    R"("skillFolderHash":"h","installedAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-03T03:04:05Z",)"
    R"("vellumarkScope":"project","vellumarkProjectPath":"/p","vellumarkCanonicalPath":"/p/.agents/skills/lint",)"
    R"("vellumarkAgents":["claude-code","codex"],"vellumarkClusterKey":"ck","vellumarkFingerprint":"fp",)"
    R"("vellumarkContentSha":"sha"})";
// Another tool's entry: its sourceType keeps it out of the result, and skillPath is a key outside
// the reader's table, so it also exercises the skipping of unknown members.
const std::string kTheirs =
    R"({"source":"acme/skills","sourceType":"github","sourceUrl":"https://github.com/acme/skills.git",)"
    R"("skillPath":"skills/pdf/SKILL.md","skillFolderHash":"abc","installedAt":"2025-11-02T10:00:00.000Z"})";

// The first argument goes between the braces of "skills"; the second goes after them and must
// bring its own leading comma. Lock("") gives {"version":3,"skills":{}}.
std::string Lock(const std::string& skills, const std::string& more = "") {
  return R"({"version":3,"skills":{)" + skills + "}" + more + "}";
}

// Runs each text through the generic reader, the fast reader and a real lock file. The flag in the
// table is checked too: without it, a fast reader that refused everything would still agree with
// the generic one.
TEST(SkillLockReader, AgreesWithTheGenericRoad) {
  struct Case {
    const char* name;
    std::string text;
    bool fast;  // read without the generic road
  };
  std::string many;  // past the size where the read buffer is mapped in at once
  // Every third entry, from 0 to 399, is another tool's: 134 of theirs and 266 of ours. The names
  // also leave key order, since "skill-10" sorts before "skill-9", so this case takes the path
  // that sorts all names to look for a repeated one.
  for (int i = 0; i < 400; ++i) {
    if (i) many += ",";
    many += "\"skill-" + std::to_string(i) + "\":" + (i % 3 ? kOurs : kTheirs);
  }
  const std::vector<Case> cases = {
      {"ours beside another tool's", Lock(R"("lint":)" + kOurs + R"(,"pdf":)" + kTheirs, R"(,"dismissed":{"x":true})"),
       true},
      {"written indented, members in another order",
       "{\n  \"skills\": {\n    \"a\": {\n      \"vellumarkAgents\": [\"codex\"],\n      \"sourceType\": "
       "\"vellumark-cloud\"\n    }\n  },\n  \"version\": 3\n}\n",
       true},
      {"many entries", Lock(many), true},
      {"escapes and non-ASCII",
       Lock(
           R"("n\u00e4me":{"sourceType":"vellumark-\u0063loud","s\u006furce":"a\"b\\c\/\n\t\u00e9\ud83d\ude00 é <&>"},)"
           R"("日本":{"sourceType":"vellumark-cloud","vellumarkScope":"\u2028"})"),
       true},
      {"nulls and empty lists",
       Lock(R"("a":{"sourceType":"vellumark-cloud","source":null,"vellumarkAgents":null},)"
            R"("b":{"sourceType":"vellumark-cloud","vellumarkAgents":[]},)"
            R"("c":{"sourceType":"vellumark-cloud","vellumarkAgents":[null,"codex"]})"),
       true},
      // The record decoder matches keys exactly: these are other members.
      {"keys that differ by case",
       Lock(R"("a":{"SourceType":"vellumark-cloud"},"b":{"sourceType":"github","SOURCETYPE":"vellumark-cloud"},)"
            R"("c":{"sourceType":"vellumark-cloud","Source":5})"),
       true},
      {"members nobody models",
       Lock(R"("a":{"sourceType":"vellumark-cloud","x":{"deep":[{"k":"v"}]},"n":[1,2.5e3,-0,true,false,null],)"
            R"("x":"the same unknown key twice"})",
            R"(,"extra":[{"a":null}],"count":12345678901234567890)"),
       true},
      {"names out of order", Lock(R"("b":)" + kOurs + R"(,"a":)" + kTheirs + R"(,"c":)" + kOurs), true},
      {"no version", R"({"skills":{"a":{"sourceType":"vellumark-cloud"}}})", true},
      {"a later version", R"({"version":4,"skills":{"a":{"sourceType":"vellumark-cloud"}}})", true},
      {"no skills", R"({"version":3})", true},
      {"empty skills", Lock(""), true},
      {"white space after the document", Lock(R"("a":)" + kOurs) + "\n\t ", true},
      // Left to the generic road:
      {"repeated name, the later wins", Lock(R"("a":)" + kOurs + R"(,"a":)" + kTheirs), false},
      {"repeated name out of order", Lock(R"("b":)" + kOurs + R"(,"a":)" + kTheirs + R"(,"b":)" + kTheirs), false},
      {"repeated name, one written with an escape", Lock(R"("a":)" + kOurs + R"(,"\u0061":)" + kTheirs), false},
      {"repeated member", Lock(R"("a":{"sourceType":"vellumark-cloud","sourceType":"github"})"), false},
      {"repeated skills", Lock(R"("a":)" + kOurs, R"(,"skills":{})"), false},
      {"repeated version", Lock(R"("a":)" + kOurs, R"(,"version":3)"), false},
      {"text member of another type", Lock(R"("a":{"sourceType":"vellumark-cloud","source":5})"), false},
      {"agents that are text", Lock(R"("a":{"sourceType":"vellumark-cloud","vellumarkAgents":"codex"})"), false},
      {"agent that is a number", Lock(R"("a":{"sourceType":"vellumark-cloud","vellumarkAgents":[1]})"), false},
      {"entry that is a number", Lock(R"("a":1,"b":)" + kOurs), false},
      {"entry that is null", Lock(R"("a":null,"b":)" + kOurs), false},
      {"skills null", R"({"version":3,"skills":null})", false},
      {"skills a list", R"({"version":3,"skills":[]})", false},
      {"version 2", R"({"version":2,"skills":{"a":{"sourceType":"vellumark-cloud"}}})", false},
      {"version -0", R"({"version":-0,"skills":{"a":{"sourceType":"vellumark-cloud"}}})", false},
      {"version as text", R"({"version":"3","skills":{"a":{"sourceType":"vellumark-cloud"}}})", false},
      {"version with a fraction", R"({"version":3.0,"skills":{"a":{"sourceType":"vellumark-cloud"}}})", false},
      {"version with an exponent", R"({"version":3e0,"skills":{"a":{"sourceType":"vellumark-cloud"}}})", false},
      {"version null", R"({"version":null,"skills":{"a":{"sourceType":"vellumark-cloud"}}})", false},
      {"version past 64 bits", R"({"version":99999999999999999999,"skills":{"a":{"sourceType":"vellumark-cloud"}}})",
       false},
      {"version after skills, too old", R"({"skills":{"a":{"sourceType":"vellumark-cloud"}},"version":1})", false},
      {"invalid UTF-8 in our entry", Lock("\"a\":{\"sourceType\":\"vellumark-cloud\",\"source\":\"x\xff\"}"), false},
      {"invalid UTF-8 elsewhere", Lock(R"("a":)" + kOurs, ",\"note\":\"\xc3\""), false},
      {"lone surrogate", Lock(R"("a":{"sourceType":"vellumark-cloud","source":"a\ud800b"})"), false},
      {"reversed surrogates", Lock(R"("a":{"sourceType":"vellumark-cloud","source":"\udc00\ud800"})"), false},
      {"raw control character", Lock("\"a\":{\"sourceType\":\"vellumark-cloud\",\"source\":\"a\x01\"}"), false},
      {"unknown escape", Lock(R"("a":{"sourceType":"vellumark-cloud","source":"\q"})"), false},
      {"bad atom in an unknown member", Lock(R"("a":)" + kOurs, R"(,"x":tru)"), false},
      {"bad number in an unknown member", Lock(R"("a":{"sourceType":"vellumark-cloud","x":01})"), false},
      {"number out of range in an unknown member", Lock(R"("a":)" + kOurs, R"(,"x":1e400)"), false},
      {"deeply nested unknown member",
       Lock(R"("a":)" + kOurs, ",\"x\":" + std::string(100, '[') + std::string(100, ']')), false},
      {"content after the document", Lock(R"("a":)" + kOurs) + " x", false},
      {"a second document", Lock(R"("a":)" + kOurs) + "{}", false},
      {"a list at the top", "[" + kOurs + "]", false},
      {"cut short", Lock(R"("a":)" + kOurs).substr(0, 60), false},
      {"empty", "", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Entries generic = internal::OurEntries(c.text);
    // The fast reader takes a non-const string, because it grows the buffer for the parser's
    // padding and then sets the old size again. It gets a copy, so c.text stays as the reference.
    std::string text = c.text;
    // An entry put in beforehand shows both outcomes: a refusal must leave it there, and a success
    // must replace the whole map, not add to it.
    Entries fast = {{"untouched", LockEntry{}}};
    const bool taken = internal::OurEntriesFast(text, fast);
    EXPECT_EQ(taken, c.fast);
    EXPECT_EQ(text, c.text) << "the text is read, not changed";
    if (!taken) {
      EXPECT_EQ(Flat(fast), Flat({{"untouched", LockEntry{}}})) << "nothing is half filled in";
    } else {
      EXPECT_EQ(Flat(fast), Flat(generic));
    }

    // Through a real file, whichever road reads it.
    testing::TestEnv env;
    // Must come after env, since LockPath() depends on the environment that env sets up. Each case
    // gets a fresh one, so no lock is left from the case before.
    testing::WriteFile(LockPath(), c.text);
    auto listed = VellumarkLockEntries();
    // Holds for the refused texts too, even the empty and the cut short one: for listing, content
    // that cannot be used is no error.
    ASSERT_TRUE(listed.ok()) << listed.error().Text();
    EXPECT_EQ(Flat(*listed), Flat(generic));
  }
}

// Spells out the expected values by hand. The test above compares two readers with each other and
// would pass if both made the same mistake.
TEST(SkillLockReader, ReadsEntriesAsWritten) {
  std::string text =
      Lock(R"("lint":)" + kOurs + R"(,"pdf":)" + kTheirs +
           R"(,"n\u00e4me":{"sourceType":"vellumark-cloud","vellumarkAgents":[null,"codex"],"source":null})");
  Entries out;
  ASSERT_TRUE(internal::OurEntriesFast(text, out));
  // Three entries go in and two come out: "pdf" belongs to another tool.
  ASSERT_EQ(out.size(), 2u);
  const LockEntry& lint = out.at("lint");
  EXPECT_EQ(Fields(lint), (std::vector<std::string>{"vellumark-cloud", "vellumark-cloud",
                                                    "https://c.example/skills/lint", "h", "2026-01-02T03:04:05Z",
                                                    "2026-01-03T03:04:05Z", "project", "/p", "/p/.agents/skills/lint",
                                                    "ck", "fp", "sha", "no raw", "agents:", "claude-code", "codex"}));
  const LockEntry& name = out.at("n\xc3\xa4me");
  // The null agent keeps its place as an empty string, so "codex" stays second.
  EXPECT_EQ(name.Agents, (std::vector<std::string>{"", "codex"}));
  EXPECT_EQ(name.Source, "");
}

}  // namespace
}  // namespace vellumark::skills
