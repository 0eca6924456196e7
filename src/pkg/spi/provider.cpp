/*
 * Holds the steps that work the same for every provider: encoding a session for the cloud,
 * checking a resume target, delivering to callbacks, listing jobs, and sharing values and threads
 * among readers. Optional abilities are found by dynamic_cast on the Provider, with a fallback
 * when one is absent. A ReadPass is reached through a thread-local pointer that ReadPassScope sets
 * and restores, and its Memo lets concurrent workers share one computed value. The thread helpers
 * build on each other, from the worker count up to the loop.
 */
#include "pkg/spi/provider.h"

#include <cstdlib>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include "pkg/core/exceptiontext.h"
#include "pkg/core/processors.h"
#include "pkg/core/threads.h"
#include "pkg/log/log.h"
#include "pkg/spi/readpass.h"

namespace vellumark::spi {
namespace {

// The first number in a free value that JSON cannot express (NaN or an
// infinity), as the encoder's error names it; empty when there is none.
std::string UnsupportedNumber(const encoding::Value& v) {
  // Arrays and objects are searched depth first and the search stops at the first hit, so the
  // caller gets one name such as "-Inf" even when several numbers are bad.
  switch (v.type()) {
    case encoding::Type::Number: {
      double d = v.AsDouble();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      return {};
    }
    case encoding::Type::Array:
      for (const auto& x : v.AsArray()) {
        if (auto s = UnsupportedNumber(x); !s.empty()) return s;
      }
      return {};
    case encoding::Type::Object:
      for (const auto& m : v.AsObject()) {
        if (auto s = UnsupportedNumber(m.second); !s.empty()) return s;
      }
      return {};
    default:
      return {};
  }
}

// Covers the free values of a session: the metadata of exchanges and messages, and each tool's
// input and output. A free value added to the schema has to be added here too.
std::string UnsupportedNumber(const schema::SessionData& s) {
  if (!s.Exchanges) return {};
  for (const auto& e : *s.Exchanges) {
    if (auto u = UnsupportedNumber(e.Metadata); !u.empty()) return u;
    if (!e.Messages) continue;
    for (const auto& m : *e.Messages) {
      if (auto u = UnsupportedNumber(m.Metadata); !u.empty()) return u;
      if (!m.Tool) continue;
      if (auto u = UnsupportedNumber(m.Tool->Input); !u.empty()) return u;
      if (auto u = UnsupportedNumber(m.Tool->Output); !u.empty()) return u;
    }
  }
  return {};
}

}  // namespace

std::string AgentChatSession::SessionDataJSON() const {
  if (!SessionData) return {};
  std::string error;
  std::string out;
  // A session whose free maps hold a number JSON cannot express has no JSON
  // form: the upload goes on without it.
  if (auto u = UnsupportedNumber(*SessionData); !u.empty()) {
    error = "json: unsupported value: " + u;
  } else {
    try {
      schema::EncodeSessionDataTo(out, *SessionData);
      return out;
    } catch (...) {
      error = core::CurrentExceptionText();
    }
  }
  log::Warn("Failed to marshal SessionData for cloud sync", {{"sessionId", SessionID}, {"error", error}});
  return {};
}

std::string AgentExitError::Text() const { return Agent + " exited with status " + std::to_string(Code); }

core::Error NewAgentExitError(const std::string& agent, int code) {
  return core::Error::FromDetail(std::make_shared<const AgentExitError>(agent, code));
}

// One instance serves the whole process, because callers compare identity; a second error with the
// same text would not be recognised.
const core::Error& ErrReconstructionNotSupported() {
  static const core::Error e = core::Error::New("session reconstruction not supported by this provider");
  return e;
}

core::Result<CheckResult> CheckResumeTarget(Provider& target) {
  core::Error recovery;
  if (auto* r = dynamic_cast<InterruptedWriteRecoverer*>(&target)) recovery = r->RecoverInterruptedWrites();
  CheckResult checked = target.Check("");
  // A failed recovery counts as the result only if the check fails as well. When the check
  // succeeds, the target is usable and the recovery error is just logged.
  if (recovery && !checked.Success) return recovery;
  if (recovery) log::Warn("Failed to recover an interrupted write", {{"agent", target.Name()}, {"error", recovery}});
  return checked;
}

void DeliverSession(const std::string& label, const SessionCallback& callback, const AgentChatSession* session) {
  if (!callback || !session) return;
  try {
    callback(*session);
  } catch (...) {
    log::Error(label + ": session callback panicked", {{"panic", core::CurrentExceptionText()}});
  }
}

core::Result<std::vector<SessionJob>> ListSessionJobs(Provider& provider, const std::string& project_path,
                                                      const SessionJobOptions& options, ProgressCallback progress) {
  if (auto* lister = dynamic_cast<SessionJobLister*>(&provider)) {
    return lister->ListAgentChatSessionJobs(project_path, options, std::move(progress));
  }
  // This path reads every session before the first job exists, and of the options only DebugRaw
  // reaches the provider.
  auto sessions = provider.GetAgentChatSessions(project_path, options.DebugRaw, std::move(progress));
  if (!sessions.ok()) return sessions.error();
  return SessionsAsJobs(std::move(sessions).value());
}

std::vector<SessionJob> SessionsAsJobs(std::vector<AgentChatSession> sessions) {
  // Every job's closure shares this vector and touches just its own index, so jobs can build at
  // the same time without a lock.
  auto held = std::make_shared<std::vector<AgentChatSession>>(std::move(sessions));
  std::vector<SessionJob> jobs;
  jobs.reserve(held->size());
  for (size_t i = 0; i < held->size(); ++i) {
    SessionJob job;
    job.SessionID = (*held)[i].SessionID;
    // Measured now, since Build moves the raw data out.
    job.Weight = static_cast<int64_t>((*held)[i].RawData.size());
    job.Build = [held, i]() -> std::optional<AgentChatSession> {
      // The slot is then reset, so that nothing of the session stays in the shared vector while
      // other jobs keep it alive.
      AgentChatSession s = std::move((*held)[i]);
      (*held)[i] = AgentChatSession{};
      return s;
    };
    jobs.push_back(std::move(job));
  }
  return jobs;
}

namespace {
// Each thread starts with null: a worker started inside a scope does not inherit the pass and
// needs a ReadPassScope of its own.
thread_local ReadPass* t_pass = nullptr;
}  // namespace

std::shared_ptr<const void> ReadPass::Memo(const std::string& key,
                                           const std::function<std::shared_ptr<const void>()>& make) {
  std::shared_ptr<Slot> slot;
  bool maker = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The lookup inserts a null entry for a new key, and whoever finds it null becomes the maker;
    // mu_ makes that exactly one caller.
    std::shared_ptr<Slot>& at = memo_[key];
    if (!at) {
      at = std::make_shared<Slot>();
      maker = true;
    }
    // This copy keeps the slot alive for its waiters after a failed make has erased it from the
    // map.
    slot = at;
  }
  std::unique_lock<std::mutex> lk(slot->mu);
  if (!maker) {
    slot->cv.wait(lk, [&] { return slot->done; });
    return slot->value;
  }
  // Made once, outside the pass's lock; whoever asks meanwhile waits for
  // it rather than making it again (a listing may read thousands of files,
  // and a pass's workers all ask for it as they start).
  lk.unlock();
  std::shared_ptr<const void> value;
  try {
    // Neither lock is held here, so make may ask the pass for other keys.
    value = make();
  } catch (...) {
    // Nothing is kept: those waiting get none, a later caller makes it.
    {
      std::lock_guard<std::mutex> pass_lk(mu_);
      // Erased before done is set, so that a waiter that wakes and asks again starts a new make
      // instead of finding the finished, empty slot.
      memo_.erase(key);
    }
    lk.lock();
    slot->done = true;
    slot->cv.notify_all();
    throw;
  }
  lk.lock();
  slot->value = std::move(value);
  slot->done = true;
  slot->cv.notify_all();
  return slot->value;
}

