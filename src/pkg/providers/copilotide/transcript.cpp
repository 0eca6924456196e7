/*
 * Loads one chat session and its optional editing state, and rebuilds .jsonl sessions by replaying
 * their updates. LoadSessionByID finds the file and LoadSessionFile reads it, either as one JSON
 * document or through ParseJSONL, which replays the lines onto a JSON tree and decodes only the
 * final tree. Each update's path is checked before the tree is touched, so a bad line is skipped
 * without leaving a partial change. A session that can't be read is an error, while a state file
 * that can't be read only means going on without state.
 */
#include "pkg/providers/copilotide/transcript.h"

#include <sys/stat.h>

#include <cmath>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/copilotide/store.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::copilotide {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;

namespace {

// Any stat failure is reported as missing, with a true result, so callers must look at exists to
// tell a missing path from a regular file.
bool IsRegularOrMissing(const std::string& path, bool* exists) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *exists = false;
    return true;
  }
  *exists = true;
  return S_ISREG(st.st_mode);
}

}  // namespace

const core::Error& ErrSessionNotFound() {
  static const core::Error e = core::Error::New("session not found");
  return e;
}

// The extension alone decides the format: .jsonl is replayed, and any other name is parsed as a
// single JSON document.
core::Result<VSCodeComposer> LoadSessionFile(const std::string& path) {
  auto data = kit::ReadRegularFile(path);
  if (!data) return data.error().Wrap("failed to read session file");
  const bool jsonl = path.ends_with(".jsonl");
  VSCodeComposer c;
  if (jsonl) {
    if (auto err = ParseJSONL(*data, c)) return err.Wrap("failed to parse JSONL");
  } else {
    auto v = encoding::Parse(*data);
    if (!v) return v.error().Wrap("failed to parse session JSON");
    auto dec = DecodeComposerFrom(*v);
    if (!dec) return dec.error().Wrap("failed to parse session JSON");
    c = std::move(*dec);
  }
  // The ID names the editing-state and debug paths and the history file.
  if (!c.SessionID.empty()) {
    // A session without an ID skips this check and still loads, so callers can receive an empty
    // SessionID.
    if (auto bad = kit::ValidateSessionID(c.SessionID)) return bad.Wrap("unsafe session ID in the file");
  }
  log::Debug("Loaded session file", {{"sessionId", c.SessionID}, {"requestCount", c.RequestCount()}, {"isJSONL", jsonl}});
  return c;
}

// Tries .jsonl first, so it wins when both forms exist. The first file found settles the result:
// if it fails to load, that error is returned and the other form isn't tried.
core::Result<VSCodeComposer> LoadSessionByID(const std::string& workspace_dir, const std::string& session_id) {
  const std::string dir = GetChatSessionsPath(workspace_dir);
  for (const char* ext : {".jsonl", ".json"}) {
    std::string p = kit::JoinPath(dir, session_id + ext);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return LoadSessionFile(p);
  }
  return ErrSessionNotFound().WrapAs(fmt::format("{}: {}", ErrSessionNotFound().Text(), session_id));
}

// Missing, unreadable and malformed files all give nullopt, because the state is optional to a
// session; only the last two log a warning.
std::optional<VSCodeStateFile> LoadStateFile(const std::string& workspace_dir, const std::string& session_id) {
  const std::string path = GetStateFilePath(workspace_dir, session_id);
  bool exists = false;
  IsRegularOrMissing(path, &exists);
  if (!exists) {
    log::Debug("No state file found (optional)", {{"sessionId", session_id}, {"path", path}});
    return std::nullopt;
  }
  auto data = kit::ReadRegularFile(path);
  if (!data) {
    log::Warn("Failed to read state file, continuing without state",
              {{"sessionId", session_id}, {"path", path}, {"error", data.error()}});
    return std::nullopt;
  }
  auto v = encoding::Parse(*data);
  // Carries a parse error into the same result type as a decode error, so that one branch below
  // handles both.
  core::Result<VSCodeStateFile> s = v ? DecodeStateFile(*v) : core::Result<VSCodeStateFile>(v.error());
  if (!s) {
    log::Warn("Failed to parse state JSON, continuing without state",
              {{"sessionId", session_id}, {"path", path}, {"error", s.error()}});
    return std::nullopt;
  }
  log::Debug("Loaded state file", {{"sessionId", session_id}, {"version", static_cast<long long>(s->Version)}});
  return std::move(*s);
}

