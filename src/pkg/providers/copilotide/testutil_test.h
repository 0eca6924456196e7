// The editors' workspace storage in tests: workspace directories with
// workspace.json, an empty state.vscdb (ItemTable) and chat session files,
// under <home>/.config/<DataDirName>/User/workspaceStorage.
#pragma once

#include <filesystem>
#include <string>

#include "pkg/encoding/json.h"
#include "pkg/providers/copilotide/store.h"
#include "pkg/vscode/workspace.h"
#include "testing/testenv.h"

namespace vellumark::providers::copilotide::testutil {

namespace fs = std::filesystem;

// Builds a fake storage tree for one variant. The constructor only computes the path; directories
// appear with Create or the first AddWorkspace. WriteSession and WriteState are static and take
// the workspace path that AddWorkspace or AddFolder returned.
class Storage {
 public:
  Storage(const fs::path& home, const Variant& v = VariantVSCode())
      : root_(home / ".config" / v.DataDirName / "User" / "workspaceStorage") {}
  const fs::path& root() const { return root_; }
  void Create() { fs::create_directories(root_); }

  // A workspace for a folder URI (or a raw workspace.json body).
  fs::path AddWorkspace(const std::string& id, const std::string& folder_uri, bool with_db = true) {
    fs::path dir = root_ / id;
    fs::create_directories(dir);
    std::string body = "{\"folder\":";
    // Quoting keeps the body valid JSON when the URI holds quotes or backslashes.
    encoding::AppendQuoted(body, folder_uri);
    body += "}";
    vellumark::testing::WriteFile(dir / "workspace.json", body);
    if (with_db) vscode::CreateEmptyStateDB((dir / "state.vscdb").string());
    return dir;
  }
  // Takes a plain folder path, converts it to a file URI and always adds the state database.
  fs::path AddFolder(const std::string& id, const std::string& folder) {
    return AddWorkspace(id, vscode::PathToFileURI(folder));
  }
  // The name includes its extension, such as abc.jsonl, since the loader picks the format by it.
  static fs::path WriteSession(const fs::path& ws, const std::string& name, const std::string& content) {
    fs::create_directories(ws / "chatSessions");
    vellumark::testing::WriteFile(ws / "chatSessions" / name, content);
    return ws / "chatSessions" / name;
  }
  static void WriteState(const fs::path& ws, const std::string& id, const std::string& content) {
    fs::create_directories(ws / "chatEditingSessions" / id);
    vellumark::testing::WriteFile(ws / "chatEditingSessions" / id / "state.json", content);
  }

 private:
  fs::path root_;
};

// A minimal session document with requests given as raw JSON.
inline std::string SessionJSON(const std::string& id, const std::string& requests, const std::string& extra = "") {
  // The requests go between the brackets as they are: a comma-separated list, or "" for an empty
  // array. A non-empty extra must bring its own leading comma, as in ,"key":1. The id is not
  // escaped.
  return "{\"version\":3,\"sessionId\":\"" + id + "\",\"creationDate\":1700000000000,\"lastMessageDate\":1700000005000" +
         extra + ",\"requests\":[" + requests + "]}";
}
inline std::string Request(const std::string& id, const std::string& text, const std::string& response,
                           const std::string& metadata = "{}") {
  // Only the text is quoted here. The response is the inside of an array and the metadata a whole
  // JSON value, both inserted raw. The fixed timestamp lies between SessionJSON's creation and
  // last-message values.
  std::string t;
  encoding::AppendQuoted(t, text);
  return "{\"requestId\":\"" + id + "\",\"timestamp\":1700000001000,\"message\":{\"text\":" + t +
         "},\"response\":[" + response + "],\"result\":{\"metadata\":" + metadata + "}}";
}

}  // namespace vellumark::providers::copilotide::testutil
