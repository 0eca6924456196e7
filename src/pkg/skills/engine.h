// The skills operations shared by the `skills` subcommands and the browser:
// the cloud library merged with the local lock, review decisions, installs
// and uninstalls, the agents and the mining runs. Prints nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cloud/cloud.h"
#include "pkg/core/error.h"
#include "pkg/encoding/json.h"
#include "pkg/skills/lock.h"

namespace vellumark::skills {

struct SkillView {
  cloud::SkillRow Row;
  bool LocallyInstalled = false;
  std::string InstalledScope;
  std::vector<std::string> InstalledAgents;
  bool Drift = false;
};

struct InstallOptions {
  bool Global = true;
  std::optional<std::vector<std::string>> Agents;  // absent: the detected agents
};

struct InstallReport {
  std::string Name, Scope, CanonicalPath;
  std::vector<std::string> Agents, Skipped;
  std::string CloudSyncError;
  // The skill directory of an earlier installation elsewhere that the lock
  // no longer records (its files stay); not part of the JSON form.
  std::string Untracked;
};

struct UninstallReport {
  std::string Name, CloudSyncError;
};

struct InstalledSkill {
  std::string Name;
  LockEntry Entry;
};

struct AgentInfo {
  std::string Name, DisplayName;
  bool Detected = false;
};

using ListLibraryFn = std::function<core::Result<std::vector<cloud::SkillRow>>()>;
using SetInstallStateFn = std::function<core::Error(const std::string& name, const std::string& state)>;

class Engine {
 public:
  Engine(std::string project_dir, ListLibraryFn list_library, SetInstallStateFn set_install_state);

  core::Result<std::vector<SkillView>> List() const;
  core::Result<SkillView> Get(const std::string& name) const;
  core::Error Approve(const SkillView& v) const;
  core::Error Decline(const SkillView& v, const std::string& note) const;
  core::Result<InstallReport> Install(const std::string& name, const InstallOptions& opts) const;
  core::Result<InstallReport> Reinstall(const std::string& name, InstallOptions opts, bool scope_explicit) const;
  core::Result<UninstallReport> Uninstall(const std::string& name) const;
  std::vector<AgentInfo> Agents() const;
  core::Result<std::vector<InstalledSkill>> InstalledSkills() const;
  core::Result<std::string> TriggerRun() const;
  // `listed` is false when the cloud's answer held no list of runs.
  core::Result<std::vector<cloud::Run>> ListRuns(bool* listed = nullptr) const;

  const std::string& project_dir() const { return project_dir_; }

 private:
  core::Result<InstallReport> InstallWith(const std::string& name, const InstallOptions& opts) const;
  // Under the lock's guard, before any change: finishes the uninstalls and
  // undoes the installs that killed runs left (their pending records), and
  // removes staging in the store of this scope. Records it could not
  // complete stay for a later run.
  void Recover(bool global) const;
  std::string project_dir_;
  ListLibraryFn list_library_;
  SetInstallStateFn set_install_state_;
};

// A name the cloud's paths can carry: not empty, ".", ".." or control text.
core::Error ValidateSkillName(const std::string& name);
int StateRank(const std::string& state);

// JSON forms (`--json` output).
void WriteSkillView(encoding::Writer& w, const SkillView& v);
void WriteInstallReport(encoding::Writer& w, const InstallReport& r);
void WriteUninstallReport(encoding::Writer& w, const UninstallReport& r);
void WriteInstalledSkill(encoding::Writer& w, const InstalledSkill& s);
void WriteAgentInfo(encoding::Writer& w, const AgentInfo& a);
void WriteRun(encoding::Writer& w, const cloud::Run& r);

// Text from the cloud or a file, safe to print on a terminal: escape
// sequences and control characters removed (newlines and tabs kept when
// `keep_newlines`).
std::string TerminalSafe(std::string_view text, bool keep_newlines = false);

}  // namespace vellumark::skills
