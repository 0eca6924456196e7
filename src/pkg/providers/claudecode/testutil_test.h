// Builders of Claude Code transcript lines for the package's tests.
#pragma once

#include <string>
#include <string_view>

#include "pkg/encoding/json.h"

namespace vellumark::providers::claudecode::testutil {

// Two session IDs of the tests.
inline const std::string S1 = "11111111-1111-4111-8111-111111111111";
inline const std::string S2 = "22222222-2222-4222-8222-222222222222";

// One transcript record as a JSON line (with its newline). `parent` "" means
// a null parent; `extra` is appended inside the object (",\"k\":v...").
inline std::string Line(std::string_view type, std::string_view uuid, std::string_view parent, std::string_view ts,
                        std::string_view session, std::string_view message_json = "", std::string_view extra = "") {
  std::string s = "{\"type\":";
  encoding::AppendQuoted(s, type);
  s += ",\"uuid\":";
  encoding::AppendQuoted(s, uuid);
  s += ",\"parentUuid\":";
  if (parent.empty()) {
    s += "null";
  } else {
    encoding::AppendQuoted(s, parent);
  }
  s += ",\"timestamp\":";
  encoding::AppendQuoted(s, ts);
  s += ",\"sessionId\":";
  encoding::AppendQuoted(s, session);
  if (!message_json.empty()) s += ",\"message\":" + std::string(message_json);
  s += extra;
  s += "}\n";
  return s;
}

// A user message with plain-text content.
inline std::string UserMsg(std::string_view text) {
  std::string s = "{\"role\":\"user\",\"content\":";
  encoding::AppendQuoted(s, text);
  return s + "}";
}
// An assistant message with one content item (raw JSON).
inline std::string AgentMsg(std::string_view item_json, std::string_view extra = "") {
  return "{\"role\":\"assistant\",\"model\":\"claude-test\",\"content\":[" + std::string(item_json) + "]" +
         std::string(extra) + "}";
}
inline std::string TextItem(std::string_view text) {
  std::string s = "{\"type\":\"text\",\"text\":";
  encoding::AppendQuoted(s, text);
  return s + "}";
}
inline std::string ToolResultMsg(std::string_view tool_use_id, std::string_view content, bool is_error = false) {
  std::string s = "{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":";
  encoding::AppendQuoted(s, tool_use_id);
  s += ",\"content\":";
  encoding::AppendQuoted(s, content);
  s += is_error ? ",\"is_error\":true}]}" : "}]}";
  return s;
}

}  // namespace vellumark::providers::claudecode::testutil
