/*
 * Turns a session into the bytes of a new store.db and says where that file belongs; it writes
 * nothing to disk itself. Each turn becomes a JSON blob keyed by its SHA-256, a root blob names
 * the turns in order, and a meta record names the root. An ID depends on the finished content, so
 * blobs are made from the leaves up and the root comes last. BuildStoreDB then packs the map into
 * a SQLite image.
 */
#include "pkg/providers/cursorcli/reconstruct.h"

#include <openssl/sha.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "pkg/encoding/json.h"
#include "pkg/providers/cursorcli/provider.h"
#include "pkg/providers/cursorcli/store.h"
#include "pkg/kit/launch.h"
#include "pkg/kit/oserror.h"
#include "pkg/kit/paths.h"
#include "pkg/kit/turns.h"
#include "pkg/kit/uuid.h"

namespace vellumark::providers::cursorcli {

using encoding::Value;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The loop variable must be unsigned: a byte such as 0xff held in a signed char would give a
// negative index.
std::string HexBytes(std::string_view b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Writes seven bits per byte, lowest group first, with the high bit meaning that more follow. 300
// becomes 0xac 0x02; zero still takes one byte.
void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// These bytes are hashed into blob IDs, so a change of encoding options changes the IDs too.
std::string MarshalCompact(const Value& v) {
  encoding::EncodeOptions o;
  o.escape_html = false;
  return encoding::Encode(v, o);
}

// The null case matters after a failed open, where SQLite may have had no memory for a handle.
core::Error SqlErr(sqlite3* db) { return core::Error::New(db ? sqlite3_errmsg(db) : "out of memory"); }

}  // namespace

std::string BlobID(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return HexBytes(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// The tag is field * 8 + 2, the length-delimited wire type, written as one byte. Field must
// therefore stay at 15 or below: 15 gives 122, while 16 would need a second byte.
std::string PbField(int field, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(field * 8 + 2));
  Varint(out, payload.size());
  out.append(payload);
  return out;
}

// Expects the 64 hex digits of BlobID and packs them into 32 bytes, so a reference is 34 bytes
// long with tag and length.
std::string PbRef(int field, const std::string& hex_id) {
  std::string raw;
  raw.reserve(hex_id.size() / 2);
  for (size_t i = 0; i + 1 < hex_id.size(); i += 2) {
    raw.push_back(static_cast<char>(std::stoi(hex_id.substr(i, 2), nullptr, 16)));
  }
  return PbField(field, raw);
}

core::Result<std::string> BuildStoreDB(const std::map<std::string, std::string>& blobs, const std::string& meta_hex) {
  // Built in memory and taken as the file's bytes: a run killed meanwhile
  // leaves no temporary database behind.
  struct Handle {
    sqlite3* db = nullptr;
    ~Handle() {
      if (db) sqlite3_close_v2(db);
    }
  } h;
  // Even a failed open can leave a handle behind, which holds the message and still has to be
  // closed; Handle does that on every return.
  if (sqlite3_open_v2(":memory:", &h.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
    return SqlErr(h.db).Wrap("failed to open temp db");
  }
  sqlite3* db = h.db;
  if (sqlite3_exec(db, "CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqlErr(db).Wrap("failed to create blobs table");
  }
  if (sqlite3_exec(db, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqlErr(db).Wrap("failed to create meta table");
  }
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO blobs (id, data) VALUES (?, ?)", -1, &st, nullptr) != SQLITE_OK) {
    return SqlErr(db).Wrap("failed to insert blob");
  }
  for (const auto& [id, data] : blobs) {
    // A stepped statement must be reset before it can be bound again; on the first round this
    // changes nothing.
    sqlite3_reset(st);
    // SQLITE_STATIC makes no copy, which works because the map entries outlive the step.
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) {
      // The message is taken before finalize, while it still belongs to the failed step.
      core::Error e = SqlErr(db);
      sqlite3_finalize(st);
      return e.Wrap("failed to insert blob");
    }
  }
  sqlite3_finalize(st);
  if (sqlite3_prepare_v2(db, "INSERT INTO meta (key, value) VALUES ('0', ?)", -1, &st, nullptr) != SQLITE_OK) {
    return SqlErr(db).Wrap("failed to insert meta");
  }
  sqlite3_bind_text(st, 1, meta_hex.data(), static_cast<int>(meta_hex.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return SqlErr(db).Wrap("failed to insert meta");
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return SqlErr(db).Wrap("failed to insert blob");
  sqlite3_int64 size = 0;
  // With flags 0, SQLite returns its own allocation, to be released with sqlite3_free. The image
  // contains zero bytes, so its size has to come along.
  unsigned char* image = sqlite3_serialize(db, "main", &size, 0);
  if (!image) return SqlErr(db).Wrap("failed to close temp db");
  std::string out(reinterpret_cast<const char*>(image), static_cast<size_t>(size));
  sqlite3_free(image);
  return out;
}

core::Result<spi::ReconstructedSession> Provider::ReconstructSession(const spi::schema::SessionData& session,
                                                                     const spi::ReconstructOptions& options) {
  auto turns = kit::PrepareTurns(&session, options);
  if (!turns) return turns.error();
  // A fresh ID makes each resume a new chat.
  const std::string chat_id = kit::NewUUID();
  const std::string title = kit::ResumedSessionTitle(&session);

  std::map<std::string, std::string> blobs;
  std::vector<std::string> order;
  std::string last_reply;
  int n = 0;
  for (const kit::Turn& t : *turns) {
    Value part = Value::NewObject();
    part.Set("type", "text");
    part.Set("text", t.Text);
    Value content = Value::NewArray();
    content.Push(std::move(part));
    Value msg = Value::NewObject();
    if (t.Role == "user") {
      msg.Set("role", "user");
    } else {
      // Numbers replies only. Two equal replies thus differ in their bytes and get two blobs,
      // while equal prompts share one.
      msg.Set("id", std::to_string(++n));
      msg.Set("role", "assistant");
      last_reply = t.Text;
    }
    msg.Set("content", std::move(content));
    std::string bytes = MarshalCompact(msg);
    if (bytes.empty()) return core::Error::New("failed to encode message: empty encoding");
    std::string id = BlobID(bytes);
    // Recorded for every turn, repeats included, and before the ID is moved into the map, where
    // emplace keeps a single copy.
    order.push_back(id);
    blobs.emplace(std::move(id), std::move(bytes));
  }
  auto add = [&blobs](std::string bytes) {
    std::string id = BlobID(bytes);
    blobs.emplace(id, std::move(bytes));
    return id;
  };
  const std::string header = add(PbField(1, title) + PbField(2, kit::NewUUID()));
  const std::string empty = add(std::string("\x1a\x00", 2));
  // Without any agent turn last_reply is empty, and the blob is 0a 02 0a 00.
  const std::string reply = add(PbField(1, PbField(1, last_reply)));
  const std::string state = add(PbRef(1, header) + PbRef(2, empty) + PbRef(2, reply));
  std::string root_bytes;
  for (const std::string& id : order) root_bytes += PbRef(1, id);
  // Field 2 sets the state apart from the turns, which are all field 1.
  root_bytes += PbRef(2, state);
  const std::string root = add(std::move(root_bytes));

  Value meta = Value::NewObject();
  meta.Set("agentId", chat_id);
  meta.Set("createdAt", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()));
  meta.Set("latestRootBlobId", root);
  meta.Set("mode", "default");
  meta.Set("name", title);
  const std::string meta_json = MarshalCompact(meta);
  if (meta_json.empty()) return core::Error::New("failed to encode meta: empty encoding");
  // The meta record is stored as hex text, not as JSON.
  auto content = BuildStoreDB(blobs, HexBytes(meta_json));
  if (!content) return content.error();
  return kit::ReconstructedFile(chat_id, chat_id + "/" + kStoreFile, std::move(*content));
}

core::Result<std::string> Provider::NativeSessionPath(const std::string& project_path, const std::string& file_name) {
  auto project = kit::ProjectOrWorkingDir(project_path);
  if (!project) return project.error();
  auto dir = GetProjectHashDir(*project);
  if (!dir) return dir.error();
  // Only "<chat id>/store.db": the one directory level must be a safe ID.
  const std::string_view id = kit::SessionFolderOf(file_name, kStoreFile);
  // A non-empty result means the ID was refused, which also covers names of another shape, such as
  // "a/b/store.db".
  if (kit::ValidateSessionID(id)) {
    return core::NewValidationError(fmt::format("invalid Cursor CLI store name: {}", file_name));
  }
  return kit::JoinPath(*dir, file_name);
}

}  // namespace vellumark::providers::cursorcli
