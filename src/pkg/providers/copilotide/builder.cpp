/*
 * Turns one decoded chat record into the session model. ConvertToSessionData fills the session
 * fields and passes the requests to ConvertRequestsToExchanges; a record without requests gets at
 * most one synthetic request from its editing state, which then goes down the same path. Within a
 * request, the prompt comes first, then thinking, then the messages built from the response, then
 * a fallback text. The response text returned beside those messages decides whether a fallback is
 * needed and is what thinking is checked against, so it must be settled before thinking is
 * extracted.
 */
#include "pkg/providers/copilotide/builder.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::copilotide {

using encoding::Value;
using spi::schema::ContentPart;
using spi::schema::Exchange;
using spi::schema::Message;
using spi::schema::ToolInfo;

namespace {

bool IsBlank(std::string_view s) { return core::TrimUnicodeSpace(s).empty(); }

Message AgentText(const std::string& model, std::string text, const char* type = "text") {
  Message m;
  m.Role = "agent";
  m.Model = model;
  m.Content.push_back(ContentPart{type, std::move(text)});
  return m;
}

Message AgentTool(const std::string& model, ToolInfo tool) {
  Message m;
  m.Role = "agent";
  m.Model = model;
  m.Tool = std::move(tool);
  return m;
}

// Empty text, malformed JSON and valid JSON of another kind, such as `[1]`, all give a null Value.
// A tool with unusable arguments therefore keeps a null Input and the conversion goes on.
Value DecodeObject(const std::string& text) {
  if (text.empty()) return Value();
  auto v = encoding::Parse(text);
  if (!v || !v->IsObject()) return Value();
  return std::move(*v);
}

// Call this last: FormatToolMarkdown renders from the tool, so Name, Input and Output have to be
// in place. The invocation's own line goes above the rendered body, and when both are empty
// FormattedMarkdown stays unset.
void FinishTool(ToolInfo& t, const VSCodeToolInvocationResponse& inv) {
  t.Summary = fmt::format("Tool use: **{}**", t.Name);
  std::string md = FormatToolMarkdown(t);
  std::string line = InvocationMessageLine(inv);
  if (!line.empty()) md = "\n" + line + "\n" + md;
  if (!md.empty()) t.FormattedMarkdown = std::move(md);
}

// A round may lack the call list or hold an empty one; neither counts as having calls.
bool HasToolCalls(const VSCodeResultMetadata& meta) {
  for (const auto& r : meta.ToolCallRounds) {
    if (r.ToolCalls && !r.ToolCalls->empty()) return true;
  }
  return false;
}

}  // namespace

// The prefix is tested before the table, so a name like `mcp_github_x` is generic whatever
// follows. Other names must match exactly. The entries that map to "generic" give the same result
// as an unknown name but keep the debug line out of the log.
std::string MapToolType(const std::string& name) {
  if (name.starts_with("mcp_")) return "generic";
  static const std::unordered_map<std::string, std::string> table{
      {"read_file", "read"},
      {"apply_patch", "write"},
      {"insert_edit_into_file", "write"},
      {"create_file", "write"},
      {"write_to_file", "write"},
      {"str_replace_editor", "write"},
      {"grep_search", "search"},
      {"file_search", "search"},
      {"semantic_search", "search"},
      {"search_files", "search"},
      {"list_files", "search"},
      {"grep", "search"},
      {"find", "search"},
      {"bash", "shell"},
      {"manage_todo_list", "task"},
      {"list_dir", "generic"},
      {"get_errors", "generic"},
  };
  auto it = table.find(name);
  if (it != table.end()) return it->second;
  log::Debug("Unknown tool type, mapping to generic", {{"toolName", name}});
  return "generic";
}

// Walks the tree in preorder: a node's own text comes before that of its children. The stack holds
// pointers into root, which must stay unchanged during the walk.
std::string RenderNodeTreeText(const Value& root) {
  std::string out;
  // Explicit stack: node trees come from files and may be deep.
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* n = stack.back();
    stack.pop_back();
    if (!n->IsObject()) continue;
    const Value* text = n->Find("text");
    if (text && text->IsString() && !text->AsString().empty()) {
      const Value* lb = n->Find("lineBreakBefore");
      // A break is added only between texts: none at the very start, and none after a text that
      // already ends in a newline. "line1" followed by "line2" with the flag set gives
      // "line1\nline2".
      if (lb && lb->IsBool() && lb->AsBool() && !out.empty() && out.back() != '\n') out += '\n';
      out += text->AsString();
    }
    const Value* children = n->Find("children");
    if (children && children->IsArray()) {
      const auto& arr = children->AsArray();
      // Pushed last to first, so that the first child is popped first and the text keeps document
      // order.
      for (auto it = arr.rbegin(); it != arr.rend(); ++it) stack.push_back(&*it);
    }
  }
  return out;
}

