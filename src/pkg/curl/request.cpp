/*
 * Performs one request at a time over a libcurl easy handle, with helpers for URLs, headers and
 * loopback hosts. Perform makes a new handle, copies the Request's settings to it and blocks while
 * libcurl calls back into OnHeader, OnBody and OnProgress, which reach the Transfer through the
 * user pointer. The handle stays open afterwards, so Status, ContentLength and LastHeader describe
 * the latest transfer until the next Perform or the destructor releases it.
 */
#include "pkg/curl/request.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "pkg/core/strings.h"

namespace vellumark::curl {
namespace {

// Several threads may start their first transfer together; one initialises libcurl while the
// others wait.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Setting CURLOPT_NOPROXY replaces what libcurl would read from the environment, so the first
// non-empty variable is carried over: "a.example" gives a list starting "a.example,localhost". A
// "*" is a wildcard only when it stands alone, so nothing is added to it.
std::string NoProxyList() {
  std::string no_proxy;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) {
      no_proxy = v;
      break;
    }
  }
  if (no_proxy != "*") no_proxy += std::string(no_proxy.empty() ? "" : ",") + "localhost,127.0.0.1,::1";
  return no_proxy;
}

// What libcurl reads during the transfer and must outlive it.
struct Held {
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string no_proxy;
  curl_slist* list = nullptr;
  ~Held() { curl_slist_free_all(list); }
};

}  // namespace

bool Outcome::TimedOut() const { return started && code == CURLE_OPERATION_TIMEDOUT; }

Transfer::~Transfer() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// libcurl hands over one complete header line at a time, line break included. The split is at the
// first colon, so "X: a:b" is stored as "X" and "a:b". The blank line that ends the headers has no
// colon and is not stored, but on_header still gets it.
size_t Transfer::OnHeader(char* ptr, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(ptr, size * n);
  // A new status line (an interim 100 answer came first) starts afresh.
  if (line.starts_with("HTTP/")) {
    t->headers_.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->headers_.emplace_back(core::TrimBytes(line.substr(0, colon), " \t\r\n"),
                             core::TrimBytes(line.substr(colon + 1), " \t\r\n"));
  }
  if (t->on_header) t->on_header(line);
  return size * n;
}

size_t Transfer::OnBody(char* ptr, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  // Taking fewer bytes than were offered makes libcurl end the transfer with a write error; that
  // is how on_body stops it.
  if (t->on_body && !t->on_body(std::string_view(ptr, size * n))) return 0;
  return size * n;
}

int Transfer::OnProgress(void* self, int64_t, int64_t, int64_t, int64_t) {
  auto* t = static_cast<Transfer*>(self);
  // A non-zero answer aborts the transfer. Perform installs this callback only when keep_going is
  // set, so it can be called unchecked.
  return t->keep_going() ? 0 : 1;
}

