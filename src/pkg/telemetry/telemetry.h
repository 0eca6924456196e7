// OpenTelemetry traces and metrics of session processing, exported over OTLP/gRPC.
#pragma once

#include <chrono>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace vellumark::telemetry {

// Runs once per process; with enabled set, starts trace and metric export.
core::Error Init(const core::Context& ctx, const std::string& service_name, const std::string& endpoint,
                 bool enabled);
// Flushes and ends export, bounded by `limit`.
core::Error Shutdown(std::chrono::nanoseconds limit);

}  // namespace vellumark::telemetry
