// Preparing the target of a resume before the agent starts: native resume
// in the agent that recorded the session, or a reconstruction of the
// session (from a local store or from the cloud) written into the target
// agent's store.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <utility>

#include "pkg/cmd/resume.h"
#include "pkg/core/error.h"
#include "pkg/spi/provider.h"

namespace vellumark::cmd {

// The newest session-data schema this build reads.
inline constexpr const char* kSupportedSchemaVersion = "1.0";
// How long a reconstructed file may take to become readable.
inline constexpr std::chrono::seconds kSessionFileVisibleLimit{10};

// Returns the ID of the session the target agent is to resume. Notices for
// the user go to `out`.
core::Result<std::string> PrepareResumeTarget(const ResumePlan& plan, const std::string& project_path,
                                              std::ostream& out);
// The cloud road of prepareResumeTarget.
core::Result<std::string> PrepareCloudResumeTarget(const ResumePlan& plan, const std::string& project_path,
                                                   std::ostream& out);
// The source session of a cross-agent resume.
core::Result<spi::SessionPtr> LoadResumeSource(const ResumePlan& plan, const std::string& project_path);
// Has the target provider rebuild the session and places its file.
core::Result<spi::ReconstructedSession> MaterializeReconstructed(const ResumePlan& plan,
                                                                 const std::string& workspace_root,
                                                                 const spi::schema::SessionData& data,
                                                                 const std::string& migration_note);
// Whether a target provider's NativeSessionPath answer may be written: a
// clean absolute path ending either in the reconstructed file name (a store
// of session files) or in "<session id>/<plain file name>" (a store with one
// directory per session, such as "<uuid>/events.jsonl"). The session ID has
// been validated, so the directory can neither climb out of the store nor
// be read as an option; the writer never replaces an existing file.
core::Error CheckTargetSessionPath(const std::string& path, const spi::ReconstructedSession& rec);
// Places content at path through a temporary file, a flush and a rename.
// An existing file at path is never replaced.
core::Error WriteReconstructedSession(const std::string& path, const std::string& content);
// Polls every 50 ms until the file is readable or the limit has passed.
core::Error WaitForSessionFileVisible(const std::string& path, std::chrono::nanoseconds limit);
// Whether one byte can be read from the file; else the reason.
std::pair<bool, core::Error> SessionFileReadable(const std::string& path);
// 1, 0 or -1, comparing dot-separated decimal parts (missing or unreadable
// parts count as 0).
int CompareSchemaVersion(const std::string& a, const std::string& b);
bool SchemaVersionNewer(const std::string& version);
// The notes an editor target needs after a reconstruction.
void PrintIDERestartNote(const ResumePlan& plan, std::ostream& out);

}  // namespace vellumark::cmd
