/*
 * Pairs changes seen on disk with the agent tool calls that made them. A push validates its event,
 * then in one store transaction inserts it, asks for unmatched events of the other kind around its
 * time, ranks those whose path fits and marks the best free one. The two push methods mirror each
 * other, so a change to one usually belongs in the other. A result without a record means the
 * event was stored but not paired by this call; an error means the matching was rolled back.
 */
#include "pkg/provenance/engine.h"

#include <algorithm>

#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/provenance/agentevents.h"

namespace vellumark::provenance {

namespace {

std::chrono::nanoseconds AbsDuration(std::chrono::nanoseconds d) { return d < d.zero() ? -d : d; }

std::string DurationText(std::chrono::nanoseconds d) { return encoding::FormatDuration(d); }

// The candidates that pass the path test and the window, best first: the
// closest, then the earlier.
std::vector<const UnmatchedEvent*> RankCandidates(core::SysTime t, const std::vector<UnmatchedEvent>& candidates,
                                                  std::chrono::nanoseconds window,
                                                  const std::function<bool(const UnmatchedEvent&)>& path_test) {
  // The result points into candidates, so that vector must outlive it and must not be changed
  // meanwhile.
  std::vector<const UnmatchedEvent*> out;
  for (const auto& c : candidates) {
    if (path_test(c) && AbsDuration(t - c.Timestamp) <= window) out.push_back(&c);
  }
  // The stable sort keeps the order of the input for equal distances. The store returns rows by
  // ascending timestamp, so of two candidates 2s before and 2s after t the one before comes first.
  std::stable_sort(out.begin(), out.end(), [&](const UnmatchedEvent* a, const UnmatchedEvent* b) {
    return AbsDuration(t - a->Timestamp) < AbsDuration(t - b->Timestamp);
  });
  return out;
}

// A null mark is an unmatched row and an empty one an id without a row; neither counts as paired.
bool Matched(Store& store, const std::string& id) {
  auto mark = store.MatchedWith(id);
  return mark.ok() && *mark && !(*mark)->empty();
}

}  // namespace

// The agent path must start with "/", as NormalizePath leaves it, because the last test looks at
// the first character of the common tail. For "/p/src/a.go" (11 characters) and "/a.go" (5) the
// tail starts at index 6, which is "/", so they match; "/rc/a.go" fails earlier, against the tail
// "src/a.go".
bool PathSuffixMatch(std::string_view file_path, std::string_view agent_path) {
  if (agent_path.size() > file_path.size()) return false;
  if (file_path.substr(file_path.size() - agent_path.size()) != agent_path) return false;
  if (agent_path.size() == file_path.size()) return true;
  return file_path[file_path.size() - agent_path.size()] == '/';
}

// Path, change type and time come from the file event, so a "write" call that modified a file is
// recorded as "modify". Session, exchange, model and actor come from the agent event. MatchedAt is
// the clock time of the pairing, not an event time.
ProvenanceRecord BuildRecord(const FileEvent& f, const AgentEvent& a) {
  ProvenanceRecord r;
  r.FilePath = f.Path;
  r.ChangeType = f.ChangeType;
  r.Timestamp = f.Timestamp;
  r.SessionID = a.SessionID;
  r.ExchangeID = a.ExchangeID;
  r.AgentType = a.AgentType;
  r.AgentModel = a.AgentModel;
  r.MessageID = a.MessageID;
  r.ActorHost = a.ActorHost;
  r.ActorUsername = a.ActorUsername;
  r.MatchedAt = std::chrono::system_clock::now();
  return r;
}

core::Result<std::shared_ptr<Engine>> Engine::New(EngineOptions opts) {
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<Engine> e(new Engine());
  e->window_ = opts.MatchWindow;
  e->db_path_ = opts.DBPath;
  if (e->db_path_.empty()) {
    auto path = DefaultDBPath();
    if (!path) return path.error();
    e->db_path_ = *path;
  }
  auto store = Store::Open(e->db_path_);
  if (!store) return store.error().Wrap("opening store");
  e->store_ = std::move(*store);
  log::Info("Provenance engine started", {{"dbPath", e->db_path_}, {"matchWindow", DurationText(e->window_)}});
  return e;
}

Engine::~Engine() { Close(); }

// The store is null when New failed before opening it, and the destructor still comes through
// here. A second call finds the store already closed and returns no error.
core::Error Engine::Close() { return store_ ? store_->Close() : core::Error(); }

core::Result<std::optional<ProvenanceRecord>> Engine::PushFileEvent(const FileEvent& f) {
  if (auto err = f.Validate()) return err.Wrap("invalid file event");
  std::optional<ProvenanceRecord> record;
  // Tells a failed insert from a failure after it, for the fallback below the transaction.
  bool stored = false;
  // One write transaction per push: the insert, the query, the choice and
  // the marking are never interleaved with another push, here or in
  // another process.
  core::Error err = store_->WriteTransaction([&]() -> core::Error {
    // Pushing an id that is already stored is no error and leaves its row, with any partner, as it
    // was.
    if (auto e = store_->PushFileEvent(f)) return e;
    stored = true;
    if (Matched(*store_, f.ID)) return {};  // an event is paired once
    // The bounds are inclusive, so with the default window an event exactly 5s away is still a
    // candidate.
    auto candidates = store_->QueryUnmatchedAgentEvents(f.Timestamp - window_, f.Timestamp + window_);
    if (!candidates) return candidates.error().Wrap("querying unmatched agent events");
    auto ranked = RankCandidates(f.Timestamp, *candidates, window_,
                                 [&](const UnmatchedEvent& c) { return PathSuffixMatch(f.Path, c.FilePath); });
    if (ranked.empty()) {
      log::Debug("No agent match for file event", {{"fileEventID", f.ID},
                                                    {"filePath", f.Path},
                                                    {"candidates", static_cast<int64_t>(candidates->size())}});
      return {};
    }
    // The candidates are tried in rank order until one can be marked. The payload is decoded
    // before the marking, so a partner that cannot be read is never marked.
    for (const UnmatchedEvent* partner : ranked) {
      auto a = DecodeAgentEvent(partner->Payload);
      if (!a) return a.error().Wrap("unmarshaling agent event payload");
      bool taken = false;
      if (auto e = store_->SetMatchedWith(f.ID, partner->ID, &taken)) return e.Wrap("setting matched");
      // Nothing was written for this pair, so the next best candidate gets its turn.
      if (taken) continue;
      record = BuildRecord(f, *a);
      log::Info("Matched file event to agent event", {{"fileEventID", f.ID},
                                                      {"agentEventID", partner->ID},
                                                      {"filePath", f.Path},
                                                      {"delta", DurationText(AbsDuration(f.Timestamp - partner->Timestamp))}});
      return {};
    }
    return {};
  });
  // The rollback also removed the inserted row, so it is inserted again outside the failed
  // transaction. The caller still gets the first error, whatever becomes of this second insert.
  if (err) {
    // A failed match leaves the event stored, unmatched, for a later partner.
    if (stored) (void)store_->PushFileEvent(f);
    return err;
  }
  return record;
}

core::Result<std::optional<ProvenanceRecord>> Engine::PushAgentEvent(const AgentEvent& a) {
  if (auto err = a.Validate()) return err.Wrap("invalid agent event");
  std::optional<ProvenanceRecord> record;
  bool stored = false;
  // Candidate rows hold normalised paths, and the suffix test needs the leading "/" and forward
  // slashes: "src\a.go" becomes "/src/a.go".
  const std::string agent_path = NormalizePath(a.FilePath);
  core::Error err = store_->WriteTransaction([&]() -> core::Error {
    if (auto e = store_->PushAgentEvent(a)) return e;
    stored = true;
    // A session is pushed again on every save: a tool call already paired
    // must not claim a second change of its file.
    if (Matched(*store_, a.ID)) return {};
    auto candidates = store_->QueryUnmatchedFileEvents(a.Timestamp - window_, a.Timestamp + window_);
    if (!candidates) return candidates.error().Wrap("querying unmatched file events");
    // The roles are swapped against PushFileEvent: here the candidate supplies the full path and
    // the pushed event the suffix.
    auto ranked = RankCandidates(a.Timestamp, *candidates, window_,
                                 [&](const UnmatchedEvent& c) { return PathSuffixMatch(c.FilePath, agent_path); });
    if (ranked.empty()) {
      log::Debug("No file match for agent event", {{"agentEventID", a.ID},
                                                   {"agentPath", a.FilePath},
                                                   {"candidates", static_cast<int64_t>(candidates->size())}});
      return {};
    }
    for (const UnmatchedEvent* partner : ranked) {
      // The row alone lacks the change type that the record needs, so the file event is rebuilt
      // from its payload.
      auto f = DecodeFileEvent(partner->Payload);
      if (!f) return f.error().Wrap("unmarshaling file event payload");
      bool taken = false;
      // The file id goes first in both push methods, whichever side arrived second.
      if (auto e = store_->SetMatchedWith(partner->ID, a.ID, &taken)) return e.Wrap("setting matched");
      if (taken) continue;
      record = BuildRecord(*f, a);
      log::Info("Matched agent event to file event", {{"agentEventID", a.ID},
                                                      {"fileEventID", partner->ID},
                                                      {"filePath", partner->FilePath},
                                                      {"delta", DurationText(AbsDuration(a.Timestamp - partner->Timestamp))}});
      return {};
    }
    return {};
  });
  if (err) {
    if (stored) (void)store_->PushAgentEvent(a);
    return err;
  }
  return record;
}

void Engine::ProcessEvents(const core::Context& ctx, const spi::AgentChatSession& session) {
  // A session without data has nothing to extract and is passed over.
  if (session.SessionData) ProcessSessionEvents(ctx, this, session.SessionData.get());
}

}  // namespace vellumark::provenance
