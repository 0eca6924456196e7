// The JSON API client: projects, sessions, search, session data, deletes,
// skills and runs. One request per operation, nothing retried.
#include <fmt/core.h>

#include "pkg/cloud/internal.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"

namespace vellumark::cloud {
namespace {

using encoding::Decoder;
using encoding::Type;
using encoding::Value;

// Set on each request built here, the session data download included.
constexpr auto kAPITimeout = std::chrono::seconds(30);

// Decodes one element of a list of records: null gives the empty record,
// anything but an object fails the whole answer.
template <typename T, typename F>
void DecodeList(Decoder& d, std::string_view key, std::vector<T>& out, const char* type_name, F decode_one) {
  // Without an array to read, out stays as it is; whether that is an error is left to the
  // decoder's own state.
  const Value* arr = d.Nested(key, Type::Array);
  if (!arr) return;
  for (const Value& item : arr->AsArray()) {
    // A null element still adds a default row, so the list keeps the length and order of the
    // answer.
    T row{};
    if (item.IsObject()) {
      std::string err = decode_one(item, row);
      // The failure is recorded in d and not returned, so the caller has to check d.ok(). Rows
      // decoded before it stay in out.
      if (!err.empty()) return d.Fail(err);
    } else if (!item.IsNull()) {
      // The key and type name are only used for this text: a wrong element under projects ends in
      // "into field .projects of type cloud.CloudProject".
      return d.Fail(fmt::format("json: cannot unmarshal {} into field .{} of type {}", encoding::TypeName(item.type()),
                                key, type_name));
    }
    out.push_back(std::move(row));
  }
}

// DecodeList for a moving decoder: strings are taken out of the parsed
// tree rather than copied (the library carries every skill's SKILL.md).
template <typename T, typename F>
void DecodeListMoving(Decoder& d, std::string_view key, std::vector<T>& out, const char* type_name, F decode_one) {
  // Mutable access is needed because decode_one may move strings out of each item. The tree must
  // not be read for those values afterwards.
  Value* arr = d.NestedMut(key, Type::Array);
  if (!arr) return;
  // The final size is known here, so the rows need not be moved again while the vector grows.
  out.reserve(arr->Size());
  for (Value& item : arr->AsArray()) {
    T row{};
    if (item.IsObject()) {
      std::string err = decode_one(item, row);
      if (!err.empty()) return d.Fail(err);
    } else if (!item.IsNull()) {
      return d.Fail(fmt::format("json: cannot unmarshal {} into field .{} of type {}", encoding::TypeName(item.type()),
                                key, type_name));
    }
    out.push_back(std::move(row));
  }
}

// The owner's fields sit directly in the session or project record, not in a nested object, so the
// caller's decoder is used. Any error stays in that decoder, and the caller must check it after
// this call.
void DecodeOwner(Decoder& d, Owner& o) {
  d.Str("ownerId", o.OwnerID);
  d.Str("ownerName", o.OwnerName);
  d.Str("ownerEmail", o.OwnerEmail);
}

// Returns an empty string on success and the decoder's message otherwise, which is what DecodeList
// expects of its decode_one. The other record decoders keep to the same rule.
std::string DecodeSessionInto(const Value& v, CloudSession& s) {
  Decoder d(v, true);
  d.Str("id", s.ID);
  d.Str("clientId", s.ClientID);
  d.Str("projectId", s.ProjectID);
  d.Str("projectName", s.ProjectName);
  d.Str("name", s.Name);
  d.Str("userTitle", s.UserTitle);
  d.Int("markdownSize", s.MarkdownSize);
  d.Int("sessionDataSize", s.SessionDataSize);
  d.Str("createdAt", s.CreatedAt);
  d.Str("updatedAt", s.UpdatedAt);
  d.Str("startedAt", s.StartedAt);
  d.Str("endedAt", s.EndedAt);
  // The nested object gets a decoder with its own error state, so a bad field in it is invisible
  // to d and has to be returned by hand. An absent object leaves the metadata at its defaults.
  if (const Value* m = d.Nested("metadata", Type::Object)) {
    Decoder md(*m, true);
    md.Str("agentName", s.Metadata.AgentName);
    md.Str("deviceId", s.Metadata.DeviceID);
    md.Str("machineName", s.Metadata.MachineName);
    md.Str("title", s.Metadata.Title);
    if (!md.ok()) return md.error();
  }
  DecodeOwner(d, s.Owner);
  return d.ok() ? std::string() : d.error();
}

std::string DecodeHitInto(const Value& v, CloudSearchHit& h) {
  // A hit is a session with a snippet added: the session fields are filled through the base part,
  // then a second decoder reads the extra key from the same object.
  std::string err = DecodeSessionInto(v, h);
  if (!err.empty()) return err;
  Decoder d(v, true);
  d.Str("snippet", h.Snippet);
  return d.ok() ? std::string() : d.error();
}

std::string DecodeProjectInto(const Value& v, CloudProject& p) {
  Decoder d(v, true);
  d.Str("id", p.ID);
  d.Str("name", p.Name);
  d.Str("icon", p.Icon);
  d.Str("color", p.Color);
  d.Str("lastUpdated", p.LastUpdated);
  d.Int("sessionCount", p.SessionCount);
  // A bad session fails d, and with it the whole project and then the list the project is in.
  DecodeList(d, "sessions", p.Sessions, "cloud.CloudSession", DecodeSessionInto);
  DecodeOwner(d, p.Owner);
  d.Int("contributorCount", p.ContributorCount);
  return d.ok() ? std::string() : d.error();
}

std::string DecodeShardInto(const Value& v, RunShard& s) {
  Decoder d(v, true);
  d.Str("shardKey", s.ShardKey);
  d.Str("scopeKind", s.ScopeKind);
  if (const Value* sc = d.Nested("scope", Type::Object)) {
    Decoder sd(*sc, true);
    // The keys inside scope use underscores, unlike the camel case of the shard around it.
    sd.Str("project_id", s.Scope.ProjectID);
    sd.Strs("project_ids", s.Scope.ProjectIDs);
    if (!sd.ok()) return sd.error();
  }
  d.Str("status", s.Status);
  d.Str("sandboxId", s.SandboxID);
  d.Int("sessionCount", s.SessionCount);
  d.Int("spanCount", s.SpanCount);
  d.Str("startedAt", s.StartedAt);
  d.Str("endedAt", s.EndedAt);
  d.Str("error", s.Error);
  return d.ok() ? std::string() : d.error();
}

std::string DecodeDossierInto(const Value& v, RunDossier& r) {
  Decoder d(v, true);
  d.Str("name", r.Name);
  d.Str("clusterKey", r.ClusterKey);
  d.Str("verdict", r.Verdict);
  d.Str("confidence", r.Confidence);
  d.Bool("adjudicated", r.Adjudicated);
  d.Bool("hasSkill", r.HasSkill);
  return d.ok() ? std::string() : d.error();
}

std::string DecodeRunInto(const Value& v, Run& r) {
  Decoder d(v, true);
  d.Str("id", r.ID);
  d.Str("status", r.Status);
  d.Str("trigger", r.Trigger);
  d.Int("shardCount", r.ShardCount);
  d.Int("shardsDone", r.ShardsDone);
  d.Str("createdAt", r.CreatedAt);
  d.Str("startedAt", r.StartedAt);
  d.Str("endedAt", r.EndedAt);
  d.Str("updatedAt", r.UpdatedAt);
  d.Str("error", r.Error);
  d.Int("sessionsMined", r.SessionsMined);
  d.Int("dossierTotal", r.DossierTotal);
  // The verdict names are open, so the entries are walked instead of read by fixed keys.
  if (const Value* m = d.Nested("dossierVerdicts", Type::Object)) {
    for (const auto& [k, val] : m->AsObject()) {
      // Each count is wrapped in a one-key object so that the decoder's integer rules apply to it
      // as well. For {"keep":2} the wrapper is {"n":2}, n becomes 2 and DossierVerdicts["keep"] is
      // set to 2.
      Value one = Value::NewObject();
      one.Set("n", val);
      Decoder vd(one);
      int64_t n = 0;
      vd.Int("n", n);
      // The message is built from the original value, since the decoder's own text would name the
      // helper key "n".
      if (!vd.ok()) return fmt::format("json: cannot unmarshal {} into value of type int64", encoding::TypeName(val.type()));
      r.DossierVerdicts[k] = n;
    }
  }
  DecodeList(d, "shards", r.Shards, "cloud.RunShard", DecodeShardInto);
  DecodeList(d, "dossiers", r.Dossiers, "cloud.RunDossier", DecodeDossierInto);
  return d.ok() ? std::string() : d.error();
}

std::string DecodeSkillInto(Value& v, SkillRow& s) {
  // The last argument turns on moving, so strings such as skillMd leave v instead of being copied.
  // That is why v is not const.
  Decoder d(v, true, true);
  d.Str("name", s.Name);
  d.Str("state", s.State);
  d.Str("trigger", s.Trigger);
  d.Str("confidence", s.Confidence);
  d.Str("verdict", s.Verdict);
  d.Str("skillMd", s.SkillMd);
  d.Str("clusterKey", s.ClusterKey);
  d.Str("fingerprint", s.Fingerprint);
  d.Str("contentSha", s.ContentSha);
  d.Str("recommendation", s.Recommendation);
  d.Str("dossierId", s.DossierID);
  d.Strs("evidenceRefs", s.EvidenceRefs);
  // Records that the key held an array, so an empty list can be told from an absent one;
  // EvidenceRefs is empty in both cases. This runs after Strs has read the list and relies on the
  // value still being an array then.
  if (const Value* refs = v.FindFold("evidenceRefs"); refs && refs->IsArray()) s.HasEvidenceRefs = true;
  d.Str("createdAt", s.CreatedAt);
  d.Str("kind", s.Kind);
  return d.ok() ? std::string() : d.error();
}

// The common part of every envelope.
struct Envelope {
  // Starts as false, so an answer that does not state success counts as failed.
  bool success = false;
  std::string error;
};

// Sends one JSON request; the 2xx body comes back for the caller to decode.
core::Result<std::string> JSONRequest(const std::string& method, const std::string& path,
                                      const std::optional<std::string>& body) {
  std::string url = GetAPIBaseURL() + path;
  // Checked before the token is fetched, because fetching one can itself send a refresh request. A
  // path that is refused here causes no traffic.
  if (auto e = internal::ValidateURL(url)) return e.Wrap(fmt::format("creating {} request", method));
  internal::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.timeout = kAPITimeout;
  auto token = internal::RequestToken();
  // With no usable token the call ends in the same error as a 401 answer, without sending the
  // request.
  if (!token) return internal::NotAuthenticated();
  req.headers = {{"Authorization", "Bearer " + *token},
                 {"Accept", "application/json"},
                 {"User-Agent", GetUserAgent()}};
  // Only requests with a body name a content type; the GET and DELETE calls here pass none.
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  auto resp = internal::Do(req);
  if (!resp.ok()) return resp.error().Wrap(fmt::format("{} {} failed", method, path));
  // Handled ahead of the other statuses so that callers get the authentication error and not an
  // APIError with code 401.
  if (resp->status == 401) {
    log::Debug("skills API unauthorized", {{"path", path}, {"status", static_cast<long long>(resp->status)}});
    return internal::NotAuthenticated();
  }
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  log::Debug("skills API non-2xx",
             {{"path", path}, {"status", static_cast<long long>(resp->status)}, {"body", resp->body}});
  // This text is the fallback. A non-empty string under "error" in a JSON object replaces it: a
  // 500 with {"error":"database down"} reads "database down", while a 403 with an empty error
  // keeps "returned status 403".
  std::string message = fmt::format("{} {} returned status {}", method, path, resp->status);
  if (auto v = encoding::Parse(resp->body); v.ok() && v->IsObject()) {
    if (const Value* e = v->Find("error"); e && e->IsString() && !e->AsString().empty()) message = e->AsString();
  }
  // The status travels in the error, so a caller can tell a 404 from a 500 without reading the
  // text. Redirects end here too, as 302 lies outside 200 to 299.
  return core::Error::Make<APIError>(static_cast<int>(resp->status), message);
}

// Parses the envelope of a 2xx answer; `payload` reads the operation's own keys.
// With `move_out` the payload's decoder takes strings out of the parsed tree.
template <typename F>
core::Error DecodeEnvelope(const std::string& path, const std::string& body, Envelope& env, F payload,
                           bool move_out = false) {
  // The parsed tree lives only until this function returns, so payload must take what it needs
  // into its own variables and keep no pointer into the tree.
  auto v = encoding::Parse(body);
  core::Error err;
  if (!v.ok()) {
    err = v.error();
  } else if (!v->IsObject()) {
    err = core::Error::Format("json: cannot unmarshal {} into value of type struct", encoding::TypeName(v->type()));
  } else {
    Decoder d(*v, true, move_out);
    d.Bool("success", env.success);
    d.Str("error", env.error);
    // Runs whatever success says, so payload must cope with an answer that has only an error. It
    // reports trouble through d.Fail, which the check below picks up.
    payload(d);
    if (!d.ok()) err = core::Error::New(d.error());
  }
  // Parse errors, a top level that is no object and bad fields all meet here, so each gets the
  // path in front exactly once.
  if (err) return err.Wrap(fmt::format("parsing response from {}", path));
  return {};
}

// A request whose envelope carries only success and error.
core::Error SimpleRequest(const std::string& method, const std::string& path, const std::optional<std::string>& body,
                          const std::function<std::string(const std::string&)>& failure) {
  auto resp = JSONRequest(method, path, body);
  if (!resp.ok()) return resp.error();
  Envelope env;
  if (auto e = DecodeEnvelope(path, *resp, env, [](Decoder&) {})) return e;
  // The failure wording is used only for a 2xx answer that says it did not succeed. Transport
  // errors, other statuses and parse errors keep their own text.
  if (!env.success) return core::Error::New(failure(env.error));
  return {};
}

// Writes a flat object of string values in the order given: the fields action and note give
// {"action":"decline","note":"not useful"}.
std::string Body(std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string out;
  encoding::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : fields) w.Key(k).String(v);
  w.EndObject();
  return out;
}

core::Error PatchDossier(const std::string& dossier_id, const std::string& action, const std::string& note) {
  // Refused before sending, since an empty ID would leave a path that ends in "dossiers/" and
  // names no dossier.
  if (dossier_id.empty()) {
    return core::Error::Format("cannot {}: skill has no dossier id (only review-state skills are {}-able)", action,
                               action);
  }
  // An empty note is left out of the body, not sent as an empty string.
  std::string body = note.empty() ? Body({{"action", action}}) : Body({{"action", action}, {"note", note}});
  return SimpleRequest("PATCH", "/api/v1/lore/dossiers/" + PathEscape(dossier_id), body,
                       [&](const std::string& e) { return fmt::format("{} failed: {}", action, e); });
}

}  // namespace

