/*
 * Runs each provider's watcher in its own thread and hands a session to the pipeline only when its
 * content differs from the last delivery with the same provider and session ID. Each delivery is
 * reduced to a fingerprint, which is compared and stored under a lock before the callback runs.
 * Every thread leaves one outcome in a list with a lock of its own. Once all threads are joined,
 * one outcome without an error makes the whole watch a success; otherwise the failures are
 * returned together.
 */
#include "pkg/utils/watch.h"

#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/log/log.h"

namespace vellumark::utils {
namespace {

constexpr uint64_t kFNVOffset = 14695981039346656037ull;
constexpr uint64_t kFNVPrime = 1099511628211ull;

// Hashes the text and then one zero byte, so that moving text between
// neighbouring parts changes the hash.
void HashText(uint64_t& h, int64_t& bytes, std::string_view text) {
  // Unsigned, so that a byte of 0x80 or more is not sign-extended into the upper bits of the hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= kFNVPrime;
  }
  h *= kFNVPrime;  // the zero byte: XOR with 0 leaves h unchanged
  bytes += static_cast<int64_t>(text.size());
}

bool IsContextEnd(const core::Error& e) { return e.Is(core::ErrCanceled()) || e.Is(core::ErrDeadlineExceeded()); }

}  // namespace

// Covers texts only: a delivery that changes just a role, timestamp or tool input compares equal
// and is dropped. A session without data or exchanges gives zero counts and the bare offset basis.
ContentFingerprint FingerprintSession(const spi::AgentChatSession& session) {
  ContentFingerprint fp;
  fp.contentHash = kFNVOffset;
  const auto* data = session.SessionData.get();
  if (!data || !data->Exchanges) return fp;
  for (const auto& ex : *data->Exchanges) {
    if (!ex.Messages) continue;
    for (const auto& m : *ex.Messages) {
      // Counted before looking at the content, so an added message without any text still changes
      // the fingerprint.
      fp.messages++;
      for (const auto& part : m.Content) HashText(fp.contentHash, fp.contentBytes, part.Text);
      if (m.Tool) {
        if (m.Tool->Summary) HashText(fp.contentHash, fp.contentBytes, *m.Tool->Summary);
        if (m.Tool->FormattedMarkdown) HashText(fp.contentHash, fp.contentBytes, *m.Tool->FormattedMarkdown);
      }
    }
  }
  return fp;
}

core::Error WatchProviders(const core::Context& ctx, const std::string& project_path,
                           const std::map<std::string, std::shared_ptr<spi::Provider>>& providers, bool debug_raw,
                           const WatchCallback& callback) {
  log::Info("WatchProviders: Starting multi-provider watch", {{"projectPath", project_path},
                                                              {"providerCount", static_cast<int64_t>(providers.size())},
                                                              {"debugRaw", debug_raw}});
  // The lock guards only the map; the pipeline runs outside it.
  std::mutex mu;
  // Keeps just the latest fingerprint per key, so content going from "one" to "two" and back to
  // "one" is delivered three times.
  std::unordered_map<std::string, ContentFingerprint> seen;
  std::mutex results_mu;
  std::vector<core::Error> results;  // one per provider, in the order the tasks ended
  results.reserve(providers.size());

  auto put = [&](core::Error e) {
    std::lock_guard<std::mutex> lk(results_mu);
    results.push_back(std::move(e));
  };

  std::vector<std::thread> tasks;
  tasks.reserve(providers.size());
  // Watchers still running: one that fails while others go on is said to
  // the user, since the command keeps running and would not report it.
  size_t running = providers.size();
  for (const auto& [id, provider] : providers) {
    // The ID and provider are copied; the rest is captured by reference and stays valid because
    // the threads are joined before this function returns.
    tasks.emplace_back([&, id = id, provider = provider] {
      std::string name = provider ? provider->Name() : id;
      log::Info("WatchProviders: Starting watcher for provider", {{"providerID", id}, {"providerName", name}});
      // May be called from several threads at once. It refers to locals of WatchProviders, so a
      // provider must not call it after that has returned.
      spi::SessionCallback deliver = [&, id](const spi::AgentChatSession& session) {
        if (!session.SessionData) return;
        ContentFingerprint fp = FingerprintSession(session);
        std::string key = id + "/" + session.SessionID;
        {
          std::unique_lock<std::mutex> lk(mu);
          // Lookup and store happen under one lock, so of two identical deliveries arriving
          // together only one goes on.
          auto it = seen.find(key);
          if (it != seen.end() && it->second == fp) {
            lk.unlock();
            log::Debug("WatchProviders: Skipping duplicate callback", {{"providerID", id},
                                                                       {"sessionID", session.SessionID},
                                                                       {"messages", fp.messages},
                                                                       {"contentBytes", fp.contentBytes}});
            return;
          }
          seen[key] = fp;
        }
        log::Debug("WatchProviders: Provider callback fired", {{"providerID", id},
                                                               {"sessionID", session.SessionID},
                                                               {"messages", fp.messages},
                                                               {"contentBytes", fp.contentBytes}});
        // Runs without the lock, so callbacks can overlap and the receiver must cope with that.
        if (callback) callback(id, session);
      };
      core::Error err;
      // An exception leaving a thread's function would end the process, so it becomes this
      // provider's failure instead.
      try {
        if (!provider) {
          err = core::Error::New("provider is not available");
        } else {
          err = provider->WatchAgent(ctx, project_path, debug_raw, deliver);
        }
      } catch (const std::exception& e) {
        err = core::Error::New(std::string("watcher panicked: ") + e.what());
      } catch (...) {
        err = core::Error::New("watcher panicked");
      }
      bool others_running;
      {
        std::lock_guard<std::mutex> lk(results_mu);
        // With three watchers the first to end sees 2 left and the last sees 0.
        others_running = --running > 0;
      }
      if (err && IsContextEnd(err)) {
        log::Info("WatchProviders: Provider watcher stopped", {{"provider", name}});
        put({});
      } else if (err) {
        log::Error("WatchProviders: Provider watcher failed", {{"provider", name}, {"error", err}});
        if (others_running && !ctx.Done()) log::UserWarn("{} is no longer watched: {}", name, err.Text());
        // The name goes in front ("One: boom") while the cause can still be found with Is.
        put(err.Wrap(name));
      } else {
        put({});
      }
    });
  }
  // After this the results are read without their lock.
  for (auto& t : tasks) t.join();

  if (results.empty()) return {};
  if (results.size() == 1) return results[0];  // keeps the cause reachable
  std::string joined;
  for (const auto& r : results) {
    if (!r) return {};
    if (!joined.empty()) joined += "\n";
    joined += r.Text();
  }
  // Built from text alone, so Is no longer finds the separate causes; the lines stand in the order
  // the watchers ended.
  return core::Error::New(joined);
}

}  // namespace vellumark::utils