namespace {
bool HasEntries(const Value& snap) {
  if (!snap.IsObject()) return false;
  const Value* e = snap.Find("entries");
  return e && e->IsArray() && !e->Empty();
}
}  // namespace

// Activity means a non-empty timeline or a recent snapshot with entries. The snapshot may be one
// object or an array of them; in [{"entries":[]},{"entries":[{}]}] the second element is enough.
bool HasEditingActivity(const std::optional<VSCodeStateFile>& state) {
  if (!state) return false;
  if (state->Timeline && !state->Timeline->empty()) return true;
  if (state->RecentSnapshot) {
    const Value& s = *state->RecentSnapshot;
    if (s.IsArray()) {
      for (const Value& e : s.AsArray()) {
        if (HasEntries(e)) return true;
      }
    } else if (s.IsObject()) {
      return HasEntries(s);
    }
  }
  return false;
}

// A chat with no requests still counts as non-empty when its state shows edits, so pass the loaded
// state rather than nullopt where there is one.
bool IsEmptySession(const VSCodeComposer& c, const std::optional<VSCodeStateFile>& state) {
  return c.RequestCount() == 0 && !HasEditingActivity(state);
}

// Writes the session re-encoded from c, not a copy of the source file; for a .jsonl session that
// is the state after replay. The directory follows the session_id argument, not the ID inside c.
core::Error WriteDebugFiles(const VSCodeComposer& c, const std::string& session_id) {
  auto dir = EnsureDebugDirectory(session_id);
  if (!dir) return dir.error();
  std::string text = EncodeComposer(c, 2);
  if (auto err = kit::WriteFileAtomic(kit::JoinPath(*dir, "raw-session.json"), text, 0644)) {
    return err.Wrap("failed to write raw session file");
  }
  log::Debug("Wrote debug files", {{"sessionId", session_id}, {"debugDir", *dir}});
  return {};
}

// ---- Replay ----

namespace {

// Walks the path as a set would, without changing anything, so that a
// failing update leaves the state as it was.
core::Error CheckPath(const Value& root, const encoding::Array& path) {
  // A path read from a file must not build a state deeper than any reader
  // accepts.
  if (path.size() > static_cast<size_t>(encoding::kMaxDepth)) {
    return core::Error::New(fmt::format("key path too long ({} elements)", path.size()));
  }
  const Value* cur = &root;  // nullptr: absent
  for (const Value& seg : path) {
    if (seg.IsNumber()) {
      double d = seg.AsDouble();
      // Written as !(d >= 0) so that NaN is rejected too. Infinity equals its own trunc, hence the
      // separate isfinite test.
      if (!(d >= 0) || d != std::trunc(d) || !std::isfinite(d)) {
        return core::Error::New(fmt::format("invalid array index in key path: {}", encoding::FormatFloat(d)));
      }
      // Null and absent values pass, since SetAtPath replaces them with a new container; any other
      // type would lose data and is refused.
      if (cur && !cur->IsNull() && !cur->IsArray()) {
        return core::Error::New(fmt::format("cannot index into non-array value of type {}", ValueTypeName(*cur)));
      }
      size_t n = cur && cur->IsArray() ? cur->Size() : 0;
      // An index equal to the length is allowed and means one new element: with length 3, index 3
      // passes and 4 fails. The comparison is made on doubles because converting a double too
      // large for size_t is undefined.
      if (d > static_cast<double>(n)) {
        return core::Error::New(fmt::format("array index {} out of range (length {})", encoding::FormatFloat(d), n));
      }
      size_t idx = static_cast<size_t>(d);
      // A new element continues as absent, so the rest of the path is checked against containers
      // that don't exist yet.
      cur = idx < n ? &cur->AsArray()[idx] : nullptr;
    } else if (seg.IsString()) {
      if (cur && !cur->IsNull() && !cur->IsObject()) {
        std::string q;
        encoding::AppendQuoted(q, seg.AsString(), false);
        return core::Error::New(
            fmt::format("cannot set key {} on non-object value of type {}", q, ValueTypeName(*cur)));
      }
      cur = cur && cur->IsObject() ? cur->Find(seg.AsString()) : nullptr;
    } else {
      return core::Error::New(
          fmt::format("unsupported key path segment of type {}: {}", ValueTypeName(seg), encoding::Encode(seg)));
    }
  }
  return {};
}

}  // namespace

