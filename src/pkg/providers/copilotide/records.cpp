/*
 * Converts parsed JSON trees into chat session, editing state and URI records, and writes a
 * session back to JSON text. Each JSON object gets its own Decoder; a nested helper hands its
 * error text back through a string, and the caller passes it to the parent decoder with Fail,
 * until the exported function turns it into a core::Error. Decoding a session through
 * DecodeComposerFrom consumes the tree, because responses, tool result values and the like are
 * moved into the records. Optional members keep a list that is missing apart from one that is
 * empty, and the encoder relies on that difference.
 */
#include "pkg/providers/copilotide/records.h"

#include <fmt/core.h>

#include "pkg/core/strings.h"

namespace vellumark::providers::copilotide {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;

std::string ValueTypeName(const Value& v) { return encoding::TypeName(v.type()); }

// `what` is the record name that ends the message: passing "VSCodeUri" gives text ending in "into
// value of type VSCodeUri". The first half names the JSON type actually found.
core::Error TypeError(const Value& v, std::string_view what) {
  return core::Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", ValueTypeName(v), what));
}

namespace {

// Decodes a list field element by element; a wrong-typed list or element
// fails the decoder.
template <typename T, typename F>
bool DecodeList(Decoder& d, std::string_view key, std::optional<std::vector<T>>& out, F&& each) {
  // A null pointer covers both a field with nothing to decode and one that failed the decoder, so
  // d.ok() tells the two apart. In either case `out` keeps what it had.
  const Value* list = d.Nested(key, Type::Array);
  if (!list) return d.ok();
  std::vector<T> items;
  items.reserve(list->Size());
  for (const Value& e : list->AsArray()) {
    T item{};  // a null element decodes as the zero value
    if (!e.IsNull()) {
      std::string err;
      // The callback reports through `err` and a false return. The first bad element ends the
      // whole list.
      if (!each(e, item, err)) {
        d.Fail(err);
        return false;
      }
    }
    items.push_back(std::move(item));
  }
  // Assigned only after every element has decoded, so a failure halfway leaves no partial list
  // behind. An empty JSON array still sets the optional, to a vector of size 0.
  out = std::move(items);
  return true;
}

// Overload for fields where a missing list and an empty one mean the same. It goes through the
// optional form and leaves `out` alone when that form set nothing.
template <typename T, typename F>
bool DecodeList(Decoder& d, std::string_view key, std::vector<T>& out, F&& each) {
  std::optional<std::vector<T>> tmp;
  bool ok = DecodeList(d, key, tmp, each);
  if (tmp) out = std::move(*tmp);
  return ok;
}

// Shared by DecodeUri and the timeline operations of DecodeStateFile. On false, `u` may be partly
// filled and should not be used.
bool DecodeUriInto(const Value& v, VSCodeUri& u, std::string& err) {
  if (!v.IsObject()) {
    err = TypeError(v, "VSCodeUri").Text();
    return false;
  }
  Decoder d(v);
  d.Str("scheme", u.Scheme);
  d.Str("path", u.Path);
  d.Str("fsPath", u.FsPath);
  // Copied on success as well, so callers must go by the returned bool and read `err` only when it
  // is false.
  err = d.error();
  return d.ok();
}

bool DecodeCall(const Value& v, VSCodeToolCallInfo& c, std::string& err) {
  // The comma expression stores the message and then yields false, which keeps the type check on
  // one line. The same form recurs in the decoders below.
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
  // The returned bool can be ignored here: DecodeList records a failure in `d`, and d.ok() below
  // reports it. ToolCalls is optional, so a round without the list stays distinct from one with an
  // empty list.
  DecodeList(d, "toolCalls", r.ToolCalls, DecodeCall);
  err = d.error();
  return d.ok();
}

// Takes a mutable tree because the values inside tool results are moved out of it. After the call
// those values in `v` must not be relied on.
bool DecodeMetadata(Value& v, VSCodeResultMetadata& m, std::string& err) {
  if (!v.IsObject()) return (err = TypeError(v, "VSCodeResultMetadata").Text(), false);
  Decoder d(v);
  DecodeList(d, "toolCallRounds", m.ToolCallRounds, DecodeRound);
  // Nested checks the type but returns a const pointer, so the object is looked up again through
  // `v` to get elements that can be moved from.
  if (d.Nested("toolCallResults", Type::Object)) {
    for (auto& [id, rv] : v.Find("toolCallResults")->AsObject()) {
      VSCodeToolCallResult r;
      // A null result is still stored under its id, as a result with no content, so the id is not
      // lost.
      if (!rv.IsNull()) {
        if (!rv.IsObject()) {
          d.Fail(TypeError(rv, "VSCodeToolCallResult").Text());
          // Leaves only the loop over results. The error is already held by `d`, so the function
          // still returns false at the end.
          break;
        }
        Decoder rd(rv);
        DecodeList(rd, "content", r.Content, [](const Value& cv, VSCodeToolCallContent& c, std::string& e) {
          if (!cv.IsObject()) return (e = TypeError(cv, "VSCodeToolCallContent").Text(), false);
          // Results can be large: taken over from the parsed tree, not copied.
          Value* val = const_cast<Value&>(cv).Find("value");
          // A missing or null value leaves the optional unset, and WriteRequest then writes an
          // empty object for that content entry.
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

// Decodes one element of "requests". The constness is cast away because DecodeList hands out const
// elements; this is valid only while the underlying tree is not itself const, which
// DecodeComposerFrom ensures by taking a mutable reference.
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
    // Only the kind of each part is kept. A session that is decoded and encoded again therefore
    // has parts holding nothing but "kind".
    DecodeList(md, "parts", r.Message.PartKinds, [](const Value& pv, std::string& kind, std::string& e) {
      if (!pv.IsObject()) return (e = TypeError(pv, "VSCodeMessagePart").Text(), false);
      Decoder pd(pv);
      pd.Str("kind", kind);
      e = pd.error();
      return pd.ok();
    });
    // A nested decoder keeps its own error state. Without this step a bad message would go
    // unnoticed by the request.
    if (!md.ok()) d.Fail(md.error());
  }
  // Takes the raw items without decoding them; CollectResponseBodyItems interprets them later. The
  // optional stays unset when there is no array to take.
  if (d.Nested("response", Type::Array)) r.Response = std::move(v.Find("response")->AsArray());
  if (const Value* res = d.Nested("result", Type::Object)) {
    Decoder rd(*res);
    if (rd.Nested("metadata", Type::Object)) {
      std::string e;
      // Both lookups can be dereferenced because the two Nested calls above have already found
      // these objects. They are repeated to reach the mutable metadata.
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

// Writes one request in a fixed key order. "message", "response", "result", "metadata" and
// "timings" are written even when they hold nothing, while the lists inside metadata, "parts" and
// "modelId" are left out when empty.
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
  // An unset response becomes null and an empty one becomes []. Merging the two cases would change
  // the record on a round trip.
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
      // Same distinction as for the response: null for a missing list of calls, [] for an empty
      // one.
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
      // A result without content is written as its id with an empty object.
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

}  // namespace

core::Result<VSCodeUri> DecodeUri(const Value& v) {
  VSCodeUri u;
  std::string err;
  if (!DecodeUriInto(v, u, err)) return core::Error::New(err);
  return u;
}

// Leaves the caller's tree intact by working on a copy, since DecodeComposerFrom moves parts out
// of what it is given. Prefer the other function when the tree is no longer needed.
core::Result<VSCodeComposer> DecodeComposer(const Value& v) {
  Value copy = v;
  return DecodeComposerFrom(copy);
}

// Treat `v` as used up after the call, even on error: if the third request is malformed, the
// responses of the first two have already been moved out.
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
  // Requests stays unset when the list is missing, and EncodeComposer then writes null for it.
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
  // The int elements are placeholders that DecodeList needs for its element type; they are not
  // filled and the vectors are dropped. What matters is the error, which climbs from entry to stop
  // to history item to `d`, so one malformed entry rejects the whole state file.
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
  // Read into a local first so that a null or missing snapshot leaves the optional unset instead
  // of holding a null value.
  Value snap;
  d.Any("recentSnapshot", snap);
  if (!snap.IsNull()) s.RecentSnapshot = std::move(snap);
  Value pend;
  d.Any("pendingSnapshot", pend);
  if (!pend.IsNull()) s.PendingSnapshot = std::move(pend);
  // A timeline object without operations gives an empty list, while no timeline object leaves
  // Timeline unset.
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
      // Only the number of edits is kept, not their content: an array of three edits gives
      // EditCount 3.
      if (const Value* edits = od.Nested("edits", Type::Array)) op.EditCount = edits->Size();
      e = od.error();
      return od.ok();
    });
    if (!td.ok()) d.Fail(td.error());
    // Runs even if an operation failed to decode, but the check below then returns the error and
    // the partial list is discarded with `s`.
    s.Timeline = std::move(ops);
  }
  if (!d.ok()) return core::Error::New(d.error());
  return s;
}

// Keys come out in the order of the calls below. Of the top-level fields only "name" and
// "customTitle" are dropped when empty; the others are written even as "" or 0.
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
  // Mirrors the decoder: an unset list is null, an empty one is [].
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

}  // namespace vellumark::providers::copilotide