// Absent and null values give an empty string, which callers treat as no output. An object whose
// "node" renders to blank text is not dropped; it falls through to its JSON encoding, as numbers
// and arrays do (7 becomes "7").
std::string ValueToString(const std::optional<Value>& v) {
  if (!v || v->IsNull()) return {};
  if (v->IsString()) return v->AsString();
  if (v->IsObject()) {
    if (const Value* node = v->Find("node")) {
      std::string t = RenderNodeTreeText(*node);
      if (!IsBlank(t)) return t;
    }
  }
  return encoding::Encode(*v);
}

// Accepts two shapes: an object with an "output" list of content items, or an array of file
// locations. Anything else, and items without a usable string, add nothing, so the result may be
// empty.
std::string ResultDetailsText(const Value& details) {
  std::vector<std::string> parts;
  if (details.IsObject()) {
    const Value* output = details.Find("output");
    if (output && output->IsArray()) {
      for (const Value& o : output->AsArray()) {
        if (!o.IsObject()) continue;
        const Value* mime = o.Find("mimeType");
        const Value* val = o.Find("value");
        // The MIME type is checked first, so an item that has one shows only a marker such as
        // `[image/png embed]` and its value never reaches the text.
        if (mime && mime->IsString() && !mime->AsString().empty()) {
          parts.push_back(fmt::format("[{} embed]", mime->AsString()));
        } else if (val && val->IsString() && !val->AsString().empty()) {
          parts.push_back(val->AsString());
        }
      }
    }
  } else if (details.IsArray()) {
    for (const Value& o : details.AsArray()) {
      if (!o.IsObject()) continue;
      const Value* fs = o.Find("fsPath");
      const Value* p = o.Find("path");
      if (fs && fs->IsString() && !fs->AsString().empty()) {
        parts.push_back(fs->AsString());
      } else if (p && p->IsString() && !p->AsString().empty()) {
        parts.push_back(p->AsString());
      }
    }
  }
  return kit::JoinTexts(parts, "\n");
}

// Merges two records of one tool use: name and arguments come from the recorded call, UseID and
// the message line from the invocation.
ToolInfo BuildToolInfoFromInvocation(const VSCodeToolCallInfo& call,
                                     const std::map<std::string, VSCodeToolCallResult>& results,
                                     const VSCodeToolInvocationResponse& inv) {
  ToolInfo t;
  t.Name = call.Name;
  t.Type = MapToolType(call.Name);
  t.UseID = inv.ToolCallID;
  t.Input = DecodeObject(call.Arguments);
  // Results are keyed by the call's full ID, including any "__vscode-" suffix, so the invocation's
  // shorter ID would not do here.
  auto it = results.find(call.ID);
  if (it != results.end()) {
    std::string text;
    bool first = true;
    for (const auto& c : it->second.Content) {
      std::string s = ValueToString(c.Value);
      // Skipped before the separator is added, so an empty part leaves no blank line. If no part
      // has text, Output stays unset.
      if (s.empty()) continue;
      if (!first) text += '\n';
      text += s;
      first = false;
    }
    if (!text.empty()) {
      t.Output = Value::NewObject();
      t.Output.Set("result", std::move(text));
    }
  }
  FinishTool(t, inv);
  return t;
}

// Used when no recorded call is left for the invocation. Input can come only from the object shape
// of the result details, where it is JSON held in a string; the array shape gives output alone.
ToolInfo BuildToolInfoFromInvocationOnly(const VSCodeToolInvocationResponse& inv) {
  ToolInfo t;
  t.Name = inv.ToolID.empty() ? "unknown" : inv.ToolID;
  t.Type = MapToolType(t.Name);
  t.UseID = inv.ToolCallID;
  if (inv.ResultDetails && inv.ResultDetails->IsObject()) {
    const Value* in = inv.ResultDetails->Find("input");
    if (in && in->IsString() && !in->AsString().empty()) t.Input = DecodeObject(in->AsString());
  }
  if (inv.ResultDetails) {
    std::string text = ResultDetailsText(*inv.ResultDetails);
    if (!text.empty()) {
      t.Output = Value::NewObject();
      t.Output.Set("result", std::move(text));
    }
  }
  FinishTool(t, inv);
  return t;
}

