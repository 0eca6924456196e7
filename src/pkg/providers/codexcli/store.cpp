/*
 * Finds the rollouts that belong to a project by walking the sessions tree and comparing the
 * working directory in each header with the project path. FindCodexSessions normalizes both sides
 * the same way, loads headers through LoadCodexSessionMeta and lets one shared judging step decide
 * what is kept. An unusable home directory or sessions root fails the search, whereas an
 * unreadable subfolder or header is only logged and passed over. The home lookup goes through a
 * process-wide hook set guarded by a mutex.
 */
#include "pkg/providers/codexcli/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "pkg/core/home.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/json.h"
#include "pkg/log/log.h"
#include "pkg/kit/fastjson.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/jsonrecord.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/ordered.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::codexcli {

namespace {

std::mutex& HooksMu() {
  // A function-local static is built on first use, so callers do not depend on static
  // initialization order across source files.
  static std::mutex mu;
  return mu;
}

OSHooks& HooksRef() {
  // Held by a pointer that is not deleted, so the hooks stay usable while other statics are
  // destroyed at exit.
  static OSHooks* hooks = new OSHooks(DefaultHooks());
  return *hooks;
}

}  // namespace

OSHooks DefaultHooks() {
  OSHooks h;
  h.UserHomeDir = [] { return kit::KnownHomeDir("$HOME is not defined", core::HomeLookup::kEnvOnly); };
  h.Stat = [](const std::string& path) -> core::Result<FileMode> {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return kit::NewOSError("stat", path, errno);
    // The mask drops the file type bits and keeps setuid, setgid and sticky with the rwx bits:
    // mode 0100755 gives 0755.
    return FileMode{S_ISDIR(st.st_mode), static_cast<uint32_t>(st.st_mode & 07777)};
  };
  h.LookPath = [](std::string_view name) { return kit::LookPath(name); };
  return h;
}

const OSHooks& Hooks() {
  // The lock covers fetching the reference, not later calls through it, so a caller still using
  // the reference must not overlap with SetHooks.
  std::lock_guard<std::mutex> lk(HooksMu());
  return HooksRef();
}

OSHooks SetHooks(OSHooks hooks) {
  std::lock_guard<std::mutex> lk(HooksMu());
  // The old set is moved out before the new one is assigned, and returning it lets the caller
  // restore it later.
  OSHooks old = std::move(HooksRef());
  HooksRef() = std::move(hooks);
  return old;
}

std::string CodexSessionsRoot(const std::string& home) {
  // Used as given: no trimming, no tilde expansion.
  if (const char* ch = std::getenv("CODEX_HOME"); ch && *ch) return kit::JoinPath(ch, "sessions");
  return kit::JoinPath({home, ".codex", "sessions"});
}

std::string NormalizeCodexPath(std::string_view path) {
  if (core::TrimUnicodeSpace(path).empty()) return "";
  std::string cleaned = kit::CleanPath(path);
  auto abs = kit::AbsPath(cleaned);
  // Each step falls back to the previous result. A project directory that has since been deleted
  // makes realpath fail, yet its absolute path can still match a rollout that recorded the same
  // spelling.
  if (!abs) return cleaned;
  char buf[PATH_MAX];
  if (::realpath(abs->c_str(), buf) == nullptr) return *abs;
  return kit::CleanPath(buf);
}

// Case is ignored on every platform: /Work/App matches /work/app.
bool CodexPathsMatch(std::string_view a, std::string_view b) { return a == b || kit::EqualFold(a, b); }

bool IsRolloutName(std::string_view name) {
  constexpr std::string_view ext = ".jsonl";
  // The size test must come first: for a shorter name the unsigned subtraction would wrap and
  // substr would throw. The bare name ".jsonl" passes.
  return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
}

