// Any agent's session written into the editor as a new composer: the
// composer and its bubbles, its header entry (and composerHeaders row where
// the table exists) and its sidebar membership go into the global database
// in one immediate transaction, so the editor never sees a composer without
// its header; the workspace's selected composers follow in a second one.
// Stored values are changed only when they have the shape we expect, and
// only in the members we set: everything else is written back as the
// editor wrote it. What is replaced is saved to a backup file first.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>

#include <fmt/core.h>

#include "pkg/core/home.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/cursoride/provider.h"
#include "pkg/providers/cursoride/store.h"
#include "pkg/providers/cursoride/transcript.h"
#include "pkg/vscode/statedb.h"
#include "pkg/vscode/workspace.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/store.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::cursoride {

using encoding::Value;

namespace {

constexpr const char* kHeadersKey = "composer.composerHeaders";
constexpr const char* kProjectsKey = "glass.localAgentProjects.v1";
constexpr const char* kMembershipKey = "glass.localAgentProjectMembership.v1";
constexpr const char* kWorkspaceKey = "composer.composerData";
constexpr const char* kEmptyRichText =
    "{\"root\":{\"children\":[{\"children\":[],\"format\":\"\",\"indent\":0,\"type\":\"paragraph\",\"version\":1}],"
    "\"format\":\"\",\"indent\":0,\"type\":\"root\",\"version\":1}}";

// Opens one of the editor's databases for the resume's writes. They run
// with a write-ahead log; make sure of it before a read-write connection.
core::Error OpenForWriting(vscode::StateDBWriter& db, const std::string& path) {
  if (auto err = kit::EnsureWALMode(path)) {
    log::Warn("Failed to ensure WAL mode before opening read-write database", {{"error", err}});
  }
  if (auto err = db.Open(path, databaseBusyTimeout)) {
    return core::Error::New("failed to open database for writing: " + err.Text());
  }
  return {};
}

// A stored value: parsed to decide what to change, and its text, from
// which every untouched member or item is written back as it was.
struct Stored {
  Value value;
  std::string raw;  // empty for a missing or empty row
};

// The stored value of `key` parsed as `want`; a missing or empty row gives
// an empty value, one of another shape an error (it is left as it is).
core::Result<Stored> ReadShaped(vscode::StateDBWriter& db, const std::string& key, encoding::Type want) {
  auto raw = db.Get(key);
  if (!raw) return raw.error().Wrap(fmt::format("failed to read {}", key));
  Stored out{want == encoding::Type::Object ? Value::NewObject() : Value::NewArray(), ""};
  if (!*raw || (*raw)->empty()) return out;
  auto v = encoding::Parse(**raw);
  if (!v) return v.error().Wrap(fmt::format("unexpected value of {}, left unchanged", key));
  if (v->type() != want) {
    return core::Error::New(fmt::format("unexpected value of {}, left unchanged: a JSON {} where a JSON {} belongs", key,
                                        encoding::TypeName(v->type()), encoding::TypeName(want)));
  }
  out.value = std::move(*v);
  out.raw = std::move(**raw);
  return out;
}

encoding::EncodeOptions CompactOptions() {
  encoding::EncodeOptions o;
  o.escape_html = false;
  return o;
}

// The stored object with member `key` set to `value_json`, in its place or
// last; every key read and every other member's value keep their JSON text
// (another program's numbers and escapes as it wrote them). `old` receives
// the member's previous JSON text, for the backup, when it had one.
core::Result<std::string> SetMember(const Stored& stored, std::string_view key, std::string_view value_json,
                                    std::optional<std::string>& old) {
  std::vector<encoding::RawMember> members;
  if (!stored.raw.empty()) {
    auto m = encoding::RawMembers(stored.raw);
    if (!m) return m.error();
    members = std::move(*m);
  }
  old.reset();
  std::string out;
  encoding::Writer w(out, CompactOptions());
  w.BeginObject();
  bool set = false;
  for (const auto& m : members) {
    if (m.key != key) {
      w.RawKey(m.key_text).RawValue(m.value);
      continue;
    }
    old = std::string(m.value);
    // A later duplicate would override the member set here.
    if (!set) w.RawKey(m.key_text).Raw(value_json);
    set = true;
  }
  if (!set) w.Key(key).Raw(value_json);
  w.EndObject();
  return out;
}

// The JSON text of a stored object's member (the last one of that name);
// empty when it has none.
std::string MemberText(const Stored& stored, std::string_view key) {
  std::string out;
  if (stored.raw.empty()) return out;
  if (auto members = encoding::RawMembers(stored.raw)) {
    for (const auto& m : *members) {
      if (m.key == key) out = std::string(m.value);
    }
  }
  return out;
}

// A list of `before`, the items of the stored list `raw` (empty for none)
// as they were, and `after`.
core::Result<std::string> ListWith(std::string_view raw, const std::vector<std::string>& before,
                                   const std::vector<std::string>& after) {
  std::vector<std::string_view> items;
  if (!raw.empty()) {
    auto i = encoding::RawItems(raw);
    if (!i) return i.error();
    items = std::move(*i);
  }
  std::string out;
  encoding::Writer w(out, CompactOptions());
  w.BeginArray();
  for (const auto& b : before) w.Raw(b);
  for (const auto& item : items) w.RawValue(item);
  for (const auto& a : after) w.Raw(a);
  w.EndArray();
  return out;
}

std::string Compact(const Value& v) { return encoding::Encode(v, CompactOptions()); }

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Saves what is about to be replaced, so that a user can put it back: for
// each key, the members of a stored object that change (untouched members
// are written back as they were), or the whole list. The file is named by
// its content: what was saved before is not written again. It names no
// composer: it is written before the composer is committed.
core::Error SaveBackup(const std::string& db_path, const std::map<std::string, std::string>& replaced) {
  const std::string home = core::HomeDir(core::HomeLookup::kEnvOnly);
  if (home.empty()) return core::Error::New("no home directory for the backup of replaced values");
  std::string dir = kit::JoinPath({home, ".vellumark", "backups", "cursoride"});
  if (auto err = kit::MkdirAll(dir, 0700)) return err;
  // Partial backups of runs killed while writing one.
  kit::RemoveStaleTempFiles(dir, {".json"});
  encoding::EncodeOptions o;
  o.indent = 2;
  o.escape_html = false;
  std::string text;
  encoding::Writer w(text, o);
  w.BeginObject().Key("database").String(db_path).Key("replaced").BeginObject();
  for (const auto& [key, json] : replaced) w.Key(key).RawValue(json);
  w.EndObject().EndObject();
  text += "\n";
  const std::string path = kit::JoinPath(dir, Sha256Hex(text).substr(0, 32) + ".json");
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(text.size())) {
    log::Info("The replaced Cursor IDE values are saved already", {{"path", path}});
    return {};
  }
  if (auto err = kit::WriteFileAtomic(path, text, 0600)) return err;
  log::Info("Saved the replaced Cursor IDE values", {{"path", path}});
  return {};
}

