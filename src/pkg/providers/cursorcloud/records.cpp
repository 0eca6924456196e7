/*
 * Decodes agents, runs and v0 conversations from JSON text into structs, and cuts JSON text into
 * raw pieces without decoding the values. On the decoding path the text is parsed, the fields are
 * read through a Decoder, and for agent and run records the id is checked before a copy of the
 * text is stored beside the struct. On the raw path, RawMembers and RawItems step through the text
 * with the Skip helpers and return views into the caller's buffer, which must outlive them. The
 * Skip helpers do not validate, so that text has to be known valid first.
 */
#include "pkg/providers/cursorcloud/records.h"

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/kit/fastjson.h"
#include "pkg/kit/jsonrecord.h"

namespace vellumark::providers::cursorcloud {

namespace {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;

// A missing list counts as success and leaves out empty. A failure is recorded in d as well as
// returned, which is why DecodeAgentValue can ignore the return value and test d once at the end.
bool DecodeRepos(Decoder& d, std::vector<ApiRepo>& out) {
  const Value* list = d.Nested("repos", Type::Array);
  if (!d.ok() || !list) return d.ok();
  for (const auto& item : list->AsArray()) {
    ApiRepo r;
    // A null element becomes a blank repo instead of being dropped, so positions match the array:
    // [null, {"url":"u"}] gives two entries, the first with an empty URL.
    if (item.IsNull()) {
      out.push_back(r);
      continue;
    }
    if (!item.IsObject()) {
      d.Fail(fmt::format("json: cannot unmarshal {} into Go struct field apiAgent.repos of type apiRepo",
                         encoding::TypeName(item.type())));
      return false;
    }
    // Each element has its own decoder, so its error must be copied into d or the caller would not
    // see it.
    Decoder rd(item);
    rd.Str("url", r.URL);
    if (!rd.ok()) {
      d.Fail(rd.error());
      return false;
    }
    out.push_back(std::move(r));
  }
  return true;
}

// Fields are read without a check after each one; d keeps the failure until the single test at the
// end. On error the agent may be partly filled, and DecodeAPIAgent then drops it.
core::Error DecodeAgentValue(const Value& v, ApiAgent& a) {
  if (!v.IsObject()) {
    return core::Error::Format("json: cannot unmarshal {} into Go value of type apiAgent", encoding::TypeName(v.type()));
  }
  Decoder d(v);
  d.Str("id", a.ID);
  d.Str("name", a.Name);
  d.Str("status", a.Status);
  DecodeRepos(d, a.Repos);
  d.Str("url", a.URL);
  d.Str("createdAt", a.CreatedAt);
  d.Str("updatedAt", a.UpdatedAt);
  d.Str("latestRunId", a.LatestRunID);
  if (!d.ok()) return core::Error::New(d.error());
  return {};
}

// Uses three levels of decoder: d for the run, gd for git and bd for one branch. An error climbs
// one level at a time, bd to gd to d, and only what reaches d makes the decode fail. A missing git
// or branches leaves Branches empty.
core::Error DecodeRunValue(const Value& v, ApiRun& r) {
  if (!v.IsObject()) {
    return core::Error::Format("json: cannot unmarshal {} into Go value of type apiRun", encoding::TypeName(v.type()));
  }
  Decoder d(v);
  d.Str("id", r.ID);
  d.Str("agentId", r.AgentID);
  d.Str("status", r.Status);
  d.Str("createdAt", r.CreatedAt);
  d.Str("updatedAt", r.UpdatedAt);
  d.Int("durationMs", r.DurationMs);
  if (const Value* git = d.Nested("git", Type::Object); d.ok() && git) {
    Decoder gd(*git);
    if (const Value* list = gd.Nested("branches", Type::Array); gd.ok() && list) {
      for (const auto& item : list->AsArray()) {
        ApiBranch b;
        // As with repos, a null branch is still appended, with blank fields.
        if (!item.IsNull()) {
          if (!item.IsObject()) {
            gd.Fail("json: cannot unmarshal " + std::string(encoding::TypeName(item.type())) +
                    " into Go struct field .git.branches of type apiBranch");
            // Leaves only the loop; the error now held by gd is passed to d after it.
            break;
          }
          Decoder bd(item);
          bd.Str("repoUrl", b.RepoURL);
          bd.Str("branch", b.Branch);
          bd.Str("prUrl", b.PrURL);
          if (!bd.ok()) {
            gd.Fail(bd.error());
            break;
          }
        }
        r.Branches.push_back(std::move(b));
      }
    }
    if (!gd.ok()) d.Fail(gd.error());
  }
  if (!d.ok()) return core::Error::New(d.error());
  return {};
}

// Hex digits of either case and the hyphen, so "AB-09" passes while "zz" and "ab_c" do not.
bool IsIDChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

namespace {

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the string starting at s[i] == '"' (after its closing quote).
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  // With no closing quote the end of the text is returned, which keeps callers' indexes within
  // bounds.
  return s.size();
}

// The end of the value starting at s[i], for text already known valid.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter, which is enough because valid text pairs them
    // properly. For {"a":[1]} the depth goes 1, 2, 1, 0, and the index after the last brace is
    // returned.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are skipped whole so that a bracket inside one, as in ["]"], is not counted.
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Numbers, true, false and null have no closing mark, so they run up to the next delimiter or
  // blank.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

}  // namespace

// For {"a": 1.50, "b":[2]} this yields a with 1.50 and b with [2], number spelling intact. Members
// keep their order in the text and duplicate keys are all returned. Keys are copies, but values
// are views into json.
std::optional<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view json) {
  size_t i = SkipSpace(json, 0);
  if (i >= json.size() || json[i] != '{') return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> out;
  i = SkipSpace(json, i + 1);
  // The empty object has to return here, because the loop below takes for granted that i stands on
  // a key's opening quote.
  if (i < json.size() && json[i] == '}') return out;
  while (i < json.size()) {
    size_t kend = SkipString(json, i);
    std::string_view ktok = json.substr(i, kend - i);
    std::string key;
    // A key without escapes is copied minus its two quotes; only one with a backslash pays for a
    // real parse.
    if (ktok.find('\\') == std::string_view::npos) {
      key.assign(ktok.substr(1, ktok.size() - 2));
    } else if (auto k = encoding::Parse(ktok)) {
      key = k->AsString();
    }
    i = SkipSpace(json, kend);
    i = SkipSpace(json, i + 1);  // the colon
    size_t vend = SkipValue(json, i);
    out.emplace_back(std::move(key), json.substr(i, vend - i));
    i = SkipSpace(json, vend);
    if (i >= json.size() || json[i] == '}') break;
    i = SkipSpace(json, i + 1);  // the comma
  }
  return out;
}

