/*
 * Turns decoded OpenCode records into exchanges and messages, and the same rows into JSON lines.
 * Records go through ExchangeBuilder in the order they are given: user prompts and shell commands
 * open an exchange, while assistant and compaction messages join the open one. ConvertSnapshot
 * works from a snapshot held in memory; ReadSession feeds the same builder while rows are read.
 * Both end in FinishSessionData, which flushes the last exchange and picks the label, and both
 * return no session when that label is empty.
 */
#include "pkg/providers/opencode/builder.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <unistd.h>

#include <fmt/core.h>

#include "pkg/core/memory.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/opencode/jsondecode.h"
#include "pkg/providers/opencode/renderers.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/fastjson.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::opencode {

namespace {

using encoding::Value;
namespace schema = spi::schema;

// The trimmed text wins; without it the label is made of file names and agents, so blank text with
// file a.png and agent explore gives "a.png @explore". Files without a usable name still give
// "attachment", because an empty label would make the session count as one without a prompt.
std::string LabelOf(const NativeMessage& m) {
  std::string text = core::TrimSpace(m.Text);
  if (!text.empty()) return text;
  std::string words;
  auto add = [&](const std::string& w) {
    if (!words.empty()) words += ' ';
    words += w;
  };
  for (const Attachment& f : m.Files) {
    std::string n = core::TrimSpace(f.Name);
    if (!n.empty()) add(n);
  }
  for (const std::string& a : m.Agents) {
    std::string n = core::TrimSpace(a);
    if (!n.empty()) add("@" + n);
  }
  if (words.empty() && !m.Files.empty()) return "attachment";
  return words;
}

// One list line per file, then one per agent that is not blank. An unnamed file keeps its line as
// "(unnamed)", so a record with files never yields an empty string and AddUser does not drop it.
std::string FormatAttachments(const NativeMessage& m) {
  std::string out;
  auto line = [&](const std::string& l) {
    if (!out.empty()) out += '\n';
    out += l;
  };
  for (const Attachment& f : m.Files) {
    std::string n = core::TrimSpace(f.Name);
    std::string l = "- Attached file: " + kit::InlineCode(n.empty() ? "(unnamed)" : n);
    if (!f.Mime.empty()) l += " (" + f.Mime + ")";
    line(l);
  }
  for (const std::string& a : m.Agents) {
    if (Blank(a)) continue;
    line("- Mentioned agent: " + kit::InlineCode("@" + a));
  }
  return out;
}

// The number's own text is used, so -1 stays "-1" and 0 gives "0", which is not empty and is
// therefore still reported. Other kinds of value give "", meaning no exit code line.
std::string ExitCodeText(const Value& exit) {
  if (exit.IsNumber()) return exit.NumberText();
  if (exit.IsString()) return exit.AsString();
  return {};
}

// The order is fixed: output, truncation note, exit code, then how the command ended. The result
// is empty when none of them applies, and AddShell then leaves out the second content part.
std::string FormatUserShellResult(const NativeMessage& m) {
  // The parts joined by blank lines, written in place: the output is
  // copied once past its sanitising.
  std::string joined;
  auto add = [&](std::string_view part) {
    if (!joined.empty()) joined += "\n\n";
    joined += part;
  };
  if (m.HasOutput) {
    // Trailing newlines go before the fence is written, so "ok\n\n" is fenced as "ok" and output
    // made only of newlines gets no block.
    std::string out = core::TrimRightBytes(kit::SanitizeShellOutput(m.OutputText), "\n");
    if (!out.empty()) {
      joined.reserve(out.size() + 96);
      joined += "Output:\n\n";
      // Text within the cap in bytes is within it in code points.
      if (out.size() <= static_cast<size_t>(kOutputCap)) {
        kit::AppendCodeFence(joined, "text", out);
      } else {
        kit::AppendCodeFence(joined, "text", kit::CapRunes(out, kOutputCap));
      }
    }
    // This reports a cut OpenCode made itself and is independent of the cap above, so both marks
    // can appear, and this one appears even when no output text is left.
    if (m.OutputTruncated) add("[Output truncated by OpenCode]");
  }
  std::string exit = ExitCodeText(m.Exit);
  if (!exit.empty()) add("Exit code: " + exit);
  if (m.Status == "killed") add("Killed.");
  else if (m.Status == "running") add("Still running.");
  else if (m.Status == "timeout") add("Timed out.");
  return joined;
}

// Counts lose their fraction toward zero, so 10.7 input tokens become 10. The check for an
// all-zero usage runs after that, so a record whose counts are all below one also yields none
// instead of an empty usage.
std::optional<schema::Usage> MapUsage(const TokenUsage& t) {
  schema::Usage u;
  u.InputTokens = static_cast<int64_t>(t.Input);
  u.OutputTokens = static_cast<int64_t>(t.Output);
  u.ReasoningOutputTokens = static_cast<int64_t>(t.Reasoning);
  u.CacheReadInputTokens = static_cast<int64_t>(t.CacheRead);
  u.CacheCreationInputTokens = static_cast<int64_t>(t.CacheWrite);
  if (u == schema::Usage{}) return std::nullopt;
  return u;
}

std::string DescribeFileContent(const ToolContent& c) {
  std::string d = c.Name.empty() ? c.URI : c.Name;
  if (!c.Mime.empty()) d += " (" + c.Mime + ")";
  return d;
}

// Moves the input, texts and metadata out of the state instead of copying them, so the part must
// not be read for them afterwards. Without a state both values are default ones; with a state the
// output has at least its status.
std::pair<Value, Value> ToolInputOutput(std::optional<ToolState>& state) {
  if (!state) return {Value(), Value()};
  Value input;
  if (state->Input.IsObject()) {
    input = std::move(state->Input);
  } else if (state->Input.IsString() && !state->Input.AsString().empty()) {
    // Input that came as a string is wrapped under a key, so that readers of the tool input still
    // find an object. An empty string leaves the input unset.
    input = Value::NewObject();
    input.Set("partialInput", state->Input.AsString());
  }
  Value output = Value::NewObject();
  // Five is the most keys set below: status, texts, files, error and metadata.
  output.AsObject().reserve(5);
  output.Set("status", state->Status);
  Value texts = Value::NewArray(), files = Value::NewArray();
  for (ToolContent& c : state->Content) {
    if (c.Type == "text") texts.Push(std::move(c.Text));
    else if (c.Type == "file") files.Push(DescribeFileContent(c));
  }
  if (!texts.Empty()) output.Set("texts", std::move(texts));
  if (!files.Empty()) output.Set("files", std::move(files));
  if (state->Error.Present && !Blank(state->Error.Message)) output.Set("error", state->Error.Message);
  if (state->Metadata.IsObject() && !state->Metadata.Empty()) output.Set("metadata", std::move(state->Metadata));
  return {std::move(input), std::move(output)};
}

// Gathers records into exchanges. current_ is the open exchange and pending_ its messages, which
// reach it only in Flush; so Flush has to run before TakeExchanges, or the last exchange is lost.
// One builder serves one session, and records must be added in seq order, since messages are never
// sorted here.
class ExchangeBuilder {
 public:
  ExchangeBuilder(std::string session_id, std::string root) : session_id_(std::move(session_id)), root_(std::move(root)) {}

