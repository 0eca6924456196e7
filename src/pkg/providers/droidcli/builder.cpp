/*
 * Turns a parsed session's flat block list into exchanges of messages and wraps the result for
 * delivery. ConvertToAgentSession calls GenerateAgentSession, which has BuildExchanges walk the
 * blocks once, in order; user text is handled there, and the other blocks go through BuildMessage,
 * which may yield no message. Numbering, filling in missing times and attaching usage then edit
 * the exchanges in place, so they come before the exchanges are moved into the session data. The
 * raw data plays no part in the conversion and is only passed on or dumped.
 */
#include "pkg/providers/droidcli/builder.h"

#include <fmt/core.h>

#include <algorithm>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/droidcli/patterns.h"
#include "pkg/providers/droidcli/renderers.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/exchanges.h"
#include "pkg/kit/pathhints.h"

namespace vellumark::providers::droidcli {

using encoding::Type;
using encoding::Value;
using spi::schema::Exchange;
using spi::schema::Message;

namespace {

std::string WithoutColons(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  return s;
}

// Normalises before looking for duplicates, so two spellings that normalise to the same path give
// one hint. Hints keep the order in which they were first found.
void AddPathHint(std::vector<std::string>& hints, std::string_view hint, std::string_view root) {
  std::string h = core::TrimSpace(hint);
  if (h.empty()) return;
  h = kit::NormalizePath(h, root);
  if (std::find(hints.begin(), hints.end(), h) == hints.end()) hints.push_back(std::move(h));
}

// Takes the path-like keys first and the shell command second. With root "/w", the input
// {"command":"echo hi > out.txt","cwd":"/w/sub"} gives "sub" from cwd and then "sub/out.txt" from
// the redirection, because the command is read relative to cwd. Input that is not an object gives
// no hints.
std::vector<std::string> ExtractPathHints(const Value& input, const std::string& root) {
  std::vector<std::string> hints;
  if (!input.IsObject()) return hints;
  for (const char* key : {"path", "file_path", "filePath", "dir", "directory", "workdir", "cwd", "target"}) {
    const Value* v = input.Find(key);
    if (!v) continue;
    if (v->type() == Type::String) {
      AddPathHint(hints, v->AsString(), root);
    } else if (v->type() == Type::Array) {
      for (const Value& e : v->AsArray()) {
        if (e.type() == Type::String) AddPathHint(hints, e.AsString(), root);
      }
    }
  }
  // A missing key and a value of another type both read as empty, which lets the fallbacks below
  // chain.
  auto text_of = [&](const char* key) -> std::string {
    const Value* v = input.Find(key);
    return v && v->type() == Type::String ? v->AsString() : std::string();
  };
  std::string command = text_of("command");
  if (command.empty()) command = text_of("cmd");
  if (!command.empty()) {
    std::string wd = text_of("workdir");
    if (wd.empty()) wd = text_of("cwd");
    if (wd.empty()) wd = root;
    for (const std::string& h : kit::ExtractShellPathHints(command, wd, root)) AddPathHint(hints, h, root);
  }
  return hints;
}

spi::schema::ToolInfo ConvertToolCallToInfo(const ToolCall& call) {
  spi::schema::ToolInfo info;
  info.Name = core::TrimSpace(call.Name);
  if (info.Name.empty()) info.Name = "tool";
  info.Type = ToolType(info.Name);
  info.UseID = core::TrimSpace(call.ID);
  // A call without an ID gets one from its time: "2025-01-02T03:04:05Z" becomes
  // "tool-2025-01-02T030405Z".
  if (info.UseID.empty()) info.UseID = "tool-" + WithoutColons(call.InvokedAt);
  info.Input = DecodeInput(call.Input);
  if (call.Result) {
    std::string content = core::TrimSpace(call.Result->Content);
    // An error is kept even with empty content, since isError is then the only sign of it. An
    // empty success leaves Output unset.
    if (!content.empty() || call.Result->IsError) {
      Value out = Value::NewObject();
      out.Set("content", content);
      out.Set("isError", call.Result->IsError);
      info.Output = std::move(out);
    }
  }
  if (!call.RiskLevel.empty()) {
    std::string summary = "Risk level: " + call.RiskLevel;
    std::string reason = core::TrimSpace(call.RiskReason);
    if (!reason.empty()) summary = fmt::format("{} — {}", summary, reason);
    info.Summary = std::move(summary);
  }
  return info;
}

std::optional<Message> BuildMessage(const Block& b, const std::string& root) {
  Message m;
  m.Role = "agent";
  m.ID = core::TrimSpace(b.MessageID);
  m.Timestamp = core::TrimSpace(b.Timestamp);
  switch (b.Kind) {
    case BlockKind::Text: {
      std::string text = core::TrimSpace(b.Text);
      if (text.empty()) return std::nullopt;
      m.Model = core::TrimSpace(b.Model);
      m.Content.push_back({b.IsReasoning ? "thinking" : "text", std::move(text)});
      return m;
    }
    case BlockKind::Tool: {
      if (!b.Tool) return std::nullopt;
      m.Model = core::TrimSpace(b.Model);
      spi::schema::ToolInfo info = ConvertToolCallToInfo(*b.Tool);
      std::string md = FormatToolCall(b.Tool.get());
      if (!md.empty()) info.FormattedMarkdown = std::move(md);
      // Reads info.Input, so it must run before info is moved into the message.
      m.PathHints = ExtractPathHints(info.Input, root);
      m.Tool = std::move(info);
      return m;
    }
    case BlockKind::Todo: {
      if (!b.Todo || b.Todo->empty()) return std::nullopt;
      spi::schema::ToolInfo info;
      info.Name = "todo_state";
      info.Type = "task";
      info.UseID = "todo_" + WithoutColons(b.Timestamp);
      Value items = Value::NewArray();
      for (const TodoItem& t : *b.Todo) {
        Value item = Value::NewObject();
        item.Set("description", core::TrimSpace(t.Description));
        item.Set("status", core::TrimSpace(t.Status));
        items.Push(std::move(item));
      }
      Value input = Value::NewObject();
      input.Set("items", std::move(items));
      info.Input = std::move(input);
      std::string md = FormatTodoUpdate(&*b.Todo);
      if (!md.empty()) info.FormattedMarkdown = std::move(md);
      m.Tool = std::move(info);
      return m;
    }
    case BlockKind::Summary: {
      if (!b.Summary) return std::nullopt;
      std::string body = core::TrimSpace(b.Summary->Body);
      if (body.empty()) return std::nullopt;
      std::string title = core::TrimSpace(b.Summary->Title);
      m.Content.push_back({"thinking", fmt::format("**{}**\n\n{}", title.empty() ? "Summary" : title, body)});
      return m;
    }
  }
  return std::nullopt;
}

// last_ts is the last non-blank timestamp in block order, not the greatest one, and blocks that
// yield no message count too.
struct Grouping {
  std::vector<Exchange> exchanges;
  std::string last_ts;
};

// While user_run is true, a prompt joins the current exchange; otherwise it starts a new one. The
// blocks user, user, agent, user therefore give two exchanges, with the first three blocks in the
// first.
Grouping BuildExchanges(const std::vector<Block>& blocks, const std::string& root) {
  Grouping g;
  kit::ExchangeAssembler exchanges;
  bool user_run = false;
  auto append = [&](Exchange& ex, Message m, const std::string& ts) {
    ex.Messages->push_back(std::move(m));
    // A message without a time leaves the end at the last known one.
    if (!ts.empty()) ex.EndTime = ts;
  };
  for (const Block& b : blocks) {
    const std::string ts = core::TrimSpace(b.Timestamp);
    if (!ts.empty()) g.last_ts = ts;
    const bool user = b.Kind == BlockKind::Text && core::ASCIILower(core::TrimSpace(b.Role)) == "user";
    if (user) {
      std::string cleaned = CleanUserText(b.Text);
      // Skipped without touching user_run, so the prompts on either side of an emptied one still
      // share an exchange.
      if (cleaned.empty()) continue;
      Exchange& ex = user_run ? *exchanges.Current() : exchanges.Start(ts);
      Message m;
      m.Role = "user";
      m.ID = core::TrimSpace(b.MessageID);
      m.Timestamp = ts;
      m.Content.push_back({"text", std::move(cleaned)});
      append(ex, std::move(m), ts);
      user_run = true;
      continue;
    }
    Exchange& ex = exchanges.Open(ts);
    if (auto m = BuildMessage(b, root)) append(ex, std::move(*m), ts);
    // Cleared even when the block gave no message: a blank agent text between two prompts still
    // splits them.
    user_run = false;
  }
  g.exchanges = exchanges.Finish();
  return g;
}

}  // namespace

core::Result<spi::schema::SessionData> GenerateAgentSession(const Session* session, const std::string& workspace_root) {
  if (!session) return core::Error::New("session is nil");
  std::string root = core::TrimSpace(session->WorkspaceRoot);
  if (root.empty()) root = core::TrimSpace(workspace_root);
  Grouping g = BuildExchanges(session->Blocks, root);
  if (g.exchanges.empty()) return core::Error::New("session contains no conversational exchanges");
  kit::NumberExchanges(g.exchanges, session->ID);
  for (Exchange& ex : g.exchanges) {
    // An exchange opened by a block without a timestamp borrows its first message's, which may be
    // empty as well. front() and back() rely on each exchange holding at least one message.
    if (ex.StartTime.empty()) ex.StartTime = ex.Messages->front().Timestamp;
    if (ex.EndTime.empty()) ex.EndTime = ex.Messages->back().Timestamp;
  }
  // These are totals for the session, so they go on one message, the very last; repeated on
  // several, they would be counted more than once in a sum.
  if (session->Usage) {
    spi::schema::Usage u;
    u.InputTokens = session->Usage->InputTokens;
    u.OutputTokens = session->Usage->OutputTokens;
    u.CacheCreationInputTokens = session->Usage->CacheCreationTokens;
    u.CacheReadInputTokens = session->Usage->CacheReadTokens;
    u.ThinkingTokens = session->Usage->ThinkingTokens;
    g.exchanges.back().Messages->back().Usage = u;
  }
  spi::schema::SessionData data;
  data.Provider = {kSessionProviderID, kSessionProviderName, "unknown"};
  data.SessionID = session->ID;
  data.CreatedAt = core::TrimSpace(session->CreatedAt);
  // The first exchange's start stands in for a missing creation time, and after that the last
  // timestamp seen in any block.
  if (data.CreatedAt.empty()) data.CreatedAt = g.exchanges.front().StartTime;
  if (data.CreatedAt.empty()) data.CreatedAt = g.last_ts;
  data.UpdatedAt = g.last_ts.empty() ? data.CreatedAt : g.last_ts;
  data.Slug = session->Slug;
  data.WorkspaceRoot = root;
  data.Exchanges = std::move(g.exchanges);
  return data;
}

std::optional<spi::AgentChatSession> ConvertToAgentSession(Session* session, const std::string& workspace_root,
                                                           bool debug_raw) {
  if (!session || session->Blocks.empty()) return std::nullopt;
  auto data = GenerateAgentSession(session, workspace_root);
  if (!data) {
    log::Debug("droidcli: skipping session due to conversion error",
               {{"sessionId", session->ID}, {"error", data.error()}});
    return std::nullopt;
  }
  spi::AgentChatSession out;
  out.SessionID = session->ID;
  // Copied here because data is moved from a few lines further down.
  out.CreatedAt = core::TrimSpace(data->CreatedAt);
  out.Slug = session->Slug;
  // From here on the raw data belongs to out, which is why the dump below reads it there and not
  // from the session.
  out.RawData = std::move(session->RawData);
  out.SessionData = std::make_shared<const spi::schema::SessionData>(std::move(*data));
  // A failed dump is only logged; the session is still returned.
  if (debug_raw) {
    auto dir = kit::GetDebugDir(session->ID);
    core::Error err = dir ? kit::WriteDebugJSONL(*dir, out.RawData) : dir.error();
    if (err) {
      log::Warn("droidcli: debug raw failed",
                {{"sessionId", session->ID}, {"path", dir ? *dir : std::string()}, {"error", err}});
    }
  }
  return out;
}

}  // namespace vellumark::providers::droidcli
