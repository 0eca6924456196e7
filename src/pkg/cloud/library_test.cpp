// The skill library answer read straight into rows must give what the
// generic decoder gives, and leave to it every answer it cannot read as
// plainly valid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/cloud/internal.h"

namespace vellumark::cloud::internal {
namespace {

// Runs sample answers through both decoders of the skill library and compares what they yield.
// Each case goes first to DecodeSkillLibrary, whose outcome is the reference, then as a copy to
// DecodeSkillLibraryFast, whose return value must match the flag in the table. Rows are flattened
// to lists of strings, so that one comparison covers a whole row and a failure prints its values.
// A second test checks the fast reader against literal values, without the reference.
std::vector<std::string> Fields(const SkillRow& r) {
  std::vector<std::string> f = {r.Name,       r.State,
                                r.Trigger,    r.Confidence,
                                r.Verdict,    r.SkillMd,
                                r.ClusterKey, r.Fingerprint,
                                r.ContentSha, r.Recommendation,
                                r.DossierID,  r.CreatedAt,
                                r.Kind,       r.HasEvidenceRefs ? "refs" : "no refs"};
  // The references go last because their number varies. A missing list and an empty one both add
  // nothing here, so only the "refs" or "no refs" marker before them tells the two apart.
  f.insert(f.end(), r.EvidenceRefs.begin(), r.EvidenceRefs.end());
  return f;
}

// What one decoder filled in. The defaults matter: a refused answer must leave them untouched,
// which the test checks below.
struct Outcome {
  bool success = false;
  std::string error;
  std::vector<SkillRow> rows;
};

TEST(SkillLibraryReader, AgreesWithTheGenericDecoder) {
  struct Case {
    const char* name;
    std::string body;
    bool fast;  // read without the generic decoder
  };
  // Names all fourteen row keys the fast reader knows, each with a different value, so a key
  // paired with the wrong field shows up as a mismatch. A new key has to be added here to be
  // covered.
  const std::string all_fields =
      R"({"name":"a","state":"review","trigger":"t","confidence":"high","verdict":"keep","skillMd":"md",)"
      R"("clusterKey":"c","fingerprint":"f","contentSha":"s","recommendation":"r","dossierId":"d",)"
      R"("evidenceRefs":["x"],"createdAt":"2026-01-02T03:04:05Z","kind":"skill"})";
  // The flag only says whether the fast reader takes the answer; false does not mean the answer is
  // invalid, as with a key that differs by case. Raw literals keep their backslashes, so the
  // decoders see the escapes themselves, while the cases for invalid UTF-8 and the control
  // character use ordinary literals to put the real byte in the text.
  const std::vector<Case> cases = {
      {"every field", R"({"success":true,"skills":[)" + all_fields + "]}", true},
      {"escapes and non-ASCII",
       R"({"success":true,"skills":[{"name":"n\u0061me","skillMd":"---\nname: x\n---\n\t\"q\" \\ \/ \b\f\r )"
       R"(\u00e9 \u20ac \ud83d\ude00 é 😀 <a>&amp; \u003c\u2028"}]})",
       true},
      {"key written with an escape", R"({"success":true,"skills":[{"n\u0061me":"a"}]})", true},
      {"nulls and empty lists",
       R"({"success":true,"error":null,"skills":[null,{"name":null,"evidenceRefs":null},)"
       R"({"name":"b","evidenceRefs":[]},{"name":"c","evidenceRefs":[null,"x"]}]})",
       true},
      {"members nobody models",
       R"({"success":true,"page":{"next":null,"sizes":[1,2.5e3,-0,true,false,"s\n"]},"skills":[)"
       R"({"name":"a","extra":{"deep":[{"k":"v"}]},"score":0.25,"flag":false,"tags":["x","y"]}],"count":1})",
       true},
      {"no list", R"({"success":true,"skills":null})", true},
      {"a failure", R"({"success":false,"error":"quota \"exceeded\""})", true},
      {"empty document", "{}", true},
      // Left to the generic decoder:
      {"key matching by case", R"({"success":true,"skills":[{"Name":"a"}]})", false},
      {"envelope key matching by case", R"({"Success":true,"skills":[]})", false},
      {"duplicate key, the later wins", R"({"success":true,"skills":[{"name":"a","name":"b"}]})", false},
      {"non-ASCII key", R"({"success":true,"skills":[{"nämé":"a","name":"b"}]})", false},
      {"lone surrogate", R"({"success":true,"skills":[{"name":"a\ud800b"}]})", false},
      {"reversed surrogates", R"({"success":true,"skills":[{"name":"\udc00\ud800"}]})", false},
      {"invalid UTF-8", "{\"success\":true,\"skills\":[{\"name\":\"a\xff\"}]}", false},
      {"number where text belongs", R"({"success":true,"skills":[{"name":5}]})", false},
      {"row that is no object", R"({"success":true,"skills":[1]})", false},
      {"list that is no list", R"({"success":true,"skills":{"a":1}})", false},
      {"evidence that is no text", R"({"success":true,"skills":[{"evidenceRefs":[1]}]})", false},
      {"success that is text", R"({"success":"yes"})", false},
      {"bad atom in an unknown member", R"({"success":true,"x":tru,"skills":[]})", false},
      {"bad number in an unknown member", R"({"success":true,"skills":[{"x":01}]})", false},
      {"number out of range in an unknown member", R"({"success":true,"skills":[{"name":"a","x":1e400}]})", false},
      {"raw control character", "{\"success\":true,\"skills\":[{\"name\":\"a\x01\"}]}", false},
      {"unknown escape", R"({"success":true,"skills":[{"name":"\q"}]})", false},
      {"content after the document", R"({"success":true,"skills":[]} x)", false},
      {"a list at the top", R"([{"name":"a"}])", false},
      {"cut short", R"({"success":true,"skills":[{"name":"a)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome generic;
    // The error is looked at only when the fast reader took the answer, since a refused one may
    // either decode or fail here.
    core::Error err = DecodeSkillLibrary(c.body, generic.success, generic.error, generic.rows);
    // The reader wants a mutable string because it may grow the capacity for its padding. The copy
    // leaves the case's text to compare with afterwards.
    std::string body = c.body;
    Outcome fast;
    bool taken = DecodeSkillLibraryFast(body, fast.success, fast.error, fast.rows);
    EXPECT_EQ(taken, c.fast);
    EXPECT_EQ(body, c.body) << "the answer is read, not changed";
    if (!taken) {
      // Holds even when good rows came before the bad one, because the reader collects into locals
      // and hands them over only at the end.
      EXPECT_TRUE(fast.rows.empty() && fast.error.empty() && !fast.success) << "nothing is half filled in";
      continue;
    }
    // An answer the fast reader takes must be one the generic decoder accepts too, otherwise there
    // is no reference to compare with.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(fast.success, generic.success);
    EXPECT_EQ(fast.error, generic.error);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the fast
    // one's size.
    ASSERT_EQ(fast.rows.size(), generic.rows.size());
    for (size_t i = 0; i < fast.rows.size(); ++i) EXPECT_EQ(Fields(fast.rows[i]), Fields(generic.rows[i])) << i;
  }
}