// Milliseconds without trailing zeros, and none at all when zero.
std::string HeaderTime(int64_t ms) {
  return encoding::FormatRFC3339Nano(encoding::SysTime(std::chrono::milliseconds(ms)), true);
}

Value EmptyObject() { return Value::NewObject(); }
Value EmptyList() { return Value::NewArray(); }

Value ComposerRecord(const std::string& id, const std::string& title, int64_t created, int64_t updated,
                     const Value& workspace_identifier, Value headers) {
  Value c = Value::NewObject();
  c.Set("_v", Value(17));
  c.Set("composerId", Value(id));
  c.Set("name", Value(title));
  c.Set("status", Value("completed"));
  c.Set("unifiedMode", Value("agent"));
  c.Set("forceMode", Value("edit"));
  c.Set("agentBackend", Value("cursor-agent"));
  c.Set("createdAt", Value(created));
  c.Set("lastUpdatedAt", Value(updated));
  c.Set("workspaceIdentifier", workspace_identifier);
  c.Set("fullConversationHeadersOnly", std::move(headers));
  Value model = Value::NewObject();
  model.Set("modelName", Value("default"));
  model.Set("maxMode", Value(false));
  model.Set("selectedModels", EmptyList());
  c.Set("modelConfig", std::move(model));
  c.Set("richText", Value(kEmptyRichText));
  c.Set("text", Value(""));
  c.Set("subtitle", Value(""));
  for (const char* k : {"hasLoaded", "isAgentic", "isQueueExpanded", "isNAL"}) c.Set(k, Value(true));
  for (const char* k :
       {"isDraft", "isReadingLongFile", "hasChangedContext", "activeTabsShouldBeReactive", "isFileListExpanded",
        "canvasPillCollapsed", "browserChipManuallyDisabled", "browserChipManuallyEnabled", "hasUnreadMessages",
        "gitHubPromptDismissed", "isCreatingWorktree", "isApplyingWorktree", "isUndoingWorktree", "applied",
        "pendingCreateWorktree", "worktreeStartedReadOnly", "isBestOfNSubcomposer", "isBestOfNParent", "isSpec",
        "isProject", "isSpecSubagentDone", "isContinuationInProgress", "planModeSuggestionUsed",
        "debugModeSuggestionUsed"})
    c.Set(k, Value(false));
  for (const char* k : {"contextUsagePercent", "totalLinesAdded", "totalLinesRemoved", "addedFiles", "removedFiles",
                        "filesChangedCount", "stopHookLoopCount"})
    c.Set(k, Value(0));
  for (const char* k : {"generatingBubbleIds", "newlyCreatedFiles", "newlyCreatedFolders", "capabilities",
                        "allAttachedFileCodeChunksUris", "subComposerIds", "subagentComposerIds", "capabilityContexts",
                        "todos", "trackedGitRepos", "queueItems"})
    c.Set(k, EmptyList());
  for (const char* k : {"conversationMap", "codeBlockData", "originalFileStates", "context", "usageData"})
    c.Set(k, EmptyObject());
  return c;
}

