// The indexes that tie conversations to workspaces (history, the agent's
// log files and project definitions) and to titles (the summary database).
// Every source is optional; a missing one gives an empty index.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/antigravitycli/store.h"
#include "pkg/providers/antigravitycli/transcript.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::antigravitycli {

using encoding::Type;
using encoding::Value;

namespace {

// Never destroyed (a thread may still match while the process exits), and
// held by a pointer so that they are not taken for a leak.
std::span<const RE2> ProjectREs() {
  static const auto* res = new std::array<RE2, 2>{
      R"(Conversation using project ID:\s*([0-9a-fA-F-]{36}))",
      R"(project: using project .*\(id=([0-9a-fA-F-]{36})\))",
  };
  return *res;
}

// Each pattern holds the id in its one capture group, as the callers pass a single string to fill.
// A further optional part has to stay non-capturing, like "(?: \(from cache\))?", or it would
// become the first group and be returned as the id.
std::span<const RE2> ConversationREs() {
  static const auto* res = new std::array<RE2, 5>{
      R"(Created conversation ([0-9a-fA-F-]{36}))",
      R"(Continuing last-used conversation(?: \(from cache\))?: ([0-9a-fA-F-]{36}))",
      R"(Print mode: resuming conversation ([0-9a-fA-F-]{36}))",
      R"(Print mode: conversation=([0-9a-fA-F-]{36}))",
      R"re(conversationID="([0-9a-fA-F-]{36})")re",
  };
  return *res;
}

core::Error ReadSmall(const std::string& path, std::string& out) {
  auto data = kit::ReadRegularFile(path, {.refusal_verb = "read"});
  if (!data) return data.error();
  out.append(*data);
  return {};
}

// A missing or null field, or an obj that is null or not an object, gives "" without an error. A
// value of another type sets err, which a later good field does not clear, so several calls can
// share one err.
std::string Str(const Value* obj, std::string_view key, std::string& err) {
  if (!obj || obj->type() != Type::Object) return "";
  const Value* v = obj->Find(key);
  if (!v || v->type() == Type::Null) return "";
  if (!v->IsString()) {
    err = fmt::format("json: cannot unmarshal {} into field {} of type string", encoding::TypeName(v->type()), key);
    return "";
  }
  return v->AsString();
}

}  // namespace

// Gives "" for anything that is not an absolute path after the URI prefix is stripped, so callers
// can test for empty to try their next candidate.
std::string CleanWorkspacePath(std::string_view value) {
  std::string p = core::TrimSpace(StripFileURI(value));
  if (p.empty()) return "";
  p = kit::CleanPath(p);
  if (p.empty() || p[0] != '/') return "";
  return p;
}

// The first usable path wins: resources in list order, and within each one the git folder, then
// the folder, then the plain path. The project's name is a last resort and counts if it is itself
// an absolute path.
std::string ProjectWorkspacePath(const std::string& name, const std::vector<ResourceFolder>& resources) {
  for (const auto& r : resources) {
    for (const std::string* c : {&r.git_folder_uri, &r.folder_uri, &r.path}) {
      if (std::string p = CleanWorkspacePath(*c); !p.empty()) return p;
    }
  }
  return CleanWorkspacePath(name);
}

