// Session telemetry: the statistics of a session and of its exchanges, the
// session and exchange span attributes, the session metrics, and the hook
// through which the per-session pipeline calls them.
#include <algorithm>
#include <limits>
#include <set>

#include "pkg/redact/redact.h"
#include "pkg/session/hooks.h"
#include "pkg/telemetry/internal.h"

namespace vellumark::telemetry {

namespace {

// Treats missing messages as an empty list. The list is static, so the returned reference stays
// valid after the call.
const std::vector<spi::schema::Message>& MessagesOf(const spi::schema::Exchange& ex) {
  static const std::vector<spi::schema::Message> none;
  return ex.Messages ? *ex.Messages : none;
}

// Session and exchange statistics both count tools through this test, so their totals agree.
bool HasNamedTool(const spi::schema::Message& m) { return m.Tool && !m.Tool->Name.empty(); }

// The set has already sorted the items and dropped duplicates: "write", "read", "read" gives
// "read,write".
std::string JoinSorted(const std::set<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out.push_back(',');
    out += s;
  }
  return out;
}

}  // namespace

namespace {

// Token counts come from stores as they are, up to the largest integer: the
// sums stop at the ends of the range instead of wrapping.
void AddSaturating(int64_t& total, int64_t v) {
  // On overflow the builtin has already stored the wrapped sum in total, so it is overwritten.
  // Overflow needs two operands of the same sign, so the sign of v tells which end was passed: the
  // maximum minus 1, plus 5, stays at the maximum.
  if (__builtin_add_overflow(total, v, &total)) {
    total = v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

}  // namespace

void TokenUsage::Add(const spi::schema::Usage& u) {
  AddSaturating(Input, u.InputTokens);
  AddSaturating(Output, u.OutputTokens);
  AddSaturating(CacheCreation, u.CacheCreationInputTokens);
  AddSaturating(CacheRead, u.CacheReadInputTokens);
  AddSaturating(CachedInput, u.CachedInputTokens);
  AddSaturating(ReasoningOutput, u.ReasoningOutputTokens);
  AddSaturating(Cached, u.CachedTokens);
  AddSaturating(Thought, u.ThoughtTokens);
  AddSaturating(Tool, u.ToolTokens);
  AddSaturating(Thinking, u.ThinkingTokens);
}

// Leaves out the input and output counts, which the callers set themselves even when zero. Only
// positive counts appear: CacheRead 7 with the prefix "vellumark.session.tokens" gives
// "vellumark.session.tokens.cache_read" = 7.
Attributes TokenUsage::ProviderAttrs(std::string_view prefix) const {
  const std::pair<int64_t, const char*> counts[] = {
      {CacheCreation, ".cache_creation"}, {CacheRead, ".cache_read"}, {CachedInput, ".cached_input"},
      {ReasoningOutput, ".reasoning_output"}, {Cached, ".cached"}, {Thought, ".thought"},
      {Tool, ".tool"}, {Thinking, ".thinking"},
  };
  Attributes out;
  for (const auto& [n, suffix] : counts) {
    if (n > 0) out.push_back(IntAttr(std::string(prefix) + suffix, n));
  }
  return out;
}

SessionStats ComputeSessionStats(const std::string& agent, const spi::AgentChatSession& session) {
  SessionStats st;
  st.Agent = agent;
  st.SessionID = session.SessionID;
  // Without session data only the agent and the session id are filled in, and ProjectPath is not
  // set.
  if (!session.SessionData) return st;
  const auto& data = *session.SessionData;
  st.ProjectPath = data.WorkspaceRoot;
  // Gathers distinct types over the whole session: tools of types "read", "read" and "write" give
  // a ToolCount of 3 and a ToolTypeCount of 2. A named tool without a type adds only to ToolCount.
  std::set<std::string> types;
  if (data.Exchanges) {
    st.ExchangeCount = static_cast<int64_t>(data.Exchanges->size());
    for (const auto& ex : *data.Exchanges) {
      for (const auto& m : MessagesOf(ex)) {
        st.MessageCount++;
        if (HasNamedTool(m)) {
          st.ToolCount++;
          if (!m.Tool->Type.empty()) types.insert(m.Tool->Type);
        }
      }
    }
    st.Tokens = internal::CountSessionTokens(*data.Exchanges);
  }
  st.ToolTypeCount = static_cast<int64_t>(types.size());
  return st;
}

void SetSessionSpanAttributes(Span& span, const SessionStats& stats) {
  span.SetAttributes({
      StringAttr("vellumark.agent", stats.Agent),
      StringAttr("vellumark.session.id", stats.SessionID),
      IntAttr("vellumark.session.exchange_count", stats.ExchangeCount),
      IntAttr("vellumark.session.message_count", stats.MessageCount),
      IntAttr("vellumark.session.tool_count", stats.ToolCount),
      IntAttr("vellumark.session.tool_type_count", stats.ToolTypeCount),
      StringAttr("vellumark.project.path", stats.ProjectPath),
      IntAttr("vellumark.session.tokens.input", stats.Tokens.Input),
      IntAttr("vellumark.session.tokens.output", stats.Tokens.Output),
  });
  // Adds the remaining token counts, those above zero only, under the same prefix as the two set
  // above.
  span.SetAttributes(stats.Tokens.ProviderAttrs("vellumark.session.tokens"));
}

// Creates one span per exchange and ends it within the same pass. The exchange's own start and end
// times travel as attributes.
void ProcessExchangeSpans(const TraceContext& ctx, const std::vector<spi::schema::Exchange>& exchanges,
                          bool no_prompts, const SessionStats& stats, bool redact_prompts) {
  internal::TelemetryLogger().Debug("Creating exchange spans",
                                    {{"sessionId", stats.SessionID},
                                     {"exchangeCount", static_cast<unsigned long>(exchanges.size())},
                                     {"noPrompts", no_prompts}});
  for (size_t i = 0; i < exchanges.size(); ++i) {
    const int64_t index = static_cast<int64_t>(i);
    auto [ectx, span] = internal::StartExchangeSpan(ctx, stats.SessionID, exchanges[i], index);
    // A span that records nothing needs no statistics.
    if (span.IsRecording()) {
      ExchangeStats es = internal::ComputeExchangeStats(exchanges[i], index);
      // no_prompts takes precedence over redaction. Either step runs before the text is handed to
      // the span; with both flags false the prompt goes out as it is.
      if (no_prompts) {
        es.PromptText.clear();
      } else if (redact_prompts && !es.PromptText.empty()) {
        es.PromptText = redact::RedactContent(es.PromptText).text;
      }
      internal::SetExchangeSpanAttributes(span, es);
    }
    // Also reached for spans that do not record, so each started span is ended.
    span.End();
  }
}

void RecordSessionMetrics(const TraceContext& ctx, std::chrono::nanoseconds duration, const SessionStats& stats) {
  // Checked first, so that inactive telemetry costs neither a log entry nor the building of
  // attributes.
  if (!internal::TelemetryActive()) return;
  internal::TelemetryLogger().Debug("Recording session metrics", {{"sessionId", stats.SessionID},
                                                                 {"agent", stats.Agent},
                                                                 {"exchanges", static_cast<long long>(stats.ExchangeCount)},
                                                                 {"messages", static_cast<long long>(stats.MessageCount)},
                                                                 {"tools", static_cast<long long>(stats.ToolCount)},
                                                                 {"duration", duration},
                                                                 {"inputTokens", static_cast<long long>(stats.Tokens.Input)},
                                                                 {"outputTokens", static_cast<long long>(stats.Tokens.Output)}});
  // The statistics cover the whole session, so each call adds its full totals to the cumulative
  // counters.
  internal::RecordSessionProcessed(ctx, stats.Agent, stats.SessionID);
  internal::RecordExchanges(ctx, stats.Agent, stats.SessionID, stats.ExchangeCount);
  internal::RecordMessages(ctx, stats.Agent, stats.SessionID, stats.MessageCount);
  internal::RecordToolUsage(ctx, stats.Agent, stats.SessionID, stats.ToolCount);
  internal::RecordProcessingDuration(ctx, stats.Agent, stats.SessionID, duration);
  internal::RecordTokenUsage(ctx, stats.Agent, stats.SessionID, stats.Tokens);
}

namespace internal {

// Counts every use but lists each name and type once: "read", "read" and "write" give a count of 3
// and "read,write".
ToolInfoStats ExtractToolInfo(const spi::schema::Exchange& exchange) {
  ToolInfoStats out;
  std::set<std::string> names, types;
  for (const auto& m : MessagesOf(exchange)) {
    if (!HasNamedTool(m)) continue;
    out.tool_count++;
    names.insert(m.Tool->Name);
    if (!m.Tool->Type.empty()) types.insert(m.Tool->Type);
  }
  out.tools_used = JoinSorted(names);
  out.tool_types = JoinSorted(types);
  return out;
}

// Takes prompt, model and tokens from a single pass over the messages; ExtractToolInfo makes a
// second one for the tools. An exchange without messages keeps its id, index and times.
ExchangeStats ComputeExchangeStats(const spi::schema::Exchange& exchange, int64_t index) {
  ExchangeStats es;
  es.ExchangeID = exchange.ExchangeID;
  es.Index = index;
  es.StartTime = exchange.StartTime;
  es.EndTime = exchange.EndTime;
  const auto& msgs = MessagesOf(exchange);
  es.MessageCount = static_cast<int64_t>(msgs.size());
  bool prompt_found = false;
  for (const auto& m : msgs) {
    if (!prompt_found && m.Role == "user") {
      // Set before the parts are read, so the first user message settles the prompt even if it
      // holds no text; later user messages are ignored.
      prompt_found = true;
      for (const auto& part : m.Content) {
        if (part.Type != "text") continue;
        // Puts a line break between text parts: "a" and "b" give "a\nb". Empty parts at the start
        // add none.
        if (!es.PromptText.empty()) es.PromptText.push_back('\n');
        es.PromptText += part.Text;
      }
    }
    // The first agent message that names a model decides; a change of model later in the exchange
    // does not show.
    if (es.Model.empty() && m.Role == "agent" && !m.Model.empty()) es.Model = m.Model;
    // Usage counts whatever the role of the message, as in CountSessionTokens.
    if (m.Usage) es.Tokens.Add(*m.Usage);
  }
  ToolInfoStats tools = ExtractToolInfo(exchange);
  es.ToolsUsed = std::move(tools.tools_used);
  es.ToolTypes = std::move(tools.tool_types);
  es.ToolCount = tools.tool_count;
  return es;
}

// Sums through TokenUsage::Add, so session totals stop at the ends of the integer range just as
// exchange totals do.
TokenUsage CountSessionTokens(const std::vector<spi::schema::Exchange>& exchanges) {
  TokenUsage t;
  for (const auto& ex : exchanges) {
    for (const auto& m : MessagesOf(ex)) {
      if (m.Usage) t.Add(*m.Usage);
    }
  }
  return t;
}

// The id and index are attached at the start, so they are given even to a span whose statistics
// are later skipped. The pipeline passes the session span's context as ctx.
std::pair<TraceContext, Span> StartExchangeSpan(const TraceContext& ctx, const std::string& session_id,
                                                const spi::schema::Exchange& exchange, int64_t index) {
  return Tracer().Start(ctx, "process_exchange",
                        {StringAttr("vellumark.session.id", session_id),
                         StringAttr("vellumark.exchange.id", exchange.ExchangeID),
                         IntAttr("vellumark.exchange.index", index)});
}

// Empty texts and zero counts are set as well; only the counts from ProviderAttrs are left out
// when not positive.
void SetExchangeSpanAttributes(Span& span, const ExchangeStats& es) {
  span.SetAttributes({
      StringAttr("vellumark.exchange.id", es.ExchangeID),
      IntAttr("vellumark.exchange.index", es.Index),
      StringAttr("vellumark.exchange.model", es.Model),
      StringAttr("vellumark.exchange.prompt_text", es.PromptText),
      StringAttr("vellumark.exchange.start_time", es.StartTime),
      StringAttr("vellumark.exchange.end_time", es.EndTime),
      IntAttr("vellumark.exchange.message_count", es.MessageCount),
      StringAttr("vellumark.exchange.tools_used", es.ToolsUsed),
      StringAttr("vellumark.exchange.tool_types", es.ToolTypes),
      IntAttr("vellumark.exchange.tool_count", es.ToolCount),
      IntAttr("vellumark.exchange.tokens.input", es.Tokens.Input),
      IntAttr("vellumark.exchange.tokens.output", es.Tokens.Output),
  });
  span.SetAttributes(es.Tokens.ProviderAttrs("vellumark.exchange.tokens"));
}

// ---- The pipeline's hook ----

namespace {

// Keeps the session span and its statistics between Start and the end of the pipeline's work.
// Finish should be called once, as each call records the metrics again.
class PipelineSpan : public session::SessionTelemetrySpan {
 public:
  PipelineSpan(TraceContext ctx, Span span, SessionStats stats)
      : ctx_(std::move(ctx)), span_(std::move(span)), stats_(std::move(stats)) {}
  void Finish(std::chrono::nanoseconds elapsed) override {
    // Recorded before the span ends, with the statistics computed in Start, so later changes to
    // the session do not count.
    RecordSessionMetrics(ctx_, elapsed, stats_);
    span_.End();
  }

 private:
  TraceContext ctx_;
  Span span_;
  SessionStats stats_;
};

class PipelineTelemetry : public session::SessionTelemetry {
 public:
  bool Exporting() const override { return internal::TelemetryActive(); }
  std::unique_ptr<session::SessionTelemetrySpan> Start(const core::Context& ctx, const std::string& agent_name,
                                                       const spi::AgentChatSession& s, bool no_prompts) override {
    // Callers that do not choose get redacted prompts.
    return Start(ctx, agent_name, s, no_prompts, true);
  }
  std::unique_ptr<session::SessionTelemetrySpan> Start(const core::Context& ctx, const std::string& agent_name,
                                                       const spi::AgentChatSession& s, bool no_prompts,
                                                       bool redact_prompts) override {
    // Set up from the session id before the span starts, so that process_session is started within
    // the session's trace context.
    TraceContext trace = ContextWithSessionTrace(ctx, s.SessionID);
    auto [span_ctx, span] = Tracer().Start(trace, "process_session");
    // Computed once and used for the span attributes, the exchange spans and, through
    // PipelineSpan, the metrics.
    SessionStats stats = ComputeSessionStats(agent_name, s);
    SetSessionSpanAttributes(span, stats);
    if (s.SessionData && s.SessionData->Exchanges && !s.SessionData->Exchanges->empty()) {
      // All exchange spans start and end here under span_ctx, while the session span stays open
      // until Finish.
      ProcessExchangeSpans(span_ctx, *s.SessionData->Exchanges, no_prompts, stats, redact_prompts);
    }
    // The statistics are moved only now, after the last use by reference above.
    return std::make_unique<PipelineSpan>(span_ctx, span, std::move(stats));
  }
};

}  // namespace

void InstallPipelineHook() { session::SetSessionTelemetry(std::make_shared<PipelineTelemetry>()); }
// Clears the hook for later sessions. A PipelineSpan already handed out belongs to its holder and
// does not refer to the hook, so it can still be finished.
void UninstallPipelineHook() { session::SetSessionTelemetry(nullptr); }

}  // namespace internal

}  // namespace vellumark::telemetry