  void Add(const MessageRecord& r) {
    NativeMessage m;
    Add(r, m, DecodeRecord(r, m));
  }

  // A record decoded by the caller; err is its decoding failure.
  void Add(const MessageRecord& r, NativeMessage& m, const core::Error& err) {
    // A record that does not decode costs only itself: it is logged and the following ones are
    // still added to the open exchange.
    if (err) {
      log::Warn("Skipping corrupted OpenCode message record",
                {{"sessionId", session_id_}, {"messageId", r.ID}, {"seq", static_cast<int64_t>(r.Seq)}, {"error", err}});
      return;
    }
    // The document's own creation time is preferred; the row's time stands in when the document
    // has none.
    const std::string time = FormatMillis(m.Time.Created != 0 ? m.Time.Created : r.TimeCreated);
    const std::string& t = r.Type;
    if (t == "user") return AddUser(r.ID, time, m);
    if (t == "shell") return AddShell(r.ID, time, m);
    if (t == "assistant") return AddAssistant(r.ID, time, m);
    if (t == "compaction") return AddCompaction(r.ID, time, m);
    // These types add no message and leave the open exchange as it is; they differ only in the
    // debug line.
    const char* what = (t == "idle" || t == "agent-switched" || t == "model-switched" || t == "location-switched")
                           ? "Skipping OpenCode lifecycle record"
                       : (t == "skill" || t == "system" || t == "synthetic") ? "Skipping OpenCode scaffolding record"
                                                                             : "Skipping unknown OpenCode record type";
    log::Debug(what, {{"sessionId", session_id_}, {"type", t}, {"seq", static_cast<int64_t>(r.Seq)}});
  }

