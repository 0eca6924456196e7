/*
 * Checks what Transfer puts on the wire by running it against a small socket server on a thread of
 * the test process. Each wire test starts a server that answers one connection with a fixed
 * response, points the request at the server's port and calls Perform. The bytes kept by the
 * server are compared once the transfer has ended, and the callbacks and response accessors are
 * checked on the same Transfer. The remaining tests cover a refused protocol, URL parsing,
 * loopback hosts and method names, none of which needs a server.
 */
#include "pkg/curl/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vellumark::curl {
namespace {

// A one-connection HTTP stand-in on 127.0.0.1 that keeps the request bytes
// exactly as they arrived and answers with a canned response.
class RawServer {
 public:
  // The port is left at 0, so the kernel picks a free one. Listening starts before the thread
  // does, so a client that connects before accept runs waits in the backlog instead of being
  // refused.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // The chosen port is known only after bind and comes back in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes an accept that no client ever reached, so the join can end. The descriptor
  // is closed only after the join, while no thread can still be using it.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (th_.joinable()) th_.join();
    ::close(fd_);
  }
  std::string URL(const std::string& path = "/p") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The request as received; valid once the transfer ended.
  const std::string& Received() const { return got_; }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // npos means the length is not known yet, so reading goes on until the blank line ending the
    // headers has arrived.
    size_t want = std::string::npos;
    while (got_.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
      size_t end = got_.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t body = 0;
        // A match past `end` would lie in the body and is ignored. stoul stops at the carriage
        // return, so "Content-Length: 7" makes `want` the header size plus 7.
        size_t at = got_.find("Content-Length: ");
        if (at != std::string::npos && at < end) body = std::stoul(got_.substr(at + 16));
        want = end + 4 + body;
      }
    }
    (void)!::write(c, answer_.data(), answer_.size());
    ::close(c);
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::string got_;
  std::thread th_;
};

// The length of 5 matches "hello", and the blanks around "spaced" are there to be trimmed.
const char* kAnswer =
    "HTTP/1.1 302 Found\r\nLocation: /releases/tag/v1.2.3\r\nX-Thing:  spaced  \r\nContent-Length: 5\r\n\r\nhello";

