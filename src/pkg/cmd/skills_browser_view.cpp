// The skills browser's screens. Every text that came from the cloud (names,
// states, triggers, SKILL.md, run texts, error messages) is stripped of
// terminal control sequences before it is drawn.
#include <fmt/core.h>

#include <algorithm>

#include "pkg/cmd/browser.h"
#include "pkg/cmd/helpers.h"
#include "pkg/cmd/skills_browser.h"
#include "pkg/core/strings.h"
#include "pkg/encoding/text.h"

namespace vellumark::cmd {
namespace {

using skills::SkillView;

// These wrappers keep the row builders short. A style is put on last, around text that is already
// sanitized, cut and padded.
std::string Dim(const std::string& s) { return DimStyle().Render(s); }
std::string Faint(const std::string& s) { return FaintStyle().Render(s); }
std::string Bold(const std::string& s) { return BoldStyle().Render(s); }
std::string Bright(const std::string& s) { return BrightStyle().Render(s); }
std::string Colour(int n, const std::string& s) { return tui::Style().Fg256(n).Render(s); }
// Called on the raw cloud text first, before Pad, Truncate or a style. The widths then count only
// what is drawn, and the styles added afterwards are left alone.
std::string Safe(const std::string& s) { return tui::Sanitize(s); }
std::string Pad(const std::string& s, size_t n) { return encoding::PadRightRunes(s, n); }

// Appends a string per column because the line character takes three bytes in UTF-8, so the
// count-and-char constructor cannot build it. A width of zero or less gives an empty string.
std::string Rule(int w) {
  std::string out;
  for (int i = 0; i < w; ++i) out += "─";
  return out;
}

// The separator goes before every part but the first, so no parts give an empty string and one
// part gives just itself.
std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace

// ---- Helpers ----

std::string SkillStateBadge(const std::string& state) {
  // The labels carry their own spaces up to nine columns, the length of "installed", so that the
  // names after the badge line up in the list.
  if (state == "review") return Colour(214, "review   ");
  if (state == "ready") return Colour(42, "ready    ");
  if (state == "installed") return Colour(39, "installed");
  // A state without a colour of its own is still shown, padded to the same nine columns. It is
  // sanitized here because, unlike the labels above, it is the text from the cloud.
  return Pad(Safe(state), 9);
}

// An empty result means the skill is not installed locally. SkillPreviewContent relies on that to
// leave out both the block and the blank line after it.
std::string InstallInfoBlock(const SkillView& v) {
  if (!v.LocallyInstalled) return "";
  std::vector<std::string> agents;
  for (const auto& a : v.InstalledAgents) agents.push_back(Safe(a));
  // An installed skill may be linked to no agent at all. The line then says so instead of ending
  // after the dot.
  std::string who = agents.empty() ? "canonical store only" : Join(agents, ", ");
  std::string out = Bright("● installed") + Dim(fmt::format("  {} · {}", Safe(v.InstalledScope), who));
  if (v.Drift) out += "\n" + Colour(214, "↑ update available — close this preview and press i to reinstall");
  return out;
}

std::string RunStatusBadge(const std::string& status) {
  // The colour kept by a status that none of the branches below names, so an unknown one is still
  // drawn.
  int colour = 240;
  if (status == "done") colour = 42;
  else if (status == "failed") colour = 203;
  else if (status == "running" || status == "sharding") colour = 39;
  else if (status == "judging" || status == "reducing") colour = 214;
  // Padding comes before colouring: the colour's escape sequences would otherwise count as text
  // and the column would come out short.
  return Colour(colour, Pad(Safe(status), 9));
}

// Works out the run's length from its own timestamps and falls back to the caller's clock for a
// run that has no usable end. Without a readable start there is nothing to measure, and a dash is
// returned.
std::string FmtRunDuration(const cloud::Run& r, std::chrono::system_clock::time_point now) {
  encoding::SysTime start;
  if (r.StartedAt.empty() || !encoding::ParseRFC3339(r.StartedAt, start)) return "—";
  std::string endText = r.EndedAt;
  // A finished run without an end time is measured to its last update. Measured to now, its
  // duration would go on growing at each redraw.
  if (endText.empty() && cloud::RunTerminal(r.Status)) endText = r.UpdatedAt;
  encoding::SysTime end;
  // Reached by runs still going, and also by an end time that does not parse.
  if (endText.empty() || !encoding::ParseRFC3339(endText, end)) end = now;
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
  // The start comes from another machine's clock and may lie ahead of the local one; that shows as
  // 0s, not as a negative time.
  if (s < 0) s = 0;
  if (s < 60) return fmt::format("{}s", s);
  // Minutes are not carried into hours: 125 seconds give "2m 5s" and 3700 give "61m 40s".
  return fmt::format("{}m {}s", s / 60, s % 60);
}

// A single project ID wins over the list, and with neither the scope is everything. The ID is
// returned as it came, so the caller has to sanitize the result, as RenderRunDetailBody does.
std::string RunScopeLabel(const std::string& projectID, const std::vector<std::string>& projectIDs) {
  if (!projectID.empty()) return projectID;
  if (projectIDs.empty()) return "all projects";
  return fmt::format("{} projects", projectIDs.size());
}

// Builds the whole text top to bottom: status, counts, error, skills, shards, run ID. Each
// optional section ends with its own blank line, so one that is left out leaves no gap. The time
// is a parameter so that age and duration are measured from the same instant.
std::string RenderRunDetailBody(const cloud::Run& r, std::chrono::system_clock::time_point now) {
  std::string out = Bold(Safe(r.Status)) + "   " + Dim(Safe(r.Trigger)) + "\n";
  std::string age = "—";
  if (!r.CreatedAt.empty()) {
    age = RelativeTimeAt(r.CreatedAt, now);
    // When no relative age can be made, the timestamp itself is shown, which makes it cloud text
    // that needs sanitizing.
    if (age.empty()) age = Safe(r.CreatedAt);
  }
  // The skill count is the run's own total, not the length of the list drawn below, so the two
  // need not agree.
  out += Dim(fmt::format("{} · {} · {} sessions mined · {}/{} shards · {} skills", age, FmtRunDuration(r, now),
                         r.SessionsMined, r.ShardsDone, r.ShardCount, r.DossierTotal)) +
         "\n\n";
  if (!r.Error.empty()) out += Colour(203, "error: " + Safe(r.Error)) + "\n\n";
  if (!r.Dossiers.empty()) {
    out += Bold("Skills produced") + "\n";
    for (const auto& d : r.Dossiers) {
      out += "  " + Pad(Safe(d.Verdict), 12) + " " + Safe(d.Name);
      if (!d.Confidence.empty()) out += "  confidence " + Dim(Safe(d.Confidence));
      // A verdict can exist without a skill written for it; the note tells such an entry from one
      // that can be installed.
      if (!d.HasSkill) out += Faint("  · no skill authored");
      out += "\n";
    }
    out += "\n";
  }
  if (!r.Shards.empty()) {
    out += Bold("Shards") + "\n";
    for (const auto& s : r.Shards) {
      out += fmt::format("  {} {}  {} sessions", Pad(Safe(s.Status), 10),
                         Safe(RunScopeLabel(s.Scope.ProjectID, s.Scope.ProjectIDs)), s.SessionCount);
      if (!s.SandboxID.empty()) out += "  " + Faint(Safe(s.SandboxID));
      if (!s.Error.empty()) out += "  " + Colour(203, "⚠ " + Safe(s.Error));
      out += "\n";
    }
    out += "\n";
  }
  out += Faint("run " + Safe(r.ID));
  return out;
}

// The install block is put in front after the Markdown is rendered, because it already holds
// terminal styling that should not pass through the Markdown renderer.
std::string SkillsTUI::SkillPreviewContent(const SkillView& v) const {
  std::string md = v.Row.SkillMd;
  // Text of nothing but white space counts as missing. The placeholder is Markdown itself, since
  // it is rendered on the next step.
  if (core::TrimSpace(md).empty()) md = "_(no content)_";
  std::string rendered = RenderTerminalMarkdown(md, width);
  std::string block = InstallInfoBlock(v);
  if (!block.empty()) return block + "\n\n" + rendered;
  return rendered;
}

// ---- Frame ----

std::string SkillsTUI::View() {
  // The order sets which screen wins when several flags are set: the two reader screens cover the
  // install and confirm panels, and those cover the tabs. A new overlay has to be checked before
  // whatever it should hide.
  if (previewing) return RenderSkillPreview();
  if (runDetailing) return RenderRunDetail();
  if (mode == skillsModeInstall) return RenderInstallPanel();
  if (mode == skillsModeConfirm) return RenderConfirm();
  if (tab == tabRunActivity) return RenderRunsList();
  return RenderSkillList();
}

std::string SkillsTUI::RenderTabBar() const {
  auto label = [&](SkillsTab t, const char* text) {
    return tab == t ? Bright(std::string("● ") + text) : Dim(std::string("○ ") + text);
  };
  std::string left = label(tabLibrary, "Library") + "   " + label(tabRunActivity, "Run Activity");
  if (runsPolling || AnyRunInProgress()) left += Colour(39, " ● live");
  return HeaderRow(left, Faint("tab to switch"), LineWidth());
}

// An empty result tells the callers to leave the line out altogether.
std::string SkillsTUI::RenderStatusLine(bool spin) const {
  std::string text = tui::Sanitize(status);
  // The spinner is added after sanitizing, so its own styling survives. It also gives an empty
  // status something to show while work goes on.
  if (spin) text = spinner.View() + " " + text;
  if (core::TrimSpace(text).empty()) return "";
  return Faint(text);
}

// ---- Library ----

std::string SkillsTUI::RenderSkillList() const {
  int w = LineWidth();
  std::string out = RenderTabBar() + "\n";
  std::string left = Dim("filter: ") + Bright(filter.empty() ? "all" : filter);
  // Counts the skills that pass the filter, not all that were loaded.
  out += HeaderRow(left, Dim(fmt::format("{} skills", filtered.size())), w) + "\n";
  out += Rule(w) + "\n";
  out += RenderSkillRows() + "\n";
  out += Rule(w) + "\n";
  std::string st = RenderStatusLine(busy || loading);
  if (!st.empty()) out += st + "\n";
  out += Dim(Join({"↑↓ move", "space preview", "a filter", "i install", "k keep", "x dismiss", "u uninstall",
                   "tab runs", "q quit"},
                  " · "));
  return out;
}

std::string SkillsTUI::RenderSkillRows() const {
  // The order of these checks matters: "loading" shows only while there is nothing yet, so a
  // reload keeps the old rows on screen, and an empty library is told apart from a filter that
  // matches nothing.
  if (loading && all.empty()) return Faint("  " + spinner.View() + " Loading skills…");
  if (all.empty()) return Faint("  No generated skills yet. Skills will appear here once generated.");
  if (filtered.empty()) return Faint("  No skills match this filter.");
  std::string out;
  // The window is cut at the end of the list. With 25 skills, top at 10 and 20 rows a page, rows
  // 10 to 24 are drawn.
  int end = std::min(static_cast<int>(filtered.size()), top + RowsPerPage());
  for (int i = std::max(0, top); i < end; ++i) {
    if (i > top) out += "\n";
    out += RenderSkillRow(*filtered[static_cast<size_t>(i)], i == cursor);
  }
  return out;
}

// Each part before the trigger has a fixed width, which keeps the columns straight from row to
// row.
std::string SkillsTUI::RenderSkillRow(const SkillView& v, bool selected) const {
  int w = LineWidth();
  std::string out = RowCursor(selected);
  // All three cases take two columns. Drift is tested first because a drifted skill is installed
  // too and would otherwise get the plain tick.
  if (v.LocallyInstalled && v.Drift) {
    out += Colour(214, "↑ ");
  } else if (v.LocallyInstalled) {
    out += Bright("✓ ");
  } else {
    out += "  ";
  }
  out += SkillStateBadge(v.Row.State) + " ";
  // Cut first, then padded, so that long and short names both fill the 34 columns.
  std::string name = Pad(Truncate(Safe(v.Row.Name), 34), 34);
  out += (selected ? Bright(name) : name) + " ";
  out += Dim(Pad(RelativeTime(v.Row.CreatedAt), 6));
  std::string trigger = Safe(v.Row.Trigger);
  if (viewMode == "sparse") {
    // Sparse mode gives the trigger a line of its own, so a row is then two lines high.
    out += "\n      " + Faint(Truncate(trigger, w - 8));
  } else if (w - 61 > 0) {
    // The trigger gets what is left of the line: 19 columns at a width of 80, and none at 61 or
    // less, where it is dropped.
    out += "  " + Dim(Truncate(trigger, w - 61));
  }
  return out;
}

// The cursor counts the location row as 0 and the agents from 1, so agent i is marked when
// installCursor is i + 1.
std::string SkillsTUI::RenderInstallPanel() const {
  std::string out = Bold("Install " + (pendingInstall ? Safe(pendingInstall->Row.Name) : std::string())) + "\n\n";
  out += (installCursor == 0 ? CursorStyle().Render(" ▸ ") : "   ") + Dim("location: ") +
         Bright(installGlobal ? "global  (~/.agents/skills)" : "project (./.agents/skills)") +
         Faint("  (space to toggle)") + "\n\n";
  out += Dim("  install for these agents (space to toggle):") + "\n";
  if (detected.empty()) out += Faint("    No known agents detected on this machine.") + "\n";
  for (size_t i = 0; i < detected.size(); ++i) {
    // The selection list may be shorter than the list of agents; an agent without an entry shows
    // as not selected.
    bool sel = i < agentSel.size() && agentSel[i];
    out += (installCursor == static_cast<int>(i) + 1 ? CursorStyle().Render(" ▸ ") : "   ");
    out += std::string(sel ? "[x]" : "[ ]") + " " + detected[i].DisplayName + "\n";
  }
  out += "\n" + Dim(Join({"↑↓ move", "space toggle", "↵ install", "esc cancel"}, " · "));
  return out;
}

std::string SkillsTUI::RenderConfirm() const {
  return Bold("Confirm") + "\n\n  " + tui::Sanitize(confirmMsg) + "\n\n" + Dim(Join({"y confirm", "n cancel"}, " · "));
}

// ---- Preview ----

std::string SkillsTUI::RenderSkillPreview() const {
  int w = LineWidth();
  std::string out = Bold("Preview");
  // Without a skill the header is just the title, and the reader's text is still drawn.
  if (readerSkill) {
    out += Dim(" · ") + SkillStateBadge(readerSkill->Row.State) + Dim(" · ") + Safe(readerSkill->Row.Name);
  }
  out += "\n" + Rule(w) + "\n" + reader.View() + "\n" + Rule(w) + "\n";
  out += Dim(Join({"↑↓ scroll", "space/esc close"}, " · "));
  return out;
}

// ---- Run Activity ----

std::string SkillsTUI::RenderRunsList() const {
  int w = LineWidth();
  std::string out = RenderTabBar() + "\n";
  std::string left = Dim("background runs that mine + forge skills");
  if (AnyRunInProgress()) left += Colour(39, " ● live");
  out += HeaderRow(left, Dim(fmt::format("{} runs", runs.size())), w) + "\n";
  out += Rule(w) + "\n";
  out += RenderRunRows() + "\n";
  out += Rule(w) + "\n";
  // Polling in the background turns the spinner as well, not just a load the user asked for.
  std::string st = RenderStatusLine(runsLoading || runsPolling);
  if (!st.empty()) out += st + "\n";
  out += Dim(Join({"↑↓ move", "enter details", "m mine skills", "r refresh", "tab library", "q quit"}, " · "));
  return out;
}

std::string SkillsTUI::RenderRunRows() const {
  if (runsLoading && runs.empty()) return Faint("  " + spinner.View() + " Loading runs…");
  if (runs.empty()) return Faint("  No runs yet. Press 'm' to mine your sessions for skills.");
  std::string out;
  int end = std::min(static_cast<int>(runs.size()), runsTop + RunsListHeight());
  // The same windowing as in RenderSkillRows: the start is kept at zero or above, and the caller
  // adds the line feed after the last row.
  for (int i = std::max(0, runsTop); i < end; ++i) {
    if (i > runsTop) out += "\n";
    out += RunRow(runs[static_cast<size_t>(i)], i == runsCursor);
  }
  return out;
}

std::string SkillsTUI::RunRow(const cloud::Run& r, bool selected) const {
  // Read once per row, so that the age and the duration agree.
  auto now = std::chrono::system_clock::now();
  std::string out = selected ? CursorStyle().Render("▸ ") : "  ";
  out += RunStatusBadge(r.Status) + " ";
  out += Dim(Pad(RelativeTimeAt(r.CreatedAt, now), 5)) + "  ";
  out += Dim(fmt::format("{} sessions · {}/{} shards · {} skills", r.SessionsMined, r.ShardsDone, r.ShardCount,
                         r.DossierTotal)) +
         "  ";
  out += Faint(FmtRunDuration(r, now));
  return out;
}

std::string SkillsTUI::RenderRunDetail() const {
  int w = LineWidth();
  std::string out = Bold("Run detail");
  // The badge is looked up by ID at every draw, so it follows the list as that is refreshed. A run
  // no longer in the list simply loses its badge, while the reader keeps its text.
  for (const auto& r : runs) {
    if (r.ID == detailRunID) {
      out += Dim(" · ") + RunStatusBadge(r.Status);
      break;
    }
  }
  out += "\n" + Rule(w) + "\n" + reader.View() + "\n" + Rule(w) + "\n";
  out += Dim(Join({"↑↓ scroll", "esc close"}, " · "));
  return out;
}

}  // namespace vellumark::cmd
