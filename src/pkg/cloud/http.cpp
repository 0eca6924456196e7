// The HTTP transport of every cloud request, on libcurl.
#include <arpa/inet.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <fmt/core.h>

#include "pkg/cloud/internal.h"
#include "pkg/core/memory.h"

namespace vellumark::cloud::internal {
namespace {

void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Header names in canonical form ("x-markdown-size" -> "X-Markdown-Size").
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A transport error is named by the method: "Put", "Get".
std::string OpName(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) out += i == 0 ? method[i] : Lower(method[i]);
  return out;
}

struct ParsedURL {
  std::string scheme;
  std::string host;
};

std::optional<ParsedURL> ParseURL(std::string_view url, std::string* why) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      if (why) *why = "invalid control character in URL";
      return std::nullopt;
    }
  }
  CURLU* u = curl_url();
  if (!u) {
    if (why) *why = "out of memory";
    return std::nullopt;
  }
  std::string s(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  ParsedURL out;
  if (rc == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) out.scheme = scheme;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) out.host = host;
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    if (why) *why = curl_url_strerror(rc);
    return std::nullopt;
  }
  for (auto& c : out.scheme) c = Lower(c);
  return out;
}

bool IsLoopbackHost(std::string host) {
  for (auto& c : host) c = Lower(c);
  if (host == "localhost") return true;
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

struct BodySink {
  std::string* body;
  CURL* handle;
  bool sized = false;
};

// A large answer's pages are mapped at once rather than faulted in one by
// one as it fills; not beyond a size the answer is likely to fill, since
// the length is only the server's word.
void Prefault(std::string& buf) {
  constexpr size_t kWorthIt = 1 << 20, kAtMost = 64 << 20;
  if (buf.capacity() < kWorthIt || buf.capacity() > kAtMost) return;
  core::MapPagesNow(buf.data(), buf.capacity());
}

size_t WriteBody(char* ptr, size_t size, size_t n, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  if (!sink->sized) {
    // A large answer grown piece by piece is copied over and over: take its
    // announced length at once (within reason: the length is the server's word).
    sink->sized = true;
    curl_off_t len = -1;
    constexpr curl_off_t kMaxReserve = 256 << 20;
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len > 0 &&
        len <= kMaxReserve) {
      sink->body->reserve(static_cast<size_t>(len) + kAnswerSlack);
      Prefault(*sink->body);
    }
  }
  sink->body->append(ptr, size * n);
  return size * n;
}

size_t WriteHeader(char* ptr, size_t size, size_t n, void* userdata) {
  auto* headers = static_cast<Headers*>(userdata);
  std::string_view line(ptr, size * n);
  // A new status line (an interim 100 answer came first) starts afresh.
  if (line.substr(0, 5) == "HTTP/") {
    headers->clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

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

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::string HttpResponse::HeadersText() const {
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& [k, v] : headers) m[CanonicalHeaderKey(k)].push_back(v);
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":[";
    for (size_t i = 0; i < vs.size(); ++i) out += (i ? " " : "") + vs[i];
    out += ']';
  }
  return out + "]";
}

core::Error ValidateURL(std::string_view url) {
  std::string why;
  auto p = ParseURL(url, &why);
  if (!p) return core::Error::Format("parse \"{}\": {}", url, why);
  if (p->scheme != "http" && p->scheme != "https") {
    return core::Error::Format("unsupported protocol scheme \"{}\"", p->scheme);
  }
  if (p->host.empty()) return core::Error::Format("parse \"{}\": no host in request URL", url);
  // The HTTP library resolves "." and ".." path segments, so an identifier
  // of that value would send the request to another endpoint.
  size_t scheme_end = url.find("://");
  size_t path_start = url.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  if (path_start != std::string_view::npos) {
    std::string_view path = url.substr(path_start);
    path = path.substr(0, std::min(path.find('?'), path.find('#')));
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      std::string seg;
      std::string_view raw = path.substr(i, j - i);
      for (size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '%' && k + 2 < raw.size() && raw[k + 1] == '2' && (raw[k + 2] == 'e' || raw[k + 2] == 'E')) {
          seg.push_back('.');
          k += 2;
        } else {
          seg.push_back(raw[k]);
        }
      }
      if (seg == "." || seg == "..") {
        return core::Error::Format("parse \"{}\": invalid path segment \"{}\"", url, raw);
      }
      i = j + 1;
    }
  }
  return {};
}

core::Error CheckCredentialTarget(std::string_view url) {
  std::string why;
  auto p = ParseURL(url, &why);
  if (!p) return core::Error::Format("parse \"{}\": {}", url, why);
  if (p->scheme == "https") return {};
  if (p->scheme == "http" && IsLoopbackHost(p->host)) return {};
  return core::Error::Format(
      "refusing to send Vellumark Cloud credentials to {}://{}: only https, or plain http to a loopback address, "
      "is allowed",
      p->scheme, p->host);
}

core::Result<HttpResponse> Do(const HttpRequest& req) {
  if (auto e = ValidateURL(req.url)) return e;
  if (auto e = CheckCredentialTarget(req.url)) return e.WrapAs(fmt::format("{} \"{}\": {}", OpName(req.method), req.url, e.Text()));
  EnsureCurl();
  CURL* h = curl_easy_init();
  if (!h) return core::Error::Format("{} \"{}\": could not create HTTP client", OpName(req.method), req.url);
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string no_proxy = NoProxyList();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Large answers (the skill library runs to megabytes) arrive in far fewer
  // reads and callbacks than with the default 16 KB buffer.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  BodySink sink{&resp.body, h};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);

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
      // libcurl reads the body during the transfer: it must outlive it.
      const char* data = req.body ? req.body->data() : "";
      size_t size = req.body ? req.body->size() : 0;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }
  }

  curl_slist* list = nullptr;
  bool has_accept = false, has_type = false;
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, "Accept")) has_accept = true;
    if (EqualFold(k, "Content-Type")) has_type = true;
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  // Only the headers the request names: no default Accept, no form type,
  // no 100-continue round trip.
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(h);
  core::Error err;
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) reason += " (Client.Timeout exceeded while awaiting headers)";
    err = core::Error::Format("{} \"{}\": {}", OpName(req.method), req.url, reason);
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  if (err) return err;
  return resp;
}

core::Result<std::string> GzipBytes(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return core::Error::New("failed to gzip body: deflate init failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return core::Error::Format("failed to finalize gzip body: zlib error {}", rc);
  out.resize(produced);
  return out;
}

std::string NameWithoutExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::string(base);
  return std::string(base.substr(0, dot));
}

std::string Hostname(core::Error* err) {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    if (err) *err = core::Error::Format("hostname: {}", std::strerror(errno));
    return {};
  }
  return buf;
}

}  // namespace vellumark::cloud::internal