Value HeaderEntry(const std::string& id, const std::string& title, int64_t created, int64_t updated,
                  const Value& workspace_identifier) {
  Value h = Value::NewObject();
  h.Set("type", Value("head"));
  h.Set("composerId", Value(id));
  h.Set("name", Value(title));
  h.Set("createdAt", Value(created));
  h.Set("lastUpdatedAt", Value(updated));
  h.Set("unifiedMode", Value("agent"));
  h.Set("forceMode", Value("edit"));
  h.Set("subtitle", Value(""));
  h.Set("workspaceIdentifier", workspace_identifier);
  for (const char* k : {"hasUnreadMessages", "hasBlockingPendingActions", "hasPendingPlan", "isArchived", "isDraft",
                        "isWorktree", "worktreeStartedReadOnly", "isSpec", "isProject", "isBestOfNSubcomposer"})
    h.Set(k, Value(false));
  for (const char* k : {"totalLinesAdded", "totalLinesRemoved", "filesChangedCount", "numSubComposers"})
    h.Set(k, Value(0));
  h.Set("referencedPlans", EmptyList());
  h.Set("trackedGitRepos", EmptyList());
  return h;
}

std::string Normalized(const std::string& p) {
  auto n = vscode::NormalizePathForComparison(p);
  return n ? *n : p;
}

}  // namespace

core::Error Provider::RecoverInterruptedWrites() {
  // No global database: nothing was written, and the check says why.
  auto global = GetGlobalDatabasePath();
  if (!global) return {};
  return kit::RollBackHotJournal(*global);
}