// Escapes one path segment, not a whole path: a slash is encoded too, so an ID cannot add a
// segment. For "s/2 x" the slash is 0x2F and the blank 0x20, which gives "s%2F2%20x". The segments
// "." and ".." come out unchanged, so refusing them is left to the URL check.
std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: as a negative char, a byte from 0x80 up would give a negative index
  // into hex. Text beyond ASCII is escaped byte by byte.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits give the first digit and the low four the second, so 0x2F becomes "2"
      // and "F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

core::Result<std::vector<CloudProject>> ListCloudProjects() {
  const std::string path = "/api/v1/projects?resumable=true";
  auto resp = JSONRequest("GET", path, std::nullopt);
  if (!resp.ok()) return resp.error();
  Envelope env;
  std::vector<CloudProject> out;
  auto e = DecodeEnvelope(path, *resp, env, [&](Decoder& d) {
    // An answer without data leaves the list empty and is no error by itself; success is judged
    // after the decoding.
    if (const Value* data = d.Nested("data", Type::Object)) {
      Decoder dd(*data, true);
      DecodeList(dd, "projects", out, "cloud.CloudProject", DecodeProjectInto);
      // dd keeps its own error state, so its message is handed to d. Otherwise a row such as
      // {"sessionCount":"x"} would end the list early and still pass as a good answer.
      if (!dd.ok()) d.Fail(dd.error());
    }
  });
  if (e) return e;
  // Reached only once the body has decoded, so a malformed answer is reported as a parse error
  // even if it also says success is false.
  if (!env.success) return core::Error::Format("list cloud projects failed: {}", env.error);
  return out;
}

