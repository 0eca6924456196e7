// Highlighted snippets of the full-text index in linear time.
#pragma once

#include "pkg/core/error.h"

struct sqlite3;

namespace vellumark::sessionindex {

// The name of the auxiliary function, called like FTS5's own snippet():
// linear_snippet(table, column, open, close, ellipsis, tokens).
inline constexpr const char* kSnippetFunction = "linear_snippet";

// Registers the snippet function on a connection. It picks the same window
// and writes the same marks and ellipses as FTS5's snippet(), but scores
// the windows in one sliding pass instead of one pass per match, and reads
// a body only as far as it must: snippet() takes seconds on a body of
// megabytes that matches thousands of times.
core::Error RegisterSnippetFunction(sqlite3* db);

}  // namespace vellumark::sessionindex
