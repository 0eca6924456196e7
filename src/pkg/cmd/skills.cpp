/*
 * Builds the skills command tree: a bare call opens the interactive browser, and each subcommand
 * does one action and exits. A handler typically checks the login, validates the skill name if it
 * takes one, makes a fresh engine for the current directory, and returns the first error before
 * anything is printed. Results then go to standard output, either as JSON or as text from the
 * Render functions, which pass outside strings through TerminalSafe. The subcommands share one
 * Flags object, which their handlers keep alive. The status and agents subcommands run without the
 * login check.
 */
#include "pkg/cmd/skills.h"

#include <unistd.h>

#include <iostream>

#include <fmt/core.h>

#include "pkg/analytics/analytics.h"
#include "pkg/cloud/cloud.h"
#include "pkg/cmd/skills_browser.h"
#include "pkg/config/config.h"
#include "pkg/encoding/json.h"
#include "pkg/encoding/text.h"
#include "pkg/log/log.h"

namespace vellumark::cmd {
namespace {

using skills::TerminalSafe;

constexpr const char* kLoginRequired = "skills require a Vellumark Cloud login. Run 'vellumark login' first.";

// The buffer holds 4096 bytes including the closing zero, so a longer path makes getcwd fail. That
// failure, like a deleted directory, is logged and answered with ".", so callers get a usable
// relative path and need no error branch. On success the resize cuts the zero padding that would
// otherwise stay part of the string.
std::string MustGetwd() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) {
    log::Error("Failed to get current working directory", {{"error", core::Error::New(std::strerror(errno))}});
    return ".";
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The working directory is read here, once per engine, so an engine keeps the project it was made
// for even if the process changes directory later. The cloud calls are handed over as callbacks:
// making an engine contacts nothing by itself, which lets status and agents use one too.
skills::Engine NewEngine() {
  return skills::Engine(
      MustGetwd(), [] { return cloud::ListSkillLibrary(); },
      [](const std::string& name, const std::string& state) { return cloud::SetInstallState(name, state); });
}

// An empty error means logged in. Handlers test it with "if (auto e = ...) return e", so it has to
// come before any engine call or tracking event.
core::Error RequireLogin() {
  if (!cloud::IsAuthenticated()) return core::NewValidationError(kLoginRequired);
  return {};
}

// The value is encoded completely before anything is printed, so an exception thrown by write
// leaves standard output untouched. Use it for single values; long lists go through
// PrintJSONArray.
template <typename F>
void PrintJSON(F write) {
  std::string out;
  encoding::EncodeOptions opts;
  opts.indent = 2;
  encoding::Writer w(out, opts);
  write(w);
  out += '\n';
  std::cout << out << std::flush;
}

// A JSON array written out as it is encoded, so that a large listing is
// never held whole a second time.
template <typename T, typename F>
void PrintJSONArray(const std::vector<T>& items, F write_one) {
  // The size is tested after each whole item, so the buffer can pass 65536 bytes by up to one
  // item: at 65000 bytes a 3000-byte item brings it to 68000, and then it is written out.
  constexpr size_t kFlushAt = 1 << 16;
  std::string out;
  encoding::EncodeOptions opts;
  opts.indent = 2;
  encoding::Writer w(out, opts);
  w.BeginArray();
  for (const auto& item : items) {
    write_one(w, item);
    if (out.size() >= kFlushAt) {
      std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
      // The writer goes on appending to this same string, so it may be emptied between items but
      // not replaced. Commas and nesting must come from the writer's own state, since the text
      // already written is gone from here.
      out.clear();
    }
  }
  w.EndArray();
  out += '\n';
  std::cout << out << std::flush;
}

// No separator precedes the first element: {"a", "b"} gives "a, b", and an empty list gives an
// empty string.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

// The limit counts runes, not bytes, and includes the ellipsis: with n = 30, a text of 30 runes is
// returned whole, while one of 31 becomes 29 runes plus "…". n must be at least 1, because n - 1
// is unsigned and would wrap at 0.
std::string Cut(const std::string& s, size_t n) {
  if (encoding::RuneCount(s) <= n) return s;
  return encoding::TruncateRunes(s, n - 1) + "…";
}

// 13 is the length of the shortened form itself, 5 + 3 + 5, so shorter ids would gain nothing.
// "abcdefghijklmnop" (16 bytes) becomes "abcde...lmnop". Lengths are in bytes.
std::string ShortID(const std::string& id) {
  if (id.size() <= 13) return id;
  return id.substr(0, 5) + "..." + id.substr(id.size() - 5);
}

// Storage for the parsed flags of all subcommands. Flags are bound to the addresses of these
// fields, so the object must stay in place as long as the commands exist; the handlers capture the
// shared pointer for that. Sharing json is harmless because one invocation runs one subcommand.
struct Flags {
  bool json = false, global = false, project = false;
  std::vector<std::string> agents;
  std::string note;
};

// Adds a subcommand that takes exactly args arguments and has its own --json flag. The parent owns
// the command; the returned pointer is only for adding more flags and setting run, which the
// caller must do. A handler may index args[0] without a check because the argument count is
// declared here.
cli::Command* Sub(cli::Command& parent, const std::string& use, const std::string& short_help, int args,
                  std::shared_ptr<Flags> f) {
  auto c = std::make_unique<cli::Command>(use, short_help);
  c->args = args == 0 ? cli::NoArgs() : cli::ExactArgs(args);
  c->Flags().Bool("json", 0, &f->json, false, "output JSON");
  return parent.AddCommand(std::move(c));
}

}  // namespace

// Cells are cleaned before they are cut and padded, so the widths are measured on the text that is
// printed. The state is padded to 9 but not cut, so a longer one shifts its row; the trigger comes
// last and needs no padding.
std::string RenderSkillsTable(const std::vector<skills::SkillView>& views) {
  if (views.empty()) return "No skills yet. Run agents with Vellumark, sync, and skills will be generated for you.\n";
  std::string out;
  for (const auto& v : views) {
    out += v.LocallyInstalled ? "✓" : " ";
    out += ' ';
    out += encoding::PadRightRunes(TerminalSafe(v.Row.State), 9);
    out += ' ';
    out += encoding::PadRightRunes(Cut(TerminalSafe(v.Row.Name), 30), 30);
    out += ' ';
    out += Cut(TerminalSafe(v.Row.Trigger), 60);
    out += '\n';
  }
  return out;
}

// Expects a report whose Untracked is not empty. Kept apart from the report text because install
// also prints it alone on standard error in JSON mode.
std::string UntrackedLine(const skills::InstallReport& r) {
  return fmt::format("the earlier installation at {} is no longer tracked; its files were left in place",
                     TerminalSafe(r.Untracked));
}

// The first two lines are always present; the others appear only when their field is filled. A
// cloud sync error is shown as a note under "Installed", since the report describes an
// installation that succeeded locally.
std::string RenderInstallReport(const skills::InstallReport& r) {
  std::string out = fmt::format("Installed {} ({}) for: {}\n", TerminalSafe(r.Name), r.Scope,
                                r.Agents.empty() ? "the canonical store only" : Join(r.Agents));
  out += fmt::format("  {}\n", TerminalSafe(r.CanonicalPath));
  if (!r.Untracked.empty()) out += "  " + UntrackedLine(r) + "\n";
  if (!r.Skipped.empty()) out += fmt::format("  skipped (not used in this project): {}\n", Join(r.Skipped));
  if (!r.CloudSyncError.empty()) out += fmt::format("  (cloud state not updated: {})\n", TerminalSafe(r.CloudSyncError));
  return out;
}

std::string RenderRuns(const std::vector<cloud::Run>& runs) {
  if (runs.empty()) return "No runs yet. Start one with 'vellumark skills run'.\n";
  std::string out;
  for (const auto& r : runs) {
    out += fmt::format("{} {} {:3d} sessions  {:3d} skills  {}\n", encoding::PadRightRunes(TerminalSafe(r.Status), 10),
                       encoding::PadRightRunes(TerminalSafe(ShortID(r.ID)), 10), r.SessionsMined, r.DossierTotal,
                       TerminalSafe(r.CreatedAt));
  }
  return out;
}

// cloud_url is bound as the target of a persistent flag, so the string must outlive the returned
// command. The caller receives the whole tree and owns it.
std::unique_ptr<cli::Command> CreateSkillsCommand(std::string* cloud_url) {
  auto root = std::make_unique<cli::Command>("skills", "Browse, approve, and install skills generated from your sessions");
  root->long_help =
      "Browse, approve, and install skills generated from your coding sessions.\n\n"
      "Vellumark Cloud mines your synced sessions into reusable skills. 'skills' opens an interactive browser to "
      "preview them, approve or reject the ones awaiting review, and install the ready ones into your coding agents "
      "(Claude Code, Codex, Cursor, and more) — installed skills can be uninstalled or reinstalled at any time.\n\n"
      "An active Vellumark Cloud login is required. Every action is also available as a non-interactive subcommand "
      "with '--json' for scripting and front-end integration.";
  root->args = cli::NoArgs();
  root->PersistentFlags().String("cloud-url", 0, cloud_url, "", "override the default cloud API base URL").hidden = true;
  root->run = [](cli::Command&, const cli::Args&) -> core::Error {
    if (auto e = RequireLogin()) return e;
    analytics::TrackEvent("ext_skills_activated");
    // The browser takes shared ownership of the engine, and only const access to it.
    auto engine = std::make_shared<const skills::Engine>(NewEngine());
    auto loaded = config::Load();
    std::string view_mode = loaded.config.GetSkillsViewMode();
    std::string location = loaded.config.GetSkillsDefaultLocation();
    return RunSkillsTUI(std::move(engine), view_mode, location);
  };

  auto f = std::make_shared<Flags>();

  Sub(*root, "list", "List your cloud skills and their local install state", 0, f)->run =
      [f](cli::Command&, const cli::Args&) -> core::Error {
    if (auto e = RequireLogin()) return e;
    auto views = NewEngine().List();
    if (!views.ok()) return views.error();
    if (f->json) {
      PrintJSONArray(*views, skills::WriteSkillView);
    } else {
      std::cout << RenderSkillsTable(*views) << std::flush;
    }
    return {};
  };

  Sub(*root, "show <name>", "Show a skill's details and SKILL.md content", 1, f)->run =
      [f](cli::Command&, const cli::Args& args) -> core::Error {
    if (auto e = RequireLogin()) return e;
    // The name is checked before an engine is made, so a malformed one fails without a cloud
    // request.
    if (auto e = skills::ValidateSkillName(args[0])) return e;
    auto v = NewEngine().Get(args[0]);
    if (!v.ok()) return v.error();
    if (f->json) {
      PrintJSON([&](encoding::Writer& w) { skills::WriteSkillView(w, *v); });
    } else {
      std::cout << fmt::format("{}  ({})\n\n{}\n", TerminalSafe(v->Row.Name), TerminalSafe(v->Row.State),
                               TerminalSafe(v->Row.SkillMd, true))
                << std::flush;
    }
    return {};
  };

  auto* install = Sub(*root, "install <name>", "Install a skill, or reinstall it to refresh an installed copy", 1, f);
  install->Flags().Bool("global", 0, &f->global, false, "install into the global store (~/.agents/skills) — the default");
  install->Flags().Bool("project", 0, &f->project, false, "install into the current project (./.agents/skills)");
  install->Flags().StringSlice("agents", 0, &f->agents, {}, "comma-separated agents to install for (default: all detected)");
  install->run = [f](cli::Command& c, const cli::Args& args) -> core::Error {
    if (auto e = RequireLogin()) return e;
    if (f->global && f->project) return core::NewValidationError("choose one of --global or --project, not both");
    if (auto e = skills::ValidateSkillName(args[0])) return e;
    skills::InstallOptions opts;
    // Only --project decides the scope: with neither flag Global is true, with --project it is
    // false. The global flag serves the conflict check above and the explicit test below.
    opts.Global = !f->project;
    // Lets the engine tell a scope the user typed from the default, which Global alone cannot
    // show.
    bool scope_explicit = c.Changed("global") || c.Changed("project");
    if (c.Changed("agents")) {
      std::vector<std::string> names;
      // Blank entries are dropped, so "a,,b" gives two names. Without the flag opts.Agents keeps
      // its default.
      for (const auto& a : f->agents)
        if (!a.empty()) names.push_back(a);
      opts.Agents = names;
    }
    auto rep = NewEngine().Reinstall(args[0], opts, scope_explicit);
    if (!rep.ok()) return rep.error();
    analytics::TrackEvent("ext_skills_installed", {{"scope", encoding::Value(rep->Scope)},
                                                   {"agents", encoding::Value(static_cast<int64_t>(rep->Agents.size()))}});
    // Keep the view mode the browser remembered; only the location changes.
    auto loaded = config::Load();
    // Saves the scope from the report, not from the flags, so the remembered location is where the
    // skill went. The installation is already done, so a failed save is only logged and the
    // command still succeeds.
    if (auto e = config::SaveSkillsPrefs(loaded.config.Skills.ViewMode, rep->Scope))
      log::Debug("Failed to save skills preferences", {{"error", e}});
    if (f->json) {
      PrintJSON([&](encoding::Writer& w) { skills::WriteInstallReport(w, *rep); });
      // Standard output stays one JSON value.
      if (!rep->Untracked.empty()) std::cerr << UntrackedLine(*rep) << std::endl;
    } else {
      std::cout << RenderInstallReport(*rep) << std::flush;
    }
    return {};
  };

  Sub(*root, "uninstall <name>", "Uninstall a locally installed skill", 1, f)->run =
      [f](cli::Command&, const cli::Args& args) -> core::Error {
    if (auto e = RequireLogin()) return e;
    if (auto e = skills::ValidateSkillName(args[0])) return e;
    auto rep = NewEngine().Uninstall(args[0]);
    if (!rep.ok()) return rep.error();
    analytics::TrackEvent("ext_skills_uninstalled");
    if (f->json) {
      PrintJSON([&](encoding::Writer& w) { skills::WriteUninstallReport(w, *rep); });
    } else {
      std::string out = fmt::format("Uninstalled {}.\n", TerminalSafe(rep->Name));
      if (!rep->CloudSyncError.empty())
        out += fmt::format("  (cloud state not updated: {})\n", TerminalSafe(rep->CloudSyncError));
      std::cout << out << std::flush;
    }
    return {};
  };

  Sub(*root, "approve <name>", "Approve a skill awaiting review (forges it into your library)", 1, f)->run =
      [f](cli::Command&, const cli::Args& args) -> core::Error {
    if (auto e = RequireLogin()) return e;
    if (auto e = skills::ValidateSkillName(args[0])) return e;
    auto eng = NewEngine();
    // Approve works on the fetched view rather than on a name, so an unknown skill ends here with
    // Get's error and no decision is sent. Reject follows the same steps.
    auto v = eng.Get(args[0]);
    if (!v.ok()) return v.error();
    if (auto e = eng.Approve(*v)) return e;
    analytics::TrackEvent("ext_skills_approved");
    if (f->json) {
      PrintJSON([&](encoding::Writer& w) { w.BeginObject().Key("approved").Bool(true).Key("name").String(args[0]).EndObject(); });
    } else {
      std::cout << fmt::format("Approved {} — it's now ready to install.\n", TerminalSafe(args[0])) << std::flush;
    }
    return {};
  };

  auto* reject = Sub(*root, "reject <name>", "Reject a skill awaiting review", 1, f);
  reject->Flags().String("note", 0, &f->note, "", "optional reason for rejecting");
  reject->run = [f](cli::Command&, const cli::Args& args) -> core::Error {
    if (auto e = RequireLogin()) return e;
    if (auto e = skills::ValidateSkillName(args[0])) return e;
    auto eng = NewEngine();
    auto v = eng.Get(args[0]);
    if (!v.ok()) return v.error();
    // Without --note an empty string is passed on.
    if (auto e = eng.Decline(*v, f->note)) return e;
    analytics::TrackEvent("ext_skills_rejected");
    if (f->json) {
      PrintJSON([&](encoding::Writer& w) { w.BeginObject().Key("name").String(args[0]).Key("rejected").Bool(true).EndObject(); });
    } else {
      std::cout << fmt::format("Rejected {}.\n", TerminalSafe(args[0])) << std::flush;
    }
    return {};
  };

  Sub(*root, "status", "Show locally installed skills (from Vellumark Cloud)", 0, f)->run =
      [f](cli::Command&, const cli::Args&) -> core::Error {
    auto list = NewEngine().InstalledSkills();
    if (!list.ok()) return list.error();
    // Tested before the empty case, so that scripts get an empty array rather than a sentence.
    if (f->json) {
      PrintJSONArray(*list, skills::WriteInstalledSkill);
      return {};
    }
    if (list->empty()) {
      std::cout << "No Vellumark Cloud skills installed.\n" << std::flush;
      return {};
    }
    std::string out;
    for (const auto& s : *list)
      out += fmt::format("{} {} {}\n", encoding::PadRightRunes(TerminalSafe(s.Name), 30),
                         encoding::PadRightRunes(TerminalSafe(s.Entry.Scope), 8), TerminalSafe(Join(s.Entry.Agents)));
    std::cout << out << std::flush;
    return {};
  };

  Sub(*root, "run", "Start a new run that mines your sessions for skills", 0, f)->run =
      [f](cli::Command&, const cli::Args&) -> core::Error {
    if (auto e = RequireLogin()) return e;
    auto id = NewEngine().TriggerRun();
    if (!id.ok()) return id.error();
    analytics::TrackEvent("ext_skills_run_triggered");
    if (f->json) {
      PrintJSON([&](encoding::Writer& w) { w.BeginObject().Key("runId").String(*id).EndObject(); });
    } else {
      std::cout << fmt::format("Started run {}. Track it with 'vellumark skills runs'.\n", TerminalSafe(*id))
                << std::flush;
    }
    return {};
  };

  Sub(*root, "runs", "Show recent mining runs and their status", 0, f)->run =
      [f](cli::Command&, const cli::Args&) -> core::Error {
    if (auto e = RequireLogin()) return e;
    // Separates "no list was given" from "the list is empty": JSON prints null for the first and
    // [] for the second. The text output shows the same "No runs yet" line whenever there are no
    // runs.
    bool listed = false;
    auto runs = NewEngine().ListRuns(&listed);
    if (!runs.ok()) return runs.error();
    if (f->json) {
      // PrintJSONArray cannot be used here, because the top-level value may be null.
      PrintJSON([&](encoding::Writer& w) {
        if (!listed) {
          w.Null();
          return;
        }
        w.BeginArray();
        for (const auto& r : *runs) skills::WriteRun(w, r);
        w.EndArray();
      });
    } else {
      std::cout << RenderRuns(*runs) << std::flush;
    }
    return {};
  };

  Sub(*root, "agents", "List coding agents detected on this machine (install targets)", 0, f)->run =
      [f](cli::Command&, const cli::Args&) -> core::Error {
    // The result is a plain list, so there is no error branch. Agents that were not detected are
    // listed too, with a blank in place of the check mark.
    auto agents = NewEngine().Agents();
    if (f->json) {
      PrintJSON([&](encoding::Writer& w) {
        w.BeginArray();
        for (const auto& a : agents) skills::WriteAgentInfo(w, a);
        w.EndArray();
      });
    } else {
      std::string out;
      for (const auto& a : agents) out += fmt::format("{} {}\n", a.Detected ? "✓" : " ", a.DisplayName);
      std::cout << out << std::flush;
    }
    return {};
  };
  return root;
}

}  // namespace vellumark::cmd
