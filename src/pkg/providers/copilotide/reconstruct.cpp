// Any session written into the editor as a new chat: a one-line mutation
// log (the snapshot only) that the resume command stores in chatSessions,
// and an entry in the workspace's chat session index so that the editor
// lists it, written only after the file. The index is read and written
// inside one immediate transaction (the editor may write it meanwhile);
// other entries and members are kept as stored, their keys included. A
// record written before the file lets the next resume remove a file whose
// run died before its entry.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <map>

#include <fmt/core.h>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/copilotide/provider.h"
#include "pkg/vscode/statedb.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/pending.h"
#include "pkg/kit/toolmd.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::copilotide {

namespace {

constexpr const char* kIndexKey = "chat.ChatSessionStore.index";
constexpr const char* kOpeningText = "Session imported via Vellumark.";

constexpr std::string_view kAgentDescriptor =
    R"({"extensionId":{"value":"GitHub.copilot-chat","_lower":"github.copilot-chat"},"extensionVersion":"0.60.0",)"
    R"("publisherDisplayName":"GitHub","extensionPublisherId":"GitHub","extensionDisplayName":"GitHub Copilot",)"
    R"("id":"github.copilot.editsAgent","description":"Edit files in your workspace in agent mode",)"
    R"("when":"config.chat.agent.enabled","metadata":{"themeIcon":{"id":"tools"},"hasFollowups":false,)"
    R"("supportIssueReporting":false},"name":"agent","fullName":"GitHub Copilot","isDefault":true,)"
    R"("locations":["panel"],"modes":["agent"],"slashCommands":[]})";
constexpr std::string_view kModeDescriptor =
    R"({"kind":"agent","isBuiltin":true,"telemetryModeId":"agent","telemetryModeName":"agent","permissionLevel":"default"})";

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string IndexEntryJSON(const std::string& id, const std::string& title, int64_t created, int64_t last) {
  std::string out;
  encoding::Writer w(out);
  w.BeginObject();
  w.Key("sessionId").String(id);
  w.Key("title").String(title);
  w.Key("lastMessageDate").Int(last);
  w.Key("timing").BeginObject().Key("created").Int(created);
  if (last != 0) w.Key("lastRequestStarted").Int(last).Key("lastRequestEnded").Int(last);
  w.EndObject();
  w.Key("initialLocation").String("panel");
  w.Key("hasPendingEdits").Bool(false);
  w.Key("isEmpty").Bool(false);
  w.Key("isExternal").Bool(false);
  w.Key("lastResponseState").Int(1);
  w.Key("permissionLevel").String("default");
  w.EndObject();
  return out;
}

}  // namespace

size_t Utf16Len(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // Overlong forms, surrogates and values beyond U+10FFFF are not valid UTF-8.
      static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) valid = false;
    }
    if (!valid) {
      ++n;
      ++i;
      continue;
    }
    n += cp > 0xFFFF ? 2 : 1;
    i += len;
  }
  return n;
}

std::string BuildRequestBlock(const std::string& user_text, const std::string& response_text, int64_t time_ms) {
  size_t lines = 1;
  size_t last_start = 0;
  for (size_t i = 0; i < user_text.size(); ++i) {
    if (user_text[i] == '\n') {
      ++lines;
      last_start = i + 1;
    }
  }
  std::string out;
  encoding::Writer w(out);
  w.BeginObject();
  w.Key("requestId").String("request_" + kit::NewUUID());
  w.Key("responseId").String("response_" + kit::NewUUID());
  w.Key("timestamp").Int(time_ms);
  w.Key("responseTimestamp").Int(time_ms);
  w.Key("timeSpentWaiting").Int(0);
  w.Key("modelId").String("copilot/auto");
  w.Key("agent").Raw(kAgentDescriptor);
  w.Key("modeInfo").Raw(kModeDescriptor);
  w.Key("modelState").BeginObject().Key("value").Int(1).Key("completedAt").Int(time_ms).EndObject();
  w.Key("message").BeginObject();
  w.Key("text").String(user_text);
  w.Key("parts").BeginArray().BeginObject();
  w.Key("kind").String("text");
  w.Key("text").String(user_text);
  w.Key("range").BeginObject().Key("start").Int(0).Key("endExclusive").Int(static_cast<int64_t>(Utf16Len(user_text)));
  w.EndObject();
  w.Key("editorRange").BeginObject();
  w.Key("startLineNumber").Int(1).Key("startColumn").Int(1);
  w.Key("endLineNumber").Int(static_cast<int64_t>(lines));
  w.Key("endColumn").Int(static_cast<int64_t>(Utf16Len(std::string_view(user_text).substr(last_start)) + 1));
  w.EndObject();
  w.EndObject().EndArray();
  w.EndObject();
  w.Key("response").BeginArray();
  if (!response_text.empty()) {
    w.BeginObject().Key("value").String(response_text);
    w.Key("supportThemeIcons").Bool(false).Key("supportHtml").Bool(false).EndObject();
  }
  w.EndArray();
  w.Key("result").BeginObject();
  w.Key("timings").BeginObject().Key("firstProgress").Int(0).Key("totalElapsed").Int(0).EndObject();
  w.Key("metadata").BeginObject().EndObject();
  w.EndObject();
  w.Key("variableData").BeginObject().Key("variables").BeginArray().EndArray().EndObject();
  w.Key("followups").BeginArray().EndArray();
  w.Key("contentReferences").BeginArray().EndArray();
  w.Key("codeCitations").BeginArray().EndArray();
  w.EndObject();
  return out;
}