core::Result<std::vector<CloudSession>> ListCloudSessions(const std::string& project_id) {
  // Only the ID is escaped; the query has to stay outside the call, or its "?" would become part
  // of the segment.
  const std::string path = fmt::format("/api/v1/projects/{}/sessions?resumable=true", PathEscape(project_id));
  auto resp = JSONRequest("GET", path, std::nullopt);
  if (!resp.ok()) return resp.error();
  Envelope env;
  std::vector<CloudSession> out;
  auto e = DecodeEnvelope(path, *resp, env, [&](Decoder& d) {
    if (const Value* data = d.Nested("data", Type::Object)) {
      Decoder dd(*data, true);
      DecodeList(dd, "sessions", out, "cloud.CloudSession", DecodeSessionInto);
      if (!dd.ok()) d.Fail(dd.error());
    }
  });
  if (e) return e;
  if (!env.success) return core::Error::Format("list cloud sessions failed: {}", env.error);
  return out;
}

core::Result<std::vector<CloudSearchHit>> SearchCloudSessions(const std::string& query, const std::string& project_id) {
  const std::string path = "/api/v1/search/resume";
  // Without a project ID the key is left out altogether, which makes the search span projects.
  std::string body = project_id.empty() ? Body({{"query", query}}) : Body({{"query", query}, {"projectId", project_id}});
  auto resp = JSONRequest("POST", path, body);
  if (!resp.ok()) return resp.error();
  Envelope env;
  std::vector<CloudSearchHit> out;
  auto e = DecodeEnvelope(path, *resp, env, [&](Decoder& d) {
    if (const Value* data = d.Nested("data", Type::Object)) {
      Decoder dd(*data, true);
      DecodeList(dd, "results", out, "cloud.CloudSearchHit", DecodeHitInto);
      if (!dd.ok()) d.Fail(dd.error());
    }
  });
  if (e) return e;
  if (!env.success) return core::Error::Format("cloud search failed: {}", env.error);
  return out;
}

