// Test stand-ins of the reindex tests: scripted providers in a registry of
// their own, sessions built from (role, text, timestamp) triples, and a
// writer of small Claude Code transcripts in the agent's own format.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/encoding/json.h"
#include "pkg/registry/registry.h"
#include "pkg/spi/provider.h"
#include "pkg/spi/scan.h"
#include "testing/testenv.h"

namespace vellumark::sessionindex::testutil {

// Supplies reindex tests with sessions by two routes. In memory, Ref makes the listing entry,
// MakeSession makes the content, and a fake provider joins the two by session ID. On disk,
// WriteClaudeSession turns plain texts into a transcript file that can be parsed like a real one.
// The fakes record what was asked of them, so a test can check which sessions were read and how.
// Fill in a provider's scripted fields before reads start, because they are read without a lock.
struct Turn {
  std::string role;  // "user" or "agent"
  std::string text;
  std::string ts;
};

// All turns go into one exchange, in the order given. The ID and creation time are set on both the
// outer session and its data, so the two agree.
inline spi::SessionPtr MakeSession(const std::string& id, const std::string& created, std::vector<Turn> turns) {
  auto data = std::make_shared<spi::schema::SessionData>();
  data->SessionID = id;
  data->CreatedAt = created;
  spi::schema::Exchange ex;
  // Makes the message list present even when there are no turns; the pushes below need it to
  // exist.
  ex.Messages.emplace();
  for (auto& t : turns) {
    spi::schema::Message m;
    m.Role = t.role;
    m.Timestamp = t.ts;
    m.Content.push_back({"text", t.text});
    ex.Messages->push_back(std::move(m));
  }
  data->Exchanges.emplace();
  data->Exchanges->push_back(std::move(ex));
  auto s = std::make_shared<spi::AgentChatSession>();
  s->SessionID = id;
  s->CreatedAt = created;
  s->Slug = "slug-" + id;
  s->SessionData = std::move(data);
  return s;
}

// A provider that lists scripted references and answers session reads from
// a map by session ID.
class FakeProvider : public spi::Provider {
 public:
  explicit FakeProvider(std::string name = "Fake") : name_(std::move(name)) {}

  std::vector<spi::GlobalSessionRef> refs;
  // When set, the listing returns this error and the references are dropped.
  core::Error list_error;
  bool throw_on_list = false;
  // An ID missing here makes the read fail, which is how a test scripts an unreadable session.
  // Repeated reads of one ID share the same session object.
  std::map<std::string, spi::SessionPtr> sessions;
  // Called before each session read, with the session ID (may block).
  std::function<void(const std::string&)> on_read;
  // Counts failed lookups too, and goes up before on_read runs, so a read blocked in the hook is
  // already counted.
  std::atomic<int> reads{0};
  // Guards read_calls only. Hold it when inspecting that list while reads may still be running.
  std::mutex mu;
  std::vector<std::string> read_calls;  // "project|id" or "path|cwd"

  spi::CheckResult Check(const std::string&) override { return {}; }
  bool DetectAgent(const std::string&, bool) override { return false; }
  core::Error ExecAgentAndWatch(const std::string&, const std::string&, const std::string&, bool,
                                spi::SessionCallback) override {
    return {};
  }
  core::Result<spi::SessionPtr> GetAgentChatSession(const std::string& project_path, const std::string& session_id,
                                                    bool) override {
    // Noted before the lookup, so a read that fails still leaves its entry.
    Note(project_path + "|" + session_id);
    return Lookup(session_id);
  }
  core::Result<std::vector<spi::AgentChatSession>> GetAgentChatSessions(const std::string&, bool,
                                                                         spi::ProgressCallback) override {
    return std::vector<spi::AgentChatSession>{};
  }
  core::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(const std::string&) override {
    return std::vector<spi::SessionMetadata>{};
  }
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessions() override {
    // The throw is tested first and wins over list_error when both are set.
    if (throw_on_list) throw std::runtime_error("enumeration blew up");
    if (list_error) return list_error;
    return refs;
  }
  std::string Name() const override { return name_; }
  core::Result<std::string> NativeSessionPath(const std::string&, const std::string&) override {
    return core::Error::New("no");
  }
  core::Result<spi::ReconstructedSession> ReconstructSession(const spi::schema::SessionData&,
                                                             const spi::ReconstructOptions&) override {
    return core::Error::New("no");
  }
  bool SupportsReconstruction() const override { return false; }
  core::Error WatchAgent(const core::Context&, const std::string&, bool, spi::SessionCallback) override { return {}; }

 protected:
  void Note(std::string call) {
    std::lock_guard<std::mutex> lk(mu);
    read_calls.push_back(std::move(call));
  }
  core::Result<spi::SessionPtr> Lookup(const std::string& id) {
    ++reads;
    // Runs without mu held, so a blocking hook does not stop other threads from noting their
    // calls, and the hook may take mu itself.
    if (on_read) on_read(id);
    auto it = sessions.find(id);
    if (it == sessions.end()) return core::Error::New("no such session " + id);
    return it->second;
  }

 private:
  std::string name_;
};

// Also reads sessions by native path, and reports scan progress.
class FakePathProvider : public FakeProvider, public spi::PathSessionReader, public spi::ProgressEnumerator {
 public:
  using FakeProvider::FakeProvider;
  int64_t report_count = -1;  // what the scan reports (-1: one per reference)
  std::atomic<bool> used_progress{false};

