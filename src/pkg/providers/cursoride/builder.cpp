/*
 * Turns one composer record into one session of the shared model. The slug, the creation time and
 * the capability table are derived first, because the later walk over the bubbles may move texts
 * out of the record. That walk resolves each tool bubble against the table, picks role, model and
 * timestamp, and starts a new exchange at each user message. Tool data that cannot be found or
 * parsed degrades to plain text, with a warning in the log where the record is missing, so one bad
 * record does not cost the session.
 */
#include "pkg/providers/cursoride/builder.h"

#include <chrono>
#include <cmath>
#include <map>

#include <fmt/core.h>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursoride/renderers.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/toolmd.h"

namespace vellumark::providers::cursoride {

namespace sc = spi::schema;

namespace {

// Start times below this value are taken as offsets, not as dates; CalculateTimestamp then prefers
// a difference between two timing values.
constexpr double kRelativeThresholdMs = 946684800000.0;  // 2000-01-01T00:00:00Z
// Bubbles of this capability type are tool calls: they skip the empty-bubble check and get their
// content from a tool record instead of their own text.
constexpr int64_t kToolCapability = 15;

using CapabilityTable = std::map<int64_t, CapabilityData>;

// Only a bubble map stored as a string is parsed here; ParsedBubbleMap is otherwise left as the
// record had it. Parsing is all or nothing: one undecodable entry discards the whole map, and tool
// lookups for that capability then find nothing.
CapabilityTable ParseCapabilities(const ComposerData& c) {
  CapabilityTable table;
  for (const Capability& cap : c.Capabilities) {
    CapabilityData data = cap.Data;
    if (data.BubbleDataMap.IsString()) {
      auto v = encoding::Parse(data.BubbleDataMap.AsString());
      std::string err;
      std::map<std::string, BubbleConversation> parsed;
      if (!v) {
        err = v.error().Text();
      } else if (!v->IsObject()) {
        err = fmt::format("json: cannot unmarshal {} into map", encoding::TypeName(v->type()));
      } else {
        for (const auto& [id, rec] : v->AsObject()) {
          // A null entry still counts as a record, an empty one. It has no name, so
          // ResolveToolInfo turns it down later.
          if (rec.IsNull()) {
            parsed[id] = BubbleConversation{};
            continue;
          }
          auto t = DecodeBubbleConversation(rec);
          if (!t) {
            err = t.error().Text();
            break;
          }
          parsed[id] = std::move(*t);
        }
      }
      if (err.empty()) {
        data.ParsedBubbleMap = std::move(parsed);
      } else {
        log::Warn("Failed to parse bubbleDataMap", {{"capabilityType", static_cast<long long>(cap.Type)}, {"error", err}});
      }
    }
    // When a type occurs twice, the later capability replaces the earlier one.
    table[cap.Type] = std::move(data);
  }
  return table;
}

// From version 3 on, the record inside the bubble wins; older versions, or a bubble without one,
// look in the table by capability type and then bubble ID. The pointer leads into `b` or `caps`,
// so both must outlive its use.
const BubbleConversation* FindToolRecord(const ComposerConversation& b, const CapabilityTable& caps, int64_t version) {
  if (version >= 3 && b.ToolFormerData) return &*b.ToolFormerData;
  auto it = caps.find(b.CapabilityType);
  if (it == caps.end() || !it->second.ParsedBubbleMap) return nullptr;
  auto r = it->second.ParsedBubbleMap->find(b.BubbleID);
  return r == it->second.ParsedBubbleMap->end() ? nullptr : &r->second;
}

std::optional<sc::ToolInfo> ResolveToolInfo(const ComposerConversation& b, const CapabilityTable& caps,
                                            const ToolRegistry& reg, int64_t version) {
  const BubbleConversation* t = FindToolRecord(b, caps, version);
  // No record or no name means no structured tool call; Convert then falls back to
  // ProcessToolInvocation.
  if (!t || t->Name.empty()) return std::nullopt;
  sc::ToolInfo info;
  info.Name = t->Name;
  auto typeOf = [&] {
    const ToolHandler* h = reg.Lookup(t->Name);
    return h ? h->GetToolType() : std::string("unknown");
  };
  // Tool code 0 counts as a failure whatever the status says, so it is tested before "cancelled":
  // code 0 with "completed" still renders as an error.
  if (t->Tool == 0 || t->Status == "error") {
    info.Summary = fmt::format("Tool use: **{}**", kit::HTMLEscape(t->Name));
    info.FormattedMarkdown = FormatToolError(*t);
    info.Type = typeOf();
  } else if (t->Status == "cancelled") {
    info.Summary = fmt::format("Tool use: **{}**", kit::HTMLEscape(t->Name));
    info.FormattedMarkdown = std::string("Cancelled");
    info.Type = typeOf();
  } else {
    ToolRendering r = FormatToolContent(*t, reg);
    info.Summary = r.Summary;
    info.FormattedMarkdown = r.Body;
    info.Type = r.Type;
  }
  return info;
}

// The fallback when ResolveToolInfo gave nothing: a nameless record is still rendered as text, and
// without a record the bubble's own text stands in.
std::string ProcessToolInvocation(const ComposerConversation& b, const CapabilityTable& caps, const ToolRegistry& reg,
                                  int64_t version) {
  if (const BubbleConversation* t = FindToolRecord(b, caps, version)) return FormatToolInvocation(*t, reg);
  log::Warn("Tool invocation data not found",
            {{"bubbleId", b.BubbleID}, {"capabilityType", static_cast<long long>(b.CapabilityType)}});
  return b.Text;
}

const char* ModeName(int64_t mode) {
  switch (mode) {
    case 1: return "Ask";
    case 2: return "Agent";
    case 5: return "Plan";
    default: return "Custom";
  }
}

}  // namespace

std::string FormatMillis(double ms) {
  // Floor, not truncation: -0.5 ms lies in second -1. Saturated first: a
  // store may hold 1e308 here.
  // Bubble times may be relative to the request, so zero and below are times.
  return encoding::FormatEpoch(std::chrono::seconds(encoding::SaturatingInt(std::floor(ms / 1000.0))),
                               {.utc = false, .keep_nonpositive = true});
}

// Start 1000 with send time 3500.5 gives 2500.5 ms, which is second 2; start 5000 with no other
// value stays 5000, second 5. The first nonzero of send, settle and end is used. A start at or
// above the threshold is formatted directly.
std::string CalculateTimestamp(const std::optional<TimingInfo>& t) {
  if (!t || t->ClientStartTime == 0) return {};
  double time = t->ClientStartTime;
  if (time < kRelativeThresholdMs) {
    for (double v : {t->ClientRpcSendTime, t->ClientSettleTime, t->ClientEndTime}) {
      if (v != 0) {
        time = v - t->ClientStartTime;
        break;
      }
    }
  }
  return FormatMillis(time);
}

std::string CreationTime(const ComposerData& c) {
  // A time the clock cannot hold counts as missing, as 0 does. A missing time
  // stays missing: "now" would name and render the session differently on
  // every sync and leave a second history file behind.
  return c.CreatedAt > 0 ? FormatMillis(static_cast<double>(c.CreatedAt)) : std::string();
}

// A name that yields an empty slug gives way to the first non-empty user message, and that to the
// composer ID. Later user messages are not tried.
std::string GenerateSlug(const ComposerData& c) {
  std::vector<std::string_view> candidates;
  if (!c.Name.empty()) candidates.push_back(c.Name);
  for (const auto& b : c.Conversation) {
    if (b.Type == 1 && !b.Text.empty()) {
      candidates.push_back(b.Text);
      break;
    }
  }
  for (auto cand : candidates) {
    std::string slug = kit::GenerateFilenameFromUserMessage(cand);
    if (!slug.empty()) return slug;
  }
  return c.ComposerID;
}

namespace {

// `owned`, when given, is `c` itself: its texts are moved into the session
// instead of copied.
core::Result<spi::AgentChatSession> Convert(const ComposerData& c, ComposerData* owned,
                                            const std::string& workspace_root, bool raw_data) {
  spi::AgentChatSession s;
  // Raw data is the record as read, so it is encoded before any text moves.
  if (raw_data) s.RawData = EncodeComposerData(c);
  const std::string created = CreationTime(c);
  const std::string slug = GenerateSlug(c);
  const std::string composer_model = c.ModelConfig ? *c.ModelConfig : std::string();
  const CapabilityTable caps = ParseCapabilities(c);
  const ToolRegistry reg = NewToolRegistry();

  // Timestamps of agent bubbles, computed once so that user bubbles can
  // borrow the next one without rescanning the conversation.
  const size_t n = c.Conversation.size();
  // One slot longer than the conversation, so that `next_agent[i + 1]` is valid for the last
  // bubble and reads as empty.
  std::vector<std::string> own(n), next_agent(n + 1);
  for (size_t i = 0; i < n; ++i) own[i] = CalculateTimestamp(c.Conversation[i].Timing);
  // Walks backwards, carrying the nearest later agent time. For a user bubble, an untimed agent
  // and an agent at 5 s, the user bubble finds 5 s at its index plus one.
  for (size_t i = n; i-- > 0;) {
    next_agent[i] = (c.Conversation[i].Type == 2 && !own[i].empty()) ? own[i] : next_agent[i + 1];
  }

  std::vector<sc::Exchange> exchanges;
  std::vector<sc::Message> current;
  for (size_t i = 0; i < n; ++i) {
    const ComposerConversation& b = c.Conversation[i];
    const bool has_thinking = b.Thinking && !b.Thinking->empty();
    const bool has_content = !b.Text.empty() || has_thinking;
    std::optional<sc::ToolInfo> tool;
    if (b.CapabilityType == kToolCapability) {
      tool = ResolveToolInfo(b, caps, reg, c.Version);
    } else if (!has_content && b.CapabilityType != 0) {
      log::Debug("Skipping empty capability bubble",
                 {{"bubbleId", b.BubbleID}, {"capabilityType", static_cast<long long>(b.CapabilityType)}});
      continue;
    }
    // `mine` and `b` are the same bubble when the composer is owned, so `b`'s thinking and text
    // must not be read after the moves below.
    ComposerConversation* mine = owned ? &owned->Conversation[i] : nullptr;
    sc::Message m;
    if (has_thinking) m.Content.push_back({"thinking", mine ? std::move(*mine->Thinking) : *b.Thinking});
    std::string text;
    if (b.CapabilityType == kToolCapability) {
      // With a resolved tool the bubble's own text is left out, and the message may have no
      // content at all.
      if (!tool) text = ProcessToolInvocation(b, caps, reg, c.Version);
    } else {
      text = mine ? std::move(mine->Text) : b.Text;
    }
    if (!text.empty()) m.Content.push_back({"text", std::move(text)});
    if (m.Content.empty() && !tool) {
      log::Debug("Skipping bubble with no content after processing",
                 {{"bubbleId", b.BubbleID}, {"capabilityType", static_cast<long long>(b.CapabilityType)}});
      continue;
    }
    m.Tool = std::move(tool);
    m.Timestamp = own[i];
    // Only user bubbles borrow a time; an agent bubble without timing keeps an empty timestamp.
    if (m.Timestamp.empty() && b.Type == 1) m.Timestamp = next_agent[i + 1];
    m.Role = b.Type == 1 ? "user" : "agent";
    if (b.Type == 2) {
      m.Model = b.ModelInfo && !b.ModelInfo->empty() ? *b.ModelInfo : composer_model;
      if (b.UnifiedMode != 0) {
        m.Metadata = encoding::Value::NewObject();
        m.Metadata.Set("mode", encoding::Value(ModeName(b.UnifiedMode)));
      }
    }
    // Agent messages before the first user message form an exchange of their own. The emptiness
    // test avoids a blank exchange when the conversation opens with a user message.
    if (b.Type == 1 && !current.empty()) {
      sc::Exchange ex;
      ex.Messages = std::move(current);
      exchanges.push_back(std::move(ex));
      current.clear();
    }
    current.push_back(std::move(m));
  }
  if (!current.empty()) {
    sc::Exchange ex;
    ex.Messages = std::move(current);
    exchanges.push_back(std::move(ex));
  }
  // Numbered after grouping, so skipped bubbles leave no gaps: "cid:0", "cid:1".
  for (size_t i = 0; i < exchanges.size(); ++i) exchanges[i].ExchangeID = fmt::format("{}:{}", c.ComposerID, i);

  auto data = std::make_shared<sc::SessionData>();
  data->Provider = {kRegistryID, kAgentName, "unknown"};
  data->SessionID = c.ComposerID;
  data->CreatedAt = created;
  data->Slug = slug;
  data->WorkspaceRoot = workspace_root;
  log::Debug("Converted composer to AgentChatSession",
             {{"composerID", c.ComposerID}, {"slug", slug}, {"exchanges", exchanges.size()}});
  data->Exchanges = std::move(exchanges);

  s.SessionID = c.ComposerID;
  s.CreatedAt = created;
  s.Slug = slug;
  s.SessionData = std::move(data);
  return s;
}

}  // namespace

core::Result<spi::AgentChatSession> ConvertToAgentChatSession(const ComposerData& c, const std::string& workspace_root) {
  return Convert(c, nullptr, workspace_root, true);
}

// `c` is an lvalue in here, so it can be passed both as the source to read and as the owner to
// move from.
core::Result<spi::AgentChatSession> ConvertComposer(ComposerData&& c, const std::string& workspace_root,
                                                    bool raw_data) {
  return Convert(c, &c, workspace_root, raw_data);
}

}  // namespace vellumark::providers::cursoride
