// Our lock entries read straight from the lock text for listing. A lock of
// other tools' skills runs to thousands of entries; the generic tree costs
// an allocation per member and a second copy of every string, all thrown
// away at once. This reader fills the entries directly and copies each
// string once at its final size. Whatever it does not take as plainly
// valid (a repeated key, a member of the wrong type, an entry that is no
// object, invalid UTF-8, a lone surrogate, an odd version or "skills",
// anything after the document) goes back to the generic road, so the
// outcome is the same either way.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string_view>
#include <vector>

#include "pkg/encoding/text.h"
#include "pkg/skills/internal.h"

namespace vellumark::skills::internal {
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
// into out, replacing what out held. The parser has checked the whole
// document's UTF-8 already. False for what the generic road must judge: a
// raw control character, an unknown escape, a lone surrogate.
bool Unescape(const uint8_t* p, std::string& out) {
  out.clear();
  for (;;) {
    const uint8_t* run = p;
    while (*p != '"' && *p != '\\' && *p >= 0x20) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (*p == '"') return true;
    if (*p < 0x20) return false;
    // A backslash; the zeroed room after the document keeps these reads in bounds.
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

// A member's key: a view of the text itself when written without escapes
// (the usual case), else unescaped into scratch.
bool ReadKey(od::field& f, std::string& scratch, std::string_view& key) {
  const auto* raw = reinterpret_cast<const uint8_t*>(f.key().raw());
  const uint8_t* p = raw;
  while (*p != '"' && *p != '\\' && *p >= 0x20) ++p;
  if (*p == '"') {
    key = std::string_view(reinterpret_cast<const char*>(raw), static_cast<size_t>(p - raw));
    return true;
  }
  if (!Unescape(raw, scratch)) return false;
  key = scratch;
  return true;
}

// A member we do not model: passed over, but checked as fully as the
// generic parser would check it, since a fault anywhere changes the outcome.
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
        std::string_view key;
        if (!ReadKey(f, scratch, key)) return false;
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

// A string member: a string, or null (left empty). Unescaped into the
// reused scratch, then copied once at its final size.
bool StrField(od::value v, std::string& out, std::string& scratch) {
  bool is_null = false;
  if (v.is_null().get(is_null)) return false;
  if (is_null) return true;
  if (!ReadString(v, scratch)) return false;
  out.assign(scratch);
  return true;
}

// Keys match exactly, as the record decoder reads lock entries: a key that
// differs only by case is another tool's member.
template <size_t N>
int KeyIndex(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i)
    if (key == names[i]) return static_cast<int>(i);
  return -1;
}

// Calls on_member(index, value) for each member of o whose key is one of
// keys and passes over the others. False for a repeated known key (the
// generic road lets the later one win) or anything on_member refuses.
template <size_t N, class F>
bool ForEachMember(od::object o, const std::array<std::string_view, N>& keys, std::string& scratch, F&& on_member) {
  static_assert(N <= 32);
  uint32_t seen = 0;
  for (auto fr : o) {
    od::field f;
    if (std::move(fr).get(f)) return false;
    std::string_view key;
    if (!ReadKey(f, scratch, key)) return false;
    int i = KeyIndex(key, keys);
    if (i < 0) {
      if (!Skip(f.value(), 1, scratch)) return false;
      continue;
    }
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    if (!on_member(i, f.value())) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 13> kEntryKeys = {"source",
                                                         "sourceType",
                                                         "sourceUrl",
                                                         "skillFolderHash",
                                                         "installedAt",
                                                         "updatedAt",
                                                         "vellumarkScope",
                                                         "vellumarkProjectPath",
                                                         "vellumarkCanonicalPath",
                                                         "vellumarkAgents",
                                                         "vellumarkClusterKey",
                                                         "vellumarkFingerprint",
                                                         "vellumarkContentSha"};
constexpr int kAgentsKey = 9;

void Clear(LockEntry& e) {
  for (std::string* s : {&e.Source, &e.SourceType, &e.SourceURL, &e.SkillFolderHash, &e.InstalledAt, &e.UpdatedAt,
                         &e.Scope, &e.ProjectPath, &e.CanonicalPath, &e.ClusterKey, &e.Fingerprint, &e.ContentSha})
    s->clear();
  e.Agents.clear();
}

bool ReadEntry(od::value v, LockEntry& e, std::string& scratch) {
  od::json_type t;
  if (v.type().get(t) || t != od::json_type::object) return false;
  od::object o;
  if (v.get_object().get(o)) return false;
  std::string* fields[] = {&e.Source,     &e.SourceType,  &e.SourceURL,   &e.SkillFolderHash, &e.InstalledAt,
                           &e.UpdatedAt,  &e.Scope,       &e.ProjectPath, &e.CanonicalPath,   nullptr,
                           &e.ClusterKey, &e.Fingerprint, &e.ContentSha};
  return ForEachMember(o, kEntryKeys, scratch, [&](int i, od::value m) {
    if (i != kAgentsKey) return StrField(m, *fields[i], scratch);
    // A list of names, null ones read as ""; null leaves it empty.
    bool is_null = false;
    if (m.is_null().get(is_null)) return false;
    if (is_null) return true;
    od::array a;
    if (m.get_array().get(a)) return false;
    for (auto er : a) {
      od::value item;
      if (std::move(er).get(item)) return false;
      if (!StrField(item, e.Agents.emplace_back(), scratch)) return false;
    }
    return true;
  });
}

constexpr std::array<std::string_view, 2> kTopKeys = {"version", "skills"};

bool ReadVersion(od::value v, int64_t& version) {
  od::json_type t;
  if (v.type().get(t) || t != od::json_type::number) return false;
  std::string_view raw = v.raw_json_token();
  // Only a plain integer: the generic road reads the others its own way.
  if (raw.find_first_of(".eE") != std::string_view::npos) return false;
  return !v.get_int64().get(version);
}

bool ReadLockText(od::document& doc, std::map<std::string, LockEntry>& out) {
  od::object top;
  if (doc.get_object().get(top)) return false;
  std::string scratch;
  int64_t version = 3;
  // Every entry's name, to refuse a repeated one: views of the text, or of
  // the unescaped copies kept aside for the rare name written with escapes.
  std::vector<std::string_view> names;
  std::deque<std::string> unescaped;
  bool in_order = true;
  const bool read = ForEachMember(top, kTopKeys, scratch, [&](int i, od::value v) {
    if (i == 0) return ReadVersion(v, version);
    od::json_type t;
    if (v.type().get(t) || t != od::json_type::object) return false;
    od::object skills;
    if (v.get_object().get(skills)) return false;
    LockEntry cur;
    for (auto fr : skills) {
      od::field f;
      if (std::move(fr).get(f)) return false;
      std::string_view name;
      if (!ReadKey(f, scratch, name)) return false;
      if (name.data() == scratch.data()) name = unescaped.emplace_back(scratch);
      if (!names.empty() && !(names.back() < name)) in_order = false;
      names.push_back(name);
      Clear(cur);
      if (!ReadEntry(f.value(), cur, scratch)) return false;
      if (!cur.IsVellumark()) continue;
      // Locks are written in key order, so the end is the usual place.
      const size_t before = out.size();
      out.emplace_hint(out.end(), std::string(name), std::move(cur));
      if (out.size() == before) return false;
    }
    return true;
  });
  if (!read || version < 3) return false;
  // Nothing may follow the document.
  const char* loc = nullptr;
  if (doc.current_location().get(loc) != simdjson::OUT_OF_BOUNDS) return false;
  if (!in_order) {
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
  }
  return true;
}

}  // namespace

static_assert(kParseRoom >= simdjson::SIMDJSON_PADDING);

bool OurEntriesFast(std::string& text, std::map<std::string, LockEntry>& out) {
  const size_t n = text.size();
  text.append(kParseRoom, '\0');
  text.resize(n);
  od::parser parser;
  od::document doc;
  if (parser.iterate(simdjson::padded_string_view(text.data(), text.size(), text.capacity())).get(doc)) return false;
  std::map<std::string, LockEntry> entries;
  if (!ReadLockText(doc, entries)) return false;
  out = std::move(entries);
  return true;
}

}  // namespace vellumark::skills::internal