core::Error DeleteCloudSession(const std::string& project_id, const std::string& session_id) {
  // The two IDs are escaped one by one, so the slash between them stays a separator while a slash
  // inside an ID does not.
  return SimpleRequest("DELETE", "/api/v1/projects/" + PathEscape(project_id) + "/sessions/" + PathEscape(session_id),
                       std::nullopt, [](const std::string& e) { return "delete cloud session failed: " + e; });
}

core::Error DeleteCloudProject(const std::string& project_id) {
  return SimpleRequest("DELETE", "/api/v1/projects/" + PathEscape(project_id), std::nullopt,
                       [](const std::string& e) { return "delete cloud project failed: " + e; });
}

// Builds its request by hand because the Accept type differs and the answer is the document
// itself, with no envelope around it. The body is returned as received, without being parsed.
core::Result<std::string> FetchSessionData(const std::string& project_id, const std::string& session_id) {
  std::string url =
      GetAPIBaseURL() + "/api/v1/projects/" + PathEscape(project_id) + "/sessions/" + PathEscape(session_id);
  // As in JSONRequest, the URL is checked before the token is fetched.
  if (auto e = internal::ValidateURL(url)) return e.Wrap("creating session-data request");
  internal::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = kAPITimeout;
  auto token = internal::RequestToken();
  if (!token) return internal::NotAuthenticated();
  req.headers = {{"Authorization", "Bearer " + *token},
                 {"Accept", "application/vnd.vellumark.session-data+json"},
                 {"User-Agent", GetUserAgent()}};
  auto resp = internal::Do(req);
  if (!resp.ok()) return resp.error().Wrap("fetch session data failed");
  if (resp->status == 401) return internal::NotAuthenticated();
  // Has its own text so that an absent document reads differently from other failures. The
  // remaining statuses become plain errors, not APIError, so callers cannot ask them for a code.
  if (resp->status == 404) return core::Error::New("session data not found in cloud");
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  return core::Error::Format("fetch session data returned status {}", resp->status);
}

