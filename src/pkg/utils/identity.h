// Project identity: the IDs a project's sessions are grouped under across
// machines and agents, kept in ".project.json" in the project's .vellumark
// directory (or the --output-dir directory). A git repository with an origin
// remote is identified by that remote (every clone gets the same ID); any
// other project by its absolute path.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace vellumark::utils {

inline constexpr std::string_view kProjectIdentityFile = ".project.json";

// The content of .project.json. Times are UTC RFC 3339 with whole seconds.
struct ProjectIdentity {
  std::string WorkspaceID;    // workspace_id (always written)
  std::string WorkspaceIDAt;  // workspace_id_at (always written)
  std::string GitID;          // git_id (omitted when empty)
  std::string GitIDAt;        // git_id_at (omitted when empty)
  std::string ProjectName;    // project_name (omitted when empty)
  bool operator==(const ProjectIdentity&) const = default;
};

// The file's text: indented by two blanks, keys in field order, no trailing
// line feed.
std::string EncodeProjectIdentity(const ProjectIdentity& id);
// Decodes the file's text, tolerating trailing commas before "}" or "]".
core::Result<ProjectIdentity> DecodeProjectIdentity(std::string_view text);

// The first 16 hex digits of SHA-256(text) in four groups of four joined
// by "-": "abc" gives ba78-16bf-8f01-cfea.
std::string ComputeID(std::string_view text);
// The repository name of a remote URL ("" when none can be read).
std::string RepoNameFromRemoteURL(std::string_view url);

// The identity detected for a directory: the IDs belong to its repository
// root when it lies inside a git repository, else to the directory itself.
struct DetectedIdentity {
  std::string GitID;
  std::string WorkspaceID;
  std::string ProjectName;
  std::string Dir;
};
DetectedIdentity ResolveIdentity(std::string_view dir);

struct ComputedProjectID {
  std::string ID;
  std::string Name;
};
// A project's ID without writing anything: the git ID of its current
// origin, else the workspace ID stored in <dir>/.vellumark/.project.json,
// else the computed workspace ID.
core::Result<ComputedProjectID> ComputeProjectID(std::string_view dir);
// The git ID and repository name of a remote URL.
core::Result<ComputedProjectID> ComputeProjectIDFromRemote(std::string_view remote_url);

class ProjectIdentityManager {
 public:
  // project_root: the directory the command runs in; vellumark_dir: the
  // directory of the identity file ("" for <project_root>/.vellumark).
  ProjectIdentityManager(std::string project_root, std::string vellumark_dir);
  // project_path_override (--project-path) is resolved against project_root
  // and becomes the detection directory; git_origin_override (--git-origin)
  // supplies the git ID.
  ProjectIdentityManager(std::string project_root, std::string vellumark_dir, std::string_view project_path_override,
                         std::string git_origin_override);

  // Creates or updates the identity file; true when it was written.
  core::Result<bool> EnsureProjectIdentity();
  // The stored identity; a missing file gives the does-not-exist OSError
  // itself (kit::IsNotExist).
  core::Result<ProjectIdentity> ReadProjectIdentity() const;
  // git_id when present, else workspace_id.
  core::Result<std::string> GetProjectID() const;

  std::string IdentityPath() const;
  const std::string& VellumarkDir() const { return vellumark_dir_; }
  const std::string& DetectionRoot() const { return detection_root_; }

  // For tests: the clock that stamps the *_at times.
  void SetClock(core::Clock* clock) { clock_ = clock; }

 private:
  std::string project_root_;
  std::string vellumark_dir_;
  std::string detection_root_;
  std::string override_project_name_;
  std::string override_git_origin_;
  core::Clock* clock_ = nullptr;
};

ProjectIdentityManager NewProjectIdentityManager(std::string project_root, std::string vellumark_dir);
ProjectIdentityManager NewProjectIdentityManagerWithOverrides(std::string project_root, std::string vellumark_dir,
                                                              std::string_view project_path_override,
                                                              std::string git_origin_override);

}  // namespace vellumark::utils