namespace {

const char* KindName(encoding::Type t) {
  switch (t) {
    case encoding::Type::Array:
      return "array";
    case encoding::Type::Object:
      return "object";
    case encoding::Type::Number:
      return "number";
    case encoding::Type::String:
      return "string";
    case encoding::Type::Bool:
      return "bool";
    default:
      return "null";
  }
}

// Reads a string member the way a strict record decoder does: null leaves
// it unset, another type fails.
core::Error ReadStr(const kit::JSONNode& v, std::string_view field, std::string& out) {
  // Unset here means untouched: with a repeated key, "id":"a" followed by "id":null keeps "a".
  if (v.IsNull()) return {};
  if (!v.IsString()) {
    return core::Error::Format("json: cannot unmarshal {} into field {} of type string", KindName(v.type()), field);
  }
  out.assign(v.AsString());
  return {};
}

// The header's few fields read in place from the parsed line: the
// instructions it carries (tens of kilobytes) are never copied.
core::Error DecodeMetaFast(std::string_view line, CodexSessionMeta& meta) {
  // Kept per thread so that successive headers reuse its capacity. The strings are copied into
  // meta before the buffer is released or overwritten.
  thread_local std::string buf;
  kit::AssignPadded(buf, line);
  kit::JSONNode doc;
  if (auto err = kit::ParseJSONDocument(buf.data(), buf.size(), doc, false)) return err;
  if (!doc.IsObject()) {
    return core::Error::Format("json: cannot unmarshal {} into Go value of type codexSessionMeta", KindName(doc.type()));
  }
  core::Error failed;
  // Both callbacks share failed and assign it for each string they read, so they return false on
  // an error: a later good member would otherwise replace it with success. Members with other
  // names are ignored.
  doc.EachMember([&](std::string_view key, const kit::JSONNode& v) {
    if (key == "type") {
      failed = ReadStr(v, "type", meta.Type);
    } else if (key == "timestamp") {
      failed = ReadStr(v, "timestamp", meta.Timestamp);
    } else if (key == "payload") {
      // A null payload is accepted and leaves the ID and working directory empty;
      // FindCodexSessions then drops the rollout for its missing cwd.
      if (v.IsNull()) return true;
      if (!v.IsObject()) {
        failed = core::Error::Format("json: cannot unmarshal {} into field payload of type codexSessionMetaPayload",
                                     KindName(v.type()));
        return false;
      }
      v.EachMember([&](std::string_view pk, const kit::JSONNode& pv) {
        if (pk == "id") {
          failed = ReadStr(pv, "payload.id", meta.Payload.ID);
        } else if (pk == "timestamp") {
          failed = ReadStr(pv, "payload.timestamp", meta.Payload.Timestamp);
        } else if (pk == "cwd") {
          failed = ReadStr(pv, "payload.cwd", meta.Payload.CWD);
        }
        return !failed;
      });
    }
    return !failed;
  });
  // One huge header would otherwise pin its memory for the life of the thread; above 4 MiB of
  // capacity the buffer is swapped for an empty one.
  if (buf.capacity() > (4u << 20)) std::string().swap(buf);
  return failed;
}

}  // namespace

core::Result<CodexSessionMeta> DecodeCodexSessionMeta(std::string_view line) {
  CodexSessionMeta meta;
  if (auto err = DecodeMetaFast(line, meta)) return err.Wrap("failed to parse codex session meta");
  // A missing or null type leaves the string empty and is refused here too.
  if (meta.Type != "session_meta") return core::Error::Format("unexpected codex session record type: {}", meta.Type);
  return meta;
}

