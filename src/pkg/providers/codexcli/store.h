// Where Codex CLI keeps its rollouts and how they are found: the sessions
// root, the newest-first walk of its year/month/day tree, the session_meta
// header of each rollout and the project match on its working directory.
// The operating-system lookups behind the walk and the launch can be
// replaced as a whole for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vellumark::providers::codexcli {

// Lines longer than this (newline included) are skipped, never held.
inline constexpr size_t kMaxLineBytes = 64u << 20;
// Lines longer than this are read normally after a debug note.
inline constexpr size_t kLargeLineBytes = 10u << 20;

// The process-wide operating-system lookups of the provider.
struct FileMode {
  bool is_dir = false;
  uint32_t perm = 0;  // permission bits
};
struct OSHooks {
  std::function<core::Result<std::string>()> UserHomeDir;
  std::function<core::Result<FileMode>(const std::string&)> Stat;  // follows links
  std::function<core::Result<std::string>(std::string_view)> LookPath;
};
// The hooks in use (the system's by default).
const OSHooks& Hooks();
// Replaces every hook; returns the previous set. Not for concurrent use with
// running provider operations.
OSHooks SetHooks(OSHooks hooks);
OSHooks DefaultHooks();

// <CODEX_HOME>/sessions when CODEX_HOME is non-empty, else
// <home>/.codex/sessions.
std::string CodexSessionsRoot(const std::string& home);

// Blank gives ""; otherwise cleaned, made absolute and resolved through
// symbolic links where possible.
std::string NormalizeCodexPath(std::string_view path);
// Equal byte for byte or under simple case folding.
bool CodexPathsMatch(std::string_view a, std::string_view b);

// A rollout's name: extension exactly ".jsonl".
bool IsRolloutName(std::string_view name);

struct CodexSessionMeta {
  std::string Type;
  std::string Timestamp;
  struct {
    std::string ID;
    std::string Timestamp;
    std::string CWD;
  } Payload;
};

// Decodes and checks one first line (already trimmed, not empty).
core::Result<CodexSessionMeta> DecodeCodexSessionMeta(std::string_view line);
// The first line of a rollout (up to the shared record limit) decoded as its
// session_meta header.
core::Result<CodexSessionMeta> LoadCodexSessionMeta(const std::string& path);

struct CodexSessionInfo {
  std::string SessionID;
  std::string SessionPath;
  std::shared_ptr<const CodexSessionMeta> Meta;
};

// The two kinds of failure of the walk, which callers tell apart.
enum class WalkFailure { kNone, kHomeDir, kSessionsRoot };

// The project's rollouts, newest first; with a target ID only the first
// rollout of that ID; with stop_at_first at most one.
core::Result<std::vector<CodexSessionInfo>> FindCodexSessions(const std::string& project_path,
                                                              const std::string& target_session_id,
                                                              bool stop_at_first,
                                                              WalkFailure* failure = nullptr);

}  // namespace vellumark::providers::codexcli