  // Closes the open exchange, if there is one with messages. With nothing open it has no effect,
  // so Start can call it before the first exchange and FinishSessionData once more at the end.
  void Flush() {
    if (current_ && !pending_.empty()) {
      // One exact allocation per exchange; messages gather in a reused
      // buffer until then, so that none is moved more than once.
      current_->Messages.emplace();
      current_->Messages->reserve(pending_.size());
      for (schema::Message& m : pending_) current_->Messages->push_back(std::move(m));
      exchanges_.push_back(std::move(*current_));
    }
    // The messages left here are moved-from, so they must be dropped before the next exchange
    // starts gathering.
    pending_.clear();
    current_.reset();
  }

  // Moves the exchanges out, so it is meant to be called once, after the last Flush.
  std::vector<schema::Exchange> TakeExchanges() { return std::move(exchanges_); }
  const std::string& FirstPrompt() const { return first_prompt_; }
  const std::string& FirstShell() const { return first_shell_; }

 private:
  void Start(const std::string& id, const std::string& time) {
    Flush();
    current_.emplace();
    current_->ExchangeID = id;
    current_->StartTime = time;
  }

  // A message that arrives before any prompt opens an exchange itself, under the record's ID and
  // not the message's: part "r0:0" opens exchange "r0". The end time follows the last message that
  // has a timestamp, and messages without one leave it unchanged.
  void Append(const std::string& id, schema::Message&& msg) {
    if (!current_) {
      current_.emplace();
      current_->ExchangeID = id;
      current_->StartTime = msg.Timestamp;
    }
    if (!msg.Timestamp.empty()) current_->EndTime = msg.Timestamp;
    pending_.push_back(std::move(msg));
  }

  void AddUser(const std::string& id, const std::string& time, const NativeMessage& m) {
    schema::Message msg;
    if (!Blank(m.Text)) msg.Content.push_back({"text", m.Text});
    std::string att = FormatAttachments(m);
    if (!att.empty()) msg.Content.push_back({"text", att});
    // Returning before Start matters: an empty user record must not close the running exchange, or
    // the replies after it would be cut off from their prompt.
    if (msg.Content.empty()) {
      log::Debug("Skipping empty OpenCode user record", {{"sessionId", session_id_}, {"messageId", id}});
      return;
    }
    // Only the first user record with content sets the label. LabelOf cannot be empty here,
    // because whatever produced content above also gives it text, a name or "attachment".
    if (first_prompt_.empty()) first_prompt_ = LabelOf(m);
    msg.ID = id;
    msg.Timestamp = time;
    msg.Role = "user";
    Start(id, time);
    Append(id, std::move(msg));
  }