// Remembering the previous pass lets scopes nest; they must end in reverse order on the thread
// that opened them.
ReadPassScope::ReadPassScope(ReadPass* pass) : prev_(t_pass) { t_pass = pass; }
ReadPassScope::~ReadPassScope() { t_pass = prev_; }
ReadPass* CurrentReadPass() { return t_pass; }

int SessionWorkerCount() {
  if (const char* v = std::getenv("VELLUMARK_WORKERS")) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The whole text must be a positive number: "4x" and "0" fall through to the processor count,
    // while "1000" is cut to 256.
    if (end != v && *end == '\0' && n > 0) return static_cast<int>(std::min<long>(n, 256));
  }
  return core::UsableProcessors();
}

size_t SessionThreadsFor(size_t work, size_t per_thread) {
  // With 8 workers, 100 items at 30 per thread give 3 threads, and 20 items give 0.
  return std::min(static_cast<size_t>(std::max(1, SessionWorkerCount())), work / std::max<size_t>(per_thread, 1));
}

void ForEachOnThreads(size_t n, size_t per_thread, const std::function<void(size_t)>& each) {
  const size_t parts = std::max<size_t>(1, SessionThreadsFor(n, per_thread));
  core::RunParts(parts, [&](size_t p) {
    // Each part starts where the one before ends, so every index runs once: 10 items in 3 parts
    // are 0 to 2, 3 to 5 and 6 to 9.
    for (size_t i = n * p / parts; i < n * (p + 1) / parts; ++i) each(i);
  });
}

}  // namespace vellumark::spi