// Guards against a mistake that both decoders share, which the comparison above would let through.
TEST(SkillLibraryReader, ReadsTheTextAsWritten) {
  std::string body =
      R"({"success":true,"skills":[null,{"name":"fix","skillMd":"---\nname: fix\n---\n\u00e9\ud83d\ude00 <b>","evidenceRefs":[null,"r"]},)"
      R"({"name":"none","evidenceRefs":[]}]})";
  Outcome o;
  ASSERT_TRUE(DecodeSkillLibraryFast(body, o.success, o.error, o.rows));
  EXPECT_TRUE(o.success);
  ASSERT_EQ(o.rows.size(), 3u);
  // A null row still takes its place in the list, as a row with default values, so the named rows
  // follow at 1 and 2.
  EXPECT_EQ(Fields(o.rows[0]), Fields(SkillRow{}));
  EXPECT_EQ(o.rows[1].SkillMd, "---\nname: fix\n---\n\xc3\xa9\xf0\x9f\x98\x80 <b>");
  EXPECT_EQ(o.rows[1].EvidenceRefs, (std::vector<std::string>{"", "r"}));
  // An empty list counts as present, unlike null or a missing key.
  EXPECT_TRUE(o.rows[2].HasEvidenceRefs);
  EXPECT_TRUE(o.rows[2].EvidenceRefs.empty());
}

}  // namespace
}  // namespace vellumark::cloud::internal
