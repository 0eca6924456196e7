// A stand-in for Cursor's cloud-agent web API, for tests and for trying the
// provider by hand. It keeps agents, runs, conversation and usage documents
// and run events in memory; serves the agent list in pages, one agent, runs,
// the conversation, usage, launch, unarchive and each run's event stream
// (honouring Last-Event-ID, following live runs as events are added). It can
// script answers per path (statuses, headers, bodies, silences), drop
// streams, and records every request with its headers and body.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::cursorstandin {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  Headers headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

// A scripted answer, used once by the next matching request.
struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;  // silence before answering
};

struct Event {
  std::string id;
  std::string event;
  std::string data;  // written as one data line per text line
};

class Server {
 public:
  // Requests must carry "Bearer <key>"; /v1/me answers with the label.
  explicit Server(std::string key = "crsr_test_key", std::string label = "ci key");
  ~Server();
  bool Start(int port = 0, const std::string& host = "127.0.0.1");
  void Stop();
  int port() const;
  std::string URL() const;

  void SetPageSize(int n);
  // Adds an agent (raw JSON with an "id") or replaces the one of that id.
  void PutAgent(const std::string& raw);
  void PutRun(const std::string& agent_id, const std::string& raw);
  void SetConversation(const std::string& agent_id, const std::string& body);
  void SetUsage(const std::string& agent_id, const std::string& body);
  // Appends to a run's event log, waking its open streams.
  void AddEvents(const std::string& run_id, const std::vector<Event>& events);
  // A stream of this run is closed after n events on its next connection.
  void DropStreamAfter(const std::string& run_id, int n);
  // Answers for METHOD path (without query), used in order, once each.
  void Script(const std::string& method, const std::string& path, std::vector<Answer> answers);
  // The status a launched agent's first run gets (default RUNNING).
  void SetLaunchRunStatus(const std::string& status);

  std::vector<Request> Requests();
  std::vector<Request> RequestsTo(const std::string& method, const std::string& path_prefix);
  void ClearRequests();
  // The raw JSON of an agent, "" when unknown.
  std::string Agent(const std::string& id);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumark::cursorstandin
