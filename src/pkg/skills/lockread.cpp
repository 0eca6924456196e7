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

#include "pkg/encoding/ondemand.h"
#include "pkg/skills/internal.h"

namespace vellumark::skills::internal {
namespace {

namespace od = simdjson::ondemand;

using encoding::ondemand::ReadKey;
using encoding::ondemand::ForEachMember;
using encoding::ondemand::StrField;

// Keys match exactly, as the record decoder reads lock entries: a key that
// differs only by case is another tool's member.
template <size_t N>
int KeyIndex(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i)
    if (key == names[i]) return static_cast<int>(i);
  return -1;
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
  auto match = [](std::string_view key) { return KeyIndex(key, kEntryKeys); };
  return ForEachMember(o, match, scratch, [&](int i, od::value m) {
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
  auto match = [](std::string_view key) { return KeyIndex(key, kTopKeys); };
  const bool read = ForEachMember(top, match, scratch, [&](int i, od::value v) {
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
