// Internals shared by the files of the cloud package: the HTTP transport,
// the credential-safety check and small helpers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/cloud/cloud.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace vellumark::cloud::internal {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // GET, HEAD, POST, PUT, PATCH, DELETE
  std::string url;
  Headers headers;                  // sent as given, in order
  std::optional<std::string> body;  // nullopt: no body
  core::Duration timeout = std::chrono::seconds(30);
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // as received (names as the server wrote them)
  std::string body;
  // First value of a header, names compared case-insensitively; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // %v of a header map: map[Name:[value] ...] with canonical names.
  std::string HeadersText() const;
};

// Checks that a request may be built for the URL: an http or https URL with
// a host. The error text names the problem.
core::Error ValidateURL(std::string_view url);

// Cloud requests carry credentials (tokens, device codes, tokens in the
// answers), so they only go over https, or over plain http to a loopback
// address. Anything else is refused with a clear error.
core::Error CheckCredentialTarget(std::string_view url);

// Sends one request with a fresh client: no redirects are followed (a token
// never travels to another host), proxies from the environment apply except
// to loopback addresses, the path is sent exactly as built. A transport
// failure gives an error like `Put "<url>": <reason>`.
core::Result<HttpResponse> Do(const HttpRequest& req);

// Room reserved after an answer's body so that a parser that reads a little
// past the end can take it in place, without a padded copy.
inline constexpr size_t kAnswerSlack = 64;
// Makes sure the body has that room, zeroed (a copy only when it had not).
void PadForParsing(std::string& body);
// Reads a skill library answer straight into rows: true with the envelope's
// success and error and the rows; false when the answer needs the generic
// decoder (which then gives the same outcome or the error).
bool DecodeSkillLibraryFast(std::string& body, bool& success, std::string& error, std::vector<SkillRow>& rows);
// The same answer through the generic decoder: the reference for the above.
core::Error DecodeSkillLibrary(const std::string& body, bool& success, std::string& error,
                               std::vector<SkillRow>& rows);

// The access token for a cloud request, or nothing when none can be had:
// then no request may be sent. A login that is in place but yields no token
// (its refresh was refused or failed) is reported to the user once.
std::optional<std::string> RequestToken();
// The error of a 401 answer of the API ("not authenticated to Vellumark
// Cloud"); a request without a token ends with it too.
core::Error NotAuthenticated();

// The auth code's current options (the clock filled in).
AuthOptions GetAuthOptions();
// The client version given by the front end ("dev" until then).
std::string ClientVersion();

// gzip at the default level into memory.
core::Result<std::string> GzipBytes(std::string_view data);

// The extension-less file name of a path (extension: from the last ".").
std::string NameWithoutExtension(std::string_view path);

// The host name, "" when it cannot be read (with the error).
std::string Hostname(core::Error* err = nullptr);

}  // namespace vellumark::cloud::internal