Outcome Transfer::Perform(const Request& req) {
  GlobalInit();
  Outcome out;
  // A new handle starts from default options, so no setting of an earlier request carries over.
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
  headers_.clear();
  CURL* h = curl_easy_init();
  handle_ = h;
  if (!h) return out;
  out.started = true;
  Held held;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  if (req.web_only) curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned to the caller as the answer, with its own status and headers.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Keeps libcurl from using signals for its timeouts, which do not mix with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (req.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
  if (req.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout->count()));
  }
  if (req.loopback_direct) {
    held.no_proxy = NoProxyList();
    curl_easy_setopt(h, CURLOPT_NOPROXY, held.no_proxy.c_str());
  }
  if (!req.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, held.errbuf);
  if (req.buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, req.buffer_size);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  if (keep_going) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  }

  // HEAD needs NOBODY, since a custom method name alone would leave libcurl waiting for a body.
  // For HEAD and GET, req.body is not looked at.
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body || req.method == "POST") {
      const std::string_view body = req.body.value_or(std::string_view());
      // With the size given, a body may hold NUL bytes; otherwise libcurl would measure it with
      // strlen.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // libcurl does not copy the body, so the bytes behind req.body must last until the transfer
      // ends. A null pointer would make it ask the read callback for data, hence "" for an empty
      // POST. A method set by CURLOPT_CUSTOMREQUEST still goes out under its own name.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
    }
  }

  bool has_accept = false, has_type = false;
  for (const auto& [k, v] : req.headers) {
    if (core::ASCIIEqualFold(k, "Accept")) has_accept = true;
    if (core::ASCIIEqualFold(k, "Content-Type")) has_type = true;
    held.list = curl_slist_append(held.list, (k + ": " + v).c_str());
  }
  // A name with nothing after its colon tells libcurl to leave out a header it would add by
  // itself.
  if (req.only_named_headers) {
    if (!has_accept) held.list = curl_slist_append(held.list, "Accept:");
    if (!has_type) held.list = curl_slist_append(held.list, "Content-Type:");
    held.list = curl_slist_append(held.list, "Expect:");
  }
  if (held.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, held.list);

  const CURLcode rc = curl_easy_perform(h);
  out.code = rc;
  if (rc != CURLE_OK) {
    out.code_text = curl_easy_strerror(rc);
    // libcurl may fail without filling the buffer; the general text for the code then serves as
    // the reason.
    out.reason = held.errbuf[0] ? std::string(held.errbuf) : out.code_text;
  }
  // libcurl keeps no pointer to what is freed here once the transfer ended.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  return out;
}

// Gives 0 before the first Perform and when no response code arrived.
long Transfer::Status() const {
  long status = 0;
  if (handle_) curl_easy_getinfo(static_cast<CURL*>(handle_), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

int64_t Transfer::ContentLength() const {
  // libcurl also reports -1 for an unknown length, so -1 covers no handle, a failed query and a
  // missing length alike.
  curl_off_t len = -1;
  if (!handle_ || curl_easy_getinfo(static_cast<CURL*>(handle_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) {
    return -1;
  }
  return len;
}

std::string Transfer::LastHeader(const char* name) const {
  struct curl_header* hdr = nullptr;
  // Request -1 asks for the last response on the handle, and index 0 for the first header of that
  // name in it.
  if (handle_ && curl_easy_header(static_cast<CURL*>(handle_), name, 0, CURLH_HEADER, -1, &hdr) == CURLHE_OK && hdr &&
      hdr->value) {
    return hdr->value;
  }
  return {};
}

std::optional<URLParts> ParseURL(const std::string& url, bool any_scheme, std::string* why) {
  CURLU* u = curl_url();
  if (!u) {
    if (why) *why = "out of memory";
    return std::nullopt;
  }
  // Without these flags a scheme libcurl does not support fails the parse.
  const unsigned flags = any_scheme ? (CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) : 0;
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), flags);
  URLParts out;
  if (rc == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) out.scheme = scheme;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) out.host = host;
    // curl_url_get allocates each string for the caller. One that was not found is still null,
    // which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    if (why) *why = curl_url_strerror(rc);
    return std::nullopt;
  }
  for (auto& c : out.scheme) c = core::ASCIILowerByte(c);
  return out;
}

// The first match wins. The pointer leads into headers and lasts only as long as that entry does.
const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (core::ASCIIEqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

std::string OpName(std::string_view method) {
  std::string out;
  // The first byte keeps its case: "DELETE" gives "Delete".
  for (size_t i = 0; i < method.size(); ++i) out += i == 0 ? method[i] : core::ASCIILowerByte(method[i]);
  return out;
}

// Judges the text alone and looks no name up, so another name that resolves to loopback gives
// false.
bool IsLoopbackHost(std::string host) {
  for (auto& c : host) c = core::ASCIILowerByte(c);
  if (host == "localhost") return true;
  // inet_pton takes no brackets, so "[::1]" is cut to "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace vellumark::curl
