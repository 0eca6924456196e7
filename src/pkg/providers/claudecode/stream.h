// A folder's sessions without holding the folder: a light first pass reads
// only what threading needs of every line (IDs, parent links, times, the
// two repairs, where each line is, and where its largest value that a read
// without raw data leaves out lies), threads each transcript with its
// sub-agents' (those tied to others together, as one threading of the
// folder would), and each session is then read again line by line (that
// value cut), built and released on its own. Past a bound, a session's
// line places are not kept: its transcripts are read lightly again when
// it is built.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/providers/claudecode/transcript.h"
#include "pkg/spi/provider.h"

namespace vellumark::providers::claudecode {

// The sessions GetFolderSessions delivers, in its order, as jobs that build
// one session each. Transcripts are read on up to `read_workers` threads
// for the first pass. With `stats`, the first pass's counts are added.
core::Result<std::vector<spi::SessionJob>> ListFolderSessionJobs(const std::string& folder,
                                                                 const std::string& workspace_root,
                                                                 const spi::SessionJobOptions& options,
                                                                 const spi::ProgressCallback& progress,
                                                                 int read_workers = 1, kit::ReadStats* stats = nullptr);

// As ListFolderSessionJobs, over the files of `files` (a fingerprint's walk
// of the folder, taken just before) instead of walking the folder again.
core::Result<std::vector<spi::SessionJob>> ListWalkedSessionJobs(const spi::SourceFiles& files,
                                                                 const std::string& workspace_root,
                                                                 const spi::SessionJobOptions& options,
                                                                 const spi::ProgressCallback& progress,
                                                                 int read_workers = 1);

// Tests: how many bytes of line places the first pass keeps for the
// sessions built first (the later ones read their transcripts again);
// negative: the real limit.
void SetHeldRecordBytesForTest(int64_t bytes);

// The session GetFolderSession delivers without raw data, read the way
// jobs read: only the threading keys of its transcripts first, then its
// own records (a large session on several threads), with the parser's
// rules for a transcript that cannot be read. None when the folder holds
// no such session.
core::Result<spi::SessionPtr> ReadFolderSession(const std::string& folder, const std::string& session_id,
                                                const std::string& workspace_root);

}  // namespace vellumark::providers::claudecode
