/*
 * Builds an AgSession from one JSONL transcript. ParseTranscript reads the file whole, turns each
 * line into a step and sorts the steps; the session's times and model are then taken from that
 * order, while task outputs come from a neighbouring directory. Failing to open or read the
 * transcript fails the call, but a bad line or an unreadable task log costs only itself. The
 * prompt helpers work later on the finished steps.
 */
#include "pkg/providers/antigravitycli/transcript.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/store.h"
#include "pkg/kit/storewatcher.h"

namespace vellumark::providers::antigravitycli {

using encoding::Type;
using encoding::Value;

namespace {

// (?s) lets the request span lines, and the lazy group ends at the first closing tag. The static
// is compiled once, on first use.
const RE2& UserRequestRE() {
  static const RE2 re("(?s)<USER_REQUEST>(.*?)</USER_REQUEST>");
  return re;
}
// Each lazy alternative ends at its own closing tag, so text between two blocks survives the
// removal.
const RE2& WrapperRE() {
  static const RE2 re(
      "(?s)<ADDITIONAL_METADATA>.*?</ADDITIONAL_METADATA>|<USER_SETTINGS_CHANGE>.*?</USER_SETTINGS_CHANGE>|"
      "<SYSTEM_MESSAGE>.*?</SYSTEM_MESSAGE>");
  return re;
}
// The lazy capture ends at the first period followed by space or the end of the text, so a period
// inside a name is kept: "Model Selection from A to B 2.5 Pro. Next" gives "B 2.5 Pro". Without
// (?s) the names must stand on one line.
const RE2& ModelRE() {
  static const RE2 re(R"(Model Selection.{0,4}from .+? to (.+?)\.(?:\s|$))");
  return re;
}

// Reads a whole regular file (a FIFO at that name would block).
core::Error ReadWhole(const std::string& path, std::string& out) {
  auto data = kit::ReadRegularFile(path, {.refusal_verb = "read"});
  if (!data) return data.error();
  out = std::move(*data);
  return {};
}

// On false, `s` may be partly filled, so the caller has to drop it.
bool DecodeStep(Value& v, TranscriptStep& s, std::string& err) {
  if (v.type() != Type::Object) {
    err = fmt::format("json: cannot unmarshal {} into transcript step", encoding::TypeName(v.type()));
    return false;
  }
  encoding::Decoder d(v, false, true);
  d.Int("step_index", s.step_index);
  d.Str("source", s.source);
  d.Str("type", s.type);
  d.Str("status", s.status);
  d.Str("created_at", s.created_at);
  d.Str("content", s.content);
  d.Str("thinking", s.thinking);
  if (Value* calls = d.NestedMut("tool_calls", Type::Array)) {
    for (Value& c : calls->AsArray()) {
      ToolCall tc;
      if (c.type() == Type::Null) {
        // A null entry becomes an empty call, so the calls after it keep their positions.
        s.tool_calls.push_back(std::move(tc));
        continue;
      }
      if (c.type() != Type::Object) {
        err = "json: cannot unmarshal into tool call";
        return false;
      }
      encoding::Decoder cd(c, false, true);
      cd.Str("name", tc.name);
      cd.Map("args", tc.args);
      // Each call has its own decoder, whose error must be taken here, before it goes out of
      // scope. One bad call rejects the whole step.
      if (!cd.ok()) {
        err = cd.error();
        return false;
      }
      s.tool_calls.push_back(std::move(tc));
    }
  }
  if (!d.ok()) err = d.error();
  return d.ok();
}

}  // namespace

// Prefix and suffix take 9 characters, so "task-12.log" leaves "12" and gives 12. A minus sign is
// accepted: "task--3.log" gives -3.
std::optional<int64_t> TaskLogStep(std::string_view name) {
  if (name.size() < 9 || !name.starts_with("task-") || !name.ends_with(".log")) return std::nullopt;
  std::string_view mid = name.substr(5, name.size() - 9);
  // from_chars does not accept a leading plus sign.
  if (!mid.empty() && mid[0] == '+') mid.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(mid.data(), mid.data() + mid.size(), v);
  // The number must fill the whole middle: "task-.log", "task-12a.log" and a value beyond int64
  // are all refused.
  if (mid.empty() || ec != std::errc() || ptr != mid.data() + mid.size()) return std::nullopt;
  return v;
}

bool IsTaskLogName(std::string_view name) { return TaskLogStep(name).has_value(); }

// Works one level deep: a string member whose text parses as JSON is replaced by the parsed value,
// so "5" becomes the number 5, while text that does not parse stays a string. Null and other
// non-objects come back unchanged.
Value NormalizeFallbackArgs(const Value& args) {
  if (args.type() != Type::Object || args.AsObject().empty()) return args;
  Value out = Value::NewObject();
  for (const auto& [k, v] : args.AsObject()) {
    if (v.IsString()) {
      auto parsed = encoding::Parse(v.AsString());
      out.Set(k, parsed ? std::move(*parsed) : v);
    } else {
      out.Set(k, v);
    }
  }
  return out;
}

core::Error LoadTaskOutputs(const std::string& transcript_path, std::map<int64_t, std::string>& outputs,
                            std::map<std::string, std::string>* logs) {
  // Drops the file name and its directory: x/logs/transcript.jsonl leads to x/tasks.
  const std::string dir = kit::JoinPath(kit::DirName(kit::DirName(transcript_path)), "tasks");
  auto names = kit::ListDirNames(dir);
  // A conversation without a tasks directory simply has no outputs.
  if (!names) return kit::IsNotExist(names.error()) ? core::Error() : names.error();
  for (const auto& name : *names) {
    auto step = TaskLogStep(name);
    if (!step) continue;
    std::string path = kit::JoinPath(dir, name);
    if (kit::IsDirectory(path)) continue;
    std::string bytes;
    if (auto err = ReadWhole(path, bytes)) {
      log::Warn("antigravity: failed to read async task log", {{"path", path}, {"error", err}});
      continue;
    }
    std::string text = core::TrimSpace(bytes);
    // Names such as task-7.log and task-07.log share step 7, and the one listed last wins.
    if (!text.empty()) outputs[*step] = std::move(text);
    // The bytes are moved only after the trimmed copy is made. Blank logs are kept here, though
    // they give no output.
    if (logs) (*logs)[name] = std::move(bytes);
  }
  return {};
}

core::Result<AgSession> ParseTranscript(const std::string& conversation_id, const std::string& path,
                                        const HistoryIndex* history, const ConversationWorkspaceIndex* workspaces,
                                        bool raw, bool records) {
  // The file is read whole and its lines are viewed where they lie. Without
  // raw data the buffer is kept by the thread for the next transcript; with
  // it, the buffer becomes the raw data, holding the lines that were read.
  thread_local std::string reused;
  std::string own;
  std::string& text = raw ? own : reused;
  auto fd = kit::OpenRegularFile(path);
  if (!fd) return fd.error().Wrap(fmt::format("antigravity: cannot read transcript {}", path));
  int64_t failed_line = 0;
  if (auto err = kit::ReadLinesWhole(*fd, path, text, &failed_line)) {
    return err.Wrap(fmt::format("antigravity: read transcript {} line {}", path, failed_line));
  }
  // The suffix test is a cheap filter; the base name must then match exactly, so
  // old_transcript.jsonl passes the first test and fails the second.
  const bool plain = path.ends_with("transcript.jsonl") &&
                     kit::BaseName(path) == "transcript.jsonl";
  AgSession s;
  s.conversation_id = conversation_id;
  // Raw data holds the lines that became steps; without it nothing is
  // kept, so nothing is moved.
  kit::ReadStats stats;
  kit::KeepRecordLines(
      text, kit::kMaxRecordLineBytes, stats,
      [&](int64_t number) {
        log::Warn("antigravity: skipping oversized JSONL line", {{"file", path}, {"line", number}});
      },
      [&](int64_t number, std::string_view line, size_t) {
        std::string_view trimmed = core::TrimASCIISpace(line);
        if (trimmed.empty()) return kit::LineUse::kPassed;
        auto v = encoding::Parse(trimmed);
        TranscriptStep step;
        std::string err;
        if (!v) err = v.error().Text();
        // A failed parse has already set `err`, and the short circuit keeps DecodeStep from
        // reading a value that is not there.
        if (!v || !DecodeStep(*v, step, err)) {
          log::Warn("antigravity: skipping corrupted JSONL line",
                    {{"conversationId", conversation_id}, {"file", path}, {"line", number}, {"error", err}});
          return kit::LineUse::kSkipped;
        }
        if (plain) {
          for (auto& c : step.tool_calls) c.args = NormalizeFallbackArgs(c.args);
        }
        // Copied, because `trimmed` views a buffer that is either reused for the next transcript
        // or handed over as raw data.
        if (records) step.raw_record = std::string(trimmed);
        s.steps.push_back(std::move(step));
        return raw ? kit::LineUse::kKept : kit::LineUse::kPassed;
      });
  if (raw) {
    s.raw_data = std::move(text);
  } else if (reused.capacity() > (64u << 20)) {
    // Above 64 MiB the buffer is swapped with an empty string, which gives the memory back;
    // otherwise one huge transcript would hold it for the life of the thread.
    std::string().swap(reused);
  }
  // Steps with equal indexes keep their file order, and a step without an index counts as 0. This
  // must come before the times and the model are derived, since both depend on step order.
  std::stable_sort(s.steps.begin(), s.steps.end(),
                   [](const TranscriptStep& a, const TranscriptStep& b) { return a.step_index < b.step_index; });
  if (auto err = LoadTaskOutputs(path, s.task_outputs, raw ? &s.task_logs : nullptr)) {
    log::Debug("antigravity: failed to load async task outputs", {{"conversationId", conversation_id}, {"error", err}});
    s.task_outputs.clear();
    s.task_logs.clear();
  }
  if (!s.steps.empty()) {
    s.created_at = core::TrimSpace(s.steps.front().created_at);
    s.updated_at = core::TrimSpace(s.steps.back().created_at);
  }
  s.workspace = ResolveSessionWorkspace(conversation_id, history, workspaces);
  s.model = DeriveModel(s.steps);
  return s;
}

// The first request block wins and everything outside it is dropped, even when the block is blank.
// Only content without such a block falls back to removing the wrappers.
std::string CleanUserPrompt(std::string_view content) {
  re2::StringPiece cap;
  if (RE2::PartialMatch(re2::StringPiece(content.data(), content.size()), UserRequestRE(), &cap)) {
    return core::TrimSpace(std::string_view(cap.data(), cap.size()));
  }
  std::string s(content);
  RE2::GlobalReplace(&s, WrapperRE(), "");
  return core::TrimSpace(s);
}

std::string FirstUserPromptText(const AgSession& s) {
  for (const auto& st : s.steps) {
    if (st.type != "USER_INPUT") continue;
    std::string p = CleanUserPrompt(st.content);
    // An input holding nothing but wrapper blocks cleans to empty, and the search goes on.
    if (!p.empty()) return p;
  }
  return "";
}

// The earliest user input that matches decides; the result is empty when none does.
std::string DeriveModel(const std::vector<TranscriptStep>& steps) {
  for (const auto& st : steps) {
    if (st.type != "USER_INPUT") continue;
    std::string model;
    if (RE2::PartialMatch(st.content, ModelRE(), &model)) return core::TrimSpace(model);
  }
  return "";
}

}  // namespace vellumark::providers::antigravitycli
