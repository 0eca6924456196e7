/*
 * Turns Grok session directories into delivered sessions, and answers detection, listing, probing
 * and reads by ID or path. A project path is resolved to its group directory, whose session
 * directories become listing items; ReadItem and ProbeItem then read one item each and set its
 * update time on it. Full reads end in ConvertToAgentChatSession, which can dump debug files,
 * builds the session model and drops a session without an exchange. A lookup by ID that finds
 * nothing returns an empty pointer, not an error.
 */
#include "pkg/providers/grokbuild/provider.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/grokbuild/store.h"
#include "pkg/kit/debugdump.h"
#include "pkg/spi/delivery.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::grokbuild {

using encoding::Value;

namespace {

// Picks the help by the error's type and Kind: project_missing names the projects that do have
// sessions, another GrokPathError points at the missing store, and the rest print their own text.
void PrintDetectionHelp(const core::Error& err) {
  if (auto* pe = err.As<GrokPathError>()) {
    if (pe->Kind == "project_missing") {
      log::UserWarn("No Grok Build data found for this project.");
      if (pe->KnownCwds.empty()) {
        log::UserMessage("No Grok projects detected yet under the session store.\n");
      } else {
        std::string list;
        for (const auto& n : pe->KnownCwds) list += (list.empty() ? "" : ", ") + n;
        log::UserMessage("Projects with Grok sessions: {}\n", list);
      }
      log::UserMessage("Start a Grok Build session from your repo so the provider can pick it up.\n");
      return;
    }
    log::UserWarn("Grok sessions directory missing ({}).", pe->Path);
    log::UserMessage("Run Grok Build once (e.g. `grok`) so the session store is created, then rerun this command.\n");
    return;
  }
  log::UserWarn("Grok Build detection failed: {}", err.Text());
}

// Raw JSON bytes as a value; a string of them when they are not JSON.
Value RawJSON(const std::string& raw) {
  auto v = encoding::Parse(raw);
  if (v) return std::move(*v);
  return Value(raw);
}

// Writes the transcript records first, then one JSON file with the side files. The first failure
// ends the dump and goes back to the caller.
core::Error WriteDebugRawFiles(const GrokSession& s) {
  auto dir = kit::GetDebugDir(s.ID);
  if (!dir) return dir.error();
  std::vector<std::string_view> raw;
  raw.reserve(s.Records.size());
  for (const auto& r : s.Records) raw.push_back(r.Raw);
  if (auto err = kit::WriteDebugRecords(*dir, raw)) return err;
  Value side = Value::NewObject();
  // The keys for the summary, updates and events are set even when there is no content, while
  // subagents appears only when there are some.
  side.Set("summary.json", s.RawSummary.empty() ? Value() : RawJSON(s.RawSummary));
  for (auto [key, list] : {std::pair<const char*, const std::vector<std::string>*>{"updates.jsonl", &s.Index.rawUpdates},
                           {"events.jsonl", &s.Index.rawEvents}}) {
    if (list->empty()) {
      side.Set(key, Value());
      continue;
    }
    Value arr = Value::NewArray();
    for (const auto& l : *list) arr.Push(RawJSON(l));
    side.Set(key, std::move(arr));
  }
  if (!s.Subagents.empty()) {
    Value subs = Value::NewObject();
    for (const auto& [k, m] : s.Subagents) subs.Set(k, RawJSON(m.Raw));
    side.Set("subagents", std::move(subs));
  }
  encoding::EncodeOptions o;
  // Sorted keys give two dumps of the same session the same order, so they can be compared line by
  // line.
  o.sort_keys = true;
  o.indent = 2;
  const std::string path = kit::JoinPath(*dir, "native-sidecars.json");
  if (auto err = kit::WriteFileAtomic(path, encoding::Encode(side, o), 0644)) {
    return err.Wrap(fmt::format("write debug file {}", path));
  }
  return {};
}


}  // namespace

