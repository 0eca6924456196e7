/*
 * Serves an in-memory agent API over HTTP on its own thread, answering from data that the caller
 * seeds and from agents that clients launch. A request is recorded first, then answered by a
 * queued script if one matches, then checked for the key, and after that reaches its route; POST
 * routes run the script and key steps themselves because their body arrives later. The caller's
 * methods and the HTTP handlers share one set of maps under a single mutex. Event streams sleep on
 * a condition variable that new events and shutdown signal. Data may be seeded before or after the
 * start.
 */
#include "tools/cursorstandin/standin.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellumark::cursorstandin {

using json = nlohmann::ordered_json;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// UTC with milliseconds: 1500 ms after the epoch gives 1970-01-01T00:00:01.500Z. gmtime_r fills a
// local struct, so handlers on different threads don't share a buffer.
std::string Now() {
  auto t = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = ms / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Formats one server-sent event. Each line of the data needs its own "data: " prefix, so "a\nb"
// becomes "data: a", "data: b" and then the blank line that ends the event. Empty fields are left
// out.
std::string EventBlock(const Event& e) {
  std::string out;
  if (!e.id.empty()) out += "id: " + e.id + "\n";
  if (!e.event.empty()) out += "event: " + e.event + "\n";
  size_t start = 0;
  while (!e.data.empty()) {
    size_t nl = e.data.find('\n', start);
    out += "data: " + e.data.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    // The last piece has no newline after it. Data that ends in a newline therefore yields one
    // more, empty data line before the loop stops here.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out + "\n";
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Handlers run on the HTTP library's worker threads while the Server methods run on the caller's,
// so the data members declared after mu are accessed with it held. mu is not recursive: a method
// that holds it must not call another that locks it.
struct Server::Impl {
  std::string key, label;
  httplib::Server http;
  std::thread th;
  int port = 0;
  // Atomic because scripted delays read it without holding mu.
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  int page_size = 100;
  // Agent ids in listing order, kept apart because the map sorts by id. An id must be in both,
  // since the listing looks up each one.
  std::vector<std::string> agent_order;
  std::map<std::string, std::string> agents;
  std::map<std::string, std::vector<std::string>> runs;  // agent -> raw runs
  std::map<std::string, std::string> conversations, usages;
  // Run id to its event log. The presence of an entry, even an empty one, is what makes a run
  // streamable; without it the stream route answers 404.
  std::map<std::string, std::vector<Event>> events;
  // Run id to the number of events after which its next stream is cut; used up by the first
  // connection that finds it.
  std::map<std::string, int> drop_after;
  // Keyed by method, a space and the exact path without the query, such as "GET /v1/me".
  std::map<std::string, std::deque<Answer>> scripts;
  std::vector<Request> requests;
  // Links a request still being handled to its index in requests, so that a POST's body can be
  // filled in later.
  std::map<const httplib::Request*, size_t> open_requests;
  std::string launch_status = "RUNNING";
  int launched = 0;

  void Record(const httplib::Request& req) {
    Request r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) {
      // The HTTP library adds these entries itself; the client never sent them, so they stay out
      // of the record.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    std::lock_guard<std::mutex> lk(mu);
    // The size before the push is the index the new record will have: with two recorded, the third
    // gets index 2.
    open_requests[&req] = requests.size();
    requests.push_back(std::move(r));
  }

  // A POST's body is read after routing starts: it joins its record here,
  // then the request is answered from a script or checked for the key.
  bool PostPrelude(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (auto it = open_requests.find(&req); it != open_requests.end()) {
        requests[it->second].body = req.body;
        open_requests.erase(it);
      }
    }
    // True tells the route that the response is already set and it must return. The script goes
    // first, so a scripted answer needs no valid key.
    if (Scripted(req, res)) return true;
    return !Authorized(req, res);
  }

  static void Reply(httplib::Response& res, int status, const std::string& body,
                    const std::string& type = "application/json") {
    res.status = status;
    res.set_content(body, type);
  }
  static void Error(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
    Reply(res, status, json{{"error", {{"code", code}, {"message", msg}}}}.dump());
  }

  // A scripted answer for this request, if any (answered here).
  bool Scripted(const httplib::Request& req, httplib::Response& res) {
    // The answer is copied out and removed under the lock, then the delay runs without it, so a
    // slow script doesn't hold up other requests.
    Answer a;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = scripts.find(req.method + " " + req.path);
      if (it == scripts.end() || it->second.empty()) return false;
      a = it->second.front();
      it->second.pop_front();
    }
    // Sleeps in 10 ms steps so that shutdown can cut a long delay short. The delay rounds up: 25
    // ms takes three steps, at least 30 ms.
    for (int waited = 0; waited < a.delay_ms && !stopping; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    Reply(res, a.status, a.body, a.content_type);
    return true;
  }

  bool Authorized(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer " + key) return true;
    Error(res, 401, "unauthorized", "Invalid API key");
    return false;
  }

  void Routes() {
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // The body is not read yet at this point, so scripts and the key check wait for PostPrelude
      // in the route.
      if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
      if (Scripted(req, res)) return httplib::Server::HandlerResponse::Handled;
      if (!Authorized(req, res)) return httplib::Server::HandlerResponse::Handled;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Get("/v1/me", [this](const httplib::Request&, httplib::Response& res) {
      Reply(res, 200, json{{"apiKeyName", label}}.dump());
    });
    http.Get("/v1/agents", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu);
      // The cursor is simply the index of the first item to return. With 250 agents and a page
      // size of 100, the pages start at 0, 100 and 200, and the last one carries an empty
      // nextCursor.
      size_t start = req.has_param("cursor") ? std::stoul(req.get_param_value("cursor")) : 0;
      std::string items;
      size_t i = start;
      for (; i < agent_order.size() && i < start + page_size; ++i) {
        if (!items.empty()) items += ",";
        // Agents are stored as JSON text and joined as they are, so the client receives exactly
        // the bytes that were seeded.
        items += agents[agent_order[i]];
      }
      std::string next = i < agent_order.size() ? std::to_string(i) : "";
      Reply(res, 200, "{\"items\":[" + items + "],\"nextCursor\":" + json(next).dump() + "}");
    });
    http.Get(R"(/v1/agents/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu);
      auto it = agents.find(req.matches[1]);
      if (it == agents.end()) return Error(res, 404, "not_found", "Agent not found");
      Reply(res, 200, it->second);
    });
    http.Get(R"(/v1/agents/([^/]+)/runs)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu);
      // Indexing creates an empty list for an unknown agent, so the answer is an empty page rather
      // than a 404.
      auto& list = runs[req.matches[1]];
      size_t start = req.has_param("cursor") ? std::stoul(req.get_param_value("cursor")) : 0;
      std::string items;
      size_t i = start;
      for (; i < list.size() && i < start + page_size; ++i) {
        if (!items.empty()) items += ",";
        items += list[i];
      }
      std::string next = i < list.size() ? std::to_string(i) : "";
      Reply(res, 200, "{\"items\":[" + items + "],\"nextCursor\":" + json(next).dump() + "}");
    });
    http.Get(R"(/v0/agents/([^/]+)/conversation)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu);
      auto it = conversations.find(req.matches[1]);
      if (it == conversations.end()) return Error(res, 404, "not_found", "Conversation not found");
      Reply(res, 200, it->second);
    });
    http.Get(R"(/v1/agents/([^/]+)/usage)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu);
      auto it = usages.find(req.matches[1]);
      if (it == usages.end()) return Error(res, 404, "not_found", "Usage not found");
      Reply(res, 200, it->second);
    });
    http.Post("/v1/agents", [this](const httplib::Request& req, httplib::Response& res) {
      if (PostPrelude(req, res)) return;
      // With exceptions turned off, a bad body gives a discarded value, which becomes a 400.
      json body = json::parse(req.body, nullptr, false);
      if (body.is_discarded()) return Error(res, 400, "bad_request", "Body is not JSON");
      std::lock_guard<std::mutex> lk(mu);
      ++launched;
      // The counter makes both ids unique and predictable: the first launch gives
      // bc-c10d0001-0000-4000-8000-000000000001 and run-a0000001-0000-4000-8000-000000000001.
      std::string id = fmt::format("bc-{:08x}-0000-4000-8000-{:012x}", 0xc10d0000 + launched, launched);
      std::string run_id = fmt::format("run-{:08x}-0000-4000-8000-{:012x}", 0xa0000000 + launched, launched);
      std::string now = Now();
      json repos = json::array();
      for (const auto& r : body.value("repos", json::array())) repos.push_back({{"url", r.value("url", "")}});
      json agent = {{"id", id},          {"name", body.value("name", "")}, {"status", "RUNNING"},
                    {"repos", repos},    {"url", "https://cursor.com/agents/" + id},
                    {"createdAt", now},  {"updatedAt", now},               {"latestRunId", run_id}};
      // The run's status is configurable through SetLaunchRunStatus, while the agent itself starts
      // as RUNNING. No event log is created here, so the run's stream answers 404 until AddEvents
      // names its id.
      json run = {{"id", run_id}, {"agentId", id}, {"status", launch_status}, {"createdAt", now}, {"updatedAt", now}};
      agents[id] = agent.dump();
      // Launched agents go to the front of the listing, whereas PutAgent appends.
      agent_order.insert(agent_order.begin(), id);
      runs[id].push_back(run.dump());
      Reply(res, 201, json{{"agent", agent}}.dump());
    });
    http.Post(R"(/v1/agents/([^/]+)/unarchive)", [this](const httplib::Request& req, httplib::Response& res) {
      if (PostPrelude(req, res)) return;
      std::lock_guard<std::mutex> lk(mu);
      auto it = agents.find(req.matches[1]);
      if (it == agents.end()) return Error(res, 404, "not_found", "Agent not found");
      json a = json::parse(it->second);
      a["status"] = "FINISHED";
      it->second = a.dump();
      Reply(res, 200, "{}");
    });
    http.Get(R"(/v1/agents/([^/]+)/runs/([^/]+)/stream)", [this](const httplib::Request& req,
                                                                 httplib::Response& res) {
      std::string run_id = req.matches[2];
      std::string last = req.get_header_value("Last-Event-ID");
      size_t start = 0;
      int drop = -1;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (!events.count(run_id)) return Error(res, 404, "not_found", "Run not found");
        auto& list = events[run_id];
        if (!last.empty()) {
          for (size_t i = 0; i < list.size(); ++i) {
            // Resumes after the event the client saw last: with ids 1, 2, 3 and a last id of 2,
            // start becomes 2 and event 3 is sent next. An unknown id leaves start at 0 and
            // replays the whole log.
            if (list[i].id == last) start = i + 1;
          }
        }
        if (auto it = drop_after.find(run_id); it != drop_after.end()) {
          drop = it->second;
          // Erased on use, so a client that reconnects gets an uninterrupted stream.
          drop_after.erase(it);
        }
      }
      // The position and count live on the heap because the provider may be copied and called
      // again, and must carry on where it stopped.
      auto next = std::make_shared<size_t>(start);
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider(
          "text/event-stream", [this, run_id, next, sent, drop](size_t, httplib::DataSink& sink) {
            std::unique_lock<std::mutex> lk(mu);
            for (;;) {
              auto& list = events[run_id];
              while (*next < list.size()) {
                // Returning false breaks the connection without a proper end of stream. With a
                // limit of 2, two events go out and the break comes when a third is ready; with 0,
                // it comes before the first.
                if (drop >= 0 && *sent >= drop) return false;
                // The text and the done flag are taken before unlocking, because AddEvents may
                // reallocate the vector during the write.
                std::string block = EventBlock(list[*next]);
                bool done = list[*next].event == "done";
                ++*next;
                ++*sent;
                // Writing can block on a slow client, so mu is released for it; otherwise all
                // other handlers would wait too.
                lk.unlock();
                if (!sink.write(block.data(), block.size())) return false;
                if (done) {
                  sink.done();
                  return true;
                }
                lk.lock();
              }
              if (stopping || !sink.is_writable()) return false;
              // AddEvents wakes this at once. The 50 ms limit is there to notice a client that has
              // gone away, which signals nothing, or a stop whose wake-up came just before the
              // wait.
              cv.wait_for(lk, std::chrono::milliseconds(50));
            }
          });
    });
  }
};