std::vector<std::string> BuildRequestBlocks(const std::vector<kit::Turn>& turns, int64_t created_ms) {
  std::vector<std::string> blocks;
  std::optional<std::string> pending;
  std::vector<std::string> agent;
  auto close = [&] {
    blocks.push_back(BuildRequestBlock(*pending, kit::JoinTexts(agent, "\n\n"), created_ms + static_cast<int64_t>(blocks.size()) * 1000));
  };
  for (const auto& t : turns) {
    if (t.Role == "user") {
      if (pending) close();
      pending = t.Text;
      agent.clear();
    } else {
      agent.push_back(t.Text);
      if (!pending) pending = kOpeningText;
    }
  }
  if (pending) close();
  return blocks;
}

namespace {

// A member as read: its key's and its value's JSON text.
struct RawText {
  std::string key;  // empty for a member we add
  std::string value;
};

// The stored chat session index: its version, its top-level members as
// read (by name, in their order), and the entries of every session by
// session id (sorted, as written back). What we do not change is written
// back as the editor wrote it, keys included.
struct StoredIndex {
  int64_t version = 1;
  std::vector<std::pair<std::string, RawText>> members;
  std::map<std::string, RawText> entries;
};

core::Error OpenStateDB(vscode::StateDBWriter& db, const std::string& db_path) {
  if (auto err = db.Open(db_path, std::chrono::milliseconds(5000))) {
    return err.Wrap("failed to open workspace state database");
  }
  return {};
}

core::Result<StoredIndex> ReadSessionIndex(vscode::StateDBWriter& db) {
  StoredIndex index;
  auto stored = db.Get(kIndexKey);
  if (!stored) return stored.error().Wrap("failed to read chat session index");
  if (!*stored) return index;
  auto parsed = encoding::Parse(**stored);
  core::Error perr;
  if (!parsed) {
    perr = parsed.error();
  } else if (!parsed->IsObject()) {
    perr = core::Error::New(
        fmt::format("json: cannot unmarshal {} into value of type index", encoding::TypeName(parsed->type())));
  } else {
    encoding::Decoder d(*parsed);
    d.Int("version", index.version);
    d.Nested("entries", encoding::Type::Object);
    if (!d.ok()) perr = core::Error::New(d.error());
  }
  if (perr) return perr.Wrap("failed to parse existing chat session index");
  auto top = encoding::RawMembers(**stored);
  if (!top) return top.error().Wrap("failed to parse existing chat session index");
  std::string_view raw_entries;
  for (const auto& m : *top) {
    index.members.push_back({m.key, {std::string(m.key_text), std::string(m.value)}});
    if (m.key == "entries") raw_entries = m.value;
  }
  if (!raw_entries.empty() && raw_entries.front() == '{') {
    auto entries = encoding::RawMembers(raw_entries);
    if (!entries) return entries.error().Wrap("failed to parse existing chat session index");
    for (const auto& m : *entries) index.entries[m.key] = {std::string(m.key_text), std::string(m.value)};
  }
  return index;
}

// Whether the index can take an entry: the database opens and its index
// reads and parses. Checked before the chat file is written, so that these
// failures leave nothing behind.
core::Error CheckSessionIndex(const std::string& db_path) {
  vscode::StateDBWriter db("workspace state database");
  if (auto err = OpenStateDB(db, db_path)) return err;
  auto index = ReadSessionIndex(db);
  return index ? core::Error() : index.error();
}

// A chat file this run places before its index entry is committed: the
// record names both, so that the next run removes a file that no index
// names, and nothing else.
constexpr std::string_view kChatRecordPrefix = "copilotide-";

std::string ChatRecord(const std::string& id, const std::string& chat_file, const std::string& db_path) {
  std::string out;
  encoding::Writer w(out);
  w.BeginObject().Key("sessionId").String(id).Key("chatFile").String(chat_file).Key("database").String(db_path);
  w.EndObject();
  return out;
}

// Settles the record of a run that died between placing a chat file and
// committing its index entry. True once nothing is left to do: the file
// was never placed, the index names it, or it is removed.
bool SettleChatRecord(const std::string& content) {
  auto v = encoding::Parse(content);
  // Written whole before the chat file: a partial record placed nothing.
  if (!v || !v->IsObject()) return true;
  const std::string id = v->GetString("sessionId");
  const std::string chat = v->GetString("chatFile");
  const std::string db_path = v->GetString("database");
  // Only the chat file of the record's own session is ever removed.
  if (kit::ValidateSessionID(id) || kit::BaseName(chat) != id + ".jsonl" ||
      kit::BaseName(kit::DirName(chat)) != "chatSessions" || !chat.starts_with('/')) {
    return true;
  }
  if (!kit::Present(chat)) return true;
  if (kit::Present(db_path)) {
    vscode::StateDBWriter db("workspace state database");
    if (OpenStateDB(db, db_path)) return false;
    auto index = ReadSessionIndex(db);
    // An index we cannot read may name it: the record waits.
    if (!index) return false;
    if (index->entries.count(id)) return true;
  }
  if (::unlink(chat.c_str()) != 0 && errno != ENOENT) return false;
  log::Info("Removed a chat file a killed resume left unregistered", {{"path", chat}});
  return true;
}

}  // namespace