  // A command the user ran counts as a user turn and opens an exchange like a prompt does. The
  // label takes the trimmed command while the message keeps it as it was written. A blank command
  // is dropped before it can touch the open exchange.
  void AddShell(const std::string& id, const std::string& time, const NativeMessage& m) {
    if (Blank(m.Command)) return;
    if (first_shell_.empty()) first_shell_ = core::TrimSpace(m.Command);
    schema::Message msg;
    msg.ID = id;
    msg.Timestamp = time;
    msg.Role = "user";
    msg.Content.push_back({"text", Concat("User ran a shell command:\n\n", kit::CodeFence("bash", m.Command))});
    std::string result = FormatUserShellResult(m);
    if (!result.empty()) msg.Content.push_back({"text", std::move(result)});
    Start(id, time);
    Append(id, std::move(msg));
  }

  // Makes one message per usable part, in part order, then one for the record's error. It never
  // calls Start, so the messages join the exchange of the prompt before them. Text and tool state
  // are moved out of m, which is spent afterwards.
  void AddAssistant(const std::string& id, const std::string& time, NativeMessage& m) {
    std::string ts = time;
    // Messages go straight to the exchange; the last one gets the usage.
    size_t added = 0;
    // Captures ts by reference, so each message gets the time reached when it is made, not the
    // record's start time.
    auto agent = [&](std::string mid) {
      schema::Message msg;
      msg.ID = std::move(mid);
      msg.Timestamp = ts;
      msg.Role = "agent";
      msg.Model = m.Model.ID;
      return msg;
    };
    for (size_t i = 0; i < m.Content.size(); ++i) {
      ContentPart& p = m.Content[i];
      if (p.Time && p.Time->Created > 0) {
        std::string pt = FormatMillis(p.Time->Created);
        // Timestamps of this fixed form sort as text in time order for four-digit years. Taking
        // only later ones keeps time from running backwards within a record: a part with an
        // earlier time, or with none, inherits the time reached so far.
        if (pt > ts) ts = pt;
      }
      // The index is the part's place in the record and counts skipped parts too, so a blank
      // second part leaves IDs ending in :0 and :2. An ID therefore does not depend on which other
      // parts were usable.
      const std::string mid = id + ":" + std::to_string(i);
      if (p.Type == "text" || p.Type == "reasoning") {
        if (Blank(p.Text)) continue;
        schema::Message msg = agent(mid);
        msg.Content.push_back({p.Type == "text" ? "text" : "thinking", std::move(p.Text)});
        Append(id, std::move(msg));
        ++added;
      } else if (p.Type == "tool") {
        schema::Message msg = agent(mid);
        AddTool(msg, p);
        Append(id, std::move(msg));
        ++added;
      } else {
        log::Debug("Skipping unknown OpenCode assistant part",
                   {{"sessionId", session_id_}, {"messageId", id}, {"partType", p.Type}});
      }
    }
    if (m.Error.Present && !Blank(m.Error.Message)) {
      schema::Message msg = agent(id + ":error");
      msg.Content.push_back({"text", "[error] " + m.Error.Message});
      Append(id, std::move(msg));
      ++added;
    }
    // The count covers this record alone. Without the check, a record that added nothing would put
    // its usage on an earlier record's message, or call back() on an empty pending_.
    if (added > 0 && m.Tokens.Present) pending_.back().Usage = MapUsage(m.Tokens);
  }

  // The call and its Markdown, built in the message itself.
  void AddTool(schema::Message& msg, ContentPart& p) {
    // The steps depend on each other: input and output are moved into the tool first, because the
    // Markdown is made from the finished tool and the path hints read tool.Input, not the emptied
    // local.
    auto [input, output] = ToolInputOutput(p.State);
    schema::ToolInfo& tool = msg.Tool.emplace();
    tool.Name = p.Name;
    tool.Type = ToolType(p.Name);
    tool.UseID = p.ID;
    tool.Input = std::move(input);
    tool.Output = std::move(output);
    tool.FormattedMarkdown = FormatToolAsMarkdown(&tool);
    msg.PathHints = ToolPathHints(p.Name, tool.Input, root_);
  }