core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  auto global = GetGlobalDatabasePath();
  if (!global) return global.error().Wrap("cursor IDE global database not found");
  const std::string root = !options.WorkspaceRoot.empty() ? options.WorkspaceRoot : session.WorkspaceRoot;
  if (root.empty()) return core::Error::New("cannot register session in Cursor IDE: no workspace root provided");
  auto ws = EnsureWorkspaceForProject(root);
  if (!ws) {
    return ws.error().WrapAs(fmt::format("cannot register session in Cursor IDE (open {} in Cursor once, then retry the resume): {}",
                                         encoding::Quote(root), ws.error().Text()));
  }
  if (vscode::IsAppRunning("cursor") || vscode::IsAppRunning("Cursor")) {
    log::UserWarn("Cursor is running: it may overwrite the resumed session from memory. Quit Cursor before resuming "
                  "if the session does not appear.");
  }
  const std::string composer_id = kit::NewUUID();
  const int64_t T = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const int64_t n = static_cast<int64_t>(turns->size());
  Value headers = Value::NewArray();
  std::vector<ComposerConversation> bubbles;
  for (int64_t i = 0; i < n; ++i) {
    const kit::Turn& turn = (*turns)[static_cast<size_t>(i)];
    ComposerConversation b;
    b.BubbleID = kit::NewUUID();
    b.Type = turn.Role == "user" ? 1 : 2;
    b.Text = turn.Text;
    b.UnifiedMode = 2;
    TimingInfo ti;
    ti.ClientStartTime = static_cast<double>(T + 1000 * i);
    ti.ClientEndTime = ti.ClientStartTime + 500;
    b.Timing = ti;
    ComposerConversationHeader h;
    h.BubbleID = b.BubbleID;
    h.Type = b.Type;
    h.Grouping = BubbleGrouping{true, !turn.Text.empty()};
    h.CreatedAt = HeaderTime(T + 1000 * i);
    std::string hj;
    encoding::Writer w(hj);
    EncodeHeader(w, h);
    headers.Push(*encoding::Parse(hj));
    bubbles.push_back(std::move(b));
  }
  const std::string title = kit::ResumedSessionTitle(&session);
  const int64_t updated = T + 1000 * n;
  Value wsid = Value::NewObject();
  wsid.Set("id", Value(ws->ID));
  wsid.Set("uri", vscode::WorkspaceURIMap(root));
  const std::string composer_json =
      Compact(ComposerRecord(composer_id, title, T, updated, wsid, std::move(headers)));
  const std::string header_json = Compact(HeaderEntry(composer_id, title, T, updated, wsid));

  vscode::StateDBWriter db;
  if (auto err = OpenForWriting(db, *global)) return err.Wrap("failed to open Cursor IDE database for writing");
  std::map<std::string, std::string> backup;  // key: the JSON of what is replaced
  std::string project_id;
  {
    if (auto err = db.Begin()) return err.Wrap("failed to write reconstructed session to Cursor IDE database: failed to start transaction");
    if (auto err = db.Put("cursorDiskKV", "composerData:" + composer_id, composer_json)) {
      return err.Wrap("failed to write reconstructed session to Cursor IDE database: failed to insert composer data");
    }
    for (const auto& b : bubbles) {
      if (auto err = db.Put("cursorDiskKV", "bubbleId:" + composer_id + ":" + b.BubbleID, EncodeConversation(b))) {
        return err.Wrap(fmt::format(
            "failed to write reconstructed session to Cursor IDE database: failed to insert bubble {}", b.BubbleID));
      }
    }
    // The header list.
    auto stored = ReadShaped(db, kHeadersKey, encoding::Type::Object);
    if (!stored) return stored.error().Wrap("failed to write global composer header");
    const Value* all = stored->value.Find("allComposers");
    bool listed = false;
    if (all && all->IsArray()) {
      for (const Value& e : all->AsArray()) listed |= e.IsObject() && e.GetString("composerId") == composer_id;
    } else if (all && !all->IsNull()) {
      return core::Error::New("failed to write global composer header: unexpected allComposers in composer.composerHeaders, left unchanged");
    }
    if (!listed) {
      auto list = ListWith(all && all->IsArray() ? MemberText(*stored, "allComposers") : "", {header_json}, {});
      std::optional<std::string> old;
      auto value = list ? SetMember(*stored, "allComposers", *list, old) : core::Result<std::string>(list.error());
      if (!value) return value.error().Wrap("failed to write global composer header");
      if (old) backup[kHeadersKey] = "{\"allComposers\":" + *old + "}";
      if (auto err = db.Put("ItemTable", kHeadersKey, *value)) {
        return err.Wrap("failed to write global composer header: failed to write composer.composerHeaders");
      }
    }
    auto has_table = db.HasTable("composerHeaders");
    if (!has_table) return has_table.error().Wrap("failed to write global composer header: failed to check for composerHeaders table");
    if (*has_table) {
      if (auto err = db.Run("INSERT OR REPLACE INTO composerHeaders (composerId, workspaceId, value, createdAt, "
                            "lastUpdatedAt, isArchived, isSubagent, recency, checkpointAt) VALUES (?, ?, ?, ?, ?, 0, 0, ?, ?)",
                            {composer_id, ws->ID, header_json}, {T, updated, updated, updated})) {
        return err.Wrap("failed to write global composer header: failed to insert composerHeaders row");
      }
      log::Debug("Inserted composerHeaders table row", {{"composerID", composer_id}});
    } else {
      log::Debug("composerHeaders table not present, skipping table registration (pre-3.12 Cursor)");
    }
    // The sidebar project and membership.
    auto projects = ReadShaped(db, kProjectsKey, encoding::Type::Array);
    if (!projects) return projects.error().Wrap("failed to register session in Cursor sidebar");
    const std::string norm_root = Normalized(root);
    bool matched = false;
    for (const Value& p : projects->value.AsArray()) {
      const Value* w = p.Find("workspace");
      if (!p.IsObject() || !w || !w->IsObject()) continue;
      const Value* uri = w->Find("uri");
      std::string fs = uri && uri->IsObject() ? uri->GetString("fsPath") : "";
      bool match = w->GetString("id") == ws->ID;
      if (!match && !fs.empty()) {
        auto n2 = vscode::NormalizePathForComparison(fs);
        match = n2 && *n2 == norm_root;
      }
      if (match) {
        project_id = p.GetString("id");
        matched = true;
        break;
      }
    }
    if (!matched || project_id.empty()) {
      project_id = kit::NewUUID();
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      Value entry = Value::NewObject();
      entry.Set("id", Value(project_id));
      entry.Set("name", Value("New Project"));
      Value pw = Value::NewObject();
      pw.Set("id", Value(ws->ID));
      pw.Set("uri", vscode::WorkspaceURIMap(root));
      entry.Set("workspace", std::move(pw));
      entry.Set("createdAt", Value(now));
      entry.Set("lastUpdatedAt", Value(now));
      entry.Set("isArchived", Value(false));
      auto list = ListWith(projects->raw, {}, {Compact(entry)});
      if (!list) return list.error().Wrap("failed to register session in Cursor sidebar");
      if (!projects->raw.empty()) backup[kProjectsKey] = projects->raw;
      if (auto err = db.Put("ItemTable", kProjectsKey, *list)) {
        return err.Wrap(fmt::format("failed to register session in Cursor sidebar: failed to write {}", kProjectsKey));
      }
      log::Debug("Created glass project entry for workspace", {{"projectID", project_id}, {"workspaceID", ws->ID}});
    }
    auto membership = ReadShaped(db, kMembershipKey, encoding::Type::Object);
    if (!membership) return membership.error().Wrap("failed to register session in Cursor sidebar");
    // The member is named by the new composer: nothing is replaced.
    std::optional<std::string> no_member;
    auto members = SetMember(*membership, composer_id, Compact(Value(project_id)), no_member);
    if (!members) return members.error().Wrap("failed to register session in Cursor sidebar");
    if (auto err = db.Put("ItemTable", kMembershipKey, *members)) {
      return err.Wrap(fmt::format("failed to register session in Cursor sidebar: failed to write {}", kMembershipKey));
    }
    if (auto err = backup.empty() ? core::Error() : SaveBackup(*global, backup)) {
      return err.Wrap("failed to save the values replaced in the Cursor IDE database");
    }
    if (auto err = db.Commit()) return err.Wrap("failed to commit the reconstructed session");
  }
  db.Checkpoint("WAL checkpoint failed on global database");
  log::Info("Reconstructed session written to Cursor IDE global database",
            {{"composerID", composer_id}, {"turns", n}, {"dbPath", *global}});
  log::Info("Registered composer in glass sidebar", {{"composerID", composer_id}, {"projectID", project_id}});

  // The workspace's selected composers: a failure leaves the workspace as it
  // was and only costs the tab.
  auto selectErr = [&]() -> core::Error {
    vscode::StateDBWriter wdb;
    if (auto err = OpenForWriting(wdb, ws->StateDBPath())) return err.Wrap("failed to open workspace database");
    if (auto err = wdb.Begin()) return err;
    auto stored = ReadShaped(wdb, kWorkspaceKey, encoding::Type::Object);
    if (!stored) return stored.error();
    const Value* sel = stored->value.Find("selectedComposerIds");
    if (sel && !sel->IsNull() && !sel->IsArray()) {
      return core::Error::New("unexpected selectedComposerIds in composer.composerData, left unchanged");
    }
    if (sel && sel->IsArray()) {
      for (const Value& v : sel->AsArray()) {
        if (v.IsString() && v.AsString() == composer_id) return {};
      }
    }
    auto list = ListWith(sel && sel->IsArray() ? MemberText(*stored, "selectedComposerIds") : "", {},
                         {Compact(Value(composer_id))});
    std::optional<std::string> old;
    auto value = list ? SetMember(*stored, "selectedComposerIds", *list, old) : core::Result<std::string>(list.error());
    if (!value) return value.error();
    if (old) {
      if (auto err = SaveBackup(ws->StateDBPath(), {{kWorkspaceKey, "{\"selectedComposerIds\":" + *old + "}"}})) {
        return err;
      }
    }
    if (auto err = wdb.Put("ItemTable", kWorkspaceKey, *value)) {
      return err.Wrap("failed to write composer.composerData");
    }
    return wdb.Commit();
  }();
  if (selectErr) {
    log::Warn("Failed to register session as active tab in workspace", {{"composerID", composer_id}, {"error", selectErr}});
  }
  log::Info("Reconstructed session registered in Cursor IDE", {{"composerID", composer_id}, {"workspaceID", ws->ID}});
  spi::ReconstructedSession out;
  out.SessionID = composer_id;
  out.Filename = composer_id;
  return out;
}

}  // namespace vellumark::providers::cursoride
