// All chat files of a project directory to sessions: files grouped by the
// short id in their names, each group merged into one record, given its
// logs.json entries, sorted and trimmed of leading warm-up input.
#include "pkg/providers/geminicli/parser.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::geminicli {

namespace {

// An empty string passes this test, so the caller checks the length as well.
bool IsHexDigits(std::string_view s) { return s.find_first_not_of("0123456789abcdefABCDEF") == s.npos; }

}  // namespace

// ---- File names ----

std::string ExtractSessionIDFromFilename(std::string_view name) {
  // For session-2025-01-02T03-04-1a2b3c4d.json the ending and the prefix are cut off, and the
  // eight hex digits after the last dash, 1a2b3c4d, are the short ID.
  if (!name.ends_with(".json")) return {};
  std::string_view stem = name.substr(0, name.size() - 5);
  if (!stem.starts_with("session-")) return {};
  std::string_view middle = stem.substr(8);
  size_t dash = middle.rfind('-');
  if (dash != std::string_view::npos) {
    std::string_view tail = middle.substr(dash + 1);
    if (tail.size() == 8 && IsHexDigits(tail)) return std::string(tail);
  }
  // With no such tail, up to eight leading characters are used: session-abc.json gives abc. A name
  // with nothing between prefix and ending gives an empty string, which GroupChatFiles counts as
  // skipped.
  return std::string(middle.substr(0, std::min<size_t>(8, middle.size())));
}

bool IsJSONLChatFileName(std::string_view name) { return name.starts_with("session-") && name.ends_with(".jsonl"); }

// ---- Merging ----

core::Result<GeminiSession> ParseAndMergeSessionFiles(const std::string& short_id,
                                                      const std::vector<std::string>& paths) {
  // One unreadable file does not lose the session: it is logged and left out, and the merge fails
  // only when no file could be parsed.
  if (paths.empty()) return core::Error::Format("no files provided for session with short ID {}", short_id);
  log::Debug("parseAndMergeSessionFiles: Parsing session files", {{"shortID", short_id}, {"fileCount", paths.size()}});
  std::vector<GeminiSession> records;
  for (const auto& p : paths) {
    auto s = ParseSessionFile(p);
    if (!s) {
      log::Warn("parseAndMergeSessionFiles: Failed to parse session file, skipping",
                {{"shortID", short_id}, {"file", p}, {"error", s.error()}});
      continue;
    }
    // A mismatch is only logged. The record still joins the group, and the merged ID is that of
    // the base record, not the short ID.
    if (!s->ID.starts_with(short_id)) {
      log::Warn("parseAndMergeSessionFiles: Session ID mismatch",
                {{"expectedPrefix", short_id}, {"actualID", s->ID}, {"file", p}});
    }
    records.push_back(std::move(*s));
  }
  if (records.empty()) return core::Error::Format("no valid session files found for short ID {}", short_id);
  // A single record returns here unsorted and with any repeated IDs intact; ReadChatGroup sorts it
  // later through NormalizeGeminiSession.
  if (records.size() == 1) return std::move(records[0]);

  // The record with the earliest start becomes the base. Everything except the messages and
  // LastUpdated is taken from it alone.
  std::stable_sort(records.begin(), records.end(),
                   [](const GeminiSession& a, const GeminiSession& b) { return a.StartTime < b.StartTime; });
  GeminiSession base = std::move(records[0]);
  std::vector<GeminiMessage> all = base.Messages ? std::move(*base.Messages) : std::vector<GeminiMessage>();
  for (size_t i = 1; i < records.size(); ++i) {
    if (records[i].Messages) {
      for (auto& m : *records[i].Messages) all.push_back(std::move(m));
    }
    if (records[i].LastUpdated > base.LastUpdated) base.LastUpdated = records[i].LastUpdated;
  }
  // The order decides which copy of a message survives below: the one with the earliest timestamp
  // or, on a tie, the one from the record that started first.
  std::stable_sort(all.begin(), all.end(),
                   [](const GeminiMessage& a, const GeminiMessage& b) { return a.Timestamp < b.Timestamp; });
  if (all.size() >= 2) {
    // Only real IDs identify a copy: messages without one are all kept.
    std::vector<GeminiMessage> kept;
    // The keys of seen_ids are views into the ID strings held in kept. Growing the vector would
    // move those strings and could leave the views dangling, so room for every message is reserved
    // first.
    kept.reserve(all.size());
    std::map<std::string_view, bool> seen_ids;
    for (auto& m : all) {
      if (!m.ID.empty()) {
        if (seen_ids.count(m.ID)) continue;
      }
      kept.push_back(std::move(m));
      // The key must come from the stored message, since the ID in m has just been moved away.
      if (!kept.back().ID.empty()) seen_ids.emplace(kept.back().ID, true);
    }
    all = std::move(kept);
  }
  const size_t total = all.size();
  base.Messages = std::move(all);
  log::Info("parseAndMergeSessionFiles: Successfully merged session files",
            {{"sessionId", base.ID},
             {"fileCount", records.size()},
             {"totalMessages", total},
             {"startTime", base.StartTime},
             {"lastUpdated", base.LastUpdated}});
  return base;
}

// ---- Normalising ----

std::vector<GeminiMessage> TrimWarmupMessages(std::vector<GeminiMessage> messages) {
  // Counts the leading user messages that are blank, slash commands or git commands. For "/help",
  // "git status", "Fix the build" it stops at 2, and the first two are dropped. A message from
  // anyone but the user also ends the count.
  size_t i = 0;
  for (; i < messages.size(); ++i) {
    const GeminiMessage& m = messages[i];
    if (m.Type != "user") break;
    std::string text(core::TrimUnicodeSpace(MsgContent(m)));
    if (text.empty() || text[0] == '/') continue;
    // The comparison includes the space after git, so "GIT status" counts as warm-up while "github
    // is down" and a bare "git" do not.
    if (text.size() >= 4) {
      std::string head = text.substr(0, 4);
      for (char& c : head) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (head == "git ") continue;
    }
    break;
  }
  // When everything is warm-up the list is returned whole, so a session made only of commands is
  // not emptied.
  if (i == 0 || i == messages.size()) return messages;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(i));
  return messages;
}

