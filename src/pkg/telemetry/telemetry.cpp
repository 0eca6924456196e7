// Placeholder until the exporter lands: telemetry is a no-op.
#include "pkg/telemetry/telemetry.h"

namespace vellumark::telemetry {
core::Error Init(const core::Context&, const std::string&, const std::string&, bool) { return {}; }
core::Error Shutdown(std::chrono::nanoseconds) { return {}; }
}  // namespace vellumark::telemetry
