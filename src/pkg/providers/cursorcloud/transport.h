// One HTTP exchange on libcurl whose body is read as it arrives: the
// request runs on its own thread, ends with the caller's context, and
// follows no redirect, so the bearer key never leaves the API host.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/providers/cursorcloud/client.h"

namespace vellumark::providers::cursorcloud::transport {

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  core::Duration total = core::Duration::zero();  // zero: no overall limit
  core::Duration headerTimeout = std::chrono::seconds(30);
};

class Response : public Body {
 public:
  int status = 0;
  Headers headers;
  std::string Header(std::string_view name) const;
};

// Sends the request and waits for the answer's headers. The body stays
// readable until Close (or destruction); cancelling ctx fails reads.
core::Result<std::unique_ptr<Response>> Open(const core::Context& ctx, const Request& req);

// Whether the URL is https, or http to a loopback address.
bool SafeForCredentials(const std::string& url);

}  // namespace vellumark::providers::cursorcloud::transport
