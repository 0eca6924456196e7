// Builders of Codex rollout records for the package's tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/json.h"
#include "pkg/providers/codexcli/transcript.h"
#include "testing/testenv.h"

namespace vellumark::providers::codexcli::testutil {

// One record line (no newline): {"timestamp":ts,"type":type,"payload":payload}.
inline std::string Line(std::string_view type, std::string_view payload_json, std::string_view ts = "2026-01-02T03:04:05.000Z") {
  std::string s = "{\"timestamp\":";
  encoding::AppendQuoted(s, ts);
  s += ",\"type\":";
  encoding::AppendQuoted(s, type);
  // The payload is inserted as it stands, so it must already be valid JSON; an empty one leaves
  // the member out altogether.
  if (!payload_json.empty()) s += ",\"payload\":" + std::string(payload_json);
  s += "}";
  return s;
}

inline std::string Quoted(std::string_view text) {
  std::string s;
  encoding::AppendQuoted(s, text);
  return s;
}

inline std::string Meta(std::string_view id, std::string_view cwd, std::string_view ts = "2026-01-02T03:04:05.000Z") {
  // The same ts goes into the record and its payload. The default times of Meta, User and Agent
  // are one second apart, so a session built in that order is chronological.
  return Line("session_meta", "{\"id\":" + Quoted(id) + ",\"timestamp\":" + Quoted(ts) + ",\"cwd\":" + Quoted(cwd) + "}",
              ts);
}
inline std::string User(std::string_view text, std::string_view ts = "2026-01-02T03:04:06.000Z") {
  return Line("event_msg", "{\"type\":\"user_message\",\"message\":" + Quoted(text) + "}", ts);
}
inline std::string Agent(std::string_view text, std::string_view ts = "2026-01-02T03:04:07.000Z") {
  return Line("event_msg", "{\"type\":\"agent_message\",\"message\":" + Quoted(text) + "}", ts);
}

inline Records Parse(const std::vector<std::string>& lines) {
  Records out;
  // Unlike ReadCodexJSONL this skips nothing, so each line has to be valid JSON.
  for (const auto& l : lines) out.push_back(encoding::Parse(l).value());
  return out;
}

inline std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  // The last line gets a newline too: "a" and "b" give "a\nb\n", and no lines give an empty
  // string.
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Writes a rollout at sessions/<day>/<name> below the test's CODEX_HOME.
inline std::filesystem::path WriteRollout(const testing::TestEnv& env, const std::string& day, const std::string& name,
                                          const std::string& content) {
  // For FindCodexSessions to reach the file, day needs three levels, as in "2026/01/02", and name
  // must end in ".jsonl".
  std::filesystem::path p = env.home() / ".codex/sessions" / day / name;
  std::filesystem::create_directories(p.parent_path());
  testing::WriteFile(p, content);
  return p;
}

}  // namespace vellumark::providers::codexcli::testutil