std::pair<std::vector<Message>, std::string> ConvertResponsesToMessages(const std::vector<Value>& response,
                                                                        const std::string& model,
                                                                        const VSCodeResultMetadata& meta) {
  std::vector<ResponseBodyItem> body = CollectResponseBodyItems(response);

  // Calls of all rounds in recorded order. An index into this list identifies a call in by_base,
  // taken and paired; the pointers refer into meta, which outlives them here.
  std::vector<const VSCodeToolCallInfo*> calls;
  for (const auto& round : meta.ToolCallRounds) {
    if (!round.ToolCalls) continue;
    for (const auto& c : *round.ToolCalls) calls.push_back(&c);
  }
  std::unordered_map<std::string, size_t> by_base;
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string& id = calls[i]->ID;
    auto cut = id.find("__vscode-");
    // The ID is cut at the suffix so that it can equal an invocation's ID: "c2__vscode-2" is
    // stored as "c2". emplace keeps the first call for a repeated base, which leaves later ones to
    // pairing by position.
    by_base.emplace(cut == std::string::npos ? id : id.substr(0, cut), i);
  }
  std::vector<bool> taken(calls.size(), false);
  std::vector<int> paired(body.size(), -1);
  // ID matches are claimed for the whole body before any pairing by position. Otherwise an early
  // invocation without a match could take the call that belongs to a later one.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i].kind != ResponseBodyItem::Kind::Invocation) continue;
    auto it = by_base.find(body[i].inv.ToolCallID);
    if (it != by_base.end() && !taken[it->second]) {
      taken[it->second] = true;
      paired[i] = static_cast<int>(it->second);
    }
  }
  // Invocations still unpaired take the free calls in order. With calls c1, c2, c3 and invocations
  // zz, yy, c2, extra, the first pass gives c2 its call, then zz takes c1, yy takes c3 and extra
  // keeps -1. Hidden invocations take part too, since leaving one out would shift every later
  // pairing.
  size_t next_free = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i].kind != ResponseBodyItem::Kind::Invocation || paired[i] >= 0) continue;
    while (next_free < calls.size() && taken[next_free]) ++next_free;
    if (next_free == calls.size()) break;
    taken[next_free] = true;
    paired[i] = static_cast<int>(next_free);
  }

  std::vector<Message> msgs;
  std::string response_text;
  std::vector<ResponseBodyItem> pending;
  // Joins the text gathered since the last tool into one message. Blank text gives no message and
  // leaves response_text alone. The append has to come before the move, which empties joined.
  auto flush = [&] {
    if (pending.empty()) return;
    std::string joined = JoinTextItems(pending);
    pending.clear();
    if (IsBlank(joined)) return;
    if (!response_text.empty()) response_text += "\n\n";
    response_text += joined;
    msgs.push_back(AgentText(model, std::move(joined)));
  };
  for (size_t i = 0; i < body.size(); ++i) {
    auto& item = body[i];
    switch (item.kind) {
      case ResponseBodyItem::Kind::Text:
        pending.push_back(std::move(item));
        break;
      case ResponseBodyItem::Kind::SynthTool:
        flush();
        msgs.push_back(AgentTool(model, std::move(item.synthTool)));
        break;
      case ResponseBodyItem::Kind::Invocation: {
        // Leaves before the flush, so the texts on both sides of a hidden invocation still join
        // into one message.
        if (item.inv.Presentation == "hidden") break;
        flush();
        ToolInfo t;
        if (paired[i] >= 0) {
          t = BuildToolInfoFromInvocation(*calls[static_cast<size_t>(paired[i])], meta.ToolCallResults, item.inv);
        } else {
          log::Debug("Tool invocation has no metadata match; using invocation resultDetails",
                     {{"toolId", item.inv.ToolID}, {"toolCallId", item.inv.ToolCallID}});
          t = BuildToolInfoFromInvocationOnly(item.inv);
        }
        msgs.push_back(AgentTool(model, std::move(t)));
        break;
      }
    }
  }
  // Text after the last tool has no following item to flush it.
  flush();
  return {std::move(msgs), std::move(response_text)};
}