Server::Server(std::string key, std::string label) : impl_(std::make_unique<Impl>()) {
  impl_->key = std::move(key);
  impl_->label = std::move(label);
  impl_->Routes();
}

Server::~Server() { Stop(); }

bool Server::Start(int port, const std::string& host) {
  impl_->http.set_keep_alive_max_count(1000);
  if (port == 0) {
    impl_->port = impl_->http.bind_to_any_port(host);
  } else if (impl_->http.bind_to_port(host, port)) {
    impl_->port = port;
  } else {
    return false;
  }
  // Binding to any port reports failure as a negative number instead of false.
  if (impl_->port <= 0) return false;
  // Binding happens before the thread starts, so the port is known and failure can be returned to
  // the caller. The loop below then waits until the server accepts requests.
  impl_->th = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Server::Stop() {
  // After the join the thread is no longer joinable, so a second call, such as the destructor's,
  // does nothing. The same holds if Start never succeeded.
  if (!impl_ || !impl_->th.joinable()) return;
  // Set before the server is stopped, so that open streams and scripted delays end; the join would
  // otherwise wait on them.
  impl_->stopping = true;
  impl_->cv.notify_all();
  impl_->http.stop();
  impl_->th.join();
}

int Server::port() const { return impl_->port; }
std::string Server::URL() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void Server::SetPageSize(int n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->page_size = n;
}

void Server::PutAgent(const std::string& raw) {
  std::string id = json::parse(raw).value("id", "");
  std::lock_guard<std::mutex> lk(impl_->mu);
  // A known id keeps its place in the listing and just gets new content.
  if (!impl_->agents.count(id)) impl_->agent_order.push_back(id);
  impl_->agents[id] = raw;
}

void Server::PutRun(const std::string& agent_id, const std::string& raw) {
  std::string id = json::parse(raw).value("id", "");
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto& list = impl_->runs[agent_id];
  for (auto& r : list) {
    // A run with the same id is replaced in place, and its event log stays as it was.
    if (json::parse(r).value("id", "") == id) {
      r = raw;
      return;
    }
  }
  list.push_back(raw);
  // Indexing creates an empty log, so a stream opened before any events waits for them instead of
  // getting a 404.
  impl_->events[id];
}

void Server::SetConversation(const std::string& agent_id, const std::string& body) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->conversations[agent_id] = body;
}