  // Only a completed compaction with a summary, or a failed one with an error message, becomes a
  // message; other states return before their token usage is counted. It joins the open exchange
  // instead of starting one.
  void AddCompaction(const std::string& id, const std::string& time, const NativeMessage& m) {
    std::string text;
    if (m.Status == "failed" && m.Error.Present && !Blank(m.Error.Message)) {
      text = "[error] Conversation compaction failed: " + m.Error.Message;
    } else if (m.Status == "completed" && !Blank(m.Summary)) {
      text = fmt::format("Conversation compacted ({}). Summary:\n\n{}", m.Reason, m.Summary);
    } else {
      return;
    }
    schema::Message msg;
    msg.ID = id;
    msg.Timestamp = time;
    msg.Role = "agent";
    msg.Model = m.Model.ID;
    msg.Content.push_back({"text", std::move(text)});
    if (m.Tokens.Present) msg.Usage = MapUsage(m.Tokens);
    Append(id, std::move(msg));
  }

  std::string session_id_, root_;
  std::vector<schema::Exchange> exchanges_;
  std::optional<schema::Exchange> current_;
  // Messages of current_, in order; cleared whenever current_ is reset.
  std::vector<schema::Message> pending_;
  std::string first_prompt_, first_shell_;
};

// Tries the session's own directory, then the caller's fallback, then the process's working
// directory. "." is the last resort when getcwd fails, for instance on a path longer than the
// buffer, so the root is never empty.
std::string ResolveWorkspaceRoot(const SessionRecord& s, const std::string& fallback) {
  if (!Blank(s.Directory)) return s.Directory;
  if (!Blank(fallback)) return fallback;
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) return buf;
  return ".";
}

void AppendRow(encoding::Writer& w, const Row& row, const MessageRecord* m) {
  w.BeginObject();
  for (size_t i = 0; i < row.size(); ++i) {
    w.Key(row[i].Name);
    // The data column is written from the record, not from the row's value. DataColumn is negative
    // when the row has no such column, hence the signed comparison, which then matches no index.
    if (m && static_cast<int>(i) == m->DataColumn) {
      if (m->DataIsJSON) {
        // JSON data is embedded as a nested value, taken from Data itself when no compact form was
        // stored. Data that is not JSON goes out as a quoted string, so the line stays valid JSON
        // and a corrupted record is still kept.
        w.Raw(m->DataCompact.empty() ? m->Data : m->DataCompact);
      } else {
        w.String(m->Data);
      }
      continue;
    }
    w.Val(row[i].Value);
  }
  w.EndObject();
}

void AppendRawRecord(std::string& out, const char* table, const Row& row, const MessageRecord* m) {
  encoding::EncodeOptions opts;
  opts.escape_html = false;
  encoding::Writer w(out, opts);
  w.BeginObject();
  w.Key("table").String(table);
  w.Key("row");
  AppendRow(w, row, m);
  w.EndObject();
  // Each record ends in a newline, the last one too; the line splitting in ConvertSnapshot counts
  // on finding it.
  out += '\n';
}

}  // namespace

std::string FormatMillis(int64_t ms) {
  return encoding::FormatEpoch(std::chrono::milliseconds(ms), {.millis = true, .full_range = true});
}

// Shares LabelOf with AddUser, so a label made from the document alone follows the same rules as a
// session's.
core::Result<std::string> UserPromptLabel(std::string_view data) {
  NativeMessage m;
  if (auto err = DecodeNative(data, m)) return err;
  return LabelOf(m);
}

