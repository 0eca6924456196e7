/*
 * Ties a project path to its chats and turns one store.db into a session. Detection, listing and a
 * read by ID each resolve the project's hash directory first, and ReadSession then does the
 * reading for both ReadItem and ReadAgentChatSession. The two differ in failure: ReadItem logs the
 * error and yields nothing, while ReadAgentChatSession hands it to its caller. ListProject puts
 * the hash directory into the listing, and ReadItem takes it from there.
 */
#include "pkg/providers/cursorcli/provider.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/providers/cursorcli/store.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"
#include "pkg/spi/delivery.h"
#include "pkg/spi/readpass.h"

namespace vellumark::providers::cursorcli {

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

namespace {

// Has three outcomes: an empty optional when the chat has no store, an error when the store can't
// be read or modelled, and a session otherwise. debug_raw fills RawData even when raw_data is
// false, because the dump is written from it.
core::Result<std::optional<spi::AgentChatSession>> ReadSession(const std::string& hash_dir,
                                                               const std::string& project_path,
                                                               const std::string& session_id, bool debug_raw,
                                                               MessageTimestampCache* cache, bool raw_data = true) {
  if (!HasStoreDB(hash_dir, session_id)) return std::optional<spi::AgentChatSession>();
  const std::string dir = kit::JoinPath(hash_dir, session_id);
  log::Debug("Reading Cursor CLI session", {{"sessionID", session_id}, {"sessionPath", dir}});
  auto read = ReadSessionData(dir);
  if (!read) return read.error().Wrap("failed to read session data");
  std::optional<spi::AgentChatSession> s(std::in_place);
  // The raw data first: building then frees each blob as it reads it.
  if (raw_data || debug_raw) s->RawData = EncodeBlobRecords(read->Ordered);
  // Swapping with an empty temporary releases the orphans' memory before the model is built; from
  // here on, the debug dump is their one reader.
  if (!debug_raw) std::vector<BlobRecord>().swap(read->Orphans);
  // Ordered is moved away here, so nothing below may read it. CreatedAt and Slug are not moved, as
  // the session takes them next.
  auto data = GenerateAgentSession(std::move(read->Ordered), project_path, session_id, read->CreatedAt, read->Slug,
                                   cache);
  if (!data) return data.error().Wrap("failed to generate SessionData");
  s->SessionID = session_id;
  s->CreatedAt = read->CreatedAt;
  s->Slug = read->Slug;
  if (debug_raw) {
    // A failed dump costs a warning, not the session. The directory lookup for that warning can
    // fail too, and then an empty path is logged.
    if (core::Error e = WriteDebugOutput(session_id, s->RawData, read->Orphans)) {
      auto dbg = kit::GetDebugDir(session_id);
      log::Warn("Failed to write debug output",
                {{"sessionID", session_id}, {"path", dbg ? *dbg : std::string()}, {"error", e}});
    }
  }
  s->SessionData = std::make_shared<const spi::schema::SessionData>(std::move(*data));
  return s;
}

}  // namespace

core::Result<spi::SessionPtr> ReadAgentChatSession(const std::string& hash_dir, const std::string& project_path,
                                                   const std::string& session_id, bool debug_raw,
                                                   MessageTimestampCache* cache) {
  // A read pass (reindex) reads session data only.
  auto s = ReadSession(hash_dir, project_path, session_id, debug_raw, cache, spi::CurrentReadPass() == nullptr);
  return kit::ShareRead(std::move(s));
}

// The chain stops at the first thing missing: chats directory, hash directory, session list,
// store. One chat directory with a store is enough to succeed.
bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  bool found = false;
  std::string hash_dir;
  auto chats = GetCursorChatsDir();
  struct stat st;
  if (!chats) {
    log::Debug("DetectAgent: Failed to get cursor chats directory", {{"error", chats.error()}});
  } else if (::stat(chats->c_str(), &st) != 0) {
    log::Debug("DetectAgent: Cursor chats directory doesn't exist", {{"path", *chats}});
  } else if (auto dir = GetProjectHashDir(project_path); !dir) {
    log::Debug("DetectAgent: Failed to get project hash directory", {{"error", dir.error()}});
  } else {
    hash_dir = *dir;
    auto ids = GetCursorSessionDirs(*dir);
    if (!ids) {
      log::Debug("DetectAgent: No Cursor project found", {{"expected_path", *dir}, {"error", ids.error()}});
    } else {
      for (const std::string& id : *ids) {
        if (HasStoreDB(*dir, id)) {
          log::Debug("DetectAgent: Cursor CLI project found", {{"hashDir", *dir}, {"sessionID", id}});
          found = true;
          break;
        }
      }
      if (!found) log::Debug("DetectAgent: No valid Cursor sessions found", {{"hashDir", *dir}});
    }
  }
  // The help text is for a verbose call that found nothing; a quiet call leaves its reasons in the
  // debug log.
  if (found || !verbose) return found;
  fmt::print("\n");
  log::UserWarn("No Cursor CLI project was found for this directory.\n");
  log::UserMessage("Cursor CLI hasn't created a project folder for your current directory yet.\n");
  log::UserMessage("This happens when Cursor CLI hasn't been run in this directory.\n\n");
  log::UserMessage("To fix this:\n");
  log::UserMessage("  1. Run `vellumark run cursor` to start Cursor CLI in this directory\n");
  log::UserMessage("  2. Or run Cursor CLI directly with `cursor-agent`, then try syncing again\n\n");
  // hash_dir is still empty if the chain broke before the project hash was resolved, so there is
  // no folder to name.
  if (!hash_dir.empty()) log::UserMessage("Expected project folder: {}\n", hash_dir);
  fmt::print("\n");
  std::fflush(stdout);
  return false;
}

// A hash directory that can't be resolved is an error, but one whose chats can't be listed gives
// an empty listing: a project without chats is a normal state.
core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse use) {
  auto dir = GetProjectHashDir(project_path);
  if (!dir) return dir.error().Wrap("failed to get project hash directory");
  // ReadItem fetches this string back with Shared<std::string>(), so the type stored here and the
  // type asked for there must change together.
  kit::StoreListing listing{.project = project_path, .shared = std::make_shared<const std::string>(*dir)};
  auto ids = GetCursorSessionDirs(*dir);
  if (!ids) return listing;
  for (const std::string& id : *ids) {
    // Listing rows say why a chat without a store is left out.
    if (use != kit::StoreUse::kList && !HasStoreDB(*dir, id)) continue;
    listing.items.push_back({.path = kit::JoinPath({*dir, id, kStoreFile}), .id = id});
  }
  return listing;
}

// An error becomes a debug line and an empty read, which lets a run over many chats go on past a
// broken one.
kit::ItemRead Provider::ReadItem(const kit::StoreListing&listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  auto s = ReadSession(listing.Shared<std::string>(), listing.project, item.id, options.debug_raw, nullptr,
                       options.raw_data);
  if (!s) {
    log::Debug("Failed to get session", {{"sessionID", item.id}, {"error", s.error()}});
    return {};
  }
  return {std::move(*s)};
}

// An ID that fails validation gets a null session and no error, the same answer as for a chat
// without a store.
core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  // The ID names a directory under the chats path: "../.." must not escape.
  if (kit::ValidateSessionID(session_id)) return spi::SessionPtr();
  auto dir = GetProjectHashDir(project_path);
  if (!dir) return dir.error().Wrap("failed to get project hash directory");
  return ReadAgentChatSession(*dir, project_path, session_id, debug_raw);
}

}  // namespace vellumark::providers::cursorcli
