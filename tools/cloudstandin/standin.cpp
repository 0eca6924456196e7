/*
 * Serves an in-memory imitation of the cloud service's HTTP API. Internal paths are answered at
 * once; any other request is counted, waits while a hold matches it, takes a scripted answer or is
 * routed to an endpoint, and is recorded last. Tokens, sessions, skills, runs and the request log
 * sit in one Impl under a single mutex, whose condition variable wakes held requests and callers
 * waiting for a number of requests in flight. Through Server a test seeds that state, scripts or
 * holds answers and reads back what arrived, also while requests are running.
 */
#include "tools/cloudstandin/standin.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellumark::cloudstandin {
namespace {

using json = nlohmann::ordered_json;

// ASCII only and independent of the locale. Bytes of multi-byte UTF-8 characters pass unchanged,
// so a folded text keeps its length and its offsets, which Search() relies on.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string s) {
  for (auto& c : s) c = Lower(c);
  return s;
}

std::string ToUpper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// UTC in whole seconds, such as "2024-01-02T03:04:05Z". The fixed width makes string order equal
// to time order, and ListProjects() compares the strings that way.
std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Now() { return RFC3339(std::chrono::system_clock::now()); }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2F" becomes 2 * 16 + 15 = 47, which is "/". An escape that is cut short or has a non-hex digit
// is copied as it stands, and "+" is not turned into a space.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The raw path split at "/" with each segment decoded on its own, so an
// encoded "/" stays inside its segment.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  // "<=" rather than "<" keeps the empty segment after a trailing slash: "/api/v1/" gives "api",
  // "v1" and "". Routes compare the exact number of segments, so such a path differs from the one
  // without the slash.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    out.push_back(PercentDecode(seg));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

std::string RandomHex(size_t n) {
  // One generator per thread, so that callers need no lock for it.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(hex[rng() % 16]);
  return out;
}

json Envelope(bool success, const std::string& error = "") {
  json j;
  j["success"] = success;
  if (!error.empty()) j["error"] = error;
  return j;
}

struct ScriptEntry {
  std::string method;
  std::string prefix;
  ScriptedResponse response;
  // A positive count goes down with each use and the entry is removed when it reaches zero. With
  // -1 it is never counted and answers until the scripts are cleared.
  int times = -1;
};

struct Hold {
  std::string method;
  std::string prefix;
};