core::Error WriteSessionIndexEntry(const std::string& db_path, const std::string& session_id,
                                   const std::string& entry_json) {
  vscode::StateDBWriter db("workspace state database");
  if (auto err = OpenStateDB(db, db_path)) return err;
  // Read and write under one write lock: entries the editor adds meanwhile
  // would otherwise be overwritten by our copy of the index.
  if (auto err = db.Begin()) return err.Wrap("failed to read chat session index");
  auto index = ReadSessionIndex(db);
  if (!index) return index.error();
  index->entries.insert_or_assign(session_id, RawText{"", entry_json});
  auto write_entries = [&](encoding::Writer& w) {
    w.BeginObject();
    for (const auto& [id, e] : index->entries) (e.key.empty() ? w.Key(id) : w.RawKey(e.key)).RawValue(e.value);
    w.EndObject();
  };
  std::string out;
  encoding::Writer w(out);
  w.BeginObject();
  auto has = [&](std::string_view name) {
    return std::any_of(index->members.begin(), index->members.end(), [&](const auto& m) { return m.first == name; });
  };
  if (!has("version")) w.Key("version").Int(index->version);
  bool entries_written = false;
  for (const auto& [name, m] : index->members) {
    if (name == "version") {
      w.RawKey(m.key).Int(index->version);
    } else if (name != "entries") {
      w.RawKey(m.key).RawValue(m.value);
    } else if (!entries_written) {
      // Entries stored twice are written once, where the first stood, from
      // the last (the one a reader takes).
      w.RawKey(m.key);
      write_entries(w);
      entries_written = true;
    }
  }
  if (!entries_written) {
    w.Key("entries");
    write_entries(w);
  }
  w.EndObject();
  if (auto err = db.Put("ItemTable", kIndexKey, out)) return err.Wrap("failed to write chat session index");
  if (auto err = db.Commit()) return err.Wrap("failed to write chat session index");
  return {};
}

void Provider::WaitUntilAppQuit() {
  if (!AppRunning()) return;
  const std::string& app = variant.AppName;
  if (!StdinIsTerminal()) {
    std::cerr << fmt::format(
                     "\nWarning: {} is running — the imported session may not appear in its Chat panel. Quit it "
                     "fully before resuming to avoid this.\n",
                     app)
              << std::flush;
    return;
  }
  while (AppRunning()) {
    std::cerr << fmt::format(
                     "\n{} is running, and the imported session would be lost when it exits.\n{}, then press Enter "
                     "to continue (Ctrl-C aborts): ",
                     app, "Quit it fully")
              << std::flush;
    std::string line;
    if (!ReadLine(line)) break;
  }
  std::cerr << "\n" << std::flush;
}

