/*
 * Joins the cloud skill library with the local lock entries, and installs or removes skills on
 * disk. List merges library rows with lock entries, and Get and InstallWith read through it.
 * Installing and uninstalling take the lock guard, settle what killed runs left, store a pending
 * record, change files and lock entry, then clear the record; that order lets a later run complete
 * or undo an interrupted one. The cloud hears of the new state after the guard is released, and a
 * failure there does not undo local work. The writers serialise the results, and TerminalSafe
 * strips control sequences from text.
 */
#include "pkg/skills/engine.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/core.h>

#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"
#include "pkg/skills/agents.h"
#include "pkg/skills/store.h"

namespace vellumark::skills {
namespace {

std::string ScopeLabel(bool global) { return global ? "global" : "project"; }

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

void WriteStrings(encoding::Writer& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

core::Error ValidateSkillName(const std::string& name) {
  if (name.empty() || name == "." || name == "..")
    return core::NewValidationError(fmt::format("invalid skill name {}", encoding::Quote(name)));
  // As unsigned, the bytes of non-ASCII UTF-8 letters stay at 0x80 and above; as signed char they
  // would be negative and be caught by the `< 0x20` test.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f)
      return core::NewValidationError(fmt::format("invalid skill name {}", encoding::Quote(name)));
  return {};
}

// Higher ranks are listed first. Any state other than these two, such as "review", ranks 0 and
// goes to the end of the list.
int StateRank(const std::string& state) {
  if (state == "installed") return 2;
  if (state == "ready") return 1;
  return 0;
}

Engine::Engine(std::string project_dir, ListLibraryFn list_library, SetInstallStateFn set_install_state)
    : project_dir_(std::move(project_dir)),
      list_library_(std::move(list_library)),
      set_install_state_(std::move(set_install_state)) {}

core::Result<std::vector<SkillView>> Engine::List() const {
  auto rows = list_library_();
  if (!rows.ok()) return rows.error();
  auto entries = VellumarkLockEntries();
  if (!entries.ok()) return entries.error();
  // The order is found over indices and the views built in it, so that
  // large rows are moved once rather than shuffled by the sort.
  std::vector<size_t> order(rows->size());
  std::vector<int> rank(rows->size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    // Ranks are worked out once per row, so the sort compares integers first and names only on a
    // tie: an installed "b" comes before a ready "a".
    rank[i] = StateRank((*rows)[i].State);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (rank[a] != rank[b]) return rank[a] > rank[b];
    return (*rows)[a].Name < (*rows)[b].Name;
  });
  std::vector<SkillView> views;
  views.reserve(rows->size());
  for (size_t i : order) {
    SkillView& v = views.emplace_back();
    // Moves the row out; `order` holds each index once, so no row is read after its move.
    v.Row = std::move((*rows)[i]);
    if (auto it = entries->find(v.Row.Name); it != entries->end()) {
      v.LocallyInstalled = true;
      v.InstalledScope = it->second.Scope;
      v.InstalledAgents = it->second.Agents;
      // Drift needs a hash on both sides: if either is empty there is nothing to compare, and the
      // skill is not marked.
      v.Drift = !it->second.ContentSha.empty() && !v.Row.ContentSha.empty() && it->second.ContentSha != v.Row.ContentSha;
    }
  }
  return views;
}

core::Result<SkillView> Engine::Get(const std::string& name) const {
  auto views = List();
  if (!views.ok()) return views.error();
  for (auto& v : *views)
    if (v.Row.Name == name) return std::move(v);
  return core::Error::Format("skill {} not found in your cloud library", encoding::Quote(name));
}

core::Error Engine::Approve(const SkillView& v) const {
  if (v.Row.State != "review")
    return core::Error::Format("only skills awaiting review can be approved; {} is {}", encoding::Quote(v.Row.Name),
                               v.Row.State);
  return cloud::ApproveDossier(v.Row.DossierID);
}

core::Error Engine::Decline(const SkillView& v, const std::string& note) const {
  if (v.Row.State != "review")
    return core::Error::Format("only skills awaiting review can be rejected; {} is {}", encoding::Quote(v.Row.Name),
                               v.Row.State);
  return cloud::DeclineDossier(v.Row.DossierID, note);
}

core::Result<InstallReport> Engine::Install(const std::string& name, const InstallOptions& opts) const {
  return InstallWith(name, opts);
}

namespace {

// The paths our lock entries and unfinished installs record, but for the
// skill `except`.
core::Result<std::set<std::string>> RecordedPaths(const std::string& except) {
  auto entries = VellumarkLockEntries();
  if (!entries.ok()) return entries.error();
  auto pending = PendingRecords();
  if (!pending.ok()) return pending.error();
  std::set<std::string> out;
  for (const auto& [k, e] : *entries)
    if (k != except)
      for (auto& p : OwnedPaths(k, e)) out.insert(p);
  for (const auto& [k, r] : *pending)
    if (k != except)
      for (auto& p : OwnedPaths(k, r.Entry)) out.insert(p);
  return out;
}

// Identity is the place, not the content: agents and hashes may differ between two entries of one
// installation, while the same name under another project is a different one.
bool SameInstallation(const LockEntry& a, const LockEntry& b) {
  return a.Scope == b.Scope && a.ProjectPath == b.ProjectPath && a.CanonicalPath == b.CanonicalPath;
}

// Completes what a killed run recorded: an uninstall is finished (its lock
// entry and files go); an install is undone as far as its record proves it
// created things (a file that was there before it stays, whole).
core::Error Resolve(const std::string& name, const PendingRecord& r) {
  for (const auto& dir : StagingDirs(name, r.Entry)) RemoveStaging(dir);
  if (r.Uninstall) {
    auto stored = GetLockEntry(name);
    if (!stored.ok()) return stored.error();
    // A lock entry that names another place describes another installation and must survive. With
    // a global uninstall record and a project entry, the entry stays and the recorded global files
    // go.
    if (*stored && (*stored)->IsVellumark() && SameInstallation(**stored, r.Entry)) {
      auto removed = RemoveLockEntry(name);
      if (!removed.ok()) return removed.error();
    }
    return RemoveSkillFromDisk(name, r.Entry);
  }
  // What a lock entry records now (the killed run's own, once written) stays.
  auto keep = RecordedPaths(name);
  if (!keep.ok()) return keep.error();
  // RecordedPaths left this skill out, so the paths of its own entry are added here. An install
  // killed after its lock entry was written but before its record was cleared thus has its files
  // in `keep`.
  if (auto stored = GetLockEntry(name); stored.ok() && *stored && (*stored)->IsVellumark())
    for (auto& p : OwnedPaths(name, **stored)) keep->insert(p);
  return UndoCreated(r.Created, r.CreatedDirs, r.Entry.CanonicalPath, *keep);
}

}  // namespace

// Goes through the records of all skills, not just the one a caller works on. Failures are logged
// and not returned, so callers that depend on the outcome read the records again afterwards. Both
// callers hold the guard, which keeps a live run's record from being taken for an abandoned one.
void Engine::Recover(bool global) const {
  // A relative project directory would resolve against whatever the current directory is, so
  // project staging is left alone then.
  if (global || std::filesystem::path(project_dir_).is_absolute())
    RemoveStaging(CanonicalSkillsDir(global, project_dir_));
  auto pending = PendingRecords();
  if (!pending.ok()) {
    log::Warn("Failed to read the records of unfinished skill installs", {{"error", pending.error()}});
    return;
  }
  for (const auto& [name, r] : *pending) {
    core::Error e = Resolve(name, r);
    // Cleared only after Resolve succeeded; otherwise the record stays and the next recovery tries
    // again.
    if (!e) e = SetPendingRecord(name, std::nullopt);
    if (e) log::Warn("Failed to complete an interrupted skill install or uninstall", {{"skill", name}, {"error", e}});
  }
}

namespace {

// A skill's lock entry and the record of its work under way, read under
// the lock's guard.
struct SkillRecords {
  std::optional<LockEntry> Stored;
  std::optional<PendingRecord> Pending;
};

core::Result<SkillRecords> ReadSkillRecords(const std::string& name) {
  auto stored = GetLockEntry(name);
  if (!stored.ok()) return stored.error();
  auto pending = GetPendingRecord(name);
  if (!pending.ok()) return pending.error();
  return SkillRecords{std::move(*stored), std::move(*pending)};
}

}  // namespace

// Checks that need no lock come first: name, library row, state, content, project directory and
// agents. Under the guard it recovers, plans against the paths that are this skill's and those of
// others, then writes in the order record, files, lock entry, record cleared. A failure up to the
// plan changes nothing beyond what recovery did.
core::Result<InstallReport> Engine::InstallWith(const std::string& name, const InstallOptions& opts) const {
  if (auto e = ValidateSkillName(name)) return e;
  auto view = Get(name);
  if (!view.ok()) return view.error();
  const cloud::SkillRow& row = view->Row;
  if (row.State == "review")
    return core::Error::Format("{} is still awaiting review — approve it before installing", encoding::Quote(name));
  if (core::TrimSpace(row.SkillMd).empty())
    return core::Error::Format("{} has no content to install", encoding::Quote(name));
  if (!opts.Global && !std::filesystem::path(project_dir_).is_absolute())
    return core::Error::Format("cannot install {} into the project: the current directory is unknown",
                               encoding::Quote(name));

  std::vector<Agent> targets;
  // No list means the agents detected on this machine; a list that is present but empty yields no
  // targets.
  if (!opts.Agents) {
    targets = DetectedAgents();
  } else {
    for (const auto& n : *opts.Agents) {
      auto [a, found] = FindAgent(n);
      if (!found)
        return core::Error::Format("unknown agent {} (known: {})", encoding::Quote(n), JoinNames(AgentNames()));
      targets.push_back(std::move(a));
    }
  }

  // Files and lock change together under the guard; the library was read
  // before it, so that no other install waits on the network.
  LockGuard guard;
  if (auto e = guard.Acquire()) return e;
  // A killed install of this skill had found its paths ours to replace;
  // what of them is left after recovery still is.
  auto left = GetPendingRecord(name);
  // Read before Recover, which clears the record when it succeeds; afterwards its entry would be
  // lost to `owners`.
  if (!left.ok()) return left.error();
  Recover(opts.Global);
  // Read after recovery, since finishing an old uninstall can remove the lock entry. A record
  // still here is one that recovery could not complete.
  auto records = ReadSkillRecords(name);
  if (!records.ok()) return records.error();
  std::vector<LockEntry> owners;
  std::optional<LockEntry> ours;
  // `ours` is a copy: the push_back below may move the elements of `owners` and would leave a
  // reference dangling.
  if (records->Stored && records->Stored->IsVellumark()) ours = owners.emplace_back(*records->Stored);
  if (*left && !(*left)->Uninstall) owners.push_back((*left)->Entry);
  auto others = RecordedPaths(name);
  if (!others.ok()) return others.error();
  auto plan = PlanSkillInstall(name, row.SkillMd, opts.Global, project_dir_, targets, owners, *others);
  if (!plan.ok()) return plan.error();

  PendingRecord record;
  LockEntry& entry = record.Entry;
  entry.Source = kSourceType;
  entry.SourceType = kSourceType;
  entry.SourceURL = cloud::GetAPIBaseURL() + "/api/v1/lore/skills/" + name;
  entry.SkillFolderHash = row.ContentSha;
  entry.ClusterKey = row.ClusterKey;
  entry.Fingerprint = row.Fingerprint;
  entry.ContentSha = row.ContentSha;
  entry.Scope = ScopeLabel(opts.Global);
  if (!opts.Global) entry.ProjectPath = project_dir_;
  entry.CanonicalPath = plan->SkillDir;
  entry.Agents = plan->Installed;
  record.Created = plan->Created;
  record.CreatedDirs = plan->CreatedDirs;
  // An earlier record with {A, B} and a plan with {B, C} give {B, C, A}, with no path of the
  // earlier record added twice.
  if (records->Pending) {
    // Still names what the earlier record did, so nothing of it is lost.
    for (const auto& p : records->Pending->Created)
      if (std::find(record.Created.begin(), record.Created.end(), p) == record.Created.end()) record.Created.push_back(p);
  }

  // Stored ahead of the files: a run killed while writing them would otherwise leave files that no
  // record names.
  if (auto e = SetPendingRecord(name, record)) return e.Wrap("recording installed skill");
  if (auto e = ApplySkillInstall(*plan, row.SkillMd)) {
    if (auto de = SetPendingRecord(name, records->Pending))
      log::Warn("Failed to drop the record of a failed install", {{"skill", name}, {"error", de}});
    return e;
  }
  // A lock that cannot be written leaves the record: the next run undoes
  // what this one created.
  if (auto e = UpsertLockEntry(name, entry)) return e.Wrap("recording installed skill");
  // A warning is enough, because files and lock entry are complete by now; a record left over is
  // taken up by the next Recover.
  if (auto e = SetPendingRecord(name, std::nullopt))
    log::Warn("Failed to clear the record of an install under way", {{"skill", name}, {"error", e}});

  InstallReport rep;
  rep.Name = name;
  rep.Scope = entry.Scope;
  rep.CanonicalPath = plan->SkillDir;
  rep.Agents = plan->Installed;
  rep.Skipped = plan->Skipped;
  // An installation elsewhere (the other scope, another project) keeps its
  // files: they may be committed, or used by another project. It is only no
  // longer recorded.
  if (ours) {
    auto paths = OwnedPaths(name, *ours);
    // The last owned path stands for the old installation. If it equals the new skill directory,
    // the install replaced it in place and Untracked stays empty.
    if (!paths.empty() && paths.back() != CleanPath(plan->SkillDir)) rep.Untracked = paths.back();
  }
  // Released first so that other runs need not wait for the state update; if that fails, the
  // report still counts as a success and carries the error text.
  guard.Release();
  if (auto e = set_install_state_(name, "installed")) rep.CloudSyncError = e.Text();
  return rep;
}

core::Result<InstallReport> Engine::Reinstall(const std::string& name, InstallOptions opts, bool scope_explicit) const {
  auto stored = GetLockEntry(name);
  if (!stored.ok()) return stored.error();
  std::optional<LockEntry> recorded;
  if (*stored && (*stored)->IsVellumark()) {
    recorded = std::move(**stored);
  } else if (auto pending = GetPendingRecord(name); pending.ok() && *pending && !(*pending)->Uninstall) {
    recorded = std::move((*pending)->Entry);  // an install a killed run left is made again as it was asked
  }
  if (recorded) {
    const LockEntry& e = *recorded;
    // Any recorded scope other than "project", an empty one included, counts as global.
    if (!scope_explicit) opts.Global = e.Scope != "project";
    // An empty list asks for the recorded agents, as a missing one does. If none are recorded, the
    // reset makes InstallWith use the detected agents instead of an empty target list.
    if (!opts.Agents || opts.Agents->empty()) {
      if (e.Agents.empty()) {
        opts.Agents.reset();
      } else {
        opts.Agents = e.Agents;
      }
    }
  }
  return InstallWith(name, opts);
}

core::Result<UninstallReport> Engine::Uninstall(const std::string& name) const {
  if (auto e = ValidateSkillName(name)) return e;
  LockGuard guard;
  if (auto e = guard.Acquire()) return e;
  auto before = ReadSkillRecords(name);
  if (!before.ok()) return before.error();
  const bool was_ours = before->Stored && before->Stored->IsVellumark();
  if (!was_ours && !before->Pending)
    return core::Error::Format("{} is not installed from Vellumark Cloud", encoding::Quote(name));
  // If `was_ours` is false, the check above has made sure that Pending holds a value.
  Recover(was_ours ? before->Stored->Scope == "global" : before->Pending->Entry.Scope == "global");
  // What a killed run left is done with; a record recovery could not
  // complete fails the uninstall, and stays for a later run.
  auto records = ReadSkillRecords(name);
  if (!records.ok()) return records.error();
  if (records->Pending)
    return core::Error::Format("{} has unfinished work from an interrupted run that could not be completed",
                               encoding::Quote(name))
        .Wrap("removing skill files");
  // False when recovery has already removed the entry, or when a killed install was all there was
  // and has been undone; the uninstall then counts as done.
  if (records->Stored && records->Stored->IsVellumark()) {
    const LockEntry& stored = *records->Stored;
    // The record first, then the lock entry, then the files: a run killed
    // at any point leaves no entry that names a missing file, and the next
    // one finishes the removal from the record.
    PendingRecord record;
    record.Entry = stored;
    record.Uninstall = true;
    if (auto e = SetPendingRecord(name, record)) return e.Wrap("updating lock");
    auto removed = RemoveLockEntry(name);
    // No file has been removed yet, so the record is withdrawn; left in place, it would make the
    // next run carry out an uninstall that was reported as failed.
    if (!removed.ok()) {
      (void)SetPendingRecord(name, std::nullopt);
      return removed.error().Wrap("updating lock");
    }
    // If the entry cannot be restored, the record is kept, so that a later recovery still knows
    // which files to remove.
    if (auto e = RemoveSkillFromDisk(name, stored)) {
      // The entry stays, as it would had the files gone first.
      if (auto re = RestoreLockEntry(name, stored))
        log::Warn("Failed to restore the lock entry of a failed uninstall", {{"skill", name}, {"error", re}});
      else
        (void)SetPendingRecord(name, std::nullopt);
      return e.Wrap("removing skill files");
    }
    // The files are gone at this point; if clearing fails, the record remains and the next Recover
    // repeats the removal from it.
    if (auto e = SetPendingRecord(name, std::nullopt)) return e.Wrap("updating lock");
  }
  guard.Release();
  UninstallReport rep;
  rep.Name = name;
  if (auto e = set_install_state_(name, "available")) rep.CloudSyncError = e.Text();
  return rep;
}

std::vector<AgentInfo> Engine::Agents() const {
  std::vector<AgentInfo> out;
  for (const auto& a : Registry()) out.push_back({a.Name, a.DisplayName, Detected(a)});
  std::stable_sort(out.begin(), out.end(), [](const AgentInfo& x, const AgentInfo& y) { return x.Name < y.Name; });
  return out;
}

core::Result<std::vector<InstalledSkill>> Engine::InstalledSkills() const {
  auto entries = VellumarkLockEntries();
  if (!entries.ok()) return entries.error();
  std::vector<InstalledSkill> out;
  for (auto& [k, e] : *entries) out.push_back({k, std::move(e)});
  return out;  // the map is already in byte order of names
}

core::Result<std::string> Engine::TriggerRun() const { return cloud::TriggerRun(); }

core::Result<std::vector<cloud::Run>> Engine::ListRuns(bool* listed) const {
  bool l = false;
  auto r = cloud::ListRunsReporting(l);
  // Written on failure as well, so a caller can look at the flag beside an error; a null pointer
  // means the flag is not wanted.
  if (listed) *listed = l;
  return r;
}

// Empty strings in the row are written as they are, but the scope and agents of an installation
// are left out when empty, so readers must expect those keys to be missing.
void WriteSkillView(encoding::Writer& w, const SkillView& v) {
  const auto& r = v.Row;
  w.BeginObject();
  w.Key("name").String(r.Name);
  w.Key("state").String(r.State);
  w.Key("trigger").String(r.Trigger);
  w.Key("confidence").String(r.Confidence);
  w.Key("verdict").String(r.Verdict);
  w.Key("skillMd").String(r.SkillMd);
  w.Key("clusterKey").String(r.ClusterKey);
  w.Key("fingerprint").String(r.Fingerprint);
  w.Key("contentSha").String(r.ContentSha);
  w.Key("recommendation").String(r.Recommendation);
  w.Key("dossierId").String(r.DossierID);
  w.Key("evidenceRefs");
  // With HasEvidenceRefs set, an empty list is written as an empty array; without it, as null.
  if (r.HasEvidenceRefs || !r.EvidenceRefs.empty()) {
    WriteStrings(w, r.EvidenceRefs);
  } else {
    w.Null();
  }
  w.Key("createdAt").String(r.CreatedAt);
  w.Key("kind").String(r.Kind);
  w.Key("locallyInstalled").Bool(v.LocallyInstalled);
  if (!v.InstalledScope.empty()) w.Key("installedScope").String(v.InstalledScope);
  if (!v.InstalledAgents.empty()) {
    w.Key("installedAgents");
    WriteStrings(w, v.InstalledAgents);
  }
  w.Key("drift").Bool(v.Drift);
  w.EndObject();
}

// No agents gives null, while an empty skipped list drops its key. Untracked is not written, so
// callers have to take it from the report itself.
void WriteInstallReport(encoding::Writer& w, const InstallReport& r) {
  w.BeginObject();
  w.Key("name").String(r.Name);
  w.Key("scope").String(r.Scope);
  w.Key("canonicalPath").String(r.CanonicalPath);
  w.Key("agents");
  if (r.Agents.empty()) {
    w.Null();
  } else {
    WriteStrings(w, r.Agents);
  }
  if (!r.Skipped.empty()) {
    w.Key("skipped");
    WriteStrings(w, r.Skipped);
  }
  if (!r.CloudSyncError.empty()) w.Key("cloudSyncError").String(r.CloudSyncError);
  w.EndObject();
}

void WriteUninstallReport(encoding::Writer& w, const UninstallReport& r) {
  w.BeginObject();
  w.Key("name").String(r.Name);
  if (!r.CloudSyncError.empty()) w.Key("cloudSyncError").String(r.CloudSyncError);
  w.EndObject();
}

void WriteInstalledSkill(encoding::Writer& w, const InstalledSkill& s) {
  w.BeginObject();
  w.Key("name").String(s.Name);
  WriteEntryMembers(w, s.Entry);
  w.EndObject();
}

void WriteAgentInfo(encoding::Writer& w, const AgentInfo& a) {
  w.BeginObject();
  w.Key("name").String(a.Name);
  w.Key("displayName").String(a.DisplayName);
  w.Key("detected").Bool(a.Detected);
  w.EndObject();
}

// Every key of a run is written whatever its value, unlike in the reports above; empty collections
// become null rather than an empty array or object.
void WriteRun(encoding::Writer& w, const cloud::Run& r) {
  w.BeginObject();
  w.Key("id").String(r.ID);
  w.Key("status").String(r.Status);
  w.Key("trigger").String(r.Trigger);
  w.Key("shardCount").Int(r.ShardCount);
  w.Key("shardsDone").Int(r.ShardsDone);
  w.Key("createdAt").String(r.CreatedAt);
  w.Key("startedAt").String(r.StartedAt);
  w.Key("endedAt").String(r.EndedAt);
  w.Key("updatedAt").String(r.UpdatedAt);
  w.Key("error").String(r.Error);
  w.Key("sessionsMined").Int(r.SessionsMined);
  w.Key("dossierTotal").Int(r.DossierTotal);
  w.Key("dossierVerdicts");
  if (r.DossierVerdicts.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, n] : r.DossierVerdicts) w.Key(k).Int(n);
    w.EndObject();
  }
  w.Key("shards");
  if (r.Shards.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : r.Shards) {
      w.BeginObject();
      w.Key("shardKey").String(s.ShardKey);
      w.Key("scopeKind").String(s.ScopeKind);
      w.Key("scope").BeginObject();
      w.Key("project_id").String(s.Scope.ProjectID);
      w.Key("project_ids");
      if (s.Scope.ProjectIDs.empty()) {
        w.Null();
      } else {
        WriteStrings(w, s.Scope.ProjectIDs);
      }
      w.EndObject();
      w.Key("status").String(s.Status);
      w.Key("sandboxId").String(s.SandboxID);
      w.Key("sessionCount").Int(s.SessionCount);
      w.Key("spanCount").Int(s.SpanCount);
      w.Key("startedAt").String(s.StartedAt);
      w.Key("endedAt").String(s.EndedAt);
      w.Key("error").String(s.Error);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("dossiers");
  if (r.Dossiers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : r.Dossiers) {
      w.BeginObject();
      w.Key("name").String(d.Name);
      w.Key("clusterKey").String(d.ClusterKey);
      w.Key("verdict").String(d.Verdict);
      w.Key("confidence").String(d.Confidence);
      w.Key("adjudicated").Bool(d.Adjudicated);
      w.Key("hasSkill").Bool(d.HasSkill);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// Copies the text without escape sequences and control characters: "\x1b[31mred\x1b[0m" becomes
// "red". The text is made valid UTF-8 first, so that the two-byte test for C1 controls below looks
// at whole characters.
std::string TerminalSafe(std::string_view text, bool keep_newlines) {
  std::string valid = encoding::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  const size_t n = valid.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c == 0x1b) {
      if (i + 1 >= n) break;
      unsigned char k = static_cast<unsigned char>(valid[i + 1]);
      i += 2;
      if (k == '[') {  // CSI: parameters, then one final byte
        while (i < n && !(valid[i] >= 0x40 && valid[i] <= 0x7e)) ++i;
        // Steps over the final byte. An unterminated sequence has already taken the rest of the
        // text, so there is none.
        if (i < n) ++i;
      } else if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {  // strings up to BEL or ST
        while (i < n && valid[i] != '\a' && !(valid[i] == 0x1b && i + 1 < n && valid[i + 1] == '\\')) ++i;
        // BEL is one byte, ST is two (ESC and a backslash). A string without a terminator takes
        // the rest of the text with it.
        if (i < n) i += valid[i] == '\a' ? 1 : 2;
      }
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      // Newline and tab survive on request; the other controls, carriage return among them, are
      // removed and not replaced: "a\r\nb" gives "a\nb" or "ab".
      if (keep_newlines && (c == '\n' || c == '\t')) out += static_cast<char>(c);
      ++i;
      continue;
    }
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. U+00A9 is C2 A9, lies above that range and
    // is copied.
    if (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      i += 2;  // C1 controls
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

}  // namespace vellumark::skills