// An empty method matches every method, an empty prefix every path. The prefix is compared as
// plain text with the undecoded path, without regard to segments: "/api/v1/projects/p1" also
// matches "/api/v1/projects/p10".
bool Matches(const std::string& method, const std::string& prefix, const std::string& req_method,
             const std::string& path) {
  return (method.empty() || method == req_method) && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Returns the first header of that name in any letter case. An absent header and an empty one both
// give "", and HasHeader() tells them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// The state from requests downwards is guarded by mu, while port and running are set by Start()
// and Stop() without it. The mutex is not recursive: a method that locks mu must not call another
// that does, such as AccessUser() or an endpoint.
struct Server::Impl {
  Options opts;
  httplib::Server http;
  std::thread thread;
  int port = 0;
  bool running = false;

  mutable std::mutex mu;
  // Notified when a request starts or ends, when holds are cleared and when the server stops. Held
  // requests and WaitForInFlight() share it, so notify_all() is needed: notify_one() could wake
  // the wrong kind of waiter.
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  int64_t seq = 0;
  int in_flight = 0;
  int max_in_flight = 0;
  std::vector<ScriptEntry> scripts;
  std::vector<Hold> holds;
  bool stopping = false;

  std::set<std::string> device_codes;                      // upper case
  std::map<std::string, std::pair<std::string, std::chrono::system_clock::time_point>> refresh_tokens;  // token -> email, expiry
  std::map<std::string, std::pair<std::string, std::chrono::system_clock::time_point>> access_tokens;
  int refresh_count = 0;
  // Keyed by project and session ID. The map's order keeps the sessions of a project together and
  // the listings stable from call to call.
  std::map<std::pair<std::string, std::string>, StoredSession> sessions;
  // Shared by sessions and runs, so the numbers are unique across both: "cs_1" may be followed by
  // "run_2".
  int64_t next_id = 1;
  json skills = json::array();
  json runs = json::array();
  std::string skills_body;  // the encoded library answer, "" when stale
  json dossier_actions = json::array();

  // The caller holds mu. The alphabet has 32 characters, so the remainder picks each equally
  // often; I, O, 0 and 1 are left out because they are easily confused when typed.
  std::string NewCodeLocked() {
    static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string code;
    for (int i = 0; i < 6; ++i) code.push_back(alphabet[rng() % 32]);
    device_codes.insert(code);
    return code;
  }

  // The caller holds mu. Both tokens take their times from a single reading of the clock, so the
  // expiries told to the client agree with the ones checked later.
  Tokens IssueLocked(const std::string& email) {
    auto now = std::chrono::system_clock::now();
    Tokens t;
    t.refresh = "vmrt_" + RandomHex(32);
    t.access = "vmat_" + RandomHex(32);
    t.created_at = RFC3339(now);
    t.refresh_expires_at = RFC3339(now + opts.refresh_ttl);
    t.access_expires_at = RFC3339(now + opts.access_ttl);
    refresh_tokens[t.refresh] = {email, now + opts.refresh_ttl};
    access_tokens[t.access] = {email, now + opts.access_ttl};
    return t;
  }

  // Gives "" when the header is missing or has another scheme. No stored token equals that, since
  // they all start with "vmrt_" or "vmat_", so the lookups fail without a special case. 7 is the
  // length of "Bearer ".
  std::string Bearer(const httplib::Request& req) const {
    std::string h = req.get_header_value("Authorization");
    if (!h.starts_with("Bearer ")) return {};
    return h.substr(7);
  }

  // The e-mail of a valid access token, or nullopt.
  std::optional<std::string> AccessUser(const httplib::Request& req) {
    std::string tok = Bearer(req);
    std::lock_guard<std::mutex> lk(mu);
    auto it = access_tokens.find(tok);
    // Expired tokens stay in the map and are refused by comparing times, so a very short
    // access_ttl is enough to try out expiry.
    if (it == access_tokens.end() || it->second.second < std::chrono::system_clock::now()) return std::nullopt;
    return it->second.first;
  }

  static void Reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  json SessionJSON(const StoredSession& s) const {
    json j;
    j["id"] = s.id;
    j["clientId"] = s.session_id;
    j["projectId"] = s.project_id;
    j["projectName"] = s.project_name;
    j["name"] = s.name;
    j["markdownSize"] = s.markdown.size();
    j["sessionDataSize"] = s.session_data.size();
    j["createdAt"] = s.created_at;
    j["updatedAt"] = s.updated_at;
    j["startedAt"] = s.created_at;
    j["endedAt"] = s.updated_at;
    j["metadata"] = {{"agentName", s.agent_name},
                     {"deviceId", s.device_id},
                     {"machineName", s.machine_name},
                     {"title", s.title}};
    j["ownerId"] = "user-" + s.owner_email;
    j["ownerName"] = s.owner_email.substr(0, s.owner_email.find('@'));
    j["ownerEmail"] = s.owner_email;
    return j;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::string target = req.target.empty() ? req.path : req.target;
    // Holds, scripts and the log match on this undecoded path without the query. When there is no
    // "?", find() returns npos and substr() keeps everything.
    std::string path = target.substr(0, target.find('?'));
    // Internal endpoints: neither recorded nor counted.
    if (path.starts_with("/__") || path == "/cli-login") return Internal(req, res, path);

    {
      std::unique_lock<std::mutex> lk(mu);
      in_flight++;
      // Counted before the wait below, so a held request is already in flight. That lets a test
      // hold requests, wait until a given number has arrived and then release them.
      max_in_flight = std::max(max_in_flight, in_flight);
      cv.notify_all();
      auto held = [&] {
        for (const auto& h : holds) {
          if (Matches(h.method, h.prefix, req.method, path)) return true;
        }
        return false;
      };
      // The wait gives up mu, so other requests and the test's calls go on meanwhile. stopping
      // ends it even while a hold still matches; otherwise Stop() would wait forever for this
      // thread.
      cv.wait(lk, [&] { return stopping || !held(); });
    }
    bool scripted = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      // The first match in the order of insertion wins, so a later script for the same path takes
      // effect only when the earlier one is used up or cleared.
      for (auto it = scripts.begin(); it != scripts.end(); ++it) {
        if (!Matches(it->method, it->prefix, req.method, path)) continue;
        res.status = it->response.status;
        for (const auto& [k, v] : it->response.headers) res.set_header(k, v);
        if (req.method != "HEAD") res.set_content(it->response.body, it->response.content_type.c_str());
        // erase() invalidates the iterator, which is harmless only because the loop is left right
        // after it.
        if (it->times > 0 && --it->times == 0) scripts.erase(it);
        scripted = true;
        break;
      }
    }
    // Called without mu, because the endpoints lock it themselves. A scripted request never gets
    // here, so it changes no sessions or tokens and needs no valid token.
    if (!scripted) Route(req, res, path);

    std::lock_guard<std::mutex> lk(mu);
    RecordedRequest r;
    // Numbered when the answer is ready, not on arrival: a request held for a while is logged
    // after those that overtook it. Clearing the log does not restart the numbers.
    r.seq = ++seq;
    r.method = req.method;
    r.target = target;
    r.path = path;
    for (const auto& [k, v] : req.headers) {
      // httplib adds these entries about the connection itself; the client did not send them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.status = res.status;
    requests.push_back(std::move(r));
    // Lowered under the same lock that added the record, so whoever sees the count fall also finds
    // the request in the log. The answer is sent after this handler returns, so a client that has
    // its answer is already recorded.
    in_flight--;
    cv.notify_all();
  }

  void Internal(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    if (path == "/__requests" && req.method == "DELETE") {
      std::lock_guard<std::mutex> lk(mu);
      requests.clear();
      res.status = 204;
      return;
    }
    if (path == "/__requests") {
      // RequestsJSONLocked() takes mu itself, so unlike its neighbours this branch must not lock
      // first.
      res.set_content(RequestsJSONLocked(), "application/json");
      return;
    }
    if (path == "/__stats") {
      std::lock_guard<std::mutex> lk(mu);
      json j = {{"inFlight", in_flight}, {"maxInFlight", max_in_flight}, {"requests", requests.size()},
                {"sessions", sessions.size()}, {"refreshes", refresh_count}};
      res.set_content(j.dump(), "application/json");
      return;
    }
    std::string code;
    {
      std::lock_guard<std::mutex> lk(mu);
      code = NewCodeLocked();
    }
    if (path == "/__device-code") {
      res.set_content(code + "\n", "text/plain");
      return;
    }
    if (path == "/cli-login") {
      res.set_content(fmt::format("<!doctype html><html><head><title>Vellumark CLI login</title></head><body>"
                                  "<h1>Vellumark CLI login</h1><p>Enter this code in your terminal:</p>"
                                  "<p style=\"font-size:2em;font-family:monospace\">{}-{}</p></body></html>",
                                  code.substr(0, 3), code.substr(3)),
                      "text/html");
      return;
    }
    res.status = 404;
  }

  // Locks mu on its own, so the caller must not hold it. Headers become a JSON object, in which
  // the last of several headers with the same name remains.
  std::string RequestsJSONLocked() const {
    std::lock_guard<std::mutex> lk(mu);
    json arr = json::array();
    for (const auto& r : requests) {
      json h = json::object();
      for (const auto& [k, v] : r.headers) h[k] = v;
      json j = {{"seq", r.seq}, {"method", r.method}, {"target", r.target}, {"path", r.path},
                {"headers", h},  {"body", r.body},     {"status", r.status}};
      arr.push_back(std::move(j));
    }
    // Invalid UTF-8 in a body is replaced rather than failing the dump.
    return arr.dump(2, ' ', false, json::error_handler_t::replace);
  }

  void Route(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    auto seg = Segments(path);
    // Also guarantees that seg[2] exists for the lines below.
    if (seg.size() < 3 || seg[0] != "api" || seg[1] != "v1") {
      return Reply(res, 404, Envelope(false, "not found"));
    }
    const std::string& m = req.method;
    const std::string& head = seg[2];
    // The device endpoints come before the access check, since their callers present a device code
    // or a refresh token and may have no access token yet.
    if (head == "device-login" && seg.size() == 3 && m == "POST") return DeviceLogin(req, res);
    if (head == "device-refresh" && seg.size() == 3 && m == "POST") return DeviceRefresh(req, res);
    if (head == "device-logout" && seg.size() == 3 && m == "POST") return DeviceLogout(req, res);

    auto user = AccessUser(req);
    // Comes before the remaining routes are matched, so an unknown path under /api/v1 answers 401
    // without a valid token and 404 with one.
    if (!user) return Reply(res, 401, Envelope(false, "unauthorized"));

    if (head == "projects") {
      if (seg.size() == 3 && m == "GET") return ListProjects(res);
      if (seg.size() == 4 && m == "DELETE") return DeleteProject(res, seg[3]);
      if (seg.size() == 5 && seg[4] == "sessions" && m == "GET") return ListSessions(res, seg[3]);
      // Must stay ahead of the general six-segment case, which would take "sizes" for a session
      // ID.
      if (seg.size() == 6 && seg[4] == "sessions" && seg[5] == "sizes" && m == "GET") return Sizes(res, seg[3]);
      if (seg.size() == 6 && seg[4] == "sessions") {
        if (m == "PUT") return Upload(req, res, seg[3], seg[5], *user);
        // httplib passes HEAD requests to the GET handlers, so they get here with no handler of
        // their own.
        if (m == "HEAD") return HeadSession(res, seg[3], seg[5]);
        if (m == "GET") return GetSessionData(req, res, seg[3], seg[5]);
        if (m == "DELETE") return DeleteSession(res, seg[3], seg[5]);
      }
    }
    if (head == "search" && seg.size() == 4 && seg[3] == "resume" && m == "POST") return Search(req, res);
    if (head == "lore") {
      if (seg.size() == 4 && seg[3] == "run" && m == "POST") return TriggerRun(res);
      if (seg.size() == 4 && seg[3] == "runs" && m == "GET") {
        std::lock_guard<std::mutex> lk(mu);
        json j = Envelope(true);
        j["runs"] = runs;
        return Reply(res, 200, j);
      }
      if (seg.size() == 5 && seg[3] == "skills" && seg[4] == "library" && m == "GET") {
        std::lock_guard<std::mutex> lk(mu);
        // A large library is encoded once, not on every request, so that
        // timings of the client are not the stand-in's.
        if (skills_body.empty()) {
          json j = Envelope(true);
          j["skills"] = skills;
          skills_body = j.dump();
        }
        res.status = 200;
        res.set_content(skills_body, "application/json");
        return;
      }
      if (seg.size() == 5 && seg[3] == "dossiers" && m == "PATCH") return PatchDossier(req, res, seg[4]);
      if (seg.size() == 5 && seg[3] == "skills" && m == "PATCH") return PatchSkill(req, res, seg[4]);
    }
    return Reply(res, 404, Envelope(false, "not found"));
  }

  void DeviceLogin(const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, bad JSON yields a discarded value, which is answered with 400
    // instead of throwing out of the handler.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("device_code") || !body["device_code"].is_string()) {
      return Reply(res, 400, json{{"error", "device_code is required"}});
    }
    // Codes are stored in upper case, so "abc234" finds "ABC234".
    std::string code = ToUpper(body["device_code"].get<std::string>());
    std::lock_guard<std::mutex> lk(mu);
    auto it = device_codes.find(code);
    if (it == device_codes.end()) return Reply(res, 401, json{{"error", "invalid or expired device code"}});
    // A code works once; a second login with it gets 401.
    device_codes.erase(it);
    Tokens t = IssueLocked(opts.email);
    access_tokens.erase(t.access);  // a login hands out only the refresh token
    json j;
    j["refreshToken"] = t.refresh;
    j["createdAt"] = t.created_at;
    j["expiresAt"] = t.refresh_expires_at;
    j["user"] = {{"email", opts.email}};
    Reply(res, 200, j);
  }

  void DeviceRefresh(const httplib::Request& req, httplib::Response& res) {
    std::string tok = Bearer(req);
    std::lock_guard<std::mutex> lk(mu);
    auto it = refresh_tokens.find(tok);
    if (it == refresh_tokens.end() || it->second.second < std::chrono::system_clock::now()) {
      return Reply(res, 401, json{{"error", "invalid or expired refresh token"}});
    }
    auto now = std::chrono::system_clock::now();
    std::string access = "vmat_" + RandomHex(32);
    // The refresh token is kept and may be used again, and access tokens handed out earlier stay
    // valid until their own expiry.
    access_tokens[access] = {it->second.first, now + opts.access_ttl};
    refresh_count++;
    Reply(res, 200, json{{"accessToken", access},
                         {"createdAt", RFC3339(now)},
                         {"expiresAt", RFC3339(now + opts.access_ttl)}});
  }

  void DeviceLogout(const httplib::Request& req, httplib::Response& res) {
    std::string tok = Bearer(req);
    std::lock_guard<std::mutex> lk(mu);
    // The erase is also the lookup: zero removed entries means the token was unknown or already
    // logged out.
    if (refresh_tokens.erase(tok) == 0) return Reply(res, 401, json{{"error", "invalid refresh token"}});
    Reply(res, 200, Envelope(true));
  }

  void ListProjects(httplib::Response& res) {
    std::lock_guard<std::mutex> lk(mu);
    std::map<std::string, json> projects;
    std::map<std::string, std::set<std::string>> owners;
    for (const auto& [key, s] : sessions) {
      json& p = projects[s.project_id];
      // operator[] creates a null entry for a new project, so the first session in map order
      // supplies its name and owner. The counters start at 0 because that session is added below
      // like the others.
      if (p.is_null()) {
        p = json{{"id", s.project_id}, {"name", s.project_name}, {"icon", ""}, {"color", ""},
                 {"lastUpdated", s.updated_at}, {"sessionCount", 0}, {"sessions", json::array()},
                 {"ownerId", "user-" + s.owner_email}, {"ownerName", s.owner_email.substr(0, s.owner_email.find('@'))},
                 {"ownerEmail", s.owner_email}, {"contributorCount", 0}};
      }
      p["sessionCount"] = p["sessionCount"].get<int>() + 1;
      p["sessions"].push_back(SessionJSON(s));
      if (s.updated_at > p["lastUpdated"].get<std::string>()) p["lastUpdated"] = s.updated_at;
      owners[s.project_id].insert(s.owner_email);
      // The set drops repeated owners: three sessions by two users give a sessionCount of 3 and a
      // contributorCount of 2.
      p["contributorCount"] = owners[s.project_id].size();
    }
    json list = json::array();
    for (auto& [id, p] : projects) list.push_back(std::move(p));
    json j = Envelope(true);
    j["data"] = {{"projects", list}};
    Reply(res, 200, j);
  }

  void ListSessions(httplib::Response& res, const std::string& project) {
    std::lock_guard<std::mutex> lk(mu);
    json list = json::array();
    for (const auto& [key, s] : sessions) {
      if (s.project_id == project) list.push_back(SessionJSON(s));
    }
    json j = Envelope(true);
    j["data"] = {{"sessions", list}};
    Reply(res, 200, j);
  }

  void Sizes(httplib::Response& res, const std::string& project) {
    std::lock_guard<std::mutex> lk(mu);
    json m = json::object();
    for (const auto& [key, s] : sessions) {
      if (s.project_id != project) continue;
      m[s.session_id] = s.markdown.size();
      // Both sizes share one flat object, such as "s1": 120 and "s1:sessionData": 300. A session
      // without session data has no second key, which sets it apart from one never uploaded.
      if (!s.session_data.empty()) m[s.session_id + ":sessionData"] = s.session_data.size();
    }
    json j = Envelope(true);
    j["data"] = {{"sessions", m}};
    Reply(res, 200, j);
  }

  void Upload(const httplib::Request& req, httplib::Response& res, const std::string& project,
              const std::string& session, const std::string& user) {
    if (!EqualFold(req.get_header_value("Content-Encoding"), "gzip")) {
      return Reply(res, 415, Envelope(false, "the body must be gzip-compressed"));
    }
    // httplib has already unpacked the gzip body by now, so req.body is plain JSON although the
    // header still says gzip.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Reply(res, 400, Envelope(false, "invalid JSON body"));
    // A missing field and one of another type both become "", so only projectId can fail the
    // upload.
    auto str = [&](const json& o, const char* k) {
      return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
    };
    if (str(body, "projectId") != project) return Reply(res, 400, Envelope(false, "projectId does not match the path"));
    json meta = body.contains("metadata") && body["metadata"].is_object() ? body["metadata"] : json::object();
    std::lock_guard<std::mutex> lk(mu);
    auto key = std::make_pair(project, session);
    // Must be read before operator[] below, which inserts the session and would make it look
    // present.
    bool created = sessions.find(key) == sessions.end();
    StoredSession& s = sessions[key];
    if (created) {
      s.id = "cs_" + std::to_string(next_id++);
      s.project_id = project;
      s.session_id = session;
      s.created_at = Now();
    }
    // An upload replaces the content as a whole: a field left out of the body clears the earlier
    // value. Only the ID, the keys and the creation time last from the first upload.
    s.project_name = str(body, "projectName");
    s.name = str(body, "name");
    s.markdown = str(body, "markdown");
    s.raw_data = str(body, "rawData");
    s.session_data = str(body, "sessionData");
    s.client_name = str(meta, "clientName");
    s.client_version = str(meta, "clientVersion");
    s.agent_name = str(meta, "agentName");
    s.device_id = str(meta, "deviceId");
    s.machine_name = str(meta, "machineName");
    s.title = str(meta, "title");
    s.owner_email = user;
    s.updated_at = Now();
    s.put_count++;
    // The tag changes with every upload even if the content is the same: "cs_1-1" first, then
    // "cs_1-2".
    res.set_header("ETag", fmt::format("\"{}-{}\"", s.id, s.put_count));
    json j = Envelope(true);
    j["data"] = {{"id", s.id}};
    Reply(res, created ? 201 : 200, j);
  }

  void HeadSession(httplib::Response& res, const std::string& project, const std::string& session) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = sessions.find({project, session});
    if (it == sessions.end()) {
      res.status = 404;
      return;
    }
    res.status = 200;
    // A HEAD answer has no body, so the sizes travel in headers, and the 404 above comes without
    // an envelope.
    res.set_header("X-Markdown-Size", std::to_string(it->second.markdown.size()));
    res.set_header("X-Session-Data-Size", std::to_string(it->second.session_data.size()));
  }

  void GetSessionData(const httplib::Request& req, httplib::Response& res, const std::string& project,
                      const std::string& session) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = sessions.find({project, session});
    bool wants_doc = req.get_header_value("Accept").find("application/vnd.vellumark.session-data+json") != std::string::npos;
    // A client asking for the session data document gets 404 both for an unknown session and for
    // one uploaded without that data. A plain request still finds the latter.
    if (it == sessions.end() || (wants_doc && it->second.session_data.empty())) {
      return Reply(res, 404, Envelope(false, "session not found"));
    }
    if (wants_doc) {
      res.status = 200;
      res.set_content(it->second.session_data, "application/vnd.vellumark.session-data+json");
      return;
    }
    json j = Envelope(true);
    j["data"] = {{"session", SessionJSON(it->second)}, {"markdown", it->second.markdown}};
    Reply(res, 200, j);
  }

  void DeleteSession(httplib::Response& res, const std::string& project, const std::string& session) {
    std::lock_guard<std::mutex> lk(mu);
    if (sessions.erase({project, session}) == 0) return Reply(res, 404, Envelope(false, "session not found"));
    Reply(res, 200, Envelope(true));
  }

  void DeleteProject(httplib::Response& res, const std::string& project) {
    std::lock_guard<std::mutex> lk(mu);
    size_t n = 0;
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->first.first == project) {
        // erase() returns the following element, and the erased iterator must not be advanced. A
        // project exists only through its sessions, so removing them removes it from the listing
        // too.
        it = sessions.erase(it);
        n++;
      } else {
        ++it;
      }
    }
    if (n == 0) return Reply(res, 404, Envelope(false, "project not found"));
    Reply(res, 200, Envelope(true));
  }

  void Search(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("query") || !body["query"].is_string()) {
      return Reply(res, 400, Envelope(false, "query is required"));
    }
    std::string q = ToLower(body["query"].get<std::string>());
    std::string project = body.contains("projectId") && body["projectId"].is_string() ? body["projectId"].get<std::string>() : "";
    std::lock_guard<std::mutex> lk(mu);
    json results = json::array();
    for (const auto& [key, s] : sessions) {
      if (!project.empty() && s.project_id != project) continue;
      std::string hay = ToLower(s.markdown);
      size_t at = hay.find(q);
      if (q.empty() || at == std::string::npos) continue;
      json hit = SessionJSON(s);
      // A five-byte query found at offset 100 gives 85 bytes from offset 60: 40 before the match,
      // the match and 40 after. Found at offset 10, the snippet starts at 0 and shows more of what
      // follows. The offset comes from the lowered copy but fits the original, which has the same
      // length.
      size_t from = at > 40 ? at - 40 : 0;
      hit["snippet"] = s.markdown.substr(from, q.size() + 80);
      results.push_back(std::move(hit));
    }
    json j = Envelope(true);
    j["data"] = {{"results", results}};
    Reply(res, 200, j);
  }

  void TriggerRun(httplib::Response& res) {
    std::lock_guard<std::mutex> lk(mu);
    std::string id = "run_" + std::to_string(next_id++);
    // The run stays "queued", as nothing here carries it out; SetRuns() can replace the list to
    // show another state.
    runs.push_back(json{{"id", id}, {"status", "queued"}, {"trigger", "manual"}, {"createdAt", Now()}});
    json j = Envelope(true);
    j["runId"] = id;
    Reply(res, 200, j);
  }

  void PatchDossier(const httplib::Request& req, httplib::Response& res, const std::string& dossier) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("action") || !body["action"].is_string()) {
      return Reply(res, 400, Envelope(false, "action is required"));
    }
    std::string action = body["action"].get<std::string>();
    if (action != "approve" && action != "decline") return Reply(res, 400, Envelope(false, "unknown action"));
    std::lock_guard<std::mutex> lk(mu);
    for (auto& s : skills) {
      if (s.is_object() && s.value("dossierId", "") == dossier) {
        s["state"] = action == "approve" ? "approved" : "declined";
        // Unlinks the skill from its dossier, so a second decision on the same dossier finds
        // nothing and gets 404.
        s["dossierId"] = "";
        // Drops the encoded library so that the next GET builds it anew. Every change to skills
        // has to do this, or clients keep getting the old list.
        skills_body.clear();
        return Reply(res, 200, Envelope(true));
      }
    }
    Reply(res, 404, Envelope(false, "dossier not found"));
  }

  void PatchSkill(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("install_state") || !body["install_state"].is_string()) {
      return Reply(res, 400, Envelope(false, "install_state is required"));
    }
    std::lock_guard<std::mutex> lk(mu);
    for (auto& s : skills) {
      if (s.is_object() && s.value("name", "") == name) {
        s["installState"] = body["install_state"];
        skills_body.clear();
        return Reply(res, 200, Envelope(true));
      }
    }
    Reply(res, 404, Envelope(false, "skill not found"));
  }
};