std::vector<Message> ConvertRequestToMessages(const VSCodeRequestBlock& r) {
  std::vector<Message> out;
  Message user;
  user.Role = "user";
  user.Timestamp = FormatTimestamp(r.Timestamp);
  user.Content.push_back(ContentPart{"text", r.Message.Text});
  out.push_back(std::move(user));

  // A static empty list lets items refer to a vector in both cases without copying the response.
  static const std::vector<Value> kNoItems;
  const std::vector<Value>& items = r.Response ? *r.Response : kNoItems;
  // The model named in the response items wins over the one stored with the request.
  std::string model = ExtractResolvedModel(items);
  if (model.empty()) model = r.ModelID;
  const auto& meta = r.Result.Metadata;
  auto [msgs, response_text] = ConvertResponsesToMessages(items, model, meta);

  std::optional<Message> fallback;
  // Nothing but tools was shown, or nothing at all. The first assistant message of the metadata
  // supplies the text, and the search ends there even if that message is empty.
  if (IsBlank(response_text)) {
    std::string text;
    for (const auto& m : meta.Messages) {
      if (m.Role == "assistant") {
        text = m.Content;
        break;
      }
    }
    // Round text may stand in only when no round has calls; with calls, the rounds' text is a
    // matter for the thinking step below.
    if (text.empty() && !HasToolCalls(meta)) {
      for (const auto& round : meta.ToolCallRounds) {
        if (!round.Response.empty()) {
          text = round.Response;
          break;
        }
      }
    }
    if (!text.empty()) {
      // Set before thinking is extracted, so that the fallback counts as shown text there. It is
      // copied first because the next line moves text away.
      response_text = text;
      fallback = AgentText(model, std::move(text));
    }
  }
  if (HasToolCalls(meta)) {
    std::string thinking = ExtractThinkingFromMetadata(meta, response_text);
    if (!thinking.empty()) out.push_back(AgentText(model, std::move(thinking), "thinking"));
  }
  for (auto& m : msgs) out.push_back(std::move(m));
  if (fallback) out.push_back(std::move(*fallback));
  return out;
}

std::vector<Exchange> ConvertRequestsToExchanges(const std::vector<VSCodeRequestBlock>& requests) {
  std::vector<Exchange> out;
  out.reserve(requests.size());
  for (const auto& r : requests) {
    Exchange e;
    e.ExchangeID = r.RequestID;
    e.StartTime = FormatTimestamp(r.Timestamp);
    e.Messages = ConvertRequestToMessages(r);
    out.push_back(std::move(e));
  }
  return out;
}

