// Agent events from saved sessions, and the entry points of the commands:
// the engine and the project file watcher started and stopped around a
// provenance-enabled command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/provenance/engine.h"
#include "pkg/spi/schema/schema.h"

namespace vellumark::provenance {

// The file-writing tool calls of a session: one event per path hint of a
// write, shell or generic tool message that has an output.
std::vector<AgentEvent> ExtractAgentEvents(const spi::schema::SessionData* data);
// SHA-256 of the parts, each prefixed with its length, as 64 hex digits.
std::string DeterministicID(std::initializer_list<std::string_view> parts);
// RFC 3339 with or without fraction; the zero time when it does not parse.
core::SysTime ParseTimestamp(std::string_view text);

std::vector<ProvenanceRecord> PushAgentEvents(Engine* engine, const std::vector<AgentEvent>& events);
std::vector<ProvenanceRecord> ProcessSessionEvents(const core::Context& ctx, Engine* engine,
                                                   const spi::schema::SessionData* data);

using StopFunc = std::function<void()>;

// Off: no engine and a stop that does nothing. On: the engine and a stop
// that closes it; "failed to start provenance engine: ..." when it cannot
// be started.
core::Error StartEngine(bool enabled, std::shared_ptr<Engine>* engine, StopFunc* stop,
                        EngineOptions opts = EngineOptions());
// The project file watcher below root feeding the engine (nothing without
// an engine); "failed to start provenance FS watcher: ..." when it cannot.
core::Error StartFSWatcher(const core::Context& ctx, const std::shared_ptr<Engine>& engine, const std::string& root,
                           StopFunc* stop);

}  // namespace vellumark::provenance