// Returns views into array. Text that is not an array and an empty array both give an empty
// vector, so a caller that must tell them apart has to check first.
std::vector<std::string_view> RawItems(std::string_view array) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(array, 0);
  if (i >= array.size() || array[i] != '[') return out;
  i = SkipSpace(array, i + 1);
  if (i < array.size() && array[i] == ']') return out;
  while (i < array.size()) {
    size_t end = SkipValue(array, i);
    out.push_back(array.substr(i, end - i));
    i = SkipSpace(array, end);
    if (i >= array.size() || array[i] == ']') break;
    i = SkipSpace(array, i + 1);
  }
  return out;
}

// The comparison is exact and case-sensitive, so "running" in lower case counts as final.
bool IsTerminal(std::string_view status) { return status != "CREATING" && status != "RUNNING"; }

// The tail after the prefix must have 1 to 64 characters. The size test comes first and rejects
// the bare prefix, so "bc-" is invalid and "bc-1" is valid.
bool ValidPrefixedID(std::string_view id, std::string_view prefix) {
  if (id.size() <= prefix.size() || id.substr(0, prefix.size()) != prefix) return false;
  std::string_view tail = id.substr(prefix.size());
  if (tail.size() > 64) return false;
  for (unsigned char c : tail) {
    if (!IsIDChar(c)) return false;
  }
  return true;
}

// Errors are returned without a prefix here; DecodeAgent adds "decode agent" itself.
core::Result<ApiAgent> DecodeAPIAgent(std::string_view json) {
  auto v = encoding::Parse(json);
  if (!v) return v.error();
  ApiAgent a;
  if (auto e = DecodeAgentValue(*v, a)) return e;
  return a;
}

// An absent id stays empty and so fails the id check. The record copies json, so it does not
// depend on the caller's buffer afterwards.
core::Result<AgentRecord> DecodeAgent(std::string_view json) {
  auto a = DecodeAPIAgent(json);
  if (!a) return a.error().Wrap("decode agent");
  if (!ValidAgentID(a->ID)) return core::Error::Format("decode agent: unexpected id {}", encoding::Quote(a->ID));
  return AgentRecord{std::string(json), std::move(*a)};
}

core::Result<RunRecord> DecodeRun(std::string_view json) {
  auto v = encoding::Parse(json);
  if (!v) return v.error().Wrap("decode run");
  ApiRun r;
  if (auto e = DecodeRunValue(*v, r)) return e.Wrap("decode run");
  if (!ValidRunID(r.ID)) return core::Error::Format("decode run: unexpected id {}", encoding::Quote(r.ID));
  return RunRecord{std::string(json), std::move(r)};
}

// Strictly valid JSON (UTF-8 too), nested up to the document parser's 1,024
// levels.
bool ValidJSON(std::string_view text) {
  if (core::TrimASCIISpace(text).empty()) return false;
  // The buffer is kept per thread, so repeated calls reuse its memory without locking.
  thread_local std::string buf;
  kit::AssignPadded(buf, text);
  kit::JSONNode root;
  const bool ok = !kit::ParseJSONDocument(buf.data(), buf.size(), root, false);
  // Once the capacity passes 4 MiB the buffer is swapped for an empty one, so that a single huge
  // text does not hold its memory for the life of the thread; clear() would normally keep the
  // capacity.
  if (buf.capacity() > (4u << 20)) std::string().swap(buf);
  return ok;
}

// Unlike agents and runs, the id is not checked and the source text is not kept. Messages stay in
// array order, a null one becomes a blank message, and the first bad one fails the whole decode.
core::Result<V0Conversation> DecodeV0Conversation(std::string_view json) {
  auto v = encoding::Parse(json);
  if (!v) return v.error();
  if (!v->IsObject()) {
    return core::Error::Format("json: cannot unmarshal {} into Go value of type v0Conversation",
                               encoding::TypeName(v->type()));
  }
  V0Conversation c;
  Decoder d(*v);
  d.Str("id", c.ID);
  if (const Value* list = d.Nested("messages", Type::Array); d.ok() && list) {
    for (const auto& item : list->AsArray()) {
      V0Message m;
      if (!item.IsNull()) {
        if (!item.IsObject()) {
          d.Fail(fmt::format("json: cannot unmarshal {} into Go struct field v0Conversation.messages of type v0Message",
                             encoding::TypeName(item.type())));
          break;
        }
        Decoder md(item);
        md.Str("id", m.ID);
        md.Str("type", m.Type);
        md.Str("text", m.Text);
        if (!md.ok()) {
          d.Fail(md.error());
          break;
        }
      }
      c.Messages.push_back(std::move(m));
    }
  }
  if (!d.ok()) return core::Error::New(d.error());
  return c;
}

}  // namespace vellumark::providers::cursorcloud
