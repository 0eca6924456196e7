// One HTTP transfer on libcurl, the way every network caller makes one: the
// cloud API, Cursor's web API (streamed), the release check and analytics.
// libcurl itself is loaded on the first transfer (curl.cpp), so commands
// that stay offline never map it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::curl {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  // "HEAD" asks for no body, "GET" sends none; "POST" and any other method
  // send `body` (POST sends an empty one when there is none).
  std::string method = "GET";
  std::string url{};
  Headers headers{};                     // sent in this order as "Name: value"
  std::optional<std::string_view> body{};  // must outlive Perform
  // No Accept, Content-Type or Expect header unless the request names it
  // (libcurl adds "Accept: */*", a form type and 100-continue otherwise).
  bool only_named_headers = false;
  std::optional<std::chrono::milliseconds> timeout{};  // the whole transfer; none: no limit
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::string user_agent{};  // empty: none
  bool web_only = false;   // http and https only, never another protocol
  bool path_as_is = false; // "." and ".." segments sent as written
  // Proxies named by the environment apply, but never to loopback addresses.
  bool loopback_direct = false;
  long buffer_size = 0;  // receive buffer; 0: libcurl's default
};

// How a transfer ended.
struct Outcome {
  bool started = false;  // false: no transfer could be made at all
  int code = 0;          // libcurl's result code; 0 is success
  std::string reason;    // libcurl's own detail of a failure, else code_text
  std::string code_text; // libcurl's text for the code
  bool ok() const { return started && code == 0; }
  bool TimedOut() const;
};

class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Each header line as received, status lines and the blank end included;
  // ResponseHeaders() already holds it.
  std::function<void(std::string_view line)> on_header;
  // Each piece of the body; false stops the transfer.
  std::function<bool(std::string_view piece)> on_body;
  // Called often while the transfer runs; false stops it.
  std::function<bool()> keep_going;

  // Runs the request to its end (or until a callback stops it).
  Outcome Perform(const Request& req);

  // Within callbacks and after Perform:
  long Status() const;            // the response code, 0 before one came
  int64_t ContentLength() const;  // the announced body length, -1 when unknown
  // Headers of the latest response (an interim 100 answer's are dropped):
  // names and values trimmed, in the order received.
  const Headers& ResponseHeaders() const { return headers_; }
  // The latest response's value of a header, "" when absent (after Perform).
  std::string LastHeader(const char* name) const;

 private:
  static size_t OnHeader(char* ptr, size_t size, size_t n, void* self);
  static size_t OnBody(char* ptr, size_t size, size_t n, void* self);
  static int OnProgress(void* self, int64_t, int64_t, int64_t, int64_t);

  void* handle_ = nullptr;
  Headers headers_;
};

// The scheme and host of a URL as libcurl reads it. `any_scheme` accepts
// schemes libcurl does not speak and keeps the path as written; nullopt on
// a URL that does not parse, with libcurl's reason in `why`.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;
};
std::optional<URLParts> ParseURL(const std::string& url, bool any_scheme, std::string* why = nullptr);

// The first value of a header, names compared case-insensitively; null or
// "" when absent.
const std::string* FindHeader(const Headers& headers, std::string_view name);
std::string HeaderValue(const Headers& headers, std::string_view name);

// A method as transport errors name it: "Get", "Post", "Put".
std::string OpName(std::string_view method);

// localhost, 127.0.0.0/8, ::1 and IPv4-mapped 127.x addresses.
bool IsLoopbackHost(std::string host);

}  // namespace vellumark::curl