// Sets the value at the path, creating containers on the way. On {} the path ["a",0,"b"] with
// value 1 gives {"a":[{"b":1}]}. An empty path replaces the root. After CheckPath succeeds, the
// walk below can't fail, so it needs no error handling of its own.
core::Error SetAtPath(Value& root, const encoding::Array& path, Value value) {
  if (auto err = CheckPath(root, path)) return err;
  // Iterative so that a long path read from a file cannot exhaust the stack.
  Value* cur = &root;
  for (const Value& seg : path) {
    if (seg.IsNumber()) {
      // After CheckPath, a value that isn't an array here can only be null, so nothing is
      // overwritten.
      if (!cur->IsArray()) *cur = Value::NewArray();
      auto& arr = cur->AsArray();
      size_t idx = static_cast<size_t>(seg.AsDouble());
      // CheckPath limits the index to at most the current length, so growing by one element is
      // always enough.
      if (idx == arr.size()) arr.emplace_back();
      cur = &arr[idx];
    } else {
      if (!cur->IsObject()) *cur = Value::NewObject();
      Value* m = cur->Find(seg.AsString());
      cur = m ? m : &cur->Set(seg.AsString(), Value());
    }
  }
  *cur = std::move(value);
  return {};
}

// Stricter than SetAtPath: null is not treated as an empty container, and an index equal to the
// length gives nullptr. The pointer leads into root and may dangle once root is changed.
const Value* GetAtPath(const Value& root, const encoding::Array& path) {
  const Value* cur = &root;
  for (const Value& seg : path) {
    if (seg.IsString()) {
      if (!cur->IsObject()) return nullptr;
      cur = cur->Find(seg.AsString());
      if (!cur) return nullptr;
    } else if (seg.IsNumber()) {
      double d = seg.AsDouble();
      if (!cur->IsArray() || !(d >= 0) || d != std::trunc(d) || d >= static_cast<double>(cur->Size())) return nullptr;
      cur = &cur->AsArray()[static_cast<size_t>(d)];
    } else {
      return nullptr;
    }
  }
  return cur;
}

core::Error ApplyUpdate(Value& root, const encoding::Array& path, Value value) {
  return SetAtPath(root, path, std::move(value));
}

// An array value is appended item by item: [1,2] with [3,4] becomes [1,2,3,4]. A value that isn't
// an array replaces the target, so 5 leaves just 5.
core::Error AppendUpdate(Value& root, const encoding::Array& path, Value value) {
  if (!value.IsArray()) return SetAtPath(root, path, std::move(value));
  if (auto err = CheckPath(root, path)) return err;
  // Logs append to the same response list thousands of times: extend it in
  // place rather than copying it per line.
  if (Value* cur = const_cast<Value*>(GetAtPath(root, path)); cur && cur->IsArray()) {
    auto& arr = cur->AsArray();
    for (auto& item : value.AsArray()) arr.push_back(std::move(item));
    return {};
  }
  // Reached when the target is absent or not an array; the value then becomes the whole list,
  // which is how a first append creates it.
  return SetAtPath(root, path, std::move(value));
}

