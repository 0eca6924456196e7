// Listing rows and machine-wide references, from the summary listing of
// the sessions (no session is read).
#include <algorithm>

#include "pkg/core/strings.h"
#include "pkg/log/log.h"
#include "pkg/providers/opencode/builder.h"
#include "pkg/providers/opencode/provider.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/slug.h"
#include "pkg/spi/scan.h"

namespace vellumark::providers::opencode {

namespace {

// Gives an empty string both for absent data and for a record whose label can't be read, so the
// caller moves on to the shell command in either case.
std::string FirstPromptText(const std::string& data) {
  if (data.empty()) return {};
  auto label = UserPromptLabel(data);
  if (!label) {
    log::Debug("firstPromptText: Unreadable OpenCode user record", {{"error", label.error()}});
    return {};
  }
  return *label;
}

}  // namespace

std::string SummaryPrompt(const SessionSummary& s) {
  std::string prompt = FirstPromptText(s.FirstUserData);
  if (!prompt.empty() || s.FirstShellData.empty()) return prompt;
  auto v = encoding::Parse(s.FirstShellData);
  const encoding::Value* cmd = v && v->IsObject() ? v->Find("command") : nullptr;
  // A missing or null command is no error and falls through to an empty prompt without a log line;
  // {"command": 5} is logged as unreadable.
  if (!v || !v->IsObject() || (cmd && !cmd->IsString() && !cmd->IsNull())) {
    log::Debug("summaryPrompt: Unreadable OpenCode shell record",
               {{"error", v ? std::string("command is not a string") : v.error().Text()}});
    return {};
  }
  return cmd && cmd->IsString() ? core::TrimSpace(cmd->AsString()) : std::string();
}

// A session without a prompt gives nullopt, which keeps it out of both the project rows and the
// machine-wide references. The slug comes from the prompt alone, while the name prefers the stored
// title and turns to the prompt when that is blank.
std::optional<spi::SessionMetadata> SummaryMetadata(const SessionSummary& s) {
  std::string prompt = SummaryPrompt(s);
  if (prompt.empty()) return std::nullopt;
  spi::SessionMetadata m;
  m.SessionID = s.ID;
  m.CreatedAt = FormatMillis(s.TimeCreated);
  m.Slug = kit::GenerateFilenameFromUserMessage(prompt);
  if (m.Slug.empty()) m.Slug = "opencode-session";
  m.Name = core::TrimSpace(s.Title);
  if (m.Name.empty()) m.Name = kit::GenerateReadableName(prompt);
  return m;
}

std::optional<spi::SessionMetadata> Provider::ItemMetadata(const kit::StoreListing&, kit::StoreItem& item) {
  return SummaryMetadata(item.Data<SessionSummary>());
}

core::Result<std::vector<spi::GlobalSessionRef>> Provider::ListAllAgentChatSessionsProgress(
    spi::ScanReporter* reporter) {
  return EnumerateStore(reporter);
}

core::Result<kit::StoreListing> Provider::ListStore() {
  kit::StoreListing listing;
  core::Error err = WithDatabase([&](Database& db, const std::string& path) -> core::Error {
    // The empty project path asks for the sessions of the whole machine.
    auto list = ListSessionSummaries(db, "");
    if (!list) return list.error();
    if (list->Skipped > 0) {
      log::Warn("Skipped unreadable OpenCode session rows", {{"count", list->Skipped}, {"path", path}});
    }
    for (SessionSummary& s : list->Summaries) {
      // Braced initializers run left to right, so the ID is copied before the summary is moved
      // from; keep .data after .id.
      listing.items.push_back({.path = path, .id = s.ID, .data = std::make_shared<const SessionSummary>(std::move(s))});
    }
    return {};
  });
  // A missing database leaves the listing empty and counts as success; other errors reach the
  // caller.
  if (err && !err.Is(ErrDatabaseNotFound())) return err;
  return listing;
}

std::optional<spi::GlobalSessionRef> Provider::ItemRef(const kit::StoreListing&, const kit::StoreItem& item) {
  const auto& s = item.Data<SessionSummary>();
  auto m = SummaryMetadata(s);
  if (!m) return std::nullopt;
  // The ID names index rows and becomes a resume argument.
  if (kit::ValidateSessionID(s.ID)) {
    log::Warn("Skipping OpenCode session with an unsafe ID", {{"path", item.path}});
    return std::nullopt;
  }
  spi::GlobalSessionRef ref;
  ref.SessionID = m->SessionID;
  ref.CreatedAt = m->CreatedAt;
  ref.Slug = m->Slug;
  ref.Name = m->Name;
  ref.NativePath = item.path;
  ref.OriginCwd = s.Directory;
  // Either time can be the later one, so the larger is taken: a session updated at 100 with its
  // last message at 250 gets 250. The message count also changes the fingerprint when records are
  // added or removed under an unchanged time.
  ref.Fingerprint = spi::SessionFingerprint{s.MessageCount, std::max(s.TimeUpdated, s.LastMessageUpdate)};
  return ref;
}

}  // namespace vellumark::providers::opencode