std::shared_ptr<spi::Provider> NewProvider() { return std::make_shared<Provider>(); }

std::optional<spi::AgentChatSession> ConvertToAgentChatSession(const GrokSession& s, const std::string& workspace_root,
                                                               bool debug_raw, bool raw_data) {
  if (debug_raw) {
    // A failed dump is only logged, since the session can be delivered without it.
    if (auto err = WriteDebugRawFiles(s)) {
      auto dir = kit::GetDebugDir(s.ID);
      log::Warn("convertToAgentChatSession: failed to write debug files",
                {{"sessionID", s.ID}, {"path", dir ? *dir : std::string()}, {"error", err}});
    }
  }
  auto data = GenerateAgentSession(s, workspace_root);
  if (!data) {
    log::Error("convertToAgentChatSession: failed to generate session data", {{"sessionID", s.ID}, {"error", data.error()}});
    return std::nullopt;
  }
  if (!data->Exchanges || data->Exchanges->empty()) {
    log::Debug("convertToAgentChatSession: skipping session with no conversation", {{"sessionID", s.ID}});
    return std::nullopt;
  }
  data->Slug = GrokSlug(s);
  spi::AgentChatSession out;
  out.SessionID = s.ID;
  out.CreatedAt = s.CreatedAt;
  // Copied here because data is moved into SessionData below and must not be read after that.
  out.Slug = data->Slug;
  if (raw_data) {
    size_t total = 0;
    // The extra byte per record leaves room for a line end that may have to be added, so the total
    // is an upper bound.
    for (const auto& r : s.Records) total += r.Raw.size() + 1;
    out.RawData.reserve(total);
    for (const auto& r : s.Records) {
      out.RawData += r.Raw;
      // The last line of a transcript may lack its line end; adding it keeps the next record or
      // reader from running into it.
      if (r.Raw.empty() || r.Raw.back() != '\n') out.RawData.push_back('\n');
    }
  }
  out.SessionData = std::make_shared<spi::schema::SessionData>(std::move(*data));
  return out;
}

// Goes by the first user query, whereas ConvertToAgentChatSession goes by exchanges, so a session
// can be delivered and still have no listing row.
std::optional<spi::SessionMetadata> ExtractSessionMetadata(const GrokSession& s) {
  if (s.FirstUserQuery().empty()) return std::nullopt;
  return spi::SessionMetadata{s.ID, s.CreatedAt, GrokSlug(s), GrokReadableName(s)};
}

bool Provider::DetectAgent(const std::string& project_path, bool verbose) {
  auto group = ResolveGrokProjectDir(project_path);
  if (!group) {
    if (verbose) PrintDetectionHelp(group.error());
    return false;
  }
  // The light read is enough here, as only the presence of a session counts.
  auto sessions = FindSessions(*group, true);
  if (sessions && !sessions->empty()) return true;
  if (verbose) {
    log::UserMessage("Grok Build data found at {} but no sessions have been recorded yet.\n", *group);
    log::UserMessage("Start a Grok Build session in this project so a transcript is created.\n");
  }
  return false;
}

// Collects paths without parsing any session. The resolved project path is kept in the listing
// because ReadItem passes it on as the workspace root.
core::Result<kit::StoreListing> Provider::ListProject(const std::string& project_path, kit::StoreUse) {
  auto p = kit::ProjectOrWorkingDir(project_path);
  if (!p) return p.error();
  auto group = ResolveGrokProjectDir(*p);
  if (!group) return group.error();
  auto dirs = ListSessionDirs(*group);
  if (!dirs) return dirs.error();
  kit::StoreListing listing{.project = *p};
  for (auto& d : *dirs) listing.items.push_back({.path = std::move(d)});
  return listing;
}

