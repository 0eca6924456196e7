/*
 * Reads a JSONL rollout into parsed records, with line counts and optional raw text, and finds the
 * first user message among such records. A bad line costs only itself: it is counted, logged and
 * passed over, while a failure to open or read the file ends the whole call with an error.
 */
#include "pkg/providers/codexcli/rollout.h"

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/providers/codexcli/builder.h"
#include "pkg/providers/codexcli/store.h"
#include "pkg/spi/paths.h"
#include "pkg/spi/slug.h"
#include "pkg/spi/store.h"

namespace vellumark::providers::codexcli {

core::Result<RolloutRead> ReadCodexJSONL(const std::string& path, bool collect_raw) {
  auto fd = OpenRegularFile(path);
  if (!fd) return fd.error().Wrap("failed to open session file");
  spi::BufferedReader reader(*fd, true);
  const std::string file = spi::BaseName(path);
  RolloutRead out;
  int64_t line_no = 0;
  for (;;) {
    spi::RecordLine rl = spi::ReadRecordLine(reader, kMaxLineBytes);
    if (rl.err) return rl.err.Wrap(fmt::format("error reading line {}", line_no + 1));
    // Text at end of file without a closing newline is still a line to handle; only an empty end
    // stops the loop.
    if (rl.eof && rl.line.empty() && !rl.too_long) break;
    // Counted before any skip, so blank, oversized and corrupted lines keep later numbers in step
    // with the file.
    ++line_no;
    if (rl.too_long) {
      ++out.counts.oversized;
      log::Warn("Skipping oversized JSONL line",
                {{"file", file}, {"line", line_no}, {"limit", static_cast<int64_t>(kMaxLineBytes)}});
      continue;
    }
    std::string_view line = rl.line;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.size() > kLargeLineBytes) {
      log::Debug("processing large JSONL line", {{"lineNumber", line_no},
                                                {"sizeMB", static_cast<int64_t>(line.size() / (1u << 20))},
                                                {"file", file}});
    }
    line = TrimSpace(line);
    if (line.empty()) continue;
    auto v = encoding::Parse(line);
    // Valid JSON that is not an object, such as [1], also counts as corrupted.
    if (!v || !v->IsObject()) {
      ++out.counts.corrupted;
      core::Error err = v ? core::Error::Format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                                encoding::TypeName(v->type()))
                          : v.error();
      log::Warn("Skipping corrupted JSONL line", {{"file", file}, {"line", line_no}, {"error", err}});
      continue;
    }
    out.records.push_back(std::move(v).value());
    if (collect_raw) {
      // Raw lines pair one to one with records: trimmed, without blank or dropped lines, and
      // newline-ended even if the file's last line was not.
      out.raw.append(line);
      out.raw.push_back('\n');
    }
  }
  out.counts.lines = line_no;
  return out;
}

std::string RecordUserMessage(const Value& record) {
  const Value* type = record.Find("type");
  if (!type || !type->IsString() || type->AsString() != "event_msg") return "";
  const Value* payload = record.Find("payload");
  if (!payload || !payload->IsObject()) return "";
  const Value* ptype = payload->Find("type");
  if (!ptype || !ptype->IsString()) return "";
  if (ptype->AsString() == "user_message") {
    const Value* m = payload->Find("message");
    return m && m->IsString() ? m->AsString() : std::string();
  }
  if (ptype->AsString() == "item_completed") {
    LegacyEvent ev = CodexItemAsLegacyEvent(*payload);
    if (ev.kind == "user_message") return ev.payload.GetString("message");
  }
  return "";
}

std::string FindFirstUserMessage(const Records& records) {
  for (const Value& r : records) {
    std::string m = RecordUserMessage(r);
    if (!m.empty()) {
      // The log gets at most 100 bytes; the caller gets the full text.
      log::Debug("findFirstUserMessage: Found first user message", {{"message", m.substr(0, 100)}});
      return m;
    }
  }
  log::Debug("findFirstUserMessage: No user message found in session");
  return "";
}

}  // namespace vellumark::providers::codexcli
