#include "pkg/spi/provider.h"

#include <cstdlib>

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/spi/readpass.h"
#include "pkg/spi/scan.h"

namespace vellumark::spi {
namespace {

// The text of a caught exception, as %v prints a failure value.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<nil>";
  } catch (const core::Error& e) {
    return e.Text();
  } catch (...) {
    return "unknown exception";
  }
}

// Processors this process may run on (its affinity mask), at least 1.
int UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : static_cast<int>(hw);
}

bool HasJSONLExtension(std::string_view name) {
  constexpr std::string_view ext = ".jsonl";
  return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
}

// Depth-first walk in lexical order of each directory's entries. Links are
// not followed (a link is collected like a file when its name matches);
// unreadable directories are skipped.
void Walk(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  while (struct dirent* de = readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    if (de->d_type == DT_DIR) {
      is_dir = true;
    } else if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string p = dir + "/" + std::string(name);
      if (lstat(p.c_str(), &st) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir || HasJSONLExtension(name)) entries.push_back({std::string(name), is_dir});
  }
  closedir(d);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  for (const auto& e : entries) {
    std::string path = prefix + e.name;
    if (e.is_dir) {
      Walk(path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

// The first number in a free value that JSON cannot express (NaN or an
// infinity), as the encoder's error names it; empty when there is none.
std::string UnsupportedNumber(const encoding::Value& v) {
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
      error = CurrentExceptionText();
    }
  }
  log::Warn("Failed to marshal SessionData for cloud sync", {{"sessionId", SessionID}, {"error", error}});
  return {};
}

std::string AgentExitError::Text() const { return Agent + " exited with status " + std::to_string(Code); }

core::Error NewAgentExitError(const std::string& agent, int code) {
  return core::Error::FromDetail(std::make_shared<const AgentExitError>(agent, code));
}

const core::Error& ErrReconstructionNotSupported() {
  static const core::Error e = core::Error::New("session reconstruction not supported by this provider");
  return e;
}

void DeliverSession(const std::string& label, const SessionCallback& callback, const AgentChatSession* session) {
  if (!callback || !session) return;
  try {
    callback(*session);
  } catch (...) {
    log::Error(label + ": session callback panicked", {{"panic", CurrentExceptionText()}});
  }
}

int ScanWorkerCount(int processors) { return std::clamp(processors, 1, 12); }

core::Result<std::vector<GlobalSessionRef>> ScanSessionsInParallel(const std::string& root,
                                                                    const std::string& agent_label,
                                                                    ScanReporter* reporter, const ScanFunc& scan) {
  std::vector<std::string> paths;
  struct stat st;
  if (!root.empty() && stat(root.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      Walk(root, paths);
    } else {
      std::string_view name = root;
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      if (HasJSONLExtension(name)) paths.push_back(root);
    }
  }

  std::vector<GlobalSessionRef> refs;
  if (paths.empty()) return refs;
  refs.reserve(paths.size());
  std::mutex mu;
  // Workers take paths in walk order; the shared index plays the part of a
  // queue that is fed in order and then closed.
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= paths.size()) return;
      const std::string& path = paths[i];
      core::Result<std::optional<GlobalSessionRef>> res = core::Error::New("scan not run");
      try {
        res = scan(path);
      } catch (...) {
        res = core::Error::New("panic scanning session: " + CurrentExceptionText());
      }
      if (!res.ok()) {
        log::Warn("reindex: failed to scan session",
                  {{"agent", agent_label}, {"path", path}, {"error", res.error()}});
        continue;
      }
      if (!res->has_value()) continue;
      {
        std::lock_guard<std::mutex> lk(mu);
        refs.push_back(**res);
      }
      ScanReporter::Add(reporter, 1);
    }
  };

  size_t n = std::min<size_t>(ScanWorkerCount(UsableProcessors()), paths.size());
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return refs;
}

core::Result<std::vector<SessionJob>> ListSessionJobs(Provider& provider, const std::string& project_path,
                                                      const SessionJobOptions& options, ProgressCallback progress) {
  if (auto* lister = dynamic_cast<SessionJobLister*>(&provider)) {
    return lister->ListAgentChatSessionJobs(project_path, options, std::move(progress));
  }
  auto sessions = provider.GetAgentChatSessions(project_path, options.DebugRaw, std::move(progress));
  if (!sessions.ok()) return sessions.error();
  return SessionsAsJobs(std::move(sessions).value());
}

std::vector<SessionJob> SessionsAsJobs(std::vector<AgentChatSession> sessions) {
  auto held = std::make_shared<std::vector<AgentChatSession>>(std::move(sessions));
  std::vector<SessionJob> jobs;
  jobs.reserve(held->size());
  for (size_t i = 0; i < held->size(); ++i) {
    SessionJob job;
    job.SessionID = (*held)[i].SessionID;
    job.Weight = static_cast<int64_t>((*held)[i].RawData.size());
    job.Build = [held, i]() -> std::optional<AgentChatSession> {
      AgentChatSession s = std::move((*held)[i]);
      (*held)[i] = AgentChatSession{};
      return s;
    };
    jobs.push_back(std::move(job));
  }
  return jobs;
}

namespace {
thread_local ReadPass* t_pass = nullptr;
}  // namespace

std::shared_ptr<const void> ReadPass::Memo(const std::string& key,
                                           const std::function<std::shared_ptr<const void>()>& make) {
  std::shared_ptr<Slot> slot;
  bool maker = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    std::shared_ptr<Slot>& at = memo_[key];
    if (!at) {
      at = std::make_shared<Slot>();
      maker = true;
    }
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
    value = make();
  } catch (...) {
    // Nothing is kept: those waiting get none, a later caller makes it.
    {
      std::lock_guard<std::mutex> pass_lk(mu_);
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

ReadPassScope::ReadPassScope(ReadPass* pass) : prev_(t_pass) { t_pass = pass; }
ReadPassScope::~ReadPassScope() { t_pass = prev_; }
ReadPass* CurrentReadPass() { return t_pass; }

int SessionWorkerCount() {
  if (const char* v = std::getenv("VELLUMARK_WORKERS")) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0) return static_cast<int>(std::min<long>(n, 256));
  }
  return UsableProcessors();
}

}  // namespace vellumark::spi