kit::ItemRead Provider::ReadItem(const kit::StoreListing& listing, kit::StoreItem& item,
                                 const kit::ItemReadOptions& options) {
  auto s = ReadListedSession(item.path, false, {.record_raw = options.raw_data, .side_raw = options.debug_raw});
  // An unreadable session gives an empty read instead of an error, so the items after it can still
  // be read.
  if (!s) return {};
  item.updated = s->UpdatedAt;
  return {ConvertToAgentChatSession(*s, listing.project, options.debug_raw, options.raw_data)};
}

// Tells whether the item is a readable session, and fills in its ID, update time and weight
// without converting it.
kit::ItemProbe Provider::ProbeItem(const kit::StoreListing&, kit::StoreItem& item) {
  auto s = ReadListedSession(item.path, false, {.record_raw = false, .side_raw = false, .probe = true});
  if (!s) return kit::ItemProbe::kNone;
  item.id = s->ID;
  item.updated = s->UpdatedAt;
  item.weight = 0;
  // The weight is the byte total of these files: sizes of 1000, 200 and 50 give 1250. A file that
  // cannot be inspected adds nothing.
  for (const char* f : {"chat_history.jsonl", "updates.jsonl", "events.jsonl"}) {
    struct stat st;
    if (::stat(kit::JoinPath(item.path, f).c_str(), &st) == 0) item.weight += static_cast<int64_t>(st.st_size);
  }
  return kit::ItemProbe::kSession;
}

core::Result<spi::SessionPtr> Provider::GetAgentChatSession(const std::string& project_path,
                                                            const std::string& session_id, bool debug_raw) {
  // Text that is no UUID is answered as not found before it can become part of a path.
  if (!kit::IsCanonicalUUID(session_id)) return spi::SessionPtr();
  std::string id = session_id;
  // The lower-case spelling is tried first as the directory name. The cast matters because tolower
  // is undefined for negative char values.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto p = kit::ProjectOrWorkingDir(project_path);
  if (!p) return p.error();
  auto group = ResolveGrokProjectDir(*p);
  if (!group) {
    // An unresolved project means the session is not there, which is an empty answer; other errors
    // are passed on.
    if (group.error().As<GrokPathError>()) return spi::SessionPtr();
    return group.error();
  }
  const std::string dir = kit::JoinPath(*group, id);
  struct stat st;
  // lstat does not follow links, so a linked directory fails the S_ISDIR test and goes on to the
  // scan, as a missing one does.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return kit::NewOSError("lstat", dir, errno).Wrap("failed to inspect Grok session directory");
  } else if (S_ISDIR(st.st_mode)) {
    auto s = ParseSessionDir(dir, false, ReadOptions{.record_raw = true, .side_raw = debug_raw});
    if (!s) return s.error();
    if (!s->Records.empty() && !s->IsSubagent()) return spi::ShareSession(ConvertToAgentChatSession(*s, *p, debug_raw));
  }
  auto sessions = FindSessions(*group, false);
  if (!sessions) return sessions.error();
  for (const auto& s : *sessions) {
    // The comparison ignores case, so a directory named in capitals can still match the
    // lower-cased id.
    if (kit::EqualFold(s.ID, id)) return spi::ShareSession(ConvertToAgentChatSession(s, *p, debug_raw));
  }
  return spi::SessionPtr();
}

// Accepts the session directory or a .jsonl file inside it, since a session is read as a whole
// directory. An empty transcript or a subagent's session gives an empty pointer.
core::Result<spi::SessionPtr> Provider::GetAgentChatSessionByPath(const std::string& native_path,
                                                                  const std::string& project_path, bool debug_raw) {
  std::string dir = native_path;
  if (dir.ends_with(".jsonl")) dir = kit::DirName(dir);
  auto s = ParseSessionDir(dir, false, ReadOptions{.record_raw = true, .side_raw = debug_raw});
  if (!s) return s.error();
  if (s->Records.empty() || s->IsSubagent()) return spi::SessionPtr();
  return spi::ShareSession(ConvertToAgentChatSession(*s, project_path, debug_raw));
}

}  // namespace vellumark::providers::grokbuild