Server::Server(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  // A held request keeps its pool thread for as long as it waits, so the pool must be larger than
  // the number of requests a test holds at once, or later ones would not even be counted.
  int threads = impl_->opts.threads > 0 ? impl_->opts.threads : 64;
  // httplib takes ownership of the raw pointer and deletes the pool when listening ends.
  impl_->http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  impl_->http.set_keep_alive_max_count(100);
  // 1 << 30 is 1 GiB, so that large transcripts are not turned away by a size limit.
  impl_->http.set_payload_max_length(size_t{1} << 30);
  // httplib's default adds SO_REUSEPORT, with which a second stand-in binds
  // a port one already listens on and the kernel splits the requests between
  // them. SO_REUSEADDR alone still allows a restart on a port in TIME_WAIT.
  impl_->http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<void*>(&yes), sizeof(yes));
  });
  // One handler for every path leaves the matching to Handle(), so unknown paths are recorded too.
  // It captures this, so the Server must stay at its address while requests are served.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  impl_->http.Get(".*", handler);
  impl_->http.Post(".*", handler);
  impl_->http.Put(".*", handler);
  impl_->http.Patch(".*", handler);
  impl_->http.Delete(".*", handler);
}

Server::~Server() { Stop(); }

bool Server::Start() {
  if (impl_->running) return true;
  int port = impl_->opts.port;
  if (port == 0) {
    // With port 0 the system picks the port and this call returns it. Binding happens here and not
    // in the thread, so a port in use is reported to the caller.
    port = impl_->http.bind_to_any_port(impl_->opts.host);
    if (port <= 0) return false;
  } else if (!impl_->http.bind_to_port(impl_->opts.host, port)) {
    return false;
  }
  impl_->port = port;
  impl_->running = true;
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  // A stop before the accept loop runs would be lost: wait for it.
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Server::Stop() {
  if (!impl_->running) return;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Set under mu so that a held request cannot check the flag, miss the change and then sleep
    // through the notification. Held requests must be let go before the join below, which waits
    // for the workers to finish.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->running = false;
}

int Server::port() const { return impl_->port; }

std::string Server::URL() const { return fmt::format("http://{}:{}", impl_->opts.host, impl_->port); }

std::string Server::NewDeviceCode() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->NewCodeLocked();
}