core::Result<std::string> TriggerRun() {
  const std::string path = "/api/v1/lore/run";
  // An empty object is sent instead of no body, so the request also carries the JSON content type.
  auto resp = JSONRequest("POST", path, std::string("{}"));
  if (!resp.ok()) return resp.error();
  Envelope env;
  std::string run_id;
  if (auto e = DecodeEnvelope(path, *resp, env, [&](Decoder& d) { d.Str("runId", run_id); })) return e;
  if (!env.success) return core::Error::Format("starting run failed: {}", env.error);
  // Empty if the answer reported success but gave no runId.
  return run_id;
}

// For callers that need not tell an empty list from an absent one; the flag is dropped.
core::Result<std::vector<Run>> ListRuns() {
  bool listed = false;
  return ListRunsReporting(listed);
}

core::Result<std::vector<Run>> ListRunsReporting(bool& listed) {
  // Cleared first, so a return before the answer is decoded reports false and not what the
  // caller's variable held.
  listed = false;
  const std::string path = "/api/v1/lore/runs";
  auto resp = JSONRequest("GET", path, std::nullopt);
  if (!resp.ok()) return resp.error();
  Envelope env;
  std::vector<Run> out;
  auto e = DecodeEnvelope(path, *resp, env,
                          [&](Decoder& d) {
                            const Value* runs = d.Nested("runs", Type::Array);
                            // True only if runs was there as an array, even an empty one, which
                            // the returned vector alone cannot show. A bad row or a false success
                            // can still follow, so the flag means something only beside a good
                            // result.
                            listed = runs != nullptr;
                            DecodeList(d, "runs", out, "cloud.Run", DecodeRunInto);
                          });
  if (e) return e;
  if (!env.success) return core::Error::Format("listing runs failed: {}", env.error);
  return out;
}

