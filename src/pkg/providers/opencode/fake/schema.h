// The two tables of an OpenCode database that the provider reads, as the
// tests, the fake `opencode` and the benchmark corpus create them.
#pragma once

namespace vellumark::providers::opencode::fake {

inline constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS session_v2 (id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT, title TEXT,"
    " version TEXT, time_created INTEGER, time_updated INTEGER, share_url TEXT);"
    "CREATE TABLE IF NOT EXISTS session_message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, type TEXT NOT NULL,"
    " seq INTEGER NOT NULL, time_created INTEGER, time_updated INTEGER, data TEXT);"
    "CREATE INDEX IF NOT EXISTS session_message_session_seq ON session_message(session_id, seq);";

}  // namespace vellumark::providers::opencode::fake