void Server::AddDeviceCode(const std::string& code) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->device_codes.insert(ToUpper(code));
}

// Gives a test a working pair of tokens without the login exchange. Unlike a login, it leaves the
// access token usable.
Server::Tokens Server::IssueTokens(const std::string& email) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->IssueLocked(email.empty() ? impl_->opts.email : email);
}

void Server::RevokeAccessTokens() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Refresh tokens stay, so the next call of a logged-in client gets 401 and its refresh still
  // succeeds.
  impl_->access_tokens.clear();
}

int Server::RefreshCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->refresh_count;
}

bool Server::RefreshTokenValid(const std::string& token) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->refresh_tokens.count(token) > 0;
}

void Server::PutSession(const StoredSession& s) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  StoredSession c = s;
  if (c.id.empty()) c.id = "cs_" + std::to_string(impl_->next_id++);
  if (c.created_at.empty()) c.created_at = Now();
  // Filled after created_at, so a session given neither time has the same one in both. A record
  // under the same project and session ID is replaced entirely, including its upload count.
  if (c.updated_at.empty()) c.updated_at = c.created_at;
  if (c.owner_email.empty()) c.owner_email = impl_->opts.email;
  impl_->sessions[{c.project_id, c.session_id}] = c;
}

std::optional<StoredSession> Server::GetSession(const std::string& project_id, const std::string& session_id) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->sessions.find({project_id, session_id});
  if (it == impl_->sessions.end()) return std::nullopt;
  return it->second;
}

