#include "pkg/providers/claudecode/transcript.h"

#include "pkg/log/log.h"
#include "pkg/spi/paths.h"
#include "pkg/spi/store.h"
#include "pkg/providers/claudecode/store.h"

namespace vellumark::providers::claudecode {

core::Error TranscriptReader::ReadFile(const std::string& path, std::vector<JSONLRecord>& out) {
  log::Info("Parsing session file", {{"file", path}});
  auto opened = spi::BufferedReader::Open(path);
  if (!opened) return opened.error().Wrap("failed to open file");
  spi::BufferedReader& reader = **opened;

  const size_t first = out.size();
  // The anchor is the latest record of this file whose uuid is present and
  // not null; a summary line attaches to it, or waits for the next record.
  size_t anchor = SIZE_MAX;
  std::string pending_summary;
  std::string base;  // the file's base name, for warnings
  auto base_name = [&]() -> const std::string& {
    if (base.empty()) base = spi::BaseName(path);
    return base;
  };
  int64_t line_no = 0;
  ++stats_.files;

  for (;;) {
    spi::RecordLine rl = spi::ReadRecordLine(reader, kMaxLineBytes);
    if (rl.err) {
      out.resize(first);
      return rl.err.Wrap(fmt::format("error reading line {}", line_no + 1));
    }
    if (rl.eof && rl.line.empty() && !rl.too_long) break;
    ++line_no;
    ++stats_.lines;
    std::string_view line = rl.line;
    stats_.bytes += static_cast<int64_t>(line.size());
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);

    if (rl.too_long) {
      ++stats_.oversized;
      log::Warn("Skipping oversized JSONL line",
                {{"file", base_name()}, {"line", line_no}, {"limit", static_cast<int64_t>(kMaxLineBytes)}});
    } else if (!line.empty()) {
      if (line.size() > kLargeLineBytes) {
        log::Debug("processing large JSONL line", {{"lineNumber", line_no},
                                                  {"sizeMB", static_cast<int64_t>(line.size() / (1u << 20))},
                                                  {"file", base_name()}});
      }
      auto decoded = decoder_.Decode(line);
      if (decoded && decoded->IsObject()) {
        Value data = std::move(decoded).value();
        if (StrOr(data, "type") == "summary") {
          if (anchor != SIZE_MAX) {
            out[anchor].Data.Set("summary", std::move(data));
          } else if (const std::string* text = StrField(data, "summary")) {
            pending_summary = *text;
          }
        } else {
          if (IsTrue(data, "isSidechain") && anchor != SIZE_MAX) {
            const Value* parent = data.Find("parentUuid");
            const std::string* anchor_uuid = StrField(out[anchor].Data, "uuid");
            if ((!parent || parent->IsNull()) && anchor_uuid) data.Set("parentUuid", Value(*anchor_uuid));
          }
          if (!pending_summary.empty()) {
            Value s = Value::NewObject();
            s.Set("summary", Value(std::move(pending_summary)));
            data.Set("summary", std::move(s));
            pending_summary.clear();
          }
          const Value* uuid = data.Find("uuid");
          bool is_anchor = uuid && !uuid->IsNull();
          out.push_back(JSONLRecord{std::move(data), path, line_no});
          ++stats_.records;
          if (is_anchor) anchor = out.size() - 1;
          pending_summary.clear();
        }
      } else if (!decoded) {
        ++stats_.corrupted;
        log::Warn("Skipping corrupted JSONL line",
                  {{"file", base_name()}, {"line", line_no}, {"error", decoded.error()}});
      } else if (!decoded->IsNull()) {
        // A JSON value that is not an object cannot be a record.
        ++stats_.corrupted;
        log::Warn("Skipping corrupted JSONL line",
                  {{"file", base_name()},
                   {"line", line_no},
                   {"error", "the line holds a JSON value that is not an object"}});
      }
      if (line.size() > (4u << 20)) decoder_.Trim();
    }
    if (rl.eof) break;
  }
  return {};
}

core::Result<std::vector<JSONLRecord>> ParseSessionFile(const std::string& path) {
  TranscriptReader reader;
  std::vector<JSONLRecord> out;
  if (auto err = reader.ReadFile(path, out)) return err;
  return out;
}

}  // namespace vellumark::providers::claudecode
