/*
 * Runs an httplib server on its own thread and records each request to its one route before the
 * test's handler answers it. The constructor binds, starts the thread and waits until the server
 * runs; the destructor stops the server and joins the thread. The server's threads and the test
 * share the list of requests under a mutex.
 */
#include "testing/httpstandin.h"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vellumark::testing {

std::string HTTPRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

struct HTTPStandin::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<HTTPRequest> requests;
};

HTTPStandin::HTTPStandin(const std::string& method, const std::string& path, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  auto serve = [impl, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    HTTPRequest r{req.method, req.path, req.body, {req.headers.begin(), req.headers.end()}};
    {
      // The lock ends before the handler runs, so a slow handler does not hold up Requests() and
      // may call it itself: mu is not recursive.
      std::lock_guard lk(impl->mu);
      impl->requests.push_back(r);
    }
    HTTPAnswer a = handler(r);
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (!a.body.empty() || !a.content_type.empty()) res.set_content(a.body, a.content_type);
  };
  if (method == "GET") {
    impl->server.Get(path, serve);
  } else if (method == "POST") {
    impl->server.Post(path, serve);
  } else {
    throw std::invalid_argument("HTTPStandin: no route for method " + method);
  }
  // Bound before the thread starts, so that the port is known here and a failure can throw while
  // there is no thread to join.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("HTTPStandin: binding a loopback port failed");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HTTPStandin::~HTTPStandin() {
  // stop() makes listen_after_bind() return; without it join() would not come back.
  impl_->server.stop();
  impl_->thread.join();
}

int HTTPStandin::port() const { return impl_->port; }

std::string HTTPStandin::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<HTTPRequest> HTTPStandin::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

}  // namespace vellumark::testing
