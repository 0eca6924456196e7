#include "pkg/sessionindex/body.h"

#include "pkg/core/memory.h"
#include "pkg/core/strings.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/turns.h"

namespace vellumark::sessionindex {

std::string FlattenBody(const spi::schema::SessionData& data) {
  // The turns of FlattenSessionData joined by blank lines, each written
  // straight into the result (bodies reach tens of megabytes).
  std::string out;
  if (!data.Exchanges) return out;
  size_t estimate = 0;
  for (const auto& ex : *data.Exchanges) {
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) {
      if (m.Role != "user" && m.Role != "agent") continue;
      for (const auto& part : m.Content) estimate += part.Text.size() + 2;
      if (m.Tool) {
        estimate += m.Tool->Name.size() + 16;
        if (m.Tool->Summary) estimate += m.Tool->Summary->size() + 2;
        if (m.Tool->FormattedMarkdown) estimate += m.Tool->FormattedMarkdown->size() + 2;
      }
    }
  }
  out.reserve(estimate);
  // The text is about the estimate: its pages are mapped in one call rather
  // than faulted in one by one as it is written.
  if (estimate >= core::kMapAtOnceBytes) core::MapPagesNow(out.data(), estimate);
  for (const auto& ex : *data.Exchanges) {
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) {
      if (m.Role != "user" && m.Role != "agent") continue;
      const size_t mark = out.size();
      if (!out.empty()) out += "\n\n";
      const size_t start = out.size();
      kit::AppendMessageTurnText(out, m);
      std::string_view text(out.data() + start, out.size() - start);
      if (text.empty() || core::TrimUnicodeSpace(text).empty() || kit::IsSyntheticTurnText(text)) out.resize(mark);
    }
  }
  return out;
}

TurnCounts CountTurns(const spi::schema::SessionData& data) {
  TurnCounts c;
  if (!data.Exchanges) return c;
  for (const auto& ex : *data.Exchanges) {
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) {
      ++c.Total;
      if (m.Role == "user") ++c.User;
    }
  }
  return c;
}

std::string LastTimestamp(const spi::schema::SessionData& data) {
  std::string last;
  if (!data.Exchanges) return last;
  for (const auto& ex : *data.Exchanges) {
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) {
      if (!m.Timestamp.empty()) last = m.Timestamp;
    }
  }
  return last;
}

}  // namespace vellumark::sessionindex