// What goes on the wire for each caller's choice of options: the request
// line, the headers libcurl adds or leaves out, and the body.
TEST(CurlTransfer, SendsWhatTheOptionsSay) {
  struct Case {
    const char* name;
    Request req;
    // Substrings the received request must contain, and ones it must not.
    std::vector<std::string> has, lacks;
  } cases[] = {
      {"bare GET keeps libcurl's Accept", {.method = "GET"}, {"GET /p HTTP/1.1\r\n", "Accept: */*\r\n"}, {"User-Agent"}},
      {"only named headers",
       {.method = "GET", .headers = {{"X-A", "1"}}, .only_named_headers = true},
       {"GET /p HTTP/1.1\r\n", "X-A: 1\r\n"},
       {"Accept:", "Expect:", "Content-Type:"}},
      {"a named Accept stays",
       {.method = "GET", .headers = {{"accept", "application/json"}}, .only_named_headers = true},
       {"accept: application/json\r\n"},
       {"Accept: */*"}},
      {"HEAD with a user agent", {.method = "HEAD", .user_agent = "vellumark/1.0"}, {"HEAD /p HTTP/1.1\r\n", "User-Agent: vellumark/1.0\r\n"}, {}},
      {"POST with a body",
       {.method = "POST", .headers = {{"Content-Type", "application/json"}}, .body = "{\"a\":1}", .only_named_headers = true},
       {"POST /p HTTP/1.1\r\n", "Content-Type: application/json\r\n", "Content-Length: 7\r\n\r\n{\"a\":1}"},
       {"Expect:"}},
      {"POST without a body sends an empty one", {.method = "POST", .only_named_headers = true}, {"POST /p HTTP/1.1\r\n", "Content-Length: 0\r\n"}, {}},
      {"another method with a body", {.method = "PUT", .body = "xy"}, {"PUT /p HTTP/1.1\r\n", "Content-Length: 2\r\n", "\r\n\r\nxy"}, {}},
      {"another method without one", {.method = "DELETE"}, {"DELETE /p HTTP/1.1\r\n"}, {"Content-Length"}},
  };
  for (auto& c : cases) {
    // A server accepts a single connection, so each case needs its own.
    RawServer server(kAnswer);
    c.req.url = server.URL();
    // Keeps a proxy named in the environment from taking the request away from the local server.
    c.req.loopback_direct = true;
    Transfer t;
    std::string body;
    t.on_body = [&](std::string_view piece) {
      body.append(piece);
      return true;
    };
    Outcome out = t.Perform(c.req);
    // ok() speaks of the transfer, not the status: a 302 still counts as success.
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.reason;
    EXPECT_EQ(t.Status(), 302) << c.name;
    for (const auto& s : c.has) EXPECT_NE(server.Received().find(s), std::string::npos) << c.name << " lacks " << s;
    for (const auto& s : c.lacks) EXPECT_EQ(server.Received().find(s), std::string::npos) << c.name << " has " << s;
    // The server sends "hello" after a HEAD too, but none of it may reach on_body.
    EXPECT_EQ(body, c.req.method == "HEAD" ? "" : "hello") << c.name;
    EXPECT_EQ(t.LastHeader("location"), "/releases/tag/v1.2.3") << c.name;
    EXPECT_EQ(t.ResponseHeaders(),
              (Headers{{"Location", "/releases/tag/v1.2.3"}, {"X-Thing", "spaced"}, {"Content-Length", "5"}}))
        << c.name;
    EXPECT_EQ(HeaderValue(t.ResponseHeaders(), "x-thing"), "spaced");
  }
}

TEST(CurlTransfer, CallbacksStopTheTransferAndFailuresSayWhy) {
  {
    RawServer server(kAnswer);
    Transfer t;
    // Refusing the first piece ends a transfer that had started, so `started` stays true while
    // ok() is false.
    t.on_body = [](std::string_view) { return false; };
    Outcome out = t.Perform({.method = "GET", .url = server.URL(), .loopback_direct = true});
    EXPECT_TRUE(out.started);
    EXPECT_FALSE(out.ok());
    EXPECT_FALSE(out.reason.empty());
  }
  {
    RawServer server(kAnswer);
    Transfer t;
    t.keep_going = [] { return false; };
    Outcome out = t.Perform({.method = "GET", .url = server.URL(), .loopback_direct = true});
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.code_text, "Operation was aborted by an application callback");
  }
  // A protocol the request leaves out: libcurl's detail, and its text of the code.
  Transfer t;
  // The protocol is refused before any connection, so nothing has to listen on that port.
  Outcome out = t.Perform({.method = "GET", .url = "ftp://127.0.0.1:1/", .web_only = true});
  EXPECT_TRUE(out.started);
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.code_text, "Unsupported protocol");
  EXPECT_FALSE(out.reason.empty());
  EXPECT_FALSE(out.TimedOut());
}

TEST(CurlURL, SchemeHostAndLoopback) {
  // The scheme comes back in lower case while the host keeps its spelling.
  auto p = ParseURL("HTTPS://Example.com/a/../b", true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "Example.com");
  std::string why;
  // The bracket of the IPv6 address is never closed, so parsing fails and `why` is filled.
  EXPECT_FALSE(ParseURL("http://[::1", false, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(ParseURL("foo://x/y", true));
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.9.9", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"128.0.0.1", "example.com", "[::2]", "::ffff:10.0.0.1", ""}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
  EXPECT_EQ(OpName("POST"), "Post");
  EXPECT_EQ(OpName("GET"), "Get");
}

}  // namespace
}  // namespace vellumark::curl