// Accepts both separators: `C:\p\new.go` gives `new.go` and a name without any is returned whole.
// A path ending in a separator gives an empty string.
std::string LastPathSegment(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  auto pos = s.find_last_of('/');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

namespace {
// A snapshot is either one object with "entries" or an array of such objects. Entries of any other
// form are skipped; repeats are kept for the caller to remove.
void SnapshotEntries(const Value& snap, std::vector<std::string>& out) {
  auto from = [&](const Value& obj) {
    if (!obj.IsObject()) return;
    const Value* entries = obj.Find("entries");
    if (!entries || !entries->IsArray()) return;
    for (const Value& e : entries->AsArray()) {
      if (!e.IsObject()) continue;
      const Value* r = e.Find("resource");
      if (r && r->IsString()) out.push_back(r->AsString());
    }
  };
  if (snap.IsObject()) {
    from(snap);
  } else if (snap.IsArray()) {
    for (const Value& e : snap.AsArray()) from(e);
  }
}
}  // namespace

std::vector<std::string> ExtractOperationsFromV1State(const VSCodeStateFile& state) {
  std::vector<std::string> resources;
  if (state.RecentSnapshot) SnapshotEntries(*state.RecentSnapshot, resources);
  if (state.PendingSnapshot) SnapshotEntries(*state.PendingSnapshot, resources);
  // The set removes repeats and sorts, so a file named in both snapshots gives one line and the
  // lines come in text order, not in the order recorded.
  std::set<std::string> lines;
  for (const auto& r : resources) {
    if (r.empty()) continue;
    std::string seg = LastPathSegment(r);
    if (seg.empty()) continue;
    lines.insert(fmt::format("Modified `{}`", seg));
  }
  return {lines.begin(), lines.end()};
}

// Gives one line per timeline entry, in order and with repeats, unlike the version 1 lines.
std::vector<std::string> ExtractOperationsFromV2State(const VSCodeStateFile& state) {
  std::vector<std::string> out;
  if (!state.Timeline) return out;
  for (const auto& op : *state.Timeline) {
    std::string file;
    if (op.Uri) file = LastPathSegment(op.Uri->LocalPath());
    if (!op.Uri || op.Uri->LocalPath().empty()) file = "unknown file";
    if (op.Type == "create") {
      out.push_back(fmt::format("Created file: `{}`", file));
    } else if (op.Type == "delete") {
      out.push_back(fmt::format("Deleted file: `{}`", file));
    } else if (op.Type == "textEdit") {
      // A count of 0 is shown as one edit, since the entry itself records that the file was
      // edited.
      size_t n = op.EditCount == 0 ? 1 : op.EditCount;
      out.push_back(fmt::format("Edited `{}` ({} edit{})", file, n, n > 1 ? "s" : ""));
    } else {
      // Other types are shown by their own name, for example "rename: `unknown file`" for an entry
      // without a URI.
      out.push_back(fmt::format("{}: `{}`", op.Type, file));
    }
  }
  return out;
}

std::vector<VSCodeRequestBlock> CreateSyntheticRequestsFromEditingState(const VSCodeStateFile& state,
                                                                        const VSCodeComposer& c) {
  // Version 0 is read as version 1, which selects the snapshot form.
  int64_t version = state.Version == 0 ? 1 : state.Version;
  log::Debug("Processing editing state", {{"version", static_cast<long long>(version)}, {"sessionId", c.SessionID}});
  std::vector<std::string> lines;
  if (version < 2) {
    lines = ExtractOperationsFromV1State(state);
    log::Debug("Extracted operations from v1 state", {{"count", lines.size()}});
  } else {
    lines = ExtractOperationsFromV2State(state);
    log::Debug("Extracted operations from v2 state", {{"count", lines.size()}});
  }
  if (lines.empty()) {
    // Tells a state that recorded nothing, which gives no request, from one where a snapshot or
    // timeline is present but yields no line. The latter still gets a request with a placeholder.
    if (!state.RecentSnapshot && !state.PendingSnapshot && !state.Timeline) return {};
    lines.push_back("File editing session (details not available)");
  }
  VSCodeRequestBlock r;
  r.RequestID = c.SessionID + "-synthetic";
  r.Timestamp = c.CreationDate;
  r.Message.Text = c.CustomTitle.empty() ? "File editing session" : c.CustomTitle;
  // The response stays empty on purpose: with no text in the body, ConvertRequestToMessages falls
  // back to the assistant message added below, and so shows the list of operations.
  r.Response = std::vector<Value>{};
  r.Result.Metadata.Messages.push_back(
      {"assistant", fmt::format("Performed {} file operation{}:\n\n{}", lines.size(), lines.size() > 1 ? "s" : "",
                               kit::JoinTexts(lines, "\n"))});
  return {std::move(r)};
}

spi::AgentChatSession ConvertToSessionData(const Variant& variant, const std::string& workspace_root,
                                           const std::optional<VSCodeStateFile>& state, const VSCodeComposer& c,
                                           bool with_raw) {
  auto sd = std::make_shared<spi::schema::SessionData>();
  sd->Provider = {variant.ID, variant.AppName + " Copilot IDE", "1.0"};
  sd->SessionID = c.SessionID;
  sd->CreatedAt = FormatTimestamp(c.CreationDate);
  sd->UpdatedAt = FormatTimestamp(c.LastMessageDate);
  sd->Slug = GenerateSlug(c);
  sd->WorkspaceRoot = workspace_root;
  // The count guards the dereference of Requests. The editing state is consulted only when there
  // are no requests, so edits never add an exchange to a real conversation.
  if (c.RequestCount() > 0) {
    sd->Exchanges = ConvertRequestsToExchanges(*c.Requests);
  } else {
    std::vector<VSCodeRequestBlock> synthetic;
    if (state) synthetic = CreateSyntheticRequestsFromEditingState(*state, c);
    sd->Exchanges = ConvertRequestsToExchanges(synthetic);
  }
  spi::AgentChatSession s;
  s.SessionID = c.SessionID;
  s.CreatedAt = sd->CreatedAt;
  s.Slug = sd->Slug;
  // Encodes the record as passed in, so a synthetic request never appears in the raw data.
  if (with_raw) s.RawData = EncodeComposer(c);
  // Moved last, because the timestamp and slug above are read through sd.
  s.SessionData = std::move(sd);
  return s;
}

}  // namespace vellumark::providers::copilotide
