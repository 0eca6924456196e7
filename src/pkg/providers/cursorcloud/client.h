// The only code that talks to Cursor's web API: one method per endpoint,
// every request through one loop that adds the bearer key, honours the
// process-wide throttle and retries what is worth retrying.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/providers/cursorcloud/records.h"

namespace vellumark::providers::cursorcloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An answer outside 200-299.
struct ApiError : core::ErrorDetail {
  int Status = 0;
  std::string Code;
  std::string Message;
  ApiError(int s, std::string c, std::string m) : Status(s), Code(std::move(c)), Message(std::move(m)) {}
  std::string Text() const override;
};

// A run's stream is gone (HTTP 410); tested by identity through wrapping.
const core::Error& ErrRunStreamExpired();
// A 4xx other than 429: the request will not succeed by asking again.
bool PermanentAPIError(const core::Error& err);
// The ApiError in the chain, or null.
const ApiError* AsAPIError(const core::Error& err);

// Waits for d on the clock or until ctx ends (then its error).
core::Error SleepContext(const core::Context& ctx, core::Duration d, core::Clock* clock);

// The hold before which no request may start; one per process, shared by
// every client and stream, so a 429 anywhere slows every task down.
class Throttle {
 public:
  explicit Throttle(core::Clock* clock = nullptr);
  core::Error Wait(const core::Context& ctx);
  // Moves the hold forward only.
  void HoldUntil(core::SysTime t);
  core::Clock* clock() const { return clock_; }
  // The sleep used by wait (tests record it).
  std::function<core::Error(const core::Context&, core::Duration)> sleep;

 private:
  core::Clock* clock_;
  std::mutex mu_;
  core::SysTime until_{};
};
Throttle& ProcessThrottle();

// The server's requested delay (Retry-After, then X-RateLimit-Reset),
// capped at 60 s; zero or less means none.
core::Duration RetryAfter(const Headers& headers, core::SysTime now);

inline constexpr const char* kDefaultAPIBase = "https://api.cursor.com";
inline constexpr const char* kWebBase = "https://cursor.com";
// Hidden: points the client at a stand-in (https, or http to loopback only).
inline constexpr const char* kAPIBaseEnv = "VELLUMARK_CURSOR_API_URL";

struct ClientOptions {
  std::string baseURL;  // empty: built in (or the hidden override)
  core::Duration jsonTimeout = std::chrono::seconds(30);
  core::Duration headerTimeout = std::chrono::seconds(30);
  core::Duration idle = std::chrono::seconds(90);
  core::Duration firstBackoff = std::chrono::seconds(5);
  core::Duration maxDelay = std::chrono::seconds(60);
  int attempts = 5;
  size_t maxJSONBytes = 256u << 20;
  Throttle* thr = nullptr;      // null: the process's
  core::Clock* clock = nullptr;  // idle timers; null: the real clock
};

// The API base this process uses: the built-in one unless the hidden
// override names https or plain http to a loopback address.
std::string ApiBaseURL();

// One open response body, read incrementally.
class Body {
 public:
  virtual ~Body() = default;
  // Bytes read (0 at the end) or an error.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};

struct LaunchRepo {
  std::string URL;
  std::string StartingRef;
};

struct AgentPage {
  std::vector<AgentRecord> agents;
  std::string nextCursor;
};

class ApiClient {
 public:
  explicit ApiClient(std::string key, ClientOptions opts = {});
  const std::string& BaseURL() const { return opts_.baseURL; }

  core::Result<std::string> Me(const core::Context& ctx);
  core::Result<AgentPage> ListAgentPage(const core::Context& ctx, const std::string& cursor);
  // page_limit 0: every page.
  core::Result<std::vector<AgentRecord>> ListAgents(const core::Context& ctx, int page_limit);
  core::Result<AgentRecord> GetAgent(const core::Context& ctx, const std::string& agent_id);
  core::Result<std::vector<RunRecord>> ListRuns(const core::Context& ctx, const std::string& agent_id);
  core::Result<std::string> Conversation(const core::Context& ctx, const std::string& agent_id);
  core::Result<std::string> Usage(const core::Context& ctx, const std::string& agent_id);
  core::Result<ApiAgent> LaunchAgent(const core::Context& ctx, const std::string& name, const std::string& prompt,
                                     const std::vector<LaunchRepo>& repos);
  core::Error UnarchiveAgent(const core::Context& ctx, const std::string& agent_id);
  // The caller closes the stream; it fails a read after `idle` of silence.
  core::Result<std::unique_ptr<Body>> OpenStream(const core::Context& ctx, const std::string& agent_id,
                                                 const std::string& run_id, const std::string& last_event_id);

 private:
  struct Request {
    std::string method;
    std::string path;  // with query
    Headers headers;
    std::optional<std::string> body;
    bool stream = false;
  };
  core::Result<std::unique_ptr<Body>> DoRequest(const core::Context& ctx, const Request& req);
  core::Result<std::string> GetJSON(const core::Context& ctx, const std::string& path);

  std::string key_;
  ClientOptions opts_;
};

// Percent-encodes one URL path segment.
std::string PathEscape(std::string_view s);

}  // namespace vellumark::providers::cursorcloud
