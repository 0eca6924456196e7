// A stand-in for the `opencode` command in tests. It answers --version,
// appends its argv to $FAKE_OPENCODE_LOG, turns `session import ...
// --directory D FILE` into database rows (exit status $FAKE_OPENCODE_IMPORT_STATUS),
// and otherwise "works": it appends a user and an assistant record to the
// session given by --session (or a new one in the current directory), waiting
// $FAKE_OPENCODE_DELAY_MS between writes, and exits with $FAKE_OPENCODE_EXIT.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/providers/opencode/fake/schema.h"

namespace {

// A variable set to the empty string counts as unset and yields the default.
std::string Env(const char* n, const char* def = "") {
  const char* v = std::getenv(n);
  return v && *v ? v : def;
}

// Works out where the database lives. With XDG_DATA_HOME=/d it is /d/opencode/opencode.db; adding
// OPENCODE_DB=x.db gives /d/opencode/x.db, while an absolute OPENCODE_DB is used as it stands.
std::string DatabasePath() {
  std::string data = Env("XDG_DATA_HOME");
  data = data.empty() ? Env("HOME") + "/.local/share/opencode" : data + "/opencode";
  std::string db = Env("OPENCODE_DB");
  if (db.empty()) return data + "/opencode.db";
  return db[0] == '/' ? db : data + "/" + db;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ends the process, so callers need no error path of their own. Failures outside SQLite pass a
// null db and print no detail.
void Die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "fake opencode: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  std::exit(70);
}

// Creates the directory, the file and the tables when they are missing, so the first run works in
// an empty home. The caller closes the handle.
sqlite3* Open() {
  std::string path = DatabasePath();
  std::string dir = path.substr(0, path.rfind('/'));
  std::string mk = "mkdir -p '" + dir + "'";
  if (std::system(mk.c_str()) != 0) Die(nullptr, "mkdir");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    Die(db, "open");
  }
  // The binary may be reading the same file, so a locked database is retried for up to five
  // seconds instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, vellumark::providers::opencode::fake::kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Die(db, "schema");
  }
  return db;
}

