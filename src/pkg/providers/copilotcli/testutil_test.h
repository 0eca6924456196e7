// Builders of Copilot CLI event-log lines and stores for the package's tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/encoding/json.h"
#include "testing/sessions.h"
#include "testing/testenv.h"

namespace vellumark::providers::copilotcli::testutil {

namespace fs = std::filesystem;

// One record envelope as a JSON line with its newline; data is raw JSON.
inline std::string Event(std::string_view type, std::string_view id, std::string_view ts, std::string_view data) {
  std::string s = "{\"type\":";
  encoding::AppendQuoted(s, type);
  s += ",\"data\":" + std::string(data.empty() ? "{}" : data) + ",\"id\":";
  encoding::AppendQuoted(s, id);
  s += ",\"timestamp\":";
  encoding::AppendQuoted(s, ts);
  return s + ",\"parentId\":null}\n";
}

inline std::string Quoted(std::string_view text) {
  std::string s;
  encoding::AppendQuoted(s, text, false);
  return s;
}

inline std::string Start(std::string_view session, std::string_view cwd, std::string_view version = "1.0.34",
                         std::string_view start_time = "2026-04-23T17:08:08.893Z") {
  std::string data = "{\"sessionId\":" + Quoted(session) + ",\"copilotVersion\":" + Quoted(version);
  if (!start_time.empty()) data += ",\"startTime\":" + Quoted(start_time);
  data += ",\"context\":{\"cwd\":" + Quoted(cwd) + "}}";
  return Event("session.start", "start-1", "2026-04-23T17:08:08.908Z", data);
}

inline std::string Prompt(std::string_view id, std::string_view ts, std::string_view text,
                          std::string_view source = "") {
  std::string data = "{\"content\":" + Quoted(text) + ",\"transformedContent\":" + Quoted(text);
  if (!source.empty()) data += ",\"source\":" + Quoted(source);
  return Event("user.message", id, ts, data + "}");
}

// The store root of the test environment (COPILOT_HOME/session-state).
inline fs::path StoreRoot(testing::TestEnv& env) { return env.home() / ".copilot" / "session-state"; }

// Writes a session's events.jsonl and returns its path.
inline fs::path PutSession(testing::TestEnv& env, std::string_view id, const std::string& content) {
  fs::path p = StoreRoot(env) / std::string(id) / "events.jsonl";
  testing::WriteFile(p, content);
  return p;
}

using LogCapture = vellumark::testing::RecordedLog;

}  // namespace vellumark::providers::copilotcli::testutil