void Server::SetUsage(const std::string& agent_id, const std::string& body) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->usages[agent_id] = body;
}

void Server::AddEvents(const std::string& run_id, const std::vector<Event>& events) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto& list = impl_->events[run_id];
  list.insert(list.end(), events.begin(), events.end());
  impl_->cv.notify_all();
}

void Server::DropStreamAfter(const std::string& run_id, int n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->drop_after[run_id] = n;
}

void Server::Script(const std::string& method, const std::string& path, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto& q = impl_->scripts[method + " " + path];
  // Adds to answers still queued. Each serves one request; once they run out, the normal route
  // answers again.
  for (auto& a : answers) q.push_back(std::move(a));
}

void Server::SetLaunchRunStatus(const std::string& status) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->launch_status = status;
}

std::vector<Request> Server::Requests() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}

std::vector<Request> Server::RequestsTo(const std::string& method, const std::string& path_prefix) {
  std::vector<Request> out;
  // Requests() takes the lock and returns a copy, so this must not hold mu itself. The match is by
  // prefix: "/v1/agents" also finds "/v1/agents/x/runs".
  for (auto& r : Requests()) {
    if (r.method == method && r.path.compare(0, path_prefix.size(), path_prefix) == 0) out.push_back(r);
  }
  return out;
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->requests.clear();
}

std::string Server::Agent(const std::string& id) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->agents.find(id);
  return it == impl_->agents.end() ? "" : it->second;
}

}  // namespace vellumark::cursorstandin