std::vector<StoredSession> Server::Sessions() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<StoredSession> out;
  for (const auto& [k, s] : impl_->sessions) out.push_back(s);
  return out;
}

void Server::SetSkills(const std::string& json_array) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Throws on invalid JSON, before the old list is touched; SetSkillsChecked() reports the problem
  // as text instead.
  impl_->skills = json::parse(json_array);
  impl_->skills_body.clear();
}

// Returns "" on success, otherwise the reason. Parsing and checking come before the lock and the
// assignment, so refused text leaves the current library in place and requests are not held up by
// a large file.
std::string Server::SetSkillsChecked(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return "not valid JSON";
  if (!j.is_array()) return "not a JSON array of skills";
  for (const auto& row : j)
    if (!row.is_object()) return "every skill must be a JSON object";
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->skills = std::move(j);
  impl_->skills_body.clear();
  return "";
}

void Server::SetRuns(const std::string& json_array) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->runs = json::parse(json_array);
}

std::string Server::SkillsJSON() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->skills.dump();
}

void Server::Script(const std::string& method, const std::string& path_prefix, ScriptedResponse r, int times) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->scripts.push_back({method, path_prefix, std::move(r), times});
}

void Server::ClearScripts() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->scripts.clear();
}

// Applies to requests that arrive from now on and to those already waiting; one that has passed
// its wait in Handle() goes on. Several holds add up, and a request waits while any of them
// matches.
void Server::HoldRequests(const std::string& method, const std::string& path_prefix) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->holds.push_back({method, path_prefix});
}

void Server::ReleaseRequests() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->holds.clear();
  }
  // Notified after mu is released, so the woken requests do not at once block on it again.
  impl_->cv.notify_all();
}

// Returns copies of the finished requests. One that is still held or being answered shows only in
// InFlight().
std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> Server::Requests(const std::string& method, const std::string& path_prefix) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (Matches(method, path_prefix, r.method, r.path)) out.push_back(r);
  }
  return out;
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->requests.clear();
}

int Server::InFlight() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->in_flight;
}

int Server::MaxInFlight() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->max_in_flight;
}

void Server::ResetMaxInFlight() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Starts from the requests now running, not from 0, since the maximum can never be below the
  // current number.
  impl_->max_in_flight = impl_->in_flight;
}

bool Server::WaitForInFlight(int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  // Woken by Handle() at each change of the count. The wait releases mu, without which no request
  // could be counted, and it returns false if the limit passes with fewer than n in flight.
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->in_flight >= n; });
}

std::string Server::RequestsJSON() const { return impl_->RequestsJSONLocked(); }

}  // namespace vellumark::cloudstandin