namespace {
// Used for the request and again in the parse messages, so both name the same path.
constexpr const char* kLibraryPath = "/api/v1/lore/skills/library";
}  // namespace

namespace internal {
// Decodes into local variables and assigns the three outputs only after the whole body was read;
// on an error they keep their earlier values.
core::Error DecodeSkillLibrary(const std::string& body, bool& success, std::string& error,
                               std::vector<SkillRow>& rows) {
  Envelope env;
  std::vector<SkillRow> out;
  auto e = DecodeEnvelope(
      kLibraryPath, body, env,
      [&](Decoder& d) { DecodeListMoving(d, "skills", out, "cloud.SkillRow", DecodeSkillInto); }, true);
  if (e) return e;
  success = env.success;
  error = std::move(env.error);
  rows = std::move(out);
  return {};
}
}  // namespace internal

core::Result<std::vector<SkillRow>> ListSkillLibrary() {
  auto resp = JSONRequest("GET", kLibraryPath, std::nullopt);
  if (!resp.ok()) return resp.error();
  Envelope env;
  std::vector<SkillRow> out;
  // The fast decoder goes first. If it returns false, the full decoder reads the same body from
  // the start, so the body must still be whole by then. On success it assigns all three outputs,
  // which replaces anything the first attempt left in them.
  if (!internal::DecodeSkillLibraryFast(*resp, env.success, env.error, out)) {
    if (auto e = internal::DecodeSkillLibrary(*resp, env.success, env.error, out)) return e;
  }
  if (!env.success) return core::Error::Format("listing skills failed: {}", env.error);
  return out;
}

// Passes no note, so the body holds the action alone.
core::Error ApproveDossier(const std::string& dossier_id) { return PatchDossier(dossier_id, "approve", ""); }

core::Error DeclineDossier(const std::string& dossier_id, const std::string& note) {
  return PatchDossier(dossier_id, "decline", note);
}

core::Error SetInstallState(const std::string& skill_name, const std::string& state) {
  // An empty name would leave a path that ends in "skills/" and names no skill.
  if (skill_name.empty()) return core::Error::New("cannot set install state: missing skill name");
  return SimpleRequest("PATCH", "/api/v1/lore/skills/" + PathEscape(skill_name), Body({{"install_state", state}}),
                       [&](const std::string& e) {
                         return fmt::format("setting install state to {} failed: {}", encoding::Quote(state), e);
                       });
}

// Only these two exact strings count as finished. Any other status, an empty or unknown one
// included, counts as still in progress, so a caller that waits for the end needs its own limit.
bool RunTerminal(const std::string& status) { return status == "done" || status == "failed"; }
bool RunInProgress(const std::string& status) { return !RunTerminal(status); }

}  // namespace vellumark::cloud