core::Result<CodexSessionMeta> LoadCodexSessionMeta(const std::string& path) {
  auto fd = kit::OpenSequentialFile(path, "open");
  if (!fd) return fd.error();
  // A header carries the agent's instructions (tens of kilobytes): the whole
  // first line is read, up to the record limit every reader shares.
  kit::BufferedReader reader(*fd, true, 64u << 10);
  kit::RecordLine rl = kit::ReadRecordLine(reader, kMaxLineBytes);
  if (rl.err) return rl.err;
  if (rl.too_long) return core::Error::Format("codex session meta exceeds line limit of {} bytes", kMaxLineBytes);
  // A file of zero bytes ends here, while one whose first line is blank reaches the "is empty"
  // error below. A header without a closing newline is accepted.
  if (rl.eof && rl.line.empty()) return core::Error::New("codex session meta not found");
  std::string_view line = core::TrimUnicodeSpace(rl.line);
  if (line.empty()) return core::Error::New("codex session meta is empty");
  return DecodeCodexSessionMeta(line);
}

core::Result<std::vector<CodexSessionInfo>> FindCodexSessions(const std::string& project_path,
                                                              const std::string& target_session_id,
                                                              bool stop_at_first, WalkFailure* failure) {
  if (failure) *failure = WalkFailure::kNone;
  std::string want = NormalizeCodexPath(project_path);
  if (want.empty()) {
    log::Debug("findCodexSessions: Unable to normalize project path", {{"projectPath", project_path}});
    // An empty project path stays empty and matches nothing, because rollouts with an empty cwd
    // are dropped before the comparison.
    want = project_path;
  }
  // Resolved before CODEX_HOME is consulted, so a failed home lookup ends the search even when
  // that variable is set.
  auto home = Hooks().UserHomeDir();
  if (!home) {
    log::Debug("findCodexSessions: Failed to resolve user home directory", {{"error", home.error()}});
    if (failure) *failure = WalkFailure::kHomeDir;
    return home.error().Wrap("failed to determine home directory");
  }
  const std::string root = CodexSessionsRoot(*home);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    // errno is saved at once, since the calls that follow may overwrite it.
    int e = errno;
    if (failure) *failure = WalkFailure::kSessionsRoot;
    if (e == ENOENT) {
      log::Debug("findCodexSessions: Codex sessions directory not found", {{"path", root}});
    } else {
      log::Debug("findCodexSessions: Failed to stat Codex sessions directory",
                 {{"path", root}, {"error", kit::NewOSError("stat", root, e)}});
    }
    return kit::NewOSError("stat", root, e).Wrap("sessions directory not accessible");
  }
  if (!S_ISDIR(st.st_mode)) {
    log::Debug("findCodexSessions: Codex sessions root is not a directory", {{"path", root}});
    if (failure) *failure = WalkFailure::kSessionsRoot;
    return core::Error::Format("sessions root is not a directory: {}", root);
  }
  // Newest first rests on descending name order, which needs zero-padded names: "12" comes before
  // "09", but a plain "9" would come before "12".
  auto years = kit::ReadDirEntries(root, kit::DirOrder::kByNameDesc);
  if (!years) {
    log::Debug("findCodexSessions: Failed to read Codex sessions root", {{"path", root}, {"error", years.error()}});
    if (failure) *failure = WalkFailure::kSessionsRoot;
    return years.error().Wrap("failed to read sessions root");
  }

  std::vector<CodexSessionInfo> out;
  // Most rollouts name the same few working directories.
  std::unordered_map<std::string, std::string> normalized;
  // The rollout's header, judged: whether the search ends here.
  auto consider = [&](const std::string& path, core::Result<CodexSessionMeta>& meta) {
    if (!meta) {
      log::Debug("findCodexSessions: Failed to load Codex session meta", {{"path", path}, {"error", meta.error()}});
      return false;
    }
    std::string id(core::TrimUnicodeSpace(meta->Payload.ID));
    auto at = normalized.find(meta->Payload.CWD);
    if (at == normalized.end()) at = normalized.emplace(meta->Payload.CWD, NormalizeCodexPath(meta->Payload.CWD)).first;
    const std::string& cwd = at->second;
    if (cwd.empty()) {
      log::Debug("findCodexSessions: Session meta missing cwd", {{"sessionID", id}, {"path", path}});
      return false;
    }
    if (!CodexPathsMatch(cwd, want)) return false;
    // Only the recorded ID is trimmed; the target must equal it exactly, including case.
    if (!target_session_id.empty() && id != target_session_id) return false;
    log::Debug("findCodexSessions: Codex CLI session matched project", {{"sessionID", id}, {"sessionPath", path}});
    // SessionID holds the trimmed ID, while the header in Meta keeps the ID as written.
    out.push_back(CodexSessionInfo{id, path, std::make_shared<const CodexSessionMeta>(std::move(meta).value())});
    if (!target_session_id.empty()) {
      log::Debug("findCodexSessions: Found target session, stopping search", {{"sessionID", id}});
      return true;
    }
    return stop_at_first;
  };
  // A whole listing walks the tree first, keeping the rollouts and the
  // folders it could not read in walk order: the headers are then read on
  // several threads, and judged (and logged) in that order. A search for
  // one session stops at its first match, reading as it walks.
  const bool whole = target_session_id.empty() && !stop_at_first;
  struct Step {
    std::string path;  // a rollout, or a folder not read (with what and error)
    const char* what = nullptr;
    core::Error error;
  };
  std::vector<Step> steps;
  auto log_folder_failed = [](const std::string& dir, const char* what, const core::Error& error) {
    log::Debug(fmt::format("findCodexSessions: Failed to read Codex {} directory", what),
               {{"path", dir}, {"error", error}});
  };
  auto list = [&](const std::string& dir, const char* what) -> std::vector<kit::DirEntry> {
    auto entries = kit::ReadDirEntries(dir, kit::DirOrder::kByNameDesc);
    if (!entries) {
      if (whole) {
        // The failure takes a place in steps so that its log entry comes out in walk order among
        // the rollouts. The empty list returned below lets the walk go on with the next folder.
        steps.push_back(Step{dir, what, entries.error()});
      } else {
        log_folder_failed(dir, what, entries.error());
      }
      return {};
    }
    return std::move(entries).value();
  };
  for (const kit::DirEntry& y : *years) {
    if (!y.is_dir) continue;
    const std::string ydir = root + "/" + y.name;
    for (const kit::DirEntry& m : list(ydir, "year")) {
      if (!m.is_dir) continue;
      const std::string mdir = ydir + "/" + m.name;
      for (const kit::DirEntry& d : list(mdir, "month")) {
        if (!d.is_dir) continue;
        const std::string ddir = mdir + "/" + d.name;
        for (const kit::DirEntry& f : list(ddir, "day")) {
          if (f.is_dir || !IsRolloutName(f.name)) continue;
          std::string path = ddir + "/" + f.name;
          if (whole) {
            steps.push_back(Step{std::move(path), nullptr, {}});
            continue;
          }
          auto meta = LoadCodexSessionMeta(path);
          // Only the headers up to the first match are opened.
          if (consider(path, meta)) return out;
        }
      }
    }
  }
  if (!whole) return out;
  kit::OrderedOptions run;
  run.workers = spi::SessionWorkerCount();
  run.window = 256;
  // The first callback may run on several threads, so it only reads its own step. The second
  // changes out and normalized without a lock and relies on being called one step at a time, in
  // index order.
  kit::RunOrdered<std::optional<core::Result<CodexSessionMeta>>>(
      steps.size(), run, nullptr,
      [&](size_t i) -> std::optional<core::Result<CodexSessionMeta>> {
        // An empty optional marks a folder step; the second callback tests what before it
        // dereferences meta.
        if (steps[i].what) return std::nullopt;
        return LoadCodexSessionMeta(steps[i].path);
      },
      [&](size_t i, std::optional<core::Result<CodexSessionMeta>>&& meta) {
        const Step& step = steps[i];
        if (step.what) {
          log_folder_failed(step.path, step.what, step.error);
        } else {
          consider(step.path, *meta);
        }
      });
  return out;
}

}  // namespace vellumark::providers::codexcli
