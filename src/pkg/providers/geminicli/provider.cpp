/*
 * Connects a project's Gemini chats to the kit's file-store passes and answers lookups by session
 * ID separately. A pass begins in ListProject, which groups the chat files by name and keeps the
 * groups in the listing's shared state. ReadItem and ItemMetadata each merge one group on demand,
 * noting its update time on the item and counting failures in that shared state, which EndPass
 * then reports. A lookup by ID groups the files afresh and compares the ID inside each record.
 */
#include "pkg/providers/geminicli/provider.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>

#include "pkg/log/log.h"
#include "pkg/spi/delivery.h"
#include "pkg/providers/geminicli/builder.h"
#include "pkg/providers/geminicli/parser.h"
#include "pkg/providers/geminicli/store.h"
#include "pkg/kit/paths.h"

namespace vellumark::providers::geminicli {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

// The noun and both verbs follow the count: 1 gives "file ... was ... that session was", 2 gives
// "files ... were ... those sessions were".
std::string JSONLChatsWarning(int count) {
  if (count <= 0) return {};
  return fmt::format(
      "{} Gemini CLI chat file{} in the newer JSONL form {} not read: this version of vellumark reads only "
      "session-*.json chats, so {} not saved.",
      count, count == 1 ? "" : "s", count == 1 ? "was" : "were", count == 1 ? "that session was" : "those sessions were");
}

namespace {

// An empty text means nothing was passed over, so neither the log nor the user hears of it.
void WarnAboutJSONLChats(const ScanStats& stats) {
  std::string text = JSONLChatsWarning(stats.jsonl_chats);
  if (text.empty()) return;
  log::Warn("Gemini CLI chat files in the JSONL form were not read", {{"count", stats.jsonl_chats}});
  log::UserWarnText(text);
}

void PrintDetectionHelp(const core::Error& err) {
  if (const auto* pe = err.As<GeminiPathError>()) {
    if (pe->Kind == kKindTmpMissing) {
      log::UserWarn("Gemini tmp directory missing ({}).\n", pe->Path);
      log::UserMessage("Run the Gemini CLI once (e.g., `gemini`) so ~/.gemini/tmp is created, then rerun this command.\n");
      return;
    }
    // Any path error other than a missing tmp directory ends up here; errors of another type get
    // the plain line at the bottom.
    log::UserWarn("No Gemini data found for this project (expected hash {} at {}).\n", pe->ProjectHash, pe->Path);
    if (!pe->KnownHashes.empty()) {
      std::string joined;
      for (size_t i = 0; i < pe->KnownHashes.size(); ++i) joined += (i ? ", " : "") + pe->KnownHashes[i];
      log::UserMessage("Known Gemini project hashes: {}\n", joined);
    } else {
      log::UserMessage("No Gemini projects detected yet under ~/.gemini/tmp.\n");
    }
    log::UserMessage("Start a Gemini CLI session from your repo so the provider can pick it up.\n");
    return;
  }
  log::UserWarn("Gemini detection failed: {}\n", err.Text());
}

}  // namespace

bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  auto dir = ResolveGeminiProjectDir(project_path);
  if (!dir) {
    log::Debug("DetectAgent: Gemini project not found", {{"error", dir.error()}});
    if (verbose) PrintDetectionHelp(dir.error());
    return false;
  }
  const std::string chats = kit::JoinPath(*dir, "chats");
  struct stat st;
  // The entry's existence is enough, even with no chat in it yet. lstat looks at the entry itself
  // and does not follow a symlink.
  if (::lstat(chats.c_str(), &st) == 0) return true;
  if (verbose) {
    std::printf("Gemini data found at %s but no chats/*.json files exist yet.\n", dir->c_str());
    std::printf("Start a Gemini CLI session in this project so %s is created.\n", chats.c_str());
    std::printf("You can inspect %s for command history.\n", kit::JoinPath(*dir, "logs.json").c_str());
    std::fflush(stdout);
  }
  return false;
}

namespace {

// What a project's listing shares with its reads: the groups, and the reads
// that failed for the pass's closing line.
struct ProjectChats {
  ChatGroups groups;
  // Reads see the shared state as const, hence mutable; atomic keeps the count exact if reads
  // overlap.
  mutable std::atomic<int> failures{0};
};

// The item carries only the path of its group's first file; extracting the short id from that name
// again gives back the group's key.
core::Result<GeminiSession> ReadListedGroup(const kit::StoreListing& listing, kit::StoreItem& item) {
  const auto& chats = listing.Shared<ProjectChats>();
  auto s = ReadChatGroup(chats.groups, ExtractSessionIDFromFilename(kit::BaseName(item.path)));
  if (!s) {
    chats.failures.fetch_add(1);
    return s.error();
  }
  // Set from the merged record, so it covers all files of the group; a failed read leaves it
  // untouched.
  item.updated = s->LastUpdated;
  return s;
}

}  // namespace

core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse) {
  auto dir = ResolveGeminiProjectDir(project_path);
  if (!dir) return dir.error();
  auto groups = GroupChatFiles(*dir);
  if (!groups) return groups.error();
  auto chats = std::make_shared<ProjectChats>();
  chats->groups = std::move(groups).value();
  kit::StoreListing listing{.project = project_path};
  // An item stands for its group by the group's first file.
  for (const auto& short_id : chats->groups.order) listing.items.push_back({.path = chats->groups.files[short_id][0]});
  // Handed over last, since the loop above still reads the groups through this pointer.
  listing.shared = std::move(chats);
  return listing;
}

kit::ItemRead Provider::ReadItem(const kit::StoreListing& listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  auto s = ReadListedGroup(listing, item);
  if (!s) return {.failed = true};
  return {ConvertToAgentChatSession(std::move(*s), listing.project, options.debug_raw)};
}

// No row can mean a failed read or a session that ListingRow leaves out; only the former adds to
// the failure count.
std::optional<spi::SessionMetadata> Provider::ItemMetadata(const kit::StoreListing& listing, kit::StoreItem& item) {
  auto s = ReadListedGroup(listing, item);
  if (!s) return std::nullopt;
  return ListingRow(*s);
}

void Provider::EndPass(const kit::StoreListing& listing, kit::StoreUse) {
  const auto& chats = listing.Shared<ProjectChats>();
  LogScanCompleted(chats.groups, chats.failures.load());
  WarnAboutJSONLChats(chats.groups.stats);
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto dir = ResolveGeminiProjectDir(project_path);
  if (!dir) return dir.error();
  auto groups = GroupChatFiles(*dir);
  if (!groups) return groups.error();
  std::optional<GeminiSession> match;
  // Every group is visited, as a later one may hold a newer record of the same ID. The comparison
  // is strict, so on equal times the first one found stays.
  ReadChatGroups(*groups, [&](GeminiSession&& s) {
    // Of several records with the ID, the most recently updated one.
    if (s.ID == session_id && (!match || s.LastUpdated > match->LastUpdated)) match = std::move(s);
  });
  // An unknown ID is a success with a null session, not an error.
  if (!match) return spi::SessionPtr();
  return spi::ShareSession(ConvertToAgentChatSession(std::move(*match), project_path, debug_raw));
}

}  // namespace vellumark::providers::geminicli
