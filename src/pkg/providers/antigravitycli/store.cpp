#include "pkg/providers/antigravitycli/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::antigravitycli {

using encoding::Type;
using encoding::Value;

namespace {

constexpr size_t kLineLimit = kit::kMaxRecordLineBytes;

const RE2& UserRequestRE() {
  static const RE2 re("(?s)<USER_REQUEST>(.*?)</USER_REQUEST>");
  return re;
}
const RE2& WrapperRE() {
  static const RE2 re(
      "(?s)<ADDITIONAL_METADATA>.*?</ADDITIONAL_METADATA>|<USER_SETTINGS_CHANGE>.*?</USER_SETTINGS_CHANGE>|"
      "<SYSTEM_MESSAGE>.*?</SYSTEM_MESSAGE>");
  return re;
}
const RE2& ModelRE() {
  static const RE2 re(R"(Model Selection.{0,4}from .+? to (.+?)\.(?:\s|$))");
  return re;
}

bool IsDirPath(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

core::Result<std::string> ResolveAntigravityDir() {
  std::string home = kit::HomeDir();
  if (home.empty()) return core::Error::New("$HOME is not defined").Wrap("antigravity: cannot resolve home dir");
  return kit::JoinPath({home, ".gemini", "antigravity-cli"});
}

static core::Result<std::string> UnderRoot(std::string_view name) {
  auto root = ResolveAntigravityDir();
  if (!root) return root.error();
  return kit::JoinPath(*root, name);
}

core::Result<std::string> ResolveBrainDir() { return UnderRoot("brain"); }
core::Result<std::string> ResolveHistoryPath() { return UnderRoot("history.jsonl"); }
core::Result<std::string> ResolveConversationSummariesPath() { return UnderRoot("conversation_summaries.db"); }
core::Result<std::string> ResolveAntigravityLogDir() { return UnderRoot("log"); }
core::Result<std::string> ResolveGeminiProjectsDir() {
  std::string home = kit::HomeDir();
  if (home.empty()) return core::Error::New("$HOME is not defined").Wrap("antigravity: cannot resolve home dir");
  return kit::JoinPath({home, ".gemini", "config", "projects"});
}

static core::Result<std::string> TranscriptIn(const std::string& brain, const std::string& conversation_id) {
  const std::string dir = kit::JoinPath({brain, conversation_id, ".system_generated", "logs"});
  for (const char* name : {"transcript_full.jsonl", "transcript.jsonl"}) {
    std::string p = kit::JoinPath(dir, name);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
    if (errno != ENOENT && errno != ENOTDIR) return kit::NewOSError("stat", p, errno);
  }
  return std::string();
}

core::Result<std::string> ResolveTranscriptPath(const std::string& conversation_id) {
  auto brain = ResolveBrainDir();
  if (!brain) return brain.error();
  // The ID may come from the command line or the index: it must stay one
  // directory name inside the store.
  if (auto bad = kit::ValidateSessionID(conversation_id)) return bad.Wrap("antigravity: invalid conversation id");
  return TranscriptIn(*brain, conversation_id);
}

core::Result<std::vector<ConversationFile>> ListConversationFiles() {
  auto brain = ResolveBrainDir();
  if (!brain) return brain.error();
  std::vector<ConversationFile> out;
  DIR* d = ::opendir(brain->c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return kit::NewOSError("open", *brain, errno).Wrap("antigravity: unable to read brain dir");
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  for (auto& name : names) {
    if (!IsDirPath(kit::JoinPath(*brain, name))) continue;
    auto t = TranscriptIn(*brain, name);
    if (!t || t->empty()) continue;
    struct stat st;
    if (::stat(t->c_str(), &st) != 0) continue;
    out.push_back(ConversationFile{name, *t, kit::ModNanos(st)});
  }
  std::sort(out.begin(), out.end(),
            [](const ConversationFile& a, const ConversationFile& b) { return a.mod_time > b.mod_time; });
  return out;
}

bool PathWithin(const std::string& path, const std::string& root) {
  return CanonicalPathWithin(kit::CanonicalizePathOrClean(path), kit::CanonicalizePathOrClean(root));
}

bool CanonicalPathWithin(const std::string& p, const std::string& r) {
  if (p.empty() || r.empty()) return false;
  if (p == r) return true;
  if (r == "/") return p[0] == '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

std::optional<int64_t> TaskLogStep(std::string_view name) {
  if (name.size() < 9 || !name.starts_with("task-") || !name.ends_with(".log")) return std::nullopt;
  std::string_view mid = name.substr(5, name.size() - 9);
  if (!mid.empty() && mid[0] == '+') mid.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(mid.data(), mid.data() + mid.size(), v);
  if (mid.empty() || ec != std::errc() || ptr != mid.data() + mid.size()) return std::nullopt;
  return v;
}

bool IsTaskLogName(std::string_view name) { return TaskLogStep(name).has_value(); }

namespace {

// Reads a whole regular file (a FIFO at that name would block).
core::Error ReadWhole(const std::string& path, std::string& out) {
  auto data = kit::ReadRegularFile(path, {.refusal_verb = "read"});
  if (!data) return data.error();
  out = std::move(*data);
  return {};
}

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
  const std::string dir = kit::JoinPath(kit::DirName(kit::DirName(transcript_path)), "tasks");
  auto names = kit::ListDirNames(dir);
  if (!names) return kit::IsNotExist(names.error()) ? core::Error() : names.error();
  for (const auto& name : *names) {
    auto step = TaskLogStep(name);
    if (!step) continue;
    std::string path = kit::JoinPath(dir, name);
    if (IsDirPath(path)) continue;
    std::string bytes;
    if (auto err = ReadWhole(path, bytes)) {
      log::Warn("antigravity: failed to read async task log", {{"path", path}, {"error", err}});
      continue;
    }
    std::string text = core::TrimSpace(bytes);
    if (!text.empty()) outputs[*step] = std::move(text);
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
  const bool plain = path.ends_with("transcript.jsonl") &&
                     kit::BaseName(path) == "transcript.jsonl";
  AgSession s;
  s.conversation_id = conversation_id;
  // Raw data holds the lines that became steps; without it nothing is
  // kept, so nothing is moved.
  kit::ReadStats stats;
  kit::KeepRecordLines(
      text, kLineLimit, stats,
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
        if (!v || !DecodeStep(*v, step, err)) {
          log::Warn("antigravity: skipping corrupted JSONL line",
                    {{"conversationId", conversation_id}, {"file", path}, {"line", number}, {"error", err}});
          return kit::LineUse::kSkipped;
        }
        if (plain) {
          for (auto& c : step.tool_calls) c.args = NormalizeFallbackArgs(c.args);
        }
        if (records) step.raw_record = std::string(trimmed);
        s.steps.push_back(std::move(step));
        return raw ? kit::LineUse::kKept : kit::LineUse::kPassed;
      });
  if (raw) {
    s.raw_data = std::move(text);
  } else if (reused.capacity() > (64u << 20)) {
    std::string().swap(reused);
  }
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

core::Result<HistoryIndex> LoadHistoryIndex() {
  auto path = ResolveHistoryPath();
  if (!path) return path.error();
  HistoryIndex index;
  auto reader = kit::BufferedReader::Open(*path, 65536);
  if (!reader) {
    if (kit::IsNotExist(reader.error())) return index;
    return reader.error().Wrap("antigravity: cannot open history file");
  }
  kit::ReadStats stats;
  core::Error err = kit::ForEachRecordLine(
      **reader, kLineLimit, stats,
      [&](int64_t number) {
        // One oversized prompt must not cost every conversation its project.
        log::Warn("antigravity: skipping oversized history line", {{"file", *path}, {"line", number}});
      },
      [&](int64_t, std::string_view line) {
        std::string trimmed = core::TrimSpace(line);
        if (trimmed.empty()) return kit::LineUse::kPassed;
        auto v = encoding::Parse(trimmed);
        HistoryEntry e;
        std::string err;
        if (!v) {
          err = v.error().Text();
        } else if (v->type() != Type::Object) {
          err = fmt::format("json: cannot unmarshal {} into history entry", encoding::TypeName(v->type()));
        } else {
          encoding::Decoder d(*v, false, true);
          d.Str("display", e.display);
          d.Int("timestamp", e.timestamp);
          d.Str("workspace", e.workspace);
          d.Str("conversationId", e.conversation_id);
          if (!d.ok()) err = d.error();
        }
        if (!err.empty()) {
          log::Debug("antigravity: skipping malformed history line", {{"error", err}});
          return kit::LineUse::kSkipped;
        }
        if (!e.conversation_id.empty()) {
          std::string id = e.conversation_id;
          index[id] = std::move(e);
        }
        return kit::LineUse::kKept;
      });
  if (err) return err.Wrap("antigravity: cannot scan history file");
  return index;
}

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
    if (!p.empty()) return p;
  }
  return "";
}

std::string DeriveModel(const std::vector<TranscriptStep>& steps) {
  for (const auto& st : steps) {
    if (st.type != "USER_INPUT") continue;
    std::string model;
    if (RE2::PartialMatch(st.content, ModelRE(), &model)) return core::TrimSpace(model);
  }
  return "";
}

std::string ResolveSessionWorkspace(const std::string& conversation_id, const HistoryIndex* history,
                                    const ConversationWorkspaceIndex* workspaces) {
  if (history) {
    if (auto it = history->find(conversation_id); it != history->end()) {
      std::string ws = core::TrimSpace(it->second.workspace);
      if (!ws.empty()) return ws;
    }
  }
  if (workspaces) {
    std::string key = conversation_id;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto it = workspaces->find(key); it != workspaces->end()) return core::TrimSpace(it->second);
  }
  return "";
}

std::string StripFileURI(std::string_view text) {
  std::string t = core::TrimSpace(text);
  if (!t.starts_with("file:")) return t;
  auto p = kit::FileURIToPath(t);
  if (p) return *p;
  if (t.starts_with("file://")) return t.substr(7);
  return t;
}

std::string MsEpochToRFC3339(int64_t ms) {
  return encoding::FormatEpoch(std::chrono::milliseconds(ms), {.full_range = true});
}

}  // namespace vellumark::providers::antigravitycli
