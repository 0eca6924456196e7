/*
 * Turns a session's exchanges into role and text turns, and supplies helpers for building a native
 * session file: title, role, root, timestamp, JSON lines and file name checks. PrepareTurns
 * rejects a null session, then FlattenSessionData builds each message's text through
 * MessageTurnText and drops what is blank or synthetic. The append functions write into the
 * caller's string and compare against its length on entry, so text already there does not cause a
 * separator. No state is kept between calls.
 */
#include "pkg/kit/turns.h"

#include <chrono>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/kit/changes.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"

namespace vellumark::kit {
namespace {

// Each marker must begin with '<' or '[', the lead bytes IsSyntheticTurnText searches for; one
// with another first byte would never match.
constexpr std::string_view kSyntheticMarkers[] = {
    // command wrappers of the source agent
    "<command-name>",
    "<command-message>",
    "<command-args>",
    "<local-command-stdout>",
    "<local-command-stderr>",
    "<local-command-caveat>",
    // inserted blocks and interruptions
    "<TEXTBLOCK>",
    "[Request interrupted by user",
};

bool IsBlank(std::string_view s) { return core::TrimUnicodeSpace(s).empty(); }

}  // namespace

bool IsSyntheticTurnText(std::string_view text) {
  // One pass per lead byte instead of one per marker: texts can be
  // megabytes long.
  for (char lead : {'<', '['}) {
    for (size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, at + 1)) {
      std::string_view rest = text.substr(at);
      for (std::string_view m : kSyntheticMarkers) {
        // substr stops at the end of the text, so a marker cut short there compares unequal
        // instead of being read past the end.
        if (m.front() == lead && rest.substr(0, m.size()) == m) return true;
      }
    }
  }
  return false;
}

namespace {

// Appends ToolTurnText(tool) to out: a tool's formatted Markdown (its output
// included) can be megabytes, and a text of its own would copy it twice.
void AppendToolTurnText(std::string& out, const spi::schema::ToolInfo& tool) {
  const size_t start = out.size();
  if (tool.Summary && !IsBlank(*tool.Summary)) out.append(core::TrimUnicodeSpace(*tool.Summary));
  if (tool.FormattedMarkdown && !IsBlank(*tool.FormattedMarkdown)) {
    if (out.size() > start) out += "\n\n";
    // Only trailing newlines go, unlike the summary, which is trimmed at both ends: leading
    // indentation has a meaning in Markdown.
    out.append(core::TrimRightBytes(*tool.FormattedMarkdown, "\n"));
  }
  // The fallback when summary and Markdown are both absent or blank, as in "Tool use: Bash".
  if (out.size() == start) out.append("Tool use: ").append(tool.Name);
}

}  // namespace

std::string ToolTurnText(const spi::schema::ToolInfo& tool) {
  std::string out;
  AppendToolTurnText(out, tool);
  return out;
}

void AppendMessageTurnText(std::string& out, const spi::schema::Message& message) {
  const size_t start = out.size();
  for (const auto& part : message.Content) {
    // Skipped before the separator is added, so a blank part between two others leaves one gap and
    // not two.
    if (IsBlank(part.Text)) continue;
    if (out.size() > start) out += "\n\n";
    out += part.Text;
  }
  if (message.Tool) {
    // A tool's text is never empty.
    if (out.size() > start) out += "\n\n";
    AppendToolTurnText(out, *message.Tool);
  }
}

std::string MessageTurnText(const spi::schema::Message& message) {
  std::string out;
  AppendMessageTurnText(out, message);
  return out;
}

std::vector<Turn> FlattenSessionData(const spi::schema::SessionData* session, std::string_view migration_note) {
  std::vector<Turn> turns;
  std::string_view note = core::TrimUnicodeSpace(migration_note);
  if (!note.empty()) turns.push_back({"agent", std::string(note)});
  // The note is already in the list here, so a null session with a note still yields one agent
  // turn.
  if (!session || !session->Exchanges) return turns;
  for (const auto& ex : *session->Exchanges) {
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) {
      if (m.Role != "user" && m.Role != "agent") continue;
      std::string text = MessageTurnText(m);
      // Tested on the joined text, so a marker in one part or in the tool's output drops the whole
      // message.
      if (IsBlank(text) || IsSyntheticTurnText(text)) continue;
      turns.push_back({m.Role, std::move(text)});
    }
  }
  return turns;
}

core::Result<std::vector<Turn>> PrepareTurns(const spi::schema::SessionData* session, const spi::ReconstructOptions& options) {
  if (!session) return core::Error::New("cannot reconstruct nil session data");
  std::vector<Turn> turns = FlattenSessionData(session, options.MigrationNote);
  // A migration note that is not blank counts as content: with one, a session whose messages are
  // all dropped still succeeds.
  if (turns.empty()) return core::Error::New("session has no content to reconstruct");
  return turns;
}

// Tries the readable title, then the trimmed slug, then a fixed text, so the result is never
// empty.
std::string ResumedSessionTitle(const spi::schema::SessionData* session) {
  std::string title = ReadableTitleFromSessionData(session);
  if (!title.empty()) return title;
  if (session) {
    std::string_view slug = core::TrimUnicodeSpace(session->Slug);
    if (!slug.empty()) return std::string(slug);
  }
  return "Resumed session";
}

std::string ReconstructRole(std::string_view role) { return role == "user" ? "user" : "assistant"; }

std::string ResolveWorkspaceRoot(const spi::ReconstructOptions& options, const spi::schema::SessionData* session) {
  if (!options.WorkspaceRoot.empty()) return options.WorkspaceRoot;
  if (session) return session->WorkspaceRoot;
  return {};
}

std::string RFC3339Millis(encoding::SysTime t) { return encoding::FormatRFC3339Milli(t, true); }

void AppendJSONLine(std::string& content, const encoding::Value& record, const encoding::EncodeOptions& opts) {
  encoding::EncodeTo(content, record, opts);
  content.push_back('\n');
}

core::Error CheckPlainFileName(std::string_view file_name) {
  // A NUL is refused because a C path would end there: "a\0b" would open "a". Only the exact names
  // "." and ".." are special, so "..x" passes.
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string_view::npos ||
      file_name.find('\\') != std::string_view::npos || file_name.find('\0') != std::string_view::npos) {
    return core::Error::Format("invalid session file name {}", encoding::Quote(file_name));
  }
  return {};
}

std::string_view SessionFolderOf(std::string_view file_name, std::string_view leaf) {
  const size_t slash = file_name.find('/');
  // Splits at the first slash, so "a/b/store.db" leaves "b/store.db", which is not the leaf
  // "store.db". The result is a view into file_name and must not outlive its characters.
  if (slash == std::string_view::npos || file_name.substr(slash + 1) != leaf) return {};
  return file_name.substr(0, slash);
}

std::string TodayFolderPath(const std::string& root, const std::string& file_name) {
  return JoinPath({DayFolderPath(root, std::chrono::system_clock::now()), file_name});
}

spi::ReconstructedSession ReconstructedFile(std::string session_id, std::string filename, std::string content) {
  spi::ReconstructedSession out;
  out.SessionID = std::move(session_id);
  out.Filename = std::move(filename);
  out.Content = std::move(content);
  return out;
}

}  // namespace vellumark::kit
