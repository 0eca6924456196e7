// Test helper: an analytics stand-in on 127.0.0.1 that the analytics client
// of the test process sends to, collecting the events it receives.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/analytics/analytics.h"
#include "pkg/encoding/json.h"

namespace vellumark::analytics::testsink {

class EventSink {
 public:
  EventSink() {
    svr_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto v = encoding::Parse(req.body);
      std::lock_guard lk(mu_);
      if (const encoding::Value* batch = v.ok() ? v->Find("batch") : nullptr) {
        for (const auto& e : batch->AsArray()) events_.push_back(e);
      }
      res.set_content("{}", "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ClientOptions o;
    o.key = "test-key";
    o.url = "http://127.0.0.1:" + std::to_string(port_);
    testing::InitWithClient("vellumark check", "0.0.0", o);
  }
  ~EventSink() {
    testing::Reset();
    svr_.stop();
    thread_.join();
  }
  // Sends what is queued and returns every event received.
  std::vector<encoding::Value> Flush() {
    Close();
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<encoding::Value> events_;
};

inline std::string Prop(const encoding::Value& ev, const char* key) {
  const encoding::Value* p = ev.Find("properties");
  const encoding::Value* v = p ? p->Find(key) : nullptr;
  if (!v) return "<absent>";
  return v->IsString() ? v->AsString() : encoding::Encode(*v);
}

}  // namespace vellumark::analytics::testsink