// Maps lower-cased project ids to workspace paths. A missing directory gives an empty index and
// other listing errors are returned, while one unreadable or malformed file is skipped and the
// rest still load.
core::Result<std::map<std::string, std::string>> LoadProjectWorkspaceIndex() {
  auto dir = ResolveGeminiProjectsDir();
  if (!dir) return dir.error();
  std::map<std::string, std::string> index;
  auto names = kit::ListDirNames(*dir, kit::DirNames::kNonFolders, ".json");
  if (!names) {
    if (kit::IsNotExist(names.error())) return index;
    return names.error().Wrap("antigravity: unable to read projects dir");
  }
  for (const auto& name : *names) {
    std::string path = kit::JoinPath(*dir, name);
    std::string text;
    if (auto err = ReadSmall(path, text)) {
      log::Debug("antigravity: skipping unreadable project config", {{"path", path}, {"error", err}});
      continue;
    }
    auto v = encoding::Parse(text);
    std::string err;
    if (!v) err = v.error().Text();
    else if (v->type() != Type::Object) err = "json: cannot unmarshal into project file";
    std::string id, pname;
    std::vector<ResourceFolder> resources;
    // From here v is known to hold an object, so it can be dereferenced. An error found below
    // still discards the whole file, including resources already collected.
    if (err.empty()) {
      id = Str(&*v, "id", err);
      pname = Str(&*v, "name", err);
      const Value* pr = v->Find("projectResources");
      if (pr && pr->type() != Type::Null && pr->type() != Type::Object) err = "json: projectResources is not an object";
      const Value* list = pr && pr->type() == Type::Object ? pr->Find("resources") : nullptr;
      if (list && list->type() != Type::Null && list->type() != Type::Array) err = "json: resources is not a list";
      if (list && list->type() == Type::Array) {
        for (const Value& r : list->AsArray()) {
          // A null entry is passed over, but any other non-object rejects the file.
          if (r.type() == Type::Null) continue;
          if (r.type() != Type::Object) {
            err = "json: resource is not an object";
            break;
          }
          ResourceFolder f;
          // Find may return null when there is no "gitFolder"; Str turns that into "".
          f.git_folder_uri = Str(r.Find("gitFolder"), "folderUri", err);
          f.folder_uri = Str(&r, "folderUri", err);
          f.path = Str(&r, "path", err);
          resources.push_back(std::move(f));
        }
      }
    }
    if (!err.empty()) {
      log::Debug("antigravity: skipping malformed project config", {{"path", path}, {"error", err}});
      continue;
    }
    std::string key = core::ASCIILower(core::TrimSpace(id));
    // A file without an id is keyed by its name. The listing asked for ".json" names, so dropping
    // five characters leaves the stem: "AB12.json" gives "ab12".
    if (key.empty()) key = core::ASCIILower(name.substr(0, name.size() - 5));
    std::string ws = ProjectWorkspacePath(pname, resources);
    // Keys are lower case to match the ids taken from the logs. If two files share a key, the
    // later one replaces the earlier.
    if (!key.empty() && !ws.empty()) index[key] = ws;
  }
  return index;
}

std::string ProjectIDFromLogLine(std::string_view line) {
  re2::StringPiece in(line.data(), line.size());
  for (const RE2& re : ProjectREs()) {
    std::string id;
    if (RE2::PartialMatch(in, re, &id)) return core::ASCIILower(core::TrimSpace(id));
  }
  return "";
}

// Gives each id once, in lower case. The order follows the patterns, not the positions in the
// line.
std::vector<std::string> ConversationIDsFromLogLine(std::string_view line) {
  std::vector<std::string> out;
  for (const RE2& re : ConversationREs()) {
    // FindAndConsume moves the view past each match, which lets the loop find several ids; every
    // pattern therefore needs a fresh view of the whole line.
    re2::StringPiece in(line.data(), line.size());
    std::string id;
    while (RE2::FindAndConsume(&in, re, &id)) {
      std::string v = core::ASCIILower(core::TrimSpace(id));
      if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
    }
  }
  return out;
}

