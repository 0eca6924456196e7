// A web service stand-in on 127.0.0.1 for tests: one route answered by the
// test's handler, every request to it recorded. The HTTP server library
// stays in httpstandin.cpp, so test files do not parse it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vellumark::testing {

struct HTTPRequest {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (names match in any case), "" when absent.
  std::string Header(const std::string& name) const;
};

struct HTTPAnswer {
  int status = 200;
  std::string body, content_type;  // no body is sent when both are empty
  std::vector<std::pair<std::string, std::string>> headers;
};

class HTTPStandin {
 public:
  // Called on the server's threads for each request.
  using Handler = std::function<HTTPAnswer(const HTTPRequest&)>;

  // Listening once constructed: `method` requests whose path matches the
  // regular expression `path` are answered by `handler`.
  HTTPStandin(const std::string& method, const std::string& path, Handler handler);
  ~HTTPStandin();
  HTTPStandin(const HTTPStandin&) = delete;
  HTTPStandin& operator=(const HTTPStandin&) = delete;

  int port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"
  // The requests answered so far, in order of arrival.
  std::vector<HTTPRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumark::testing