namespace {

// A very large session's raw buffer is not kept for the thread's life.
constexpr size_t kKeepRawCapacity = 64u << 20;

// The session model once every record went through the builder.
std::pair<schema::SessionData, std::string> FinishSessionData(const SessionRecord& s, const std::string& root,
                                                              ExchangeBuilder& b) {
  // Must come before TakeExchanges below, since the last exchange is still open when the records
  // run out.
  b.Flush();
  // A prompt wins even when a shell command came earlier; the command is used only in sessions
  // without a prompt.
  std::string label = b.FirstPrompt().empty() ? b.FirstShell() : b.FirstPrompt();
  std::string slug = label.empty() ? std::string() : kit::GenerateFilenameFromUserMessage(label);
  // Covers a label from which no file name could be made as well as a missing label.
  if (slug.empty()) slug = "opencode-session";

  schema::SessionData d;
  d.Provider.ID = kProviderID;
  d.Provider.Name = kProviderName;
  d.Provider.Version = core::TrimSpace(s.Version);
  if (d.Provider.Version.empty()) d.Provider.Version = "unknown";
  d.SessionID = s.ID;
  d.CreatedAt = FormatMillis(s.TimeCreated);
  d.UpdatedAt = FormatMillis(s.TimeUpdated);
  d.Slug = std::move(slug);
  d.WorkspaceRoot = root;
  d.Exchanges = b.TakeExchanges();
  return {std::move(d), std::move(label)};
}

spi::AgentChatSession AssembleSession(const std::string& session_id, schema::SessionData data, std::string raw) {
  spi::AgentChatSession out;
  out.SessionID = session_id;
  // These copies are taken before data is moved into the shared session model below.
  out.CreatedAt = data.CreatedAt;
  out.Slug = data.Slug;
  out.RawData = std::move(raw);
  out.SessionData = std::make_shared<const schema::SessionData>(std::move(data));
  return out;
}

}  // namespace

std::pair<schema::SessionData, std::string> BuildSessionData(const SessionSnapshot& snap,
                                                             const std::string& fallback_root) {
  const SessionRecord& s = snap.Session;
  const std::string root = ResolveWorkspaceRoot(s, fallback_root);
  ExchangeBuilder b(s.ID, root);
  for (const MessageRecord& r : snap.Messages) b.Add(r);
  return FinishSessionData(s, root, b);
}

std::string BuildRawData(const SessionSnapshot& snap) {
  size_t reserve = 256;
  // Only an estimate to avoid regrowth: the data of each message plus room for its other columns.
  // A longer row still fits, as the string can grow.
  for (const MessageRecord& m : snap.Messages) reserve += m.Data.size() + 192;
  std::string out;
  out.reserve(reserve);
  AppendRawRecord(out, "session_v2", snap.Session.Columns, nullptr);
  for (const MessageRecord& m : snap.Messages) AppendRawRecord(out, "session_message", m.Columns, &m);
  return out;
}

std::optional<spi::AgentChatSession> ConvertSnapshot(const SessionSnapshot* snap, const std::string& fallback_root,
                                                     bool debug_raw, bool raw_data) {
  if (!snap) return std::nullopt;
  auto [data, label] = BuildSessionData(*snap, fallback_root);
  // Checked before the raw data is built, so that a session that will be dropped does not cost
  // that work.
  if (label.empty()) {
    log::Debug("convertSnapshot: Session has no user prompt yet", {{"sessionId", snap->Session.ID}});
    return std::nullopt;
  }
  std::string raw = raw_data || debug_raw ? BuildRawData(*snap) : std::string();
  // Debug files are a side product: a failure here is logged and the session is returned all the
  // same.
  if (debug_raw) {
    auto dir = kit::GetDebugDir(snap->Session.ID);
    core::Error err = dir ? core::Error() : dir.error();
    if (dir) {
      std::vector<std::string_view> lines;
      for (size_t pos = 0; pos < raw.size();) {
        size_t nl = raw.find('\n', pos);
        // The views leave out the newline and point into raw, so raw may be moved only after they
        // are written. For "a\nb\n" the loop yields "a" and "b", then stops with pos at 4, the
        // size.
        lines.push_back(std::string_view(raw).substr(pos, nl - pos));
        pos = nl + 1;
      }
      err = kit::WriteDebugRecords(*dir, lines);
    }
    if (err) {
      log::Warn("convertSnapshot: Failed to write debug files",
                {{"sessionId", snap->Session.ID}, {"path", dir ? *dir : std::string()}, {"error", err}});
    }
  }
  return AssembleSession(snap->Session.ID, std::move(data), std::move(raw));
}

