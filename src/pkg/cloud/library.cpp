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
#include "pkg/encoding/text.h"

namespace vellumark::cloud::internal {
namespace {

namespace od = simdjson::ondemand;

constexpr int kMaxSkipDepth = 64;

bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned HexValue(const unsigned char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = p[i];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Unescapes the string whose content starts at p (after the opening quote)
// into out, replacing what out held. The whole document's UTF-8 has been
// checked already. False for anything the generic decoder must judge: a raw
// control character, an unknown escape, a lone surrogate.
bool Unescape(const uint8_t* p, std::string& out) {
  out.clear();
  for (;;) {
    const uint8_t* run = p;
    while (*p != '"' && *p != '\\' && *p >= 0x20) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (*p == '"') return true;
    if (*p < 0x20) return false;
    // A backslash; the padding after the document keeps these reads in bounds.
    unsigned char c = p[1];
    p += 2;
    if (c != 'u') {
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      size_t k = kFrom.find(static_cast<char>(c));
      if (k == std::string_view::npos) return false;
      out.push_back(kTo[k]);
      continue;
    }
    if (!IsHex(p[0]) || !IsHex(p[1]) || !IsHex(p[2]) || !IsHex(p[3])) return false;
    uint32_t r = HexValue(p);
    p += 4;
    if (r >= 0xDC00 && r <= 0xDFFF) return false;
    if (r >= 0xD800 && r <= 0xDBFF) {
      if (p[0] != '\\' || p[1] != 'u' || !IsHex(p[2]) || !IsHex(p[3]) || !IsHex(p[4]) || !IsHex(p[5])) return false;
      uint32_t lo = HexValue(p + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      p += 6;
      r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
    }
    encoding::AppendRune(out, r);
  }
}

bool ReadString(od::value v, std::string& out) {
  od::raw_json_string raw;
  if (v.get_raw_json_string().get(raw)) return false;
  return Unescape(reinterpret_cast<const uint8_t*>(raw.raw()), out);
}

// A member this system does not model: passed over, but checked as fully
// as the generic decoder would check it.
bool Skip(od::value v, int depth, std::string& scratch) {
  if (depth > kMaxSkipDepth) return false;
  od::json_type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o)) return false;
      for (auto fr : o) {
        od::field f;
        if (std::move(fr).get(f)) return false;
        if (!Unescape(reinterpret_cast<const uint8_t*>(f.key().raw()), scratch)) return false;
        if (!Skip(f.value(), depth + 1, scratch)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a)) return false;
      for (auto er : a) {
        od::value item;
        if (std::move(er).get(item)) return false;
        if (!Skip(item, depth + 1, scratch)) return false;
      }
      return true;
    }
    case od::json_type::string:
      return ReadString(v, scratch);
    case od::json_type::number: {
      double d;
      return !v.get_double().get(d);
    }
    case od::json_type::boolean: {
      bool b;
      return !v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool is_null = false;
      return !v.is_null().get(is_null) && is_null;
    }
  }
  return false;
}

// A string field: a string or null (null leaves it empty). The text is
// unescaped into the reused scratch and then copied once at its final size:
// grown in place, a SKILL.md of a few KB would be reallocated many times.
bool StrField(od::value v, std::string& out, std::string& scratch) {
  bool is_null = false;
  if (v.is_null().get(is_null)) return false;
  if (is_null) return true;
  if (!ReadString(v, scratch)) return false;
  out.assign(scratch);
  return true;
}

// Equal ignoring ASCII case, for the keys the generic decoder would fold.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x |= 0x20;
    if (y >= 'A' && y <= 'Z') y |= 0x20;
    if (x != y) return false;
  }
  return true;
}

// Finds key among names: its index, -1 for an unknown key, -2 for a key that
// matches one of them only by case (or by a rule the generic decoder owns,
// such as non-ASCII case folding).
template <size_t N>
int KeyIndex(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i)
    if (key == names[i]) return static_cast<int>(i);
  for (size_t i = 0; i < N; ++i)
    if (EqualFold(key, names[i])) return -2;
  for (unsigned char c : key)
    if (c >= 0x80) return -2;
  return -1;
}

// Calls on_member(index, value) for each member of o whose key is one of
// keys, passing over the others. False for a repeated known key, a key only
// case folding would match, or anything else the generic decoder must judge.
template <size_t N, class F>
bool ForEachMember(od::object o, const std::array<std::string_view, N>& keys, std::string& scratch, F&& on_member) {
  uint32_t seen = 0;
  for (auto fr : o) {
    od::field f;
    if (std::move(fr).get(f)) return false;
    if (!Unescape(reinterpret_cast<const uint8_t*>(f.key().raw()), scratch)) return false;
    int i = KeyIndex(scratch, keys);
    if (i == -2) return false;
    if (i == -1) {
      if (!Skip(f.value(), 1, scratch)) return false;
      continue;
    }
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    if (!on_member(i, f.value())) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 14> kRowKeys = {
    "name",        "state",      "trigger",        "confidence", "verdict",      "skillMd",   "clusterKey",
    "fingerprint", "contentSha", "recommendation", "dossierId",  "evidenceRefs", "createdAt", "kind"};

bool ReadRow(od::object o, SkillRow& row, std::string& scratch) {
  std::string* fields[] = {&row.Name,      &row.State,      &row.Trigger,     &row.Confidence, &row.Verdict,
                           &row.SkillMd,   &row.ClusterKey, &row.Fingerprint, &row.ContentSha, &row.Recommendation,
                           &row.DossierID, nullptr,         &row.CreatedAt,   &row.Kind};
  return ForEachMember(o, kRowKeys, scratch, [&](int i, od::value v) {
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
  const bool read = ForEachMember(top, kEnvelopeKeys, scratch, [&](int i, od::value v) {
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
