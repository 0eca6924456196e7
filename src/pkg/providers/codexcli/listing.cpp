// The cheap readers: a project's listing rows (read up to the first user
// message) and the machine-wide header scan behind the session index, which
// decodes only the header and lines that can carry a user message.
#include <string.h>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/codexcli/builder.h"
#include "pkg/providers/codexcli/provider.h"
#include "pkg/providers/codexcli/transcript.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/fileio.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/slug.h"
#include "pkg/kit/store.h"

namespace vellumark::providers::codexcli {

// An open or read failure is an error, while a rollout without any user message is a success with
// no value, which ItemMetadata logs as an empty session. The ID and timestamp come from info, so
// the header is not decoded again for them.
core::Result<std::optional<spi::SessionMetadata>> ExtractCodexSessionMetadata(const CodexSessionInfo& info) {
  auto fd = kit::OpenSequentialFile(info.SessionPath, "open");
  if (!fd) return fd.error().Wrap("failed to open session file");
  kit::BufferedReader reader(*fd, true, 256u << 10);
  const std::string file = kit::BaseName(info.SessionPath);
  std::string msg;
  kit::ReadStats stats;
  core::Error err = kit::ForEachRecordLine(
      reader, kMaxLineBytes, stats,
      [&](int64_t line_no) {
        log::Warn("Skipping oversized JSONL line",
                  {{"file", file}, {"line", line_no}, {"limit", static_cast<int64_t>(kMaxLineBytes)}});
      },
      [&](int64_t line_no, std::string_view raw) {
        std::string_view line = core::TrimUnicodeSpace(raw);
        // Blank lines are let through before parsing, or each would be logged as malformed.
        if (line.empty()) return kit::LineUse::kPassed;
        auto v = encoding::Parse(line);
        if (!v || !v->IsObject()) {
          // JSON that parses but is no object, such as [1], has no parse error to log, so one is
          // made for it.
          log::Warn("Skipping malformed JSONL line", {{"file", file},
                                                      {"line", line_no},
                                                      {"error", v ? core::Error::New("not a JSON object") : v.error()}});
          return kit::LineUse::kSkipped;
        }
        // An empty text means the record is no usable user message, and the reading goes on to the
        // next line.
        msg = RecordUserMessage(*v);
        return msg.empty() ? kit::LineUse::kPassed : kit::LineUse::kStop;
      });
  if (err) return err.Wrap("failed to read line");
  if (msg.empty()) return std::optional<spi::SessionMetadata>();
  spi::SessionMetadata row;
  row.SessionID = info.SessionID;
  // Meta may be null here; the row then has an empty creation time.
  row.CreatedAt = info.Meta ? info.Meta->Timestamp : std::string();
  row.Slug = kit::GenerateFilenameFromUserMessage(msg);
  row.Name = kit::GenerateReadableName(msg);
  return std::optional<spi::SessionMetadata>(std::move(row));
}

// Malformed JSON, a non-object and a record without user text all give the same empty string, so a
// caller cannot tell them apart.
std::string CodexUserMessageText(std::string_view line) {
  auto v = encoding::Parse(line);
  if (!v || !v->IsObject()) return "";
  return RecordUserMessage(*v);
}

core::Result<std::optional<CodexSessionHeader>> ScanCodexSessionHeader(const std::string& path) {
  auto fd = kit::OpenSequentialFile(path, "open");
  if (!fd) return fd.error().Wrap("failed to open session file");
  kit::BufferedReader reader(*fd, true, 256u << 10);
  CodexSessionHeader h;
  // The line callback can only return a LineUse, so a header failure is kept here and returned
  // once the loop has stopped.
  core::Error bad_header;
  kit::ReadStats stats;
  core::Error err = kit::ForEachRecordLine(
      reader, kMaxLineBytes, stats, nullptr, [&](int64_t line_no, std::string_view raw) {
        std::string_view line = core::TrimUnicodeSpace(raw);
        if (line_no == 1) {
          if (line.empty()) return kit::LineUse::kPassed;
          // The header is read whole: it carries the agent's instructions.
          auto meta = DecodeCodexSessionMeta(line);
          if (!meta) {
            bad_header = meta.error();
            return kit::LineUse::kStop;
          }
          // An ID of nothing but spaces is trimmed to empty and so counts as missing below.
          h.sessionID = std::string(core::TrimUnicodeSpace(meta->Payload.ID));
          h.cwd = meta->Payload.CWD;
          h.createdAt = meta->Timestamp;
          return kit::LineUse::kPassed;
        }
        // Only lines naming a user message are worth decoding.
        if (!memmem(line.data(), line.size(), "\"user_message\"", 14) &&
            !memmem(line.data(), line.size(), "\"UserMessage\"", 13)) {
          return kit::LineUse::kPassed;
        }
        h.firstUserMessage = CodexUserMessageText(line);
        return h.firstUserMessage.empty() ? kit::LineUse::kPassed : kit::LineUse::kStop;
      });
  if (err) return err.Wrap("failed to read line");
  if (bad_header) return bad_header;
  // The missing ID is tested before the missing message, so a rollout without an ID is an error
  // even when it has no user message either.
  if (h.sessionID.empty()) return core::Error::New("codex session meta not found");
  if (h.firstUserMessage.empty()) return std::optional<CodexSessionHeader>();
  return std::optional<CodexSessionHeader>(std::move(h));
}

namespace {

core::Result<std::optional<spi::GlobalSessionRef>> ScanRollout(const std::string& path) {
  auto h = ScanCodexSessionHeader(path);
  if (!h) return h.error();
  if (!h->has_value()) return std::optional<spi::GlobalSessionRef>();
  const CodexSessionHeader& header = **h;
  // ValidateSessionID returns an error for a bad ID, so a true result means refusal. A rollout
  // without a user message has already returned above, with its ID unchecked.
  if (kit::ValidateSessionID(header.sessionID)) return core::Error::Format("unsafe session ID in {}", path);
  spi::GlobalSessionRef ref;
  ref.SessionID = header.sessionID;
  ref.CreatedAt = header.createdAt;
  // Slug and name are made by the same two functions as the listing row; change both places
  // together, or one session could show different names.
  ref.Slug = kit::GenerateFilenameFromUserMessage(header.firstUserMessage);
  ref.Name = kit::GenerateReadableName(header.firstUserMessage);
  ref.NativePath = path;
  ref.OriginCwd = header.cwd;
  return std::optional<spi::GlobalSessionRef>(std::move(ref));
}

}  // namespace

// No rollout is opened here: only a missing home directory fails, and ScanRollout is handed over
// to be run on single paths.
core::Result<kit::StoreScan> Provider::Scan() {
  auto home = Hooks().UserHomeDir();
  if (!home) return home.error().Wrap("failed to determine home directory");
  return kit::StoreScan{.root = CodexSessionsRoot(*home),
                        .agent_label = kRegistryID,
                        .scan = ScanRollout,
                        .unreachable_is_empty = true};
}

}  // namespace vellumark::providers::codexcli
