// Putting a skill on disk: SKILL.md in the canonical store, and a link (or a
// copy where links fail) in each target agent's skill directory.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// Where an install will write, checked against what is already there.
struct DiskPlan {
  std::string Store, SkillDir;
  std::vector<std::string> Installed;  // agents the skill will be available to
  std::vector<std::string> Skipped;
  struct Target {
    std::string Agent;  // display name, for messages
    std::string Path;   // the agent's entry
  };
  std::vector<Target> Entries;
  // The plan's paths that already exist (ours, to be replaced).
  std::vector<std::string> Existing;
  // What the install creates, in order: the plan's paths that do not exist
  // yet, and the folders made to hold them (outermost first).
  std::vector<std::string> Created, CreatedDirs;
  std::string Key;  // the skill's name, marked on the SKILL.md we write
};

// Plans an install. `owners` are entries of ours for the skill (its lock
// entry, an install a killed run left): what they record may be replaced,
// and so may a link to the skill's directory or a directory holding only
// a SKILL.md that is this very content or that we wrote for this skill,
// unless `others` (what other skills' entries record) holds it. Anything
// else already at a path we would write fails the plan naming the path;
// nothing is written.
core::Result<DiskPlan> PlanSkillInstall(const std::string& name, const std::string& content, bool global,
                                        const std::string& project_dir, const std::vector<Agent>& targets,
                                        const std::vector<LockEntry>& owners, const std::set<std::string>& others);

// Writes a planned install: the skill directory, then each agent's entry,
// each built aside and swapped into place whole. A failure removes what
// this install created and leaves what it replaced.
core::Error ApplySkillInstall(const DiskPlan& plan, const std::string& content);

// Takes away what an install created (`created` and the folders `dirs`, in
// reverse order) but for `keep`: only links to `skill_dir` and folders of
// one SKILL.md, and folders only when empty.
core::Error UndoCreated(const std::vector<std::string>& created, const std::vector<std::string>& dirs,
                        const std::string& skill_dir, const std::set<std::string>& keep);

// Removes what a killed install was building in a folder (a store or an
// agent's skill directory). Call it only under the lock's guard, when no
// install is writing.
void RemoveStaging(const std::string& dir);
// The folders an install or removal recorded by the entry builds things in.
std::vector<std::string> StagingDirs(const std::string& name, const LockEntry& entry);
// Removes every entry of the directory whose name starts with the prefix.
void RemoveWithPrefix(const std::string& dir, std::string_view prefix);

// Removes what the entry records.
core::Error RemoveSkillFromDisk(const std::string& name, const LockEntry& entry);

// The paths an entry of ours owns: the agent entries and the skill directory.
std::vector<std::string> OwnedPaths(const std::string& name, const LockEntry& entry);

core::Error LinkOrCopy(const std::string& src, const std::string& dst);
core::Error RemovePath(const std::string& path);

// The link call; tests replace it to exercise the copy fallback.
void SetSymlinkForTest(std::function<int(const char* target, const char* linkpath)> fn);

}  // namespace vellumark::skills
