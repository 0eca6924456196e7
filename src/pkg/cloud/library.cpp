// The skill library answer read straight into rows. The library carries
// every skill's SKILL.md, megabytes in all; building the generic tree first
// and moving out of it costs two more copies of that text, and on a loaded
// machine fresh memory is what costs most. Anything this reader does not
// take as plainly valid (a key matching only by case, a duplicate, a wrong
// type, invalid UTF-8, a lone surrogate, a number simdjson will not read)
// sends the answer back to the generic decoder, so the outcome, errors
// included, is the same either way.
#include <simdjson.h>

#include <array>
#include <cstring>
#include <string_view>

#include "pkg/cloud/internal.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/ondemand.h"

namespace vellumark::cloud::internal {
namespace {

namespace od = simdjson::ondemand;

using encoding::ondemand::ForEachMember;
using encoding::ondemand::StrField;

// Finds key among names: its index, -1 for an unknown key, -2 for a key that
// matches one of them only by case (or by a rule the generic decoder owns,
// such as non-ASCII case folding).
template <size_t N>
int KeyIndex(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i)
    if (key == names[i]) return static_cast<int>(i);
  for (size_t i = 0; i < N; ++i)
    if (core::ASCIIEqualFold(key, names[i])) return -2;
  for (unsigned char c : key)
    if (c >= 0x80) return -2;
  return -1;
}

constexpr std::array<std::string_view, 14> kRowKeys = {
    "name",        "state",      "trigger",        "confidence", "verdict",      "skillMd",   "clusterKey",
    "fingerprint", "contentSha", "recommendation", "dossierId",  "evidenceRefs", "createdAt", "kind"};

bool ReadRow(od::object o, SkillRow& row, std::string& scratch) {
  std::string* fields[] = {&row.Name,      &row.State,      &row.Trigger,     &row.Confidence, &row.Verdict,
                           &row.SkillMd,   &row.ClusterKey, &row.Fingerprint, &row.ContentSha, &row.Recommendation,
                           &row.DossierID, nullptr,         &row.CreatedAt,   &row.Kind};
  auto match = [](std::string_view key) { return KeyIndex(key, kRowKeys); };
  return ForEachMember(o, match, scratch, [&](int i, od::value v) {
    if (fields[i]) return StrField(v, *fields[i], scratch);
    // evidenceRefs: null leaves it absent; a list (an empty one too) is kept
    // with null elements as "".
    bool is_null = false;
    if (v.is_null().get(is_null)) return false;
    if (is_null) return true;
    od::array a;
    if (v.get_array().get(a)) return false;
    row.HasEvidenceRefs = true;
    for (auto er : a) {
      od::value item;
      if (std::move(er).get(item)) return false;
      row.EvidenceRefs.emplace_back();
      if (!StrField(item, row.EvidenceRefs.back(), scratch)) return false;
    }
    return true;
  });
}

constexpr std::array<std::string_view, 3> kEnvelopeKeys = {"success", "error", "skills"};

bool ReadEnvelope(od::document& doc, bool& success, std::string& error, std::vector<SkillRow>& rows) {
  od::object top;
  if (doc.get_object().get(top)) return false;
  std::string scratch;
  auto match = [](std::string_view key) { return KeyIndex(key, kEnvelopeKeys); };
  const bool read = ForEachMember(top, match, scratch, [&](int i, od::value v) {
    bool is_null = false;
    if (v.is_null().get(is_null)) return false;
    if (is_null) return true;
    if (i == 0) return !v.get_bool().get(success);
    if (i == 1) return StrField(v, error, scratch);
    od::array a;
    if (v.get_array().get(a)) return false;
    for (auto er : a) {
      od::value item;
      if (std::move(er).get(item)) return false;
      SkillRow& row = rows.emplace_back();
      if (item.is_null().get(is_null)) return false;
      if (is_null) continue;
      od::object o;
      if (item.get_object().get(o)) return false;
      if (!ReadRow(o, row, scratch)) return false;
    }
    return true;
  });
  if (!read) return false;
  // Nothing may follow the document.
  const char* loc = nullptr;
  return doc.current_location().get(loc) == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

static_assert(kAnswerSlack >= simdjson::SIMDJSON_PADDING);

void PadForParsing(std::string& body) {
  const size_t n = body.size();
  body.append(simdjson::SIMDJSON_PADDING, '\0');
  body.resize(n);
}

bool DecodeSkillLibraryFast(std::string& body, bool& success, std::string& error, std::vector<SkillRow>& rows) {
  PadForParsing(body);
  od::parser parser;
  od::document doc;
  if (parser.iterate(simdjson::padded_string_view(body.data(), body.size(), body.capacity())).get(doc)) return false;
  bool ok_success = false;
  std::string ok_error;
  std::vector<SkillRow> ok_rows;
  if (!ReadEnvelope(doc, ok_success, ok_error, ok_rows)) return false;
  success = ok_success;
  error = std::move(ok_error);
  rows = std::move(ok_rows);
  return true;
}

}  // namespace vellumark::cloud::internal