// Gives each conversation the project last named before it in the log; those seen before any
// project wait in pending for the first one. Lines naming A, project P, B, project Q, C give A and
// B to P, and C to Q. Conversations still pending at the end are dropped. On an error, entries
// already written stay in the index.
core::Error IndexConversationProjectsFromLog(const std::string& path, std::map<std::string, std::string>& index) {
  auto reader = kit::BufferedReader::Open(path, 65536);
  if (!reader) return reader.error();
  std::string current;
  std::vector<std::string> pending;
  for (;;) {
    kit::RecordLine rl = kit::ReadRecordLine(**reader, kit::kMaxRecordLineBytes);
    if (rl.err) return rl.err;
    if (rl.too_long) return core::Error::Format("{}: line too long", path);
    // A last line without a newline arrives together with eof, so it is still handled here and the
    // loop ends at the bottom.
    if (rl.eof && rl.line.empty()) break;
    std::string_view line = rl.line;
    // Cheap prefilter: most log lines name neither a project nor a conversation.
    if (line.find("onversation") != std::string_view::npos || line.find("project") != std::string_view::npos) {
      // The project is read before the conversations, so a line that names both ties them to each
      // other and not to the previous project.
      if (std::string p = ProjectIDFromLogLine(line); !p.empty()) {
        for (auto& c : pending) index[c] = p;
        pending.clear();
        current = p;
      }
      for (auto& c : ConversationIDsFromLogLine(line)) {
        if (!current.empty()) {
          // A conversation seen again under another project takes the later one.
          index[c] = current;
        } else {
          pending.push_back(std::move(c));
        }
      }
    }
    if (rl.eof) break;
  }
  return {};
}

// All logs write into one index, so a later file can replace an earlier file's entry. A log that
// fails partway still contributes what was read before the failure.
core::Result<std::map<std::string, std::string>> LoadConversationProjectIndex() {
  auto dir = ResolveAntigravityLogDir();
  if (!dir) return dir.error();
  std::map<std::string, std::string> index;
  auto names = kit::ListDirNames(*dir, kit::DirNames::kNonFolders, ".log");
  if (!names) {
    if (kit::IsNotExist(names.error())) return index;
    return names.error().Wrap("antigravity: unable to read log dir");
  }
  for (const auto& name : *names) {
    std::string path = kit::JoinPath(*dir, name);
    if (auto err = IndexConversationProjectsFromLog(path, index)) {
      log::Debug("antigravity: skipping CLI log for project mapping", {{"path", path}, {"error", err}});
    }
  }
  return index;
}

// Joins conversation to project to workspace through the lower-cased project id. Conversations
// whose project has no known workspace are left out.
core::Result<ConversationWorkspaceIndex> LoadConversationWorkspaceIndex() {
  auto projects = LoadProjectWorkspaceIndex();
  if (!projects) return projects.error();
  auto conversations = LoadConversationProjectIndex();
  if (!conversations) return conversations.error();
  ConversationWorkspaceIndex out;
  for (const auto& [conv, project] : *conversations) {
    auto it = projects->find(project);
    if (it == projects->end()) continue;
    std::string ws = core::TrimSpace(it->second);
    if (!ws.empty()) out[conv] = ws;
  }
  return out;
}

// The two sources fail independently: an error in one is logged and leaves that index empty, and
// the other is still loaded.
WorkspaceIndexes LoadWorkspaceIndexes() {
  WorkspaceIndexes out;
  if (auto h = LoadHistoryIndex()) {
    out.history = std::move(*h);
  } else {
    log::Debug("antigravity: history index unavailable, falling back to tool-path matching", {{"error", h.error()}});
  }
  if (auto w = LoadConversationWorkspaceIndex()) {
    out.workspaces = std::move(*w);
  } else {
    log::Debug("antigravity: conversation/project index unavailable, falling back to tool-path matching",
               {{"error", w.error()}});
  }
  return out;
}