  core::Result<spi::SessionPtr> GetAgentChatSessionByPath(const std::string& native_path,
                                                          const std::string& project_path, bool) override {
    // The entry carries a literal prefix, as in "path:/p/abc.jsonl|/work", which tells reads by
    // path from reads by ID.
    Note("path:" + native_path + "|" + project_path);
    // The file name without its extension is the lookup key: "/p/abc.jsonl" finds the session
    // stored under "abc".
    std::string id = std::filesystem::path(native_path).stem().string();
    return Lookup(id);
  }
  core::Result<std::vector<spi::GlobalSessionRef>> ListAllAgentChatSessionsProgress(
      spi::ScanReporter* reporter) override {
    used_progress = true;
    // Progress is reported before the listing, so it is seen even when the listing then fails or
    // throws. With three references, -1 reports 3, while 0 reports 0.
    spi::ScanReporter::Add(reporter, report_count < 0 ? static_cast<int64_t>(refs.size()) : report_count);
    return ListAllAgentChatSessions();
  }
};

inline spi::GlobalSessionRef Ref(std::string id, std::string cwd = "", std::string path = "",
                                 std::optional<spi::SessionFingerprint> fp = std::nullopt) {
  spi::GlobalSessionRef r;
  r.SessionID = std::move(id);
  r.CreatedAt = "2025-01-01T00:00:00Z";
  r.Slug = "slug";
  // Built from r.SessionID because id has already been moved from.
  r.Name = "name of " + r.SessionID;
  r.NativePath = std::move(path);
  r.OriginCwd = std::move(cwd);
  r.Fingerprint = fp;
  return r;
}

// A registry holding exactly the given providers.
inline std::unique_ptr<registry::Registry> MakeRegistry(
    std::vector<std::pair<std::string, std::shared_ptr<spi::Provider>>> providers) {
  // The lambda keeps its own copy of the list, and the providers are shared pointers, so a test
  // can go on inspecting the same objects.
  return std::make_unique<registry::Registry>([providers](registry::Registry& r) {
    for (const auto& [id, p] : providers) r.Add(id, p);
  });
}

// One Claude Code transcript: alternating user and assistant records with
// the given texts, in the agent's JSONL format.
inline std::string ClaudeTranscript(const std::string& session_id, const std::string& cwd,
                                    const std::vector<std::string>& texts, int start_minute = 0) {
  std::string out;
  std::string parent;
  for (size_t i = 0; i < texts.size(); ++i) {
    bool user = i % 2 == 0;
    // The first 24 characters of the session ID plus a 12-digit hex counter starting at 1.
    // Sessions that share those characters get the same record IDs.
    std::string uuid = session_id.substr(0, 24) + fmt::format("{:012x}", i + 1);
    int minute = start_minute + static_cast<int>(i);
    // Minutes carry into hours and days: minute 1500 gives 2025-03-02T01:00. The month never
    // advances, so stay below minute 44640 (31 days).
    std::string ts = fmt::format("2025-03-{:02}T{:02}:{:02}:00.000Z", 1 + minute / 1440, (minute / 60) % 24, minute % 60);
    encoding::Value rec = encoding::Value::NewObject();
    // Each record points to the one before it; the first has no parent.
    rec.Set("parentUuid", parent.empty() ? encoding::Value() : encoding::Value(parent));
    rec.Set("isSidechain", false);
    rec.Set("userType", "external");
    rec.Set("cwd", cwd);
    rec.Set("sessionId", session_id);
    rec.Set("version", "2.0.0");
    rec.Set("type", user ? "user" : "assistant");
    encoding::Value msg = encoding::Value::NewObject();
    msg.Set("role", user ? "user" : "assistant");
    // User content is a plain string, while assistant content is an array of typed items.
    if (user) {
      msg.Set("content", texts[i]);
    } else {
      msg.Set("model", "claude-test");
      msg.Set("id", "msg_" + uuid);
      msg.Set("type", "message");
      encoding::Value item = encoding::Value::NewObject();
      item.Set("type", "text");
      item.Set("text", texts[i]);
      encoding::Value content = encoding::Value::NewArray();
      content.Push(std::move(item));
      msg.Set("content", std::move(content));
    }
    rec.Set("message", std::move(msg));
    rec.Set("uuid", uuid);
    rec.Set("timestamp", ts);
    out += encoding::Encode(rec);
    out += "\n";
    parent = uuid;
  }
  return out;
}

// Claude Code's project folder name of a working directory.
inline std::string ClaudeFolder(const std::string& cwd) {
  std::string s = cwd;
  for (auto& c : s) {
    // Works byte by byte, so "/home/a_b" becomes "-home-a-b" and a two-byte UTF-8 character
    // becomes two dashes. Different directories can share a folder: "/a/b" and "/a-b" both give
    // "-a-b".
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) c = '-';
  }
  return s;
}

// Writes the transcript at <config>/projects/<folder of cwd>/<id>.jsonl.
inline std::filesystem::path WriteClaudeSession(const std::filesystem::path& config_dir, const std::string& session_id,
                                                const std::string& cwd, const std::vector<std::string>& texts) {
  auto p = config_dir / "projects" / ClaudeFolder(cwd) / (session_id + ".jsonl");
  // The folder must exist before the file is written; one left by an earlier session of the same
  // directory is fine.
  std::filesystem::create_directories(p.parent_path());
  testing::WriteFile(p, ClaudeTranscript(session_id, cwd, texts));
  return p;
}

// A UUID-shaped session ID from a number.
// The index file in a test's home.
inline std::string DbPath(const testing::TestEnv& env) {
  // Only builds the path; neither the folder nor the file is created.
  return (env.home() / ".vellumark" / "sessions.db").string();
}

// 26 gives "0000001a-0000-4000-8000-00000000001a". The number also appears in the first 24
// characters, which keeps transcript record IDs distinct between sessions. Pass no negative
// number, since its minus sign would break the shape.
inline std::string UUIDFor(int n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n); }

}  // namespace vellumark::sessionindex::testutil