// Runs one statement that returns no rows; a row would make the step differ from SQLITE_DONE and
// end the process. Arguments are bound as text to ?1, ?2 and so on, and the INTEGER columns
// convert numeric text when it is stored.
void Exec(sqlite3* db, const std::string& sql, const std::vector<std::string>& args) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Die(db, "prepare");
  for (size_t i = 0; i < args.size(); ++i) {
    sqlite3_bind_text(s, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  if (sqlite3_step(s) != SQLITE_DONE) Die(db, "step");
  sqlite3_finalize(s);
}

// The result becomes the exit status of the process. A forced failure is decided before the file
// or the database is touched.
int Import(const std::string& dir, const std::string& file) {
  int status = std::atoi(Env("FAKE_OPENCODE_IMPORT_STATUS", "0").c_str());
  if (status != 0) {
    std::printf("importing %s\n", file.c_str());
    std::fprintf(stderr, "import refused by the fake\n");
    return status;
  }
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 66;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string doc = ss.str();
  sqlite3* db = Open();
  // The transaction makes the session and its messages visible together. If a statement fails, the
  // process exits without COMMIT and SQLite discards both.
  Exec(db, "BEGIN", {});
  Exec(db,
       "INSERT INTO session_v2 (id, parent_id, directory, title, version, time_created, time_updated)"
       " SELECT json_extract(?1, '$.info.id'), NULL, ?2, json_extract(?1, '$.info.title'), '2.0.14',"
       " json_extract(?1, '$.info.time.created'), json_extract(?1, '$.info.time.updated')",
       {doc, dir});
  // json_each gives the array index as key, which becomes seq, so the messages keep their document
  // order from 0. The data column receives the whole message object.
  Exec(db,
       "INSERT INTO session_message (id, session_id, type, seq, time_created, time_updated, data)"
       " SELECT json_extract(value, '$.id'), json_extract(?1, '$.info.id'), json_extract(value, '$.type'), key,"
       " json_extract(value, '$.time.created'), json_extract(value, '$.time.created'), value"
       " FROM json_each(?1, '$.messages')",
       {doc});
  Exec(db, "COMMIT", {});
  sqlite3_close(db);
  std::printf("Imported session\n");
  return 0;
}

// Plays one agent turn. The session row is made sure of first, then a prompt and a reply are added
// as separate writes.
void Work(const std::string& session) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) Die(nullptr, "getcwd");
  sqlite3* db = Open();
  const int delay = std::atoi(Env("FAKE_OPENCODE_DELAY_MS", "0").c_str());
  std::string id = session.empty() ? Env("FAKE_OPENCODE_NEW_ID", "ses_0000000000fakeNewSession01") : session;
  const int64_t now = NowMs();
  const std::string t = std::to_string(now);
  // A resumed session already has its row, and OR IGNORE keeps its title, directory and creation
  // time.
  Exec(db,
       "INSERT OR IGNORE INTO session_v2 (id, parent_id, directory, title, version, time_created, time_updated)"
       " VALUES (?1, NULL, ?2, '', '2.0.14', ?3, ?3)",
       {id, cwd, t});
  const char* records[][2] = {
      {"user", "{\"time\":{\"created\":%T},\"text\":\"continued in opencode\"}"},
      {"assistant",
       "{\"time\":{\"created\":%T,\"completed\":%T},\"model\":{\"id\":\"fake-model\",\"providerID\":\"fake\"},"
       "\"content\":[{\"type\":\"text\",\"text\":\"done in opencode\"}],\"tokens\":{\"input\":12,\"output\":3}}"},
  };
  for (const auto& r : records) {
    // The pause comes before each record, and each insert commits by itself, so a reader can see
    // the prompt before the reply exists.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const std::string ts = std::to_string(NowMs());
    std::string data = r[1];
    // Every %T in a record gets the same time. The replacement is digits only, so the search comes
    // to an end.
    for (size_t at; (at = data.find("%T")) != std::string::npos;) data.replace(at, 2, ts);
    // ID and seq follow from what is stored. After an import of five messages with seq 0 to 4, the
    // next record is <session>_5 with seq 5; an empty session starts at 0.
    Exec(db,
         "INSERT INTO session_message (id, session_id, type, seq, time_created, time_updated, data)"
         " VALUES (?1 || '_' || (SELECT COUNT(*) FROM session_message WHERE session_id = ?1), ?1, ?2,"
         " (SELECT COALESCE(MAX(seq), -1) + 1 FROM session_message WHERE session_id = ?1), ?3, ?3, ?4)",
         {id, r[0], ts, data});
    Exec(db, "UPDATE session_v2 SET time_updated = ?2 WHERE id = ?1", {id, ts});
  }
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Logging comes before any other handling, so version probes and failing imports leave a line
  // too.
  if (std::string log = Env("FAKE_OPENCODE_LOG"); !log.empty()) {
    std::ofstream out(log, std::ios::app);
    for (size_t i = 0; i < args.size(); ++i) out << (i ? " " : "") << args[i];
    out << "\n";
  }
  // Checked before the subcommands, so a probe never creates a database.
  for (const std::string& a : args) {
    if (a == "--version") {
      std::printf("%s\n", Env("FAKE_OPENCODE_VERSION", "2.0.14").c_str());
      return 0;
    }
  }
  if (args.size() >= 2 && args[0] == "session" && args[1] == "import") {
    std::string dir;
    // Stops one short of the end because an option needs a value after it. The file is taken from
    // the last argument.
    for (size_t i = 2; i + 1 < args.size(); ++i) {
      if (args[i] == "--directory") dir = args[i + 1];
    }
    return Import(dir, args.back());
  }
  std::string session;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--session" || args[i] == "-s") session = args[i + 1];
  }
  Work(session);
  // The records are already written by now, so a nonzero status still leaves a session that can be
  // saved.
  return std::atoi(Env("FAKE_OPENCODE_EXIT", "0").c_str());
}
