// Highlighted snippets of the full-text index in linear time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The marks, the cut mark and the window size of a snippet.
struct SnippetArgs {
  std::string open, close, ellipsis;
  int ntoken = 12;
};

// The same snippets computed from a row's stored name and body, without a
// full-text query. A prefix term makes the engine merge the position lists
// of every word it starts in the whole table, again for each row asked
// about; a handful of rows is far cheaper to tokenize directly.
class DirectSnippets {
 public:
  // Null when the expression is not one the query builder writes (phrases
  // of quoted strings, "+" inside a phrase, "*" after its last string):
  // the caller then asks the full-text engine.
  static std::unique_ptr<DirectSnippets> Prepare(sqlite3* db, std::string_view match);
  ~DirectSnippets();
  // The body's snippet; none when the row does not match the expression.
  core::Result<std::optional<std::string>> Snippet(std::string_view name, std::string_view body,
                                                   const SnippetArgs& args);

 private:
  DirectSnippets();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumark::sessionindex
