#include "pkg/analytics/analytics.h"

namespace vellumark::analytics {

std::string MaskedCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}
std::string MaskedCommandLine(int argc, const char* const* argv) {
  return MaskedCommandLine(std::vector<std::string>(argv, argv + argc));
}
core::Error Init(const std::string&, const std::string&) { return {}; }
void SetAgentProviders(std::vector<std::string>) {}
void TrackEvent(std::string_view, const Properties&) {}
bool IsEnabled() { return false; }
void Close() {}
void TrackCheckSuccess(std::string_view, const CheckAttempt&) {}
void TrackCheckFailure(std::string_view, std::string_view, std::string_view, const CheckAttempt&) {}
std::string DistinctID() { return {}; }
std::string DetectOSVersion(const std::string&) { return "unknown"; }
std::string DetectOSName() { return "Linux"; }

struct Client::Impl {};
Client::Client(ClientOptions) : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;
bool Client::Enqueue(Event) { return false; }
void Client::Close() {}
std::string Client::EncodeBatch(const std::string&, const std::vector<Event>&, bool) { return {}; }

namespace testing {
void InitWithClient(const std::string&, const std::string&, ClientOptions) {}
void Reset() {}
encoding::Value BuildProperties(const Properties&) { return encoding::Value::NewObject(); }
}  // namespace testing

}  // namespace vellumark::analytics
