#include "pkg/providers/copilotide/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::copilotide {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;

namespace {

std::string ValueTypeName(const Value& v) { return encoding::TypeName(v.type()); }

core::Error TypeError(const Value& v, std::string_view what) {
  return core::Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", ValueTypeName(v), what));
}

// Decodes a list field element by element; a wrong-typed list or element
// fails the decoder.
template <typename T, typename F>
bool DecodeList(Decoder& d, std::string_view key, std::optional<std::vector<T>>& out, F&& each) {
  const Value* list = d.Nested(key, Type::Array);
  if (!list) return d.ok();
  std::vector<T> items;
  items.reserve(list->Size());
  for (const Value& e : list->AsArray()) {
    T item{};  // a null element decodes as the zero value
    if (!e.IsNull()) {
      std::string err;
      if (!each(e, item, err)) {
        d.Fail(err);
        return false;
      }
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return true;
}

template <typename T, typename F>
bool DecodeList(Decoder& d, std::string_view key, std::vector<T>& out, F&& each) {
  std::optional<std::vector<T>> tmp;
  bool ok = DecodeList(d, key, tmp, each);
  if (tmp) out = std::move(*tmp);
  return ok;
}

bool DecodeUriInto(const Value& v, VSCodeUri& u, std::string& err) {
  if (!v.IsObject()) {
    err = TypeError(v, "VSCodeUri").Text();
    return false;
  }
  Decoder d(v);
  d.Str("scheme", u.Scheme);
  d.Str("path", u.Path);
  d.Str("fsPath", u.FsPath);
  err = d.error();
  return d.ok();
}

bool DecodeCall(const Value& v, VSCodeToolCallInfo& c, std::string& err) {
  if (!v.IsObject()) return (err = TypeError(v, "VSCodeToolCallInfo").Text(), false);
  Decoder d(v);
  d.Str("id", c.ID);
  d.Str("name", c.Name);
  d.Str("arguments", c.Arguments);
  err = d.error();
  return d.ok();
}

bool DecodeRound(const Value& v, VSCodeToolCallRound& r, std::string& err) {
  if (!v.IsObject()) return (err = TypeError(v, "VSCodeToolCallRound").Text(), false);
  Decoder d(v);
  d.Str("response", r.Response);
  DecodeList(d, "toolCalls", r.ToolCalls, DecodeCall);
  err = d.error();
  return d.ok();
}

bool DecodeMetadata(Value& v, VSCodeResultMetadata& m, std::string& err) {
  if (!v.IsObject()) return (err = TypeError(v, "VSCodeResultMetadata").Text(), false);
  Decoder d(v);
  DecodeList(d, "toolCallRounds", m.ToolCallRounds, DecodeRound);
  if (d.Nested("toolCallResults", Type::Object)) {
    for (auto& [id, rv] : v.Find("toolCallResults")->AsObject()) {
      VSCodeToolCallResult r;
      if (!rv.IsNull()) {
        if (!rv.IsObject()) {
          d.Fail(TypeError(rv, "VSCodeToolCallResult").Text());
          break;
        }
        Decoder rd(rv);
        DecodeList(rd, "content", r.Content, [](const Value& cv, VSCodeToolCallContent& c, std::string& e) {
          if (!cv.IsObject()) return (e = TypeError(cv, "VSCodeToolCallContent").Text(), false);
          // Results can be large: taken over from the parsed tree, not copied.
          Value* val = const_cast<Value&>(cv).Find("value");
          if (val && !val->IsNull()) c.Value = std::move(*val);
          return true;
        });
        if (!rd.ok()) {
          d.Fail(rd.error());
          break;
        }
      }
      m.ToolCallResults[id] = std::move(r);
    }
  }
  DecodeList(d, "messages", m.Messages, [](const Value& mv, VSCodeMetadataMessage& msg, std::string& e) {
    if (!mv.IsObject()) return (e = TypeError(mv, "VSCodeMetadataMessage").Text(), false);
    Decoder md(mv);
    md.Str("role", msg.Role);
    md.Str("content", msg.Content);
    e = md.error();
    return md.ok();
  });
  err = d.error();
  return d.ok();
}

bool DecodeRequest(const Value& cv, VSCodeRequestBlock& r, std::string& err) {
  // The tree is owned by the loader and decoded once: large parts are moved.
  Value& v = const_cast<Value&>(cv);
  if (!v.IsObject()) return (err = TypeError(v, "VSCodeRequestBlock").Text(), false);
  Decoder d(v);
  d.Str("requestId", r.RequestID);
  d.Int("timestamp", r.Timestamp);
  if (const Value* m = d.Nested("message", Type::Object)) {
    Decoder md(*m);
    md.Str("text", r.Message.Text);
    DecodeList(md, "parts", r.Message.PartKinds, [](const Value& pv, std::string& kind, std::string& e) {
      if (!pv.IsObject()) return (e = TypeError(pv, "VSCodeMessagePart").Text(), false);
      Decoder pd(pv);
      pd.Str("kind", kind);
      e = pd.error();
      return pd.ok();
    });
    if (!md.ok()) d.Fail(md.error());
  }
  if (d.Nested("response", Type::Array)) r.Response = std::move(v.Find("response")->AsArray());
  if (const Value* res = d.Nested("result", Type::Object)) {
    Decoder rd(*res);
    if (rd.Nested("metadata", Type::Object)) {
      std::string e;
      if (!DecodeMetadata(*v.Find("result")->Find("metadata"), r.Result.Metadata, e)) rd.Fail(e);
    }
    if (const Value* t = rd.Nested("timings", Type::Object)) {
      Decoder td(*t);
      td.Int("firstProgress", r.Result.FirstProgress);
      td.Int("totalElapsed", r.Result.TotalElapsed);
      if (!td.ok()) rd.Fail(td.error());
    }
    if (!rd.ok()) d.Fail(rd.error());
  }
  d.Str("modelId", r.ModelID);
  err = d.error();
  return d.ok();
}

void WriteRequest(encoding::Writer& w, const VSCodeRequestBlock& r) {
  w.BeginObject();
  w.Key("requestId").String(r.RequestID);
  w.Key("timestamp").Int(r.Timestamp);
  w.Key("message").BeginObject().Key("text").String(r.Message.Text);
  if (!r.Message.PartKinds.empty()) {
    w.Key("parts").BeginArray();
    for (const auto& k : r.Message.PartKinds) w.BeginObject().Key("kind").String(k).EndObject();
    w.EndArray();
  }
  w.EndObject();
  w.Key("response");
  if (!r.Response) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& item : *r.Response) w.Val(item);
    w.EndArray();
  }
  const auto& m = r.Result.Metadata;
  w.Key("result").BeginObject().Key("metadata").BeginObject();
  if (!m.ToolCallRounds.empty()) {
    w.Key("toolCallRounds").BeginArray();
    for (const auto& round : m.ToolCallRounds) {
      w.BeginObject().Key("response").String(round.Response).Key("toolCalls");
      if (!round.ToolCalls) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& c : *round.ToolCalls) {
          w.BeginObject().Key("id").String(c.ID).Key("name").String(c.Name).Key("arguments").String(c.Arguments);
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (!m.ToolCallResults.empty()) {
    w.Key("toolCallResults").BeginObject();
    for (const auto& [id, res] : m.ToolCallResults) {  // std::map: sorted keys
      w.Key(id).BeginObject();
      if (!res.Content.empty()) {
        w.Key("content").BeginArray();
        for (const auto& c : res.Content) {
          w.BeginObject();
          if (c.Value) w.Key("value").Val(*c.Value);
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  if (!m.Messages.empty()) {
    w.Key("messages").BeginArray();
    for (const auto& msg : m.Messages) {
      w.BeginObject().Key("role").String(msg.Role).Key("content").String(msg.Content).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.Key("timings").BeginObject().Key("firstProgress").Int(r.Result.FirstProgress);
  w.Key("totalElapsed").Int(r.Result.TotalElapsed).EndObject();
  w.EndObject();
  if (!r.ModelID.empty()) w.Key("modelId").String(r.ModelID);
  w.EndObject();
}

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

core::Result<VSCodeUri> DecodeUri(const Value& v) {
  VSCodeUri u;
  std::string err;
  if (!DecodeUriInto(v, u, err)) return core::Error::New(err);
  return u;
}

core::Result<VSCodeComposer> DecodeComposer(const Value& v) {
  Value copy = v;
  return DecodeComposerFrom(copy);
}

core::Result<VSCodeComposer> DecodeComposerFrom(Value& v) {
  if (!v.IsObject()) return TypeError(v, "VSCodeComposer");
  VSCodeComposer c;
  Decoder d(v);
  d.Str("host", c.Host);
  d.Str("sessionId", c.SessionID);
  d.Str("name", c.Name);
  d.Str("customTitle", c.CustomTitle);
  d.Int("version", c.Version);
  d.Str("requesterUsername", c.RequesterUsername);
  d.Str("responderUsername", c.ResponderUsername);
  d.Int("creationDate", c.CreationDate);
  d.Int("lastMessageDate", c.LastMessageDate);
  d.Str("initialLocation", c.InitialLocation);
  d.Bool("isImported", c.IsImported);
  DecodeList(d, "requests", c.Requests, DecodeRequest);
  if (!d.ok()) return core::Error::New(d.error());
  return c;
}

core::Result<VSCodeStateFile> DecodeStateFile(const Value& v) {
  if (!v.IsObject()) return TypeError(v, "VSCodeStateFile");
  VSCodeStateFile s;
  Decoder d(v);
  d.Int("version", s.Version);
  d.Str("sessionId", s.SessionID);
  // linearHistory is only checked for shape.
  std::vector<int> history;
  DecodeList(d, "linearHistory", history, [](const Value& hv, int&, std::string& e) {
    if (!hv.IsObject()) return (e = TypeError(hv, "VSCodeLinearHistory").Text(), false);
    Decoder hd(hv);
    std::string req;
    hd.Str("requestId", req);
    std::vector<int> stops;
    DecodeList(hd, "stops", stops, [](const Value& sv, int&, std::string& e2) {
      if (!sv.IsObject()) return (e2 = TypeError(sv, "VSCodeStop").Text(), false);
      Decoder sd(sv);
      std::vector<int> entries;
      DecodeList(sd, "entries", entries, [](const Value& ev, int&, std::string& e3) {
        if (!ev.IsObject()) return (e3 = TypeError(ev, "VSCodeStopEntry").Text(), false);
        Decoder ed(ev);
        std::string res;
        ed.Str("resource", res);
        e3 = ed.error();
        return ed.ok();
      });
      e2 = sd.error();
      return sd.ok();
    });
    e = hd.error();
    return hd.ok();
  });
  Value snap;
  d.Any("recentSnapshot", snap);
  if (!snap.IsNull()) s.RecentSnapshot = std::move(snap);
  Value pend;
  d.Any("pendingSnapshot", pend);
  if (!pend.IsNull()) s.PendingSnapshot = std::move(pend);
  if (const Value* tl = d.Nested("timeline", Type::Object)) {
    Decoder td(*tl);
    std::vector<VSCodeOperation> ops;
    DecodeList(td, "operations", ops, [](const Value& ov, VSCodeOperation& op, std::string& e) {
      if (!ov.IsObject()) return (e = TypeError(ov, "VSCodeOperation").Text(), false);
      Decoder od(ov);
      od.Str("type", op.Type);
      if (const Value* u = od.Nested("uri", Type::Object)) {
        VSCodeUri uri;
        std::string ue;
        if (!DecodeUriInto(*u, uri, ue)) od.Fail(ue);
        op.Uri = uri;
      }
      if (const Value* edits = od.Nested("edits", Type::Array)) op.EditCount = edits->Size();
      e = od.error();
      return od.ok();
    });
    if (!td.ok()) d.Fail(td.error());
    s.Timeline = std::move(ops);
  }
  if (!d.ok()) return core::Error::New(d.error());
  return s;
}

std::string EncodeComposer(const VSCodeComposer& c, int indent) {
  std::string out;
  encoding::EncodeOptions opts;
  opts.indent = indent;
  encoding::Writer w(out, opts);
  w.BeginObject();
  w.Key("host").String(c.Host);
  w.Key("sessionId").String(c.SessionID);
  if (!c.Name.empty()) w.Key("name").String(c.Name);
  if (!c.CustomTitle.empty()) w.Key("customTitle").String(c.CustomTitle);
  w.Key("version").Int(c.Version);
  w.Key("requesterUsername").String(c.RequesterUsername);
  w.Key("responderUsername").String(c.ResponderUsername);
  w.Key("creationDate").Int(c.CreationDate);
  w.Key("lastMessageDate").Int(c.LastMessageDate);
  w.Key("initialLocation").String(c.InitialLocation);
  w.Key("isImported").Bool(c.IsImported);
  w.Key("requests");
  if (!c.Requests) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : *c.Requests) WriteRequest(w, r);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

// ---- Reading ----

const core::Error& ErrSessionNotFound() {
  static const core::Error e = core::Error::New("session not found");
  return e;
}

core::Result<std::vector<std::string>> LoadAllSessionFiles(const std::string& workspace_dir) {
  const std::string dir = GetChatSessionsPath(workspace_dir);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    log::Debug("No chatSessions directory (no chats yet)", {{"path", dir}});
    return std::vector<std::string>{};
  }
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return kit::NewOSError("open", dir, ec.value()).Wrap("failed to read chat sessions directory");
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    std::string name = it->path().filename().string();
    auto ends = [&](std::string_view suf) {
      return name.size() >= suf.size() && name.compare(name.size() - suf.size(), suf.size(), suf) == 0;
    };
    if (ends(".json") || ends(".jsonl")) names.push_back(std::move(name));
  }
  if (ec) return kit::NewOSError("readdir", dir, ec.value()).Wrap("failed to read chat sessions directory");
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(kit::JoinPath(dir, n));
  log::Debug("Found session files", {{"count", out.size()}, {"workspace", workspace_dir}});
  return out;
}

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
    if (auto bad = kit::ValidateSessionID(c.SessionID)) return bad.Wrap("unsafe session ID in the file");
  }
  log::Debug("Loaded session file", {{"sessionId", c.SessionID}, {"requestCount", c.RequestCount()}, {"isJSONL", jsonl}});
  return c;
}

core::Result<VSCodeComposer> LoadSessionByID(const std::string& workspace_dir, const std::string& session_id) {
  const std::string dir = GetChatSessionsPath(workspace_dir);
  for (const char* ext : {".jsonl", ".json"}) {
    std::string p = kit::JoinPath(dir, session_id + ext);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return LoadSessionFile(p);
  }
  return ErrSessionNotFound().WrapAs(fmt::format("{}: {}", ErrSessionNotFound().Text(), session_id));
}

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

bool IsEmptySession(const VSCodeComposer& c, const std::optional<VSCodeStateFile>& state) {
  return c.RequestCount() == 0 && !HasEditingActivity(state);
}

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
      if (!(d >= 0) || d != std::trunc(d) || !std::isfinite(d)) {
        return core::Error::New(fmt::format("invalid array index in key path: {}", encoding::FormatFloat(d)));
      }
      if (cur && !cur->IsNull() && !cur->IsArray()) {
        return core::Error::New(fmt::format("cannot index into non-array value of type {}", ValueTypeName(*cur)));
      }
      size_t n = cur && cur->IsArray() ? cur->Size() : 0;
      if (d > static_cast<double>(n)) {
        return core::Error::New(fmt::format("array index {} out of range (length {})", encoding::FormatFloat(d), n));
      }
      size_t idx = static_cast<size_t>(d);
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

core::Error SetAtPath(Value& root, const encoding::Array& path, Value value) {
  if (auto err = CheckPath(root, path)) return err;
  // Iterative so that a long path read from a file cannot exhaust the stack.
  Value* cur = &root;
  for (const Value& seg : path) {
    if (seg.IsNumber()) {
      if (!cur->IsArray()) *cur = Value::NewArray();
      auto& arr = cur->AsArray();
      size_t idx = static_cast<size_t>(seg.AsDouble());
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
  return SetAtPath(root, path, std::move(value));
}

core::Result<Value> ReplayJSONL(std::string_view content, ReplayStats* stats) {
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
      if (keys.empty()) continue;
      core::Error err = k == 1 ? ApplyUpdate(state, keys, std::move(val)) : AppendUpdate(state, keys, std::move(val));
      if (err) {
        log::Warn(k == 1 ? "Failed to apply JSONL update" : "Failed to apply JSONL append",
                  {{"line", line_no}, {"kind", static_cast<long long>(k)},
                   {"keyPath", encoding::Encode(Value(keys))}, {"error", err}});
        if (stats) ++stats->skipped;
      }
      continue;
    }
    log::Warn("Unknown JSONL kind, skipping line", {{"line", line_no}, {"kind", static_cast<long long>(k)}});
    if (stats) ++stats->skipped;
  }
  return state;
}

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
