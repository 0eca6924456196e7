// A small Claude Code session placed in a test's store, for the commands
// that read one (resume into another agent, sync beside a broken store).
#pragma once

#include <filesystem>
#include <string>

#include "pkg/providers/claudecode/store.h"
#include "testing/testenv.h"

namespace vellumark::testing {

// Two records under <home>/.claude/projects for `project`: the prompt, then
// the reply "Tests written.".
inline void WriteClaudeSession(const std::filesystem::path& home, const std::string& project, const std::string& id,
                               const std::string& prompt = "write <the> tests & docs") {
  const std::filesystem::path folder =
      home / ".claude/projects" / providers::claudecode::EncodeProjectDirName(project);
  const std::string head = "{\"parentUuid\":";
  const std::string tail = ",\"sessionId\":\"" + id + "\",\"cwd\":\"" + project +
                           "\",\"version\":\"2.1.0\",\"isSidechain\":false,\"userType\":\"external\"}\n";
  WriteFile(folder / (id + ".jsonl"),
            head + "null,\"type\":\"user\",\"uuid\":\"11111111-0000-4000-8000-000000000001\",\"timestamp\":"
                   "\"2026-01-01T00:00:00.000Z\",\"message\":{\"role\":\"user\",\"content\":\"" + prompt + "\"}" +
                tail + head +
                "\"11111111-0000-4000-8000-000000000001\",\"type\":\"assistant\",\"uuid\":\"11111111-0000-4000-8000-"
                "000000000002\",\"timestamp\":\"2026-01-01T00:00:01.000Z\",\"message\":{\"role\":\"assistant\","
                "\"model\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"Tests written.\"}]}" + tail);
}

}  // namespace vellumark::testing
