// Listing: the header scan of a session file, and the text rules that pick
// the user message a session's slug and name come from.
#include <algorithm>
#include <array>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/providers/claudecode/jsondecode.h"
#include "pkg/providers/claudecode/provider.h"
#include "pkg/providers/claudecode/store.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::claudecode {

namespace {

// Compared with exact case, and only at the start of the trimmed text, so a prompt that quotes one
// of these tags further on still counts as the user's own.
constexpr std::array<std::string_view, 6> kSyntheticPrefixes = {
    "<command-name>",         "<command-message>",      "<command-args>",
    "<local-command-stdout>", "<local-command-stderr>", "<local-command-caveat>",
};
// Text under this heading is a real request, so the heading is cut off instead of the message
// being passed over.
constexpr std::string_view kPlanPrefix = "Implement the following plan:";

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::ASCIIEqualFold(s.substr(0, prefix.size()), prefix);
}

// The text between the first `open` and the first `close` after it, trimmed.
std::string_view Between(std::string_view text, std::string_view open, std::string_view close) {
  // The closing tag is looked for only after the opening one, so a stray earlier one is ignored. A
  // missing tag gives an empty view. The result points into `text`, which must outlive it.
  size_t a = text.find(open);
  if (a == std::string_view::npos) return {};
  std::string_view rest = text.substr(a + open.size());
  size_t b = rest.find(close);
  if (b == std::string_view::npos) return {};
  return core::TrimUnicodeSpace(rest.substr(0, b));
}

}  // namespace

// A plain string comes back untouched. In an array only non-empty text blocks count, joined by
// newlines: text "a", an image, text "" and text "b" give "a\nb". Any other kind of value gives an
// empty string.
std::string ExtractContentText(const Value& content) {
  if (content.IsString()) return content.AsString();
  if (!content.IsArray()) return "";
  std::string out;
  int parts = 0;
  for (const Value& item : content.AsArray()) {
    if (!item.IsObject() || StrOr(item, "type") != "text") continue;
    const std::string* t = StrField(item, "text");
    if (!t || t->empty()) continue;
    if (parts++) out.push_back('\n');
    out.append(*t);
  }
  log::Debug("extractContentText: extracted text from content block array",
             {{"blockCount", static_cast<int64_t>(content.Size())}, {"textParts", parts}});
  return out;
}

// The tests differ in reach: "warmup" in any case and the TEXTBLOCK tag count anywhere in the
// text, while the tags above and the interruption notice count only at its start, after trimming.
bool IsSyntheticMessage(std::string_view text) {
  if (core::ASCIIContainsFold(text, "warmup")) return true;
  if (text.find("<TEXTBLOCK>") != std::string_view::npos) return true;
  std::string_view t = core::TrimUnicodeSpace(text);
  for (std::string_view p : kSyntheticPrefixes) {
    if (t.substr(0, p.size()) == p) return true;
  }
  // Left without its closing bracket so that notices with more words after "user" match too.
  constexpr std::string_view kInterrupted = "[Request interrupted by user";
  return t.substr(0, kInterrupted.size()) == kInterrupted;
}

// "implement the following plan:\n# Add login" becomes "# Add login", whatever the case of the
// heading. A message that is only the heading becomes empty.
std::string CleanSyntheticPrefixes(std::string_view text) {
  std::string_view t = core::TrimUnicodeSpace(text);
  if (StartsWithFold(t, kPlanPrefix)) return std::string(core::TrimUnicodeSpace(t.substr(kPlanPrefix.size())));
  return std::string(t);
}

// Works on records already decoded. Unlike the header scan it has no fallback to a command name: a
// session holding only synthetic messages gives an empty string.
std::string FindFirstUserMessage(std::span<const JSONLRecord> records) {
  for (const auto& r : records) {
    const Value& d = r.Data;
    if (StrOr(d, "type") != "user" || IsTrue(d, "isMeta")) continue;
    const Value* msg = ObjField(d, "message");
    if (!msg) continue;
    const Value* content = msg->Find("content");
    std::string text = content ? ExtractContentText(*content) : std::string();
    if (!text.empty() && !IsSyntheticMessage(text)) return CleanSyntheticPrefixes(text);
  }
  return "";
}

// The name is returned as written, while the message used in its absence gets a slash: "review"
// becomes "/review". Text with neither tag gives an empty string.
std::string ExtractCommandName(std::string_view text) {
  std::string_view name = Between(text, "<command-name>", "</command-name>");
  if (!name.empty()) return std::string(name);
  std::string_view msg = Between(text, "<command-message>", "</command-message>");
  if (!msg.empty()) return "/" + std::string(msg);
  return "";
}

