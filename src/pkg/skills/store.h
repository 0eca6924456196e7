// Putting a skill on disk: SKILL.md in the canonical store, and a link (or a
// copy where links fail) in each target agent's skill directory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/skills/agents.h"
#include "pkg/skills/lock.h"

namespace vellumark::skills {

std::string SanitizeName(const std::string& name);
std::string CanonicalSkillsDir(bool global, const std::string& project_dir);
// The agent's skill directory for a scope, or "" when it has none.
std::string AgentBaseDir(const Agent& a, bool global, const std::string& project_dir);
// Whether the agent gets its own entry (a universal agent reads the store).
bool NeedsOwnEntry(const Agent& a, bool global);
bool PathWithin(const std::string& base, const std::string& target);

struct DiskInstall {
  std::string SkillDir;
  std::vector<std::string> Installed;
  std::vector<std::string> Skipped;
  // Every path this install wrote (the skill directory and agent entries).
  std::vector<std::string> Written;
};

// `previous` is our own lock entry for the name, if any: what it records may
// be replaced. Anything else already at a path we would write fails the
// install naming the path; a failed install removes what it wrote.
core::Result<DiskInstall> InstallSkillToDisk(const std::string& name, const std::string& content, bool global,
                                             const std::string& project_dir, const std::vector<Agent>& targets,
                                             const std::optional<LockEntry>& previous);

// Removes what the entry records; paths in `keep` are left alone.
core::Error RemoveSkillFromDisk(const std::string& name, const LockEntry& entry,
                                const std::vector<std::string>& keep = {});

// The paths an entry of ours owns: the agent entries and the skill directory.
std::vector<std::string> OwnedPaths(const std::string& name, const LockEntry& entry);

core::Error LinkOrCopy(const std::string& src, const std::string& dst);
core::Error RemovePath(const std::string& path);

// The link call; tests replace it to exercise the copy fallback.
void SetSymlinkForTest(std::function<int(const char* target, const char* linkpath)> fn);

}  // namespace vellumark::skills
