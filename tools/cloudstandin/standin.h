// A stand-in for the Vellumark cloud service, for tests and for trying the
// client by hand. It keeps its state in memory and implements every
// endpoint the client uses: device login, token refresh and logout, gzip
// session upload with the HEAD up-to-date check and the session sizes,
// projects, sessions, search, session data, skills and runs. It records
// every request it receives and counts the requests in flight.
//
// Internal endpoints (not recorded): GET /__requests (the record as JSON),
// DELETE /__requests, GET /__stats (in flight, max in flight), GET
// /__device-code (a fresh code as text) and GET /cli-login (a page showing a
// fresh code, as the real login page does).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::cloudstandin {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  int64_t seq = 0;
  std::string method;
  std::string target;  // path and query as sent (percent-encoded)
  std::string path;    // target without the query
  Headers headers;
  std::string body;  // as handled: a gzip body arrives decompressed
  int status = 0;
  // First value of a header (names compared case-insensitively), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One uploaded session as the service keeps it.
struct StoredSession {
  std::string id;          // the service's own identifier
  std::string project_id;  // from the path
  std::string session_id;  // the client's session ID, from the path
  std::string project_name;
  std::string name;
  std::string markdown;
  std::string raw_data;
  std::string session_data;
  std::string client_name;
  std::string client_version;
  std::string agent_name;
  std::string device_id;
  std::string machine_name;
  std::string title;
  std::string owner_email;
  std::string created_at;
  std::string updated_at;
  int put_count = 0;
};

// A canned answer that replaces the service's own for matching requests.
struct ScriptedResponse {
  ScriptedResponse(int s = 200, std::string b = "", Headers h = {}, std::string type = "application/json")
      : status(s), body(std::move(b)), headers(std::move(h)), content_type(std::move(type)) {}
  int status;
  std::string body;
  Headers headers;
  std::string content_type;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  int threads = 64;
  std::string email = "dev@example.com";
  std::chrono::seconds access_ttl{3600};
  std::chrono::seconds refresh_ttl{30 * 24 * 3600};
};

class Server {
 public:
  explicit Server(Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on a thread of its own; false when binding fails.
  bool Start();
  void Stop();
  int port() const;
  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // ---- Device login and tokens ----
  // A fresh single-use device code of six upper-case letters and digits.
  std::string NewDeviceCode();
  void AddDeviceCode(const std::string& code);
  struct Tokens {
    std::string refresh, access, refresh_expires_at, access_expires_at, created_at;
  };
  // Issues a refresh token and an access token as a login and a refresh would.
  Tokens IssueTokens(const std::string& email = "");
  // From now on every access token issued so far is refused (401).
  void RevokeAccessTokens();
  // Number of successful token refreshes.
  int RefreshCount() const;
  bool RefreshTokenValid(const std::string& token) const;

  // ---- Data ----
  void PutSession(const StoredSession& s);
  std::optional<StoredSession> GetSession(const std::string& project_id, const std::string& session_id) const;
  std::vector<StoredSession> Sessions() const;
  // The skill library and the runs, as JSON arrays of rows.
  void SetSkills(const std::string& json_array);
  // The library from text a person wrote: "" when taken, else what is wrong.
  std::string SetSkillsChecked(const std::string& text);
  void SetRuns(const std::string& json_array);
  std::string SkillsJSON() const;

  // ---- Scripting ----
  // Requests whose method matches and whose raw path starts with the prefix
  // get the scripted answer, `times` times (-1: always).
  void Script(const std::string& method, const std::string& path_prefix, ScriptedResponse r, int times = -1);
  void ClearScripts();
  // Matching requests wait (counted in flight) until ReleaseRequests.
  void HoldRequests(const std::string& method, const std::string& path_prefix = "/");
  void ReleaseRequests();

  // ---- Observation ----
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path_prefix = "/") const;
  void ClearRequests();
  int InFlight() const;
  int MaxInFlight() const;
  void ResetMaxInFlight();
  // Waits (bounded by `limit` of real time) until `n` requests are in flight.
  bool WaitForInFlight(int n, std::chrono::milliseconds limit) const;
  // The record as the JSON that GET /__requests returns.
  std::string RequestsJSON() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumark::cloudstandin