// Each field keeps the first non-empty value found, so later records fill only the gaps. A
// malformed or oversized line is logged and passed over, but a failure to open or read the file
// fails the scan.
core::Result<ClaudeSessionScan> ScanClaudeSession(const std::string& path) {
  // Reads only as far as needed: listing must not parse whole transcripts.
  auto opened = kit::BufferedReader::Open(path, 64u << 10);
  if (!opened) return opened.error().Wrap("failed to open session file");
  ClaudeSessionScan scan;
  JSONDecoder decoder;
  std::string base;
  auto base_name = [&]() -> const std::string& {
    if (base.empty()) base = kit::BaseName(path);
    return base;
  };
  kit::ReadStats stats;
  core::Error err = kit::ForEachRecordLine(
      **opened, kMaxLineBytes, stats,
      [&](int64_t number) {
        log::Warn("Skipping oversized JSONL line",
                  {{"file", base_name()}, {"line", number}, {"limit", static_cast<int64_t>(kMaxLineBytes)}});
      },
      [&](int64_t number, std::string_view line) {
        line = core::TrimUnicodeSpace(line);
        if (line.empty()) return kit::LineUse::kPassed;
        // Only the few members the scan reads are taken from the parsed line;
        // a user record's message is the one part that is built.
        auto parsed = decoder.Parse(line);
        // `parsed` is an error, true on failure. The root type is checked too because a bare
        // number or array is valid JSON but has no members to read.
        if (parsed || decoder.RootType() != encoding::Type::Object) {
          log::Warn("Skipping malformed JSONL line",
                    {{"file", base_name()},
                     {"line", number},
                     {"error", parsed ? parsed.Text() : std::string("the line is not a JSON object")}});
          return kit::LineUse::kSkipped;
        }
        // The ID and directory are taken from any record, even a sidechain or a snapshot, whereas
        // the timestamp and message below need a real one.
        if (scan.sessionID.empty()) scan.sessionID = std::string(decoder.TopString("sessionId"));
        if (scan.cwd.empty()) scan.cwd = std::string(decoder.TopString("cwd"));
        std::string_view type = decoder.TopString("type");
        bool real = !decoder.TopTrue("isSidechain") && type != "file-history-snapshot" && type != "file-change";
        if (real) {
          scan.foundRealMessage = true;
          if (scan.timestamp.empty()) scan.timestamp = std::string(decoder.TopString("timestamp"));
          if (scan.firstUserMessage.empty() && type == "user" && !decoder.TopTrue("isMeta")) {
            // Returning true leaves a member out. Only top-level keys are tested, since `path` is
            // empty there, so everything inside the message is kept.
            Value d = decoder.Build([](const std::vector<std::string_view>& path, std::string_view key, bool) {
              return path.empty() && key != "message";
            });
            if (const Value* msg = ObjField(d, "message")) {
              const Value* content = msg->Find("content");
              std::string text = content ? ExtractContentText(*content) : std::string();
              if (!text.empty()) {
                if (!IsSyntheticMessage(text)) {
                  scan.firstUserMessage = std::move(text);
                } else if (scan.commandFallback.empty()) {
                  // A synthetic message without a command name leaves this empty, and the next one
                  // is tried.
                  scan.commandFallback = ExtractCommandName(text);
                }
              }
            }
          }
        }
        // The command fallback does not count as complete, because a real prompt may still follow.
        // A session of commands alone is therefore read to its end.
        const bool complete = !scan.sessionID.empty() && !scan.timestamp.empty() &&
                              !scan.firstUserMessage.empty() && !scan.cwd.empty();
        return complete ? kit::LineUse::kStop : kit::LineUse::kKept;
      });
  if (err) return err.Wrap("failed to read line");
  scan.skippedLines = stats.Undecodable();
  if (scan.firstUserMessage.empty()) scan.firstUserMessage = scan.commandFallback;
  return scan;
}

core::Result<std::optional<spi::SessionMetadata>> ExtractSessionMetadata(const std::string& path) {
  auto scan = ScanClaudeSession(path);
  if (!scan) return scan.error();
  // No row and no error: a file with nothing but sidechain records, snapshots or file changes is
  // not a session to list.
  if (!scan->foundRealMessage) return std::optional<spi::SessionMetadata>();
  // An ID that fails validation refuses the whole file, while a missing one passes and leaves the
  // row's ID empty.
  if (!scan->sessionID.empty() && kit::ValidateSessionID(scan->sessionID)) {
    return core::Error::Format("unsafe session ID {} in the file", encoding::Quote(scan->sessionID));
  }
  spi::SessionMetadata row;
  row.SessionID = scan->sessionID;
  row.CreatedAt = scan->timestamp;
  row.Slug = kit::GenerateFilenameFromUserMessage(scan->firstUserMessage);
  row.Name = kit::GenerateReadableName(scan->firstUserMessage);
  return std::optional<spi::SessionMetadata>(std::move(row));
}

}  // namespace vellumark::providers::claudecode
