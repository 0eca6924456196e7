// The entry points of the fuzz targets: each takes arbitrary bytes and runs
// one reader of the system over them. A crash, a sanitizer finding or an
// abort() on a broken invariant is a fault. scripts/fuzz.sh drives them with
// libFuzzer; the test suite replays every input kept under fuzz/.
#pragma once

#include <string_view>

namespace vellumark::fuzzing {

// Claude Code transcript lines: the bytes as a transcript file of a store
// folder, read, threaded and built into sessions, each rendered, redacted
// and measured as sync does.
void TranscriptLines(std::string_view data);
// The JSON layer: parse, encode in every form, re-indent, compact and decode
// as a record; what parses must encode to text that parses to an equal value.
void Decoder(std::string_view data);
// The Markdown renderer over a session-data document.
void Markdown(std::string_view data);
// The full-text query builder: its expression must be accepted by FTS5.
void FtsQuery(std::string_view data);

}  // namespace vellumark::fuzzing