// The first line must be a valid snapshot, or the whole replay fails. Later lines are forgiving:
// one that can't be parsed or applied is logged, counted in stats if given, and passed over. The
// count is only ever increased, so reusing one stats object adds up.
core::Result<Value> ReplayJSONL(std::string_view content, ReplayStats* stats) {
  // Trimming drops the final newline, which would otherwise give the loop an empty last line.
  // Leading blank lines go too and are not part of the logged line numbers.
  content = core::TrimASCIISpace(content);
  if (content.empty()) return core::Error::New("empty JSONL file");

  size_t nl = content.find('\n');
  std::string_view first = content.substr(0, nl);
  auto head = encoding::Parse(first);
  if (!head) return head.error().Wrap("failed to parse first JSONL line");
  if (!head->IsObject()) return TypeError(*head, "snapshot line").Wrap("failed to parse first JSONL line");
  int64_t kind = 0;
  {
    Decoder d(*head);
    d.Int("kind", kind);
    if (!d.ok()) return core::Error::New(d.error()).Wrap("failed to parse first JSONL line");
  }
  if (kind != 0) return core::Error::New(fmt::format("expected kind:0 in first line, got kind:{}", kind));
  Value* v = head->Find("v");
  if (!v || !v->IsObject()) {
    core::Error cause = !v ? core::Error::New("missing v") : TypeError(*v, "object");
    return cause.Wrap("failed to parse initial state in first JSONL line");
  }
  Value state = std::move(*v);

  int line_no = 1;
  size_t pos = nl == std::string_view::npos ? content.size() : nl + 1;
  // A newline after the previous line means another line follows. For "A\nB", nl starts at 1 and
  // pos at 2; the loop reads B, finds no further newline and stops.
  while (nl != std::string_view::npos) {
    ++line_no;
    nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;

    auto parsed = encoding::Parse(line);
    int64_t k = 0;
    encoding::Array keys;
    core::Error perr;
    if (!parsed) {
      perr = parsed.error();
    } else if (!parsed->IsObject()) {
      perr = TypeError(*parsed, "update line");
    } else {
      Decoder d(*parsed);
      d.Int("kind", k);
      if (const Value* kp = d.Nested("k", Type::Array)) keys = kp->AsArray();
      if (!d.ok()) perr = core::Error::New(d.error());
    }
    if (perr) {
      log::Warn("Failed to parse JSONL update line", {{"line", line_no}, {"error", perr}});
      if (stats) ++stats->skipped;
      continue;
    }
    Value val;
    if (Value* pv = parsed->Find("v")) val = std::move(*pv);
    if (k == 1 || k == 2) {
      // An empty path would replace the entire session, so such a line is ignored; it does not
      // count as skipped.
      if (keys.empty()) continue;
      // A failed update leaves the state as it was, so later lines still apply to a consistent
      // tree.
      core::Error err = k == 1 ? ApplyUpdate(state, keys, std::move(val)) : AppendUpdate(state, keys, std::move(val));
      if (err) {
        log::Warn(k == 1 ? "Failed to apply JSONL update" : "Failed to apply JSONL append",
                  {{"line", line_no}, {"kind", static_cast<long long>(k)},
                   {"keyPath", encoding::Encode(Value(keys))}, {"error", err}});
        if (stats) ++stats->skipped;
      }
      continue;
    }
    // Kind 0 ends up here too: a second snapshot line does not reset the state.
    log::Warn("Unknown JSONL kind, skipping line", {{"line", line_no}, {"kind", static_cast<long long>(k)}});
    if (stats) ++stats->skipped;
  }
  return state;
}

// Clears out first, so on failure the caller holds an empty composer and not leftovers from an
// earlier session.
core::Error ParseJSONL(std::string_view content, VSCodeComposer& out, ReplayStats* stats) {
  out = VSCodeComposer{};
  auto state = ReplayJSONL(content, stats);
  if (!state) return state.error();
  auto c = DecodeComposerFrom(*state);
  if (!c) return c.error().Wrap("failed to parse updated session");
  out = std::move(*c);
  return {};
}

}  // namespace vellumark::providers::copilotide