// An error is returned just when the path cannot be resolved. A missing, unopenable or unqueryable
// database gives an empty index, and a failure while stepping keeps the rows read so far.
core::Result<SummaryIndex> LoadConversationSummaryIndex() {
  auto path = ResolveConversationSummariesPath();
  if (!path) return path.error();
  SummaryIndex index;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return index;
  auto opened = kit::OpenReadOnlyDatabase(*path, {.busy_timeout = std::chrono::milliseconds(2000)});
  if (!opened) {
    if (kit::IsNotRegularFile(opened.error())) {
      log::Warn("antigravity: conversation summaries db is not readable", {{"error", opened.error()}});
    } else {
      log::Debug("antigravity: cannot open conversation summaries db",
                 {{"path", *path}, {"error", opened.error().Text()}});
    }
    return index;
  }
  sqlite3* db = *opened;
  sqlite3_stmt* stmt = nullptr;
  int rc =
      sqlite3_prepare_v2(db, "SELECT conversation_id, title, preview FROM conversation_summaries", -1, &stmt, nullptr);
  // SQLite leaves stmt null when prepare fails, so there is nothing to finalize. The message
  // belongs to the connection and has to be read before the close.
  if (rc != SQLITE_OK) {
    log::Debug("antigravity: cannot query conversation summaries", {{"error", sqlite3_errmsg(db)}});
    sqlite3_close(db);
    return index;
  }
  // Copies the column, since SQLite's pointer lasts only until the next step or finalize. The text
  // is fetched before its byte count so that the count is that of the UTF-8 form. Returns false on
  // NULL, which makes the loop skip the row.
  auto text = [&](int col, std::string& out) {
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return false;
    const unsigned char* t = sqlite3_column_text(stmt, col);
    out.assign(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
    return true;
  };
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string id, title, preview;
    if (!text(0, id) || !text(1, title) || !text(2, preview)) {
      log::Debug("antigravity: skipping malformed summary row", {{"error", "NULL column"}});
      continue;
    }
    id = core::TrimSpace(id);
    if (id.empty()) continue;
    // The id is trimmed but keeps its case, unlike the ids from logs. A repeated id takes the last
    // row.
    index[id] = ConversationSummary{std::move(title), std::move(preview)};
  }
  if (rc != SQLITE_DONE) log::Debug("antigravity: error iterating summary rows", {{"error", sqlite3_errmsg(db)}});
  // The statement goes first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return index;
}

// Empty optional means the database path could not be resolved; a database that is absent or
// unreadable gives an index with no entries.
std::optional<SummaryIndex> LoadSummaries() {
  auto s = LoadConversationSummaryIndex();
  if (!s) {
    log::Debug("antigravity: conversation summaries unavailable, naming sessions from their first prompt",
               {{"error", s.error()}});
    return std::nullopt;
  }
  return std::move(*s);
}

// A blank title falls back to the preview, and the result is "" when both are blank.
std::string BestName(const ConversationSummary& s) {
  std::string t = core::TrimSpace(s.title);
  if (!t.empty()) return t;
  return core::TrimSpace(s.preview);
}

// A session without a user prompt has no metadata. Either index may be null, which skips its
// lookup.
std::optional<spi::SessionMetadata> SessionMetadataOf(const AgSession& s, const HistoryIndex* history,
                                                      const SummaryIndex* summaries) {
  std::string prompt = FirstUserPromptText(s);
  if (prompt.empty()) return std::nullopt;
  spi::SessionMetadata md;
  md.SessionID = s.conversation_id;
  md.Slug = kit::GenerateFilenameFromUserMessage(prompt);
  if (md.Slug.empty()) md.Slug = "antigravity-session";
  md.CreatedAt = s.created_at;
  // The history timestamp is used just when the session has no creation time of its own; without
  // both, the field stays empty.
  if (md.CreatedAt.empty() && history) {
    if (auto it = history->find(s.conversation_id); it != history->end()) {
      md.CreatedAt = MsEpochToRFC3339(it->second.timestamp);
    }
  }
  if (summaries) {
    if (auto it = summaries->find(s.conversation_id); it != summaries->end()) md.Name = BestName(it->second);
  }
  // Covers a missing summary as well as one whose title and preview are blank.
  if (md.Name.empty()) md.Name = kit::GenerateReadableName(prompt);
  return md;
}

}  // namespace vellumark::providers::antigravitycli
