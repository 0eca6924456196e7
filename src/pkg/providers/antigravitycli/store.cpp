/*
 * Locates the agent's files below the home directory, lists the conversations that have a
 * transcript, loads the prompt history and works out which workspace a conversation belongs to. A
 * missing conversation folder, history file or transcript is an empty result, not an error.
 * LoadHistoryIndex keys its entries by conversation ID, and ResolveSessionWorkspace looks them up
 * there without reading any file itself, so a caller loads the indexes first. The path helpers at
 * the end are shared with the renderers.
 */
#include "pkg/providers/antigravitycli/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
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
#include "pkg/kit/storewatcher.h"
#include "pkg/kit/terminalagent.h"

namespace vellumark::providers::antigravitycli {

using encoding::Type;
using encoding::Value;

namespace {

constexpr size_t kLineLimit = kit::kMaxRecordLineBytes;

}  // namespace

core::Result<std::string> ResolveAntigravityDir() {
  auto home = kit::KnownHomeDir("antigravity: cannot resolve home dir: $HOME is not defined");
  if (!home) return home.error();
  return kit::JoinPath({*home, ".gemini", "antigravity-cli"});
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
// Built from the home directory, not with UnderRoot, because this folder lies beside the agent's
// root and not inside it.
core::Result<std::string> ResolveGeminiProjectsDir() {
  auto home = kit::KnownHomeDir("antigravity: cannot resolve home dir: $HOME is not defined");
  if (!home) return home.error();
  return kit::JoinPath({*home, ".gemini", "config", "projects"});
}

// Tries the full transcript first and the short one second; "" means that neither exists.
static core::Result<std::string> TranscriptIn(const std::string& brain, const std::string& conversation_id) {
  const std::string dir = kit::JoinPath({brain, conversation_id, ".system_generated", "logs"});
  for (const char* name : {"transcript_full.jsonl", "transcript.jsonl"}) {
    std::string p = kit::JoinPath(dir, name);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
    // Only "does not exist" moves on to the next name; ENOTDIR covers a plain file standing where
    // a folder is expected. Another failure, such as a denied permission, is returned, so an
    // unreadable full transcript is not silently replaced by the short one.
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
  // In the folder's own order, as the sort by time below has always been given it.
  auto entries = kit::ReadDirEntries(*brain, {.keep_read_on_failure = true});
  if (!entries) {
    // No folder means no conversations yet, so the list is empty.
    if (kit::ErrnoOf(entries.error()) == ENOENT) return out;
    return entries.error().Wrap("antigravity: unable to read brain dir");
  }
  for (const kit::DirEntry& e : *entries) {
    const std::string& name = e.name;
    if (!kit::IsDirectory(kit::JoinPath(*brain, name))) continue;
    auto t = TranscriptIn(*brain, name);
    // A conversation whose transcript is missing or cannot be examined is left out, so one bad
    // folder does not fail the whole listing.
    if (!t || t->empty()) continue;
    struct stat st;
    // The file can disappear between the check in TranscriptIn and this one.
    if (::stat(t->c_str(), &st) != 0) continue;
    out.push_back(ConversationFile{name, *t, kit::ModNanos(st)});
  }
  // Newest first. std::sort is not stable, so files with equal times may come out in any order.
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
  // The root directory needs its own case: the general test below expects a slash right after the
  // root, and "/a" has none at index 1.
  if (r == "/") return p[0] == '/';
  // The slash after the prefix keeps siblings apart. For root "/a/b" the character at index 4
  // decides: "/a/b/c" has a slash there and is inside, "/a/bc" has "c" and is not.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

core::Result<HistoryIndex> LoadHistoryIndex() {
  auto path = ResolveHistoryPath();
  if (!path) return path.error();
  HistoryIndex index;
  auto reader = kit::BufferedReader::Open(*path, 65536);
  if (!reader) {
    // Without a history file the index is simply empty, and the workspace has to come from
    // elsewhere.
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
        // Bad JSON, a value that is not an object and a field of the wrong type all end up in
        // `err`. Such a line is skipped and the scan goes on; only a failure of the scan itself is
        // returned to the caller.
        if (!err.empty()) {
          log::Debug("antigravity: skipping malformed history line", {{"error", err}});
          return kit::LineUse::kSkipped;
        }
        if (!e.conversation_id.empty()) {
          // The ID is copied first because `e`, which holds it, is moved in the next statement. A
          // later line for the same conversation replaces the earlier one: "/a" followed by "/b"
          // leaves "/b".
          std::string id = e.conversation_id;
          index[id] = std::move(e);
        }
        return kit::LineUse::kKept;
      });
  if (err) return err.Wrap("antigravity: cannot scan history file");
  return index;
}

// The prompt history wins over the workspace index, and a blank workspace in it counts as unknown.
// Either index may be null. "" means that neither knows the conversation.
std::string ResolveSessionWorkspace(const std::string& conversation_id, const HistoryIndex* history,
                                    const ConversationWorkspaceIndex* workspaces) {
  if (history) {
    if (auto it = history->find(conversation_id); it != history->end()) {
      std::string ws = core::TrimSpace(it->second.workspace);
      if (!ws.empty()) return ws;
    }
  }
  if (workspaces) {
    // History is keyed by the ID as written, this index by its lower-case form: "AB-1" is looked
    // up here as "ab-1".
    std::string key = conversation_id;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto it = workspaces->find(key); it != workspaces->end()) return core::TrimSpace(it->second);
  }
  return "";
}

// Accepts plain paths as well, which come back merely trimmed, so callers need not check what they
// have.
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