// The first callback takes the session row and creates the builder; the second handles one message
// row at a time, first writing its raw line and then decoding it. The builder needs the session's
// ID and root, so the session row has to come before the messages.
core::Result<std::optional<spi::AgentChatSession>> ReadSession(Database& db, const std::string& session_id,
                                                                const std::string& fallback_root, bool raw_data) {
  std::optional<SessionRecord> session;
  std::string root;
  std::optional<ExchangeBuilder> b;
  // Raw lines gather in a buffer kept by the thread, then are copied once
  // into a string of their exact size: growing the session's own string
  // would copy it again and touch fresh memory at every doubling.
  thread_local std::string scratch;
  std::string& raw = scratch;
  raw.clear();
  NativeMessage m;
  auto found = ReadSessionRows(
      db, session_id,
      [&](const SessionRecord& s) {
        // Copied because FinishSessionData needs the record after the rows have been read.
        session = s;
        root = ResolveWorkspaceRoot(s, fallback_root);
        b.emplace(s.ID, root);
        if (raw_data) AppendRawRecord(raw, "session_v2", s.Columns, nullptr);
      },
      [&](MessageRecord& r, const RawRow& row) {
        // One strict parse serves the raw line and the decoding.
        kit::JSONNode root_el;
        std::string_view compact;
        kit::JSONCheck form = kit::JSONCheck::kUnsure;
        if (r.DataColumn >= 0) {
          form = kit::ParseStrictJSON(r.Data, root_el, raw_data ? &compact : nullptr);
          if (raw_data) {
            // Compact data is copied as it stands and valid data in its compacted form. When the
            // strict parser is unsure, encoding::Compact decides, and what it rejects too is
            // written as a string.
            if (form == kit::JSONCheck::kCompact) {
              row.Append(raw, r.Data, true);
            } else if (form == kit::JSONCheck::kValid) {
              row.Append(raw, compact, true);
            } else if (auto c = encoding::Compact(r.Data)) {
              row.Append(raw, *c, true);
            } else {
              row.Append(raw, r.Data, false);
            }
          }
        } else if (raw_data) {
          row.Append(raw, {}, false);
        }
        // Reset for every row, because m is shared by all of them and would otherwise carry fields
        // over from the previous record.
        m = NativeMessage();
        // The parsed tree is tried first; if it was unsure or cannot be decoded that way,
        // DecodeNative reads the text again, and its error is the one reported.
        const bool fast_read = form != kit::JSONCheck::kUnsure && DecodeParsed(root_el, r.Data, m);
        // Comes after the last use of root_el and compact; neither may be touched past this point.
        kit::ReleaseJSONBuffers();
        b->Add(r, m, fast_read ? core::Error() : DecodeNative(r.Data, m));
      });
  std::string exact;
  if (found && *found == RowsRead::kRead && raw_data) {
    exact.reserve(raw.size());
    // The session's raw data is kept (every session of a listing at once):
    // its pages are fresh, and taking them in one call costs far less
    // than faulting them in one by one during the copy.
    if (raw.size() >= core::kMapAtOnceBytes) core::MapPagesNow(exact.data(), raw.size());
    exact.append(raw);
  }
  // Done before the returns below, so an oversized buffer is given up on failed reads as well.
  // Swapping with an empty string releases the memory, which clear() would keep.
  if (raw.capacity() > kKeepRawCapacity) std::string().swap(raw);
  if (!found) return found.error();
  if (*found == RowsRead::kNoSession) return std::optional<spi::AgentChatSession>();
  if (*found == RowsRead::kUnreadableTime) {
    log::Warn("Skipping unreadable OpenCode session row", {{"id", session_id}});
    return std::optional<spi::AgentChatSession>();
  }
  // kRead means that the session row was delivered, so session and b are set here.
  auto [data, label] = FinishSessionData(*session, root, *b);
  if (label.empty()) {
    log::Debug("convertSnapshot: Session has no user prompt yet", {{"sessionId", session->ID}});
    return std::optional<spi::AgentChatSession>();
  }
  return std::optional<spi::AgentChatSession>(AssembleSession(session->ID, std::move(data), std::move(exact)));
}

}  // namespace vellumark::providers::opencode
