/*
 * Turns session logs found in the store into delivered sessions, listing items and probe results.
 * The full reads parse a log, drop it if it has no events, and pass it to
 * ConvertToAgentChatSession, which checks the ID before building anything. The probe applies the
 * same tests to a partial read, so the two must change together. Skipped unsafe IDs add up in the
 * provider's atomic counter, which each path passes down.
 */
#include "pkg/providers/musecode/provider.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/musecode/store.h"
#include "pkg/kit/debugdump.h"
#include "pkg/kit/paths.h"
#include "pkg/spi/delivery.h"
#include "pkg/kit/slug.h"

namespace vellumark::providers::musecode {

namespace {

// Full reads, listing rows and probes share this gate, so they refuse the same IDs. The warning
// gives the file's path and not the rejected ID.
bool CheckID(const MuseSession& s, std::atomic<int64_t>* unsafe_skipped) {
  if (s.SafeID()) return true;
  if (unsafe_skipped) unsafe_skipped->fetch_add(1);
  log::Warn("Muse Code: skipping a session with an unsafe id", {{"path", s.FilePath}});
  return false;
}


}  // namespace

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

// The session is taken by value because its raw bytes are moved into the result; a caller that
// still needs its own must pass a copy.
std::optional<spi::AgentChatSession> ConvertToAgentChatSession(MuseSession s, const std::string& workspace_root,
                                                               bool debug_raw, std::atomic<int64_t>* unsafe_skipped) {
  // The ID can come from a record inside the file and names history files,
  // index rows and the agent's resume argument.
  if (!CheckID(s, unsafe_skipped)) return std::nullopt;
  auto data = GenerateAgentSession(s, workspace_root);
  if (!data) {
    log::Error("convertToAgentChatSession: failed to generate session data", {{"sessionId", s.ID}, {"error", data.error()}});
    return std::nullopt;
  }
  data->Slug = MuseSessionSlug(s);
  spi::AgentChatSession out;
  out.SessionID = s.ID;
  out.CreatedAt = s.StartTime;
  out.Slug = data->Slug;
  if (debug_raw) {
    // A failed debug dump is only logged and the session is still delivered. When the directory
    // itself could not be had, the logged path is empty.
    auto dir = kit::GetDebugDir(s.ID);
    core::Error err = dir ? kit::WriteDebugRecords(*dir, s.RawRecords.Views()) : dir.error();
    if (err) {
      log::Warn("convertToAgentChatSession: failed to write debug files",
                {{"sessionId", s.ID}, {"path", dir ? *dir : std::string()}, {"error", err}});
    }
  }
  // This has to follow the debug dump, which reads the same raw records.
  out.RawData = std::move(s.RawRecords.bytes);
  out.SessionData = std::make_shared<spi::schema::SessionData>(std::move(*data));
  return out;
}

std::optional<spi::AgentChatSession> ParseAndConvert(const std::string& path, const std::string& workspace_root,
                                                     bool debug_raw, std::atomic<int64_t>* unsafe_skipped,
                                                     bool raw_data) {
  // Debug output needs the raw records too, so they are kept even when the caller wants no raw
  // data.
  auto s = ParseSessionFile(path, raw_data || debug_raw);
  if (!s) {
    log::Warn("parseAndConvert: Failed to parse Muse session file, skipping", {{"file", path}, {"error", s.error()}});
    return std::nullopt;
  }
  if (s->Events.empty()) {
    log::Debug("parseAndConvert: Session file has no conversation events", {{"file", path}});
    return std::nullopt;
  }
  return ConvertToAgentChatSession(std::move(*s), workspace_root, debug_raw, unsafe_skipped);
}

std::optional<spi::SessionMetadata> ExtractMuseSessionMetadata(const MuseSession& s,
                                                               std::atomic<int64_t>* unsafe_skipped) {
  const std::string prompt = s.FirstUserPrompt();
  // The prompt is tested first, so a log without one is not counted as an unsafe ID.
  if (prompt.empty() || !CheckID(s, unsafe_skipped)) return std::nullopt;
  return spi::SessionMetadata{s.ID, s.StartTime, MuseSessionSlug(s), kit::GenerateReadableName(prompt)};
}

core::Result<bool> Provider::DetectSessions(const std::string& project_path) {
  auto files = FindMuseSessions(project_path);
  if (!files) return files.error();
  // A project without logs gives false, not an error; errors are left for a failed search.
  return !files->empty();
}

void Provider::DetectionHelp(const std::string&) {
  auto root = GetMuseSessionsDir();
  struct stat st;
  // The order matters: the root is used for stat only once it is known to be present and not
  // empty. The last branch is then left with a store that exists but holds no log for this
  // project.
  if (!root || root->empty()) {
    log::UserMessage("No Muse Code sessions found.\n");
    log::UserMessage("Start a Muse Code session in this project (e.g. `muse`) so a transcript is created.\n");
  } else if (::stat(root->c_str(), &st) != 0) {
    log::UserMessage("Muse Code sessions directory not found ({}).\n", *root);
    log::UserMessage("Run Muse Code once (e.g. `muse`) so the session store is created, then rerun this command.\n");
  } else {
    log::UserMessage("Muse Code sessions exist under {} but none record this project as their workspace root.\n", *root);
    log::UserMessage("Start a Muse Code session from this directory so the provider can pick it up.\n");
  }
}

core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse) {
  auto p = kit::ProjectOrWorkingDir(project_path);
  if (!p) return p.error();
  auto files = FindMuseSessions(*p);
  if (!files) return files.error();
  kit::StoreListing listing{.project = *p};
  // The items keep the order of the search. Their IDs are provisional, since ProbeItem can replace
  // them.
  for (auto& f : *files) listing.items.push_back({.path = std::move(f.Path), .id = std::move(f.SessionID)});
  return listing;
}