// Sorting has to come before trimming, because the trim looks only at the front of the list and
// would otherwise judge messages by their position in the file.
void NormalizeGeminiSession(GeminiSession& session) {
  if (!session.HasMessages()) return;
  auto& msgs = *session.Messages;
  std::stable_sort(msgs.begin(), msgs.end(),
                   [](const GeminiMessage& a, const GeminiMessage& b) { return a.Timestamp < b.Timestamp; });
  msgs = TrimWarmupMessages(std::move(msgs));
}

// ---- Finding sessions ----

core::Result<ChatGroups> GroupChatFiles(const std::string& project_dir) {
  ChatGroups out;
  out.project_dir = project_dir;
  const std::string chats = kit::JoinPath(project_dir, "chats");
  log::Debug("FindSessions: Scanning chats directory", {{"projectDir", project_dir}, {"chatsDir", chats}});
  struct stat st;
  // Only a missing directory counts as "no chats" and returns success with exists still false.
  // Other stat failures go on to the listing below, which reports its own error.
  if (::stat(chats.c_str(), &st) != 0 && errno == ENOENT) {
    log::Debug("FindSessions: Chats directory does not exist", {{"chatsDir", chats}});
    return out;
  }
  auto listed = kit::ReadDirEntries(
      chats, {.order = kit::DirOrder::kByName, .keep_read_on_failure = true, .follow_untyped_links = true});
  if (!listed) {
    core::Error err = listed.error();
    log::Error("FindSessions: Failed to read chats directory", {{"chatsDir", chats}, {"error", err}});
    return err.Wrap("failed to read chats directory");
  }
  // Set only once the listing has succeeded; LogScanCompleted stays silent without it.
  out.exists = true;
  const std::vector<kit::DirEntry>& entries = *listed;
  out.entries = static_cast<int>(entries.size());
  log::Debug("FindSessions: Found entries in chats directory", {{"chatsDir", chats}, {"entryCount", entries.size()}});

  // The logs are read once here for all groups and handed out by full session ID in ReadChatGroup.
  out.logs = ReadGeminiLogs(project_dir);
  if (!out.logs.empty()) log::Debug("FindSessions: Loaded logs for sessions", {{"sessionCount", out.logs.size()}});

  ScanStats& s = out.stats;
  for (const auto& e : entries) {
    if (e.is_dir) continue;
    if (IsJSONLChatFileName(e.name)) {
      ++s.jsonl_chats;
      continue;
    }
    if (!e.name.starts_with("session-") || !e.name.ends_with(".json")) continue;
    std::string short_id = ExtractSessionIDFromFilename(e.name);
    if (short_id.empty()) {
      log::Warn("FindSessions: Could not extract session ID from filename, skipping", {{"file", e.name}});
      ++s.skipped_files;
      continue;
    }
    // Files with the same short ID share one list of paths. The ID enters order only the first
    // time it is seen, so groups are visited in the order of their first file name.
    auto [it, added] = out.files.try_emplace(short_id);
    if (added) out.order.push_back(short_id);
    it->second.push_back(kit::JoinPath(chats, e.name));
  }
  s.groups = static_cast<int>(out.order.size());
  log::Debug("FindSessions: Grouped session files",
             {{"uniqueSessions", out.files.size()}, {"skippedFiles", s.skipped_files}});
  return out;
}

core::Result<GeminiSession> ReadChatGroup(const ChatGroups& groups, const std::string& short_id) {
  // The short ID must be one from this same ChatGroups, since at throws for an unknown key.
  const auto& paths = groups.files.at(short_id);
  auto merged = ParseAndMergeSessionFiles(short_id, paths);
  if (!merged) {
    log::Warn("FindSessions: Failed to parse/merge session files, skipping",
              {{"shortID", short_id}, {"fileCount", paths.size()}, {"error", merged.error()}});
    return merged.error();
  }
  // The lookup uses the full ID of the merged record, so it can only follow the merge. The entries
  // are copied, leaving groups unchanged for further reads.
  if (auto it = groups.logs.find(merged->ID); it != groups.logs.end()) {
    merged->Logs = it->second;
    log::Debug("FindSessions: Attached logs to merged session",
               {{"sessionId", merged->ID}, {"logCount", merged->Logs.size()}});
  }
  NormalizeGeminiSession(*merged);
  return merged;
}

// Each session is handed over to visit as soon as it is read. A group that fails is counted and
// does not stop the rest.
void ReadChatGroups(const ChatGroups& groups, const std::function<void(GeminiSession&&)>& visit) {
  int failures = 0;
  for (const auto& short_id : groups.order) {
    auto s = ReadChatGroup(groups, short_id);
    if (s) {
      visit(std::move(*s));
    } else {
      ++failures;
    }
  }
  LogScanCompleted(groups, failures);
}

// Callers that read groups one by one have to pass their own failure count: 5 groups with 1
// failure are logged as 4 sessions found.
void LogScanCompleted(const ChatGroups& groups, int failures) {
  if (!groups.exists) return;
  log::Info("FindSessions: Completed scan",
            {{"projectDir", groups.project_dir},
             {"sessionsFound", static_cast<int>(groups.order.size()) - failures},
             {"totalFiles", groups.entries - groups.stats.skipped_files},
             {"parseFailures", failures}});
}

}  // namespace vellumark::providers::geminicli
