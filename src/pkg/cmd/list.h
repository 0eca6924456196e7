// The `list` command: the current project's sessions straight from the
// providers (not from the session index), oldest first, as a table or JSON.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/cli/cli.h"

namespace vellumark::cmd {

std::unique_ptr<cli::Command> CreateListCommand();

// One output row: the provider's listing row and the provider ID.
struct SessionMetadataWithProvider {
  std::string SessionID;
  std::string CreatedAt;
  std::string Slug;
  std::string Name;
  std::string Provider;
};

// Negative, zero or positive: parsable times by instant (equal instants by
// text), parsable before unparsable, otherwise by text.
int CompareCreatedAtOldestFirst(const std::string& a, const std::string& b);
// "Mar 05, 2025 14:30" in local time, or the text unchanged when it does
// not parse.
std::string FormatCreatedAt(const std::string& created_at);

// Width of standard output's terminal; 80 when it cannot be read or is
// below 1.
int GetTerminalWidth();
// The NAME column's width for a terminal width (at least 10).
int NameWidth(int terminal_width);

// The table (nothing at all for no rows). `sanitize` strips terminal
// control sequences from the provider texts, for output to a terminal.
void PrintSessionTable(std::ostream& out, const std::vector<SessionMetadataWithProvider>& rows, int terminal_width,
                       bool sanitize);
// The rows as an indented JSON array followed by a line feed.
std::string SessionsJSON(const std::vector<SessionMetadataWithProvider>& rows);

}  // namespace vellumark::cmd