core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  std::string root = options.WorkspaceRoot.empty() ? session.WorkspaceRoot : options.WorkspaceRoot;
  if (root.empty()) return core::Error::New("cannot register session in VS Code: no workspace root provided");
  kit::SettlePendingRecords(kit::PendingRecordsDir(), kChatRecordPrefix,
                            [](const std::string&, const std::string& content) { return SettleChatRecord(content); });
  auto ws = FindWorkspaceForReconstruction(root);
  if (!ws) {
    std::string q;
    encoding::AppendQuoted(q, root, false);
    return ws.error().WrapAs(fmt::format("cannot register session in {}: no workspace found for {} (open the folder in "
                                         "{} once first): {}",
                                         variant.AppName, q, variant.AppName, ws.error().Text()));
  }
  WaitUntilAppQuit();
  const std::string id = kit::NewUUID();
  const int64_t created = NowMillis();
  const std::string title = kit::ResumedSessionTitle(&session);
  auto blocks = BuildRequestBlocks(*turns, created);
  const int64_t last = created + static_cast<int64_t>(blocks.empty() ? 0 : blocks.size() - 1) * 1000;

  std::string content;
  {
    encoding::Writer w(content);
    w.BeginObject().Key("kind").Int(0).Key("v").BeginObject();
    w.Key("version").Int(3);
    w.Key("sessionId").String(id);
    w.Key("creationDate").Int(created);
    w.Key("customTitle").String(title);
    w.Key("lastMessageDate").Int(last);
    w.Key("isImported").Bool(true);
    w.Key("initialLocation").String("panel");
    w.Key("hasPendingEdits").Bool(false);
    w.Key("pendingRequests").BeginArray().EndArray();
    w.Key("responderUsername").String("GitHub Copilot");
    w.Key("requests").BeginArray();
    for (const auto& b : blocks) w.Raw(b);
    w.EndArray();
    w.EndObject().EndObject();
  }
  content += '\n';

  const std::string db_path = ws->StateDBPath();
  if (auto err = CheckSessionIndex(db_path)) return err.Wrap("failed to register session in VS Code workspace index");
  const std::string chat_file = kit::JoinPath(GetChatSessionsPath(ws->Dir), id + ".jsonl");
  kit::PendingRecord record;
  if (const std::string dir = kit::PendingRecordsDir(); !dir.empty()) {
    auto created = kit::PendingRecord::Create(dir, std::string(kChatRecordPrefix) + id + ".json",
                                              ChatRecord(id, chat_file, db_path));
    if (!created) return created.error().Wrap("failed to record the chat file being written");
    record = std::move(*created);
  }
  // The entry is written once the chat file is in place (the resume command
  // registers it after its write): the editor must never list a session
  // whose file is missing or partial.
  auto entry = [db_path, id, title, created, last, ws_id = ws->ID, turns = turns->size(), requests = blocks.size()] {
    if (auto err = WriteSessionIndexEntry(db_path, id, IndexEntryJSON(id, title, created, last))) {
      return err.Wrap("failed to register session in VS Code workspace index");
    }
    log::Info("Reconstructed session registered in VS Code workspace index",
              {{"sessionID", id}, {"workspaceID", ws_id}, {"turns", turns}, {"requests", requests}});
    return core::Error();
  };
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    pendingEntries_[id] = PendingEntry{std::move(entry), std::move(record), chat_file};
  }
  return spi::ReconstructedSession{id, id + ".jsonl", std::move(content)};
}

core::Error Provider::RegisterReconstructedSession(const spi::ReconstructedSession& session) {
  PendingEntry pending;
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    auto it = pendingEntries_.find(session.SessionID);
    if (it == pendingEntries_.end()) {
      return core::Error::New("failed to register session in VS Code workspace index: no session " +
                              encoding::Quote(session.SessionID) + " was reconstructed");
    }
    pending = std::move(it->second);
    pendingEntries_.erase(it);
  }
  if (auto err = pending.write()) {
    // A chat file that no index names would stay for good.
    ::unlink(pending.chatFile.c_str());
    pending.record.Done();
    return err;
  }
  pending.record.Done();
  return {};
}

core::Result<std::string> Provider::NativeSessionPath(const std::string& project_path, const std::string& file_name) {
  // Only a plain file name may land in chatSessions.
  if (file_name.empty() || file_name != kit::BaseName(file_name) || file_name == "." || file_name == "..") {
    return core::Error::New("invalid session file name: " + file_name);
  }
  auto ws = FindWorkspaceForReconstruction(project_path);
  if (!ws) {
    std::string q;
    encoding::AppendQuoted(q, project_path, false);
    return ws.error().WrapAs(fmt::format("no {} workspace found for {} (open the folder in {} once first): {}",
                                         variant.AppName, q, variant.AppName, ws.error().Text()));
  }
  return kit::JoinPath(GetChatSessionsPath(ws->Dir), file_name);
}

}  // namespace vellumark::providers::copilotide
