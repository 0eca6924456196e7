// Test helper: an analytics stand-in on 127.0.0.1 that the analytics client
// of the test process sends to, collecting the events it receives.
#pragma once

#include <string>
#include <vector>

#include "pkg/analytics/analytics.h"
#include "pkg/encoding/json.h"
#include "testing/httpstandin.h"

namespace vellumark::analytics::testsink {

class EventSink {
 public:
  EventSink() {
    ClientOptions o;
    o.key = "test-key";
    o.url = svr_.URL();
    testing::InitWithClient("vellumark check", "0.0.0", o);
  }
  ~EventSink() { testing::Reset(); }
  // Sends what is queued and returns every event received.
  std::vector<encoding::Value> Flush() {
    Close();
    std::vector<encoding::Value> events;
    for (const auto& req : svr_.Requests()) {
      auto v = encoding::Parse(req.body);
      if (const encoding::Value* batch = v.ok() ? v->Find("batch") : nullptr) {
        for (const auto& e : batch->AsArray()) events.push_back(e);
      }
    }
    return events;
  }

 private:
  vellumark::testing::HTTPStandin svr_{"POST", R"(/.*)", [](const vellumark::testing::HTTPRequest&) {
                                         return vellumark::testing::HTTPAnswer{200, "{}", "application/json", {}};
                                       }};
};

inline std::string Prop(const encoding::Value& ev, const char* key) {
  const encoding::Value* p = ev.Find("properties");
  const encoding::Value* v = p ? p->Find(key) : nullptr;
  if (!v) return "<absent>";
  return v->IsString() ? v->AsString() : encoding::Encode(*v);
}

}  // namespace vellumark::analytics::testsink