kit::ItemRead Provider::ReadItem(const kit::StoreListing&listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  // The listing's project is used as the workspace root, not the path recorded in the log. An
  // empty result covers an unreadable log, one without events, an unsafe ID and a failed
  // conversion.
  return {ParseAndConvert(item.path, listing.project, options.debug_raw, &unsafe_ids_, options.raw_data)};
}

kit::ItemProbe Provider::ProbeItem(const kit::StoreListing&, kit::StoreItem& item) {
  // Exactly the sessions a full read delivers: readable, with events and a
  // safe ID.
  auto s = ParseSessionFile(item.path, false, ReadUntil::kFirstEvent);
  if (!s) {
    log::Warn("parseAndConvert: Failed to parse Muse session file, skipping", {{"file", item.path}, {"error", s.error()}});
    return kit::ItemProbe::kNone;
  }
  if (s->Events.empty()) return kit::ItemProbe::kNone;
  if (!CheckID(*s, &unsafe_ids_)) return kit::ItemProbe::kNone;  // counted and warned as a full read does
  // The parsed ID can differ from the directory's name: a log in `plain` whose metadata names
  // stream `s4` is session `s4`.
  item.id = s->ID;
  return kit::ItemProbe::kSession;
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  auto p = kit::ProjectOrWorkingDir(project_path);
  if (!p) return p.error();
  // Looking up the file by ID avoids a search through the project's logs. An empty path, a log of
  // another project or a failed conversion falls through to that search.
  auto path = FindMuseSessionPathByID(session_id);
  if (!path) return path.error();
  if (!path->empty() && SessionFileBelongsToProject(*path, *p)) {
    if (auto a = ParseAndConvert(*path, *p, debug_raw, &unsafe_ids_)) return spi::ShareSession(std::move(a));
  }
  auto files = FindMuseSessions(*p);
  if (!files) return files.error();
  for (const auto& f : *files) {
    // The first log with this ID decides the answer: if it does not convert, no further one is
    // tried.
    if (f.SessionID == session_id) return spi::ShareSession(ParseAndConvert(f.Path, *p, debug_raw, &unsafe_ids_));
  }
  // A null session in an ok result tells the caller that the ID was not found.
  return spi::SessionPtr();
}

// The file is read wherever it lies, with no test that it belongs to the project. A parse failure
// goes back to the caller as an error, while a log without events gives a null session.
core::Result<spi::SessionPtr> Provider::GetAgentChatSessionByPath(const std::string& native_path,
                                                                  const std::string& project_path, bool debug_raw) {
  auto s = ParseSessionFile(native_path);
  if (!s) return s.error();
  if (s->Events.empty()) return spi::SessionPtr();
  return spi::ShareSession(ConvertToAgentChatSession(std::move(*s), project_path, debug_raw, &unsafe_ids_));
}

}  // namespace vellumark::providers::musecode
