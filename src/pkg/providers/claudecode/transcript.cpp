#include "pkg/providers/claudecode/transcript.h"

#include <algorithm>
#include <span>

#include "pkg/log/log.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/store.h"
#include "pkg/providers/claudecode/store.h"

namespace vellumark::providers::claudecode {

namespace {

// Skips a JSON string token starting at s[p] == '"'; returns the index after
// its closing quote.
size_t SkipString(std::string_view s, size_t p) {
  size_t q = p + 1;
  for (;;) {
    q = s.find('"', q);
    if (q == std::string_view::npos) return s.size();
    size_t backslashes = 0;
    while (q - backslashes > p + 1 && s[q - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q + 1;
    ++q;
  }
}

// Skips one compact JSON value starting at s[p]; returns the index after it.
size_t SkipValue(std::string_view s, size_t p) {
  if (p >= s.size()) return p;
  if (s[p] == '"') return SkipString(s, p);
  if (s[p] != '{' && s[p] != '[') {
    while (p < s.size() && s[p] != ',' && s[p] != '}' && s[p] != ']') ++p;
    return p;
  }
  int depth = 0;
  while (p < s.size()) {
    char c = s[p];
    if (c == '"') {
      p = SkipString(s, p);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return p + 1;
    }
    ++p;
  }
  return p;
}

// Compares the unescaped text of a key token (with its quotes) with a key:
// negative, zero or positive as for string comparison.
int CompareKey(std::string_view token, std::string_view key) {
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner.compare(key);
  auto v = encoding::Parse(token);
  return v && v->IsString() ? std::string_view(v->AsString()).compare(key) : inner.compare(key);
}

// Sets a member of the compact JSON object starting at json[start], whose
// keys are sorted by bytes, keeping the order: the member's value is
// replaced, or the member is inserted where its key sorts.
void SetSortedMember(std::string& json, size_t start, std::string_view key, const Value& value) {
  encoding::EncodeOptions opts;
  opts.sort_keys = true;
  std::string member;
  encoding::AppendQuoted(member, key, true);
  member.push_back(':');
  encoding::EncodeTo(member, value, opts);
  size_t p = start + 1;
  bool empty = true;
  while (p < json.size() && json[p] == '"') {
    empty = false;
    size_t key_end = SkipString(json, p);
    int c = CompareKey(std::string_view(json).substr(p, key_end - p), key);
    size_t value_end = SkipValue(json, key_end + 1);
    if (c == 0) {
      json.replace(p, value_end - p, member);
      return;
    }
    if (c > 0) {
      member.push_back(',');
      json.insert(p, member);
      return;
    }
    p = value_end;
    if (p < json.size() && json[p] == ',') ++p;
  }
  // After the last member (p is at the closing brace), or into {}.
  if (!empty) member.insert(member.begin(), ',');
  json.insert(p, member);
}

// The start of the value at the path in a compact JSON document, or npos.
size_t FindPath(std::string_view json, std::span<const PathStep> path) {
  size_t p = 0;
  for (const PathStep& step : path) {
    if (p >= json.size()) return std::string_view::npos;
    if (step.is_index) {
      if (json[p] != '[' || p + 1 >= json.size() || json[p + 1] == ']') return std::string_view::npos;
      ++p;
      for (size_t i = 0; i < step.index; ++i) {
        p = SkipValue(json, p);
        if (p >= json.size() || json[p] != ',') return std::string_view::npos;
        ++p;
      }
      continue;
    }
    if (json[p] != '{') return std::string_view::npos;
    ++p;
    bool found = false;
    while (p < json.size() && json[p] == '"') {
      size_t key_end = SkipString(json, p);
      if (CompareKey(json.substr(p, key_end - p), step.key) == 0) {
        p = key_end + 1;
        found = true;
        break;
      }
      p = SkipValue(json, key_end + 1);
      if (p < json.size() && json[p] == ',') ++p;
    }
    if (!found) return std::string_view::npos;
  }
  return p;
}

}  // namespace

RecordFields RecordFields::Of(const Value& data) {
  RecordFields f;
  if (!data.IsObject()) return f;
  for (const auto& [k, v] : data.AsObject()) {
    const Value* p = v.IsNull() ? nullptr : &v;
    switch (k.size()) {
      case 3:
        if (k == "cwd") f.cwd = p;
        break;
      case 4:
        if (k == "type") {
          f.type = p;
        } else if (k == "uuid") {
          f.uuid = p;
        }
        break;
      case 6:
        if (k == "isMeta") f.isMeta = p;
        break;
      case 7:
        if (k == "message") f.message = p;
        break;
      case 9:
        if (k == "sessionId") {
          f.sessionId = p;
        } else if (k == "timestamp") {
          f.timestamp = p;
        }
        break;
      case 10:
        if (k == "parentUuid") f.parentUuid = p;
        break;
      case 11:
        if (k == "isSidechain") f.isSidechain = p;
        break;
      case 13:
        if (k == "toolUseResult") f.toolUseResult = p;
        break;
      default:
        break;
    }
  }
  return f;
}

void SetRecordMember(JSONLRecord& record, std::string_view key, Value value) {
  if (!record.RawJSON.empty()) SetSortedMember(record.RawJSON.Mutable(), 0, key, value);
  record.Data.Set(std::string(key), std::move(value));
}

void SetRawMember(JSONLRecord& record, std::initializer_list<PathStep> path, std::string_view key,
                  const Value& value) {
  if (record.RawJSON.empty()) return;
  size_t at = FindPath(record.RawJSON.view(), std::span<const PathStep>(path.begin(), path.size()));
  if (at == std::string_view::npos || record.RawJSON.view()[at] != '{') {
    // Not where Data has it. An untrimmed record is encoded anew from Data
    // for the raw data; a trimmed one keeps its encoding unchanged, since
    // Data does not hold all of it.
    if (!record.Trimmed) {
      record.RawJSON.Clear();
    } else {
      log::Warn("Kept record encoding could not be updated", {{"file", record.File}, {"line", record.Line}});
    }
    return;
  }
  SetSortedMember(record.RawJSON.Mutable(), at, key, value);
}

std::string IndentedRecord(const JSONLRecord& record) {
  if (!record.RawJSON.empty()) {
    auto indented = encoding::Indent(record.RawJSON.view(), 2);
    if (indented) return *indented;
  }
  encoding::EncodeOptions opts;
  opts.sort_keys = true;
  opts.indent = 2;
  return encoding::Encode(record.Data, opts);
}

void TranscriptReader::KeepEncoding(JSONLRecord& rec, size_t line_size) {
  // Records' encodings are appended to a shared block; appending within its
  // reserved capacity never moves the texts of earlier records. An encoding
  // is at most six times its line (an escaped "<" takes six bytes): when
  // that much room is left it is written into the block directly, else into
  // the scratch buffer first and then placed.
  const size_t bound = 6 * line_size + 64;
  if (bound <= kBlockBytes / 4 && block_ && block_->capacity() - block_->size() >= bound) {
    size_t at = block_->size();
    if (decoder_.Encode(*block_)) rec.RawJSON = RawText(block_, std::string_view(*block_).substr(at));
    return;
  }
  scratch_.clear();
  if (!decoder_.Encode(scratch_)) return;
  if (scratch_.size() > kBlockBytes / 4) {
    rec.RawJSON = RawText(std::string(scratch_));  // a large record owns an exact-size copy
    return;
  }
  if (!block_ || block_->capacity() - block_->size() < scratch_.size()) {
    block_ = std::make_shared<std::string>();
    block_->reserve(kBlockBytes);
  }
  size_t at = block_->size();
  block_->append(scratch_);
  rec.RawJSON = RawText(block_, std::string_view(*block_).substr(at));
}

bool DataKeepsMember(std::string_view type, std::string_view key) {
  // Those any step of the provider reads; messages, and the tool result
  // that assistant records are read for. Asked for every member of every
  // record read: the key's length picks the names to compare it with.
  switch (key.size()) {
    case 3:
      return key == "cwd";
    case 4:
      return key == "type" || key == "uuid";
    case 6:
      return key == "isMeta";
    case 7:
      return key == "message" && (type == "user" || type == "assistant");
    case 9:
      return key == "sessionId" || key == "timestamp";
    case 10:
      return key == "parentUuid";
    case 11:
      return key == "isSidechain";
    case 13:
      return key == "toolUseResult" && type == "assistant";
    default:
      return false;
  }
}

Value TranscriptReader::BuildData(JSONLRecord& rec) {
  // What no step reads stays out of Data, when the whole record is kept:
  // those parts are then never copied out of the line at all.
  if (rec.RawJSON.empty() && !trim_always_) return decoder_.Build();
  std::string_view type = decoder_.TopString("type");
  bool dropped = false;
  Value data = decoder_.Build([&](const std::vector<std::string_view>& path, std::string_view key, bool) {
    bool keep;
    if (path.empty()) {
      keep = DataKeepsMember(type, key);
    } else if (path.size() == 1 && path[0] == "message") {
      keep = key == "content" || key == "model" || key == "usage";
    } else if (path.size() == 2 && path[1] == "usage") {
      keep = key == "input_tokens" || key == "output_tokens" || key == "cache_creation_input_tokens" ||
             key == "cache_read_input_tokens";
    } else {
      keep = true;  // tool results' type and filePath, and deeper parts
    }
    dropped |= !keep;
    return !keep;
  });
  rec.Trimmed = dropped;
  return data;
}

bool TranscriptReader::DecodeRecord(std::string_view line, const std::string& path, int64_t line_no,
                                    JSONLRecord& out, bool padded) {
  if (decoder_.Parse(line, padded) || decoder_.RootType() != encoding::Type::Object) return false;
  out = JSONLRecord{Value(), path, line_no, {}};
  if (keep_encodings_) KeepEncoding(out, line.size());
  out.Data = BuildData(out);
  decoder_.Trim();
  return true;
}

core::Error ReadTranscriptObjects(const std::string& path, JSONDecoder& dec, bool top_only, kit::ReadStats& stats,
                                  const ObjectLineVisitor& visit, bool quiet) {
  if (!quiet) log::Info("Parsing session file", {{"file", path}});
  auto opened = kit::BufferedReader::Open(path);
  if (!opened) return opened.error().Wrap("failed to open file");
  kit::BufferedReader& reader = **opened;
  std::string base;  // the file's base name, for warnings
  auto base_name = [&]() -> const std::string& {
    if (base.empty()) base = kit::BaseName(path);
    return base;
  };
  kit::ReadStats file;
  core::Error err = kit::ForEachRecordLine(
      reader, kMaxLineBytes, file,
      [&](int64_t number) {
        if (quiet) return;
        log::Warn("Skipping oversized JSONL line",
                  {{"file", base_name()}, {"line", number}, {"limit", static_cast<int64_t>(kMaxLineBytes)}});
      },
      [&](int64_t number, std::string_view line, bool padded) {
        const uint64_t offset = reader.offset() - line.size();
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (line.empty()) return kit::LineUse::kPassed;
        if (line.size() > kLargeLineBytes && !quiet) {
          log::Debug("processing large JSONL line", {{"lineNumber", number},
                                                    {"sizeMB", static_cast<int64_t>(line.size() / (1u << 20))},
                                                    {"file", base_name()}});
        }
        kit::LineUse use = kit::LineUse::kPassed;
        if (auto parsed = top_only ? dec.ParseTop(line, padded) : dec.Parse(line)) {
          use = kit::LineUse::kSkipped;
          if (!quiet) log::Warn("Skipping corrupted JSONL line", {{"file", base_name()}, {"line", number}, {"error", parsed}});
        } else if (dec.RootType() == encoding::Type::Object) {
          use = visit(ObjectLine{number, line, offset});
        } else if (dec.RootType() != encoding::Type::Null) {
          // A JSON value that is not an object cannot be a record.
          use = kit::LineUse::kSkipped;
          if (!quiet) {
            log::Warn("Skipping corrupted JSONL line",
                      {{"file", base_name()},
                       {"line", number},
                       {"error", "the line holds a JSON value that is not an object"}});
          }
        }
        // A parser grown for a large line holds many times its size.
        dec.Trim();
        return use;
      });
  stats += file;
  // The parser's buffers fit the longest line read so far; a file with
  // large lines does not keep them for the rest of the read.
  dec.Trim();
  if (err) return err.Wrap(fmt::format("error reading line {}", file.lines + 1));
  return {};
}

core::Error TranscriptReader::ReadFile(const std::string& path, std::vector<JSONLRecord>& out) {
  const size_t first = out.size();
  // The anchor is the latest record of this file whose uuid is present and
  // not null; a summary line attaches to it, or waits for the next record.
  size_t anchor = SIZE_MAX;
  std::string pending_summary;
  core::Error err = ReadTranscriptObjects(path, decoder_, false, stats_, [&](const ObjectLine& line) {
    if (decoder_.TopString("type") == "summary") {
      Value data = decoder_.Build();
      if (anchor != SIZE_MAX) {
        SetRecordMember(out[anchor], "summary", std::move(data));
      } else if (const std::string* text = StrField(data, "summary")) {
        pending_summary = *text;
      }
      return kit::LineUse::kPassed;
    }
    JSONLRecord rec{Value(), path, line.number, {}};
    if (keep_encodings_) KeepEncoding(rec, line.text.size());
    rec.Data = BuildData(rec);
    const RecordFields f = RecordFields::Of(rec.Data);
    bool is_anchor = f.uuid != nullptr;
    if (RecordFields::True(f.isSidechain) && !f.parentUuid && anchor != SIZE_MAX) {
      const std::string* anchor_uuid = StrField(out[anchor].Data, "uuid");
      if (anchor_uuid) SetRecordMember(rec, "parentUuid", Value(*anchor_uuid));
    }
    if (!pending_summary.empty()) {
      Value s = Value::NewObject();
      s.Set("summary", Value(std::move(pending_summary)));
      SetRecordMember(rec, "summary", std::move(s));
      pending_summary.clear();
    }
    out.push_back(std::move(rec));
    if (is_anchor) anchor = out.size() - 1;
    pending_summary.clear();
    return kit::LineUse::kKept;
  });
  if (err) out.resize(first);
  return err;
}

core::Result<std::vector<JSONLRecord>> ParseSessionFile(const std::string& path) {
  TranscriptReader reader;
  std::vector<JSONLRecord> out;
  if (auto err = reader.ReadFile(path, out)) return err;
  return out;
}

}  // namespace vellumark::providers::claudecode
