// The HTTP transport of every cloud request, on libcurl.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/core.h>

#include "pkg/cloud/internal.h"
#include "pkg/core/memory.h"
#include "pkg/curl/request.h"

namespace vellumark::cloud::internal {
namespace {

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

std::optional<curl::URLParts> ParseURL(std::string_view url, std::string* why) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      if (why) *why = "invalid control character in URL";
      return std::nullopt;
    }
  }
  return curl::ParseURL(std::string(url), true, why);
}

// A large answer's pages are mapped at once rather than faulted in one by
// one as it fills; not beyond a size the answer is likely to fill, since
// the length is only the server's word.
void Prefault(std::string& buf) {
  constexpr size_t kWorthIt = 1 << 20, kAtMost = 64 << 20;
  if (buf.capacity() < kWorthIt || buf.capacity() > kAtMost) return;
  core::MapPagesNow(buf.data(), buf.capacity());
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const { return curl::HeaderValue(headers, name); }

bool HttpResponse::HasHeader(std::string_view name) const { return curl::FindHeader(headers, name) != nullptr; }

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
  if (p->scheme == "http" && curl::IsLoopbackHost(p->host)) return {};
  return core::Error::Format(
      "refusing to send Vellumark Cloud credentials to {}://{}: only https, or plain http to a loopback address, "
      "is allowed",
      p->scheme, p->host);
}

core::Result<HttpResponse> Do(const HttpRequest& req) {
  if (auto e = ValidateURL(req.url)) return e;
  if (auto e = CheckCredentialTarget(req.url)) return e.WrapAs(fmt::format("{} \"{}\": {}", curl::OpName(req.method), req.url, e.Text()));
  curl::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  if (req.body) r.body = *req.body;
  // Only the headers the request names: no default Accept, no form type,
  // no 100-continue round trip.
  r.only_named_headers = true;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
  r.timeout = std::chrono::milliseconds(ms > 0 ? ms : 1);
  r.web_only = true;
  r.path_as_is = true;
  r.loopback_direct = true;
  // Large answers (the skill library runs to megabytes) arrive in far fewer
  // reads and callbacks than with the default 16 KB buffer.
  r.buffer_size = 512L * 1024;

  HttpResponse resp;
  curl::Transfer t;
  bool sized = false;
  t.on_body = [&](std::string_view piece) {
    if (!sized) {
      // A large answer grown piece by piece is copied over and over: take its
      // announced length at once (within reason: the length is the server's word).
      sized = true;
      constexpr int64_t kMaxReserve = 256 << 20;
      if (int64_t len = t.ContentLength(); len > 0 && len <= kMaxReserve) {
        resp.body.reserve(static_cast<size_t>(len) + kAnswerSlack);
        Prefault(resp.body);
      }
    }
    resp.body.append(piece);
    return true;
  };
  curl::Outcome out = t.Perform(r);
  if (!out.started) return core::Error::Format("{} \"{}\": could not create HTTP client", curl::OpName(req.method), req.url);
  if (!out.ok()) {
    std::string reason = out.reason;
    if (out.TimedOut()) reason += " (Client.Timeout exceeded while awaiting headers)";
    return core::Error::Format("{} \"{}\": {}", curl::OpName(req.method), req.url, reason);
  }
  resp.status = t.Status();
  resp.headers = t.ResponseHeaders();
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
